/*
 * Exercises the JSONL run registry: how an entry is built, written as one line, read back, and
 * appended under a file lock. The fixture builds entries from one shared config and a fake clock,
 * so two entries made alike compare equal. Append tests then go through a registry file under a
 * root that does not exist at first, and check both the returned result and the raw lines on disk.
 * The rule behind them is one line per run id and status, which has to hold across damaged lines,
 * a missing final line feed and several processes writing at once.
 */
#include "tavro_optimizer_platform/artifacts/run_registry.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::registry {
namespace {

namespace fs = std::filesystem;
using test_support::parse;

// A file that cannot be read gives no lines. std::getline drops the line feed, so "a\n" and "a"
// both give one line; a test that cares about the final line feed has to read the file itself.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RegistryTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // These two parts give the timestamp 2023-11-14T22:13:20.25Z expected below; the 250 ms show
    // that a fraction is kept and its trailing zero dropped.
    env_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                        std::chrono::milliseconds(250)));
    // Left uncreated on purpose: the first append has to make the directory.
    root_ = dir_ / "new_root";
    config_.run.run_id = "r1";
    config_.run.output_dir = root_;
    config_.proposer.backend = "codex_app_server";
  }

  ArtifactPaths paths(std::string_view run_id = "r1") const {
    return ArtifactPaths::make(root_, run_id);
  }
  // Stores the run id in config_ before using it, because the cache namespace is resolved from the
  // config: "r1" gives "gepa:r1". The id stays in config_ after the call.
  RunRegistryEntry started(std::string_view run_id = "r1") {
    config_.run.run_id = std::string(run_id);
    return RunRegistryEntry::started(paths(run_id), config_, CacheConfigMode::Readwrite,
                                     resolved_cache_namespace(config_), env_);
  }
  RunRegistryEntry finished(std::string_view run_id = "r1") {
    config_.run.run_id = std::string(run_id);
    return RunRegistryEntry::finished(paths(run_id), config_, CacheConfigMode::Off, "ns", "c9",
                                      0.25, parse(R"({"total_tokens":2})"),
                                      parse(R"({"bytes":10})"), env_);
  }
  fs::path registry_path() const { return root_ / "run_registry.jsonl"; }
  RunRegistry registry() const { return RunRegistry(registry_path()); }

  FakeEnv env_;
  fs::path root_;
  TavroOptimizerConfig config_;
};

TEST_F(RegistryTest, StartedEntryLine) {
  const std::string dir = (root_ / "r1").string();
  // Compared as text, so key order and spacing are fixed too. Without a correlation its key is
  // left out, while the unknown best candidate, cost and usage are written as null.
  EXPECT_EQ(started().to_line(),
            R"({"ts":"2023-11-14T22:13:20.25Z","run_id":"r1","status":"started","run_dir":")" +
                dir + R"(","manifest_path":")" + dir + R"(/result_manifest.json","event_feed_path":")" +
                dir + R"(/events.jsonl","normalized_event_feed_path":")" + dir +
                R"(/events.normalized.jsonl","cache_profile_path":")" + dir +
                R"(/cache_profile.json","best_candidate_path":")" + dir +
                R"(/best_candidate.json","candidate_registry_path":")" + dir +
                R"(/candidate_registry.json","frontier_path":")" + dir +
                R"(/frontier.json","cache_mode":"readwrite","cache_namespace":"gepa:r1",)"
                R"("proposer_backend":"codex_app_server","best_candidate_id":null,"cost_usd":null,)"
                R"("usage":null})");

  // The unset candidate_id and the empty last member of subject must leave no key behind in the
  // line.
  config_.run.correlation = CorrelationEnvelope{.experiment_id = "e", .arm_id = "a",
                                                .block_id = "b", .replicate = 1, .trial_id = "t",
                                                .plan_digest = "p",
                                                .subject = {"kind", "id", "digest", {}},
                                                .candidate_id = std::nullopt};
  const std::string line = started().to_line();
  EXPECT_TRUE(line.ends_with(
      R"("usage":null,"correlation":{"schema_version":"tavro.correlation.v1","experiment_id":"e",)"
      R"("arm_id":"a","block_id":"b","replicate":1,"trial_id":"t","plan_digest":"p",)"
      R"("subject":{"subject_kind":"kind","subject_id":"id","subject_content_digest":"digest"}}})"))
      << line;
  auto read = RunRegistryEntry::from_json_text(line);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // Equality includes the timestamp, which works because the fake clock gives the second entry the
  // same time.
  EXPECT_EQ(*read, started());
}

TEST_F(RegistryTest, FinishedEntryCarriesTheOutcome) {
  RunRegistryEntry entry = finished();
  // JSON has no NaN, so the cost must come out as null and the line must still parse.
  entry.cost_usd = std::numeric_limits<double>::quiet_NaN();
  const Json value = parse(entry.to_line());
  EXPECT_EQ(value["status"], "finished");
  EXPECT_EQ(value["best_candidate_id"], "c9");
  EXPECT_TRUE(value["cost_usd"].is_null());
  EXPECT_EQ(value["storage"], parse(R"({"bytes":10})"));
  EXPECT_EQ(value["cache_mode"], "off");
  EXPECT_FALSE(value.contains("correlation"));
  EXPECT_EQ(RunRegistryEntry::cancelled(paths(), config_, CacheConfigMode::Readonly, "ns",
                                        std::nullopt, Json::object(), std::nullopt, env_)
                .status,
            "cancelled");
}

TEST_F(RegistryTest, ReadsKeyedAndPositionalForms) {
  Json value = parse(finished().to_line());
  // In the keyed form an unknown key is ignored and a missing storage reads as absent.
  value["unknown"] = 1;
  value.erase("storage");
  auto keyed = RunRegistryEntry::from_json(value);
  ASSERT_TRUE(keyed.has_value()) << keyed.error().to_string();
  EXPECT_FALSE(keyed->storage.has_value());

  Json list = Json::array();
  // The first 17 of the 19 fields run from ts to usage. Storage and correlation fall outside them
  // and may be left off a positional entry.
  for (std::string_view key : record::field_keys<RunRegistryEntry>())
    if (list.size() < 17) list.push_back(value[std::string(key)]);
  auto positional = RunRegistryEntry::from_json_text(list.dump());
  ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
  EXPECT_EQ(*positional, *keyed);
  // One element fewer drops usage, which the positional form requires. The message gives the
  // length found, 16, and the full field count, 19, not the minimum of 17.
  list.erase(list.size() - 1);
  auto sixteen = RunRegistryEntry::from_json_text(list.dump());
  ASSERT_FALSE(sixteen.has_value());
  EXPECT_NE(sixteen.error().to_string().find(
                "invalid length 16, expected struct RunRegistryEntry with 19 elements"),
            std::string::npos);
  auto wrong = RunRegistryEntry::from_json_text("5");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().to_string().find("struct RunRegistryEntry"), std::string::npos);
}

TEST_F(RegistryTest, AppendsOneLinePerRunAndStatus) {
  const RunRegistry reg = registry();
  ::mode_t old_mask = ::umask(0);
  // With the umask cleared, the file gets exactly the mode the registry asks for, so 0644 is its
  // own choice. The umask belongs to the whole process and is put back before an assertion can
  // leave the test.
  auto first = reg.append(started());
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(first->written);
  struct stat info {};
  ASSERT_EQ(::stat(registry_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644);

  EXPECT_FALSE(reg.append(started())->written);
  EXPECT_TRUE(reg.append(finished())->written);
  EXPECT_TRUE(reg.append(started("r2"))->written);
  RunRegistryEntry other_case = started();
  // Status is compared with its case, so "Started" is a new key beside "started" for the same run.
  other_case.status = "Started";
  EXPECT_TRUE(reg.append(other_case)->written);
  EXPECT_FALSE(reg.append(finished())->written);

  const auto lines = lines_of(registry_path());
  // Six appends, two of them repeats: r1 started, r1 finished, r2 started and r1 "Started" remain,
  // in the order they were added.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(parse(lines[1])["status"], "finished");
  EXPECT_EQ(parse(lines[2])["run_id"], "r2");
}

TEST_F(RegistryTest, UnreadableLinesAreSkippedAndTheNextEntryStartsItsOwnLine) {
  const std::string good = started().to_line();
  Json no_backend = parse(finished().to_line());
  // This entry has the same run id and status as the one appended below. If it were accepted as an
  // entry, the append would be taken for a repeat and write nothing.
  no_backend.erase("proposer_backend");
  // Sixty characters end inside the object, like a write that was cut short, and no line feed
  // follows.
  const std::string torn = finished().to_line().substr(0, 60);
  ASSERT_TRUE(write_file_atomic(registry_path(), good + "\n  \t \n" + "not json\n" +
                                                    no_backend.dump() + "\n" + torn)
                  .has_value());

  auto appended = registry().append(finished());
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_TRUE(appended->written);  // the entry without proposer_backend does not count
  ASSERT_EQ(appended->warnings.size(), 3u);
  EXPECT_NE(appended->warnings[0].find("line 3 skipped: json error:"), std::string::npos)
      << appended->warnings[0];
  EXPECT_NE(appended->warnings[1].find("missing field `proposer_backend`"), std::string::npos);
  EXPECT_NE(appended->warnings[2].find("line 5 skipped"), std::string::npos);

  const auto lines = lines_of(registry_path());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], torn);
  EXPECT_EQ(parse(lines[5])["status"], "finished");
  EXPECT_TRUE(read_file(registry_path())->ends_with("\n"));

  auto again = registry().append(finished());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->written);
  EXPECT_EQ(lines_of(registry_path()).size(), 6u);
}

