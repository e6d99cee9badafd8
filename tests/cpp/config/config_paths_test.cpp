// Loading a configuration file: reading, path resolution against the file's directory, and the
// errors of each loading step.
#include "tavro_optimizer_platform/config/config.hpp"

#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;

// A fake environment whose working directory is `cwd` ("/w" unless given; none: unknown).
std::unique_ptr<FakeEnv> in_directory(std::optional<fs::path> cwd = "/w") {
  auto env = std::make_unique<FakeEnv>();
  if (cwd) {
    // The optional is a by-value parameter, so its path can be moved out without touching the
    // caller.
    env->set_current_dir(std::move(*cwd));
  } else {
    // Reached by passing std::nullopt explicitly. It stands for a process whose working directory
    // cannot be determined.
    env->clear_current_dir();
  }
  return env;
}

using test_support::TempDir;

// Restores the working directory when the test leaves.
class ChangeDirectory {
 public:
  // The old directory is captured in the initialiser, before the body changes it. Both filesystem
  // calls are the throwing overloads, so a missing target raises an exception and the destructor
  // does not run.
  explicit ChangeDirectory(const fs::path& to) : previous_(fs::current_path()) {
    fs::current_path(to);
  }
  ~ChangeDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// The source directory macro must be absolute, because some tests use this path again after
// changing the working directory.
const fs::path kFixtures = fs::path(TAVRO_SOURCE_DIR) / "tests/fixtures/config/upward";

// ---------------------------------------------------------------------------------------------
// Path rules

TEST(ConfigPaths, AbsolutizeTable) {
  struct Case {
    fs::path base;
    fs::path value;
    std::optional<fs::path> cwd;
    fs::path expected;
  };
  // Joining is purely lexical. An absolute value replaces the base, an empty one yields the base
  // with a trailing slash, and dots and a tilde stay as ordinary components. A relative base gets
  // the working directory in front, so "cfg" with "runs" under "/w" becomes "/w/cfg/runs"; when
  // that directory is unknown, "." takes its place.
  const Case cases[] = {
      {"/d", "runs", "/w", "/d/runs"},
      {"/d/", "runs", "/w", "/d/runs"},
      {"/d", "/data/out", "/w", "/data/out"},
      {"/d", "", "/w", "/d/"},
      {"/d", "../shared/cache.sqlite", "/w", "/d/../shared/cache.sqlite"},
      {"/d", "~/work", "/w", "/d/~/work"},
      {"/d", "./a/../b", "/w", "/d/./a/../b"},
      {"cfg", "runs", "/w", "/w/cfg/runs"},
      {"", "runs", "/w", "/w/runs"},
      {"", "", "/w", "/w/"},
      {"cfg", "runs", std::nullopt, "./cfg/runs"},
      {"/d", "runs", std::nullopt, "/d/runs"},
  };
  for (const auto& c : cases) {
    // The native strings are compared because path equality works by components and would accept
    // "/d//runs" for "/d/runs".
    EXPECT_EQ(absolutize(c.base, c.value, *in_directory(c.cwd)).native(), c.expected.native())
        << c.base << " + " << c.value;
  }
}

TEST(ConfigPaths, ResolutionRewritesOnlyTheFileRelativeKeys) {
  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.container.cwd = "box";
  config.container.command = {"bin/serve", "x"};
  config.proposer.prompt.best_practices_path = "/abs/practices.md";
  config.proposer.nano_codex.record_dir = "rec";
  // An optional that holds an empty path is still resolved, unlike an unset one, and ends up as
  // the base directory with a trailing slash.
  config.proposer.nano_codex.replay_dir = "";
  config.proposer.codex_home = "home";
  config.cache.path = "c.sqlite";
  config.disk_budget.path = "budget";
  config.vorlanix_workflow.command = "tools/vorlanix";

  // The copy is taken after the inputs are set, so the final comparison of whole configurations
  // also proves that the container command, codex_home, the disk budget path and the workflow
  // command are left as written.
  TavroOptimizerConfig expected = config;
  // Neither output_dir nor the workflow spec was set above, which shows that default values are
  // resolved like configured ones.
  expected.run.output_dir = "/w/cfg/runs";
  expected.container.cwd = "/w/cfg/box";
  expected.proposer.nano_codex.record_dir = "/w/cfg/rec";
  expected.proposer.nano_codex.replay_dir = "/w/cfg/";
  expected.cache.path = "/w/cfg/c.sqlite";
  expected.vorlanix_workflow.spec = "/w/cfg/examples/gepa_trace_annotate.json";

  config.resolve_relative_paths("cfg", *in_directory("/w"));
  EXPECT_EQ(config, expected);
}

TEST(ConfigPaths, DefaultOptionalsStayUnsetAndBlankSpecStaysAsWritten) {
  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.vorlanix_workflow.spec = " \t ";
  TavroOptimizerConfig expected = config;
  expected.run.output_dir = "/d/runs";
  config.resolve_relative_paths("/d", *in_directory());
  EXPECT_EQ(config, expected);

  // Surrounding whitespace, including the Unicode kind, is trimmed before the spec is resolved.
  // The literal is split because the hex escape would otherwise take in the following "a" as
  // another digit.
  config.vorlanix_workflow.spec = "\xE2\x80\x83" "a.json ";  // an em space in front
  config.resolve_relative_paths("/d", *in_directory());
  EXPECT_EQ(config.vorlanix_workflow.spec, "/d/a.json");
}

// search_upward looks in the base directory and then in its parents, and returns the first
// existing match as an absolute string. A word that is absolute, has a single component or is
// found nowhere comes back unchanged.
TEST(ConfigPaths, UpwardSearchOnFixtureTree) {
  const fs::path d = kFixtures / "cfg";
  const std::vector<std::string> command = {
      "python3",      "scripts/propose.py", "./tool.sh", "lib/helper.py", "bin/no-such-tool",
      "--model",      "gpt",                "/abs/tool.py", "scripts/"};
  const std::vector<std::string> expected = {
      "python3",
      (kFixtures / "scripts/propose.py").native(),  // found one level up
      (d / "./tool.sh").native(),                   // the entry's own components kept
      (d / "lib/helper.py").native(),               // the nearest directory wins
      "bin/no-such-tool",
      "--model",
      "gpt",
      "/abs/tool.py",
      "scripts/"};  // one component once the trailing separator is dropped
  std::vector<std::string> found;
  for (const auto& word : command) found.push_back(search_upward(d, word, *in_directory()));
  EXPECT_EQ(found, expected);

  // A relative base counts from the working directory; without one nothing is searched.
  EXPECT_EQ(search_upward("cfg", "scripts/propose.py", *in_directory(kFixtures)),
            (kFixtures / "scripts/propose.py").native());
  // This differs from absolutize, which falls back to "." when the working directory is unknown;
  // here the word is returned untouched.
  EXPECT_EQ(search_upward("cfg", "scripts/propose.py", *in_directory(std::nullopt)),
            "scripts/propose.py");
}

TEST(ConfigPaths, UpwardSearchFollowsLinksAndIgnoresDanglingOnes) {
  TempDir dir;
  fs::create_directories(dir.path() / "a/b");
  dir.write("target.sh", "");
  fs::create_symlink(dir.path() / "target.sh", dir.path() / "a/live.sh");
  // The target is not created anywhere in this test, so the link dangles.
  fs::create_symlink(dir.path() / "missing.sh", dir.path() / "a/b/dead.sh");
  const fs::path base = dir.path() / "a/b";
  // The search passes a/b and a without a match and succeeds at the temporary directory. The
  // result is the link's own path, not that of target.sh.
  EXPECT_EQ(search_upward(base, "a/live.sh", *in_directory()),
            (dir.path() / "a/live.sh").native());
  // The dangling link lies in the base directory itself, so a check that did not follow links
  // would match at the first step.
  EXPECT_EQ(search_upward(base, "./dead.sh", *in_directory()), "./dead.sh");
  // A directory counts as much as a file.
  EXPECT_EQ(search_upward(base, "a/b", *in_directory()), (dir.path() / "a/b").native());
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(ConfigLoading, FixtureFileLoadsResolvedAndValid) {
  const fs::path d = kFixtures / "cfg";
  auto config = TavroOptimizerConfig::from_toml_file(d / "run.toml", *in_directory());
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->run.output_dir, d / "runs");
  EXPECT_EQ(config->container.cwd, d / "container");
  EXPECT_EQ(config->proposer.prompt.best_practices_path, d / "docs/practices.md");
  // The parent component survives loading, since paths are joined without being normalised.
  EXPECT_EQ(config->cache.path, d / "../shared/cache.sqlite");
  EXPECT_EQ(config->vorlanix_workflow.spec, (d / "a.json").native());
  // Words of the proposer command go through the upward search, so the script is found one level
  // above the configuration's directory.
  EXPECT_EQ(config->proposer.command[1], (kFixtures / "scripts/propose.py").native());
  // These two values stay relative even though the neighbouring paths are resolved.
  EXPECT_EQ(config->proposer.codex_home, "codex-home");
  EXPECT_EQ(config->disk_budget.path, "relative/budget");

  // Stored with its paths absolute, read back equal.
  auto json = config->serialize();
  ASSERT_TRUE(json);
  auto back = TavroOptimizerConfig::deserialize(write_canonical(*json));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *config);
}

