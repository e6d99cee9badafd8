/*
 * Writes a run's life into the workspace database through fixed SQL: an upserted run row, numbered
 * history with rendered states, a resolved configuration, a manifest and a closing update. The
 * writers bind values in parameter-number order, so a statement and its binder chain must change
 * together. `completed_at` is the shared switch: closing statements set it only while it is NULL,
 * and the transition writers look at it before they write. The run row has to be started first,
 * because the state and closing updates only match an existing row. Last, a failed attempt's usage
 * totals are copied onto its request row.
 */
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/cache_config.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/workspace/read_models/rendered_state.hpp"
#include "tavro_optimizer_platform/workspace/read_models/usage_totals.hpp"
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using runtime_records::runtime_record_json;
using state_machine::OptimizerTransition;

// Parameters are numbered in column order; the time columns stamped by the database take none.
constexpr char kRunStartSql[] =
    "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
    "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, datetime('now'), datetime('now')) ON CONFLICT(run_id) DO UPDATE SET "
    "state = optimization_runs.state, config_json = excluded.config_json, "
    "cache_mode = excluded.cache_mode, cache_namespace = excluded.cache_namespace, "
    "output_dir = excluded.output_dir, run_dir = excluded.run_dir, "
    "manifest_path = excluded.manifest_path, updated_at = datetime('now')";

// The WHERE clause does not look at `completed_at`, so this statement would also move a closed
// run. The callers of `write_transition` have to rule that out first.
constexpr char kMoveStateSql[] =
    "UPDATE optimization_runs SET state = ?1, updated_at = datetime('now') WHERE run_id = ?2";

// The first 18 columns are bound and `updated_at` is stamped. On a repeated id the new row is
// dropped without an error, so writing a history again replaces its history rows but keeps the
// rendered states stored the first time.
constexpr char kRenderedStateSql[] =
    "INSERT INTO rendered_optimizer_states (run_id, rendered_state_id, sequence_number, "
    "run_phase, generation_phase, candidate_phase, block_status, terminal_status, "
    "best_candidate_id, frontier_size, active_effect_count, active_job_count, "
    "queue_counts_json, budget_status_json, evidence_status_json, details_json, record_json, "
    "rendered_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17, ?18, datetime('now')) "
    "ON CONFLICT(run_id, rendered_state_id) DO NOTHING";

// ?1 best candidate, ?2 cost, ?3 usage, ?4 run id.
constexpr char kFinishSql[] =
    "UPDATE optimization_runs SET state = 'completed', best_candidate_id = ?1, cost_usd = ?2, "
    "usage_json = ?3, completed_at = datetime('now'), updated_at = datetime('now') "
    "WHERE run_id = ?4 AND completed_at IS NULL";
// COALESCE keeps the stored candidate when ?1 is NULL. Cost and usage have no such fallback, so a
// NULL cost overwrites a stored one.
constexpr char kFailSql[] =
    "UPDATE optimization_runs SET state = 'failed', "
    "best_candidate_id = COALESCE(?1, best_candidate_id), cost_usd = ?2, usage_json = ?3, "
    "completed_at = datetime('now'), updated_at = datetime('now') "
    "WHERE run_id = ?4 AND completed_at IS NULL";
// Takes the same four parameters in the same order as the other two closing statements, which is
// what lets `close_run` bind any of them.
constexpr char kCancelSql[] =
    "UPDATE optimization_runs SET state = 'cancelled', "
    "best_candidate_id = COALESCE(?1, best_candidate_id), cost_usd = ?2, usage_json = ?3, "
    "completed_at = datetime('now'), updated_at = datetime('now') "
    "WHERE run_id = ?4 AND completed_at IS NULL";

// The request id is ?1 although it stands last in the text: the numbers, not the positions, decide
// the binding order of id, cost, usage.
constexpr char kRequestSpendSql[] =
    "UPDATE run_requests SET cost_usd = ?2, usage_json = ?3, updated_at = datetime('now') "
    "WHERE request_id = ?1";

// Keyed by run and sequence number, so writing a history again replaces its rows in place. Nothing
// is deleted: rewriting three transitions touches rows 1 to 3 and leaves a row 4 as it was.
constexpr char kStateHistorySql[] =
    "INSERT INTO optimizer_state_history (run_id, sequence_number, from_state, to_state, "
    "trigger, message, transition_at, details_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON "
    "CONFLICT(run_id, sequence_number) DO UPDATE SET from_state = excluded.from_state, to_state "
    "= excluded.to_state, trigger = excluded.trigger, message = excluded.message, transition_at "
    "= excluded.transition_at, details_json = excluded.details_json";

