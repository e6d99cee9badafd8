/*
 * Takes single steps of a run and checks how each one ends when the service has cancelled or
 * failed the run's request, when the service database cannot be read, or when the work itself
 * reports a failed run. Two stores are involved: the run's own, opened from config_ on each step,
 * and a separate service database that the step knows only through the path in its cancellation
 * source. Stub services note the text they are given, so a test can tell a run that was ended from
 * a step that merely returned an error. The remaining tests call the cancellation check and the
 * error-text function directly.
 */
#include "tavro_gepa/run/run_driver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
namespace ws = tavro_optimizer_platform::workspace;

// Without a lease the check looks only at the state of the request; with one, it also requires
// that the request is still held under that lease.
GepaCancellationSource source_of(std::filesystem::path db, std::string id,
                                 std::optional<std::string> lease = std::nullopt) {
  GepaCancellationSource source;
  source.service_database_path = std::move(db);
  source.run_request_id = std::move(id);
  source.lease_id = std::move(lease);
  source.lease_seconds = 60;
  return source;
}

class RunDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    config_ = TavroOptimizerConfig::defaults();
    config_.run.run_id = "run-d";
    config_.run.output_dir = dir_.path() / "runs";
    // A step that gets as far as loading its inputs meets this error. The tests of cancelled and
    // failed requests get a terminal outcome instead, which shows that the check runs first.
    services_.ensure_step_resources = [](GepaRunContext&,
                                         const GepaRunState&) -> Result<GepaStepResources> {
      return std::unexpected(OptimizerError::Invariant{"no inputs in this test"});
    };
    // Serves both cancelled and failed requests, and its action says "cancelled" for either, so
    // tests tell them apart by the recorded "message: error" text.
    services_.terminalize_aborted = [this](GepaRunContext& context, GepaRunState&,
                                           const OptimizerError& error,
                                           std::string_view message) -> Result<GepaAdvanceOutcome> {
      aborted_.push_back(std::string(message) + ": " + error.to_string());
      GepaAdvanceOutcome outcome;
      outcome.action = GepaTickAction::terminal(context.run_id(), "cancelled");
      outcome.message = std::string(message);
      outcome.terminal = true;
      return outcome;
    };
  }

  // A service database holding one request of the run; its id.
  std::string service_request(bool cancelled) {
    auto store = ws::WorkspaceStore::open(service_db());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(store) << store.error().to_string();
    ws::RunRequestQueue queue(*store);
    auto submitted = queue.submit_run_config_with_identity(config_, "run.toml", 0, false,
                                                           std::nullopt, std::nullopt,
                                                           std::nullopt);
    EXPECT_TRUE(submitted) << submitted.error().to_string();
    const std::string id = submitted->request.request_id;
    if (cancelled) {
      EXPECT_TRUE(queue.mark_run_request_cancelled(id, "user"));
    }
    return id;
  }
  std::filesystem::path service_db() const { return dir_.path() / "service.sqlite"; }

  // Opens the context and restores the state anew each time, so successive steps share only what
  // was persisted. A failure to open or restore comes back as the step's own error.
  Result<GepaAdvanceOutcome> step(const GepaCancellationSource& source) {
    auto context = open_gepa_run_context(config_, {}, env_);
    if (!context) return std::unexpected(context.error());
    auto state = restore_gepa_run_state(*context);
    if (!state) return std::unexpected(state.error());
    GepaExecutionOptions options;
    options.cancellation = source;
    return advance_gepa_sync_serial_once(*context, *state, options, services_);
  }

  test_support::TempDir dir_;
  FakeEnv env_;
  TavroOptimizerConfig config_;
  GepaDriverServices services_;
  std::vector<std::string> aborted_;
};

TEST_F(RunDriverTest, CancelledServiceRequestEndsTheRunAsCancelled) {
  GepaCancellationSource source = source_of(service_db(), service_request(true));
  auto outcome = step(source);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->terminal);
  ASSERT_EQ(aborted_.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // wording of the cause open.
  EXPECT_EQ(aborted_[0].rfind("GEPA run cancelled: ", 0), 0u) << aborted_[0];
}

// A request failed while its run was in progress (start-up fails those a crashed service held)
// ends the run as failed, with the request and its recorded cause in the error; a failure
// without a cause names the request alone.
TEST_F(RunDriverTest, FailedServiceRequestEndsTheRunAsFailed) {
  // The suffix comes from the "cause" key alone: the first error gives ": service_crash" and its
  // pid does not appear, while the second has a message but no cause and adds nothing.
  for (const auto& [error, cause] : std::vector<std::pair<Json, std::string>>{
           {Json{{"cause", "service_crash"}, {"pid", 7}}, ": service_crash"},
           {Json{{"message", "gave up"}}, ""}}) {
    const std::string id = service_request(false);
    {
      // The inner block ends the store's and queue's lifetime before the step opens the same
      // database by path.
      auto store = ws::WorkspaceStore::open(service_db());
      ASSERT_TRUE(store);
      ws::RunRequestQueue queue(*store);
      ASSERT_TRUE(queue.mark_run_request_failed(id, error));
    }
    // The list outlives a pass, so without clearing it the second pass would find two entries.
    aborted_.clear();
    auto outcome = step(source_of(service_db(), id));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(outcome->terminal);
    ASSERT_EQ(aborted_.size(), 1u);
    EXPECT_EQ(aborted_[0], "GEPA run failed: optimizer run failed: run request " + id +
                               " was failed" + cause);
  }
}

