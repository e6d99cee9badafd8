/*
 * Finds a run's workspace and moves its GEPA cursor into and out of pause. The cursor is stored as
 * checkpoints, so a change loads it, edits it, takes the next sequence number and records it
 * again. Ticks register by run directory in a process-wide table, and write_cursor_between_ticks
 * either writes while no tick of the run is registered or leaves a flag that a tick's end picks
 * up. For the cursor functions that start from a request, a run without a workspace means nothing
 * to do, not an error.
 */
#include "tavro_gepa_service/runs/service_cursors.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::Json;
using tavro_gepa::GepaCursor;
using tavro_gepa::GepaCursorPhase;

fs::path run_workspace_path(const WorkspaceRunRequestStatus& request) {
  if (request.run_workspace_db_path) return fs::path(*request.run_workspace_db_path);
  return fs::path(request.run_dir) / "workspace.sqlite";
}

// An absent run directory gives no lock instead of an error, so callers must handle the empty
// case. The directory is that of the workspace file, which may differ from run_dir.
Result<std::optional<platform::artifacts::RunDirectoryLock>> lock_run_directory(
    const WorkspaceRunRequestStatus& request) {
  const fs::path run_dir = run_workspace_path(request).parent_path();
  std::error_code ec;
  if (!fs::is_directory(run_dir, ec)) return std::optional<platform::artifacts::RunDirectoryLock>();
  return std::optional<platform::artifacts::RunDirectoryLock>(
      TAVRO_TRY(platform::artifacts::RunDirectoryLock::acquire(run_dir)));
}

Result<std::optional<WorkspaceStore>> run_workspace_store(
    const WorkspaceRunRequestStatus& request) {
  const fs::path path = run_workspace_path(request);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return std::optional<WorkspaceStore>();
  return std::optional<WorkspaceStore>(TAVRO_TRY(WorkspaceStore::open_existing(path)));
}

Result<std::vector<WorkspaceRunRequestStatus>> run_requests_with_status(
    WorkspaceStore& service_store, std::initializer_list<std::string_view> statuses) {
  std::string placeholders;
  // Numbers the parameters to match the bind order: three statuses give ?1, ?2, ?3. With no status
  // SQLite accepts the empty IN list and returns no rows.
  for (std::size_t i = 1; i <= statuses.size(); ++i)
    placeholders += (i > 1 ? ", ?" : "?") + std::to_string(i);
  auto select = TAVRO_TRY(service_store.connection().prepare(
      "SELECT " + std::string(platform::workspace::kRunRequestColumns) +
      " FROM run_requests WHERE status IN (" + placeholders +
      ") ORDER BY submitted_at ASC, request_id ASC"));
  int index = 1;
  for (std::string_view status : statuses) TAVRO_TRY_VOID(select.bind(index++, status));
  std::vector<WorkspaceRunRequestStatus> rows;
  while (TAVRO_TRY(select.step()))
    rows.push_back(TAVRO_TRY(platform::workspace::run_request_from_row(select)));
  return rows;
}

Result<std::optional<std::string>> latest_cursor_phase(const WorkspaceRunRequestStatus& request) {
  auto store = TAVRO_TRY(run_workspace_store(request));
  if (!store) return std::optional<std::string>();
  const auto cursor = TAVRO_TRY(load_gepa_cursor(*store, request.run_id));
  if (!cursor) return std::optional<std::string>();
  return std::optional<std::string>(std::string(tavro_gepa::as_str(cursor->phase)));
}

// Inverts as_str by trying one value after another, so it relies on the enumerators running
// without gaps from 0 to Cancelled. A phase added after Cancelled would not be found.
std::optional<GepaCursorPhase> gepa_cursor_phase_from_str(std::string_view text) {
  for (int i = 0; i <= static_cast<int>(GepaCursorPhase::Cancelled); ++i) {
    const auto phase = static_cast<GepaCursorPhase>(i);
    if (tavro_gepa::as_str(phase) == text) return phase;
  }
  return std::nullopt;
}

