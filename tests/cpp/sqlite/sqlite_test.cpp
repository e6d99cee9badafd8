#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public test_support::TempDirTest {
 protected:
  SqliteConnection open_new() {
    auto c = SqliteConnection::open(dir_ / "db.sqlite");
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
};

TEST_F(SqliteTest, ReadOnlyOpenOfMissingFileFailsAndCreatesNothing) {
  SqliteOpenOptions options;
  options.mode = SqliteOpenMode::ReadOnly;
  auto c = SqliteConnection::open(dir_ / "missing.sqlite", options);
  ASSERT_FALSE(c);
  const SqliteError* e = as_sqlite_error(c.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(fs::exists(dir_ / "missing.sqlite"));
}

TEST_F(SqliteTest, BoundValuesReadBackWithTheirTypes) {
  SqliteConnection db = open_new();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d BLOB, e TEXT)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  const std::byte blob[] = {std::byte{0}, std::byte{255}};
  ASSERT_TRUE(insert->bind(1, std::string_view("x\0y", 3)));
  ASSERT_TRUE(insert->bind(2, std::int64_t{-7}));
  ASSERT_TRUE(insert->bind(3, 2.5));
  ASSERT_TRUE(insert->bind_blob(4, blob));
  ASSERT_TRUE(insert->bind_null(5));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(select);
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->column_text(0), std::string_view("x\0y", 3));
  EXPECT_EQ(*select->column_int64(1), -7);
  EXPECT_EQ(*select->column_double(2), 2.5);
  EXPECT_EQ(*select->column_double(1), -7.0);  // an integer reads as a real
  EXPECT_EQ(select->column_blob(3)->size(), 2u);
  EXPECT_EQ(select->column_type(4), SqliteType::Null);
  // No silent conversion: the wrong storage class is an error naming the column.
  auto wrong = select->column_text(1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(as_sqlite_error(wrong.error())->code, SQLITE_MISMATCH);
  EXPECT_NE(as_sqlite_error(wrong.error())->message.find("column 1 (b) holds integer"),
            std::string::npos);
  EXPECT_FALSE(select->column_int64(4));
  EXPECT_FALSE(*select->step());
}

TEST_F(SqliteTest, AnUnownedTextIsStoredAsTheBufferHoldsIt) {
  SqliteConnection db = open_new();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a TEXT)"));
  const std::string text(1 << 20, 'x');
  {
    auto insert = db.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_unowned(1, text));
    ASSERT_TRUE(insert->run());
  }
  // The ended statement comes back with its bindings cleared, not pointing at the buffer.
  auto again = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(again && again->run());
  auto select = db.prepare("SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(select && *select->step());
  EXPECT_EQ(*select->column_text(0), text);
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(select->column_type(0), SqliteType::Null);
}

TEST_F(SqliteTest, AnEndedStatementComesBackFreshForTheSameText) {
  SqliteConnection db = open_new();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kSelect = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  {
    auto first = db.prepare(kSelect);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind(1, std::int64_t{2}));
    ASSERT_TRUE(*first->step());  // left in the middle of its rows
    // A second one of the same text while the first is alive is its own statement.
    auto second = db.prepare(kSelect);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second->step());  // nothing bound: ?1 is NULL and no row matches
  }
  // An ended statement comes back reset with no value bound, also after the connection moved.
  SqliteConnection moved = std::move(db);
  auto again = moved.prepare(kSelect);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again->step());
  ASSERT_TRUE(again->reset());
  ASSERT_TRUE(again->bind(1, std::int64_t{3}));
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->column_int64(0), 3);

  // An ended read holds no lock: another connection can write at once.
  auto other = SqliteConnection::open(dir_ / "db.sqlite",
                                      {.busy_timeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(other);
  again = SqliteStatement();
  EXPECT_TRUE(other->execute("INSERT INTO t VALUES (4)"));
}

TEST_F(SqliteTest, PrepareRefusesASecondStatementAndReportsErrors) {
  SqliteConnection db = open_new();
  EXPECT_TRUE(db.prepare("SELECT 1;  \n"));
  auto two = db.prepare("SELECT 1; DROP TABLE x");
  ASSERT_FALSE(two);
  EXPECT_EQ(as_sqlite_error(two.error())->code, SQLITE_MISUSE);
  auto bad = db.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "sqlite error: no such table: nowhere");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  SqliteConnection db = open_new();
  ASSERT_TRUE(db.execute("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = SqliteTransaction::begin(db, SqliteTransactionKind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  {
    auto tx = SqliteTransaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());
  }
  auto count = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(*count->column_text(0), "2");
}

TEST_F(SqliteTest, ReadOnlyConnectionNeverWrites) {
  {
    SqliteConnection db = open_new();
    ASSERT_TRUE(db.execute("CREATE TABLE t (v INTEGER)"));
  }
  SqliteOpenOptions options;
  options.mode = SqliteOpenMode::ReadOnly;
  auto db = SqliteConnection::open(dir_ / "db.sqlite", options);
  ASSERT_TRUE(db);
  auto r = db->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(as_sqlite_error(r.error())->code & 0xff, SQLITE_READONLY);
}

// A read-only connection to a write-ahead-logged database makes "-wal" and "-shm" files; an
// inspecting one makes none at rest, and with a writer's log present reads what it committed.
TEST_F(SqliteTest, AnInspectingConnectionCreatesNoFileAndSeesCommittedRows) {
  // A name that would be a URI's query and fragment if it were not encoded.
  const fs::path db = dir_ / "a b?c#d%e.sqlite";
  auto count_rows = [&]() -> std::int64_t {
    auto reader = SqliteConnection::open(db, {.mode = SqliteOpenMode::Inspect});
    EXPECT_TRUE(reader) << reader.error().to_string();
    auto statement = reader->prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(statement) << statement.error().to_string();
    EXPECT_TRUE(statement && *statement->step());
    return *statement->column_int64(0);
  };
  {
    auto writer = SqliteConnection::open(db);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  }
  ASSERT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_EQ(count_rows(), 1);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));

  auto writer = SqliteConnection::open(db);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES(2)"));
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(SqliteTest, ACopyIsTheDatabasePageForPage) {
  auto source = open_new();
  ASSERT_TRUE(source.execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES('a')"));
  ASSERT_TRUE(source.copy_to(dir_ / "copy.sqlite"));
  auto copy = SqliteConnection::open(dir_ / "copy.sqlite");
  ASSERT_TRUE(copy);
  auto statement = copy->prepare("SELECT x FROM t");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(*statement->column_text(0), "a");
}

TEST_F(SqliteTest, NonDatabaseFileFailsAtFirstStatement) {
  const fs::path path = dir_ / "junk.sqlite";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(600, 'x').c_str(), f);
  std::fclose(f);
  auto db = SqliteConnection::open(path);
  ASSERT_TRUE(db);
  auto r = db->prepare("SELECT * FROM sqlite_master");
  ASSERT_FALSE(r);
  EXPECT_EQ(as_sqlite_error(r.error())->code & 0xff, SQLITE_NOTADB);
}

