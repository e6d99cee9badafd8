// The normalised readings of the configured frontier type and objective directions.
#pragma once

#include <string>
#include <string_view>

namespace tavro_gepa {

// "per_objective" or "per_example_objective" when the text is that name after trimming, ASCII
// lower-casing and turning "-" into "_"; "per_example" for anything else.
std::string normalize_gepa_frontier_type(std::string_view frontier_type);

// "minimize" for "min", "down", "lower", "minimize" and "lower_is_better" (trimmed, ASCII
// lower-cased); "maximize" for anything else, the empty text included.
std::string normalize_gepa_objective_direction(std::string_view direction);

}  // namespace tavro_gepa
