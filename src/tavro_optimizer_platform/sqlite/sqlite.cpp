#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/sqlite/log_writes.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavro_optimizer_platform {

namespace {

int open_flags(const SqliteOpenOptions& options) {
  int flags = options.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  switch (options.mode) {
    case SqliteOpenMode::ReadOnly:
    case SqliteOpenMode::Inspect: return flags | SQLITE_OPEN_READONLY;
    case SqliteOpenMode::ReadWrite: return flags | SQLITE_OPEN_READWRITE;
    case SqliteOpenMode::ReadWriteCreate:
      return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  return flags;
}

// A library built with URI names on by default would read "file:..." as a URI; "./" keeps
// such a relative name a plain file name.
std::string plain_file_name(const std::filesystem::path& path) {
  std::string name = path.string();
  if (name.starts_with("file:")) name.insert(0, "./");
  return name;
}

// The one URI we hand SQLite, built here from a plain path so that no outside text is ever read
// as one: "file:" and the absolute path with every byte but unreserved ones and "/"
// percent-encoded, asking for the file to be read as unchanging (no lock, no log, no side file).
Result<std::string> immutable_file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(OptimizerError::io(path, ec));
  std::string uri = "file:";
  for (const char c : absolute.native()) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                       c == '~' || c == '/';
    if (plain) uri.push_back(c);
    else uri += fmt::format("%{:02X}", byte);
  }
  return uri + "?immutable=1";
}

// SQLite's allocation counters are one process-wide mutex taken on every allocation, which
// many threads reading at once queue on; nothing here reads the counters. The setting holds
// only while the library is not yet initialized (another user in the process, such as the
// Python interpreter's module, may have done so already), so its refusal is not an error.
void turn_off_memory_statistics() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

// Whether the database's write-ahead log exists (a link counts: it is not followed).
bool has_write_ahead_log(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(
      std::filesystem::symlink_status(std::filesystem::path(path.native() + "-wal"), ec));
}

std::string_view type_name(SqliteType type) {
  switch (type) {
    case SqliteType::Integer: return "integer";
    case SqliteType::Float: return "real";
    case SqliteType::Text: return "text";
    case SqliteType::Blob: return "blob";
    case SqliteType::Null: return "null";
  }
  return "unknown";
}

bool only_blanks(const char* tail) {
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    const char c = *tail;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

}  // namespace

// Ended statements of one connection by their SQL text, ready to step again. Bounded in the
// number of texts so that statements built from varying text do not pile up.
struct SqliteStatementCache {
  static constexpr std::size_t kMaxTexts = 256;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle;

  sqlite3_stmt* take(std::string_view sql) {
    auto it = idle.find(sql);
    if (it == idle.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* statement = it->second.back();
    it->second.pop_back();
    return statement;
  }

  void give_back(sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    const char* text = sqlite3_sql(statement);
    auto it = text ? idle.find(std::string_view(text)) : idle.end();
    if (it == idle.end()) {
      if (text == nullptr || idle.size() >= kMaxTexts) {
        sqlite3_finalize(statement);
        return;
      }
      it = idle.emplace(text, std::vector<sqlite3_stmt*>{}).first;
    }
    it->second.push_back(statement);
  }

  ~SqliteStatementCache() {
    for (auto& [text, statements] : idle)
      for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
  }
};

OptimizerError sqlite_error(int code, std::string message) {
  return OptimizerError::Sqlite{SqliteError{code, std::move(message)}};
}

const SqliteError* as_sqlite_error(const OptimizerError& error) {
  const auto* e = error.get_if<OptimizerError::Sqlite>();
  return e ? &e->source : nullptr;
}

namespace {

// The connection's latest error, with `message` for its text. One of the file system's (a full
// disk, a failed read, write or sync) names the database file, since the text SQLite gives for
// it names none.
OptimizerError connection_error(sqlite3* db, std::string message) {
  const int code = sqlite3_extended_errcode(db);
  const int primary = code & 0xff;
  if (primary == SQLITE_FULL || primary == SQLITE_IOERR) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && *file != '\0') message += fmt::format(" ({})", file);
  }
  return sqlite_error(code, std::move(message));
}

OptimizerError connection_error(sqlite3* db) { return connection_error(db, sqlite3_errmsg(db)); }

}  // namespace

// --- SqliteStatement ------------------------------------------------------------------------

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    release();
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { release(); }

void SqliteStatement::release() {
  if (statement_ == nullptr) return;
  if (cache_ != nullptr)
    cache_->give_back(statement_);
  else
    sqlite3_finalize(statement_);
  statement_ = nullptr;
}

