/*
 * Turns the text an agent left as its manifest into a Json value and checks that its proposals can
 * be used. read_manifest parses the text as written, then with adjacent string literals joined,
 * then as a stream of values of which the last one counts; whatever parses goes through
 * normalize_manifest_contract. That step may fill in a version but does not judge the contents, so
 * proposals_from_manifest has to run on the result afterwards. Repairs and completion reach the
 * disk before the value is returned.
 */
#include "tavro_gepa/proposer/manifest.hpp"

#include <vector>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;

OptimizerError proposer_error(std::string text) { return OptimizerError::Proposer{std::move(text)}; }

// The parse error of the text as the agent wrote it, not of a repair's output.
OptimizerError unreadable_manifest(const platform::JsonError& first_error) {
  return OptimizerError::json(first_error);
}

// Sets `length` on a negative answer too. Bytes that do not decode count as text, and `pos` must
// lie inside the text, which the callers test first.
bool is_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto decoded = platform::decode_utf8(text, pos);
  length = decoded.length;
  return decoded.valid && platform::is_white_space(decoded.code_point);
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  while (pos < text.size() && is_space_at(text, pos, length)) pos += length;
  return pos;
}

// The end of the top-level value starting at `pos` (non-blank): brackets counted outside
// strings, a scalar runs to the next space or bracket. Iterative, so no depth limit is needed.
std::size_t value_end(std::string_view text, std::size_t pos) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  const char first = text[pos];
  // A scalar has no closing mark, so `1{"a":2}` splits after the `1`. At least one byte is taken,
  // which keeps the caller's loop moving.
  if (first != '{' && first != '[' && first != '"') {
    std::size_t length = 0;
    while (pos < text.size() && !is_space_at(text, pos, length) && text[pos] != '{' &&
           text[pos] != '[' && text[pos] != '"')
      ++pos;
    return pos;
  }
  // In `{"a":"}"} {"b":1}` the brace at 6 is inside a string and is passed over; the one at 8
  // brings the depth back to 0, so the end is 9. Kinds of bracket are not matched: `{]` is one
  // piece, which the parser refuses.
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return pos + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth > 0 && --depth == 0) return pos + 1;
    }
  }
  return pos;
}

// The documents of a stream of JSON values separated by optional space; none when any fails.
std::optional<std::vector<Json>> parse_document_stream(std::string_view text) {
  std::vector<Json> documents;
  std::size_t pos = skip_space(text, 0);
  while (pos < text.size()) {
    const std::size_t end = value_end(text, pos);
    auto parsed = platform::parse_json_text(text.substr(pos, end - pos));
    if (!parsed) return std::nullopt;
    documents.push_back(std::move(*parsed));
    pos = skip_space(text, end);
  }
  return documents;
}

