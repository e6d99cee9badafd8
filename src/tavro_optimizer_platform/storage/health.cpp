/*
 * Measures the storage under one or more root directories and reports totals, rows for runs and
 * partial artifacts, and threshold alerts as JSON. For each root, one pass over the direct entries
 * sorts them into partials, recognised by name, and run directories, which are summarised by the
 * run inspection; both feed one RootTotals. Root-wide alerts are decided only after that pass,
 * when the totals are final. The workspace report then adds up the roots' figures by key name and
 * gathers their alerts. Sums saturate instead of wrapping, and an error on one entry fails the
 * whole inspection.
 */
#include "tavro_optimizer_platform/storage/health.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/storage/directory_walk.hpp"
#include "tavro_optimizer_platform/storage/inspection.hpp"
#include "tavro_optimizer_platform/storage/sizes.hpp"

namespace tavro_optimizer_platform::storage {

namespace fs = std::filesystem;

namespace {

// Matched anywhere in an entry's name; what precedes its first occurrence is used as the owner.
constexpr std::string_view kPartialMarker = ".partial_";

// Totals of one root. `bytes` covers runs and partials together, `partial_bytes` is the partials'
// share of it, and `stale_partial_bytes` is the stale share of that.
struct RootTotals {
  std::uint64_t bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t partial_bytes = 0;
  std::uint64_t stale_partial_bytes = 0;
  std::uint64_t run_count = 0;
  std::uint64_t terminal_run_count = 0;
  std::uint64_t partial_count = 0;
};

// Cuts the name at the first marker, then strips repeated cache suffixes:
// "r1_cache.sqlite.partial_7" gives "r1_cache.sqlite" and then "r1".
std::string owner_hint(std::string_view name) {
  std::string_view owner = name.substr(0, name.find(kPartialMarker));
  constexpr std::string_view kSuffix = "_cache.sqlite";
  while (owner.ends_with(kSuffix)) owner.remove_suffix(kSuffix.size());
  return std::string(owner);
}

// The age is negative when `then` lies in the future: now 100 and then 130 give -30. A difference
// that does not fit is clamped towards its true sign.
std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age))
    return now < then ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
  return age;
}

// The fallback replaces only an absent member; one present as null is returned as null.
Json member_or(const Json& object, const char* key, Json fallback) {
  const auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

// Missing sizes default to an unsigned zero, since sort_rows accepts only unsigned numbers as
// sizes.
Json run_row(const Json& summary) {
  return Json{{"bytes", member_or(summary, "bytes", std::uint64_t{0})},
              {"reclaimable_bytes", member_or(summary, "reclaimable_bytes", std::uint64_t{0})},
              {"recommendation", member_or(summary, "recommendation", nullptr)},
              {"run_dir", member_or(summary, "run_dir", nullptr)},
              {"run_id", member_or(summary, "run_id", nullptr)},
              {"storage_report_path", member_or(summary, "storage_report_path", nullptr)},
              {"terminal", member_or(summary, "terminal", false)},
              {"terminal_status", member_or(summary, "terminal_status", nullptr)}};
}

// Largest first, with rows lacking an unsigned size at the end: 5, null, 9 becomes 9, 5, null.
// Equal rows, and rows without a size, keep their listing order.
void sort_rows(Json& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const bool ha = a["bytes"].is_number_unsigned();
    const bool hb = b["bytes"].is_number_unsigned();
    if (ha != hb) return ha;
    return ha && a["bytes"].get<std::uint64_t>() > b["bytes"].get<std::uint64_t>();
  });
}