TEST(ConfigLoading, AConfigurationNamedThroughALinkIsRead) {
  TempDir dir;
  const fs::path link = dir.path() / "run.toml";
  // The link is the one thing this test puts into the directory, so loading also has to succeed
  // without the container directory or practices file beside it.
  fs::create_symlink(kFixtures / "cfg/run.toml", link);
  auto config = TavroOptimizerConfig::from_toml_file(link, *in_directory());
  ASSERT_TRUE(config) << config.error().to_string();
  // Relative paths count from the directory of the name given, not of the link's target.
  EXPECT_EQ(config->run.output_dir, dir.path() / "runs");
}

TEST(ConfigLoading, RelativeFilePathCountsFromTheWorkingDirectory) {
  // The call below passes no environment and therefore depends on the real working directory of
  // the process, which a FakeEnv could not supply.
  ChangeDirectory into(kFixtures);
  auto config = TavroOptimizerConfig::from_toml_file("cfg/run.toml");
  ASSERT_TRUE(config) << config.error().to_string();
  // The expected value starts from current_path() because the system may spell the directory
  // differently from kFixtures, for example when links are involved.
  EXPECT_EQ(config->run.output_dir, fs::current_path() / "cfg/runs");

  // Destruction runs in reverse order: this object returns to the fixture directory first, then
  // the earlier one restores the original directory.
  ChangeDirectory deeper(kFixtures / "cfg");
  config = TavroOptimizerConfig::from_toml_file("run.toml");
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->run.output_dir, fs::current_path() / "runs");
}

