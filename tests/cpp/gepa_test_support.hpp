// Helpers shared by the engine's test folders.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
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

struct OpenedRun {
  GepaRunContext context;
  GepaRunState state;
};

// Opens the run `run_id` of `config` under `dir` and restores its state: how the engine's step
// tests start.
inline tavro_optimizer_platform::Result<OpenedRun> open_run(
    tavro_optimizer_platform::TavroOptimizerConfig config, std::string run_id,
    const std::filesystem::path& dir, const tavro_optimizer_platform::Env& env) {
  config.run.run_id = std::move(run_id);
  config.run.output_dir = dir / "runs";
  auto context = TAVRO_TRY(open_gepa_run_context(config, {}, env));
  auto state = TAVRO_TRY(restore_gepa_run_state(context));
  return OpenedRun{std::move(context), std::move(state)};
}

}  // namespace tavro_gepa::testing_support
