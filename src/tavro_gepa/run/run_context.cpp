#include "tavro_gepa/run/run_context.hpp"

#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "tavro_gepa/state/ids.hpp"
#include "tavro_gepa/run/run_index.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/run_state/run_transition.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/config/config_validation.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::JsonObject;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::TavroOptimizerConfig;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
}  // namespace

Result<tavro_optimizer_platform::runtime_records::ResolvedRunConfigRecord>
initial_resolved_config_record(const TavroOptimizerConfig& config, std::string_view cache_mode,
                               std::string_view cache_namespace,
                               const tavro_optimizer_platform::Env& env) {
  Json config_json = TAVRO_TRY(config.serialize());
  JsonObject metadata;
  metadata["source"] = "gepa_toml_resolved";
  metadata["resolved_pipeline"] = resolved_pipeline_value(config);
  metadata["deployment_rule"] = config.gepa.deployment_rule;
  std::string output_dir = config.run.output_dir.string();
  // The record masks the stored configuration; the hash is of the normalised value.
  return tavro_optimizer_platform::runtime_records::ResolvedRunConfigRecord::from_input(
      {.run_id = config.run.run_id,
       .algorithm_id = kGepaAlgorithmId,
       .cache_mode = cache_mode,
       .cache_namespace = cache_namespace,
       .output_dir = output_dir,
       .config = config_json,
       .metadata = std::move(metadata)},
      env);
}

tavro_optimizer_platform::RunLimitsRecord initial_run_limits_record(
    const TavroOptimizerConfig& config,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::Env& env) {
  const auto& gepa = config.gepa;
  std::uint64_t total = gepa.max_total_rollouts;
  if (gepa.max_train_rollouts || gepa.max_heldout_rollouts) {
    total = saturating_add(gepa.max_train_rollouts.value_or(gepa.max_total_rollouts),
                           gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts));
  }
  JsonObject metadata;
  metadata["algorithm_id"] = std::string(kGepaAlgorithmId);
  metadata["run_dir"] = paths.run_dir.string();
  metadata["budget_estimates"] =
      tavro_optimizer_platform::GepaRuntimeEffectBudgetEstimates::from_config(config).to_json();
  std::optional<double> cost;
  if (gepa.max_cost_usd > 0) cost = gepa.max_cost_usd;
  return tavro_optimizer_platform::RunLimitsRecord::from_input(
      {.max_total_rollouts = total,
       .max_cost_usd = cost,
       .max_time_seconds = gepa.max_time_seconds,
       .max_prompt_tokens = gepa.max_prompt_tokens,
       .max_completion_tokens = gepa.max_completion_tokens,
       .max_total_tokens = gepa.max_total_tokens,
       .run_id = config.run.run_id,
       .stop_policy = "graceful_finish_generation",
       .metadata = metadata,
       .hard_limit = true},
      env);
}


Result<void> write_gepa_run_row(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                                const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
                                const TavroOptimizerConfig& config, std::string_view cache_mode,
                                std::string_view cache_namespace,
                                const tavro_optimizer_platform::Env&) {
  return tavro_optimizer_platform::workspace::record_run_started(
      store, {.run_dir = paths.run_dir, .manifest_path = paths.manifest_path}, config, cache_mode,
      cache_namespace);
}

Result<void> record_initial_platform_snapshots(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, const TavroOptimizerConfig& config,
    std::string_view cache_mode, std::string_view cache_namespace,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::Env& env) {
  auto resolved = TAVRO_TRY(initial_resolved_config_record(config, cache_mode, cache_namespace,
                                                           env));
  TAVRO_TRY_VOID(tavro_optimizer_platform::workspace::record_resolved_run_config(store, resolved));
  return tavro_optimizer_platform::workspace::record_run_limits(
      store, initial_run_limits_record(config, paths, env));
}

