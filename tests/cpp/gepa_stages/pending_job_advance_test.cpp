/*
 * Exercises one advance of a run whose cursor is waiting on a runtime job, using a workspace store
 * in a temporary directory and stub services. A test records the row of job effect:e1 in the state
 * under study, replaces a stub where it needs another answer, and calls advance(). It then reads
 * the result from the returned action or message, from the order of entries in the shared calls
 * list, and from whether the cursor still names the job. Stubs for paths a test should not reach
 * both add an "unexpected:" entry and return an error, so a wrong turn shows up twice.
 */
#include "tavro_gepa/runtime/pending_job_advance.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "gepa_test_support.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using jobs::OptimizerJob;
using jobs::OptimizerJobKind;
using jobs::OptimizerJobStatus;

class PendingJobAdvanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    auto run =
        testing_support::open_run(TavroOptimizerConfig::defaults(), "run-j", dir_.path(), env_);
    // A fatal failure here leaves the optionals empty, and GoogleTest then skips the test body, so
    // no test dereferences an unopened context.
    ASSERT_TRUE(run) << run.error().to_string();
    context_.emplace(std::move(run->context));
    state_ = std::move(run->state);
    resources_.emplace(testing_support::offline_step_resources(env_, "task"));

    // The result is a bare std::unexpected, which converts to a Result of whatever type a stub
    // returns, so one lambda serves stubs with different signatures.
    auto unexpected = [this](std::string name) {
      calls.push_back("unexpected:" + name);
      return std::unexpected(OptimizerError::Invariant{name});
    };
    // The [=] capture copies the local lambda into the stub. Stubs run after SetUp has returned,
    // so a reference to it would dangle.
    services.execute_job = [=](GepaRunContext&, const GepaRunState&, const GepaStepResources&,
                               std::string_view) -> Result<RuntimeEffectOutcome> {
      return unexpected("execute_job");
    };
    services.emit_job_completed = [=](auto&&...) -> Result<void> { return {}; };
    // An empty optional means no retry was scheduled. The advance must then settle the failure
    // itself, which is how the expired-lease test gets to the degrade stub.
    services.schedule_failed_retry =
        [](auto&&...) -> Result<std::optional<GepaAdvanceOutcome>> { return std::nullopt; };
    // Writes down the status the job carries when it is handed over, so a test can tell how the
    // row was reclassified before settlement. Returning true reports the failure as absorbed,
    // which gives the "degraded failed rollout runtime job" message.
    services.degrade_failed_rollout_job = [this](GepaRunContext&, GepaRunState&,
                                                 const OptimizerJob& job) -> Result<bool> {
      calls.push_back("degrade:" + std::string(jobs::as_str(job.status)));
      return true;
    };
    services.consume_failed_job = [=](auto&&...) -> Result<GepaAdvanceOutcome> {
      return unexpected("consume_failed_job");
    };
    services.consume_rollout_outcome = [this](GepaRunContext&, GepaRunState&,
                                              const GepaStepResources&, const OptimizerJob&,
                                              const StoredRolloutOutcome& o) -> Result<void> {
      calls.push_back("outcome:" + o.example_id);
      return {};
    };
    // The suffix depends on the provider signal passed beside the failure, not on the failure
    // itself, so the entry shows how the advance classified the failure's payload.
    services.consume_failed_rollout_attempt =
        [this](GepaRunContext&, GepaRunState&, const OptimizerJob&,
               const StoredRolloutFailure& f, const ProviderSignal& s) -> Result<void> {
      calls.push_back("failure:" + f.example_id + (s.overload ? ":overload" : ""));
      return {};
    };
    services.record_resilience_sample = [](auto&&...) -> Result<void> { return {}; };
    services.consume_proposer_outcome = [=](auto&&...) -> Result<void> {
      return unexpected("consume_proposer_outcome");
    };
    services.terminalize_aborted = [=](auto&&...) -> Result<GepaAdvanceOutcome> {
      return unexpected("terminalize_aborted");
    };
  }

  // Each job gets the same id and run, so recording a second one in a test takes the place of the
  // first row. It starts with no lease and no worker; tests that need a claim set those fields
  // themselves.
  OptimizerJob job(OptimizerJobStatus status) {
    OptimizerJob j = OptimizerJob::make("effect:e1", "run-j", OptimizerJobKind::Rollout);
    j.status = status;
    j.attempt = 1;
    return j;
  }
  // Sets the pending id again on each call because a consumed outcome clears it, which lets tests
  // advance several times in a loop. The rest of state_, such as the checkpoint sequence, carries
  // over between calls.
  Result<GepaAdvanceOutcome> advance() {
    state_.cursor.pending_job_id = "effect:e1";
    return advance_pending_runtime_job(*context_, state_, *resources_, "effect:e1", services);
  }

  // Declared first and therefore destroyed last, so the directory outlives the context whose files
  // lie in it.
  test_support::TempDir dir_;
  FakeEnv env_;
  // Optional because a context exists only once SetUp has opened the run; the same goes for the
  // step resources.
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
  std::optional<GepaStepResources> resources_;
  PendingJobServices services;
  std::vector<std::string> calls;
};

