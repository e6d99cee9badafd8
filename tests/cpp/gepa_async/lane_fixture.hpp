// The start the lane tests share: a fresh run of the default configuration with its state,
// offline step resources, and pipeline services whose stubs record what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/pipeline/pipeline_services.hpp"
#include "gepa_test_support.hpp"
#include "test_support.hpp"

namespace tavro_gepa::testing_support {

class LaneTest : public ::testing::Test {
 protected:
  explicit LaneTest(std::string run_id) : run_id_(std::move(run_id)) {}

  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    auto run = open_run(tavro_optimizer_platform::TavroOptimizerConfig::defaults(), run_id_,
                        dir_.path(), env_);
    ASSERT_TRUE(run) << run.error().to_string();
    context_.emplace(std::move(run->context));
    state_ = std::move(run->state);
    resources_.emplace(offline_step_resources(env_));
    services_.stage = &stage_;
    services_.generation = &generation_;
  }

  std::size_t events_of(std::string_view type) const {
    std::size_t count = 0;
    for (const auto& record : context_->events.records()) count += record.event_type == type;
    return count;
  }

  std::string run_id_;
  test_support::TempDir dir_;
  tavro_optimizer_platform::FakeEnv env_;
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
  std::optional<GepaStepResources> resources_;
  StageServices stage_;
  GenerationServices generation_;
  AsyncPipelineServices services_;
  std::vector<std::string> calls;
};

}  // namespace tavro_gepa::testing_support
