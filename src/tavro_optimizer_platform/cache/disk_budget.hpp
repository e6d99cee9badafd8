// The disk budget of a run measured: the bytes under one directory against the limits of its
// configuration section.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/disk_budget_config.hpp"

namespace tavro_optimizer_platform {

enum class DiskBudgetStatus { BelowSoft, SoftExceeded, HardExceeded };

struct DiskBudgetEvaluation {
  DiskBudgetStatus status = DiskBudgetStatus::BelowSoft;
  std::uint64_t used_bytes = 0;
  // The hard bytes when the hard limit is reached, else the soft bytes.
  std::uint64_t limit_bytes = 0;

  bool operator==(const DiskBudgetEvaluation&) const = default;
};

// A measurement is reused for this long; bytes noted in between are added to it.
inline constexpr std::chrono::seconds kDiskBudgetMeasureInterval{10};

// A cheaply copied handle to one budget: copies share the root, the configuration and the
// measurement cache, which is aged by the monotonic clock of the `Env` given to `make` (it must
// outlive every copy; `Env::process()` always does). Safe to use from several threads; the
// cache's lock is never held while the directory is walked, so two threads that find it stale
// may both measure (the later figure wins).
class DiskBudget {
 public:
  // Validates `config` (its `Config` error is returned) and measures `config.path`, or
  // `default_directory` when the section has none.
  static Result<DiskBudget> make(DiskBudgetConfig config,
                                 const std::filesystem::path& default_directory,
                                 const Env& env = Env::process());

  // The usage against the limits, from a fresh walk or from the figure cached less than
  // `kDiskBudgetMeasureInterval` ago. Does not look at `enabled`. A failed walk is its `Io`
  // error and leaves the cache as it was.
  Result<DiskBudgetEvaluation> evaluate() const;
  // Nothing when disabled or below the soft limit; otherwise `DiskBudgetExceeded` with the
  // limit kind "soft" (this is the soft rule), whose bytes are the soft bytes, or the hard
  // bytes once the hard limit is reached too.
  Result<void> require_below_soft() const;
  // Adds appended bytes to the cached figure (saturating) when the budget is enabled.
  void note_appended_bytes(std::uint64_t bytes) const;

  const std::filesystem::path& root() const;
  const DiskBudgetConfig& config() const;
  std::uint64_t soft_bytes() const;
  std::uint64_t hard_bytes() const;

 private:
  struct State;
  explicit DiskBudget(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Total length of the regular files under `root`. Symbolic links are never followed or
// counted (a symbolic root is followed); entries that vanish during the walk are skipped. A
// missing root is 0 bytes; any other failure is `Io` with the path at fault.
Result<std::uint64_t> directory_size_bytes(const std::filesystem::path& root);

}  // namespace tavro_optimizer_platform