namespace {

namespace ws = tavro_optimizer_platform::workspace;
namespace sm = tavro_optimizer_platform::state_machine;

// The run's stored state history, oldest first. Stand-in for the store's own reader.
Result<std::vector<sm::OptimizerTransition>> stored_state_history(ws::WorkspaceStore& store,
                                                                  std::string_view run_id) {
  auto statement = TAVRO_TRY(store.connection().prepare(
      "SELECT from_state, to_state, trigger, message, transition_at, details_json "
      "FROM optimizer_state_history WHERE run_id = ?1 ORDER BY sequence_number"));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  std::vector<sm::OptimizerTransition> history;
  while (TAVRO_TRY(statement.step())) {
    Json value = Json::object();
    value["run_id"] = std::string(run_id);
    value["from"] = std::string(TAVRO_TRY(statement.column_text(0)));
    value["to"] = std::string(TAVRO_TRY(statement.column_text(1)));
    value["trigger"] = std::string(TAVRO_TRY(statement.column_text(2)));
    value["message"] = std::string(TAVRO_TRY(statement.column_text(3)));
    value["at"] = std::string(TAVRO_TRY(statement.column_text(4)));
    value["details"] = TAVRO_TRY(tavro_optimizer_platform::parse_json(
        TAVRO_TRY(statement.column_text(5))));
    history.push_back(TAVRO_TRY(sm::transition_from_json_text(
        tavro_optimizer_platform::write_canonical(value))));
  }
  return history;
}

// The dotted keys at which two configurations differ, in key order; a key on one side only and
// an array that differs count as a difference at their own key.
void differing_config_keys(const Json& stored, const Json& given, const std::string& prefix,
                           std::vector<std::string>& out) {
  if (!stored.is_object() || !given.is_object()) {
    if (stored != given) out.push_back(prefix.empty() ? "<configuration>" : prefix);
    return;
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  for (const auto& [key, value] : given.items())
    if (!stored.contains(key)) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    const auto left = stored.find(key);
    const auto right = given.find(key);
    if (left == stored.end() || right == given.end()) {
      out.push_back(path);
    } else {
      differing_config_keys(*left, *right, path, out);
    }
  }
}

// The configuration as the comparison sees it: secrets masked as they are stored, keys that
// may change between executions of one run (paths of outputs, time-outs, ids) left out, and a
// pool-hosted container's URL, which each execution resolves anew, left out too.
Json comparable_config(const Json& config) {
  Json value = tavro_optimizer_platform::normalize_for_cache_value(
      tavro_optimizer_platform::runtime_records::mask_config_secrets(config), "generic");
  if (value.contains("container") && value["container"].is_object()) {
    Json& container = value["container"];
    if (container.contains("pool") && !container["pool"].is_null()) container.erase("url");
  }
  return value;
}

// A finished run answers its stored result to every later execution, so one with another
// configuration would silently return the result of the old one.
Result<void> require_finished_run_config_unchanged(ws::WorkspaceStore& store,
                                                   const TavroOptimizerConfig& config) {
  const auto stored = TAVRO_TRY(ws::closed_run_config(store, config.run.run_id));
  if (!stored) return {};
  std::vector<std::string> keys;
  differing_config_keys(comparable_config(*stored), comparable_config(TAVRO_TRY(config.serialize())),
                        "", keys);
  if (keys.empty()) return {};
  std::string list;
  for (const std::string& key : keys) list += (list.empty() ? "" : ", ") + key;
  return fail(tavro_optimizer_platform::OptimizerError::config(
      "run " + config.run.run_id +
      " has finished with another configuration; keys that differ from the stored "
      "configuration: " +
      list + " (use another run.run_id to run the changed configuration)"));
}

Json opening_details(const TavroOptimizerConfig& config) {
  Json details = Json::object();
  details["run_id"] = config.run.run_id;
  details["proposer_model"] = config.proposer.model ? Json(*config.proposer.model) : Json(nullptr);
  details["policy_model"] = config.policy.model;
  details["policy_provider"] = config.policy.provider;
  details["train_split"] = config.taskset.train_split;
  details["heldout_split"] = config.taskset.heldout_split;
  details["train_ids"] = config.taskset.train_ids;
  details["heldout_ids"] = config.taskset.heldout_ids;
  return details;
}

}  // namespace

