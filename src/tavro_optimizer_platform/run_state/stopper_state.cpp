/*
 * Turns the raw numbers of one budget check into a record with derived fields: an id, the rollouts
 * left, whether a cost limit applies and whether the budget is used up. The checks on the input
 * come first, and the texts are moved out of it only after the derived fields have read them. The
 * other functions pass records to and from JSON through the record codec.
 */
#include "tavro_optimizer_platform/run_state/stopper_state.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_optimizer_platform::stopper {
namespace {

bool exhausting_status(std::string_view status) {
  return status == "deferred_budget" || status == "cost_budget_reached" ||
         status == "rollout_budget_reached";
}

}  // namespace

Result<StopperStateRecord> StopperStateRecord::from_input(StopperStateInput input,
                                                          const Env& env) {
  if (!std::isfinite(input.cost_usd)) {
    return fail(OptimizerError::Invariant{fmt::format(
        "stopper state {} cost_usd is not a finite number", input.sequence_number)});
  }
  StopperStateRecord out;
  out.schema_version = std::string(kStopperStateSchema);
  // Only the sequence number and the status enter the id, so two checks that share both get the
  // same id even when their counts or costs differ.
  out.stopper_state_id =
      stable_id("stopper", {std::to_string(input.sequence_number), input.status});
  out.sequence_number = input.sequence_number;
  out.rollout_count = input.rollout_count;
  out.max_total_rollouts = input.max_total_rollouts;
  out.cost_usd = input.cost_usd;
  out.max_cost_usd = std::isfinite(input.max_cost_usd) ? input.max_cost_usd : 0.0;
  // With 7 of 10 rollouts used, 3 remain. With 12 of 10 the answer is 0, since the unsigned
  // subtraction would wrap to a huge number. Without a limit the field stays empty, which is
  // different from 0.
  if (out.max_total_rollouts > 0) {
    out.remaining_rollouts = out.rollout_count >= out.max_total_rollouts
                                 ? 0
                                 : out.max_total_rollouts - out.rollout_count;
  }
  out.cost_budget_enabled = out.max_cost_usd > 0.0;
  const bool rollouts_reached =
      out.max_total_rollouts > 0 && out.rollout_count >= out.max_total_rollouts;
  const bool cost_reached = out.cost_budget_enabled && out.cost_usd >= out.max_cost_usd;
  // One reason is enough: a status from the list exhausts the budget even when both counts are
  // below their limits.
  out.budget_exhausted = rollouts_reached || cost_reached || exhausting_status(input.status);
  out.checked_at = now_rfc3339(env);
  out.status = std::move(input.status);
  out.reason = std::move(input.reason);
  out.generation = input.generation;
  out.candidate_id = std::move(input.candidate_id);
  out.evaluation_stage = std::move(input.evaluation_stage);
  out.metadata = std::move(input.metadata);
  return out;
}

Json StopperStateRecord::serialize() const { return record::to_json(*this); }

Result<StopperStateRecord> StopperStateRecord::from_json(const Json& value) {
  return record::from_json<StopperStateRecord>(value);
}

Result<StopperStateRecord> StopperStateRecord::deserialize(std::string_view text) {
  return record::from_json_text<StopperStateRecord>(text);
}

}  // namespace tavro_optimizer_platform::stopper
