#include "tavro_gepa/proposer_workspace/metadata.hpp"

#include <limits>

#include "tavro_gepa/proposer_workspace/contract.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using namespace workspace_json;

namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr int kMaxDepth = 128;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t non_negative(const Json* value) {
  return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// Secret-like keys masked and URL credentials dropped, at any depth (bounded).
Json scrub(const Json& value, int depth) {
  if (depth > kMaxDepth) return std::string(kRedacted);
  if (value.is_string()) return without_url_user_info(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(scrub(element, depth + 1));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items())
      out[key] = platform::is_secret_like_key(key) ? Json(std::string(kRedacted))
                                                   : scrub(member, depth + 1);
    return out;
  }
  return value;
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(without_url_user_info(*value)) : Json(nullptr);
}

std::string workspace_root(const fs::path& workspace) {
  if (auto parent = parent_of(workspace))
    if (auto grandparent = parent_of(*parent)) return grandparent->string();
  return workspace.string();
}

Json task_pool_counts(const Json& pools) {
  Json out = Json::object();
  if (!pools.is_object()) return out;
  for (const auto& [name, pool] : pools.items()) {
    if (name == "pareto" || name == "heldout" || name == "schema_version") continue;
    std::uint64_t count = 0;
    if (const Json* rows = member(pool, "row_count"); rows && rows->is_number_unsigned())
      count = rows->get<std::uint64_t>();
    else if (const Json* list = member(pool, "rows"); list && list->is_array())
      count = list->size();
    out[name] = count;
  }
  return out;
}

}  // namespace

std::string without_url_user_info(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out.append(text.substr(start + at + 1));
  return out;
}

Json proposer_metadata_read_model(const CodexProposerInput& input, std::uint64_t rollout_row_count,
                                  const Json& examples, const Json& failure_summary) {
  return proposer_metadata_read_model(input, rollout_row_count, ExampleRows(examples),
                                      failure_summary);
}

Json proposer_metadata_read_model(const CodexProposerInput& input, std::uint64_t rollout_row_count,
                                  const ExampleRows& examples, const Json& failure_summary) {
  const auto& config = input.config;
  const auto& gepa = config.gepa;
  const auto& policy = config.policy;
  const auto& proposer = config.proposer;
  const std::string root = workspace_root(input.workspace_dir);

  Json top_failures = Json::array();
  if (const Json* confusions = member(failure_summary, "label_confusions");
      confusions && confusions->is_array())
    for (std::size_t i = 0; i < confusions->size() && i < 5; ++i)
      top_failures.push_back((*confusions)[i]);

  std::uint64_t total = gepa.max_total_rollouts;
  if (gepa.max_train_rollouts)
    total = saturating_add(*gepa.max_train_rollouts,
                           gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts));
  else if (gepa.max_heldout_rollouts)
    total = saturating_add(gepa.max_total_rollouts, *gepa.max_heldout_rollouts);

  const auto task_info = input.program.metadata.find("task_info");
  const Json literal_policy = proposer_literal_policy_json(input.program);

  return Json{
      {"schema_version", "gepa_proposer_metadata.v1"},
      {"run_id", config.run.run_id},
      {"generation", input.generation},
      {"workspace_dir", input.workspace_dir.string()},
      {"workspace_root", root},
      {"run_artifact_dir", root},
      {"parent_candidate_id", input.parent_candidate_id},
      {"candidate_count", input.candidates.size()},
      {"rollout_row_count", rollout_row_count},
      {"proposer_example_count", examples.size()},
      {"loss_count", non_negative(member(failure_summary, "loss_count"))},
      {"win_count", non_negative(member(failure_summary, "win_count"))},
      {"top_failures", std::move(top_failures)},
      {"task_info", task_info == input.program.metadata.end() ? Json(nullptr) : task_info->second},
      {"task_output_space_kind", literal_policy.at("task_output_space_kind")},
      {"literal_training_target_policy", literal_training_target_policy(input.program)},
      {"literal_example_policy", literal_policy},
      {"target_modules", Json(config.candidate.target_modules)},
      {"mutable_levers", Json(input.program.mutable_field_ids())},
      {"proposal_count", gepa.proposals_per_generation},
      {"proposals_per_generation", gepa.proposals_per_generation},
      {"minibatch_size", gepa.minibatch_size},
      {"policy",
       {{"provider", policy.provider},
        {"model", policy.model},
        {"api_family", policy.api_family},
        {"base_url", optional_text(policy.base_url)},
        {"inference_url", optional_text(policy.inference_url)},
        {"max_tokens", policy.max_tokens ? Json(*policy.max_tokens) : Json(nullptr)},
        {"disable_reasoning", policy.disable_reasoning},
        {"tool_call_style", policy.tool_call_style},
        {"proxy_mode", policy.proxy_mode},
        {"credential_mode", policy.credential_mode},
        {"config", scrub(Json(policy.config), 0)}}},
      {"proposer",
       {{"backend", proposer.backend},
        {"model", proposer.model ? *proposer.model : std::string("gpt-5.4-mini")},
        {"timeout_seconds", proposer.timeout_seconds},
        {"sandbox_mode", proposer.sandbox_mode ? Json(*proposer.sandbox_mode) : Json(nullptr)},
        {"approval_policy",
         proposer.approval_policy ? Json(*proposer.approval_policy) : Json(nullptr)}}},
      {"budgets",
       {{"max_total_rollouts", total},
        {"max_train_rollouts", gepa.max_train_rollouts.value_or(gepa.max_total_rollouts)},
        {"max_cost_usd", platform::finite_or_null(gepa.max_cost_usd)}}},
      {"task_pool_counts", task_pool_counts(input.task_pool_rows)},
      {"read_first",
       Json::array({"state/proposer_metadata.json", "state/task_info.json",
                    "state/proposer_failure_summary.json", "state/proposer_repair_hints.json",
                    "state/proposer_examples.json", "state/parent_payload.json",
                    "state/reflective_frames.json", "state/reflector_input.json"})}};
}

Json parent_candidate_read_model(const CandidateRecord& parent) {
  return Json{{"candidate_id", parent.candidate_id},
              {"parent_id", parent.parent_id ? Json(*parent.parent_id) : Json(nullptr)},
              {"source", parent.source},
              {"status", parent.status},
              {"payload", parent.payload.to_value()}};
}

}  // namespace tavro_gepa
