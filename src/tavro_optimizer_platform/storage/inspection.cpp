/*
 * Measures one run directory and turns the figures into JSON reports with a cleanup
 * recommendation. Both report kinds start from common_figures, which settles existence, size,
 * terminal status and the cache, trace and generated runtime sizes; common_members turns these
 * into the shared members, and each report then adds its own. The terminal status and the
 * reclaimable total feed storage_recommendation. Walks that reach the depth limit share one list
 * in CommonFigures, which has to be complete before add_unwalked writes it out. A failing step
 * ends the report with its error, except the checkpoint dry run, whose error becomes part of the
 * report.
 */
#include "tavro_optimizer_platform/storage/inspection.hpp"

#include <algorithm>
#include <chrono>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/storage/checkpoint_compaction.hpp"
#include "tavro_optimizer_platform/storage/directory_walk.hpp"
#include "tavro_optimizer_platform/storage/maintenance.hpp"
#include "tavro_optimizer_platform/storage/sizes.hpp"
#include "tavro_optimizer_platform/storage/sqlite_report.hpp"

namespace tavro_optimizer_platform::storage {

namespace fs = std::filesystem;

namespace {

struct KnownArtifact {
  const char* name;
  const char* relative_path;
};

// Table order breaks ties between equal sizes. The score chart is the one the run writes.
constexpr KnownArtifact kKnownArtifacts[] = {
    {"result_manifest", "result_manifest.json"},
    {"candidate_registry", "candidate_registry.json"},
    {"best_candidate", "best_candidate.json"},
    {"score_chart", "score_chart.svg"},
    {"events", "events.jsonl"},
    {"optimizer_events", "events.optimizer.jsonl"},
    {"normalized_events", "events.normalized.jsonl"},
    {"workspace", "workspace.sqlite"},
    {"transitions", "transitions.sqlite"},
    {"storage_report", "storage_report.json"},
    {"request_cache", "request_cache.sqlite"},
    {"rollout_traces", "rollout_traces"},
    {"proposer_workspaces", "proposer_workspaces"},
};

// Matched exactly, case included; with another recorded status, say "running", the run counts as
// not terminal but the text is still reported.
constexpr std::string_view kTerminalRegistryStatuses[] = {"failed", "finished", "succeeded",
                                                          "cancelled", "completed"};

// Compaction and deletion remove files a live run may still need, so they are offered only once
// the run counts as ended. The list is advice in the report; compact_run_storage itself relies on
// the run directory's lock.
Json safe_actions(bool terminal) {
  return terminal ? Json::array({"inspect", "compact", "delete"}) : Json::array({"inspect"});
}

// Sorts rows by "bytes", largest first, rows without an unsigned size last; stable.
void sort_by_bytes_descending(Json& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const auto ia = a.find("bytes");
    const auto ib = b.find("bytes");
    const bool ha = ia != a.end() && ia->is_number_unsigned();
    const bool hb = ib != b.end() && ib->is_number_unsigned();
    if (ha != hb) return ha;
    return ha && ia->get<std::uint64_t>() > ib->get<std::uint64_t>();
  });
}

// A manifest file by itself means the run ended: terminal is true whatever the text says, even
// "failed", and a value that is not an object leaves the status at "terminal". A read or parse
// failure is passed on and does not fall back to the registry.
Result<TerminalStatus> manifest_status(const fs::path& manifest) {
  const std::string text = TAVRO_TRY(read_file(manifest, FinalLink::Follow));
  const Json value = TAVRO_TRY(parse_json(text));
  TerminalStatus status{"terminal", "result_manifest", true};
  if (!value.is_object()) return status;
  for (const char* key : {"status", "final_status", "run_status"}) {
    const auto found = value.find(key);
    if (found == value.end()) continue;
    if (found->is_string()) status.status = found->get<std::string>();
    // The first key present decides, even when its value is not text: {"status": null,
    // "final_status": "failed"} gives "terminal", not "failed".
    break;
  }
  return status;
}

// The registry beside the run directory: its parent, with a trailing separator ignored.
std::optional<fs::path> registry_path(const fs::path& run_dir) {
  // A path such as "/runs/a/" has an empty filename, and its parent would be "/runs/a" itself;
  // dropping the separator first leads to "/runs/run_registry.jsonl". A bare root has no parent to
  // look in and gives no path.
  fs::path dir = run_dir;
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  if (!dir.has_relative_path()) return std::nullopt;
  return dir.parent_path() / "run_registry.jsonl";
}