// An expiry in 2999 keeps the lease live whatever the clock says. The message follows the row's
// status, "leased" here and "running" in the next test, and the empty list shows that none of the
// recording stubs ran.
TEST_F(PendingJobAdvanceTest, HeldJobWaitsWhileItsLeaseLasts) {
  OptimizerJob j = job(OptimizerJobStatus::Leased);
  j.lease_id = "lease-1";
  j.lease_expires_at = "2999-01-01 00:00:00";
  ASSERT_TRUE(context_->workspace.record_optimizer_job(j));
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action.kind, GepaTickAction::Kind::Wait);
  EXPECT_EQ(outcome->message, "runtime job effect:e1 is already leased");
  EXPECT_TRUE(calls.empty());
}

// The worker id decides between the two halves: both rows are Running with a lease until 2999, yet
// the one held by kGepaInlineExecutorWorkerId is put back to Pending and executed within the same
// advance, while the one held by a service slot is waited on.
TEST_F(PendingJobAdvanceTest, JobLeftRunningByTheInStepExecutorIsRunAgainAtOnce) {
  // A step that died mid-job leaves the in-step executor's hour-long lease behind.
  OptimizerJob j = job(OptimizerJobStatus::Running);
  j.lease_id = "lease_gepa_inline_executor_effect:e1_1";
  j.worker_id = std::string(kGepaInlineExecutorWorkerId);
  j.lease_expires_at = "2999-01-01 00:00:00";
  ASSERT_TRUE(context_->workspace.record_optimizer_job(j));
  std::optional<OptimizerJob> seen;
  services.execute_job = [&](GepaRunContext& context, const GepaRunState&,
                             const GepaStepResources&,
                             std::string_view job_id) -> Result<RuntimeEffectOutcome> {
    // Reads the row from the store at the moment of execution, so the checks below see what an
    // executor would find and not what the test wrote. The error that follows stops the step
    // there.
    seen = *context.workspace.optimizer_job("run-j", job_id);
    return std::unexpected(OptimizerError::Invariant{"stop here"});
  };
  // The default stub returns an error; this one returns an outcome, so the advance can end well
  // after the executor's deliberate error.
  services.terminalize_aborted = [&](auto&&...) -> Result<GepaAdvanceOutcome> {
    return GepaAdvanceOutcome::wait("aborted");
  };
  ASSERT_TRUE(advance());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, OptimizerJobStatus::Pending);
  // Being put back is not counted as a new attempt: the number stays 1 while lease and worker are
  // cleared.
  EXPECT_EQ(seen->attempt, 1u);
  EXPECT_FALSE(seen->lease_id);
  EXPECT_FALSE(seen->worker_id);

  // Another worker's live lease is still waited on.
  OptimizerJob other = job(OptimizerJobStatus::Running);
  other.lease_id = "lease-2";
  other.worker_id = "tavro-gepa-service-slot-01";
  other.lease_expires_at = "2999-01-01 00:00:00";
  ASSERT_TRUE(context_->workspace.record_optimizer_job(other));
  auto waited = advance();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->message, "runtime job effect:e1 is already running");
}

