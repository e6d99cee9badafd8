/*
 * Picks which candidates get heldout rollouts and which of the measured ones wins. The functions
 * form a chain: candidates are listed from their training results, narrowed to those already
 * measured if there are any, cut to the rollout capacity, and, after the evaluation, compared
 * pairwise on their heldout scores with training scores as the tie-break. They pass positions in
 * the candidate registry, not records, and change nothing in it. Position 0 gets a guaranteed
 * place beside the preferred candidate when the list is cut.
 */
#include "tavro_gepa/generation/heldout_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavro_gepa/scoring/score_comparison.hpp"
#include "tavro_gepa/scoring/score_vectors.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::Result;

bool contains(std::span<const std::size_t> positions, std::size_t position) {
  return std::find(positions.begin(), positions.end(), position) != positions.end();
}

// The total order of doubles (negative zero before positive zero), none lowest.
bool train_reward_before(const CandidateRecord& a, const CandidateRecord& b) {
  // A missing reward counts as negative infinity, which puts the candidate last in this
  // highest-first order.
  const double ra = a.train_reward.value_or(-std::numeric_limits<double>::infinity());
  const double rb = b.train_reward.value_or(-std::numeric_limits<double>::infinity());
  if (ra != rb) return ra > rb;
  // Reached with equal values, so the signs differ just for zeros; positive zero is then ranked
  // ahead of negative zero. The candidate id settles what is left, independent of registry order.
  if (std::signbit(ra) != std::signbit(rb)) return std::signbit(rb);
  return a.candidate_id < b.candidate_id;
}

Result<ScoreVectorRecord> vector_of(const platform::ObjectiveSetRecord& objectives,
                                    const CandidateRecord& candidate, std::span<const Json> rows,
                                    std::string_view split,
                                    std::span<const std::string> stages,
                                    std::string_view label) {
  return score_vector_for_candidate(objectives, candidate, rows, split, stages, label);
}

}  // namespace

std::vector<std::size_t> heldout_candidate_indices(std::span<const CandidateRecord> candidates,
                                                   std::optional<std::size_t> best_index) {
  const bool best_inside = best_index && *best_index < candidates.size();
  const bool has_threshold = best_inside && candidates[*best_index].train_reward.has_value();
  // The 0.0 is a filler that is not compared: tied_rejection tests has_threshold first.
  const double threshold = has_threshold ? *candidates[*best_index].train_reward : 0.0;
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const CandidateRecord& c = candidates[i];
    // Without both a reward and scores from training, a candidate is passed over here, even the
    // seed or the best one.
    if (!c.train_reward || c.train_scores.empty()) continue;
    // A candidate rejected after full training gets a second chance if its reward is no lower than
    // the best one's, with 2^-52 of slack for rounding. Against a best of 0.75, a rejected 0.75 is
    // listed and a rejected 0.74 is not.
    const bool tied_rejection = has_threshold && c.status == "rejected_full_train" &&
                                *c.train_reward + 0x1p-52 >= threshold;
    if ((best_inside && i == *best_index) || c.source == "seed" || tied_rejection) {
      listed.push_back(i);
    }
  }
  // Keeps a valid best candidate in the list even when it lacks training results; without one the
  // list stays empty and there is nothing to evaluate.
  if (listed.empty() && best_inside) listed.push_back(*best_index);
  return listed;
}

// Listed positions 0, 2 and 5 with heldout rewards on 0 and 2 give 0 and 2; with no rewards at all
// the list comes back unchanged. Order is kept, which the caller's position index relies on.
std::vector<std::size_t> heldout_working_list(std::span<const CandidateRecord> candidates,
                                              const std::vector<std::size_t>& listed) {
  std::vector<std::size_t> evaluated;
  for (std::size_t position : listed) {
    if (position < candidates.size() && candidates[position].heldout_reward) {
      evaluated.push_back(position);
    }
  }
  return evaluated.empty() ? listed : evaluated;
}

std::uint64_t minimum_terminal_heldout_candidate_count(std::span<const std::size_t> positions,
                                                       std::optional<std::size_t> preferred) {
  if (positions.empty()) return 0;
  // A preferred candidate other than position 0 must be measured together with position 0 when
  // both are listed, so one without the other does not count as enough.
  if (preferred && *preferred != 0 && contains(positions, *preferred) && contains(positions, 0)) {
    return 2;
  }
  return 1;
}

