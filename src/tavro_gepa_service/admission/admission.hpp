// Service layer `admission`, above `read_api`: POST /runs from the body to the queued run (the run
// request, its validation, stop conditions, its mapping onto a run configuration, admission). It
// uses the read API's projections for the run it answers with, `settings`, `http`, the engine's
// run index and the platform; nothing here starts a run.
//
// Run admission: POST /runs turns a run request into a queued run. It refuses a service whose
// environment could change a run's configuration, honours the idempotency key, checks the task
// container's contract and fetches its program, validates the request, maps it onto a run
// configuration, records and queues it, and wakes the workers unless the run is stepped by hand.
//
// Idempotency holds under concurrency: the queue checks the key and inserts the request in one
// immediate transaction, so of several first requests with one key exactly one is queued; each
// loser removes the run row it recorded and is answered as a replay (same body) or a conflict.
//
// The result is a plain status and JSON body, or an `OptimizerError` for the service's error
// envelope; nothing here frames HTTP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa_service/admission/run_request.hpp"
#include "tavro_gepa_service/admission/run_request_config.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

inline constexpr std::string_view kAdmissionAlgorithmId = "tavro_gepa.v1";
inline constexpr std::string_view kAdmissionSourceLabel = "http:gepa-service-v1";
inline constexpr std::string_view kWireContract = "gepa-service-v1";

// Builds the public run object of a stored request (the read API's projection plugs in here).
using RunProjector = std::function<tavro_optimizer_platform::Result<tavro_optimizer_platform::Json>(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request)>;

// The run object of a request from its row and stored configuration alone, as it stands before
// any worker has given the run a workspace: no cursor, no workspace totals.
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> project_admitted_run(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// What admission needs of the running service. Read only during a call; safe to share between
// connection threads when `wake_workers` and `project` are.
struct AdmissionContext {
  std::filesystem::path db_path;
  AdmissionSettings settings;
  // Wakes the worker pool (the scheduler signal); may be empty.
  std::function<void()> wake_workers;
  RunProjector project = project_admitted_run;
  const tavro_optimizer_platform::Env* env = &tavro_optimizer_platform::Env::process();
};

// 201 for a new run, 200 for an idempotent replay; the body is the run object.
struct AdmissionResponse {
  std::uint16_t status = 201;
  tavro_optimizer_platform::Json body;
};

// The hex SHA-256 of the raw body, as stored with the request for idempotency.
std::string request_body_digest(std::string_view body);

// POST /runs without framing: the digest of the raw body, the reading (a failure is the `Json`
// error and nothing else happens), then `create_run`. `idempotency_key` is the value of the
// "idempotency-key" header as the connection reader stored it, none when absent.
tavro_optimizer_platform::Result<AdmissionResponse> create_run_response(
    const AdmissionContext& context, const std::optional<std::string>& idempotency_key,
    std::string_view body);

// Admission proper, in its fixed order; the first failing step is returned and no later step
// runs. A failure before the run is recorded writes nothing but what opening the database does.
tavro_optimizer_platform::Result<AdmissionResponse> create_run(
    const AdmissionContext& context, const GepaServiceRunRequest& request,
    const std::optional<std::string>& idempotency_key, std::string_view body_digest);

}  // namespace tavro_gepa_service
