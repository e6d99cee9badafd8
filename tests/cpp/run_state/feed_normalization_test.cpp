#include "tavro_optimizer_platform/run_state/feed_normalization.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;
using test_support::parse;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class FeedNormalizationTest : public test_support::TempDirTest {};

struct NormalizationCase {
  std::string value;
  std::string root;
  std::string normalized;
};

std::vector<NormalizationCase> normalization_cases() {
  return {
      {R"({"p":"/runs/a/x and /runs/a/y","q":"/runs/ab","r":["/runs/a"]})", "/runs/a",
       R"({"p":"{ARTIFACT_ROOT}/x and {ARTIFACT_ROOT}/y","q":"{ARTIFACT_ROOT}b","r":["{ARTIFACT_ROOT}"]})"},
      {R"({"p":"/runs/b/x","q":"/run"})", "/runs/a", R"({"p":"/runs/b/x","q":"/run"})"},
      {R"({"at":1,"At":2,"TS":3,"n":{"at":4,"ts":5,"k":[{"at":6,"v":7}]}})", "/r",
       R"({"At":2,"n":{"k":[{"v":7}]}})"},
      {R"({"fields":{"run_id":"r1","api_key":"sk-1","score":0.5,"Cost_USD":1.25}})", "/r",
       R"({"fields":{"api_key":"<redacted>","score":0.5}})"},
      {R"(["/r/x",{"timestamp":"t","duration_s":2,"keep":null}])", "/r",
       R"(["{ARTIFACT_ROOT}/x",{"keep":null}])"},
      {R"("aaa")", "a", R"("{ARTIFACT_ROOT}{ARTIFACT_ROOT}{ARTIFACT_ROOT}")"},
      {R"({"s":"text"})", "", R"({"s":"text"})"},
      {"12.5", "/r", "12.5"},
  };
}

TEST(NormalizeEventValueTest, DropsTimesReplacesTheRootAndAppliesTheCacheRules) {
  for (const NormalizationCase& c : normalization_cases())
    EXPECT_EQ(write_canonical(normalize_event_value(parse(c.value), c.root)), c.normalized) << c.value;
}

// A feed's lines are its values normalised, each line's text written as the value's would be:
// the feed of each case's value (under a run directory named as the case's root) twice, with a
// blank line between, is its normalised text twice.
TEST_F(FeedNormalizationTest, AFeedsLinesAreItsValuesNormalised) {
  std::size_t fed = 0;
  for (const NormalizationCase& c : normalization_cases()) {
    const fs::path root(c.root);
    if (!root.is_absolute() || display_path(root) != c.root) continue;
    const fs::path in = dir_ / ("in" + std::to_string(fed) + ".jsonl");
    const fs::path out = dir_ / ("out" + std::to_string(fed) + ".jsonl");
    spit(in, c.value + "\n \t\n" + c.value + "\n");
    ASSERT_TRUE(normalize_event_feed(in, out, root)) << c.value;
    EXPECT_EQ(slurp(out), c.normalized + "\n" + c.normalized + "\n") << c.value;
    ++fed;
  }
  EXPECT_GE(fed, 5u);
}

TEST(NormalizeEventValueTest, ValuesDeeperThanTheReaderAllowsAreClippedNotOverflowed) {
  for (int depth : {kJsonMaxDepth, 60000}) {
    Json value = "leaf";
    for (int i = 0; i < depth; ++i) {
      Json object = Json::object();
      object["at"] = 1;
      object["k"] = std::move(value);
      value = std::move(object);
    }
    const Json out = normalize_event_value(std::move(value), "");
    EXPECT_TRUE(json_nesting_within(out, kJsonMaxDepth)) << depth;
    EXPECT_EQ(write_canonical(out).find(kJsonNestingMarker) != std::string::npos,
              depth > kJsonMaxDepth)
        << depth;
    EXPECT_EQ(write_canonical(out).find("\"at\""), std::string::npos) << depth;
  }
}

