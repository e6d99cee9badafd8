#include "tavro_optimizer_platform/cache/disk_budget.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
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

std::string canonical_root_key(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(root, ec);
  return WrittenBytesWatch::key_of(ec ? root : canonical);
}

}  // namespace

namespace disk_budget_figures {

// The figure of one root, shared by the enabled budgets of that root in the process (or owned
// by one disabled budget, then without watches).
struct RootFigure {
  std::filesystem::path root;

  struct Tracked {
    std::filesystem::path path;
    std::int64_t length = 0;
    std::size_t owners = 0;  // the budgets that track it
  };

  std::mutex mutex;
  bool measured = false;
  // Counts the budgets made for the root: a walk started before the last one does not make
  // the figure measured.
  std::uint64_t openings = 0;
  // While walks run, the bytes written since the first of them began, added to their figure.
  std::size_t walkers = 0;
  std::uint64_t written_during_walk = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t walks = 0;
  // By the key the file layer's watch gives.
  std::map<std::string, Tracked> tracked;
  // The names the root was given (as its writers name it), each watched once: a write is
  // counted by the first name that holds it.
  std::vector<std::string> names;

  // Applies a change to the figure, saturating at both ends. Under `mutex`.
  void add(std::int64_t delta) {
    if (delta >= 0) {
      used_bytes = saturating_add(used_bytes, static_cast<std::uint64_t>(delta));
    } else {
      const auto taken = static_cast<std::uint64_t>(-(delta + 1)) + 1;
      used_bytes = used_bytes > taken ? used_bytes - taken : 0;
    }
  }
  // A write the file layer reports through the watch of `names[name]`.
  void on_written(std::size_t name, const std::string& key, std::int64_t delta) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < name; ++i)
      if (WrittenBytesWatch::key_holds(names[i], key)) return;
    if (tracked.contains(key)) return;  // looked up at each evaluation instead
    if (walkers != 0 && delta > 0) written_during_walk = saturating_add(written_during_walk, delta);
    // Before a walk, the walk counts it.
    if (measured) add(delta);
  }
  // Watches `name` for this figure, once. Not under `mutex`.
  void watch(const std::string& name) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      if (std::find(names.begin(), names.end(), name) != names.end()) return;
      index = names.size();
      names.push_back(name);
    }
    watches.push_back(std::make_unique<WrittenBytesWatch>(
        name, [this, index](const std::string& key, std::int64_t delta) {
          on_written(index, key, delta);
        }));
  }

  // Declared last, so they stop counting before the rest goes. Changed only under the lock of
  // the figures by root.
  std::vector<std::unique_ptr<WrittenBytesWatch>> watches;
};

}  // namespace disk_budget_figures

using disk_budget_figures::RootFigure;

namespace {

// The figures of the enabled budgets, by the canonical path of their root; an entry lives as
// long as a budget of its root does.
struct RootFigures {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<RootFigure>> by_root;
};

RootFigures& budget_root_figures() {
  static RootFigures* const figures = new RootFigures();  // outlives every budget
  return *figures;
}

std::shared_ptr<RootFigure> shared_root_figure(const std::filesystem::path& root) {
  RootFigures& figures = budget_root_figures();
  const std::string key = canonical_root_key(root);
  std::lock_guard lock(figures.mutex);
  std::erase_if(figures.by_root, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<RootFigure> figure = figures.by_root[key].lock();
  if (!figure) {
    figure = std::make_shared<RootFigure>();
    figure->root = root;
    figures.by_root[key] = figure;
  }
  // Writers name the root as the budget does or by its real path.
  figure->watch(WrittenBytesWatch::key_of(root));
  figure->watch(key);
  std::lock_guard figure_lock(figure->mutex);
  figure->measured = false;
  ++figure->openings;
  return figure;
}

}  // namespace

struct DiskBudget::State {
  std::filesystem::path root;
  DiskBudgetConfig config;
  std::uint64_t soft_bytes = 0;
  std::uint64_t hard_bytes = 0;
  const Env* env = nullptr;
  std::shared_ptr<RootFigure> figure;
  // The keys of the files this budget tracks in `figure`.
  std::mutex mutex;
  std::vector<std::string> tracked;

  ~State() {
    if (!figure || tracked.empty()) return;
    std::vector<std::pair<std::string, std::int64_t>> lengths;
    {
      std::lock_guard lock(figure->mutex);
      for (const std::string& key : tracked) {
        auto found = figure->tracked.find(key);
        if (found != figure->tracked.end() && found->second.owners == 1)
          lengths.emplace_back(key, 0);
      }
    }
    // Their last change is counted as the budget goes; the lookups are made outside the lock.
    for (auto& [key, length] : lengths) length = counted_length(key);
    std::lock_guard lock(figure->mutex);
    for (const std::string& key : tracked) {
      auto found = figure->tracked.find(key);
      if (found == figure->tracked.end()) continue;
      if (--found->second.owners != 0) continue;
      for (const auto& [last_key, length] : lengths)
        if (last_key == key && figure->measured) figure->add(length - found->second.length);
      figure->tracked.erase(found);
    }
  }
};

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
    state->figure = shared_root_figure(state->root);
  } else {
    state->figure = std::make_shared<RootFigure>();
    state->figure->root = state->root;
  }
  return DiskBudget(std::move(state));
}

