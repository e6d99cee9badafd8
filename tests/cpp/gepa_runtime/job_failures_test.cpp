/*
 * Checks what happens to a run whose pending runtime job did not succeed. A failed or expired job
 * may be put back for a later attempt, after a delay that doubles up to a bound, and the run keeps
 * waiting on it. Consuming the job instead turns it into a failure document and ends the run
 * through a writer passed in by the caller, which the tests replace with one that records its
 * arguments. The fixture opens a run in a temporary directory with its cursor waiting on
 * effect:e1, and tests check whether that cursor is kept or cleared.
 */
#include "tavro_gepa/runtime/job_failures.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tavro_gepa/executor/runtime_executor.hpp"
#include "gepa_test_support.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerFailureType;
using platform::test_support::parse;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Attempts 0 and 1 give the base backoff and each later one doubles it, for at most eight
// doublings: 10 x 256 = 2560 for attempt 9 and still for attempt 20. A zero backoff counts as 1.
// The result is capped at 86400, so 400 x 256 = 102400 is cut, and values near the 64-bit limit
// must reach the cap instead of wrapping round.
TEST(RuntimeRetryDelay, DoublesPerAttemptWithinItsBounds) {
  struct Case {
    std::uint64_t backoff;
    std::uint32_t attempt;
    std::uint64_t delay;
  };
  const Case cases[] = {
      {2, 0, 2},    {2, 1, 2},       {2, 2, 4},          {2, 3, 8},
      {0, 1, 1},    {10, 20, 2560},  {10, 9, 2560},      {400, 9, 86'400},
      {kMax64, 1, 86'400},           {kMax64 / 2, 5, 86'400},
  };
  for (const Case& c : cases) {
    RetryPolicy policy{.max_attempts = 100, .backoff_seconds = c.backoff, .retryable_failure_types = {}};
    EXPECT_EQ(runtime_retry_delay_seconds(policy, c.attempt), c.delay)
        << c.backoff << " x attempt " << c.attempt;
  }
}

// The rollout policy retries this failure type, so in these tests the flag alone decides whether
// the failure permits a retry.
FailurePayload failure(bool retryable) {
  return FailurePayload::make(OptimizerFailureType::Upstream, "tavro_optimizer_http_error",
                              "503 from provider", retryable);
}

class JobFailuresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    auto run =
        testing_support::open_run(platform::TavroOptimizerConfig::defaults(), "run-f", dir_.path(), env_);
    ASSERT_TRUE(run) << run.error().to_string();
    context_.emplace(std::move(run->context));
    state_.emplace(std::move(run->state));
    state_->cursor.phase = GepaCursorPhase::CandidateMinibatch;
    state_->cursor.pending_job_id = "effect:e1";
    state_->cursor.pending_effect_id = "e1";
    state_->cursor.pending_reservation_ids = {"r1"};
  }

  GepaStepResources resources() { return testing_support::offline_step_resources(env_); }

  // A stored job of `kind` in `status` after `attempt` claims, with the rollout policy.
  OptimizerJob stored_job(OptimizerJobKind kind, OptimizerJobStatus status, std::uint32_t attempt,
                          std::optional<FailurePayload> stored_failure,
                          std::uint64_t backoff = 2) {
    OptimizerJob job = OptimizerJob::make("effect:e1", "run-f", kind);
    job.status = status;
    job.attempt = attempt;
    // The rollout policy is used whatever the job's kind, so a checkpoint or annotation job is
    // refused for its kind and not for lack of attempts.
    job.retry_policy = runtime_job_retry_policy(OptimizerJobKind::Rollout);
    job.retry_policy.backoff_seconds = backoff;
    job.failure = std::move(stored_failure);
    job.payload = JsonObject{{"dispatch_kind", "rollout_batch"}};
    auto stored = context_->workspace.record_optimizer_job(job);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return job;
  }

  // Returns the first column of the first row as text; later rows are ignored, so a query with
  // several rows must order them. Numeric queries cast to TEXT, and NULL comes back as the word
  // NULL.
  std::string scalar(std::string_view sql) {
    auto statement = context_->workspace.connection().prepare(sql);
    EXPECT_TRUE(statement);
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    if (statement->column_type(0) == platform::SqliteType::Null) return "NULL";
    return std::string(*statement->column_text(0));
  }

  // Members are destroyed in reverse order, so the state and the context, with its database
  // connection, go before the directory that holds the run's files.
  platform::test_support::TempDir dir_;
  platform::FakeEnv env_;
  std::optional<GepaRunContext> context_;
  std::optional<GepaRunState> state_;
};

