// Counts the syncs a benchmark's run makes and the wall time it waits on them. The definitions
// below take the place of libc's fsync, fdatasync and syncfs for the whole executable, SQLite
// included, so include this header in one source of a benchmark only.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bench {

inline std::atomic<std::uint64_t> g_syncs{0};
inline std::atomic<std::uint64_t> g_sync_nanoseconds{0};

// libc's definition of `name`, behind the executable's own.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

inline int counted_sync(int (*sync)(int), int fd) {
  const auto start = std::chrono::steady_clock::now();
  const int result = sync(fd);
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  g_sync_nanoseconds.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count(),
      std::memory_order_relaxed);
  return result;
}

}  // namespace bench

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto next = bench::real<int (*)(int)>("fsync");
  return bench::counted_sync(next, fd);
}
extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto next = bench::real<int (*)(int)>("fdatasync");
  return bench::counted_sync(next, fd);
}
extern "C" __attribute__((visibility("default"))) int syncfs(int fd) {
  static const auto next = bench::real<int (*)(int)>("syncfs");
  return bench::counted_sync(next, fd);
}
