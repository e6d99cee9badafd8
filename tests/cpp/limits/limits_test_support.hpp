// Shared pieces of the budget ledger tests: a fixed clock and the budget tables on disk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::limits_test {

// 2026-01-02T03:04:05Z.
inline constexpr std::chrono::seconds kStart{1767323045};

inline void start_clock(FakeEnv& env) {
  env.set_wall(Env::WallTime(std::chrono::duration_cast<Env::WallTime::duration>(kStart)));
}

inline std::string budget_tables_sql() {
  auto text = read_file(std::filesystem::path(TAVRO_SOURCE_DIR) /
                        "tests/fixtures/limits/budget_tables.sql");
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// A workspace database file holding the budget tables.
class BudgetDbTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    start_clock(env_);
    auto opened = SqliteConnection::open(dir_ / "workspace.sqlite");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
    auto created = db_.execute(budget_tables_sql());
    ASSERT_TRUE(created) << created.error().to_string();
  }

  FakeEnv env_;
  SqliteConnection db_;
};

}  // namespace tavro_optimizer_platform::limits_test
