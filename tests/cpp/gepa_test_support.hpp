// Helpers shared by the engine's test folders.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tavro_gepa/run/step_resources.hpp"

namespace tavro_gepa::testing_support {

// Step resources whose container client points at a closed loopback port and whose program,
// objectives and rows are empty: for steps that must not reach a container.
inline GepaStepResources offline_step_resources(
    const tavro_optimizer_platform::Env& env, std::string rollout_task_id = "task-1") {
  auto client = tavro_optimizer_platform::ContainerClient::for_url("http://127.0.0.1:1", env);
  EXPECT_TRUE(client);
  return GepaStepResources{.container_client = std::move(*client),
                           .prompt_program = {},
                           .objective_set = {},
                           .train_rows = {},
                           .minibatch_rows = {},
                           .reflection_rows = {},
                           .heldout_rows = {},
                           .rollout_task_id = std::move(rollout_task_id)};
}

}  // namespace tavro_gepa::testing_support