TEST_F(RegistryTest, EntriesSharingALineAreAllRead) {
  // An older writer put an entry straight after a line that lacked its "\n".
  ASSERT_TRUE(write_file_atomic(registry_path(), "  " + started("r0").to_line() + " " +
                                                    started().to_line() + "  \n")
                  .has_value());
  // The r1 entry is the second one on its line, so the repeat is noticed only if reading goes on
  // past r0.
  auto appended = registry().append(started());
  ASSERT_TRUE(appended.has_value());
  EXPECT_FALSE(appended->written);
  EXPECT_TRUE(appended->warnings.empty());

  // Brackets inside strings and escaped quotes do not end a value. Text that starts with no
  // bracket, here tail}, is returned as a piece of its own.
  EXPECT_EQ(split_line_values(R"({"a":"}{"} [1,[2]] {"b":"\"}"} tail)"),
            (std::vector<std::string_view>{R"({"a":"}{"})", "[1,[2]]", R"({"b":"\"}"})", "tail"}));
  // An object without its closing brace is still returned as the last piece.
  EXPECT_EQ(split_line_values(R"({"a":1} {"b":)"),
            (std::vector<std::string_view>{R"({"a":1})", R"({"b":)"}));
}

TEST_F(RegistryTest, ACompleteLastLineWithoutLineFeed) {
  // to_line adds no line feed, so the file ends right after a valid entry. Unlike a torn line,
  // this one still counts.
  ASSERT_TRUE(write_file_atomic(registry_path(), started().to_line()).has_value());
  ASSERT_TRUE(registry().append(finished())->written);
  const auto lines = lines_of(registry_path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse(lines[0])["status"], "started");
  EXPECT_EQ(parse(lines[1])["status"], "finished");
}

TEST_F(RegistryTest, LockWaitIsBounded) {
  ASSERT_TRUE(make_directories(root_).has_value());
  auto holder = open_file(registry_path(), OpenMode::Append);
  ASSERT_TRUE(holder.has_value());
  // A flock belongs to the open file, not to the process, so this descriptor can block the
  // registry's own one within the same test.
  ASSERT_EQ(::flock(holder->get(), LOCK_EX), 0);

  // Waiting goes through env_, whose slept() shows that the limit of two seconds was used up.
  const RunRegistry reg(registry_path(), {.lock_timeout = std::chrono::seconds(2), .env = &env_});
  auto blocked = reg.append(started());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().to_string(),
            "io error at " + registry_path().string() + ": timed out waiting for the registry lock");
  EXPECT_GE(env_.slept(), std::chrono::seconds(2));
  // Giving up must leave the file untouched; it exists only because the holder opened it.
  EXPECT_TRUE(read_file(registry_path())->empty());

  ::flock(holder->get(), LOCK_UN);
  EXPECT_TRUE(reg.append(started())->written);
}

TEST_F(RegistryTest, ParentThatCannotBeMadeIsNamed) {
  // A regular file stands where the parent directory should be. The error has to name that path,
  // not the registry file below it.
  ASSERT_TRUE(write_file_atomic(dir_ / "blocker", "file").has_value());
  const RunRegistry reg(dir_ / "blocker" / "run_registry.jsonl");
  auto appended = reg.append(started());
  ASSERT_FALSE(appended.has_value());
  const auto* io = appended.error().get_if<OptimizerError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, dir_ / "blocker");
}

TEST_F(RegistryTest, ProcessesRacingLeaveOneLinePerRunAndStatus) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 5;
  // Built before the forks, so all children append identical entries.
  const RunRegistryEntry entries[] = {started("shared"), finished("shared"), started("other")};
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the rest of the test nor the fixture's
    // teardown.
    if (pid == 0) {
      bool ok = true;
      for (int round = 0; round < kRounds; ++round) {
        // The append stands left of &&, so it still runs after an earlier failure. A repeat that
        // writes nothing also counts as success.
        for (const RunRegistryEntry& entry : entries) ok = registry().append(entry).has_value() && ok;
        RunRegistryEntry own = entries[0];
        own.run_id = "own_" + std::to_string(p);
        ok = registry().append(own).has_value() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::pair<std::string, std::string>, int> counts;
  // Read only after all children have ended. Two entries mixed into one line would not parse.
  for (const std::string& line : lines_of(registry_path())) {
    const Json value = parse(line);
    ++counts[{value["run_id"], value["status"]}];
  }
  // 8 processes with 5 rounds of 4 appends make 160 calls, but only 3 shared keys and 8 "own_"
  // keys, so 11 lines.
  EXPECT_EQ(counts.size(), 3u + kProcesses);
  for (const auto& [key, count] : counts) EXPECT_EQ(count, 1) << key.first << " " << key.second;
}

}  // namespace
}  // namespace tavro_optimizer_platform::registry
