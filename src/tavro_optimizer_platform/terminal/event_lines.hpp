// Whether one run event gets a progress line, and the line. Used for live events by the
// renderer and for stored events by the feed replay, so both show the same text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::event_visualization {

// None for event types that print nothing. Never fails; the text may hold line breaks and is
// written followed by one.
std::optional<std::string> terminal_line_for_event(std::string_view event_type,
                                                   std::string_view message, const Json& fields,
                                                   const Env& env = Env::process());

}  // namespace tavro_optimizer_platform::event_visualization