// The lease ran out in 2000, so the row no longer holds the run up. The degrade stub sees the
// status "expired" and not "running", which shows that the job is reclassified before it goes down
// the failure path: no retry is scheduled, the failure is degraded, and the pending id is cleared.
TEST_F(PendingJobAdvanceTest, RunningJobWithAnExpiredLeaseIsSettledInsteadOfWaitedOn) {
  OptimizerJob j = job(OptimizerJobStatus::Running);
  j.lease_id = "lease-dead";
  j.lease_expires_at = "2000-01-01 00:00:00";
  ASSERT_TRUE(context_->workspace.record_optimizer_job(j));
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "degraded failed rollout runtime job");
  EXPECT_EQ(outcome->action, GepaTickAction::runtime_outcome_consumed("run-j", "effect:e1"));
  EXPECT_EQ(calls, (std::vector<std::string>{"degrade:expired"}));
  EXPECT_FALSE(state_.cursor.pending_job_id);
}

// Outcomes are folded before failures, each in stored order. With one outcome and three failures
// the checkpoint sequence rises by 4 + 1 = 5, so progress is saved after each item and not just at
// the end.
TEST_F(PendingJobAdvanceTest, CompletedBatchIsFoldedItemByItemAndThePendingJobCleared) {
  OptimizerJob j = job(OptimizerJobStatus::Completed);
  StoredRolloutBatchOutcome batch;
  StoredRolloutOutcome scored;
  scored.candidate_id = "c";
  scored.example_id = "a";
  batch.outcomes.push_back(scored);
  FailurePayload by_details = FailurePayload::make(OptimizerFailureType::Internal, "http",
                                                   "gateway trouble", true);
  // The two overload failures carry the 503 in different places: b as a status in the details, c
  // only in the message text. Both must be marked as overload, while d has neither and gets no
  // suffix.
  by_details.details["status"] = 503;
  FailurePayload by_text =
      FailurePayload::make(OptimizerFailureType::Internal, "http", "http status 503", true);
  FailurePayload other = FailurePayload::make(OptimizerFailureType::Internal, "x", "boom", false);
  // The third field is the example id, which is what the failure stub writes into calls.
  batch.failures = {{"c", "candidate_minibatch", "b", by_details},
                    {"c", "candidate_minibatch", "c", by_text},
                    {"c", "candidate_minibatch", "d", other}};
  j.payload["runtime_outcome"] = StoredRuntimeOutcome{batch}.to_json();
  ASSERT_TRUE(context_->workspace.record_optimizer_job(j));
  const std::uint64_t sequence = state_.checkpoint_sequence;
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "consumed GEPA runtime outcome");
  EXPECT_EQ(calls, (std::vector<std::string>{"outcome:a", "failure:b:overload",
                                             "failure:c:overload", "failure:d"}));
  EXPECT_EQ(state_.checkpoint_sequence, sequence + 5);  // one per item and the final one
  EXPECT_FALSE(state_.cursor.pending_job_id);
}