std::int64_t count_rows(SqliteConnection& db) {
  auto statement = db.prepare("SELECT COUNT(*) FROM t");
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->column_int64(0).value_or(-1);
}

std::int64_t sync_level(SqliteConnection& db) {
  auto statement = db.prepare("PRAGMA synchronous");
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->column_int64(0).value_or(-1);
}

TEST_F(SqliteTest, ATransactionInsideAnotherIsASavepointOfIt) {
  struct Case {
    const char* name;
    bool inner_commits;
    bool outer_commits;
    std::int64_t rows;  // of the outer row and the inner row
  };
  const Case cases[] = {{"both commit", true, true, 2},
                        {"inner rolls back", false, true, 1},
                        {"outer rolls back after the inner committed", true, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteConnection db = open_new();
    ASSERT_TRUE(db.execute("DROP TABLE IF EXISTS t; CREATE TABLE t (a INTEGER)"));
    {
      auto outer = SqliteTransaction::begin(db, SqliteTransactionKind::Immediate);
      ASSERT_TRUE(outer) << outer.error().to_string();
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
      {
        auto inner = SqliteTransaction::begin(db, SqliteTransactionKind::Immediate);
        ASSERT_TRUE(inner) << inner.error().to_string();
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
        if (c.inner_commits) {
          ASSERT_TRUE(inner->commit());
        }
        // Dropped uncommitted: only its own row goes.
      }
      EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0) << "the outer transaction is still open";
      if (c.outer_commits) {
        ASSERT_TRUE(outer->commit());
      }
    }
    EXPECT_EQ(count_rows(db), c.rows);
  }
}

TEST_F(SqliteTest, AStepSuspendsWithoutEndingAndRollsBackToItsLastSuspend) {
  SqliteConnection db = open_new();
  ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER)"));
  auto other = SqliteConnection::open(dir_ / "db.sqlite");
  ASSERT_TRUE(other);
  {
    auto step = SqliteStepTransaction::begin(db, dir_ / "db.sqlite");
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_FALSE(SqliteStepTransaction::begin(db, dir_ / "db.sqlite")) << "steps do not nest";
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(count_rows(*other), 0) << "nothing is visible before a suspend";
    ASSERT_TRUE(step->suspend());
    EXPECT_EQ(count_rows(*other), 1);
    // Suspended, the step locks nothing: another connection writes.
    ASSERT_TRUE(other->execute("INSERT INTO t VALUES (10)"));
    ASSERT_TRUE(step->resume());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    // Dropped: the failed rest of the step rolls back; what came before the suspend stays.
  }
  EXPECT_EQ(count_rows(db), 2);
  EXPECT_EQ(sync_level(db), 2) << "the connection's own sync setting is back";
  {
    auto step = SqliteStepTransaction::begin(db, dir_ / "db.sqlite");
    ASSERT_TRUE(step);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(step->commit());
  }
  EXPECT_EQ(count_rows(*other), 3);
  EXPECT_EQ(sync_level(db), 2);
}

// SQLite's temporary files are unlinked as they are opened; an open one shows among the
// process's descriptors by its name.
int open_temporary_files() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.find("etilqs_") != std::string::npos) ++count;
  }
  return count;
}

TEST_F(SqliteTest, AWriterOfAStepJoinsItWithoutASavepointAndAFailedOneLosesTheStep) {
  struct Case {
    const char* name;
    bool writer_commits;
    bool inner_commits;    // a transaction inside the writer, a savepoint of it
    std::int64_t rows;     // after the step: 1 before its suspend, 1 by the writer, 1 inner
    bool step_commits;
  };
  const Case cases[] = {{"both commit", true, true, 3, true},
                        {"the inner one rolls back alone", true, false, 2, true},
                        {"the writer fails: the step rolls back to its suspend", false, true, 1,
                         false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteConnection db = open_new();
    ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; DROP TABLE IF EXISTS t; "
                           "CREATE TABLE t (a INTEGER)"));
    auto step = SqliteStepTransaction::begin(db, dir_ / "db.sqlite");
    ASSERT_TRUE(step) << step.error().to_string();
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(step->suspend());
    ASSERT_TRUE(step->resume());
    {
      auto writer = SqliteTransaction::begin(db);
      ASSERT_TRUE(writer) << writer.error().to_string();
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
      {
        auto inner = SqliteTransaction::begin(db);
        ASSERT_TRUE(inner);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3)"));
        if (c.inner_commits) {
          ASSERT_TRUE(inner->commit());
        }
      }
      EXPECT_FALSE(step->suspend()) << "a writer of the step is still open";
      if (c.writer_commits) {
        ASSERT_TRUE(writer->commit());
      }
    }
    EXPECT_EQ(step->commit().has_value(), c.step_commits);
    EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 1);
    EXPECT_EQ(count_rows(db), c.rows);
    EXPECT_EQ(sync_level(db), 2) << "the connection's own sync setting is back";
  }
  {
    SCOPED_TRACE("a lost step goes no further");
    SqliteConnection db = open_new();
    ASSERT_TRUE(db.execute("DROP TABLE t; CREATE TABLE t (a INTEGER)"));
    auto step = SqliteStepTransaction::begin(db, dir_ / "db.sqlite");
    ASSERT_TRUE(step);
    ASSERT_TRUE(SqliteTransaction::begin(db)->rollback());
    EXPECT_FALSE(step->suspend());
    EXPECT_FALSE(step->resume());
    EXPECT_FALSE(step->commit());
    auto next = SqliteStepTransaction::begin(db, dir_ / "db.sqlite");
    ASSERT_TRUE(next) << "the next step begins afresh";
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (4)"));
    ASSERT_TRUE(next->commit());
    EXPECT_EQ(count_rows(db), 1);
  }
}

