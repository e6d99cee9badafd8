/*
 * Checks how a container's rollout response becomes a sensor frame, and how the frame and its
 * trace payload survive being written and read back. The response is read into a record and
 * cleaned of nulls, its identity, reward, failure and scores are checked, and the trace is
 * digested and packed with the raw body into the frame's metadata. Fixtures pin known answers,
 * while seeded random bodies compare two routes to the same result. Nesting limits run through the
 * file, because a frame stores the body and row deeper than they arrived and must still be
 * readable from its own text.
 */
#include "tavro_optimizer_platform/records/sensors.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/codec/ordered_writer.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

// Looks below the source directory set at build time, so the tests do not depend on where they are
// run from. EXPECT is used because a fatal ASSERT needs a function that returns void; a missing
// file is reported by name and the empty text then goes to the parser.
Json fixture(std::string_view name) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/tests/fixtures/rollout_responses/" +
                   std::string(name));
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// Reduces a result of whatever type to one string, so a table can hold "ok" and exact error
// messages in the same column.
template <typename T>
std::string frame_error_text(const Result<T>& result) {
  return result ? "ok" : result.error().to_string();
}

// Shared by the whole file. Tests that need another row copy it first and change the copy.
const Json kRow = Json{{"task_id", "t1"}, {"split", "train"}};

// Fixes the candidate "c1" and the stage "minibatch". Together with the task "t1" they give the
// frame id sensor_41963b3e19d2 expected in two tests.
Result<SensorFrame> frame_of(const Json& body, const Json& row = kRow) {
  return SensorFrame::from_rollout_response("c1", row, "minibatch", body);
}

// ---------------------------------------------------------------------------------------------
// Building frames

TEST(SensorFrameFromResponse, CompletedRolloutCarriesEveryPart) {
  auto frame = frame_of(fixture("completed.json"));
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->schema_version, "sensor_frame.v1");
  EXPECT_EQ(frame->sensor_frame_id, "sensor_41963b3e19d2");  // sha256("c1minibatcht1")
  EXPECT_EQ(frame->rollout_id, "r-completed-1");
  // The row has a single identity, and the frame carries it as both example and task id.
  EXPECT_EQ(frame->example_id, "t1");
  EXPECT_EQ(frame->task_id, "t1");
  EXPECT_EQ(frame->split, "train");
  EXPECT_EQ(frame->reward, 0.75);
  EXPECT_EQ(frame->status, "completed");
  EXPECT_EQ(frame->success_status, "success");
  EXPECT_FALSE(frame->failure);
  // The rationale of this score is the same text that the metadata keeps under reward_details, as
  // checked further down.
  ASSERT_EQ(frame->objective_scores.size(), 1u);
  EXPECT_EQ(frame->objective_scores[0],
            (ObjectiveScore{"outcome_reward", 0.75, "container.reward_info",
                            "matched the expected label", {}}));
  // Nulls were cleaned out of usage and summary before they reached the frame.
  EXPECT_EQ(frame->usage, parse(R"({"prompt_tokens": 120, "completion_tokens": 30})"));
  // An absent member comes back as an empty optional. Turning it into a null makes the comparison
  // fail with a readable message, where dereferencing it would be undefined.
  EXPECT_EQ(frame->metadata.member("summary").value_or(Json()),
            parse(R"({"outcome_reward": 0.75})"));
  EXPECT_EQ(frame->metadata.member("reward_details").value_or(Json()),
            parse(R"({"objective": "matched the expected label"})"));
  EXPECT_EQ(frame->actionable_side_info, parse(R"({"hint": "label was ambiguous"})"));
  ASSERT_TRUE(frame->trace_digest);
  EXPECT_EQ(frame->trace_digest->event_count, 3u);
  EXPECT_EQ(frame->trace_digest->llm_request_count, 1u);
  EXPECT_EQ(frame->trace_digest->tool_call_count, 1u);
  EXPECT_EQ(frame->trace_digest->call_site_ids, (std::vector<std::string>{"classify", "lookup"}));
  EXPECT_TRUE(frame->artifact_refs.empty());
  EXPECT_EQ(frame->metadata.member("rollout_trace").value_or(Json())["schema_version"],
            "rollout_trace_payload.v1");
}

TEST(SensorFrameFromResponse, StatusAndFailure) {
  struct Case {
    std::string name;
    Json body;
    std::string failure;  // canonical JSON of the failure, or "none"
  };
  // Carries a reward and a rollout id so that the status is the one thing left that could cause a
  // failure.
  const auto with_status = [](std::string status) {
    return Json{{"rollout_id", "r"}, {"reward", 1}, {"status", std::move(status)}};
  };
  // The status appears twice in the expected text, in the details and in the message, each marked
  // by %s.
  const std::string not_completed =
      R"({"details":{"status":"%s"},"failure_type":"container","message":"rollout returned status %s","mutated":false,"reason_code":"rollout_not_completed","retryable":false})";
  auto expect_not_completed = [&](std::string status) {
    std::string text = not_completed;
    // Starts the search over after each replacement and ends when no mark is left. This relies on
    // the status text not containing %s itself.
    for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s")) {
      text.replace(at, 2, status);
    }
    return text;
  };
  // Just two spellings count as done, "completed" and "succeeded", compared exactly: "Completed"
  // and "success" both become failures. A failure supplied by the container is used with its own
  // type and reason code. A null failure counts as none, and the same case shows that a body
  // without a status is not a failure either.
  const Case cases[] = {
      {"completed", with_status("completed"), "none"},
      {"succeeded", with_status("succeeded"), "none"},
      {"capital", with_status("Completed"), expect_not_completed("Completed")},
      {"success", with_status("success"), expect_not_completed("success")},
      {"failed fixture", fixture("failed_status.json"), expect_not_completed("failed")},
      {"container payload", fixture("container_failure.json"),
       R"({"details":{},"failure_type":"timeout","message":"tool call timed out","mutated":false,"reason_code":"tool_timeout","retryable":true})"},
      {"null failure", parse(R"({"rollout_id": "r", "reward": 1, "metadata": {"failure": null}})"),
       "none"},
  };
  for (const auto& c : cases) {
    auto frame = frame_of(c.body);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().to_string();
    EXPECT_EQ(frame->failure ? write_canonical(record::write(*frame->failure)) : "none", c.failure)
        << c.name;
  }
}