Result<void> GepaWorkspaceTransitions::record_optimizer_transition(
    const sm::OptimizerTransition& transition, std::uint64_t sequence_number) {
  return ws::record_state_transition(store_, sequence_number, transition, env_);
}

Result<void> transition_gepa_run(GepaRunContext& context, sm::OptimizerRunState to,
                                 sm::OptimizerTransitionTrigger trigger, std::string_view message,
                                 Json details, const tavro_optimizer_platform::Env& env) {
  GepaWorkspaceTransitions transitions(context.workspace, env);
  TAVRO_TRY(tavro_optimizer_platform::transition_run(context.events, transitions,
                                                     context.state_machine,
                                                     context.transition_log.sink(), to, trigger,
                                                     message, std::move(details), env));
  return {};
}

Result<GepaRunContext> open_gepa_run_context(TavroOptimizerConfig config,
                                             const GepaContextOpenOptions& options,
                                             const tavro_optimizer_platform::Env& env) {
  namespace artifacts = tavro_optimizer_platform::artifacts;
  const std::string run_id = config.run.run_id;
  auto disk_budget = TAVRO_TRY(tavro_optimizer_platform::DiskBudget::make(
      config.disk_budget, config.run.output_dir, env));
  artifacts::ArtifactPaths paths =
      options.artifact_store
          ? artifacts::ArtifactPaths::with_artifact_store(config.run.output_dir, run_id,
                                                          options.artifact_store)
          : artifacts::ArtifactPaths::make(config.run.output_dir, run_id);
  std::filesystem::path cache_path =
      config.cache.path ? *config.cache.path : paths.run_dir / "request_cache.sqlite";
  {
    // SQLite writes its files itself (each in write-ahead-log mode): the budget looks their
    // lengths up instead.
    std::vector<std::filesystem::path> databases;
    const std::filesystem::path transitions =
        paths.run_dir / tavro_optimizer_platform::fsm::kTransitionLogFileName;
    for (const auto& database : {paths.workspace_db_path, transitions, cache_path})
      for (const char* suffix : {"", "-wal", "-shm"})
        databases.push_back(database.string() + suffix);
    disk_budget.track_files(databases);
  }
  // The soft limit refuses new runs; a run already under way is stopped by the hard limit at
  // its writes, not by reopening.
  std::error_code exists_error;
  if (!std::filesystem::exists(paths.workspace_db_path, exists_error)) {
    TAVRO_TRY_VOID(disk_budget.require_below_soft());
  }
  TAVRO_TRY_VOID(paths.create());
  auto run_lock = TAVRO_TRY(artifacts::RunDirectoryLock::acquire(paths.run_dir));
  // A new database's name, its directory's sync, is left to the opening's one sync too.
  std::optional<tavro_optimizer_platform::DeferredFileSyncs> opening_files;
  opening_files.emplace();
  auto transition_log =
      TAVRO_TRY(tavro_optimizer_platform::fsm::TransitionLog::open(paths.run_dir, env));

  std::string cache_namespace =
      tavro_optimizer_platform::registry::resolved_cache_namespace(config);
  const auto cache_mode = config.cache.mode;
  const std::string cache_mode_name(tavro_optimizer_platform::cache_mode_text(cache_mode));

  auto store = TAVRO_TRY(ws::WorkspaceStore::open(paths.workspace_db_path));
  // The opening's writes are one group commit, as an engine step's are (see the run driver):
  // its rows in one transaction of each database, its files and feed lines synced once before
  // the commits. Left uncommitted (the opening failed), its rows are rolled back.
  struct OpeningCommit {
    ws::WorkspaceStore& store;
    tavro_optimizer_platform::fsm::TransitionLog& log;
    bool open = true;
    ~OpeningCommit() {
      if (!open) return;
      store.abandon_step();  // a part already committed ignores it
      log.abandon_step();
    }
  } opening{store, transition_log};
  // A database this opening made has its name synced by the opening's sync, after its log's
  // first write.
  TAVRO_TRY_VOID(transition_log.begin_step(transition_log.created()));
  TAVRO_TRY_VOID(store.begin_step(store.created()));
  // The log commits a step before the workspace does; the moves of a step the workspace lost
  // with a killed process leave the log here, so the resume's repeat of it logs them again.
  TAVRO_TRY_VOID(transition_log.keep_steps_through(TAVRO_TRY(store.transition_log_step(run_id))));
  if (options.refuse_changed_finished_run)
    TAVRO_TRY_VOID(require_finished_run_config_unchanged(store, config));
  TAVRO_TRY_VOID(write_gepa_run_row(store, paths, config, cache_mode_name, cache_namespace, env));
  TAVRO_TRY_VOID(record_initial_platform_snapshots(store, config, cache_mode_name, cache_namespace,
                                                   paths, env));
  // Only whether a cursor checkpoint exists matters here; reading it whole would cost a parse
  // of the run's largest document at every opening.
  const bool has_checkpoint =
      TAVRO_TRY(store.count_run_query("SELECT COUNT(*) FROM checkpoints WHERE run_id = ?1 AND "
                                      "checkpoint_kind = 'gepa_cursor'",
                                      run_id)) > 0;
  const bool has_history =
      TAVRO_TRY(store.count_where("optimizer_state_history", run_id)) > 0;

  tavro_optimizer_platform::registry::RunRegistry registry(paths.run_registry_path);
  TAVRO_TRY(registry.append(
      tavro_optimizer_platform::registry::RunRegistryEntry::started(paths, config, cache_mode,
                                                                    cache_namespace, env)));
  TAVRO_TRY_VOID(append_global_gepa_run_index(paths, config, options.owning_service_url, env));

  // A run that already has a history keeps its feeds, even before its first checkpoint.
  const bool resume = has_checkpoint || has_history || options.has_cancellation_source;
  // The feeds must be the ones the last commit saw; a directory of an earlier version kept no
  // check, and its feeds are reconciled as before.
  std::optional<std::uint64_t> committed_lines;
  std::optional<tavro_optimizer_platform::FeedCommitCheck> committed_check;
  if (resume) {
    committed_lines = TAVRO_TRY(store.event_feed_lines(run_id));
    if (committed_lines) committed_check = TAVRO_TRY(store.event_feed_check(run_id));
    if (committed_check && committed_check->lines != *committed_lines) committed_check.reset();
  }
  auto writer = TAVRO_TRY(tavro_optimizer_platform::EventWriter::open(
      paths.event_feed_path, resume, "unknown", tavro_optimizer_platform::OptimizerAlgorithm::Gepa,
      env, committed_lines, committed_check));
  writer.set_run_id(run_id);
  // A rollout's failure-rate report carries the run's counts so far, which a repeat that folds
  // the lost step's rollouts in another order or step makes differently: it is the same report
  // when it names the same rollout outcome.
  for (const char* type : {"rollout.failure_rate.updated", "rollout.attempt.failed"})
    writer.compare_repeats_by(type, {"stage", "example_id", "infra_failed", "failure_class",
                                     "provider_status_code"});
  // A lane step does not repeat a lost one exactly: a proposer job it had planned is planned
  // again once other work has folded (with other counts of the rows so far), and one it had
  // ended is ended again by a later step, which reads the round's wall time and cost anew (the
  // answer comes back from the request cache). The run's end repeated measures the files the
  // lost attempt had written meanwhile.
  writer.compare_repeats_by("proposer.started", {"generation", "backend", "model",
                                                 "parent_candidate_id", "workspace"});
  writer.compare_repeats_by("proposer.completed",
                            {"generation", "proposal_count", "model", "provider", "backend"});
  writer.compare_repeats_by("storage.snapshot.recorded", {"run_id", "storage_report_path"});
  if (resume) {
    if (committed_lines) writer.hold_lost_attempt(*committed_lines);
    writer.hold_unrepeated(TAVRO_TRY(store.unrepeated_event_lines(run_id)));
  }
  auto events = std::move(writer).with_disk_budget(std::move(disk_budget));
  events.defer_syncs(true);

  sm::OptimizerStateMachine machine(run_id);
  if (has_history) {
    // The machine continues from the state the run reached; a cursor's history replaces it
    // again at restore.
    machine.restore_history(TAVRO_TRY(stored_state_history(store, run_id)));
  } else {
    GepaWorkspaceTransitions transitions(store, env);
    TAVRO_TRY(tavro_optimizer_platform::transition_run(
        events, transitions, machine, transition_log.sink(), sm::OptimizerRunState::Initializing,
        sm::OptimizerTransitionTrigger::RunStarted, "GEPA run initializing",
        opening_details(config), env));
    Json fields = Json::object();
    fields["run_id"] = run_id;
    fields["container_url"] = config.container.url ? Json(*config.container.url) : Json(nullptr);
    fields["run_registry_path"] = paths.run_registry_path.string();
    fields["state"] = std::string(sm::as_str(machine.state()));
    TAVRO_TRY_VOID(events.emit("gepa.run.started", "GEPA run started", std::move(fields)));
  }

  auto committed = commit_group_writes(*opening_files, events, transition_log, store, run_id);
  if (!committed) return fail(std::move(committed.error()));
  opening.open = false;
  opening_files.reset();

  auto cache = TAVRO_TRY(tavro_optimizer_platform::RequestCache::open_with_max_bytes(
      cache_path, cache_mode, kGepaRequestCacheMaxBytes, env));
  // The steps of an earlier process stored their accesses: this one's are numbered on.
  if (resume)
    cache.number_accesses_after(
        TAVRO_TRY(tavro_optimizer_platform::workspace::last_cache_access_sequence(store, run_id)));

  return GepaRunContext{.run_lock = std::move(run_lock),
                        .config = std::move(config),
                        .artifact_paths = std::move(paths),
                        .transition_log = std::move(transition_log),
                        .workspace = std::move(store),
                        .run_registry = std::move(registry),
                        .events = std::move(events),
                        .state_machine = std::move(machine),
                        .request_cache = std::move(cache),
                        .cache_namespace = std::move(cache_namespace),
                        .cache_mode = cache_mode,
                        .managed_container = std::nullopt,
                        .container_client = std::nullopt,
                        .prompt_program = std::nullopt,
                        .objective_set = std::nullopt,
                        .train_rows = {},
                        .minibatch_rows = {},
                        .reflection_rows = {},
                        .heldout_rows = {},
                        .rollout_task_id = std::nullopt,
                        .rows_revision = 0,
                        .last_limit_projection_at = std::nullopt,
                        .last_limit_projection_sequence = 0,
                        .limit_rows = {},
                        .search_limit_readings = {},
                        .persist_hooks = {},
                        .off_step_work = nullptr,
                        .proposer_candidate_texts = {},
                        .proposer_candidate_records = {},
                        .kept_proposer_request = std::nullopt,
                        .kept_job_outcome = std::nullopt,
                        .proposer_evidence = nullptr,
                        .proposer_digest_chains = nullptr,
                        .carried_steps = std::nullopt,
                        .step_reached_peer = false,
                        .continues_earlier_process = resume};
}

