// Typed access to the run state's evaluation in progress and lists kept in the cursor, shared by
// runtime's pending-job advance and the stage finishers above it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;

Result<std::optional<GepaActiveEvaluation>> active_evaluation_of(const GepaRunState& state);
void set_active_evaluation(GepaRunState& state, const std::optional<GepaActiveEvaluation>& value);
void append_usage_ledger(GepaRunState& state,
                         std::span<const tavro_optimizer_platform::usage::UsageLedgerRecord> records);
std::uint64_t proposal_queue_length(const GepaRunState& state);

}  // namespace tavro_gepa
