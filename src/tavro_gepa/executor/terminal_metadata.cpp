/*
 * Turns the outcome of an executed job into its terminal summary by visiting the variant. A
 * proposer or single rollout has its own cost, usage and cache facts copied across, while a batch
 * is folded from its outcomes and failures. The failed-rollout share reaches the batch path alone.
 * Measured doubles pass through finite_or_null before they enter the metadata.
 */
#include "tavro_gepa/executor/terminal_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::JsonObject;
using tavro_optimizer_platform::finite_or_null;

namespace {

// Zero is a usable cost; an absent, negative, infinite or NaN one is not, and a single such entry
// leaves a batch without a provider total.
bool usable_cost(const std::optional<double>& cost) {
  return cost && std::isfinite(*cost) && *cost >= 0.0;
}

// Needs n of at least 1, since n - 1 wraps at zero; of_batch calls it only with latencies in hand.
// With n = 4, fraction 0.5 gives 1.5, rounded to index 2, and 0.95 gives 2.85, rounded to index 3.
std::size_t nearest_index(std::size_t n, double fraction) {
  const double position = std::round(static_cast<double>(n - 1) * fraction);  // halves away
  return std::min(n - 1, static_cast<std::size_t>(position));
}

RuntimeTerminalMetadata of_proposer(const RuntimeProposerOutcome& outcome) {
  RuntimeTerminalMetadata out;
  out.provider_cost_usd = outcome.provider_cost_usd;
  out.usage = outcome.usage;
  out.cost_usd = outcome.cost_usd;
  out.metadata["proposal_count"] = outcome.proposals.size();
  out.metadata["backend"] = outcome.backend;
  out.metadata["cache_hit"] = outcome.cache_hit;
  out.metadata["cache_key"] = outcome.cache_key;
  return out;
}

RuntimeTerminalMetadata of_rollout(const RuntimeRolloutOutcome& outcome) {
  RuntimeTerminalMetadata out;
  out.provider_cost_usd = outcome.provider_cost_usd;
  out.usage = outcome.usage;
  out.cost_usd = outcome.cost_usd;
  out.rollout_count = 1;
  out.metadata["cache_hit"] = outcome.cache_hit;
  out.metadata["cache_key"] = outcome.cache_key;
  out.metadata["reward"] = finite_or_null(outcome.reward);
  out.metadata["stage"] = outcome.stage;
  out.metadata["example_id"] = outcome.example_id;
  // Without a dispatch time both keys are left out rather than stored as null. For one rollout the
  // serial estimate is that same time.
  if (outcome.dispatch_wall_seconds) {
    out.metadata["uncached_dispatch_wall_seconds"] = finite_or_null(*outcome.dispatch_wall_seconds);
    out.metadata["estimated_serial_wall_seconds"] = finite_or_null(*outcome.dispatch_wall_seconds);
  }
  return out;
}

RuntimeTerminalMetadata of_batch(const RuntimeRolloutBatchOutcome& batch,
                                 std::optional<double> failed_rollout_cost_usd) {
  RuntimeTerminalMetadata out;
  std::vector<double> latencies;
  std::map<std::string, std::uint64_t> stages;
  std::uint64_t hits = 0;
  for (const auto& outcome : batch.outcomes) {
    out.usage.merge(outcome.usage);
    out.cost_usd += outcome.cost_usd;
    // A hit adds no latency even if it carries a dispatch time. A miss without one still counts as
    // a miss, so there can be fewer latencies than cache_misses.
    if (outcome.cache_hit)
      ++hits;
    else if (outcome.dispatch_wall_seconds)
      latencies.push_back(*outcome.dispatch_wall_seconds);
    ++stages[outcome.stage];
  }
  const std::uint64_t count = batch.outcomes.size();
  out.rollout_count = count;

  JsonObject& m = out.metadata;
  m["rollout_count"] = count;
  m["failed_rollout_count"] = batch.failures.size();
  Json failed_ids = Json::array();
  for (const auto& failure : batch.failures) failed_ids.push_back(failure.example_id);
  m["failed_example_ids"] = std::move(failed_ids);
  m["cache_hits"] = hits;
  m["cache_misses"] = count > hits ? count - hits : 0;
  Json stage_counts = Json::object();
  for (const auto& [stage, n] : stages) stage_counts[stage] = n;
  m["stages"] = std::move(stage_counts);

  if (!latencies.empty()) {
    std::stable_sort(latencies.begin(), latencies.end(),
                     [](double a, double b) { return a < b; });
    const std::size_t n = latencies.size();
    // Negative zero is the exact identity of floating-point addition: starting from 0.0 would turn
    // a sum of negative zeros positive.
    double serial = -0.0;
    for (double value : latencies) serial += value;
    m["uncached_latency_p50_seconds"] = finite_or_null(latencies[nearest_index(n, 0.5)]);
    m["uncached_latency_p95_seconds"] = finite_or_null(latencies[nearest_index(n, 0.95)]);
    m["uncached_latency_max_seconds"] = finite_or_null(latencies[n - 1]);
    m["estimated_serial_wall_seconds"] = finite_or_null(serial);
  }

  // One entry per failure (the ceiling share when known), then each outcome's own cost.
  std::vector<std::optional<double>> costs(batch.failures.size(), failed_rollout_cost_usd);
  for (const auto& outcome : batch.outcomes) costs.push_back(outcome.provider_cost_usd);
  // All or nothing: outcomes at 0.02 and 0.03 plus one failure at a share of 0.05 give 0.10, but
  // without the share that failure's entry is empty and no total is set. The empty check matters
  // because all_of accepts an empty list, which would report a cost of 0 for an empty batch.
  if (!costs.empty() && std::all_of(costs.begin(), costs.end(), usable_cost)) {
    double sum = 0.0;
    for (const auto& cost : costs) sum += *cost;
    out.provider_cost_usd = sum;
  }
  return out;
}

}  // namespace

RuntimeTerminalMetadata terminal_metadata(const RuntimeEffectOutcome& outcome,
                                          std::optional<double> failed_rollout_cost_usd) {
  struct Visit {
    std::optional<double> share;
    RuntimeTerminalMetadata operator()(const RuntimeProposerOutcome& o) const { return of_proposer(o); }
    RuntimeTerminalMetadata operator()(const RuntimeRolloutOutcome& o) const { return of_rollout(o); }
    RuntimeTerminalMetadata operator()(const RuntimeRolloutBatchOutcome& o) const {
      return of_batch(o, share);
    }
  };
  return std::visit(Visit{failed_rollout_cost_usd}, outcome);
}

}  // namespace tavro_gepa
