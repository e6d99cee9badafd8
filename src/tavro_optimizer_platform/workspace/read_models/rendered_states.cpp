#include "tavro_optimizer_platform/workspace/read_models/rendered_states.hpp"

#include <map>
#include <string>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

Json breakdown_json(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

}  // namespace

std::string_view rendered_block_status(std::string_view run_state, std::uint64_t active_effects,
                                       std::uint64_t active_jobs) {
  if (run_state == "completed" || run_state == "cancelled" || run_state == "failed") return "none";
  if (run_state == "paused") return "operator_pause";
  if (active_jobs > 0) return "waiting_for_jobs";
  if (active_effects > 0) return "waiting_for_effects";
  return "none";
}

std::optional<std::string_view> rendered_terminal_status(std::string_view run_state) {
  if (run_state == "completed") return "success";
  if (run_state == "failed") return "failed";
  if (run_state == "cancelled") return "cancelled";
  return std::nullopt;
}

Result<RenderedActiveCounts> rendered_active_counts(WorkspaceStore& store,
                                                    std::string_view run_id) {
  RenderedActiveCounts out;
  out.effects = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND status NOT IN ('completed', "
      "'failed', 'cancelled', 'canceled', 'expired', 'rejected')",
      run_id));
  const std::uint64_t optimizer_jobs = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 AND status NOT IN ('completed', "
      "'failed', 'cancelled', 'expired')",
      run_id));
  const std::uint64_t rollout_jobs = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM rollout_jobs WHERE run_id = ?1 AND status NOT IN ('completed', "
      "'failed', 'cancelled', 'expired')",
      run_id));
  out.jobs = saturating_add(optimizer_jobs, rollout_jobs);
  return out;
}

Result<std::optional<std::string>> rendered_best_candidate_id(WorkspaceStore& store,
                                                              std::string_view run_id,
                                                              const JsonObject& details) {
  std::optional<std::string> stored;
  {
    auto select = TAVRO_TRY(store.connection().prepare(
        "SELECT best_candidate_id FROM optimization_runs WHERE run_id = ?1"));
    TAVRO_TRY_VOID(select.bind(1, run_id));
    if (TAVRO_TRY(select.step())) stored = TAVRO_TRY(stored_rows::optional_text(select, 0));
  }
  std::optional<std::string> best_scored;
  {
    auto select = TAVRO_TRY(store.connection().prepare(
        "SELECT candidate_id FROM candidates WHERE run_id = ?1 AND train_reward IS NOT NULL "
        "ORDER BY train_reward DESC, updated_at DESC, candidate_id DESC LIMIT 1"));
    TAVRO_TRY_VOID(select.bind(1, run_id));
    if (TAVRO_TRY(select.step())) best_scored = std::string(TAVRO_TRY(select.column_text(0)));
  }
  if (auto it = details.find("best_candidate_id"); it != details.end() && it->second.is_string())
    return std::optional<std::string>(it->second.get<std::string>());
  if (stored && !is_blank(*stored)) return stored;
  return best_scored;
}

Result<std::uint64_t> frontier_size(WorkspaceStore& store, std::string_view run_id) {
  const std::uint64_t cells = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM frontier_cells WHERE run_id = ?1 AND status != 'removed'", run_id));
  if (cells > 0) return cells;
  return store.count_run_query(
      "SELECT COUNT(*) FROM candidates WHERE run_id = ?1 AND train_reward IS NOT NULL", run_id);
}

Result<Json> rendered_queue_counts(WorkspaceStore& store, std::string_view run_id,
                                   const RenderedActiveCounts& active) {
  auto grouped = [&](FixedSql sql) -> Result<Json> {
    return breakdown_json(TAVRO_TRY(store.group_counts(sql, run_id)));
  };
  Json out = Json::object();
  Json& jobs = out["optimizer_jobs"] = Json::object();
  jobs["by_status"] = TAVRO_TRY(
      grouped("SELECT status, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY status"));
  jobs["by_kind"] = TAVRO_TRY(
      grouped("SELECT kind, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY kind"));
  jobs["by_lease"] = TAVRO_TRY(grouped(
      "SELECT CASE WHEN status IN ('completed', 'failed', 'cancelled', 'expired') THEN 'terminal' "
      "WHEN lease_id IS NULL THEN 'unleased' WHEN lease_expires_at IS NOT NULL AND "
      "lease_expires_at <= datetime('now') THEN 'lease_expired' ELSE 'lease_active' END AS "
      "lease_state, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY lease_state"));
  Json& rollouts = out["rollout_jobs"] = Json::object();
  rollouts["by_status"] = TAVRO_TRY(
      grouped("SELECT status, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY status"));
  rollouts["by_stage"] = TAVRO_TRY(grouped(
      "SELECT evaluation_stage, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY "
      "evaluation_stage"));
  Json& effects = out["runtime_effects"] = Json::object();
  effects["by_status"] = TAVRO_TRY(
      grouped("SELECT status, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY status"));
  effects["by_lane"] = TAVRO_TRY(
      grouped("SELECT lane, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY lane"));
  effects["failures_by_class"] = TAVRO_TRY(grouped(
      "SELECT failure_class, COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND failure_class "
      "IS NOT NULL GROUP BY failure_class"));
  effects["admissions_by_status"] = TAVRO_TRY(grouped(
      "SELECT status, COUNT(*) FROM runtime_effect_admissions WHERE run_id = ?1 GROUP BY status"));
  Json& reservations = out["budget_reservations"] = Json::object();
  reservations["by_status"] = TAVRO_TRY(grouped(
      "SELECT status, COUNT(*) FROM budget_reservations WHERE run_id = ?1 GROUP BY status"));
  out["active_effect_count"] = active.effects;
  out["active_job_count"] = active.jobs;
  return out;
}

Result<Json> rendered_evidence_status(WorkspaceStore& store, std::string_view run_id) {
  Json out = Json::object();
  for (std::string_view table : {"artifact_refs", "trace_annotations", "evidence_frames",
                                 "verifier_jobs", "subagent_invocations", "invariant_violations",
                                 "manifests"})
    out[std::string(table)] = TAVRO_TRY(store.count_where(table, run_id));
  return out;
}

Result<Json> rendered_budget_status(WorkspaceStore& store, std::string_view run_id,
                                    const Env& env) {
  const BudgetLedgerSnapshot snapshot = TAVRO_TRY(budget_ledger_snapshot(store, run_id, env));
  return record::to_json(snapshot);
}

Result<std::optional<RenderedOptimizerStateRecord>> latest_rendered_state(
    WorkspaceStore& store, std::string_view run_id) {
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT record_json, run_id, rendered_state_id FROM rendered_optimizer_states "
      "WHERE run_id = ?1 ORDER BY sequence_number DESC LIMIT 1"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  if (!TAVRO_TRY(select.step())) return std::optional<RenderedOptimizerStateRecord>();
  return std::optional<RenderedOptimizerStateRecord>(TAVRO_TRY(stored_rows::decode_row(
      select, "rendered_optimizer_states", {"run_id", "rendered_state_id"},
      [](std::string_view text) { return RenderedOptimizerStateRecord::deserialize(text); })));
}

}  // namespace tavro_optimizer_platform::workspace