TEST_F(SqliteTest, AWriterOfAStepChangingManyPagesLeavesNoTemporaryFile) {
  SqliteConnection db = open_new();
  ASSERT_TRUE(db.execute(
      "PRAGMA journal_mode = WAL; DROP TABLE IF EXISTS t; CREATE TABLE t (a INTEGER, b BLOB); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO t SELECT i, zeroblob(1000) FROM n"));
  const int before = open_temporary_files();
  auto step = SqliteStepTransaction::begin(db, dir_ / "db.sqlite");
  ASSERT_TRUE(step);
  {
    // About 50 pages changed, one row at a time: a savepoint would keep 200 kB of their copies,
    // past what SQLite holds in memory.
    auto writer = SqliteTransaction::begin(db);
    ASSERT_TRUE(writer);
    auto update = db.prepare("UPDATE t SET b = randomblob(1000) WHERE rowid = ?1");
    ASSERT_TRUE(update);
    for (std::int64_t row = 1; row <= 200; ++row) {
      ASSERT_TRUE(update->bind(1, row));
      ASSERT_TRUE(update->run());
      ASSERT_TRUE(update->reset());
    }
    ASSERT_TRUE(writer->commit());
  }
  EXPECT_EQ(open_temporary_files(), before);
  ASSERT_TRUE(step->commit());
  EXPECT_EQ(count_rows(db), 200);
}

// With the temporary store in files, SQLite moves a statement's journal past 64 kB into a
// temporary file; the file layer keeps it in memory, and what it keeps must undo the statement
// or the savepoint whole: every row as it was, the transaction's change before it kept.
TEST_F(SqliteTest, AJournalPastSqlitesOwnMemoryStaysInMemoryAndUndoesWhatItKept) {
  struct Case {
    const char* name;
    const char* inside;  // run after row 1's change, inside the transaction
    bool fails;          // `inside` fails
    std::int64_t changed;  // rows with the 'z' at the end after the commit
  };
  // 100 rows of 3 kB: an update of every row changes about 80 pages, 320 kB of old content.
  const Case cases[] = {
      {"a statement that fails at its last row",
       "UPDATE t SET body = body || 'z', tag = CASE WHEN id = 100 THEN 1 ELSE tag END", true, 0},
      {"a savepoint rolled back", "SAVEPOINT s; UPDATE t SET body = body || 'z'; "
                                  "ROLLBACK TO s; RELEASE s", false, 0},
      {"a savepoint released", "SAVEPOINT s; UPDATE t SET body = body || 'z'; RELEASE s", false,
       100},
      // The second statement's journal starts again where the first one's began.
      {"a short statement that fails after a long one",
       "UPDATE t SET body = body || 'z'; UPDATE t SET body = body || 'y', tag = CASE WHEN id = 2 "
       "THEN 1 ELSE tag END WHERE id <= 2",
       true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteConnection db = open_new();
    // The trigger makes every update of the table one that keeps a journal of its own.
    ASSERT_TRUE(db.execute(
        "PRAGMA journal_mode = WAL; PRAGMA temp_store = FILE; DROP TABLE IF EXISTS t; "
        "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL, tag INTEGER UNIQUE); "
        "CREATE TEMP TRIGGER t_updated AFTER UPDATE ON main.t BEGIN SELECT 1; END; "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO t SELECT i, printf('%3000d', i), NULLIF(i, 1) + 1000 FROM n; "
        "UPDATE t SET tag = 1 WHERE id = 1"));
    const int before = open_temporary_files();
    ASSERT_TRUE(db.execute("BEGIN IMMEDIATE; UPDATE t SET body = body || 'a' WHERE id = 1"));
    EXPECT_EQ(static_cast<bool>(db.execute(c.inside)), !c.fails);
    EXPECT_EQ(open_temporary_files(), before);
    ASSERT_TRUE(db.execute("COMMIT"));
    auto rows = db.prepare(
        "SELECT count(*), sum(body LIKE '%z') FROM t WHERE rtrim(body, 'z') = printf('%3000d', "
        "id) || CASE WHEN id = 1 THEN 'a' ELSE '' END AND (tag IS NULLIF(id, 1) + 1000 OR "
        "(id = 1 AND tag = 1))");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->step().value());
    EXPECT_EQ(rows->column_int64(0).value(), 100);
    EXPECT_EQ(rows->column_int64(1).value(), c.changed);
  }
}

TEST_F(SqliteTest, AStepOnANewLogLeavesOutTheLogsOwnSyncsOnlyWhileTheLogIsEmpty) {
  const fs::path path = dir_ / "db.sqlite";
  ASSERT_TRUE(create_database_whole(path, [](SqliteConnection& building) {
    return building.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER)");
  }));
  SqliteConnection db = open_new();
  ASSERT_EQ(count_rows(db), 0);  // the log exists now, empty
  struct Case {
    const char* name;
    bool new_log;
    int level;  // inside the step
  };
  // In order: the last case finds the frames the ones before it committed.
  const Case cases[] = {{"not asked", false, 1}, {"asked, empty log", true, 0},
                        {"asked, log written", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "asked, empty log") {
      ASSERT_TRUE(db.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
      ASSERT_EQ(fs::file_size(path.string() + "-wal"), 0u);
    }
    auto step = SqliteStepTransaction::begin(db, path, c.new_log);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_EQ(sync_level(db), c.level);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(step->commit());
    EXPECT_EQ(sync_level(db), 2) << "the connection's own sync setting is back";
  }
  EXPECT_EQ(count_rows(db), 3);
}

TEST_F(SqliteTest, RunCompilesAFixedTextOnceAndLeavesNothingInProgress) {
  SqliteConnection db = open_new();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER)"));
  auto statements = [&db] {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db.handle(), s)) {
      EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
      ++count;
    }
    return count;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db.run("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(db.run("COMMIT")) << "a kept statement must not hold the commit up";
  }
  EXPECT_EQ(statements(), 2);
  EXPECT_EQ(count_rows(db), 3);
  // Errors read as those of `execute`; a batch is refused, not half run.
  auto lone = db.run("COMMIT");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().to_string(), "sqlite error: cannot commit - no transaction is active");
  ASSERT_FALSE(db.run("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)"));
  EXPECT_EQ(count_rows(db), 3);
}

// The log's header salt, which changes each time SQLite starts the log over.
std::string log_salt(const fs::path& database) {
  std::ifstream in(fs::path(database) += "-wal", std::ios::binary);
  std::string header(32, '\0');
  in.read(header.data(), 32);
  return header.substr(16, 8);
}

std::uintmax_t log_size(const fs::path& database) {
  return fs::file_size(fs::path(database) += "-wal");
}

