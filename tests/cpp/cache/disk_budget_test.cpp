#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/codec/record_toml.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- The section ----------------------------------------------------------------------------

TEST(DiskBudgetConfigTest, ReadsKeyedAndPositionalFormsAndWritesEveryKey) {
  const DiskBudgetConfig want{true, 1.5, 2.0, fs::path("/runs")};
  for (std::string_view text : {R"({"soft_limit_gb":1.5,"hard_limit_gb":2,"path":"/runs"})",
                                R"([true,1.5,2,"/runs"])"}) {
    auto got = record::from_json_text<DiskBudgetConfig>(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  auto toml = toml::parse("[disk_budget]\nenabled = false\nhard_limit_gb = 3\n");
  ASSERT_TRUE(toml);
  auto from_toml = record::decode_toml<DiskBudgetConfig>(*toml.table().get("disk_budget"));
  ASSERT_TRUE(from_toml);
  EXPECT_EQ(*from_toml, (DiskBudgetConfig{false, 5.0, 3.0, {}}));

  EXPECT_EQ(write_canonical(record::to_json(DiskBudgetConfig{})),
            R"({"enabled":true,"hard_limit_gb":10.0,"path":null,"soft_limit_gb":5.0})");
  auto unknown = record::from_json_text<DiskBudgetConfig>(R"({"soft_gb":1})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "json error: unknown field `soft_gb`, expected one of `enabled`, `soft_limit_gb`, "
            "`hard_limit_gb`, `path` at line 1 column 10");
}

TEST(DiskBudgetConfigTest, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    DiskBudgetConfig config;
    std::string message;  // empty: valid
  } cases[] = {
      {{false, -1.0, kNaN, {}}, ""},
      {{true, 5.0, 5.0, {}}, ""},
      {{true, 0.0, 10.0, {}}, "disk_budget.soft_limit_gb must be > 0, got 0"},
      {{true, -2.5, 10.0, {}}, "disk_budget.soft_limit_gb must be > 0, got -2.5"},
      {{true, kNaN, 10.0, {}}, "disk_budget.soft_limit_gb must be > 0, got NaN"},
      {{true, 1.0, kNaN, {}}, "disk_budget.hard_limit_gb must be > 0, got NaN"},
      {{true, 1.0, -kInf, {}}, "disk_budget.hard_limit_gb must be > 0, got -inf"},
      {{true, 8.0, 4.0, {}}, "disk_budget.hard_limit_gb (4) must be >= soft_limit_gb (8)"},
      {{true, 1e-7, 1e20, {}}, ""},
      {{true, 2e20, 1e20, {}},
       "disk_budget.hard_limit_gb (100000000000000000000) must be >= soft_limit_gb "
       "(200000000000000000000)"},
      {{true, kInf, kInf, {}}, "disk_budget.soft_limit_gb must be finite, got inf"},
      {{true, 1.0, kInf, {}}, "disk_budget.hard_limit_gb must be finite, got inf"},
  };
  for (const auto& c : cases) {
    auto r = c.config.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().to_string(), "configuration error: " + c.message);
    }
  }
  EXPECT_EQ(plain_decimal(0.0000001), "0.0000001");
  EXPECT_EQ(plain_decimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_FALSE(DiskBudget::make(DiskBudgetConfig{true, 0.0, 1.0, {}}, "/tmp"));
}

TEST(DiskBudgetConfigTest, LimitsConvertInUnitsOfTwoToTheThirty) {
  EXPECT_EQ(gb_to_bytes(1.5), 1610612736u);
  EXPECT_EQ(gb_to_bytes(-1.0), 0u);
  EXPECT_EQ(gb_to_bytes(kNaN), 0u);
  EXPECT_EQ(gb_to_bytes(1e30), std::numeric_limits<std::uint64_t>::max());
}

// --- Measuring ------------------------------------------------------------------------------

class DiskBudgetTest : public test_support::TempDirTest {
 protected:
  void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'b');
  }

  // A budget on `dir_` with limits in bytes and a clock the test moves.
  DiskBudget budget(std::uint64_t soft, std::uint64_t hard, bool enabled = true) {
    DiskBudgetConfig config{enabled, static_cast<double>(soft) / kBytesPerGb,
                            static_cast<double>(hard) / kBytesPerGb, {}};
    if (!enabled) config.soft_limit_gb = -1.0;
    auto b = DiskBudget::make(config, dir_, env_);
    EXPECT_TRUE(b) << b.error().to_string();
    return *b;
  }

  FakeEnv env_;
};

