// Opening a GEPA run: the records that make the run visible outside its own engine steps.
//
// Built so far: the two initial platform snapshots as plain values (the resolved configuration,
// stored with its secrets masked, and the run's configured limits). Storing them and the rest of
// the opening sequence are added on top of these builders.
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kGepaAlgorithmId = "tavro_gepa.v1";

// The resolved configuration record of the run. The stored configuration is masked with the
// secret rule; the caller's configuration is not changed. `Json` when it does not serialize.
tavro_optimizer_platform::Result<tavro_optimizer_platform::runtime_records::ResolvedRunConfigRecord>
initial_resolved_config_record(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                               std::string_view cache_mode, std::string_view cache_namespace,
                               const tavro_optimizer_platform::Env& env =
                                   tavro_optimizer_platform::Env::process());

// The run's configured limits: a hard limit stopping gracefully at the end of a generation.
// With a train or heldout cap set, the total rollouts are their sum (an unset one counting as
// the total cap), saturating; a cost cap of 0 or less is no cost limit.
tavro_optimizer_platform::RunLimitsRecord initial_run_limits_record(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// Upserts the run's row in `optimization_runs`: an existing row keeps its state, start time,
// best candidate, cost and usage; a new one starts in "created". The stored configuration is
// masked. Stand-in for the workspace store's own run-start writer, kept in this one place.
tavro_optimizer_platform::Result<void> write_gepa_run_row(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::TavroOptimizerConfig& config, std::string_view cache_mode,
    std::string_view cache_namespace,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// Stores both snapshots (upserts keyed by their ids), the resolved configuration first; the
// limits are not written when it fails. The run's row must exist. Errors unchanged.
tavro_optimizer_platform::Result<void> record_initial_platform_snapshots(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::TavroOptimizerConfig& config, std::string_view cache_mode,
    std::string_view cache_namespace,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

}  // namespace tavro_gepa
