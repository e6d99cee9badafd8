/*
 * Checks the global index of runs, a file with one JSON object per line in the GEPA home
 * directory. An append adds a line unless the same run id and run directory are already listed,
 * and a lookup returns the latest acceptable entry for an id. The fixture ties both to a home
 * directory inside a temporary one, and some tests write lines by hand first to show how a damaged
 * or foreign index is handled. Reading back goes through index_lines, which sees only lines that
 * parse.
 */
#include "tavro_gepa/run/run_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_gepa {
namespace {

namespace fs = std::filesystem;
using namespace tavro_optimizer_platform;
using tavro_optimizer_platform::artifacts::ArtifactPaths;
using test_support::TempDir;

// Leaves out lines that do not parse, so the size is the number of valid JSON lines and not of
// lines in the file. A missing file gives an empty list.
std::vector<Json> index_lines(const fs::path& home) {
  std::ifstream in(home / "index.jsonl");
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) {
    auto value = parse_json(line);
    if (value) lines.push_back(*value);
  }
  return lines;
}

TavroOptimizerConfig config_for(const std::string& run_id, const fs::path& output_dir) {
  auto config = TavroOptimizerConfig::defaults();
  config.run.run_id = run_id;
  config.run.output_dir = output_dir;
  return config;
}

TEST(GepaHomeDir, PrefersGepaHomeThenHomeThenWorkingDir) {
  FakeEnv env;
  env.set_current_dir("/work/here");
  EXPECT_EQ(gepa_home_dir(env), fs::path("/work/here/.gepa"));
  env.set_env("HOME", "/home/d");
  EXPECT_EQ(gepa_home_dir(env), fs::path("/home/d/.gepa"));
  // GEPA_HOME is taken as it stands: no .gepa is added, and a relative path stays relative. Under
  // HOME and the working directory, .gepa is added.
  env.set_env("GEPA_HOME", "relative/home");
  EXPECT_EQ(gepa_home_dir(env), fs::path("relative/home"));
  env.unset_env("GEPA_HOME");
  env.unset_env("HOME");
  // With both variables and the working directory gone, the path falls back to "." and no error is
  // raised.
  env.clear_current_dir();
  EXPECT_EQ(gepa_home_dir(env), fs::path("./.gepa"));
}

class RunIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither level of this path exists yet, so the first append has to create them; tests that
    // write to the index by hand must create them first.
    home_ = temp_.path() / "gepa_home" / "nested";
    env_.set_env("GEPA_HOME", home_.string());
    env_.set_current_dir(temp_.path());
  }
  // Builds the configuration and the paths from the same id and directory, so the two cannot
  // disagree. Without a URL the entry holds null.
  Result<void> append(const std::string& run_id, const fs::path& output_dir,
                      std::optional<std::string> url = std::nullopt) {
    auto config = config_for(run_id, output_dir);
    auto paths = ArtifactPaths::make(output_dir, run_id);
    return append_global_gepa_run_index(paths, config, url, env_);
  }

  TempDir temp_;
  FakeEnv env_;
  fs::path home_;
};

TEST_F(RunIndexTest, OneLinePerRunAndDirectoryWithTheDocumentedKeys) {
  fs::path out = temp_.path() / "runs";
  ASSERT_TRUE(append("run-a", out));
  // Repeats the pair just written: the call must succeed and yet add nothing, which is why three
  // appends leave two lines.
  ASSERT_TRUE(append("run-a", out));
  ASSERT_TRUE(append("run-b", out, "http://127.0.0.1:9/"));
  auto lines = index_lines(home_);
  ASSERT_EQ(lines.size(), 2u);
  const Json& first = lines[0];
  EXPECT_EQ(first["schema"], "tavro.gepa_run_index.v1");
  EXPECT_EQ(first["run_id"], "run-a");
  EXPECT_EQ(first["run_dir"], (out / "run-a").string());
  EXPECT_EQ(first["event_feed_path"], (out / "run-a" / "events.jsonl").string());
  EXPECT_EQ(first["run_registry_path"], (out / "run_registry.jsonl").string());
  EXPECT_TRUE(first["owning_service_url"].is_null());
  EXPECT_TRUE(first["pid"].is_number_integer());
  EXPECT_TRUE(first["started_at"].is_string());
  // The eight keys are the ones checked above, so adding a key to the entry fails here until the
  // test names it.
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(lines[1]["owning_service_url"], "http://127.0.0.1:9/");

  struct stat info{};
  ASSERT_EQ(::stat((home_ / "index.jsonl").c_str(), &info), 0);
  // The mask covers the write bits of group and others; the remaining bits may vary with the
  // process's umask.
  EXPECT_EQ(info.st_mode & 0022, 0u);  // never group or other writable
}