// A completed batch job is folded from the outcome this process kept when it stored it only
// while the row stands completed under the claim (lease and attempt) the outcome was kept
// with; the keep is taken by the advance whatever it finds, and the stored outcome is folded
// otherwise.
TEST_F(PendingJobAdvanceTest, AKeptOutcomeIsFoldedOnlyWhileTheRowStandsUnderItsClaim) {
  // The row is always effect:e1 under lease-1 at attempt 1, so each case after the first differs
  // from it in exactly one field, and that one difference must be enough to reject the kept
  // outcome.
  struct Case {
    std::string_view name;
    std::string kept_job;
    std::string kept_lease;
    std::uint64_t kept_attempt;
    std::string_view folded;
  };
  const Case cases[] = {
      {"same job and claim", "effect:e1", "lease-1", 1, "outcome:kept"},
      {"another lease", "effect:e1", "lease-2", 1, "outcome:stored"},
      {"another attempt", "effect:e1", "lease-1", 2, "outcome:stored"},
      {"another job", "effect:e9", "lease-1", 1, "outcome:stored"},
  };
  // The kept and the stored batch differ only in the example id, so the entry in calls tells which
  // of them was folded.
  auto batch_of = [](std::string example) {
    StoredRolloutBatchOutcome batch;
    StoredRolloutOutcome scored;
    scored.candidate_id = "c";
    scored.example_id = std::move(example);
    batch.outcomes.push_back(scored);
    return batch;
  };
  for (const Case& c : cases) {
    calls.clear();
    OptimizerJob j = job(OptimizerJobStatus::Completed);
    j.lease_id = "lease-1";
    j.payload["runtime_outcome"] = StoredRuntimeOutcome{batch_of("stored")}.to_json();
    ASSERT_TRUE(context_->workspace.record_optimizer_job(j)) << c.name;
    context_->kept_job_outcome = GepaRunContext::KeptJobOutcome{
        .job_id = c.kept_job,
        .lease_id = c.kept_lease,
        .attempt = c.kept_attempt,
        .outcome = std::make_shared<const StoredRolloutBatchOutcome>(batch_of("kept"))};
    auto outcome = advance();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
    EXPECT_EQ(outcome->message, "consumed GEPA runtime outcome") << c.name;
    EXPECT_EQ(calls, std::vector<std::string>{std::string(c.folded)}) << c.name;
    EXPECT_FALSE(state_.cursor.pending_job_id) << c.name;
    // Checked for the mismatching cases too: a rejected keep is dropped and cannot be matched by a
    // later advance.
    EXPECT_FALSE(context_->kept_job_outcome) << c.name;
  }
}

// The inline execution hands the batch outcome it returned to the next step's consumer, which
// folds it from there; an outcome whose stored text would not read back as it is (a reward
// that is not finite, stored as null) is not kept.
TEST_F(PendingJobAdvanceTest, AnExecutedBatchIsKeptForItsConsumptionWhenItReadsBackAsItIs) {
  // 0.5 survives the trip through JSON, while NaN would come back as null, so the two passes cover
  // a batch that is kept and one that is not.
  for (const double reward : {0.5, std::nan("")}) {
    SCOPED_TRACE(reward);
    calls.clear();
    ASSERT_TRUE(context_->workspace.record_optimizer_job(job(OptimizerJobStatus::Pending)));
    services.execute_job = [&](GepaRunContext& context, const GepaRunState&,
                               const GepaStepResources&,
                               std::string_view id) -> Result<RuntimeEffectOutcome> {
      // The stub leaves only the claim, with a null outcome. The advance has to fill in the batch
      // that the stub returns, or drop the whole keep.
      context.kept_job_outcome =
          GepaRunContext::KeptJobOutcome{
          .job_id = std::string(id), .lease_id = "lease-1", .attempt = 1, .outcome = nullptr};
      RuntimeRolloutOutcome rollout;
      rollout.candidate_id = "c";
      rollout.stage = "candidate_minibatch";
      rollout.example_id = "kept";
      rollout.response = Json{{"reward", reward}};
      rollout.reward = reward;
      RuntimeRolloutBatchOutcome batch;
      batch.outcomes.push_back(std::move(rollout));
      return RuntimeEffectOutcome(std::move(batch));
    };
    auto executed = advance();
    ASSERT_TRUE(executed) << executed.error().to_string();
    EXPECT_EQ(executed->message, "executed GEPA runtime job");
    // For NaN the keep must be gone altogether. A claim left with its null outcome would match the
    // row later and have nothing to fold.
    ASSERT_EQ(context_->kept_job_outcome.has_value(), !std::isnan(reward));
    if (!context_->kept_job_outcome) continue;
    const StoredRolloutBatchOutcome& kept = *context_->kept_job_outcome->outcome;
    ASSERT_EQ(kept.outcomes.size(), 1u);
    EXPECT_EQ(kept.outcomes[0].response, (Json{{"reward", 0.5}}));
    EXPECT_EQ(kept.outcomes[0].example_id, "kept");
  }
}