TEST(SensorFrameFromResponse, ObjectiveScores) {
  auto frame = frame_of(fixture("objective_scores.json"));
  ASSERT_TRUE(frame) << frame.error().to_string();
  // Whole numbers come out as floats, 1 as 1.0, and an absent rationale is written as null.
  EXPECT_EQ(write_canonical(record::write(frame->objective_scores)),
            R"([{"metadata":{},"objective":"accuracy","rationale":"exact","source":"container.metrics","value":1.0},)"
            R"({"metadata":{"unit":"s"},"objective":"latency_s","rationale":null,"source":"container.metrics","value":2.5}])");

  // An empty list is an answer in itself: the frame then has no scores. Only when the member is
  // absent is a score made from the reward, as the identity test below relies on.
  auto none = frame_of(parse(R"({"rollout_id": "r", "reward": 1, "objective_scores": []})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->objective_scores.empty());

  // When the score is made from the reward, the row's "objective" names it. Without that member
  // the name is "outcome_reward".
  auto summary = frame_of(fixture("summary_reward.json"),
                          Json{{"task_id", "t1"}, {"objective", "accuracy"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->reward, 0.4);
  ASSERT_EQ(summary->objective_scores.size(), 1u);
  EXPECT_EQ(summary->objective_scores[0].objective, "accuracy");
  EXPECT_EQ(summary->objective_scores[0].value, 0.4);
  EXPECT_EQ(summary->objective_scores[0].source, "container.reward_info");
  EXPECT_FALSE(summary->objective_scores[0].rationale);
}

TEST(SensorFrameFromResponse, IdentityAndSplitOfTheRow) {
  struct Case {
    std::string row;
    std::string identity;
    std::string split;
  };
  // A numeric task_id is turned into text, "id" serves when task_id is absent, and the identity is
  // trimmed: " ex-7 " gives "ex-7". The split is not trimmed, so " dev " keeps its blanks. A
  // top-level split wins even when it has the wrong type: 3 gives "unknown" and the split inside
  // "example" is not consulted. A nested example that is plain text also gives "unknown".
  const Case cases[] = {
      {R"({"task_id": 42, "split": "train"})", "42", "train"},
      {R"({"id": " ex-7 ", "example": {"split": "heldout"}})", "ex-7", "heldout"},
      {R"({"task_id": "t1", "split": 3, "example": {"split": "train"}})", "t1", "unknown"},
      {R"({"task_id": "t1", "task": {"split": " dev "}})", "t1", " dev "},
      {R"({"task_id": "t1", "example": "train"})", "t1", "unknown"},
  };
  const Json body = parse(R"({"rollout_id": "r", "reward": 1})");
  for (const auto& c : cases) {
    auto frame = frame_of(body, parse(c.row));
    ASSERT_TRUE(frame) << c.row;
    EXPECT_EQ(frame->task_id, c.identity) << c.row;
    EXPECT_EQ(frame->example_id, c.identity) << c.row;
    EXPECT_EQ(frame->split, c.split) << c.row;
    // Neither the body nor these rows name an objective, so the score takes the default name.
    EXPECT_EQ(frame->objective_scores.at(0).objective, "outcome_reward");
  }
}

TEST(SensorFrameFromResponse, IdDependsOnCandidateStageAndTaskOnly) {
  // The two bodies differ in rollout id and reward, neither of which enters the frame id. Two
  // rollouts of one task by one candidate in one stage therefore share a frame id and are told
  // apart by rollout id.
  auto one = frame_of(parse(R"({"rollout_id": "r1", "reward": 1})"));
  auto two = frame_of(parse(R"({"rollout_id": "r2", "reward": 0})"));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->sensor_frame_id, two->sensor_frame_id);
  EXPECT_NE(one->rollout_id, two->rollout_id);
  // Joined with nothing between: ("c1", "minibatch", "t1") and ("c1m", "inibatch", "t1") meet.
  auto shifted = SensorFrame::from_rollout_response("c1m", kRow, "inibatch",
                                                    parse(R"({"rollout_id": "r", "reward": 1})"));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->sensor_frame_id, "sensor_41963b3e19d2");
}

TEST(SensorFrameFromResponse, BadInputIsAnErrorNamingWhatIsWrong) {
  const double inf = std::numeric_limits<double>::infinity();
  // The message lists the places a reward may come from, so this text has to follow when such a
  // place is added or removed.
  const std::string no_reward =
      "container error: rollout response must include numeric reward_info.outcome_reward, "
      "reward_info.score, summary.outcome_reward, or reward";
  struct Case {
    std::string name;
    Json body;
    Json row;
    std::string error;
  };
  // Messages starting with "json error" come from reading the body as a record, and those starting
  // with "container error" from the checks made afterwards. The order of checks shows too: a body
  // lacking both rollout id and reward is reported for the id. Errors inside a list name the
  // position, such as [1].value for the second score. Infinite values are built as Json values
  // because JSON text has no way to write them.
  const Case cases[] = {
      {"empty body", Json::object(), kRow,
       "container error: rollout response must include rollout_id"},
      {"null body", Json(), kRow,
       "json error: invalid type: null, expected struct RolloutResponse"},
      {"text body", Json("<html>502</html>"), kRow,
       "json error: invalid type: string \"<html>502</html>\", expected struct RolloutResponse"},
      {"blank rollout id, no reward", fixture("missing_rollout_id.json"), kRow,
       "container error: rollout response must include rollout_id"},
      {"no reward", fixture("no_reward.json"), kRow, no_reward},
      {"wrong type", parse(R"({"rollout_id": "r", "reward": 1, "turns": {}})"), kRow,
       "json error: turns: invalid type: map, expected a sequence"},
      {"infinite reward", Json{{"rollout_id", "r"}, {"reward", inf}}, kRow,
       "container error: rollout response reward must be a finite number"},
      {"row not an object", parse(R"({"rollout_id": "r", "reward": 1})"), Json::array(),
       "container error: task must be an object"},
      {"row without identity", parse(R"({"rollout_id": "r", "reward": 1})"),
       Json{{"name", "x"}}, "container error: task must include stable task_id"},
      {"bad failure", fixture("bad_failure.json"), kRow,
       "container error: rollout response metadata.failure must be a failure payload: invalid "
       "type: string \"it broke\", expected struct FailurePayload"},
      {"failure missing a member",
       parse(R"({"rollout_id": "r", "reward": 1, "metadata": {"failure": {"failure_type": "io"}}})"),
       kRow,
       "container error: rollout response metadata.failure must be a failure payload: missing "
       "field `reason_code`"},
      {"null objective scores", parse(R"({"rollout_id": "r", "reward": 1, "objective_scores": null})"),
       kRow,
       "container error: rollout response objective_scores must be a list of objective score "
       "objects: invalid type: null, expected a sequence"},
      {"bad objective score",
       parse(R"({"rollout_id": "r", "reward": 1, "objective_scores": [
                  {"objective": "a", "value": 1, "source": "s"}, {"objective": "b", "value": null, "source": "s"}]})"),
       kRow,
       "container error: rollout response objective_scores must be a list of objective score "
       "objects: [1].value: invalid type: null, expected f64"},
      {"infinite objective value",
       Json{{"rollout_id", "r"},
            {"reward", 1},
            {"objective_scores", Json::array({Json{{"objective", "a"}, {"value", -inf}, {"source", "s"}}})}},
       kRow, "container error: rollout response objective_scores[0].value must be a finite number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_error_text(frame_of(c.body, c.row)), c.error) << c.name;
  }
  // Numbers that are merely large are finite and read as floats.
  auto huge = frame_of(parse(R"({"rollout_id": "r", "reward": 18446744073709551615,
                                 "objective_scores": [{"objective": "a", "value": -1e308, "source": "s"}]})"));
  ASSERT_TRUE(huge);
  // The largest unsigned 64-bit integer has no exact double, so both sides round to 2^64. The
  // check is that such an integer is converted and not refused.
  EXPECT_EQ(huge->reward, 18446744073709551615.0);
  EXPECT_EQ(huge->objective_scores[0].value, -1e308);
}

// Builds `depth` + 1 objects, each inside the last: nested(0) is {} and nested(2) is
// {"x":{"x":{}}}. The loop moves a pointer down to the newest object, so even a depth of 50000
// needs no recursion here.
Json nested(int depth) {
  Json root = Json::object();
  Json* cursor = &root;
  for (int i = 0; i < depth; ++i) cursor = &((*cursor)["x"] = Json::object());
  return root;
}

TEST(SensorFrameFromResponse, DeeplyNestedInputIsRefusedCleanly) {
  Json body = parse(R"({"rollout_id": "r", "reward": 1})");
  // Deep enough that code recursing once per level without a limit could exhaust the stack. The
  // expected outcome is an ordinary error from the reader.
  body["trace"] = nested(50000);
  EXPECT_EQ(frame_error_text(frame_of(body)), "json error: recursion limit exceeded");

  Json row = kRow;
  // The row does not pass through the response reader, so it needs a depth check of its own, with
  // its own message.
  row["example"] = nested(50000);
  EXPECT_EQ(frame_error_text(frame_of(parse(R"({"rollout_id": "r", "reward": 1})"), row)),
            "container error: task must nest at most 123 arrays and objects");

  // Within the limit is fine, at every depth the reader allows.
  Json deep_ok = parse(R"({"rollout_id": "r", "reward": 1})");
  // nested(120) has 121 levels and the body around it makes 122, one below the limit of 123.
  deep_ok["trace"] = nested(120);
  EXPECT_TRUE(frame_of(deep_ok));

  // The collector returns nothing that could report an error, so the walk simply has to come back.
  // The value holds no tool calls, hence the empty result.
  ToolCallFinds finds;
  collect_tool_calls(nested(50000), finds);
  EXPECT_TRUE(finds.calls.empty());
}

// The frame's own text, read back.
Result<SensorFrame> read_back(const SensorFrame& frame) {
  // Passes through text and not through a Json value, so the text reader's nesting limit applies
  // as it does to a stored frame.
  return record::from_json_text<SensorFrame>(write_canonical(record::to_json(frame)));
}

TEST(SensorFrameFromResponse, EveryFrameBuiltReadsBack) {
  // The reader takes this body (125 levels), but the frame stores it three levels down.
  const Json too_deep = parse(test_support::fixture_text("faults/sensors/body_nesting_125.json"));
  EXPECT_EQ(frame_error_text(frame_of(too_deep)),
            "container error: rollout response must nest at most 123 arrays and objects");

  // Runs across the limit from both sides: 118 to 123 must build and read back equal, 124 to 127
  // must be refused at the start and not fail later when the stored frame is read.
  for (int depth = 118; depth <= 127; ++depth) {
    // The trace nests `depth` - 1 levels, so the body nests `depth`; the body is also a tool
    // call, so the payload keeps it a level deeper still, under "tool_calls".
    Json body = parse(R"({"rollout_id": "r", "reward": 1, "type": "tool_call"})");
    body["trace"] = nested(depth - 2);
    Json row = kRow;
    // Gives the row the same depth as the body, so both reach their limit in the same round.
    row["example"] = nested(depth - 2);
    auto frame = frame_of(body, row);
    if (depth > 123) {
      EXPECT_FALSE(frame) << depth;
      continue;
    }
    ASSERT_TRUE(frame) << depth << " " << frame.error().to_string();
    auto back = read_back(*frame);
    ASSERT_TRUE(back) << depth << " " << back.error().to_string();
    EXPECT_EQ(*back, *frame) << depth;
  }
  // A row deeper than the frame holds is refused even when the body is small.
  Json row = kRow;
  // nested(123) has 124 levels and the row adds one, which makes 125 against a limit of 123.
  row["example"] = nested(123);
  EXPECT_EQ(frame_error_text(frame_of(parse(R"({"rollout_id": "r", "reward": 1})"), row)),
            "container error: task must nest at most 123 arrays and objects");
}

TEST(RolloutTracePayload, StandalonePayloadReadsBack) {
  // Built on its own, the payload writes as null what would not read back from its text.
  for (int depth : {124, 125, 126, 127}) {
    Json body = parse(R"({"rollout_id": "r", "type": "tool_call"})");
    body["trace"] = nested(depth - 2);
    auto record = RolloutResponse::from_value(body);
    ASSERT_TRUE(record) << depth;
    // The row passed here nests `depth` levels, as the body does. Each is kept up to 125 levels
    // and replaced by null from 126 on, while the rest of the payload stays readable.
    const Json payload = rollout_trace_payload(nested(depth - 1), body, *record, 1.0);
    EXPECT_TRUE(parse_json_text(write_canonical(payload))) << depth;
    EXPECT_EQ(payload["raw_response"].is_null(), depth > 125) << depth;
    EXPECT_EQ(payload["task_payload"]["example"].is_null(), depth > 125) << depth;
  }
}

// ---------------------------------------------------------------------------------------------
// Frame JSON form

TEST(SensorFrameJson, RoundTripsFieldByField) {
  auto frame = frame_of(fixture("completed.json"));
  ASSERT_TRUE(frame);
  // The fixture gives a frame without artifact references. One is added so that the round trip
  // covers a filled list.
  frame->artifact_refs.push_back(ArtifactRef{"traces/r1.json", "rollout_trace", "ab", 12, "run"});
  const Json written = record::write(*frame);
  // Fields without a value are still written, so the number of members does not depend on the
  // content.
  EXPECT_EQ(written.size(), 18u);
  auto from_value = record::from_json<SensorFrame>(written);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *frame);
  auto from_text = record::from_json_text<SensorFrame>(write_canonical(written));
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_text, *frame);

  // A frame built from a response without a trace and side information writes nulls.
  auto bare = frame_of(fixture("failed_status.json"));
  ASSERT_TRUE(bare);
  const Json bare_written = record::write(*bare);
  EXPECT_EQ(bare_written["trace_digest"], nullptr);
  EXPECT_EQ(bare_written["actionable_side_info"], nullptr);
  // Inside the metadata an absent summary is left out, unlike the frame's own fields above, which
  // are written as null.
  EXPECT_FALSE(bare->metadata.contains("summary"));
  auto back = record::from_json<SensorFrame>(bare_written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *bare);
}

