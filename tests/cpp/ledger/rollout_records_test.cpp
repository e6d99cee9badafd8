#include "tavro_optimizer_platform/ledger/rollout_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ledger_test_support.hpp"

namespace tavro_optimizer_platform::rollouts {
namespace {

using ledger_test::completed_frame;
using ledger_test::expect_golden;
using test_support::parse;

// A small frame of our own; `trace` becomes its metadata's "rollout_trace" unless it is absent.
SensorFrame small_frame(std::optional<Json> trace, bool with_digest) {
  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = "sf-1";
  frame.candidate_id = "c1";
  frame.example_id = "ex-1";
  frame.task_id = "t1";
  frame.split = "train";
  frame.evaluation_stage = "minibatch";
  frame.status = "completed";
  frame.reward = 0.5;
  if (trace) frame.metadata = JsonObject{{"rollout_trace", *trace}};
  if (with_digest) frame.trace_digest = TraceDigest{"abc", 17, 2, 3, {"a", "b"}};
  return frame;
}

RolloutRecord record_of(const SensorFrame& frame) {
  auto record = RolloutRecord::from_sensor_frame(frame);
  EXPECT_TRUE(record) << record.error().to_string();
  return record ? *record : RolloutRecord{};
}

TEST(RolloutRecord, GoldenFromFixtureFrame) {
  auto record = record_of(completed_frame());
  // python3: sha256(b"rolloutrec\0c1\0sensor_41963b3e19d2\0minibatch")[:16]
  EXPECT_EQ(record.rollout_record_id, "rolloutrec_641dc7a6bccdecc9");
  expect_golden(record.serialize(), "rollout_record");
  auto back = RolloutRecord::deserialize(stable_json(record.serialize()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, record);
}

TEST(RolloutRecord, IdIgnoresEverythingButCandidateFrameAndStage) {
  auto base = small_frame(std::nullopt, false);
  const auto id = record_of(base).rollout_record_id;
  auto other = base;
  other.reward = 0.9;
  other.example_id = "ex-2";
  other.task_id = "t2";
  other.split = "test";
  other.status = "failed";
  other.rollout_id = "r-2";
  EXPECT_EQ(record_of(other).rollout_record_id, id);
  auto stage = base;
  stage.evaluation_stage = "full_train";
  EXPECT_NE(record_of(stage).rollout_record_id, id);
}

TEST(RolloutRecord, DigestFieldsAndNulls) {
  auto without = record_of(small_frame(std::nullopt, false));
  EXPECT_FALSE(without.trace_sha256);
  EXPECT_EQ(without.event_count, 0u);
  Json json = without.serialize();
  EXPECT_TRUE(json.at("rollout_id").is_null());
  EXPECT_TRUE(json.at("failure").is_null());
  EXPECT_EQ(json.size(), 16u);

  auto with = record_of(small_frame(std::nullopt, true));
  EXPECT_EQ(with.trace_sha256, "abc");
  EXPECT_EQ(with.event_count, 17u);
}

// The row's record is the record without its metadata, and its text that of the whole record.
TEST(RolloutRow, TextIsThatOfTheWholeRecord) {
  for (const SensorFrame& frame :
       {completed_frame(), small_frame(std::nullopt, false),
        small_frame(parse(R"({"event_history": [{"kind": "k", "n": 1.25}]})"), true)}) {
    const auto record = record_of(frame);
    auto row = rollout_row(frame, write_canonical(Json(frame.metadata.value())));
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(row->record_text(), write_canonical(record.serialize()));
    RolloutRecord bare = record;
    bare.metadata.clear();
    EXPECT_EQ(row->record, bare);
  }
  auto frame = small_frame(std::nullopt, false);
  frame.reward = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(rollout_row(frame, "{}"));
}

// A row's texts read back as its record in each form a row may have: each value whole in its
// column (an older row), a trace entry kept once as a member of its payload, a trace kept once
// as a member of its event, a payload that is its event; and a damaged row whose reference
// names a member the other column lacks is a Json error.
TEST(RolloutEventRow, StoredTextsReadBackInEveryForm) {
  const std::string long_text(200, 'x');
  const Json entry = {{"type", "tool_result"}, {"text", long_text}};
  struct Case {
    const char* name;
    Json payload;
    Json event;
    const char* payload_column;  // what the row keeps there, "" for the value's own text
    const char* event_column;
  };
  const Case cases[] = {
      {"entry", {{"event", entry}, {"index", 2}}, entry, "", "null"},
      {"trace", entry, {{"kind", "trace"}, {"payload", entry}}, "null", ""},
      {"same", entry, entry, "null", ""},
      {"short", {{"event", "e"}, {"index", 0}}, "e", "", ""},
      {"apart", {{"a", long_text}}, {{"b", long_text}}, "", ""},
  };
  for (const Case& c : cases) {
    RolloutEventRecord record;
    record.rollout_event_id = "ev-1";
    record.kind = c.name;
    record.payload = c.payload;
    record.event = c.event;
    const std::string payload = write_canonical(c.payload);
    const std::string event = write_canonical(c.event);
    const StoredRolloutEventTexts texts = stored_rollout_event_texts(record, payload, event);
    EXPECT_EQ(texts.payload, *c.payload_column ? c.payload_column : payload) << c.name;
    EXPECT_EQ(texts.event, *c.event_column ? c.event_column : event) << c.name;
    EXPECT_EQ(texts.record.find(long_text), std::string::npos) << c.name;
    const auto read = stored_rollout_event(texts.record, texts.payload, texts.event);
    ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
    EXPECT_EQ(write_canonical(read->serialize()), write_canonical(record.serialize())) << c.name;
    // The same record stored whole reads as it stands.
    const auto whole = stored_rollout_event(write_canonical(record.serialize()), "{}", "{}");
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(*whole, record) << c.name;
  }
  RolloutEventRecord record;
  record.payload = {{"event", entry}, {"index", 2}};
  record.event = entry;
  const StoredRolloutEventTexts texts =
      stored_rollout_event_texts(record, write_canonical(record.payload), write_canonical(entry));
  const auto damaged = stored_rollout_event(texts.record, R"({"index":2})", "null");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().to_string().find("no member \"event\""), std::string::npos)
      << damaged.error().to_string();
}

TEST(RolloutRecord, NonFiniteRewardIsRefusedNotWrittenAsNull) {
  auto frame = small_frame(std::nullopt, false);
  frame.reward = std::numeric_limits<double>::quiet_NaN();
  auto record = RolloutRecord::from_sensor_frame(frame);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().to_string(),
            "optimizer invariant violated: rollout record of sensor frame sf-1 needs a finite "
            "reward, got NaN");
  EXPECT_FALSE(SensorRolloutRecords::from_sensor_frame(frame));
}

TEST(RolloutEventRecord, GoldenEventsFromFixtureFrame) {
  auto frame = completed_frame();
  auto events = RolloutEventRecord::from_sensor_frame(frame, record_of(frame));
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.event_type);
  EXPECT_EQ(types, (std::vector<std::string>{"rollout_observed", "trace", "llm_request",
                                             "tool_call", "note", "tool_call", "tool_call",
                                             "substitution_stats", "trace_digest_observed"}));
  ASSERT_GE(events.size(), 2u);
  expect_golden(events.front().serialize(), "rollout_event_observed");
  expect_golden(events.back().serialize(), "rollout_event_digest");

}