TEST_F(SqliteTest, TemporaryTriggersAreMadeAgainWheneverOneIsGone) {
  SqliteConnection db = open_new();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER)"));
  const std::string drop =
      "DROP TRIGGER IF EXISTS temp.kept_t_insert; DROP TRIGGER IF EXISTS temp.kept_t_delete; "
      "DROP TABLE IF EXISTS temp.kept_t_rows";
  const std::string create =
      "CREATE TEMP TABLE kept_t_rows (a INTEGER); "
      "CREATE TEMP TRIGGER kept_t_insert AFTER INSERT ON main.t BEGIN "
      "INSERT INTO kept_t_rows VALUES (NEW.a); END; "
      "CREATE TEMP TRIGGER kept_t_delete AFTER DELETE ON main.t BEGIN "
      "DELETE FROM kept_t_rows WHERE a = OLD.a; END";
  auto ensure = [&](std::string_view prefix = "kept_t_") {
    auto found = ensure_temp_triggers(db, prefix, 2, drop, create);
    EXPECT_TRUE(found) << found.error().to_string();
    return found && *found;
  };
  auto triggers = [&] {
    auto count = db.prepare(
        "SELECT COUNT(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name GLOB 'kept_t_*'");
    EXPECT_TRUE(count && *count->step());
    return count ? *count->column_int64(0) : -1;
  };
  auto temp_version = [&] {
    auto version = db.prepare("PRAGMA temp.schema_version");
    EXPECT_TRUE(version && *version->step());
    return version ? *version->column_int64(0) : -1;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool whole;  // what the call finds
  };
  // In order: each case starts from the triggers the one before it left.
  const Case cases[] = {
      {"first call", [] {}, false},
      {"nothing changed", [] {}, true},
      {"one dropped", [&] { ASSERT_TRUE(db.execute("DROP TRIGGER temp.kept_t_delete")); }, false},
      {"their table rebuilt",
       [&] { ASSERT_TRUE(db.execute("DROP TABLE t; CREATE TABLE t (a INTEGER)")); }, false},
      {"another prefix's made", [&] { (void)ensure("kept_u_"); }, true},
      {"made in a transaction rolled back, the version then reached again",
       [&] {
         ASSERT_TRUE(db.execute(drop));
         const std::int64_t before = temp_version();
         ASSERT_TRUE(db.execute("BEGIN"));
         EXPECT_FALSE(ensure());
         const std::int64_t made = temp_version();
         ASSERT_TRUE(db.execute("ROLLBACK"));
         ASSERT_EQ(temp_version(), before);
         for (std::int64_t i = before; i < made; ++i)
           ASSERT_TRUE(db.execute("CREATE TEMP TABLE filler_" + std::to_string(i) + " (a INTEGER)"));
         ASSERT_EQ(temp_version(), made);
         ASSERT_EQ(triggers(), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(ensure(), c.whole);
    EXPECT_EQ(triggers(), 2);
  }
  // The triggers made last feed their table.
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (7)"));
  auto rows = db.prepare("SELECT COUNT(*) FROM temp.kept_t_rows WHERE a = 7");
  ASSERT_TRUE(rows && *rows->step());
  EXPECT_EQ(*rows->column_int64(0), 1);
}

class DeferredCheckpointTest : public SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    db_ = open_new();
    ASSERT_TRUE(db_.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a BLOB)"));
  }
  // One commit of `rows` rows of a page each.
  void write(SqliteConnection& db, int rows) {
    ASSERT_TRUE(db.execute("BEGIN"));
    for (int i = 0; i < rows; ++i)
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES (zeroblob(4000))"));
    ASSERT_TRUE(db.execute("COMMIT"));
  }
  fs::path path() const { return dir_ / "db.sqlite"; }
  SqliteConnection db_;
};

TEST_F(DeferredCheckpointTest, OutsideAStepTheLogIsCopiedOnceItHoldsTheThreshold) {
  SqliteDeferredCheckpoint* copy = &db_.defer_log_copies(path(), 20);
  for (int i = 0; i < 30; ++i) write(db_, 1);
  // Copied and started over: the log never held the thirty pages written.
  EXPECT_LT(fs::file_size(fs::path(path()) += "-wal"), 30u * 4096u);
  EXPECT_EQ(copy->unsynced_file(), nullptr);
}

// SQLite starts the log over at a write that finds it all copied into the file and no reader
// in it: the log's salt changes then, and only then.
TEST_F(DeferredCheckpointTest, AStepCopiesUnsyncedAndPinsTheLogUntilTheFileIsSynced) {
  SqliteDeferredCheckpoint* copy = &db_.defer_log_copies(path(), 20);
  ASSERT_TRUE(copy->start_step());
  write(db_, 30);  // in the step: not copied, however much it writes
  copy->end_step();
  auto other = SqliteConnection::open(path());
  ASSERT_TRUE(other);
  std::string salt = log_salt(path());
  write(*other, 1);
  EXPECT_EQ(log_salt(path()), salt) << "copied in the step";

  ASSERT_TRUE(copy->start_step());
  ASSERT_NE(copy->unsynced_file(), nullptr);
  EXPECT_EQ(*copy->unsynced_file(), path());
  // The log is all in the file now, which may not durably hold it yet: pinned, the log only
  // grows, whichever connection writes.
  const std::uintmax_t size = log_size(path());
  write(*other, 1);
  write(db_, 1);
  EXPECT_EQ(log_salt(path()), salt);
  EXPECT_GT(log_size(path()), size);
  ASSERT_TRUE(copy->start_step()) << "a pinned log is not copied again";
  copy->file_synced();
  copy->end_step();
  EXPECT_EQ(copy->unsynced_file(), nullptr);
  EXPECT_EQ(count_rows(*other), 33);
}

TEST_F(DeferredCheckpointTest, UnpinnedTheLogStartsOverAsWithoutTheCopy) {
  // The control of the test above: the same writes with the file synced first.
  SqliteDeferredCheckpoint* copy = &db_.defer_log_copies(path(), 20);
  ASSERT_TRUE(copy->start_step());
  write(db_, 30);
  copy->end_step();
  ASSERT_TRUE(copy->start_step());
  ASSERT_TRUE(copy->sync_file());
  copy->end_step();
  EXPECT_EQ(copy->unsynced_file(), nullptr);
  auto other = SqliteConnection::open(path());
  ASSERT_TRUE(other);
  const std::string salt = log_salt(path());
  write(*other, 1);
  EXPECT_NE(log_salt(path()), salt);
  EXPECT_EQ(count_rows(db_), 31);
}

TEST_F(DeferredCheckpointTest, AskedToCopyAtTheCloseItLeavesTheWholeLogInTheFile) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    SqliteConnection db = open_new();
    SqliteDeferredCheckpoint& copy = db.defer_log_copies(path(), 1000);
    if (asked) copy.copy_at_close();
    ASSERT_TRUE(copy.start_step());
    write(db, 40);
    copy.end_step();
    // Another connection stays open, so SQLite's own close copies nothing.
    auto other = SqliteConnection::open(path());
    ASSERT_TRUE(other);
    ASSERT_GE(count_rows(*other), 40);
    db = SqliteConnection();
    const std::string salt = log_salt(path());
    write(*other, 1);
    EXPECT_EQ(log_salt(path()) != salt, asked) << "only a log all copied starts over";
  }
}

