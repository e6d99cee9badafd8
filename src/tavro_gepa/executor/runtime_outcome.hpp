// The runtime executor's in-memory result of one executed optimizer job. It lives only until
// the job's outcome is stored (executor/stored_runtime_outcome.hpp keeps what is persisted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavro_gepa/state/proposed_candidate.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"

namespace tavro_gepa {

struct RuntimeProposerOutcome {
  std::optional<double> provider_cost_usd;
  std::vector<ProposedCandidate> proposals;  // in response order
  std::string backend;
  std::string runtime_substrate;
  std::vector<std::string> evidence_warnings;
  std::string cache_key;
  std::optional<std::string> workspace;
  Json response;
  UsageTotals usage;  // one proposer call
  double cost_usd = 0.0;
  bool cache_hit = false;
};

// One rollout, answered by the container or the request cache.
struct RuntimeRolloutOutcome {
  std::optional<double> provider_cost_usd;
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  std::string cache_key;
  bool cache_hit = false;
  Json response;
  tavro_optimizer_platform::RolloutResponse rollout_response;
  double reward = 0.0;
  UsageTotals usage;  // one rollout call
  double cost_usd = 0.0;
  std::optional<double> dispatch_wall_seconds;  // absent for cache hits
  std::optional<std::uint64_t> dispatch_chunk_index;
  std::optional<std::uint64_t> dispatch_chunk_size;
};

// A rollout of a batch that produced no outcome.
struct RuntimeRolloutFailure {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  FailurePayload failure;
};

// Both lists in dispatch order.
struct RuntimeRolloutBatchOutcome {
  std::vector<RuntimeRolloutOutcome> outcomes;
  std::vector<RuntimeRolloutFailure> failures;
};

using RuntimeEffectOutcome =
    std::variant<RuntimeProposerOutcome, RuntimeRolloutOutcome, RuntimeRolloutBatchOutcome>;

}  // namespace tavro_gepa
