// Single-record ledger writers: each stores one ledger record as one row of its table with one
// upsert keyed by the run and the record's content-derived id, so storing a record again
// replaces its row. None opens a transaction; each statement commits on its own (or with the
// caller's transaction when one is open on the store's connection).
//
// Every column takes the last write except three sticky times: a runtime effect keeps its first
// `planned_at` and keeps a stored `terminal_at` when a later write has none, and a budget
// reservation keeps its first `reserved_at`. Materializations and evaluation cache entries keep
// the `created_at` of their first insert. `updated_at` and `created_at` are the database's
// datetime('now'); a record's own `updated_at` is kept only inside its `record_json`.
//
// Foreign keys are enforced: a record is stored only after its run row (and, for admissions,
// reservations, commits and releases, after their runtime effect and reservation rows);
// otherwise SQLite's foreign key error is returned and nothing is written. A blank run id or
// record id is refused with the configuration error "{record} missing {key}" before the statement
// runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/records/data_models.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

Result<void> record_run_limits(WorkspaceStore& store, const RunLimitsRecord& record);
Result<void> record_runtime_effect(WorkspaceStore& store,
                                   const runtime_records::RuntimeEffectRecord& record);
Result<void> record_runtime_effect_admission(WorkspaceStore& store,
                                             const RuntimeEffectAdmissionRecord& record);
Result<void> record_budget_reservation(WorkspaceStore& store,
                                       const BudgetReservationRecord& record);
Result<void> record_budget_commit(WorkspaceStore& store, const BudgetCommitRecord& record);
Result<void> record_budget_release(WorkspaceStore& store, const BudgetReleaseRecord& record);
Result<void> record_run_phase_timing(WorkspaceStore& store,
                                     const runtime_records::RunPhaseTimingRecord& record);
Result<void> record_taskset_snapshot(WorkspaceStore& store,
                                     const runtime_records::TasksetSnapshotRecord& record);
Result<void> record_prompt_program_snapshot(
    WorkspaceStore& store, const runtime_records::PromptProgramSnapshotRecord& record);
// A snapshot without a health response stores NULL in `health_response_json`.
Result<void> record_container_contract_snapshot(
    WorkspaceStore& store, const runtime_records::ContainerContractSnapshotRecord& record);
Result<void> record_materialization(WorkspaceStore& store, std::string_view run_id,
                                    const MaterializationRecord& record);
// The whole record text of the run's materialization row `materialization_id`, none when there
// is no such row, as `evaluation_cache_record_text` reads a cache entry's.
Result<std::optional<std::string>> materialization_record_text(
    WorkspaceStore& store, std::string_view run_id, std::string_view materialization_id);
// Keyed by (run id, cache key).
Result<void> record_evaluation_cache(WorkspaceStore& store, std::string_view run_id,
                                     const EvaluationCacheRecord& record);
// The same row of `record` holding `rollout_payload` as its payload (the record's own is not
// read): the payload is a rollout's whole response, which its caller keeps, not copied into
// the record.
Result<void> record_evaluation_cache(WorkspaceStore& store, std::string_view run_id,
                                     const EvaluationCacheRecord& record,
                                     const Json& rollout_payload);
// The whole record text of the run's evaluation cache row of `cache_key`, none when there is
// no such row: the row's record text with each member its row keeps in a column of its own put
// back from that column (invariant 16 of workspace_store.hpp); a row whose text does not read,
// or one of whose columns does not, is the `Json` error.
Result<std::optional<std::string>> evaluation_cache_record_text(WorkspaceStore& store,
                                                                std::string_view run_id,
                                                                std::string_view cache_key);
// Storing an objective set again makes it the run's latest (greatest `updated_at`, then
// greatest id), the one the candidate registry projection scores against.
Result<void> record_objective_set(WorkspaceStore& store, std::string_view run_id,
                                  const ObjectiveSetRecord& record);

}  // namespace tavro_optimizer_platform::workspace