TEST_F(DiskBudgetTest, WalkCountsRegularFilesAndNeverFollowsLinks) {
  write(dir_ / "a.txt", 100);
  write(dir_ / "sub" / "deeper" / "b.txt", 23);
  const fs::path outside = dir_.string() + "_outside";
  write(outside / "big", 100000);
  fs::create_symlink(outside / "big", dir_ / "link_to_big");
  fs::create_directory_symlink(outside, dir_ / "sub" / "link_to_dir");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(*directory_size_bytes(dir_), 123u);
  // A symbolic root is followed; what is under it is not.
  fs::create_directory_symlink(dir_, outside / "root_link");
  EXPECT_EQ(*directory_size_bytes(outside / "root_link"), 123u);
  fs::remove_all(outside);
}

TEST_F(DiskBudgetTest, MissingRootIsEmptyAndOtherFailuresAreErrors) {
  EXPECT_EQ(*directory_size_bytes(dir_ / "missing"), 0u);
  write(dir_ / "file", 10);
  EXPECT_EQ(*directory_size_bytes(dir_ / "file" / "below"), 0u);
  auto not_a_dir = directory_size_bytes(dir_ / "file");
  ASSERT_FALSE(not_a_dir);
  const auto* io = not_a_dir.error().get_if<OptimizerError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, dir_ / "file");
  EXPECT_EQ(io->source, std::errc::not_a_directory);
  // A root whose name cannot be looked up (not merely absent) is an error too.
  auto too_long = directory_size_bytes(dir_ / std::string(300, 'n'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().get_if<OptimizerError::Io>()->source, std::errc::filename_too_long);
}

TEST_F(DiskBudgetTest, WalksOnceThenKeepsARunningTotalOfWhatIsWritten) {
  write(dir_ / "a", 1000);  // there before the budget: its walk counts it
  DiskBudget b = budget(1'000'000, 2'000'000);
  EXPECT_EQ(b.evaluate()->used_bytes, 1000u);
  // Each kind of write the file layer makes, with what it adds to the figure.
  const fs::path temp = dir_ / "published.tmp";
  write(temp, 300);  // not yet a file of the directory's as far as the figure goes
  struct Step {
    const char* what;
    std::function<Result<void>()> write;
    std::int64_t change;
  } steps[] = {
      {"new whole file",
       [&] { return write_file_atomic(dir_ / "sub" / "t.json", std::string(700, 'x')); }, 700},
      {"replaced shorter",
       [&] { return write_file_atomic(dir_ / "sub" / "t.json", std::string(200, 'y')); }, -500},
      {"appended line", [&] { return append_synced(dir_ / "feed.jsonl", "line\n"); }, 5},
      {"file beneath an open directory",
       [&]() -> Result<void> {
         auto sub = TAVRO_TRY(open_directory_beneath(dir_, "sub/deep", true, dir_ / "sub/deep"));
         return write_file_atomic_at(sub.get(), "w.md", std::string(40, 'w'),
                                     dir_ / "sub/deep/w.md");
       },
       40},
      {"published",
       [&]() -> Result<void> {
         TAVRO_TRY(publish_new_file(temp, dir_ / "p.db"));
         return {};
       },
       300},
      {"beside the root, not under it",
       [&] { return write_file_atomic(dir_.string() + "x" + "/f", std::string(900, 'z')); }, 0},
  };
  std::int64_t expected = 1000;
  for (Step& step : steps) {
    ASSERT_TRUE(step.write()) << step.what;
    expected += step.change;
    EXPECT_EQ(b.evaluate()->used_bytes, static_cast<std::uint64_t>(expected)) << step.what;
  }
  // The running total is what a walk finds.
  EXPECT_EQ(*directory_size_bytes(dir_), static_cast<std::uint64_t>(expected));
  b.note_appended_bytes(100);
  DiskBudget copy = b;  // copies share the figure
  EXPECT_EQ(copy.evaluate()->used_bytes, static_cast<std::uint64_t>(expected) + 100);
  EXPECT_EQ(b.walks(), 1u);
  // A file written outside the file layer is seen by the next budget's walk only.
  write(dir_ / "outside_the_layer", 500);
  EXPECT_EQ(b.evaluate()->used_bytes, static_cast<std::uint64_t>(expected) + 100);
  EXPECT_EQ(budget(1'000'000, 2'000'000).evaluate()->used_bytes,
            static_cast<std::uint64_t>(expected) + 500);
  fs::remove_all(dir_.string() + "x");
}

TEST_F(DiskBudgetTest, TrackedFilesCountTheirChangeInLengthAtEachEvaluation) {
  write(dir_ / "db", 4096);
  DiskBudget b = budget(1'000'000, 2'000'000);
  b.track_files(std::vector<fs::path>{dir_ / "db", dir_ / "db-wal", dir_.string() + "x/db"});
  EXPECT_EQ(b.evaluate()->used_bytes, 4096u);
  write(dir_ / "db-wal", 3000);  // written by the database, not the file layer
  EXPECT_EQ(b.evaluate()->used_bytes, 7096u);
  fs::resize_file(dir_ / "db-wal", 0);  // a checkpoint truncates its log
  write(dir_ / "db", 8192);
  EXPECT_EQ(b.evaluate()->used_bytes, 8192u);
  // A tracked file replaced through the file layer is counted once, by its length.
  ASSERT_TRUE(write_file_atomic(dir_ / "db", std::string(100, 'd')));
  EXPECT_EQ(b.evaluate()->used_bytes, 100u);
  EXPECT_EQ(*directory_size_bytes(dir_), 100u);
  EXPECT_EQ(b.walks(), 1u);
}

// Budgets of one directory, however they name it, add to and read one figure; a database one
// of them tracks is counted to its last length when that budget goes.
TEST_F(DiskBudgetTest, BudgetsOfOneRootShareItsFigure) {
  write(dir_ / "a", 1000);
  const fs::path alias = dir_.string() + "-alias";
  fs::create_directory_symlink(dir_, alias);
  DiskBudget b = budget(1'000'000, 2'000'000);
  auto aliased = DiskBudget::make(DiskBudgetConfig{true, 1.0, 2.0, alias}, "/unused", env_);
  ASSERT_TRUE(aliased);
  EXPECT_EQ(b.evaluate()->used_bytes, 1000u);
  ASSERT_TRUE(write_file_atomic(dir_ / "direct.json", std::string(300, 'd')));
  ASSERT_TRUE(write_file_atomic(alias / "aliased.json", std::string(200, 'l')));
  b.note_appended_bytes(7);
  for (const DiskBudget* each : {&b, &*aliased}) EXPECT_EQ(each->evaluate()->used_bytes, 1507u);
  {
    DiskBudget tracker = budget(1'000'000, 2'000'000);  // a run opening: walked again
    tracker.track_files(std::vector<fs::path>{dir_ / "db"});
    EXPECT_EQ(tracker.evaluate()->used_bytes, 1500u);
    write(dir_ / "db", 4000);  // its last write, after its last evaluation
  }
  EXPECT_EQ(aliased->evaluate()->used_bytes, 5500u);
  EXPECT_EQ(b.walks(), 2u);
  fs::remove(alias);
}

// A budget named by a link still counts what is written through the real path.
TEST_F(DiskBudgetTest, ABudgetNamedByALinkCountsWritesThroughTheRealPath) {
  write(dir_ / "a", 1000);
  const fs::path alias = dir_.string() + "-alias";
  fs::create_directory_symlink(dir_, alias);
  auto linked = DiskBudget::make(DiskBudgetConfig{true, 1.0, 2.0, alias}, "/unused", env_);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->evaluate()->used_bytes, 1000u);
  ASSERT_TRUE(write_file_atomic(fs::canonical(dir_) / "real.json", std::string(90, 'r')));
  ASSERT_TRUE(write_file_atomic(alias / "aliased.json", std::string(10, 'l')));
  EXPECT_EQ(linked->evaluate()->used_bytes, 1100u);
  fs::remove(alias);
}