TEST_F(FeedNormalizationTest, TwoRunsDifferingInTimesIdsAndRootsNormaliseAlike) {
  auto run = [&](const std::string& name, int start_ms, const std::string& run_id) {
    FakeEnv env;
    env.set_wall(Env::WallTime(std::chrono::milliseconds(1'700'000'000'000 + start_ms)));
    const fs::path run_dir = dir_ / name;
    auto writer = EventWriter::open(run_dir / "events.jsonl", false, run_id, OptimizerAlgorithm::Gepa, env);
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->emit("gepa.run.started", "GEPA run started",
                             Json{{"run_id", run_id}, {"run_dir", run_dir.string()},
                                  {"config", (run_dir / "config.toml").string()}}));
    env.advance(std::chrono::milliseconds(start_ms + 17));
    EXPECT_TRUE(writer->emit("candidate.evaluated", "Candidate evaluated",
                             Json{{"score", 0.75}, {"started_at", "then"}, {"at", "now"},
                                  {"trace", "see " + (run_dir / "t.json").string()}}));
    const fs::path out = run_dir / "events.normalized.jsonl";
    EXPECT_TRUE(normalize_event_feed(run_dir / "events.jsonl", out, run_dir));
    return out;
  };
  const fs::path left = run("run_a", 0, "run_aaaa");
  const fs::path right = run("run_bb", 999, "run_b");
  EXPECT_NE(slurp(dir_ / "run_a" / "events.jsonl"), slurp(dir_ / "run_bb" / "events.jsonl"));
  EXPECT_EQ(slurp(left),
            R"({"fields":{"config":"{ARTIFACT_ROOT}/config.toml"},"lane":"run","message":"GEPA run started",)"
            R"("sequence_number":1,"type":"gepa.run.started"})"
            "\n"
            R"({"fields":{"score":0.75,"trace":"see {ARTIFACT_ROOT}/t.json"},"lane":"run",)"
            R"("message":"Candidate evaluated","sequence_number":2,"type":"candidate.evaluated"})"
            "\n");
  EXPECT_TRUE(compare_normalized_event_feeds(left.string(), right.string()));
  EXPECT_TRUE(compare_normalized_event_feeds(left.string(), left.string()));
}

TEST_F(FeedNormalizationTest, EmptyFeedsAndFailuresKeepThePreviousOutput) {
  const fs::path out = dir_ / "out.jsonl";
  for (std::string input : {"", "\n  \n\t\n"}) {
    spit(dir_ / "in.jsonl", input);
    ASSERT_TRUE(normalize_event_feed(dir_ / "in.jsonl", out, dir_));
    EXPECT_EQ(slurp(out), "\n");
  }
  spit(out, "previous\n");
  spit(dir_ / "bad.jsonl", "{\"type\":\"a\"}\n\n{\"type\":\n");
  auto bad = normalize_event_feed(dir_ / "bad.jsonl", out, dir_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "json error: EOF while parsing a value at line 3 column 8");
  EXPECT_EQ(slurp(out), "previous\n");
  auto missing = normalize_event_feed(dir_ / "missing.jsonl", out, dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "io error at " + (dir_ / "missing.jsonl").string() + ": No such file or directory");
  EXPECT_EQ(slurp(out), "previous\n");
  // Nothing but the output itself is left in the directory by the atomic replace.
  spit(dir_ / "in.jsonl", "{\"a\":1}");
  ASSERT_TRUE(normalize_event_feed(dir_ / "in.jsonl", out, dir_));
  EXPECT_EQ(slurp(out), "{\"a\":1}\n");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string().starts_with("out.jsonl");
  EXPECT_EQ(entries, 1u);
}

// A feed of many pieces: its lines in order, one line feed each; a line that fails after
// pieces were written still leaves the previous output and no temporary file.
TEST_F(FeedNormalizationTest, LongFeedIsWholeOrNotAtAll) {
  std::string input;
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    const std::string text(30 + i % 50, 'x');
    input += R"({"type":"e","ts":"t","sequence_number":)" + std::to_string(i) + R"(,"fields":{"text":")" +
             text + "\"}}\n";
    expected += R"({"fields":{"text":")" + text + R"("},"sequence_number":)" + std::to_string(i) +
                R"(,"type":"e"})" + "\n";
  }
  ASSERT_GT(expected.size(), 3u * 65536u);
  const fs::path out = dir_ / "out.jsonl";
  spit(dir_ / "in.jsonl", input);
  ASSERT_TRUE(normalize_event_feed(dir_ / "in.jsonl", out, dir_));
  EXPECT_TRUE(slurp(out) == expected);  // not printed: hundreds of kilobytes
  spit(out, "previous\n");
  spit(dir_ / "in.jsonl", input + "{\"type\":\n");
  auto bad = normalize_event_feed(dir_ / "in.jsonl", out, dir_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "json error: EOF while parsing a value at line 4001 column 8");
  EXPECT_EQ(slurp(out), "previous\n");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string().starts_with("out.jsonl");
  EXPECT_EQ(entries, 1u);
}