// `recorded_at` comes from the record and is replaced on conflict, while `updated_at` is stamped
// by the database and takes no parameter. A different resolved config id for the same run adds a
// row instead of replacing one.
constexpr char kResolvedRunConfigSql[] =
    "INSERT INTO resolved_run_configs (run_id, resolved_config_id, algorithm_id, config_hash, "
    "resolved_config_digest, cache_mode, cache_namespace, output_dir, config_json, "
    "metadata_json, record_json, recorded_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, datetime('now')) ON CONFLICT(run_id, resolved_config_id) DO UPDATE "
    "SET algorithm_id = excluded.algorithm_id, config_hash = excluded.config_hash, "
    "resolved_config_digest = excluded.resolved_config_digest, cache_mode = "
    "excluded.cache_mode, cache_namespace = excluded.cache_namespace, output_dir = "
    "excluded.output_dir, config_json = excluded.config_json, metadata_json = "
    "excluded.metadata_json, record_json = excluded.record_json, recorded_at = "
    "excluded.recorded_at, updated_at = datetime('now')";

// The conflict key is the run id alone, so a manifest written under a new path replaces the run's
// earlier row, path included.
constexpr char kManifestSql[] =
    "INSERT INTO manifests (run_id, manifest_path, best_candidate_id, cost_usd, usage_json, "
    "manifest_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) ON "
    "CONFLICT(run_id) DO UPDATE SET manifest_path = excluded.manifest_path, best_candidate_id = "
    "excluded.best_candidate_id, cost_usd = excluded.cost_usd, usage_json = "
    "excluded.usage_json, manifest_json = excluded.manifest_json, updated_at = datetime('now')";

Result<SqliteStatement> prepare(WorkspaceStore& store, FixedSql sql) {
  return store.connection().prepare(sql.text());
}

// A cost that is not finite is not a known cost.
std::optional<double> known_cost(std::optional<double> cost) {
  // NaN and the infinities become "unknown" here, before binding. A cost of 0.0 is finite and
  // stays a known zero, distinct from no cost.
  if (cost && !std::isfinite(*cost)) return std::nullopt;
  return cost;
}

// The final state of a closed run, or none while the run is open or has no row.
Result<std::optional<std::string>> closed_state(WorkspaceStore& store, std::string_view run_id) {
  // Closed is decided by `completed_at`, not by the state text: a run moved to a final-looking
  // state by a transition still counts as open until one of the closing statements has run.
  auto row = TAVRO_TRY(store.connection().prepare(
      "SELECT state FROM optimization_runs WHERE run_id = ?1 AND completed_at IS NOT NULL"));
  TAVRO_TRY_VOID(row.bind(1, run_id));
  // No row means either an open run or an unknown run id; the callers treat both as not closed.
  if (!TAVRO_TRY(row.step())) return std::optional<std::string>();
  return std::optional<std::string>(TAVRO_TRY(row.column_text(0)));
}

// Only builds the error. Returning it before the first write is up to the caller.
OptimizerError closed_run_error(const OptimizerTransition& t, std::string_view state) {
  return OptimizerError::Invariant{
      fmt::format("run {} is closed in state {}; the transition to {} was not written",
                  quoted_value(t.run_id), quoted_value(state),
                  quoted_value(state_machine::as_str(t.to)))};
}

// Tells `write_transition` whether to touch the run row: Move for an open run, Keep when the
// history of a closed run is being rewritten and its final state must stand.
enum class StateMove { Move, Keep };

// Shared by the single and the whole-history writers. It does not check whether the run is closed,
// so a caller must do that and choose `move` accordingly. With `facts` null, the data for the
// rendered state is read from the store on this call; a loop passes facts it has read once.
Result<void> write_transition(WorkspaceStore& store, std::uint64_t sequence_number,
                              const OptimizerTransition& t, StateMove move, const Env& env,
                              const RenderedRunFacts* facts = nullptr) {
  {
    // The braces end this statement's life before the next one is prepared.
    auto s = TAVRO_TRY(prepare(store, kStateHistorySql));
    TAVRO_TRY_VOID(RowBinder(s)
                       .text(t.run_id)
                       .count(sequence_number)
                       .text(state_machine::as_str(t.from))
                       .text(state_machine::as_str(t.to))
                       .text(state_machine::as_str(t.trigger))
                       .text(t.message)
                       .text(t.at)
                       .json(t.details)
                       .run());
  }
  // An unknown run id matches no row here, and the update still counts as done.
  if (move == StateMove::Move) {
    auto s = TAVRO_TRY(prepare(store, kMoveStateSql));
    TAVRO_TRY_VOID(RowBinder(s).text(state_machine::as_str(t.to)).text(t.run_id).run());
  }
  // Both overloads get the same sequence number and transition; they differ only in where the
  // run's facts come from.
  const auto rendered =
      facts ? TAVRO_TRY(rendered_optimizer_state_for_transition(*facts, sequence_number, t, env))
            : TAVRO_TRY(rendered_optimizer_state_for_transition(store, sequence_number, t, env));
  return record_rendered_optimizer_state(store, rendered);
}

