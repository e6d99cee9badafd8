#include "tavro_gepa/run/run_context.hpp"

#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

#include <algorithm>
#include <limits>

#include "tavro_gepa/run/ids.hpp"
#include "tavro_gepa/run/run_index.hpp"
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

namespace {
using tavro_optimizer_platform::SqliteStatement;

Result<void> bind_optional(SqliteStatement& statement, int index,
                           std::optional<std::uint64_t> value) {
  if (!value) return statement.bind_null(index);
  // Counts beyond the signed range are stored at its top.
  std::uint64_t capped = std::min<std::uint64_t>(
      *value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  return statement.bind(index, static_cast<std::int64_t>(capped));
}
}  // namespace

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
  {
    auto statement = TAVRO_TRY(store.connection().prepare(
        "INSERT INTO resolved_run_configs (run_id, resolved_config_id, algorithm_id, "
        "config_hash, resolved_config_digest, cache_mode, cache_namespace, output_dir, "
        "config_json, metadata_json, record_json, recorded_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12) "
        "ON CONFLICT (run_id, resolved_config_id) DO UPDATE SET "
        "config_json = excluded.config_json, metadata_json = excluded.metadata_json, "
        "record_json = excluded.record_json, updated_at = excluded.updated_at"));
    std::string config_text = tavro_optimizer_platform::write_canonical(resolved.config);
    std::string metadata_text = tavro_optimizer_platform::write_canonical(Json(resolved.metadata));
    std::string record_text = tavro_optimizer_platform::write_canonical(resolved.serialize());
    TAVRO_TRY_VOID(statement.bind(1, std::string_view(resolved.run_id)));
    TAVRO_TRY_VOID(statement.bind(2, std::string_view(resolved.resolved_config_id)));
    TAVRO_TRY_VOID(statement.bind(3, std::string_view(resolved.algorithm_id)));
    TAVRO_TRY_VOID(statement.bind(4, std::string_view(resolved.config_hash)));
    TAVRO_TRY_VOID(statement.bind(5, std::string_view(resolved.resolved_config_digest)));
    TAVRO_TRY_VOID(statement.bind(6, std::string_view(resolved.cache_mode)));
    TAVRO_TRY_VOID(statement.bind(7, std::string_view(resolved.cache_namespace)));
    TAVRO_TRY_VOID(statement.bind(8, std::string_view(resolved.output_dir)));
    TAVRO_TRY_VOID(statement.bind(9, std::string_view(config_text)));
    TAVRO_TRY_VOID(statement.bind(10, std::string_view(metadata_text)));
    TAVRO_TRY_VOID(statement.bind(11, std::string_view(record_text)));
    TAVRO_TRY_VOID(statement.bind(12, std::string_view(resolved.recorded_at)));
    TAVRO_TRY_VOID(statement.run());
  }
  auto limits = initial_run_limits_record(config, paths, env);
  auto statement = TAVRO_TRY(store.connection().prepare(
      "INSERT INTO run_limits (run_id, run_limits_id, max_total_rollouts, max_cost_usd, "
      "max_time_seconds, max_prompt_tokens, max_completion_tokens, max_total_tokens, "
      "hard_limit, stop_policy, metadata_json, record_json, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT (run_id, run_limits_id) DO UPDATE SET "
      "max_total_rollouts = excluded.max_total_rollouts, max_cost_usd = excluded.max_cost_usd, "
      "max_time_seconds = excluded.max_time_seconds, "
      "max_prompt_tokens = excluded.max_prompt_tokens, "
      "max_completion_tokens = excluded.max_completion_tokens, "
      "max_total_tokens = excluded.max_total_tokens, hard_limit = excluded.hard_limit, "
      "stop_policy = excluded.stop_policy, metadata_json = excluded.metadata_json, "
      "record_json = excluded.record_json, updated_at = excluded.updated_at"));
  std::string metadata_text = tavro_optimizer_platform::write_canonical(Json(limits.metadata));
  std::string record_text =
      tavro_optimizer_platform::write_canonical(tavro_optimizer_platform::record::to_json(limits));
  TAVRO_TRY_VOID(statement.bind(1, std::string_view(limits.run_id)));
  TAVRO_TRY_VOID(statement.bind(2, std::string_view(limits.run_limits_id)));
  TAVRO_TRY_VOID(bind_optional(statement, 3, limits.max_total_rollouts));
  if (limits.max_cost_usd) {
    TAVRO_TRY_VOID(statement.bind(4, *limits.max_cost_usd));
  } else {
    TAVRO_TRY_VOID(statement.bind_null(4));
  }
  TAVRO_TRY_VOID(bind_optional(statement, 5, limits.max_time_seconds));
  TAVRO_TRY_VOID(bind_optional(statement, 6, limits.max_prompt_tokens));
  TAVRO_TRY_VOID(bind_optional(statement, 7, limits.max_completion_tokens));
  TAVRO_TRY_VOID(bind_optional(statement, 8, limits.max_total_tokens));
  TAVRO_TRY_VOID(statement.bind(9, static_cast<std::int64_t>(limits.hard_limit ? 1 : 0)));
  TAVRO_TRY_VOID(statement.bind(10, std::string_view(limits.stop_policy)));
  TAVRO_TRY_VOID(statement.bind(11, std::string_view(metadata_text)));
  TAVRO_TRY_VOID(statement.bind(12, std::string_view(record_text)));
  TAVRO_TRY_VOID(statement.bind(13, std::string_view(limits.updated_at)));
  return statement.run();
}

namespace {

namespace ws = tavro_optimizer_platform::workspace;
namespace sm = tavro_optimizer_platform::state_machine;

// Stores accepted run transitions in the workspace's state history. Stand-in for the workspace
// store's own transition writer.
class WorkspaceTransitionWriter final : public tavro_optimizer_platform::RunTransitionStore {
 public:
  explicit WorkspaceTransitionWriter(ws::WorkspaceStore& store) : store_(store) {}
  Result<void> record_optimizer_transition(const sm::OptimizerTransition& transition,
                                           std::uint64_t sequence_number) override {
    auto statement = TAVRO_TRY(store_.connection().prepare(
        "INSERT OR REPLACE INTO optimizer_state_history (run_id, sequence_number, from_state, "
        "to_state, trigger, message, transition_at, details_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    std::string details = tavro_optimizer_platform::write_canonical(Json(transition.details));
    TAVRO_TRY_VOID(statement.bind(1, std::string_view(transition.run_id)));
    TAVRO_TRY_VOID(statement.bind(2, static_cast<std::int64_t>(sequence_number)));
    TAVRO_TRY_VOID(statement.bind(3, sm::as_str(transition.from)));
    TAVRO_TRY_VOID(statement.bind(4, sm::as_str(transition.to)));
    TAVRO_TRY_VOID(statement.bind(5, sm::as_str(transition.trigger)));
    TAVRO_TRY_VOID(statement.bind(6, std::string_view(transition.message)));
    TAVRO_TRY_VOID(statement.bind(7, std::string_view(transition.at)));
    TAVRO_TRY_VOID(statement.bind(8, std::string_view(details)));
    return statement.run();
  }

 private:
  ws::WorkspaceStore& store_;
};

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
  // The soft limit refuses new runs; a run already under way is stopped by the hard limit at
  // its writes, not by reopening.
  std::error_code exists_error;
  if (!std::filesystem::exists(paths.workspace_db_path, exists_error)) {
    TAVRO_TRY_VOID(disk_budget.require_below_soft());
  }
  TAVRO_TRY_VOID(paths.create());
  auto transition_log =
      TAVRO_TRY(tavro_optimizer_platform::fsm::TransitionLog::open(paths.run_dir, env));

  std::filesystem::path cache_path =
      config.cache.path ? *config.cache.path : paths.run_dir / "request_cache.sqlite";
  std::string cache_namespace =
      tavro_optimizer_platform::registry::resolved_cache_namespace(config);
  const auto cache_mode = config.cache.mode;
  const std::string cache_mode_name(tavro_optimizer_platform::cache_mode_text(cache_mode));

  auto store = TAVRO_TRY(ws::WorkspaceStore::open(paths.workspace_db_path));
  TAVRO_TRY_VOID(write_gepa_run_row(store, paths, config, cache_mode_name, cache_namespace, env));
  TAVRO_TRY_VOID(record_initial_platform_snapshots(store, config, cache_mode_name, cache_namespace,
                                                   paths, env));
  auto checkpoint = TAVRO_TRY(store.latest_checkpoint(run_id, "gepa_cursor"));
  const bool has_history =
      TAVRO_TRY(store.count_where("optimizer_state_history", run_id)) > 0;

  tavro_optimizer_platform::registry::RunRegistry registry(paths.run_registry_path);
  TAVRO_TRY(registry.append(
      tavro_optimizer_platform::registry::RunRegistryEntry::started(paths, config, cache_mode,
                                                                    cache_namespace, env)));
  TAVRO_TRY_VOID(append_global_gepa_run_index(paths, config, options.owning_service_url, env));

  // A run that already has a history keeps its feeds, even before its first checkpoint.
  const bool resume = checkpoint.has_value() || has_history || options.has_cancellation_source;
  auto writer = TAVRO_TRY(tavro_optimizer_platform::EventWriter::open(
      paths.event_feed_path, resume, "unknown", tavro_optimizer_platform::OptimizerAlgorithm::Gepa,
      env));
  writer.set_run_id(run_id);
  auto events = std::move(writer).with_disk_budget(std::move(disk_budget));

  sm::OptimizerStateMachine machine(run_id);
  if (has_history) {
    // The machine continues from the state the run reached; a cursor's history replaces it
    // again at restore.
    machine.restore_history(TAVRO_TRY(stored_state_history(store, run_id)));
  } else {
    WorkspaceTransitionWriter transitions(store);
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

  auto cache = TAVRO_TRY(tavro_optimizer_platform::RequestCache::open_with_max_bytes(
      cache_path, cache_mode, kGepaRequestCacheMaxBytes, env));

  return GepaRunContext{.config = std::move(config),
                        .artifact_paths = std::move(paths),
                        .transition_log = std::move(transition_log),
                        .workspace = std::move(store),
                        .run_registry = std::move(registry),
                        .events = std::move(events),
                        .state_machine = std::move(machine),
                        .request_cache = std::move(cache),
                        .cache_namespace = std::move(cache_namespace),
                        .cache_mode = cache_mode,
                        .train_rows = {},
                        .minibatch_rows = {},
                        .reflection_rows = {},
                        .heldout_rows = {},
                        .rollout_task_id = std::nullopt,
                        .last_limit_projection_at = std::nullopt,
                        .last_limit_projection_sequence = 0};
}

}  // namespace tavro_gepa
