// The host-side copies that the container and sandbox substrates share: a turn never lets its
// container or sandbox see the user's workspace, only a private staged copy of it, and brings
// results back from that copy.
//
// Invariants:
//  1. Copies in either direction skip symbolic links and never write through one, so neither
//     side can make the other follow a link, and a link cycle cannot make a copy endless.
//  2. The private Codex homes and the Docker entrypoint are never copied, at any depth:
//     credentials stay in the staged copy they were written to. The Daytona staging also skips
//     the staging marker, which it writes itself; the Docker copy keeps a user file of that name.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::string_view kDockerEntrypointName = ".codex_app_server_entrypoint.sh";
inline constexpr std::string_view kStagingRunIdMarkerName = ".tavro_optimizer_run_id";
inline constexpr std::array<std::string_view, 3> kNeverCopiedNames = {
    kChatgptHomeName, kApiKeyHomeName, kDockerEntrypointName};
inline constexpr std::array<std::string_view, 4> kDaytonaNeverStagedNames = {
    kChatgptHomeName, kApiKeyHomeName, kDockerEntrypointName, kStagingRunIdMarkerName};

// Copies regular files (contents, permission bits without set-id bits) and directories of
// `source` into `destination`, creating it; skips links, other kinds of entry and the names of
// `skipped` at every depth. Deletes nothing; a link in the destination fails the copy.
Result<void> copy_dir_contents(const std::filesystem::path& source,
                               const std::filesystem::path& destination,
                               std::span<const std::string_view> skipped = kNeverCopiedNames);

// Writes `bytes` to a file of a staged copy (parents created, the file replaced, never through a
// link). Not the durable write: the copy is removed at the end of the turn, so nothing of it may
// be left for a later group sync.
Result<void> write_staged_file(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0644);

// Lower-case ASCII letters and digits of `text`, "-" for "-" and "_", at most 48; "run" when
// nothing is left.
std::string safe_fragment(std::string_view text);

// "ok", or "err(<display text>)".
template <typename T>
std::string result_status(const Result<T>& result) {
  return result ? std::string("ok") : "err(" + result.error().to_string() + ")";
}

}  // namespace tavro_optimizer_platform::agent_runtime
