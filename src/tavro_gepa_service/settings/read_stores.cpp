#include "tavro_gepa_service/settings/read_stores.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::Result;
using platform::workspace::WorkspaceStore;

namespace {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

Result<std::int64_t> data_version(WorkspaceStore& store) {
  auto statement = TAVRO_TRY(store.connection().prepare("PRAGMA data_version"));
  TAVRO_TRY(statement.step());
  return statement.column_int64(0);
}

}  // namespace

ReadStores::ServiceStore::~ServiceStore() {
  if (owner_ && store_) owner_->give_back(std::move(*store_));
}

Result<ReadStores::ServiceStore> ReadStores::service_store() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      WorkspaceStore store = std::move(idle_.back());
      idle_.pop_back();
      return ServiceStore(this, std::move(store));
    }
  }
  return ServiceStore(this, TAVRO_TRY(WorkspaceStore::open(service_db_)));
}

void ReadStores::give_back(WorkspaceStore store) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleService) idle_.push_back(std::move(store));
}

std::shared_ptr<ReadStores::RunEntry> ReadStores::run_entry(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& entry = runs_[path];
  if (!entry) entry = std::make_shared<RunEntry>();
  entry->last_used = ++uses_;
  if (runs_.size() > kMaxRunEntries) {
    auto oldest = std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
      return a.second->last_used < b.second->last_used;
    });
    {
      // A caller still using the entry keeps it alive through its own reference, but gives
      // nothing back to it (its generation has moved on).
      std::lock_guard entry_lock(oldest->second->mutex);
      idle_runs_ -= oldest->second->idle.size();
      oldest->second->idle.clear();
      ++oldest->second->generation;
    }
    runs_.erase(oldest);
  }
  return entry;
}

// Drops what the entry knew of a file that is gone or was replaced.
void ReadStores::start_over(RunEntry& entry) {
  idle_runs_ -= entry.idle.size();
  entry.probe.reset();
  entry.idle.clear();
  entry.value.reset();
  entry.data_version.reset();
  ++entry.generation;
}

Result<std::optional<ReadStores::Value>> ReadStores::read_run(const std::filesystem::path& path,
                                                              const std::string& key,
                                                              const Read& read) {
  const std::shared_ptr<RunEntry> entry = run_entry(path.string());
  const std::optional<FileIdentity> identity = identity_of(path);
  std::unique_lock lock(entry->mutex);
  if (!identity) {
    start_over(*entry);
    return std::optional<Value>();
  }
  if (entry->probe && (entry->device != identity->device || entry->inode != identity->inode))
    start_over(*entry);
  if (!entry->probe) {
    entry->probe = TAVRO_TRY(WorkspaceStore::open_read_only(path));
    entry->device = identity->device;
    entry->inode = identity->inode;
  }
  auto version = data_version(*entry->probe);
  if (!version) {
    start_over(*entry);
    return platform::fail(std::move(version).error());
  }
  const bool unchanged = entry->value && entry->data_version == *version && entry->key == key;
  const Value kept = unchanged ? entry->value : Value();
  const std::uint64_t generation = entry->generation;
  std::optional<WorkspaceStore> store;
  if (!entry->idle.empty()) {
    store = std::move(entry->idle.back());
    entry->idle.pop_back();
    --idle_runs_;
  }
  lock.unlock();

  if (!store) store = TAVRO_TRY(WorkspaceStore::open_read_only(path));
  auto made = read(*store, unchanged ? &kept : nullptr);

  lock.lock();
  const bool current = entry->generation == generation;
  if (current && idle_runs_ < kMaxIdleRuns) {
    entry->idle.push_back(std::move(*store));
    ++idle_runs_;
  }
  if (!made) return platform::fail(std::move(made).error());
  if (current && !unchanged) {
    entry->value = *made;
    entry->data_version = *version;
    entry->key = key;
  }
  return std::optional<Value>(std::move(*made));
}

}  // namespace tavro_gepa_service
