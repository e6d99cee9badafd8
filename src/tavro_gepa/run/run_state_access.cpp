/*
 * Plain reads and writes of the run state in memory; nothing here stores a checkpoint.
 */
#include "tavro_gepa/run/run_state_access.hpp"


namespace tavro_gepa {

Result<std::optional<GepaActiveEvaluation>> active_evaluation_of(const GepaRunState& state) {
  // The caller gets a copy, so its edits reach the state only through `set_active_evaluation`.
  return state.active_evaluation;
}

void set_active_evaluation(GepaRunState& state, const std::optional<GepaActiveEvaluation>& value) {
  // An empty `value` clears the evaluation in progress.
  state.active_evaluation = value;
}

void append_usage_ledger(
    GepaRunState& state,
    std::span<const tavro_optimizer_platform::usage::UsageLedgerRecord> records) {
  // Records are appended in order, without a check for duplicates.
  for (const auto& record : records) state.usage_ledger.push_back(record);
}

std::uint64_t proposal_queue_length(const GepaRunState& state) {
  return state.proposal_queue.size();
}

}  // namespace tavro_gepa