std::size_t& proposer_text_keep_bytes() {
  static std::size_t bytes = kProposerTextKeepBytes;
  return bytes;
}

void release_proposer_round_keep(GepaRunContext& context) {
  // Swapped with empty vectors, not cleared, so that their buffers go too.
  std::vector<ProposerCandidateText>().swap(context.proposer_candidate_texts);
  std::vector<CandidateRecord>().swap(context.proposer_candidate_records);
  context.kept_proposer_request.reset();
  context.proposer_evidence.reset();
  context.proposer_digest_chains.reset();
}

Result<void> commit_group_writes(tavro_optimizer_platform::DeferredFileSyncs& files,
                                 tavro_optimizer_platform::EventWriter& events,
                                 tavro_optimizer_platform::fsm::TransitionLog& log,
                                 tavro_optimizer_platform::workspace::WorkspaceStore& workspace,
                                 std::string_view run_id, const FeedPosition* at) {
  events.defer_syncs(false);
  // The log commits first, unsynced, so that the one sync of the step covers its commit too.
  TAVRO_TRY_VOID(log.commit_step());
  std::vector<std::filesystem::path> durable = events.unsynced_feeds();
  std::vector<std::filesystem::path> named;
  if (log.step_wrote_rows() || log.step_started_log()) {
    auto wal = log.path();
    wal += "-wal";
    (log.step_started_log() ? named : durable).push_back(std::move(wal));
  }
  if (const auto* file = workspace.unsynced_file()) durable.push_back(*file);
  TAVRO_TRY_VOID(files.sync(durable, named));
  events.feeds_synced();
  workspace.file_synced();
  TAVRO_TRY_VOID(workspace.record_transition_log_step(run_id, log.committed_step()));
  TAVRO_TRY_VOID(
      workspace.record_event_feed_lines(run_id, at ? at->lines : events.committed_lines()));
  TAVRO_TRY_VOID(
      workspace.record_event_feed_check(run_id, at ? at->check : events.committed_check()));
  const bool unrepeated_changed = events.unrepeated_changed();
  if (unrepeated_changed)
    TAVRO_TRY_VOID(workspace.record_unrepeated_event_lines(run_id, events.unrepeated_lines()));
  TAVRO_TRY_VOID(workspace.commit_step());
  if (unrepeated_changed) events.unrepeated_recorded();
  return {};
}

