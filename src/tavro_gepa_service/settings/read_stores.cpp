/*
 * Lends out database connections and keeps values computed from run files. Service connections
 * come from a bounded pool whose waiters are served in order of arrival. A run read finds the
 * file's entry, asks a long-lived probe connection for the data version, and then returns the kept
 * value, waits for a reader already making the same one, or makes it with the entry unlocked.
 * Where both locks are held, mutex_ is taken before an entry's mutex; the reverse order could
 * deadlock.
 */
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

// Any stat failure, and a path that is not a regular file, counts as no file. Device and inode
// together tell a replaced file from the one opened earlier under the same path.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

// SQLite changes this number when another connection commits, and it can be compared only with
// earlier answers from the same connection. That is why each entry keeps one probe open instead of
// asking whichever connection is at hand.
Result<std::int64_t> data_version(WorkspaceStore& store) {
  auto statement = TAVRO_TRY(store.connection().prepare("PRAGMA data_version"));
  TAVRO_TRY(statement.step());
  return statement.column_int64(0);
}

}  // namespace

// The handle holds a plain pointer to its pool, so the ReadStores must outlive it.
ReadStores::ServiceStore::~ServiceStore() {
  if (owner_ && store_) owner_->give_back(std::move(*store_));
}

Result<ReadStores::ServiceStore> ReadStores::service_store() {
  std::unique_lock lock(mutex_);
  if (!idle_.empty()) {
    WorkspaceStore store = std::move(idle_.back());
    idle_.pop_back();
    return ServiceStore(this, std::move(store));
  }
  if (service_open_ >= max_service_) {
    // The waiter lives on this thread's stack. Whoever serves it unlinks it and signals it while
    // holding mutex_, so it cannot go out of scope before the signal is sent.
    ServiceWaiter waiter;
    service_waiters_.push_back(&waiter);
    waiter.ready_signal.wait(lock, [&] { return waiter.ready; });
    if (waiter.store) return ServiceStore(this, std::move(*waiter.store));
    // Handed the room a failed open left: this request opens in its place.
  } else {
    // The place is counted before the lock is released, so that requests opening at the same time
    // cannot together pass the limit.
    ++service_open_;
  }
  lock.unlock();
  auto opened = WorkspaceStore::open(service_db_);
  if (opened) return ServiceStore(this, std::move(*opened));
  lock.lock();
  // The place must go to a waiter now. With a limit of 1, a failed open leaves no connection to be
  // given back, and a waiter would sleep forever.
  --service_open_;
  hand_on_opening();
  return platform::fail(std::move(opened).error());
}

// Called with mutex_ held. The waiter wakes ready but without a store, its place already counted,
// and opens a connection itself; if that fails too, it hands the place to the next.
void ReadStores::hand_on_opening() {
  if (service_waiters_.empty() || service_open_ >= max_service_) return;
  ServiceWaiter* waiter = service_waiters_.front();
  service_waiters_.pop_front();
  ++service_open_;
  waiter->ready = true;
  waiter->ready_signal.notify_one();
}

void ReadStores::give_back(WorkspaceStore store) {
  // The next request's reads begin after other connections' commits, which leave most of the
  // pages stale: a connection waits without them, so that the pool's memory stays small.
  store.connection().release_memory();
  std::lock_guard lock(mutex_);
  if (service_waiters_.empty()) {
    idle_.push_back(std::move(store));
    return;
  }
  // The connection goes straight to the longest waiter and service_open_ stays as it is, so a
  // newly arrived request cannot take it first.
  ServiceWaiter* waiter = service_waiters_.front();
  service_waiters_.pop_front();
  waiter->store.emplace(std::move(store));
  waiter->ready = true;
  waiter->ready_signal.notify_one();
}

std::shared_ptr<ReadStores::RunEntry> ReadStores::run_entry(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& entry = runs_[path];
  if (!entry) entry = std::make_shared<RunEntry>();
  entry->last_used = ++uses_;
  if (runs_.size() > kMaxRunEntries) {
    // The entry just asked for has the highest last_used, so it is not the one chosen. Each call
    // adds at most one entry, so removing one is enough.
    auto oldest = std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
      return a.second->last_used < b.second->last_used;
    });
    {
      // A caller still using the entry keeps it alive through its own reference, but gives
      // nothing back to it (its generation has moved on).
      std::lock_guard entry_lock(oldest->second->mutex);
      idle_runs_ -= oldest->second->idle.size();
      oldest->second->idle.clear();
      drop_value(*oldest->second);
      ++oldest->second->generation;
    }
    runs_.erase(oldest);
  }
  return entry;
}

// Drops what the entry knew of a file that is gone or was replaced. A making under way stays
// for its waiters; its value is not kept (its generation is past).
void ReadStores::start_over(RunEntry& entry) {
  idle_runs_ -= entry.idle.size();
  // The old probe still has the former file open and would not notice commits to its replacement.
  entry.probe.reset();
  entry.idle.clear();
  drop_value(entry);
  entry.making.reset();
  ++entry.generation;
}

void ReadStores::keep_value(RunEntry& entry, Made made) {
  kept_bytes_ -= entry.value_bytes;
  entry.value = std::move(made.value);
  entry.value_bytes = made.bytes;
  kept_bytes_ += entry.value_bytes;
}

void ReadStores::drop_value(RunEntry& entry) {
  kept_bytes_ -= entry.value_bytes;
  entry.value.reset();
  entry.value_bytes = 0;
  // With no version recorded, make_value accepts the next value whatever its number.
  entry.data_version.reset();
}

// Must be called with no entry mutex held, since it takes them itself. With a limit of 100 and
// values of 40, 50 and 30 from least to most recently used, it drops the 40 and stops at 80. A
// single value above the limit is dropped as well, after its reader has received it.
void ReadStores::trim_values() {
  if (kept_bytes_ <= max_value_bytes_) return;
  std::lock_guard lock(mutex_);
  std::vector<RunEntry*> by_use;
  by_use.reserve(runs_.size());
  for (const auto& [path, entry] : runs_) by_use.push_back(entry.get());
  std::sort(by_use.begin(), by_use.end(),
            [](const RunEntry* a, const RunEntry* b) { return a->last_used < b->last_used; });
  for (RunEntry* entry : by_use) {
    if (kept_bytes_ <= max_value_bytes_) break;
    std::lock_guard entry_lock(entry->mutex);
    drop_value(*entry);
  }
}

ReadStores::KeptFigures ReadStores::kept() const {
  std::lock_guard lock(mutex_);
  KeptFigures figures;
  figures.files = runs_.size();
  for (const WorkspaceStore& store : idle_)
    figures.idle_cache_bytes += store.connection().cache_bytes();
  for (const auto& [path, entry] : runs_) {
    std::lock_guard entry_lock(entry->mutex);
    for (const WorkspaceStore& store : entry->idle)
      figures.idle_cache_bytes += store.connection().cache_bytes();
    if (!entry->value) continue;
    ++figures.values;
    figures.bytes += entry->value_bytes;
  }
  return figures;
}

Result<std::optional<ReadStores::Value>> ReadStores::read_run(const std::filesystem::path& path,
                                                              const std::string& key,
                                                              const Make& make) {
  auto read = read_entry(path, key, make);
  trim_values();
  return read;
}

Result<std::optional<ReadStores::Value>> ReadStores::read_entry(const std::filesystem::path& path,
                                                                const std::string& key,
                                                                const Make& make) {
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
    // This identity was read before the open. If the file was replaced in between, the next read
    // sees a different inode and starts over.
    entry->device = identity->device;
    entry->inode = identity->inode;
  }
  auto version = data_version(*entry->probe);
  if (!version) {
    start_over(*entry);
    return platform::fail(std::move(version).error());
  }
  while (true) {
    if (entry->value && entry->data_version == *version && entry->key == key)
      return std::optional<Value>(entry->value);
    // Holds its own reference, because the maker clears entry->making before the waiters wake.
    const std::shared_ptr<Making> under_way = entry->making;
    if (!under_way || under_way->data_version != *version || under_way->key != key) break;
    // Its reads begin after the same probe answer as ours, so its value is as new as ours
    // would be.
    entry->made.wait(lock, [&] { return under_way->result.has_value(); });
    if (under_way->result && *under_way->result)
      return std::optional<Value>(**under_way->result);
    // Its maker failed: look again, and make the value here when no one else is.
  }
  auto making = std::make_shared<Making>();
  making->data_version = *version;
  making->key = key;
  entry->making = making;
  auto made = make_value(path, *entry, lock, making, make);
  if (!made) return platform::fail(std::move(made).error());
  return std::optional<Value>(std::move(*made));
}

// Entered and left with the lock held, but released while the value is made, so other readers of
// this file can go on meanwhile.
Result<ReadStores::Value> ReadStores::make_value(const std::filesystem::path& path,
                                                 RunEntry& entry,
                                                 std::unique_lock<std::mutex>& lock,
                                                 const std::shared_ptr<Making>& making,
                                                 const Make& make) {
  const std::uint64_t generation = entry.generation;
  std::optional<WorkspaceStore> store;
  if (!entry.idle.empty()) {
    store = std::move(entry.idle.back());
    entry.idle.pop_back();
    --idle_runs_;
  }
  lock.unlock();

  // The lambda catches the early return of TAVRO_TRY: a failed open becomes a failed result, and
  // the code below still runs to wake the waiters.
  Result<Made> made = [&]() -> Result<Made> {
    if (!store) store = TAVRO_TRY(WorkspaceStore::open_read_only(path));
    return make(*store);
  }();
  ++made_;
  // Used again only to make the next value, after a commit has made its pages stale.
  if (store) store->connection().release_memory();

  lock.lock();
  const bool current = entry.generation == generation;
  if (store && current && idle_runs_ < kMaxIdleRuns) {
    entry.idle.push_back(std::move(*store));
    ++idle_runs_;
  }
  // A slow maker that began at version 7 must not overwrite a value already kept for version 8. An
  // equal version may replace it, as happens when another key is read.
  const bool newest = !entry.data_version || *entry.data_version <= making->data_version;
  Result<Value> value = made ? Result<Value>(made->value) : platform::fail(made.error());
  if (made && current && newest) {
    keep_value(entry, std::move(*made));
    entry.data_version = making->data_version;
    entry.key = making->key;
  }
  making->result = value;
  // A reader with another version or key may have put its own making here meanwhile, and that one
  // must stay for its waiters.
  if (entry.making == making) entry.making.reset();
  entry.made.notify_all();
  return value;
}

}  // namespace tavro_gepa_service
