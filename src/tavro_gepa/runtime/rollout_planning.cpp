#include "tavro_gepa/runtime/rollout_planning.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;

Json expected_prompt(std::string_view module_id, const std::string& text) {
  std::string source = "candidate.";
  source.append(module_id);
  return Json{{"sha256", platform::sha256_text(text)},
              {"bytes", text.size()},
              {"source", std::move(source)},
              {"must_reach", "policy_llm_system_message"}};
}

// Identity of the evaluation each candidate's rows belong to, in batch order.
Json batch_evaluations(std::span<const RolloutBatchCandidate> batch) {
  Json evaluations = Json::array();
  for (const RolloutBatchCandidate& entry : batch)
    evaluations.push_back(Json{{"candidate_id", entry.candidate.candidate_id},
                               {"stage", entry.stage},
                               {"generation", entry.generation},
                               {"proposal_index", entry.proposal_index}});
  return evaluations;
}

std::string joined(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back(separator);
    out.append(part);
  }
  return out;
}

}  // namespace

std::string deterministic_child_rollout_id(std::string_view run_id, std::string_view candidate_id,
                                           std::string_view stage, std::string_view example_id) {
  std::string material;
  material.reserve(run_id.size() + candidate_id.size() + stage.size() + example_id.size() + 3);
  material.append(run_id).push_back('\0');
  material.append(candidate_id).push_back('\0');
  material.append(stage).push_back('\0');
  material.append(example_id);
  std::string id = "gepa_";
  id.append(platform::sha256_text(material).substr(0, 24));
  return id;
}

std::string rollout_submission_mode_for_request(std::string_view mode) {
  std::string normalized = platform::trim_lower(mode);
  return normalized.empty() ? std::string("sync") : normalized;
}

Json prompt_assertions_for_candidate(const platform::PromptCandidatePayload& payload,
                                     const platform::TavroOptimizerConfig& config) {
  Json expected = Json::object();
  for (const std::string& module_id : config.candidate.target_modules) {
    auto it = payload.fields.find(module_id);
    if (it == payload.fields.end() || expected.contains(module_id)) continue;
    expected[module_id] = expected_prompt(module_id, it->second);
  }
  const bool required = !expected.empty();
  return Json{{"schema_version", kPromptAssertionsSchemaVersion},
              {"required", required},
              {"proxy_mode", config.policy.proxy_mode},
              {"expected_candidate_prompts", std::move(expected)}};
}

Json prompt_assertions_for_candidate(const platform::PromptCandidatePayload& payload,
                                     const GepaRunContext& context) {
  return prompt_assertions_for_candidate(payload, context.config);
}

