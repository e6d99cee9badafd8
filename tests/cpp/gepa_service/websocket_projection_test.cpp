/*
 * Checks how lines of a run's events.jsonl become the public events sent to clients.
 * project_run_events finds the feed from a request row and projects all of it at once,
 * event_kind_for maps a raw type to a public kind or to nothing, and RunEventFeed does the same
 * work step by step, remembering between polls how far it has read. The tests write small feeds
 * into a temporary directory and compare mostly sequence numbers, because these show which lines
 * were taken, dropped or read again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tavro_gepa_service/read_api/event_projection.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace ts = tavro_optimizer_platform::test_support;
using platform::workspace::WorkspaceRunRequestStatus;

// Leaves result unset, so the feed path falls back to events.jsonl in run_dir.
WorkspaceRunRequestStatus row_for(const std::filesystem::path& run_dir) {
  WorkspaceRunRequestStatus row;
  row.run_id = "r1";
  row.run_dir = run_dir.string();
  return row;
}

void append(const std::filesystem::path& file, std::string_view bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next poll.
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

std::vector<std::uint64_t> seqs(const std::deque<ProjectedRunEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& event : events) out.push_back(event.seq);
  return out;
}

TEST(WebSocketProjectionTest, FixtureFeedBecomesThePublicEvents) {
  ts::TempDir dir("ws_projection");
  dir.write("events.jsonl", ts::fixture_text("gepa_service/run_events.jsonl"));
  auto events = project_run_events(row_for(dir.path()));
  ASSERT_TRUE(events) << events.error().to_string();
  std::vector<Json> got;
  for (const auto& event : *events) got.push_back(projected_event_json(event));
  // The kind is the public name while source_event_type keeps the raw spelling, as with
  // "Generation-Started" and generation.started. The numbers 40, 41 and 9 at the end show that
  // events aren't sorted by seq.
  const std::vector<Json> expected = {
      ts::parse(R"({"seq":1,"ts":"2026-01-01T00:00:00Z","kind":"run.status_changed","lane":"run",
          "payload":{"seed":7,"source_event_type":"gepa.run.started"}})"),
      ts::parse(R"({"seq":2,"ts":"2026-01-01T00:00:02Z","kind":"run.status_changed","lane":"run",
          "payload":{"from":"a","to":"b","message":"moved",
                     "source_event_type":"optimizer.state.transitioned"}})"),
      ts::parse(R"({"seq":3,"ts":"1970-01-01T00:00:00Z","kind":"generation.started","lane":"run",
          "payload":{"generation":1,"source_event_type":"Generation-Started"}})"),
      ts::parse(R"({"seq":4,"ts":"2026-01-01T00:00:03Z","kind":"proposer.completed","lane":"run",
          "payload":{"nested":{"score":1,"list":[{"k":2}]},"source_event_type":"proposer.completed"}})"),
      ts::parse(R"({"seq":5,"ts":"1970-01-01T00:00:00Z","kind":"usage.tick","lane":"run",
          "payload":{"usage":{"tokens":12},"source_event_type":"runtime.job.completed"}})"),
      ts::parse(R"({"seq":6,"ts":"1970-01-01T00:00:00Z","kind":"candidate.scored","lane":"run",
          "payload":{"score":0.9,"source_event_type":"candidate.scored"}})"),
      ts::parse(
          R"({"seq":40,"ts":"1970-01-01T00:00:00Z","kind":"candidate.accepted","lane":"enrichment",
          "payload":{"value":["a",{}],"message":"ok","source_event_type":"candidate.accepted"}})"),
      ts::parse(R"({"seq":41,"ts":"1970-01-01T00:00:00Z","kind":"frontier.updated","lane":"run",
          "payload":{"size":2,"source_event_type":"frontier_updated"}})"),
      ts::parse(R"({"seq":9,"ts":"2026-01-01T00:00:09Z","kind":"run.terminal","lane":"run",
          "payload":{"value":null,"message":"","source_event_type":"gepa.run.finished"}})"),
  };
  EXPECT_EQ(got, expected);
}

TEST(WebSocketProjectionTest, KindRulesApplyInOrder) {
  struct Case {
    std::string type;
    Json fields;
    std::optional<std::string> kind;
  };
  // A null fields value leaves the type alone to decide. The two rollout.chunk.finished rows
  // differ just in their fields: a "usage" member makes the event a usage.tick, a "tokens" member
  // doesn't. A type without a public kind gives nullopt, and its line yields no event.
  const std::vector<Case> cases = {
      {"gepa.run.finished", nullptr, "run.terminal"},
      {"run.failed", nullptr, "run.terminal"},
      {"generation.transition", nullptr, "run.status_changed"},
      {"checkpoint.written", nullptr, "run.status_changed"},
      {"proposal.generated", nullptr, "proposer.completed"},
      {"candidate_rejected", nullptr, "candidate.rejected"},
      {"candidate.evaluated", nullptr, "candidate.scored"},
      {"heldout.started", nullptr, "heldout.started"},
      {"heldout.completed", nullptr, "heldout.completed"},
      {"usage", nullptr, "usage.tick"},
      {"rollout.chunk.finished", Json{{"usage", 1}}, "usage.tick"},
      {"rollout.chunk.finished", Json{{"tokens", 1}}, std::nullopt},
      {"proposer.started", nullptr, std::nullopt},
      {"event", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto kind = event_kind_for(c.type, c.fields);
    EXPECT_EQ(kind ? std::optional<std::string>(*kind) : std::nullopt, c.kind) << c.type;
  }
}

TEST(WebSocketProjectionTest, BadLinesAndMissingFeeds) {
  ts::TempDir dir("ws_projection");
  // A missing feed file is an empty list, not an error, since a run may not have written events
  // yet.
  auto none = project_run_events(row_for(dir.path()));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  dir.write("events.jsonl", "\n  \n\t\n");
  auto blank = project_run_events(row_for(dir.path()));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());

  // One broken line fails the whole projection, even with good lines on both sides of it.
  dir.write("events.jsonl", "{\"type\":\"usage\"}\nnot json\n{\"type\":\"usage\"}\n");
  auto broken = project_run_events(row_for(dir.path()));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<platform::OptimizerError::Json>());

  // A non-object line takes the defaults and matches no kind.
  dir.write("events.jsonl", "[1,2]\n\"usage\"\n{\"type\":\"usage\"}\n");
  auto odd = project_run_events(row_for(dir.path()));
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 1u);
  // The usage line is third in the file but gets seq 1: lines that yield no event use up no
  // number.
  EXPECT_EQ((*odd)[0].seq, 1u);
}

TEST(WebSocketProjectionTest, FeedPathComesFromTheResultWhenItNamesOne) {
  WorkspaceRunRequestStatus row = row_for("/runs/r1");
  EXPECT_EQ(event_feed_path_for_request(row), "/runs/r1/events.jsonl");
  // A string in the result wins over the run directory; a value of another type, like the 3 below,
  // is ignored and the default path is used again.
  row.result = Json{{"event_feed_path", "/elsewhere/feed.jsonl"}};
  EXPECT_EQ(event_feed_path_for_request(row), "/elsewhere/feed.jsonl");
  row.result = Json{{"event_feed_path", 3}};
  EXPECT_EQ(event_feed_path_for_request(row), "/runs/r1/events.jsonl");
}

TEST(WebSocketProjectionTest, KeepsTheNewestEventsUpToTheCap) {
  ts::TempDir dir("ws_projection");
  std::string feed;
  // One event more than the cap: the oldest is dropped and the rest keep their numbers, so the
  // list runs from 2 to kRunEventCap + 1.
  for (std::size_t i = 0; i < kRunEventCap + 1; ++i) feed += "{\"type\":\"usage\"}\n";
  dir.write("events.jsonl", feed);
  auto events = project_run_events(row_for(dir.path()));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), kRunEventCap);
  EXPECT_EQ(events->front().seq, 2u);
  EXPECT_EQ(events->back().seq, kRunEventCap + 1);
}

TEST(WebSocketProjectionTest, PollsReadOnlyAppendedBytesAndWaitForATornLine) {
  ts::TempDir dir("ws_projection");
  const auto file = dir.path() / "events.jsonl";
  RunEventFeed feed(file);
  // Cleared before each later poll, so every check sees just the events which that poll added.
  std::deque<ProjectedRunEvent> fresh;
  ASSERT_TRUE(feed.poll(fresh));  // no feed yet
  EXPECT_TRUE(fresh.empty());

  // The second line is cut inside its type, so this poll gives event 1 and holds the rest back
  // until more bytes come.
  append(file, "{\"type\":\"usage\"}\n{\"type\":\"us");
  ASSERT_TRUE(feed.poll(fresh));
  EXPECT_EQ(seqs(fresh), (std::vector<std::uint64_t>{1}));

  fresh.clear();
  append(file, "age\"}\n{\"type\":\"usage\"}");  // the torn line completes; a whole last line
  ASSERT_TRUE(feed.poll(fresh));
  // Event 3 has no line end yet but is complete JSON, so it's delivered at once.
  EXPECT_EQ(seqs(fresh), (std::vector<std::uint64_t>{2, 3}));

  fresh.clear();
  append(file, "\n{\"type\":\"usage\"}\n");  // the line end of the last line gives nothing again
  ASSERT_TRUE(feed.poll(fresh));
  EXPECT_EQ(seqs(fresh), (std::vector<std::uint64_t>{4}));
  // The first number of the feed stays 1 although the last poll delivered just event 4.
  EXPECT_EQ(feed.first_seq(), 1u);

  // A replaced, shorter feed is read from its start.
  fresh.clear();
  // Four lines of 17 bytes, 68 in all, had been read; the new file has 26, so the stored position
  // lies behind its end and the feed starts over. first_seq then follows the new content.
  std::filesystem::remove(file);
  append(file, "{\"type\":\"usage\",\"seq\":90}\n");
  ASSERT_TRUE(feed.poll(fresh));
  EXPECT_TRUE(feed.restarted());
  EXPECT_EQ(seqs(fresh), (std::vector<std::uint64_t>{90}));
  EXPECT_EQ(feed.first_seq(), 90u);
}

}  // namespace
}  // namespace tavro_gepa_service
