// The workers' wake-up signal: handlers that may have made work runnable poke it, idle workers
// wait on it with a time-out. Nothing is remembered for a worker that is not waiting; the
// workers' time-outs cover that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavro_gepa_service {

// One per service, shared by reference among the runtime copies and the workers. Safe from
// any thread.
class ServiceSchedulerSignal {
 public:
  // Counts the notification (saturating) and wakes every waiting thread.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      if (counter_ != UINT64_MAX) ++counter_;
    }
    wake_.notify_all();
  }
  // Waits once, at most `timeout`; a notification, the time-out or a spurious wake-up ends it.
  void wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout);
  }
  std::uint64_t notifications() const {
    std::lock_guard lock(mutex_);
    return counter_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t counter_ = 0;
};

}  // namespace tavro_gepa_service