// Builds the row of one partial and adds it to `totals`. The size is measured before any total
// changes, so a failure there adds nothing.
Result<Json> partial_row(const fs::path& path, const std::string& name, const struct stat& info,
                         const StorageHealthThresholds& thresholds, std::int64_t now,
                         RootTotals& totals) {
  // A modification time at or before the epoch is treated as unknown: it is reported as 0 with age
  // 0, which is not stale under a positive limit.
  const std::int64_t modified = info.st_mtim.tv_sec > 0 ? info.st_mtim.tv_sec : 0;
  const std::int64_t age = modified == 0 ? 0 : saturating_age(now, modified);
  // The limit is inclusive: with 3600 seconds, an age of 3600 is already stale.
  const bool stale = age >= thresholds.partial_stale_after_seconds;
  const std::uint64_t bytes = TAVRO_TRY(path_size_bytes(path));
  totals.bytes = saturating_add(totals.bytes, bytes);
  totals.partial_bytes = saturating_add(totals.partial_bytes, bytes);
  if (stale) totals.stale_partial_bytes = saturating_add(totals.stale_partial_bytes, bytes);
  totals.partial_count = saturating_add(totals.partial_count, 1);
  // `info` describes the entry itself, so a symbolic link is reported as a "file" even when it
  // points to a directory.
  return Json{{"age_seconds", age},
              {"bytes", bytes},
              {"kind", S_ISDIR(info.st_mode) ? "directory" : "file"},
              {"modified_at_unix_seconds", modified},
              {"owner_hint", owner_hint(name)},
              {"path", display_path(path)},
              {"stale", stale}};
}

// The three common members are set last and replace members of the same name in `fields`.
Json alert(std::string_view kind, std::string_view message, Json fields) {
  fields["kind"] = std::string(kind);
  fields["message"] = std::string(message);
  fields["severity"] = "warning";
  return fields;
}

}  // namespace

// A root that is not a directory is no error: it gives a report with "exists" false, zero totals
// and empty lists.
Result<Json> inspect_storage_root(const fs::path& root, const StorageHealthThresholds& thresholds,
                                  std::int64_t now) {
  const bool exists = is_directory_following_links(root);
  RootTotals totals;
  Json runs = Json::array();
  Json partials = Json::array();
  Json alerts = Json::array();
  if (exists) {
    auto listing = TAVRO_TRY(DirectoryListing::open(root, /*follow_final_link=*/true));
    while (listing) {
      const auto entry = TAVRO_TRY(listing->next());
      if (!entry) break;
      const fs::path path = root / *entry;
      const auto info = TAVRO_TRY(listing->entry_status(*entry));
      // An entry that vanishes between being listed and being examined ends the inspection with
      // ENOENT, so no report with a gap in its totals is returned.
      if (!info)
        return fail(
            OptimizerError::io(path, std::make_error_code(std::errc::no_such_file_or_directory)));
      // A name that is not valid UTF-8 becomes empty for matching and for the run id, so it never
      // counts as a partial; `path` keeps the original bytes.
      const std::string name = is_valid_utf8(*entry) ? *entry : std::string();
      // Tested before the directory check so that partial files count as well as partial
      // directories.
      if (name.find(kPartialMarker) != std::string::npos) {
        partials.push_back(TAVRO_TRY(partial_row(path, name, *info, thresholds, now, totals)));
        continue;
      }
      // Other plain files and symbolic links in the root are passed over, and their bytes enter no
      // total.
      if (!S_ISDIR(info->st_mode)) continue;
      const Json summary =
          TAVRO_TRY(inspect_run_storage_summary({.run_dir = path, .run_id = name, .terminal = {}}));
      const std::uint64_t bytes = unsigned_member(summary, "bytes");
      totals.bytes = saturating_add(totals.bytes, bytes);
      totals.reclaimable_bytes =
          saturating_add(totals.reclaimable_bytes, unsigned_member(summary, "reclaimable_bytes"));
      totals.run_count = saturating_add(totals.run_count, 1);
      // Only a boolean true counts as terminal; an absent or null member does not.
      const auto terminal = summary.find("terminal");
      if (terminal != summary.end() && terminal->is_boolean() && terminal->get<bool>())
        totals.terminal_run_count = saturating_add(totals.terminal_run_count, 1);
      if (bytes >= thresholds.run_warn_bytes)
        alerts.push_back(alert("run_storage_high",
                               "GEPA run storage exceeds configured per-run threshold",
                               Json{{"bytes", bytes},
                                    {"path", display_path(path)},
                                    {"run_id", name},
                                    {"threshold_bytes", thresholds.run_warn_bytes}}));
      runs.push_back(run_row(summary));
    }
  }
  // Limits are reached at equality, so a limit of 0 raises its alert even for an empty or missing
  // root.
  if (totals.bytes >= thresholds.root_warn_bytes)
    alerts.push_back(alert("root_storage_high",
                           "GEPA run root storage exceeds configured threshold",
                           Json{{"bytes", totals.bytes},
                                {"root", display_path(root)},
                                {"threshold_bytes", thresholds.root_warn_bytes}}));
  if (totals.stale_partial_bytes >= thresholds.stale_partial_warn_bytes)
    alerts.push_back(alert(
        "stale_partial_storage_high", "stale GEPA partial artifacts exceed configured threshold",
        Json{{"bytes", totals.stale_partial_bytes},
             {"partial_stale_after_seconds", thresholds.partial_stale_after_seconds},
             {"root", display_path(root)},
             {"threshold_bytes", thresholds.stale_partial_warn_bytes}}));
  // Sorting waits until the rows are complete; the alerts stay in the order they were raised, runs
  // first and then the root's own.
  sort_rows(runs);
  sort_rows(partials);
  return Json{{"alerts", std::move(alerts)},
              {"bytes", totals.bytes},
              {"exists", exists},
              {"partial_bytes", totals.partial_bytes},
              {"partial_count", totals.partial_count},
              {"partials", std::move(partials)},
              {"reclaimable_bytes", totals.reclaimable_bytes},
              {"root", display_path(root)},
              {"run_count", totals.run_count},
              {"runs", std::move(runs)},
              {"stale_partial_bytes", totals.stale_partial_bytes},
              {"terminal_run_count", totals.terminal_run_count}};
}

