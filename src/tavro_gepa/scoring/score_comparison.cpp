/*
 * Decides whether a challenger's score vector replaces an incumbent's and builds the record that
 * explains the decision. A comparison first normalises the objective directions, then gathers the
 * Pareto result, the finite selection scores and the selection direction into one view of the
 * pair. From there either the Pareto verdict or a configured acceptance criterion decides, and
 * both write their record from that same view. The row-coverage entry point sits in front: it
 * drops rows that either side lacks, rebuilds both vectors over the rest and hands them to the
 * same comparison. The pairing checks for minibatch vectors are separate, and no comparison here
 * runs them. Failures travel back as error results, while a rejection is an ordinary result with
 * `accepted` false.
 */
#include "tavro_gepa/scoring/score_comparison.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "tavro_gepa/scoring/objective_names.hpp"
#include "tavro_gepa/scoring/score_vectors.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::fail;
using platform::finite_or_null;
using platform::OptimizerError;
using platform::ParetoComparisonRecord;

// Turns NaN and infinite scores into absent ones, so a later `both_scores()` test also guarantees
// that the subtraction starts from finite numbers.
std::optional<double> finite_score(const std::optional<double>& score) {
  if (score && std::isfinite(*score)) return score;
  return std::nullopt;
}

Json optional_number(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

Json number_map(const std::map<std::string, double>& values) {
  Json out = Json::object();
  for (const auto& [name, value] : values) out[name] = finite_or_null(value);
  return out;
}

// The keys both record shapes share.
Json common_record(const ObjectiveSetRecord& set, std::string_view split, std::string_view stage,
                   const std::string& comparison_result) {
  Json record = Json::object();
  record["schema_version"] = "gepa_decision_score.v1";
  record["selection_objective"] = set.selection_objective;
  record["objective_set_id"] = set.objective_set_id;
  record["objective_set_hash"] = set.objective_set_hash;
  record["frontier_type"] = set.frontier_type;
  record["split"] = split;
  record["evaluation_stage"] = stage;
  record["comparison_result"] = comparison_result;
  return record;
}

// Starts with a space because it is appended directly to the end of an error message.
std::string split_and_stage(std::string_view split, std::string_view stage) {
  std::string out = " split=";
  out.append(split);
  out.append(" evaluation_stage=");
  out.append(stage);
  return out;
}

// The inputs of one decision, shared by both rules. The set, the vectors and the two labels are
// held by reference or view, so an instance must not outlive the `compare_score_vectors` call that
// builds it.
struct Compared {
  const ObjectiveSetRecord& set;  // directions normalised
  std::string_view split;
  std::string_view stage;
  const ScoreVectorRecord& challenger;
  const ScoreVectorRecord& incumbent;
  ParetoComparisonRecord pareto;
  std::optional<double> challenger_score;
  std::optional<double> incumbent_score;
  // Multiplies the raw score difference; a negative value means that lower selection scores are
  // better.
  double direction = 1.0;

  bool both_scores() const { return challenger_score && incumbent_score; }
  // Dereferences both scores, so call it only after `both_scores()` holds. Positive means the
  // challenger is better: with direction -1 and scores 0.2 against 0.5 it gives -1 * (0.2 - 0.5) =
  // 0.3.
  double selection_delta() const { return direction * (*challenger_score - *incumbent_score); }

  Json vector_record(std::string_view decision_source) const {
    Json record = common_record(set, split, stage, pareto.result);
    record["decision_source"] = decision_source;
    record["comparison"] = platform::record::write(pareto);
    record["challenger_score_vector_id"] = challenger.score_vector_id;
    record["incumbent_score_vector_id"] = incumbent.score_vector_id;
    record["challenger_selection_score"] = optional_number(challenger_score);
    record["incumbent_selection_score"] = optional_number(incumbent_score);
    record["selection_delta"] =
        both_scores() ? finite_or_null(selection_delta()) : Json(nullptr);
    return record;
  }
};

// Decides without a criterion. Dominance settles the matter by itself, a tie keeps the incumbent,
// and only the undecided results fall back on the selection scores.
Result<ScoreVectorPreference> pareto_preference(const Compared& c) {
  const std::string& result = c.pareto.result;
  bool accepted = false;
  if (result == "challenger_dominates") {
    accepted = true;
  } else if (result == "incumbent_dominates" || result == "tie") {
    accepted = false;
  } else if (result == "mixed" || result == "incomparable") {
    // Scores are demanded only in this branch, so vectors without a selection score can still be
    // compared when one dominates or they tie.
    if (!c.both_scores()) {
      return fail(OptimizerError::Invariant{"score-vector comparison result=" + result +
                                            " needs selection scores for" +
                                            split_and_stage(c.split, c.stage)});
    }
    // Strictly greater, so equal scores (delta 0) leave the incumbent in place.
    accepted = c.selection_delta() > kScoreEpsilon;
  } else {
    // An unrecognised result is an error and not a rejection, so a new Pareto result must be given
    // a branch here before it can be used.
    return fail(OptimizerError::Invariant{"unknown score-vector comparison result=" + result +
                                          " for" + split_and_stage(c.split, c.stage)});
  }

  ScoreVectorPreference out;
  out.comparison_result = result;
  out.reason = "score-vector comparison result=" + result +
               " selection_objective=" + c.set.selection_objective;
  out.score = c.vector_record("score_vector");
  out.score["direction"] = c.direction < 0 ? "minimize" : "maximize";
  out.metadata["decision_source"] = "score_vector";
  out.metadata["comparison_result"] = result;
  out.accepted = accepted;
  return out;
}

// The acceptance rule of a criterion; every outcome gets the full record.
Result<ScoreVectorPreference> acceptance_preference_from_vectors(const Compared& c,
                                                                 const ScoreComparisonRules& rules) {

  // The criterion is dereferenced unchecked; `compare_score_vectors` comes here only when it is
  // set.
  const std::string criterion = normalize_gepa_acceptance_criterion(*rules.acceptance_criterion);
  // Every criterion needs both scores, even one aimed at the objectives, because the primary delta
  // is computed before the criteria part ways. Pareto dominance does not lift this requirement.
  if (!c.both_scores()) {
    return fail(OptimizerError::Invariant{"acceptance criterion " + criterion +
                                          " needs selection scores for" +
                                          split_and_stage(c.split, c.stage)});
  }
  // Defaults apply at two levels: a missing configuration becomes an empty one, and each threshold
  // it leaves unset then takes its own constant, 0.05 for the minimum gain and 0.1 for the
  // tolerated loss.
  const GepaObjectiveAcceptanceConfig settings =
      rules.objective_acceptance.value_or(GepaObjectiveAcceptanceConfig{});
  const double min_delta = settings.min_objective_delta.value_or(kDefaultMinObjectiveDelta);
  const double tolerance =
      settings.objective_regression_tolerance.value_or(kDefaultObjectiveRegressionTolerance);
  // A negative margin counts as zero; used as it is, it would loosen the strict test below and
  // tighten the "or equal" one.
  const double margin = rules.margin > 0.0 ? rules.margin : 0.0;  // NaN fails the test too
  const double delta = c.selection_delta();

  bool accepted = false;
  std::string reason;
  std::map<std::string, double> deltas;
  if (criterion == "primary_improvement") {
    // The gain must exceed the margin: with margin 0.02, a delta of 0.02 is rejected and 0.03 is
    // accepted.
    accepted = delta > margin + kScoreEpsilon;
    reason = accepted ? "primary_improvement" : "primary_not_improved";
  } else if (criterion == "improvement_or_equal") {
    // Here the margin is an allowed loss: with margin 0.02, a delta of -0.02 still passes and
    // -0.03 does not.
    accepted = delta >= -margin - kScoreEpsilon;
    reason = accepted ? "primary_improvement_or_equal" : "primary_regressed";
  } else {
    // The three remaining criteria share this branch. Only they compute the objective deltas, so
    // for the two criteria above the record holds an empty "objective_deltas" object.
    deltas = TAVRO_TRY(objective_deltas_for_vectors(c.set, c.challenger, c.incumbent));
    // A sufficient primary gain accepts at once; the regression guard and the objective threshold
    // are consulted only when it is missing.
    if (delta > margin + kScoreEpsilon) {
      accepted = true;
      reason = "primary_improvement";
    } else if (deltas.empty()) {
      reason = "no_objective_scores";
    } else {
      bool regressed = false;
      // "any_objective_improved" skips the guard; the other two criteria both run it.
      if (criterion != "any_objective_improved") {
        std::vector<std::string> guarded = protected_objectives(settings);
        // With no usable configured name, every objective that has a delta is guarded.
        if (guarded.empty()) {
          for (const auto& entry : deltas) guarded.push_back(entry.first);
        }
        for (const std::string& name : guarded) {
          auto found = deltas.find(name);
          // A guarded name without a delta counts as unchanged. A loss equal to the tolerance is
          // still allowed: with 0.1, a delta of -0.1 passes and -0.15 blocks.
          if ((found == deltas.end() ? 0.0 : found->second) < -tolerance) {
            regressed = true;
            break;
          }
        }
      }
      if (regressed) {
        reason = "protected_objective_regression";
      } else {
        // The map is not empty here, so the name is a real objective. With the default thresholds,
        // deltas of 0.06 for "quality" and -0.08 for "cost" pass the guard, and 0.06 >= 0.05
        // accepts with the reason "objective_improvement:quality".
        auto [name, best] = best_objective_delta(deltas);
        accepted = best >= min_delta;
        reason = accepted ? "objective_improvement:" + name : "objective_delta_below_threshold";
      }
    }
  }

  ScoreVectorPreference out;
  // Stays the Pareto result even when the criterion decided the other way, so read `accepted` for
  // the outcome.
  out.comparison_result = c.pareto.result;
  out.reason = reason;
  out.accepted = accepted;
  out.score = c.vector_record("acceptance_criterion");
  out.score["acceptance_criterion"] = criterion;
  out.score["acceptance_reason"] = reason;
  out.score["accepted"] = accepted;
  out.score["primary_delta"] = finite_or_null(delta);
  out.score["margin"] = margin;
  out.score["objective_deltas"] = number_map(deltas);
  out.score["candidate_objectives"] = number_map(objective_values_as_f64(c.challenger.objective_values));
  out.score["parent_objectives"] = number_map(objective_values_as_f64(c.incumbent.objective_values));
  Json acceptance = Json::object();
  acceptance["min_objective_delta"] = finite_or_null(min_delta);
  acceptance["objective_regression_tolerance"] = finite_or_null(tolerance);
  // Recorded as configured, before trimming; an empty list here does not mean that nothing was
  // guarded.
  acceptance["protected_objectives"] = settings.protected_objectives;
  out.score["objective_acceptance"] = std::move(acceptance);
  out.metadata["decision_source"] = "acceptance_criterion";
  out.metadata["acceptance_criterion"] = criterion;
  out.metadata["acceptance_reason"] = reason;
  out.metadata["comparison_result"] = c.pareto.result;
  return out;
}
}  // namespace