// Records the cursor under the sequence number it already carries, so the caller must set
// checkpoint_sequence first. The label fills both status and run state.
Result<void> persist_cursor_checkpoint(WorkspaceStore& store, const GepaCursor& cursor,
                                       std::string_view label, std::string_view message) {
  Json snapshot;
  try {
    snapshot = cursor.to_json();
  } catch (const std::exception& e) {
    return platform::fail(platform::OptimizerError::json(platform::JsonError(e.what())));
  }
  platform::checkpoints::CheckpointRecordInput input;
  input.sequence_number = cursor.checkpoint_sequence;
  input.checkpoint_kind = std::string(tavro_gepa::kGepaCursorCheckpointKind);
  input.status = std::string(label);
  input.run_state = std::string(label);
  input.reason = std::string(message);
  input.generation = cursor.generation;
  input.candidate_id = cursor.best_candidate_id;
  input.evaluation_stage = std::string(tavro_gepa::as_str(cursor.phase));
  input.best_candidate_id = cursor.best_candidate_id;
  input.candidate_count = cursor.candidates.is_array() ? cursor.candidates.size() : 0;
  input.frontier_count = 0;
  input.rollout_count = cursor.rollout_count;
  input.cost_usd = cursor.cost_usd;
  input.usage = cursor.usage;
  input.snapshot = std::move(snapshot);
  input.metadata = platform::JsonObject{{"source", "gepa_service_tick"}};
  const auto record = platform::checkpoints::CheckpointRecord::from_input(std::move(input));
  return store.record_checkpoint_compacting_previous(cursor.run_id, record);
}

// Gives 1 for a run without a cursor checkpoint, else the latest plus one, so 7 leads to 8. At the
// maximum it stays put instead of wrapping to 0, which would number the newest checkpoint below
// the older ones.
Result<std::uint64_t> next_cursor_sequence(WorkspaceStore& store, std::string_view run_id) {
  const auto latest =
      TAVRO_TRY(store.latest_checkpoint(run_id, tavro_gepa::kGepaCursorCheckpointKind));
  if (!latest) return std::uint64_t{1};
  return latest->sequence_number == UINT64_MAX ? UINT64_MAX : latest->sequence_number + 1;
}

