// Engine layer `finalize`, above `stages` and below the generation loop, which ends a run
// itself (a heldout phase skipped for limits): completion and terminalization of a run; uses
// `executor`, `run`, `scoring` and `state`.
//
// The engine step that ends a successful GEPA run (cursor phase "finalizing").
//
// Design note. Invariants of `finalize_completed_gepa_run`:
//  1. The cursor is persisted in phase "completed" only as the very last write; until then a
//     run that stops (crash, error) is still "finalizing" and the step can run again, every
//     write being an upsert, a whole-file rewrite or a de-duplicated append.
//  2. "result_manifest.json" is written whole (temporary file and rename) only after every
//     other result file and the terminal store rows; the registry's "finished" line follows
//     it, so no "finished" line names a run without a manifest.
//  3. Any failure of a write (a full disk, a file that cannot be written), before the manifest
//     or after it, is returned unchanged: nothing written is rolled back, the cursor stays in
//     "finalizing" and the next step finishes the run again.
//  4. A delivered candidate without a heldout reward fails the run; nothing of the result is
//     written then.
#pragma once

#include "tavro_gepa/finalize/terminalization.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/step_resources.hpp"

namespace tavro_gepa {

struct FinalizeOptions {
  TerminalWriterOptions terminal;
  // The generation loop's no-improvement stop check for this run (the stop reason reads it).
  bool no_improvement_reached = false;
};

// Completed: the terminal outcome with the run result ("GEPA run completed"). Delivered
// candidate without heldout evidence: the run is failed and the terminal outcome has no result.
// Errors of the failure writer and of the end's writes are returned, the run left finalizing.
Result<GepaAdvanceOutcome> finalize_completed_gepa_run(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       const GepaStepResources& resources,
                                                       const FinalizeOptions& options = {});

}  // namespace tavro_gepa