TEST_F(DeferredCheckpointTest,
       ACopyBeforeTheCloseWaitsPinnedForItsOwnersSyncAndLeavesTheCloseNone) {
  SqliteConnection db = open_new();
  SqliteDeferredCheckpoint& copy = db.defer_log_copies(path(), 1000);
  ASSERT_TRUE(copy.start_step());
  write(db, 40);
  copy.end_step();
  ASSERT_TRUE(copy.copy_before_close());
  EXPECT_EQ(copy.unsynced_file(), nullptr) << "not asked to copy at the close";
  copy.copy_at_close();
  ASSERT_TRUE(copy.copy_before_close());
  ASSERT_NE(copy.unsynced_file(), nullptr);
  EXPECT_EQ(*copy.unsynced_file(), path());
  auto other = SqliteConnection::open(path());
  ASSERT_TRUE(other);
  const std::string salt = log_salt(path());
  write(*other, 1);
  EXPECT_EQ(log_salt(path()), salt) << "pinned until the owner's sync";
  ASSERT_TRUE(copy.copy_before_close()) << "a copy awaiting its sync is not made again";
  copy.file_synced();
  EXPECT_EQ(copy.unsynced_file(), nullptr);
  // Closed, it copies nothing more, so it syncs nothing: the other connection's page, written
  // after the copy, stays only in the log, which does not start over at the next write.
  db = SqliteConnection();
  write(*other, 1);
  EXPECT_EQ(log_salt(path()), salt);
  EXPECT_EQ(count_rows(*other), 42);
}

// Removes a database file with its log and the log's index.
void remove_database(const fs::path& database) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(database) += suffix);
}

// What the database file holds without its log: the rows of t, or -1 without the table.
std::int64_t rows_in_file_alone(const fs::path& database) {
  const fs::path alone = database.parent_path() / "alone.sqlite";
  remove_database(alone);
  fs::copy_file(database, alone);
  auto db = SqliteConnection::open(alone);
  return db ? count_rows(*db) : -2;
}

// A step that begins a wait with `rows` pages of its own written and not yet committed: the
// suspend's commit follows the wait's beginning, as a store's suspend makes it. `copy_first`:
// a copy begun is waited for before that commit, so that it cannot run beside it.
void begin_wait_in_step(SqliteConnection& db, SqliteDeferredCheckpoint& copy, int rows,
                        bool copy_first = false) {
  ASSERT_TRUE(copy.start_step());
  ASSERT_TRUE(db.execute("BEGIN IMMEDIATE"));
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db.execute("INSERT INTO t VALUES (zeroblob(4000))"));
  ASSERT_TRUE(copy.wait_begins());
  if (copy_first) (void)copy.unsynced_file();
  ASSERT_TRUE(db.execute("COMMIT"));
}

TEST_F(DeferredCheckpointTest, AWaitCopiesOnlyTheLogTheStepFoundAndOnlyPastItsDelay) {
  struct Case {
    const char* name;
    int frames;
    int delay_ms;
    bool in_step;
    bool copy_first;  // the copy ends before the step's commit, not beside it
    bool copied;
  };
  const Case cases[] = {
      {"at once, before the step's commit", 1, 0, true, true, true},
      {"at once, beside the step's commit", 1, 0, true, false, true},
      {"the log holds fewer frames than asked", 1000, 0, true, false, false},
      {"the wait ends before the delay", 1, 3'600'000, true, false, false},
      {"outside a step", 1, 0, false, false, false},
  };
  db_ = SqliteConnection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_database(path());
    SqliteConnection db = open_new();
    ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a BLOB)"));
    SqliteDeferredCheckpoint& copy = db.defer_log_copies(path(), 1000);
    copy.copy_during_waits(c.frames, c.delay_ms);
    ASSERT_TRUE(copy.start_step());
    write(db, 30);
    copy.end_step();
    ASSERT_EQ(rows_in_file_alone(path()), -1) << "nothing copied before the wait";
    if (c.in_step) {
      begin_wait_in_step(db, copy, 5, c.copy_first);
    } else {
      ASSERT_TRUE(copy.wait_begins());
      write(db, 5);
    }
    copy.wait_ends();
    write(db, 2);  // the step goes on after the wait
    const bool copied = copy.unsynced_file() != nullptr;
    EXPECT_EQ(copied, c.copied);
    // The step's own rows stay in the log: they are not durable before the step's sync. A
    // copy beside the commit stops at the pin, and it leaves out a page whose newest version
    // is past it, so the file alone may not read yet: at most the rows the step found.
    if (c.copied && !c.copy_first)
      EXPECT_LE(rows_in_file_alone(path()), 30);
    else
      EXPECT_EQ(rows_in_file_alone(path()), c.copied ? 30 : -1);
    copy.file_synced();
    copy.end_step();
    EXPECT_EQ(copy.unsynced_file(), nullptr);
    EXPECT_EQ(count_rows(db), 37);
  }
}

TEST_F(DeferredCheckpointTest, AWaitsCopyKeepsTheLogPinnedUntilTheFileIsSyncedAfterIt) {
  SqliteDeferredCheckpoint* copy = &db_.defer_log_copies(path(), 1000);
  copy->copy_during_waits(1, 0);
  ASSERT_TRUE(copy->start_step());
  write(db_, 30);
  copy->end_step();
  begin_wait_in_step(db_, *copy, 5);
  copy->wait_ends();
  // Reported synced before it was waited for: the copy may have written after that sync.
  copy->file_synced();
  ASSERT_NE(copy->unsynced_file(), nullptr);
  auto other = SqliteConnection::open(path());
  ASSERT_TRUE(other);
  const std::string salt = log_salt(path());
  write(*other, 1);
  write(db_, 1);
  EXPECT_EQ(log_salt(path()), salt) << "pinned";
  ASSERT_TRUE(copy->start_step());
  ASSERT_TRUE(copy->wait_begins()) << "a copy awaiting its sync is not made again";
  ASSERT_TRUE(copy->sync_file());
  copy->end_step();
  EXPECT_EQ(copy->unsynced_file(), nullptr);
  // Synced and unpinned, the log is copied whole at the next step and starts over after it.
  ASSERT_TRUE(copy->start_step());
  ASSERT_TRUE(db_.execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(copy->wait_begins());
  ASSERT_TRUE(db_.execute("COMMIT"));
  ASSERT_NE(copy->unsynced_file(), nullptr);
  ASSERT_TRUE(copy->sync_file());
  copy->end_step();
  write(*other, 1);
  EXPECT_NE(log_salt(path()), salt);
  EXPECT_EQ(count_rows(*other), 38);
}

TEST_F(DeferredCheckpointTest, CopiesInWaitsLeaveTheStepsCopyOfTheWholeLogDueAsWithoutThem) {
  // Which of ten steps, each writing five pages and waiting, found a copy of the log due.
  auto steps_copying = [&](int wait_frames) {
    SqliteConnection db = open_new();
    SqliteDeferredCheckpoint& copy = db.defer_log_copies(path(), 20);
    copy.copy_during_waits(wait_frames, 0);
    std::vector<bool> copied;
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(copy.start_step());
      copied.push_back(copy.unsynced_file() != nullptr);
      EXPECT_TRUE(db.execute("BEGIN IMMEDIATE"));
      for (int row = 0; row < 5; ++row)
        EXPECT_TRUE(db.execute("INSERT INTO t VALUES (zeroblob(4000))"));
      EXPECT_TRUE(copy.wait_begins());
      EXPECT_TRUE(db.execute("COMMIT"));
      copy.wait_ends();
      EXPECT_TRUE(copy.sync_file());
      copy.end_step();
    }
    return copied;
  };
  db_ = SqliteConnection();
  const std::vector<bool> without = steps_copying(0);
  ASSERT_NE(std::find(without.begin(), without.end(), true), without.end());
  remove_database(path());
  {
    SqliteConnection db = open_new();
    ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a BLOB)"));
  }
  EXPECT_EQ(steps_copying(1), without);
}

