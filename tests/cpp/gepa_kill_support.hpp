// Whole-run tests that kill a run in the middle of a job and resume it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "tavro_optimizer_platform/artifacts/run_directory_lock.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_gepa::testing_support {

// How many rows of the workspace database at `db` a count query gives; 0 while the database
// or its tables do not exist yet.
inline std::int64_t count_rows(const std::filesystem::path& db, const std::string& sql) {
  using tavro_optimizer_platform::SqliteConnection;
  using tavro_optimizer_platform::SqliteOpenMode;
  if (!std::filesystem::exists(db)) return 0;
  auto connection = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly});
  if (!connection) return 0;
  auto statement = connection->prepare(sql);
  if (!statement || !statement->step().value_or(false)) return 0;
  return statement->column_int64(0).value_or(0);
}

// Runs `run` in a forked child (exit status 0 when it returns true) and kills the child with
// SIGKILL as soon as `query` counts a row of the workspace database `db`. True when the child
// died of that kill, false when it ended before the kill point was reached.
inline bool run_killed_when(const std::function<bool()>& run, const std::filesystem::path& db,
                            const std::string& query) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(run() ? 0 : 3);
  bool killed = false;
  for (int i = 0; i < 6000 && !killed; ++i) {
    if (count_rows(db, query) > 0) {
      ::kill(child, SIGKILL);
      killed = true;
    } else {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!killed) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return killed && WIFSIGNALED(status);
}

// `text`, a stored checkpoint text of the workspace database `db`, with each reference
// {"candidate_object":"<digest>"} replaced by the object the table `candidate_objects` holds for
// it (a plain text replacement: the reader knows only the stored layout). A reference without
// its object is left as it is.
inline std::string with_candidate_objects(const std::filesystem::path& db, std::string text) {
  static constexpr std::string_view kPrefix = "{\"candidate_object\":\"";
  if (text.find(kPrefix) == std::string::npos) return text;
  auto connection = tavro_optimizer_platform::SqliteConnection::open(
      db, {.mode = tavro_optimizer_platform::SqliteOpenMode::ReadOnly});
  if (!connection) return text;
  auto select = connection->prepare("SELECT object_json FROM candidate_objects WHERE digest = ?1");
  if (!select) return text;
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(kPrefix, at)) != std::string::npos;) {
    const std::size_t end = found + kPrefix.size() + 64 + 2;
    const std::string digest = text.substr(found + kPrefix.size(), 64);
    out.append(text, at, found - at);
    (void)select->reset();
    if (select->bind(1, digest) && select->step().value_or(false))
      out.append(select->column_text(0).value_or(""));
    else
      out.append(text, found, end - found);
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// The newest cursor of run `run_id` in the workspace database `db`, as a reader that knows only
// the stored layout rebuilds it: the whole base row, then each changes row in order, the
// candidate objects of both put back (whole members by key; for a list, its new length and its
// new or changed items; for an object, the same two for its own members). Null when the base row
// or a changes row cannot be read.
inline tavro_optimizer_platform::Json cursor_from_changes(const std::filesystem::path& db,
                                                          std::string_view run_id) {
  using tavro_optimizer_platform::Json;
  using tavro_optimizer_platform::parse_json;
  auto connection = tavro_optimizer_platform::SqliteConnection::open(
      db, {.mode = tavro_optimizer_platform::SqliteOpenMode::ReadOnly});
  if (!connection) return Json();
  auto base = connection->prepare(
      "SELECT c.snapshot_json FROM checkpoints c WHERE c.run_id = ?1 AND c.checkpoint_kind = "
      "'gepa_cursor' AND c.sequence_number = (SELECT base_sequence FROM checkpoint_changes WHERE "
      "run_id = ?1 LIMIT 1)");
  if (!base || !base->bind(1, run_id) || !base->step().value_or(false)) return Json();
  Json cursor =
      parse_json(with_candidate_objects(db, std::string(base->column_text(0).value_or(""))))
          .value_or(Json());
  auto changes = connection->prepare(
      "SELECT changes_json FROM checkpoint_changes WHERE run_id = ?1 ORDER BY sequence_number");
  if (!changes || !changes->bind(1, run_id)) return Json();
  while (changes->step().value_or(false)) {
    auto step =
        parse_json(with_candidate_objects(db, std::string(changes->column_text(0).value_or(""))));
    if (!step) return Json();
    auto apply = [](Json& into, const Json& changes) {
      for (const auto& [key, value] : changes.at("members").items()) into[key] = value;
      for (const auto& [key, list] : changes.at("lists").items()) {
        Json& items = into[key];
        items.get_ref<Json::array_t&>().resize(list.at("length").get<std::size_t>());
        for (const Json& item : list.at("items")) items[item[0].get<std::size_t>()] = item[1];
      }
    };
    apply(cursor, *step);
    if (step->contains("objects"))
      for (const auto& [key, object] : step->at("objects").items()) apply(cursor[key], object);
  }
  return cursor;
}

// A forked child holding the lock of the run directory `run_dir` until this object goes (the
// child is killed then). `pid` is 0 when the child could not take the lock.
class RunDirectoryHeldElsewhere {
 public:
  explicit RunDirectoryHeldElsewhere(const std::filesystem::path& run_dir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
      ::close(ready[0]);
      auto held = tavro_optimizer_platform::artifacts::RunDirectoryLock::acquire(run_dir);
      const char byte = held ? '1' : '0';
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool locked = ::read(ready[0], &byte, 1) == 1 && byte == '1';
    ::close(ready[0]);
    child_ = child;
    if (locked) pid = child;
  }
  ~RunDirectoryHeldElsewhere() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  RunDirectoryHeldElsewhere(const RunDirectoryHeldElsewhere&) = delete;
  RunDirectoryHeldElsewhere& operator=(const RunDirectoryHeldElsewhere&) = delete;

  pid_t pid = 0;

 private:
  pid_t child_ = 0;
};

}  // namespace tavro_gepa::testing_support
