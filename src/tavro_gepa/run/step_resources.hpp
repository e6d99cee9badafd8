// What one engine step works with besides the run context and the run state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"
#include "tavro_gepa/run/shared_rows.hpp"

namespace tavro_gepa {

// Built at the start of a step and released when it ends, never kept between steps; read-only
// for everyone it is handed to. Every field is the step's own copy (the run context keeps
// its own), but the row lists, which share the context's rows; the container client's `Env`
// must outlive it. Rows are task objects exactly as the container returned them, in its order.
struct GepaStepResources {
  tavro_optimizer_platform::ContainerClient container_client;
  tavro_optimizer_platform::PromptProgram prompt_program;
  tavro_optimizer_platform::ObjectiveSetRecord objective_set;
  SharedRows train_rows;       // the pareto pool, train split
  SharedRows minibatch_rows;   // or the train rows
  SharedRows reflection_rows;  // or the train rows
  SharedRows heldout_rows;     // heldout split
  std::string rollout_task_id;
  // The run context's `rows_revision` the four lists were copied at, as `ensure_step_resources`
  // gives them: a save trusts it to tell that the lists are those it wrote last. 0 when they
  // were not copied from a context; a caller that changes a list sets it to 0.
  std::uint64_t rows_revision = 0;
};

}  // namespace tavro_gepa
