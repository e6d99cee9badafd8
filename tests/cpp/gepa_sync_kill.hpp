// This test binary's own fsync, fdatasync, syncfs, rename, renameat2, pwrite64 and write, for
// whole-run tests that kill a run at a sync of its feeds, or kill or fail it at any sync or
// rename, or kill it at a chosen write, or fill its disk at a chosen write. Include it in one
// file of a binary only: it defines the C functions the process then calls instead of the C
// library's.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"

// Armed in a forked child only: the process kills itself right after the given count of syncs
// that cover an optimizer feed (its own, or a whole-filesystem one). Inside an engine step that
// sync falls between the transition log's commit and the workspace's, so the kill leaves the
// log holding a step the workspace lost.
std::atomic<int> g_kill_after_optimizer_feed_syncs{0};

// Armed in a forked child only: the process kills itself right after the first sync covering an
// optimizer feed (or, with `at_rename`, the first rename) at which the event feed at `feed`
// holds a line of `type` (of the runtime kind `kind` and with the message `message`, when they
// are given). The step that wrote that line has not committed yet: its feeds' sync comes before
// its workspace commit.
struct KillAtCompletionSync {
  std::filesystem::path feed;
  std::string kind;
  std::string type = "runtime.job.completed";
  std::string message;
  bool at_rename = false;
};
KillAtCompletionSync g_kill_at_completion_sync;

inline bool is_optimizer_feed(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)).ends_with(
                      "events.optimizer.jsonl");
}

inline bool feed_holds_completion(const KillAtCompletionSync& kill) {
  std::ifstream in(kill.feed);
  for (std::string line; std::getline(in, line);) {
    auto event = tavro_optimizer_platform::parse_json(line);
    if (!event || !event->is_object() || event->value("type", std::string()) != kill.type)
      continue;
    if (!kill.message.empty() && event->value("message", std::string()) != kill.message) continue;
    if (kill.kind.empty()) return true;
    const auto fields = event->value("fields", tavro_optimizer_platform::Json::object());
    if (fields.is_object() && fields.value("runtime_kind", std::string()) == kill.kind) return true;
  }
  return false;
}

// The syncs of every kind and the renames this process makes: counted, and, when armed, one of
// them fails (EIO) or kills the process before it runs. A kill or failure at each of them
// reaches every stage of a run's opening that a crash could leave behind.
std::atomic<int> g_durable_calls{0};
std::atomic<int> g_kill_at_durable_call{0};
std::atomic<int> g_fail_at_durable_call{0};

// False when the call must fail without running.
inline bool durable_call() {
  const int call = g_durable_calls.fetch_add(1) + 1;
  if (call == g_kill_at_durable_call.load()) ::raise(SIGKILL);
  if (call != g_fail_at_durable_call.load()) return true;
  errno = EIO;
  return false;
}

// `fd` is the synced descriptor, or negative for a whole-filesystem sync.
inline void kill_if_armed_at_sync(int fd) {
  if (g_kill_after_optimizer_feed_syncs.load() <= 0 && g_kill_at_completion_sync.feed.empty())
    return;
  const bool covers_feed = fd < 0 || is_optimizer_feed(fd);
  if (!covers_feed) return;
  if (g_kill_after_optimizer_feed_syncs.load() > 0 &&
      g_kill_after_optimizer_feed_syncs.fetch_sub(1) == 1)
    ::raise(SIGKILL);
  if (!g_kill_at_completion_sync.feed.empty() && !g_kill_at_completion_sync.at_rename &&
      feed_holds_completion(g_kill_at_completion_sync))
    ::raise(SIGKILL);
}

inline void kill_if_armed_at_rename() {
  if (g_kill_at_completion_sync.at_rename && feed_holds_completion(g_kill_at_completion_sync))
    ::raise(SIGKILL);
}

// While set, the path of every file or directory synced by fsync or fdatasync is noted (a
// whole-filesystem sync as "syncfs").
std::atomic<bool> g_note_synced_paths{false};
std::mutex g_synced_paths_mutex;
std::vector<std::string> g_synced_paths;

// Runs `run` with the synced paths noted from an empty list, and gives back what it returned.
template <class Run>
auto noting_synced_paths(Run&& run) {
  {
    std::lock_guard lock(g_synced_paths_mutex);
    g_synced_paths.clear();
  }
  g_note_synced_paths = true;
  auto result = std::forward<Run>(run)();
  g_note_synced_paths = false;
  return result;
}

