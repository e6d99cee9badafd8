#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/base/version.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/sqlite/log_writes.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/workspace/schema.hpp"
#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

constexpr std::string_view kSchemaVersionKey = "schema_version";

OptimizerError invariant(std::string text) { return OptimizerError::Invariant{std::move(text)}; }

bool is_identifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<const TableSchema*> schema_table(std::string_view name) {
  const TableSchema* table = find_workspace_table(name);
  if (table == nullptr) return fail(invariant("unknown workspace table " + quoted_value(name)));
  return table;
}

// A failure of the first read of a file, which is where SQLite notices a file that is not a
// database: the path goes into the message.
OptimizerError with_path(const std::filesystem::path& path, OptimizerError error) {
  if (const SqliteError* e = as_sqlite_error(error))
    return sqlite_error(e->code, fmt::format("{}: {}", display_path(path), e->message));
  return error;
}

Result<void> check_parameters(const SqliteStatement& statement, int supplied) {
  if (statement.parameter_count() == supplied) return {};
  return fail(
      sqlite_error(SQLITE_RANGE, fmt::format("statement takes {} parameters but {} were supplied",
                                             statement.parameter_count(), supplied)));
}

Result<std::uint64_t> read_single_count(SqliteStatement& statement) {
  if (!TAVRO_TRY(statement.step()))
    return fail(sqlite_error(SQLITE_DONE, "query returned no rows"));
  const std::int64_t count = TAVRO_TRY(statement.column_int64(0));
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<std::map<std::string, std::uint64_t>> read_group_counts(SqliteStatement& statement) {
  std::map<std::string, std::uint64_t> counts;
  while (TAVRO_TRY(statement.step())) {
    std::string key(TAVRO_TRY(statement.column_text(0)));
    const std::int64_t count = TAVRO_TRY(statement.column_int64(1));
    counts.insert_or_assign(std::move(key), count < 0 ? 0 : static_cast<std::uint64_t>(count));
  }
  return counts;
}

// What `initialize` would have to do to a file: the reasons it is not current.
struct SchemaState {
  std::vector<std::string> outdated;
  bool backfilled = false;
};

Result<std::optional<std::string>> metadata_value(SqliteConnection& connection,
                                                  std::string_view key) {
  auto statement =
      TAVRO_TRY(connection.prepare("SELECT value FROM workspace_metadata WHERE key = ?1"));
  TAVRO_TRY_VOID(statement.bind(1, key));
  if (!TAVRO_TRY(statement.step())) return std::optional<std::string>();
  return std::optional<std::string>(TAVRO_TRY(statement.column_text(0)));
}

Result<void> set_metadata_value(SqliteConnection& connection, std::string_view key,
                                std::string_view value) {
  auto statement =
      TAVRO_TRY(connection.prepare("INSERT INTO workspace_metadata (key, value) VALUES (?1, ?2) "
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  TAVRO_TRY_VOID(statement.bind(1, key));
  TAVRO_TRY_VOID(statement.bind(2, value));
  return statement.run();
}

// Reads only `sqlite_master`, the metadata rows and the journal mode.
// `check_journal_mode` false for a file read as unchanging: SQLite then reports the rollback
// journal's mode whatever the file's own is.
Result<SchemaState> inspect_schema(SqliteConnection& connection, bool check_journal_mode = true) {
  std::set<std::string, std::less<>> tables;
  std::set<std::string, std::less<>> indexes;
  {
    auto statement = TAVRO_TRY(connection.prepare("SELECT type, name FROM sqlite_master"));
    while (TAVRO_TRY(statement.step())) {
      const std::string_view type = TAVRO_TRY(statement.column_text(0));
      std::string name(TAVRO_TRY(statement.column_text(1)));
      if (type == "table")
        tables.insert(std::move(name));
      else if (type == "index")
        indexes.insert(std::move(name));
    }
  }
  // table -> column -> declared NOT NULL
  std::map<std::string, std::map<std::string, bool>, std::less<>> columns;
  {
    auto statement =
        TAVRO_TRY(connection.prepare("SELECT m.name, p.name, p.\"notnull\" FROM sqlite_master AS m "
                                     "JOIN pragma_table_info(m.name) AS p WHERE m.type = 'table'"));
    while (TAVRO_TRY(statement.step())) {
      std::string table(TAVRO_TRY(statement.column_text(0)));
      std::string column(TAVRO_TRY(statement.column_text(1)));
      columns[std::move(table)][std::move(column)] = TAVRO_TRY(statement.column_int64(2)) != 0;
    }
  }

  SchemaState state;
  auto& outdated = state.outdated;
  for (const TableSchema& table : workspace_tables())
    if (!tables.contains(table.name))
      outdated.push_back(fmt::format("table {} is missing", table.name));
  for (const IndexSchema& index : workspace_indexes())
    if (!indexes.contains(index.name))
      outdated.push_back(fmt::format("index {} is missing", index.name));
  for (const ColumnMigration& m : column_migrations()) {
    auto table = columns.find(m.table);
    if (table != columns.end() && !table->second.contains(std::string(m.column)))
      outdated.push_back(fmt::format("column {}.{} is missing", m.table, m.column));
  }
  for (std::string_view name : nullable_cost_tables()) {
    auto table = columns.find(name);
    if (table == columns.end()) continue;
    auto cost = table->second.find("cost_usd");
    if (cost != table->second.end() && cost->second)
      outdated.push_back(fmt::format("{}.cost_usd is declared NOT NULL", name));
  }
  if (check_journal_mode) {
    auto statement = TAVRO_TRY(connection.prepare("PRAGMA journal_mode"));
    if (TAVRO_TRY(statement.step())) {
      const std::string mode = ascii_lower(TAVRO_TRY(statement.column_text(0)));
      if (mode != "wal") outdated.push_back(fmt::format("journal mode is {}, not wal", mode));
    }
  }
  if (tables.contains("workspace_metadata")) {
    auto version = TAVRO_TRY(metadata_value(connection, kSchemaVersionKey));
    if (version != kWorkspaceSchemaVersion)
      outdated.push_back(version ? "schema_version is " + quoted_value(*version)
                                 : std::string("schema_version is not recorded"));
    state.backfilled = TAVRO_TRY(metadata_value(connection, kSeedRewardBackfillKey)).has_value();
  }
  return state;
}

// Refuses, before anything is written, a file that is not SQLite or holds another program's
// tables. An empty database is a new workspace.
Result<void> identify(SqliteConnection& connection, const std::filesystem::path& path) {
  auto statement = connection.prepare(
      "SELECT COUNT(*), COALESCE(SUM(name = 'workspace_metadata'), 0) FROM sqlite_master "
      "WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!statement) return fail(with_path(path, std::move(statement.error())));
  auto row = statement->step();
  if (!row) return fail(with_path(path, std::move(row.error())));
  const std::int64_t tables = TAVRO_TRY(statement->column_int64(0));
  const std::int64_t metadata = TAVRO_TRY(statement->column_int64(1));
  if (tables > 0 && metadata == 0)
    return fail(OptimizerError::config(
        fmt::format("not a workspace database: {} holds tables but no workspace_metadata",
                    display_path(path))));
  return {};
}

}  // namespace

// --- Opening ------------------------------------------------------------------------------------

Result<WorkspaceStore> WorkspaceStore::connect(const std::filesystem::path& path,
                                               SqliteOpenMode mode) {
  SqliteOpenOptions options;
  options.mode = mode;
  options.busy_timeout = std::chrono::milliseconds(5000);
  auto connection = TAVRO_TRY(SqliteConnection::open(path, options));
  const bool read_only = mode == SqliteOpenMode::ReadOnly || mode == SqliteOpenMode::Inspect;
  return WorkspaceStore(path, std::move(connection), read_only);
}

Result<WorkspaceStore> WorkspaceStore::open(const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty())
    TAVRO_TRY_VOID(make_directories(parent));
  // Built in place, a new file's schema and first transactions would go through a rollback
  // journal, with several syncs each, before its log takes over.
  const bool created = TAVRO_TRY(create_database_whole(
      path, [&path](SqliteConnection& connection) { return build_new(path, connection); }));
  auto store = TAVRO_TRY(connect(path, SqliteOpenMode::ReadWriteCreate));
  TAVRO_TRY_VOID(store.initialize());
  store.created_ = created;
  return store;
}

Result<void> WorkspaceStore::build_new(const std::filesystem::path& path,
                                       SqliteConnection& connection) {
  WorkspaceStore building(path, std::move(connection), /*read_only=*/false);
  // Before the first table: only an empty file takes it. Pages a run's end frees are then
  // given back to the file system (`reclaim_free_pages`).
  auto built = building.connection_.execute("PRAGMA auto_vacuum = INCREMENTAL");
  if (built) built = building.migrate_schema();
  if (built) {
    auto backfilled = building.run_backfill(/*only_when_unmarked=*/true);
    if (!backfilled) built = fail(std::move(backfilled.error()));
  }
  connection = std::move(building.connection_);
  return built;
}

namespace {

Result<void> require_existing(const std::filesystem::path& path) {
  // Any failure to read the file's metadata (following links) counts as missing.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return fail(OptimizerError::config("workspace database does not exist: " + display_path(path)));
  return {};
}

}  // namespace

Result<WorkspaceStore> WorkspaceStore::open_existing(const std::filesystem::path& path) {
  TAVRO_TRY_VOID(require_existing(path));
  // Read-write without create: a file removed meanwhile is not made anew.
  auto store = TAVRO_TRY(connect(path, SqliteOpenMode::ReadWrite));
  TAVRO_TRY_VOID(store.initialize());
  return store;
}

Result<WorkspaceStore> WorkspaceStore::open_read_only(const std::filesystem::path& path) {
  return open_without_writing(path, SqliteOpenMode::ReadOnly);
}

Result<WorkspaceStore> WorkspaceStore::open_for_inspection(const std::filesystem::path& path) {
  return open_without_writing(path, SqliteOpenMode::Inspect);
}

Result<WorkspaceStore> WorkspaceStore::open_without_writing(const std::filesystem::path& path,
                                                            SqliteOpenMode mode) {
  TAVRO_TRY_VOID(require_existing(path));
  auto store = TAVRO_TRY(connect(path, mode));
  TAVRO_TRY_VOID(identify(store.connection_, path));
  auto state = inspect_schema(store.connection_, mode != SqliteOpenMode::Inspect);
  if (!state) return fail(with_path(path, std::move(state.error())));
  if (!state->backfilled) state->outdated.push_back("the seed-reward backfill has not run");
  if (!state->outdated.empty())
    return fail(OptimizerError::config(fmt::format(
        "workspace database {} must be opened read-write once to be upgraded before it can be "
        "read: {}",
        display_path(path), state->outdated.front())));
  TAVRO_TRY_VOID(store.connection_.execute("PRAGMA foreign_keys = ON"));
  return store;
}

// --- Group commit -------------------------------------------------------------------------------

Result<void> WorkspaceStore::begin_step(bool new_log) {
  if (step_) return fail(invariant("a workspace step is already open"));
  SqliteDeferredCheckpoint* copies = connection_.log_copies();
  auto begun = copies ? copies->start_step() : Result<void>{};
  if (begun) {
    auto step = SqliteStepTransaction::begin(connection_, path_, new_log);
    if (step) step_ = std::make_unique<SqliteStepTransaction>(std::move(*step));
    else begun = fail(std::move(step.error()));
  }
  if (!begun && copies) copies->end_step();
  return begun;
}

Result<void> WorkspaceStore::suspend_step() {
  if (!step_) return {};
  if (auto* copies = connection_.log_copies()) TAVRO_TRY_VOID(copies->wait_begins());
  return step_->suspend();
}

Result<void> WorkspaceStore::resume_step() {
  if (!step_) return {};
  if (auto* copies = connection_.log_copies()) copies->wait_ends();
  return step_->resume();
}

Result<void> WorkspaceStore::commit_step() {
  if (!step_) return fail(invariant("no workspace step is open"));
  auto step = std::move(step_);
  SqliteDeferredCheckpoint* copies = connection_.log_copies();
  // A copy left unsynced by an owner that did not sync the file is synced with the step.
  auto committed = copies ? copies->sync_file() : Result<void>{};
  if (committed) committed = step->commit();
  if (copies) copies->end_step();
  return committed;
}

namespace {
std::string transition_log_step_key(std::string_view run_id) {
  return "transition_log_step:" + std::string(run_id);
}
}  // namespace

Result<std::int64_t> WorkspaceStore::transition_log_step(std::string_view run_id) {
  const auto value = TAVRO_TRY(metadata_value(connection_, transition_log_step_key(run_id)));
  if (!value) return 0;
  std::int64_t step = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), step);
  if (error != std::errc() || end != value->data() + value->size() || step < 0)
    return fail(invariant("workspace metadata holds a transition log step that is not a count: " +
                          *value));
  return step;
}