// Steps as an engine's: each copies the log when it is due, writes five pages in one
// transaction and then syncs the file if a copy left it unsynced. A log can start over only at
// a write that finds all of it in the file, synced, and no reader in it.
TEST_F(DeferredCheckpointTest, AskedToSyncAStepsWholeCopyTheLogStartsOverAtTheStepsWrites) {
  struct Case {
    const char* name;
    bool asked;
    bool reader;  // another connection reads an old state of the log throughout
    bool starts_over;
  };
  const Case cases[] = {
      {"synced at the step's end", false, false, false},
      {"synced at the copy", true, false, true},
      {"a reader holds an old state", true, true, false},
  };
  constexpr std::uintmax_t kFrame = 4096 + 24;
  db_ = SqliteConnection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_database(path());
    SqliteConnection db = open_new();
    ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a BLOB)"));
    // A log started over is cut back to this at its next commit.
    ASSERT_TRUE(db.execute("PRAGMA journal_size_limit = " + std::to_string(30 * kFrame)));
    SqliteDeferredCheckpoint& copy = db.defer_log_copies(path(), 20);
    if (c.asked) copy.sync_step_copies();
    std::optional<SqliteConnection> reader;
    if (c.reader) {
      auto opened = SqliteConnection::open(path());
      ASSERT_TRUE(opened);
      reader = std::move(*opened);
      ASSERT_TRUE(reader->execute("BEGIN"));
      ASSERT_EQ(count_rows(*reader), 0);
    }
    std::set<std::string> salts{log_salt(path())};
    std::uintmax_t largest = 0;
    for (int step = 0; step < 30; ++step) {
      ASSERT_TRUE(copy.start_step());
      if (c.asked && !c.reader) {
        EXPECT_EQ(copy.unsynced_file(), nullptr) << "step " << step;
      }
      ASSERT_TRUE(db.execute("BEGIN IMMEDIATE"));
      for (int row = 0; row < 5; ++row)
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (zeroblob(4000))"));
      ASSERT_TRUE(db.execute("COMMIT"));
      ASSERT_TRUE(copy.sync_file());
      copy.end_step();
      salts.insert(log_salt(path()));
      largest = std::max(largest, log_size(path()));
    }
    EXPECT_EQ(salts.size() > 1, c.starts_over);
    if (c.starts_over)
      EXPECT_LE(largest, 40 * kFrame) << "the log is bounded by a copy's worth and a step";
    else
      EXPECT_GE(largest, 150 * kFrame) << "the log only grew";
    if (reader) {
      ASSERT_TRUE(reader->execute("COMMIT"));
    }
    EXPECT_EQ(count_rows(db), 150);
  }
}

// The names in `dir`.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

std::int64_t tables_named(const fs::path& db, const std::string& name) {
  auto c = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly});
  if (!c) return -1;
  auto statement = c->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
  if (!statement || !statement->bind(1, name) || !statement->step().value_or(false)) return -1;
  return statement->column_int64(0).value_or(-1);
}

TEST_F(SqliteTest, ANewDatabaseHasItsNameOnlyOnceWholeOrNotAtAll) {
  struct Case {
    const char* name;
    bool fails;        // the build fails half-way
    bool taken;        // another process gives the name a file while this one builds
    bool exists;       // the name is taken before the call
  };
  const Case cases[] = {
      {"built", false, false, false},
      {"build fails", true, false, false},
      {"taken meanwhile", false, true, false},
      {"already there", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    const fs::path db = dir / "db.sqlite";
    if (c.exists) {
      ASSERT_TRUE(SqliteConnection::open(db)->execute("CREATE TABLE theirs (a)"));
    }
    bool built = false;
    auto made = create_database_whole(db, [&](SqliteConnection& building) -> Result<void> {
      built = true;
      TAVRO_TRY_VOID(building.execute("PRAGMA journal_mode = WAL"));
      TAVRO_TRY_VOID(building.execute("CREATE TABLE ours (a); INSERT INTO ours VALUES (1)"));
      if (c.taken) TAVRO_TRY_VOID(SqliteConnection::open(db)->execute("CREATE TABLE theirs (a)"));
      if (c.fails) return building.execute("INSERT INTO missing VALUES (1)");
      return {};
    });
    EXPECT_EQ(built, !c.exists);
    ASSERT_EQ(bool(made), !c.fails);
    if (c.fails) {
      EXPECT_TRUE(entries(dir).empty()) << "nothing at the name, no temporary left";
      continue;
    }
    EXPECT_EQ(*made, !c.taken && !c.exists);
    EXPECT_EQ(entries(dir), std::set<std::string>{"db.sqlite"});
    const bool ours = *made;
    EXPECT_EQ(tables_named(db, "ours"), ours ? 1 : 0);
    EXPECT_EQ(tables_named(db, "theirs"), ours ? 0 : 1);
    if (ours) {
      auto opened = SqliteConnection::open(db);
      auto mode = opened->prepare("PRAGMA journal_mode");
      ASSERT_TRUE(mode && mode->step().value_or(false));
      EXPECT_EQ(std::string(mode->column_text(0).value_or("")), "wal");
    }
  }
}

TEST_F(SqliteTest, ANewDatabaseRemovesTheTemporariesOfKilledBuildsOnly) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = "db.sqlite.new-" + std::to_string(gone) + "-0";
  const std::string live = "db.sqlite.new-" + std::to_string(::getpid()) + "-99";
  for (const std::string& name : {dead, dead + "-wal", live, std::string("db.sqlite.new-x")})
    std::ofstream(dir_ / name) << "partial";
  auto made = create_database_whole(dir_ / "db.sqlite", [](SqliteConnection& building) {
    return building.execute("CREATE TABLE ours (a)");
  });
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(*made);
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"db.sqlite", live, "db.sqlite.new-x"}));
}

