/*
 * Finds the round's run manifest and writes the read model made from it. The workspace's own
 * manifest file comes first; without one, the program metadata and then the candidates are
 * searched depth-first for an embedded manifest or a reference to a file. References are resolved
 * against the run directory, and an unsuitable one is skipped with a warning while unreadable or
 * malformed content ends the search with an error. The may_hold functions answer beforehand
 * whether such a search could matter, so they must follow the same walk as the search itself.
 */
#include "tavro_gepa/proposer_workspace/vorlanix.hpp"

#include <system_error>

#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_gepa/proposer_workspace/leak_guard.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::OptimizerError;
using namespace workspace_json;

namespace {

// The starting value has depth 0. Containers down to depth 64 are opened; a value at depth 65 is
// still recognised if it is a manifest itself, but nothing below it is looked at.
constexpr int kMaxSearchDepth = 64;
constexpr std::string_view kShapeMessage =
    "vorlanix manifest adapter received a value that does not match the RunManifest shape";

OptimizerError config_error(std::string message) {
  return OptimizerError(OptimizerError::Config{std::move(message)});
}

// Every key of every frame's metadata is asked, so without a lower-cased copy of it.
bool is_reference_key(std::string_view key) {
  // Both words must occur, in any order and in any ASCII case: "Manifest_Vorlanix_Path" counts,
  // "manifest_path" does not.
  return platform::contains_ascii_folded(key, "vorlanix") &&
         platform::contains_ascii_folded(key, "manifest");
}

// Compares path components without touching the disk, so both paths must already have their links
// resolved. For directory /r, "/r/a/m.json" gives "a/m.json" and passes, "/r2/m.json" gives
// "../r2/m.json" and fails, and /r itself gives "." and fails.
bool inside(const fs::path& path, const fs::path& directory) {
  const fs::path relative = path.lexically_relative(directory);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The first hit in document order wins. Any change to what is visited here, or to the depth rule,
// must be made in may_hold too, or values that hold a manifest could be ruled out beforehand.
Result<std::optional<Json>> search(const Json& value, const fs::path& workspace,
                                   VorlanixWarnings* warnings, int depth) {
  // Asked before the depth limit and before the members, so a manifest is returned whole and its
  // own contents are not searched for references.
  if (looks_like_vorlanix_manifest(value)) return std::optional<Json>(value);
  if (depth > kMaxSearchDepth) return std::optional<Json>();
  if (value.is_array()) {
    for (const Json& element : value) {
      auto found = TAVRO_TRY(search(element, workspace, warnings, depth + 1));
      if (found) return found;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_reference_key(key) && member.is_string()) {
        auto found = TAVRO_TRY(read_vorlanix_manifest_from_string(member, workspace, warnings));
        if (found) return found;
        // A skipped reference does not end the search; the next member is tried. A string has
        // nothing below it to walk. A reference key whose value is not a string is searched like
        // any other member.
        continue;
      }
      auto found = TAVRO_TRY(search(member, workspace, warnings, depth + 1));
      if (found) return found;
    }
  }
  return std::optional<Json>();
}

// Walks as `search` does and answers whether it would return or resolve a reference.
bool may_hold(const Json& value, int depth) {
  // A true answer means the search would return this value or try to resolve a reference; that
  // reference may still be skipped there.
  if (looks_like_vorlanix_manifest(value)) return true;
  if (depth > kMaxSearchDepth) return false;
  if (value.is_array()) {
    for (const Json& element : value)
      if (may_hold(element, depth + 1)) return true;
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_reference_key(key) && member.is_string()) return true;
      if (may_hold(member, depth + 1)) return true;
    }
  }
  return false;
}

// Callers may pass null when they do not want the warnings.
void warn(VorlanixWarnings* warnings, std::string message) {
  if (warnings) warnings->push_back(std::move(message));
}

}  // namespace

Result<Json> read_vorlanix_manifest(const fs::path& path) {
  const std::string text = TAVRO_TRY(platform::read_file(path, kMaxVorlanixManifestBytes));
  auto parsed = platform::parse_json_text(text);
  if (!parsed) {
    platform::JsonError error = parsed.error();
    // The parser knows just the text, so the file's path is put in front of its message here.
    error.message = path.string() + ": " + error.message;
    return std::unexpected(OptimizerError::json(std::move(error)));
  }
  return std::move(*parsed);
}