// Reads the registry from top to bottom and lets each later match replace the earlier one:
// "running" followed by "finished" for the same run gives "finished". No usable id, no registry
// file or no match gives an empty optional, which infer_terminal_status reports as "unknown".
Result<std::optional<std::string>> registry_status(const fs::path& run_dir,
                                                   const std::optional<std::string>& run_id) {
  const std::optional<std::string> id = run_id ? run_id : run_dir_name(run_dir);
  if (!id) return std::optional<std::string>();
  const std::optional<fs::path> path = registry_path(run_dir);
  if (!path || !is_regular_file_following_links(*path)) return std::optional<std::string>();
  const std::string text = TAVRO_TRY(read_file(*path, FinalLink::Follow));
  std::optional<std::string> last;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto parsed = parse_json_text(trim_white_space(line));
    if (!parsed || !parsed->is_object()) continue;
    const auto found_id = parsed->find("run_id");
    const auto found_status = parsed->find("status");
    if (found_id == parsed->end() || !found_id->is_string() || *found_id != *id) continue;
    if (found_status == parsed->end() || !found_status->is_string()) continue;
    last = found_status->get<std::string>();
  }
  return last;
}

// What the full report and the summary share, in their order of computation.
struct CommonFigures {
  bool exists = false;
  std::uint64_t bytes = 0;
  TerminalStatus status;
  Json generated_runtime;
  std::uint64_t request_cache_bytes = 0;
  std::uint64_t rollout_trace_bytes = 0;
  // Directories below the walk limit, not entered.
  std::vector<fs::path> unwalked;
};

Result<CommonFigures> common_figures(const RunStorageInspectionInput& input) {
  CommonFigures f;
  f.exists = is_directory_following_links(input.run_dir);
  if (f.exists) f.bytes = TAVRO_TRY(directory_size_bytes(input.run_dir));
  f.status = TAVRO_TRY(infer_terminal_status(input.run_dir, input.run_id, input.terminal));
  f.generated_runtime = TAVRO_TRY(generated_runtime_report(input.run_dir, &f.unwalked));
  f.request_cache_bytes = TAVRO_TRY(path_size_bytes(input.run_dir / "request_cache.sqlite"));
  f.rollout_trace_bytes = TAVRO_TRY(path_size_bytes(input.run_dir / "rollout_traces"));
  return f;
}

// Each directory once, in the order the walks met them.
void add_unwalked(Json& report, const std::vector<fs::path>& unwalked) {
  if (unwalked.empty()) return;
  Json paths = Json::array();
  std::vector<std::string> seen;
  for (const fs::path& path : unwalked) {
    // The same deep directory can be met by the generated runtime walk and by the top file walk.
    // Paths are compared in their displayed form, the one the report prints.
    std::string shown = display_path(path);
    if (std::find(seen.begin(), seen.end(), shown) != seen.end()) continue;
    seen.push_back(shown);
    paths.push_back(std::move(shown));
  }
  report["unwalked_subtrees"] = std::move(paths);
}

Json common_members(const RunStorageInspectionInput& input, const CommonFigures& f,
                    std::string_view schema) {
  return Json{{"bytes", f.bytes},
              {"exists", f.exists},
              {"generated_runtime", f.generated_runtime},
              {"request_cache_bytes", f.request_cache_bytes},
              {"rollout_trace_bytes", f.rollout_trace_bytes},
              {"run_dir", display_path(input.run_dir)},
              {"run_id", input.run_id ? Json(*input.run_id) : Json()},
              {"safe_actions", safe_actions(f.status.terminal)},
              {"schema", std::string(schema)},
              {"terminal", f.status.terminal},
              {"terminal_source", f.status.source},
              {"terminal_status", f.status.status}};
}

}  // namespace

// The registry is not opened when a manifest file exists, even one that fails to parse. `terminal`
// is tested for presence, so a caller's false is a verdict of its own and not the same as no
// value.
Result<TerminalStatus> infer_terminal_status(const fs::path& run_dir,
                                             const std::optional<std::string>& run_id,
                                             std::optional<bool> terminal) {
  if (terminal) {
    return *terminal ? TerminalStatus{"terminal", "caller", true}
                     : TerminalStatus{"non_terminal", "caller", false};
  }
  const fs::path manifest = run_dir / "result_manifest.json";
  if (is_regular_file_following_links(manifest)) return manifest_status(manifest);
  const std::optional<std::string> recorded = TAVRO_TRY(registry_status(run_dir, run_id));
  if (!recorded) return TerminalStatus{"unknown", "none", false};
  const bool ended =
      std::find(std::begin(kTerminalRegistryStatuses), std::end(kTerminalRegistryStatuses),
                *recorded) != std::end(kTerminalRegistryStatuses);
  return TerminalStatus{*recorded, "run_registry", ended};
}

