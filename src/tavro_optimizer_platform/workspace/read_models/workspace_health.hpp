// Workspace health: the projection freshness records and invariant reports of every run of a
// workspace database and of the workspace as a whole (pseudo run "__workspace__").
//
// Design note
//
// The health rows are a cache of the last refresh, rebuilt from row counts and never edited;
// their ids depend only on the run id and a name, so a rebuild replaces them in place.
//  1. `refresh_workspace_health` is the only writer of `projection_freshness`, and with
//     `upsert_invariant_report` of `invariant_reports` and `invariant_violations`. It runs
//     statement by statement without a surrounding transaction: a crash or failure leaves the
//     rows written so far, and a run being processed may be left without freshness rows until
//     the next refresh (a reader in another connection can see that state too).
//  2. Every record and report of one refresh carries the same checked-at time.
//  3. A refresh first deletes a run's freshness rows, then writes its complete set, so a run
//     that stops being terminal loses its terminal rows.
//  4. The readers write nothing and work on a read-only store.
#pragma once

#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/ledger/projections.hpp"
#include "tavro_optimizer_platform/workspace/read_models/invariant_report.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

using projections::ProjectionFreshnessRecord;

// The freshness records of a run in `state`: 26, and 8 more when the state is exactly
// "completed", "failed" or "cancelled". Pure.
std::vector<ProjectionFreshnessRecord> run_projection_freshness_records(
    std::string_view run_id, std::string_view state, const RunInvariantCounts& counts,
    std::string_view checked_at);

// Recomputes and stores the freshness records and invariant reports of the workspace and of
// every run (design note). Needs a read-write store: a read-only one is refused with an
// invariant error before anything is read. Writes.
Result<void> refresh_workspace_health(WorkspaceStore& store, const Env& env = Env::process());

// Upserts one record keyed by (run id, projection id). Writes.
Result<void> upsert_projection_freshness(WorkspaceStore& store,
                                         const ProjectionFreshnessRecord& record);

// The stored records of a run (or of "__workspace__") ordered by projection name; empty for an
// unknown run. A stored text that does not read fails naming its row. Reads only.
Result<std::vector<ProjectionFreshnessRecord>> projection_freshness_for_run(
    WorkspaceStore& store, std::string_view run_id);

}  // namespace tavro_optimizer_platform::workspace