std::string normalize_gepa_acceptance_criterion(std::string_view criterion) {
  std::string word = platform::normalize_enum_value(criterion);
  if (word == "improvement_or_equal" || word == "primary_or_objective" ||
      word == "protected_objective_guard" || word == "any_objective_improved") {
    return word;
  }
  // Reached by "primary_improvement" itself as well as by unknown text, so a misspelt criterion
  // selects this rule without an error.
  return "primary_improvement";
}

Result<std::map<std::string, double>> objective_deltas_for_vectors(
    const ObjectiveSetRecord& objective_set, const ScoreVectorRecord& challenger,
    const ScoreVectorRecord& incumbent) {
  std::map<std::string, double> deltas;
  for (const platform::ObjectiveSpec& spec : objective_set.objectives) {
    auto ours = challenger.objective_value(spec.name);
    auto theirs = incumbent.objective_value(spec.name);
    // An objective missing on either side gets no entry, which keeps it from being mistaken for a
    // measured delta of zero.
    if (!ours || !theirs) continue;
    const double factor = TAVRO_TRY(objective_direction_factor(spec));
    // For a minimised objective with 120 against 150, (120 - 150) * -1 gives an improvement of 30.
    // If a name is declared twice, the later declaration's delta stays.
    deltas.insert_or_assign(spec.name, (*ours - *theirs) * factor);
  }
  return deltas;
}

std::pair<std::string, double> best_objective_delta(const std::map<std::string, double>& deltas) {
  // Needed before the loop, since `std::next` must not be applied to the end of an empty map.
  if (deltas.empty()) return {"", 0.0};
  auto best = deltas.begin();
  for (auto it = std::next(deltas.begin()); it != deltas.end(); ++it) {
    // The map iterates in name order and the test is strict, so the first name keeps its place on
    // equal deltas.
    if (it->second > best->second) best = it;
  }
  return *best;
}

std::map<std::string, double> objective_values_as_f64(const JsonObject& objective_values) {
  std::map<std::string, double> out;
  for (const auto& [name, value] : objective_values) {
    // Integers are converted to double as well; the type test keeps `get<double>` away from values
    // that are not numbers.
    if (value.is_number()) out.emplace(name, value.get<double>());
  }
  return out;
}

std::vector<std::string> protected_objectives(const GepaObjectiveAcceptanceConfig& settings) {
  std::vector<std::string> out;
  for (const std::string& name : settings.protected_objectives) {
    // The names are later looked up exactly among the deltas, so surrounding white space would
    // make a guarded objective look unchanged.
    std::string_view trimmed = platform::trim_white_space(name);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

Result<ScoreVectorPreference> compare_score_vectors(const ObjectiveSetRecord& objective_set,
                                                    std::string_view split,
                                                    std::string_view evaluation_stage,
                                                    const ScoreVectorRecord& challenger,
                                                    const ScoreVectorRecord& incumbent,
                                                    const ScoreComparisonRules& rules) {
  // Normalised before anything else, because the Pareto comparison, the selection direction and
  // the objective deltas all read this copy. It must stay alive while `c` refers to it.
  const ObjectiveSetRecord set = TAVRO_TRY(with_normalized_directions(objective_set));
  JsonObject pareto_metadata;
  pareto_metadata["source"] = "gepa.decision_bridge";
  Compared c{set,
             split,
             evaluation_stage,
             challenger,
             incumbent,
             ParetoComparisonRecord::from_vectors(set, set.frontier_type, split, evaluation_stage,
                                                  challenger, incumbent,
                                                  std::move(pareto_metadata)),
             finite_score(challenger.selection_score),
             finite_score(incumbent.selection_score),
             TAVRO_TRY(selection_objective_direction(set))};
  // The Pareto result is computed in either case; with a criterion it is only recorded, not
  // decisive.
  if (!rules.acceptance_criterion) return pareto_preference(c);
  return acceptance_preference_from_vectors(c, rules);
}

Result<void> ensure_matching_minibatch_ids(std::string_view label,
                                           std::span<const std::string> candidate_ids,
                                           std::span<const std::string> parent_ids,
                                           const ScoreVectorRecord& candidate,
                                           const ScoreVectorRecord& parent) {
  // Sets make order and repeats irrelevant, and they supply the sorted ranges that
  // `std::set_difference` requires below.
  const std::set<std::string> ours(candidate_ids.begin(), candidate_ids.end());
  const std::set<std::string> theirs(parent_ids.begin(), parent_ids.end());
  if (ours == theirs) return {};
  std::vector<std::string> missing_from_parent, missing_from_candidate;
  // Both directions are reported: for candidate {a, b} and parent {b, c}, "a" is missing from the
  // parent and "c" from the candidate.
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                      std::back_inserter(missing_from_parent));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                      std::back_inserter(missing_from_candidate));
  std::string text = "paired minibatch score vectors must have identical ";
  text.append(label);
  text.append(" sets: candidate=" + candidate.candidate_id);
  text.append(" parent=" + parent.candidate_id);
  text.append(" candidate_stage=" + candidate.evaluation_stage);
  text.append(" parent_stage=" + parent.evaluation_stage);
  text.append(" missing_from_parent=" + platform::quoted_value_list(missing_from_parent));
  text.append(" missing_from_candidate=" + platform::quoted_value_list(missing_from_candidate));
  return fail(OptimizerError::Invariant{std::move(text)});
}

Result<void> ensure_paired_minibatch_score_vectors(const ScoreVectorRecord& candidate,
                                                   const ScoreVectorRecord& parent) {
  // Task ids come first, so when both kinds differ the error names only "task_id".
  TAVRO_TRY_VOID(ensure_matching_minibatch_ids("task_id", candidate.task_ids, parent.task_ids,
                                               candidate, parent));
  return ensure_matching_minibatch_ids("example_id", candidate.example_ids, parent.example_ids,
                                       candidate, parent);
}

Result<CoveredComparison> compare_candidates_on_covered_rows(
    const ObjectiveSetRecord& objective_set, std::span<const Json> rows, std::string_view split,
    std::string_view evaluation_stage, const CandidateEvidence& challenger,
    const CandidateEvidence& incumbent, const ScoreComparisonRules& rules) {
  // Each side's coverage is worked out over all requested rows with its own source stages; an
  // error from either walk ends the comparison here.
  const std::vector<std::string> challenger_missing = TAVRO_TRY(uncovered_example_ids(
      objective_set, *challenger.candidate, rows, split, challenger.source_stages,
      challenger.evaluation_stage));
  const std::vector<std::string> incumbent_missing = TAVRO_TRY(uncovered_example_ids(
      objective_set, *incumbent.candidate, rows, split, incumbent.source_stages,
      incumbent.evaluation_stage));

  CoveredComparison out;
  // The union of both gaps, sorted and without repeats: r3 and r1 missing on one side and r3 on
  // the other give r1, r3.
  const std::set<std::string> left_out_set = [&] {
    std::set<std::string> s(challenger_missing.begin(), challenger_missing.end());
    s.insert(incumbent_missing.begin(), incumbent_missing.end());
    return s;
  }();
  out.uncovered_example_ids.assign(left_out_set.begin(), left_out_set.end());

  // Keeps the rows in their requested order; both vectors are built from this one list.
  std::vector<Json> shared;
  for (const Json& row : rows) {
    // Every row has an identity here: the coverage walks above would have failed otherwise.
    if (!left_out_set.contains(*platform::task_identity(row))) shared.push_back(row);
  }

  // Takes its argument by value, so the coverage lists themselves keep their order.
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto note_coverage = [&](Json& target) {
    target["uncovered_example_ids"] = out.uncovered_example_ids;
    target["challenger_uncovered_example_ids"] = sorted(challenger_missing);
    target["incumbent_uncovered_example_ids"] = sorted(incumbent_missing);
  };
  // The same three keys as `note_coverage`, for the metadata's different type; keep the two in
  // step.
  auto note_metadata = [&](JsonObject& target) {
    target["uncovered_example_ids"] = out.uncovered_example_ids;
    target["challenger_uncovered_example_ids"] = sorted(challenger_missing);
    target["incumbent_uncovered_example_ids"] = sorted(incumbent_missing);
  };

  // Also taken when `rows` is empty. It must come before the vectors are built: the result is a
  // rejection that needs no scores, and both optional vectors stay unset.
  if (shared.empty()) {
    ScoreVectorPreference& p = out.preference;
    p.comparison_result = "incomparable";
    p.reason = "no_shared_row_coverage";
    p.accepted = false;
    p.score = common_record(objective_set, split, evaluation_stage, p.comparison_result);
    p.score["decision_source"] = "row_coverage";
    p.score["acceptance_reason"] = p.reason;
    p.score["accepted"] = false;
    // The criterion is recorded for the reader although its rule was never applied.
    if (rules.acceptance_criterion) {
      p.score["acceptance_criterion"] =
          normalize_gepa_acceptance_criterion(*rules.acceptance_criterion);
    }
    note_coverage(p.score);
    p.metadata["decision_source"] = "row_coverage";
    p.metadata["acceptance_reason"] = p.reason;
    p.metadata["comparison_result"] = p.comparison_result;
    note_metadata(p.metadata);
    return out;
  }

  // Both vectors are scored over the same rows, so neither side gains from a row the other lacks.
  // With rows r1 to r4, r2 missing for the challenger and r4 for the incumbent, both use r1 and
  // r3.
  out.challenger = TAVRO_TRY(score_vector_for_candidate(
      objective_set, *challenger.candidate, shared, split, challenger.source_stages,
      challenger.evaluation_stage));
  out.incumbent = TAVRO_TRY(score_vector_for_candidate(
      objective_set, *incumbent.candidate, shared, split, incumbent.source_stages,
      incumbent.evaluation_stage));
  out.preference = TAVRO_TRY(compare_score_vectors(objective_set, split, evaluation_stage,
                                                   *out.challenger, *out.incumbent, rules));
  // With full coverage no coverage keys are added, so the record equals that of a direct
  // `compare_score_vectors` call; readers must accept their absence.
  if (!out.uncovered_example_ids.empty()) {
    note_coverage(out.preference.score);
    note_metadata(out.preference.metadata);
  }
  return out;
}

}  // namespace tavro_gepa
