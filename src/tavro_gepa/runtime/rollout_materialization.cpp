/*
 * Rebuilds the request of a rollout and writes two workspace records for its outcome: a
 * materialization record, then an evaluation cache record. Both are built on the same program
 * identity and the same cache identity, and the second also takes the cache key of the first,
 * which fixes their order. The frame must have its final objective scores before it gets here,
 * because they are copied into the cache record.
 */
#include "tavro_gepa/runtime/rollout_materialization.hpp"

#include <algorithm>

#include "tavro_gepa/run/container_inputs.hpp"
#include "tavro_gepa/runtime/rollout_planning.hpp"
#include "tavro_optimizer_platform/records/levers.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::LeverKind;

// Lists the kinds that count as plain prompt text; a lever of a kind not named here makes the
// whole program count as a lever bundle below.
bool is_prompt_lever(LeverKind kind) {
  return kind == LeverKind::TextPrompt || kind == LeverKind::SystemPrompt ||
         kind == LeverKind::UserPrompt;
}

}  // namespace

Json rollout_materialization_request(const platform::TavroOptimizerConfig& config,
                                     std::string_view run_id, const GepaStepResources& resources,
                                     const CandidateRecord& candidate, const Json& row,
                                     std::string_view stage, std::string_view example_id) {
  // The id is derived from the run, candidate, stage and example, so building the request again
  // for the same four gives the same child id and not a new one.
  const std::string child_id =
      deterministic_child_rollout_id(run_id, candidate.candidate_id, stage, example_id);
  const Json assertions = prompt_assertions_for_candidate(candidate.payload, config);
  return rollout_request_body(config, {.child_rollout_id = child_id,
                                       .rollout_task_id = resources.rollout_task_id,
                                       .candidate = candidate,
                                       .row = row,
                                       .prompt_assertions = assertions,
                                       .metadata = Json{{"candidate_id", candidate.candidate_id},
                                                        {"task_id", row_task_id(row)},
                                                        {"evaluation_arm", kPrimaryEvaluationArm}}});
}

// Chooses between two identity forms that are built from the same four values, so the form is what
// sets them apart.
platform::RolloutMaterializationIdentity rollout_materialization_identity(
    const GepaStepResources& resources, const CandidateRecord& candidate) {
  const auto manifest = platform::LeverManifest::from_prompt_program(resources.prompt_program);
  // One lever that is not a prompt is enough: a system prompt plus one other kind gives the bundle
  // form. Prompts alone give the overlay form, and so does an empty manifest, since `any_of` is
  // false for an empty range.
  const bool has_bundle_lever = std::any_of(manifest.levers.begin(), manifest.levers.end(),
                                            [](const auto& lever) { return !is_prompt_lever(lever.kind); });
  const std::string& program_id = resources.prompt_program.program_id;
  const std::string& lever_version = candidate.lever_bundle.schema_version;
  const std::string& objective_set_hash = resources.objective_set.objective_set_hash;
  return has_bundle_lever
          ? platform::RolloutMaterializationIdentity::lever_bundle(
                kGepaAlgorithmId, program_id, lever_version, objective_set_hash)
          : platform::RolloutMaterializationIdentity::prompt_overlay(
                kGepaAlgorithmId, program_id, lever_version, objective_set_hash);
}

Result<void> record_rollout_materialization_from_outcome(
    GepaRunContext& context, const GepaStepResources& resources, const CandidateRecord& candidate,
    const Json& row, std::string_view stage, const Json& response_json,
    const std::optional<std::string>& response_rollout_id, const SensorFrame& frame,
    std::string_view cache_key, bool cache_hit) {
  const std::string task_id = row_task_id(row);
  // Unlike the task id above, this can fail, and it does so before anything is written. The id
  // goes into the request and both records.
  std::string example_id = TAVRO_TRY(platform::task_identity(row));
  Json request = rollout_materialization_request(context.config, context.run_id(), resources,
                                                 candidate, row, stage, example_id);
  // Taken from the frame and not from the raw response, so a score added for the selection
  // objective is included.
  Json objective_scores = Json::array();
  for (const auto& score : frame.objective_scores)
    objective_scores.push_back(platform::record::to_json(score));
  const auto identity = rollout_materialization_identity(resources, candidate);
  // Held in a local because it is needed twice: the cache identity reads it first, and the record
  // then takes it by move. Swapping those two steps would hash a moved-from value; the same goes
  // for `request`.
  Json candidate_value = candidate.payload.to_value();
  // Both records carry the hashes of one candidate, row and request: made once.
  const auto cache_identity = platform::EvaluationCacheIdentity::from_parts(
      candidate_value, row, request, example_id, identity);

  // The rollout's own status is kept here, because the record's status field below is the fixed
  // text "materialized" and says nothing about how the rollout ended.
  JsonObject metadata{{"cache_hit", Json(cache_hit)},
                      {"rollout_status", Json(frame.status)},
                      {"rollout_id", frame.rollout_id ? Json(*frame.rollout_id) : Json()}};
  const auto materialization = platform::MaterializationRecord::from_input(
      {
          .identity = identity,
          .candidate = std::move(candidate_value),
          .example = row,
          .request = std::move(request),
          .candidate_id = candidate.candidate_id,
          .example_id = example_id,
          .task_id = task_id,
          .split = frame.split,
          .evaluation_stage = std::string(stage),
          .status = "materialized",
          .platform_cache_key = std::string(cache_key),
          .metadata = std::move(metadata),
      },
      cache_identity);
  // Written first. If the cache record then fails, this one is already in the workspace while the
  // row is still unscored.
  TAVRO_TRY_VOID(platform::workspace::record_materialization(context.workspace, context.run_id(),
                                                             materialization));

  // The id in the response wins, and the frame's id is used only when the response has none; with
  // neither, the field stays empty.
  std::optional<std::string> source_rollout_id = response_rollout_id;
  if (!source_rollout_id) source_rollout_id = frame.rollout_id;
  std::optional<std::string> trace_ref;
  // The prefix names the kind of digest, so a digest of "ab12" is stored as "trace_sha256:ab12". A
  // frame without a digest leaves the reference unset.
  if (frame.trace_digest) trace_ref = "trace_sha256:" + frame.trace_digest->sha256;
  // Gets the key of the materialization record, which ties the two together. Missing side info is
  // stored as an empty object and not as null.
  const auto cache_record = platform::EvaluationCacheRecord::from_input(
      {
          .identity = identity,
          .example_id = example_id,
          .status = frame.status,
          .source_rollout_id = std::move(source_rollout_id),
          .trace_ref = std::move(trace_ref),
          .platform_cache_key = std::string(cache_key),
          .objective_scores = std::move(objective_scores),
          .actionable_side_info = frame.actionable_side_info.value_or(Json::object()),
          .usage = frame.usage,
          .reward = frame.reward,
          .cache_hit = cache_hit,
          .metadata = {},
      },
      cache_identity, materialization.cache_key);
  // The response is passed on as it was received, next to the record made from the frame.
  return platform::workspace::record_evaluation_cache(context.workspace, context.run_id(),
                                                      cache_record, response_json);
}

}  // namespace tavro_gepa