TEST(RolloutEventRecord, NineEventsInTableOrder) {
  Json trace = parse(R"({
    "event_history": [
      {"type": "  llm_request  ", "message": "  asked the model  "},
      "bare string"
    ],
    "tool_calls": [
      {"function": {"name": "search"}, "id": "call-1"},
      {"name": "  ", "tool_name": "lookup", "tool_call_id": "  "},
      {"arguments": {}}
    ],
    "substitution_stats": null,
    "other": 1
  })");
  auto frame = small_frame(trace, true);
  auto record = record_of(frame);
  auto events = RolloutEventRecord::from_sensor_frame(frame, record);
  ASSERT_EQ(events.size(), 9u);

  struct Expected {
    const char* event_type;
    const char* kind;
    const char* summary;
  };
  const Expected expected[] = {
      {"rollout_observed", "rollout_observed",
       "rollout minibatch for ex-1 completed with status completed and reward 0.500000"},
      {"trace", "trace", "rollout trace payload captured for c1 on ex-1"},
      {"llm_request", "trace_event", "asked the model"},
      {"trace_event", "trace_event", "rollout trace event captured"},
      {"tool_call", "tool_call", "tool call search (call-1) captured"},
      {"tool_call", "tool_call", "tool call tool captured"},
      {"tool_call", "tool_call", "tool call tool captured"},
      {"substitution_stats", "substitution_stats", "rollout substitution stats captured"},
      {"trace_digest_observed", "trace_digest",
       "trace digest has 17 events, 2 llm requests, and 3 tool calls"},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].sequence_number, i + 1);
    EXPECT_EQ(events[i].event_type, expected[i].event_type);
    EXPECT_EQ(events[i].kind, expected[i].kind);
    EXPECT_EQ(events[i].summary, expected[i].summary);
    EXPECT_EQ(events[i].trace_ref, "trace_sha256:abc");
    EXPECT_EQ(events[i].rollout_record_id, record.rollout_record_id);
  }
  // Ids: (record id, sequence, word[, index]).
  EXPECT_EQ(events[0].rollout_event_id,
            stable_id("rolloutev", {record.rollout_record_id, "1", "rollout_observed"}));
  EXPECT_EQ(events[2].rollout_event_id,
            stable_id("rolloutev", {record.rollout_record_id, "3", "trace_event", "0"}));
  EXPECT_EQ(events[6].rollout_event_id,
            stable_id("rolloutev", {record.rollout_record_id, "7", "tool_call", "2"}));
  EXPECT_EQ(events[8].rollout_event_id,
            stable_id("rolloutev", {record.rollout_record_id, "9", "trace_digest_observed"}));

  EXPECT_EQ(events[0].payload, events[0].event);
  EXPECT_EQ(events[1].payload, trace);
  EXPECT_EQ(events[1].event, (Json{{"kind", "trace"}, {"payload", trace},
                                   {"trace_ref", "trace_sha256:abc"}}));
  EXPECT_EQ(events[3].payload, parse(R"({"index": 1, "event": "bare string"})"));
  EXPECT_EQ(events[3].event, Json("bare string"));
  EXPECT_EQ(events[4].payload.at("index"), 0);
  EXPECT_TRUE(events[7].payload.is_null());
  EXPECT_EQ(events[7].event, parse(R"({"kind": "substitution_stats", "payload": null})"));
  EXPECT_EQ(events[8].event, parse(R"({"trace_sha256": "abc", "event_count": 17,
    "llm_request_count": 2, "tool_call_count": 3, "call_site_ids": ["a", "b"]})"));
}

