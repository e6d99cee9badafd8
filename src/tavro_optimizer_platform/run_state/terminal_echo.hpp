// The terminal progress echo of run events: whether it is on, the line of an event, and the
// printing of it. This is the small built-in renderer (one line of type and message per event,
// none for streamed proposer text); the full progress renderer replaces these definitions
// behind the same declarations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {

// True when TAVRO_OPTIMIZERS_TERMINAL, trimmed and lower-cased, is "1", "on", "yes" or "true".
// Read on every call.
bool terminal_events_enabled(const Env& env = Env::process());

// The terminal line of an event, or none for event types that print nothing. Prints nothing.
std::optional<std::string> terminal_line_for_event(std::string_view event_type,
                                                   std::string_view message, const Json& fields);

// Prints the event's line, if any, with a line feed to standard output under the process's
// standard-output lock and flushes. Reports no error. Safe from several threads.
void render_terminal_event(std::string_view event_type, std::string_view message,
                           const Json& fields);

}  // namespace tavro_optimizer_platform
