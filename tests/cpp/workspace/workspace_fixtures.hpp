// Helpers shared by the workspace store tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::workspace::testing {

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql`, each column as text ("NULL" for NULL).
inline Rows rows(SqliteConnection& connection, std::string_view sql) {
  // The checks here are EXPECT rather than ASSERT because ASSERT returns void and does not fit a
  // function with a result. Each failure is therefore followed by an explicit return.
  Rows out;
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error().to_string();
  // EXPECT_TRUE records the failure and carries on, so this return keeps the code below from using
  // a statement that was not prepared.
  if (!statement) return out;
  for (;;) {
    auto more = statement->step();
    EXPECT_TRUE(more) << sql << ": " << more.error().to_string();
    // A failed step and the normal end, a step that yields false, both leave here with the rows
    // gathered so far. Only the failed step has marked the test as failed.
    if (!more || !*more) return out;
    std::vector<std::string> row;
    for (int c = 0; c < statement->column_count(); ++c) {
      // SQLite types each value, not the column, so the choice is made again for every row: a REAL
      // column holding NULL in one row and 0.5 in the next gives "NULL" and then a formatted
      // number.
      switch (statement->column_type(c)) {
        case SqliteType::Null:
          row.emplace_back("NULL");
          break;
        case SqliteType::Integer:
          row.push_back(std::to_string(*statement->column_int64(c)));
          break;
        case SqliteType::Float:
          row.push_back(format_float(*statement->column_double(c)));
          break;
        default:
          row.emplace_back(*statement->column_text(c));
          break;
      }
    }
    out.push_back(std::move(row));
  }
}

// The first column of every row.
inline std::vector<std::string> column(SqliteConnection& connection, std::string_view sql) {
  std::vector<std::string> out;
  // A query without rows gives an empty vector, so a caller that goes on to use at(0) on the
  // result gets an exception rather than a blank value.
  for (auto& row : rows(connection, sql)) out.push_back(row.at(0));
  return out;
}

// ASSERT_TRUE returns from this helper alone. The calling test is marked as failed but goes on
// with its next statement.
inline void exec(SqliteConnection& connection, std::string_view sql) {
  auto done = connection.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

// A raw connection of the test's own, outside any store.
inline SqliteConnection raw(const std::filesystem::path& path,
                            SqliteOpenMode mode = SqliteOpenMode::ReadWriteCreate) {
  SqliteOpenOptions options;
  options.mode = mode;
  auto connection = SqliteConnection::open(path, options);
  EXPECT_TRUE(connection) << connection.error().to_string();
  // On failure the caller gets a default-constructed connection, since there must be something to
  // return. The EXPECT above has already failed the test.
  return connection ? std::move(*connection) : SqliteConnection();
}

inline WorkspaceStore open_store(const std::filesystem::path& path) {
  auto store = WorkspaceStore::open(path);
  if (!store) {
    ADD_FAILURE() << "open " << path << ": " << store.error().to_string();
    // There is no store to hand back when opening fails, so the process ends after the failure is
    // recorded. Tests that expect a refusal call WorkspaceStore::open themselves.
    std::abort();
  }
  return std::move(*store);
}

// Run rows are the parents of candidates and frames, so a test inserts the run first. Everything
// but the id is fixed filler.
inline void insert_run(WorkspaceStore& store, std::string_view run_id) {
  auto statement = store.connection().prepare(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) "
      "VALUES (?1, 'running', '{}', 'off', 'ns', '/out', '/out/run', '/out/run/m.json', "
      "'2026-01-01T00:00:00Z', datetime('now'))");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, run_id));
  auto done = statement->run();
  ASSERT_TRUE(done) << done.error().to_string();
}

// The run must exist already, because the store's connection enforces foreign keys and a deleted
// run takes its candidates with it.
inline void insert_candidate(WorkspaceStore& store, std::string_view run_id,
                             std::string_view candidate_id) {
  auto statement = store.connection().prepare(
      "INSERT INTO candidates (run_id, candidate_id, source, status, payload_json, "
      "lever_bundle_json, record_json, updated_at) "
      "VALUES (?1, ?2, 'seed', 'accepted', '{}', '{}', '{}', datetime('now'))");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, run_id));
  ASSERT_TRUE(statement->bind(2, candidate_id));
  auto done = statement->run();
  ASSERT_TRUE(done) << done.error().to_string();
}

// Sets split, status and usage to fixed values. Fields not assigned here keep the defaults of
// SensorFrame.
inline SensorFrame frame(std::string_view id, std::string_view candidate, std::string_view task,
                         std::string_view example, std::string_view stage, double reward) {
  SensorFrame f;
  f.schema_version = std::string(kSensorFrameSchema);
  f.sensor_frame_id = id;
  f.candidate_id = candidate;
  f.example_id = example;
  f.task_id = task;
  f.split = "train";
  f.evaluation_stage = stage;
  f.reward = reward;
  f.status = "completed";
  f.usage = Json::object();
  return f;
}

// Stores the frame's `sensor_frames` row as the registry writer would (the frame text given, or
// the frame's own JSON).
inline void insert_frame(WorkspaceStore& store, std::string_view run_id, const SensorFrame& f,
                         std::optional<std::string> frame_json = std::nullopt) {
  auto statement = store.connection().prepare(
      "INSERT INTO sensor_frames (run_id, sensor_frame_id, candidate_id, example_id, task_id, "
      "split, evaluation_stage, reward, status, usage_json, frame_json, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '{}', ?10, datetime('now'))");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, run_id));
  ASSERT_TRUE(statement->bind(2, f.sensor_frame_id));
  ASSERT_TRUE(statement->bind(3, f.candidate_id));
  ASSERT_TRUE(statement->bind(4, f.example_id));
  ASSERT_TRUE(statement->bind(5, f.task_id));
  ASSERT_TRUE(statement->bind(6, f.split));
  ASSERT_TRUE(statement->bind(7, f.evaluation_stage));
  ASSERT_TRUE(statement->bind(8, f.reward));
  ASSERT_TRUE(statement->bind(9, f.status));
  // Passing frame_json lets a test store text that disagrees with the frame's own columns. The
  // usage_json column is '{}' in either case, whatever f.usage holds.
  ASSERT_TRUE(statement->bind(10, frame_json ? *frame_json : write_canonical(record::to_json(f))));
  auto done = statement->run();
  ASSERT_TRUE(done) << done.error().to_string();
}

// Watches a file for commits made by other connections.
class CommitWatcher {
 public:
  explicit CommitWatcher(const std::filesystem::path& path) : connection_(raw(path)) {
    // Taken at construction, so a watcher must be created after the setup whose commits should not
    // count.
    start_ = version();
  }
  // The starting value is not moved forward, so asking twice about the same commit gives the same
  // answer.
  bool saw_commit() { return version() != start_; }

 private:
  // SQLite changes data_version on a connection when another connection commits, not for that
  // connection's own commits. Values are comparable only within one connection, which is why the
  // watcher keeps its own open.
  std::string version() { return column(connection_, "PRAGMA data_version").at(0); }
  // Declared before start_ because members are initialised in that order and version() needs an
  // open connection.
  SqliteConnection connection_;
  std::string start_;
};

}  // namespace tavro_optimizer_platform::workspace::testing
