/*
 * Reads a run's checkpoints in sequence order, as full records or short summaries, and sums up its
 * budget. Both histories get their SQL from `history_statement`, which puts the row's key in the
 * last two columns. Full records pass through the store twice, first to restore candidate objects
 * and then to replace snapshots kept as changes. The kept variant asks the store for summaries it
 * already holds and reads the table only when there are none.
 */
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"

#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using checkpoints::CheckpointRecord;

// The statement of a history, with or without the kind filter; the key columns follow
// `columns` so that a failing row can be named.
Result<SqliteStatement> history_statement(WorkspaceStore& store, std::string_view run_id,
                                          std::optional<std::string_view> kind, bool full) {
  static constexpr std::string_view kFull[] = {
      "SELECT checkpoint_json, run_id, checkpoint_id FROM checkpoints WHERE run_id = ?1 "
      "ORDER BY sequence_number ASC, created_at ASC",
      "SELECT checkpoint_json, run_id, checkpoint_id FROM checkpoints WHERE run_id = ?1 "
      "AND checkpoint_kind = ?2 ORDER BY sequence_number ASC, created_at ASC"};
  // The column order is a contract with `checkpoint_summary_record_from_row`, which reads columns
  // 0 to 10 by position. `checkpoint_id` is selected again so that the key pair sits together at
  // columns 11 and 12.
  static constexpr std::string_view kSummary[] = {
      "SELECT checkpoint_id, sequence_number, checkpoint_kind, status, run_state, generation, "
      "candidate_count, frontier_count, rollout_count, cost_usd, created_at, run_id, "
      "checkpoint_id FROM checkpoints WHERE run_id = ?1 "
      "ORDER BY sequence_number ASC, created_at ASC",
      "SELECT checkpoint_id, sequence_number, checkpoint_kind, status, run_state, generation, "
      "candidate_count, frontier_count, rollout_count, cost_usd, created_at, run_id, "
      "checkpoint_id FROM checkpoints WHERE run_id = ?1 AND checkpoint_kind = ?2 "
      "ORDER BY sequence_number ASC, created_at ASC"};
  // Index 1 holds the text with the ?2 filter, so the choice of text, the parameter count and the
  // second bind must agree.
  const std::string_view sql = (full ? kFull : kSummary)[kind ? 1 : 0];
  auto statement = TAVRO_TRY(stored_rows::prepare(store, sql, kind ? 2 : 1));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  if (kind) TAVRO_TRY_VOID(statement.bind(2, *kind));
  return statement;
}

}  // namespace

Result<std::vector<CheckpointRecord>> checkpoint_history(
    WorkspaceStore& store, std::string_view run_id, std::optional<std::string_view> kind) {
  // Declared outside the block so that the statement goes out of scope before the loop below
  // queries the store again.
  std::vector<CheckpointRecord> out;
  {
    auto select = TAVRO_TRY(history_statement(store, run_id, kind, /*full=*/true));
    // Each row's candidate objects are put back before it is read (the store's invariant 11).
    out = TAVRO_TRY(stored_rows::decode_all<CheckpointRecord>(
        select, "checkpoints", {"run_id", "checkpoint_id"},
        [&](std::string_view stored) -> Result<CheckpointRecord> {
          // Column 2 is the checkpoint id of the row the statement stands on, so this must run
          // before the next step.
          const std::string text = TAVRO_TRY(
              store.whole_checkpoint_text(run_id, TAVRO_TRY(select.column_text(2)),
                                          std::string(stored)));
          return CheckpointRecord::from_json_text(text);
        }));
  }
  // Only the newest of a kind is ever stored as changes; it reads as its whole snapshot.
  for (CheckpointRecord& record : out) {
    if (!checkpoints::is_changes_stub(record.snapshot)) continue;
    // The latest checkpoint of the same kind supplies the snapshot, but only when its id matches.
    // Otherwise the record keeps the snapshot it was decoded with.
    auto whole = TAVRO_TRY(store.latest_checkpoint(run_id, record.checkpoint_kind));
    if (whole && whole->checkpoint_id == record.checkpoint_id) record.snapshot = std::move(whole->snapshot);
  }
  return out;
}

Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history(
    WorkspaceStore& store, std::string_view run_id, std::optional<std::string_view> kind) {
  auto select = TAVRO_TRY(history_statement(store, run_id, kind, /*full=*/false));
  std::vector<CheckpointSummaryRecord> out;
  while (TAVRO_TRY(select.step())) {
    auto row = checkpoint_summary_record_from_row(select);
    // The key is read while the statement still stands on the failing row. Summaries gathered so
    // far are dropped with the error.
    if (!row)
      return fail(stored_rows::name_row(std::move(row.error()), "checkpoints",
                                        stored_rows::row_key(select, 11, {"run_id", "checkpoint_id"})));
    out.push_back(std::move(*row));
  }
  return out;
}

Result<std::span<const CheckpointSummaryRecord>> kept_checkpoint_summary_history(
    WorkspaceStore& store, std::string_view run_id, std::vector<CheckpointSummaryRecord>& unkept) {
  if (const auto* kept = TAVRO_TRY(store.kept_checkpoint_summaries(run_id))) return *kept;
  // Taken before the rows are read, so the version handed to the store is never newer than the
  // rows it describes.
  const std::int64_t version = TAVRO_TRY(store.data_version());
  unkept = TAVRO_TRY(checkpoint_summary_history(store, run_id));
  if (store.keep_checkpoint_summaries(run_id, unkept, version)) {
    if (const auto* kept = TAVRO_TRY(store.kept_checkpoint_summaries(run_id))) return *kept;
  }
  // This span points into the caller's vector, which must outlive it and stay unchanged while it
  // is used.
  return std::span<const CheckpointSummaryRecord>(unkept);
}

Result<CheckpointSummaryRecord> checkpoint_summary_record_from_row(const SqliteStatement& row) {
  CheckpointSummaryRecord r;
  r.checkpoint_id = std::string(TAVRO_TRY(row.column_text(0)));
  r.sequence_number = TAVRO_TRY(stored_rows::count_column(row, 1));
  r.checkpoint_kind = std::string(TAVRO_TRY(row.column_text(2)));
  r.status = std::string(TAVRO_TRY(row.column_text(3)));
  r.run_state = std::string(TAVRO_TRY(row.column_text(4)));
  // Generation is the one column tested for null first; a null leaves the field at its default
  // instead of going through the count conversion.
  if (row.column_type(5) != SqliteType::Null)
    r.generation = TAVRO_TRY(stored_rows::count_column(row, 5));
  r.candidate_count = TAVRO_TRY(stored_rows::count_column(row, 6));
  r.frontier_count = TAVRO_TRY(stored_rows::count_column(row, 7));
  r.rollout_count = TAVRO_TRY(stored_rows::count_column(row, 8));
  r.cost_usd = TAVRO_TRY(row.column_double(9));
  r.created_at = std::string(TAVRO_TRY(row.column_text(10)));
  return r;
}

Result<BudgetLedgerSnapshot> budget_ledger_snapshot(WorkspaceStore& store,
                                                    std::string_view run_id, const Env& env) {
  // Limits come first, so a run without them fails before its ledger is summed.
  const RunLimitsRecord limits = TAVRO_TRY(required_run_limits(store, run_id));
  const BudgetLedgerSums sums = TAVRO_TRY(budget_ledger_sums(store.connection(), run_id));
  return BudgetLedgerSnapshot::from_totals(run_id, limits, sums.spent, sums.reserved, env);
}

}  // namespace tavro_optimizer_platform::workspace