// Holds the required members and stops before the closing brace, so that frame_text can append
// more. The line breaks and indentation are part of the test data: the expected error positions
// count them. The third line is 8 blanks and 34 characters, so whatever is appended starts at
// column 43.
constexpr std::string_view kMinimalFrame =
    R"({"schema_version": "sensor_frame.v1", "sensor_frame_id": "sensor_0", "candidate_id": "c",
        "example_id": "e", "task_id": "e", "split": "train", "evaluation_stage": "seed",
        "reward": 1, "status": "completed")";

std::string frame_text(std::string_view extra_members) {
  return std::string(kMinimalFrame) + std::string(extra_members) + "}";
}

TEST(SensorFrameJson, ReadingRules) {
  // The unknown member is skipped on reading and does not come back on writing. Optional members
  // that are left out read as absent, null or empty, according to their type.
  auto minimal = record::from_json_text<SensorFrame>(frame_text(R"(, "notes": "x")"));
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->reward, 1.0);
  EXPECT_FALSE(minimal->rollout_id);
  EXPECT_TRUE(minimal->usage.is_null());
  EXPECT_TRUE(minimal->objective_scores.empty() && minimal->artifact_refs.empty());
  EXPECT_TRUE(minimal->metadata.empty());
  const Json written = record::write(*minimal);
  EXPECT_EQ(written["usage"], nullptr);
  EXPECT_FALSE(written.contains("notes"));

  struct Case {
    std::string text;
    std::string outcome;
  };
  // Null is fine for an optional field but not for a list. The positions can be traced from the 42
  // columns of the last line: a repeated status adds 10 characters and is reported at column 52,
  // and a second object after the closing brace and a blank starts at column 45. A frame may also
  // be an array read in field order; it may stop after the status, its tenth element, but not
  // before.
  const Case cases[] = {
      {frame_text(R"(, "failure": null, "trace_digest": null)"), "ok"},
      {frame_text(R"(, "objective_scores": null)"),
       "json error: invalid type: null, expected a sequence at line 3 column 68"},
      {frame_text(R"(, "status": "again")"), "json error: duplicate field `status` at line 3 column 52"},
      {frame_text("") + " {}", "json error: trailing characters at line 3 column 45"},
      {R"({"schema_version": "v", "sensor_frame_id": "s", "candidate_id": "c", "example_id": "e",
          "task_id": "e", "split": "s", "evaluation_stage": "x", "reward": 1})",
       "json error: missing field `status` at line 2 column 77"},
      {R"(["v", "s", "c", null, "e", "t", "train", "seed", 0.5, "failed"])", "ok"},
      {R"(["v", "s", "c", null, "e", "t", "train", "seed", 0.5])",
       "json error: invalid length 9, expected struct SensorFrame with 18 elements at line 1 column 53"},
      {R"("frame")", "json error: invalid type: string \"frame\", expected struct SensorFrame at line 1 column 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_error_text(record::from_json_text<SensorFrame>(c.text)), c.outcome) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// Objective scores and trace digest

TEST(ObjectiveScoreJson, ReadingRules) {
  // With metadata and rationale left out the score is still valid; it writes them back as an empty
  // object and a null, and the integer 2 as 2.0.
  auto score =
      record::from_json_text<ObjectiveScore>(R"({"objective": "a", "value": 2, "source": "s"})");
  ASSERT_TRUE(score);
  EXPECT_EQ(write_canonical(record::write(*score)),
            R"({"metadata":{},"objective":"a","rationale":null,"source":"s","value":2.0})");
  // Null metadata is not the same as absent metadata and is refused. A number given as text is not
  // converted, and the value itself is required.
  const std::string_view bad[] = {
      R"({"objective": "a", "value": 1, "source": "s", "metadata": null})",
      R"({"objective": "a", "value": "1", "source": "s"})",
      R"({"objective": "a", "source": "s"})",
  };
  for (auto text : bad) EXPECT_FALSE(record::from_json_text<ObjectiveScore>(text)) << text;
  // Counts must be whole numbers: 1.5 is refused and not rounded. The second text shows that a
  // null list of call sites is refused as well.
  EXPECT_FALSE(record::from_json_text<TraceDigest>(
      R"({"sha256": "x", "event_count": 1.5, "llm_request_count": 0, "tool_call_count": 0})"));
  EXPECT_FALSE(record::from_json_text<TraceDigest>(
      R"({"sha256": "x", "event_count": 1, "llm_request_count": 0, "tool_call_count": 0, "call_site_ids": null})"));
}

TEST(TraceDigest, CountsTopLevelEventsOnly) {
  struct Case {
    std::string trace;
    std::uint64_t events, llm, tools;
    std::vector<std::string> sites;
  };
  // Events are counted just when event_history is an array, and then scalars and nulls in it count
  // too. One event may be both an LLM request and a tool call. Types must match exactly, so
  // "LLM_request" and "tool-call" add nothing, and neither does a tool call nested inside an
  // event. Call site ids are sorted and freed of repeats; an empty text is kept, a number is
  // skipped.
  const Case cases[] = {
      {R"("just text")", 0, 0, 0, {}},
      {R"({"event_history": {"a": 1}})", 0, 0, 0, {}},
      {R"({"event_history": [1, "s", null, {}]})", 4, 0, 0, {}},
      {R"({"event_history": [{"type": "tool_call", "llm_request": 1}]})", 1, 1, 1, {}},
      {R"({"event_history": [{"type": "LLM_request"}, {"type": "tool-call"}, {"x": {"tool_call": 1}}]})",
       3, 0, 0, {}},
      {R"({"event_history": [{"call_site_id": "b"}, {"call_site_id": "a"}, {"call_site_id": "b"},
                             {"call_site_id": ""}, {"call_site_id": 5}]})",
       5, 0, 0, {"", "a", "b"}},
  };
  for (const auto& c : cases) {
    const Json trace = parse(c.trace);
    TraceDigest digest = trace_digest(trace);
    // The digest covers the whole trace, including the parts that are not events, so a plain text
    // trace has one too.
    EXPECT_EQ(digest.sha256, sha256_text(stable_json(trace))) << c.trace;
    EXPECT_EQ(digest.event_count, c.events) << c.trace;
    EXPECT_EQ(digest.llm_request_count, c.llm) << c.trace;
    EXPECT_EQ(digest.tool_call_count, c.tools) << c.trace;
    EXPECT_EQ(digest.call_site_ids, c.sites) << c.trace;
  }
  // The hashed text puts members in a fixed order, so two traces that differ only in the order of
  // their members get the same digest.
  EXPECT_EQ(trace_digest(parse(R"({"a": 1, "b": [2]})")).sha256,
            trace_digest(parse(R"({"b": [2], "a": 1})")).sha256);
  EXPECT_NE(trace_digest(parse(R"({"a": 1})")).sha256, trace_digest(parse(R"({"a": 2})")).sha256);
}