TEST(RolloutEventRecord, TracelessAndMalformedTraces) {
  struct Case {
    std::optional<Json> trace;
    bool digest;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {std::nullopt, false, {"rollout_observed"}},
      {std::nullopt, true, {"rollout_observed", "trace_digest_observed"}},
      {Json("a string"), true, {"rollout_observed", "trace", "trace_digest_observed"}},
      {Json(nullptr), false, {"rollout_observed", "trace"}},
      {parse(R"({"event_history": {"a": 1}, "tool_calls": "x"})"), false,
       {"rollout_observed", "trace"}},
  };
  for (const auto& c : cases) {
    auto frame = small_frame(c.trace, c.digest);
    auto events = RolloutEventRecord::from_sensor_frame(frame, record_of(frame));
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.event_type);
    EXPECT_EQ(types, c.types);
    for (const auto& e : events) EXPECT_EQ(e.trace_ref.has_value(), c.digest);
  }
}

TEST(RolloutEventRecord, HistoryTypeAndSummaryRules) {
  const std::string long_text(300, 'x');
  struct Case {
    Json entry;
    std::string type;
    std::string summary;
  };
  const Case cases[] = {
      {parse(R"({"kind": 7, "type": "tool"})"), "trace_event", "rollout trace event captured"},
      {parse(R"({"kind": "  ", "summary": "s", "message": "m"})"), "trace_event", "s"},
      {parse(R"({"summary": null, "message": "m"})"), "trace_event",
       "rollout trace event captured"},
      {parse(R"({"name": " n "})"), "trace_event", "n"},
      {Json{{"summary", long_text}}, "trace_event", std::string(240, 'x')},
      // 240 characters, not bytes: each "é" is two bytes.
      {Json{{"summary", std::string(250, 'a') + "\xc3\xa9"}}, "trace_event",
       std::string(240, 'a')},
      {Json{{"summary", "\xc3\xa9\xc3\xa9"}}, "trace_event", "\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    Json trace{{"event_history", Json::array({c.entry})}};
    auto frame = small_frame(trace, false);
    auto events = RolloutEventRecord::from_sensor_frame(frame, record_of(frame));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].event_type, c.type) << c.entry.dump();
    EXPECT_EQ(events[2].summary, c.summary) << c.entry.dump();
  }
}