std::vector<std::size_t> budgeted_heldout_candidate_indices(
    std::span<const CandidateRecord> candidates, std::vector<std::size_t> positions,
    std::optional<std::size_t> preferred, std::uint64_t capacity, std::uint64_t per_candidate) {
  // Whole candidates that fit. A per-candidate cost of 0 gives 0 rather than a division by zero,
  // and a non-empty list then ends as an empty result.
  const std::uint64_t fit = per_candidate == 0 ? 0 : capacity / per_candidate;
  const std::uint64_t n = positions.size();
  // When everything fits, the given order is returned; ranking applies just to a list that has to
  // be cut.
  if (n == 0 || fit >= n) return positions;
  if (per_candidate > capacity || fit < minimum_terminal_heldout_candidate_count(positions, preferred)) {
    return {};
  }
  std::vector<std::size_t> ranked = positions;
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    if (a >= candidates.size() || b >= candidates.size()) return false;
    return train_reward_before(candidates[a], candidates[b]);
  });
  std::vector<std::size_t> chosen;
  // Ignores a position once the limit is reached, and one that is not listed or already taken, so
  // the calls below can offer the same position twice.
  auto take = [&](std::size_t position) {
    if (chosen.size() < fit && contains(positions, position) && !contains(chosen, position)) {
      chosen.push_back(position);
    }
  };
  // The order of these calls is the priority. With positions 0, 2 and 5, preferred 5, capacity 50
  // and 20 rollouts each, two fit and the result is 5, 0; the training reward fills places beyond
  // those two.
  if (preferred) take(*preferred);
  take(0);
  for (std::size_t position : ranked) take(position);
  return chosen;
}

Result<std::optional<std::size_t>> select_heldout_best_candidate(
    const platform::TavroOptimizerConfig& config,
    const platform::ObjectiveSetRecord& objective_set,
    std::span<const CandidateRecord> candidates, std::span<const std::size_t> working_list,
    std::optional<std::size_t> incumbent, std::span<const Json> heldout_rows,
    std::span<const Json> train_rows) {
  const std::string& heldout_split = config.taskset.heldout_split;
  const std::string& train_split = config.taskset.train_split;
  const std::vector<std::string> heldout_stages{"heldout"};
  // Both stage names are needed because the seed and the later candidates get their full training
  // scores under different stages.
  const std::vector<std::string> train_stages{"seed_full_train", "candidate_full_train"};
  const ScoreComparisonRules rules{.acceptance_criterion = config.gepa.acceptance_criterion,
                                   .objective_acceptance = config.gepa.objective_acceptance,
                                   .margin = 0.0};
  std::optional<std::size_t> current;
  // An incumbent that is not listed or has no heldout reward is dropped without an error, and the
  // first measured candidate of the list takes its place.
  if (incumbent && contains(working_list, *incumbent) && *incumbent < candidates.size() &&
      candidates[*incumbent].heldout_reward) {
    current = incumbent;
  }
  // One pass in which the current winner meets each later measured challenger and is replaced when
  // it loses. The list order can therefore matter when candidates are equal.
  for (std::size_t position : working_list) {
    if (position >= candidates.size()) {
      return platform::fail(OptimizerError::Invariant{
          fmt::format("heldout candidate index {} is outside candidate registry", position)});
    }
    const CandidateRecord& challenger = candidates[position];
    if (!challenger.heldout_reward) continue;
    if (!current) {
      current = position;
      continue;
    }
    if (*current == position) continue;
    if (*current >= candidates.size()) {
      return platform::fail(OptimizerError::Invariant{
          fmt::format("best heldout candidate index {} is outside candidate registry", *current)});
    }
    const CandidateRecord& incumbent_record = candidates[*current];
    constexpr std::string_view kHeldoutLabel = "heldout_final_selection";
    const auto challenger_heldout = TAVRO_TRY(vector_of(
        objective_set, challenger, heldout_rows, heldout_split, heldout_stages, kHeldoutLabel));
    const auto incumbent_heldout = TAVRO_TRY(vector_of(
        objective_set, incumbent_record, heldout_rows, heldout_split, heldout_stages, kHeldoutLabel));
    const auto heldout = TAVRO_TRY(compare_score_vectors(
        objective_set, heldout_split, kHeldoutLabel, challenger_heldout, incumbent_heldout, rules));
    bool prefer = heldout.accepted;
    // Training scores are computed just for a heldout tie, and can only add a reason to prefer the
    // challenger: an acceptance on heldout stands whatever the training comparison says. If
    // neither accepts, the current winner stays.
    if (heldout.comparison_result == "tie") {
      constexpr std::string_view kTrainLabel = "heldout_train_tiebreak";
      const auto challenger_train = TAVRO_TRY(vector_of(
          objective_set, challenger, train_rows, train_split, train_stages, kTrainLabel));
      const auto incumbent_train = TAVRO_TRY(vector_of(
          objective_set, incumbent_record, train_rows, train_split, train_stages, kTrainLabel));
      const auto train = TAVRO_TRY(compare_score_vectors(
          objective_set, train_split, kTrainLabel, challenger_train, incumbent_train, rules));
      prefer = prefer || train.accepted;
    }
    if (prefer) current = position;
  }
  // Empty when no candidate in the working list has a heldout reward.
  return current;
}

}  // namespace tavro_gepa