TEST(TraceDigest, TakenOverTheCleanedTrace) {
  // Before cleaning, the event has an llm_request member and would count. Cleaning removes the
  // null, so the count is 0 and the hash is taken over an event that is now {}. Digesting the raw
  // trace would change both.
  auto frame = frame_of(parse(R"({"rollout_id": "r", "reward": 1,
                                  "trace": {"event_history": [{"llm_request": null}]}})"));
  ASSERT_TRUE(frame && frame->trace_digest);
  EXPECT_EQ(frame->trace_digest->llm_request_count, 0u);
  EXPECT_EQ(frame->trace_digest->sha256, sha256_text(R"({"event_history":[{}]})"));
}

// ---------------------------------------------------------------------------------------------
// Rollout trace payload

Json payload_of(const Json& body, const Json& row = kRow) {
  auto frame = frame_of(body, row);
  EXPECT_TRUE(frame) << frame.error().to_string();
  // Gives null for a refused frame, so the caller's comparisons fail one by one without stopping
  // the test run.
  return frame ? frame->metadata.member("rollout_trace").value_or(Json()) : Json();
}

TEST(RolloutTracePayload, MembersOfACompletedRollout) {
  const Json body = fixture("completed.json");
  const Json payload = payload_of(body);
  // Json objects iterate in key order, so the list below is alphabetical and a new payload member
  // has to be inserted in its place.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "event_history", "events", "outcome", "raw_response", "request",
                      "rollout_id", "schema_version", "substitution_stats", "summary", "task_id",
                      "task_payload", "tool_calls", "trace", "trace_correlation_id", "turns",
                      "usage"}));
  // The raw response is the body as it arrived, nulls included, while the trace and event history
  // come from the cleaned record. Comparing with the unmodified fixture checks the first, and the
  // missing "extra" member below checks the second.
  EXPECT_EQ(payload["raw_response"], body);
  EXPECT_EQ(payload["task_payload"], (Json{{"example", kRow}}));
  EXPECT_EQ(payload["request"]["candidate"], parse(R"({"candidate_id": "c1"})"));
  EXPECT_EQ(payload["request"]["source"], parse(R"({"container": "fake"})"));
  EXPECT_EQ(payload["outcome"]["reward"], 0.75);
  EXPECT_EQ(payload["outcome"]["reward_info"]["metrics"], parse(R"({"exact_match": 1})"));
  EXPECT_EQ(payload["event_history"].size(), 3u);
  EXPECT_FALSE(payload["event_history"][2].contains("extra"));  // from the cleaned trace
  // The trace's tool-call event and the turn's call, each once although the body, the trace and
  // the turns all reach them.
  EXPECT_EQ(payload["tool_calls"],
            Json::array({body["trace"]["event_history"][1], body["turns"][0]["tool_calls"][0]}));
  // The blank at the end of "missing slot " is intended: warnings are taken over as they are, not
  // trimmed.
  EXPECT_EQ(payload["substitution_stats"],
            parse(R"({"attempted": 3, "applied": 2, "warnings": ["missing slot ", "x"]})"));
}