// The feed is read a chunk at a time: lines that cross a chunk's end, a line longer than two
// chunks, a "\r\n" split between two chunks, a line feed as a chunk's first or last byte and
// blank lines across a boundary read as in one piece; a torn last line fails at its line, and
// one without a line feed that reads is a line. Each case's feed is built around the chunk's
// size and its output compared with its lines normalised one by one.
TEST_F(FeedNormalizationTest, LinesAcrossReadChunksReadAsWhole) {
  const std::size_t chunk = kEventFeedReadChunk;
  // A line of exactly `size` bytes (its line feed not counted), of the form {"type":"e",...}.
  auto line_of = [](std::size_t size, int n) {
    const std::string head = R"({"type":"e","ts":"t","n":)" + std::to_string(n) + R"(,"s":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  auto normalised = [](std::string_view line) {
    return write_canonical(normalize_event_value(parse(std::string(line)), "")) + "\n";
  };
  struct ChunkCase {
    std::string name;
    std::vector<std::string> lines;  // joined by the separator below
    std::string separator;
    std::string tail;                // after the last separator
  };
  const std::vector<ChunkCase> cases = {
      {"a line feed as a chunk's last byte", {line_of(chunk - 1, 1), line_of(100, 2)}, "\n", ""},
      {"a line feed as a chunk's first byte", {line_of(chunk, 1), line_of(100, 2)}, "\n", ""},
      {"a line longer than two chunks",
       {line_of(100, 1), line_of(2 * chunk + 77, 2), line_of(50, 3)},
       "\n",
       ""},
      {"\\r\\n split between chunks", {line_of(chunk - 1, 1), line_of(100, 2)}, "\r\n", ""},
      {"blank lines across a chunk's end", {line_of(chunk - 3, 1), "", " \t", "", line_of(90, 2)},
       "\n", ""},
      {"the last line without a line feed", {line_of(chunk + 5, 1)}, "\n", line_of(chunk / 2, 2)},
  };
  for (const ChunkCase& c : cases) {
    std::string input;
    std::string expected;
    for (const std::string& line : c.lines) {
      input += line + c.separator;
      if (!is_blank(line)) expected += normalised(line);
    }
    input += c.tail;
    if (!c.tail.empty()) expected += normalised(c.tail);
    ASSERT_GT(input.size(), chunk) << c.name;
    spit(dir_ / "in.jsonl", input);
    const fs::path out = dir_ / "out.jsonl";
    ASSERT_TRUE(normalize_event_feed(dir_ / "in.jsonl", out, dir_)) << c.name;
    EXPECT_TRUE(slurp(out) == expected) << c.name;  // not printed: hundreds of kilobytes
  }
  // A torn last line past the first chunk is refused at its line and column, as a whole read
  // refuses it, and leaves the previous output.
  const fs::path out = dir_ / "out.jsonl";
  spit(out, "previous\n");
  spit(dir_ / "in.jsonl",
       line_of(chunk - 1, 1) + "\n\n" + line_of(chunk, 2) + "\n" + R"({"type":"e","s":"xx)");
  auto torn = normalize_event_feed(dir_ / "in.jsonl", out, dir_);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().to_string(), "json error: EOF while parsing a string at line 4 column 19");
  EXPECT_EQ(slurp(out), "previous\n");
  // The replay reads its feed the same way.
  spit(dir_ / "feed.jsonl",
       std::string(chunk + 10, ' ') + "\n" +
           R"({"type":"candidate.accepted","fields":{"candidate_id":"c2","reason":"better"}})");
  FakeEnv env;
  env.set_env("NO_COLOR", "1");
  auto replayed = replay_event_feed((dir_ / "feed.jsonl").string(), env);
  ASSERT_TRUE(replayed) << replayed.error().to_string();
  EXPECT_EQ(*replayed, "  accepted c2 better\n");
}

