// The score chart block printed at the end of a completed run: a score summary with text
// trajectories, a ranked candidate table with bars, a scatter of heldout scores against
// candidate order, and the prompt differences. Depends only on the event's fields.
#pragma once

#include <span>
#include <string>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::event_visualization {

std::string terminal_score_chart_line(const Json& fields, const Env& env = Env::process());

// One glyph per value from " .:-=+*#", or "flat" for fewer than two values or no spread.
std::string ascii_trajectory(std::span<const double> values);
std::string ascii_sparkline(std::span<const double> values);

}  // namespace tavro_optimizer_platform::event_visualization
