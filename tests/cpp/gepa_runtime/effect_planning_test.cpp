/*
 * Plans runtime effects against a run's budget limits and checks what each call leaves in the
 * store. A plan that fits leaves an effect, an admission, a reservation and a pending job tied
 * together by ids; one over the limit leaves just an effect and an admission, both marked
 * rejected. Planning the same content again returns the stored records, and malformed plans or a
 * run without limits write nothing. Limits therefore have to be set first, and earlier
 * reservations in a test reduce what later plans may ask for.
 */
#include "tavro_gepa/runtime/effect_planning.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "runtime_effects_fixture.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
namespace workspace = platform::workspace;
using testing::kRunId;
using testing::Limits;

class EffectPlanningTest : public testing::RuntimeEffectsTest {
 protected:
  // SQLite counts rows inserted, updated or deleted since the connection opened, so an unchanged
  // total also rules out an update that rewrites a row with equal values, which row counts would
  // miss.
  std::int64_t total_changes() { return sqlite3_total_changes(store().connection().handle()); }
};

TEST_F(EffectPlanningTest, AdmittedPlanQueuesPendingJobLinkedToReservation) {
  set_limits({.rollouts = 10, .cost = 5.0});
  const QueuedRuntimeEffect queued = queue(rollout_plan("subject-a"));

  // The job id is built from the effect id, so the same effect leads to the same job row when it
  // is planned again.
  EXPECT_EQ(queued.job.job_id, "effect:" + queued.effect.runtime_effect_id);
  EXPECT_TRUE(queued.effect.runtime_effect_id.starts_with("effect_"));
  EXPECT_EQ(queued.job.status, OptimizerJobStatus::Pending);
  EXPECT_EQ(queued.job.kind, OptimizerJobKind::Rollout);
  // Nothing has claimed the job yet, so its attempt is 0, whereas the effect's own attempt checked
  // below already stands at 1.
  EXPECT_EQ(queued.job.attempt, 0u);
  EXPECT_EQ(queued.job.candidate_id, "gepa_aaaaaaaaaaaa");
  EXPECT_EQ(queued.job.retry_policy.max_attempts, 3u);
  EXPECT_EQ(queued.job.retry_policy.backoff_seconds, 2u);
  EXPECT_EQ(queued.job.retry_policy.retryable_failure_types.size(), 3u);

  const JsonObject& payload = queued.job.payload;
  EXPECT_EQ(payload.at("dispatch_kind"), "rollout_batch");
  EXPECT_EQ(payload.at("rollouts").size(), 2u);
  EXPECT_EQ(payload.at("runtime_effect_id"), queued.effect.runtime_effect_id);
  EXPECT_EQ(payload.at("budget_reservation_id"), queued.reservation.budget_reservation_id);
  EXPECT_EQ(payload.at("queue_state"), "queued");
  EXPECT_EQ(payload.at("cache_key"), "cache-subject-a");
  EXPECT_EQ(payload.at("effect_payload").at("rollout_count"), 2);
  // The job handed back is the stored one, its payload the plan's moved in.
  auto stored = store().optimizer_job(kRunId, queued.job.job_id);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(queued.job, *stored);
  // The queued plan was handed over, so an equal one is built here to show that its dispatch keys
  // survive beside the ids and state added to the payload.
  Json dispatch = rollout_plan("subject-a").dispatch_payload;
  for (const auto& [key, value] : dispatch.items()) EXPECT_EQ(payload.at(key), value) << key;

  auto effect = workspace::runtime_effect(store(), kRunId, queued.effect.runtime_effect_id);
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->status, "planned");
  EXPECT_EQ(effect->attempt, 1u);
  EXPECT_EQ(effect->job_id, queued.job.job_id);
  EXPECT_EQ(effect->budget_reservation_id, queued.reservation.budget_reservation_id);

  EXPECT_EQ(queued.reservation.status, "reserved");
  EXPECT_EQ(queued.reservation.max_rollouts, 2u);
  EXPECT_EQ(queued.job.payload.at("dispatch_kind"), "rollout_batch");
  auto admissions = platform::runtime_effect_admission_records(store().connection(), kRunId);
  ASSERT_TRUE(admissions);
  ASSERT_EQ(admissions->size(), 1u);
  EXPECT_EQ(admissions->front().status, "admitted");
  EXPECT_EQ(ledger().reserved_rollouts, 2u);
}

TEST_F(EffectPlanningTest, IdenticalReplanWritesNothingAndReturnsStoredRecords) {
  set_limits({.rollouts = 10});
  const QueuedRuntimeEffect first = queue(rollout_plan("subject-a"));
  const std::string counts = table_counts();
  const std::int64_t changes = total_changes();

  // Moving the clock makes a fresh timestamp differ from the first, so the equal planned_at below
  // shows that the stored effect came back.
  env_.advance(std::chrono::seconds(5));
  const QueuedRuntimeEffect second = queue(rollout_plan("subject-a"));
  EXPECT_EQ(total_changes(), changes);
  EXPECT_EQ(table_counts(), counts);
  EXPECT_EQ(second.job.job_id, first.job.job_id);
  EXPECT_EQ(second.reservation.budget_reservation_id, first.reservation.budget_reservation_id);
  EXPECT_EQ(second.effect.planned_at, first.effect.planned_at);
  // The ledger stays at 2 rather than 4: a repeated plan must not reserve its rollouts twice.
  EXPECT_EQ(ledger().reserved_rollouts, 2u);
}

