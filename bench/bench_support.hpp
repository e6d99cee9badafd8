// What the plain-main benchmarks share: a result that must hold, or the run stops with its
// error (a benchmark has no way to go on without its fixture), and a fresh scratch directory.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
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

// A new directory "<name>_XXXXXX" under the temporary directory, made for this process alone; the
// benchmark stops when it cannot be made.
inline std::filesystem::path make_temp_dir(std::string_view name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

}  // namespace bench