// A child process's writes beneath a watched directory are found by walking it around the
// child's work, less what the file layer counted there meanwhile; a directory no budget holds
// is not walked at all.
TEST_F(DiskBudgetTest, UnseenWritesCountWhatTheFileLayerDidNot) {
  write(dir_ / "a", 1000);
  write(dir_ / "ws" / "old.txt", 50);
  DiskBudget b = budget(1'000'000, 2'000'000);
  EXPECT_EQ(b.evaluate()->used_bytes, 1050u);
  auto unseen = UnseenWrites::begin(dir_ / "ws");
  ASSERT_TRUE(unseen) << unseen.error().to_string();
  ASSERT_TRUE(write_file_atomic(dir_ / "ws" / "layer.json", std::string(300, 'x')));
  write(dir_ / "ws" / "child" / "notes.bin", 700);  // the child's, past the file layer
  fs::remove(dir_ / "ws" / "old.txt");
  EXPECT_EQ(b.evaluate()->used_bytes, 1350u);
  ASSERT_TRUE(unseen->settle());
  EXPECT_EQ(b.evaluate()->used_bytes, 2000u);
  EXPECT_EQ(*directory_size_bytes(dir_), 2000u);
  ASSERT_TRUE(unseen->settle());
  EXPECT_EQ(b.evaluate()->used_bytes, 2000u);

  const fs::path outside = dir_.string() + "-file";  // a file: walking it would fail
  write(outside, 10);
  auto unwatched = UnseenWrites::begin(outside);
  ASSERT_TRUE(unwatched) << unwatched.error().to_string();
  EXPECT_TRUE(unwatched->settle());
  fs::remove(outside);
}

TEST_F(DiskBudgetTest, ClassifiesAgainstBothLimits) {
  write(dir_ / "a", 1000);
  struct Case {
    std::uint64_t soft, hard;
    DiskBudgetEvaluation want;
  } cases[] = {
      {1001, 2000, {DiskBudgetStatus::BelowSoft, 1000, 1001}},
      {1000, 2000, {DiskBudgetStatus::SoftExceeded, 1000, 1000}},
      {1000, 1000, {DiskBudgetStatus::HardExceeded, 1000, 1000}},
      {500, 999, {DiskBudgetStatus::HardExceeded, 1000, 999}},
  };
  for (const auto& c : cases) EXPECT_EQ(*budget(c.soft, c.hard).evaluate(), c.want) << c.soft;
}

TEST_F(DiskBudgetTest, RequireBelowSoftNamesTheLimitReached) {
  write(dir_ / "a", 1000);
  EXPECT_TRUE(budget(2000, 3000).require_below_soft());
  auto soft = budget(800, 3000).require_below_soft();
  ASSERT_FALSE(soft);
  EXPECT_EQ(soft.error().to_string(), "disk budget soft limit exceeded path=" +
                                          display_path(dir_) +
                                          " used_bytes=1000 limit_bytes=800");
  // Past the hard limit too, it is still the soft rule that refuses, with the hard bytes shown.
  auto hard = budget(800, 900).require_below_soft();
  ASSERT_FALSE(hard);
  const auto* e = hard.error().get_if<OptimizerError::DiskBudgetExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->limit_kind, "soft");
  EXPECT_EQ(e->limit_bytes, 900u);
  EXPECT_EQ(e->used_bytes, 1000u);
  EXPECT_EQ(e->path, dir_);
  EXPECT_EQ(hard.error().to_string(), "disk budget soft limit exceeded path=" +
                                          display_path(dir_) +
                                          " used_bytes=1000 limit_bytes=900");
  auto at_both = budget(1000, 1000).require_below_soft();
  ASSERT_FALSE(at_both);
  EXPECT_EQ(at_both.error().get_if<OptimizerError::DiskBudgetExceeded>()->limit_kind, "soft");
}

TEST_F(DiskBudgetTest, DisabledBudgetNeverMeasures) {
  write(dir_ / "a", 1000);
  DiskBudgetConfig config{false, -1.0, -1.0, dir_ / "a"};  // a file: a walk would fail
  auto b = DiskBudget::make(config, "/unused");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->root(), dir_ / "a");
  EXPECT_TRUE(b->require_below_soft());
  b->note_appended_bytes(100);
  EXPECT_FALSE(b->evaluate());  // evaluate itself ignores `enabled`

  DiskBudget off = budget(1, 1, /*enabled=*/false);
  EXPECT_EQ(off.evaluate()->used_bytes, 1000u);
  off.note_appended_bytes(100);
  EXPECT_EQ(off.evaluate()->used_bytes, 1000u);
}

}  // namespace
}  // namespace tavro_optimizer_platform
