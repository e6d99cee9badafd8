/*
 * Assembles the outcome record of a finished run, and recovers that record later from whatever was
 * stored. When building, the paths, artifact references, cost and usage are filled in first, then
 * the candidate identities are settled and turned into the selection fields. That step also
 * updates the caller's `run`, so the order matters: the overload holding full records picks the
 * best one only after the other overload has settled `run.best`. When recovering, the sources are
 * tried in a fixed order, and a source that applies but cannot be parsed ends the search with its
 * error.
 */
#include "tavro_optimizer_platform/artifacts/run_result.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/artifacts/artifact_refs.hpp"
#include "tavro_optimizer_platform/artifacts/positional_minimum.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::artifacts {

namespace {

namespace fs = std::filesystem;

// An absent position and one past the end both count as out of range, and the short-circuit keeps
// an empty optional from being dereferenced. With a count of 3, position 2 passes and 3 does not.
bool in_range(std::optional<std::size_t> position, std::size_t count) {
  return position && *position < count;
}

// Takes the authority by value so its members can be moved into the result. Fields outside the
// selection group are left as they were.
void apply_selection(GepaRunResult& result, SelectionAuthority authority) {
  result.optimization_selected_candidate = std::move(authority.optimization_selected_candidate);
  result.heldout_measurements_by_candidate = std::move(authority.heldout_measurements_by_candidate);
  result.heldout_best_candidate = std::move(authority.heldout_best_candidate);
  result.deployment_candidate = std::move(authority.deployment_candidate);
  result.improvement_verdict = std::move(authority.improvement_verdict);
  result.rollout_count_authority = std::move(authority.rollout_count_authority);
  result.cost_authority = std::move(authority.cost_authority);
  result.reconciliation_status = std::move(authority.reconciliation_status);
}

// A path read from a stored record is only followed inside the run directory.
Result<void> require_inside_run_dir(const ArtifactPaths& paths, const fs::path& path) {
  // No key leaves `inside` false, and the loop then runs over an empty path. A key can still climb
  // out through its components: `logs/../../other.json` is refused because of its `..` parts.
  const auto key = paths.path_key_for_path(path);
  bool inside = key.has_value();
  for (const fs::path& component : fs::path(key.value_or(""))) inside = inside && component != "..";
  if (inside) return {};
  return fail(OptimizerError::config(fmt::format(
      "stored manifest path {} lies outside the run directory", display_path(path))));
}

}  // namespace

Json GepaRunResult::to_json() const { return record::to_json(*this); }

Result<GepaRunResult> GepaRunResult::from_json(const Json& value) {
  // The minimum concerns the list form, where fields are matched by position: changing the order
  // of the record's fields changes what a stored list means.
  return detail::read_json_with_minimum<GepaRunResult>(value, kPositionalRequired);
}

Result<GepaRunResult> GepaRunResult::from_json_text(std::string_view text) {
  return detail::read_text_with_minimum<GepaRunResult>(text, kPositionalRequired);
}

Result<GepaRunResult> build_run_result(const ArtifactPaths& paths, FinishedRun& run) {
  if (run.candidates.empty()) {
    return fail(OptimizerError::Invariant{"a run without candidates has no run result"});
  }
  const std::vector<CandidateOutline> outlines = TAVRO_TRY(candidate_outlines(run.candidates));
  GepaRunResult result = TAVRO_TRY(build_run_result(paths, run, outlines));
  // Read after the call above, which may have changed `run.best`. With three candidates, best 0
  // and deployment 2, this takes record 2. A missing or out-of-range best falls back to the first
  // record.
  result.best_candidate = run.candidates[in_range(run.best, outlines.size()) ? *run.best : 0];
  return result;
}

