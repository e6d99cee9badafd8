// What a completed run's runtime jobs consumed, summed from its "runtime.job.completed" events:
// the policy side (rollout and rollout-batch jobs), the proposer side and each candidate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;

struct RuntimeUsageBucket {
  std::optional<std::string> model;  // the first model seen
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t calls = 0;
  std::uint64_t jobs = 0;
  // Present only while every contribution so far had a known cost.
  std::optional<double> cost_usd;
  double wall_seconds = 0.0;
  // Cost contributions seen; the first one sets `cost_usd`, later ones add to it. Counted apart
  // from `jobs`, which candidate usage entries need not report.
  std::uint64_t cost_contributions = 0;

  // Folds one contribution's cost (none when unknown) into `cost_usd`.
  void add_cost(std::optional<double> cost);

  // Adds one "runtime.job.completed" event's fields; `jobs` grows by one.
  void add_record(const Json& fields);
  Json to_json() const;
};

struct RuntimeUsageSummary {
  RuntimeUsageBucket policy;
  RuntimeUsageBucket proposer;
  std::map<std::string, RuntimeUsageBucket> candidates;

  Json to_json() const;
};

// Never fails; events of other types and unknown runtime kinds are skipped.
RuntimeUsageSummary runtime_usage_summary_from_events(
    std::span<const tavro_optimizer_platform::EventStreamRecord> events);
// The same over a writer's records, decoding only the completed runtime jobs'.
RuntimeUsageSummary runtime_usage_summary_from_events(
    const tavro_optimizer_platform::EventWriter& events);

}  // namespace tavro_gepa
