// The heldout phase: after the last generation, a budgeted set of candidates is evaluated on
// the heldout split as one group, the heldout-best candidate is chosen, and the run moves to
// finalizing; a run whose budget cannot pay for the heldout evaluation fails instead of
// completing with a candidate evaluated on training rows only.
//
// Design note
//  1. The heldout list is computed afresh at every step from the registry; only
//     `heldout_candidate_index` (raised by the heldout finisher) and the running evaluation are
//     carried in the cursor, so a restarted run resumes on the road it was on.
//  2. The budget is checked once, when the evaluation starts (heldout index 0); a breach, an
//     empty budgeted list or too small a capacity ends the run failed with the
//     "gepa_terminal_heldout_required.v1" details.
//  3. Every road persists once (start and endings) or hands over to the planner, the finisher
//     or the terminal writer, which persist themselves; an error persists nothing.
// Transitions: run "rollout_running" at the start, "evaluating" at the ending; cursor phase
// "heldout" (start), "finalizing" (endings), "failed" (budget).
#pragma once

#include "tavro_gepa/generation/phase_machine.hpp"
#include "tavro_gepa/stages/stage_services.hpp"

namespace tavro_gepa {

// The step of phase "heldout". `services` gives the planner, the finisher and the breach check;
// `stage` the run move, the stop check and the evaluation constructors. The capacity is the
// budget gate's `remaining_heldout_rollout_capacity`.
Result<GepaAdvanceOutcome> advance_heldout(GepaRunContext& context, GepaRunState& state,
                                           const GepaStepResources& resources,
                                           const GenerationServices& services,
                                           const StageServices& stage);

}  // namespace tavro_gepa
