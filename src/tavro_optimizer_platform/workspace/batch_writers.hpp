// Batch ledger writers: lists of ledger records (a run's events, usage ledger, stop-check
// snapshots, request-cache profile with its accesses, artifact references, a proposer round's
// evidence frames and plan links) stored whole or not at all.
//
// Each call is one "BEGIN DEFERRED" transaction with one upsert per record, in list order,
// keyed by the run and the record's id; storing the same batch again replaces each row and adds
// none. Any failure (a record with a blank id, a missing run row, a statement or the commit)
// rolls the whole batch back and is returned; blank ids are refused before the transaction
// opens. An empty list commits an empty transaction. The writers never delete.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"
#include "tavro_optimizer_platform/ledger/evidence.hpp"
#include "tavro_optimizer_platform/records/candidates.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "tavro_optimizer_platform/run_state/stopper_state.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

Result<void> record_event_stream(WorkspaceStore& store, std::string_view run_id,
                                 std::span<const EventStreamRecord> events);
// `record_event_stream` for a writer's growing list of records stored again and again (the
// limit estimate stores all it holds at each of its events): only the records past those this
// store upserted from the same list last time are written, since the rows of the others
// already hold what writing them again would write. The same list: it is at least as long and
// its record at the last stored position has the same id. The whole list is written when the
// store does not know it (another list, another connection's commit since, an abandoned step).
Result<void> record_new_event_stream(WorkspaceStore& store, std::string_view run_id,
                                     std::span<const EventStreamRecord> events);
// The same two for a writer's records, decoded one at a time as they are stored (a run's
// writer keeps its lines, not its records).
Result<void> record_event_stream(WorkspaceStore& store, std::string_view run_id,
                                 const EventWriter& events);
Result<void> record_new_event_stream(WorkspaceStore& store, std::string_view run_id,
                                     const EventWriter& events);
Result<void> record_usage_ledger(WorkspaceStore& store, std::string_view run_id,
                                 std::span<const usage::UsageLedgerRecord> entries);
Result<void> record_stopper_states(WorkspaceStore& store, std::string_view run_id,
                                   std::span<const stopper::StopperStateRecord> states);
// The profile row first, then each access row.
Result<void> record_cache_profile(WorkspaceStore& store, std::string_view run_id,
                                  const CacheProfileRecord& profile,
                                  const CacheAccessLog& accesses);
// Each access row alone, for accesses stored as the run goes (an engine step's, in its
// transaction) rather than all at its end; the end's `record_cache_profile` then has only those
// logged since.
Result<void> record_cache_accesses(WorkspaceStore& store, std::string_view run_id,
                                   const CacheAccessLog& accesses);
// The highest sequence number of the run's stored accesses, 0 when it has none: a process that
// continues a run numbers its accesses on after the earlier processes' stored ones.
Result<std::uint64_t> last_cache_access_sequence(WorkspaceStore& store, std::string_view run_id);
// Keyed by (run id, path); storing a path again replaces its kind, digest, size and retention.
Result<void> record_artifact_refs(WorkspaceStore& store, std::string_view run_id,
                                  std::span<const ArtifactRef> refs);
// Every evidence frame, then every plan link, with the candidate registry's row writers.
Result<void> record_evidence_frames_and_plan_links(
    WorkspaceStore& store, std::string_view run_id,
    std::span<const evidence::EvidenceFrame> evidence_frames,
    std::span<const PlanLinkRecord> plan_links);
// The record text of the run's evidence frame `evidence_frame_id` whole, none when there is no
// such row: the row keeps the evidence in its column and its text refers to it (invariant 16 of
// workspace_store.hpp); a text stored whole reads as it stands. A text or column that does not
// read is the `Json` error.
Result<std::optional<std::string>> evidence_frame_record_text(WorkspaceStore& store,
                                                              std::string_view run_id,
                                                              std::string_view evidence_frame_id);

}  // namespace tavro_optimizer_platform::workspace
