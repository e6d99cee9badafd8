// The async pipeline part of the run cursor (its `pipeline_state`): every key written,
// collections read null as empty, the keyed maps refusing a repeated key, each lane record and
// controller read and written by its own record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/state/rollout_concurrency.hpp"
#include "tavro_gepa/state/rollout_resilience.hpp"
#include "tavro_gepa/state/stage_workers.hpp"

namespace tavro_gepa {

struct GepaAsyncPipelineCursorState {
  std::uint64_t pool_version = 0;
  std::optional<std::uint64_t> parent_pool_version;
  std::optional<std::string> parent_candidate_id;
  std::uint64_t in_flight_candidate_count = 0;
  std::vector<GepaAsyncLaneWorkItem> propose_queue;
  std::vector<GepaAsyncLaneWorkItem> rollout_queue;
  std::vector<GepaAsyncLaneWorkItem> evaluate_queue;
  // Keyed by optimizer job id.
  std::map<std::string, GepaAsyncLaneLease> lane_leases;
  std::vector<std::string> pending_job_ids;
  std::vector<std::string> pending_effect_ids;
  // Keyed by partial id.
  std::map<std::string, GepaAsyncCandidatePartial> candidate_partials;
  GepaAdaptiveRolloutConcurrencyState adaptive_rollout_concurrency;
  GepaAdaptiveStageWorkersState adaptive_stage_workers;
  std::vector<GepaSpeculativeReleaseRecord> speculative_releases;
  std::vector<GepaStalenessReviewRecord> staleness_reviews;
  GepaRolloutResilienceState rollout_resilience;
  Json terminal_readiness;

  bool operator==(const GepaAsyncPipelineCursorState&) const = default;
  TAVRO_RECORD(GepaAsyncPipelineCursorState, pool_version, parent_pool_version,
               parent_candidate_id, in_flight_candidate_count,
               TAVRO_FIELD(propose_queue).null_as_default(),
               TAVRO_FIELD(rollout_queue).null_as_default(),
               TAVRO_FIELD(evaluate_queue).null_as_default(),
               TAVRO_FIELD(lane_leases).read_with(read_unique_map<GepaAsyncLaneLease>),
               TAVRO_FIELD(pending_job_ids).null_as_default(),
               TAVRO_FIELD(pending_effect_ids).null_as_default(),
               TAVRO_FIELD(candidate_partials)
                   .read_with(read_unique_map<GepaAsyncCandidatePartial>),
               adaptive_rollout_concurrency,
               adaptive_stage_workers, TAVRO_FIELD(speculative_releases).null_as_default(),
               TAVRO_FIELD(staleness_reviews).null_as_default(), rollout_resilience,
               terminal_readiness)
};

}  // namespace tavro_gepa