// The rows of table t as one text (their count, the sum of a and the total length of b), as a
// connection reads them.
std::string rows_of(SqliteConnection& db) {
  auto statement = db.prepare("SELECT COUNT(*), TOTAL(a), TOTAL(length(b)) FROM t");
  if (!statement || !statement->step().value_or(false)) return "unreadable";
  return std::to_string(statement->column_int64(0).value_or(-1)) + " " +
         std::to_string(statement->column_double(1).value_or(-1)) + " " +
         std::to_string(statement->column_double(2).value_or(-1));
}

// The rows of a copy of `dir`'s database and log as they are now, the log read back from its
// file alone; "damaged" when the copy fails its integrity check.
std::string recovered_rows(const fs::path& dir) {
  const fs::path copy = dir / "copy";
  fs::remove_all(copy);
  fs::create_directories(copy);
  fs::copy_file(dir / "db.sqlite", copy / "db.sqlite");
  fs::copy_file(dir / "db.sqlite-wal", copy / "db.sqlite-wal");
  auto recovered = SqliteConnection::open(copy / "db.sqlite");
  if (!recovered) return "unopened";
  {
    auto check = recovered->prepare("PRAGMA integrity_check");
    if (!check || !check->step().value_or(false) ||
        check->column_text(0).value_or("") != std::string_view("ok"))
      return "damaged";
  }
  return rows_of(*recovered);
}

TEST_F(SqliteTest, AWritersLogFramesAreInTheFileWhenItsCommitReturns) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Each case writes on top of the ones before it.
  const Case cases[] = {
      {"one page", "INSERT INTO t VALUES (1, x'00')"},
      {"more pages than one write takes",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
       "INSERT INTO t SELECT i, randomblob(1000) FROM n"},
      {"pages spilled from a small cache before the commit",
       "PRAGMA cache_size = 2; BEGIN; "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO t SELECT i, randomblob(3000) FROM n; "
       "UPDATE t SET b = randomblob(2000) WHERE a % 7 = 0; COMMIT"},
      {"spilled pages rolled back, then a commit",
       "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO t SELECT i, randomblob(3000) FROM n; ROLLBACK; "
       "INSERT INTO t VALUES (2, x'0102')"},
      {"a savepoint undone over frames already written",
       "BEGIN; UPDATE t SET b = randomblob(1500) WHERE a % 3 = 0; SAVEPOINT s; "
       "UPDATE t SET b = randomblob(2500) WHERE a % 2 = 0; ROLLBACK TO s; RELEASE s; "
       "DELETE FROM t WHERE a % 5 = 0; COMMIT"},
  };
  SqliteConnection writer = open_new();
  // As the stores write: a commit does not sync its log.
  ASSERT_TRUE(writer.execute(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t (a INTEGER, b BLOB)"));
  // Another connection reads the log from the file, never from the writer's memory.
  auto reader = SqliteConnection::open(dir_ / "db.sqlite", {.mode = SqliteOpenMode::ReadOnly});
  ASSERT_TRUE(reader);
  std::string last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writer.execute(c.sql));
    // Read before the writer does anything more: a write it still held would be missing.
    const std::string seen = rows_of(*reader);
    last = rows_of(writer);
    EXPECT_EQ(seen, last);
  }
  EXPECT_EQ(recovered_rows(dir_), last);
}

TEST_F(SqliteTest, FramesOfARolledBackWriteNeverReachTheLogAfterAnotherWritersCommit) {
  SqliteConnection first = open_new();
  ASSERT_TRUE(first.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                            "CREATE TABLE t (a INTEGER, b BLOB); INSERT INTO t VALUES (1, x'00')"));
  SqliteConnection second = open_new();
  ASSERT_TRUE(second.execute("PRAGMA synchronous = NORMAL"));
  // The first writer spills frames from a small cache, then rolls back; the second logs its
  // commit where those frames were; the first reads after it.
  ASSERT_TRUE(first.execute(
      "PRAGMA cache_size = 2; BEGIN; "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45) "
      "INSERT INTO t SELECT i, randomblob(3000) FROM n; ROLLBACK"));
  ASSERT_TRUE(second.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
      "INSERT INTO t SELECT 100 + i, zeroblob(3000) FROM n"));
  const std::string committed = rows_of(second);
  EXPECT_EQ(rows_of(first), committed);
  EXPECT_EQ(recovered_rows(dir_), committed);
}

TEST_F(SqliteTest, ALogWriteThatFailsFailsItsCommitAndKeepsWhatWasCommitted) {
  {
    SqliteConnection db = open_new();
    ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER, b BLOB); "
                           "INSERT INTO t VALUES (1, x'00')"));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files of this process may grow to 256 kB; the commit below logs 2 MB.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto db = SqliteConnection::open(dir_ / "db.sqlite");
    if (!db) ::_exit(3);
    const auto committed = db->execute(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO t SELECT i, randomblob(4000) FROM n; COMMIT");
    if (committed) ::_exit(4);
    (void)db->execute("ROLLBACK");
    ::_exit(count_rows(*db) == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write fails the commit";
  SqliteConnection db = open_new();
  EXPECT_EQ(count_rows(db), 1);
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(std::string(check->column_text(0).value_or("")), "ok");
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2, x'01')"));
  EXPECT_EQ(count_rows(db), 2);
}

