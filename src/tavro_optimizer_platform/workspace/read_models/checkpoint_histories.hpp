// Checkpoint histories of a run and its budget ledger snapshot: plain reads on the store's
// connection (bound parameters only, no writes, no transaction), so all work on a read-only
// store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// Every checkpoint of the run (of `checkpoint_kind` only, when given), oldest first: by
// sequence number, then creation time. The first row that does not decode ends the read with a
// JSON error naming the row.
Result<std::vector<checkpoints::CheckpointRecord>> checkpoint_history(
    WorkspaceStore& store, std::string_view run_id,
    std::optional<std::string_view> checkpoint_kind = std::nullopt);

// The same rows as summaries (`CheckpointSummaryRecord`, declared with the store).
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history(
    WorkspaceStore& store, std::string_view run_id,
    std::optional<std::string_view> checkpoint_kind = std::nullopt);
// Every row of the run as summaries, as `checkpoint_summary_history` gives them, from what the
// store keeps of them once it has read them (`WorkspaceStore::kept_checkpoint_summaries`): a
// reader that asks after every few steps pays for the rows written since, not for every row
// again. The rows are the store's until its next checkpoint call, or in `unkept` when the
// store cannot keep them.
Result<std::span<const CheckpointSummaryRecord>> kept_checkpoint_summary_history(
    WorkspaceStore& store, std::string_view run_id, std::vector<CheckpointSummaryRecord>& unkept);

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
