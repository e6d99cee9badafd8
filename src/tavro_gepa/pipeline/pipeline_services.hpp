// What the async pipeline calls of the engine around it: the serial phase machine and its
// neighbours, the pending-job handling and the terminal writers. The engine wires its own
// (engine/engine_services.cpp); tests may script any member. Every member must be set.
#pragma once

#include <functional>
#include <string_view>

#include "tavro_gepa/generation/phase_machine.hpp"
#include "tavro_gepa/runtime/pending_job_advance.hpp"
#include "tavro_gepa/stages/stage_services.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

struct GepaExecutionOptions;

// The staleness reviewer's inputs as the pipeline builds them; the answer is the reviewer's
// response object.
struct StalenessReviewRequest {
  const CandidateRecord* current_best = nullptr;
  std::vector<CandidateRecord> stale_candidates;
  Json item;
  Json pool_summary;
  std::filesystem::path workspace_dir;
  const tavro_optimizer_platform::PromptProgram* program = nullptr;
};

struct AsyncPipelineServices {
  // Rollout planning, finishing, the serial proposer-waiting step, proposer jobs and budgets.
  const GenerationServices* generation = nullptr;
  // Phase moves and evaluation constructors.
  const StageServices* stage = nullptr;
  // Inline execution and consumption of runtime jobs.
  const PendingJobServices* pending_job = nullptr;
  std::function<Result<GepaStepResources>(GepaRunContext&, const GepaRunState&)>
      ensure_step_resources;
  // One step of the serial driver (initialization and the end of the run).
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaExecutionOptions&)>
      serial_step;
  // Ends the run with `error` (outstanding work settled) under `message`.
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const tavro_optimizer_platform::OptimizerError&,
                                           std::string_view message)>
      terminalize_aborted;
  // One review turn of the staleness reviewer agent.
  std::function<Result<Json>(GepaRunContext&, const StalenessReviewRequest&)> review_stale_item;
};

}  // namespace tavro_gepa
