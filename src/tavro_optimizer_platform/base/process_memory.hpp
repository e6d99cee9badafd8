// The process's heap as a whole.
#pragma once

namespace tavro_optimizer_platform {

// Gives the pages the allocator holds free back to the system (glibc's `malloc_trim`; nothing
// elsewhere). For the end of a piece of work whose memory is gone (a run, a burst of
// connections), so that the process does not keep its high-water mark for what comes next.
void return_free_memory();

}  // namespace tavro_optimizer_platform