Result<void> WorkspaceStore::record_transition_log_step(std::string_view run_id,
                                                        std::int64_t step) {
  if (!step_) return fail(invariant("no workspace step is open"));
  return set_metadata_value(connection_, transition_log_step_key(run_id), std::to_string(step));
}

namespace {
std::string event_feed_lines_key(std::string_view run_id) {
  return "event_feed_lines:" + std::string(run_id);
}
}  // namespace

Result<std::optional<std::uint64_t>> WorkspaceStore::event_feed_lines(std::string_view run_id) {
  const auto value = TAVRO_TRY(metadata_value(connection_, event_feed_lines_key(run_id)));
  if (!value) return std::optional<std::uint64_t>();
  std::uint64_t lines = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), lines);
  if (error != std::errc() || end != value->data() + value->size())
    return fail(invariant("workspace metadata holds an event feed line count that is not a "
                          "count: " + *value));
  return std::optional<std::uint64_t>(lines);
}

Result<void> WorkspaceStore::record_event_feed_lines(std::string_view run_id,
                                                     std::uint64_t lines) {
  if (!step_) return fail(invariant("no workspace step is open"));
  return set_metadata_value(connection_, event_feed_lines_key(run_id), std::to_string(lines));
}

namespace {
std::string event_feed_check_key(std::string_view run_id) {
  return "event_feed_check:" + std::string(run_id);
}

std::optional<std::uint64_t> count_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> digest_member(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("sha256");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  return text;
}
}  // namespace

Result<std::optional<FeedCommitCheck>> WorkspaceStore::event_feed_check(std::string_view run_id) {
  const auto value = TAVRO_TRY(metadata_value(connection_, event_feed_check_key(run_id)));
  if (!value) return std::optional<FeedCommitCheck>();
  auto parsed = parse_json_text(*value);
  const Json text = parsed ? std::move(*parsed) : Json();
  const Json events = text.is_object() ? text.value("event_feed", Json()) : Json();
  const Json optimizer = text.is_object() ? text.value("optimizer_feed", Json()) : Json();
  const auto lines = count_member(text, "lines");
  const auto event_bytes = count_member(events, "bytes");
  const auto optimizer_bytes = count_member(optimizer, "bytes");
  auto event_sha256 = digest_member(events);
  auto optimizer_sha256 = digest_member(optimizer);
  if (!lines || !event_bytes || !optimizer_bytes || !event_sha256 || !optimizer_sha256)
    return fail(invariant("workspace metadata holds an event feed check that does not read: " +
                          *value));
  return std::optional<FeedCommitCheck>(FeedCommitCheck{.lines = *lines,
                                                        .event_bytes = *event_bytes,
                                                        .event_sha256 = std::move(*event_sha256),
                                                        .optimizer_bytes = *optimizer_bytes,
                                                        .optimizer_sha256 =
                                                            std::move(*optimizer_sha256)});
}

