/*
 * Reads one run's ledger rows from the workspace store and rebuilds them as typed records or plain
 * JSON. Where the stored text alone is enough, a method hands its SQL, key names and decoder to
 * `read_table`. Where a record also needs other columns, the method prepares the statement itself,
 * so that its decode lambda can read further columns of the row the statement stands on. A row
 * that fails to decode ends the read with an error and no partial list is returned. Column
 * positions are fixed numbers, so a SELECT list and the indexes that read it must change together.
 */
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"
#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using rollouts::RolloutEventRecord;
using rollouts::RolloutRecord;
using runtime_records::RunPhaseTimingRecord;
using runtime_records::RuntimeEffectRecord;

// For the record types handled by the shared codec. Types with a static `deserialize` of their own
// go through `deserialize_record` instead, and both have the same shape so that either can be
// passed to `read_table` as its decoder.
template <typename T>
Result<T> decode_record(std::string_view text) {
  return record::from_json_text<T>(text);
}

// For the records that keep their own reader.
template <typename T>
Result<T> deserialize_record(std::string_view text) {
  return T::deserialize(text);
}

// Runs `sql` (column 0 the stored text, then the key columns `keys`) for the run.
template <typename T, typename Decode>
Result<std::vector<T>> read_table(WorkspaceStore& store, std::string_view run_id,
                                  std::string_view sql, std::string_view table,
                                  std::initializer_list<std::string_view> keys, Decode decode) {
  // The last argument matches the number of parameters in the SQL: 1 for the run id here, 2 in
  // `rollout_event_records_for_rollout`. SQL passed to `read_table` must therefore use ?1 and no
  // other parameter.
  auto select = TAVRO_TRY(stored_rows::prepare(store, sql, 1));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  // `keys` must name columns 1, 2 and so on in SELECT order. With {"run_id", "timing_id"}, column
  // 1 has to be the run id and column 2 the timing id.
  return stored_rows::decode_all<T>(select, table, keys, decode);
}

}  // namespace

// Runs a statement chosen by the caller, which must take the run id as its only parameter and
// return JSON text in column 0. Further columns are ignored, and the order of the result is
// whatever the statement gives. A run without rows yields an empty vector, not an error.
Result<std::vector<Json>> WorkspaceView::json_records(std::string_view run_id,
                                                      FixedSql statement) const {
  auto select = TAVRO_TRY(stored_rows::prepare(store_, statement.text(), 1));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  std::vector<Json> out;
  while (TAVRO_TRY(select.step())) {
    auto text = select.column_text(0);
    // A failed column read and a failed parse end up in the same `value`, so one check below names
    // the row for both. The key columns of an arbitrary statement are unknown, so the row is named
    // by its position counted from 1: after two good rows, a bad one is reported as 3.
    auto value = text ? parse_json(*text) : Result<Json>(std::unexpected(std::move(text.error())));
    if (!value)
      return fail(stored_rows::name_row(std::move(value.error()), "query",
                                        fmt::format("{} of run {}", out.size() + 1, run_id)));
    out.push_back(std::move(*value));
  }
  return out;
}

// Builds each reference from plain columns, as this table's query reads no JSON text. `path` is
// selected twice: column 0 fills the record, and column 6 follows `run_id` in column 5, so that
// `row_key` finds the two key columns side by side starting at 5.
Result<std::vector<ArtifactRef>> WorkspaceView::artifact_refs(std::string_view run_id) const {
  auto select = TAVRO_TRY(stored_rows::prepare(
      store_,
      "SELECT path, kind, sha256, bytes, retention, run_id, path FROM artifact_refs "
      "WHERE run_id = ?1 ORDER BY kind, path",
      1));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  // A lambda, so that a failing `TAVRO_TRY` leaves only the lambda and the loop can still add the
  // table and row key to the error. Written directly in the loop, it would return from the method
  // with the bare error.
  auto read = [&]() -> Result<ArtifactRef> {
    ArtifactRef ref;
    ref.path = std::string(TAVRO_TRY(select.column_text(0)));
    ref.kind = std::string(TAVRO_TRY(select.column_text(1)));
    ref.sha256 = std::string(TAVRO_TRY(select.column_text(2)));
    ref.bytes = TAVRO_TRY(stored_rows::count_column(select, 3));
    ref.retention = std::string(TAVRO_TRY(select.column_text(4)));
    return ref;
  };
  std::vector<ArtifactRef> out;
  while (TAVRO_TRY(select.step())) {
    auto ref = read();
    if (!ref)
      return fail(stored_rows::name_row(std::move(ref.error()), "artifact_refs",
                                        stored_rows::row_key(select, 5, {"run_id", "path"})));
    out.push_back(std::move(*ref));
  }
  return out;
}

