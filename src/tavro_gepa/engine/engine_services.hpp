// Engine layer `engine`, the top one: binds the seams of the layers below (driver, stage,
// pending-job and planning services) to the real functions; the service and the module use it
// through `tavro_gepa`.
//
// The engine's own services: every seam between the run driver, the generation loop, the stage
// finishers, rollout planning, the budget gate, the executor and finalization bound to the real
// functions, in one place. Tests script the seams; a run uses these.
#pragma once

#include "tavro_gepa/pipeline/pipeline_services.hpp"
#include "tavro_gepa/generation/phase_machine.hpp"
#include "tavro_gepa/runtime/pending_job_advance.hpp"
#include "tavro_gepa/runtime/rollout_budget.hpp"
#include "tavro_gepa/runtime/rollout_planning.hpp"
#include "tavro_gepa/stages/stage_services.hpp"

namespace tavro_gepa {

const GenerationServices& engine_generation_services();
const RolloutPlanningServices& engine_rollout_planning_services();
const BudgetDeferralServices& engine_budget_deferral_services();
const PendingJobServices& engine_pending_job_services();
const AsyncPipelineServices& engine_async_pipeline_services();

}  // namespace tavro_gepa