Result<void> WorkspaceStore::record_event_feed_check(std::string_view run_id,
                                                     const std::optional<FeedCommitCheck>& check) {
  if (!step_) return fail(invariant("no workspace step is open"));
  if (!check) {
    // An unknown check is no check: never one that belongs to other lines than the count's.
    auto remove = TAVRO_TRY(connection_.prepare("DELETE FROM workspace_metadata WHERE key = ?1"));
    TAVRO_TRY_VOID(remove.bind(1, event_feed_check_key(run_id)));
    return remove.run();
  }
  return set_metadata_value(
      connection_, event_feed_check_key(run_id),
      fmt::format("{{\"event_feed\":{{\"bytes\":{},\"sha256\":\"{}\"}},\"lines\":{},"
                  "\"optimizer_feed\":{{\"bytes\":{},\"sha256\":\"{}\"}}}}",
                  check->event_bytes, check->event_sha256, check->lines, check->optimizer_bytes,
                  check->optimizer_sha256));
}

namespace {
std::string unrepeated_event_lines_key(std::string_view run_id) {
  return "unrepeated_event_lines:" + std::string(run_id);
}
}  // namespace

Result<std::vector<std::uint64_t>> WorkspaceStore::unrepeated_event_lines(
    std::string_view run_id) {
  const auto value = TAVRO_TRY(metadata_value(connection_, unrepeated_event_lines_key(run_id)));
  std::vector<std::uint64_t> lines;
  if (!value) return lines;
  // Line indices separated by single spaces.
  const char* at = value->data();
  const char* const end = at + value->size();
  while (at != end) {
    std::uint64_t line = 0;
    const auto [next, error] = std::from_chars(at, end, line);
    const bool separated = next != end && *next == ' ' && next + 1 != end;
    if (error != std::errc() || (next != end && !separated))
      return fail(invariant("workspace metadata holds unrepeated event lines that are not line "
                            "numbers: " + *value));
    lines.push_back(line);
    at = next == end ? end : next + 1;
  }
  return lines;
}

