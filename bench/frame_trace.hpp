// Which tables and indexes a run's steps write to the workspace's log, and which pages the log's
// copies write into the file (TAVRO_BENCH_FRAMES=1). The executable's pwrite64 hands every write
// here: a 24-byte write to "workspace.sqlite-wal" is a frame's header, which names the page the
// frame holds; a page-sized write to "workspace.sqlite" is the log copied into the file. Between
// steps the page numbers written since the last look are given the owners dbstat names for them
// (a read-only connection of this process, held for the run; it looks every few steps, so a page
// freed and taken by another table in between counts for the later owner). Include this header
// in one source of a benchmark only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace bench {

class FrameTrace {
 public:
  static FrameTrace& instance() {
    static FrameTrace trace;
    return trace;
  }

  // Called for every pwrite64 of the process, before it is made.
  void note_write(int fd, const void* buffer, std::size_t count, std::int64_t offset) {
    if (!enabled_) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0) return;
    const std::string_view path(target, static_cast<std::size_t>(length));
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::lock_guard lock(mutex_);
    auto& file = files_[file_kind(path)];
    file.first += 1;
    file.second += double(count);
    if (count != 24 && count != kPageSize) return;
    if (count == 24 && path.ends_with("/workspace.sqlite-wal")) {
      const std::uint32_t page = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                                 std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
      const bool commit = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
      pending_.push_back({page, step_, false, commit});
    } else if (count == kPageSize && path.ends_with("/workspace.sqlite")) {
      pending_.push_back({static_cast<std::uint32_t>(offset / kPageSize + 1), step_, true, false});
    }
  }

  // Between steps: `step` is the number of the step about to start (from 1).
  void between_steps(const std::filesystem::path& run_dir, std::uint64_t step) {
    if (!enabled_) return;
    {
      std::lock_guard lock(mutex_);
      step_ = step;
    }
    if (step % kLookEvery == 0) look(run_dir);
  }

  // After the run: the last step's writes (the run's end) and the figures, per rollout.
  void finish(const std::filesystem::path& run_dir, double rollouts) {
    if (!enabled_) return;
    look(run_dir);
    reader_.reset();
    const double n = std::max(1.0, rollouts);
    const std::uint64_t last = step_;
    // Quarters of the steps before the last one, then the last step (the run's end).
    auto part = [&](std::uint64_t step) -> int {
      if (step >= last) return 4;
      return static_cast<int>(std::min<std::uint64_t>(3, 4 * step / std::max<std::uint64_t>(1, last)));
    };
    std::map<std::string, Counts> by_owner;
    Counts total;
    for (const auto& [owner, steps] : counts_) {
      Counts& row = by_owner[owner];
      for (const auto& [step, c] : steps) {
        row.frames[part(step)] += c.first;
        row.copies += c.second;
        total.frames[part(step)] += c.first;
        total.copies += c.second;
      }
    }
    double commits[5] = {};
    for (const auto& [step, c] : commits_) commits[part(step)] += c;
    std::vector<std::pair<std::string, Counts>> rows(by_owner.begin(), by_owner.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.second.all() > b.second.all();
    });
    std::printf("  log frames per rollout by owner, in quarters of the steps (each scaled to the "
                "run's rollouts), the end's step, and the log's copies into the file\n");
    std::printf("    %-52s %7s %7s %7s %7s %7s %7s\n", "owner", "q1", "q2", "q3", "q4", "end",
                "copies");
    auto line = [&](const std::string& name, const Counts& c) {
      std::printf("    %-52s %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f\n", name.c_str(),
                  4.0 * c.frames[0] / n, 4.0 * c.frames[1] / n, 4.0 * c.frames[2] / n,
                  4.0 * c.frames[3] / n, c.frames[4] / n, c.copies / n);
    };
    for (const auto& [name, counts] : rows)
      if (counts.all() >= n / 5) line(name, counts);
    line("(all)", total);
    const double quarter = std::max(1.0, double(last - 1) / 4.0);
    std::printf("  write calls (pwrite64) per rollout by file:");
    for (const auto& [name, calls] : files_)
      std::printf(" %s %.1f (%.0f bytes);", name.c_str(), calls.first / n, calls.second / n);
    std::printf("\n");
    std::printf("    commits per step by quarter: %.2f %.2f %.2f %.2f; the end's step %.0f; "
                "steps %llu\n",
                commits[0] / quarter, commits[1] / quarter, commits[2] / quarter,
                commits[3] / quarter, commits[4], static_cast<unsigned long long>(last));
  }

 private:
  static constexpr std::size_t kPageSize = 4096;
  static constexpr std::uint64_t kLookEvery = 8;

  struct Write {
    std::uint32_t page;
    std::uint64_t step;
    bool copy;
    bool commit;
  };
  struct Counts {
    double frames[5] = {};
    double copies = 0;
    double all() const { return frames[0] + frames[1] + frames[2] + frames[3] + frames[4] + copies; }
  };

  // A file's name without the run's own directories and numbers.
  static std::string file_kind(std::string_view path) {
    std::string name(path.substr(path.rfind('/') + 1));
    if (name.starts_with("etilqs_")) return "(SQLite temporary file)";
    return name;
  }

  FrameTrace() : enabled_(std::getenv("TAVRO_BENCH_FRAMES") != nullptr) {}

  std::optional<std::filesystem::path> find_workspace(const std::filesystem::path& run_dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run_dir, ec))
      if (entry.path().filename() == "workspace.sqlite") return entry.path();
    return std::nullopt;
  }

  void look(const std::filesystem::path& run_dir) {
    std::vector<Write> writes;
    {
      std::lock_guard lock(mutex_);
      writes.swap(pending_);
    }
    if (writes.empty()) return;
    if (!reader_) {
      const auto path = find_workspace(run_dir);
      if (!path) return;
      tavro_optimizer_platform::SqliteOpenOptions options;
      options.mode = tavro_optimizer_platform::SqliteOpenMode::ReadOnly;
      auto opened = tavro_optimizer_platform::SqliteConnection::open(*path, options);
      if (!opened) return;
      reader_.emplace(std::move(*opened));
    }
    std::vector<std::string> owners;
    auto statement = reader_->prepare(
        "SELECT pageno, name || CASE WHEN pagetype = 'overflow' THEN ' (overflow)' ELSE '' END "
        "FROM dbstat");
    if (statement) {
      while (true) {
        auto row = statement->step();
        if (!row || !*row) break;
        const auto page = static_cast<std::size_t>(statement->column_int64(0).value_or(0));
        if (page >= owners.size()) owners.resize(page + 1);
        owners[page] = std::string(statement->column_text(1).value_or(""));
      }
    }
    for (const Write& write : writes) {
      const std::string& owner = write.page < owners.size() && !owners[write.page].empty()
                                     ? owners[write.page]
                                     : kFree;
      auto& c = counts_[owner][write.step];
      (write.copy ? c.second : c.first) += 1;
      if (write.commit) commits_[write.step] += 1;
    }
  }

  inline static const std::string kFree = "(free or gone)";
  const bool enabled_;
  std::mutex mutex_;
  std::uint64_t step_ = 0;
  std::vector<Write> pending_;
  // owner -> step -> (frames, copied pages)
  std::map<std::string, std::map<std::uint64_t, std::pair<double, double>>> counts_;
  std::map<std::uint64_t, double> commits_;
  std::map<std::string, std::pair<double, double>> files_;  // calls, bytes
  std::optional<tavro_optimizer_platform::SqliteConnection> reader_;
};

}  // namespace bench
