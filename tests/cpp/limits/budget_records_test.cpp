/*
 * Checks the admission, reservation, commit and release records in memory, without a database.
 * Each starts from an input struct and an environment that supplies the clock, then is compared by
 * field, by id and through its JSON form. An estimate becomes an admission or a reservation;
 * settling a reservation with a completion gives a closed reservation, a commit of what was spent
 * and a release of what was left. The settlement table fixes those amounts, including what is
 * booked when no usable cost is reported.
 */
#include "tavro_optimizer_platform/limits/budget_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "limits_test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty ceiling means none was given and is kept apart from a ceiling of 0, which is why every
// argument is optional.
RuntimeEffectBudgetEstimate estimate(std::optional<double> cost,
                                     std::optional<std::uint64_t> prompt = std::nullopt,
                                     std::optional<std::uint64_t> completion = std::nullopt,
                                     std::optional<std::uint64_t> total = std::nullopt,
                                     std::optional<std::uint64_t> rollouts = std::nullopt,
                                     std::optional<std::uint64_t> wall = std::nullopt) {
  RuntimeEffectBudgetEstimate out;
  out.max_cost_usd = cost;
  out.max_prompt_tokens = prompt;
  out.max_completion_tokens = completion;
  out.max_total_tokens = total;
  out.max_rollouts = rollouts;
  out.max_wall_seconds = wall;
  return out;
}

class BudgetRecordsTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so timestamps do not depend on the order of the
  // tests.
  void SetUp() override { limits_test::start_clock(env_); }

  // Only the values that tests vary are parameters; the rest is fixed so that a changed id can be
  // traced to one argument. The designated initialisers have to follow the order in which the
  // input struct declares its fields.
  RuntimeEffectAdmissionRecord admission(RuntimeEffectBudgetEstimate e,
                                         std::string_view run_id = "r1",
                                         std::string_view status = "admitted",
                                         std::string_view key = "k1") {
    return RuntimeEffectAdmissionRecord::from_input({.estimate = e,
                                                     .ledger = BudgetLedgerSnapshot{},
                                                     .rejection_reason = std::nullopt,
                                                     .run_id = run_id,
                                                     .runtime_effect_id = "effect_1",
                                                     .effect_kind = "container_rollout",
                                                     .lane = "rollout",
                                                     .subject_type = "candidate_examples",
                                                     .subject_id = "cand_1",
                                                     .idempotency_key = key,
                                                     .status = status,
                                                     .metadata = {}},
                                                    env_);
  }

  // The effect id is fixed, so two reservations from here share an id whatever their estimate or
  // run.
  BudgetReservationRecord reservation(RuntimeEffectBudgetEstimate e,
                                      std::string_view run_id = "r1") {
    return BudgetReservationRecord::from_input(
        {.estimate = e, .run_id = run_id, .runtime_effect_id = "effect_1", .status = "reserved",
         .metadata = {{"lane", "rollout"}}},
        env_);
  }

  // No test here advances this clock, so records made within one test carry the same time.
  FakeEnv env_;
};

