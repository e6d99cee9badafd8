// Score vectors of one candidate over an exact set of task rows, built from the sensor frames
// recorded on the candidate, and per-example reward maps over rollout scores.
//
// Everything here is a pure function of its arguments.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::ObjectiveSetRecord;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::ScoreVectorRecord;

// The vector of the candidate's declared objective scores over `rows` on `split`, from frames
// of the `source_stages`. Two frames of one row with the same scores are one piece of evidence;
// frames that disagree are refused, and so is a row without evidence, a missing objective or a
// missing selection score (invariant errors naming candidate, split and stage). A score that is
// not finite is no evidence. A row without identity fails with its own error.
Result<ScoreVectorRecord> score_vector_for_candidate(const ObjectiveSetRecord& objective_set,
                                                     const CandidateRecord& candidate,
                                                     std::span<const Json> rows,
                                                     std::string_view split,
                                                     std::span<const std::string> source_stages,
                                                     std::string_view evaluation_stage);

// The example ids of `rows`, in row order, for which no matched frame carries a declared
// objective score (a row whose rollouts were given up has no frame at all). Fails as
// `score_vector_for_candidate` does on rows without identity, repeated rows and conflicting
// evidence; an empty result means every row is covered.
Result<std::vector<std::string>> uncovered_example_ids(const ObjectiveSetRecord& objective_set,
                                                       const CandidateRecord& candidate,
                                                       std::span<const Json> rows,
                                                       std::string_view split,
                                                       std::span<const std::string> source_stages,
                                                       std::string_view evaluation_stage);

// Example id to reward; a later score of an example replaces an earlier one.
std::map<std::string, double> scores_by_example(std::span<const RolloutScore> scores);
// The same, keeping only rewards above 0.0.
std::map<std::string, double> solved_examples(std::span<const RolloutScore> scores);

}  // namespace tavro_gepa
