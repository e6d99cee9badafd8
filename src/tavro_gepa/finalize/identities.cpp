/*
 * Settles which candidate a finished run delivers and carries the outcome into the run state and
 * the run result. Positions held in the state are first cut to the candidate list, then the
 * deployment rule works on that set, and the settled set is stored back in the state. Filling the
 * result comes afterwards, because it takes the identity set as given and applies no rule itself.
 * Costs are handed on with their gaps, so a missing one reaches the platform code that judges
 * them.
 */
#include "tavro_gepa/finalize/identities.hpp"

#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

namespace artifacts = tavro_optimizer_platform::artifacts;

namespace {

// Positions count from zero, so with 3 candidates position 2 is kept while position 3 becomes
// unset.
std::optional<std::size_t> in_list(std::optional<std::size_t> position, std::size_t count) {
  return position && *position < count ? position : std::nullopt;
}

}  // namespace

CandidateIdentitySet candidate_identity_set(const GepaRunState& state) {
  const std::size_t count = state.candidates.size();
  CandidateIdentitySet set;
  set.optimization_selected = in_list(state.optimization_selected_candidate_index, count);
  set.heldout_best = in_list(state.heldout_best_candidate_index, count);
  set.deployment = in_list(state.deployment_candidate_index, count);
  set.deployment_rule = state.deployment_rule;
  return set;
}

CandidateIdentitySet settle_delivered_candidate(GepaRunState& state, std::string_view rule_text) {
  const std::size_t count = state.candidates.size();
  CandidateIdentitySet set = candidate_identity_set(state);
  // This fallback has to run before the rule, which works on the set, and before the best index is
  // overwritten below.
  if (!set.optimization_selected) set.optimization_selected = in_list(state.best_candidate_index, count);
  set.apply_deployment_rule(rule_text, count);
  if (set.deployment) {
    state.best_candidate_index = set.deployment;
  } else if (set.optimization_selected) {
    state.best_candidate_index = set.optimization_selected;
  } else if (set.heldout_best) {
    state.best_candidate_index = set.heldout_best;
  }
  // Unset positions are written back too. A stored position 7 in a list of 5 candidates was
  // dropped by in_list, so it is cleared here unless the fallback or the rule supplied a new one.
  state.optimization_selected_candidate_index = set.optimization_selected;
  state.heldout_best_candidate_index = set.heldout_best;
  state.deployment_candidate_index = set.deployment;
  state.deployment_rule = set.deployment_rule;
  return set;
}

std::optional<double> usage_ledger_total_cost(std::span<const UsageLedgerRecord> ledger) {
  std::vector<std::optional<double>> costs;
  costs.reserve(ledger.size());
  // A missing cost is pushed as an empty entry, not skipped; otherwise the sum would look complete
  // when it is not.
  for (const auto& record : ledger) costs.push_back(record.cost_usd);
  return tavro_optimizer_platform::usage::fold_reported_cost(costs);
}

void apply_identities_to_run_result(GepaRunResult& result,
                                    std::span<const CandidateRecord> candidates,
                                    const CandidateIdentitySet& identities,
                                    std::uint64_t rollout_count,
                                    std::span<const UsageLedgerRecord> usage_ledger,
                                    std::optional<double> run_cost, const GepaRunContext& context) {
  std::vector<artifacts::CandidateOutline> outlines;
  outlines.reserve(candidates.size());
  // The outlines keep the order of the candidates, since the identity set refers to them by
  // position.
  for (const CandidateRecord& c : candidates) {
    outlines.push_back({c.candidate_id, c.source, c.train_reward, c.heldout_reward});
  }
  std::vector<std::optional<double>> ledger_costs;
  ledger_costs.reserve(usage_ledger.size());
  for (const auto& record : usage_ledger) ledger_costs.push_back(record.cost_usd);
  artifacts::SelectionAuthority authority = artifacts::selection_authority_value(
      outlines, identities, rollout_count, ledger_costs, run_cost);
  result.optimization_selected_candidate = std::move(authority.optimization_selected_candidate);
  result.heldout_measurements_by_candidate =
      std::move(authority.heldout_measurements_by_candidate);
  result.heldout_best_candidate = std::move(authority.heldout_best_candidate);
  result.deployment_candidate = std::move(authority.deployment_candidate);
  result.improvement_verdict = std::move(authority.improvement_verdict);
  result.rollout_count_authority = std::move(authority.rollout_count_authority);
  result.cost_authority = std::move(authority.cost_authority);
  result.reconciliation_status = std::move(authority.reconciliation_status);
  result.resolved_pipeline = resolved_pipeline_value(context.config);
}

}  // namespace tavro_gepa
