// A small RAII layer over the SQLite C API. Every call returns Result; failures are
// `OptimizerError::Sqlite` carrying SQLite's extended result code (its low byte is the primary
// code) and the connection's error text. Nothing here throws.
//
// Files are opened by plain path, never as URI file names. A connection is used by one thread
// at a time (it is opened without SQLite's per-connection mutex unless asked); open one per
// thread or per operation instead of sharing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavro_optimizer_platform {

enum class SqliteOpenMode {
  ReadOnly,         // never writes; a missing file fails
  ReadWrite,        // a missing file fails
  ReadWriteCreate,  // a missing file is created
  // ReadOnly that also creates nothing beside the file: a read-only connection to a database in
  // write-ahead-log mode would make its "-wal" and "-shm" files and leave them behind. Without a
  // "-wal" file the database is read from its file alone, taken as unchanging (a writer that
  // starts meanwhile can make a read fail, never change what it writes); with one, as ReadOnly.
  Inspect,
};

struct SqliteOpenOptions {
  SqliteOpenMode mode = SqliteOpenMode::ReadWriteCreate;
  // How long a statement waits on a database locked by another connection before failing
  // with SQLITE_BUSY.
  std::chrono::milliseconds busy_timeout{5000};
  // True leaves SQLite's per-connection mutex on, for a connection handed between threads.
  bool serialized = false;
};

// The storage class of a column value in the current row.
enum class SqliteType { Integer, Float, Text, Blob, Null };

// The error of a SQLite result code, for callers that detect a failure of their own.
OptimizerError sqlite_error(int code, std::string message);
// The SQLite error inside `error`, or none when it is another variant.
const SqliteError* as_sqlite_error(const OptimizerError& error);

class SqliteConnection;
class SqliteDeferredCheckpoint;
struct SqliteStatementCache;

// A prepared statement. Parameters are numbered from 1, columns from 0. Text and blob values
// read from a row stay valid until the next `step`, `reset` or the statement's end. The
// connection that prepared it must outlive it; when it ends it is reset, its bindings are
// cleared and it goes back to its connection for the next `prepare` of the same text.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Bound values are copied (but by `bind_unowned`); the arguments need not outlive the call.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  // Binds a text without copying it, for multi-megabyte values: `text` must stay valid and
  // unchanged until the statement ends or the parameter is bound again.
  Result<void> bind_unowned(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind_blob(int index, std::span<const std::byte> bytes);
  Result<void> bind_null(int index);

  // Advances to the next row: true when a row is current, false when the statement is done.
  Result<bool> step();
  // Steps to completion, ignoring any rows (for INSERT, UPDATE, DELETE and DDL).
  Result<void> run();
  // Makes the statement ready to step again; bound values are kept.
  Result<void> reset();
  Result<void> clear_bindings();

  // The number of the highest parameter of the statement (0 when it takes none).
  int parameter_count() const;
  int column_count() const;
  std::string column_name(int column) const;
  SqliteType column_type(int column) const;
  // Typed readers of the current row. A value of another storage class fails with
  // SQLITE_MISMATCH instead of being converted, so unexpected data is reported, not guessed;
  // `column_double` accepts an integer too.
  Result<std::string_view> column_text(int column) const;
  Result<std::int64_t> column_int64(int column) const;
  Result<double> column_double(int column) const;
  Result<std::span<const std::byte>> column_blob(int column) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3_stmt* statement, sqlite3* db, SqliteStatementCache* cache)
      : statement_(statement), db_(db), cache_(cache) {}
  OptimizerError last_error(int code) const;
  Result<void> check_bind(int code) const;
  OptimizerError mismatch(int column, std::string_view expected) const;
  void release();

  sqlite3_stmt* statement_ = nullptr;
  sqlite3* db_ = nullptr;
  SqliteStatementCache* cache_ = nullptr;  // where the statement goes back; none: finalized
};

// One open database connection, closed when dropped.
class SqliteConnection {
 public:
  SqliteConnection();
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Opens the database at `path` (taken as a plain file name, never a URI) and sets the busy
  // timeout. Opening is lazy in SQLite: a file that is not a database fails at its first
  // statement, not here.
  static Result<SqliteConnection> open(const std::filesystem::path& path,
                                       SqliteOpenOptions options = {});