// One non-blank string in an array is enough: `["", "a"]` passes, while `[" "]`, an empty array, a
// number, null or an object does not.
bool non_blank_text(const Json& value) {
  if (value.is_string()) return !platform::is_blank(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const Json& item : value) {
      if (item.is_string() && !platform::is_blank(item.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

// An empty result covers a non-object, a missing key and a value that is no string, so a numeric
// version is treated like an absent one.
std::string schema_version_of(const Json& manifest) {
  if (!manifest.is_object()) return "";
  auto it = manifest.find("schema_version");
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::filesystem::path manifest_path(const std::filesystem::path& workspace) {
  return workspace / "proposal" / "manifest.json";
}

std::string merge_adjacent_string_literals(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = platform::decode_utf8(text, pos).length;
    const std::string_view character = text.substr(pos, length);
    pos += length;
    if (!in_string) {
      if (character == "\"") in_string = true;
      out.append(character);
    } else if (escaped) {
      escaped = false;
      out.append(character);
    } else if (character == "\\") {
      escaped = true;
      out.append(character);
    } else if (character == "\"") {
      // For `"ab" "cd"` the closing quote is at 3 and the next quote at 5; `pos` becomes 6 with
      // in_string still true, so `cd"` follows `ab` directly. Valid JSON has punctuation between
      // two strings and comes out unchanged.
      const std::size_t next = skip_space(text, pos);
      if (next < text.size() && text[next] == '"') {
        pos = next + 1;  // drop the closing quote, the space and the next opening quote
      } else {
        in_string = false;
        out.append(character);
      }
    } else {
      out.append(character);
    }
  }
  return out;
}

Result<Json> read_manifest(const std::filesystem::path& workspace) {
  const auto path = manifest_path(workspace);
  std::string text = TAVRO_TRY(platform::read_file(path));
  if (platform::is_blank(text)) {
    return platform::fail(proposer_error("codex app-server proposer wrote an empty manifest: " +
                                         platform::display_path(path)));
  }
  auto parsed = platform::parse_json_text(text);
  if (parsed) return normalize_manifest_contract(std::move(*parsed), workspace);
  const platform::JsonError first_error = parsed.error();

  const std::string repaired = merge_adjacent_string_literals(text);
  // A difference means that literals were joined. From here the joined text decides the outcome:
  // if it does not parse, the stream repair is not tried.
  if (repaired != text) {
    auto reparsed = platform::parse_json_text(repaired);
    if (!reparsed) return platform::fail(unreadable_manifest(first_error));
    TAVRO_TRY_VOID(write_text(workspace, path, repaired));
    return normalize_manifest_contract(std::move(*reparsed), workspace);
  }

  auto documents = parse_document_stream(text);
  // A stream of one value is the text that has just failed to parse, so only two or more count as
  // a repair; the test also keeps back() off an empty vector.
  if (!documents || documents->size() < 2) return platform::fail(unreadable_manifest(first_error));
  Json last = std::move(documents->back());
  TAVRO_TRY_VOID(write_json(workspace, path, last));
  return normalize_manifest_contract(std::move(last), workspace);
}

Result<Json> normalize_manifest_contract(Json manifest, const std::filesystem::path& workspace) {
  if (!manifest.is_object()) return manifest;
  // A blank version counts as lacking, but a different version is left for proposals_from_manifest
  // to refuse.
  const std::string version(platform::trim_white_space(schema_version_of(manifest)));
  auto proposals = manifest.find("proposals");
  if (version.empty() && proposals != manifest.end() && proposals->is_array() &&
      !proposals->empty()) {
    manifest["schema_version"] = std::string(kManifestSchemaVersion);
    TAVRO_TRY_VOID(write_json(workspace, manifest_path(workspace), manifest));
  }
  return manifest;
}

Result<Json> proposals_from_manifest(const Json& manifest) {
  const std::string version = schema_version_of(manifest);
  // Also stops a manifest that is not an object, whose version reads as empty, before the lookups
  // below. The comparison is exact, with no trimming.
  if (version != kManifestSchemaVersion) {
    return platform::fail(proposer_error("codex app-server proposer manifest schema_version=" +
                                         platform::quoted_value(version) +
                                         "; expected gepa_workspace_proposal_v3"));
  }
  auto evidence = manifest.find("evidence");
  if (evidence == manifest.end() || !evidence->is_object()) {
    return platform::fail(
        proposer_error("codex app-server proposer manifest omitted required evidence object"));
  }
  auto missing = [](std::string_view key) {
    return platform::fail(
        proposer_error("codex app-server proposer evidence missing " + std::string(key)));
  };
  auto empty = [](std::string_view key) {
    return platform::fail(proposer_error("codex app-server proposer evidence field " +
                                         std::string(key) + " is empty"));
  };
  auto comparison = evidence->find("candidate_comparison");
  if (comparison == evidence->end()) return missing("candidate_comparison");
  if (!non_blank_text(*comparison)) return empty("candidate_comparison");
  // The two pattern fields need only be present, so null or an empty list passes; example_ids_used
  // must also hold text. Testing presence first keeps at() below from throwing.
  for (std::string_view key : {"failure_patterns", "winning_patterns", "example_ids_used"}) {
    if (!evidence->contains(key)) return missing(key);
  }
  if (!non_blank_text(evidence->at("example_ids_used"))) return empty("example_ids_used");
  auto proposals = manifest.find("proposals");
  if (proposals == manifest.end() || !proposals->is_array() || proposals->empty()) {
    return platform::fail(
        proposer_error("codex app-server proposer manifest contained no proposals"));
  }
  return *proposals;
}

}  // namespace tavro_gepa::codex_app_server