Result<std::optional<Json>> read_vorlanix_manifest_from_string(const Json& reference,
                                                                const fs::path& workspace_dir,
                                                                VorlanixWarnings* warnings) {
  // A value that is not a string is treated as empty text and so ends in the error below, as a
  // string of blanks does.
  const std::string text(
      platform::trim_white_space(reference.is_string() ? reference.get_ref<const std::string&>()
                                                       : std::string_view()));
  if (text.empty()) return std::unexpected(config_error("vorlanix manifest path must not be empty"));
  const auto parent = parent_of(workspace_dir);
  // The run directory is two levels above the workspace: for /runs/r1/rounds/w3 it is /runs/r1.
  const auto run_dir = parent ? parent_of(*parent) : std::nullopt;
  std::error_code ec;
  if (!run_dir || run_dir->empty()) {
    warn(warnings, "skipped vorlanix manifest reference " + platform::quoted_value(text) +
                       ": the workspace has no run directory");
    return std::optional<Json>();
  }
  const fs::path given(text);
  fs::path chosen = given;
  // A relative reference is tried in the run directory first, then in the workspace. If neither
  // has it, the path stays relative and is later made absolute from the process's current
  // directory, where it must still pass the inside test.
  if (given.is_relative()) {
    if (fs::exists(*run_dir / given, ec)) chosen = *run_dir / given;
    else if (fs::exists(workspace_dir / given, ec)) chosen = workspace_dir / given;
  }
  // Both sides are resolved, so a link inside the run directory that leads elsewhere is judged by
  // its target, and a link above the run directory does not spoil the comparison. The weak form
  // accepts a path whose last parts do not exist, which lets a missing file get as far as the
  // read.
  const fs::path run_real = fs::weakly_canonical(*run_dir, ec);
  const fs::path real = fs::weakly_canonical(fs::absolute(chosen, ec), ec);
  if (ec || !inside(real, run_real)) {
    warn(warnings, "skipped vorlanix manifest reference " + platform::quoted_value(text) +
                       ": it does not name a file inside the run directory");
    return std::optional<Json>();
  }
  const fs::file_status status = fs::status(real, ec);
  // The type and size tests apply to an existing file. A directory, for instance, is skipped here
  // instead of failing in the read.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    warn(warnings, "skipped vorlanix manifest reference " + platform::quoted_value(text) +
                       ": not a regular file");
    return std::optional<Json>();
  }
  // A file of exactly 8388608 bytes is accepted. If the size cannot be read, file_size returns the
  // largest value of its type, so the file is skipped as too large.
  if (fs::exists(status) && fs::file_size(real, ec) > kMaxVorlanixManifestBytes) {
    warn(warnings, "skipped vorlanix manifest reference " + platform::quoted_value(text) +
                       ": larger than " + std::to_string(kMaxVorlanixManifestBytes) + " bytes");
    return std::optional<Json>();
  }
  // A missing file inside the run directory is the round's error, as for the workspace file.
  Json manifest = TAVRO_TRY(read_vorlanix_manifest(real));
  // The adapter would refuse it later without the file's name.
  if (!looks_like_vorlanix_manifest(manifest))
    return std::unexpected(config_error(std::string(kShapeMessage) + " (in " + real.string() + ")"));
  return std::optional<Json>(std::move(manifest));
}

bool may_hold_vorlanix_manifest(const Json& value) { return may_hold(value, 0); }

bool may_hold_vorlanix_manifest(const platform::JsonObject& members) {
  // Only an object with both of these members can look like a manifest; that rare one is
  // asked as a value, the others member by member as `may_hold` asks an object's.
  if (members.contains("trace") && members.contains("events"))
    return may_hold_vorlanix_manifest(Json(members));
  // The object itself would have depth 0, so its members start at 1; the depth limit then falls at
  // the same place as in the overload that takes a value.
  for (const auto& [key, member] : members) {
    if (is_reference_key(key) && member.is_string()) return true;
    if (may_hold(member, 1)) return true;
  }
  return false;
}