// A body of events, turns and a trace drawn from `rng`: tool calls and substitution records in
// their several spellings, numeric times, and (when `nulls`) null members, some of them a null
// "kind" that hides a substitution "type" until the body is cleaned.
Json generated_body(std::mt19937& rng, bool nulls) {
  // Takes the remainder of the raw generator output. The standard fixes the sequence of mt19937
  // but not what its distributions return, so a seed gives the same picks with different standard
  // libraries.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Puts `i` into names and ids so that finds from different places can be told apart in a
  // failure. Callers add 100 for separate events and 200 for those in turns.
  auto event = [&](int i) {
    Json e = Json::object();
    // Covers the spellings by which a record counts: by type, by a member of its own, or by a
    // list. The tool_calls list mixes in a plain text, which a collector must step over, and the
    // empty substitutions list marks a record by its mere presence.
    switch (pick(6)) {
      case 0: e["type"] = "tool_call"; break;
      case 1: e["tool_call"] = Json{{"name", "t" + std::to_string(i)}}; break;
      case 2: e["tool_calls"] = Json::array({Json{{"id", i}}, "text", Json{{"id", -i}}}); break;
      case 3: e["kind"] = "Prompt Substitution"; break;
      case 4: e["type"] = "substitution"; break;
      default: e["substitutions"] = Json::array(); break;
    }
    if (pick(2) == 0) e["attempted"] = pick(4);
    if (pick(3) == 0) e["warnings"] = Json::array({"w" + std::to_string(i), " "});
    if (pick(3) == 0) e["created_at"] = 1700000000 + i;
    // A null "kind" may also overwrite the "Prompt Substitution" set above, which leaves an event
    // that does not count as a substitution at all.
    if (nulls && pick(3) == 0) e[pick(2) ? "kind" : "note"] = nullptr;
    // Places a tool call two objects down, so a walk that stops at the event itself would miss it.
    if (pick(4) == 0) e["nested"] = Json{{"inner", Json{{"type", "tool_call"}, {"n", i}}}};
    return e;
  };
  Json body = {{"rollout_id", "r"}, {"reward", 0.5}, {"events", Json::array()},
               {"turns", Json::array()}, {"trace", {{"event_history", Json::array()}}}};
  const int count = 1 + pick(12);
  for (int i = 0; i < count; ++i) {
    body["trace"]["event_history"].push_back(event(i));
    // In about half of the rounds the trace event just added is copied into "events". Equal
    // content then stands at two places, the case that tells counting by place from counting by
    // content. The trace has to be extended first, or index `i` would not exist yet.
    body["events"].push_back(pick(2) ? body["trace"]["event_history"][i] : event(100 + i));
    if (pick(3) == 0) body["turns"].push_back(Json{{"tool_calls", Json::array({event(200 + i)})}});
  }
  if (nulls && pick(2) == 0) body["status_detail"] = nullptr;
  return body;
}

