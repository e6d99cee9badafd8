// The limits of a snapshot alone, for a reader that needs no progress events.
#pragma once

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"

namespace tavro_optimizer_platform {

// `LimitEngine(input).snapshot(env)` with `events` left empty: no event is made and no event
// id hashed; every other member is the same.
LimitSnapshot limit_statuses(LimitEngineInput input, const Env& env = Env::process());

// `limit_statuses(input)` with `statuses` among its limits, by limit id, and the nearest limit
// taken over them all: the snapshot of the input's and those limits' observations together,
// when `statuses` are of limits the input does not define, made at the input's moment from
// observations of their own (`LimitReadings::statuses`).
LimitSnapshot limit_statuses_with(LimitEngineInput input, std::vector<LimitStatus> statuses,
                                  const Env& env = Env::process());

// `limit_statuses(budget_limit_engine_input(...))`'s limits, made at `moment` from the records
// without an observation's texts copied: the same numbers, definitions and order.
std::vector<LimitStatus> budget_limit_statuses(
    std::string_view run_id, const RunLimitsRecord& limits, const BudgetLedgerSnapshot& ledger,
    std::span<const BudgetReservationRecord> reservations,
    std::span<const BudgetCommitRecord> commits,
    std::span<const RuntimeEffectAdmissionRecord> admissions,
    std::span<const LimitTimingSample> timings, const std::string& moment);

}  // namespace tavro_optimizer_platform