TEST_F(RunIndexTest, RelativeOutputDirIsWrittenAbsolute) {
  // The relative path is resolved against the working directory of the environment, which the
  // fixture sets to the temporary directory, and not against that of the test process.
  ASSERT_TRUE(append("run-r", "rel/runs"));
  auto lines = index_lines(home_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["run_dir"], (temp_.path() / "rel/runs/run-r").string());
}

TEST_F(RunIndexTest, ReusedRunIdInAnotherOutputDirIsIndexedAndLookupTakesTheLatest) {
  ASSERT_TRUE(append("run-a", temp_.path() / "first"));
  ASSERT_TRUE(append("run-a", temp_.path() / "second"));
  ASSERT_EQ(index_lines(home_).size(), 2u);
  auto found = find_global_gepa_run_index_entry(home_, "run-a");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->run_dir, (temp_.path() / "second" / "run-a").string());
  // An unknown id is a success without a value, which callers can tell apart from an index that
  // could not be read.
  auto missing = find_global_gepa_run_index_entry(home_, "run-z");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(RunIndexTest, BadLinesAreSkippedAndForeignFeedPathsAreNotTrusted) {
  fs::path out = temp_.path() / "runs";
  ASSERT_TRUE(make_directories(home_));
  std::string run_dir = (out / "run-a").string();
  std::ostringstream seeded;
  // The first line is not JSON. The second has the right schema and run directory, but its feed
  // path lies outside that directory, and it ends in a carriage return as well. The third has the
  // expected feed path under a foreign schema.
  seeded << "not json\n"
         << R"({"schema":"tavro.gepa_run_index.v1","run_id":"run-a","run_dir":")" << run_dir
         << R"(","event_feed_path":"/etc/passwd","run_registry_path":"/x"})" << "\r\n"
         << R"({"schema":"other","run_id":"run-a","run_dir":")" << run_dir
         << R"(","event_feed_path":")" << run_dir << R"(/events.jsonl","run_registry_path":"/x"})"
         << "\n";
  ASSERT_TRUE(append_synced(home_ / "index.jsonl", seeded.str()));
  // The seeded lines name the same pair, so nothing is appended.
  ASSERT_TRUE(append("run-a", out));
  // The two lines are the seeded ones that parse, so the append wrote nothing.
  EXPECT_EQ(index_lines(home_).size(), 2u);
  auto found = find_global_gepa_run_index_entry(home_, "run-a");
  ASSERT_TRUE(found);
  // The lookup is stricter than the duplicate check: it passes over one line for its feed path and
  // the other for its schema, so the id counts as not found.
  EXPECT_FALSE(found->has_value());
  ASSERT_TRUE(append("run-b", out));
  auto found_b = find_global_gepa_run_index_entry(home_, "run-b");
  ASSERT_TRUE(found_b && found_b->has_value());
  EXPECT_EQ((*found_b)->event_feed_path, (out / "run-b" / "events.jsonl").string());
}

TEST_F(RunIndexTest, AnAppendAfterATornTailStartsOnAFreshLine) {
  fs::path out = temp_.path() / "runs";
  ASSERT_TRUE(append("run-a", out));
  // Leaves half an entry with no newline, as an interrupted write would.
  ASSERT_TRUE(append_synced(home_ / "index.jsonl", R"({"schema":"tavro.gepa_run_in)"));
  // Without a newline put in front, this entry would run on from the half line and neither would
  // parse.
  ASSERT_TRUE(append("run-b", out));
  auto found = find_global_gepa_run_index_entry(home_, "run-b");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->run_dir, (out / "run-b").string());
  // The half line stays in the file but does not parse, so only run-a and run-b are counted.
  EXPECT_EQ(index_lines(home_).size(), 2u);
}

TEST_F(RunIndexTest, SymlinkedIndexIsRefused) {
  ASSERT_TRUE(make_directories(home_));
  fs::path target = temp_.path() / "elsewhere.jsonl";
  // The target exists and is empty, so a size of zero at the end shows that nothing was written
  // through the link.
  std::ofstream(target) << "";
  fs::create_symlink(target, home_ / "index.jsonl");
  auto result = append("run-a", temp_.path() / "runs");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_code(), "tavro_optimizer_io_error");
  EXPECT_EQ(fs::file_size(target), 0u);
}

}  // namespace
}  // namespace tavro_gepa