Result<void> copy_logs_before_close(
    tavro_optimizer_platform::fsm::TransitionLog& log,
    tavro_optimizer_platform::workspace::WorkspaceStore& workspace) {
  TAVRO_TRY_VOID(workspace.copy_log_before_close());
  TAVRO_TRY_VOID(log.copy_log_before_close());
  std::vector<std::filesystem::path> files;
  if (const auto* file = workspace.unsynced_file()) files.push_back(*file);
  if (auto file = TAVRO_TRY(log.unsynced_file())) files.push_back(std::move(*file));
  if (files.empty()) return {};
  tavro_optimizer_platform::DeferredFileSyncs syncs;
  TAVRO_TRY_VOID(syncs.sync(files));
  workspace.file_synced();
  return log.file_synced();
}

Result<void> commit_carried_steps(GepaRunContext& context) {
  context.step_reached_peer = true;
  if (!context.carried_steps) return {};
  const GepaRunContext::CarriedSteps carried = *std::exchange(context.carried_steps, std::nullopt);
  const FeedPosition at{.lines = carried.lines, .check = carried.check};
  TAVRO_TRY_VOID(commit_group_writes(*carried.files, context.events, context.transition_log,
                                     context.workspace, context.run_id(), &at));
  // The step goes on as one begun now; its own commit covers the rest of its lines and files.
  TAVRO_TRY_VOID(context.transition_log.begin_step());
  TAVRO_TRY_VOID(context.workspace.begin_step());
  context.events.defer_syncs(true);
  return {};
}

Result<void> suspend_group_writes(GepaRunContext& context) {
  TAVRO_TRY_VOID(commit_carried_steps(context));
  auto& log = context.transition_log;
  auto& workspace = context.workspace;
  const std::string& run_id = context.run_id();
  TAVRO_TRY_VOID(log.suspend_step());
  if (!workspace.in_step()) return {};
  TAVRO_TRY_VOID(workspace.record_transition_log_step(run_id, log.committed_step()));
  return workspace.suspend_step();
}

Result<void> resume_group_writes(tavro_optimizer_platform::fsm::TransitionLog& log,
                                 tavro_optimizer_platform::workspace::WorkspaceStore& workspace) {
  // The locks are taken in the order a step's beginning takes them.
  TAVRO_TRY_VOID(log.resume_step());
  return workspace.resume_step();
}

Result<void> commit_step_piece(GepaRunContext& context,
                               const std::function<Result<void>()>& between) {
  TAVRO_TRY_VOID(suspend_group_writes(context));
  if (!context.workspace.connection().in_transaction()) {
    if (between) TAVRO_TRY_VOID(between());
    TAVRO_TRY(context.workspace.fold_log());
  }
  return resume_group_writes(context.transition_log, context.workspace);
}

}  // namespace tavro_gepa
