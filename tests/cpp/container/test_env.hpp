// An Env for the container tests: the real clocks, variables the test sets (over the process's
// own), and sleeps that are recorded and, unless asked, not waited out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "../../fakes/fake_task_container_process.hpp"
#include "tavro_optimizer_platform/base/env.hpp"

namespace tavro_optimizer_platform::test_support {

// Shared by threads: the mutex guards the recorded sleeps and both variable tables, while clocks,
// random bytes and the current directory go straight to the process's Env.
class TestEnv final : public Env {
 public:
  explicit TestEnv(bool really_sleep = false) : really_sleep_(really_sleep) {}

  WallTime wall_now() const override { return Env::process().wall_now(); }
  MonotonicTime monotonic_now() const override { return Env::process().monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    {
      // The lock ends before the real sleep, so other threads can read variables or record sleeps
      // meanwhile.
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    if (really_sleep_) Env::process().sleep_for(duration);
  }
  std::optional<std::string> get_env(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    // A name the test unset hides the process's own variable; next comes the test's value, then
    // the process's.
    if (unset_.contains(std::string(name))) return std::nullopt;
    if (auto it = variables_.find(std::string(name)); it != variables_.end()) return it->second;
    return Env::process().get_env(name);
  }
  Result<std::filesystem::path> current_dir() const override {
    return Env::process().current_dir();
  }
  void random_bytes(std::span<std::uint8_t> out) const override {
    Env::process().random_bytes(out);
  }

  void set(std::string name, std::string value) {
    std::lock_guard lock(mutex_);
    // Setting a name undoes an earlier unset, which would otherwise win in get_env. The erase must
    // precede the move of the name.
    unset_.erase(name);
    variables_[std::move(name)] = std::move(value);
  }
  void unset(std::string name) {
    std::lock_guard lock(mutex_);
    variables_.erase(name);
    unset_.insert(std::move(name));
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  bool really_sleep_;
  // Mutable, like the sleep record, because the const overrides lock and write.
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  std::map<std::string, std::string> variables_;
  std::set<std::string> unset_;
};

inline const std::string kFakeScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_task_container.py";

inline std::unique_ptr<fakes::FakeTaskContainerProcess> start_fake(
    std::vector<std::string> args = {}) {
  auto fake = fakes::FakeTaskContainerProcess::start(kFakeScript, std::move(args));
  // The expectation only records the failure and the caller gets null, so callers check the
  // pointer before using it.
  EXPECT_TRUE(fake.has_value()) << fake.error();
  return fake ? std::move(*fake) : nullptr;
}

// One --fault argument value.
inline std::string fault(std::string_view route, std::string_view kind,
                         std::string_view more = "") {
  // Route "/rollout", kind "status" and more "\"status\": 503" give {"route": "/rollout", "kind":
  // "status", "status": 503}. Nothing is escaped, so more must already be valid JSON members.
  std::string text = "{\"route\": \"";
  text.append(route).append("\", \"kind\": \"").append(kind).append("\"");
  if (!more.empty()) text.append(", ").append(more);
  return text + "}";
}

}  // namespace tavro_optimizer_platform::test_support