TEST_F(JobFailuresTest, RetryableFailedRolloutIsRescheduledAndTheStateIsPersisted) {
  // Two of three attempts are used, so one remains. The message names the coming attempt, 3/3,
  // while the row keeps attempt 2. The delay is worked out from that 2: a backoff of 2 doubled
  // once gives 4 seconds.
  const OptimizerJob job =
      stored_job(OptimizerJobKind::Rollout, OptimizerJobStatus::Failed, 2, failure(true));
  auto outcome = schedule_failed_runtime_retry_if_allowed(*context_, *state_, resources(), job, env_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->message,
            "scheduled GEPA failed runtime job retry: effect:e1 kind=rollout attempt=3/3");
  EXPECT_EQ((*outcome)->action.kind, GepaTickAction::Kind::Wait);
  EXPECT_FALSE((*outcome)->terminal);

  EXPECT_EQ(scalar("SELECT status FROM optimizer_jobs"), "retry_scheduled");
  EXPECT_EQ(scalar("SELECT CAST(attempt AS TEXT) FROM optimizer_jobs"), "2");
  // The retry time and the row's update time come from the one statement's clock, so the
  // backoff reads the same however long the test took to get here.
  EXPECT_EQ(scalar("SELECT CAST(strftime('%s', next_retry_at) - strftime('%s', updated_at) AS "
                   "TEXT) FROM optimizer_jobs"),
            "4");
  // scalar reads just the first row, so the descending order picks the newest checkpoint, the one
  // written for the retry.
  EXPECT_EQ(scalar("SELECT status || ' ' || reason FROM checkpoints ORDER BY sequence_number DESC"),
            "retry_scheduled scheduled GEPA failed runtime job retry");
  EXPECT_EQ(state_->cursor.pending_job_id, "effect:e1");
}

TEST_F(JobFailuresTest, HugeBackoffStillGivesARealRetryTime) {
  // An expired proposer job qualifies too, and its backoff, the largest 64-bit value, is cut to
  // 86400 seconds.
  const OptimizerJob job = stored_job(OptimizerJobKind::Proposer, OptimizerJobStatus::Expired, 1,
                                      failure(true), kMax64);
  auto outcome = schedule_failed_runtime_retry_if_allowed(*context_, *state_, resources(), job, env_);
  ASSERT_TRUE(outcome && *outcome);
  // A day from the write, read against the row's update time from the same statement.
  EXPECT_EQ(scalar("SELECT CAST(strftime('%s', next_retry_at) - strftime('%s', updated_at) AS "
                   "TEXT) FROM optimizer_jobs"),
            "86400");
  auto claimable = context_->workspace.optimizer_job_claimable("run-f", "effect:e1");
  ASSERT_TRUE(claimable);
  EXPECT_FALSE(*claimable);
}

TEST_F(JobFailuresTest, JobsThatAreNotRetried) {
  using K = OptimizerJobKind;
  using S = OptimizerJobStatus;
  struct Case {
    std::string name;
    K kind;
    S status;
    std::uint32_t attempt;
    std::optional<FailurePayload> failure;
  };
  // Each row departs from a retryable job in one respect; "attempts used up", for instance, stands
  // at 3 of 3.
  const Case cases[] = {
      {"cancelled", K::Proposer, S::Cancelled, 1, failure(true)},
      {"checkpoint kind", K::Checkpoint, S::Failed, 1, failure(true)},
      {"annotation kind", K::Annotation, S::Failed, 1, failure(true)},
      {"no stored failure", K::Rollout, S::Failed, 1, std::nullopt},
      {"not retryable", K::Rollout, S::Failed, 1, failure(false)},
      {"attempts used up", K::Rollout, S::Failed, 3, failure(true)},
      {"no longer failed in the store", K::Rollout, S::Completed, 1, failure(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerJob job = stored_job(c.kind, c.status, c.attempt, c.failure);
    // The row is Completed while the caller holds an older copy that says Failed. The store's
    // status must decide, or finished work would be put back in the queue.
    if (c.status == S::Completed) job.status = S::Failed;  // as the step last saw it
    auto outcome =
        schedule_failed_runtime_retry_if_allowed(*context_, *state_, resources(), job, env_);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_FALSE(*outcome);
    EXPECT_NE(scalar("SELECT status FROM optimizer_jobs"), "retry_scheduled");
  }
}

// Sources are tried in order: the payload's error, the first failure in runtime_outcome, the job's
// stored failure, and last the bare status.
TEST(RuntimeJobFailureDocument, FirstRuleThatApplies) {
  OptimizerJob job = OptimizerJob::make("effect:e9", "run-f", OptimizerJobKind::Rollout);
  job.status = OptimizerJobStatus::Failed;
  const Json outcome = parse(R"({"failures": [{"failure": {"reason_code": "tavro_optimizer_container_error",
                                                             "message": "row 3 crashed"}}]})");

  // With both present, the error document wins and is returned unchanged, without the job id or
  // status added.
  job.payload = JsonObject{{"error", Json{{"code", "x"}}}, {"runtime_outcome", outcome}};
  EXPECT_EQ(runtime_job_failure_document(job), parse(R"({"code": "x"})"));

  job.payload = JsonObject{{"runtime_outcome", outcome}};
  EXPECT_EQ(runtime_job_failure_document(job), parse(R"({
      "error_code": "tavro_optimizer_container_error", "message": "row 3 crashed",
      "failure": {"reason_code": "tavro_optimizer_container_error", "message": "row 3 crashed"},
      "runtime_job_id": "effect:e9", "runtime_job_status": "failed"})"));

  // A message that is not a string and a missing reason_code are replaced by defaults instead of
  // causing an error.
  job.payload = JsonObject{{"runtime_outcome", parse(R"({"failures": [{"failure": {"message": 3}}]})")}};
  EXPECT_EQ(runtime_job_failure_document(job).at("error_code"), "tavro_optimizer_failed");
  EXPECT_EQ(runtime_job_failure_document(job).at("message"),
            "GEPA runtime effect reported a failed outcome");

  // An empty failures list counts as no outcome failure, so the lookup falls through to the stored
  // failure.
  job.payload = JsonObject{{"runtime_outcome", parse(R"({"failures": []})")}};
  job.failure = failure(true);
  EXPECT_EQ(runtime_job_failure_document(job).at("message"),
            "GEPA runtime job effect:e9 failed: 503 from provider");
  EXPECT_EQ(runtime_job_failure_document(job).at("failure").at("reason_code"),
            "tavro_optimizer_http_error");

  job.failure.reset();
  job.status = OptimizerJobStatus::Expired;
  EXPECT_EQ(runtime_job_failure_document(job),
            parse(R"({"error_code": "tavro_optimizer_failed",
                      "message": "GEPA runtime job effect:e9 expired"})"));
}

