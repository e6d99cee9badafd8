// Single-record reads of a run's workspace database: its manifest, one runtime effect, its
// newest run limits, one budget reservation and its event stream. The newest checkpoint of a
// kind is `WorkspaceStore::latest_checkpoint`.
//
// Every read runs one SELECT on the store's connection and writes nothing, so each works on a
// read-only store. Missing rows are part of the engine's contract: some reads return none,
// others fail with an invariant error. A stored text that does not decode fails the read with a
// JSON error naming the table and the row.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

using runtime_records::RuntimeEffectRecord;

// The run's manifest, or none when it has no manifest row.
Result<std::optional<Json>> run_manifest(WorkspaceStore& store, std::string_view run_id);

// The runtime effect; a missing row is the invariant error
// "runtime effect does not exist run_id={} runtime_effect_id={}".
Result<RuntimeEffectRecord> runtime_effect(WorkspaceStore& store, std::string_view run_id,
                                           std::string_view runtime_effect_id);

// The newest run limits record (greatest `updated_at`, then greatest id), or none.
Result<std::optional<RunLimitsRecord>> latest_run_limits(WorkspaceStore& store,
                                                         std::string_view run_id);

// As `latest_run_limits`; none is the invariant error
// "run_id={} has no run_limits record before runtime effect admission".
Result<RunLimitsRecord> required_run_limits(WorkspaceStore& store, std::string_view run_id);

// The reservation; a missing row is the invariant error
// "budget reservation does not exist run_id={} budget_reservation_id={}".
Result<BudgetReservationRecord> budget_reservation(WorkspaceStore& store, std::string_view run_id,
                                                   std::string_view budget_reservation_id);

// Every stored event of the run in sequence order (then event id); empty when there is none.
Result<std::vector<EventStreamRecord>> event_stream_history(WorkspaceStore& store,
                                                            std::string_view run_id);
// The last record of `event_stream_history` (highest sequence number, then event id), by one
// query that decodes that record only; none when the run has no event.
Result<std::optional<EventStreamRecord>> latest_event_stream_record(WorkspaceStore& store,
                                                                    std::string_view run_id);

}  // namespace tavro_optimizer_platform::workspace