Result<Json> known_artifact_report(const fs::path& run_dir) {
  Json entries = Json::array();
  for (const KnownArtifact& row : kKnownArtifacts) {
    const fs::path path = run_dir / row.relative_path;
    struct stat info {};
    // stat follows links, so a link counts as what it leads to; a dangling link, or any other stat
    // failure, leaves the row out without failing the report.
    if (::stat(path.c_str(), &info) != 0) continue;
    const std::uint64_t bytes = TAVRO_TRY(path_size_bytes(path));
    entries.push_back(Json{{"bytes", bytes},
                           {"kind", S_ISDIR(info.st_mode) ? "directory" : "file"},
                           {"name", row.name},
                           {"path", display_path(path)}});
  }
  sort_by_bytes_descending(entries);
  return entries;
}

namespace {

using FileSizes = std::vector<std::pair<fs::path, std::uint64_t>>;

// Below the walk limit a directory is not entered: appended to `unwalked` when given, else
// the walk fails with `Io` (ELOOP).
Result<void> collect_below(DirectoryListing& listing, const fs::path& relative, FileSizes& out,
                           std::vector<fs::path>* relatives, std::vector<fs::path>* unwalked,
                           std::size_t depth) {
  // The starting directory has depth 1, so a directory at depth kMaxWalkDepth is still read and
  // its subdirectories are the first to be left out. The limit also bounds the recursion.
  if (depth > kMaxWalkDepth) {
    if (unwalked) {
      unwalked->push_back(listing.path());
      return {};
    }
    return fail(OptimizerError::io(listing.path(),
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  for (;;) {
    const auto name = TAVRO_TRY(listing.next());
    if (!name) return {};
    const auto info = TAVRO_TRY(listing.entry_status(*name));
    if (!info) continue;  // vanished while listed: a live run
    if (S_ISDIR(info->st_mode)) {
      auto child = TAVRO_TRY(listing.open_child(*name));
      if (child)
        TAVRO_TRY_VOID(
            collect_below(*child, relative / *name, out, relatives, unwalked, depth + 1));
    } else if (S_ISREG(info->st_mode)) {
      out.emplace_back(listing.path() / *name, static_cast<std::uint64_t>(info->st_size));
      // Pushed together with `out`, so relatives[i] belongs to out[i] as long as both start out
      // empty; top_file_report depends on this pairing.
      if (relatives) relatives->push_back(relative / *name);
    }
  }
}

Result<void> collect_with_relatives(const fs::path& dir, FileSizes& out,
                                    std::vector<fs::path>* relatives,
                                    std::vector<fs::path>* unwalked = nullptr) {
  auto listing = TAVRO_TRY(DirectoryListing::open(dir, /*follow_final_link=*/true));
  if (!listing) return {};
  return collect_below(*listing, fs::path(), out, relatives, unwalked, 1);
}

}  // namespace

// Passes no unwalked list, so a tree deeper than the walk limit fails here. Files appended before
// a failure stay in `out`.
Result<void> collect_file_sizes(const fs::path& dir, FileSizes& out) {
  return collect_with_relatives(dir, out, nullptr);
}

Result<Json> top_file_report(const fs::path& run_dir, std::vector<fs::path>* unwalked) {
  Json entries = Json::array();
  if (!is_directory_following_links(run_dir)) return entries;
  FileSizes files;
  std::vector<fs::path> relatives;
  TAVRO_TRY_VOID(collect_with_relatives(run_dir, files, &relatives, unwalked));
  // Sorts indices instead of the files, so that sizes and relative paths, held in two parallel
  // vectors, stay paired. Sizes 5, 9, 9 give the order 1, 2, 0: the stable sort keeps the earlier
  // of two equal files first.
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t kept = std::min(order.size(), kTopFileCount);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].second > files[b].second; });
  for (std::size_t i = 0; i < kept; ++i) {
    const std::size_t at = order[i];
    entries.push_back(Json{{"bytes", files[at].second},
                           {"path", display_path(files[at].first)},
                           {"relative_path", display_path(relatives[at])}});
  }
  return entries;
}

Json checkpoint_inspection(const fs::path& run_dir, const std::optional<std::string>& run_id) {
  auto report = compact_workspace_checkpoints(run_dir, run_id, /*dry_run=*/true);
  if (report) return std::move(*report);
  // The failure becomes report data, so a workspace that cannot be examined does not cost the
  // caller the other figures.
  return Json{{"dry_run", true}, {"enabled", true}, {"error", report.error().to_string()}};
}

