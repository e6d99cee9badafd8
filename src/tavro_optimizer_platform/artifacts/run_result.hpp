// The outcome record of a completed run: where its files lie, the best and the deployment
// candidate, cost and usage, the state machine's history, the selection evidence, the resolved
// pipeline and the correlation. Its JSON form plus four keys is the run's result manifest.
//
// The engine's records (candidates, transitions, usage totals, resolved pipeline) are not in
// this library; finalization passes them as their JSON values (`FinishedRun`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/artifacts/result_identities.hpp"
#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_optimizer_platform::artifacts {

// Written as a JSON value (keys sorted; absent optionals null, `correlation` left out when
// absent). Read from an object (fourteen keys required, others ignored) or from a list of the
// 25 values in declaration order of which the first fifteen are required.
struct GepaRunResult {
  Json best_candidate;
  std::string manifest_path;
  std::string event_feed_path;
  std::string normalized_event_feed_path;
  std::string cache_profile_path;
  std::string candidate_registry_path;
  std::string frontier_path;
  std::string score_chart_path;
  std::string storage_report_path;
  std::string run_registry_path;
  std::string workspace_db_path;
  std::vector<ArtifactRef> artifact_refs;
  std::optional<double> cost_usd;
  Json usage;
  Json state_history;
  std::optional<GepaCandidateIdentity> optimization_selected_candidate;
  std::vector<GepaHeldoutMeasurement> heldout_measurements_by_candidate;
  std::optional<GepaCandidateIdentity> heldout_best_candidate;
  std::optional<GepaDeploymentCandidate> deployment_candidate;
  std::optional<std::string> improvement_verdict;
  Json rollout_count_authority;
  Json cost_authority;
  std::optional<GepaReconciliationStatus> reconciliation_status;
  Json resolved_pipeline;
  std::optional<Json> correlation;

  static constexpr std::size_t kPositionalRequired = 15;

  Json to_json() const;
  // Reader errors are `Json`; from text they carry the reader's position.
  static Result<GepaRunResult> from_json(const Json& value);
  static Result<GepaRunResult> from_json_text(std::string_view text);

  bool operator==(const GepaRunResult&) const = default;
  TAVRO_RECORD(GepaRunResult, TAVRO_FIELD(best_candidate).required(),
               TAVRO_FIELD(manifest_path).required(), TAVRO_FIELD(event_feed_path).required(),
               TAVRO_FIELD(normalized_event_feed_path).required(),
               TAVRO_FIELD(cache_profile_path).required(),
               TAVRO_FIELD(candidate_registry_path).required(),
               TAVRO_FIELD(frontier_path).required(), TAVRO_FIELD(score_chart_path).required(),
               TAVRO_FIELD(storage_report_path).required(),
               TAVRO_FIELD(run_registry_path).required(),
               TAVRO_FIELD(workspace_db_path).required(), TAVRO_FIELD(artifact_refs).required(),
               cost_usd, TAVRO_FIELD(usage).required(), TAVRO_FIELD(state_history).required(),
               optimization_selected_candidate, heldout_measurements_by_candidate,
               heldout_best_candidate, deployment_candidate, improvement_verdict,
               rollout_count_authority, cost_authority, reconciliation_status, resolved_pipeline,
               TAVRO_FIELD(correlation).omit_if_empty())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// What finalization knows of the finished run, as the engine's JSON values.
struct FinishedRun {
  std::vector<Json> candidates;              // candidate records in artifact form, registry order
  std::optional<std::size_t> best;           // the run state's best candidate
  CandidateIdentitySet identities;           // optimization-selected and heldout-best as recorded
  std::string deployment_rule;               // gepa.deployment_rule as configured
  std::uint64_t rollout_count = 0;
  std::vector<std::optional<double>> ledger_costs;  // `cost_usd` of each usage ledger record
  Json usage;                                // usage totals
  Json state_history;                        // transitions in the order recorded
  Json resolved_pipeline;
  std::optional<Json> correlation;
};

// Builds the run result after the final files are written: the nine artifact references (a
// missing file is `Io`), the cost, the selection values. Updates `run` as finalization does: the
// optimization-selected candidate defaults to the best one, the deployment rule is applied, and
// the best candidate becomes the deployment candidate when there is one; `state_history`, a
// transition a step, moves into the result. `Invariant` for a run
// without candidates; `Json` for a candidate record without a text `candidate_id`.
Result<GepaRunResult> build_run_result(const ArtifactPaths& paths, FinishedRun& run);
// The same from the candidates' outlines (in registry order) for a caller that does not hold
// every record at once: `run.candidates` is not read, and `best_candidate` is left null for the
// caller to set from the record at `run.best`.
Result<GepaRunResult> build_run_result(const ArtifactPaths& paths, FinishedRun& run,
                                       std::span<const CandidateOutline> outlines);

// The four keys the result manifest adds to the run result.
struct ResultManifestAdditions {
  std::uint64_t optimizer_terminal_cursor = 0;
  std::uint64_t optimizer_enrichment_cursor = 0;
  Json stopped_by = Json::object();
  Json vorlanix_workflow = Json::object();
};
Json result_manifest_value(const GepaRunResult& result, const ResultManifestAdditions& additions);

// The workspace's stored manifest of the run, none when it has none; its errors are returned
// unchanged.
using StoredManifestLookup = std::function<Result<std::optional<Json>>()>;

// The run result of a completed run from the first source that applies: the terminal summary
// when it holds `best_candidate` and `manifest_path`; the stored manifest; the file named by the
// summary's `manifest_path` when that exists (it must lie inside the run directory, else
// `Config`; an unreadable file is `Io`). None when no source applies.
Result<std::optional<GepaRunResult>> rebuild_run_result(const ArtifactPaths& paths,
                                                        const Json& terminal_summary,
                                                        const StoredManifestLookup& stored_manifest);

}  // namespace tavro_optimizer_platform::artifacts
