/*
 * Follows a runtime effect from its queued plan to its end and checks what is left in the
 * database. Ending an effect touches several records together: the budget commit and release, the
 * reservation, the effect, its job and a phase timing. The database tests therefore queue a plan
 * through the fixture, end it, and read the rows back instead of relying on the returned value.
 * The closing tests need no database and check the status and candidate mappings and the shape of
 * the job summary.
 */
#include "tavro_gepa/executor/runtime_jobs.hpp"

#include <gtest/gtest.h>

#include "runtime_effects_fixture.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
namespace workspace = platform::workspace;
using platform::test_support::parse;
using testing::kRunId;

class RuntimeJobsTest : public testing::RuntimeEffectsTest {
 protected:
  // The job as the executor leaves it before completing: claimed, with its outcome stored.
  void claim_and_store_outcome(const QueuedRuntimeEffect& queued) {
    // The call can fail, or succeed without handing out a job, so both layers are checked before
    // the double dereference.
    auto claimed =
        store().claim_optimizer_job(kRunId, queued.job.job_id, "lease-1", "worker", 3600);
    ASSERT_TRUE(claimed && *claimed);
    OptimizerJob job = **claimed;
    // The outcome has to be in the stored payload before completion, because the summary that
    // replaces the payload is made from it.
    job.payload["runtime_outcome"] = Json{{"kind", "rollout_batch"}};
    ASSERT_TRUE(store().record_optimizer_job(job));
  }

  // Reads the row again, since queued.job is a copy from planning time and doesn't show later
  // changes.
  OptimizerJob job(const QueuedRuntimeEffect& queued) {
    auto stored = store().optimizer_job(kRunId, queued.job.job_id);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return *stored;
  }

  // Returns the first column of the first row as text. The text is copied into a string because
  // the statement ends with this function. Numbers come out in SQLite's spelling, so a real zero
  // reads "0.0" and an integer zero "0".
  std::string scalar(std::string_view sql) {
    auto statement = store().connection().prepare(sql);
    EXPECT_TRUE(statement);
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    return std::string(*statement->column_text(0));
  }
};