// The terminal test comes first: a live run gets "none" however much could be reclaimed. "minimal"
// is chosen when cache or trace bytes exist because only that profile removes them in
// compact_run_storage. For a terminal run, 500 reclaimable bytes with 200 of them cache and traces
// give "minimal"; with 0 of them, "compact".
Json storage_recommendation(bool terminal, std::uint64_t reclaimable_bytes,
                            std::uint64_t cache_and_trace_bytes) {
  if (!terminal)
    return Json{{"action", "none"},
                {"profile", nullptr},
                {"reason", "run is not terminal; cleanup actions are disabled"}};
  if (reclaimable_bytes == 0)
    return Json{{"action", "none"},
                {"profile", nullptr},
                {"reason", "no known reclaimable GEPA artifacts found"}};
  return Json{{"action", "compact"},
              {"estimated_reclaim_bytes", reclaimable_bytes},
              {"profile", cache_and_trace_bytes > 0 ? "minimal" : "compact"},
              {"reason", "terminal run has reclaimable local artifacts"}};
}

Result<Json> inspect_run_storage(const RunStorageInspectionInput& input) {
  CommonFigures f = TAVRO_TRY(common_figures(input));
  Json checkpoint = checkpoint_inspection(input.run_dir, input.run_id);
  const std::uint64_t cache_and_trace =
      saturating_add(f.request_cache_bytes, f.rollout_trace_bytes);
  // Adds the checkpoint, generated runtime, cache and trace figures: 100 + 50 + (30 + 20) gives
  // 200. The checkpoint figure has to be read here, before `checkpoint` is moved into the report.
  const std::uint64_t reclaimable =
      saturating_add(saturating_add(unsigned_member(checkpoint, "estimated_reclaim_bytes"),
                                    unsigned_member(f.generated_runtime, "bytes")),
                     cache_and_trace);
  Json report = common_members(input, f, "tavro.optimizer.run_storage_report.v1");
  report["checkpoint_compaction"] = std::move(checkpoint);
  report["reclaimable_bytes"] = reclaimable;
  report["recommendation"] =
      storage_recommendation(f.status.terminal, reclaimable, cache_and_trace);
  report["artifact_summary"] = TAVRO_TRY(known_artifact_report(input.run_dir));
  // This walk may append to f.unwalked, so add_unwalked has to run after it, or those directories
  // would be missing from the report.
  report["top_files"] = TAVRO_TRY(top_file_report(input.run_dir, &f.unwalked));
  report["sqlite"] = TAVRO_TRY(sqlite_report(input.run_dir));
  report["compaction_manifest"] = TAVRO_TRY(compaction_manifest_report(input.run_dir));
  add_unwalked(report, f.unwalked);
  return report;
}

// Runs no checkpoint dry run, so its total can be lower than the full inspection's: with 100 bytes
// to gain in checkpoints and nothing else, the summary recommends "none" for a terminal run where
// the full report recommends "compact".
Result<Json> inspect_run_storage_summary(const RunStorageInspectionInput& input) {
  const CommonFigures f = TAVRO_TRY(common_figures(input));
  const std::uint64_t cache_and_trace =
      saturating_add(f.request_cache_bytes, f.rollout_trace_bytes);
  const std::uint64_t reclaimable =
      saturating_add(unsigned_member(f.generated_runtime, "bytes"), cache_and_trace);
  Json summary = common_members(input, f, "tavro.optimizer.run_storage_summary.v1");
  summary["reclaimable_bytes"] = reclaimable;
  summary["recommendation"] =
      storage_recommendation(f.status.terminal, reclaimable, cache_and_trace);
  summary["artifact_summary"] = TAVRO_TRY(known_artifact_report(input.run_dir));
  summary["compaction_manifest"] = TAVRO_TRY(compaction_manifest_report(input.run_dir));
  summary["storage_report_path"] = display_path(input.run_dir / kStorageReportName);
  add_unwalked(summary, f.unwalked);
  return summary;
}

Result<Json> write_run_storage_report(const RunStorageInspectionInput& input, const Env& env) {
  Json report = TAVRO_TRY(inspect_run_storage_summary(input));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(env.wall_now().time_since_epoch()).count();
  report["recorded_at_unix_seconds"] =
      seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
  TAVRO_TRY_VOID(write_report_file(input.run_dir / kStorageReportName, report));
  return report;
}

}  // namespace tavro_optimizer_platform::storage
