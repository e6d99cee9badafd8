// GET /workspace: the service database as a whole for dashboards that must spot wedged runs
// without polling every run: run counts by status, liveness, the scheduler summary and the
// run-status member (counts, active leases with their heartbeats, why each queued request
// waits, and every worker slot).
#pragma once

#include <span>

#include "tavro_gepa_service/read_api/scheduler_projection.hpp"
#include "tavro_gepa_service/settings/service_config.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

// The "run_status" member. Fails only when the last event time of an active run cannot be
// read from its workspace; the error then names files relative to the run's directory.
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> project_run_status_summary(
    std::span<const RunRequestRow> requests, const GepaServiceConfig& config,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The five-key document ("liveness", "run_status", "runs", "scheduler", "schema_version").
// Reading the workspace status first recovers expired leases and refreshes workspace health.
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> workspace_summary(
    const GepaServiceConfig& config,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

}  // namespace tavro_gepa_service