// Where `a` and `b` first differ in value or in type (an unsigned number is not a signed one),
// as a JSON pointer; empty when they do not.
std::string first_typed_difference(const Json& a, const Json& b, const std::string& at = "") {
  // Compares types before values because Json treats a signed and an unsigned 1 as equal. The size
  // check comes first as well, since the loops below step through both values together and rely on
  // equal lengths.
  if (a.type() != b.type() || a.size() != b.size()) return at.empty() ? "/" : at;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      // Both objects iterate in key order, so the first unequal key means that a member is absent
      // on one side.
      if (x.key() != y.key()) return at + "/" + x.key();
      if (auto d = first_typed_difference(*x, *y, at + "/" + x.key()); !d.empty()) return d;
    }
    return "";
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto d = first_typed_difference(a[i], b[i], at + "/" + std::to_string(i)); !d.empty())
        return d;
    return "";
  }
  // An empty path stands for the root, so it is shown as "/"; an empty answer would be read as no
  // difference.
  return a == b ? "" : (at.empty() ? "/" : at);
}

TEST(RolloutTracePayload, AFrameAndTheFrameItsTextReadsBackHoldTheSameTypes) {
  // A reader may be given the frame made here or the one its stored text reads back (a resumed
  // run's, the proposer's); a count held as a signed number here would read back unsigned.
  std::mt19937 rng(29);
  // Odd rounds add null members, even rounds do not, so both the cleaned and the unchanged path
  // are covered with a fixed seed.
  for (int round = 0; round < 100; ++round) {
    // As the container's answer reads, from its text.
    const Json body = parse(generated_body(rng, round % 2 == 1).dump());
    auto frame = frame_of(body);
    ASSERT_TRUE(frame) << frame.error().to_string();
    auto back = read_back(*frame);
    ASSERT_TRUE(back) << back.error().to_string();
    // Stops at the first difference and names its place, with the body printed for replay.
    ASSERT_EQ(first_typed_difference(record::to_json(*frame), record::to_json(*back)), "")
        << body.dump();
  }
}

// A frame holds its metadata as text; every text written of the frame is the one its value
// gives, canonical and in declaration order, and so is the frame read back from it.
TEST(RolloutTracePayload, AFrameWritesTheTextsOfItsValue) {
  std::mt19937 rng(31);
  for (int round = 0; round < 50; ++round) {
    const Json body = parse(generated_body(rng, round % 2 == 1).dump());
    auto frame = frame_of(body);
    ASSERT_TRUE(frame) << frame.error().to_string();
    const Json value = record::to_json(*frame);
    const std::string canonical = record::canonical_text(*frame);
    EXPECT_EQ(canonical, write_canonical(value)) << body.dump();
    // The metadata text is compared with the text written from the parsed value, so stored text
    // that was not canonical would show here even if it held the same data.
    EXPECT_EQ(*frame->metadata.text(), write_canonical(value["metadata"])) << body.dump();
    // In this text the frame's fields follow their declaration order, but the metadata is inserted
    // as the text it already is. Looking the member up in the finished text checks that it went in
    // unchanged.
    const std::string ordered = record::to_ordered_text(*frame);
    const TopLevelMember metadata = top_level_member(ordered, "metadata");
    ASSERT_EQ(metadata.kind, TopLevelMember::Kind::Found) << ordered;
    EXPECT_EQ(metadata.value, *frame->metadata.text());
    auto back = read_back(*frame);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, *frame);
    EXPECT_EQ(record::canonical_text(*back), canonical);
  }
}

// The trace file is written from the payload the frame hands out; it must be the file the
// payload read back from the frame's text would give, byte for byte.
TEST(RolloutTracePayload, TheHandedPayloadWritesAsTheFramesTextReadsBack) {
  // Collects values whose text form is easily lost: a control character and quotes, a negative
  // zero, the largest unsigned and smallest signed 64-bit integers, the smallest double above
  // zero, a line separator, a surrogate pair, and a fraction that needs 17 digits. Empty
  // containers and nested arrays matter for the pretty form, and the null in the summary makes
  // cleaning remove something.
  const std::string odd = R"({"rollout_id": "r\u0001\"q\"", "reward": 1.0,
      "trace": {"event_history": [{"type": "tool_call", "n": -0.0, "big": 18446744073709551615,
                                   "neg": -9223372036854775808, "tiny": 5e-324, "whole": 1e300,
                                   "text": "\u00e9\u2028\ud83d\ude00/\\"}],
                "empty": {}, "none": [], "deep": [[[{"x": [0.1, 2.50]}]]]},
      "summary": {"z": null, "a": 0.30000000000000004}, "turns": [], "events": []})";
  std::vector<Json> bodies = {parse(odd)};
  std::mt19937 rng(37);
  for (int round = 0; round < 40; ++round)
    bodies.push_back(parse(generated_body(rng, round % 2 == 1).dump()));
  for (const Json& body : bodies) {
    Json handed;
    // The last argument receives the payload as built, before it is turned into the frame's text.
    // The test compares that value with the one parsed back from the text.
    auto frame = SensorFrame::from_rollout_response("c1", kRow, "minibatch", body, &handed);
    ASSERT_TRUE(frame) << frame.error().to_string();
    // Kept as an optional and checked before use, because dereferencing an empty one would be
    // undefined.
    const std::optional<Json> read = frame->metadata.member("rollout_trace");
    ASSERT_TRUE(read);
    EXPECT_EQ(write_pretty(handed), write_pretty(*read)) << body.dump();
    EXPECT_EQ(write_canonical(handed), write_canonical(*read)) << body.dump();
    // Handing the payload out leaves the frame as it is without.
    auto plain = frame_of(body);
    ASSERT_TRUE(plain);
    // Guards against the extra output changing the frame, for example by moving a part of the
    // payload out before the text is written.
    EXPECT_EQ(record::canonical_text(*frame), record::canonical_text(*plain));
  }
}