// This order also carries over to the seed rewards that `candidate_seed_reward_records` derives
// from these frames.
Result<std::vector<SensorFrame>> WorkspaceView::sensor_frames(std::string_view run_id) const {
  return read_table<SensorFrame>(
      store_, run_id,
      "SELECT frame_json, run_id, sensor_frame_id FROM sensor_frames WHERE run_id = ?1 "
      "ORDER BY evaluation_stage, candidate_id, example_id, sensor_frame_id",
      "sensor_frames", {"run_id", "sensor_frame_id"}, decode_record<SensorFrame>);
}

// Does not use `read_table`, because the decoder needs column 3 of the current row as well as the
// record text, and `read_table` keeps its statement to itself.
Result<std::vector<RolloutRecord>> WorkspaceView::rollout_records(std::string_view run_id) const {
  auto select = TAVRO_TRY(stored_rows::prepare(
      store_,
      "SELECT rollout_json, run_id, rollout_record_id, metadata_json FROM rollouts "
      "WHERE run_id = ?1 ORDER BY evaluation_stage, candidate_id, example_id, rollout_record_id",
      1));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  // A row keeps its metadata in its column and refers to it from its record text.
  const auto decode = [&select](std::string_view text) -> Result<RolloutRecord> {
    return rollouts::stored_rollout(text, TAVRO_TRY(select.column_text(3)));
  };
  return stored_rows::decode_all<RolloutRecord>(select, "rollouts",
                                                {"run_id", "rollout_record_id"}, decode);
}

// Gives the parsed JSON without turning it into a typed record, so callers have to check the
// members they use. Sorting is by `updated_at`, so a candidate's place can change between calls
// once its row is updated.
Result<std::vector<Json>> WorkspaceView::candidate_records(std::string_view run_id) const {
  return read_table<Json>(store_, run_id,
                          "SELECT record_json, run_id, candidate_id FROM candidates "
                          "WHERE run_id = ?1 ORDER BY updated_at, candidate_id",
                          "candidates", {"run_id", "candidate_id"}, stored_rows::parse_stored_json);
}

// A run may have several rows; the one with the greatest `updated_at` comes last, with ties
// settled by id.
Result<std::vector<RunLimitsRecord>> WorkspaceView::run_limit_records(
    std::string_view run_id) const {
  return read_table<RunLimitsRecord>(store_, run_id,
                                     "SELECT record_json, run_id, run_limits_id FROM run_limits "
                                     "WHERE run_id = ?1 ORDER BY updated_at, run_limits_id",
                                     "run_limits", {"run_id", "run_limits_id"},
                                     decode_record<RunLimitsRecord>);
}

Result<std::vector<BudgetCommitRecord>> WorkspaceView::budget_commit_records(
    std::string_view run_id) const {
  return read_table<BudgetCommitRecord>(
      store_, run_id,
      "SELECT record_json, run_id, budget_commit_id FROM budget_commits WHERE run_id = ?1 "
      "ORDER BY committed_at, budget_commit_id",
      "budget_commits", {"run_id", "budget_commit_id"}, decode_record<BudgetCommitRecord>);
}

// Effects with the same `planned_at` are grouped by lane, then ordered by id, which keeps the
// order repeatable.
Result<std::vector<RuntimeEffectRecord>> WorkspaceView::runtime_effect_records(
    std::string_view run_id) const {
  return read_table<RuntimeEffectRecord>(
      store_, run_id,
      "SELECT record_json, run_id, runtime_effect_id FROM runtime_effects WHERE run_id = ?1 "
      "ORDER BY planned_at, lane, runtime_effect_id",
      "runtime_effects", {"run_id", "runtime_effect_id"}, deserialize_record<RuntimeEffectRecord>);
}

Result<std::vector<RunPhaseTimingRecord>> WorkspaceView::run_phase_timing_records(
    std::string_view run_id) const {
  return read_table<RunPhaseTimingRecord>(
      store_, run_id,
      "SELECT record_json, run_id, timing_id FROM run_phase_timings WHERE run_id = ?1 "
      "ORDER BY started_at, lane, timing_id",
      "run_phase_timings", {"run_id", "timing_id"}, deserialize_record<RunPhaseTimingRecord>);
}

Result<std::vector<BudgetReservationRecord>> WorkspaceView::budget_reservation_records(
    std::string_view run_id) const {
  return read_table<BudgetReservationRecord>(
      store_, run_id,
      "SELECT record_json, run_id, budget_reservation_id FROM budget_reservations "
      "WHERE run_id = ?1 ORDER BY reserved_at, budget_reservation_id",
      "budget_reservations", {"run_id", "budget_reservation_id"},
      decode_record<BudgetReservationRecord>);
}