// `sql` must be one of the closing statements, with ?1 candidate, ?2 cost, ?3 usage and ?4 run id.
// The first-close rule sits in their WHERE clause, so a second close updates zero rows and returns
// success without any check here.
Result<void> close_run(WorkspaceStore& store, FixedSql sql, std::string_view run_id,
                       const std::optional<std::string>& best_candidate_id,
                       std::optional<double> cost_usd, const Json& usage) {
  auto s = TAVRO_TRY(prepare(store, sql));
  return RowBinder(s)
      .opt_text(best_candidate_id)
      .opt_real(known_cost(cost_usd))
      .json(usage)
      .text(run_id)
      .run();
}

// Picks the database that holds the attempt's usage. The run's own store is a local, so it is
// released on return, before the caller writes to the service database.
Result<UsageTotals> totals_for_request(WorkspaceStore& service,
                                       const FailedAttemptRequest& request) {
  if (request.run_workspace_db_path) {
    // The error-code overload of `exists` does not throw and answers false when the check itself
    // fails, so an unreadable path falls back to the service database just as a missing file does.
    std::error_code ignored;
    if (std::filesystem::exists(*request.run_workspace_db_path, ignored)) {
      // Once the file is known to exist there is no fallback: a failure to open it is returned, so
      // totals from the service database are not passed off as the run's own.
      auto run_store = TAVRO_TRY(WorkspaceStore::open_existing(*request.run_workspace_db_path));
      return usage_totals_for_run(run_store, request.run_id);
    }
  }
  return usage_totals_for_run(service, request.run_id);
}

}  // namespace

// Pure path arithmetic that creates nothing on disk. Output directory "out" and run id "r1" give
// "out/r1" and "out/r1/result_manifest.json".
RunDirectoryLayout RunDirectoryLayout::for_run(const std::filesystem::path& output_dir,
                                               std::string_view run_id) {
  RunDirectoryLayout layout;
  layout.run_dir = output_dir / std::filesystem::path(std::string(run_id));
  layout.manifest_path = layout.run_dir / "result_manifest.json";
  return layout;
}

// Only the presence of a configured namespace is tested. Without one, run id "r1" gives "gepa:r1",
// so runs with different ids get different default namespaces.
std::string resolved_cache_namespace(const TavroOptimizerConfig& config) {
  if (config.cache.namespace_) return *config.cache.namespace_;
  return "gepa:" + config.run.run_id;
}

// Takes the layout and cache settings from the caller, unlike `record_admitted_run_config`, which
// derives them from the configuration. The state "created" matters only on insert, as the upsert
// keeps an existing row's state.
Result<void> record_run_started(WorkspaceStore& store, const RunDirectoryLayout& layout,
                                const TavroOptimizerConfig& config, std::string_view cache_mode,
                                std::string_view cache_namespace) {
  const Json config_json = TAVRO_TRY(config.serialize());
  return record_optimization_run_started(store, config.run.run_id, "created", config_json,
                                         cache_mode, cache_namespace, config.run.output_dir,
                                         layout.run_dir, layout.manifest_path);
}

// Masking happens here rather than in the callers, so both start paths pass the plain
// configuration JSON and neither can store it unmasked in the run row. A refresh leaves
// `completed_at` alone, so starting a closed run again does not reopen it.
Result<void> record_optimization_run_started(WorkspaceStore& store, std::string_view run_id,
                                             std::string_view state, const Json& config,
                                             std::string_view cache_mode,
                                             std::string_view cache_namespace,
                                             const std::filesystem::path& output_dir,
                                             const std::filesystem::path& run_dir,
                                             const std::filesystem::path& manifest_path) {
  TAVRO_TRY_VOID(require_id("optimization run", "run_id", run_id));
  auto s = TAVRO_TRY(prepare(store, kRunStartSql));
  return RowBinder(s)
      .text(run_id)
      .text(state)
      .json(runtime_records::mask_config_secrets(config))
      .text(cache_mode)
      .text(cache_namespace)
      .text(display_path(output_dir))
      .text(display_path(run_dir))
      .text(display_path(manifest_path))
      .run();
}