// A consumer that read the body's record already builds the frame from that record; the frame,
// its text, the payload handed out and every error must be those built from the body alone.
TEST(RolloutTracePayload, AFrameFromTheRecordReadIsTheFrameFromTheBody) {
  std::vector<std::pair<Json, Json>> cases;  // body, row
  for (const char* name : {"completed.json", "container_failure.json", "failed_status.json",
                           "mirrored_events.json", "objective_scores.json", "summary_reward.json",
                           "bad_failure.json"})
    cases.emplace_back(fixture(name), kRow);
  std::mt19937 rng(71);
  // These bodies are used as built, without passing through text, so their integers keep the
  // signed type they were made with.
  for (int round = 0; round < 80; ++round)
    cases.emplace_back(generated_body(rng, round % 2 == 1), kRow);
  // Read by the record's reader, but beyond the room the frame leaves the body.
  Json deep = parse(R"({"rollout_id": "r", "reward": 1, "note": null})");
  // nested(124) has 125 levels and the body makes 126: above the frame's limit of 123, though the
  // record reader still accepts it.
  deep["trace"] = nested(124);
  cases.emplace_back(deep, kRow);
  // Has a split but neither task_id nor id, so the frame is refused for the row while the body is
  // in order.
  cases.emplace_back(parse(R"({"rollout_id": "r", "reward": 1})"), Json{{"split", "train"}});
  Json deep_row = kRow;
  deep_row["example"] = nested(200);
  cases.emplace_back(parse(R"({"rollout_id": "r", "reward": 1})"), deep_row);
  // The score's value is text and its source is missing. The record reader lets this through, and
  // the frame refuses it.
  cases.emplace_back(parse(R"({"rollout_id": "r", "reward": 1,
      "objective_scores": [{"objective": "x", "value": "high"}]})"), kRow);

  int refused = 0;
  for (const auto& [body, row] : cases) {
    // Reports whether cleaning dropped a member. It has to travel with the record, because the
    // frame needs to know whether a walk of the raw body finds the same as a walk of the cleaned
    // pieces.
    bool removed = false;
    auto record = RolloutResponse::from_value(body, &removed);
    ASSERT_TRUE(record) << record.error().to_string() << body.dump();
    Json from_body_payload;
    Json from_record_payload;
    auto from_body =
        SensorFrame::from_rollout_response("c1", row, "minibatch", body, &from_body_payload);
    // The record is moved in and must not be used afterwards. The body is passed as well, since
    // the payload keeps the raw response, which the cleaned record can no longer supply.
    auto from_record = SensorFrame::from_rollout_response(
        "c1", row, "minibatch", body, std::move(*record), removed, &from_record_payload);
    ASSERT_EQ(frame_error_text(from_record), frame_error_text(from_body)) << body.dump();
    // The errors were found equal just before, so either both frames exist or neither does, and
    // testing one is enough.
    if (!from_body) {
      ++refused;
      continue;
    }
    EXPECT_EQ(record::canonical_text(*from_record), record::canonical_text(*from_body))
        << body.dump();
    EXPECT_EQ(write_pretty(from_record_payload), write_pretty(from_body_payload)) << body.dump();
  }
  // A lower bound makes sure that the error comparison was really exercised and that the inputs
  // did not all turn into valid frames.
  EXPECT_GE(refused, 4);  // the bad failure, the deep body, the row without identity, the deep row
}

TEST(RolloutTracePayload, FrameWalksFindWhatWalksOfEveryPieceFind) {
  // The frame walks the record's pieces only when cleaning removed a member; the standalone
  // payload always walks them. Both must find the same.
  const Json hidden = parse(R"({"rollout_id": "r", "reward": 1,
      "events": [{"kind": null, "type": "substitution", "attempted": 2, "warnings": ["w"]}]})");
  // In the raw body the null "kind" hides the type, so a walk of it alone would find nothing. The
  // cleaned events no longer have that member, so the record counts with 2 attempts. "applied" is
  // absent and stays 0.
  EXPECT_EQ(payload_of(hidden)["substitution_stats"],
            parse(R"({"attempted": 2, "applied": 0, "warnings": ["w"]})"));

  std::mt19937 rng(13);
  for (int round = 0; round < 400; ++round) {
    const Json body = generated_body(rng, round % 2 == 1);
    auto frame = frame_of(body);
    ASSERT_TRUE(frame) << frame.error().to_string();
    auto record = RolloutResponse::from_value(body);
    ASSERT_TRUE(record);
    // Takes the reward from the frame, because the payload repeats it in its outcome and a
    // different number would make the two unequal for an unrelated reason.
    const Json walked_all = rollout_trace_payload(kRow, body, *record, frame->reward);
    ASSERT_EQ(frame->metadata.member("rollout_trace").value_or(Json()), walked_all) << body.dump();
  }
}

TEST(RolloutTracePayload, RecordsAreToldApartByPlaceNotContent) {
  // The same event mirrored into "events" and the trace stands at two places: two records. Each
  // is reached twice (the body's walk, then the trace's or the events' own) and counted once.
  const Json body = fixture("mirrored_events.json");
  const Json payload = payload_of(body);
  // The order shows the walk: the body's members in key order, so events come before trace and
  // trace before turns.
  EXPECT_EQ(payload["tool_calls"],
            Json::array({body["events"][0], body["trace"]["event_history"][0],
                         body["turns"][0]["tool_calls"][0]}));
  // The warning appears twice because repeats by content are kept; what is left out is a second
  // visit to the same place.
  EXPECT_EQ(payload["substitution_stats"],
            parse(R"({"attempted": 4, "applied": 2,
                      "warnings": ["slot x unfilled", "slot x unfilled"]})"));

  // Two separate identical records count two.
  const Json same = parse(test_support::fixture_text("faults/sensors/identical_records.json"));
  const Json twice = payload_of(same);
  EXPECT_EQ(twice["tool_calls"], same["tool_calls"]);
  EXPECT_EQ(twice["substitution_stats"],
            parse(R"({"attempted": 2, "applied": 2, "warnings": ["w", "w"]})"));
}

TEST(RolloutTracePayload, WithoutTraceOrWithATextTrace) {
  // An absent trace becomes an empty object in the payload, so readers can look up members without
  // testing for null first. The candidate and reward info are null when the body has none.
  const Json plain = payload_of(parse(R"({"rollout_id": "r", "reward": 1})"));
  EXPECT_EQ(plain["trace"], Json::object());
  EXPECT_EQ(plain["event_history"], Json::array());
  EXPECT_EQ(plain["request"]["candidate"], nullptr);
  EXPECT_EQ(plain["outcome"]["reward_info"], nullptr);

  // A trace that is plain text is kept as it is, and the event history is then an empty list.
  const Json text = payload_of(parse(R"({"rollout_id": "r", "reward": 1, "trace": "log"})"));
  EXPECT_EQ(text["trace"], "log");
  EXPECT_EQ(text["event_history"], Json::array());

  // A record can be read without a reward; it is the frame that requires one. The standalone
  // payload therefore has to cope with a number that JSON cannot write, and it puts null in its
  // place.
  auto record = RolloutResponse::from_value(parse(R"({"rollout_id": "r"})"));
  ASSERT_TRUE(record);
  EXPECT_EQ(rollout_trace_payload(kRow, Json::object(), *record,
                                  std::numeric_limits<double>::quiet_NaN())["outcome"]["reward"],
            nullptr);
}