TEST_F(BudgetRecordsTest, EstimateCostIsCopiedOnlyAboveZero) {
  // Zero, negative and NaN costs all end as "no cost given". This matters later: a reservation
  // without a cost leaves nothing to book when the provider reports none.
  const std::pair<std::optional<double>, std::optional<double>> cases[] = {
      {0.25, 0.25}, {0.0, std::nullopt}, {-1.0, std::nullopt}, {kNaN, std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [given, kept] : cases) {
    EXPECT_EQ(admission(estimate(given)).max_cost_usd, kept);
    EXPECT_EQ(reservation(estimate(given)).max_cost_usd, kept);
  }
  // Counts do not follow the cost rule: a ceiling of 0 rollouts is kept as 0, and only a missing
  // one stays empty.
  EXPECT_EQ(admission(estimate(std::nullopt, {}, {}, {}, 0)).max_rollouts, 0u);
  EXPECT_EQ(admission(estimate(std::nullopt)).max_rollouts, std::nullopt);
}

TEST_F(BudgetRecordsTest, AdmissionIdFollowsEffectKeyAndStatusOnly) {
  const std::string id = admission(estimate(1.0)).admission_id;
  EXPECT_EQ(id.rfind("effect_admission_", 0), 0u);
  // The prefix is followed by 16 characters, whatever the length of the inputs.
  EXPECT_EQ(id.size(), std::string("effect_admission_").size() + 16);
  // The estimate and the run take no part in the id. The same effect in two runs gets the same
  // admission id, so a lookup needs the run id as well.
  EXPECT_EQ(admission(estimate(2.0, 5)).admission_id, id);
  EXPECT_EQ(admission(estimate(1.0), "another_run").admission_id, id);
  // Status is part of the id, so a rejected and an admitted decision on one effect are two records
  // and neither replaces the other.
  EXPECT_NE(admission(estimate(1.0), "r1", "rejected").admission_id, id);
  EXPECT_NE(admission(estimate(1.0), "r1", "admitted", "k2").admission_id, id);
}

TEST_F(BudgetRecordsTest, AdmissionJsonFormAndReader) {
  const RuntimeEffectAdmissionRecord a = admission(estimate(0.5, 10));
  const Json json = record::to_json(a);
  EXPECT_EQ(json.size(), 20u);
  // Empty optionals are written as null and not left out, which keeps the key count at 20 whatever
  // is set.
  EXPECT_TRUE(json.at("rejection_reason").is_null());
  EXPECT_TRUE(json.at("max_wall_seconds").is_null());
  EXPECT_EQ(json.at("checked_at"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(json.at("ledger").size(), 28u);

  auto back = record::from_json_text<RuntimeEffectAdmissionRecord>(write_canonical(json));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);

  // Three departures the reader accepts at once: no metadata gives an empty map, an unknown key is
  // ignored, and the integer 0 is read as the real 0.0. The cost of 0.0 is kept here, although
  // building a record from an estimate would drop it; reading does not apply that rule again.
  Json lenient = json;
  lenient.erase("metadata");
  lenient["not_a_field"] = Json::array({1, 2});
  lenient["max_cost_usd"] = 0;
  back = record::from_json_text<RuntimeEffectAdmissionRecord>(write_canonical(lenient));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->metadata.empty());
  EXPECT_EQ(back->max_cost_usd, 0.0);

  Json no_ledger = json;
  no_ledger.erase("ledger");
  auto failed = record::from_json_text<RuntimeEffectAdmissionRecord>(write_canonical(no_ledger));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("missing field `ledger`"), std::string::npos);
  // Valid JSON that is not an object, so the error names the expected record and not a missing
  // field.
  failed = record::from_json_text<RuntimeEffectAdmissionRecord>("\"text\"");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("expected struct RuntimeEffectAdmissionRecord"),
            std::string::npos);
}

TEST_F(BudgetRecordsTest, ReservationCommitAndReleaseIds) {
  const BudgetReservationRecord r = reservation(estimate(0.3, 100));
  EXPECT_EQ(r.reserved_at, r.updated_at);
  EXPECT_EQ(r.budget_reservation_id.rfind("budget_reservation_", 0), 0u);
  // A different cost and run leave the id alone, as with admissions.
  EXPECT_EQ(reservation(estimate(9.0), "other_run").budget_reservation_id, r.budget_reservation_id);

  const BudgetCommitRecord c = BudgetCommitRecord::from_input(
      {.cost_usd = -2.0, .run_id = "r1", .runtime_effect_id = "effect_1",
       .budget_reservation_id = r.budget_reservation_id, .metadata = {}},
      env_);
  EXPECT_EQ(c.cost_usd, -2.0);  // stored as given
  // Unlike the commit above, a release does not store its cost as given: a negative or NaN amount
  // becomes 0.0.
  for (double given : {-3.5, kNaN}) {
    const BudgetReleaseRecord rel = BudgetReleaseRecord::from_input(
        {.run_id = "r1", .runtime_effect_id = "effect_1",
         .budget_reservation_id = r.budget_reservation_id, .release_reason = "failed",
         .released_cost_usd = given, .metadata = {}},
        env_);
    EXPECT_EQ(rel.released_cost_usd, 0.0);
    // With the prefixes cut off, the commit and release ids are equal, so the two records of one
    // settlement can be matched by suffix. The costs and the release reason do not affect it.
    EXPECT_EQ(rel.budget_release_id.substr(std::string("budget_release_").size()),
              c.budget_commit_id.substr(std::string("budget_commit_").size()));
  }
}

TEST_F(BudgetRecordsTest, ReservationAndCommitReadersNameTheMissingKey) {
  const BudgetReservationRecord r = reservation(estimate(0.3, 100));
  const BudgetCommitRecord c = BudgetCommitRecord::from_input(
      {.cost_usd = std::nullopt, .run_id = "r1", .runtime_effect_id = "e",
       .budget_reservation_id = "b", .metadata = {}},
      env_);
  auto reservation_back =
      record::from_json_text<BudgetReservationRecord>(write_canonical(record::to_json(r)));
  ASSERT_TRUE(reservation_back);
  EXPECT_EQ(*reservation_back, r);

  Json commit = record::to_json(c);
  // Both keys are optional to the reader: a missing cost reads as unknown and missing metadata as
  // empty.
  commit.erase("cost_usd");
  commit.erase("metadata");
  auto commit_back = record::from_json_text<BudgetCommitRecord>(write_canonical(commit));
  ASSERT_TRUE(commit_back);
  EXPECT_EQ(commit_back->cost_usd, std::nullopt);

  // The two keys removed before are still gone, yet the error names only this one.
  commit.erase("wall_seconds");
  auto failed = record::from_json_text<BudgetCommitRecord>(write_canonical(commit));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("missing field `wall_seconds`"), std::string::npos);

  Json no_updated = record::to_json(r);
  no_updated.erase("updated_at");
  failed = record::from_json_text<BudgetCommitRecord>("[]");
  EXPECT_NE(failed.error().to_string().find("expected struct BudgetCommitRecord"),
            std::string::npos);
  // Needs a result of its own, as the one above has the commit type.
  auto failed_reservation =
      record::from_json_text<BudgetReservationRecord>(write_canonical(no_updated));
  ASSERT_FALSE(failed_reservation);
  EXPECT_NE(failed_reservation.error().to_string().find("missing field `updated_at`"),
            std::string::npos);
}

