/*
 * Stores ledger records of a run as rows keyed by the run and the record's own id, so that a
 * second write under the same pair updates the row. The writers with SQL here pass a lambda to
 * `write_row`, which checks the ids, binds them, lets the lambda bind the remaining columns and
 * runs the upsert; the budget and admission writers check the ids and hand over to functions that
 * take the store's connection. Materialization and evaluation cache rows keep their large JSON
 * values in columns alone, with references in the record text. `whole_record_text` reverses that
 * on reading, and both directions share the same column tables, whose order therefore matters.
 */
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using runtime_records::runtime_record_json;

// The members of a record its row keeps in columns of their own, with those columns, and the
// reference the row's record text holds in each member's place (invariant 16 of
// workspace_store.hpp).
struct ColumnMember {
  // The member's name in the record paired with the name of the column that holds its text; the
  // two differ, as in `usage` and `usage_json`.
  RowColumn names;
  // Owned here because writers pass views of it on to `canonical_text_with`; the tables of these
  // entries are static, so such a view stays valid after the accessor returns.
  std::string reference;

  // Left implicit so that the tables below can list plain `RowColumn` values and have each turned
  // into a `ColumnMember`. Inside the initializers `names` is the parameter, so `reference` does
  // not depend on the order in which the members are declared.
  ColumnMember(RowColumn names) : names(names), reference(column_reference(names.column())) {}  // NOLINT
};

// The order is a contract with two other places: `evaluation_cache_record_text` selects the
// columns in this order after the record text, and `record_evaluation_cache` addresses entries by
// index (0 side information, 3 objective scores, 4 rollout payload, 5 usage). Adding or moving an
// entry means changing both, along with the array sizes.
const std::array<ColumnMember, 6>& evaluation_cache_columns() {
  static const std::array<ColumnMember, 6> columns = {{
      RowColumn{"actionable_side_info", "actionable_side_info_json"},
      RowColumn{"cache_key_fields", "cache_key_fields_json"},
      RowColumn{"metadata", "metadata_json"},
      RowColumn{"objective_scores", "objective_scores_json"},
      RowColumn{"rollout_payload", "rollout_payload_json"},
      RowColumn{"usage", "usage_json"},
  }};
  // The table is built on the first call and shared by later ones, so the reference strings are
  // made once and the returned reference does not dangle.
  return columns;
}

// Listed in the order in which `materialization_record_text` selects the columns. The upsert's own
// order is different (request, candidate, task, metadata), so these indices must not be used to
// number its parameters.
const std::array<ColumnMember, 4>& materialization_columns() {
  static const std::array<ColumnMember, 4> columns = {{
      RowColumn{"candidate_payload", "candidate_payload_json"},
      RowColumn{"metadata", "metadata_json"},
      RowColumn{"request", "request_json"},
      RowColumn{"task", "task_json"},
  }};
  // As with the evaluation cache table, callers may keep references and views into this static
  // array for as long as they need them.
  return columns;
}

// The whole record text of the row `select` finds (its record text first, then the columns of
// `columns` in their order), none when it finds none.
Result<std::optional<std::string>> whole_record_text(WorkspaceStore& store, std::string_view sql,
                                                     std::string_view run_id,
                                                     std::string_view key,
                                                     std::span<const ColumnMember> columns) {
  // The statement has to live until the end of the function: the texts read below belong to its
  // current row, and it is not stepped again while they are in use.
  auto select = TAVRO_TRY(store.connection().prepare(sql));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  TAVRO_TRY_VOID(select.bind(2, key));
  // A missing row is a success with an empty optional, which keeps it apart from a database or
  // parse error, returned as a failed `Result`.
  if (!TAVRO_TRY(select.step())) return std::optional<std::string>();
  // This is a view of the row's text, so the early return below copies it into a string before the
  // statement goes away.
  const std::string_view stored = TAVRO_TRY(select.column_text(0));
  Json whole = TAVRO_TRY(parse_json(stored));
  // Only an object can have members to fill in, so a record text of another JSON type is returned
  // exactly as stored, without being rewritten.
  if (!whole.is_object()) return std::optional<std::string>(std::string(stored));
  std::vector<RowColumnText> row;
  // Result column 0 is the record text, hence the `+ 1`: entry 0 of `columns` is read from result
  // column 1, and entry 5 of the evaluation cache table from result column 6. The whole list is
  // gathered before any member is filled in, because a member may need the text of a column other
  // than its own.
  for (std::size_t i = 0; i < columns.size(); ++i)
    row.push_back({columns[i].names.column(),
                   TAVRO_TRY(select.column_text(static_cast<int>(i) + 1))});
  // A member refers to its own column, or to a member of another column's value.
  for (const ColumnMember& column : columns) {
    // Only the members named in the table are looked up, and one that the record lacks is skipped.
    // The value is replaced inside `whole`, with all the row's columns at hand: a long `usage` of
    // an evaluation cache row, for example, is found in `rollout_payload_json`, its own column
    // holding just `null`.
    const auto member = whole.find(column.names.member());
    if (member != whole.end()) TAVRO_TRY_VOID(put_back_from_row(*member, row));
  }
  // The text is written anew from the filled-in value, so the caller gets canonical text with no
  // need to know which members were kept in columns.
  return std::optional<std::string>(write_canonical(whole));
}

