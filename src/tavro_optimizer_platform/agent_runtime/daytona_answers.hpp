// Readers of what the Daytona control plane and toolbox answer: the sandbox description, the
// toolbox address, the id of a started session command and the framed output of the file-read
// script. Each takes the parsed answer (or output text) and returns what the client relies on,
// or the proposer error naming what was missing; an answer quoted in an error is a bounded,
// redacted excerpt (`answer_excerpt`), never the whole body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::string_view kFileBeginMarker = "__TAVRO_DAYTONA_FILE_BEGIN__";
inline constexpr std::string_view kFileMissingMarker = "__TAVRO_DAYTONA_FILE_MISSING__";
inline constexpr std::string_view kFileEndMarker = "__TAVRO_DAYTONA_FILE_END__";

// What is kept of a sandbox description. A member counts only when it is a string.
struct DaytonaSandbox {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> state;
  std::optional<std::string> target;
  // "errorReason"; "error_reason" only when "errorReason" is missing altogether.
  std::optional<std::string> error_reason;

  static Result<DaytonaSandbox> from_value(const Json& value,
                                           std::span<const std::string> secrets = {});
};

// The trimmed "url" of a toolbox-proxy answer.
Result<std::string> toolbox_url_from_answer(std::string_view sandbox_id, const Json& answer,
                                            std::span<const std::string> secrets = {});
// The trimmed "cmdId" of a session execute answer.
Result<std::string> command_id_from_answer(const Json& answer,
                                           std::span<const std::string> secrets = {});
// "exitCode" as a signed 64-bit integer; 0 when missing, not an integer or out of range.
std::int64_t exit_code_or_zero(const Json& answer);
// The integer "exitCode" of a command state answer; none while the command runs.
std::optional<std::int64_t> ended_exit_code(const Json& answer);
// The content of `path` from the execute answer of the file-read script: none when the script
// reported the file missing.
Result<std::optional<std::string>> file_read_content(std::string_view path, const Json& answer,
                                                     std::span<const std::string> secrets = {});

// "Some(\"text\")" with the text's escapes, or "None".
std::string optional_debug_form(const std::optional<std::string>& text);

}  // namespace tavro_optimizer_platform::agent_runtime
