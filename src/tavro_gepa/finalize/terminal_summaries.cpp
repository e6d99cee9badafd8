/*
 * Builds the small records that accompany a run's end: why it stopped, a short form of its
 * manifest, its storage figures, and receipts and correlation data read back for the result. The
 * stop reason is either worked out from limits and counters or taken from a stopper record that
 * already holds it. Storage reporting goes through an event, recorded or failed, and yields the
 * same summary shape both ways. Optional inputs that cannot be read are left out, so they do not
 * stop the run from ending.
 */
#include "tavro_gepa/finalize/terminal_summaries.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/storage/inspection.hpp"

namespace tavro_gepa {

namespace fs = std::filesystem;
namespace platform = tavro_optimizer_platform;

namespace {

constexpr std::string_view kDefaultMetric = "heldout_score";
// Zero is a known cost; a missing, negative, infinite or NaN cost is not.
bool cost_known(const std::optional<double>& cost) {
  return cost && std::isfinite(*cost) && *cost >= 0.0;
}

// The fallback stands in for an absent key only. A key that is present with null returns that
// null.
Json member_or(const Json& object, std::string_view key, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

}  // namespace

// An unrecognised metric has no score, so a threshold set on it matches no candidate and the
// search for a stop reason goes on.
std::optional<double> candidate_metric_score(const CandidateRecord& candidate,
                                             std::string_view metric) {
  if (metric == "train_score" || metric == "train_reward") return candidate.train_reward;
  if (metric == "heldout_score" || metric == "heldout_reward") return candidate.heldout_reward;
  return std::nullopt;
}

// Exactly one reason is returned, and the order of the checks decides which when several hold:
// score threshold, no improvement, cost, rollouts, then generations. Moving a check changes what
// such runs report.
Json stopped_by_value(const platform::GepaConfig& gepa, const StopReasonInput& input) {
  if (gepa.score_threshold_value) {
    const std::string metric = gepa.score_threshold_metric.value_or(std::string(kDefaultMetric));
    const double threshold = *gepa.score_threshold_value;
    // The name is stored as written and reported so; it is looked up normalised.
    const std::string name = platform::normalize_enum_value(metric);
    // One candidate at or above the threshold is enough, whether or not it is the one delivered.
    for (const CandidateRecord& candidate : input.candidates) {
      const auto score = candidate_metric_score(candidate, name);
      if (score && *score >= threshold) {
        return Json{{"kind", "score_threshold"}, {"metric", metric}, {"value", threshold}};
      }
    }
  }
  if (input.no_improvement_reached) {
    return Json{
        {"kind", "no_improvement"},
        {"metric", gepa.no_improvement_metric.value_or(std::string(kDefaultMetric))},
        {"generations", gepa.no_improvement_generations ? Json(*gepa.no_improvement_generations)
                                                        : Json(nullptr)}};
  }
  // A cost limit of zero or less turns the cost checks off, including the report of unknown costs.
  if (gepa.max_cost_usd > 0.0) {
    // An empty ledger does not count as known. With a limit of 5.0 and a run cost of 5.2, records
    // of 3.0 and 2.2 give max_cost_usd, while an empty ledger or a record without a cost gives
    // unknown_cost.
    bool all_known = !input.usage_ledger.empty();
    for (const auto& record : input.usage_ledger) all_known = all_known && cost_known(record.cost_usd);
    bool any_unknown = false;
    for (const auto& record : input.usage_ledger) any_unknown = any_unknown || !cost_known(record.cost_usd);
    if (input.cost_usd >= gepa.max_cost_usd) {
      if (all_known) return Json{{"kind", "max_cost_usd"}, {"value", gepa.max_cost_usd}};
      return Json{{"kind", "unknown_cost"}, {"value", nullptr}};
    }
    // Below the limit a single unknown cost still decides the reason, ahead of the rollout check.
    // An empty ledger has none, so it passes on.
    if (any_unknown) return Json{{"kind", "unknown_cost"}, {"value", nullptr}};
  }
  // A train limit, when set, replaces the total limit: with 100 and 500 configured, a count of 120
  // reports max_rollouts with n 100.
  const std::uint64_t rollout_limit = gepa.max_train_rollouts.value_or(gepa.max_total_rollouts);
  if (input.rollout_count >= rollout_limit) {
    return Json{{"kind", "max_rollouts"}, {"n", rollout_limit}};
  }
  // This is the remaining case, reached when no earlier check matched; the number of generations
  // run is not compared here.
  return Json{{"kind", "max_generations"}, {"n", gepa.max_generations}};
}

std::optional<Json> recorded_stop_value(
    std::span<const platform::stopper::StopperStateRecord> records) {
  // The search goes from the newest record back, so the latest applied stop wins. An applied
  // record whose stopped_by is missing or not an object is passed over in favour of an older one.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->status != kStopAppliedStatus) continue;
    const auto found = it->metadata.find("stopped_by");
    if (found != it->metadata.end() && found->second.is_object()) return found->second;
  }
  return std::nullopt;
}

Json compact_terminal_summary(const Json& manifest) {
  Json out = Json::object();
  out["schema_version"] = "tavro_gepa.terminal_summary_ref.v1";
  out["storage_compacted"] = true;
  if (!manifest.is_object()) return out;
  // Keys the manifest lacks are omitted, not set to null, so a reader must allow for their
  // absence.
  for (std::string_view key : {"manifest_path", "workspace_db_path", "cost_usd", "stopped_by"}) {
    const auto found = manifest.find(key);
    if (found != manifest.end()) out[std::string(key)] = *found;
  }
  const auto best = manifest.find("best_candidate");
  if (best != manifest.end() && best->is_object()) {
    const auto id = best->find("candidate_id");
    if (id != best->end()) out["best_candidate_id"] = *id;
  }
  return out;
}

Result<Json> write_terminal_storage_report(const platform::artifacts::ArtifactPaths& paths,
                                           std::string_view run_id, const platform::Env& env) {
  return platform::storage::write_run_storage_report(
      {.run_dir = paths.run_dir, .run_id = std::string(run_id), .terminal = true}, env);
}

// The summary has the same keys for every report. An empty object gives null for the missing
// values and false for terminal, which is what the failure path below relies on.
Json storage_registry_summary(const Json& report) {
  Json summary = Json::object();
  summary["schema_version"] = "tavro.optimizer.storage_registry_summary.v1";
  summary["bytes"] = member_or(report, "bytes", nullptr);
  summary["reclaimable_bytes"] = member_or(report, "reclaimable_bytes", nullptr);
  summary["terminal"] = member_or(report, "terminal", false);
  summary["terminal_status"] = member_or(report, "terminal_status", nullptr);
  summary["storage_report_path"] = member_or(report, "storage_report_path", nullptr);
  summary["recommendation"] = member_or(report, "recommendation", nullptr);
  return summary;
}

Result<Json> record_terminal_storage_snapshot(const platform::artifacts::ArtifactPaths& paths,
                                              std::string_view run_id, platform::EventWriter& events,
                                              const RunStorageReportWriter& writer) {
  // A writer passed by the caller replaces the default one entirely; both are handled alike from
  // here on.
  auto report = writer ? writer(paths, run_id) : write_terminal_storage_report(paths, run_id);
  const std::string report_path = platform::display_path(paths.storage_report_path);
  // The report is housekeeping: a run that reached its end must not fail because of it.
  if (!report) {
    // Only the report's own failure is absorbed. If the event cannot be written, that error does
    // go back to the caller.
    TAVRO_TRY_VOID(events.emit("storage.snapshot.failed", "GEPA terminal storage snapshot failed",
                               Json{{"error", report.error().to_string()},
                                    {"run_id", std::string(run_id)},
                                    {"storage_report_path", report_path}}));
    return storage_registry_summary(Json::object());
  }
  Json summary = storage_registry_summary(*report);
  Json fields{{"run_id", std::string(run_id)},
              {"storage", summary},
              {"storage_report_path", report_path}};
  TAVRO_TRY_VOID(events.emit("storage.snapshot.recorded", "GEPA terminal storage snapshot recorded",
                             std::move(fields)));
  return summary;
}

std::vector<Json> load_vorlanix_workflow_receipts(const fs::path& run_dir) {
  std::vector<Json> receipts;
  auto text = platform::read_file(run_dir / "vorlanix_workflow_receipts.jsonl");
  // The encoding is checked for the whole text, so one invalid byte drops all receipts, just as a
  // missing file does.
  if (!text || !platform::is_valid_utf8(*text)) return receipts;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline; then end is npos, the line takes all that is left and the
    // loop stops.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = platform::trim_white_space(line);
    if (line.empty()) continue;
    // A line that does not parse is skipped without notice, so the list can be shorter than the
    // file.
    if (auto value = platform::parse_json(line)) receipts.push_back(std::move(*value));
  }
  return receipts;
}

std::optional<Json> correlation_value(const platform::TavroOptimizerConfig& config) {
  if (!config.run.correlation) return std::nullopt;
  // Conversion may throw, and this turns a standard exception into an absent value, so the caller
  // sees the same as for a run without correlation data.
  try {
    return platform::record::to_json(*config.run.correlation);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> correlation_value(const GepaRunContext& context) {
  return correlation_value(context.config);
}

}  // namespace tavro_gepa
