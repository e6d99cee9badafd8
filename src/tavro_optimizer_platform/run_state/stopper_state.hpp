// Stopper state records: one numbered snapshot of a budget check of a run and its verdict on
// whether the budget is exhausted.
//
// Plain values; building reads the clock of the `Env` given, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::stopper {

inline constexpr std::string_view kStopperStateSchema = "stopper_state_record.v1";

struct StopperStateInput {
  std::optional<std::uint64_t> generation;
  std::string status;
  std::uint64_t sequence_number = 0;
  std::optional<std::string> reason;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::uint64_t rollout_count = 0;
  std::uint64_t max_total_rollouts = 0;  // 0: no rollout limit
  double cost_usd = 0.0;
  double max_cost_usd = 0.0;  // 0 or less: no cost limit
  JsonObject metadata;
};

struct StopperStateRecord {
  std::string schema_version;
  std::string stopper_state_id;
  std::uint64_t sequence_number = 0;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::uint64_t rollout_count = 0;
  std::uint64_t max_total_rollouts = 0;
  std::optional<std::uint64_t> remaining_rollouts;  // none without a rollout limit
  double cost_usd = 0.0;
  double max_cost_usd = 0.0;
  bool cost_budget_enabled = false;
  bool budget_exhausted = false;
  std::string checked_at;
  JsonObject metadata;

  // The id is "stopper_" over (sequence number in decimal, status). Exhausted when the rollout
  // limit is reached, the cost limit is reached, or the status is exactly "deferred_budget",
  // "cost_budget_reached" or "rollout_budget_reached". `checked_at` is the clock of `env`.
  //
  // The stored record must read back, and its reader requires both costs as numbers: a limit
  // that is not finite is kept as 0.0 (no limit; NaN already means that, and an infinite limit
  // can never be reached), and a spent cost that is not finite is refused with an invariant
  // error rather than stored as something it is not.
  static Result<StopperStateRecord> from_input(StopperStateInput input,
                                               const Env& env = Env::process());

  static Result<StopperStateRecord> from_json(const Json& value);
  static Result<StopperStateRecord> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const StopperStateRecord&) const = default;

  TAVRO_RECORD(StopperStateRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(stopper_state_id).required(), TAVRO_FIELD(sequence_number).required(),
               TAVRO_FIELD(status).required(), reason, generation, candidate_id,
               evaluation_stage, TAVRO_FIELD(rollout_count).required(),
               TAVRO_FIELD(max_total_rollouts).required(), remaining_rollouts,
               TAVRO_FIELD(cost_usd).required(), TAVRO_FIELD(max_cost_usd).required(),
               TAVRO_FIELD(cost_budget_enabled).required(),
               TAVRO_FIELD(budget_exhausted).required(), TAVRO_FIELD(checked_at).required(),
               metadata)
};

}  // namespace tavro_optimizer_platform::stopper
