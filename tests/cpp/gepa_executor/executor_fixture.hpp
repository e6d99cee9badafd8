// Shared by the executor tests: the fake task container, a fake clock (sleeps advance it
// instead of waiting), an opened run context and a container client for the fake.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../fakes/fake_task_container_process.hpp"
#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "test_support.hpp"

namespace tavro_gepa::executor_test {

using namespace tavro_optimizer_platform;
using fakes::FakeTaskContainerProcess;

inline std::string fake_script() {
  return std::string(TAVRO_SOURCE_DIR) + "/tests/fakes/fake_task_container.py";
}

// Failure is reported twice over: a non-fatal gtest failure with the start error, and a null
// pointer. A fatal ASSERT cannot be used in a function that returns a value, so callers have to
// check the pointer themselves before they ask for the URL.
inline std::unique_ptr<FakeTaskContainerProcess> start_fake(std::vector<std::string> args = {}) {
  auto fake = FakeTaskContainerProcess::start(fake_script(), std::move(args));
  EXPECT_TRUE(fake) << (fake ? "" : fake.error());
  return fake ? std::move(*fake) : nullptr;
}

// A fault option of the fake.
inline std::vector<std::string> fault(const Json& spec) {
  return {"--fault", write_canonical(spec)};
}

// A rollout request the fake scores: a task row with keywords and a candidate prompt.
inline Json rollout_request(const std::string& task_id, const std::string& prompt = "sentiment",
                            std::optional<std::string> rollout_id = std::nullopt) {
  Json request = {{"task", {{"task_id", task_id}, {"keywords", Json::array({"sentiment", "total"})}}},
                  {"candidate", {{"system_prompt", prompt}}},
                  {"metadata", {{"candidate_id", "cand-1"}}}};
  // Without an id the key is left out altogether instead of being written as null, so a test that
  // needs a stable id has to pass one here or set it in the request later.
  if (rollout_id) request["rollout_id"] = *rollout_id;
  return request;
}

// The example id doubles as the task id inside the request, while the item's own task_id stays
// fixed. For "e0" the request carries task_id "e0" and the item carries "task-main".
inline RuntimeRolloutDispatchItem batch_item(const std::string& example_id,
                                             const std::string& prompt = "sentiment") {
  return RuntimeRolloutDispatchItem{
      .cache_metadata = {{"candidate_id", "cand-1"}, {"example_id", example_id}},
      .request = rollout_request(example_id, prompt),
      .candidate_id = "cand-1",
      .stage = "minibatch",
      .example_id = example_id,
      .task_id = "task-main",
  };
}

// A run context under a temporary directory and a client of the fake, both on a fake clock.
class ExecutorTest : public ::testing::Test {
 protected:
  // Both paths are read from dir_ at the time of the call, so a test that replaces dir_ has to
  // call this again before it opens a context.
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    env_.set_current_dir(dir_.path());
  }

  TavroOptimizerConfig base_config() {
    auto config = TavroOptimizerConfig::defaults();
    // plan_job and the tests' lookups repeat "run-x" as a literal, so a change here has to be made
    // there too.
    config.run.run_id = "run-x";
    config.run.output_dir = dir_.path() / "runs";
    config.gepa.rollout_submission_mode = "sync";
    return config;
  }

  // Opens the context (and a client of `fake`); false with a test failure when it cannot.
  bool open(const TavroOptimizerConfig& config, const FakeTaskContainerProcess* fake) {
    // The error text is streamed only when the expectation fails, so error() is not read on a good
    // result. The early return then keeps the code below from moving out of a failed one.
    auto context = open_gepa_run_context(config, {}, env_);
    EXPECT_TRUE(context) << context.error().to_string();
    if (!context) return false;
    // Emplacing drops a context left by an earlier call, which lets one test open several runs in
    // turn.
    context_.emplace(std::move(*context));
    // A null `fake` still yields a client, aimed at a loopback address. It suits tests whose job
    // is refused before a rollout has to be sent.
    auto client = ContainerClient::for_url(fake ? fake->url() : "http://127.0.0.1:1", env_);
    EXPECT_TRUE(client) << client.error().to_string();
    if (!client) return false;
    client_.emplace(std::move(*client));
    return true;
  }

  // A planned effect of `effect_kind` on `lane` with its open reservation, and the pending job
  // `job-1` of `kind` carrying `payload` and naming both; returns the effect and reservation.
  std::pair<runtime_records::RuntimeEffectRecord, BudgetReservationRecord> plan_job(
      const Json& payload, jobs::OptimizerJobKind kind, std::string effect_kind, std::string lane,
      std::string subject_type, std::string subject_id, std::uint64_t max_rollouts,
      std::optional<jobs::RetryPolicy> retry_policy = std::nullopt) {
    auto& store = context_->workspace;
    // The effect is built first because the reservation and the job both need its generated id.
    // Its own budget_reservation_id stays empty, since no reservation exists yet; the link runs
    // the other way, through the reservation's runtime_effect_id and the job payload.
    auto effect = runtime_records::RuntimeEffectRecord::from_input(
        runtime_records::RuntimeEffectInput{.run_id = "run-x",
                                            .effect_kind = std::move(effect_kind),
                                            .lane = std::move(lane),
                                            .status = "planned",
                                            .subject_type = std::move(subject_type),
                                            .subject_id = std::move(subject_id),
                                            .idempotency_key = "idem-1",
                                            .cache_key = std::nullopt,
                                            .job_id = std::string("job-1"),
                                            .budget_reservation_id = std::nullopt,
                                            .failure_class = std::nullopt,
                                            .payload = Json::object(),
                                            .metadata = {{"planner", "test"}},
                                            .attempt = 1},
        env_);
    auto reservation = BudgetReservationRecord::from_input(
        BudgetReservationInput{.estimate = {.max_cost_usd = 1.0, .max_rollouts = max_rollouts},
                               .run_id = "run-x",
                               .runtime_effect_id = effect.runtime_effect_id,
                               .status = "reserved"},
        env_);
    EXPECT_TRUE(workspace::record_runtime_effect(store, effect));
    EXPECT_TRUE(workspace::record_budget_reservation(store, reservation));
    auto job = jobs::OptimizerJob::make("job-1", "run-x", kind);
    job.payload = payload.get<JsonObject>();
    // Both ids are written after the payload is copied in, so values the caller put under these
    // two keys are overwritten. A test that wants a bad id must change the stored job afterwards.
    job.payload["runtime_effect_id"] = effect.runtime_effect_id;
    job.payload["budget_reservation_id"] = reservation.budget_reservation_id;
    if (retry_policy) job.retry_policy = *retry_policy;
    EXPECT_TRUE(store.record_optimizer_job(job));
    return {std::move(effect), std::move(reservation)};
  }

  // Needs an earlier open() that returned true, because both optionals are dereferenced unchecked.
  // Options such as `progress` are set by the test on the value returned, so another call starts
  // without them.
  GepaRuntimeExecutor executor() {
    return GepaRuntimeExecutor{.store = context_->workspace,
                               .request_cache = context_->request_cache,
                               .context = *context_,
                               .container_client = *client_,
                               .env = env_};
  }

  // Members are destroyed in reverse order, so the client and the context go before the
  // environment and the directory they were opened with. Keep this one first.
  test_support::TempDir dir_;
  FakeEnv env_;
  std::optional<GepaRunContext> context_;
  std::optional<ContainerClient> client_;
};

}  // namespace tavro_gepa::executor_test
