// One engine step of a run in the pipelined modes ("async_pipelined", "quorvane"): the terminal,
// cancellation and pause answers, work left behind by a previous process, the cursor's pending
// job outside the lanes, the serial driver's steps (initialization, the end of the run), and
// otherwise the lanes: fold one unit of finished work, else start one lane transition and fill
// the rollout lane up to its limit.
//
// Design note
//  1. Between steps an evaluation lives only in its candidate partial. A step that finds an
//     evaluation in the run state (a process died between an inner persist and the lane's own)
//     parks it again, unless a lease or queued item already carries its partial; partials that
//     nothing references any longer are dropped. A run therefore never waits on work that no
//     lane holds.
//  2. A lane job that a dead process left held by the in-step executor goes back to the queue
//     and runs again; one held by another worker is taken back once its lease expired. Only a
//     job still held by a live worker ends the run.
//  3. The serial driver starts and ends the heldout phase; the heldout group in between is
//     parked on the rollout lane like any other evaluation, so its rows go out as many at once
//     as the lane holds, and neither a proposer nor a candidate starts beside it.
#pragma once

#include "tavro_gepa/pipeline/pipeline_services.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

Result<GepaAdvanceOutcome> advance_gepa_async_pipeline_once(
    GepaRunContext& context, GepaRunState& state, bool from_service_tick,
    const GepaExecutionOptions& options, const GepaAsyncPipelinePlan& plan,
    const AsyncPipelineServices& services);

}  // namespace tavro_gepa
