// Run directories built on disk for the storage tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::storage::test {

namespace fs = std::filesystem;

// Writes `size` bytes (or `text`) to `path`, creating its parents.
inline void write_bytes(const fs::path& path, std::size_t size, char fill = 'x') {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk when the function returns. Opening it truncates, so an existing file is replaced.
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}
// Takes the content itself where write_bytes takes a length. Tests also use it to overwrite a file
// that is already there, such as the workspace database or the manifest.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The target is stored as given and need not exist, which is how the tests make dangling links.
// The ASSERT leaves this helper alone; the calling test carries on.
inline void symlink_to(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Every entry below `root` (links not followed) with its size and kind, to prove that an
// operation changed nothing.
inline std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  // An absent root gives an empty map, where the iterator below would throw.
  if (!fs::exists(fs::symlink_status(root))) return state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto status = it->symlink_status();
    // The link test comes first because file_size() follows links and would throw on a dangling
    // one.
    std::string what = fs::is_symlink(status)     ? "link"
                       : fs::is_directory(status) ? "dir"
                                                  : "file " + std::to_string(it->file_size());
    // Keys are relative to the root, and the map sorts them, so the order in which the file system
    // lists entries has no effect on a comparison.
    state[it->path().lexically_relative(root).string()] = what;
  }
  return state;
}

// A cursor checkpoint input with a snapshot of about `payload_bytes`.
inline checkpoints::CheckpointRecordInput cursor_input(std::uint64_t sequence,
                                                       std::size_t payload_bytes,
                                                       std::string kind = "gepa_cursor") {
  // Most numbers follow from the sequence, so checkpoints can be told apart: sequence 3 gives
  // generation 3, step 3 and 9 rollouts.
  checkpoints::CheckpointRecordInput input;
  input.sequence_number = sequence;
  input.checkpoint_kind = std::move(kind);
  input.status = "running";
  input.run_state = "proposing";
  input.generation = sequence;
  input.candidate_count = 2;
  input.rollout_count = sequence * 3;
  input.cost_usd = 0.25;
  input.snapshot = Json{{"schema_version", "gepa_cursor.v1"},
                        {"step", sequence},
                        {"payload", std::string(payload_bytes, 'p')}};
  input.metadata = {{"source", "engine"}};
  return input;
}

// Inserts the row of a run, with the run id as its one bound value and fixed text for nearly
// everything else.
inline void insert_run(workspace::WorkspaceStore& store, std::string_view run_id) {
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

// "workspace.sqlite" of `run_dir` holding `count` cursor checkpoints of `run_id` (sequence
// 1..count), each with a snapshot of about `payload_bytes`.
inline void make_workspace(const fs::path& run_dir, std::string_view run_id, std::uint64_t count,
                           std::size_t payload_bytes = 4000) {
  fs::create_directories(run_dir);
  auto store = workspace::WorkspaceStore::open(run_dir / "workspace.sqlite");
  ASSERT_TRUE(store) << store.error().to_string();
  // The run's row goes in before the checkpoints that refer to it by id.
  insert_run(*store, run_id);
  FakeEnv env;
  for (std::uint64_t i = 1; i <= count; ++i) {
    // Moves the fake clock on by one second per round, so that successive checkpoints are not
    // built at the same moment.
    env.advance(std::chrono::seconds(1));
    auto done = store->record_checkpoint(
        run_id, checkpoints::CheckpointRecord::from_input(cursor_input(i, payload_bytes), env));
    ASSERT_TRUE(done) << done.error().to_string();
  }
}

// Follows links, unlike path_size_bytes, which counts a link as 0. A missing path also gives 0, so
// an expected size above 0 proves that the file is still there.
inline std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace tavro_optimizer_platform::storage::test