  bool is_open() const { return db_ != nullptr; }
  // Prepares one statement; text after it other than blanks and ';' is refused, so a second
  // statement is never silently dropped. A statement of the same text that has ended is
  // reused, so a hot statement is compiled once per connection (not on a `serialized` one).
  Result<SqliteStatement> prepare(std::string_view sql);
  // Runs a batch of statements without parameters (schema scripts, pragmas).
  Result<void> execute(std::string_view sql);
  // Runs one statement without parameters, compiled once per connection like `prepare`'s: for
  // the few fixed texts run many times a step (transaction control), whose compilation
  // `execute` would repeat. Not for pragmas that set a value: SQLite compiles those again at
  // every run.
  Result<void> run(std::string_view sql);
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // The connection's current error as a value.
  OptimizerError last_error(int code) const;

  // Writes a page-for-page copy of the main database to `destination`, a file that must not be
  // open elsewhere (created when missing, replaced otherwise), through SQLite's backup: the copy
  // is consistent however the source is being written meanwhile.
  Result<void> copy_to(const std::filesystem::path& destination) const;

  // Gives the pages this connection caches back to the heap: for a connection put aside idle,
  // whose next use would find its cache stale or need few of its pages.
  void release_memory();
  // The bytes this connection's page cache holds now.
  std::size_t cache_bytes() const;

  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // Copies the whole write-ahead log into the file and starts the log over empty (truncated to
  // nothing), with no transaction open (else SQLite's MISUSE error). The copy syncs the log before
  // and the file after it writes it (at every sync setting: OFF is raised for it), and a copy
  // that a `SqliteDeferredCheckpoint` left unsynced is synced first. False, with nothing failed,
  // when a reader of another connection holds a state older than the last commit (the log is
  // copied as far as that reader allows and stays), or still reads the log once the busy
  // timeout has passed (`wait_for_readers`; without it there is no wait). True without a log.
  Result<bool> fold_log(bool wait_for_readers);

  // The raw handle, for the rare call this layer does not cover.
  sqlite3* handle() const { return db_; }

  // Hands the copies of this connection's write-ahead log into `database`, its file, to a
  // `SqliteDeferredCheckpoint` that lives as long as the connection stays open.
  SqliteDeferredCheckpoint& defer_log_copies(std::filesystem::path database, int threshold);
  // That object, or none.
  SqliteDeferredCheckpoint* log_copies() const { return log_copies_.get(); }

 private:
  friend class SqliteTransaction;
  friend class SqliteStepTransaction;
  // The engine step's transaction on this connection, as its writers see it.
  struct StepState {
    bool open = false;    // the step's own transaction is the connection's open one
    bool joined = false;  // a writer has joined it and not yet ended
    bool lost = false;    // a joined writer failed and rolled the step back
  };
  explicit SqliteConnection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 0;
  StepState step_;
  std::unique_ptr<SqliteStatementCache> cache_;
  std::unique_ptr<SqliteDeferredCheckpoint> log_copies_;
};

enum class SqliteTransactionKind { Deferred, Immediate, Exclusive };

// A transaction that rolls back when dropped uncommitted. The connection must outlive it.
// Begun while the connection is already inside another one, it is a savepoint of that one: its
// commit releases the savepoint and its rollback undoes only its own writes, so writers stay
// all-or-nothing however they are composed. The outermost writer inside an engine step's
// transaction joins that transaction instead, with no savepoint of its own: a savepoint keeps a
// copy of every page it changes, and each statement inside it copies its pages again, which
// past SQLite's 64 kB in memory all go to a temporary file. A joined writer that fails rolls
// the whole step back to its last suspend, and the step then refuses to go on (see
// `SqliteStepTransaction`), so its writes are still all or nothing.
class SqliteTransaction {
 public:
  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  static Result<SqliteTransaction> begin(
      SqliteConnection& connection, SqliteTransactionKind kind = SqliteTransactionKind::Deferred);
  // Ends the transaction; after either call the destructor does nothing.
  Result<void> commit();
  Result<void> rollback();

 private:
  enum class Level { Outermost, Savepoint, JoinedStep };
  SqliteTransaction(SqliteConnection* connection, Level level)
      : connection_(connection), level_(level) {}
  // A joined writer's end: the step is the connection's open transaction again, or lost.
  static void leave_step(SqliteConnection& connection, bool lost);
  SqliteConnection* connection_ = nullptr;
  Level level_ = Level::Outermost;
};