// The consumer records each rollout's answer in the evaluation cache; once the job's outcome
// is folded, its stored answers refer to those rows where the texts agree, and the job reads
// back as it was stored.
TEST_F(PendingJobAdvanceTest, AFoldedBatchsAnswersAreKeptOnceWithTheEvaluationCache) {
  // Plays the real consumer's part by writing one evaluation cache row per rollout. The row's own
  // key, such as entry-a, is the name the job's stored reference uses later; the outcome's
  // request-a goes into platform_cache_key.
  services.consume_rollout_outcome = [this](GepaRunContext& context, GepaRunState&,
                                            const GepaStepResources&, const OptimizerJob&,
                                            const StoredRolloutOutcome& o) -> Result<void> {
    calls.push_back("outcome:" + o.example_id);
    EvaluationCacheRecord r;
    r.schema_version = "evaluation_cache.v1";
    r.cache_key = "entry-" + o.example_id;
    r.status = "completed";
    r.platform_cache_key = o.cache_key;
    // Row "b" holds another answer than the one its outcome carries.
    const Json answer = o.example_id == "b" ? Json{{"reward", 0.0}} : o.response;
    return workspace::record_evaluation_cache(context.workspace, context.run_id(), r, answer);
  };
  OptimizerJob j = job(OptimizerJobStatus::Completed);
  StoredRolloutBatchOutcome batch;
  for (const char* example : {"a", "b"}) {
    StoredRolloutOutcome scored;
    scored.candidate_id = "c";
    scored.example_id = example;
    scored.cache_key = std::string("request-") + example;
    // The 400 repeated letters make each answer easy to find in the raw row: a run of a's or b's
    // is there only if that answer is still stored in full.
    scored.response = Json{{"reward", 1.0},
                           {"trace", Json::array({std::string(400, example[0])})}};
    batch.outcomes.push_back(scored);
  }
  j.payload["runtime_outcome"] = StoredRuntimeOutcome{batch}.to_json();
  ASSERT_TRUE(context_->workspace.record_optimizer_job(j));
  // Taken before the advance through the store's own reader, as the text that the same reader must
  // return afterwards, byte for byte.
  std::string whole;
  ASSERT_TRUE(*context_->workspace.read_optimizer_job_payload_text(
      "run-j", j.job_id, [&](std::string_view text) { whole = std::string(text); }));
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(calls, (std::vector<std::string>{"outcome:a", "outcome:b"}));
  // Plain SQL goes around the store's reader, which puts referenced answers back in place and
  // would therefore hide the reference this test looks for.
  auto select = context_->workspace.connection().prepare(
      "SELECT payload_json FROM optimizer_jobs WHERE job_id = 'effect:e1'");
  ASSERT_TRUE(select && *select->step());
  const std::string stored(*select->column_text(0));
  EXPECT_NE(stored.find(R"("response":{"evaluation_cache_payload":"entry-a"})"),
            std::string::npos)
      << stored;
  EXPECT_EQ(stored.find(std::string(400, 'a')), std::string::npos);
  // The cache row for b holds reward 0.0 and no trace, so replacing b's answer with a reference
  // would change what the job reads back. It has to stay inline.
  EXPECT_NE(stored.find(std::string(400, 'b')), std::string::npos) << "b's row holds another";
  std::string read;
  ASSERT_TRUE(*context_->workspace.read_optimizer_job_payload_text(
      "run-j", j.job_id, [&](std::string_view text) { read = std::string(text); }));
  EXPECT_EQ(read, whole);
  auto again = context_->workspace.optimizer_job("run-j", j.job_id);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->payload, j.payload);
}