Result<void> WorkspaceStore::record_unrepeated_event_lines(std::string_view run_id,
                                                           std::span<const std::uint64_t> lines) {
  if (!step_) return fail(invariant("no workspace step is open"));
  std::string text;
  for (const std::uint64_t line : lines) {
    if (!text.empty()) text.push_back(' ');
    text += std::to_string(line);
  }
  return set_metadata_value(connection_, unrepeated_event_lines_key(run_id), text);
}

// --- Initialization -----------------------------------------------------------------------------

namespace {
constexpr int kLogCopyPages = 4096;
// A log frame is a page and its 24-byte header; the slack holds the step that reaches the copy.
constexpr std::int64_t kLogFileBytes = std::int64_t{kLogCopyPages} * (4096 + 24) * 9 / 8;
// While a step waits on a peer that has not answered within the delay, the log is copied
// into the file off the engine's thread once it holds this many frames, so that the run's
// close finds little to copy and sync. A peer that answers sooner (a local or cached one) finds
// no copy started: one at every short wait would copy the pages steps rewrite again and again.
constexpr int kWaitCopyPages = 1024;
constexpr int kWaitCopyDelayMs = 100;
}  // namespace

Result<void> WorkspaceStore::initialize() {
  TAVRO_TRY_VOID(identify(connection_, path_));
  const SchemaState state = TAVRO_TRY(inspect_schema(connection_));
  if (!state.outdated.empty()) TAVRO_TRY_VOID(migrate_schema());
  TAVRO_TRY_VOID(connection_.execute("PRAGMA foreign_keys = ON"));
  // A run step writes about a megabyte to the log; copying the log into the database every
  // 1,000 pages, SQLite's default, would add a copy to most steps. A step copies it without
  // syncs of its own (the step's sync of its files covers the database file); other writes
  // copy it as SQLite would. Every 4,096 pages (16 MB of log): the log is disk the run holds
  // beside the file, and the run's end holds all of it until its first fold, on top of the file
  // that fold grows; copying four times as often as every 16,384 pages cost no measurable CPU
  // at 912 rollouts (side by side, two runs each: 8.81 and 8.42 against 8.75 and 8.45 ms a
  // rollout) and took the log in that run's end from 134 to 111 MB. A log started over keeps
  // its file up to a little more than one copy's worth: the steps after write over its pages in
  // the page cache, where a file cut back to a few megabytes made the kernel allocate, zero and
  // map every page again as the log grew back (about 4% of a run's CPU at 1,000 rollouts). A
  // step larger than that is cut back.
  // A long run's cursor is megabytes; with SQLite's default 2 MB page cache a step spills its
  // pages to the log before its commit and reads the last step's pages back from the file.
  // Since a step stores the cursor as its changes, 32 MB held the largest step's pages (a
  // generation's boundary snapshot, twice): 64 MB wrote as many pages and held 33 MB more in a
  // 3,000-rollout run. A long run fills the cache whole and keeps it so; at 10,290 rollouts
  // 16 MB wrote 6% more pages (1% more bytes) for 17 MB less at the peak, 8 MB 43% more pages
  // for 25 MB less.
  // Deleted content is still cleared where that costs no write; pages freed whole (a
  // compacted cursor frees megabytes a step) are not zeroed, which would log them all again.
  // A statement that may fail halfway inside a transaction (one that fires a trigger, such as
  // the kept counts' on every job and evidence row, or writes several rows) keeps the old
  // content of the pages it changes in a journal of its own until it ends; it holds one
  // statement's pages, or a nested writer's savepoint's, since the outermost writer of a step
  // joins the step's transaction without one. A crash needs none of it: the log makes a step
  // durable. Past 64 kB SQLite moves that journal to a temporary file and keeps it there until
  // the transaction ends, so every later statement of the step wrote its pages to the file as
  // well (at 1,008 rollouts, 180 of the 450 write calls a rollout); the file layer keeps it in
  // memory instead (log_writes.hpp). Below 64 kB, with the temporary store in files SQLite keeps
  // the journal in one piece, where in memory it cut each page it kept into five pieces of 1 kB,
  // each allocated and freed: an evidence row's insert with its counting trigger cost 81.8k
  // instructions with the store in memory, 63.2k with it in files, and 41.5k without the
  // trigger. The temporary tables (the kept counts) stay in the page cache: a file is made for
  // them only when they outgrow it, or for the journal of their changes when one transaction
  // changes more than 64 kB of them.
  const char* temp_store = log_writes_vfs_name() != nullptr ? "FILE" : "MEMORY";
  TAVRO_TRY_VOID(connection_.execute(
      "PRAGMA journal_size_limit = " + std::to_string(kLogFileBytes) +
      "; PRAGMA cache_size = -16384; "
      "PRAGMA secure_delete = FAST; PRAGMA temp_store = " + temp_store));
  if (!connection_.log_copies())
    connection_.defer_log_copies(path_, kLogCopyPages)
        .copy_during_waits(kWaitCopyPages, kWaitCopyDelayMs);
  if (!state.backfilled) TAVRO_TRY(run_backfill(/*only_when_unmarked=*/true));
  return {};
}