inline void note_synced_path(int fd) {
  if (!g_note_synced_paths.load()) return;
  std::string path = "syncfs";
  if (fd >= 0) {
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
    path = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string("?");
  }
  std::lock_guard lock(g_synced_paths_mutex);
  g_synced_paths.push_back(std::move(path));
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  note_synced_path(fd);
  if (!durable_call()) return -1;
  const int result = next(fd);
  kill_if_armed_at_sync(fd);
  return result;
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static const auto next =
      reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  if (!durable_call()) return -1;
  const int result = next(from, to);
  kill_if_armed_at_rename();
  return result;
}

extern "C" __attribute__((visibility("default"))) int renameat2(int from_dir, const char* from,
                                                                int to_dir, const char* to,
                                                                unsigned flags) {
  static const auto next = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(
      ::dlsym(RTLD_NEXT, "renameat2"));
  if (!durable_call()) return -1;
  const int result = next(from_dir, from, to_dir, to, flags);
  kill_if_armed_at_rename();
  return result;
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  note_synced_path(fd);
  if (!durable_call()) return -1;
  const int result = next(fd);
  kill_if_armed_at_sync(fd);
  return result;
}

extern "C" __attribute__((visibility("default"))) int syncfs(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "syncfs"));
  note_synced_path(-1);
  if (!durable_call()) return -1;
  const int result = next(fd);
  kill_if_armed_at_sync(-1);
  return result;
}

// Armed in a forked child only: the process kills itself at the first write of a page that holds
// a checkpoint's reference to a stored candidate object, before the write: the step storing the
// run's first candidate objects is killed while its pages go to the log.
std::atomic<bool> g_kill_at_first_candidate_reference{false};

// Armed by setting `g_full_disk` then `g_full_disk_armed`: the disk fills at the write that
// passes `skip` earlier writes to the file whose path starts with `file` (and, when `line` is
// given, that writes the event line of that type). That write fails with ENOSPC, writing
// nothing, and so does, with `until_disarmed`, every later write to a file whose path starts
// with `dir`, until the test clears `g_full_disk_armed`.
struct FullDisk {
  std::string dir;
  std::string file;
  std::string line;
  int skip = 0;
  bool until_disarmed = false;
  // Set at the write that filled the disk.
  bool full = false;
};
FullDisk g_full_disk;
std::atomic<bool> g_full_disk_armed{false};
std::mutex g_full_disk_mutex;

inline std::string fd_path(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// False (errno ENOSPC) when the write must fail as on a full disk.
inline bool disk_has_room(int fd, const void* buffer, size_t size) {
  if (!g_full_disk_armed.load()) return true;
  const std::string path = fd_path(fd);
  std::lock_guard lock(g_full_disk_mutex);
  FullDisk& disk = g_full_disk;
  bool fills = false;
  if (disk.full) {
    fills = disk.until_disarmed && path.starts_with(disk.dir);
  } else if (path.starts_with(disk.file)) {
    const std::string_view bytes(static_cast<const char*>(buffer), size);
    if (disk.line.empty() || bytes.ends_with(",\"type\":\"" + disk.line + "\"}\n")) {
      fills = disk.skip-- <= 0;
      disk.full = fills;
    }
  }
  if (fills) errno = ENOSPC;
  return !fills;
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buffer,
                                                                   size_t size, off64_t offset) {
  static const auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(
      ::dlsym(RTLD_NEXT, "pwrite64"));
  static constexpr std::string_view kReference = "{\"candidate_object\":\"";
  if (g_kill_at_first_candidate_reference.load() &&
      ::memmem(buffer, size, kReference.data(), kReference.size()) != nullptr)
    ::raise(SIGKILL);
  if (!disk_has_room(fd, buffer, size)) return -1;
  return next(fd, buffer, size, offset);
}

// Armed in a forked child only (a type set, then `g_kill_before_event_line_armed`): the process
// kills itself right before it writes an event feed's line of that type (past the first
// `g_kill_before_event_line_skip` of them), so the feed holds the lines before it and none of
// the rest of its step.
std::string g_kill_before_event_line;
std::atomic<int> g_kill_before_event_line_skip{0};
std::atomic<bool> g_kill_before_event_line_armed{false};

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer,
                                                                size_t size) {
  static const auto next =
      reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
  if (g_kill_before_event_line_armed.load()) {
    // An event line is written whole in one call and ends with its type.
    const std::string_view line(static_cast<const char*>(buffer), size);
    if (line.starts_with("{\"fields\":") &&
        line.ends_with(",\"type\":\"" + g_kill_before_event_line + "\"}\n") &&
        g_kill_before_event_line_skip.fetch_sub(1) <= 0)
      ::raise(SIGKILL);
  }
  if (!disk_has_room(fd, buffer, size)) return -1;
  return next(fd, buffer, size);
}
