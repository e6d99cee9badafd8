// The optimizer event logs as the service reads them from disk. With a cache, what was checked
// of a log by one poll is kept for the next: a poll checks only the bytes appended since, and
// reads its page from the anchor nearest its cursor, so polling near the end of a long log
// costs about one page. The logs are append-only; one that shrank, was replaced, or whose last
// checked line changed is checked again from its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tavro_gepa_service/read_api/optimizer_log_page.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa_service {

// The checked prefixes of the most recently polled logs. Safe from several threads; polls of
// one log take turns, polls of different logs do not wait for each other.
class OptimizerLogCache {
 public:
  explicit OptimizerLogCache(std::size_t capacity = 64) : capacity_(capacity) {}

  struct Entry;
  // The entry of a log read for `run_id`, made when missing (the least recently used one is
  // dropped beyond the capacity).
  std::shared_ptr<Entry> entry(const std::filesystem::path& path, std::string_view run_id);

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::uint64_t clock_ = 0;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

// One page of the log at `path`; a missing log is an empty page. `label` names the log in the
// invariant messages. Without a cache the whole log is read and checked.
tavro_optimizer_platform::Result<OptimizerLogPage> read_optimizer_log_page(
    const std::filesystem::path& path, std::string_view label, std::string_view run_id,
    std::uint64_t after, std::uint64_t limit, OptimizerLogCache* cache);

}  // namespace tavro_gepa_service
