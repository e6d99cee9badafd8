#include "tavro_optimizer_platform/base/process_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavro_optimizer_platform {

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tavro_optimizer_platform
