// The transition log of a run directory: "transitions.sqlite", an append-only table of state
// changes of the run itself and of its rollouts, candidates and proposer rounds. For those
// entities the log is the only record of their state: the current state is the to-state of the
// entity's row with the highest `seq`.
//
// Design note.
//  1. Rows are only inserted, never updated or deleted; `seq` is the database's row id and
//     therefore the order of logging (1 for the first row of a new log).
//  2. A row returned by `record` or `transition_entity_at` is committed before the call
//     returns (write-ahead log, synchronous NORMAL: a power loss may drop the latest commits,
//     a process crash drops none). A refused or failed call leaves no row.
//  3. `transition_entity_at` reads the entity's latest state and inserts the new row inside one
//     BEGIN IMMEDIATE transaction under the connection lock, so two writers (threads or
//     processes) cannot both move an entity from the same state.
//  4. A holder of the connection lock that fails while holding it (an exception, or a
//     transaction it could not roll back) marks the lock broken; every later call on that
//     connection fails with "transition log mutex poisoned" until the log is reopened.
// Transitions: `TransitionSink::record` (any row), `TransitionSink::transition_entity_at`
// (checked entity moves). `TransitionLog::read_run_dir` only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/run_state/fsm/entity_machines.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform::fsm {

inline constexpr std::string_view kTransitionLogFileName = "transitions.sqlite";

// One row as logged or read back.
struct TransitionRow {
  std::int64_t seq = 0;
  std::int64_t ts_unix_ms = 0;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> from_state;
  std::string to_state;
  std::string trigger;
  std::optional<std::int64_t> generation;
  std::optional<std::string> parent_id;
  Json metadata = Json::object();

  bool operator==(const TransitionRow&) const = default;
};

// The row handed to `TransitionSink::record`. The texts are borrowed for the call.
struct NewTransitionRow {
  std::optional<std::int64_t> ts_unix_ms = std::nullopt;  // absent: the time of logging
  std::string_view entity_type = {};
  std::string_view entity_id = {};
  std::optional<std::string_view> from_state = std::nullopt;
  std::string_view to_state = {};
  std::string_view trigger = {};
  std::optional<std::int64_t> generation = std::nullopt;
  std::optional<std::string_view> parent_id = std::nullopt;
  Json metadata = Json::object();
};

// The one connection of an open log and the lock that serialises every use of it. The lock is
// held for one statement or one transaction at a time. Safe to share between threads.
class TransitionLogConnection {
 public:
  // Exclusive use of the connection while it lives. Released during stack unwinding (an
  // exception escaping a holder), it marks the lock broken.
  class Holder {
   public:
    Holder(Holder&&) noexcept = default;
    Holder& operator=(Holder&&) = delete;
    ~Holder();

    SqliteConnection& connection() { return owner_->connection_; }
    // For a holder that leaves the connection in a state it cannot vouch for (a transaction
    // that could not be rolled back).
    void mark_broken() { owner_->broken_ = true; }

   private:
    friend class TransitionLogConnection;
    Holder(TransitionLogConnection* owner, std::unique_lock<std::mutex> lock);
    TransitionLogConnection* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  // `path` is the connection's file.
  TransitionLogConnection(SqliteConnection connection, const std::filesystem::path& path,
                          const Env& env);

  // Takes the lock; a broken lock is released again and gives the invariant error
  // "transition log mutex poisoned".
  Result<Holder> lock();
  const Env& env() const { return *env_; }
  void copy_log_at_close() { connection_.log_copies()->copy_at_close(); }
  // As the workspace store's: the close's copy made ahead of it, its file left to the caller's
  // sync; each takes the lock.
  Result<void> copy_log_before_close();
  Result<std::optional<std::filesystem::path>> unsynced_file();
  Result<void> file_synced();

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  // Copies its log into the file as SQLite would, but for the last copy at the close when
  // asked (one sync instead of two).
  SqliteConnection connection_;
  const Env* env_;
};

// A handle on an open log's shared connection. Copies share it; the connection closes when the
// last copy (and the `TransitionLog`) is gone. Every method is safe from several threads.
class TransitionSink {
 public:
  explicit TransitionSink(std::shared_ptr<TransitionLogConnection> connection)
      : connection_(std::move(connection)) {}

  // Inserts one row and returns it with the assigned `seq`, the timestamp used (the given one,
  // else the wall clock in milliseconds, 0 before the epoch) and the metadata as given.
  // Fails with the JSON error (metadata not writable), the SQLite error or the poisoned-lock
  // invariant error; nothing is inserted then.
  Result<TransitionRow> record(NewTransitionRow row) const;

  // The to-state of the entity's latest row, or none when it has no row.
  Result<std::optional<std::string>> latest_state(std::string_view entity_type,
                                                  std::string_view entity_id) const;

  // Moves an entity of machine E to `to` under `trigger` and logs the move. An entity without
  // a row may only enter E's initial state (any trigger; no from-state); a move to the current
  // state is accepted with any trigger unless that state is terminal; any other move must be
  // in E's table. A refused move is the state-transition error (from-state "<missing>" for an
  // entity without a row); a logged state E does not know is the invariant error "transition
  // log contains unknown {type} state \"{name}\" for entity {id}". Refused or failed: nothing
  // is logged.
  template <StateMachineEntity E>
  Result<TransitionRow> transition_entity_at(std::optional<std::int64_t> ts_unix_ms,
                                             std::string_view entity_id, typename E::State to,
                                             typename E::Trigger trigger,
                                             std::optional<std::int64_t> generation,
                                             std::optional<std::string_view> parent_id,
                                             Json metadata) const {
    return transition_in_table(E::table(), ts_unix_ms, entity_id, static_cast<std::uint8_t>(to),
                               static_cast<std::uint8_t>(trigger), generation, parent_id,
                               std::move(metadata));
  }