TEST(ConfigLoading, EachStepFailsWithItsError) {
  TempDir dir;
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // Validation reports the first problem it meets. The empty file also lacks train ids, yet the
  // container error is the one returned, and a blank run id is reported ahead of the missing train
  // ids.
  const Case cases[] = {
      {"", "configuration error: container.url or container.pool.pool_id is required"},
      {"# only a comment\n",
       "configuration error: container.url or container.pool.pool_id is required"},
      {"[container]\nurl = \"http://c\"\n",
       "configuration error: taskset.train_ids must contain at least one task id"},
      {"[container.pool]\npool_id = \"a/b\"\n",
       "configuration error: container.pool.pool_id must be a single URL path segment"},
      {"[container.pool]\npool_id = \"p\"\nbackend_base_url = \"\"\n",
       "configuration error: container.pool.backend_base_url must be an absolute http or https "
       "URL"},
      {"[run]\nrun_id = \" \"\n[container]\nurl = \"http://c\"\n",
       "configuration error: run.run_id is required"},
  };
  for (const auto& c : cases) {
    auto config = TavroOptimizerConfig::from_toml_file(dir.write("run.toml", c.text),
                                                       *in_directory());
    ASSERT_FALSE(config) << c.text;
    EXPECT_TRUE(config.error().is<OptimizerError::Config>()) << config.error().to_string();
    EXPECT_EQ(config.error().to_string(), c.expected);
  }

  auto decode = TavroOptimizerConfig::from_toml_file(dir.write("bad.toml", "[workflow]\n"),
                                                     *in_directory());
  ASSERT_FALSE(decode);
  EXPECT_TRUE(decode.error().is<OptimizerError::TomlDecode>());
  // Column 2 is the start of the key, just after the bracket. The rendered error goes on over
  // further lines, so its beginning alone is compared.
  EXPECT_TRUE(decode.error().to_string().starts_with(
      "toml decode error: TOML parse error at line 1, column 2\n"))
      << decode.error().to_string();
}

TEST(ConfigLoading, UnreadableFilesAreIoErrorsOfThePathAsGiven) {
  TempDir dir;
  struct Case {
    fs::path path;
    int errno_value;
  };
  // The byte E9 opens a multi-byte sequence in UTF-8 but is followed by a quote, so the last file
  // is refused as badly encoded before its TOML is considered.
  const Case cases[] = {
      {"no-such-dir-for-config-test/run.toml", ENOENT},
      {dir.path(), EISDIR},
      {dir.write("latin1.toml", "name = \"caf\xe9\"\n"), EILSEQ},
  };
  for (const auto& c : cases) {
    auto config = TavroOptimizerConfig::from_toml_file(c.path, *in_directory());
    ASSERT_FALSE(config) << c.path;
    const auto* io = config.error().get_if<OptimizerError::Io>();
    ASSERT_NE(io, nullptr) << config.error().to_string();
    // The relative path in the first case must come back relative, not joined to the working
    // directory.
    EXPECT_EQ(io->path, c.path);
    EXPECT_EQ(io->source.value(), c.errno_value) << c.path;
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform
