// The identity records of a finished run (which candidate the optimization selected, which one
// is heldout-best, which one to deploy and why, whether run state and usage ledger agree) and
// the values finalization gives them.
//
// The engine's candidate records and identity set are not in this library: finalization passes
// what is read of them as `CandidateOutline` values (read from the candidate record's JSON) and
// a `CandidateIdentitySet` of positions into that list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::artifacts {

// A candidate with its score on one split ("train" or "heldout").
struct GepaCandidateIdentity {
  std::string id;
  std::optional<double> score;
  std::string split;

  bool operator==(const GepaCandidateIdentity&) const = default;
  TAVRO_RECORD(GepaCandidateIdentity, TAVRO_FIELD(id).required(),
               TAVRO_FIELD(score).omit_if_empty(), TAVRO_FIELD(split).required())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

struct GepaHeldoutMeasurement {
  std::string id;
  std::optional<double> score;

  bool operator==(const GepaHeldoutMeasurement&) const = default;
  TAVRO_RECORD(GepaHeldoutMeasurement, TAVRO_FIELD(id).required(),
               TAVRO_FIELD(score).omit_if_empty())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// `rule` is "heldout_best" or "optimization_selected".
struct GepaDeploymentCandidate {
  std::string id;
  std::string rule;

  bool operator==(const GepaDeploymentCandidate&) const = default;
  TAVRO_RECORD(GepaDeploymentCandidate, TAVRO_FIELD(id).required(), TAVRO_FIELD(rule).required())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// `status` is "aligned", "divergent" or "incomplete"; `authorities` the figures compared.
struct GepaReconciliationStatus {
  std::string status;
  Json authorities;

  bool operator==(const GepaReconciliationStatus&) const = default;
  TAVRO_RECORD(GepaReconciliationStatus, TAVRO_FIELD(status).required(),
               TAVRO_FIELD(authorities).required())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// What identity selection reads of one candidate record.
struct CandidateOutline {
  std::string candidate_id;
  std::string source;
  std::optional<double> train_reward;
  std::optional<double> heldout_reward;

  TAVRO_RECORD(CandidateOutline, TAVRO_FIELD(candidate_id).required(), source, train_reward,
               heldout_reward)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Ignore,
                                                  .positional = false};
};

// Reads the outline of a candidate record's JSON object; a reader error is `Json`.
Result<CandidateOutline> candidate_outline(const Json& candidate_record);
Result<std::vector<CandidateOutline>> candidate_outlines(std::span<const Json> candidate_records);

inline constexpr std::string_view kRuleHeldoutBest = "heldout_best";
inline constexpr std::string_view kRuleOptimizationSelected = "optimization_selected";

// Trimmed, ASCII lower-cased, "-" as "_": "heldout", "heldout_best" and "heldout_winner" give
// "heldout_best"; anything else, the empty text included, "optimization_selected".
std::string normalize_deployment_rule(std::string_view rule_text);

// Positions into the run's candidate list. A position outside the list counts as unset.
struct CandidateIdentitySet {
  std::optional<std::size_t> optimization_selected;
  std::optional<std::size_t> heldout_best;
  std::optional<std::size_t> deployment;
  std::string deployment_rule;

  // Normalises the rule into `deployment_rule` and sets `deployment`: under "heldout_best" the
  // heldout-best candidate, else the optimization-selected one, falling back to the other.
  void apply_deployment_rule(std::string_view rule_text, std::size_t candidate_count);
};

// The selection authority object: what finalization fills into the run result, and copies into
// the failure manifest of a run that did not complete.
struct SelectionAuthority {
  std::optional<GepaCandidateIdentity> optimization_selected_candidate;
  std::vector<GepaHeldoutMeasurement> heldout_measurements_by_candidate;
  std::optional<GepaCandidateIdentity> heldout_best_candidate;
  std::optional<GepaDeploymentCandidate> deployment_candidate;
  std::optional<std::string> improvement_verdict;
  Json rollout_count_authority;
  Json cost_authority;
  std::optional<GepaReconciliationStatus> reconciliation_status;

  TAVRO_RECORD(SelectionAuthority, optimization_selected_candidate,
               heldout_measurements_by_candidate, heldout_best_candidate, deployment_candidate,
               improvement_verdict, rollout_count_authority, cost_authority,
               reconciliation_status)
};

// The run's cost: the sum in ledger order of every usage ledger record's `cost_usd`; none for an
// empty ledger or when any record has no cost or one that is NaN, infinite or negative.
std::optional<double> run_cost(std::span<const std::optional<double>> ledger_costs);

// "no_measured_improvement", "inconclusive" or "improvement_demonstrated", decided on train
// rewards against the seed (else the first candidate).
std::string improvement_verdict(std::span<const CandidateOutline> candidates,
                                std::optional<std::size_t> optimization_selected);

// Run state against usage ledger: rollouts and cost.
GepaReconciliationStatus reconciliation_status(std::uint64_t rollout_count,
                                               std::optional<double> run_cost_usd,
                                               std::span<const std::optional<double>> ledger_costs);

// Every value of the selection authority object. `identities` must already hold the
// deployment rule applied; `run_cost_usd` is the cost the run result records.
SelectionAuthority selection_authority_value(std::span<const CandidateOutline> candidates,
                                             const CandidateIdentitySet& identities,
                                             std::uint64_t rollout_count,
                                             std::span<const std::optional<double>> ledger_costs,
                                             std::optional<double> run_cost_usd);

}  // namespace tavro_optimizer_platform::artifacts
