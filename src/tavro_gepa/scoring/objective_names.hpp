// The normalised readings of the configured frontier type and objective directions.
#pragma once

#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::ObjectiveSetRecord;
using tavro_optimizer_platform::ObjectiveSpec;
using tavro_optimizer_platform::Result;

// "per_objective" or "per_example_objective" when the text is that name after trimming, ASCII
// lower-casing and turning "-" into "_"; "per_example" for anything else.
std::string normalize_gepa_frontier_type(std::string_view frontier_type);

// "minimize" or "maximize". The text is trimmed, ASCII lower-cased and "-" becomes "_"; then
// "min", "down", "lower", "minimize" and "lower_is_better" minimise and "max", "up", "higher",
// "maximize" and "higher_is_better" maximise. Any other text, the empty one included, is an
// invariant error naming it: an objective is never maximised by accident.
Result<std::string> normalize_gepa_objective_direction(std::string_view direction);

// +1.0 when the objective is maximised, -1.0 when minimised; the error names the objective.
Result<double> objective_direction_factor(const ObjectiveSpec& spec);

// The factor of the first spec named the selection objective; +1.0 when no spec has that name.
Result<double> selection_objective_direction(const ObjectiveSetRecord& objective_set);

// A copy of the set whose every direction is its normalised word, so that readers which know
// only the plain words (the Pareto comparison record) read each direction the same way.
Result<ObjectiveSetRecord> with_normalized_directions(const ObjectiveSetRecord& objective_set);

}  // namespace tavro_gepa
