/*
 * Reads pages of an optimizer event log while checking each part of it as few times as possible.
 * `read_optimizer_log_page` picks a cached or an empty index, drops it if the file no longer fits
 * it, and lets `page_from` check the new bytes before it collects events from the checked prefix.
 * The cache's mutex covers only the lookup of an entry; the entry's own mutex is held for the
 * whole read, so the index and the file identity change under one poll at a time.
 */
#include "tavro_gepa_service/read_api/optimizer_log_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::Json;
using platform::OptimizerError;
using platform::Result;

// `mutex` guards `identity` and `index`. `last_used` is read and written under the cache's mutex
// instead, because eviction compares it across entries.
struct OptimizerLogCache::Entry {
  std::mutex mutex;
  std::uint64_t last_used = 0;
  std::optional<std::pair<dev_t, ino_t>> identity;
  OptimizerLogIndex index;
};

// Returns shared ownership, so an entry evicted while a poll still uses it lives until that poll
// ends; the next request for the same log then starts with an empty index.
std::shared_ptr<OptimizerLogCache::Entry> OptimizerLogCache::entry(const fs::path& path,
                                                                   std::string_view run_id) {
  std::string key = path.string();
  // A path cannot hold a NUL byte, so path "a" with run "bc" and path "ab" with run "c" get
  // different keys.
  key.push_back('\0');
  key.append(run_id);
  const std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second->last_used < oldest->second->last_used) oldest = it;
      entries_.erase(oldest);
    }
    found = entries_.emplace(std::move(key), std::make_shared<Entry>()).first;
  }
  // A counter and not a time: each lookup gets a higher number, so two entries never tie for the
  // oldest.
  found->second->last_used = ++clock_;
  return found->second;
}

namespace {

constexpr std::size_t kChunk = 1 << 20;

// Up to `count` bytes at `offset`; fewer only at the end of the file.
Result<std::string> read_at(int fd, const fs::path& path, std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  std::size_t have = 0;
  // One `pread` may return less than asked, so the loop goes on until the count is reached or a
  // read of 0 bytes marks the end of the file.
  while (have < count) {
    const ssize_t got =
        ::pread(fd, out.data() + have, count - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::fail(OptimizerError::io(path, {errno, std::generic_category()}));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return out;
}

struct Reading {
  int fd;
  const fs::path& path;
  std::string_view label;
  std::string_view run_id;
};

// Checks everything after the checked prefix; returns the bytes after the last line end.
Result<std::string> check_new_bytes(const Reading& at, OptimizerLogIndex& index) {
  // `pending` holds the bytes read but not yet checked. With the checked end at 100 and 50 bytes
  // read, an `extend` that moves the end to 130 leaves 20 bytes here, and the next read starts at
  // 150.
  std::string pending;
  while (true) {
    const std::uint64_t from = index.checked_end() + pending.size();
    std::string chunk = TAVRO_TRY(read_at(at.fd, at.path, from, kChunk));
    if (chunk.empty()) return pending;
    pending += chunk;
    const std::uint64_t before = index.checked_end();
    TAVRO_TRY_VOID(index.extend(pending, at.label, at.run_id));
    pending.erase(0, index.checked_end() - before);
  }
}

// The page's events of the checked prefix from `index.page_start(after)` on; false when a
// checked line no longer parses.
Result<bool> collect_checked(const Reading& at, const OptimizerLogIndex& index, std::uint64_t after,
                             std::uint64_t limit, OptimizerLogPage& page) {
  std::uint64_t offset = index.page_start(after);
  std::string pending;
  while (offset < index.checked_end() && page.events.size() < limit) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, index.checked_end() - offset));
    std::string chunk = TAVRO_TRY(read_at(at.fd, at.path, offset, count));
    // The range was inside the checked prefix, so a short read means the file shrank since; false
    // makes the caller start over.
    if (chunk.size() < count) return false;
    offset += chunk.size();
    pending += chunk;
    std::size_t whole = pending.size();
    // A chunk may cut a line, so only the bytes up to the last line end are handed on and the rest
    // waits for the next chunk. A line longer than a chunk keeps growing in `pending`. The last
    // chunk ends at the checked end and needs no such cut.
    if (offset < index.checked_end()) {
      const std::size_t end = pending.rfind('\n');
      if (end == std::string::npos) continue;
      whole = end + 1;
    }
    if (!collect_page_events(std::string_view(pending).substr(0, whole), after, limit, page))
      return false;
    pending.erase(0, whole);
  }
  return true;
}

