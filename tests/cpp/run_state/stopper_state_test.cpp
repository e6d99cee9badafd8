/*
 * Checks how a stopper state record is derived from its input, given an id, written as JSON and
 * read back. Test data goes through input() and build(), and build() fixes the wall clock so that
 * the stored time is predictable. The refusal test calls from_input directly, because build()
 * reports an error as a test failure. The reader test starts from a good serialized record and
 * spoils one key per case, comparing exact error texts.
 */
#include "tavro_optimizer_platform/run_state/stopper_state.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_support.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform::stopper {
namespace {

using test_support::parse;

// The 120 ms show up as ".12Z" in the expected JSON: the fraction is written without its trailing
// zero.
const Env::WallTime kCheckedAt =
    Env::WallTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(120);

StopperStateInput input(std::uint64_t count, std::uint64_t max, double cost, double max_cost,
                        std::string status = "within_budget") {
  StopperStateInput in;
  in.sequence_number = 1;
  in.status = std::move(status);
  in.rollout_count = count;
  in.max_total_rollouts = max;
  in.cost_usd = cost;
  in.max_cost_usd = max_cost;
  return in;
}

// On an error the test is marked failed and a default record is returned, so the caller's
// comparisons still run on a valid object.
StopperStateRecord build(StopperStateInput in) {
  FakeEnv env;
  env.set_wall(kCheckedAt);
  auto record = StopperStateRecord::from_input(std::move(in), env);
  EXPECT_TRUE(record) << record.error().to_string();
  return record ? *record : StopperStateRecord{};
}

TEST(StopperStateRecord, ExhaustionTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint64_t count, max;
    double cost, max_cost;
    const char* status;
    std::optional<std::uint64_t> remaining;
    bool cost_enabled, exhausted;
  };
  // A max of 0 means no rollout limit, so remaining is empty; otherwise it is max minus count,
  // held at 0: 4 of 10 leaves 6, 12 of 10 leaves 0. The cost limit counts only when positive, so
  // 0, -1 and NaN switch it off. Reaching a limit exactly is exhaustion (2.0 of 2.0). Three status
  // texts exhaust the budget by themselves, matched whole and by case: a "train_" prefix or a
  // capital D does not count.
  const Case cases[] = {
      {4, 10, 0.0, 0.0, "within_budget", 6, false, false},
      {12, 10, 0.0, 0.0, "within_budget", 0, false, true},
      {10, 10, 0.0, 0.0, "within_budget", 0, false, true},
      {1000, 0, 0.0, 0.0, "within_budget", std::nullopt, false, false},
      {0, 0, 50.0, 0.0, "within_budget", std::nullopt, false, false},
      {0, 0, 50.0, -1.0, "within_budget", std::nullopt, false, false},
      {0, 0, 50.0, nan, "within_budget", std::nullopt, false, false},
      {0, 0, 2.0, 2.0, "within_budget", std::nullopt, true, true},
      {0, 0, 1.5, 2.0, "within_budget", std::nullopt, true, false},
      {1, 10, 0.1, 2.0, "rollout_budget_reached", 9, true, true},
      {1, 10, 0.1, 2.0, "cost_budget_reached", 9, true, true},
      {1, 10, 0.1, 2.0, "deferred_budget", 9, true, true},
      {1, 10, 0.1, 2.0, "train_rollout_budget_reached", 9, true, false},
      {1, 10, 0.1, 2.0, "Deferred_budget", 9, true, false},
  };
  for (const auto& c : cases) {
    auto record = build(input(c.count, c.max, c.cost, c.max_cost, c.status));
    SCOPED_TRACE(testing::Message() << c.count << "/" << c.max << " " << c.cost << "/"
                                    << c.max_cost << " " << c.status);
    EXPECT_EQ(record.remaining_rollouts, c.remaining);
    EXPECT_EQ(record.cost_budget_enabled, c.cost_enabled);
    EXPECT_EQ(record.budget_exhausted, c.exhausted);
  }
}

TEST(StopperStateRecord, IdHashesSequenceDigitsAndStatusOnly) {
  // python3: sha256(b"stopper\x001\x00within_budget")
  auto first = build(input(4, 10, 0.5, 2.0));
  EXPECT_EQ(first.stopper_state_id, "stopper_ebb01bc7025ea535");
  // Counts, costs, reason and metadata all differ from the first record while sequence number and
  // status stay the same, so the id must not change.
  auto in = input(9, 3, 1.0, 0.0);
  in.reason = "other";
  in.metadata["k"] = 1;
  EXPECT_EQ(build(std::move(in)).stopper_state_id, first.stopper_state_id);
  auto tenth = input(4, 10, 0.5, 2.0);
  tenth.sequence_number = 10;
  EXPECT_EQ(build(std::move(tenth)).stopper_state_id, "stopper_63ca2275e390d150");
}