std::int64_t rollout_row_seed(const Json& row) {
  if (!row.is_object()) return 0;
  auto it = row.find("seed");
  if (it == row.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

Json rollout_policy_value(const platform::TavroOptimizerConfig& config) {
  return config.policy.enabled ? config.policy.serialize() : Json();
}

Json rollout_request_body(const platform::TavroOptimizerConfig& config,
                          const RolloutRequestParts& parts) {
  const platform::CandidateOverlay overlay{.candidate = parts.candidate.payload, .metadata = {}};
  return Json{
      {"rollout_id", parts.child_rollout_id},
      {"submission_mode", rollout_submission_mode_for_request(config.gepa.rollout_submission_mode)},
      {"task_id", parts.rollout_task_id},
      {"candidate", parts.candidate.payload.to_value()},
      {"candidate_overlay", platform::record::to_json(overlay)},
      {"prompt_assertions", parts.prompt_assertions},
      {"policy", rollout_policy_value(config)},
      {"task", parts.row},
      {"metadata", parts.metadata},
  };
}

Result<RolloutBatchDraft> build_rollout_batch_draft(const platform::TavroOptimizerConfig& config,
                                                    std::string_view run_id,
                                                    std::string_view request_cache_namespace,
                                                    std::string_view rollout_task_id,
                                                    std::span<const RolloutBatchCandidate> batch) {
  RolloutBatchDraft draft;
  draft.cache_namespace = std::string(request_cache_namespace);
  draft.cache_namespace.append(kRolloutCacheNamespaceSuffix);

  std::set<std::string> stages;
  std::size_t longest = 0;
  // Each candidate's prompt is hashed once per batch, however many rows it has.
  std::map<std::string, Json> assertions;
  for (const RolloutBatchCandidate& entry : batch) {
    const std::string& id = entry.candidate.candidate_id;
    if (std::find(draft.candidate_ids.begin(), draft.candidate_ids.end(), id) ==
        draft.candidate_ids.end())
      draft.candidate_ids.push_back(id);
    stages.insert(entry.stage);
    longest = std::max(longest, entry.rows.size());
    if (!assertions.contains(id))
      assertions.emplace(id, prompt_assertions_for_candidate(entry.candidate.payload, config));
  }
  draft.stages.assign(stages.begin(), stages.end());

  Json requests = Json::array();
  Json example_refs = Json::array();
  for (std::size_t position = 0; position < longest; ++position) {
    for (const RolloutBatchCandidate& entry : batch) {
      if (position >= entry.rows.size()) continue;
      const Json& row = entry.rows[position];
      const std::string& candidate_id = entry.candidate.candidate_id;
      std::string example_id = TAVRO_TRY(platform::task_identity(row));
      const std::string child_id =
          deterministic_child_rollout_id(run_id, candidate_id, entry.stage, example_id);
      Json request = rollout_request_body(
          config, {.child_rollout_id = child_id,
                   .rollout_task_id = rollout_task_id,
                   .candidate = entry.candidate,
                   .row = row,
                   .prompt_assertions = assertions.at(candidate_id),
                   .metadata = Json{{"candidate_id", candidate_id},
                                    {"seed", rollout_row_seed(row)},
                                    {"evaluation_arm", kPrimaryEvaluationArm}}});
      requests.push_back(request);
      example_refs.push_back(Json{{"candidate_id", candidate_id}, {"example_id", example_id}});
      draft.dispatch_items.push_back(Json{{"cache_metadata",
                                           Json{{"candidate_id", candidate_id},
                                                {"evaluation_stage", entry.stage},
                                                {"example_id", example_id},
                                                {"task_id", rollout_task_id}}},
                                          {"request", std::move(request)},
                                          {"candidate_id", candidate_id},
                                          {"stage", entry.stage},
                                          {"example_id", std::move(example_id)},
                                          {"task_id", rollout_task_id}});
    }
  }

  const std::uint64_t n = draft.dispatch_items.size();
  const Json cache_request = {{"stages", draft.stages},
                              {"candidate_ids", draft.candidate_ids},
                              {"rollout_batch", std::move(requests)}};
  draft.request_cache_key = platform::RequestCache::cache_key_with_profile(
      draft.cache_namespace, cache_request, kRolloutCacheProfile);
  draft.idempotency_key = platform::stable_json_hash(
      Json{{"request_cache_key", draft.request_cache_key},
           {"evaluations", batch_evaluations(batch)}});
  draft.subject_id = joined(draft.candidate_ids, ',');
  draft.subject_id.append(":").append(std::to_string(n)).append("rollouts");
  draft.effect_payload = Json{{"candidate_ids", draft.candidate_ids},
                              {"example_refs", std::move(example_refs)},
                              {"rollout_count", n},
                              {"stages", draft.stages},
                              {"task_id", rollout_task_id}};
  draft.effect_metadata = JsonObject{{"algorithm_id", Json(kGepaAlgorithmId)},
                                     {"candidate_ids", Json(draft.candidate_ids)},
                                     {"evaluation_stages", Json(draft.stages)},
                                     {"rollout_count", Json(n)},
                                     {"task_id", Json(rollout_task_id)}};
  draft.dispatch_payload = Json{{"schema_version", kRuntimeJobSchemaVersion},
                                {"dispatch_kind", "rollout_batch"},
                                {"cache_namespace", draft.cache_namespace},
                                {"cache_profile", kRolloutCacheProfile},
                                {"rollouts", draft.dispatch_items}};
  platform::RuntimeEffectBudgetEstimate unit;
  unit.max_cost_usd = config.gepa.rollout_estimated_cost_usd;
  unit.max_prompt_tokens = config.gepa.rollout_estimated_prompt_tokens;
  unit.max_completion_tokens = config.gepa.rollout_estimated_completion_tokens;
  unit.max_total_tokens = config.gepa.rollout_estimated_total_tokens;
  unit.max_wall_seconds = config.gepa.rollout_estimated_wall_seconds;
  draft.budget_estimate = platform::rollout_batch_estimate(unit, n);
  return draft;
}

}  // namespace tavro_gepa
