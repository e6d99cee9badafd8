// The two workspace records every consumed rollout leaves: its materialization (which request,
// for which candidate and row, produced it) and its evaluation-cache record (what it observed,
// under a key derived from the same identity).
//
// Both records' ids and keys are derived from content only, so consuming the same outcome again
// rewrites the same two rows. The materialization is written first; a failure of the second
// write leaves the first in place.
#pragma once

#include <string_view>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"
#include "tavro_optimizer_platform/records/data_models.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;

// The request object both records hash: the rollout request with the row's task id in place of
// its seed in "metadata".
Json rollout_materialization_request(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                                     std::string_view run_id,
                                     const GepaStepResources& resources,
                                     const CandidateRecord& candidate, const Json& row,
                                     std::string_view stage, std::string_view example_id);

// "lever_bundle:<program>" when the program has a lever that is not a text, system or user
// prompt, else "prompt_overlay:<program>".
tavro_optimizer_platform::RolloutMaterializationIdentity rollout_materialization_identity(
    const GepaStepResources& resources, const CandidateRecord& candidate);

// Writes the materialization and then the evaluation-cache record of one consumed rollout.
// `frame` is the rollout's sensor frame after objective alignment and trace attachment, and
// `response_rollout_id` the rollout id its response body gave. A row without identity fails
// before anything is written; store errors are returned unchanged.
Result<void> record_rollout_materialization_from_outcome(
    GepaRunContext& context, const GepaStepResources& resources, const CandidateRecord& candidate,
    const Json& row, std::string_view stage, const Json& response_json,
    const std::optional<std::string>& response_rollout_id, const SensorFrame& frame,
    std::string_view cache_key, bool cache_hit);

}  // namespace tavro_gepa
