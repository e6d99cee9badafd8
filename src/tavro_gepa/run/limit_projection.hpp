// The limit picture of one GEPA run: the budget limits of the limit engine plus the two limits
// of the search itself (generations and candidates), with the generations forecast replaced by
// one built from how long completed generations took. Everything here works on values the
// caller has already read from the workspace; nothing is read or written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::workspace::CheckpointSummaryRecord;
using tavro_optimizer_platform::ForecastConfidence;
using tavro_optimizer_platform::LimitDefinition;
using tavro_optimizer_platform::LimitEngineInput;
using tavro_optimizer_platform::LimitForecast;
using tavro_optimizer_platform::LimitKind;
using tavro_optimizer_platform::LimitSnapshot;

// The search settings the projection reads.
struct GepaSearchLimitSettings {
  std::string run_id;
  std::uint64_t max_generations = 0;
  std::uint64_t proposals_per_generation = 0;
};

// What the projection reads of the latest stored cursor.
struct GepaCursorCounters {
  std::uint64_t generation = 0;
  std::uint64_t candidate_count = 0;  // length of its candidate list
};

// The run id, ":" and the kind's name.
std::string gepa_limit_id(std::string_view run_id, const LimitKind& kind);

// A "run"-scoped search limit with stop policy "gepa_search_plan" and source "gepa_config";
// its metadata is {"algorithm": "gepa", "source": source}.
LimitDefinition gepa_search_limit_definition(std::string_view run_id, LimitKind kind, bool hard,
                                             Json source, double max_value);

// Appends the generations and candidates limits and their observations (per checkpoint, then
// the cursor's, observed at `now`). Never fails.
void append_gepa_search_limits(LimitEngineInput& input, const GepaSearchLimitSettings& settings,
                               std::string_view now,
                               std::span<const CheckpointSummaryRecord> summaries,
                               const std::optional<GepaCursorCounters>& cursor);

// The same in two parts: the definitions with the checkpoints' observations, and the
// cursor's observations at `now`.
void append_gepa_search_records(LimitEngineInput& input, const GepaSearchLimitSettings& settings,
                                std::span<const CheckpointSummaryRecord> summaries);
void append_gepa_cursor_observations(LimitEngineInput& input,
                                     const GepaSearchLimitSettings& settings, std::string_view now,
                                     const std::optional<GepaCursorCounters>& cursor);
// The first part's definitions (generations, then candidates) and checkpoint observations (in
// summary order), each alone.
std::vector<LimitDefinition> gepa_search_limit_definitions(const GepaSearchLimitSettings& settings);
void append_gepa_checkpoint_observations(
    std::vector<tavro_optimizer_platform::LimitObservation>& observations,
    const GepaSearchLimitSettings& settings, std::span<const CheckpointSummaryRecord> summaries);

// The snapshot of `budget_input` (from `budget_limit_engine_input`) with the search limits
// added and the phase forecast applied. Never fails: the inputs are already read. Without
// `with_events` the snapshot's `events` stay empty.
LimitSnapshot project_gepa_limit_snapshot(const GepaSearchLimitSettings& settings,
                                          LimitEngineInput budget_input,
                                          std::span<const CheckpointSummaryRecord> summaries,
                                          const std::optional<GepaCursorCounters>& cursor,
                                          std::string_view now,
                                          const tavro_optimizer_platform::Env& env =
                                              tavro_optimizer_platform::Env::process(),
                                          bool with_events = true);

// Durations in seconds of completed generations, in history order: each generation-end
// marker against the first start marker of its generation; only positive finite ones.
std::vector<double> completed_generation_durations(
    std::span<const CheckpointSummaryRecord> summaries);

// A forecast of the limit `seconds` from `now` (negative counts as 0) with the confidence band
// of `confidence`.
LimitForecast gepa_phase_limit_forecast(double seconds, std::string_view run_id,
                                        std::string_view limit_id, std::string_view model,
                                        ForecastConfidence confidence, std::uint64_t sample_count,
                                        std::string_view now);

// Replaces the generations forecast from the generation durations and recomputes the nearest
// limit. Without a cursor, or without a generations limit, nothing changes.
void apply_gepa_phase_forecasts(LimitSnapshot& snapshot, const GepaSearchLimitSettings& settings,
                                const std::optional<GepaCursorCounters>& cursor,
                                std::span<const CheckpointSummaryRecord> summaries,
                                std::string_view now);

}  // namespace tavro_gepa
