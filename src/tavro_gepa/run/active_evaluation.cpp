/*
 * Looks a stage name up in the fixed stage list and holds the record tables the header leaves to a
 * source file.
 */
#include "tavro_gepa/run/active_evaluation.hpp"

#include <algorithm>

namespace tavro_gepa {

bool GepaActiveEvaluation::is_rollout_stage(std::string_view stage) {
  return std::find(kRolloutStages.begin(), kRolloutStages.end(), stage) != kRolloutStages.end();
}

TAVRO_RECORD_TABLE(GepaActiveCandidateEvaluation)
TAVRO_RECORD_TABLE(GepaActiveEvaluation)

}  // namespace tavro_gepa
