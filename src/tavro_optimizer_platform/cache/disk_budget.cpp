#include "tavro_optimizer_platform/cache/disk_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform {

// --- DiskBudget -----------------------------------------------------------------------------

struct DiskBudget::State {
  std::filesystem::path root;
  DiskBudgetConfig config;
  std::uint64_t soft_bytes = 0;
  std::uint64_t hard_bytes = 0;
  const Env* env = nullptr;

  struct Tracked {
    std::filesystem::path path;
    std::string key;  // as the file layer's watch names it
    std::int64_t length = 0;
  };

  std::mutex mutex;
  bool measured = false;
  std::uint64_t used_bytes = 0;
  std::uint64_t walks = 0;
  std::vector<Tracked> tracked;

  // Applies a change to the figure, saturating at both ends. Under `mutex`.
  void add(std::int64_t delta);
  // Counts the file layer's writes beneath the root once measured; declared last, so it stops
  // before the rest of the state goes.
  std::unique_ptr<WrittenBytesWatch> watch;
};

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

DiskBudgetEvaluation classify(std::uint64_t used, std::uint64_t soft, std::uint64_t hard) {
  if (used >= hard) return {DiskBudgetStatus::HardExceeded, used, hard};
  if (used >= soft) return {DiskBudgetStatus::SoftExceeded, used, soft};
  return {DiskBudgetStatus::BelowSoft, used, soft};
}

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

// Closes the directory stream when the walk leaves it, on every path.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The length a walk counts for `path`: a regular file's, else 0.
std::int64_t counted_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace

void DiskBudget::State::add(std::int64_t delta) {
  if (delta >= 0) {
    used_bytes = saturating_add(used_bytes, static_cast<std::uint64_t>(delta));
  } else {
    const auto taken = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    used_bytes = used_bytes > taken ? used_bytes - taken : 0;
  }
}

Result<DiskBudget> DiskBudget::make(DiskBudgetConfig config,
                                    const std::filesystem::path& default_directory,
                                    const Env& env) {
  TAVRO_TRY_VOID(config.validate());
  auto state = std::make_shared<State>();
  state->root = config.path ? *config.path : default_directory;
  state->soft_bytes = gb_to_bytes(config.soft_limit_gb);
  state->hard_bytes = gb_to_bytes(config.hard_limit_gb);
  state->config = std::move(config);
  state->env = &env;
  if (state->config.enabled) {
    State* raw = state.get();
    state->watch = std::make_unique<WrittenBytesWatch>(
        state->root, [raw](const std::string& key, std::int64_t delta) {
          std::lock_guard lock(raw->mutex);
          // Before the walk, the walk counts it; a tracked file is looked up instead.
          if (!raw->measured) return;
          for (const State::Tracked& file : raw->tracked)
            if (file.key == key) return;
          raw->add(delta);
        });
  }
  return DiskBudget(std::move(state));
}

Result<DiskBudgetEvaluation> DiskBudget::evaluate() const {
  State& s = *state_;
  std::vector<std::filesystem::path> tracked;
  bool measured = false;
  {
    std::lock_guard lock(s.mutex);
    measured = s.measured;
    tracked.reserve(s.tracked.size());
    for (const State::Tracked& file : s.tracked) tracked.push_back(file.path);
  }
  std::optional<std::uint64_t> walked;
  if (!measured) walked = TAVRO_TRY(directory_size_bytes(s.root));
  std::vector<std::int64_t> lengths;
  lengths.reserve(tracked.size());
  for (const auto& path : tracked) lengths.push_back(counted_length(path));

  std::lock_guard lock(s.mutex);
  if (walked) {
    s.used_bytes = *walked;
    s.measured = true;
    ++s.walks;
  }
  // A file tracked since the lookup keeps the length it was given.
  for (std::size_t i = 0; i < lengths.size() && i < s.tracked.size(); ++i) {
    State::Tracked& file = s.tracked[i];
    if (!walked) s.add(lengths[i] - file.length);
    file.length = lengths[i];
  }
  return classify(s.used_bytes, s.soft_bytes, s.hard_bytes);
}

Result<void> DiskBudget::require_below_soft() const {
  if (!state_->config.enabled) return {};
  const DiskBudgetEvaluation e = TAVRO_TRY(evaluate());
  switch (e.status) {
    case DiskBudgetStatus::BelowSoft: return {};
    case DiskBudgetStatus::SoftExceeded:
      return fail(OptimizerError::DiskBudgetExceeded{state_->root, e.used_bytes, e.limit_bytes,
                                                     "soft"});
    case DiskBudgetStatus::HardExceeded:
      // Refused by the soft rule all the same; the limit shown is the one actually passed.
      return fail(OptimizerError::DiskBudgetExceeded{
          state_->root, e.used_bytes, std::max(state_->soft_bytes, state_->hard_bytes), "soft"});
  }
  return {};
}

void DiskBudget::note_appended_bytes(std::uint64_t bytes) const {
  if (!state_->config.enabled) return;
  std::lock_guard lock(state_->mutex);
  state_->used_bytes = saturating_add(state_->used_bytes, bytes);
}

void DiskBudget::track_files(std::span<const std::filesystem::path> paths) const {
  State& s = *state_;
  if (!s.watch) return;
  for (const auto& path : paths) {
    std::string key = WrittenBytesWatch::key_of(path);
    if (!s.watch->holds(key)) continue;
    const std::int64_t length = counted_length(path);
    std::lock_guard lock(s.mutex);
    const bool known = std::any_of(s.tracked.begin(), s.tracked.end(),
                                   [&](const State::Tracked& file) { return file.key == key; });
    if (!known) s.tracked.push_back({path, std::move(key), length});
  }
}

std::uint64_t DiskBudget::walks() const {
  std::lock_guard lock(state_->mutex);
  return state_->walks;
}

const std::filesystem::path& DiskBudget::root() const { return state_->root; }
const DiskBudgetConfig& DiskBudget::config() const { return state_->config; }
std::uint64_t DiskBudget::soft_bytes() const { return state_->soft_bytes; }
std::uint64_t DiskBudget::hard_bytes() const { return state_->hard_bytes; }

// Iterative, so depth costs heap, not stack; directories are opened by full path, so a tree
// too deep to name (or a bind-mount cycle) ends in an ENAMETOOLONG `Io` error, not a hang.
Result<std::uint64_t> directory_size_bytes(const std::filesystem::path& root) {
  struct stat root_info {};
  if (::stat(root.c_str(), &root_info) != 0) {
    if (is_absent(errno)) return 0;
    return fail(OptimizerError::io(root, last_errno()));
  }
  std::vector<std::filesystem::path> stack{root};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return fail(OptimizerError::io(dir, last_errno()));
    }
    const int dir_fd = ::dirfd(stream.get());
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno != 0) return fail(OptimizerError::io(dir, last_errno()));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(OptimizerError::io(dir / name, last_errno()));
      }
      if (S_ISDIR(info.st_mode)) stack.push_back(dir / name);
      else if (S_ISREG(info.st_mode))
        total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
    }
  }
  return total;
}

}  // namespace tavro_optimizer_platform
