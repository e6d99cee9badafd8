// GET /runs/{run_id}/timings and GET /runs/{run_id}/limits: a run's phase timing records with
// their proposer and rollout summary, and its limit snapshot, read from the run's own
// workspace database (opened read-only; a missing one is never created here).
#pragma once

#include <filesystem>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"

namespace tavro_gepa_service {

// The record's own JSON form.
tavro_optimizer_platform::Json project_timing_record(
    const tavro_optimizer_platform::runtime_records::RunPhaseTimingRecord& record);

// {"run_id", "summary", "timings"} (the summary of run_projection.hpp); an unknown run is the error
// "run not found: {id}".
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> run_timings_document(
    const std::filesystem::path& db_path, std::string_view run_id);

// The run's limit snapshot; an unknown run, or one without a workspace database yet, is the
// error "run not found: {id}".
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> run_limits_document(
    const std::filesystem::path& db_path, std::string_view run_id);

}  // namespace tavro_gepa_service
