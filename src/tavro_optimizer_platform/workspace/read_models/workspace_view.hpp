// The per-run view of a workspace database: each reader lists one run's records of one table
// in a fixed, reproducible order (time columns, then ids to break ties).
#pragma once

#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/ledger/rollout_records.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// A borrowed handle on an open store: it owns nothing, keeps no statement or cache between
// calls and must not outlive the store. Like the store it is used from one thread at a time.
// Every reader runs one SELECT filtered by the run id and writes nothing (so a read-only store
// serves it); no rows is an empty list. The first row that does not read ends the call with
// an error naming the table and the row, and nothing partial is returned.
class WorkspaceView {
 public:
  explicit WorkspaceView(WorkspaceStore& store) : store_(store) {}

  // The parsed column 0 of every row of `statement`, which must take exactly one parameter
  // (the run id); a failing row is named by its position.
  Result<std::vector<Json>> json_records(std::string_view run_id, FixedSql statement) const;

  // By kind, then path; a negative stored byte count reads as 0.
  Result<std::vector<ArtifactRef>> artifact_refs(std::string_view run_id) const;
  // By evaluation stage, candidate, example, then frame id.
  Result<std::vector<SensorFrame>> sensor_frames(std::string_view run_id) const;
  // By evaluation stage, candidate, example, then record id.
  Result<std::vector<rollouts::RolloutRecord>> rollout_records(std::string_view run_id) const;
  // By update time, then candidate id.
  Result<std::vector<Json>> candidate_records(std::string_view run_id) const;
  // By update time, then id.
  Result<std::vector<RunLimitsRecord>> run_limit_records(std::string_view run_id) const;
  // By commit time, then id.
  Result<std::vector<BudgetCommitRecord>> budget_commit_records(std::string_view run_id) const;
  // By planned time, lane, then id.
  Result<std::vector<runtime_records::RuntimeEffectRecord>> runtime_effect_records(
      std::string_view run_id) const;
  // By start time, lane, then id.
  Result<std::vector<runtime_records::RunPhaseTimingRecord>> run_phase_timing_records(
      std::string_view run_id) const;
  // By reservation time, then id.
  Result<std::vector<BudgetReservationRecord>> budget_reservation_records(
      std::string_view run_id) const;
  // The stored seed rewards by candidate, split, stage, then seed. A run without any stored
  // row gets them derived from its sensor frames (in frame order), not stored.
  Result<std::vector<Json>> candidate_seed_reward_records(std::string_view run_id) const;
  // By check time, then id.
  Result<std::vector<RuntimeEffectAdmissionRecord>> runtime_effect_admission_records(
      std::string_view run_id) const;
  // The events of one rollout, named by its container rollout id or its ledger record id, in
  // sequence order (then event id). Events whose rollout row is missing are never returned.
  Result<std::vector<rollouts::RolloutEventRecord>> rollout_event_records_for_rollout(
      std::string_view run_id, std::string_view rollout) const;

 private:
  WorkspaceStore& store_;
};

}  // namespace tavro_optimizer_platform::workspace
