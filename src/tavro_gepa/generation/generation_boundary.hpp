// The end of a generation: the run returns to "ready", the frontier is reported, the
// "generation_boundary" checkpoint is written and the generation counter advances.
//
// The checkpoint carries the generation that ends; the persisted cursor the next one. The
// counter advances only after the checkpoint was written; the pending-job fields are untouched.
#pragma once

#include "tavro_gepa/generation/phase_machine.hpp"

namespace tavro_gepa {

// Closes the generation and persists "generation_start" ("completed").
Result<GepaAdvanceOutcome> complete_generation_boundary(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        const GepaStepResources& resources);

}  // namespace tavro_gepa
