// The run's notable candidates at its end (optimization-selected, heldout-best, delivered) and
// the selection authority the terminal writers record: the engine side of the identity records
// of the run result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_optimizer_platform/artifacts/result_identities.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::artifacts::CandidateIdentitySet;
using tavro_optimizer_platform::artifacts::GepaRunResult;
using tavro_optimizer_platform::usage::UsageLedgerRecord;

// The state's three positions and rule as an identity set (positions outside the candidate
// list count as unset).
CandidateIdentitySet candidate_identity_set(const GepaRunState& state);

// The terminal writers' delivery rule: the optimization-selected candidate defaults to the best
// one, `rule_text` is applied, and the best index becomes the deployment candidate, else the
// optimization-selected one, else the heldout-best one, else stays. Writes the positions and the
// canonical rule back into `state`; returns the settled set.
CandidateIdentitySet settle_delivered_candidate(GepaRunState& state, std::string_view rule_text);

// The run's total cost: the sum of the ledger's costs, none for an empty ledger or when any
// cost is missing, negative or not finite.
std::optional<double> usage_ledger_total_cost(std::span<const UsageLedgerRecord> ledger);

// Fills the identity and authority fields of `result` from the candidates, the identity set
// (rule already applied), the rollout count, the usage ledger, the run cost and the run's
// resolved pipeline settings. Cannot fail; a member that does not read back stays empty.
void apply_identities_to_run_result(GepaRunResult& result,
                                    std::span<const CandidateRecord> candidates,
                                    const CandidateIdentitySet& identities,
                                    std::uint64_t rollout_count,
                                    std::span<const UsageLedgerRecord> usage_ledger,
                                    std::optional<double> run_cost, const GepaRunContext& context);

}  // namespace tavro_gepa