TEST_F(RuntimeJobsTest, CompletedEffectCommitsCeilingReleasesRestAndCompactsJob) {
  set_limits({.rollouts = 10, .cost = 5.0});
  const QueuedRuntimeEffect queued = queue(rollout_plan("subject-a"));
  claim_and_store_outcome(queued);
  // Only the phase timing shows these 2.5 seconds. The budget commit takes its 60 seconds from the
  // estimate of 30 per rollout.
  env_.advance(std::chrono::milliseconds(2500));

  // With no provider cost, the full reserved 0.2 USD is committed and cost_source records why.
  // Nothing is then left to give back: 0.2 - 0.2 is 0.0 USD and 2 - 2 is 0 rollouts, yet a release
  // row is still written.
  auto done = record_runtime_effect_completed(
      store(),
      {.provider_cost_usd = std::nullopt,
       .effect = queued.effect,
       .reservation = queued.reservation,
       .status = "completed",
       .usage = UsageTotals{.prompt_tokens = 40, .completion_tokens = 10, .total_tokens = 50},
       .rollout_count = 2,
       .metadata = JsonObject{{"cache_hits", 0}}},
      env_);
  ASSERT_TRUE(done) << done.error().to_string();

  auto commits = platform::budget_commit_records(store().connection(), kRunId);
  ASSERT_TRUE(commits && commits->size() == 1);
  EXPECT_EQ(commits->front().cost_usd, 0.2);
  EXPECT_EQ(commits->front().metadata.at("cost_source"),
            "reserved_ceiling_on_missing_provider_cost");
  EXPECT_EQ(commits->front().rollout_count, 2u);
  EXPECT_EQ(commits->front().wall_seconds, 60u);
  EXPECT_EQ(scalar("SELECT release_reason || ' ' || released_cost_usd || ' ' || released_rollouts "
                   "FROM budget_releases"),
            "committed_unused_budget 0.0 0");
  auto reservation =
      workspace::budget_reservation(store(), kRunId, queued.reservation.budget_reservation_id);
  ASSERT_TRUE(reservation);
  EXPECT_EQ(reservation->status, "committed");

  auto effect = workspace::runtime_effect(store(), kRunId, queued.effect.runtime_effect_id);
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->status, "completed");
  // The completed record must keep its links to the reservation and the job, as well as the
  // planning time, so that the history of the effect can still be followed.
  EXPECT_EQ(effect->budget_reservation_id, queued.reservation.budget_reservation_id);
  EXPECT_EQ(effect->job_id, queued.job.job_id);
  EXPECT_EQ(effect->planned_at, queued.effect.planned_at);
  EXPECT_EQ(effect->payload.at("completion_status"), "completed");
  EXPECT_EQ(effect->metadata.at("cost_source"), "reserved_ceiling_on_missing_provider_cost");

  const OptimizerJob completed = job(queued);
  EXPECT_EQ(completed.status, OptimizerJobStatus::Completed);
  EXPECT_EQ(completed.attempt, 1u);  // the claim's, carried over
  EXPECT_EQ(completed.lease_id, "lease-1");
  // Completion replaces the full payload with a summary. The outcome is kept as it was stored and
  // each rollout shrinks to its compact form, while the long prompt and the cache namespace are
  // gone.
  const Json summary = completed.payload;
  EXPECT_EQ(summary.at("schema_version"), "tavro_gepa.runtime_job_summary.v1");
  EXPECT_EQ(summary.at("original_schema_version"), "gepa_runtime_job.v1");
  EXPECT_EQ(summary.at("storage_compacted"), true);
  EXPECT_EQ(summary.at("runtime_outcome"), Json({{"kind", "rollout_batch"}}));
  EXPECT_EQ(summary.at("lane"), "rollout");
  EXPECT_EQ(summary.at("queue_state"), "completed");
  EXPECT_EQ(summary.at("rollout_count"), 2);
  ASSERT_EQ(summary.at("rollouts").size(), 2u);
  EXPECT_EQ(summary.at("rollouts")[1],
            compact_runtime_rollout_dispatch_summary(queued.job.payload.at("rollouts")[1]));
  EXPECT_FALSE(summary.dump().contains(std::string(200, 'p')));
  EXPECT_FALSE(summary.contains("cache_namespace"));

  // Stage, generation and candidate come from the plan, the item count from the two rollouts, and
  // the 2.5 seconds from the clock advance above.
  EXPECT_EQ(scalar("SELECT stage || ' ' || generation || ' ' || candidate_id || ' ' || item_count "
                   "|| ' ' || wall_seconds || ' ' || status FROM run_phase_timings"),
            "candidate_minibatch 2 gepa_aaaaaaaaaaaa 2 2.5 completed");
}

// The executor ends its job from the copy it holds: what it stores must be what a completion
// reading the row back stores, the renewed lease included.
TEST_F(RuntimeJobsTest, AHolderEndsItsJobFromItsCopyAsFromTheStoredRow) {
  set_limits({.rollouts = 10, .cost = 5.0});
  const QueuedRuntimeEffect queued = queue(rollout_plan("subject-a"));
  // The short lease of 60 seconds is renewed to 7200 below, which leaves the held copy with an
  // outdated expiry time.
  auto claimed = store().claim_optimizer_job(kRunId, queued.job.job_id, "lease-1", "worker", 60);
  ASSERT_TRUE(claimed && *claimed);
  OptimizerJob held = **claimed;
  held.payload["runtime_outcome"] = Json{{"kind", "rollout_batch"}};
  // The held copy and the row must carry the same payload before the job ends, or the two ways of
  // completing it couldn't be compared.
  ASSERT_TRUE(*store().store_leased_optimizer_job_payload(kRunId, held.job_id, "lease-1",
                                                          held.payload));
  ASSERT_TRUE(*store().renew_optimizer_job_lease(kRunId, held.job_id, "lease-1", 7200));
  const OptimizerJob stored = job(queued);
  // Makes sure that the copy really is out of date. If both times were equal, the lease check at
  // the end would prove nothing.
  ASSERT_NE(stored.lease_expires_at, held.lease_expires_at);

  auto done = record_runtime_effect_completed(store(),
                                              {.effect = queued.effect,
                                               .reservation = queued.reservation,
                                               .status = "completed",
                                               .rollout_count = 2,
                                               .held_job = &held},
                                              env_);
  ASSERT_TRUE(done) << done.error().to_string();
  OptimizerJob expected = stored;
  expected.status = OptimizerJobStatus::Completed;
  // The queue state is set before the summary is made, because the summary carries it over; a
  // summary of the stored payload as it stands would show the earlier state.
  expected.payload = runtime_job_summary([&] {
                       JsonObject full = stored.payload;
                       full["queue_state"] = "completed";
                       return full;
                     }())
                         .get<JsonObject>();
  expected.candidate_id = runtime_effect_candidate_id(queued.effect);
  const OptimizerJob got = job(queued);
  EXPECT_EQ(got.lease_expires_at, stored.lease_expires_at);
  // Compares the whole job, so a field taken from the outdated copy would show up here even
  // without a check of its own.
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(held.payload.empty());  // taken
}

TEST_F(RuntimeJobsTest, FailedEffectCommitsKnownCostAndKeepsFullPayload) {
  set_limits({.rollouts = 10, .cost = 1.0});
  const QueuedRuntimeEffect queued = queue(rollout_plan("subject-a"));
  claim_and_store_outcome(queued);

  // Stores the failure and hands back the same error, so a caller can record and return it in one
  // step.
  OptimizerError returned = fail_runtime_effect_and_return(
      store(), queued.effect, queued.reservation,
      OptimizerError::container("connection reset"), "dispatch", env_);
  EXPECT_EQ(returned.to_string(), "container error: connection reset");

  auto commits = platform::budget_commit_records(store().connection(), kRunId);
  ASSERT_TRUE(commits && commits->size() == 1);
  // A failed dispatch may still have cost money, so the reserved 0.2 USD is committed instead of
  // being released or left unknown.
  EXPECT_EQ(commits->front().cost_usd, 0.2);
  EXPECT_EQ(commits->front().metadata.at("failure_phase"), "dispatch");
  EXPECT_EQ(scalar("SELECT release_reason FROM budget_releases"), "failed");
  EXPECT_EQ(scalar("SELECT status FROM budget_reservations"), "failed");

  auto effect = workspace::runtime_effect(store(), kRunId, queued.effect.runtime_effect_id);
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->status, "failed");
  // The class and the code both come from the kind of error, here a container error, and not from
  // its message text.
  EXPECT_EQ(effect->failure_class, "container_error");
  EXPECT_EQ(effect->metadata.at("error_code"), "tavro_optimizer_container_error");
  EXPECT_EQ(effect->budget_reservation_id, queued.reservation.budget_reservation_id);

  const OptimizerJob failed = job(queued);
  EXPECT_EQ(failed.status, OptimizerJobStatus::Failed);
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(failed.failure->message, "connection reset");
  EXPECT_EQ(failed.payload.at("dispatch_kind"), "rollout_batch");
  EXPECT_EQ(failed.payload.at("rollouts").size(), 2u);
  EXPECT_EQ(failed.payload.at("queue_state"), "failed");

  // The spent cost stays known: the run can plan on within its cost limit.
  const platform::BudgetLedgerSnapshot after = ledger();
  EXPECT_EQ(after.spent_cost_usd, 0.2);
  EXPECT_NE(after.status, "unknown_cost");
  EXPECT_FALSE(after.exceeded_limit());
  // The call is itself the check, as queue ends the program if the plan is refused. The second
  // plan fits: 0.2 spent plus 0.2 estimated stays below 1.0 USD, and 2 + 2 rollouts stay below 10.
  queue(rollout_plan("subject-b"));
}

TEST_F(RuntimeJobsTest, PassedLimitIsReportedAfterEverythingIsStored) {
  set_limits({.rollouts = 10, .cost = 1.0});
  // This job is never claimed, and it still ends as completed: completion works on a pending job
  // too.
  const QueuedRuntimeEffect queued = queue(rollout_plan("subject-a"));
  auto done = record_runtime_effect_completed(store(),
                                              {.provider_cost_usd = 1.5,
                                               .effect = queued.effect,
                                               .reservation = queued.reservation,
                                               .status = "completed",
                                               .usage = UsageTotals{},
                                               .rollout_count = 2},
                                              env_);
  // An error here doesn't mean that nothing happened. The 1.5 USD passes the limit of 1.0, but the
  // job, the effect and the release are already stored, so a caller mustn't treat the effect as
  // still open.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "budget exceeded run_id=run-fx limit=max_cost_usd requested=1.500000 "
            "available=1.000000");
  EXPECT_EQ(job(queued).status, OptimizerJobStatus::Completed);
  EXPECT_EQ(scalar("SELECT status FROM runtime_effects"), "completed");
  EXPECT_EQ(scalar("SELECT release_reason FROM budget_releases"), "committed_unused_budget");
}

TEST_F(RuntimeJobsTest, NonFinalStatusIsRefusedAndWritesNothing) {
  set_limits({.rollouts = 10});
  const QueuedRuntimeEffect queued = queue(rollout_plan("subject-a"));
  const std::string before = table_counts();
  // "running" is a valid effect status but not a final one, so the call has to refuse it before
  // its first write.
  auto done = record_runtime_effect_completed(store(),
                                              {.effect = queued.effect,
                                               .reservation = queued.reservation,
                                               .status = "running"},
                                              env_);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<OptimizerError::Invariant>());
  EXPECT_EQ(table_counts(), before);
  // The row counts can't reveal an update, so the effect and the job are read to show that both
  // still have their starting status.
  EXPECT_EQ(scalar("SELECT status FROM runtime_effects"), "planned");
  EXPECT_EQ(job(queued).status, OptimizerJobStatus::Pending);
}

TEST_F(RuntimeJobsTest, ProposerJobGetsSingleAttemptPolicy) {
  set_limits({});
  // Starts from the rollout plan and changes only what marks it as a proposer effect. The dispatch
  // payload is still a rollout batch, which doesn't matter here because only the retry policy and
  // the job kind are checked.
  RuntimeEffectPlan plan = rollout_plan("generation_3");
  plan.effect_kind = "candidate_proposal";
  plan.lane = "proposer";
  plan.job_kind = OptimizerJobKind::Proposer;
  plan.budget_estimate.max_rollouts.reset();
  const QueuedRuntimeEffect queued = queue(std::move(plan));
  EXPECT_EQ(queued.job.retry_policy, RetryPolicy{});
  EXPECT_EQ(queued.job.kind, OptimizerJobKind::Proposer);
}

TEST(RuntimeJobMappings, EffectVocabularyToJobVocabulary) {
  const std::pair<std::string_view, OptimizerJobKind> kinds[] = {
      {"container_rollout", OptimizerJobKind::Rollout},
      {"candidate_proposal", OptimizerJobKind::Proposer},
      {"checkpoint_write", OptimizerJobKind::Checkpoint},
  };
  for (auto [text, kind] : kinds) EXPECT_EQ(runtime_effect_job_kind(text), kind) << text;

  using S = OptimizerJobStatus;
  // Two effect states map to pending, and both spellings of cancelled are accepted. The match is
  // case-sensitive, and text it doesn't know becomes failed, as "Completed" does with its capital
  // letter.
  const std::pair<std::string_view, S> statuses[] = {
      {"planned", S::Pending},      {"reserved", S::Pending},     {"running", S::Running},
      {"completed", S::Completed},  {"cancelled", S::Cancelled},  {"canceled", S::Cancelled},
      {"expired", S::Expired},      {"failed", S::Failed},        {"Completed", S::Failed},
  };
  for (auto [text, status] : statuses)
    EXPECT_EQ(optimizer_job_status_from_effect_status(text), status) << text;

  // The parent is used only when the candidate_id key is absent; a key that is present with null
  // gives no candidate, even with a parent beside it. A value that isn't a string, or a payload
  // that isn't an object, also gives none.
  const std::pair<const char*, std::optional<std::string>> candidates[] = {
      {R"({"candidate_id":"c1","parent_candidate_id":"p1"})", "c1"},
      {R"({"candidate_id":null,"parent_candidate_id":"p1"})", std::nullopt},
      {R"({"parent_candidate_id":"p1"})", "p1"},
      {R"({"parent_candidate_id":7})", std::nullopt},
      {R"(["c1"])", std::nullopt},
  };
  for (auto [payload, expected] : candidates) {
    RuntimeEffectRecord effect;
    effect.payload = parse(payload);
    EXPECT_EQ(runtime_effect_candidate_id(effect), expected) << payload;
  }
}

TEST(RuntimeJobSummary, RequestSummaryKeepsCountsAndCompactForms) {
  // A given row_count wins over the list, so pareto keeps 12 although it has one row. Without it
  // the rows are counted, which gives 5 for minibatch and 0 for heldout. A reference field that
  // isn't a list counts as 0, and the prompt and cache fields are left out.
  const Json payload = parse(R"({
    "schema_version": "gepa_runtime_job.v1", "dispatch_kind": "proposer", "generation": 4,
    "cache_namespace": "ns", "cache_metadata": {"x": 1},
    "request": {
      "backend": "codex", "model": "m", "prompt": "very long",
      "parent": {"candidate_id": "p", "scores": [1, 2]},
      "candidates": [{"candidate_id": "a"}, {"candidate_id": "b"}],
      "task_pool_rows": {"schema_version": "pools.v1",
                         "pareto": {"row_count": 12, "rows": [1], "task_ids": ["t"]},
                         "minibatch": {"rows": [1, 2, 3, 4, 5]},
                         "heldout": {}},
      "rollout_trace_artifact_refs": "not a list"
    }})");
  const Json summary = runtime_job_summary(payload.get<JsonObject>());
  Json expected = parse(R"({
    "schema_version": "tavro_gepa.runtime_job_summary.v1", "storage_compacted": true,
    "original_schema_version": "gepa_runtime_job.v1", "dispatch_kind": "proposer",
    "generation": 4,
    "request_summary": {
      "schema": "tavro_gepa.runtime_request_summary.v1", "storage_compacted": true,
      "backend": "codex", "model": "m", "candidate_count": 2,
      "task_pool_rows": {"schema_version": "pools.v1",
                         "pareto": {"row_count": 12, "task_ids": ["t"]},
                         "minibatch": {"row_count": 5}, "heldout": {"row_count": 0}},
      "rollout_trace_artifact_ref_count": 0
    }})");
  const Json& request = payload.at("request");
  // The compact candidate forms come from the function itself, so this test checks where they are
  // placed and not what they contain, apart from the parent's id below.
  expected["request_summary"]["parent"] = compact_candidate_value_summary(request.at("parent"));
  expected["request_summary"]["candidates"] =
      Json::array({compact_candidate_value_summary(request.at("candidates")[0]),
                   compact_candidate_value_summary(request.at("candidates")[1])});
  EXPECT_EQ(summary, expected);
  EXPECT_EQ(summary.at("request_summary").at("parent").at("candidate_id"), "p");
  // A payload without rollouts gets no rollout_count key at all, so readers can't expect a 0
  // there.
  EXPECT_FALSE(runtime_job_summary(JsonObject{{"lane", "proposer"}}).contains("rollout_count"));
}

}  // namespace
}  // namespace tavro_gepa
