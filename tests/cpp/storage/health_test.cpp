/*
 * Checks the storage health report for directory trees whose sizes and modification times are set
 * by hand. The current time is passed in as kNow, so ages come out exact, and low thresholds let
 * files of a few bytes raise alerts. One test covers an empty root list and roots that are not
 * directories; the other builds a single root with runs, partial artifacts, a link and a loose
 * file, then checks totals, per-item fields and alerts.
 */
#include "tavro_optimizer_platform/storage/health.hpp"

#include <sys/time.h>

#include "storage_fixtures.hpp"

namespace tavro_optimizer_platform::storage {
namespace {

using namespace test;  // NOLINT

constexpr std::int64_t kNow = 1780000000;
const StorageHealthThresholds kDefault;

// The values fill the struct by position: bytes per run, bytes per root, stale partial bytes, then
// the age in seconds at which a partial becomes stale.
StorageHealthThresholds thresholds(std::uint64_t run, std::uint64_t root, std::uint64_t stale,
                                   std::int64_t stale_after) {
  return {run, root, stale, stale_after};
}

// Sets whole seconds so that ages have no fraction, and lutimes changes a link itself, not its
// target. Call it after a directory's contents are written, since adding an entry renews the
// directory's own time.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

class HealthTest : public test_support::TempDirTest {
 protected:
  Json health(std::vector<fs::path> roots, StorageHealthThresholds thresholds = {}) {
    auto report = inspect_workspace_storage_health(
        {.roots = std::move(roots), .thresholds = thresholds, .now_unix_seconds = kNow});
    EXPECT_TRUE(report) << report.error().to_string();
    return report ? *report : Json();
  }
};

TEST_F(HealthTest, EmptyRootListAndMissingRoots) {
  const Json none = health({});
  EXPECT_EQ(none["summary"], test_support::parse(R"({"alert_count":0,"bytes":0,"partial_bytes":0,
      "partial_count":0,"reclaimable_bytes":0,"root_count":0,"run_count":0,
      "stale_partial_bytes":0,"terminal_run_count":0})"));
  EXPECT_EQ(none["schema"], "tavro.optimizer.storage_health.v1");
  EXPECT_EQ(none["generated_at_unix_seconds"], kNow);
  // The defaults are 5 GiB for a run, 20 GiB for a root, 2 GiB of stale partials and two hours
  // until a partial is stale.
  EXPECT_EQ(none["thresholds"], test_support::parse(R"({"partial_stale_after_seconds":7200,
      "root_warn_bytes":21474836480,"run_warn_bytes":5368709120,"stale_partial_warn_bytes":2147483648})"));

  // A regular file given as a root is reported like a missing path, with "exists" false.
  write_bytes(dir_ / "a_file", 3);
  // Zero thresholds for root and stale bytes make both checks fire for both roots, 2 x 2 = 4
  // alerts. There are no runs, so no run alert joins them.
  const Json missing =
      health({dir_ / "nope", dir_ / "a_file"}, thresholds(kDefault.run_warn_bytes, 0, 0, 7200));
  ASSERT_EQ(missing["roots"].size(), 2u);
  EXPECT_EQ(missing["roots"][0]["exists"], false);
  EXPECT_EQ(missing["roots"][1]["exists"], false);
  EXPECT_EQ(missing["summary"]["alert_count"], 4u) << "0 >= 0 raises both root alerts";
  EXPECT_EQ(missing["alerts"][0]["kind"], "root_storage_high");
  EXPECT_EQ(missing["alerts"][1]["kind"], "stale_partial_storage_high");
  EXPECT_EQ(missing["alerts"][1]["message"],
            "stale GEPA partial artifacts exceed configured threshold");
}

TEST_F(HealthTest, RunsPartialsTotalsAndAlerts) {
  const fs::path root = dir_ / "root";
  write_bytes(root / "run_big/rollout_traces/t", 100);
  // The manifest marks run_big as terminal, and its 2 bytes bring the run to 102, exactly the run
  // threshold used below. run_small stays at 101.
  write_text(root / "run_big/result_manifest.json", "{}");
  write_bytes(root / "run_small/f", 101);
  write_bytes(root / "run_a.partial_7/data", 30);
  write_bytes(root / "request_cache.sqlite.partial_123", 20);
  write_bytes(root / "a_cache.sqlite_cache.sqlite.partial_1", 10);
  write_bytes(root / "future.partial_2", 5);
  write_bytes(root / "loose_file", 1000);
  // A linked run must not be counted as a run or measured again, so run_count stays at 2.
  symlink_to(root / "run_big", root / "linked_run");
  // The limit is inclusive: an age of 7200 seconds is stale and 7199 is not.
  set_mtime(root / "run_a.partial_7", kNow - 7200);
  set_mtime(root / "request_cache.sqlite.partial_123", kNow - 7199);
  set_mtime(root / "a_cache.sqlite_cache.sqlite.partial_1", kNow - 10000);
  set_mtime(root / "future.partial_2", kNow + 50);

  const Json report = health({root}, thresholds(102, kDefault.root_warn_bytes, 40, 7200));
  const Json& r = report["roots"][0];
  EXPECT_EQ(r["run_count"], 2u);
  EXPECT_EQ(r["terminal_run_count"], 1u);
  EXPECT_EQ(r["partial_count"], 4u);
  EXPECT_EQ(r["partial_bytes"], 65u);
  // The stale partials are the 30 and 10 byte ones, which just meet the threshold of 40.
  EXPECT_EQ(r["stale_partial_bytes"], 40u);
  // The total of 268 is the two runs plus the partials. The loose 1000-byte file is left out.
  EXPECT_EQ(r["bytes"], 102u + 101 + 65);
  // Only the traces of the terminal run count here; its manifest, the unfinished run and the
  // partials do not.
  EXPECT_EQ(r["reclaimable_bytes"], 100u);
  EXPECT_EQ(r["runs"][0]["run_id"], "run_big");
  EXPECT_EQ(r["runs"][0]["storage_report_path"], (root / "run_big/storage_report.json").string());
  EXPECT_EQ(r["runs"][1]["terminal_status"], "unknown");

  // Keyed by file name, so the checks do not depend on the order of the partials.
  std::map<std::string, Json> partials;
  for (const Json& p : r["partials"])
    partials[fs::path(p["path"].get<std::string>()).filename()] = p;
  EXPECT_EQ(partials["run_a.partial_7"]["kind"], "directory");
  EXPECT_EQ(partials["run_a.partial_7"]["owner_hint"], "run_a");
  EXPECT_EQ(partials["run_a.partial_7"]["stale"], true);
  EXPECT_EQ(partials["request_cache.sqlite.partial_123"]["owner_hint"], "request");
  EXPECT_EQ(partials["request_cache.sqlite.partial_123"]["stale"], false);
  // The cache suffix occurs twice in this name and both are removed, leaving "a".
  EXPECT_EQ(partials["a_cache.sqlite_cache.sqlite.partial_1"]["owner_hint"], "a");
  // A modification time ahead of kNow gives a negative age, which is kept as it is and does not
  // count as stale.
  EXPECT_EQ(partials["future.partial_2"]["age_seconds"], -50);
  EXPECT_EQ(partials["future.partial_2"]["stale"], false);
  EXPECT_EQ(partials["future.partial_2"]["modified_at_unix_seconds"], kNow + 50);

  ASSERT_EQ(r["alerts"].size(), 2u) << "one byte under the run threshold raises nothing";
  EXPECT_EQ(r["alerts"][0],
            (Json{{"bytes", 102u},
                  {"kind", "run_storage_high"},
                  {"message", "GEPA run storage exceeds configured per-run threshold"},
                  {"path", (root / "run_big").string()},
                  {"run_id", "run_big"},
                  {"severity", "warning"},
                  {"threshold_bytes", 102u}}));
  EXPECT_EQ(r["alerts"][1]["kind"], "stale_partial_storage_high");
  // With a single root, the list at the top of the report equals that root's own list.
  EXPECT_EQ(report["alerts"], r["alerts"]);
}

}  // namespace
}  // namespace tavro_optimizer_platform::storage
