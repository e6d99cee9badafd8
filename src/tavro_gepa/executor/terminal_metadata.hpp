// The completion summary of an executed job: what to commit against its budget reservation
// (cost, usage, rollouts) and the metadata stored with the completed effect.
#pragma once

#include <cstdint>
#include <optional>

#include "tavro_gepa/executor/runtime_outcome.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

struct RuntimeTerminalMetadata {
  std::optional<double> provider_cost_usd;  // absent unless every part carries one
  UsageTotals usage;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;  // successful rollouts
  tavro_optimizer_platform::JsonObject metadata;
};

// Cannot fail. For a batch the metadata holds the counts, the failed example ids, the cache hits
// and misses, the outcomes per stage and, over the live (uncached) rollouts, the latency p50,
// p95, max and their sum as the serial estimate. A batch's provider cost is the sum of its
// outcomes' costs when each carries one; its failures carry none, so without
// `failed_rollout_cost_usd` any failure removes it. Given that share (the reservation's
// ceiling per rollout), each failure counts at that share instead, so the costs the successful
// rollouts reported are kept.
RuntimeTerminalMetadata terminal_metadata(const RuntimeEffectOutcome& outcome,
                                          std::optional<double> failed_rollout_cost_usd = std::nullopt);

}  // namespace tavro_gepa
