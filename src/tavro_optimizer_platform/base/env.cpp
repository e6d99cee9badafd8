/*
 * Provides the process's surroundings in two forms behind one interface. The real one holds no
 * state and forwards to the standard library, the C environment and the system's random sources.
 * The fake one keeps its clocks, variables, directory and byte counter in members, and each of its
 * methods holds the same mutex while it touches them.
 */
#include "tavro_optimizer_platform/base/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <openssl/rand.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavro_optimizer_platform {

namespace {

class ProcessEnv final : public Env {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    std::this_thread::sleep_for(duration);
  }
  std::optional<std::string> get_env(std::string_view name) const override {
    // A `string_view` need not end in a null byte, which `getenv` requires, so the name is copied
    // first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  std::map<std::string, std::string> environment_snapshot() const override {
    std::map<std::string, std::string> out;
    // `environ` itself can be null, for instance after `clearenv`, so both the array and the entry
    // are checked.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      // Splits at the first `=`, so `A=b=c` gives `A` the value `b=c`. `emplace` keeps the first
      // entry when a name occurs twice.
      out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
  }
  Result<std::filesystem::path> current_dir() const override {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    // The directory's real path is unknown at this point, so the error names `.` instead.
    if (ec) return fail(OptimizerError::io(".", ec));
    return dir;
  }
  void random_bytes(std::span<std::uint8_t> out) const override {
    if (out.empty()) return;
    // RAND_bytes only fails when the kernel source is unusable; getentropy is the fallback.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
    for (std::size_t done = 0; done < out.size();) {
      // `getentropy` refuses more than 256 bytes per call, so 600 bytes are fetched as 256, 256
      // and 88. `done` moves on only after a success, so a failed chunk is asked for again.
      const std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
      if (getentropy(out.data() + done, chunk) == 0) done += chunk;
    }
  }
};

}  // namespace

const Env& Env::process() {
  // Constructed once, on the first call; the language makes that initialisation thread-safe.
  static const ProcessEnv env;
  return env;
}

// Both clocks start at fixed values, so times seen by a test do not depend on when it runs.
FakeEnv::FakeEnv()
    : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))),
      monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

Env::WallTime FakeEnv::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Env::MonotonicTime FakeEnv::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void FakeEnv::sleep_for(std::chrono::nanoseconds duration) const {
  std::lock_guard lock(mutex_);
  slept_ += duration;
  // The cast is needed where the system clock ticks more coarsely than a nanosecond; any remainder
  // is then dropped from the wall clock but kept in the other two totals.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  monotonic_ += duration;
}

std::optional<std::string> FakeEnv::get_env(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeEnv::environment_snapshot() const {
  std::lock_guard lock(mutex_);
  // Built from iterators because `variables_` uses a transparent comparator and is therefore a
  // different map type.
  return {variables_.begin(), variables_.end()};
}

Result<std::filesystem::path> FakeEnv::current_dir() const {
  std::lock_guard lock(mutex_);
  if (!current_dir_) {
    return fail(OptimizerError::io(".", std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return *current_dir_;
}

void FakeEnv::random_bytes(std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  // The counter carries on between calls and wraps from 255 to 0: two requests for three bytes
  // give 0, 1, 2 and then 3, 4, 5.
  for (auto& byte : out) byte = next_random_++;
}

// Leaves the monotonic clock alone, so a test can make wall time jump, even backwards, as a clock
// adjustment would.
void FakeEnv::set_wall(WallTime at) {
  std::lock_guard lock(mutex_);
  wall_ = at;
}

// Moves both clocks as `sleep_for` does, but does not add to `slept_`, so that total reflects only
// sleeps requested through the interface.
void FakeEnv::advance(std::chrono::nanoseconds duration) const {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  monotonic_ += duration;
}

void FakeEnv::set_env(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  variables_.insert_or_assign(std::move(name), std::move(value));
}

void FakeEnv::unset_env(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Finds first and erases by iterator, which avoids building a `std::string` for the key; an
  // unknown name is ignored.
  if (auto it = variables_.find(name); it != variables_.end()) variables_.erase(it);
}

void FakeEnv::set_current_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  current_dir_ = std::move(dir);
}

void FakeEnv::clear_current_dir() {
  std::lock_guard lock(mutex_);
  current_dir_.reset();
}

std::chrono::nanoseconds FakeEnv::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace tavro_optimizer_platform