Result<void> WorkspaceStore::migrate_schema() {
  // The rebuilds copy rows as they are, so foreign keys stay off until the schema transaction
  // has ended either way. The journal mode cannot change inside a transaction; it is switched
  // after the commit, so a failed migration leaves even the file's header as it was.
  TAVRO_TRY_VOID(connection_.execute("PRAGMA foreign_keys = OFF"));
  auto migrated = [&]() -> Result<void> {
    auto transaction =
        TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
    for (const TableSchema& table : workspace_tables()) {
      TAVRO_TRY_VOID(connection_.execute(table.create_sql));
      if (table.name == "workspace_metadata")
        TAVRO_TRY_VOID(set_metadata_value(connection_, kSchemaVersionKey, kWorkspaceSchemaVersion));
    }
    for (const ColumnMigration& m : column_migrations())
      TAVRO_TRY_VOID(ensure_column(m.table, m.column, m.declaration));
    for (std::string_view table : nullable_cost_tables())
      if (TAVRO_TRY(column_is_not_null(table))) TAVRO_TRY_VOID(rebuild_nullable_cost(table));
    for (const IndexSchema& index : workspace_indexes())
      TAVRO_TRY_VOID(connection_.execute(index.create_sql));
    TAVRO_TRY_VOID(transaction.commit());
    return connection_.execute("PRAGMA journal_mode = WAL");
  }();
  auto restored = connection_.execute("PRAGMA foreign_keys = ON");
  if (!migrated) return migrated;
  return restored;
}

