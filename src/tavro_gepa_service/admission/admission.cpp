/*
 * Turns a POST body into a queued run, or answers from the request already stored under the same
 * idempotency key. The body is hashed and parsed first, then `create_run` works through a single
 * store that the queue, the configuration recording and the projection share. Checks of the
 * environment and URLs precede opening the database, and the configuration is settled before
 * anything is recorded. The run is recorded ahead of its submission to the queue, so a submission
 * that is not queued has to delete that record before it answers.
 */
#include "tavro_gepa_service/admission/admission.hpp"

#include <fmt/format.h>

#include <utility>

#include "tavro_gepa/generation/heldout_budget.hpp"
#include "tavro_gepa/proposer/chat_completions.hpp"
#include "tavro_gepa_service/admission/run_request_validation.hpp"
#include "tavro_gepa_service/read_api/config_projection.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::TavroOptimizerConfig;
using tavro_optimizer_platform::workspace::RunRequestQueue;
using tavro_optimizer_platform::workspace::SubmissionOutcome;
using tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus;
using tavro_optimizer_platform::workspace::WorkspaceStore;

namespace {

// An empty optional becomes an explicit JSON null, so its key stays in the object instead of
// disappearing.
template <typename T>
Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Shared by the early key lookup and the losing submission, so a client sees the same message
// whichever one detects the clash.
OptimizerError idempotency_conflict(const std::string& key) {
  return OptimizerError::config(
      fmt::format("idempotency_conflict: key {} was already used with a different body",
                  tavro_optimizer_platform::quoted_value(key)));
}

// Projects the stored request again rather than returning a saved copy of the first response.
Result<AdmissionResponse> replay(const AdmissionContext& context, WorkspaceStore& store,
                                 const WorkspaceRunRequestStatus& request) {
  return AdmissionResponse{200, TAVRO_TRY(context.project(store, request))};
}

// A submission that lost the race for its key leaves no run of its own behind: its run row
// (and, through the schema's cascade, its resolved configuration) goes.
Result<void> remove_unqueued_run(WorkspaceStore& store, const std::string& run_id) {
  auto statement =
      TAVRO_TRY(store.connection().prepare("DELETE FROM optimization_runs WHERE run_id = ?1"));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  return statement.run();
}

// The first failure is returned, so a bad provider is reported ahead of a bad task id. The pools
// come last because they are checked against the train and heldout ids.
Result<void> validate_request(const GepaServiceRunRequest& request) {
  TAVRO_TRY_VOID(validate_provider("policy.provider", request.policy.provider));
  TAVRO_TRY_VOID(validate_provider("proposer.provider", request.proposer.provider));
  TAVRO_TRY_VOID(validate_api_family("policy.api_family", request.policy.api_family));
  TAVRO_TRY_VOID(validate_api_family("proposer.api_family", request.proposer.api_family));
  TAVRO_TRY_VOID(validate_taskset(request.taskset.train_ids, request.taskset.heldout_ids));
  return validate_request_task_pools(request.task_pools, request.taskset.train_ids,
                                     request.taskset.heldout_ids);
}

// An explicit heldout budget below one pass over the heldout pool fails every run at its end.
Result<void> check_heldout_budget(const GepaServiceRunRequest& request,
                                  const TavroOptimizerConfig& config) {
  const auto& budgets = request.advanced.budgets;
  // Presence is tested, not the value: an explicit 0 still goes on to the check below, while a
  // missing block or cap passes.
  if (!budgets || !budgets->max_heldout_rollouts) return {};
  // The cap is judged on the mapped configuration, but the refusal is given the request's own
  // field path.
  if (auto refusal =
          tavro_gepa::heldout_cap_refusal(config, "advanced.budgets.max_heldout_rollouts"))
    return fail(OptimizerError::config(std::move(*refusal)));
  return {};
}

// `digest` is that of the resolved configuration, not of the request body; the body's digest is
// handed to the queue separately.
Json identity_of(const GepaServiceRunRequest& request,
                 const std::optional<std::string>& idempotency_key, const std::string& digest) {
  return Json{{"campaign_id", value_or_null(request.campaign_id)},
              {"container_url", request.container_url},
              {"correlation", request.correlation ? request.correlation->to_json() : Json(nullptr)},
              {"idempotency_key", value_or_null(idempotency_key)},
              {"manual_step", request.manual_step},
              {"resolved_config_digest", digest},
              {"supersedes_request_id", value_or_null(request.supersedes_request_id)},
              {"wire_contract", kWireContract}};
}

}  // namespace

Result<Json> project_admitted_run(WorkspaceStore& store, const WorkspaceRunRequestStatus& row) {
  RunRequestQueue queue(store);
  const TavroOptimizerConfig config = TAVRO_TRY(queue.run_request_config(row.request_id));
  Json terminal_cursor = nullptr;
  // The cursor stays null unless the stored result is an object holding this key.
  if (row.result.is_object())
    if (auto it = row.result.find("optimizer_terminal_cursor"); it != row.result.end())
      terminal_cursor = *it;
  return Json{
      {"run_id", row.run_id},
      {"status", project_request_status(row.status)},
      {"worker_id", value_or_null(row.worker_id)},
      {"lease_expires_at", value_or_null(row.lease_expires_at)},
      {"phase", nullptr},
      {"generation", 0},
      {"best_candidate_id", value_or_null(row.best_candidate_id)},
      {"candidate_count", 0},
      {"checkpoint_sequence", nullptr},
      {"config", project_run_config(config, row.manual_step)},
      {"correlation", config.run.correlation ? config.run.correlation->to_json() : Json(nullptr)},
      {"submitted_at", row.submitted_at},
      {"started_at", value_or_null(row.started_at)},
      {"finished_at", value_or_null(row.finished_at)},
      {"optimizer_terminal_cursor", std::move(terminal_cursor)},
      {"totals", {{"rollouts", 0}, {"generations", 0}}},
      {"limits", nullptr}};
}

