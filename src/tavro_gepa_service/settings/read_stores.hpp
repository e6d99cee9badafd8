// Database connections the read routes keep between requests, so that a read does not pay an
// open and a schema check for each database it looks at, nor rebuild what a run's workspace
// holds when nothing was committed to it since the last read.
//
// - Service database: a pool of read-write connections; a request takes one for its whole
//   handling and gives it back when its handle goes. A connection is handed out only between
//   transactions, so a request sees every commit made before it began, as a fresh open would.
// - Run workspaces: per workspace file, a probe connection, a pool of read-only connections and
//   the last value a reader made, keyed by the caller's key. The value is offered to the next
//   reader only while `PRAGMA data_version` of the probe is unchanged (no other connection
//   committed to the file since) and the file is the same one (same device and inode). The
//   probe is asked before the reader's own reads begin, so a value is never older than the
//   version it is kept under; a commit landing during a read changes the version and the next
//   reader makes the value again. A missing file keeps nothing. At most `kMaxRunEntries` files
//   are kept, the least recently used given up first.
// - Idle connections are capped (`kMaxIdleService`, `kMaxIdleRuns` over all workspaces), so the
//   descriptors they hold stay well under the process's limit beside the client sockets; a
//   connection given back above the cap is closed.
//
// Thread safety: every method may be called from any thread. Readers of one file share only a
// short lock around the probe and the pools; their reads run in parallel.
#pragma once

#include <atomic>
#include <cstdint>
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
  static constexpr std::size_t kMaxIdleService = 32;
  static constexpr std::size_t kMaxIdleRuns = 128;

  explicit ReadStores(std::filesystem::path service_db) : service_db_(std::move(service_db)) {}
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

  // A pooled connection, or a new one opened as `WorkspaceStore::open` does.
  tavro_optimizer_platform::Result<ServiceStore> service_store();

  using Value = std::shared_ptr<const void>;
  // Reads the workspace; `unchanged` is the value kept under the same key when nothing was
  // committed to the file since it was made (none otherwise). Returns the value to keep.
  using Read = std::function<tavro_optimizer_platform::Result<Value>(
      tavro_optimizer_platform::workspace::WorkspaceStore&, const Value* unchanged)>;

  // What `read` returns for the read-only workspace at `path`; none when the file does not
  // exist. Open failures are returned; a failure of `read` is returned and nothing is kept.
  tavro_optimizer_platform::Result<std::optional<Value>> read_run(const std::filesystem::path& path,
                                                                  const std::string& key,
                                                                  const Read& read);

 private:
  struct RunEntry {
    std::mutex mutex;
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
    std::uint64_t last_used = 0;
  };

  void give_back(tavro_optimizer_platform::workspace::WorkspaceStore store);
  // Drops what `entry` knew of a file that is gone or was replaced; its lock is held.
  void start_over(RunEntry& entry);
  std::shared_ptr<RunEntry> run_entry(const std::string& path);

  const std::filesystem::path service_db_;
  std::mutex mutex_;
  std::vector<tavro_optimizer_platform::workspace::WorkspaceStore> idle_;
  std::map<std::string, std::shared_ptr<RunEntry>> runs_;
  std::uint64_t uses_ = 0;
  // Idle workspace connections over all entries.
  std::atomic<std::size_t> idle_runs_{0};
};

}  // namespace tavro_gepa_service
