// The process's surroundings as one interface: wall and monotonic clocks, sleeping,
// environment variables, the working directory and random bytes. Code takes an `Env&` (or
// uses `Env::process()`), so tests substitute `FakeEnv` and control every one of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_optimizer_platform {

// Every method is safe to call from several threads at once.
class Env {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Env() = default;

  virtual WallTime wall_now() const = 0;
  virtual MonotonicTime monotonic_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
  // The variable's value; none when it is not set (an empty value is a value).
  virtual std::optional<std::string> get_env(std::string_view name) const = 0;
  // Every variable, by name. The process's skips entries without "=" (none in practice); the
  // default, for stand-ins that only answer `get_env`, is empty.
  virtual std::map<std::string, std::string> environment_snapshot() const { return {}; }
  virtual Result<std::filesystem::path> current_dir() const = 0;
  // Fills `out` from the system's cryptographic source.
  virtual void random_bytes(std::span<std::uint8_t> out) const = 0;

  // The real process: system clocks, getenv, getcwd, the kernel's random source. Lives for the
  // whole program.
  static const Env& process();
};

// A controllable stand-in for tests: time moves only when a test (or `sleep_for`) moves it,
// variables and the working directory are what the test set, and random bytes count up from a
// seed so runs repeat.
class FakeEnv final : public Env {
 public:
  FakeEnv();

  WallTime wall_now() const override;
  MonotonicTime monotonic_now() const override;
  // Advances both clocks instead of waiting.
  void sleep_for(std::chrono::nanoseconds duration) const override;
  std::optional<std::string> get_env(std::string_view name) const override;
  std::map<std::string, std::string> environment_snapshot() const override;
  Result<std::filesystem::path> current_dir() const override;
  void random_bytes(std::span<std::uint8_t> out) const override;

  void set_wall(WallTime at);
  void advance(std::chrono::nanoseconds duration) const;
  void set_env(std::string name, std::string value);
  void unset_env(std::string_view name);
  void set_current_dir(std::filesystem::path dir);
  // From now on `current_dir` fails as it does when the working directory was removed.
  void clear_current_dir();
  // The sum of every `sleep_for` so far.
  std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mutex_;
  mutable WallTime wall_;
  mutable MonotonicTime monotonic_;
  mutable std::chrono::nanoseconds slept_{0};
  mutable std::uint8_t next_random_ = 0;
  std::map<std::string, std::string, std::less<>> variables_;
  std::optional<std::filesystem::path> current_dir_ = "/";
};

}  // namespace tavro_optimizer_platform
