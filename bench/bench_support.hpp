// What the plain-main benchmarks share: a result that must hold, or the run stops with its
// error (a benchmark has no way to go on without its fixture).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tavro_optimizer_platform/base/error.hpp"

namespace bench {

template <typename T>
T must(tavro_optimizer_platform::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
    std::abort();
  }
  return std::move(*result);
}

inline void must(tavro_optimizer_platform::Result<void> result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
    std::abort();
  }
}

}  // namespace bench