TEST(RolloutBatchEstimate, MultipliesEachPresentCeiling) {
  // One rollout's ceilings, chosen so that a single call covers a plain product, a missing value
  // and an overflow.
  RuntimeEffectBudgetEstimate per_rollout = estimate(0.1, 100, std::nullopt, UINT64_MAX / 2, 1, 30);
  const RuntimeEffectBudgetEstimate batch = rollout_batch_estimate(per_rollout, 3);
  // 0.1 * 3 in binary floating point is slightly above 0.3, so the product is not rounded.
  EXPECT_DOUBLE_EQ(*batch.max_cost_usd, 0.30000000000000004);
  EXPECT_EQ(batch.max_prompt_tokens, 300u);
  EXPECT_EQ(batch.max_completion_tokens, std::nullopt);
  EXPECT_EQ(batch.max_total_tokens, UINT64_MAX);  // saturated
  EXPECT_EQ(batch.max_rollouts, 3u);
  // Wall seconds are multiplied like the other ceilings, 30 * 3, with no allowance for rollouts
  // that run side by side.
  EXPECT_EQ(batch.max_wall_seconds, 90u);
  EXPECT_EQ(rollout_batch_estimate(estimate(std::nullopt), 4).max_cost_usd, std::nullopt);
}

// One settlement: what was reserved, how the effect ended, and the amounts expected in the commit
// and the release.
struct SettleCase {
  std::string name;
  RuntimeEffectBudgetEstimate reserved;
  BudgetCompletion completion;
  // "completed" turns into "committed" here; the other final statuses in the table are kept as
  // they are.
  std::string reservation_status;
  // Empty only if neither the completion nor the reservation has a usable cost.
  std::optional<double> commit_cost;
  // True when the commit had to book the reserved cost because no usable one was reported.
  bool ceiling_source;
  double released_cost;
  // Released prompt, completion, total tokens, rollouts, wall seconds.
  std::array<std::uint64_t, 5> released;
};

// Completion tokens cannot be set here and stay at zero, so the table expects the whole completion
// reserve to come back.
BudgetCompletion completion(std::string status, std::optional<double> cost,
                            std::uint64_t prompt = 0, std::uint64_t total = 0,
                            std::uint64_t rollouts = 0) {
  BudgetCompletion out;
  out.final_status = std::move(status);
  out.reported_cost_usd = cost;
  out.prompt_tokens = prompt;
  out.total_tokens = total;
  out.rollout_count = rollouts;
  out.metadata = {{"note", "n"}};
  return out;
}