// The group commit of one engine step on a connection in write-ahead-log mode: one write
// transaction ("BEGIN IMMEDIATE") that every writer of the step joins as a savepoint.
// `suspend` commits what the step wrote so far without a sync (visible to other connections and
// safe from a killed process) and leaves the connection outside any transaction, so nothing is
// locked while the step waits on a peer (writes meanwhile commit one by one, unsynced);
// `resume` opens the step's transaction again. `commit` ends the step with one sync of the log,
// so a power loss loses at most the step in progress. Dropped uncommitted, the step rolls back
// to its last suspend. A writer of the step that failed and rolled it back (see
// `SqliteTransaction`) makes `suspend`, `resume` and `commit` fail: what the step wrote before
// is gone, so nothing may be committed after it. The connection's own sync setting is back when
// it ends.
class SqliteStepTransaction {
 public:
  SqliteStepTransaction(SqliteStepTransaction&& other) noexcept;
  SqliteStepTransaction& operator=(SqliteStepTransaction&&) = delete;
  SqliteStepTransaction(const SqliteStepTransaction&) = delete;
  SqliteStepTransaction& operator=(const SqliteStepTransaction&) = delete;
  ~SqliteStepTransaction();

  // `database` is the connection's main file; its log is `database` + "-wal". `new_log`: the
  // file was just made and its empty log's name is made durable by a sync after the step's
  // writes (a group commit's sync of the new file's directory); SQLite's own syncs of a log it
  // starts, of its header and its directory, are then left out, since no older frames are there
  // to be misread. Ignored when the log holds anything.
  static Result<SqliteStepTransaction> begin(SqliteConnection& connection,
                                             std::filesystem::path database,
                                             bool new_log = false);
  Result<void> suspend();
  Result<void> resume();
  // `sync` false leaves the log to the connection's own setting (for a log kept at NORMAL), or
  // to an owner that syncs it with other files (`starts_log`: its directory too). With `sync`,
  // the log's data is synced, and its directory when the step made the log.
  Result<void> commit(bool sync = true);
  // The log was not there when the step began: the step's writes give it its name.
  bool starts_log() const { return starts_log_; }

 private:
  SqliteStepTransaction(SqliteConnection* connection, std::filesystem::path database,
                        std::int64_t sync_level, bool starts_log)
      : connection_(connection),
        database_(std::move(database)),
        sync_level_(sync_level),
        starts_log_(starts_log) {}
  // The step can go on: not ended, not lost, no writer of it still open.
  Result<void> usable() const;
  void end();
  SqliteConnection* connection_ = nullptr;
  std::filesystem::path database_;
  std::int64_t sync_level_ = 2;  // the connection's "PRAGMA synchronous" before the step
  bool starts_log_ = false;
};

// Copies a write-ahead log into its database file with no sync of its own, for an owner that
// syncs the file anyway before anything could depend on it (an engine step's one sync of its
// files). SQLite's own copy syncs the log and then the file: two syncs on top of the step's.
//
// Made by `SqliteConnection::defer_log_copies`, it takes over the connection's automatic copy:
// outside steps, a commit still copies the log once it holds `threshold` frames more than at its
// last copy whole, synced, as SQLite would. `start_step`, called with no transaction open, copies
// an overdue log unsynced; until `end_step` no commit copies. Until the owner reports the file
// synced (`file_synced`), a read transaction on a second connection pins the log: no writer, of
// this connection or another, can start the log over, so what the file may not yet durably hold
// stays in the log, which opening the database after a crash replays. `sync_file` syncs and unpins
// (for an owner that ends a step without its own sync). Dropped, it does that too and gives the
// connection back SQLite's automatic copy; asked to (`copy_at_close`, for a connection that stays
// open for a whole run and is likely the file's last), it copies the rest of the log with one sync
// of the file, which leaves nothing for SQLite's copy at the close, which syncs the log as well.
// `copy_before_close` makes that last copy ahead of the close and leaves the file to its owner's
// sync (`unsynced_file`, then `file_synced`), for an owner that makes several files durable with
// one sync before it closes them; the log stays pinned until then.
//
// Asked to (`sync_step_copies`), a step's copy that took the whole log syncs the file at once and
// unpins, so that the step's first write starts the log over. Left to the step's sync of its
// files, which comes after the step's own writes, the log could not start over at any write (the
// writes after a copy always find frames of the step before not yet in the file) and would grow
// until something folds it. The sync is the one of the file that the step's own would make, so a
// step syncs as often either way.
//
// Asked to (`copy_during_waits`), it also copies while a step waits on a peer, off the owner's
// thread: `wait_begins`, called before the step's first suspend commits, pins the log as it
// stood at the step's start (the previous step synced all of it), and a thread of its own,
// once the wait has lasted `delay_ms`, copies the log up to that pin on a connection of its
// own, unsynced, and has the kernel write the copied pages out meanwhile (no sync: nothing is
// made durable by it); `wait_ends`, at the resume, keeps a copy from starting after it. At most
// one copy a step, and only when `frames` frames are not yet in the file. Such a copy
// is the step's to sync, as `start_step`'s: `unsynced_file` waits for it to end first, and
// `file_synced` after a copy it did not wait for leaves the file unsynced and the log pinned.
// A copy that fails is not reported, as SQLite's own automatic one is not: the log stays
// whole and a later copy takes it. Not safe from several threads: one thread calls every
// member; the copying thread touches none of them.
class SqliteDeferredCheckpoint {
 public:
  SqliteDeferredCheckpoint(const SqliteDeferredCheckpoint&) = delete;
  SqliteDeferredCheckpoint& operator=(const SqliteDeferredCheckpoint&) = delete;
  ~SqliteDeferredCheckpoint();