TEST(RolloutTracePayload, CapsToolCallsAndWarnings) {
  Json body = parse(R"({"rollout_id": "r", "reward": 1, "tool_calls": [],
                        "events": [{"kind": "substitution", "warnings": []}]})");
  // The entries have no type, so it is their place in the tool_calls list that makes them count.
  for (int i = 0; i < 150; ++i) body["tool_calls"].push_back(Json{{"id", i}});
  for (int i = 0; i < 25; ++i) body["events"][0]["warnings"].push_back("w" + std::to_string(i));
  const Json payload = payload_of(body);
  // When there are more finds than the limit, the first ones are kept in order: index 99 still
  // holds id 99, and index 19 of the warnings holds "w19". The size is asserted first because the
  // lines after it index into the list.
  ASSERT_EQ(payload["tool_calls"].size(), kRolloutTraceMaxToolCalls);
  EXPECT_EQ(payload["tool_calls"][0]["id"], 0);
  EXPECT_EQ(payload["tool_calls"][99]["id"], 99);
  const Json& warnings = payload["substitution_stats"]["warnings"];
  ASSERT_EQ(warnings.size(), kRolloutTraceMaxWarnings);
  EXPECT_EQ(warnings[19], "w19");
}

TEST(ToolCallCollector, WhatCountsAsAToolCall) {
  struct Case {
    std::string value;
    std::string found;
  };
  // Objects in a "tool_calls" or "tools" list count, texts in it do not, and an object with a
  // "tool_call" member counts even when that member is null. A listed object that also has the
  // type is one find, not two. The type must match in case. Equal objects at two places are two
  // finds. The last case has the keys "a/b" and "a~1b": in a JSON pointer the slash is written ~1,
  // so unless the tilde is escaped too, both would give the same path and one find would be lost.
  const Case cases[] = {
      {R"({"tool_calls": ["s", {"a": 1}, {"b": 2}]})", R"([{"a":1},{"b":2}])"},
      {R"({"tools": [{"t": 1}], "x": [{"tool_call": null}]})", R"([{"t":1},{"tool_call":null}])"},
      {R"({"tool_calls": [{"type": "tool_call", "n": 1}]})", R"([{"n":1,"type":"tool_call"}])"},
      {R"({"type": "Tool_Call"})", "[]"},
      {R"([{"type": "tool_call", "n": 1}, {"type": "tool_call", "n": 1}])",
       R"([{"n":1,"type":"tool_call"},{"n":1,"type":"tool_call"}])"},
      {R"({"a/b": {"tool_calls": [{"n": 1}]}, "a~1b": {"tool_calls": [{"n": 1}]}})",
       R"([{"n":1},{"n":1}])"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, since finds remember places: the same path in two cases would
    // otherwise count as already seen.
    ToolCallFinds finds;
    collect_tool_calls(parse(c.value), finds);
    EXPECT_EQ(write_canonical(Json(finds.calls)), c.found) << c.value;
  }
  // Walks of one response share their finds by position: the trace walked from the body and
  // again on its own gives its call once; the same value walked as another place gives it again.
  const Json body = parse(R"({"trace": {"type": "tool_call"}})");
  ToolCallFinds finds;
  collect_tool_calls(body, finds);
  // The third argument is the path at which the value stands in the body. With "/trace" the places
  // match those of the first walk and nothing is added; without it the value would be taken for a
  // root of its own.
  collect_tool_calls(body["trace"], finds, "/trace");
  EXPECT_EQ(finds.calls.size(), 1u);
  collect_tool_calls(body["trace"], finds, "/events/0");
  EXPECT_EQ(finds.calls.size(), 2u);
}

TEST(SubstitutionCollector, WhatCountsAndHowMuch) {
  // Sums are clamped to the signed 64-bit range. Overflow of a signed integer is undefined in C++,
  // and the counts come from the container's data, so one large number must not break the total.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string value;
    std::int64_t attempted, applied;
    std::vector<std::string> warnings;
  };
  // "attempts" serves only when "attempted" is absent: a text "4" counts as 0 and does not fall
  // back to the 3 beside it. Floats such as 2.0 and integers beyond the signed range also give 0,
  // but negative integers are added. A "kind" that is not text still hides the "type", while a
  // "substitutions" member marks a record by itself. An inner and an outer record add up, 1 + 2 =
  // 3. Blank and non-text warnings are dropped, and "late " keeps its blank.
  const Case cases[] = {
      {R"({"kind": "Prompt SUBSTITUTION", "attempts": 3, "applied": 2})", 3, 2, {}},
      {R"({"kind": "substitution", "attempted": "4", "attempts": 3})", 0, 0, {}},
      {R"({"kind": "substitution", "attempted": 2.0})", 0, 0, {}},
      {R"({"kind": "substitution", "attempted": -2})", -2, 0, {}},
      {R"({"kind": 7, "type": "substitution", "attempted": 5})", 0, 0, {}},
      {R"({"kind": 7, "substitutions": [], "attempted": 5})", 5, 0, {}},
      {R"({"type": "substitution_report", "applied": 18446744073709551615})", 0, 0, {}},
      {R"({"attempted": 1, "applied": 1})", 0, 0, {}},
      {R"({"substitution": {"kind": "substitution", "attempted": 1}, "attempted": 2})", 3, 0, {}},
      {R"({"kind": "substitution", "warnings": [" ", "late ", 3, "y"]})", 0, 0, {"late ", "y"}},
      {R"([{"kind": "substitution", "attempted": 9223372036854775807},
           {"kind": "substitution", "attempted": 1, "n": 2}])",
       kMax, 0, {}},
      {R"([{"kind": "substitution", "attempted": -9223372036854775808},
           {"kind": "substitution", "attempted": -1, "n": 2}])",
       std::numeric_limits<std::int64_t>::min(), 0, {}},
  };
  for (const auto& c : cases) {
    // Starts from zero for each case, because the collector adds to what the stats already hold:
    // the cases with two records rely on that adding up within one walk.
    SubstitutionStats stats;
    collect_substitution_stats(parse(c.value), stats);
    EXPECT_EQ(stats.attempted, c.attempted) << c.value;
    EXPECT_EQ(stats.applied, c.applied) << c.value;
    EXPECT_EQ(stats.warnings, c.warnings) << c.value;
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform
