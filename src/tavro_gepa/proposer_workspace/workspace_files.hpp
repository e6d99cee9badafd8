// The writers and the walk every proposer workspace file goes through. The agent owns the
// workspace and may have planted links anywhere in it, so a writer opens every directory below
// the workspace root without following a link (a linked directory is refused) and replaces the
// file whole (temporary file and rename): a link at the file's own name is replaced, never
// followed.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::Result;

// Pretty JSON (two-space indent, sorted keys) and one final line feed at `path`, which lies
// below `workspace`. The directory must exist; every failure is an `Io` error naming `path`.
Result<void> write_json(const std::filesystem::path& workspace, const std::filesystem::path& path,
                        const Json& value);
// The text byte for byte; otherwise as `write_json`.
Result<void> write_text(const std::filesystem::path& workspace, const std::filesystem::path& path,
                        std::string_view text);
// The text handed by `produce` to the writer it is given, piece by piece, so that a large file
// put together from many small texts is never held whole; otherwise as `write_text`. A failure
// of `produce` is the result, and the file is not written.
Result<void> write_text_chunks(
    const std::filesystem::path& workspace, const std::filesystem::path& path,
    const std::function<Result<void>(const std::function<void(std::string_view)>&)>& produce);
// Creates the directory `path` below `workspace` and its missing parents, refusing a link at
// any of them.
Result<void> make_workspace_directories(const std::filesystem::path& workspace,
                                        const std::filesystem::path& path);

// Appends {"bytes", "path"} for every regular file below `directory` (path relative to `root`,
// "/"-joined, invalid UTF-8 replaced), in directory order, descending into directories first;
// links, devices and the agent homes ".codex_home" and ".codex_api_key_home" are skipped.
Result<void> collect_workspace_files(const std::filesystem::path& root,
                                     const std::filesystem::path& directory,
                                     std::vector<Json>& files);

}  // namespace tavro_gepa