// Parameters are numbered in column order; the time columns stamped by the database take none.
constexpr char kRunLimitsSql[] =
    "INSERT INTO run_limits (run_id, run_limits_id, max_total_rollouts, max_cost_usd, "
    "max_time_seconds, max_prompt_tokens, max_completion_tokens, max_total_tokens, hard_limit, "
    "stop_policy, metadata_json, record_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, datetime('now')) ON CONFLICT(run_id, run_limits_id) DO UPDATE SET "
    "max_total_rollouts = excluded.max_total_rollouts, max_cost_usd = excluded.max_cost_usd, "
    "max_time_seconds = excluded.max_time_seconds, max_prompt_tokens = "
    "excluded.max_prompt_tokens, max_completion_tokens = excluded.max_completion_tokens, "
    "max_total_tokens = excluded.max_total_tokens, hard_limit = excluded.hard_limit, "
    "stop_policy = excluded.stop_policy, metadata_json = excluded.metadata_json, record_json = "
    "excluded.record_json, updated_at = datetime('now')";

// The two times survive later writes in opposite ways. `planned_at` keeps the row's first value,
// while `terminal_at` takes a new value if there is one and otherwise keeps the old. Writing (T1,
// null), then (T2, T3), then (T4, null) leaves the columns at T1 and T3. `record_json` is replaced
// on each write, so it holds the times of the latest record given, which can differ from the
// columns.
constexpr char kRuntimeEffectSql[] =
    "INSERT INTO runtime_effects (run_id, runtime_effect_id, effect_kind, lane, status, "
    "subject_type, subject_id, idempotency_key, cache_key, job_id, budget_reservation_id, "
    "attempt, failure_class, payload_json, metadata_json, record_json, planned_at, updated_at, "
    "terminal_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17, datetime('now'), ?18) ON CONFLICT(run_id, runtime_effect_id) DO UPDATE SET "
    "effect_kind = excluded.effect_kind, lane = excluded.lane, status = excluded.status, "
    "subject_type = excluded.subject_type, subject_id = excluded.subject_id, idempotency_key = "
    "excluded.idempotency_key, cache_key = excluded.cache_key, job_id = excluded.job_id, "
    "budget_reservation_id = excluded.budget_reservation_id, attempt = excluded.attempt, "
    "failure_class = excluded.failure_class, payload_json = excluded.payload_json, "
    "metadata_json = excluded.metadata_json, record_json = excluded.record_json, planned_at = "
    "COALESCE(runtime_effects.planned_at, excluded.planned_at), updated_at = datetime('now'), "
    "terminal_at = COALESCE(excluded.terminal_at, runtime_effects.terminal_at)";

// All 22 columns come from the caller, `recorded_at` included; the database stamps none of them. A
// repeated write with the same timing id therefore replaces everything but the key, and writing an
// identical record again leaves the row's values as they were.
constexpr char kRunPhaseTimingSql[] =
    "INSERT INTO run_phase_timings (run_id, timing_id, lane, kind, stage, generation, "
    "candidate_id, subject_type, subject_id, status, started_at, finished_at, wall_seconds, "
    "item_count, prompt_tokens, completion_tokens, total_tokens, cost_usd, source_effect_id, "
    "metadata_json, record_json, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22) ON CONFLICT(run_id, timing_id) "
    "DO UPDATE SET lane = excluded.lane, kind = excluded.kind, stage = excluded.stage, "
    "generation = excluded.generation, candidate_id = excluded.candidate_id, subject_type = "
    "excluded.subject_type, subject_id = excluded.subject_id, status = excluded.status, "
    "started_at = excluded.started_at, finished_at = excluded.finished_at, wall_seconds = "
    "excluded.wall_seconds, item_count = excluded.item_count, prompt_tokens = "
    "excluded.prompt_tokens, completion_tokens = excluded.completion_tokens, total_tokens = "
    "excluded.total_tokens, cost_usd = excluded.cost_usd, source_effect_id = "
    "excluded.source_effect_id, metadata_json = excluded.metadata_json, record_json = "
    "excluded.record_json, recorded_at = excluded.recorded_at";

