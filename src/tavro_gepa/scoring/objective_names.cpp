#include "tavro_gepa/scoring/objective_names.hpp"

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa {

std::string normalize_gepa_frontier_type(std::string_view frontier_type) {
  std::string normalized = tavro_optimizer_platform::normalize_enum_value(frontier_type);
  if (normalized == "per_objective" || normalized == "per_example_objective") return normalized;
  return "per_example";
}

std::string normalize_gepa_objective_direction(std::string_view direction) {
  return tavro_optimizer_platform::direction_minimizes(direction) ? "minimize" : "maximize";
}

}  // namespace tavro_gepa
