/*
 * Turns a finished run's candidate outlines, candidate positions and ledger costs into its
 * selection authority record. selection_authority_value assembles the record, taking the verdict
 * from improvement_verdict and the comparison of run state with ledger from reconciliation_status,
 * which totals the ledger through run_cost. Candidates are named by position, and a position is
 * checked against the list before it is used as an index. apply_deployment_rule has to run first,
 * because the assembly only copies the deployment position and rule it finds in the identity set.
 */
#include "tavro_optimizer_platform/artifacts/result_identities.hpp"

#include <cmath>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::artifacts {

namespace {

// Absolute, not relative: two costs agree when they differ by at most this much, which absorbs
// rounding from summing doubles.
constexpr double kCostTolerance = 1e-9;

bool in_range(std::optional<std::size_t> position, std::size_t count) {
  return position && *position < count;
}

Json cost_or_null(std::optional<double> cost) { return cost ? finite_or_null(*cost) : Json(); }

}  // namespace

Result<CandidateOutline> candidate_outline(const Json& candidate_record) {
  return record::from_json<CandidateOutline>(candidate_record);
}

Result<std::vector<CandidateOutline>> candidate_outlines(std::span<const Json> candidate_records) {
  std::vector<CandidateOutline> out;
  out.reserve(candidate_records.size());
  // The first record that cannot be read ends the loop with its error, so a caller never gets a
  // partial list whose positions have shifted.
  for (const Json& candidate : candidate_records) out.push_back(TAVRO_TRY(candidate_outline(candidate)));
  return out;
}

std::string normalize_deployment_rule(std::string_view rule_text) {
  const std::string rule = normalize_enum_value(rule_text);
  // An unknown or misspelt rule is not an error; it falls through to the optimization-selected
  // rule.
  if (rule == "heldout" || rule == "heldout_best" || rule == "heldout_winner")
    return std::string(kRuleHeldoutBest);
  return std::string(kRuleOptimizationSelected);
}

void CandidateIdentitySet::apply_deployment_rule(std::string_view rule_text,
                                                 std::size_t candidate_count) {
  deployment_rule = normalize_deployment_rule(rule_text);
  const bool heldout_first = deployment_rule == kRuleHeldoutBest;
  const auto first = heldout_first ? heldout_best : optimization_selected;
  const auto second = heldout_first ? optimization_selected : heldout_best;
  // Falling back changes the position but not the rule. With "heldout", 3 candidates, heldout_best
  // 5 and optimization_selected 1, deployment becomes 1 while deployment_rule stays
  // "heldout_best". When neither position is usable, a value left from an earlier call is cleared.
  if (in_range(first, candidate_count)) deployment = first;
  else if (in_range(second, candidate_count)) deployment = second;
  else deployment.reset();
}

std::optional<double> run_cost(std::span<const std::optional<double>> ledger_costs) {
  // An empty ledger means the cost is unknown, which must stay distinct from a total of 0.
  if (ledger_costs.empty()) return std::nullopt;
  double total = 0.0;
  for (const auto& cost : ledger_costs) {
    // One unusable cost voids the whole sum, since a partial total would pass for the real one.
    if (!cost || !is_finite_non_negative(*cost)) return std::nullopt;
    total += *cost;
  }
  return total;
}

std::string improvement_verdict(std::span<const CandidateOutline> candidates,
                                std::optional<std::size_t> optimization_selected) {
  // Tested before the baseline, so "inconclusive" is left for a selected candidate that has a
  // train reward but nothing to compare it with.
  if (!in_range(optimization_selected, candidates.size()) ||
      !candidates[*optimization_selected].train_reward) {
    return "no_measured_improvement";
  }
  std::optional<double> baseline;
  for (const CandidateOutline& candidate : candidates) {
    if (candidate.source == "seed") {
      baseline = candidate.train_reward;
      // The search stops at the first seed even if it has no train reward; the baseline then stays
      // empty and the first candidate's reward is tried instead.
      break;
    }
  }
  if (!baseline && !candidates.empty()) baseline = candidates.front().train_reward;
  if (!baseline) return "inconclusive";
  // The comparison is strict: 0.8 against a baseline of 0.8 shows no improvement, which is also
  // the outcome when the selected candidate is the baseline itself.
  return *candidates[*optimization_selected].train_reward > *baseline ? "improvement_demonstrated"
                                                                       : "no_measured_improvement";
}

GepaReconciliationStatus reconciliation_status(std::uint64_t rollout_count,
                                               std::optional<double> run_cost_usd,
                                               std::span<const std::optional<double>> ledger_costs) {
  const std::optional<double> ledger_cost = run_cost(ledger_costs);
  Json authorities = Json::object();
  authorities["run_state"] = {{"cost_usd", cost_or_null(run_cost_usd)}, {"rollouts", rollout_count}};
  // An empty ledger reports its rollouts as null, not 0, to match its unknown cost.
  authorities["usage_ledger"] = {
      {"cost_usd", cost_or_null(ledger_cost)},
      {"rollouts", ledger_costs.empty() ? Json() : Json(std::uint64_t{ledger_costs.size()})}};

  std::string status = "aligned";
  // A rollout mismatch outranks a missing cost: 10 rollouts against 9 ledger records is
  // "divergent" even if no record has a cost. An empty ledger skips this test and ends as
  // "incomplete", because run_cost gives none for it.
  if (!ledger_costs.empty() && ledger_costs.size() != rollout_count) status = "divergent";
  else if (!run_cost_usd || !ledger_cost) status = "incomplete";
  else if (!(std::fabs(*run_cost_usd - *ledger_cost) <= kCostTolerance)) status = "divergent";
  return GepaReconciliationStatus{std::move(status), std::move(authorities)};
}

SelectionAuthority selection_authority_value(std::span<const CandidateOutline> candidates,
                                             const CandidateIdentitySet& identities,
                                             std::uint64_t rollout_count,
                                             std::span<const std::optional<double>> ledger_costs,
                                             std::optional<double> run_cost_usd) {
  SelectionAuthority out;
  const std::size_t count = candidates.size();
  if (in_range(identities.optimization_selected, count)) {
    const CandidateOutline& c = candidates[*identities.optimization_selected];
    out.optimization_selected_candidate = GepaCandidateIdentity{c.candidate_id, c.train_reward, "train"};
  }
  // Candidates without a heldout reward are left out, so an index into this list is not a
  // candidate position.
  for (const CandidateOutline& c : candidates)
    if (c.heldout_reward)
      out.heldout_measurements_by_candidate.push_back({c.candidate_id, c.heldout_reward});
  if (in_range(identities.heldout_best, count)) {
    const CandidateOutline& c = candidates[*identities.heldout_best];
    out.heldout_best_candidate = GepaCandidateIdentity{c.candidate_id, c.heldout_reward, "heldout"};
  }
  // The position is used as apply_deployment_rule left it; without that call there is no
  // deployment candidate unless the caller set one.
  if (in_range(identities.deployment, count)) {
    out.deployment_candidate = GepaDeploymentCandidate{
        candidates[*identities.deployment].candidate_id, identities.deployment_rule};
  }
  out.improvement_verdict = improvement_verdict(candidates, identities.optimization_selected);
  out.rollout_count_authority = {{"source", "run_state"}, {"value", rollout_count}};
  out.cost_authority = {{"source", run_cost_usd ? "manifest" : "incomplete"},
                        {"value", cost_or_null(run_cost_usd)}};
  out.reconciliation_status = reconciliation_status(rollout_count, run_cost_usd, ledger_costs);
  return out;
}

}  // namespace tavro_optimizer_platform::artifacts