// Returns the stored rewards if the run has at least one, otherwise rewards computed from its
// sensor frames. The two sources are never mixed: one stored row and ten frames give one record.
// They also differ in order, since stored rows sort by candidate first and frames by evaluation
// stage first. Derived records are only returned, not written back.
Result<std::vector<Json>> WorkspaceView::candidate_seed_reward_records(
    std::string_view run_id) const {
  // The columns after the key are those of `kSeedRewardColumnMembers`, in its order: a row keeps
  // those members there and refers to them from its record text.
  auto select = TAVRO_TRY(stored_rows::prepare(
      store_,
      "SELECT reward_json, run_id, candidate_id, evaluation_stage, seed_id, "
      "actionable_side_info_json, metadata_json, objective_scores_json, usage_json "
      "FROM candidate_seed_rewards WHERE run_id = ?1 "
      "ORDER BY candidate_id, split, evaluation_stage, seed_id",
      1));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  const auto decode = [&select](std::string_view text) -> Result<Json> {
    std::array<std::string_view, kSeedRewardColumnMembers.size()> columns;
    // The offset 5 skips the record text and the four key columns: i = 0 reads column 5,
    // `actionable_side_info_json`, and i = 3 reads column 8, `usage_json`. The loop length comes
    // from the constant, so a member added there needs a column at the same position in this
    // SELECT.
    for (std::size_t i = 0; i < columns.size(); ++i)
      columns[i] = TAVRO_TRY(select.column_text(static_cast<int>(i) + 5));
    return stored_candidate_seed_reward_record(text, columns);
  };
  auto stored = TAVRO_TRY(stored_rows::decode_all<Json>(
      select, "candidate_seed_rewards",
      {"run_id", "candidate_id", "evaluation_stage", "seed_id"}, decode));
  // Only an empty table leads to the fallback. A stored row that cannot be decoded has already
  // returned its error above, so damaged data is not hidden behind derived values.
  if (!stored.empty()) return stored;
  std::vector<Json> derived;
  for (const SensorFrame& frame : TAVRO_TRY(sensor_frames(run_id)))
    derived.push_back(TAVRO_TRY(candidate_seed_reward_record(run_id, frame)));
  return derived;
}

Result<std::vector<RuntimeEffectAdmissionRecord>> WorkspaceView::runtime_effect_admission_records(
    std::string_view run_id) const {
  return read_table<RuntimeEffectAdmissionRecord>(
      store_, run_id,
      "SELECT record_json, run_id, admission_id FROM runtime_effect_admissions "
      "WHERE run_id = ?1 ORDER BY checked_at, admission_id",
      "runtime_effect_admissions", {"run_id", "admission_id"},
      decode_record<RuntimeEffectAdmissionRecord>);
}

// `rollout` may be either a rollout id or a rollout record id. If several records of the run share
// the rollout id, their events come back as one list interleaved by sequence number: two records
// with events 1 and 2 each give 1, 1, 2, 2. The inner join leaves out events that have no matching
// `rollouts` row.
Result<std::vector<RolloutEventRecord>> WorkspaceView::rollout_event_records_for_rollout(
    std::string_view run_id, std::string_view rollout) const {
  auto select = TAVRO_TRY(stored_rows::prepare(
      store_,
      "SELECT event.event_record_json, event.run_id, event.rollout_event_id, "
      "event.payload_json, event.event_json FROM rollout_events AS event JOIN rollouts AS rollout "
      "ON rollout.run_id = event.run_id AND rollout.rollout_record_id = event.rollout_record_id "
      "WHERE event.run_id = ?1 AND (rollout.rollout_id = ?2 OR rollout.rollout_record_id = ?2 "
      "OR event.rollout_record_id = ?2) "
      "ORDER BY event.sequence_number, event.rollout_event_id",
      2));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  // Bound once, though the SQL compares ?2 in three places.
  TAVRO_TRY_VOID(select.bind(2, rollout));
  // A row keeps its payload and event in their columns and refers to them from its record text.
  const auto decode = [&select](std::string_view text) -> Result<RolloutEventRecord> {
    const std::string_view payload = TAVRO_TRY(select.column_text(3));
    const std::string_view event = TAVRO_TRY(select.column_text(4));
    return rollouts::stored_rollout_event(text, payload, event);
  };
  return stored_rows::decode_all<RolloutEventRecord>(
      select, "rollout_events", {"run_id", "rollout_event_id"}, decode);
}

}  // namespace tavro_optimizer_platform::workspace
