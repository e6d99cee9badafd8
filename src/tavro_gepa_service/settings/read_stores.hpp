// Database connections the read routes keep between requests, so that a read does not pay an
// open and a schema check for each database it looks at, nor rebuild what a run's workspace
// holds when nothing was committed to it since the last read.
//
// - Service database: at most `max_service` read-write connections (the service main gives the
//   number of connections it serves at once); a request takes one for its
//   whole handling and gives it back when its handle goes. When all are taken, a request waits
//   for the next one given back, in the order the requests asked: a busy service does not open
//   (and check the schema of) a connection per request, nor hold descriptors without bound. A
//   connection is handed out only between transactions, so a request sees every commit made
//   before it began, as a fresh open would.
// - Run workspaces: per workspace file, a probe connection, a pool of read-only connections and
//   the last value made from the file, keyed by the caller's key. The value is offered to the
//   next reader only while `PRAGMA data_version` of the probe is unchanged (no other connection
//   committed to the file since) and the file is the same one (same device and inode). The
//   probe is asked before the value's own reads begin, so a value is never older than the
//   version it is kept under; a commit landing during a read changes the version and the next
//   reader makes the value again. Readers that find the same new version while one of them is
//   making its value wait for that value instead of making it again each: a commit costs one
//   read of the file, however many readers arrive. A missing file keeps nothing. At most
//   `kMaxRunEntries` files are kept, the least recently used given up first, and the values
//   kept hold at most `max_value_bytes` between them (by the estimate their maker gives): past
//   it, the values of the least recently used files are given up (their connections stay) until
//   the rest fit. A value given up is made again by its next reader.
// - Idle workspace connections are capped (`kMaxIdleRuns` over all workspaces), so the
//   descriptors they hold stay well under the process's limit beside the client sockets; a
//   connection given back above the cap is closed.
//
// Thread safety: every method may be called from any thread. Readers of one file share only a
// short lock around the probe and the pools, and the wait for a value being made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

class ReadStores {
 public:
  static constexpr std::size_t kMaxRunEntries = 64;
  static constexpr std::size_t kMaxService = 128;
  static constexpr std::size_t kMaxIdleRuns = 128;
  static constexpr std::size_t kMaxValueBytes = std::size_t{64} << 20;

  explicit ReadStores(std::filesystem::path service_db, std::size_t max_service = kMaxService,
                      std::size_t max_value_bytes = kMaxValueBytes)
      : service_db_(std::move(service_db)),
        max_service_(max_service < 1 ? 1 : max_service),
        max_value_bytes_(max_value_bytes) {}
  ReadStores(const ReadStores&) = delete;
  ReadStores& operator=(const ReadStores&) = delete;

  // A service-database connection held for one request.
  class ServiceStore {
   public:
    ServiceStore(ServiceStore&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), store_(std::move(other.store_)) {}
    ServiceStore& operator=(ServiceStore&&) = delete;
    ~ServiceStore();
    tavro_optimizer_platform::workspace::WorkspaceStore& operator*() { return *store_; }
    tavro_optimizer_platform::workspace::WorkspaceStore* operator->() { return &*store_; }

   private:
    friend class ReadStores;
    ServiceStore(ReadStores* owner, tavro_optimizer_platform::workspace::WorkspaceStore store)
        : owner_(owner), store_(std::move(store)) {}
    ReadStores* owner_;
    std::optional<tavro_optimizer_platform::workspace::WorkspaceStore> store_;
  };

  // An idle connection; a new one, opened as `WorkspaceStore::open` does, while fewer than the
  // cap exist; else the next one given back, waiting for it in turn. A request must not ask for
  // a second one while it holds one.
  tavro_optimizer_platform::Result<ServiceStore> service_store();

  using Value = std::shared_ptr<const void>;
  // A value made for a workspace and the memory it holds, in bytes (an estimate).
  struct Made {
    Value value;
    std::size_t bytes = 0;
  };
  // Makes the value kept for a workspace from it.
  using Make =
      std::function<tavro_optimizer_platform::Result<Made>(tavro_optimizer_platform::workspace::WorkspaceStore&)>;

  // The value `make` gives for the read-only workspace at `path` as it is now: the kept one
  // when nothing was committed to the file since it was made under the same key, else one made
  // now (by this reader or by another that found the same version); none when the file does not
  // exist. Open failures are returned; a failure of `make` is returned and nothing is kept.
  tavro_optimizer_platform::Result<std::optional<Value>> read_run(const std::filesystem::path& path,
                                                                  const std::string& key,
                                                                  const Make& make);

  // Values made by `make` since the start (for tests and benchmarks: the reads a commit cost).
  std::uint64_t values_made() const { return made_.load(); }

  // What is kept now (for tests and benchmarks): the files, the values and their bytes, and
  // the bytes of pages the idle connections (service and workspace) still cache.
  struct KeptFigures {
    std::size_t files = 0;
    std::size_t values = 0;
    std::size_t bytes = 0;
    std::size_t idle_cache_bytes = 0;
  };
  KeptFigures kept() const;

 private:
  // One making of a value: the version and key it is for, and, once done, what it gave.
  struct Making {
    std::int64_t data_version = 0;
    std::string key;
    std::optional<tavro_optimizer_platform::Result<Value>> result;  // set once done
  };

  struct RunEntry {
    std::mutex mutex;
    std::condition_variable made;
    std::optional<tavro_optimizer_platform::workspace::WorkspaceStore> probe;
    std::vector<tavro_optimizer_platform::workspace::WorkspaceStore> idle;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Bumped whenever the entry starts over, so a reader of the file before does not return
    // its connection or its value to the new one.
    std::uint64_t generation = 0;
    std::optional<std::int64_t> data_version;
    std::string key;
    Value value;
    std::size_t value_bytes = 0;
    // The newest making under way, none when no reader is making one.
    std::shared_ptr<Making> making;
    std::uint64_t last_used = 0;
  };

  // A request waiting for a service connection: handed one, or leave to open one.
  struct ServiceWaiter {
    std::condition_variable ready_signal;
    bool ready = false;
    std::optional<tavro_optimizer_platform::workspace::WorkspaceStore> store;
  };

  void give_back(tavro_optimizer_platform::workspace::WorkspaceStore store);
  // Lets the first waiter open the connection a failed open did not make; the lock is held.
  void hand_on_opening();
  // Drops what `entry` knew of a file that is gone or was replaced; its lock is held.
  void start_over(RunEntry& entry);
  // Keeps `made` as the entry's value, or gives the value up; its lock is held.
  void keep_value(RunEntry& entry, Made made);
  void drop_value(RunEntry& entry);
  // Gives up the values of the least recently used files until the rest fit the bound; no
  // entry's lock may be held.
  void trim_values();
  tavro_optimizer_platform::Result<std::optional<Value>> read_entry(
      const std::filesystem::path& path, const std::string& key, const Make& make);
  std::shared_ptr<RunEntry> run_entry(const std::string& path);
  // Makes the value for `making` from a pooled or new connection, keeps it when it is the
  // newest and wakes the readers waiting for it; the entry's lock is held on entry and exit.
  tavro_optimizer_platform::Result<Value> make_value(const std::filesystem::path& path,
                                                     RunEntry& entry,
                                                     std::unique_lock<std::mutex>& lock,
                                                     const std::shared_ptr<Making>& making,
                                                     const Make& make);

  const std::filesystem::path service_db_;
  const std::size_t max_service_;
  const std::size_t max_value_bytes_;
  mutable std::mutex mutex_;
  std::vector<tavro_optimizer_platform::workspace::WorkspaceStore> idle_;
  // Service connections open (idle, held or being opened).
  std::size_t service_open_ = 0;
  std::deque<ServiceWaiter*> service_waiters_;
  std::map<std::string, std::shared_ptr<RunEntry>> runs_;
  std::uint64_t uses_ = 0;
  // Idle workspace connections over all entries.
  std::atomic<std::size_t> idle_runs_{0};
  std::atomic<std::uint64_t> made_{0};
  // The bytes of the values kept over all entries.
  std::atomic<std::size_t> kept_bytes_{0};
};

}  // namespace tavro_gepa_service