// Works on raw bytes, not parsed JSON: `{"a":1}` and `{"a": 1}` get different digests, so
// resending a reformatted body under the same key is a conflict.
std::string request_body_digest(std::string_view body) {
  return tavro_optimizer_platform::sha256_text(body);
}

Result<AdmissionResponse> create_run_response(const AdmissionContext& context,
                                              const std::optional<std::string>& idempotency_key,
                                              std::string_view body) {
  const std::string digest = request_body_digest(body);
  // Parsing comes before the key lookup, so a malformed body gets the reading error even when its
  // key is already in use.
  const GepaServiceRunRequest request = TAVRO_TRY(read_run_request(body));
  return create_run(context, request, idempotency_key, digest);
}

// `body_digest` must come from the same body as `request`; nothing here compares the two.
Result<AdmissionResponse> create_run(const AdmissionContext& context,
                                     const GepaServiceRunRequest& request,
                                     const std::optional<std::string>& idempotency_key,
                                     std::string_view body_digest) {
  const auto& env = *context.env;
  TAVRO_TRY_VOID(check_service_environment(env));
  TAVRO_TRY_VOID(validate_request_urls(request));
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open(context.db_path));
  RunRequestQueue queue(store, env);
  // Answering here spares a repeat the container calls, so it succeeds even if the container is
  // down. Two first requests can both pass this point; the submission below settles that. Without
  // a key, the lookup is skipped.
  if (idempotency_key) {
    if (auto existing = TAVRO_TRY(queue.run_request_by_idempotency_key(*idempotency_key))) {
      // If key "k1" was stored with body A, sending A again is replayed with 200 and sending B is
      // refused.
      if (existing->request_body_sha256 != body_digest)
        return fail(idempotency_conflict(*idempotency_key));
      return replay(context, store, existing->request);
    }
  }
  if (request.correlation) TAVRO_TRY_VOID(request.correlation->validate());

  // Declared outside the block so the program outlives the client, which is destroyed before
  // anything is recorded.
  tavro_optimizer_platform::PromptProgram program;
  {
    const auto client =
        TAVRO_TRY(tavro_optimizer_platform::ContainerClient::with_headers_bearer_env_and_timeout(
            request.container_url, {}, std::nullopt, std::nullopt, env));
    // The contract is verified first, so no program is taken from a container that fails it.
    TAVRO_TRY(client.verify_gepa_contract());
    program = TAVRO_TRY(client.program_typed());
  }

  // Runs after the container calls, so an unreachable container is reported ahead of an invalid
  // provider.
  TAVRO_TRY_VOID(validate_request(request));
  TavroOptimizerConfig config = TAVRO_TRY(run_request_to_optimizer_config(
      request, TavroOptimizerConfig::defaults(), program, context.settings));
  TAVRO_TRY_VOID(config.validate());
  TAVRO_TRY_VOID(check_heldout_budget(request, config));
  // A run whose agent cannot be started here, or whose proposer finds no key, would fail only
  // after its seed stage.
  TAVRO_TRY_VOID(tavro_optimizer_platform::agent_runtime::check_local_app_server_command(
      config.proposer, env));
  TAVRO_TRY_VOID(tavro_gepa::codex_app_server::check_chat_proposer_key(config.proposer, env));

  const tavro_optimizer_platform::JsonObject metadata{{"forbidden_env_overrides", Json::array()},
                                                      {"source", "gepa_service_admission"},
                                                      {"wire_contract", kWireContract}};
  // Must precede the submission, whose identity carries this digest.
  const std::string digest =
      TAVRO_TRY(tavro_optimizer_platform::workspace::record_admitted_run_config(
          store, config, kAdmissionAlgorithmId, metadata, env));
  // Another request with the same key may have been queued since the lookup above, so the outcome
  // has to be examined.
  const auto submitted = TAVRO_TRY(queue.submit_run_config_with_identity(
      config, kAdmissionSourceLabel, 0, request.manual_step,
      identity_of(request, idempotency_key, digest), idempotency_key, std::string(body_digest)));
  if (submitted.outcome != SubmissionOutcome::Queued) {
    // Deletes this call's own run id, not that of the stored request, and does so for a replay and
    // a conflict alike.
    TAVRO_TRY_VOID(remove_unqueued_run(store, config.run.run_id));
    // A conflict concerns the key, so the dereference relies on one having been given.
    if (submitted.outcome == SubmissionOutcome::Conflict)
      return fail(idempotency_conflict(*idempotency_key));
    return replay(context, store, submitted.request);
  }
  // Woken after queueing, so a worker that looks at once can find the request.
  if (!submitted.request.manual_step && context.wake_workers) context.wake_workers();
  // The run is already queued here, so a projection error does not withdraw it.
  Json body = TAVRO_TRY(context.project(store, submitted.request));
  // The key is added only when there is a warning, and `replay` does not add it.
  if (auto warning = tavro_gepa::heldout_budget_warning(config))
    body["warnings"] = Json::array({*warning});
  return AdmissionResponse{201, std::move(body)};
}

}  // namespace tavro_gepa_service