Result<void> WorkspaceStore::ensure_column(std::string_view table, std::string_view column,
                                           std::string_view declaration) {
  TAVRO_TRY(schema_table(table));
  if (!is_identifier(column)) return fail(invariant("not a column name: " + quoted_value(column)));
  const auto& migrations = column_migrations();
  if (std::none_of(migrations.begin(), migrations.end(),
                   [&](const ColumnMigration& m) { return m.declaration == declaration; }))
    return fail(
        invariant("not a column declaration of the migrations: " + quoted_value(declaration)));

  auto statement = TAVRO_TRY(connection_.prepare("SELECT name FROM pragma_table_info(?1)"));
  TAVRO_TRY_VOID(statement.bind(1, table));
  while (TAVRO_TRY(statement.step()))
    if (TAVRO_TRY(statement.column_text(0)) == column) return {};
  return connection_.execute(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

Result<bool> WorkspaceStore::column_is_not_null(std::string_view table) {
  TAVRO_TRY(schema_table(table));
  auto statement = TAVRO_TRY(connection_.prepare(
      "SELECT \"notnull\" FROM pragma_table_info(?1) WHERE name = 'cost_usd' LIMIT 1"));
  TAVRO_TRY_VOID(statement.bind(1, table));
  if (!TAVRO_TRY(statement.step())) return false;
  return TAVRO_TRY(statement.column_int64(0)) != 0;
}

// Runs inside the schema transaction: rename, create under the current declaration, copy
// column by column by name, drop the old table (its indexes go with it and are created again).
Result<void> WorkspaceStore::rebuild_nullable_cost(std::string_view table) {
  const TableSchema* schema = TAVRO_TRY(schema_table(table));
  const std::string old_name = fmt::format("{}_nonnull_cost", table);
  TAVRO_TRY_VOID(connection_.execute(fmt::format("ALTER TABLE {} RENAME TO {}", table, old_name)));
  TAVRO_TRY_VOID(connection_.execute(schema->create_sql));

  auto names_of = [&](std::string_view name) -> Result<std::vector<std::string>> {
    auto statement = TAVRO_TRY(connection_.prepare("SELECT name FROM pragma_table_info(?1)"));
    TAVRO_TRY_VOID(statement.bind(1, name));
    std::vector<std::string> names;
    while (TAVRO_TRY(statement.step())) names.emplace_back(TAVRO_TRY(statement.column_text(0)));
    return names;
  };
  const auto current = TAVRO_TRY(names_of(table));
  const auto old = TAVRO_TRY(names_of(old_name));
  std::string list;
  for (const std::string& name : current) {
    if (std::find(old.begin(), old.end(), name) == old.end()) continue;
    if (!list.empty()) list += ", ";
    list += name;
  }
  TAVRO_TRY_VOID(connection_.execute(
      fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", table, list, list, old_name)));
  return connection_.execute(fmt::format("DROP TABLE {}", old_name));
}

// --- Counting -----------------------------------------------------------------------------------

Result<std::uint64_t> WorkspaceStore::count_where(std::string_view table, std::string_view run_id) {
  const TableSchema* schema = TAVRO_TRY(schema_table(table));
  auto statement = TAVRO_TRY(
      connection_.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE run_id = ?1", schema->name)));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  return read_single_count(statement);
}

Result<std::uint64_t> WorkspaceStore::count_run_query(FixedSql sql, std::string_view run_id) {
  auto statement = TAVRO_TRY(connection_.prepare(sql.text()));
  TAVRO_TRY_VOID(check_parameters(statement, 1));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  return read_single_count(statement);
}

Result<std::uint64_t> WorkspaceStore::scalar_count(FixedSql sql) {
  auto statement = TAVRO_TRY(connection_.prepare(sql.text()));
  TAVRO_TRY_VOID(check_parameters(statement, 0));
  return read_single_count(statement);
}

Result<bool> WorkspaceStore::has_manifest(std::string_view run_id) {
  return TAVRO_TRY(count_run_query("SELECT COUNT(*) FROM manifests WHERE run_id = ?1", run_id)) > 0;
}

Result<std::map<std::string, std::uint64_t>> WorkspaceStore::group_counts(FixedSql sql,
                                                                          std::string_view run_id) {
  auto statement = TAVRO_TRY(connection_.prepare(sql.text()));
  TAVRO_TRY_VOID(check_parameters(statement, 1));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  return read_group_counts(statement);
}

Result<std::map<std::string, std::uint64_t>> WorkspaceStore::global_group_counts(FixedSql sql) {
  auto statement = TAVRO_TRY(connection_.prepare(sql.text()));
  TAVRO_TRY_VOID(check_parameters(statement, 0));
  return read_group_counts(statement);
}

// --- Seed-reward backfill -----------------------------------------------------------------------

Result<SeedRewardBackfill> WorkspaceStore::backfill_candidate_seed_rewards() {
  return run_backfill(/*only_when_unmarked=*/false);
}

Result<SeedRewardBackfill> WorkspaceStore::run_backfill(bool only_when_unmarked) {
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  SeedRewardBackfill report;
  // Another store on the same file may have finished it while this one waited for the lock.
  if (only_when_unmarked && TAVRO_TRY(metadata_value(connection_, kSeedRewardBackfillKey))) {
    TAVRO_TRY_VOID(transaction.commit());
    return report;
  }

  struct StoredFrame {
    std::string run_id;
    SensorFrame frame;
  };
  std::vector<StoredFrame> frames;
  {
    auto statement = TAVRO_TRY(
        connection_.prepare("SELECT run_id, sensor_frame_id, frame_json FROM sensor_frames"));
    while (TAVRO_TRY(statement.step())) {
      ++report.frames_read;
      std::string run_id(TAVRO_TRY(statement.column_text(0)));
      std::string frame_id(TAVRO_TRY(statement.column_text(1)));
      auto text = statement.column_text(2);
      auto frame = text ? record::from_json_text<SensorFrame>(*text)
                        : Result<SensorFrame>(std::unexpected(std::move(text.error())));
      if (!frame) {
        report.warnings.push_back(fmt::format(
            "seed-reward backfill skipped sensor_frames row run_id={} sensor_frame_id={}: {}",
            quoted_value(run_id), quoted_value(frame_id), frame.error().to_string()));
        continue;
      }
      frames.push_back({std::move(run_id), std::move(*frame)});
    }
  }
  for (const StoredFrame& stored : frames) {
    auto filled = write_candidate_seed_reward(connection_, stored.run_id, stored.frame,
                                              SeedRewardConflict::KeepExisting);
    if (filled) {
      report.rows_filled += *filled ? 1 : 0;
      continue;
    }
    // A frame whose candidate or frame row is gone cannot have a seed reward; skip it.
    const SqliteError* e = as_sqlite_error(filled.error());
    if (e == nullptr || (e->code & 0xff) != SQLITE_CONSTRAINT)
      return fail(std::move(filled.error()));
    report.warnings.push_back(
        fmt::format("seed-reward backfill skipped sensor frame run_id={} sensor_frame_id={}: {}",
                    quoted_value(stored.run_id), quoted_value(stored.frame.sensor_frame_id),
                    filled.error().to_string()));
  }
  TAVRO_TRY_VOID(set_metadata_value(connection_, kSeedRewardBackfillKey, now_rfc3339()));
  TAVRO_TRY_VOID(transaction.commit());
  warnings_.insert(warnings_.end(), report.warnings.begin(), report.warnings.end());
  return report;
}

// --- Free functions -----------------------------------------------------------------------------

std::pair<std::string, std::string> optimizer_runtime_pin() {
  std::string text = "gepa-service-v1\n";
  text.append(kPackageVersion);
  return {std::string(kPackageVersion), sha256_text(text)};
}

Json parse_json_or_null(std::optional<std::string_view> text) {
  if (!text) return Json();
  auto value = parse_json(*text);
  return value ? std::move(*value) : Json();
}

}  // namespace tavro_optimizer_platform::workspace
