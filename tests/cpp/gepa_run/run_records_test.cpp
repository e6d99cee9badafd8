/*
 * Pins the JSON form of the records a run stores: the canonical text each one writes, the message
 * its reader gives for malformed input, and the arithmetic of merging usage totals. A test writes
 * one good record, damages copies of it and compares the reader's message with a table. An empty
 * message stands for a successful read, so one table can hold both accepted and refused input.
 * Golden texts list their keys in sorted order, whatever the order of the fields, while records
 * read from arrays follow the field order. The tests share no state and can run in any order.
 */
#include "tavro_gepa/state/run_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tavro_gepa/state/ids.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace record = tavro_optimizer_platform::record;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::stable_json;
using tavro_optimizer_platform::test_support::parse;

// The reader's message for a JSON value, or "" when it reads.
template <typename T>
std::string value_error(const Json& value) {
  auto read = record::from_json<T>(value);
  if (read) return "";
  // The tables compare the message nested in the Json alternative of the error, so a failed read
  // is expected to carry that alternative and no other.
  return read.error().template get_if<OptimizerError::Json>()->source.message;
}

// Reads from text rather than from a parsed value. The tables need this for repeated keys: a
// parsed object holds a key once, so the reader would have no duplicate left to report.
template <typename T>
std::string text_error(std::string_view text) {
  auto read = record::from_json_text<T>(text);
  if (read) return "";
  return read.error().template get_if<OptimizerError::Json>()->source.message;
}

// Written, read back and written again: the same JSON.
template <typename T>
void expect_round_trip(const T& value) {
  // Both comparisons are needed. The first shows that no field was lost or altered on reading, the
  // second that the value read back has the same written form. A failed read ends only this
  // helper, before the result is dereferenced, and the calling test goes on.
  const Json written = record::to_json(value);
  auto read = record::from_json<T>(written);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, value);
  EXPECT_EQ(record::to_json(*read), written);
}

// Works on its own copy, so the good object can serve the next case. The key has to be one the
// object holds; otherwise nothing is removed and the record still reads.
Json without(Json object, const std::string& key) {
  object.erase(key);
  return object;
}

// Replaces the value of a key in a copy, or adds the key when the object lacks it.
Json with(Json object, const std::string& key, Json value) {
  object[key] = std::move(value);
  return object;
}

// The payload is filled before the id because the id is computed from it. The golden text below
// therefore depends on the prompt being "abc". The bundle takes the same id as the candidate.
CandidateRecord seed_record() {
  CandidateRecord c;
  c.payload.fields = {{"prompt", "abc"}};
  c.candidate_id = candidate_id(c.payload);
  c.lever_bundle.schema_version = "lever_bundle.v1";
  c.lever_bundle.bundle_id = c.candidate_id;
  c.lever_bundle.values = {{"prompt", "abc"}};
  c.lever_bundle.mutated_lever_ids = {"prompt"};
  c.source = "seed";
  c.status = "registered";
  return c;
}

FailurePayload timeout_failure() {
  // The final true is the retryable flag, as the golden text of the failed attempt shows.
  return FailurePayload::make(tavro_optimizer_platform::OptimizerFailureType::Timeout,
                              "rollout_timeout", "rollout timed out", true);
}

TEST(CandidateRecord, GoldenJsonOfANewSeed) {
  const Json written = record::to_json(seed_record());
  EXPECT_EQ(stable_json(written),
            R"({"acceptance_metadata":{},"acceptance_score":null,)"
            R"("candidate_id":"gepa_c55027ed8785","heldout_reward":null,)"
            R"("lever_bundle":{"bundle_id":"gepa_c55027ed8785","metadata":{},)"
            R"("mutated_lever_ids":["prompt"],"parent_ids":[],)"
            R"("schema_version":"lever_bundle.v1","values":{"prompt":"abc"}},)"
            R"("minibatch_reward":null,"minibatch_scores":[],"parent_id":null,)"
            R"("payload":{"prompt":"abc"},"sensor_frames":[],"source":"seed",)"
            R"("status":"registered","train_reward":null,"train_scores":[]})");
  // Unset optionals are written as null and empty containers as [] or {}, so even a bare seed
  // carries all its keys.
  EXPECT_EQ(written.size(), 14u);
}

