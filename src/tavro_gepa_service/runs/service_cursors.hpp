// Service layer `runs`, above `settings`: the runs the service holds as they are stored, read and
// repaired by the service itself (where a run's workspace lies, the cursor checkpoints the
// service writes, lease recovery). It uses the engine's cursor and the platform's workspace
// store; no service folder below it.
//
// The service's own reads and writes of a run's cursor checkpoint ("gepa_cursor", in the run's
// workspace database): the phase shown for a run, the first cursor of a run request, and the
// paused cursor and its restoration. The engine writes every other cursor.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/artifacts/run_directory_lock.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus;
using tavro_optimizer_platform::workspace::WorkspaceStore;

// The request's recorded workspace database, else "workspace.sqlite" in its run directory.
std::filesystem::path run_workspace_path(const WorkspaceRunRequestStatus& request);

// The lock a writer of the run's directory holds (a tick of this process shares it); none when
// the directory is not there yet. Held by another process: its `Config` error naming the pid.
Result<std::optional<tavro_optimizer_platform::artifacts::RunDirectoryLock>> lock_run_directory(
    const WorkspaceRunRequestStatus& request);

// None when the run's workspace file is not there (the run never started); never creates it.
Result<std::optional<WorkspaceStore>> run_workspace_store(const WorkspaceRunRequestStatus& request);

using tavro_gepa::load_gepa_cursor;

// The requests whose status is among `statuses` (oldest submission first, ties by id), read
// with one indexed query so that the finished requests a database keeps cost nothing.
Result<std::vector<WorkspaceRunRequestStatus>> run_requests_with_status(
    WorkspaceStore& service_store, std::initializer_list<std::string_view> statuses);

// The phase of the run's newest cursor; none without a workspace or a cursor.
Result<std::optional<std::string>> latest_cursor_phase(const WorkspaceRunRequestStatus& request);

// The twelve phase names exactly (no case folding, no trimming).
std::optional<tavro_gepa::GepaCursorPhase> gepa_cursor_phase_from_str(std::string_view text);

// Stores the cursor as the run's newest "gepa_cursor" checkpoint with its sequence number as
// it stands; the previous one is compacted to its summary.
Result<void> persist_cursor_checkpoint(WorkspaceStore& store, const tavro_gepa::GepaCursor& cursor,
                                       std::string_view label, std::string_view message);

// One above the run's newest cursor checkpoint (saturating), 1 without one: what a cursor the
// service writes must carry to be the newest.
Result<std::uint64_t> next_cursor_sequence(WorkspaceStore& store, std::string_view run_id);

// A tick of the run under way in this process, from before it reads its request again to the
// end of its step. A service's workers and its controls share one process and the run
// directory's lock, so nothing else keeps a control's cursor apart from the step's: the step
// stores its cursor at the sequence number a control would take meanwhile, and both rows would
// stay, one of them whole for good. While a tick is under way a control leaves the cursor to
// it (`write_cursor_between_ticks`), and the tick settles the control once its step has
// stored its own (`end`). Safe from several threads; one object per tick, ended on its thread.
class RunTickUnderWay {
 public:
  explicit RunTickUnderWay(const WorkspaceRunRequestStatus& request);
  ~RunTickUnderWay();
  RunTickUnderWay(const RunTickUnderWay&) = delete;
  RunTickUnderWay& operator=(const RunTickUnderWay&) = delete;
  // Ends the tick. When a control left the cursor to it, `settle` runs first, while no control
  // writes the cursor; its error is returned, and the tick has ended either way.
  Result<void> end(const std::function<Result<void>()>& settle);

 private:
  std::filesystem::path key_;
  bool ended_ = false;
};

// Runs `write`, a control's write of the run's cursor, unless a tick of the run is under way in
// this process: that tick then settles the control when it ends. Whether `write` ran.
Result<bool> write_cursor_between_ticks(const WorkspaceRunRequestStatus& request,
                                        const std::function<Result<void>()>& write);

// Moves the run's cursor into "paused", remembering its phase; nothing without a workspace or
// when the cursor is paused already.
Result<void> persist_paused_cursor(const WorkspaceRunRequestStatus& request);
// Puts a paused cursor back into its remembered phase ("generation_start" when that is not a
// phase); nothing without a workspace or a paused cursor.
Result<void> restore_paused_cursor(const WorkspaceRunRequestStatus& request);
// The same on an open run workspace.
Result<void> restore_paused_cursor(WorkspaceStore& run_store, std::string_view run_id);

}  // namespace tavro_gepa_service