Result<DiskBudgetEvaluation> DiskBudget::evaluate() const {
  State& s = *state_;
  RootFigure& f = *s.figure;
  const bool running = s.config.enabled;
  std::vector<std::pair<std::string, std::filesystem::path>> tracked;
  bool walk = !running;
  std::uint64_t openings = 0;
  {
    std::lock_guard lock(f.mutex);
    if (!f.measured) walk = true;
    if (walk && running) {
      openings = f.openings;
      if (f.walkers++ == 0) f.written_during_walk = 0;
    }
    tracked.reserve(f.tracked.size());
    for (const auto& [key, file] : f.tracked) tracked.emplace_back(key, file.path);
  }
  // Looked up before the walk: a database that grows meanwhile is counted twice, never missed.
  std::vector<std::int64_t> lengths;
  lengths.reserve(tracked.size());
  for (const auto& entry : tracked) lengths.push_back(counted_length(entry.second));
  std::optional<std::uint64_t> walked;
  if (walk) {
    auto size = directory_size_bytes(f.root);
    if (!size) {
      if (running) {
        std::lock_guard lock(f.mutex);
        --f.walkers;
      }
      return fail(std::move(size).error());
    }
    walked = *size;
  }
  if (!running) return classify(*walked, s.soft_bytes, s.hard_bytes);

  std::lock_guard lock(f.mutex);
  if (walked) {
    f.used_bytes = saturating_add(*walked, f.written_during_walk);
    --f.walkers;
    if (f.openings == openings) f.measured = true;
    ++f.walks;
  }
  for (std::size_t i = 0; i < tracked.size(); ++i) {
    auto found = f.tracked.find(tracked[i].first);
    if (found == f.tracked.end()) continue;  // untracked since
    if (!walked) f.add(lengths[i] - found->second.length);
    found->second.length = lengths[i];
  }
  return classify(f.used_bytes, s.soft_bytes, s.hard_bytes);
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
  RootFigure& f = *state_->figure;
  std::lock_guard lock(f.mutex);
  if (f.walkers != 0) f.written_during_walk = saturating_add(f.written_during_walk, bytes);
  f.used_bytes = saturating_add(f.used_bytes, bytes);
}

void DiskBudget::track_files(std::span<const std::filesystem::path> paths) const {
  State& s = *state_;
  if (!s.config.enabled) return;
  const std::string root = WrittenBytesWatch::key_of(s.root);
  for (const auto& path : paths) {
    std::string key = WrittenBytesWatch::key_of(path);
    if (!WrittenBytesWatch::key_holds(root, key)) continue;
    std::lock_guard own(s.mutex);
    if (std::find(s.tracked.begin(), s.tracked.end(), key) != s.tracked.end()) continue;
    const std::int64_t length = counted_length(path);
    std::lock_guard lock(s.figure->mutex);
    auto [file, added] = s.figure->tracked.try_emplace(key, RootFigure::Tracked{path, length, 0});
    ++file->second.owners;
    s.tracked.push_back(std::move(key));
  }
}

std::uint64_t DiskBudget::walks() const {
  std::lock_guard lock(state_->figure->mutex);
  return state_->figure->walks;
}

const std::filesystem::path& DiskBudget::root() const { return state_->root; }
const DiskBudgetConfig& DiskBudget::config() const { return state_->config; }
std::uint64_t DiskBudget::soft_bytes() const { return state_->soft_bytes; }
std::uint64_t DiskBudget::hard_bytes() const { return state_->hard_bytes; }

// --- UnseenWrites ---------------------------------------------------------------------------

struct UnseenWrites::Count {
  std::atomic<std::int64_t> counted{0};
  WrittenBytesWatch watch;
  explicit Count(const std::filesystem::path& dir)
      : watch(dir, [this](const std::string&, std::int64_t delta) {
          counted.fetch_add(delta, std::memory_order_relaxed);
        }) {}
};

Result<UnseenWrites> UnseenWrites::begin(const std::filesystem::path& dir) {
  UnseenWrites writes;
  if (!is_watched(dir)) return writes;
  writes.dir_ = dir;
  writes.count_ = std::make_unique<Count>(dir);
  writes.before_ = TAVRO_TRY(directory_size_bytes(dir));
  return writes;
}

UnseenWrites::UnseenWrites() = default;
UnseenWrites::UnseenWrites(UnseenWrites&&) noexcept = default;
UnseenWrites& UnseenWrites::operator=(UnseenWrites&&) noexcept = default;
UnseenWrites::~UnseenWrites() = default;

Result<void> UnseenWrites::settle() {
  if (!count_) return {};
  const std::uint64_t after = TAVRO_TRY(directory_size_bytes(dir_));
  const std::int64_t counted = count_->counted.load(std::memory_order_relaxed);
  count_.reset();
  const std::int64_t unseen =
      static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before_) - counted;
  count_written_bytes(dir_, unseen);
  return {};
}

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