// `recorded_at` is the record's own time and `updated_at` the database's, so a repeated write of
// the same snapshot moves only the latter.
constexpr char kTasksetSnapshotSql[] =
    "INSERT INTO taskset_snapshots (run_id, taskset_snapshot_id, taskset_id, split, task_count, "
    "task_id_count, task_ids_json, filters_json, tasks_hash, tasks_json, taskset_metadata_json, "
    "tasks_metadata_json, metadata_json, record_json, recorded_at, updated_at) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, datetime('now')) ON "
    "CONFLICT(run_id, taskset_snapshot_id) DO UPDATE SET taskset_id = excluded.taskset_id, "
    "split = excluded.split, task_count = excluded.task_count, task_id_count = "
    "excluded.task_id_count, task_ids_json = excluded.task_ids_json, filters_json = "
    "excluded.filters_json, tasks_hash = excluded.tasks_hash, tasks_json = excluded.tasks_json, "
    "taskset_metadata_json = excluded.taskset_metadata_json, tasks_metadata_json = "
    "excluded.tasks_metadata_json, metadata_json = excluded.metadata_json, record_json = "
    "excluded.record_json, recorded_at = excluded.recorded_at, updated_at = datetime('now')";

// Parameters ?3 to ?11 are bound by `record_prompt_program_snapshot` in the order of the column
// list. A column added here needs a number, an entry in the update list and a bind call at the
// same position there.
constexpr char kPromptProgramSnapshotSql[] =
    "INSERT INTO prompt_program_snapshots (run_id, program_snapshot_id, program_id, "
    "program_hash, target_modules_json, mutable_field_ids_json, validation_status, "
    "program_json, metadata_json, record_json, recorded_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now')) ON CONFLICT(run_id, program_snapshot_id) DO "
    "UPDATE SET program_id = excluded.program_id, program_hash = excluded.program_hash, "
    "target_modules_json = excluded.target_modules_json, mutable_field_ids_json = "
    "excluded.mutable_field_ids_json, validation_status = excluded.validation_status, "
    "program_json = excluded.program_json, metadata_json = excluded.metadata_json, record_json "
    "= excluded.record_json, recorded_at = excluded.recorded_at, updated_at = datetime('now')";

// The update list names every column but the two key columns, so a later snapshot under the same
// id replaces the whole earlier one, a previously stored health response included.
constexpr char kContainerContractSnapshotSql[] =
    "INSERT INTO container_contract_snapshots (run_id, contract_snapshot_id, container_url, "
    "contract_kind, contract_version, validation_status, capability_hash, "
    "metadata_response_json, health_response_json, metadata_json, record_json, recorded_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, datetime('now')) ON "
    "CONFLICT(run_id, contract_snapshot_id) DO UPDATE SET container_url = "
    "excluded.container_url, contract_kind = excluded.contract_kind, contract_version = "
    "excluded.contract_version, validation_status = excluded.validation_status, capability_hash "
    "= excluded.capability_hash, metadata_response_json = excluded.metadata_response_json, "
    "health_response_json = excluded.health_response_json, metadata_json = "
    "excluded.metadata_json, record_json = excluded.record_json, recorded_at = "
    "excluded.recorded_at, updated_at = datetime('now')";

// `created_at` is stamped on insert and left out of the update list on purpose of the upsert: a
// row written again keeps the time of its first write, and only `updated_at` moves.
constexpr char kMaterializationSql[] =
    "INSERT INTO materializations (run_id, materialization_id, candidate_id, example_id, "
    "task_id, split, evaluation_stage, evaluator_id, algorithm_id, materializer_id, "
    "lever_version, sensor_version, objective_set_hash, candidate_hash, example_hash, "
    "request_hash, cache_key, platform_cache_key, status, request_json, candidate_payload_json, "
    "task_json, metadata_json, record_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, "
    "datetime('now'), datetime('now')) ON CONFLICT(run_id, materialization_id) DO UPDATE SET "
    "candidate_id = excluded.candidate_id, example_id = excluded.example_id, task_id = "
    "excluded.task_id, split = excluded.split, evaluation_stage = excluded.evaluation_stage, "
    "evaluator_id = excluded.evaluator_id, algorithm_id = excluded.algorithm_id, "
    "materializer_id = excluded.materializer_id, lever_version = excluded.lever_version, "
    "sensor_version = excluded.sensor_version, objective_set_hash = "
    "excluded.objective_set_hash, candidate_hash = excluded.candidate_hash, example_hash = "
    "excluded.example_hash, request_hash = excluded.request_hash, cache_key = "
    "excluded.cache_key, platform_cache_key = excluded.platform_cache_key, status = "
    "excluded.status, request_json = excluded.request_json, candidate_payload_json = "
    "excluded.candidate_payload_json, task_json = excluded.task_json, metadata_json = "
    "excluded.metadata_json, record_json = excluded.record_json, updated_at = datetime('now')";

