/*
 * Pins down how a usage ledger record is built from a sensor frame or a direct input, written to
 * JSON and read back, and how costs and stored ledgers are folded from there. Most record tests
 * start from one fixed frame whose usage JSON is the only part that varies, so expected ids and
 * metadata can be literals. Frame building is lenient, turning unusable numbers into zero or no
 * cost, while the JSON readers are strict and their exact error texts are part of the contract.
 * The cursor tests add a third outcome, a successful read that holds no ledger.
 */
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform::usage {
namespace {

using test_support::parse;

// The fixed "sf-1" feeds the id literals expected below, so changing it means recomputing them.
// The usage is taken by value and moved in, whatever its JSON type, which lets callers pass null,
// arrays or plain numbers.
SensorFrame frame_with_usage(Json usage) {
  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = "sf-1";
  frame.candidate_id = "c1";
  frame.rollout_id = "r-1";
  frame.example_id = "ex-1";
  frame.task_id = "t1";
  frame.split = "train";
  frame.evaluation_stage = "minibatch";
  frame.status = "completed";
  frame.usage = std::move(usage);
  return frame;
}

// Works for any result type with a bool test and an error. The error is read only on the failing
// branch, since a successful result has none to give.
std::string error_text(const auto& result) {
  return result ? std::string("ok") : result.error().to_string();
}

TEST(UsageLedgerRecord, IdIsTheStableIdOfBoundarySourceTypeAndSourceId) {
  // printf 'usage\0container.rollout\0sensor_frame\0sf-1' | sha256sum
  auto record = UsageLedgerRecord::from_sensor_frame(frame_with_usage(Json::object()));
  // A literal rather than a recomputed hash, so a change to the fields, their order or the
  // zero-byte separators shows up here instead of silently giving the same source a new id.
  EXPECT_EQ(record.usage_ledger_id, "usage_4e5438d77b4aa846");

  // Model, call count and cost differ from the frame's record while the three identifying fields
  // match, so equal ids prove that the rest stays out of the hash.
  UsageLedgerInput other;
  other.boundary = "container.rollout";
  other.source_type = "sensor_frame";
  other.source_id = "sf-1";
  other.model = "m";
  other.call_count = 9;
  other.cost_usd = 3.0;
  EXPECT_EQ(UsageLedgerRecord::from_input(other).usage_ledger_id, record.usage_ledger_id);
  for (auto change : {&UsageLedgerInput::boundary, &UsageLedgerInput::source_type,
                      &UsageLedgerInput::source_id}) {
    // A fresh copy each time, so exactly one field differs and each of the three is shown to
    // affect the id by itself.
    UsageLedgerInput changed = other;
    changed.*change += "x";
    EXPECT_NE(UsageLedgerRecord::from_input(changed).usage_ledger_id, record.usage_ledger_id);
  }
}

TEST(UsageLedgerRecord, TokenCountsTakeOnlyNonNegativeIntegers) {
  struct Case {
    const char* usage;
    std::uint64_t prompt, completion, total;
  };
  // The prompt_tokens and completion_tokens keys win over input_tokens and output_tokens, but only
  // when they hold a usable integer: 5.0 is a float, so 9 is taken from input_tokens. With no
  // usable key the count is 0. The total is never summed: 7 and 3 without total_tokens give 0, and
  // a reported 99 stands beside 2 and 3.
  const Case cases[] = {
      {R"({"input_tokens": 7, "output_tokens": 3})", 7, 3, 0},
      {R"({"prompt_tokens": 5, "input_tokens": 9})", 5, 0, 0},
      {R"({"prompt_tokens": 5.0, "input_tokens": 9})", 9, 0, 0},
      {R"({"prompt_tokens": -1})", 0, 0, 0},
      {R"({"prompt_tokens": "5", "completion_tokens": null, "output_tokens": 4})", 0, 4, 0},
      {R"({"prompt_tokens": 2, "completion_tokens": 3, "total_tokens": 99})", 2, 3, 99},
      {"null", 0, 0, 0},
      {"[1, 2]", 0, 0, 0},
      {"12", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto record = UsageLedgerRecord::from_sensor_frame(frame_with_usage(parse(c.usage)));
    EXPECT_EQ(record.prompt_tokens, c.prompt) << c.usage;
    EXPECT_EQ(record.completion_tokens, c.completion) << c.usage;
    EXPECT_EQ(record.total_tokens, c.total) << c.usage;
    EXPECT_EQ(record.usage, parse(c.usage)) << "usage is kept unchanged";
  }
}

TEST(UsageLedgerRecord, FrameCostIsAnyReportedJsonNumber) {
  struct Case {
    const char* usage;
    std::optional<double> cost;
  };
  // A negative cost is kept here as reported; it is the fold over many costs that refuses it. A
  // numeric string is not converted, and a cost inside an array is not looked for.
  const Case cases[] = {
      {R"({"cost_usd": 0.5})", 0.5},
      {R"({"cost_usd": 2})", 2.0},
      {R"({"cost_usd": -0.25})", -0.25},
      {R"({"cost_usd": "0.5"})", std::nullopt},
      {R"({"cost_usd": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"cost_usd": 1}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto record = UsageLedgerRecord::from_sensor_frame(frame_with_usage(parse(c.usage)));
    EXPECT_EQ(record.cost_usd, c.cost) << c.usage;
  }
}

TEST(UsageLedgerRecord, FrameRecordWritesAllSixteenKeys) {
  auto frame = frame_with_usage(parse(R"({"prompt_tokens": 3, "cost_usd": 0.5})"));
  auto json = UsageLedgerRecord::from_sensor_frame(frame).serialize();
  // Unset model and provider are written as null rather than left out, and the total stays 0
  // although 3 prompt tokens were counted.
  EXPECT_EQ(json, parse(R"({
    "schema_version": "usage_ledger_record.v1", "usage_ledger_id": "usage_4e5438d77b4aa846",
    "boundary": "container.rollout", "source_type": "sensor_frame", "source_id": "sf-1",
    "candidate_id": "c1", "evaluation_stage": "minibatch", "model": null, "provider": null,
    "call_count": 1, "prompt_tokens": 3, "completion_tokens": 0, "total_tokens": 0,
    "cost_usd": 0.5, "usage": {"prompt_tokens": 3, "cost_usd": 0.5},
    "metadata": {"example_id": "ex-1", "task_id": "t1", "split": "train",
                 "status": "completed", "rollout_id": "r-1"}})"));

  // An absent rollout id drops its metadata key instead of writing null, leaving four of the five
  // entries.
  frame.rollout_id.reset();
  auto without = UsageLedgerRecord::from_sensor_frame(frame);
  EXPECT_EQ(without.metadata.value().size(), 4u);
  EXPECT_FALSE(without.metadata.contains("rollout_id"));
}

TEST(UsageLedgerRecord, ReadsBackWhatItWrites) {
  auto record = UsageLedgerRecord::from_sensor_frame(frame_with_usage(parse(R"({"cost_usd": 1})")));
  auto back = UsageLedgerRecord::from_json(record.serialize());
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, record);
  // The same round trip through text, which also covers the parser and the number formatting.
  auto from_text = UsageLedgerRecord::deserialize(stable_json(record.serialize()));
  ASSERT_TRUE(from_text) << error_text(from_text);
  EXPECT_EQ(*from_text, record);
}

TEST(UsageLedgerRecord, ReaderMessages) {
  // Holds just the required fields; the version "any" shows that the reader does not check its
  // value. It must end with the closing brace, because the last check cuts off one character to
  // append more keys.
  const std::string full = R"({"schema_version": "any", "usage_ledger_id": "usage_1",
    "boundary": "b", "source_type": "s", "source_id": "i", "call_count": 1,
    "prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0})";
  auto minimal = UsageLedgerRecord::deserialize(full);
  ASSERT_TRUE(minimal) << error_text(minimal);
  EXPECT_TRUE(minimal->usage.is_null());
  EXPECT_TRUE(minimal->metadata.empty());
  EXPECT_FALSE(minimal->cost_usd);

  struct Case {
    std::string text;
    std::string message;
  };
  // Positions are those where the parser stops: a missing field is reported at the closing brace,
  // a duplicate at the end of the repeated key. The first text spans two lines and its indentation
  // counts towards column 88, so reindenting that literal breaks the expected message.
  const Case cases[] = {
      {R"({"schema_version": "v", "usage_ledger_id": "u", "boundary": "b", "source_type": "s",
          "source_id": "i", "call_count": 1, "prompt_tokens": 0, "completion_tokens": 0})",
       "json error: missing field `total_tokens` at line 2 column 88"},
      {"{}", "json error: missing field `schema_version` at line 1 column 2"},
      {R"({"usage": 1, "usage": 2})", "json error: duplicate field `usage` at line 1 column 20"},
      {R"({"schema_version": 1})",
       "json error: invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"call_count": -1})",
       "json error: invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"cost_usd": "0.5"})",
       "json error: invalid type: string \"0.5\", expected f64 at line 1 column 18"},
      {R"({"metadata": []})",
       "json error: invalid type: sequence, expected a map at line 1 column 13"},
      {"true", "json error: invalid type: boolean `true`, expected struct UsageLedgerRecord at "
               "line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = UsageLedgerRecord::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
    EXPECT_EQ(r.error().error_code(), "tavro_optimizer_json_error");
  }
  // A stored record's unknown keys are skipped and an absent or null cost reads as none.
  auto lenient = UsageLedgerRecord::deserialize(
      full.substr(0, full.size() - 1) + R"(, "extra": [1], "cost_usd": null})");
  ASSERT_TRUE(lenient) << error_text(lenient);
  EXPECT_FALSE(lenient->cost_usd);
}

TEST(FoldReportedCost, AllOrNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<std::optional<double>> costs;
    std::optional<double> total;
  };
  // One missing, infinite, NaN or negative cost voids the whole total, even where the sum would
  // look plausible, as 0.5 and -0.25 would. No costs at all give no total rather than 0, while
  // negative zero still counts as zero.
  const Case cases[] = {
      {{}, std::nullopt},
      {{0.5, 0.25}, 0.75},
      {{0.5, std::nullopt}, std::nullopt},
      {{0.5, inf}, std::nullopt},
      {{-inf}, std::nullopt},
      {{nan, 0.5}, std::nullopt},
      {{0.5, -0.25}, std::nullopt},
      {{0.0, -0.0}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold_reported_cost(c.costs), c.total) << c.costs.size();
    // Adding costs one at a time must agree with the whole-list function, so a bad cost has to
    // stay remembered: 0.5 after NaN does not restore a total.
    ReportedCostFold fold;
    for (auto cost : c.costs) fold.add(cost);
    EXPECT_EQ(fold.total(), c.total);
  }
}

TEST(UsageLedgerCursor, MissingOrEmptyMeansRebuildFromFrames) {
  for (const char* cursor : {R"({})", R"({"usage_ledger": []})", "null"}) {
    auto r = read_usage_ledger_cursor(parse(cursor));
    ASSERT_TRUE(r) << error_text(r);
    // The outer result succeeded and the inner optional is empty. An empty array counts as no
    // ledger, not as a ledger of zero records.
    EXPECT_FALSE(r->has_value()) << cursor;
  }
}

TEST(UsageLedgerCursor, ReadsEveryRecordOrFailsNamingTheKey) {
  auto one = UsageLedgerRecord::from_sensor_frame(frame_with_usage(Json::object()));
  Json cursor{{"usage_ledger", Json::array({one.serialize(), one.serialize()})}};
  auto r = read_usage_ledger_cursor(cursor);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_TRUE(r->has_value());
  // Both elements carry the same id and both are kept, so reading does not remove duplicates.
  EXPECT_EQ(r->value().size(), 2u);

  auto not_array = read_usage_ledger_cursor(parse(R"({"usage_ledger": {"a": 1}})"));
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().to_string(),
            "json error: run cursor key `usage_ledger`: invalid type: map, expected a sequence");

  Json bad = one.serialize();
  bad.erase("total_tokens");
  // Appended after two good records, so the zero-based index in the message is 2. The good ones
  // are not returned: one bad element fails the whole read.
  cursor["usage_ledger"].push_back(bad);
  auto bad_element = read_usage_ledger_cursor(cursor);
  ASSERT_FALSE(bad_element);
  EXPECT_EQ(bad_element.error().to_string(),
            "json error: run cursor key `usage_ledger` element 2: missing field `total_tokens`");
}

}  // namespace
}  // namespace tavro_optimizer_platform::usage