 private:
  Result<TransitionRow> transition_in_table(const EntityMachineTable& machine,
                                            std::optional<std::int64_t> ts_unix_ms,
                                            std::string_view entity_id, std::uint8_t to,
                                            std::uint8_t trigger,
                                            std::optional<std::int64_t> generation,
                                            std::optional<std::string_view> parent_id,
                                            Json metadata) const;

  std::shared_ptr<TransitionLogConnection> connection_;
};

// An open transition log: its path and its shared connection.
class TransitionLog {
 public:
  // Opens "<run_dir>/transitions.sqlite" for reading and writing, creating the directory (I/O
  // error naming it on failure), the file and its schema when missing; WAL journal, synchronous
  // NORMAL, foreign keys on, a 5-second wait on a locked database. `env` gives the time of
  // logging and must outlive every sink of this log.
  static Result<TransitionLog> open(const std::filesystem::path& run_dir,
                                    const Env& env = Env::process());

  // Every row of "<run_dir>/transitions.sqlite" in `seq` order, through a read-only
  // connection of its own that runs no pragma and no schema statement. A missing file is the
  // empty list (no file is created); any other failure (the file's metadata unreadable, not a
  // database, no table, a column of the wrong type) is the store's I/O or SQLite error, and
  // metadata that is not JSON the JSON error.
  static Result<std::vector<TransitionRow>> read_run_dir(const std::filesystem::path& run_dir);

  TransitionSink sink() const { return TransitionSink(connection_); }
  const std::filesystem::path& path() const { return path_; }

  // Group commit of an engine step, as the workspace store's: every row until `commit_step` in
  // one transaction (each sink call's own transaction a savepoint of it), `suspend_step`
  // committing the rows so far and `resume_step` going on (both nothing when no step is open),
  // `abandon_step` rolling back to the last suspend. The log keeps its NORMAL sync rule: the
  // step's end adds no sync of its own (the caller's one sync of the step covers the log).
  //
  // Each suspend and commit numbers the rows it made durable as one more committed step, the
  // number stored with them. The run's other store records that number in its own commit of
  // the same writes; should the process die between the two commits, the reopened run calls
  // `keep_steps_through` with the number it holds, which removes the rows of later steps, so
  // the repeated step logs its moves again from the states the other store knows. It runs in
  // the opening's own step, once both stores' steps are open: a writer between its two
  // commits holds the other store's lock, so the number read is never one it is about to pass.
  // `new_log` as `SqliteStepTransaction::begin`'s.
  Result<void> begin_step(bool new_log = false);
  // Whether `open` made the file (its first step may then take `new_log`).
  bool created() const { return created_; }
  Result<void> suspend_step();
  Result<void> resume_step();
  Result<void> commit_step();
  void abandon_step();
  std::int64_t committed_step() const { return last_step_; }
  // Whether the step last committed logged any row (its marks aside): only then must its
  // commit be made durable before the other store's.
  bool step_wrote_rows() const { return step_wrote_rows_; }
  // Whether the last committed step made the log file (its name is then to be synced too).
  bool step_started_log() const { return step_started_log_; }
  Result<void> keep_steps_through(std::int64_t step);
  // As the workspace store's: for a run that keeps the log open from its start to its end.
  void copy_log_at_close() { connection_->copy_log_at_close(); }
  Result<void> copy_log_before_close() { return connection_->copy_log_before_close(); }
  Result<std::optional<std::filesystem::path>> unsynced_file() {
    return connection_->unsynced_file();
  }
  Result<void> file_synced() { return connection_->file_synced(); }
  // The shared connection, for code that must hold its lock (tests break it on purpose).
  const std::shared_ptr<TransitionLogConnection>& connection() const { return connection_; }

 private:
  TransitionLog(std::filesystem::path path, std::shared_ptr<TransitionLogConnection> connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  Result<void> mark_segment(SqliteConnection& connection);

  std::filesystem::path path_;
  std::shared_ptr<TransitionLogConnection> connection_;
  std::unique_ptr<SqliteStepTransaction> step_;  // used under the connection's lock only
  std::int64_t last_step_ = 0;      // the last committed step's number
  std::int64_t segment_after_ = 0;  // the last seq before the open part of the step
  std::int64_t step_after_ = 0;     // the last seq before the step
  bool segment_open_ = false;
  bool step_wrote_rows_ = false;
  bool step_started_log_ = false;
  bool created_ = false;
};

// Counting over rows as `read_run_dir` returns them; texts are compared exactly and "distinct"
// counts different entity ids.
std::size_t distinct_entity_type_count(std::span<const TransitionRow> rows,
                                       std::string_view entity_type);
std::size_t distinct_entity_count_any(std::span<const TransitionRow> rows,
                                      std::string_view entity_type,
                                      std::span<const std::string_view> states,
                                      bool parent_required);
std::size_t distinct_generated_entity_count(std::span<const TransitionRow> rows,
                                            std::string_view entity_type, std::string_view state);
// Candidates registered (trigger "registered") with a parent.
std::size_t distinct_generated_candidate_count(std::span<const TransitionRow> rows);
// Seconds from the first "run" row to the first run row in "failed", "completed" or
// "cancelled" (else the last run row); 0 without run rows or when the end is earlier.
double run_duration_seconds(std::span<const TransitionRow> rows);

}  // namespace tavro_optimizer_platform::fsm
