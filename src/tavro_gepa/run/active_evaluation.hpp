// The evaluation in progress of a run: the task rows on which one candidate, or a group of
// candidates, is evaluated at one stage, with the scores, failures and usage gathered so far.
// The run state holds at most one; between steps it is the cursor's "active_evaluation".
//
// Every key has a default on read (a missing key never fails); otherwise the JSON rules are
// those of the run records (run_records.hpp). Invariants kept by the code that updates them:
//  1. An evaluation is grouped exactly when `candidate_evaluations` is non-empty; outcomes then
//     go to the member they name and the group's own lists and sums stay unused.
//  2. An example id stands at most once in `scores` and at most once in `failed_attempts`.
//  3. Each scored row adds its reward to `reward_sum`, 1 to `rollout_count`, its usage, its
//     cost, one score and its sensor frame, in one update.
//  4. `next_row_index` is the first row in neither list, or the number of rows.
//  5. `planned_job_id`, `effect_id` and `reservation_id` are set and cleared together.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/marked_list.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_gepa/scoring/acceptance_decision.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kStageSeedFullTrain = "seed_full_train";
inline constexpr std::string_view kStageCandidateMinibatch = "candidate_minibatch";
inline constexpr std::string_view kStageParentMinibatchReference = "parent_minibatch_reference";
inline constexpr std::string_view kStageCandidateFullTrain = "candidate_full_train";
inline constexpr std::string_view kStageHeldout = "heldout";

inline constexpr std::array<std::string_view, 5> kRolloutStages = {
    kStageSeedFullTrain, kStageCandidateMinibatch, kStageParentMinibatchReference,
    kStageCandidateFullTrain, kStageHeldout};

// One member of a grouped evaluation; its keys mean for the member what they mean for a
// single-candidate evaluation.
struct GepaActiveCandidateEvaluation {
  std::string candidate_id;
  std::uint64_t candidate_index = 0;
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
  std::vector<std::string> row_ids;  // the member's example ids
  std::uint64_t next_row_index = 0;
  // For a heldout member, its position among the candidates chosen for heldout.
  std::optional<std::uint64_t> heldout_candidate_index;
  std::optional<std::string> parent_id;
  std::vector<RolloutScore> scores;
  std::vector<FailedRolloutAttempt> failed_attempts;
  std::vector<SensorFrame> sensor_frames;
  double reward_sum = 0.0;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;
  std::optional<double> parent_minibatch_reward;
  std::optional<AcceptanceDecision> decision;

  bool operator==(const GepaActiveCandidateEvaluation&) const = default;

  TAVRO_RECORD(GepaActiveCandidateEvaluation, candidate_id, candidate_index, generation,
               proposal_index, row_ids, next_row_index, heldout_candidate_index, parent_id,
               scores, failed_attempts, sensor_frames, reward_sum, usage, cost_usd, rollout_count,
               parent_minibatch_reward, decision)
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kFewerElementsOptions;
};
TAVRO_RECORD_TABLE_IN_SOURCE(GepaActiveCandidateEvaluation);

struct GepaActiveEvaluation {
  std::string stage;
  std::optional<std::string> candidate_id;       // absent for a grouped evaluation
  std::optional<std::uint64_t> candidate_index;  // absent for a grouped evaluation
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;  // 0 for a grouped evaluation
  // Example ids; for a grouped evaluation "candidate_id:example_id" of every member's rows.
  std::vector<std::string> row_ids;
  std::uint64_t next_row_index = 0;
  std::optional<std::string> planned_job_id;
  std::optional<std::string> effect_id;
  std::optional<std::string> reservation_id;
  std::optional<std::uint64_t> heldout_candidate_index;
  std::optional<std::string> parent_id;
  std::vector<RolloutScore> scores;
  std::vector<FailedRolloutAttempt> failed_attempts;
  std::vector<SensorFrame> sensor_frames;  // one per score, in the order of `scores`
  double reward_sum = 0.0;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;
  std::optional<double> parent_minibatch_reward;
  std::optional<AcceptanceDecision> decision;
  // Marked, so that a save writes again only the members changed since the last one (a final
  // heldout group holds every chosen candidate with its frames); a change goes through the
  // list's mutable accessors.
  MarkedList<GepaActiveCandidateEvaluation> candidate_evaluations;

  // True exactly for the five rollout stage names, compared byte for byte.
  static bool is_rollout_stage(std::string_view stage);

  bool operator==(const GepaActiveEvaluation&) const = default;

  TAVRO_RECORD(GepaActiveEvaluation, stage, candidate_id, candidate_index, generation,
               proposal_index, row_ids, next_row_index, planned_job_id, effect_id, reservation_id,
               heldout_candidate_index, parent_id, scores, failed_attempts, sensor_frames,
               reward_sum, usage, cost_usd, rollout_count, parent_minibatch_reward, decision,
               candidate_evaluations)
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kFewerElementsOptions;
};
TAVRO_RECORD_TABLE_IN_SOURCE(GepaActiveEvaluation);

}  // namespace tavro_gepa
