// The run's inputs from the task container: client, prompt program, declared objective set,
// the task rows of the four pools and the rollout task id, loaded into the run context once per
// context and handed to every step as `GepaStepResources`.
//
// Invariants:
//  1. A load that fails stores nothing into the context, so the next step tries the whole load
//     again; the snapshots and events written before the failure stay. The two task set
//     snapshots are written together or not at all.
//  2. Only the metadata read always reaches the container; the program, task info, task set and
//     tasks reads go through the request cache. A tasks answer that fails its check against the
//     request is never stored in the cache.
//  3. A load event is emitted only when the record it announces is new to the workspace (the
//     task-info event: while the run has no program snapshot), so reopening a run whose inputs
//     are already recorded adds no second set of load events.
//  4. The run moves to "ready" only from "initializing" or "restoring".
//  5. The cursor's program, objective set, non-empty row lists and rollout task id win over the
//     container's, on every call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/step_resources.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kDefaultTasksetId = "container_taskset";

// What `ensure_container_inputs` loads; stored field by field into the context.
struct GepaContainerInputs {
  std::optional<tavro_optimizer_platform::ManagedContainerProcess> managed_container;
  tavro_optimizer_platform::ContainerClient container_client;
  tavro_optimizer_platform::PromptProgram prompt_program;
  tavro_optimizer_platform::ObjectiveSetRecord objective_set;
  std::vector<Json> train_rows, minibatch_rows, reflection_rows, heldout_rows;
  std::string rollout_task_id;
};

// Loads the inputs when the context has no container client, lays the cursor over them and
// returns the step's copies (minibatch and reflection rows falling back to the train rows).
// Errors: the load's, a cursor program or objective set that does not decode (`Json`; what was
// laid before it stays), or the invariant "GEPA context missing ..." for a missing piece.
tavro_optimizer_platform::Result<GepaStepResources> ensure_step_resources(
    GepaRunContext& context, const GepaRunState& state,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The loading sequence: managed container, client, contract check and snapshot, program, task
// info, task set, the four pools, task set snapshots, objective set, the move to "ready". The
// first error is returned unchanged (a malformed answer as the reader's `Json` error prefixed
// with its route).
tavro_optimizer_platform::Result<GepaContainerInputs> ensure_container_inputs(
    GepaRunContext& context,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

using LiveRead = std::function<tavro_optimizer_platform::Result<Json>()>;

// One cached container read: a stored answer is returned without asking the container; a miss
// performs `live` and stores its answer. The cache's errors (a read-only miss among them) and
// the live read's are returned; nothing is stored on a failed read.
tavro_optimizer_platform::Result<Json> cached_call(tavro_optimizer_platform::RequestCache& cache,
                                                   std::string_view cache_namespace,
                                                   const Json& request, const LiveRead& live);

// The cached tasks read of one pool under "<namespace>:container.taskset_tasks"; the answer is
// checked against the request whether it came from the cache or the container.
tavro_optimizer_platform::Result<tavro_optimizer_platform::TasksetTasksResponse> load_rows(
    const tavro_optimizer_platform::ContainerClient& client,
    tavro_optimizer_platform::RequestCache& cache, std::string_view cache_namespace,
    std::string_view split, std::vector<std::string> task_ids, const Json& filters);

struct TasksetSnapshotInputs {
  std::string_view run_id;
  std::string_view taskset_id;
  std::string_view split;
  const std::vector<std::string>& task_ids;
  const Json& filters;
  const tavro_optimizer_platform::TasksetTasksResponse& tasks;
  const Json& taskset;
};

tavro_optimizer_platform::runtime_records::TasksetSnapshotRecord taskset_snapshot_record(
    const TasksetSnapshotInputs& input,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// Pool name ("pareto", "minibatch", "reflection", "heldout") to its configured ids, unchanged.
std::map<std::string, std::vector<std::string>> effective_gepa_task_pool_ids(
    const tavro_optimizer_platform::TavroOptimizerConfig& config);

// The program's metadata "task_id" when it is a string not blank after trimming (used
// untrimmed), else its program id.
std::string rollout_task_id(const tavro_optimizer_platform::PromptProgram& program);

// The row's identity, or "unknown".
std::string row_task_id(const Json& row);
// The row's identity, or the container error "task must be an object" / "task must include
// stable task_id".
tavro_optimizer_platform::Result<std::string> row_example_id(const Json& row);
tavro_optimizer_platform::Result<std::vector<std::string>> row_example_ids(
    std::span<const Json> rows);

}  // namespace tavro_gepa