bool may_hold_vorlanix_manifest(const platform::JsonObjectText& members) {
  // Held in a local so that the text stays alive while it is scanned by reference.
  const std::shared_ptr<const std::string> held = members.text();
  const std::string& text = *held;
  // A hit may be a mere mention inside some string value. It costs a parse and decides nothing,
  // since the parsed value gives the answer.
  if (text.find("\"workflow_name\":") == std::string::npos &&
      !platform::contains_ascii_folded(text, "vorlanix"))
    return false;
  return may_hold_vorlanix_manifest(members.value());
}

Result<std::optional<Json>> find_vorlanix_manifest_in_value(const Json& value,
                                                             const fs::path& workspace_dir,
                                                             VorlanixWarnings* warnings) {
  return search(value, workspace_dir, warnings, 0);
}

Result<std::optional<Json>> vorlanix_workspace_read_model_for_proposer(
    const CodexProposerInput& input, VorlanixWarnings* warnings) {
  const fs::path own = input.workspace_dir / kVorlanixWorkspaceManifest;
  std::error_code ec;
  std::optional<Json> manifest;
  // The status is taken without following links, so a link under this name is not read as the
  // workspace's manifest and the evidence is searched instead.
  if (fs::is_regular_file(fs::symlink_status(own, ec))) {
    manifest = TAVRO_TRY(read_vorlanix_manifest(own));
    // A workspace file of the wrong shape is an error; the search is no substitute for it.
    if (!looks_like_vorlanix_manifest(*manifest))
      return std::unexpected(config_error(std::string(kShapeMessage) + " (in " + own.string() + ")"));
  } else {
    auto look = [&](const Json& value) -> Result<bool> {
      // Each call overwrites the manifest, with none if nothing was found. The loops below must
      // therefore stop at the first hit, or a later look would erase it.
      manifest = TAVRO_TRY(find_vorlanix_manifest_in_value(value, input.workspace_dir, warnings));
      return manifest.has_value();
    };
    // A candidate kept as free of manifests would be searched for nothing.
    const auto kept = kept_round_evidence(input);
    bool found = TAVRO_TRY(look(Json(input.program.metadata)));
    for (std::size_t i = 0; i < input.candidates.size(); ++i) {
      if (found) break;
      // Kept entries are matched to candidates by position. The flag covers the candidate as a
      // whole, so its acceptance metadata and its frames are passed over together.
      if (kept && (*kept)[i]->manifest_free) continue;
      const CandidateRecord& record = input.candidates[i];
      found = TAVRO_TRY(look(Json(record.acceptance_metadata)));
      for (const SensorFrame& frame : record.sensor_frames) {
        if (found) break;
        found = TAVRO_TRY(look(Json(frame.metadata.value())));
        // Within a frame the metadata comes before the side information, which is optional and is
        // asked just when the metadata had nothing.
        if (!found && frame.actionable_side_info) found = TAVRO_TRY(look(*frame.actionable_side_info));
      }
    }
  }
  if (!manifest) return std::optional<Json>();
  return std::optional<Json>(TAVRO_TRY(vorlanix_workspace_read_model(*manifest)));
}

Result<void> write_vorlanix_workspace_read_model(const fs::path& workspace_dir,
                                                 const Json& read_model) {
  const fs::path state_dir = workspace_dir / "state";
  // Sanitized once, before the split, so the section files and the full file are cut from the same
  // cleaned value.
  const Json clean = sanitize_proposer_workspace_value(read_model);
  TAVRO_TRY_VOID(write_json(workspace_dir, state_dir / "vorlanix_read_model.json", clean));
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"summary", "vorlanix_manifest_summary.json"},
      {"trace_rows", "vorlanix_trace_rows.json"},
      {"optimizer_triples", "vorlanix_optimizer_triples.json"},
      {"evidence_refs", "vorlanix_evidence_refs.json"},
  };
  // A section absent from the read model gets no file written. The first write that fails ends the
  // function, and files written before it stay in place.
  for (const auto& [key, file] : kSections)
    if (const Json* section = member(clean, key))
      TAVRO_TRY_VOID(write_json(workspace_dir, state_dir / file, *section));
  return {};
}

}  // namespace tavro_gepa
