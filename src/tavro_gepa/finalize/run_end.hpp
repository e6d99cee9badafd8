// What both terminal writers of a run share: the run's usage ledger and stopper states as
// typed records (kept as JSON in the cursor), the terminal run transition, the stopper
// snapshot and the last event sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"
#include "tavro_optimizer_platform/run_state/stopper_state.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;

// The cursor's "usage_ledger" records; an unreadable element is the JSON error.
Result<std::vector<tavro_optimizer_platform::usage::UsageLedgerRecord>> run_usage_ledger(
    const GepaRunState& state);
// The cursor's "stopper_states" records; an unreadable element is the JSON error.
Result<std::vector<tavro_optimizer_platform::stopper::StopperStateRecord>> run_stopper_states(
    const GepaRunState& state);

struct StopperSnapshotInput {
  std::optional<std::uint64_t> generation;
  std::string status;
  std::string reason;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  JsonObject details;
};

// Appends a stopper state under the next stopper sequence number, with the run's rollout count
// and cost against the configured limits.
Result<void> push_stopper_snapshot(GepaRunContext& context, GepaRunState& state,
                                   StopperSnapshotInput input,
                                   const tavro_optimizer_platform::Env& env);

// Moves the run state machine to `to` (event, transition log, workspace history), unless it
// already stands in a terminal state; then nothing is attempted.
Result<void> transition_run_unless_terminal(
    GepaRunContext& context, tavro_optimizer_platform::state_machine::OptimizerRunState to,
    tavro_optimizer_platform::state_machine::OptimizerTransitionTrigger trigger,
    std::string_view message, Json fields, const tavro_optimizer_platform::Env& env);

// The sequence number of the writer's last event, 0 without one.
std::uint64_t last_event_sequence(const tavro_optimizer_platform::EventWriter& events);

// The id of the candidate at `index`, none outside the list.
std::optional<std::string> candidate_id_at(const GepaRunState& state,
                                           std::optional<std::size_t> index);

}  // namespace tavro_gepa
