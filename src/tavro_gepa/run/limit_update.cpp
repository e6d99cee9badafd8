#include "tavro_gepa/run/limit_update.hpp"

#include "tavro_gepa/run/limit_projection.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace ws = platform::workspace;

Result<std::optional<GepaCursor>> load_gepa_cursor_from_workspace(ws::WorkspaceStore& store,
                                                                  std::string_view run_id) {
  auto checkpoint = TAVRO_TRY(store.latest_checkpoint(run_id, kGepaCursorCheckpointKind));
  if (!checkpoint) return std::optional<GepaCursor>();
  return std::optional<GepaCursor>(TAVRO_TRY(GepaCursor::from_json(checkpoint->snapshot)));
}

Result<LimitSnapshot> project_gepa_run_limits(ws::WorkspaceStore& store,
                                              const platform::TavroOptimizerConfig& config,
                                              const platform::Env& env,
                                              std::optional<GepaCursorCounters> stored_cursor) {
  const std::string& run_id = config.run.run_id;
  const std::string now = platform::now_rfc3339(env);
  const auto limits = TAVRO_TRY(ws::required_run_limits(store, run_id));
  const auto ledger = TAVRO_TRY(ws::budget_ledger_snapshot(store, run_id, env));
  const ws::WorkspaceView view(store);
  const auto reservations = TAVRO_TRY(view.budget_reservation_records(run_id));
  const auto commits = TAVRO_TRY(view.budget_commit_records(run_id));
  const auto admissions = TAVRO_TRY(view.runtime_effect_admission_records(run_id));
  const auto timings = TAVRO_TRY(view.run_phase_timing_records(run_id));
  std::vector<platform::LimitTimingSample> samples;
  samples.reserve(timings.size());
  for (const auto& timing : timings) {
    samples.push_back({timing.timing_id, timing.started_at, timing.finished_at, timing.recorded_at,
                       timing.wall_seconds});
  }
  LimitEngineInput input = platform::budget_limit_engine_input(
      run_id, limits, ledger, reservations, commits, admissions, samples, now, env);
  // The history as the store keeps it: a projection every few steps reads only the rows
  // written since the last, not the whole cursor's row again for its creation time.
  std::vector<ws::CheckpointSummaryRecord> unkept;
  const auto summaries = TAVRO_TRY(ws::kept_checkpoint_summary_history(store, run_id, unkept));
  std::optional<GepaCursorCounters> counters = stored_cursor;
  if (!counters) {
    if (auto cursor = TAVRO_TRY(load_gepa_cursor_from_workspace(store, run_id))) {
      counters = GepaCursorCounters{
          cursor->generation, cursor->candidates.is_array() ? cursor->candidates.size() : 0};
    }
  }
  const GepaSearchLimitSettings settings{run_id, config.gepa.max_generations,
                                         config.gepa.proposals_per_generation};
  return project_gepa_limit_snapshot(settings, std::move(input), summaries, counters, now, env);
}

Result<LimitEstimateUpdate> update_gepa_limit_estimate(
    GepaRunContext& context, std::uint64_t checkpoint_sequence, const platform::Env& env,
    std::optional<GepaCursorCounters> stored_cursor) {
  LimitEstimateThrottle throttle{context.last_limit_projection_at,
                                 context.last_limit_projection_at
                                     ? std::optional(context.last_limit_projection_sequence)
                                     : std::nullopt};
  const LimitProjector project = [&]() {
    return project_gepa_run_limits(context.workspace, context.config, env, stored_cursor);
  };
  const EventStreamStore store = [&](std::span<const EventStreamRecord> records) {
    return ws::record_new_event_stream(context.workspace, context.run_id(), records);
  };
  auto update = emit_limit_estimate_update_if_major(throttle, context.events, checkpoint_sequence,
                                                    project, store, env);
  context.last_limit_projection_at = throttle.last_projection_at;
  context.last_limit_projection_sequence = throttle.last_checkpoint_sequence.value_or(0);
  return update;
}

}  // namespace tavro_gepa
