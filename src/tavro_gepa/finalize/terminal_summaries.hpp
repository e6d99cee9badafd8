// Small builders that describe an ended run: why it stopped, the compact reference kept in the
// cursor, the terminal storage snapshot, the trace-annotation receipts and the correlation
// envelope as JSON.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "tavro_optimizer_platform/run_state/stopper_state.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;

// What the stop reason reads of a run besides its `gepa` settings.
struct StopReasonInput {
  std::span<const CandidateRecord> candidates;
  std::span<const tavro_optimizer_platform::usage::UsageLedgerRecord> usage_ledger;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;
  // The generation loop's no-improvement check, already decided by the caller.
  bool no_improvement_reached = false;
};

// The first stop condition that holds: score threshold, no improvement, cost (known or
// unknown), rollouts, else the generation count. The rollout reason names the limit compared:
// `max_train_rollouts` when set, else `max_total_rollouts`. Cannot fail.
Json stopped_by_value(const tavro_optimizer_platform::GepaConfig& gepa,
                      const StopReasonInput& input);

// The stopper status under which the optimization loop records the stop it applied, with the
// stop-reason object under "stopped_by" of the record's metadata.
inline constexpr std::string_view kStopAppliedStatus = "optimization_stopped";

// The stop-reason object of the last stop the loop recorded as applied, or none (a run stored
// before the loop recorded its stop).
std::optional<Json> recorded_stop_value(
    std::span<const tavro_optimizer_platform::stopper::StopperStateRecord> records);

// The candidate's score under a metric name: "train_score"/"train_reward" its train reward,
// "heldout_score"/"heldout_reward" its heldout reward, any other name none.
std::optional<double> candidate_metric_score(const CandidateRecord& candidate,
                                             std::string_view metric);

// "tavro_gepa.terminal_summary_ref.v1": the manifest's paths, best candidate id, cost and stop
// reason, each present only when the manifest has it.
Json compact_terminal_summary(const Json& manifest);

// Writes the run's "storage_report.json" and returns the report object. Finalization passes
// the storage maintenance writer; `write_terminal_storage_report` is the default.
using RunStorageReportWriter = std::function<Result<Json>(
    const tavro_optimizer_platform::artifacts::ArtifactPaths&, std::string_view run_id)>;

// The run storage summary of the run directory, terminal by the caller's word, written to
// "storage_report.json" with "recorded_at_unix_seconds".
Result<Json> write_terminal_storage_report(
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths, std::string_view run_id,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The storage summary ("tavro.optimizer.storage_registry_summary.v1") of a storage report.
Json storage_registry_summary(const Json& report);

// Writes the storage report, then emits "storage.snapshot.recorded"; returns the storage
// summary. A writer that fails never fails the run: "storage.snapshot.failed" (with the
// error's text) is emitted instead and the summary's members are null. The emit's error is
// returned.
Result<Json> record_terminal_storage_snapshot(
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths, std::string_view run_id,
    tavro_optimizer_platform::EventWriter& events, const RunStorageReportWriter& writer = {});

// The JSON values of "vorlanix_workflow_receipts.jsonl" in the run directory, in file order;
// blank and unreadable lines skipped, an unreadable file empty. Never fails.
std::vector<Json> load_vorlanix_workflow_receipts(const std::filesystem::path& run_dir);

// The run's correlation envelope as JSON; none without one.
std::optional<Json> correlation_value(const GepaRunContext& context);
std::optional<Json> correlation_value(const tavro_optimizer_platform::TavroOptimizerConfig& config);

}  // namespace tavro_gepa
