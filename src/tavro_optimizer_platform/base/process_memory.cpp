/*
 * Wraps two glibc heap calls that compile to empty functions under any other C library, so callers
 * need no platform checks.
 */
#include "tavro_optimizer_platform/base/process_memory.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavro_optimizer_platform {

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void tune_allocator_for_runs() {
#if defined(__GLIBC__)
  static std::once_flag once;
  // Concurrent first callers wait here until the setting is made.
  std::call_once(once, [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::string_view(tunables).find("mxfast") != std::string_view::npos)
      return;
    ::mallopt(M_MXFAST, 0);
  });
#endif
}

}  // namespace tavro_optimizer_platform