// A path that opens but does not read as a file fails before any output is made.
TEST_F(FeedNormalizationTest, AFeedThatCannotBeReadLeavesThePreviousOutput) {
  const fs::path out = dir_ / "out.jsonl";
  spit(out, "previous\n");
  fs::create_directories(dir_ / "feed_dir");
  auto failed = normalize_event_feed(dir_ / "feed_dir", out, dir_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "io error at " + (dir_ / "feed_dir").string() + ": Is a directory");
  EXPECT_EQ(slurp(out), "previous\n");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    entries += e.path().filename().string().starts_with("out.jsonl");
  EXPECT_EQ(entries, 1u);
}

TEST_F(FeedNormalizationTest, CompareIsByteExact) {
  spit(dir_ / "a", "{\"a\":1}\n");
  spit(dir_ / "b", "{\"a\":1}");
  spit(dir_ / "c", "\xff\n");
  const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string(), c = (dir_ / "c").string();
  auto differs = compare_normalized_event_feeds(a, b);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().to_string(), "event feed compare failed: " + a + " differs from " + b);
  EXPECT_EQ(differs.error().error_code(), "tavro_optimizer_event_compare_failed");
  auto not_utf8 = compare_normalized_event_feeds(a, c);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "io error at " + c + ": Invalid or incomplete multibyte or wide character");
  auto missing = compare_normalized_event_feeds((dir_ / "x").string(), c);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("io error at " + (dir_ / "x").string()));
}

TEST_F(FeedNormalizationTest, ReplayRendersTerminalLines) {
  spit(dir_ / "feed.jsonl",
       "{\"type\":\"gepa.run.started\",\"message\":\"GEPA run started\",\"fields\":{}}\n"
       "\n"
       "{\"type\":\"proposer.delta\",\"message\":\"\",\"fields\":{\"text\":\"x\"}}\n"
       "{\"message\":\"untyped\"}\n"
       "{\"type\":\"candidate.accepted\",\"fields\":{\"candidate_id\":\"c2\",\"reason\":\"better\"}}\n"
       "[1]\n");
  FakeEnv env;
  auto text = replay_event_feed((dir_ / "feed.jsonl").string(), env);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "\x1b[1mGEPA run\x1b[0m unknown\n  \x1b[32maccepted\x1b[0m c2 better\n");
  env.set_env("NO_COLOR", "");
  EXPECT_EQ(*replay_event_feed((dir_ / "feed.jsonl").string(), env),
            "GEPA run unknown\n  accepted c2 better\n");

  spit(dir_ / "quiet.jsonl", "{\"type\":\"proposer.delta\"}\n");
  EXPECT_EQ(*replay_event_feed((dir_ / "quiet.jsonl").string()), "");
  spit(dir_ / "bad.jsonl", "{\"type\":\"a\"}\nnope\n");
  auto bad = replay_event_feed((dir_ / "bad.jsonl").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "json error: expected ident at line 2 column 2");
  EXPECT_FALSE(replay_event_feed((dir_ / "none.jsonl").string()));
}

// A feed recorded from a whole serial run replays to the lines its run printed (less the
// running summaries), plain and with colour and every detail topic on.
TEST(ReplayGoldenTest, RecordedFeedReplaysToItsGoldenText) {
  const std::string feed = std::string(TAVRO_SOURCE_DIR) + "/tests/fixtures/terminal/recorded_feed.jsonl";
  FakeEnv env;
  env.set_env("NO_COLOR", "1");
  auto plain = replay_event_feed(feed, env);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(*plain, test_support::fixture_text("terminal/recorded_feed.txt"));
  env.unset_env("NO_COLOR");
  env.set_env("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", "debug");
  auto styled = replay_event_feed(feed, env);
  ASSERT_TRUE(styled) << styled.error().to_string();
  EXPECT_EQ(*styled, test_support::fixture_text("terminal/recorded_feed_detail.txt"));
}

}  // namespace
}  // namespace tavro_optimizer_platform
