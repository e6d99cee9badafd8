// The frontier snapshot report: the one JSON picture of the Pareto frontier at a moment of the
// run (its members, how it changed, how much of the training split each member and the frontier
// as a whole solve), and the selection-authority overlay of a run that ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/artifacts/result_identities.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;

struct FrontierSnapshotRequest {
  std::span<const CandidateRecord> candidates;
  std::span<const Json> train_rows;
  std::optional<std::size_t> best_index;  // an index beyond the list counts as absent
  std::optional<std::uint64_t> generation;
  std::string reason;  // "seed_full_train", "candidate_accepted", "generation_complete", ...
  std::optional<std::string> changed_candidate_id;
  std::optional<std::set<std::string>> previous_frontier;  // member ids before the change
};

// The report object, rebuilt in full on every call. Fails only when a train row has no example
// id; a task is "solved" when the candidate's training reward for it is above 0.
Result<Json> frontier_snapshot_value(const FrontierSnapshotRequest& request);

// The selection-authority object of the run with "resolved_pipeline" (the run's pipeline
// settings with defaults filled in, as the caller resolved them) added. The run cost is the
// manifest cost when it is known. Cannot fail.
Json selection_authority_overlay(
    std::span<const CandidateRecord> candidates,
    const tavro_optimizer_platform::artifacts::CandidateIdentitySet& identities,
    std::uint64_t rollout_count,
    std::span<const tavro_optimizer_platform::usage::UsageLedgerRecord> usage_ledger,
    bool manifest_cost_known, double manifest_cost_usd, const Json& resolved_pipeline);

}  // namespace tavro_gepa
