/*
 * Runs single stored jobs through the GEPA runtime executor and checks what remains in the
 * workspace afterwards. The fixture tests open a run, plan job-1 with its effect and reservation,
 * execute it, then read the job and effect rows back and compare them with the result returned.
 * They cover completion, retry, refusal before a claim, a lease lost midway and a resumed batch.
 * The faults come from the fake container, from edits to the stored job or from a progress
 * callback that rewrites the lease. Two plain tests check the retry rule and the lease id without
 * a workspace.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "executor_fixture.hpp"
#include "tavro_gepa/executor/stored_runtime_outcome.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa::executor_test {
namespace {

using jobs::OptimizerJob;
using jobs::OptimizerJobKind;
using jobs::OptimizerJobStatus;
using runtime_records::RuntimeEffectRecord;

// The effect and reservation ids are missing on purpose, since plan_job adds them when it stores
// the job. Request, candidate, stage and example sit at the top level here, whereas a batch
// repeats them in every entry of `rollouts`.
Json rollout_payload() {
  return {{"schema_version", "gepa_runtime_job.v1"},
          {"dispatch_kind", "rollout"},
          {"cache_namespace", "gepa:run-x:container.rollout"},
          {"cache_profile", "rollout_request"},
          {"cache_metadata", Json::object()},
          {"request", rollout_request("t1")},
          {"candidate_id", "cand-1"},
          {"stage", "minibatch"},
          {"example_id", "e1"},
          {"task_id", "t1"}};
}

Json batch_payload(int n) {
  Json rollouts = Json::array();
  for (int i = 0; i < n; ++i) {
    // Ids count from zero, so n = 3 gives e0, e1 and e2. The entries carry no rollout_id; a test
    // that needs one adds it to the payload before planning.
    auto item = batch_item("e" + std::to_string(i));
    rollouts.push_back(record::to_json(item));
  }
  return {{"schema_version", "gepa_runtime_job.v1"},
          {"dispatch_kind", "rollout_batch"},
          {"cache_namespace", "gepa:run-x:container.rollout"},
          {"cache_profile", "rollout_request"},
          {"rollouts", rollouts}};
}

class JobExecutorTest : public ExecutorTest {
 protected:
  // A planned effect with its open reservation and its pending job carrying `payload`.
  void plan(const Json& payload, OptimizerJobKind kind = OptimizerJobKind::Rollout) {
    // The budget of 10 rollouts is above the largest batch planned here, which has four. The limit
    // of three attempts is what shows up as "2/3" in the retry message checked below.
    std::tie(effect_, reservation_) =
        plan_job(payload, kind, "container_rollout", "rollout", "evaluation", "cand-1", 10,
                 jobs::RetryPolicy{.max_attempts = 3, .backoff_seconds = 5,
                                   .retryable_failure_types = {}});
  }
  // Reads the row anew on every call, so two calls around an execution show what it changed. The
  // result is dereferenced unchecked, which makes plan() a precondition.
  OptimizerJob job() { return *context_->workspace.optimizer_job("run-x", "job-1"); }
  // A progress callback under which another holder takes job-1's lease as its first rollout
  // completes.
  RuntimeProgressCallback stealing_the_lease() {
    // The callback holds the store by reference, so it must not be run after the context is
    // replaced or destroyed.
    auto& store = context_->workspace;
    return [&store](const RuntimeRolloutProgress& progress) -> Result<void> {
      // The direct SQL changes the lease id alone and leaves status and attempt as the executor's
      // claim set them. Later completions write the same value again, and other kinds of progress
      // pass through untouched. A failing statement is returned as the callback's error.
      if (std::holds_alternative<RuntimeRolloutProgress::RolloutCompleted>(progress.value))
        TAVRO_TRY_VOID(store.connection().execute(
            "UPDATE optimizer_jobs SET lease_id = 'lease_thief' WHERE job_id = 'job-1'"));
      return {};
    };
  }
  // Looks the row up by the planned id and returns its stored state. `effect_` itself is the copy
  // made at planning and does not follow later updates.
  RuntimeEffectRecord effect() {
    return *workspace::runtime_effect(context_->workspace, "run-x", effect_.runtime_effect_id);
  }

  RuntimeEffectRecord effect_;
  BudgetReservationRecord reservation_;
};

TEST_F(JobExecutorTest, CompletesARolloutBatchJob) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  auto config = base_config();
  // Zero workers still runs the whole batch: the effect reports a concurrency of 1 further down.
  config.gepa.pipeline.workers.rollout = 0;
  ASSERT_TRUE(open(config, fake.get()));
  plan(batch_payload(3));
  auto executor = this->executor();
  auto outcome = executor.execute_one_pending_optimizer_job("run-x", "job-1");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(std::get<RuntimeRolloutBatchOutcome>(*outcome).outcomes.size(), 3u);
  auto done = job();
  EXPECT_EQ(done.status, OptimizerJobStatus::Completed);
  EXPECT_EQ(done.attempt, 1u);
  ASSERT_TRUE(done.payload.contains("runtime_outcome"));
  EXPECT_EQ(done.payload.at("runtime_outcome")["kind"], "rollout_batch");
  EXPECT_EQ(done.payload.at("runtime_outcome")["outcomes"].size(), 3u);
  // What the consumer reads is the stored form of the outcome returned, byte for byte: nothing
  // after the executor stores it again.
  auto stored = stored_runtime_outcome(*outcome);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(write_canonical(done.payload.at("runtime_outcome")), write_canonical(stored->to_json()));
  auto completed = effect();
  EXPECT_EQ(completed.status, "completed");
  EXPECT_EQ(completed.metadata.at("rollout_count"), 3);
  EXPECT_EQ(completed.metadata.at("rollout_concurrency"), 1);
  EXPECT_EQ(completed.metadata.at("rollout_submission_mode"), "sync");
  // Only the presence of the timing fields is checked, so the test does not depend on how time
  // passes during the run.
  EXPECT_TRUE(completed.metadata.contains("wall_seconds"));
  EXPECT_TRUE(completed.metadata.contains("avg_wall_seconds_per_rollout"));
  EXPECT_TRUE(completed.metadata.contains("uncached_latency_p95_seconds"));
}

// Inside a group-committed step the outcome is stored with the completion's rewrite of the
// row, not on its own first: the row after the step's commit is the one a write outside a
// step leaves, and a lease lost while the peers answered still stops the job untouched.
struct StepCase {
  // Whether begin_step and commit_step enclose the execution.
  bool in_step;
  // Whether the lease is taken over while the batch runs, which turns the expected result from an
  // outcome into an error.
  bool lease_lost;
};

// WithParamInterface is used because JobExecutorTest already derives from testing::Test;
// TestWithParam would bring in a second copy of that base.
class JobExecutorStepTest : public JobExecutorTest,
                            public ::testing::WithParamInterface<StepCase> {};

TEST_P(JobExecutorStepTest, ARolloutJobStoresItsOutcomeWithItsCompletion) {
  const StepCase c = GetParam();
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.gepa.pipeline.workers.rollout = 0;
  ASSERT_TRUE(open(config, fake.get()));
  plan(batch_payload(2));
  auto& store = context_->workspace;
  // The step opens after planning, so the job, effect and reservation are already stored and the
  // step covers just what the executor writes.
  if (c.in_step) {
    ASSERT_TRUE(store.begin_step());
  }
  auto executor = this->executor();
  if (c.lease_lost) executor.progress = stealing_the_lease();
  auto outcome = executor.execute_one_pending_optimizer_job("run-x", "job-1");
  // The commit comes before the outcome is looked at and also happens when execution failed, so
  // the checks below read rows as they stand after the step in either case.
  if (c.in_step) {
    ASSERT_TRUE(store.commit_step());
  }
  // Both rows have to stay as the claim left them, running and without an outcome, because the job
  // now belongs to the other holder. Nothing may be kept for a consumer either.
  if (c.lease_lost) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(job().lease_id, "lease_thief");
    EXPECT_EQ(job().status, OptimizerJobStatus::Running);
    EXPECT_FALSE(job().payload.contains("runtime_outcome"));
    EXPECT_EQ(effect().status, "running");
    EXPECT_FALSE(context_->kept_job_outcome);
    return;
  }
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  auto done = job();
  EXPECT_EQ(done.status, OptimizerJobStatus::Completed);
  EXPECT_EQ(done.attempt, 1u);
  ASSERT_TRUE(done.payload.contains("runtime_outcome"));
  // The stored form has to be taken before `*outcome` is moved into keep_executed_outcome below.
  auto stored = stored_runtime_outcome(*outcome);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(write_canonical(done.payload.at("runtime_outcome")), write_canonical(stored->to_json()));
  EXPECT_EQ(effect().status, "completed");
  // The consumer is handed the outcome returned, moved, as the stored text reads back, under
  // the claim the row stands completed under.
  ASSERT_TRUE(context_->kept_job_outcome);
  EXPECT_EQ(context_->kept_job_outcome->job_id, "job-1");
  EXPECT_EQ(context_->kept_job_outcome->lease_id, done.lease_id);
  EXPECT_EQ(context_->kept_job_outcome->attempt, done.attempt);
  // Execution records the claim alone; the outcome slot stays empty until keep_executed_outcome
  // fills it for the same job id.
  EXPECT_FALSE(context_->kept_job_outcome->outcome);
  keep_executed_outcome(*context_, "job-1", std::move(*outcome));
  ASSERT_TRUE(context_->kept_job_outcome && context_->kept_job_outcome->outcome);
  // The comparison goes through the stored JSON, so it would catch a field that the kept value
  // holds differently from what a reader of the row gets.
  auto read = StoredRuntimeOutcome::from_json(done.payload.at("runtime_outcome"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*context_->kept_job_outcome->outcome, std::get<StoredRolloutBatchOutcome>(read->value));
  // Another job's outcome lets the keep go.
  keep_executed_outcome(*context_, "job-2", RuntimeRolloutBatchOutcome{});
  EXPECT_FALSE(context_->kept_job_outcome);
}

// A lease lost outside a step is missing from these values because
// LeaseLostDuringABatchStopsWithoutTouchingTheJob runs that combination.
INSTANTIATE_TEST_SUITE_P(InAndOutOfAStep, JobExecutorStepTest,
                         ::testing::Values(StepCase{false, false}, StepCase{true, false},
                                           StepCase{true, true}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           // The suffixes keep the generated names distinct, as gtest requires:
                           // {true, true} becomes "InAStepLeaseLost" and {false, false} becomes
                           // "OutsideAStep".
                           return std::string(info.param.in_step ? "InAStep" : "OutsideAStep") +
                                  (info.param.lease_lost ? "LeaseLost" : "");
                         });

TEST_F(JobExecutorTest, RetriesOn503AndFailsOn404) {
  struct Case {
    int status;
    OptimizerJobStatus job_status;
    std::string effect_status;
  };
  const Case cases[] = {{503, OptimizerJobStatus::RetryScheduled, "running"},
                        {404, OptimizerJobStatus::Failed, "failed"}};
  for (const auto& c : cases) {
    // The fault is a start argument of the fake, so each status needs a process of its own.
    auto fake = start_fake(fault({{"route", "/rollout"}, {"kind", "status"}, {"status", c.status}}));
    ASSERT_TRUE(fake);
    // Both cases use run-x and job-1, so the directory is rebuilt in place to keep the second from
    // meeting the first one's rows. SetUp then points the environment at the new path, and it has
    // to run before open().
    dir_.~TempDir();
    new (&dir_) test_support::TempDir();
    SetUp();
    ASSERT_TRUE(open(base_config(), fake.get()));
    plan(rollout_payload());
    auto executor = this->executor();
    auto result = executor.execute_one_pending_optimizer_job("run-x", "job-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(job().status, c.job_status) << c.status;
    EXPECT_EQ(effect().status, c.effect_status) << c.status;
    // With 503 the job waits for another go while its effect stays running. The message names the
    // coming attempt: one of three is used up, so it reads 2/3.
    if (c.status == 503) {
      EXPECT_TRUE(result.error().is<OptimizerError::Failed>());
      EXPECT_TRUE(result.error().to_string().starts_with(
          "optimizer run failed: retryable runtime failure scheduled for retry job_id=job-1 "
          "kind=rollout attempt=2/3 next_retry_at="))
          << result.error().to_string();
      // The lease is given up with the rescheduling, so a later claim is not blocked by this one.
      EXPECT_FALSE(job().lease_id);
    } else {
      // A 404 is not retried, so the container's own error type reaches the caller instead of the
      // wrapped retry message, and the effect records the phase that failed.
      EXPECT_TRUE(result.error().is<OptimizerError::ContainerHttpStatus>());
      EXPECT_EQ(effect().metadata.at("failure_phase"), "runtime_dispatch_execute");
    }
  }
}

TEST_F(JobExecutorTest, UndecodablePayloadFailsTheEffect) {
  ASSERT_TRUE(open(base_config(), nullptr));
  Json payload = rollout_payload();
  // A rollout job does not accept this dispatch kind, so it fails while the payload is decoded. No
  // container is needed, and the phase differs from that of a failed dispatch.
  payload["dispatch_kind"] = "annotation";
  plan(payload);
  auto executor = this->executor();
  auto result = executor.execute_one_pending_optimizer_job("run-x", "job-1");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<OptimizerError::Invariant>());
  EXPECT_EQ(job().status, OptimizerJobStatus::Failed);
  EXPECT_EQ(effect().metadata.at("failure_phase"), "dispatch_payload_decode");
}

TEST_F(JobExecutorTest, MissingEffectIdClaimsNothing) {
  ASSERT_TRUE(open(base_config(), nullptr));
  plan(rollout_payload());
  auto stored = job();
  // The blank id is put into the stored job because plan_job would overwrite one passed in the
  // payload. Three spaces count as missing, just as an absent field would.
  stored.payload["runtime_effect_id"] = "   ";
  ASSERT_TRUE(context_->workspace.record_optimizer_job(stored));
  auto executor = this->executor();
  auto result = executor.execute_one_pending_optimizer_job("run-x", "job-1");
  EXPECT_EQ(result.error().to_string(),
            "optimizer invariant violated: optimizer job job-1 missing required GEPA runtime "
            "payload field runtime_effect_id");
  // Comparing the whole record shows that the check comes before the claim: status, attempt and
  // lease are all as they were stored.
  EXPECT_EQ(job(), stored);
}

TEST_F(JobExecutorTest, JobHeldByAnotherLeaseIsNotClaimed) {
  ASSERT_TRUE(open(base_config(), nullptr));
  plan(rollout_payload());
  ASSERT_TRUE(context_->workspace.claim_optimizer_job("run-x", "job-1", "lease_other", "w", 3600));
  // The snapshot is taken after the other holder's claim, so the final comparison also proves that
  // its lease survived the refused attempt.
  const auto before = job();
  auto executor = this->executor();
  auto result = executor.execute_one_pending_optimizer_job("run-x", "job-1");
  EXPECT_EQ(result.error().to_string(),
            "optimizer invariant violated: GEPA runtime executor could not claim pending optimizer "
            "job run_id=run-x job_id=job-1");
  EXPECT_EQ(job(), before);
}

TEST_F(JobExecutorTest, LeaseLostDuringABatchStopsWithoutTouchingTheJob) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.gepa.pipeline.workers.rollout = 1;
  ASSERT_TRUE(open(config, fake.get()));
  // Four rollouts leave work outstanding when the first one completes and the lease changes hands,
  // so the loss is met inside the batch.
  plan(batch_payload(4));
  auto executor = this->executor();
  executor.progress = stealing_the_lease();
  auto result = executor.execute_one_pending_optimizer_job("run-x", "job-1");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with(
      "optimizer invariant violated: GEPA runtime executor lost optimizer job lease during "
      "rollout batch run_id=run-x job_id=job-1"))
      << result.error().to_string();
  EXPECT_EQ(job().lease_id, "lease_thief");
  EXPECT_EQ(job().status, OptimizerJobStatus::Running);
  EXPECT_EQ(effect().status, "running");
  // The executor adds its own keys to the effect's metadata when it starts and keeps those already
  // there, such as the planner entry from plan_job.
  EXPECT_EQ(effect().metadata.at("runtime_executor"), "gepa");
  EXPECT_EQ(effect().metadata.at("algorithm_id"), "tavro_gepa.v1");
  EXPECT_EQ(effect().metadata.at("planner"), "test");
}

TEST(RuntimeRetry, RuleByKindAndError) {
  using K = OptimizerJobKind;
  // Route and body are fixed, so the expectations below differ in the status code alone.
  const auto status = [](std::uint16_t code) {
    return OptimizerError{OptimizerError::ContainerHttpStatus{"/rollout", code, ""}};
  };
  EXPECT_TRUE(is_retryable_runtime_error(K::Rollout, status(503)));
  EXPECT_TRUE(is_retryable_runtime_error(K::Rollout, status(429)));
  EXPECT_FALSE(is_retryable_runtime_error(K::Rollout, status(404)));
  EXPECT_TRUE(is_retryable_runtime_error(K::Rollout, OptimizerError::container("x")));
  EXPECT_FALSE(is_retryable_runtime_error(K::Rollout, OptimizerError::Invariant{"x"}));
  // The same container error that is retried for a rollout is final for a proposer job, so the
  // kind has to be looked at together with the error.
  EXPECT_FALSE(is_retryable_runtime_error(K::Proposer, OptimizerError::container("x")));
  EXPECT_TRUE(is_retryable_runtime_error(K::Proposer, OptimizerError::Proposer{"x"}));
  EXPECT_FALSE(is_retryable_runtime_error(K::Checkpoint, OptimizerError::Proposer{"x"}));
}

TEST(RuntimeLeaseId, MillisecondsSinceTheEpochOrZero) {
  FakeEnv env;
  env.set_wall(Env::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_EQ(runtime_lease_id("gepa_inline_executor", "job-1", env),
            "lease_gepa_inline_executor_job-1_1700000000123");
  // Five seconds before the epoch would be -5000 milliseconds; the id is clamped to 0 so that it
  // never contains a minus sign.
  env.set_wall(Env::WallTime(-std::chrono::seconds(5)));
  EXPECT_EQ(runtime_lease_id("w", "j", env), "lease_w_j_0");
}

TEST_F(JobExecutorTest, AResumedBatchSendsAgainWithAFeedWarningARolloutTheContainerAnswersBadly) {
  // An earlier process sent both rollouts of the batch synchronously and died; the container
  // answers the asking for "r-e0" with another rollout's state.
  auto fake = start_fake(fault({{"route", "/rollouts/{id}/state"},
                                {"kind", "json"},
                                {"value", {{"rollout_id", "r-9"}, {"status", "completed"}}},
                                {"count", 1}}));
  ASSERT_TRUE(fake);
  auto config = base_config();
  // One worker keeps the lookups in batch order, so the single bad answer falls on r-e0 and not on
  // r-e1.
  config.gepa.pipeline.workers.rollout = 1;
  ASSERT_TRUE(open(config, fake.get()));
  // with_trace_route consumes the client it is called on, so its result is assigned back into the
  // fixture's optional, from which executor() reads it.
  client_ = std::move(*client_).with_trace_route("/rollouts/{rollout_id}");
  // Has to be set before the execution: it marks the rollouts as possibly sent already, so the
  // executor asks the container about them before it sends.
  context_->continues_earlier_process = true;
  Json payload = batch_payload(2);
  for (Json& item : payload["rollouts"]) {
    // The ids are written through the reference into the payload planned below, so the job names
    // the very rollouts sent here. Example e0 becomes r-e0.
    item["request"]["rollout_id"] = "r-" + item["example_id"].get<std::string>();
    ASSERT_TRUE(client_->rollout(item["request"]));
  }
  plan(payload);
  auto executor = this->executor();
  auto outcome = executor.execute_one_pending_optimizer_job("run-x", "job-1");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(std::get<RuntimeRolloutBatchOutcome>(*outcome).outcomes.size(), 2u);
  const Json sent = fake->rollout_requests();
  // One send comes from the loop above and one from the executor after the refused lookup. For
  // r-e1 the count stays at 1, because its lookup supplied the result and nothing was sent again.
  EXPECT_EQ(sent["r-e0"].value("/rollout", 0), 2);
  EXPECT_EQ(sent["r-e1"].value("/rollout", 0), 1);
  std::vector<Json> warnings;
  // Lines that do not parse are skipped, and an event without a type reads as an empty string and
  // does not match.
  std::ifstream feed(config.run.output_dir / "run-x" / "events.jsonl");
  for (std::string line; std::getline(feed, line);)
    if (auto event = parse_json(line);
        event && event->value("type", std::string()) == "container.rollout.lookup_refused")
      warnings.push_back((*event)["fields"]);
  // A single warning means that the good lookup of r-e1 left none.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["rollout_id"], "r-e0");
  EXPECT_EQ(warnings[0]["route"], "/rollouts/r-e0/state");
  EXPECT_NE(warnings[0]["reason"].get<std::string>().find("another rollout"), std::string::npos);
}

}  // namespace
}  // namespace tavro_gepa::executor_test