// Whether the file still holds the index's last checked line where the index left it.
Result<bool> prefix_unchanged(const Reading& at, const OptimizerLogIndex& index) {
  const std::string& last = index.last_line();
  // With nothing checked yet there is nothing to compare. Otherwise the line just before the
  // checked end stands for the whole prefix, which keeps the test cheap on a long log.
  if (last.empty()) return true;
  const std::string now =
      TAVRO_TRY(read_at(at.fd, at.path, index.checked_end() - last.size(), last.size()));
  return now == last;
}

Result<std::optional<OptimizerLogPage>> page_from(const Reading& at, OptimizerLogIndex& index,
                                                  std::uint64_t after, std::uint64_t limit) {
  // Must come before the collecting, which reads no further than the checked end; the other way
  // round, newly appended lines would be missing from the page.
  const std::string tail_bytes = TAVRO_TRY(check_new_bytes(at, index));
  const auto tail = TAVRO_TRY(index.check_tail(tail_bytes, at.label, at.run_id));
  OptimizerLogPage page{Json::array(), after};
  if (!TAVRO_TRY(collect_checked(at, index, after, limit, page)))
    return std::optional<OptimizerLogPage>();
  // The unfinished line follows all checked ones, so it is added only if they left room. It goes
  // into the page but not into the checked prefix, and the next poll reads it again.
  if (tail && page.events.size() < limit) {
    const std::uint64_t sequence = tail->at("sequence_number").get<std::uint64_t>();
    if (sequence > after) {
      page.next_sequence = sequence;
      page.events.push_back(*tail);
    }
  }
  return std::optional<OptimizerLogPage>(std::move(page));
}

}  // namespace

Result<OptimizerLogPage> read_optimizer_log_page(const fs::path& path, std::string_view label,
                                                 std::string_view run_id, std::uint64_t after,
                                                 std::uint64_t limit, OptimizerLogCache* cache) {
  std::shared_ptr<OptimizerLogCache::Entry> entry;
  // Declared after `entry` so that it is destroyed first: the mutex is released before the last
  // reference to an evicted entry can go.
  std::unique_lock<std::mutex> lock;
  OptimizerLogIndex fresh;
  OptimizerLogIndex* index = &fresh;
  if (cache != nullptr) {
    entry = cache->entry(path, run_id);
    lock = std::unique_lock(entry->mutex);
    index = &entry->index;
  }

  auto opened = platform::open_file(path, platform::OpenMode::Read);
  if (!opened) {
    if (platform::is_not_found(opened.error())) {
      *index = {};
      return OptimizerLogPage{Json::array(), after};
    }
    return platform::fail(std::move(opened.error()));
  }
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0)
    return platform::fail(OptimizerError::io(path, {errno, std::generic_category()}));
  const Reading at{opened->get(), path, label, run_id};
  const std::pair<dev_t, ino_t> identity{info.st_dev, info.st_ino};
  // The size is tested before the prefix is read, so that read stays within the file's size. An
  // index checked up to 800 is dropped when the file has only 500 bytes. A new entry has no
  // identity and also lands here, where resetting its empty index changes nothing.
  if (entry && (entry->identity != identity ||
                static_cast<std::uint64_t>(info.st_size) < index->checked_end() ||
                !TAVRO_TRY(prefix_unchanged(at, *index))))
    *index = {};
  if (entry) entry->identity = identity;

  if (auto page = TAVRO_TRY(page_from(at, *index, after, limit))) return std::move(*page);
  // A checked line changed under the reader: check the log again from its start.
  *index = {};
  // The second try starts from an empty index. If the file changes under this one too, the caller
  // gets an I/O error and the loop does not go on without end.
  if (auto page = TAVRO_TRY(page_from(at, *index, after, limit))) return std::move(*page);
  return platform::fail(OptimizerError::io(path, std::make_error_code(std::errc::io_error)));
}

}  // namespace tavro_gepa_service
