// The host side of a Daytona turn's workspace: a private staged copy under
// $HOME/.cache/tavro-gepa-daytona-workspaces that is uploaded into the sandbox, the marker that
// ties a staged directory to its run, and bringing results back and removing the copy.
//
// Invariants:
//  1. From the moment a staged directory exists it holds the marker (the run id), so a
//     directory left behind by a failure can always be traced to its run.
//  2. The staged directory is private (0700): it will hold the launch's credentials.
//  3. Copies skip links and the reserved names (`copy_dir_contents`).
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "tavro_optimizer_platform/agent_runtime/staging.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::string_view kDaytonaStagingRoot = ".cache/tavro-gepa-daytona-workspaces";
// Brought back after a successful turn, in this order.
inline constexpr std::array<std::string_view, 2> kDaytonaOutputFiles = {"proposal/manifest.json",
                                                                        "review/verdict.json"};

// A new staged copy of `workspace` for `run_id`: "{safe run id}-{uuid}" under the staging root
// of `env`'s HOME. A failed copy leaves the partial directory (with its marker) behind.
Result<std::filesystem::path> stage_workspace(const std::filesystem::path& workspace,
                                              std::string_view run_id,
                                              const Env& env = Env::process());
// ".tavro_optimizer_run_id" in `dir`: the run id and a line feed.
Result<void> write_staging_run_id_marker(const std::filesystem::path& dir, std::string_view run_id);
// Copies the output files that exist in `staged` over those of `workspace`.
Result<void> sync_workspace_output_files(const std::filesystem::path& staged,
                                         const std::filesystem::path& workspace);
// Removes `dir` with everything below it; a directory already gone is success.
Result<void> cleanup_staged_workspace(const std::filesystem::path& dir);

}  // namespace tavro_optimizer_platform::agent_runtime