struct TerminalCall {
  GepaCursorPhase phase = GepaCursorPhase::Initializing;
  std::string status;
  std::string message;
  Json failure;
  std::optional<std::string> pending_job_id;
  int calls = 0;
};

// The returned writer keeps a reference to call, which has to outlive it.
TerminalRunWriter recording_writer(TerminalCall& call) {
  return [&call](GepaRunContext&, GepaRunState& state, GepaCursorPhase phase,
                 std::string_view status, std::string_view message, Json failure) {
    // The whole right side is built before the assignment, so call.calls + 1 reads the old count.
    call = {phase, std::string(status), std::string(message), std::move(failure),
            state.cursor.pending_job_id, call.calls + 1};
    return Result<void>();
  };
}

TEST_F(JobFailuresTest, FailedJobEndsTheRunWithItsDocument) {
  struct Case {
    OptimizerJobStatus status;
    GepaCursorPhase phase;
    std::string status_text;
    std::string message;
  };
  const Case cases[] = {
      {OptimizerJobStatus::Failed, GepaCursorPhase::Failed, "failed", "GEPA runtime job failed"},
      {OptimizerJobStatus::Expired, GepaCursorPhase::Failed, "failed", "GEPA runtime job failed"},
      {OptimizerJobStatus::Cancelled, GepaCursorPhase::Cancelled, "cancelled",
       "GEPA runtime job cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_text);
    // Consuming the job clears these fields, so each case sets them again.
    state_->cursor.pending_job_id = "effect:e1";
    state_->cursor.pending_reservation_ids = {"r1"};
    OptimizerJob job = OptimizerJob::make("effect:e1", "run-f", OptimizerJobKind::Rollout);
    job.status = c.status;
    // The error is a plain string here and reaches the writer as it is, without being wrapped in
    // an object.
    job.payload = JsonObject{{"error", "boom"}};
    TerminalCall call;
    auto outcome = consume_failed_runtime_job(*context_, *state_, job, recording_writer(call));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.phase, c.phase);
    EXPECT_EQ(call.status, c.status_text);
    EXPECT_EQ(call.message, c.message);
    EXPECT_EQ(call.failure, "boom");
    // This value was copied during the call, so the cursor was already cleared when the writer
    // ran, and a state saved there would not point back to the finished job.
    EXPECT_EQ(call.pending_job_id, std::nullopt);
    EXPECT_TRUE(state_->cursor.pending_reservation_ids.empty());
    EXPECT_TRUE(outcome->terminal);
    EXPECT_EQ(outcome->action, GepaTickAction::terminal("run-f", c.status_text));
    EXPECT_EQ(outcome->message, c.message + ": effect:e1");
  }
}

TEST_F(JobFailuresTest, JobInAnUnexpectedStatusDoesNotEndTheRun) {
  // None of these statuses is a failure to consume. The error comes before the writer is called or
  // the pending job id is cleared, so the run still waits on the job and the loop needs no reset.
  for (OptimizerJobStatus status : {OptimizerJobStatus::Completed, OptimizerJobStatus::Running,
                                    OptimizerJobStatus::RetryScheduled}) {
    OptimizerJob job = OptimizerJob::make("effect:e1", "run-f", OptimizerJobKind::Rollout);
    job.status = status;
    TerminalCall call;
    auto outcome = consume_failed_runtime_job(*context_, *state_, job, recording_writer(call));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<OptimizerError::Invariant>());
    EXPECT_EQ(call.calls, 0);
    EXPECT_EQ(state_->cursor.pending_job_id, "effect:e1");
  }
}

}  // namespace
}  // namespace tavro_gepa