Result<GepaRunResult> build_run_result(const ArtifactPaths& paths, FinishedRun& run,
                                       std::span<const CandidateOutline> outlines) {
  // Repeated here because callers can reach this overload directly with their own outlines.
  if (outlines.empty()) {
    return fail(OptimizerError::Invariant{"a run without candidates has no run result"});
  }
  const std::size_t count = outlines.size();

  GepaRunResult result;
  result.manifest_path = display_path(paths.manifest_path);
  result.event_feed_path = display_path(paths.event_feed_path);
  result.normalized_event_feed_path = display_path(paths.normalized_event_feed_path);
  result.cache_profile_path = display_path(paths.cache_profile_path);
  result.candidate_registry_path = display_path(paths.candidate_registry_path);
  result.frontier_path = display_path(paths.frontier_path);
  result.score_chart_path = display_path(paths.score_chart_path);
  result.storage_report_path = display_path(paths.storage_report_path);
  result.run_registry_path = display_path(paths.run_registry_path);
  result.workspace_db_path = display_path(paths.workspace_db_path);
  // The last step that can return an error. It comes before anything in `run` is changed, so a
  // failure here leaves the caller's `run` as it was passed in.
  result.artifact_refs = TAVRO_TRY(run_result_artifact_refs(paths));
  result.cost_usd = run_cost(run.ledger_costs);
  result.usage = run.usage;
  // Moved, unlike the usage, pipeline and correlation, which are copied. The history in `run` must
  // not be relied on after this, so a second build from the same `run` would not carry it.
  result.state_history = std::move(run.state_history);
  result.resolved_pipeline = run.resolved_pipeline;
  result.correlation = run.correlation;

  // A reference, so the defaults and the deployment rule below are written back into the caller's
  // `run`.
  CandidateIdentitySet& identities = run.identities;
  // A recorded selection is replaced only when it is absent or out of range and the best index is
  // usable. With three candidates, a recorded 5 and a best of 1, the selection becomes 1; a
  // recorded 2 stays.
  if (!in_range(identities.optimization_selected, count) && in_range(run.best, count))
    identities.optimization_selected = run.best;
  identities.apply_deployment_rule(run.deployment_rule, count);
  // Needs the identities as the deployment rule left them, and gets the same cost figure that the
  // result reports.
  apply_selection(result, selection_authority_value(outlines, identities, run.rollout_count,
                                                    run.ledger_costs, result.cost_usd));

  if (in_range(identities.deployment, count)) run.best = identities.deployment;
  return result;
}

Json result_manifest_value(const GepaRunResult& result, const ResultManifestAdditions& additions) {
  Json value = result.to_json();
  // Assigning by key adds to the object or replaces a key of the same name, so these four names
  // must stay distinct from the record's own fields.
  value["optimizer_terminal_cursor"] = additions.optimizer_terminal_cursor;
  value["optimizer_enrichment_cursor"] = additions.optimizer_enrichment_cursor;
  value["stopped_by"] = additions.stopped_by;
  value["vorlanix_workflow"] = additions.vorlanix_workflow;
  return value;
}

Result<std::optional<GepaRunResult>> rebuild_run_result(const ArtifactPaths& paths,
                                                        const Json& terminal_summary,
                                                        const StoredManifestLookup& stored_manifest) {
  const bool summary_is_object = terminal_summary.is_object();
  // Only the presence of the two keys is tested. A summary that has both but is otherwise
  // malformed returns the reader's error and does not fall through to the stored manifest.
  if (summary_is_object && terminal_summary.contains("best_candidate") &&
      terminal_summary.contains("manifest_path")) {
    return TAVRO_TRY(GepaRunResult::from_json(terminal_summary));
  }
  // An empty function skips this source. The lookup runs even when the summary is not an object,
  // which is why that check comes after it.
  if (stored_manifest) {
    if (auto stored = TAVRO_TRY(stored_manifest())) return TAVRO_TRY(GepaRunResult::from_json(*stored));
  }
  if (!summary_is_object) return std::nullopt;
  const auto named = terminal_summary.find("manifest_path");
  if (named == terminal_summary.end() || !named->is_string()) return std::nullopt;
  const std::string& text = named->get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  const fs::path manifest(text);
  std::error_code ec;
  // `symlink_status` does not follow a final link, so a dangling link counts as present and goes
  // on to the steps below. A path that does not exist gives none, even if it points outside the
  // run directory.
  if (!fs::exists(fs::symlink_status(manifest, ec))) return std::nullopt;
  // Must come before the read, because the path is text taken from the summary.
  TAVRO_TRY_VOID(require_inside_run_dir(paths, manifest));
  const std::string content = TAVRO_TRY(read_file(manifest));
  return TAVRO_TRY(GepaRunResult::from_json_text(content));
}

}  // namespace tavro_optimizer_platform::artifacts