TEST(CandidateRecord, OptionalAndDefaultedKeysMayBeLeftOut) {
  Json stored = record::to_json(seed_record());
  for (const char* key : {"parent_id", "minibatch_reward", "train_reward", "heldout_reward",
                          "sensor_frames", "acceptance_score", "acceptance_metadata"})
    stored.erase(key);
  stored["seed_rewards"] = parse("[0.5]");  // added by the cursor writer, ignored on read
  auto read = record::from_json<CandidateRecord>(stored);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // Equality with the untouched seed shows what a missing key reads as: unset for the parent,
  // rewards and acceptance score, empty for the frames and acceptance metadata.
  EXPECT_EQ(*read, seed_record());
}

TEST(CandidateRecord, FullRecordRoundTrips) {
  CandidateRecord c = seed_record();
  // Fills the fields a seed leaves unset, so the round trip cannot pass merely because both sides
  // hold defaults.
  c.parent_id = "gepa_000000000000";
  c.source = "reflector:frontier_variation";
  c.status = "accepted";
  c.minibatch_reward = 0.5;
  c.train_reward = 0.75;
  c.heldout_reward = 1.0;
  c.minibatch_scores = {{"e1", "t1", 0.5}};
  c.train_scores = {{"e1", "t1", 1.0}, {"e2", "t2", 0.5}};
  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = "frame_1";
  frame.candidate_id = c.candidate_id;
  frame.example_id = "e1";
  frame.reward = 1.0;
  frame.usage = parse(R"({"total_tokens": 3})");
  c.sensor_frames = {frame};
  c.acceptance_score = parse(R"({"schema_version": "gepa_decision_score.v1", "delta": 0.25})");
  c.acceptance_metadata = {{"reason", "improved"}};
  expect_round_trip(c);
}

TEST(CandidateRecord, ReaderMessages) {
  const Json good = record::to_json(seed_record());
  // A record also reads from an array whose values stand in field order, so the order of these
  // keys matters. Eleven values come first; the three that have defaults follow in the surplus
  // array, where one more makes 15 against the 14 fields.
  Json positional = Json::array();
  for (const char* key : {"candidate_id", "payload", "lever_bundle", "parent_id", "source",
                          "status", "minibatch_reward", "train_reward", "heldout_reward",
                          "minibatch_scores", "train_scores"})
    positional.push_back(good.at(key));
  Json with_surplus = positional;
  for (const char* key : {"sensor_frames", "acceptance_score", "acceptance_metadata"})
    with_surplus.push_back(good.at(key));
  with_surplus.push_back(1);
  Json short_array = positional;
  short_array.erase(short_array.size() - 1);

  const std::pair<Json, std::string> cases[] = {
      {without(good, "minibatch_scores"), "missing field `minibatch_scores`"},
      {without(good, "lever_bundle"), "missing field `lever_bundle`"},
      {with(good, "sensor_frames", nullptr), "invalid type: null, expected a sequence"},
      {with(good, "acceptance_metadata", nullptr), "invalid type: null, expected a map"},
      {with(good, "train_reward", "0.5"), "invalid type: string \"0.5\", expected f64"},
      {Json("gepa_1"), "invalid type: string \"gepa_1\", expected struct CandidateRecord"},
      {short_array, "invalid length 10, expected struct CandidateRecord with 14 elements"},
      {positional, ""},  // the three defaulted keys may be left off the end
  };
  for (const auto& [value, message] : cases) EXPECT_EQ(value_error<CandidateRecord>(value), message);
  // Surplus values are refused; their wording is the codec's.
  EXPECT_NE(value_error<CandidateRecord>(with_surplus), "");
  // The text lacks the other required fields as well, so this also fixes which complaint wins: the
  // repeated key is reported before any missing one.
  EXPECT_EQ(text_error<CandidateRecord>(R"({"status":"a","status":"b"})"),
            "duplicate field `status`");
}