// Thresholds apply to each root separately, not to the sums: two roots of 60 bytes under a root
// limit of 100 raise no alert, though the summary shows 120.
Result<Json> inspect_workspace_storage_health(const StorageHealthOptions& options, const Env& env) {
  std::int64_t now = 0;
  // The time is fixed once, so partials in all roots are aged against the same moment.
  if (options.now_unix_seconds) {
    now = *options.now_unix_seconds;
  } else {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(env.wall_now().time_since_epoch()).count();
    now = seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
  }
  // These names must match the keys written by inspect_storage_root, since they serve both to read
  // each root's report and to write the summary.
  constexpr const char* kTotals[] = {
      "bytes",     "reclaimable_bytes",  "partial_bytes", "stale_partial_bytes",
      "run_count", "terminal_run_count", "partial_count"};
  std::uint64_t sums[std::size(kTotals)] = {};
  Json alerts = Json::array();
  Json roots = Json::array();
  // Roots are taken as given, so one listed twice is inspected and counted twice.
  for (const fs::path& root : options.roots) {
    Json report = TAVRO_TRY(inspect_storage_root(root, options.thresholds, now));
    for (std::size_t i = 0; i < std::size(kTotals); ++i)
      sums[i] = saturating_add(sums[i], unsigned_member(report, kTotals[i]));
    // Alerts are copied, not moved, so each root's report keeps its own list beside the combined
    // one.
    for (const Json& a : report["alerts"]) alerts.push_back(a);
    roots.push_back(std::move(report));
  }
  Json summary = Json::object();
  for (std::size_t i = 0; i < std::size(kTotals); ++i) summary[kTotals[i]] = sums[i];
  summary["root_count"] = static_cast<std::uint64_t>(options.roots.size());
  // Has to be read here, before the list is moved into the result below.
  summary["alert_count"] = static_cast<std::uint64_t>(alerts.size());
  const StorageHealthThresholds& t = options.thresholds;
  return Json{{"alerts", std::move(alerts)},
              {"generated_at_unix_seconds", now},
              {"roots", std::move(roots)},
              {"schema", "tavro.optimizer.storage_health.v1"},
              {"summary", std::move(summary)},
              {"thresholds", Json{{"partial_stale_after_seconds", t.partial_stale_after_seconds},
                                  {"root_warn_bytes", t.root_warn_bytes},
                                  {"run_warn_bytes", t.run_warn_bytes},
                                  {"stale_partial_warn_bytes", t.stale_partial_warn_bytes}}}};
}

}  // namespace tavro_optimizer_platform::storage
