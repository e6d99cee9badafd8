// This test binary's own fsync and syncfs, for whole-run tests that kill a run at a sync of its
// feeds. Include it in one file of a binary only: it defines the two C functions the process
// then calls instead of the C library's.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"

// Armed in a forked child only: the process kills itself right after the given count of syncs
// that cover an optimizer feed (its own, or a whole-filesystem one). Inside an engine step that
// sync falls between the transition log's commit and the workspace's, so the kill leaves the
// log holding a step the workspace lost.
std::atomic<int> g_kill_after_optimizer_feed_syncs{0};

// Armed in a forked child only: the process kills itself right after the first sync covering an
// optimizer feed at which the event feed at `feed` holds a "runtime.job.completed" line of the
// runtime kind `kind`. The step that wrote that line has not committed yet: its feeds' sync
// comes before its workspace commit.
struct KillAtCompletionSync {
  std::filesystem::path feed;
  std::string kind;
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
    if (!event || !event->is_object() || event->value("type", std::string()) != "runtime.job.completed")
      continue;
    const auto fields = event->value("fields", tavro_optimizer_platform::Json::object());
    if (fields.is_object() && fields.value("runtime_kind", std::string()) == kill.kind) return true;
  }
  return false;
}

// `fd` is the synced descriptor, or negative for a whole-filesystem sync.
inline void kill_if_armed_at_sync(int fd) {
  if (g_kill_after_optimizer_feed_syncs.load() <= 0 && g_kill_at_completion_sync.kind.empty())
    return;
  const bool covers_feed = fd < 0 || is_optimizer_feed(fd);
  if (!covers_feed) return;
  if (g_kill_after_optimizer_feed_syncs.load() > 0 &&
      g_kill_after_optimizer_feed_syncs.fetch_sub(1) == 1)
    ::raise(SIGKILL);
  if (!g_kill_at_completion_sync.kind.empty() && feed_holds_completion(g_kill_at_completion_sync))
    ::raise(SIGKILL);
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  const int result = next(fd);
  kill_if_armed_at_sync(fd);
  return result;
}

extern "C" __attribute__((visibility("default"))) int syncfs(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "syncfs"));
  const int result = next(fd);
  kill_if_armed_at_sync(-1);
  return result;
}