  Result<void> start_step();
  void end_step();
  void copy_at_close() { copy_at_close_ = true; }
  // Copies in a step's wait once the log holds at least `frames` frames not yet in the file
  // (a `delay_ms` of 0: at once, however soon the wait ends).
  void copy_during_waits(int frames, int delay_ms) {
    wait_frames_ = frames;
    wait_delay_ms_ = delay_ms;
  }
  void sync_step_copies() { sync_step_copies_ = true; }
  Result<void> wait_begins();
  void wait_ends();
  // Nothing when the close would copy nothing (or was not asked to copy), or a copy already
  // awaits its sync.
  Result<void> copy_before_close();
  // The database file while a copy has left it unsynced.
  const std::filesystem::path* unsynced_file() {
    settle_wait_copy();
    return unsynced_ ? &database_ : nullptr;
  }
  void file_synced();
  Result<void> sync_file();

 private:
  friend class SqliteConnection;
  SqliteDeferredCheckpoint(sqlite3* db, std::filesystem::path database, int threshold);
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  // Counted from the last copy of the whole log, so that copies in waits, each of a part of it,
  // do not put off the one after which the log can start over.
  bool due() const { return frames_ - whole_copy_at_ >= threshold_; }
  // The close has a copy of its own to make: asked for, no copy awaiting its sync, frames not
  // yet copied and no transaction open.
  bool close_copies() const;
  Result<void> copy_unsynced();
  Result<void> pin();
  Result<void> unpin();
  // Ends a wait's copy, waiting for it if it runs; true when it may have written the file.
  bool settle_wait_copy();

  struct WaitCopy;

  sqlite3* db_ = nullptr;
  std::filesystem::path database_;
  int threshold_ = 0;
  int frames_ = 0;  // in the log after the last commit
  int copied_ = 0;  // of those, already in the file
  int whole_copy_at_ = 0;  // the log's frames at its last copy whole, 0 since it started over
  bool in_step_ = false;
  bool unsynced_ = false;
  bool copy_at_close_ = false;
  bool sync_step_copies_ = false;
  bool copied_whole_ = false;  // the last copy left no frame of the log out of the file
  bool waited_ = false;  // the step has begun a wait: its pin, if any, is taken
  int wait_frames_ = 0;  // 0: no copies in waits
  int wait_delay_ms_ = 0;
  SqliteConnection pin_;
  std::unique_ptr<WaitCopy> wait_copy_;  // after `pin_`: its thread ends before the pin goes
};

// Makes the new database `path` whole, so that a crash at any moment leaves either no file
// there or one that `build` finished: `build` runs on a connection to a temporary file beside it
// with syncs off (it may switch the journal mode), the file is closed, synced once and given
// the name without replacing anything (`publish_new_file`: its directory's sync may be left to
// the thread's open `DeferredFileSyncs`). False, with nothing built, when an entry named `path`
// exists, and also when another process made one meanwhile (its file is kept). A temporary left
// by a killed process is removed first; a failure removes this call's.
Result<bool> create_database_whole(const std::filesystem::path& path,
                                   const std::function<Result<void>(SqliteConnection&)>& build);

// Makes sure the `count` temporary triggers whose names start with `prefix` are on `db` (state a
// connection keeps of its own writes, in temporary tables those triggers feed): when any is
// missing, runs `drop` and then `create`, which make them and their tables anew. True when all
// of them were there already. Leaves a mark of the check in `temp.tavro_trigger_marks`, so a
// later call on an unchanged temporary schema reads one row instead of the schema.
Result<bool> ensure_temp_triggers(SqliteConnection& db, std::string_view prefix,
                                  std::int64_t count, std::string_view drop,
                                  std::string_view create);

}  // namespace tavro_optimizer_platform
