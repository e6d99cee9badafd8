// Shared by the executor tests: the fake task container, a fake clock (sleeps advance it
// instead of waiting), an opened run context and a container client for the fake.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../fakes/fake_task_container_process.hpp"
#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"
#include "test_support.hpp"

namespace tavro_gepa::executor_test {

using namespace tavro_optimizer_platform;
using fakes::FakeTaskContainerProcess;

inline std::string fake_script() {
  return std::string(TAVRO_SOURCE_DIR) + "/tests/fakes/fake_task_container.py";
}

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
  if (rollout_id) request["rollout_id"] = *rollout_id;
  return request;
}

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
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    env_.set_current_dir(dir_.path());
  }

  TavroOptimizerConfig base_config() {
    auto config = TavroOptimizerConfig::defaults();
    config.run.run_id = "run-x";
    config.run.output_dir = dir_.path() / "runs";
    config.gepa.rollout_submission_mode = "sync";
    return config;
  }

  // Opens the context (and a client of `fake`); false with a test failure when it cannot.
  bool open(const TavroOptimizerConfig& config, const FakeTaskContainerProcess* fake) {
    auto context = open_gepa_run_context(config, {}, env_);
    EXPECT_TRUE(context) << context.error().to_string();
    if (!context) return false;
    context_.emplace(std::move(*context));
    auto client = ContainerClient::for_url(fake ? fake->url() : "http://127.0.0.1:1", env_);
    EXPECT_TRUE(client) << client.error().to_string();
    if (!client) return false;
    client_.emplace(std::move(*client));
    return true;
  }

  GepaRuntimeExecutor executor() {
    return GepaRuntimeExecutor{.store = context_->workspace,
                               .request_cache = context_->request_cache,
                               .context = *context_,
                               .container_client = *client_,
                               .env = env_};
  }

  test_support::TempDir dir_;
  FakeEnv env_;
  std::optional<GepaRunContext> context_;
  std::optional<ContainerClient> client_;
};

}  // namespace tavro_gepa::executor_test