// The file's bytes.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy before the close writes the pages it copies in runs; SQLite's own copy writes them one
// by one. Both leave the same file.
TEST_F(SqliteTest, ACopyInRunsLeavesTheFileACopyPageByPageLeaves) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Each case writes on top of the ones before it.
  const Case cases[] = {
      {"new pages one after another, more than one write takes",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
       "INSERT INTO t SELECT i, zeroblob(3900) FROM n"},
      {"every third row changed", "UPDATE t SET b = printf('%.*c', 3000, 'x') WHERE a % 3 = 0"},
      {"pages here and there, and new ones after the last",
       "UPDATE t SET b = printf('%.*c', 500, 'y') WHERE a % 17 = 0; "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
       "INSERT INTO t SELECT 1000 + i, zeroblob(2000) FROM n"},
      {"rows gone and the file made shorter",
       "DELETE FROM t WHERE a % 2 = 0 OR a > 1000; PRAGMA incremental_vacuum"},
  };
  const fs::path in_runs = dir_ / "runs" / "db.sqlite";
  const fs::path by_page = dir_ / "pages" / "db.sqlite";
  fs::create_directories(in_runs.parent_path());
  fs::create_directories(by_page.parent_path());
  const char* schema =
      "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; "
      "CREATE TABLE t (a INTEGER, b BLOB)";
  for (const fs::path& path : {in_runs, by_page}) {
    auto db = SqliteConnection::open(path);
    ASSERT_TRUE(db && db->execute(schema));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = SqliteConnection::open(in_runs);
      ASSERT_TRUE(db);
      SqliteDeferredCheckpoint& copy = db->defer_log_copies(in_runs, 100000);
      copy.copy_at_close();
      ASSERT_TRUE(copy.start_step());
      ASSERT_TRUE(db->execute(c.sql));
      copy.end_step();
      ASSERT_TRUE(copy.copy_before_close());
      ASSERT_NE(copy.unsynced_file(), nullptr) << "nothing copied";
      ASSERT_TRUE(copy.sync_file());
    }
    {
      auto db = SqliteConnection::open(by_page);
      ASSERT_TRUE(db && db->execute(c.sql));
      auto copied = db->prepare("PRAGMA wal_checkpoint(PASSIVE)");
      ASSERT_TRUE(copied && copied->step().value_or(false));
      ASSERT_EQ(copied->column_int64(0).value_or(-1), 0) << "the copy was refused";
      ASSERT_EQ(copied->column_int64(1).value_or(-1), copied->column_int64(2).value_or(-2));
    }
    const std::string expected = file_bytes(by_page);
    ASSERT_GT(expected.size(), 4096u);
    EXPECT_TRUE(file_bytes(in_runs) == expected) << "the files differ";
  }
}

// From this offset on, a write of more than a page fails as a failing disk fails it (a copy's
// run; SQLite itself writes no more than a page at a time to a database).
off_t failing_runs_from = 0;

ssize_t pwrite_failing_runs(int fd, const void* data, size_t size, off_t offset) {
  if (size > 4096 && offset + static_cast<off_t>(size) > failing_runs_from) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, data, size, offset);
}

TEST_F(SqliteTest, ACopyInRunsWhoseWriteFailsFailsAndLeavesTheLogWhole) {
  struct Case {
    const char* name;
    off_t failing_from;  // from the end of the file
  };
  const Case cases[] = {
      // Answered by the copy's next write.
      {"every run", 1 << 30},
      // Answered by SQLite's truncation of the file after the copy, which the run ends before.
      {"the copy's last run", 4096},
  };
  const fs::path path = dir_ / "db.sqlite";
  const char* step_sql = "UPDATE t SET b = printf('%.*c', 3900, 'z')";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_database(path);
    {
      SqliteConnection db = open_new();
      ASSERT_TRUE(db.execute(
          "PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER, b BLOB); "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
          "INSERT INTO t SELECT i, zeroblob(3900) FROM n"));
    }
    const auto size = static_cast<off_t>(fs::file_size(path));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = SqliteConnection::open(path);
      if (!db) ::_exit(2);
      SqliteDeferredCheckpoint& copy = db->defer_log_copies(path, 100000);
      copy.copy_at_close();
      if (!copy.start_step() || !db->execute(step_sql)) ::_exit(3);
      copy.end_step();
      // The step is in the log; the copy overwrites the file's pages, which it does not grow.
      failing_runs_from = std::max<off_t>(0, size - c.failing_from);
      sqlite3_vfs* files = sqlite3_vfs_find("unix");
      if (files == nullptr) ::_exit(4);
      for (const char* call : {"pwrite", "pwrite64"})
        (void)files->xSetSystemCall(files, call,
                                    reinterpret_cast<sqlite3_syscall_ptr>(&pwrite_failing_runs));
      const bool copied = static_cast<bool>(copy.copy_before_close());
      ::_exit(copied ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write fails the copy";
    // The log holds the step as copied no further: a copy now takes all of it.
    auto updated = [](SqliteConnection& db) {
      auto rows = db.prepare("SELECT COUNT(*) FROM t WHERE b = printf('%.*c', 3900, 'z')");
      return rows && rows->step().value_or(false) ? rows->column_int64(0).value_or(-1) : -1;
    };
    SqliteConnection db = open_new();
    EXPECT_EQ(updated(db), 150);
    db = SqliteConnection();
    EXPECT_EQ(rows_in_file_alone(path), 150);
    db = open_new();
    EXPECT_EQ(updated(db), 150);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value_or(false));
    EXPECT_EQ(std::string(check->column_text(0).value_or("")), "ok");
  }
}

// Writes of more than a page (a copy's runs) through the counting call below.
int run_writes = 0;

ssize_t pwrite_counting_runs(int fd, const void* data, size_t size, off_t offset) {
  if (size > 4096) ++run_writes;
  return ::pwrite(fd, data, size, offset);
}

// Only a copy of the whole log is followed by a call that answers its last run's failure.
TEST_F(DeferredCheckpointTest, OnlyACopyOfTheWholeLogWritesInRuns) {
  struct Case {
    const char* name;
    bool older_reader;  // another connection reads the log as it stood before the step
  };
  const Case cases[] = {{"the whole log", false}, {"part of the log", true}};
  sqlite3_vfs* files = sqlite3_vfs_find("unix");
  ASSERT_NE(files, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteConnection db = open_new();
    SqliteDeferredCheckpoint& copy = db.defer_log_copies(path(), 100000);
    copy.copy_at_close();
    auto reader = SqliteConnection::open(path(), {.mode = SqliteOpenMode::ReadOnly});
    ASSERT_TRUE(reader);
    // Pages the copy takes either way, then the step's, which only the whole copy takes.
    write(db, 60);
    const std::int64_t before = count_rows(*reader);
    if (c.older_reader) {
      ASSERT_TRUE(reader->execute("BEGIN; SELECT COUNT(*) FROM t"));
    }
    ASSERT_TRUE(copy.start_step());
    write(db, 60);
    copy.end_step();
    run_writes = 0;
    for (const char* call : {"pwrite", "pwrite64"})
      ASSERT_EQ(files->xSetSystemCall(files, call,
                                      reinterpret_cast<sqlite3_syscall_ptr>(&pwrite_counting_runs)),
                SQLITE_OK);
    const auto copied = copy.copy_before_close();
    for (const char* call : {"pwrite", "pwrite64"}) (void)files->xSetSystemCall(files, call, nullptr);
    ASSERT_TRUE(copied) << copied.error().to_string();
    EXPECT_EQ(run_writes > 0, !c.older_reader);
    if (c.older_reader) {
      EXPECT_EQ(count_rows(*reader), before) << "the reader's state is kept";
      ASSERT_TRUE(reader->execute("COMMIT"));
    }
    EXPECT_EQ(count_rows(*reader), before + 60);
    ASSERT_TRUE(copy.sync_file());
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform
