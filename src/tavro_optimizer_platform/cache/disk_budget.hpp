// The disk budget of a run measured: the bytes under one directory against the limits of its
// configuration section, walked once and then kept as a running total of what the run writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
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

// A cheaply copied handle to one budget: copies share the root, the configuration and the
// figure. The directory is walked once, at the first evaluation (so a reopened run counts what
// is there); from then on the figure is a running total of what is written beneath the root:
// the file layer's writes (whole-file replacements by their growth or shrink, appends, published
// files, while an enabled budget lives), the bytes its users note as appended, and the change in
// length of the files it is told to track (databases written by SQLite, not by the file layer),
// looked up again at each evaluation. Nothing else written there is seen until a new budget is
// made. Safe to use from several threads; the figure's lock is never held while the directory is
// walked, so two threads that find it unmeasured may both walk (the later figure wins). `Env` is
// kept for the callers' clock and must outlive every copy (`Env::process()` always does).
class DiskBudget {
 public:
  // Validates `config` (its `Config` error is returned) for `config.path`, or
  // `default_directory` when the section has none; nothing is measured yet.
  static Result<DiskBudget> make(DiskBudgetConfig config,
                                 const std::filesystem::path& default_directory,
                                 const Env& env = Env::process());

  // The usage against the limits: the first call walks the root, later ones use the running
  // total, after looking up the tracked files' lengths. Does not look at `enabled`. A failed
  // walk is its `Io` error and leaves the figure unmeasured.
  Result<DiskBudgetEvaluation> evaluate() const;
  // Nothing when disabled or below the soft limit; otherwise `DiskBudgetExceeded` with the
  // limit kind "soft" (this is the soft rule), whose bytes are the soft bytes, or the hard
  // bytes once the hard limit is reached too.
  Result<void> require_below_soft() const;
  // Adds appended bytes to the figure (saturating) when the budget is enabled: for appends that
  // neither the file layer nor a tracked file counts.
  void note_appended_bytes(std::uint64_t bytes) const;
  // Files beneath the root written outside the file layer (a database and its log): each
  // evaluation adds the change of their lengths since the last one, from the lengths at the
  // walk (or now, when the walk is done already). The file layer's writes to them are left to
  // this. Paths outside the root are ignored. Only while enabled.
  void track_files(std::span<const std::filesystem::path> paths) const;
  // How many times this budget has walked its root.
  std::uint64_t walks() const;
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
