/*
 * Builds SQLite files in a temporary run directory and checks the per-database report made from
 * them. The databases are filled so that table sizes rise with the table number, which makes the
 * expected order known. Files that are not databases, directories, links and odd directory names
 * are put in the places the report reads. A database that cannot be read becomes an entry with an
 * error, and the report as a whole still succeeds.
 */
#include "tavro_optimizer_platform/storage/sqlite_report.hpp"

#include "storage_fixtures.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform::storage {
namespace {

using namespace test;  // NOLINT

class SqliteReportTest : public test_support::TempDirTest {
 protected:
  // A database with `tables` tables, table i holding i rows of 2000 bytes.
  void make_database(const fs::path& path, int tables) {
    auto db = SqliteConnection::open(path);
    ASSERT_TRUE(db);
    for (int i = 1; i <= tables; ++i) {
      const std::string name = "t" + std::to_string(i);
      ASSERT_TRUE(db->execute("CREATE TABLE " + name + " (v TEXT)"));
      // The recursive query counts from 1 to i, so i = 3 inserts three blobs and t3 ends up larger
      // than t2.
      ASSERT_TRUE(db->execute(
          "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n "
          "WHERE k < " +
          std::to_string(i) + ") INSERT INTO " + name + " SELECT randomblob(2000) FROM n"));
    }
  }
};

TEST_F(SqliteReportTest, NoDatabasesAndDirectoriesGiveNoEntries) {
  // A directory under a database's name must be passed over, not opened or reported as broken.
  fs::create_directories(dir_ / "request_cache.sqlite");
  auto report = sqlite_report(dir_);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(*report, Json::array());
}

TEST_F(SqliteReportTest, KeepsTheTwentyLargestAndFileOrder) {
  // Twenty-five tables exceed the object limit, so the smallest ones have to fall away.
  make_database(dir_ / "transitions.sqlite", 25);
  write_text(dir_ / "workspace.sqlite", "this is not a database at all, not even close........");
  auto report = sqlite_report(dir_);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->size(), 2u);

  // Comes first although it was written second: entries follow a fixed order of file names, not
  // age or size.
  const Json& broken = (*report)[0];
  EXPECT_EQ(broken["path"], (dir_ / "workspace.sqlite").string());
  EXPECT_EQ(broken["bytes"], size_of(dir_ / "workspace.sqlite"));
  EXPECT_EQ(broken["dbstat_available"], false);
  EXPECT_EQ(broken["error"], "file is not a database");
  EXPECT_FALSE(broken.contains("objects"));

  const Json& measured = (*report)[1];
  EXPECT_EQ(measured["dbstat_available"], true);
  EXPECT_EQ(measured["bytes"], size_of(dir_ / "transitions.sqlite"));
  const Json& objects = measured["objects"];
  ASSERT_EQ(objects.size(), std::size_t(kSqliteReportObjectLimit));
  // t25 has the most rows, about 50,000 bytes of blobs, so it must lead the list.
  EXPECT_EQ(objects[0]["name"], "t25");
  for (std::size_t i = 1; i < objects.size(); ++i)
    EXPECT_GE(objects[i - 1]["bytes"].get<std::uint64_t>(),
              objects[i]["bytes"].get<std::uint64_t>());
}

// The size follows the rule that links count as 0, while the database behind the link is still
// opened and its tables are listed.
TEST_F(SqliteReportTest, ALinkedDatabaseIsMeasuredButSizedZero) {
  make_database(dir_ / "elsewhere.sqlite", 1);
  symlink_to(dir_ / "elsewhere.sqlite", dir_ / "run/workspace.sqlite");
  auto report = sqlite_report(dir_ / "run");
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->size(), 1u);
  EXPECT_EQ((*report)[0]["bytes"], 0u);
  EXPECT_EQ((*report)[0]["dbstat_available"], true);
  EXPECT_EQ((*report)[0]["objects"][0]["name"], "t1");
}

// The relative path has to start with "file:", which SQLite can take for a URI; here
// `?mode=memory` would then open an empty in-memory database in place of the file.
TEST_F(SqliteReportTest, ARunDirectoryNamedLikeAUriIsReadAsAPath) {
  fs::create_directories(dir_ / "file:run?mode=memory");
  make_database(dir_ / "file:run?mode=memory" / "transitions.sqlite", 2);
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // which could otherwise return from the test and leave it changed.
  fs::current_path(dir_);
  auto report = sqlite_report("file:run?mode=memory");
  fs::current_path(previous);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->size(), 1u);
  EXPECT_EQ((*report)[0]["objects"].size(), 3u) << (*report)[0].dump();  // t1, t2, sqlite_schema
}

}  // namespace
}  // namespace tavro_optimizer_platform::storage
