#include "tavro_optimizer_platform/workspace/read_models/rendered_state.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using state_machine::OptimizerTransition;

Json counts_object(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

const Json* detail(const OptimizerTransition& t, std::string_view key) {
  auto found = t.details.find(std::string(key));
  return found == t.details.end() ? nullptr : &found->second;
}

Result<std::optional<std::string>> stored_best_candidate(WorkspaceStore& store,
                                                         std::string_view run_id) {
  auto row = TAVRO_TRY(store.connection().prepare(
      "SELECT best_candidate_id FROM optimization_runs WHERE run_id = ?1"));
  TAVRO_TRY_VOID(row.bind(1, run_id));
  if (!TAVRO_TRY(row.step()) || row.column_type(0) == SqliteType::Null)
    return std::optional<std::string>();
  std::string id(TAVRO_TRY(row.column_text(0)));
  if (is_blank(id)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

Result<std::optional<std::string>> best_trained_candidate(WorkspaceStore& store,
                                                          std::string_view run_id) {
  auto row = TAVRO_TRY(store.connection().prepare(
      "SELECT candidate_id FROM candidates WHERE run_id = ?1 AND train_reward IS NOT NULL "
      "ORDER BY train_reward DESC, updated_at DESC, candidate_id DESC LIMIT 1"));
  TAVRO_TRY_VOID(row.bind(1, run_id));
  if (!TAVRO_TRY(row.step())) return std::optional<std::string>();
  return std::optional<std::string>(TAVRO_TRY(row.column_text(0)));
}

// The transition's own choice, else the run's recorded best, else the best trained candidate.
// Both stored reads run whatever the transition says, so their errors always surface.
Result<std::optional<std::string>> best_candidate(WorkspaceStore& store,
                                                  const OptimizerTransition& t) {
  auto stored = TAVRO_TRY(stored_best_candidate(store, t.run_id));
  auto trained = TAVRO_TRY(best_trained_candidate(store, t.run_id));
  if (const Json* given = detail(t, "best_candidate_id"); given != nullptr && given->is_string())
    return std::optional<std::string>(given->get<std::string>());
  return stored ? stored : trained;
}

Result<std::uint64_t> frontier_size(WorkspaceStore& store, std::string_view run_id) {
  const auto cells = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM frontier_cells WHERE run_id = ?1 AND status != 'removed'", run_id));
  if (cells > 0) return cells;
  return store.count_run_query(
      "SELECT COUNT(*) FROM candidates WHERE run_id = ?1 AND train_reward IS NOT NULL", run_id);
}

Result<Json> queue_counts(WorkspaceStore& store, std::string_view run_id) {
  Json out = Json::object();
  auto put = [&](const char* group, const char* name,
                 const std::map<std::string, std::uint64_t>& counts) {
    out[group][name] = counts_object(counts);
  };
  put("optimizer_jobs", "by_status",
      TAVRO_TRY(store.group_counts(
          "SELECT status, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY status",
          run_id)));
  put("optimizer_jobs", "by_kind",
      TAVRO_TRY(store.group_counts(
          "SELECT kind, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY kind", run_id)));
  put("optimizer_jobs", "by_lease",
      TAVRO_TRY(store.group_counts(
          "SELECT CASE WHEN status IN ('completed', 'failed', 'cancelled', 'expired') "
          "THEN 'terminal' WHEN lease_id IS NULL THEN 'unleased' "
          "WHEN lease_expires_at IS NOT NULL AND lease_expires_at <= datetime('now') "
          "THEN 'lease_expired' ELSE 'lease_active' END AS lease_state, COUNT(*) "
          "FROM optimizer_jobs WHERE run_id = ?1 GROUP BY lease_state",
          run_id)));
  put("rollout_jobs", "by_status",
      TAVRO_TRY(store.group_counts(
          "SELECT status, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY status",
          run_id)));
  put("rollout_jobs", "by_stage",
      TAVRO_TRY(store.group_counts("SELECT evaluation_stage, COUNT(*) FROM rollout_jobs "
                                   "WHERE run_id = ?1 GROUP BY evaluation_stage",
                                   run_id)));
  put("runtime_effects", "by_status",
      TAVRO_TRY(store.group_counts(
          "SELECT status, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY status",
          run_id)));
  put("runtime_effects", "by_lane",
      TAVRO_TRY(store.group_counts(
          "SELECT lane, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY lane", run_id)));
  put("runtime_effects", "failures_by_class",
      TAVRO_TRY(store.group_counts(
          "SELECT failure_class, COUNT(*) FROM runtime_effects WHERE run_id = ?1 "
          "AND failure_class IS NOT NULL GROUP BY failure_class",
          run_id)));
  put("runtime_effects", "admissions_by_status",
      TAVRO_TRY(store.group_counts("SELECT status, COUNT(*) FROM runtime_effect_admissions "
                                   "WHERE run_id = ?1 GROUP BY status",
                                   run_id)));
  put("budget_reservations", "by_status",
      TAVRO_TRY(store.group_counts(
          "SELECT status, COUNT(*) FROM budget_reservations WHERE run_id = ?1 GROUP BY status",
          run_id)));
  return out;
}

Result<RunLimitsRecord> required_run_limits(WorkspaceStore& store, std::string_view run_id) {
  auto row = TAVRO_TRY(store.connection().prepare(
      "SELECT record_json FROM run_limits WHERE run_id = ?1 "
      "ORDER BY updated_at DESC, run_limits_id DESC LIMIT 1"));
  TAVRO_TRY_VOID(row.bind(1, run_id));
  if (!TAVRO_TRY(row.step()))
    return fail(OptimizerError::Invariant{fmt::format(
        "run_id={} has no run_limits record before runtime effect admission", run_id)});
  return record::from_json_text<RunLimitsRecord>(TAVRO_TRY(row.column_text(0)));
}

Result<Json> budget_status(WorkspaceStore& store, std::string_view run_id, const Env& env) {
  const RunLimitsRecord limits = TAVRO_TRY(required_run_limits(store, run_id));
  const auto snapshot = TAVRO_TRY(budget_ledger_snapshot(store.connection(), limits, env));
  return record::to_json(snapshot);
}

Result<Json> evidence_counts(WorkspaceStore& store, std::string_view run_id) {
  Json out = Json::object();
  for (const char* table : {"artifact_refs", "trace_annotations", "evidence_frames",
                            "verifier_jobs", "subagent_invocations", "invariant_violations",
                            "manifests"})
    out[table] = TAVRO_TRY(store.count_where(table, run_id));
  return out;
}

}  // namespace

std::string_view rendered_block_status(std::string_view state, std::uint64_t active_effects,
                                       std::uint64_t active_jobs) {
  if (state == "completed" || state == "cancelled" || state == "failed") return "none";
  if (state == "paused") return "operator_pause";
  if (active_jobs > 0) return "waiting_for_jobs";
  if (active_effects > 0) return "waiting_for_effects";
  return "none";
}

std::optional<std::string_view> rendered_terminal_status(std::string_view state) {
  if (state == "completed") return "success";
  if (state == "failed") return "failed";
  if (state == "cancelled") return "cancelled";
  return std::nullopt;
}

Result<runtime_records::RenderedOptimizerStateRecord> rendered_optimizer_state_for_transition(
    WorkspaceStore& store, std::uint64_t sequence_number, const OptimizerTransition& t,
    const Env& env) {
  const std::string_view run_id = t.run_id;
  const auto active_effects = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND status NOT IN "
      "('completed', 'failed', 'cancelled', 'canceled', 'expired', 'rejected')",
      run_id));
  const auto active_optimizer_jobs = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 AND status NOT IN "
      "('completed', 'failed', 'cancelled', 'expired')",
      run_id));
  const auto active_rollout_jobs = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM rollout_jobs WHERE run_id = ?1 AND status NOT IN "
      "('completed', 'failed', 'cancelled', 'expired')",
      run_id));
  const std::uint64_t active_jobs = saturating_add(active_optimizer_jobs, active_rollout_jobs);
  auto best = TAVRO_TRY(best_candidate(store, t));
  const auto frontier = TAVRO_TRY(frontier_size(store, run_id));
  Json queues = TAVRO_TRY(queue_counts(store, run_id));
  queues["active_effect_count"] = active_effects;
  queues["active_job_count"] = active_jobs;
  Json budget = TAVRO_TRY(budget_status(store, run_id, env));
  Json evidence = TAVRO_TRY(evidence_counts(store, run_id));

  const std::string_view state = state_machine::as_str(t.to);
  std::optional<std::string> terminal;
  if (auto status = rendered_terminal_status(state)) terminal = std::string(*status);
  std::optional<std::string> generation_phase;
  if (const Json* generation = detail(t, "generation"))
    generation_phase = "generation_" + write_canonical(*generation);
  std::optional<std::string> candidate_phase;
  if (const Json* stage = detail(t, "stage"); stage != nullptr && stage->is_string())
    candidate_phase = stage->get<std::string>();

  return runtime_records::RenderedOptimizerStateRecord::from_input(
      {.run_id = run_id,
       .run_phase = state,
       .block_status = rendered_block_status(state, active_effects, active_jobs),
       .generation_phase = std::move(generation_phase),
       .candidate_phase = std::move(candidate_phase),
       .terminal_status = std::move(terminal),
       .best_candidate_id = std::move(best),
       .sequence_number = sequence_number,
       .frontier_size = frontier,
       .active_effect_count = active_effects,
       .active_job_count = active_jobs,
       .queue_counts = std::move(queues),
       .budget_status = std::move(budget),
       .evidence_status = std::move(evidence),
       .details = Json{{"transition", state_machine::transition_to_json(t)},
                       {"trigger", state_machine::as_str(t.trigger)},
                       {"message", t.message}}},
      env);
}

}  // namespace tavro_optimizer_platform::workspace