OptimizerError SqliteStatement::last_error(int code) const {
  if (db_ == nullptr) return sqlite_error(code, sqlite3_errstr(code));
  return connection_error(db_);
}

Result<void> SqliteStatement::check_bind(int code) const {
  if (code == SQLITE_OK) return {};
  return fail(last_error(code));
}

OptimizerError SqliteStatement::mismatch(int column, std::string_view expected) const {
  return sqlite_error(SQLITE_MISMATCH,
                      fmt::format("column {} ({}) holds {}, expected {}", column,
                                  column_name(column), type_name(column_type(column)), expected));
}

Result<void> SqliteStatement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> SqliteStatement::bind_unowned(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                        SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> SqliteStatement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(statement_, index, value));
}

Result<void> SqliteStatement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(statement_, index, value));
}

Result<void> SqliteStatement::bind_blob(int index, std::span<const std::byte> bytes) {
  return check_bind(
      sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<void> SqliteStatement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(statement_, index));
}

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error(rc));
}

Result<void> SqliteStatement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
  }
}

Result<void> SqliteStatement::reset() {
  const int rc = sqlite3_reset(statement_);
  if (rc == SQLITE_OK) return {};
  return fail(last_error(rc));
}

Result<void> SqliteStatement::clear_bindings() {
  return check_bind(sqlite3_clear_bindings(statement_));
}

int SqliteStatement::parameter_count() const {
  return sqlite3_bind_parameter_count(statement_);
}

int SqliteStatement::column_count() const { return sqlite3_column_count(statement_); }

std::string SqliteStatement::column_name(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return name ? name : "";
}

SqliteType SqliteStatement::column_type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER: return SqliteType::Integer;
    case SQLITE_FLOAT: return SqliteType::Float;
    case SQLITE_TEXT: return SqliteType::Text;
    case SQLITE_BLOB: return SqliteType::Blob;
    default: return SqliteType::Null;
  }
}

Result<std::string_view> SqliteStatement::column_text(int column) const {
  if (column_type(column) != SqliteType::Text) return fail(mismatch(column, "text"));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return fail(last_error(SQLITE_NOMEM));
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string_view(text, static_cast<std::size_t>(size));
}

Result<std::int64_t> SqliteStatement::column_int64(int column) const {
  if (column_type(column) != SqliteType::Integer) return fail(mismatch(column, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<double> SqliteStatement::column_double(int column) const {
  const SqliteType type = column_type(column);
  if (type != SqliteType::Float && type != SqliteType::Integer)
    return fail(mismatch(column, "real"));
  return sqlite3_column_double(statement_, column);
}

Result<std::span<const std::byte>> SqliteStatement::column_blob(int column) const {
  if (column_type(column) != SqliteType::Blob) return fail(mismatch(column, "blob"));
  const void* data = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr && size > 0) return fail(last_error(SQLITE_NOMEM));
  return std::span<const std::byte>(static_cast<const std::byte*>(data),
                                    static_cast<std::size_t>(size));
}

// --- SqliteConnection -----------------------------------------------------------------------

SqliteConnection::SqliteConnection() = default;

SqliteConnection::SqliteConnection(sqlite3* db)
    : db_(db), cache_(std::make_unique<SqliteStatementCache>()) {}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_timeout_ms_(other.busy_timeout_ms_),
      step_(std::exchange(other.step_, {})),
      cache_(std::move(other.cache_)),
      log_copies_(std::move(other.log_copies_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    busy_timeout_ms_ = other.busy_timeout_ms_;
    step_ = std::exchange(other.step_, {});
    cache_ = std::move(other.cache_);
    log_copies_ = std::move(other.log_copies_);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

SqliteDeferredCheckpoint& SqliteConnection::defer_log_copies(std::filesystem::path database,
                                                             int threshold) {
  log_copies_.reset();  // gives the hook back before the new one takes it
  log_copies_.reset(new SqliteDeferredCheckpoint(db_, std::move(database), threshold));
  return *log_copies_;
}

void SqliteConnection::close() {
  log_copies_.reset();  // its last copy needs the connection
  cache_.reset();  // finalizes the idle statements first, so the close is not deferred
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path,
                                                SqliteOpenOptions options) {
  turn_off_memory_statistics();
  sqlite3* db = nullptr;
  std::string name = plain_file_name(path);
  int flags = open_flags(options);
  if (options.mode == SqliteOpenMode::Inspect && !has_write_ahead_log(path)) {
    name = TAVRO_TRY(immutable_file_uri(path));
    flags |= SQLITE_OPEN_URI;
  }
  // A connection that may write logs its frames in runs; a reader has nothing to log.
  const bool writes = options.mode == SqliteOpenMode::ReadWrite ||
                      options.mode == SqliteOpenMode::ReadWriteCreate;
  const int rc =
      sqlite3_open_v2(name.c_str(), &db, flags, writes ? log_writes_vfs_name() : nullptr);
  if (rc != SQLITE_OK) {
    OptimizerError error = db ? connection_error(db)
                              : sqlite_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  SqliteConnection connection(db);
  // A connection shared between threads keeps no statements of its own: the cache is not
  // guarded by SQLite's mutex.
  if (options.serialized) connection.cache_.reset();
  const auto timeout = options.busy_timeout.count();
  const int ms = timeout > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeout < 0 ? 0 : timeout);
  if (const int brc = sqlite3_busy_timeout(db, ms); brc != SQLITE_OK)
    return fail(connection.last_error(brc));
  connection.busy_timeout_ms_ = ms;
  return connection;
}

bool SqliteConnection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

Result<bool> SqliteConnection::fold_log(bool wait_for_readers) {
  if (db_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "database connection is closed"));
  if (in_transaction())
    return fail(sqlite_error(SQLITE_MISUSE, "the log cannot be folded inside a transaction"));
  // A copy left unsynced is synced first, which also ends the read that pins the log.
  if (log_copies_) TAVRO_TRY_VOID(log_copies_->sync_file());
  std::int64_t level = 2;
  {
    auto statement = TAVRO_TRY(prepare("PRAGMA synchronous"));
    if (TAVRO_TRY(statement.step())) level = TAVRO_TRY(statement.column_int64(0));
  }
  if (level == 0) TAVRO_TRY_VOID(execute("PRAGMA synchronous = NORMAL"));
  auto folded = [&]() -> Result<bool> {
    int log = 0;
    int copied = 0;
    int rc = SQLITE_OK;
    if (!wait_for_readers) {
      // Passive first: it waits on nobody and copies no further than the oldest reader's state.
      rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      if (rc == SQLITE_BUSY) return false;
      if (rc != SQLITE_OK) return fail(last_error(rc));
      if (log < 0) return true;  // not in write-ahead-log mode
      if (copied < log) return false;
      sqlite3_busy_timeout(db_, 0);
    }
    // Truncate waits (the busy timeout, unless none) for readers of older states, copies the
    // rest, and waits again for the readers of the log to end before it starts over.
    rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
    if (!wait_for_readers) sqlite3_busy_timeout(db_, busy_timeout_ms_);
    if (rc == SQLITE_BUSY) return false;
    if (rc != SQLITE_OK) return fail(last_error(rc));
    return true;
  }();
  if (level == 0) TAVRO_TRY_VOID(execute("PRAGMA synchronous = OFF"));
  return folded;
}

Result<void> SqliteConnection::copy_to(const std::filesystem::path& destination) const {
  if (db_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "database connection is closed"));
  SqliteConnection target = TAVRO_TRY(SqliteConnection::open(destination));
  sqlite3_backup* backup = sqlite3_backup_init(target.db_, "main", db_, "main");
  if (backup == nullptr) return fail(target.last_error(sqlite3_errcode(target.db_)));
  const int step = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return fail(sqlite_error(step, sqlite3_errstr(step)));
  if (finished != SQLITE_OK) return fail(target.last_error(finished));
  return {};
}

OptimizerError SqliteConnection::last_error(int code) const {
  if (db_ == nullptr) return sqlite_error(code, sqlite3_errstr(code));
  return connection_error(db_);
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "database connection is closed"));
  if (cache_ != nullptr) {
    if (sqlite3_stmt* idle = cache_->take(sql)) return SqliteStatement(idle, db_, cache_.get());
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &statement, &tail);
  if (rc != SQLITE_OK) return fail(last_error(rc));
  // Only a statement prepared from the whole text may come back under that text.
  const bool whole = tail == nullptr || tail == sql.data() + sql.size();
  SqliteStatement prepared(statement, db_, whole ? cache_.get() : nullptr);
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end && !only_blanks(std::string(tail, end).c_str()))
    return fail(sqlite_error(SQLITE_MISUSE, "more than one statement given to prepare"));
  if (statement == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "no statement to prepare"));
  return prepared;
}

Result<void> SqliteConnection::execute(std::string_view sql) {
  if (db_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "database connection is closed"));
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text_of_error = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(connection_error(db_, std::move(text_of_error)));
}

Result<void> SqliteConnection::run(std::string_view sql) {
  auto statement = TAVRO_TRY(prepare(sql));
  return statement.run();
}

void SqliteConnection::release_memory() {
  if (db_) sqlite3_db_release_memory(db_);
}

std::size_t SqliteConnection::cache_bytes() const {
  int current = 0;
  int highest = 0;
  if (!db_ || sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK)
    return 0;
  return static_cast<std::size_t>(current);
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

std::int64_t SqliteConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// --- SqliteTransaction ----------------------------------------------------------------------

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), level_(other.level_) {}

namespace {
// One name serves every depth: RELEASE and ROLLBACK TO act on the innermost savepoint of it.
constexpr std::string_view kNestedSavepoint = "tavro_nested";

Result<void> undo_savepoint(SqliteConnection& connection) {
  auto undone = connection.run("ROLLBACK TO tavro_nested");
  auto released = connection.run("RELEASE tavro_nested");
  if (!undone) return undone;
  return released;
}

OptimizerError lost_step_error() {
  return sqlite_error(SQLITE_ABORT,
                      "a write of this step failed and rolled the step back; it cannot go on");
}
}  // namespace

void SqliteTransaction::leave_step(SqliteConnection& connection, bool lost) {
  connection.step_.joined = false;
  if (!lost) return;
  connection.step_.open = false;
  connection.step_.lost = true;
}

SqliteTransaction::~SqliteTransaction() {
  if (connection_ == nullptr) return;
  if (level_ == Level::JoinedStep) {
    // A failure may have ended the transaction already (SQLite rolls back on some errors).
    if (sqlite3_get_autocommit(connection_->handle()) == 0) (void)connection_->run("ROLLBACK");
    leave_step(*connection_, true);
    return;
  }
  if (sqlite3_get_autocommit(connection_->handle()) != 0) return;
  // A failed COMMIT can leave the transaction open; it must not outlive its owner.
  if (level_ == Level::Savepoint)
    (void)undo_savepoint(*connection_);
  else
    (void)connection_->run("ROLLBACK");
}

Result<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& connection,
                                                   SqliteTransactionKind kind) {
  if (sqlite3_get_autocommit(connection.handle()) == 0) {
    SqliteConnection::StepState& step = connection.step_;
    if (step.open && !step.joined) {
      step.joined = true;
      return SqliteTransaction(&connection, Level::JoinedStep);
    }
    TAVRO_TRY_VOID(connection.run(std::string("SAVEPOINT ") + std::string(kNestedSavepoint)));
    return SqliteTransaction(&connection, Level::Savepoint);
  }
  std::string_view sql = "BEGIN DEFERRED";
  if (kind == SqliteTransactionKind::Immediate) sql = "BEGIN IMMEDIATE";
  if (kind == SqliteTransactionKind::Exclusive) sql = "BEGIN EXCLUSIVE";
  TAVRO_TRY_VOID(connection.run(sql));
  return SqliteTransaction(&connection, Level::Outermost);
}

Result<void> SqliteTransaction::commit() {
  if (connection_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "transaction already ended"));
  if (level_ == Level::JoinedStep) {
    // The step's transaction ended under the writer (SQLite rolls back on some errors): its
    // writes are gone with the step's.
    const bool lost = sqlite3_get_autocommit(connection_->handle()) != 0;
    leave_step(*std::exchange(connection_, nullptr), lost);
    if (lost) return fail(lost_step_error());
    return {};
  }
  TAVRO_TRY_VOID(connection_->run(level_ == Level::Savepoint ? "RELEASE tavro_nested" : "COMMIT"));
  connection_ = nullptr;
  return {};
}

Result<void> SqliteTransaction::rollback() {
  if (connection_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "transaction already ended"));
  SqliteConnection* connection = std::exchange(connection_, nullptr);
  if (level_ == Level::JoinedStep) {
    auto undone = sqlite3_get_autocommit(connection->handle()) == 0 ? connection->run("ROLLBACK")
                                                                    : Result<void>{};
    leave_step(*connection, true);
    return undone;
  }
  if (sqlite3_get_autocommit(connection->handle()) != 0) return {};
  if (level_ == Level::Savepoint) return undo_savepoint(*connection);
  return connection->run("ROLLBACK");
}

// --- SqliteStepTransaction ------------------------------------------------------------------

SqliteStepTransaction::SqliteStepTransaction(SqliteStepTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      database_(std::move(other.database_)),
      sync_level_(other.sync_level_),
      starts_log_(other.starts_log_) {}

SqliteStepTransaction::~SqliteStepTransaction() {
  if (connection_ == nullptr) return;
  if (sqlite3_get_autocommit(connection_->handle()) == 0) (void)connection_->run("ROLLBACK");
  end();
}

Result<SqliteStepTransaction> SqliteStepTransaction::begin(SqliteConnection& connection,
                                                           std::filesystem::path database,
                                                           bool new_log) {
  if (sqlite3_get_autocommit(connection.handle()) == 0)
    return fail(sqlite_error(SQLITE_MISUSE, "a step transaction cannot begin inside another"));
  std::int64_t level = 2;  // FULL, SQLite's default
  {
    auto statement = TAVRO_TRY(connection.prepare("PRAGMA synchronous"));
    if (TAVRO_TRY(statement.step())) level = TAVRO_TRY(statement.column_int64(0));
  }
  std::error_code log_missing;
  const auto log_bytes = std::filesystem::file_size(database.string() + "-wal", log_missing);
  if (new_log) new_log = log_missing || log_bytes == 0;
  // Commits inside the step write the log without a sync; the step's end syncs it once.
  TAVRO_TRY_VOID(connection.execute(new_log ? "PRAGMA synchronous = OFF"
                                            : "PRAGMA synchronous = NORMAL"));
  SqliteStepTransaction step(&connection, std::move(database), level,
                             log_missing == std::errc::no_such_file_or_directory);
  TAVRO_TRY_VOID(connection.run("BEGIN IMMEDIATE"));
  connection.step_ = {.open = true};
  return step;
}

Result<void> SqliteStepTransaction::usable() const {
  if (connection_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "step already ended"));
  if (connection_->step_.lost) return fail(lost_step_error());
  if (connection_->step_.joined)
    return fail(sqlite_error(SQLITE_MISUSE, "a writer of the step has not ended"));
  return {};
}

Result<void> SqliteStepTransaction::suspend() {
  TAVRO_TRY_VOID(usable());
  if (sqlite3_get_autocommit(connection_->handle()) != 0) return {};
  TAVRO_TRY_VOID(connection_->run("COMMIT"));
  connection_->step_.open = false;
  return {};
}

Result<void> SqliteStepTransaction::resume() {
  TAVRO_TRY_VOID(usable());
  if (sqlite3_get_autocommit(connection_->handle()) == 0) return {};
  TAVRO_TRY_VOID(connection_->run("BEGIN IMMEDIATE"));
  connection_->step_.open = true;
  return {};
}

Result<void> SqliteStepTransaction::commit(bool sync) {
  if (auto ok = usable(); !ok) {
    // A lost step has nothing left to commit or roll back; it ends here.
    if (connection_ != nullptr && connection_->step_.lost) end();
    return ok;
  }
  if (sqlite3_get_autocommit(connection_->handle()) == 0)
    TAVRO_TRY_VOID(connection_->run("COMMIT"));
  end();
  if (!sync) return {};
  // The log holds every commit of the step; one sync of its data makes them all durable (its
  // length with them; its times are not needed to read it back). No log (the connection is not
  // in WAL mode) means the commit already went to the main file.
  std::filesystem::path log = database_;
  log += "-wal";
  auto fd = open_file(log, OpenMode::Read);
  if (!fd) return is_not_found(fd.error()) ? Result<void>{} : fail(std::move(fd.error()));
  TAVRO_TRY_VOID(sync_fd_data(fd->get(), log));
  if (!starts_log_) return {};
  // A log this step made has a new name in its directory.
  std::filesystem::path directory = log.parent_path();
  if (directory.empty()) directory = ".";
  auto dir = open_file(directory, OpenMode::Read);
  if (!dir) return fail(std::move(dir.error()));
  if (::fsync(dir->get()) != 0 && errno != EINVAL) return fail(errno_io(directory));
  return {};
}

void SqliteStepTransaction::end() {
  SqliteConnection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return;
  connection->step_ = {};
  // Writes outside a step keep the connection's own setting.
  (void)connection->execute("PRAGMA synchronous = " + std::to_string(sync_level_));
}

// --- SqliteDeferredCheckpoint ---------------------------------------------------------------

// What a wait's copy shares with the thread that makes it. The thread reads only `path` and
// `delay`, and writes only `started` and `copied`, which the owner reads after the join.
struct SqliteDeferredCheckpoint::WaitCopy {
  std::filesystem::path path;
  std::chrono::milliseconds delay;
  std::mutex mutex;
  std::condition_variable ended;
  bool wait_over = false;  // under `mutex`
  bool started = false;    // the copy was tried, so the file may hold pages not yet synced
  int copied = -1;         // the log's frames in the file after it, or -1 when it failed
  std::jthread thread;     // last: joined before the rest goes

  void run() {
    if (delay.count() > 0) {
      std::unique_lock lock(mutex);
      if (ended.wait_for(lock, delay, [this] { return wait_over; })) return;
    }
    started = true;
    SqliteOpenOptions options;
    options.mode = SqliteOpenMode::ReadWrite;
    auto db = SqliteConnection::open(path, options);
    if (!db || !db->execute("PRAGMA synchronous = OFF")) return;
    int log = 0;
    int frames = 0;
    // Passive: it copies no further than the oldest reader's snapshot, the owner's pin.
    if (sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                  &frames) != SQLITE_OK)
      return;
    copied = frames;
    // The pages copied are written out while the wait lasts, so that the step's sync of its
    // files finds them on the disk already. Not a sync: it makes nothing durable (no metadata,
    // no flush of the disk's cache), which the step's sync still does; a failure leaves the
    // writing to that sync.
    if (auto file = open_file(path, OpenMode::Read))
      (void)::sync_file_range(file->get(), 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
  }
};

SqliteDeferredCheckpoint::SqliteDeferredCheckpoint(sqlite3* db, std::filesystem::path database,
                                                   int threshold)
    : db_(db), database_(std::move(database)), threshold_(threshold) {
  sqlite3_wal_hook(db_, &SqliteDeferredCheckpoint::on_commit, this);
}

SqliteDeferredCheckpoint::~SqliteDeferredCheckpoint() {
  settle_wait_copy();
  if (close_copies()) (void)copy_unsynced();
  (void)sync_file();
  sqlite3_wal_autocheckpoint(db_, threshold_);
}

int SqliteDeferredCheckpoint::on_commit(void* arg, sqlite3* db, const char* schema, int frames) {
  auto* self = static_cast<SqliteDeferredCheckpoint*>(arg);
  if (frames < self->frames_) self->copied_ = self->whole_copy_at_ = 0;  // the log started over
  self->frames_ = frames;
  if (self->in_step_ || self->unsynced_ || !self->due()) return SQLITE_OK;
  int log = 0;
  int copied = 0;
  // As SQLite's own copy: one that cannot run now is tried again after a later commit.
  if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) ==
      SQLITE_OK)
    self->copied_ = self->whole_copy_at_ = copied;
  return SQLITE_OK;
}

Result<void> SqliteDeferredCheckpoint::copy_unsynced() {
  sqlite3_stmt* statement = nullptr;
  int level = 2;
  if (sqlite3_prepare_v2(db_, "PRAGMA synchronous", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    level = sqlite3_column_int(statement, 0);
  sqlite3_finalize(statement);
  int rc = sqlite3_exec(db_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  int log = 0;
  int copied = 0;
  // The pin holds the log as it stands, so the copy takes all of it (unless a reader of another
  // connection holds an older state) and its pages can go to the file in runs.
  int in_runs = 1;
  (void)sqlite3_file_control(db_, "main", kCopyLogInRunsControl, &in_runs);
  if (rc == SQLITE_OK)
    rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  in_runs = 0;
  // A failure no call of the copy answered (a writer of another connection grew the log while
  // it ran); a copy that fails may have written pages, as one that SQLite fails.
  int unanswered = sqlite3_file_control(db_, "main", kCopyLogInRunsControl, &in_runs);
  if (unanswered == SQLITE_NOTFOUND) unanswered = SQLITE_OK;
  if (rc == SQLITE_OK && unanswered != SQLITE_OK) unsynced_ = true;
  const std::string restore = "PRAGMA synchronous = " + std::to_string(level);
  const int restored = sqlite3_exec(db_, restore.c_str(), nullptr, nullptr, nullptr);
  copied_whole_ = false;
  if (rc == SQLITE_OK && unanswered == SQLITE_OK) {
    if (copied > copied_) unsynced_ = true;
    copied_ = whole_copy_at_ = copied;
    copied_whole_ = copied >= log;
  }
  // Busy: another connection is copying; the log is copied later as it is found then.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    return fail(connection_error(db_));
  if (unanswered != SQLITE_OK) return fail(sqlite_error(unanswered, sqlite3_errstr(unanswered)));
  if (restored != SQLITE_OK)
    return fail(connection_error(db_));
  return {};
}

bool SqliteDeferredCheckpoint::close_copies() const {
  return copy_at_close_ && !unsynced_ && frames_ > copied_ && sqlite3_get_autocommit(db_) != 0;
}

Result<void> SqliteDeferredCheckpoint::copy_before_close() {
  settle_wait_copy();
  if (!close_copies()) return {};
  TAVRO_TRY_VOID(pin());
  auto copied = copy_unsynced();
  if (!unsynced_) TAVRO_TRY_VOID(unpin());
  return copied;
}

Result<void> SqliteDeferredCheckpoint::start_step() {
  settle_wait_copy();
  in_step_ = true;
  waited_ = false;
  if (unsynced_ || !due()) return {};
  if (sqlite3_get_autocommit(db_) == 0)
    return fail(sqlite_error(SQLITE_MISUSE, "the log cannot be copied inside a transaction"));
  TAVRO_TRY_VOID(pin());
  auto copied = copy_unsynced();
  if (copied && unsynced_ && sync_step_copies_ && copied_whole_) return sync_file();
  if (!unsynced_) TAVRO_TRY_VOID(unpin());
  return copied;
}

void SqliteDeferredCheckpoint::end_step() {
  settle_wait_copy();
  in_step_ = false;
}

Result<void> SqliteDeferredCheckpoint::wait_begins() {
  if (!in_step_ || std::exchange(waited_, true) || unsynced_ || wait_frames_ <= 0 ||
      frames_ - copied_ < wait_frames_)
    return {};
  // The step's transaction is still open and nothing of it committed, so the pin reads the
  // log as the step found it, which the step before synced.
  if (sqlite3_get_autocommit(db_) != 0) return {};
  TAVRO_TRY_VOID(pin());
  auto copy = std::make_unique<WaitCopy>();
  copy->path = database_;
  copy->delay = std::chrono::milliseconds(wait_delay_ms_);
  WaitCopy* shared = copy.get();
  copy->thread = std::jthread([shared] { shared->run(); });
  wait_copy_ = std::move(copy);
  return {};
}

void SqliteDeferredCheckpoint::wait_ends() {
  if (!wait_copy_) return;
  {
    std::lock_guard lock(wait_copy_->mutex);
    wait_copy_->wait_over = true;
  }
  wait_copy_->ended.notify_one();
}

bool SqliteDeferredCheckpoint::settle_wait_copy() {
  if (!wait_copy_) return false;
  wait_ends();
  std::unique_ptr<WaitCopy> copy = std::move(wait_copy_);
  copy->thread.join();
  if (!copy->started) {
    if (!unsynced_) (void)unpin();
    return false;
  }
  // A failed copy may have written some pages: the file is synced before the log may go.
  unsynced_ = true;
  if (copy->copied > copied_) copied_ = copy->copied;
  return true;
}

void SqliteDeferredCheckpoint::file_synced() {
  // A copy the owner did not wait for may have written after its sync.
  if (settle_wait_copy()) return;
  unsynced_ = false;
  (void)unpin();
}

Result<void> SqliteDeferredCheckpoint::sync_file() {
  settle_wait_copy();
  if (unsynced_) {
    UniqueFd fd = TAVRO_TRY(open_file(database_, OpenMode::Read));
    TAVRO_TRY_VOID(sync_fd_data(fd.get(), database_));
  }
  file_synced();
  return {};
}

Result<void> SqliteDeferredCheckpoint::pin() {
  if (!pin_.is_open()) {
    SqliteOpenOptions options;
    options.mode = SqliteOpenMode::ReadOnly;
    pin_ = TAVRO_TRY(SqliteConnection::open(database_, options));
  }
  // The pin reads before the copy: it holds the reader slot of the log as it stands, which
  // starting the log over would take.
  TAVRO_TRY_VOID(pin_.run("BEGIN"));
  auto read = [&]() -> Result<void> {
    auto statement = TAVRO_TRY(pin_.prepare("SELECT count(*) FROM sqlite_schema"));
    (void)TAVRO_TRY(statement.step());
    return {};
  }();
  if (!read) (void)pin_.run("ROLLBACK");
  return read;
}

Result<void> SqliteDeferredCheckpoint::unpin() {
  if (!pin_.is_open() || sqlite3_get_autocommit(pin_.handle()) != 0) return {};
  return pin_.run("COMMIT");
}

// --- create_database_whole -------------------------------------------------------------------

namespace {

constexpr const char* kSideFiles[] = {"", "-journal", "-wal", "-shm"};

void remove_database_files(const std::filesystem::path& database) {
  for (const char* suffix : kSideFiles) ::unlink((database.string() + suffix).c_str());
}

// The temporaries "<name>.new-<pid>-<n>" (and their side files) of processes gone.
void remove_abandoned_builds(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".new-";
  std::error_code ec;
  auto directory = path.parent_path();
  if (directory.empty()) directory = ".";
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const char* digits = name.data() + prefix.size();
    long pid = 0;
    const auto [end, error] = std::from_chars(digits, name.data() + name.size(), pid);
    if (error != std::errc() || end == digits || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(entry.path().c_str());
  }
}

// Leaves every page in the file itself: a log left beside the temporary would not follow the
// file to its name.
Result<void> fold_log_into_file(SqliteConnection& connection) {
  auto statement = TAVRO_TRY(connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  if (TAVRO_TRY(statement.step()) && TAVRO_TRY(statement.column_int64(0)) != 0)
    return fail(sqlite_error(SQLITE_BUSY, "the new database's log could not be copied"));
  return {};
}

}  // namespace

Result<bool> create_database_whole(const std::filesystem::path& path,
                                   const std::function<Result<void>(SqliteConnection&)>& build) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
  remove_abandoned_builds(path);
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temp = path;
  temp += fmt::format(".new-{}-{}", ::getpid(), counter.fetch_add(1));
  auto built = [&]() -> Result<void> {
    SqliteConnection connection = TAVRO_TRY(SqliteConnection::open(temp));
    // Nothing refers to the file before its name is given, so nothing in it needs a sync
    // before the one of the whole file.
    TAVRO_TRY_VOID(connection.execute("PRAGMA synchronous = OFF"));
    TAVRO_TRY_VOID(build(connection));
    return fold_log_into_file(connection);
  }();
  if (built) {
    std::error_code log_ec;
    const auto log_bytes = std::filesystem::file_size(temp.string() + "-wal", log_ec);
    if (!log_ec && log_bytes > 0)
      built = fail(sqlite_error(SQLITE_IOERR, "the new database's log outlived its connection"));
  }
  if (built) {
    auto fd = open_file(temp, OpenMode::Read);
    built = fd ? sync_fd(fd->get(), temp) : Result<void>(fail(std::move(fd.error())));
  }
  if (!built) {
    remove_database_files(temp);
    return fail(std::move(built.error()));
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((temp.string() + suffix).c_str());
  return publish_new_file(temp, path);
}

namespace {
// The version of the connection's temporary schema: every table or trigger made or dropped
// there moves it on (a trigger dropped with its table too), and a rollback puts it back with the
// schema it undoes.
Result<std::int64_t> temp_schema_version(SqliteConnection& db) {
  auto version = TAVRO_TRY(db.prepare("PRAGMA temp.schema_version"));
  if (!TAVRO_TRY(version.step()))
    return fail(sqlite_error(SQLITE_ERROR, "the temporary schema has no version"));
  return version.column_int64(0);
}

// The temporary schema's version when a prefix's triggers were last found or made whole; none
// when there is no mark (never left, or undone by a rollback with the table that held it).
std::optional<std::int64_t> trigger_mark(SqliteConnection& db, std::string_view prefix) {
  auto mark = db.prepare("SELECT version FROM temp.tavro_trigger_marks WHERE prefix = ?1");
  if (!mark || !mark->bind(1, prefix)) return std::nullopt;
  auto found = mark->step();
  if (!found || !*found) return std::nullopt;
  auto version = mark->column_int64(0);
  if (!version) return std::nullopt;
  return *version;
}

Result<void> set_trigger_mark(SqliteConnection& db, std::string_view prefix) {
  TAVRO_TRY_VOID(db.execute(
      "CREATE TEMP TABLE IF NOT EXISTS tavro_trigger_marks (prefix TEXT PRIMARY KEY, "
      "version INTEGER NOT NULL)"));
  // Read once the table is there: making it moved the version on.
  const std::int64_t version = TAVRO_TRY(temp_schema_version(db));
  auto mark = TAVRO_TRY(db.prepare(
      "INSERT INTO temp.tavro_trigger_marks (prefix, version) VALUES (?1, ?2) "
      "ON CONFLICT (prefix) DO UPDATE SET version = excluded.version"));
  TAVRO_TRY_VOID(mark.bind(1, prefix));
  TAVRO_TRY_VOID(mark.bind(2, version));
  return mark.run();
}
}  // namespace

Result<bool> ensure_temp_triggers(SqliteConnection& db, std::string_view prefix,
                                  std::int64_t count, std::string_view drop,
                                  std::string_view create) {
  // Counting the triggers reads every row of the temporary schema, about as long as a whole
  // statement's compilation; the mark is one row. A mark of the version the schema still has
  // stands for the count: nothing there has changed since, or a rollback undid the mark too.
  const std::int64_t version = TAVRO_TRY(temp_schema_version(db));
  if (trigger_mark(db, prefix) == version) return true;
  auto triggers = TAVRO_TRY(db.prepare(
      "SELECT COUNT(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name GLOB ?1 || '*'"));
  TAVRO_TRY_VOID(triggers.bind(1, prefix));
  const bool installed = TAVRO_TRY(triggers.step()) && TAVRO_TRY(triggers.column_int64(0)) == count;
  TAVRO_TRY_VOID(triggers.reset());
  if (!installed) {
    TAVRO_TRY_VOID(db.execute(drop));
    TAVRO_TRY_VOID(db.execute(create));
  }
  TAVRO_TRY_VOID(set_trigger_mark(db, prefix));
  return installed;
}

}  // namespace tavro_optimizer_platform