TEST_F(BudgetRecordsTest, SettlementAmounts) {
  // No total is given, so the reserve for it is 1000 + 50 = 1050 tokens.
  const auto batch = estimate(0.3, 1000, 50, std::nullopt, 3, 60);
  // Infinity is above zero and equal to itself, so tests that catch a negative or NaN cost would
  // let it through; it needs its own case.
  const double kInf = std::numeric_limits<double>::infinity();
  // Each released amount is the reserve less what was spent, and never below zero. In the first
  // row 1200 prompt tokens against 1000 release 0, completion releases 50 - 0 = 50, the total 1050
  // - 1000 = 50, and the cost 0.3 - 0.1. When the ceiling is booked as the cost, no cost is
  // released. Without a reserved cost the commit stays unknown, and the total there is 100 + 50 -
  // 120 = 30.
  const SettleCase cases[] = {
      {"reported cost", batch, completion("completed", 0.1, 1200, 1000, 3), "committed", 0.1,
       false, 0.19999999999999998, {0, 50, 50, 0, 0}},
      {"completed without cost", batch, completion("completed", std::nullopt, 10, 10, 3),
       "committed", 0.3, true, 0.0, {990, 50, 1040, 0, 0}},
      // The ceiling is booked on every final status, not only on "completed".
      {"failed without cost", batch, completion("failed", std::nullopt), "failed", 0.3, true, 0.0,
       {1000, 50, 1050, 3, 0}},
      {"cancelled without cost", batch, completion("cancelled", std::nullopt), "cancelled", 0.3,
       true, 0.0, {1000, 50, 1050, 3, 0}},
      {"expired without cost", batch, completion("expired", std::nullopt), "expired", 0.3, true,
       0.0, {1000, 50, 1050, 3, 0}},
      {"no reserved cost stays unknown", estimate(std::nullopt, 100, 50),
       completion("failed", std::nullopt, 0, 120), "failed", std::nullopt, false, 0.0,
       {100, 50, 30, 0, 0}},
      {"negative report counts as none", batch, completion("completed", -1.0), "committed", 0.3,
       true, 0.0, {1000, 50, 1050, 3, 0}},
      {"NaN report counts as none", batch, completion("completed", kNaN), "committed", 0.3, true,
       0.0, {1000, 50, 1050, 3, 0}},
      {"infinite report counts as none", batch, completion("completed", kInf), "committed", 0.3,
       true, 0.0, {1000, 50, 1050, 3, 0}},
      {"spent above the reserve releases nothing", batch, completion("completed", 0.5), "committed",
       0.5, false, 0.0, {1000, 50, 1050, 3, 0}},
      {"no reserve, reported cost", estimate(std::nullopt),
       completion("completed", 0.2, 5, 5, 1), "committed", 0.2, false, 0.0, {0, 0, 0, 0, 0}},
  };
  for (const SettleCase& c : cases) {
    const BudgetReservationRecord r = reservation(c.reserved);
    auto settled = settle_budget_reservation(r, c.completion, env_);
    ASSERT_TRUE(settled) << c.name;
    EXPECT_EQ(settled->reservation.status, c.reservation_status) << c.name;
    // Id and reservation time survive settling, so the closed record still stands for the same
    // reservation.
    EXPECT_EQ(settled->reservation.budget_reservation_id, r.budget_reservation_id) << c.name;
    EXPECT_EQ(settled->reservation.reserved_at, r.reserved_at) << c.name;
    EXPECT_EQ(settled->commit.cost_usd, c.commit_cost) << c.name;
    // The wall time committed is the reserved ceiling, not a measured time, so the last released
    // amount is 0 in every row.
    EXPECT_EQ(settled->commit.wall_seconds, c.reserved.max_wall_seconds.value_or(0)) << c.name;
    EXPECT_EQ(settled->commit.prompt_tokens, c.completion.prompt_tokens) << c.name;
    // The key must be absent when the cost was reported or stayed unknown, since its presence
    // alone marks a booked ceiling.
    EXPECT_EQ(settled->commit.metadata.contains("cost_source"), c.ceiling_source) << c.name;
    if (c.ceiling_source) {
      EXPECT_EQ(settled->commit.metadata.at("cost_source"),
                "reserved_ceiling_on_missing_provider_cost");
    }
    EXPECT_EQ(settled->commit.metadata.at("note"), "n") << c.name;
    EXPECT_EQ(Json(settled->release.metadata), Json(settled->commit.metadata)) << c.name;
    // Only a completed effect gets a reason of its own; otherwise the final status is the reason.
    EXPECT_EQ(settled->release.release_reason, c.completion.final_status == "completed"
                                                   ? "committed_unused_budget"
                                                   : c.completion.final_status)
        << c.name;
    EXPECT_DOUBLE_EQ(settled->release.released_cost_usd, c.released_cost) << c.name;
    // Gathered in the order of the expected array, so that one comparison covers all five counts.
    const std::array<std::uint64_t, 5> released = {
        settled->release.released_prompt_tokens, settled->release.released_completion_tokens,
        settled->release.released_total_tokens, settled->release.released_rollouts,
        settled->release.released_wall_seconds};
    EXPECT_EQ(released, c.released) << c.name;
  }
}

TEST_F(BudgetRecordsTest, SettlementCarriesTheFailureAndRefusesAnOpenStatus) {
  BudgetCompletion done = completion("failed", std::nullopt);
  // The failure travels inside the commit's metadata, so the reason code can be read without the
  // completion.
  done.failure = FailurePayload::make(OptimizerFailureType::Container, "tavro_optimizer_container_error",
                                      "container went away", true);
  auto settled = settle_budget_reservation(reservation(estimate(0.3)), done, env_);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->commit.metadata.at("failure").at("reason_code"),
            "tavro_optimizer_container_error");

  // "reserved" is an open status. Settling to it would commit the spend while the reservation
  // still held its budget, so it is refused as a broken invariant even though a cost is given.
  auto refused = settle_budget_reservation(reservation(estimate(0.3)),
                                           completion("reserved", 0.1), env_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OptimizerError::Invariant>());
}

}  // namespace
}  // namespace tavro_optimizer_platform