TEST(RolloutScore, GoldenJsonAndReaderMessages) {
  const RolloutScore score{"e1", "t1", 0.25};
  EXPECT_EQ(stable_json(record::to_json(score)),
            R"({"example_id":"e1","reward":0.25,"task_id":"t1"})");
  expect_round_trip(score);
  EXPECT_EQ(record::from_json<RolloutScore>(parse(R"(["e1", "t1", 0.25])")).value(), score);

  const std::pair<const char*, std::string> cases[] = {
      {R"({"example_id": "e1", "task_id": "t1"})", "missing field `reward`"},
      {R"({"example_id": "e1", "task_id": "t1", "reward": "1"})",
       "invalid type: string \"1\", expected f64"},
      {R"({"example_id": "e1", "task_id": null, "reward": 1})",
       "invalid type: null, expected a string"},
      {R"(["e1", "t1"])", "invalid length 2, expected struct RolloutScore with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct RolloutScore"},
      {R"({"example_id": "e1", "task_id": "t1", "reward": 1, "example_id": "e2"})",
       "duplicate field `example_id`"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(text_error<RolloutScore>(text), message) << text;
}

TEST(FailedRolloutAttempt, GoldenJsonAndReaderMessages) {
  // Attempt 2 of at most 3. The signal's values are status code 503, no provider error code, no
  // overload, and retryable.
  const FailedRolloutAttempt attempt{"gepa_1", "heldout", "e1", "effect:1", 2, 3,
                                     timeout_failure(), ProviderSignal{503, {}, false, true}};
  const Json written = record::to_json(attempt);
  EXPECT_EQ(stable_json(written),
            R"({"attempt":2,"candidate_id":"gepa_1","example_id":"e1",)"
            R"("failure":{"details":{},"failure_type":"timeout","message":"rollout timed out",)"
            R"("mutated":false,"reason_code":"rollout_timeout","retryable":true},)"
            R"("job_id":"effect:1","max_attempts":3,)"
            R"("provider_signal":{"overload":false,"provider_error_code":null,)"
            R"("retryable":true,"status_code":503},"stage":"heldout"})");
  expect_round_trip(attempt);

  // 4294967296 is 2^32, one more than a u32 can hold, and -1 lies just below its range. The
  // provider signal has no default: null, a missing key and an array of seven values are all
  // refused.
  const std::pair<Json, std::string> cases[] = {
      {with(written, "provider_signal", nullptr),
       "invalid type: null, expected struct ProviderSignal"},
      {without(written, "provider_signal"), "missing field `provider_signal`"},
      {with(written, "attempt", 4294967296ull),
       "invalid value: integer `4294967296`, expected u32"},
      {with(written, "max_attempts", -1), "invalid value: integer `-1`, expected u32"},
      {Json::array({"gepa_1", "heldout", "e1", "j", 1u, 1u, written.at("failure")}),
       "invalid length 7, expected struct FailedRolloutAttempt with 8 elements"},
  };
  for (const auto& [value, message] : cases)
    EXPECT_EQ(value_error<FailedRolloutAttempt>(value), message) << value.dump();
}

TEST(UsageTotals, GoldenJsonAndReaderMessages) {
  // Five different counts, so two fields swapped in writing or reading would show.
  const UsageTotals usage{1, 2, 3, 4, 5};
  const Json written = record::to_json(usage);
  EXPECT_EQ(stable_json(written),
            R"({"completion_tokens":2,"prompt_tokens":1,"proposer_calls":5,)"
            R"("rollout_calls":4,"total_tokens":3})");
  expect_round_trip(usage);
  for (const char* key :
       {"prompt_tokens", "completion_tokens", "total_tokens", "rollout_calls", "proposer_calls"})
    EXPECT_EQ(value_error<UsageTotals>(without(written, key)),
              std::string("missing field `") + key + "`");
  // Counts are never cast to fit. A negative integer is a wrong value, while 1.5 is a wrong type.
  EXPECT_EQ(value_error<UsageTotals>(with(written, "total_tokens", -3)),
            "invalid value: integer `-3`, expected u64");
  EXPECT_EQ(value_error<UsageTotals>(with(written, "total_tokens", 1.5)),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(value_error<UsageTotals>(parse("[1, 2, 3, 4]")),
            "invalid length 4, expected struct UsageTotals with 5 elements");
  EXPECT_EQ(value_error<UsageTotals>(parse("null")),
            "invalid type: null, expected struct UsageTotals");
}

TEST(UsageTotals, MergeAddsCountByCount) {
  const UsageTotals some{1, 2, 3, 4, 5};
  // Merging with an empty total is checked from both sides before the doubling, since merge
  // changes only the object it is called on.
  UsageTotals total = some;
  total.merge(UsageTotals{});
  EXPECT_EQ(total, some);
  UsageTotals empty;
  empty.merge(some);
  EXPECT_EQ(empty, some);
  total.merge(some);
  EXPECT_EQ(total, (UsageTotals{2, 4, 6, 8, 10}));
}

TEST(UsageTotals, MergeSaturatesInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Without the clamp the first sum, kMax - 1 + 5, would wrap to 3 and the second to 0. The third
  // reaches kMax exactly with no overflow, the fourth adds zero to it, and 7 + 1 shows that one
  // clamped count leaves the others alone.
  UsageTotals total{kMax - 1, kMax, 0, kMax, 7};
  total.merge(UsageTotals{5, 1, kMax, 0, 1});
  EXPECT_EQ(total, (UsageTotals{kMax, kMax, kMax, kMax, 8}));
}

}  // namespace
}  // namespace tavro_gepa
