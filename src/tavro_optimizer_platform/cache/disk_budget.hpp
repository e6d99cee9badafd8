// The disk budget of a run measured: the bytes under one directory against the limits of its
// configuration section, walked when a run opens and then kept as a running total of what is
// written beneath it.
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
// figure. The figure of an enabled budget belongs to its root, named by its canonical path:
// every enabled budget of that root in the process reads and adds to the same one, so runs that
// share a root reach its limits together. It is walked at the first evaluation after a budget of
// the root is made (so a reopened run counts what is there, and so does every run beside it);
// from then on it is a running total of what is written beneath the root: the file layer's
// writes (whole-file replacements by their growth or shrink, appends, published files), the
// bytes noted as appended, the change in length of the files the budgets track (databases
// written by SQLite, not by the file layer), looked up again at each evaluation, and what
// `UnseenWrites` reports of a child process's writes. Nothing else written there is seen until
// a budget of the root is made again. A disabled budget has a figure of its own, walked at each
// evaluation. Safe to use from several threads; the figure's lock is never held while the
// directory is walked, and what is written meanwhile is added to the walk's figure, so a walk
// may count a write twice but never misses one. `Env` is kept for the callers' clock and must
// outlive every copy (`Env::process()` always does).
class DiskBudget {
 public:
  // Validates `config` (its `Config` error is returned) for `config.path`, or
  // `default_directory` when the section has none; nothing is measured yet, and the figure of
  // an enabled budget's root is walked again at its next evaluation.
  static Result<DiskBudget> make(DiskBudgetConfig config,
                                 const std::filesystem::path& default_directory,
                                 const Env& env = Env::process());

  // The usage against the limits: the root's figure, walked when a budget of the root was made
  // since the last walk, else the running total after looking up the tracked files' lengths.
  // Does not look at `enabled`. A failed walk is its `Io` error and leaves the figure unmeasured.
  Result<DiskBudgetEvaluation> evaluate() const;
  // Nothing when disabled or below the soft limit; otherwise `DiskBudgetExceeded` with the
  // limit kind "soft" (this is the soft rule), whose bytes are the soft bytes, or the hard
  // bytes once the hard limit is reached too.
  Result<void> require_below_soft() const;
  // Adds appended bytes to the figure (saturating) when the budget is enabled: for appends that
  // neither the file layer nor a tracked file counts.
  void note_appended_bytes(std::uint64_t bytes) const;
  // Files beneath the root written outside the file layer (a database and its log): each
  // evaluation adds the change of their lengths since the last one, from their lengths now.
  // The file layer's writes to them are left to this. Paths outside the root are ignored. Only
  // while enabled; they are tracked until the last copy of this budget goes, which counts their
  // last change.
  void track_files(std::span<const std::filesystem::path> paths) const;
  // How many times the figure of this budget's root has been walked.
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

// What a child process (an agent, a tool) writes beneath one directory while it runs, which the
// file layer does not see: `begin` walks the directory, `settle` walks it again and reports to
// the budgets holding it its change in size less what the file layer counted beneath it
// meanwhile. Both walk nothing when no enabled budget's root holds the directory. Meant for a
// directory of bounded size that one caller writes at a time (a proposer round's workspace).
class UnseenWrites {
 public:
  // Counts nothing.
  UnseenWrites();
  static Result<UnseenWrites> begin(const std::filesystem::path& dir);
  UnseenWrites(UnseenWrites&&) noexcept;
  UnseenWrites& operator=(UnseenWrites&&) noexcept;
  ~UnseenWrites();
  // Reports the growth once; a second call reports nothing. The walk's `Io` error, if any.
  Result<void> settle();

 private:
  struct Count;
  std::filesystem::path dir_;
  std::uint64_t before_ = 0;
  std::unique_ptr<Count> count_;
};

// Total length of the regular files under `root`. Symbolic links are never followed or
// counted (a symbolic root is followed); entries that vanish during the walk are skipped. A
// missing root is 0 bytes; any other failure is `Io` with the path at fault.
Result<std::uint64_t> directory_size_bytes(const std::filesystem::path& root);

}  // namespace tavro_optimizer_platform