TEST(RolloutEventRecord, ObservedSummaryRewardLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double reward;
    const char* text;
    Json json;
  };
  const Case cases[] = {
      {0.5, "0.500000", 0.5},
      {1.0, "1.000000", 1.0},
      {-1.0, "-1.000000", -1.0},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", nullptr},
      {inf, "inf", nullptr},
      {-inf, "-inf", nullptr},
  };
  for (const auto& c : cases) {
    auto frame = small_frame(std::nullopt, false);
    auto record = record_of(frame);
    frame.reward = c.reward;
    auto events = RolloutEventRecord::from_sensor_frame(frame, record);
    EXPECT_EQ(events[0].summary,
              std::string("rollout minibatch for ex-1 completed with status completed and reward ") +
                  c.text);
    EXPECT_EQ(events[0].event.at("reward"), c.json);
  }
}

// A row holds what its record's value would be written as: its two columns and its record's
// text, for every kind of event and every trace that drops some of them.
TEST(RolloutEventRow, TextsAreThoseOfTheRecordsValues) {
  struct Case {
    std::optional<Json> trace;
    bool digest;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {std::nullopt, true},
      {Json("a string"), true},
      {Json(nullptr), false},
      {parse(R"({"event_history": {"a": 1}, "tool_calls": "x"})"), false},
      // Stats of null, and a key with an escape, which the scan of the trace's text gives up on.
      {parse(R"({"substitution_stats": null, "event_history": []})"), true},
      {parse(R"({"a\"b": 1, "tool_calls": [{"name": "g"}], "substitution_stats": [2]})"), true},
      {parse(R"({"event_history": [{"kind": "llm_request", "summary": "s\u00e9", "n": [1.5, -0.0]},
                                   "text", null],
                 "tool_calls": [{"function": {"name": "f"}, "id": "t1"}, 3],
                 "substitution_stats": {"hits": 2, "misses": [0]}, "z": {"deep": {"er": true}}})"),
       true},
  };
  for (const auto& c : cases) {
    auto frame = small_frame(c.trace, c.digest);
    frame.rollout_id = "r-1";
    // Members on both sides of the trace, whose texts hold what closes a value.
    JsonObject metadata = frame.metadata.value();
    metadata["reward_details"] = parse(R"({"k": "\"}", "n": [1, {"o": null}]})");
    metadata["summary"] = "done, \"quoted\" }";
    frame.metadata = metadata;
    const auto record = record_of(frame);
    const auto events = RolloutEventRecord::from_sensor_frame(frame, record);
    // From the record alone, and from the rollout's row, which cuts the trace's text out of the
    // metadata's.
    const RolloutRow rollout = *rollout_row(frame, *frame.metadata.text());
    for (const auto& rows :
         {rollout_event_rows(frame, record), rollout_event_rows(frame, rollout)}) {
      ASSERT_EQ(rows.size(), events.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(events[i].rollout_event_id);
        EXPECT_EQ(rows[i].payload_text, write_canonical(events[i].payload));
        EXPECT_EQ(rows[i].event_text, write_canonical(events[i].event));
        EXPECT_EQ(rows[i].record_text(), write_canonical(events[i].serialize()));
        RolloutEventRecord bare = events[i];
        bare.payload = nullptr;
        bare.event = nullptr;
        EXPECT_EQ(rows[i].record, bare);
      }
    }
    // Past the observation: the same rows from the second on, numbers and ids as they were.
    const auto after = rollout_event_rows_after_observation(frame, rollout);
    const auto all = rollout_event_rows(frame, rollout);
    ASSERT_EQ(after.size() + 1, all.size());
    EXPECT_EQ(all[0].record.kind, "rollout_observed");
    for (std::size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(all[i + 1].record.rollout_event_id);
      EXPECT_EQ(after[i].record, all[i + 1].record);
      EXPECT_EQ(after[i].payload_text, all[i + 1].payload_text);
      EXPECT_EQ(after[i].event_text, all[i + 1].event_text);
    }
  }
}

TEST(Trajectory, OneWriterObjectPerEventInOrder) {
  EXPECT_EQ(trajectory_json({}), Json::array());
  auto frame = small_frame(std::nullopt, true);
  auto events = RolloutEventRecord::from_sensor_frame(frame, record_of(frame));
  Json trajectory = trajectory_json(events);
  ASSERT_EQ(trajectory.size(), 2u);
  EXPECT_EQ(trajectory[0].size(), 12u);
  EXPECT_EQ(trajectory[1], events[1].serialize());
  EXPECT_TRUE(write_canonical(trajectory).starts_with(R"([{"candidate_id":"c1","event":{)"));
}

}  // namespace
}  // namespace tavro_optimizer_platform::rollouts
