// The per-seed account of a candidate: one reward row per distinct (split label, task,
// example), grouped by split label, and the row count of each group. Every persisted view of a
// candidate carries both under "seed_rewards" and "seed_counts".
#pragma once

#include <compare>

#include "tavro_gepa/state/run_records.hpp"

namespace tavro_gepa {

// Rows from the candidate's frames (the first frame of a label, task and example wins), then
// from its minibatch and train scores for a label that no frame filled; each group sorted
// stably by task id, example id and evaluation stage. Cannot fail.
Json candidate_seed_rewards(const CandidateRecord& candidate);

// The canonical texts of `seed_counts_from_rewards(candidate_seed_rewards(candidate))` and of
// `candidate_seed_rewards(candidate)`, byte for byte, written from the records: a candidate's
// summary is made again at each of its new frames, and its rows are most of it.
struct SeedRewardTexts {
  std::string counts;
  std::string rewards;
};
SeedRewardTexts candidate_seed_reward_texts(const CandidateRecord& candidate);

// Label to row count; a value that is not an object gives {}, a group that is not an array 0.
Json seed_counts_from_rewards(const Json& seed_rewards);

// Sets "seed_counts" and "seed_rewards" on a candidate's JSON object; any other value is left
// unchanged.
void enrich_candidate_value_with_seed_summaries(Json& value, const CandidateRecord& candidate);

// Task id, then example id, then evaluation stage, bytewise; a missing or non-text key reads as
// the empty text.
std::weak_ordering seed_reward_row_cmp(const Json& a, const Json& b);

}  // namespace tavro_gepa