TEST_F(RunDriverTest, UnreadableServiceDatabaseIsTheStepsErrorNotACancellation) {
  // These bytes are no SQLite database, so the request's state cannot be learned. That must not be
  // taken for a cancellation, since it would end a run nobody cancelled.
  ASSERT_TRUE(write_file_atomic(service_db(), "not a database at all, just some bytes here"));
  GepaCancellationSource source = source_of(service_db(), "r1");
  auto outcome = step(source);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().is<OptimizerError::Cancelled>());
  EXPECT_TRUE(aborted_.empty());
}

TEST_F(RunDriverTest, LiveRequestPassesTheCheckAndALostLeaseEndsTheRun) {
  const std::string id = service_request(false);
  // The check has three results: an error when it could not be made, an empty optional when the
  // run may go on, and a filled one holding the reason to stop.
  auto cause = check_cancelled(source_of(service_db(), id));
  ASSERT_TRUE(cause) << cause.error().to_string();
  EXPECT_FALSE(*cause);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // With an empty database path the flag alone decides, and it gives a Cancelled error.
  GepaCancellationSource flagged_source = source_of({}, id);
  flagged_source.cancel_flag = flag;
  auto flagged = check_cancelled(flagged_source);
  ASSERT_TRUE(flagged && *flagged);
  EXPECT_TRUE((*flagged)->is<OptimizerError::Cancelled>());
  // The request was submitted but never leased, so lease-x cannot be its lease. The reason is an
  // invariant error and not Cancelled, since nobody asked for the run to stop.
  auto lost = check_cancelled(source_of(service_db(), id, "lease-x"));
  ASSERT_TRUE(lost && *lost) << (lost ? "no cause" : lost.error().to_string());
  EXPECT_EQ((*lost)->to_string(), "optimizer invariant violated: run request " + id +
                                      " lost service lease lease-x during execution");
}

TEST_F(RunDriverTest, FailedRunErrorTextTakesItsPartsFromTheCursor) {
  auto context = open_gepa_run_context(config_, {}, env_);
  ASSERT_TRUE(context) << context.error().to_string();
  GepaRunState state;
  state.cursor.phase = GepaCursorPhase::Failed;
  GepaAdvanceOutcome outcome;
  // A message of blanks counts as no message, so the text ends after "failed" without a colon.
  outcome.message = "  ";
  EXPECT_EQ(terminal_outcome_error(*context, state, outcome).to_string(),
            "optimizer run failed: GEPA run run-d failed");
  // The parts have fixed places: the error code in parentheses, the message after a colon, the
  // manifest path in brackets at the end.
  state.cursor.metadata = Json{{"failure_manifest_path", "/m.json"}};
  state.cursor.error_summary =
      Json{{"failure", {{"message", "boom"}, {"error_code", "tavro_optimizer_failed"}}}};
  EXPECT_EQ(terminal_outcome_error(*context, state, outcome).to_string(),
            "optimizer run failed: GEPA run run-d failed (tavro_optimizer_failed): boom "
            "[manifest: /m.json]");
  // The phase is looked at first: the failure details are still in the cursor, yet a completed run
  // without a result is reported as a broken invariant and none of them appear.
  state.cursor.phase = GepaCursorPhase::Completed;
  EXPECT_EQ(terminal_outcome_error(*context, state, outcome).to_string(),
            "optimizer invariant violated: GEPA run run-d reached terminal state completed "
            "without a result");
}

TEST_F(RunDriverTest, RunFailedErrorOfAStepEndsTheRunFailed) {
  services_.ensure_step_resources = [](GepaRunContext&,
                                       const GepaRunState&) -> Result<GepaStepResources> {
    // The client is needed only to fill the struct; the advance_phase stub below fails without
    // using it.
    auto client = ContainerClient::for_url("http://127.0.0.1:1");
    if (!client) return std::unexpected(client.error());
    return GepaStepResources{.container_client = std::move(*client),
                             .prompt_program = {},
                             .objective_set = {},
                             .train_rows = {},
                             .minibatch_rows = {},
                             .reflection_rows = {},
                             .heldout_rows = {},
                             .rollout_task_id = "t"};
  };
  services_.advance_phase = [](GepaRunContext&, GepaRunState&, const GepaStepResources&,
                               GepaCursorPhase) -> Result<GepaAdvanceOutcome> {
    // The kind of error matters here: a Failed error goes to terminalize_failed and the step
    // itself succeeds with a terminal outcome, whereas the unreadable database above came back as
    // the step's error.
    return std::unexpected(OptimizerError::Failed{"rollout failure rate 0.9 exceeded tolerance"});
  };
  std::string failed_with;
  services_.terminalize_failed = [&](GepaRunContext& context, GepaRunState&,
                                     const OptimizerError& error) -> Result<GepaAdvanceOutcome> {
    failed_with = error.to_string();
    GepaAdvanceOutcome outcome;
    outcome.action = GepaTickAction::terminal(context.run_id(), "failed");
    outcome.terminal = true;
    return outcome;
  };
  // A default source names no database and no flag, so the cancellation check finds nothing and
  // the step goes on to the stubs above.
  auto outcome = step(GepaCancellationSource{});
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->terminal);
  EXPECT_EQ(failed_with, "optimizer run failed: rollout failure rate 0.9 exceeded tolerance");
}

}  // namespace
}  // namespace tavro_gepa