namespace {

// Whether the workspace holds the run's row yet: its first tick writes it, and a cursor is
// stored only under it.
Result<bool> holds_run(WorkspaceStore& store, std::string_view run_id) {
  auto select = TAVRO_TRY(
      store.connection().prepare("SELECT 1 FROM optimization_runs WHERE run_id = ?1"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  return select.step();
}

}  // namespace

namespace {

// The ticks under way in this process, by run directory, and whether a control left the
// cursor to them.
struct TicksUnderWay {
  // An entry exists from a run's first registered tick until its last one ends, so its mere
  // presence means that a tick is under way.
  struct Run {
    std::size_t ticks = 0;
    bool control_waits = false;
  };
  std::mutex mutex;
  std::map<fs::path, Run> by_run;
};

TicksUnderWay& ticks_under_way() {
  static TicksUnderWay* ticks = new TicksUnderWay();  // never destroyed: ticks may outlive exit
  return *ticks;
}

// Two spellings of one directory must give one key: from /w, runs/a and /w/runs/./a both become
// /w/runs/a. If the absolute path cannot be formed, the directory is used as given.
fs::path tick_key(const WorkspaceRunRequestStatus& request) {
  const fs::path run_dir = run_workspace_path(request).parent_path();
  std::error_code ignored;
  fs::path key = fs::absolute(run_dir, ignored).lexically_normal();
  return key.empty() ? run_dir : key;
}

}  // namespace

RunTickUnderWay::RunTickUnderWay(const WorkspaceRunRequestStatus& request)
    : key_(tick_key(request)) {
  TicksUnderWay& ticks = ticks_under_way();
  std::lock_guard guard(ticks.mutex);
  ticks.by_run[key_].ticks += 1;
}

// Unregisters a tick that left without calling end. With no settle function, a waiting flag is
// left for another tick of the run, if there is one.
RunTickUnderWay::~RunTickUnderWay() { (void)end({}); }

// Settles and unregisters in one hold of the mutex, so a control cannot slip its own cursor write
// in between. The first tick to end with a settle function takes the flag. settle must not start
// or end a tick or call write_cursor_between_ticks, since the mutex is not recursive.
Result<void> RunTickUnderWay::end(const std::function<Result<void>()>& settle) {
  // A second call, such as the destructor's after an explicit end, must not lower the count twice.
  if (std::exchange(ended_, true)) return {};
  TicksUnderWay& ticks = ticks_under_way();
  std::lock_guard guard(ticks.mutex);
  auto run = ticks.by_run.find(key_);
  if (run == ticks.by_run.end()) return {};
  const bool settles = settle && std::exchange(run->second.control_waits, false);
  Result<void> settled = settles ? settle() : Result<void>{};
  if (--run->second.ticks == 0) ticks.by_run.erase(run);
  return settled;
}

// True means that write ran; false means that a tick is under way and the change is left to its
// end. The mutex is held during write, so no tick can register meanwhile, and write must not touch
// the tick table itself.
Result<bool> write_cursor_between_ticks(const WorkspaceRunRequestStatus& request,
                                        const std::function<Result<void>()>& write) {
  TicksUnderWay& ticks = ticks_under_way();
  std::lock_guard guard(ticks.mutex);
  if (auto run = ticks.by_run.find(tick_key(request)); run != ticks.by_run.end()) {
    run->second.control_waits = true;
    return false;
  }
  TAVRO_TRY_VOID(write());
  return true;
}

Result<void> persist_paused_cursor(const WorkspaceRunRequestStatus& request) {
  auto store = TAVRO_TRY(run_workspace_store(request));
  // A workspace that its first tick is still making: that tick pauses the cursor it writes.
  if (!store || !TAVRO_TRY(holds_run(*store, request.run_id))) return {};
  auto loaded = TAVRO_TRY(load_gepa_cursor(*store, request.run_id));
  // Already paused: its remembered phase is the one to keep.
  if (loaded && loaded->phase == GepaCursorPhase::Paused) return {};
  // Without a stored cursor a fresh one is paused, so the pause is on record before the run has a
  // checkpoint of its own.
  GepaCursor cursor = loaded ? std::move(*loaded) : GepaCursor::create(request.run_id);
  // Taken before the phase is overwritten; restore_paused_cursor reads it back by this text.
  const std::string previous(tavro_gepa::as_str(cursor.phase));
  cursor.phase = GepaCursorPhase::Paused;
  cursor.metadata = platform::merge_json_object(
      cursor.metadata, Json{{"paused", true}, {"previous_phase", previous}});
  cursor.checkpoint_sequence = TAVRO_TRY(next_cursor_sequence(*store, request.run_id));
  return persist_cursor_checkpoint(*store, cursor, "paused", "run paused");
}

Result<void> restore_paused_cursor(const WorkspaceRunRequestStatus& request) {
  auto store = TAVRO_TRY(run_workspace_store(request));
  if (!store) return {};
  return restore_paused_cursor(*store, request.run_id);
}

// Changes nothing unless the cursor is paused, so a repeated call writes no second checkpoint.
Result<void> restore_paused_cursor(WorkspaceStore& run_store, std::string_view run_id) {
  auto loaded = TAVRO_TRY(load_gepa_cursor(run_store, run_id));
  if (!loaded || loaded->phase != GepaCursorPhase::Paused) return {};
  GepaCursor cursor = std::move(*loaded);
  std::optional<GepaCursorPhase> previous;
  if (cursor.metadata.is_object()) {
    const auto found = cursor.metadata.find("previous_phase");
    if (found != cursor.metadata.end() && found->is_string())
      previous = gepa_cursor_phase_from_str(found->get<std::string>());
  }
  // Restoring into "paused" would leave the run paused under a queued request.
  if (previous == GepaCursorPhase::Paused) previous.reset();
  // A missing, non-text or unknown phase name arrives here as none, and the run resumes at
  // GenerationStart.
  cursor.phase = previous.value_or(GepaCursorPhase::GenerationStart);
  cursor.metadata =
      platform::merge_json_object(cursor.metadata, Json{{"paused", false}, {"resumed", true}});
  cursor.checkpoint_sequence = TAVRO_TRY(next_cursor_sequence(run_store, run_id));
  return persist_cursor_checkpoint(run_store, cursor, "running", "run resumed");
}

}  // namespace tavro_gepa_service