// Stored text that does not parse is returned as an error, not as "none", so a caller can tell a
// damaged row from a run that is still open.
Result<std::optional<Json>> closed_run_config(WorkspaceStore& store, std::string_view run_id) {
  auto row = TAVRO_TRY(store.connection().prepare(
      "SELECT config_json FROM optimization_runs WHERE run_id = ?1 AND completed_at IS NOT NULL"));
  TAVRO_TRY_VOID(row.bind(1, run_id));
  if (!TAVRO_TRY(row.step())) return std::optional<Json>();
  return std::optional<Json>(TAVRO_TRY(parse_json(TAVRO_TRY(row.column_text(0)))));
}

// Derives layout, namespace and cache mode once and gives the same values to both rows, so the run
// row and the resolved configuration agree.
Result<std::string> record_admitted_run_config(WorkspaceStore& store,
                                               const TavroOptimizerConfig& config,
                                               std::string_view algorithm_id,
                                               JsonObject metadata, const Env& env) {
  const auto layout = RunDirectoryLayout::for_run(config.run.output_dir, config.run.run_id);
  const std::string cache_namespace = resolved_cache_namespace(config);
  const Json config_json = TAVRO_TRY(config.serialize());
  const std::string_view cache_mode = cache_mode_text(config.cache.mode);
  // The run row goes first because it is the parent of the run's other rows. If the resolved
  // configuration then fails to store, this row remains, and a later call refreshes it.
  TAVRO_TRY_VOID(record_optimization_run_started(store, config.run.run_id, "created", config_json,
                                                 cache_mode, cache_namespace,
                                                 config.run.output_dir, layout.run_dir,
                                                 layout.manifest_path));
  const std::string output_dir = display_path(config.run.output_dir);
  const auto record = runtime_records::ResolvedRunConfigRecord::from_input(
      {.run_id = config.run.run_id,
       .algorithm_id = algorithm_id,
       .cache_mode = cache_mode,
       .cache_namespace = cache_namespace,
       .output_dir = output_dir,
       .config = config_json,
       .metadata = std::move(metadata)},
      env);
  TAVRO_TRY_VOID(record_resolved_run_config(store, record));
  return record.resolved_config_digest;
}

// Both key parts are checked before the statement is prepared, so a blank id writes nothing.
// `record_json` holds the whole record next to the columns taken from it.
Result<void> record_resolved_run_config(WorkspaceStore& store,
                                        const runtime_records::ResolvedRunConfigRecord& r) {
  TAVRO_TRY_VOID(require_id("resolved run config record", "run_id", r.run_id));
  TAVRO_TRY_VOID(require_id("resolved run config record", "resolved_config_id",
                            r.resolved_config_id));
  auto s = TAVRO_TRY(prepare(store, kResolvedRunConfigSql));
  return RowBinder(s)
      .text(r.run_id)
      .text(r.resolved_config_id)
      .text(r.algorithm_id)
      .text(r.config_hash)
      .text(r.resolved_config_digest)
      .text(r.cache_mode)
      .text(r.cache_namespace)
      .text(r.output_dir)
      .json(r.config)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .text(r.recorded_at)
      .run();
}

Result<void> record_state_transition(WorkspaceStore& store, std::uint64_t sequence_number,
                                     const OptimizerTransition& transition, const Env& env) {
  // This has to come before `write_transition`, whose first act is to upsert a history row and
  // whose state update would overwrite the final state of a closed run.
  if (auto closed = TAVRO_TRY(closed_state(store, transition.run_id)))
    return fail(closed_run_error(transition, *closed));
  return write_transition(store, sequence_number, transition, StateMove::Move, env);
}

// The history must belong to a single run: the closed check and the rendered facts use the first
// transition's run id, while each row is written under its own transition's id.
Result<void> persist_state_history(WorkspaceStore& store,
                                   std::span<const OptimizerTransition> history,
                                   const Env& env) {
  // `front()` and `back()` below need at least one element.
  if (history.empty()) return {};
  StateMove move = StateMove::Move;
  if (auto closed = TAVRO_TRY(closed_state(store, history.front().run_id))) {
    // Only the last target is compared. For a run closed as 'failed', a history ending in failed
    // is written again, and one ending elsewhere is refused before any row changes.
    if (state_machine::as_str(history.back().to) != *closed)
      return fail(closed_run_error(history.back(), *closed));
    // Replaying the moves would walk the closed run back through its earlier states, and an error
    // halfway would leave it in one of them.
    move = StateMove::Keep;
  }
  // Writing the history changes none of the tables a rendered state reads: they are read once.
  const RenderedRunFacts facts = TAVRO_TRY(rendered_run_facts(store, history.front().run_id, env));
  std::uint64_t sequence_number = 0;
  // The increment comes before the call, so numbering starts at 1 and follows the order of the
  // span: the second transition is row 2 whatever its time says.
  for (const OptimizerTransition& transition : history)
    TAVRO_TRY_VOID(write_transition(store, ++sequence_number, transition, move, env, &facts));
  return {};
}

