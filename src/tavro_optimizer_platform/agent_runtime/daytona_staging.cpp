/*
 * Makes the private host copy of a workspace, brings chosen outputs back from it and removes it.
 * stage_workspace comes first and returns the path that the other steps work on; outputs have to
 * be synced before cleanup_staged_workspace deletes them. No state is kept between the calls.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_staging.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

Result<fs::path> stage_workspace(const fs::path& workspace, std::string_view run_id,
                                 const Env& env) {
  const auto home = env.get_env("HOME");
  if (!home || home->empty()) {
    return fail(OptimizerError::Proposer{
        "daytona proposer staging requires HOME for ~/.cache/tavro-gepa-daytona-workspaces"});
  }
  const fs::path root = fs::path(*home) / kDaytonaStagingRoot;
  TAVRO_TRY_VOID(make_directories(root));
  // The random part keeps two stagings of the same run id in separate directories.
  const fs::path staged = root / fmt::format("{}-{}", safe_fragment(run_id), random_uuid_hex(env));
  TAVRO_TRY_VOID(ensure_private_directory(staged));
  // Written before the copy, so that a copy that stops halfway still leaves a directory naming its
  // run.
  TAVRO_TRY_VOID(write_staging_run_id_marker(staged, run_id));
  // The marker is written again after the copy, failed or not, so that it names this run whatever
  // the copy put there. On failure the copy's error matters more than the marker's, which is
  // ignored.
  if (auto copied = copy_dir_contents(workspace, staged, kDaytonaNeverStagedNames); !copied) {
    (void)write_staging_run_id_marker(staged, run_id);
    return fail(std::move(copied.error()));
  }
  TAVRO_TRY_VOID(write_staging_run_id_marker(staged, run_id));
  return staged;
}

Result<void> write_staging_run_id_marker(const fs::path& dir, std::string_view run_id) {
  return write_staged_file(dir / kStagingRunIdMarkerName, std::string(run_id) + "\n", 0600);
}

Result<void> sync_workspace_output_files(const fs::path& staged, const fs::path& workspace) {
  // A missing output is skipped without an error. A failure ends the loop, so the manifest may
  // already be replaced when the verdict fails.
  for (auto name : kDaytonaOutputFiles) {
    const fs::path from = staged / name;
    std::error_code ec;
    const auto status = fs::symlink_status(from, ec);
    // A link the agent left in place of an output is not followed out of the copy.
    if (ec || !fs::is_regular_file(status)) continue;
    const fs::path to = workspace / name;
    TAVRO_TRY_VOID(make_directories(to.parent_path()));
    auto bytes = read_file(from);
    Result<void> written =
        bytes ? write_file_atomic(to, *bytes) : Result<void>(fail(std::move(bytes.error())));
    // Rewraps the error to name both paths, keeping the system cause if there is one and using
    // io_error otherwise.
    if (!written) {
      const std::error_code cause = written.error().get_if<OptimizerError::Io>()
                                        ? written.error().get_if<OptimizerError::Io>()->source
                                        : std::make_error_code(std::errc::io_error);
      return fail(OptimizerError::io(
          fmt::format("copy daytona output {} to {}", display_path(from), display_path(to)),
          cause));
    }
  }
  return {};
}

Result<void> cleanup_staged_workspace(const fs::path& dir) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link counts as present and is removed.
  const auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return {};
  fs::remove_all(dir, ec);
  if (ec) return fail(OptimizerError::io(dir, ec));
  return {};
}

}  // namespace tavro_optimizer_platform::agent_runtime