TEST_F(EffectPlanningTest, RejectedPlanRecordsRejectionAndNoReservationOrJob) {
  set_limits({.rollouts = 3});
  queue(rollout_plan("subject-a"));

  // Limit 3 less the 2 reserved by subject-a leaves 1, and subject-b asks for 2, so this call must
  // fail.
  auto rejected = record_runtime_effect_planned(store(), rollout_plan("subject-b"), env_);
  ASSERT_FALSE(rejected);
  const auto* budget = rejected.error().get_if<OptimizerError::BudgetExceeded>();
  ASSERT_NE(budget, nullptr) << rejected.error().to_string();
  EXPECT_EQ(rejected.error().to_string(),
            "budget exceeded run_id=run-fx limit=max_total_rollouts requested=2 available=1");

  // The two tables at 2 gained a row for the refused plan; the two at 1 still hold just the
  // reservation and job of subject-a.
  EXPECT_EQ(table_counts(), "2 2 1 1 0 0 ");
  auto admissions = platform::runtime_effect_admission_records(store().connection(), kRunId);
  ASSERT_TRUE(admissions);
  const auto& admission = admissions->back();
  EXPECT_EQ(admission.status, "rejected");
  EXPECT_EQ(admission.rejection_reason, "budget_limit_exceeded");
  EXPECT_EQ(admission.metadata.at("limit"), "max_total_rollouts");
  EXPECT_EQ(admission.metadata.at("requested"), "2");
  EXPECT_EQ(admission.metadata.at("available"), "1");
  auto effect = workspace::runtime_effect(store(), kRunId, admission.runtime_effect_id);
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->status, "rejected");
  EXPECT_EQ(effect->failure_class, "budget_exceeded");
  EXPECT_EQ(effect->job_id, std::nullopt);
  EXPECT_EQ(effect->metadata.at("limit"), "max_total_rollouts");
  EXPECT_EQ(ledger().reserved_rollouts, 2u);
}

TEST_F(EffectPlanningTest, RefusedPlansWriteNothing) {
  struct Case {
    std::string name;
    Limits limits;
    void (*change)(RuntimeEffectPlan&);
    std::string message;
  };
  const Case cases[] = {
      {"no cost estimate under a cost limit", {.cost = 1.0},
       [](RuntimeEffectPlan& p) { p.budget_estimate.max_cost_usd.reset(); },
       "run_id=run-fx effect_kind=container_rollout requires positive budget estimate for "
       "max_cost_usd"},
      {"dispatch payload not an object", {.rollouts = 10},
       [](RuntimeEffectPlan& p) { p.dispatch_payload = Json::array(); },
       "GEPA runtime dispatch payload is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, which works because a refused plan leaves the counted tables
    // empty for the next case. Setting limits does not show up in those counts.
    set_limits(c.limits);
    RuntimeEffectPlan plan = rollout_plan("subject-a");
    c.change(plan);
    auto planned = record_runtime_effect_planned(store(), std::move(plan), env_);
    ASSERT_FALSE(planned);
    EXPECT_NE(planned.error().to_string().find(c.message), std::string::npos)
        << planned.error().to_string();
    EXPECT_EQ(table_counts(), "0 0 0 0 0 0 ");
  }
}

TEST_F(EffectPlanningTest, RunWithoutLimitsIsRefused) {
  // With no limits recorded, planning stops with an invariant error instead of treating the run as
  // unlimited.
  auto planned = record_runtime_effect_planned(store(), rollout_plan("subject-a"), env_);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().to_string(),
            "optimizer invariant violated: run_id=run-fx has no run_limits record before runtime "
            "effect admission");
  EXPECT_EQ(table_counts(), "0 0 0 0 0 0 ");
}

TEST_F(EffectPlanningTest, ReservationHoldsCheckedTotalTokens) {
  set_limits({.total_tokens = 1000});
  // A different subject per call gives each plan its own effect, so the reservations add up
  // instead of resolving to the first one.
  auto tokens_plan = [&](std::string subject) {
    RuntimeEffectPlan plan = rollout_plan(std::move(subject));
    plan.budget_estimate.max_prompt_tokens = 300;
    plan.budget_estimate.max_completion_tokens = 100;
    return plan;
  };
  const QueuedRuntimeEffect first = queue(tokens_plan("a"));
  // The total is derived from the two estimates, 300 prompt plus 100 completion tokens. Two plans
  // hold 800 of 1000, so the third, asking for 400, finds 200 left.
  EXPECT_EQ(first.reservation.max_total_tokens, 400u);
  queue(tokens_plan("b"));
  EXPECT_EQ(ledger().reserved_total_tokens, 800u);

  auto third = record_runtime_effect_planned(store(), tokens_plan("c"), env_);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(),
            "budget exceeded run_id=run-fx limit=max_total_tokens requested=400 available=200");
}

TEST_F(EffectPlanningTest, StoredJobWithoutReservationIdIsAnInvariantError) {
  set_limits({.rollouts = 10});
  QueuedRuntimeEffect queued = queue(rollout_plan("subject-a"));
  // Storing the job again under its id replaces the row, leaving a job that no longer points to
  // its reservation. The replan finds that job and needs the id to return the reservation, so it
  // fails with an error naming the job.
  queued.job.payload.erase("budget_reservation_id");
  ASSERT_TRUE(store().record_optimizer_job(queued.job));

  auto again = record_runtime_effect_planned(store(), rollout_plan("subject-a"), env_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "optimizer invariant violated: existing GEPA runtime job " +
                                           queued.job.job_id + " has no budget_reservation_id");
}

}  // namespace
}  // namespace tavro_gepa