// Success does not prove that `r` was stored: when the id already exists, the insert is skipped
// and the older row stays.
Result<void> record_rendered_optimizer_state(
    WorkspaceStore& store, const runtime_records::RenderedOptimizerStateRecord& r) {
  auto s = TAVRO_TRY(prepare(store, kRenderedStateSql));
  return RowBinder(s)
      .text(r.run_id)
      .text(r.rendered_state_id)
      .count(r.sequence_number)
      .text(r.run_phase)
      .opt_text(r.generation_phase)
      .opt_text(r.candidate_phase)
      .text(r.block_status)
      .opt_text(r.terminal_status)
      .opt_text(r.best_candidate_id)
      .count(r.frontier_size)
      .count(r.active_effect_count)
      .count(r.active_job_count)
      .json(r.queue_counts)
      .json(r.budget_status)
      .json(r.evidence_status)
      .json(r.details)
      .text(runtime_record_json(r))
      .text(r.rendered_at)
      .run();
}

// The candidate is always wrapped as a value, so this close replaces the stored candidate, even
// with empty text; its statement has no COALESCE to keep the old one.
Result<void> record_run_finished(WorkspaceStore& store, std::string_view run_id,
                                 std::string_view best_candidate_id,
                                 std::optional<double> cost_usd, const Json& usage) {
  return close_run(store, kFinishSql, run_id, std::string(best_candidate_id), cost_usd, usage);
}

// An empty optional binds NULL, which the statement turns into "keep the stored candidate"; a
// failed run therefore does not lose the best candidate already on its row.
Result<void> record_run_failed(WorkspaceStore& store, std::string_view run_id,
                               const std::optional<std::string>& best_candidate_id,
                               std::optional<double> cost_usd, const Json& usage) {
  return close_run(store, kFailSql, run_id, best_candidate_id, cost_usd, usage);
}

// If the run has already finished or failed, its `completed_at` is set and this changes neither
// its state nor its cost.
Result<void> record_run_cancelled_result(WorkspaceStore& store, std::string_view run_id,
                                         const std::optional<std::string>& best_candidate_id,
                                         std::optional<double> cost_usd, const Json& usage) {
  return close_run(store, kCancelSql, run_id, best_candidate_id, cost_usd, usage);
}

// Independent of the closing updates: it neither checks nor changes the run row, so cost and usage
// are stored here separately and agree with that row only if the caller passes the same values to
// both.
Result<void> record_manifest(WorkspaceStore& store, std::string_view run_id,
                             const std::filesystem::path& manifest_path,
                             std::string_view best_candidate_id, std::optional<double> cost_usd,
                             const Json& usage, const Json& manifest) {
  TAVRO_TRY_VOID(require_id("manifest", "run_id", run_id));
  auto s = TAVRO_TRY(prepare(store, kManifestSql));
  return RowBinder(s)
      .text(run_id)
      .text(display_path(manifest_path))
      .text(best_candidate_id)
      .opt_real(known_cost(cost_usd))
      .json(usage)
      .json(manifest)
      .run();
}

Result<void> persist_failed_attempt_spend(WorkspaceStore& service,
                                          const FailedAttemptRequest& request) {
  // The totals are complete before the update is prepared, so a read error cannot leave the
  // request half updated.
  const UsageTotals totals = TAVRO_TRY(totals_for_request(service, request));
  auto s = TAVRO_TRY(prepare(service, kRequestSpendSql));
  return RowBinder(s)
      .text(request.request_id)
      .opt_real(known_cost(totals.cost_usd))
      .json(totals.usage)
      .run();
}

// The result reads the other way round from most writers here: a value means failure. The error
// becomes text, so a caller can report it and carry on with the request's own outcome.
std::optional<std::string> persist_failed_attempt_spend_best_effort(
    WorkspaceStore& service, const FailedAttemptRequest& request) {
  auto done = persist_failed_attempt_spend(service, request);
  if (done) return std::nullopt;
  return fmt::format("failed attempt spend of run request {} was not recorded: {}",
                     quoted_value(request.request_id), done.error().to_string());
}

}  // namespace tavro_optimizer_platform::workspace
