/*
 * Reads single records, and one run's event list, from the workspace database and decodes their
 * stored JSON text. Each SELECT puts the stored text in column 0 and the row's key columns after
 * it, in the same order as the names passed to the decoding helper, so the column list and the
 * name list must change together. The reads share only the store's connection and keep no state
 * between calls. An absent row becomes either an empty optional or an invariant error, while a
 * failing prepare, bind, step or decode returns early through the TAVRO_TRY macros.
 */
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

#include <fmt/format.h>

#include <string>

#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {

Result<std::optional<Json>> run_manifest(WorkspaceStore& store, std::string_view run_id) {
  auto select = TAVRO_TRY(
      store.connection().prepare("SELECT manifest_json, run_id FROM manifests WHERE run_id = ?1"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  if (!TAVRO_TRY(select.step())) return std::optional<Json>();
  return std::optional<Json>(TAVRO_TRY(
      stored_rows::decode_row(select, "manifests", {"run_id"}, stored_rows::parse_stored_json)));
}

Result<RuntimeEffectRecord> runtime_effect(WorkspaceStore& store, std::string_view run_id,
                                           std::string_view runtime_effect_id) {
  // Both keys are in the filter, so an effect id stored under another run counts as missing.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT record_json, run_id, runtime_effect_id FROM runtime_effects "
      "WHERE run_id = ?1 AND runtime_effect_id = ?2"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  TAVRO_TRY_VOID(select.bind(2, runtime_effect_id));
  if (!TAVRO_TRY(select.step()))
    return fail(OptimizerError::Invariant{fmt::format(
        "runtime effect does not exist run_id={} runtime_effect_id={}", run_id, runtime_effect_id)});
  return stored_rows::decode_row(
      select, "runtime_effects", {"run_id", "runtime_effect_id"},
      [](std::string_view text) { return RuntimeEffectRecord::deserialize(text); });
}

Result<std::optional<RunLimitsRecord>> latest_run_limits(WorkspaceStore& store,
                                                         std::string_view run_id) {
  // Serves both queries below, which is why their first three columns must stay the same; the
  // count in the first query comes after them, in column 3.
  auto decode = [](SqliteStatement& row) {
    return stored_rows::decode_row(
        row, "run_limits", {"run_id", "run_limits_id"},
        [](std::string_view text) { return record::from_json_text<RunLimitsRecord>(text); });
  };
  // A run mostly keeps one row of limits, which is then the newest without an ordering: the
  // ordered read opens a sorter at every run, and the limits are read several times a step.
  {
    // The subquery counts the run's rows beside whichever row LIMIT 1 yields. With one row the
    // count is 1 and that row is the answer; with three rows it is 3, the row at hand may not be
    // the newest, and the ordered query decides.
    auto only = TAVRO_TRY(store.connection().prepare(
        "SELECT record_json, run_id, run_limits_id, "
        "(SELECT COUNT(*) FROM run_limits WHERE run_id = ?1) FROM run_limits WHERE run_id = ?1 "
        "LIMIT 1"));
    TAVRO_TRY_VOID(only.bind(1, run_id));
    // No row here already means the run has no limits, so the ordered query is skipped.
    if (!TAVRO_TRY(only.step())) return std::optional<RunLimitsRecord>();
    if (TAVRO_TRY(only.column_int64(3)) == 1)
      return std::optional<RunLimitsRecord>(TAVRO_TRY(decode(only)));
  }
  // The id settles equal times: of rows "a" and "b" with the same updated_at, "b" is returned.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT record_json, run_id, run_limits_id FROM run_limits WHERE run_id = ?1 "
      "ORDER BY updated_at DESC, run_limits_id DESC LIMIT 1"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  // Still checked after the first query found rows, since these are two separate statements and
  // the rows may change between them unless a transaction encloses both.
  if (!TAVRO_TRY(select.step())) return std::optional<RunLimitsRecord>();
  return std::optional<RunLimitsRecord>(TAVRO_TRY(decode(select)));
}

Result<RunLimitsRecord> required_run_limits(WorkspaceStore& store, std::string_view run_id) {
  auto limits = TAVRO_TRY(latest_run_limits(store, run_id));
  if (!limits)
    return fail(OptimizerError::Invariant{fmt::format(
        "run_id={} has no run_limits record before runtime effect admission", run_id)});
  return std::move(*limits);
}

Result<BudgetReservationRecord> budget_reservation(WorkspaceStore& store, std::string_view run_id,
                                                   std::string_view budget_reservation_id) {
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT record_json, run_id, budget_reservation_id FROM budget_reservations "
      "WHERE run_id = ?1 AND budget_reservation_id = ?2"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  TAVRO_TRY_VOID(select.bind(2, budget_reservation_id));
  if (!TAVRO_TRY(select.step()))
    return fail(OptimizerError::Invariant{
        fmt::format("budget reservation does not exist run_id={} budget_reservation_id={}",
                    run_id, budget_reservation_id)});
  return stored_rows::decode_row(
      select, "budget_reservations", {"run_id", "budget_reservation_id"},
      [](std::string_view text) { return record::from_json_text<BudgetReservationRecord>(text); });
}

namespace {

// The decoder of an event's row selected with its two columns after its key: the row keeps the
// event's fields and the event itself in those columns and its record text refers to them.
auto stored_event(const SqliteStatement& row) {
  // Holds the statement by reference and reads columns 3 and 4 when called, so one decoder serves
  // each row in turn. The statement must outlive it and be on the row being decoded.
  return [&row](std::string_view text) -> Result<EventStreamRecord> {
    return stored_event_stream_record(text, TAVRO_TRY(row.column_text(3)),
                                      TAVRO_TRY(row.column_text(4)));
  };
}

}  // namespace

Result<std::vector<EventStreamRecord>> event_stream_history(WorkspaceStore& store,
                                                            std::string_view run_id) {
  auto select = TAVRO_TRY(stored_rows::prepare(
      store,
      "SELECT event_record_json, run_id, event_id, fields_json, event_json FROM "
      "event_stream_events WHERE run_id = ?1 ORDER BY sequence_number ASC, event_id ASC",
      1));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  return stored_rows::decode_all<EventStreamRecord>(
      select, "event_stream_events", {"run_id", "event_id"}, stored_event(select));
}

Result<std::optional<EventStreamRecord>> latest_event_stream_record(WorkspaceStore& store,
                                                                    std::string_view run_id) {
  // Reverses both sort keys of event_stream_history, so the two orderings must change together.
  // For events (4, "a"), (5, "a") and (5, "b") the history ends with (5, "b"), the row read here.
  auto select = TAVRO_TRY(stored_rows::prepare(
      store,
      "SELECT event_record_json, run_id, event_id, fields_json, event_json FROM "
      "event_stream_events WHERE run_id = ?1 ORDER BY sequence_number DESC, event_id DESC LIMIT 1",
      1));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  if (!TAVRO_TRY(select.step())) return std::optional<EventStreamRecord>();
  return std::optional<EventStreamRecord>(TAVRO_TRY(stored_rows::decode_row(
      select, "event_stream_events", {"run_id", "event_id"}, stored_event(select))));
}

}  // namespace tavro_optimizer_platform::workspace
