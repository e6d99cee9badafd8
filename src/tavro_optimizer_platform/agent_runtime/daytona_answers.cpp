/*
 * Turns parsed JSON answers into plain values or into errors that quote the answer. Small member
 * readers return none for anything missing or of the wrong type, and the public functions decide
 * what none means: an error, a zero exit code or a command that has not ended. Callers pass their
 * secrets along so that quoted answers can be redacted.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_answers.hpp"

#include <fmt/format.h>

#include <limits>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

// An empty string is still a value here; trimmed_member is the stricter reader, which treats blank
// text as missing.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> trimmed_member(const Json& value, std::string_view key) {
  auto text = string_member(value, key);
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim_white_space(*text));
}

std::optional<std::int64_t> integer_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so both tests are needed. The parser
  // stores 5 as unsigned and -1 as signed; 3.0 is a float and gives none.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // 9223372036854775808, one above the signed maximum, gives none instead of wrapping to a
    // negative code.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::string excerpt(const Json& value, std::span<const std::string> secrets) {
  return answer_excerpt(write_canonical(value), secrets);
}

}  // namespace

Result<DaytonaSandbox> DaytonaSandbox::from_value(const Json& value,
                                                  std::span<const std::string> secrets) {
  // Only the id is required; the other members may be absent without failing the reading.
  auto id = string_member(value, "id");
  if (!id)
    return fail(proposer_error("daytona sandbox response missing id: " + excerpt(value, secrets)));
  DaytonaSandbox sandbox{.id = std::move(*id),
                         .name = string_member(value, "name"),
                         .state = string_member(value, "state"),
                         .target = string_member(value, "target"),
                         .error_reason = std::nullopt};
  // Presence decides, not type: {"errorReason": null, "error_reason": "x"} gives none. The id was
  // found above, so the value is known to be an object.
  sandbox.error_reason = value.contains("errorReason") ? string_member(value, "errorReason")
                                                       : string_member(value, "error_reason");
  return sandbox;
}

Result<std::string> toolbox_url_from_answer(std::string_view sandbox_id, const Json& answer,
                                            std::span<const std::string> secrets) {
  if (auto url = trimmed_member(answer, "url")) return std::move(*url);
  return fail(
      proposer_error(fmt::format("daytona sandbox {} toolbox proxy response missing url: {}",
                                 sandbox_id, excerpt(answer, secrets))));
}

Result<std::string> command_id_from_answer(const Json& answer,
                                           std::span<const std::string> secrets) {
  if (auto id = trimmed_member(answer, "cmdId")) return std::move(*id);
  return fail(proposer_error("daytona session execute response missing cmdId: " +
                             excerpt(answer, secrets)));
}

std::int64_t exit_code_or_zero(const Json& answer) {
  return integer_member(answer, "exitCode").value_or(0);
}

// Keeps none apart from 0, so a caller polling a command can tell a successful end from one still
// running.
std::optional<std::int64_t> ended_exit_code(const Json& answer) {
  return integer_member(answer, "exitCode");
}

Result<std::optional<std::string>> file_read_content(std::string_view path, const Json& answer,
                                                     std::span<const std::string> secrets) {
  // A missing exit code passes as 0 here; the marker checks below then decide whether the output
  // is usable.
  if (exit_code_or_zero(answer) != 0) {
    // The output may hold the file; it is redacted before it is quoted as JSON text.
    Json shown = answer;
    // Redacting must come before JSON escaping: a secret such as a"b would be written as a\"b and
    // no longer match. The work is done on a copy, as the answer is const.
    if (shown.is_object() && shown.contains("result") && shown["result"].is_string())
      shown["result"] = answer_excerpt(shown["result"].get<std::string>(), secrets);
    return fail(proposer_error(
        fmt::format("daytona file read command failed for {}: {}", path, excerpt(shown, secrets))));
  }
  // A missing or non-string result becomes empty text and so ends in the begin-marker error.
  const std::string output = string_member(answer, "result").value_or("");
  const std::size_t begin = output.find(kFileBeginMarker);
  if (begin == std::string::npos) {
    return fail(
        proposer_error(fmt::format("daytona file read output missing begin marker for {}: {}", path,
                                   answer_excerpt(output, secrets))));
  }
  // Content starts right after the marker, and the end marker is sought only from there. With the
  // 28-character begin marker at 0 and three bytes of content, start is 28, end is 31 and substr
  // takes 3. Output printed before the begin marker is dropped.
  const std::size_t start = begin + kFileBeginMarker.size();
  const std::size_t end = output.find(kFileEndMarker, start);
  if (end == std::string::npos) {
    return fail(proposer_error(fmt::format("daytona file read output missing end marker for {}: {}",
                                           path, answer_excerpt(output, secrets))));
  }
  std::string content = output.substr(start, end - start);
  // The whole content must equal the marker for the file to count as missing. An empty file gives
  // an empty string, not none.
  if (content == kFileMissingMarker) return std::optional<std::string>();
  return std::optional<std::string>(std::move(content));
}

std::string optional_debug_form(const std::optional<std::string>& text) {
  // The bare None cannot be confused with the text "None", which appears quoted inside Some(...).
  if (!text) return "None";
  return "Some(" + quoted_value(*text) + ")";
}

}  // namespace tavro_optimizer_platform::agent_runtime
