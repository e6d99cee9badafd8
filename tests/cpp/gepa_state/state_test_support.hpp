// Helpers of the run-state tests: an event sink that records (and can refuse) events, and
// the async plans the controller tests start from.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tavro_gepa/state/pipeline_plan.hpp"
#include "tavro_optimizer_platform/run_state/run_transition.hpp"

namespace tavro_gepa::testing {

struct EmittedEvent {
  std::string type;
  std::string message;
  Json fields;
};

class RecordingEvents final : public tavro_optimizer_platform::RunEventEmitter {
 public:
  Result<void> emit(std::string_view event_type, std::string_view message,
                    Json fields) override {
    if (fail_from && events.size() >= *fail_from)
      return tavro_optimizer_platform::fail(
          tavro_optimizer_platform::OptimizerError::config("event feed refused"));
    events.push_back({std::string(event_type), std::string(message), std::move(fields)});
    return {};
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }

  std::vector<EmittedEvent> events;
  // Refuses every event once this many have been recorded.
  std::optional<std::size_t> fail_from;
};

inline GepaAsyncPipelinePlan async_plan() {
  auto plan = GepaAsyncPipelinePlan::from_config(
      GepaPipelineMode::AsyncPipelined, tavro_optimizer_platform::default_gepa_pipeline_config(),
      "async", std::nullopt);
  EXPECT_TRUE(plan);
  return *plan;
}

}  // namespace tavro_gepa::testing
