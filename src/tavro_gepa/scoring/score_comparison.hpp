// Comparing a challenger's score vector with an incumbent's: the Pareto verdict, the acceptance
// rule of a criterion, the decision score record ("gepa_decision_score.v1") that explains the
// outcome, and the checks that two minibatch vectors were scored on the same rows.
//
// Everything here is a pure function of its arguments.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::GepaObjectiveAcceptanceConfig;
using tavro_optimizer_platform::ObjectiveSetRecord;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::ScoreVectorRecord;

inline constexpr double kScoreEpsilon = 2.220446049250313e-16;
inline constexpr double kDefaultMinObjectiveDelta = 0.05;
inline constexpr double kDefaultObjectiveRegressionTolerance = 0.1;

struct ScoreVectorPreference {
  std::string comparison_result;  // the Pareto result of the two vectors
  std::string reason;
  Json score;  // the decision score record
  JsonObject metadata;
  bool accepted = false;

  bool operator==(const ScoreVectorPreference&) const = default;
};

// What a comparison is asked to decide. Without a criterion the Pareto verdict decides and the
// selection delta breaks undecided cases; with one, the acceptance rule decides.
struct ScoreComparisonRules {
  std::optional<std::string> acceptance_criterion;
  std::optional<GepaObjectiveAcceptanceConfig> objective_acceptance;  // none: every default
  double margin = 0.0;
};

// The criterion's canonical name: trimmed, ASCII lower-cased, "-" as "_"; one of the five
// names, every other text "primary_improvement".
std::string normalize_gepa_acceptance_criterion(std::string_view criterion);

// Fails with an invariant error when a decision needs selection scores that a vector lacks (a
// selection score that is not finite counts as absent) or an objective's direction is unknown.
Result<ScoreVectorPreference> compare_score_vectors(const ObjectiveSetRecord& objective_set,
                                                    std::string_view split,
                                                    std::string_view evaluation_stage,
                                                    const ScoreVectorRecord& challenger,
                                                    const ScoreVectorRecord& incumbent,
                                                    const ScoreComparisonRules& rules);

// Per declared objective with a number in both vectors: challenger minus incumbent, negated for a
// minimised objective, so that a positive delta is always an improvement.
Result<std::map<std::string, double>> objective_deltas_for_vectors(
    const ObjectiveSetRecord& objective_set, const ScoreVectorRecord& challenger,
    const ScoreVectorRecord& incumbent);
// The largest delta, ties to the alphabetically first name; ("", 0.0) for an empty map.
std::pair<std::string, double> best_objective_delta(const std::map<std::string, double>& deltas);
// The entries of `objective_values` that are numbers.
std::map<std::string, double> objective_values_as_f64(const JsonObject& objective_values);
// The configured names trimmed, blank ones dropped, order and repeats kept.
std::vector<std::string> protected_objectives(const GepaObjectiveAcceptanceConfig& settings);

// Both vectors must hold the same task ids and then the same example ids, as sets.
Result<void> ensure_paired_minibatch_score_vectors(const ScoreVectorRecord& candidate,
                                                   const ScoreVectorRecord& parent);
Result<void> ensure_matching_minibatch_ids(std::string_view label,
                                           std::span<const std::string> candidate_ids,
                                           std::span<const std::string> parent_ids,
                                           const ScoreVectorRecord& candidate,
                                           const ScoreVectorRecord& parent);

// Where a candidate's evidence for a comparison comes from.
struct CandidateEvidence {
  const CandidateRecord* candidate = nullptr;
  std::vector<std::string> source_stages;
  std::string evaluation_stage;  // the label of its vector
};

struct CoveredComparison {
  std::optional<ScoreVectorRecord> challenger;  // none when the two share no covered row
  std::optional<ScoreVectorRecord> incumbent;
  ScoreVectorPreference preference;
  // Requested example ids that either side has no evidence for, ascending.
  std::vector<std::string> uncovered_example_ids;
};

// A comparison that a row without evidence cannot fail (its rollouts may have been given up):
// both vectors are built over the rows that both candidates cover and compared as
// `compare_score_vectors` does. When rows were left out, the decision score record and the
// metadata carry "uncovered_example_ids" and, per side, "challenger_uncovered_example_ids" and
// "incumbent_uncovered_example_ids". When no row is covered by both, the challenger is rejected
// with the reason "no_shared_row_coverage" (comparison result "incomparable", decision source
// "row_coverage"). Refusals other than missing evidence (repeated rows, conflicting evidence,
// missing objectives, unknown directions) stay errors. With every row covered the outcome is
// exactly that of the two full vectors.
Result<CoveredComparison> compare_candidates_on_covered_rows(
    const ObjectiveSetRecord& objective_set, std::span<const Json> rows, std::string_view split,
    std::string_view evaluation_stage, const CandidateEvidence& challenger,
    const CandidateEvidence& incumbent, const ScoreComparisonRules& rules);

}  // namespace tavro_gepa
