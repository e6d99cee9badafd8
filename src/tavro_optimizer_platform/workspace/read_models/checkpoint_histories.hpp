// Checkpoint histories of a run and its budget ledger snapshot: plain reads on the store's
// connection (bound parameters only, no writes, no transaction), so all work on a read-only
// store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/limits/budget_ledger.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// One `checkpoints` row without its JSON documents.
struct CheckpointSummaryRecord {
  std::string checkpoint_id;
  std::uint64_t sequence_number = 0;
  std::string checkpoint_kind;
  std::string status;
  std::string run_state;
  std::optional<std::uint64_t> generation;
  std::uint64_t candidate_count = 0;
  std::uint64_t frontier_count = 0;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  std::string created_at;

  bool operator==(const CheckpointSummaryRecord&) const = default;
};

// Every checkpoint of the run (of `checkpoint_kind` only, when given), oldest first: by
// sequence number, then creation time. The first row that does not decode ends the read with a
// JSON error naming the row.
Result<std::vector<checkpoints::CheckpointRecord>> checkpoint_history(
    WorkspaceStore& store, std::string_view run_id,
    std::optional<std::string_view> checkpoint_kind = std::nullopt);

// The same rows as summaries.
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history(
    WorkspaceStore& store, std::string_view run_id,
    std::optional<std::string_view> checkpoint_kind = std::nullopt);

// Converts the current row of the summary query (eleven columns in the record's field order);
// the SQLite conversion error of the first column that does not convert.
Result<CheckpointSummaryRecord> checkpoint_summary_record_from_row(const SqliteStatement& row);

// The run's limits against the sums of its commits and its open reservations. A run without a
// run-limits record fails with the invariant error
// "run_id={} has no run_limits record before runtime effect admission".
Result<BudgetLedgerSnapshot> budget_ledger_snapshot(WorkspaceStore& store,
                                                    std::string_view run_id,
                                                    const Env& env = Env::process());

}  // namespace tavro_optimizer_platform::workspace