TEST(StopperStateRecord, WritesSeventeenKeysAndReadsThemBack) {
  auto in = input(4, 10, 0.5, 2.0);
  in.generation = 3;
  in.candidate_id = "c1";
  auto record = build(std::move(in));
  // The unset reason and evaluation_stage are written as null, not left out, so the set of keys
  // does not depend on the input.
  EXPECT_EQ(record.serialize(), parse(R"({
    "schema_version": "stopper_state_record.v1", "stopper_state_id": "stopper_ebb01bc7025ea535",
    "sequence_number": 1, "status": "within_budget", "reason": null, "generation": 3,
    "candidate_id": "c1", "evaluation_stage": null, "rollout_count": 4,
    "max_total_rollouts": 10, "remaining_rollouts": 6, "cost_usd": 0.5, "max_cost_usd": 2.0,
    "cost_budget_enabled": true, "budget_exhausted": false,
    "checked_at": "2023-11-14T22:13:20.12Z", "metadata": {}})"));
  auto back = StopperStateRecord::deserialize(stable_json(record.serialize()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, record);
}

TEST(StopperStateRecord, CostsThatAreNotFiniteNeverReachTheStoredRecord) {
  const double inf = std::numeric_limits<double>::infinity();
  FakeEnv env;
  auto refused = StopperStateRecord::from_input(input(0, 0, inf, 2.0), env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "optimizer invariant violated: stopper state 1 cost_usd is not a finite number");

  // An infinite limit is not refused like an infinite cost: it is stored as 0.0 with the cost
  // budget off. JSON has no infinity, so this keeps the record readable.
  auto unlimited = build(input(0, 0, 5.0, inf));
  EXPECT_EQ(unlimited.max_cost_usd, 0.0);
  EXPECT_FALSE(unlimited.cost_budget_enabled);
  EXPECT_TRUE(StopperStateRecord::from_json(unlimited.serialize()));
}

TEST(StopperStateRecord, ReaderMessages) {
  auto record = build(input(4, 10, 0.5, 2.0));
  Json stored = record.serialize();
  // Metadata is the lenient key: absent, it reads as empty, while a missing checked_at in the
  // table below is an error.
  stored.erase("metadata");
  auto no_metadata = StopperStateRecord::from_json(stored);
  ASSERT_TRUE(no_metadata);
  EXPECT_TRUE(no_metadata->metadata.empty());

  struct Case {
    const char* change;  // the key set to a value, or removed when the value is "<remove>"
    Json value;
    std::string message;
  };
  // An empty message marks a change the reader must accept: the integer 2 passes for a float field
  // and null passes for the optional generation. The reverse is refused, so 1.0 is no valid
  // sequence number even though it is whole.
  const Case cases[] = {
      {"checked_at", "<remove>", "missing field `checked_at`"},
      {"cost_usd", nullptr, "invalid type: null, expected f64"},
      {"max_cost_usd", 2, ""},
      {"budget_exhausted", "yes", "invalid type: string \"yes\", expected a boolean"},
      {"sequence_number", 1.0, "invalid type: floating point `1.0`, expected u64"},
      {"generation", nullptr, ""},
      {"remaining_rollouts", -3, "invalid value: integer `-3`, expected u64"},
  };
  for (const auto& c : cases) {
    Json changed = record.serialize();
    if (c.value == "<remove>") changed.erase(c.change);
    else changed[c.change] = c.value;
    auto r = StopperStateRecord::from_json(changed);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.change << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.change;
    EXPECT_EQ(r.error().to_string(), "json error: " + c.message);
  }
  // This has to start from text, since a parsed Json object can no longer hold a repeated key.
  // Equal values do not excuse the repeat, and column 24 is the closing quote of the second
  // "status".
  auto dup = StopperStateRecord::deserialize(R"({"status": "a", "status": "a"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "json error: duplicate field `status` at line 1 column 24");
  auto wrong = StopperStateRecord::from_json(Json("text"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "json error: invalid type: string \"text\", expected struct StopperStateRecord");
}

}  // namespace
}  // namespace tavro_optimizer_platform::stopper