TEST_F(PendingJobAdvanceTest, CompletedJobWithoutStoredOutcomeIsAnInvariantError) {
  ASSERT_TRUE(context_->workspace.record_optimizer_job(job(OptimizerJobStatus::Completed)));
  auto outcome = advance();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "optimizer invariant violated: completed GEPA runtime job effect:e1 has no "
            "runtime_outcome payload");
  // An error leaves the cursor on the job, unlike a consumed outcome, so the run does not move
  // past a job whose result was never folded.
  EXPECT_EQ(state_.cursor.pending_job_id, "effect:e1");
}

// A proposer job's request summary holds every candidate's summary, stored by content apart
// from the row: consuming the completed job's outcome needs none of them, so one gone does not
// stop it, while settling a failed job reads the job whole and still fails naming the object.
TEST_F(PendingJobAdvanceTest, ProposerOutcomeIsConsumedWithoutTheSummaryObjectsASettlementNeeds) {
  services.consume_proposer_outcome = [this](GepaRunContext&, GepaRunState&,
                                             std::string_view job_id,
                                             const StoredProposerOutcome& o) -> Result<void> {
    calls.push_back("proposer:" + std::string(job_id) + ":" + o.backend);
    return {};
  };
  // The empty calls list also selects the failing branch of the checks below, so a case that
  // expects success must name at least one entry.
  struct Case {
    std::string_view name;
    OptimizerJobStatus status;
    bool objects_gone;
    std::vector<std::string> calls;  // empty: the step fails naming the object
  };
  const Case cases[] = {
      {"completed", OptimizerJobStatus::Completed, false, {"proposer:effect:e1:chat"}},
      {"completed, objects gone", OptimizerJobStatus::Completed, true,
       {"proposer:effect:e1:chat"}},
      {"failed, objects gone", OptimizerJobStatus::Failed, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    OptimizerJob j = job(c.status);
    j.kind = OptimizerJobKind::Proposer;
    StoredProposerOutcome proposer;
    proposer.backend = "chat";
    const std::string outcome_text = write_canonical(StoredRuntimeOutcome{proposer}.to_json());
    // The payload is handed over as text beside the job, with the canonical outcome spliced in as
    // raw JSON. The two candidates have different frames, so their summaries differ in content.
    const std::string payload =
        R"({"request_summary":{"candidates":[{"candidate_id":"c0","frames":[1]},)"
        R"({"candidate_id":"c1","frames":[2]}]},"runtime_outcome":)" +
        outcome_text + "}";
    ASSERT_TRUE(context_->workspace.record_optimizer_job(j, payload));
    if (c.objects_gone) {
      // Removes the objects after the row was recorded, so the row still refers to content that
      // can no longer be read.
      auto gone = context_->workspace.connection().run("DELETE FROM candidate_objects");
      ASSERT_TRUE(gone) << gone.error().to_string();
    }
    auto outcome = advance();
    if (c.calls.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().to_string().find("optimizer job \"effect:e1\""),
                std::string::npos)
          << outcome.error().to_string();
      EXPECT_NE(outcome.error().to_string().find("sha256 "), std::string::npos)
          << outcome.error().to_string();
      // The failed job stays pending and calls stays empty: the read error comes before any
      // settlement stub, which would have left a "degrade:" or "unexpected:" entry.
      EXPECT_EQ(state_.cursor.pending_job_id, "effect:e1");
    } else {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      EXPECT_EQ(outcome->message, "consumed GEPA runtime outcome");
      EXPECT_FALSE(state_.cursor.pending_job_id);
    }
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace tavro_gepa
