// The process's heap as a whole.
#pragma once

namespace tavro_optimizer_platform {

// Gives the pages the allocator holds free back to the system (glibc's `malloc_trim`; nothing
// elsewhere). For the end of a piece of work whose memory is gone (a run, a burst of
// connections), so that the process does not keep its high-water mark for what comes next.
void return_free_memory();

// Sets the allocator up for the engine, once a process and before its first run: glibc's fast
// bins off (`M_MXFAST` 0), unless GLIBC_TUNABLES names them. A run allocates and frees tree
// nodes and texts of every size; with fast bins, glibc consolidates them whenever a larger
// block is asked for (an eighth of the allocator's time on the road), and without them its
// per-thread cache and bins serve the same requests for about 3% less CPU a rollout, at the
// same peak memory. Nothing elsewhere.
void tune_allocator_for_runs();

}  // namespace tavro_optimizer_platform
