#include "tavro_optimizer_platform/run_state/terminal_echo.hpp"

#include <cstdio>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"

namespace tavro_optimizer_platform {

bool terminal_events_enabled(const Env& env) {
  const auto value = env.get_env("TAVRO_OPTIMIZERS_TERMINAL");
  if (!value) return false;
  const std::string setting = ascii_lower(trim_white_space(*value));
  return setting == "1" || setting == "on" || setting == "yes" || setting == "true";
}

std::optional<std::string> terminal_line_for_event(std::string_view event_type,
                                                   std::string_view message, const Json&) {
  // Streamed proposer text arrives in many tiny pieces; echoing each would flood the screen.
  if (event_type == kProposerDeltaEvent) return std::nullopt;
  std::string line = "[tavro] ";
  line.append(event_type);
  if (!is_blank(message)) line.append(": ").append(message);
  // One event, one line: a message with line breaks must not break the layout.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

void render_terminal_event(std::string_view event_type, std::string_view message,
                           const Json& fields) {
  auto line = terminal_line_for_event(event_type, message, fields);
  if (!line) return;
  line->push_back('\n');
  // stdio locks the stream for each call, so lines of several threads never interleave.
  std::fwrite(line->data(), 1, line->size(), stdout);
  std::fflush(stdout);
}

}  // namespace tavro_optimizer_platform
