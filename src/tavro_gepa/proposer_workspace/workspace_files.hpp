// The writers and the walk every proposer workspace file goes through. Files are replaced whole
// (temporary file and rename), so a link an earlier agent left at a name is replaced, never
// followed.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::Result;

// Pretty JSON (two-space indent, sorted keys) and one final line feed.
Result<void> write_json(const std::filesystem::path& path, const Json& value);
// The text byte for byte.
Result<void> write_text(const std::filesystem::path& path, std::string_view text);

// Appends {"bytes", "path"} for every regular file below `directory` (path relative to `root`,
// "/"-joined, invalid UTF-8 replaced), in directory order, descending into directories first;
// links, devices and the agent homes ".codex_home" and ".codex_api_key_home" are skipped.
Result<void> collect_workspace_files(const std::filesystem::path& root,
                                     const std::filesystem::path& directory,
                                     std::vector<Json>& files);

}  // namespace tavro_gepa