// The conflict key is the run and the cache key, so one run holds a single row per cache key and a
// new result for that key replaces the old one. `created_at` is absent from the update list and
// keeps the time of the first write.
constexpr char kEvaluationCacheSql[] =
    "INSERT INTO evaluation_cache (run_id, cache_key, cache_schema_version, cache_profile, "
    "cache_key_fields_json, candidate_hash, example_hash, request_hash, example_id, "
    "evaluator_id, algorithm_id, materializer_id, lever_version, sensor_version, "
    "objective_set_hash, source_rollout_id, reward, objective_scores_json, "
    "actionable_side_info_json, usage_json, trace_ref, status, cache_hit, platform_cache_key, "
    "rollout_payload_json, metadata_json, record_json, created_at, updated_at) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22, ?23, ?24, ?25, ?26, ?27, datetime('now'), datetime('now')) ON CONFLICT(run_id, "
    "cache_key) DO UPDATE SET cache_schema_version = excluded.cache_schema_version, "
    "cache_profile = excluded.cache_profile, cache_key_fields_json = "
    "excluded.cache_key_fields_json, candidate_hash = excluded.candidate_hash, example_hash = "
    "excluded.example_hash, request_hash = excluded.request_hash, example_id = "
    "excluded.example_id, evaluator_id = excluded.evaluator_id, algorithm_id = "
    "excluded.algorithm_id, materializer_id = excluded.materializer_id, lever_version = "
    "excluded.lever_version, sensor_version = excluded.sensor_version, objective_set_hash = "
    "excluded.objective_set_hash, source_rollout_id = excluded.source_rollout_id, reward = "
    "excluded.reward, objective_scores_json = excluded.objective_scores_json, "
    "actionable_side_info_json = excluded.actionable_side_info_json, usage_json = "
    "excluded.usage_json, trace_ref = excluded.trace_ref, status = excluded.status, cache_hit = "
    "excluded.cache_hit, platform_cache_key = excluded.platform_cache_key, rollout_payload_json "
    "= excluded.rollout_payload_json, metadata_json = excluded.metadata_json, record_json = "
    "excluded.record_json, updated_at = datetime('now')";

// This table has no `record_json`; the record's text goes into `objective_set_json` as ?8, the
// last parameter.
constexpr char kObjectiveSetSql[] =
    "INSERT INTO objective_sets (run_id, objective_set_id, objective_set_hash, "
    "selection_objective, frontier_type, objectives_json, metadata_json, objective_set_json, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now')) ON CONFLICT(run_id, "
    "objective_set_id) DO UPDATE SET objective_set_hash = excluded.objective_set_hash, "
    "selection_objective = excluded.selection_objective, frontier_type = "
    "excluded.frontier_type, objectives_json = excluded.objectives_json, metadata_json = "
    "excluded.metadata_json, objective_set_json = excluded.objective_set_json, updated_at = "
    "datetime('now')";

Result<SqliteStatement> prepare(WorkspaceStore& store, FixedSql sql) {
  return store.connection().prepare(sql.text());
}

// The run id is checked first, so when both ids would be refused the caller gets the error about
// `run_id`. `id_key` names the second id in its error and is the name of the record's key column.
Result<void> require_run_and_id(std::string_view what, std::string_view run_id,
                                std::string_view id_key, std::string_view id) {
  TAVRO_TRY_VOID(require_id(what, "run_id", run_id));
  return require_id(what, id_key, id);
}

// Checks a row's run and own id, binds them as ?1 and ?2 of `sql`, lets `bind_rest` bind the
// other columns in order, and runs the statement.
template <class BindRest>
Result<void> write_row(WorkspaceStore& store, FixedSql sql, std::string_view what,
                       std::string_view run_id, std::string_view id_key, std::string_view id,
                       BindRest bind_rest) {
  // The ids are checked before anything is prepared, so a refused record causes no work in the
  // database.
  TAVRO_TRY_VOID(require_run_and_id(what, run_id, id_key, id));
  auto s = TAVRO_TRY(prepare(store, sql));
  RowBinder row(s);
  // These two take ?1 and ?2, so the first call made by `bind_rest` fills ?3. Parameters are
  // filled by position alone: leaving out or swapping a call in a writer's lambda would put the
  // later values into the wrong columns.
  row.text(run_id).text(id);
  // The lambda returns nothing, so the outcome of the write is what `run` returns below.
  bind_rest(row);
  return row.run();
}

}  // namespace

Result<void> record_run_limits(WorkspaceStore& store, const RunLimitsRecord& r) {
  auto bind = [&](RowBinder& row) {
    // These ten calls fill ?3 to ?12 of `kRunLimitsSql`. The `opt_` calls are for limits that may
    // be unset; `hard_limit` and `stop_policy` are always present in the record.
    row.opt_count(r.max_total_rollouts)
        .opt_real(r.max_cost_usd)
        .opt_count(r.max_time_seconds)
        .opt_count(r.max_prompt_tokens)
        .opt_count(r.max_completion_tokens)
        .opt_count(r.max_total_tokens)
        .flag(r.hard_limit)
        .text(r.stop_policy)
        .json(r.metadata)
        .text(runtime_record_json(r));
  };
  return write_row(store, kRunLimitsSql, "run limits record", r.run_id, "run_limits_id",
                   r.run_limits_id, bind);
}

Result<void> record_runtime_effect(WorkspaceStore& store,
                                   const runtime_records::RuntimeEffectRecord& r) {
  auto bind = [&](RowBinder& row) {
    // Sixteen calls fill ?3 to ?18. `updated_at` stands between the last two in the column list
    // but takes no parameter, so `planned_at` is ?17 and `terminal_at` ?18. An effect that has no
    // terminal time yet does not erase one stored earlier, because of the statement's COALESCE.
    row.text(r.effect_kind)
        .text(r.lane)
        .text(r.status)
        .text(r.subject_type)
        .text(r.subject_id)
        .text(r.idempotency_key)
        .opt_text(r.cache_key)
        .opt_text(r.job_id)
        .opt_text(r.budget_reservation_id)
        .count(r.attempt)
        .opt_text(r.failure_class)
        .json(r.payload)
        .json(r.metadata)
        .text(runtime_record_json(r))
        .text(r.planned_at)
        .opt_text(r.terminal_at);
  };
  return write_row(store, kRuntimeEffectSql, "runtime effect record", r.run_id, "runtime_effect_id",
                   r.runtime_effect_id, bind);
}

Result<void> record_runtime_effect_admission(WorkspaceStore& store,
                                             const RuntimeEffectAdmissionRecord& r) {
  // The ids are checked here because this writer does not pass through `write_row`, where the
  // others get that check.
  TAVRO_TRY_VOID(
      require_run_and_id("runtime effect admission record", r.run_id, "admission_id",
                         r.admission_id));
  // The leading `::` names the function of the same name in the outer namespace, which takes a
  // connection instead of a store. It gets the store's own connection, so its statements run on
  // the same one as the writers here. The budget writers below follow the same pattern.
  return ::tavro_optimizer_platform::record_runtime_effect_admission(store.connection(), r);
}

Result<void> record_budget_reservation(WorkspaceStore& store, const BudgetReservationRecord& r) {
  TAVRO_TRY_VOID(require_run_and_id("budget reservation record", r.run_id,
                                    "budget_reservation_id", r.budget_reservation_id));
  return ::tavro_optimizer_platform::record_budget_reservation(store.connection(), r);
}

Result<void> record_budget_commit(WorkspaceStore& store, const BudgetCommitRecord& r) {
  TAVRO_TRY_VOID(
      require_run_and_id("budget commit record", r.run_id, "budget_commit_id", r.budget_commit_id));
  return ::tavro_optimizer_platform::record_budget_commit(store.connection(), r);
}

Result<void> record_budget_release(WorkspaceStore& store, const BudgetReleaseRecord& r) {
  TAVRO_TRY_VOID(require_run_and_id("budget release record", r.run_id, "budget_release_id",
                                    r.budget_release_id));
  return ::tavro_optimizer_platform::record_budget_release(store.connection(), r);
}

Result<void> record_run_phase_timing(WorkspaceStore& store,
                                     const runtime_records::RunPhaseTimingRecord& r) {
  auto bind = [&](RowBinder& row) {
    // Twenty calls fill ?3 to ?22. The three token counts are plain numbers and so cannot be told
    // apart from "not measured" when zero, whereas wall time, item count and cost are optional.
    row.text(r.lane)
        .text(r.kind)
        .opt_text(r.stage)
        .opt_count(r.generation)
        .opt_text(r.candidate_id)
        .text(r.subject_type)
        .text(r.subject_id)
        .text(r.status)
        .text(r.started_at)
        .opt_text(r.finished_at)
        .opt_real(r.wall_seconds)
        .opt_count(r.item_count)
        .count(r.prompt_tokens)
        .count(r.completion_tokens)
        .count(r.total_tokens)
        .opt_real(r.cost_usd)
        .text(r.source_effect_id)
        .json(r.metadata)
        .text(runtime_record_json(r))
        .text(r.recorded_at);
  };
  return write_row(store, kRunPhaseTimingSql, "run phase timing record", r.run_id, "timing_id",
                   r.timing_id, bind);
}

Result<void> record_taskset_snapshot(WorkspaceStore& store,
                                     const runtime_records::TasksetSnapshotRecord& r) {
  auto bind = [&](RowBinder& row) {
    // `task_ids` is a typed list and is first turned into JSON by `record::write`; the values
    // passed straight to `json` need no such step. Both counts are bound as the record gives them,
    // not derived from the lists.
    row.text(r.taskset_id)
        .text(r.split)
        .count(r.task_count)
        .count(r.task_id_count)
        .json(record::write(r.task_ids))
        .json(r.filters)
        .text(r.tasks_hash)
        .json(r.tasks)
        .json(r.taskset_metadata)
        .json(r.tasks_metadata)
        .json(r.metadata)
        .text(runtime_record_json(r))
        .text(r.recorded_at);
  };
  return write_row(store, kTasksetSnapshotSql, "taskset snapshot record", r.run_id,
                   "taskset_snapshot_id", r.taskset_snapshot_id, bind);
}

Result<void> record_prompt_program_snapshot(
    WorkspaceStore& store, const runtime_records::PromptProgramSnapshotRecord& r) {
  auto bind = [&](RowBinder& row) {
    // `target_modules` and `mutable_field_ids` are typed lists, so they pass through
    // `record::write` before they can be bound as JSON; `program` and `metadata` are bound
    // directly.
    row.text(r.program_id)
        .text(r.program_hash)
        .json(record::write(r.target_modules))
        .json(record::write(r.mutable_field_ids))
        .text(r.validation_status)
        .json(r.program)
        .json(r.metadata)
        .text(runtime_record_json(r))
        .text(r.recorded_at);
  };
  return write_row(store, kPromptProgramSnapshotSql, "prompt program snapshot record", r.run_id,
                   "program_snapshot_id", r.program_snapshot_id, bind);
}

Result<void> record_container_contract_snapshot(
    WorkspaceStore& store, const runtime_records::ContainerContractSnapshotRecord& r) {
  auto bind = [&](RowBinder& row) {
    // The health response is optional and the metadata response is not, hence `opt_json` for the
    // one and `json` for the other.
    row.text(r.container_url)
        .text(r.contract_kind)
        .text(r.contract_version)
        .text(r.validation_status)
        .text(r.capability_hash)
        .json(r.metadata_response)
        .opt_json(r.health_response)
        .json(r.metadata)
        .text(runtime_record_json(r))
        .text(r.recorded_at);
  };
  return write_row(store, kContainerContractSnapshotSql, "container contract snapshot record",
                   r.run_id, "contract_snapshot_id", r.contract_snapshot_id, bind);
}

// The run id comes as an argument, unlike for the records above that carry a `run_id` of their
// own. The four JSON values are turned into text first, then the record's text is built around
// references to their columns, and last the row is written. `materialization_record_text` puts the
// values back.
Result<void> record_materialization(WorkspaceStore& store, std::string_view run_id,
                                    const MaterializationRecord& r) {
  // The request, candidate and task are the row's largest values: each JSON column's text is
  // written once, for its column; the record's text refers to them (invariant 16 of
  // workspace_store.hpp).
  const std::string request = write_canonical(r.request);
  const std::string candidate = write_canonical(r.candidate_payload);
  const std::string task = write_canonical(r.task);
  std::string metadata;
  write_canonical(r.metadata, metadata);
  const auto& c = materialization_columns();
  // Each of the four members is written as its reference in place of its value, so the large
  // values are neither copied nor serialized a second time. All four must be listed: one left out
  // would be stored in full in the record text as well as in its column.
  const std::string text = record::canonical_text_with(
      r, {{c[0].names.member(), c[0].reference}, {c[1].names.member(), c[1].reference},
          {c[2].names.member(), c[2].reference}, {c[3].names.member(), c[3].reference}});
  auto bind = [&](RowBinder& row) {
    // The four JSON texts are bound with `text`, since they are already serialized. They follow
    // the statement's order, ?20 to ?23, with the record text as ?24, not the order of
    // `materialization_columns`.
    row.text(r.candidate_id)
        .text(r.example_id)
        .text(r.task_id)
        .text(r.split)
        .text(r.evaluation_stage)
        .text(r.evaluator_id)
        .text(r.algorithm_id)
        .text(r.materializer_id)
        .text(r.lever_version)
        .text(r.sensor_version)
        .text(r.objective_set_hash)
        .text(r.candidate_hash)
        .text(r.example_hash)
        .text(r.request_hash)
        .text(r.cache_key)
        .opt_text(r.platform_cache_key)
        .text(r.status)
        .text(request)
        .text(candidate)
        .text(task)
        .text(metadata)
        .text(text);
  };
  return write_row(store, kMaterializationSql, "materialization record", run_id,
                   "materialization_id", r.materialization_id, bind);
}

Result<std::optional<std::string>> evaluation_cache_record_text(WorkspaceStore& store,
                                                                std::string_view run_id,
                                                                std::string_view cache_key) {
  // The record text comes first and the six columns follow in the order of
  // `evaluation_cache_columns`, since `whole_record_text` pairs them by position.
  // `rollout_payload_json` is needed even for the other members, which may refer into it.
  return whole_record_text(
      store,
      "SELECT record_json, actionable_side_info_json, cache_key_fields_json, metadata_json, "
      "objective_scores_json, rollout_payload_json, usage_json FROM evaluation_cache WHERE "
      "run_id = ?1 AND cache_key = ?2",
      run_id, cache_key, evaluation_cache_columns());
}

Result<std::optional<std::string>> materialization_record_text(WorkspaceStore& store,
                                                               std::string_view run_id,
                                                               std::string_view materialization_id) {
  // The columns after the record text must stay in the order of `materialization_columns`; a
  // different order would pair the texts with the wrong column names.
  return whole_record_text(
      store,
      "SELECT record_json, candidate_payload_json, metadata_json, request_json, task_json FROM "
      "materializations WHERE run_id = ?1 AND materialization_id = ?2",
      run_id, materialization_id, materialization_columns());
}

// For a record that carries its whole payload itself; the overload below does the work.
Result<void> record_evaluation_cache(WorkspaceStore& store, std::string_view run_id,
                                     const EvaluationCacheRecord& r) {
  return record_evaluation_cache(store, run_id, r, r.rollout_payload);
}

// `rollout_payload` is what gets stored, while the record's own `r.rollout_payload` is not read
// here: its place in the record text is taken by a reference. A caller can thus pass the full
// payload separately, without copying it into the record.
Result<void> record_evaluation_cache(WorkspaceStore& store, std::string_view run_id,
                                     const EvaluationCacheRecord& r,
                                     const Json& rollout_payload) {
  // The rollout's whole payload and the other JSON columns are written once, for their
  // columns; the record's text refers to them (invariant 16 of workspace_store.hpp).
  const std::string key_fields = write_canonical(r.cache_key_fields);
  const std::string objective_scores = write_canonical(r.objective_scores);
  const std::string side_info = write_canonical(r.actionable_side_info);
  const std::string usage = write_canonical(r.usage);
  const std::string payload = write_canonical(rollout_payload);
  std::string metadata;
  write_canonical(r.metadata, metadata);
  const auto& c = evaluation_cache_columns();
  // The answer holds its side information, objective scores and usage as members of its own:
  // a long one is kept there alone, its column null, the record's text referring to the
  // answer's member.
  std::array<std::string_view, 6> references;
  // To begin with, each member refers to its own column. The entries are views into the static
  // table, and `keep_in_answer` later redirects those of members that are kept in the payload.
  for (std::size_t i = 0; i < c.size(); ++i) references[i] = c[i].reference;
  std::array<std::string, 6> member_references;  // the references made here, held for the text
  // These three views start at the full texts and are what is bound later, so a value that does
  // not move into the payload is stored in its own column unchanged.
  std::string_view side_info_column = side_info;
  std::string_view scores_column = objective_scores;
  std::string_view usage_column = usage;
  const auto keep_in_answer = [&](std::size_t column, std::string_view value,
                                  std::string_view& stored) {
    // A value shorter than the limit stays in its own column; one of exactly `kColumnMemberBytes`
    // bytes goes on to the check below.
    if (value.size() < kColumnMemberBytes) return;
    const TopLevelMember found = top_level_member(payload, c[column].names.member());
    // The texts are compared byte for byte, which works because both sides were written
    // canonically. If the payload lacks the member or holds a different value, the column keeps
    // its own text, so nothing that only the record knows is lost.
    if (found.kind != TopLevelMember::Kind::Found || found.value != value) return;
    // This is the JSON text `null`, bound as text, not an SQL NULL.
    stored = "null";
    // Entry 4 is the rollout payload, so the new reference names `rollout_payload_json` and the
    // member inside it. The string is kept in a slot of its own that is assigned at most once, so
    // the view taken of it below stays valid until the record text is built.
    member_references[column] =
        column_member_reference(c[4].names.column(), c[column].names.member());
    references[column] = member_references[column];
  };
  // The indices are positions in `evaluation_cache_columns`, each paired with the text and the
  // view of the same member. Take a long `usage` equal to the payload's `usage`: `usage_column`
  // becomes `null` and `references[5]` points into the payload. If the payload's value differed,
  // both would stay as they were.
  keep_in_answer(0, side_info, side_info_column);
  keep_in_answer(3, objective_scores, scores_column);
  keep_in_answer(5, usage, usage_column);
  // This has to come after the three calls above, which may change `references`; built earlier,
  // the text would point at columns that hold only `null`. The key fields, metadata and payload
  // always refer to their own columns.
  const std::string text = record::canonical_text_with(
      r, {{c[0].names.member(), references[0]}, {c[1].names.member(), references[1]},
          {c[2].names.member(), references[2]}, {c[3].names.member(), references[3]},
          {c[4].names.member(), references[4]}, {c[5].names.member(), references[5]}});
  auto bind = [&](RowBinder& row) {
    // Scores, side information and usage are bound through their views, as ?18 to ?20, in the
    // statement's order and not the table's. Binding the full strings here would store a long
    // value twice.
    row.text(r.schema_version)
        .text(r.cache_profile)
        .text(key_fields)
        .text(r.candidate_hash)
        .text(r.example_hash)
        .text(r.request_hash)
        .text(r.example_id)
        .text(r.evaluator_id)
        .text(r.algorithm_id)
        .text(r.materializer_id)
        .text(r.lever_version)
        .text(r.sensor_version)
        .text(r.objective_set_hash)
        .opt_text(r.source_rollout_id)
        .real(r.reward)
        .text(scores_column)
        .text(side_info_column)
        .text(usage_column)
        .opt_text(r.trace_ref)
        .text(r.status)
        .flag(r.cache_hit)
        .opt_text(r.platform_cache_key)
        .text(payload)
        .text(metadata)
        .text(text);
  };
  // Jobs may refer to a row's payload (invariant 17): one that changes is first put back in
  // their references' places.
  {
    // The comparison is made inside SQLite, so the old payload, which may be large, need not be
    // fetched just to learn whether it differs.
    auto existing = TAVRO_TRY(store.connection().prepare(
        "SELECT rollout_payload_json = ?3 FROM evaluation_cache WHERE run_id = ?1 AND "
        "cache_key = ?2"));
    TAVRO_TRY_VOID(existing.bind(1, run_id));
    TAVRO_TRY_VOID(existing.bind(2, r.cache_key));
    // `payload` is declared outside this block, so it outlives the statement it is bound to.
    TAVRO_TRY_VOID(existing.bind_unowned(3, payload));
    // With no row yet, `step` yields false and the column is not read, so a first write counts as
    // no change. An equal payload gives 1 and also no change; a different one gives 0, and
    // `changes` is true.
    const bool changes = TAVRO_TRY(existing.step()) && TAVRO_TRY(existing.column_int64(0)) == 0;
    TAVRO_TRY_VOID(existing.run());
    // This must happen before the upsert, while the row still holds the old payload. Afterwards
    // the references of jobs would lead to the new payload, and the old text would no longer be
    // there to put back. A failure here returns before the row is touched.
    if (changes)
      TAVRO_TRY_VOID(store.put_back_evaluation_cache_payload_references(run_id, r.cache_key));
  }
  TAVRO_TRY_VOID(write_row(store, kEvaluationCacheSql, "evaluation cache record", run_id,
                           "cache_key", r.cache_key, bind));
  // The store is told of the row only once it has been written, as a failed write has already
  // returned above. Rows without a platform cache key are not noted.
  if (r.platform_cache_key) store.note_evaluation_cache_row(*r.platform_cache_key, r.cache_key);
  return {};
}

Result<void> record_objective_set(WorkspaceStore& store, std::string_view run_id,
                                  const ObjectiveSetRecord& r) {
  auto bind = [&](RowBinder& row) {
    // Six calls fill ?3 to ?8. `objectives` is a typed list and goes through `record::write`; the
    // record's whole text comes last, for `objective_set_json`. Unlike in the two cache-like
    // writers above, the JSON members are repeated in that text, so it can be read without the
    // other columns.
    row.text(r.objective_set_hash)
        .text(r.selection_objective)
        .text(r.frontier_type)
        .json(record::write(r.objectives))
        .json(r.metadata)
        .text(runtime_record_json(r));
  };
  return write_row(store, kObjectiveSetSql, "objective set record", run_id, "objective_set_id",
                   r.objective_set_id, bind);
}

}  // namespace tavro_optimizer_platform::workspace
