// A candidate's summary as the run's snapshot checkpoints list it, kept for each candidate of
// a run state as its canonical text with its object digest (`GepaRunState::snapshot_summaries`)
// and shared by the cursor's item of the same candidate, whose seed rewards are the same text:
// a candidate's seed rewards are most of both texts, and a run keeps both for every candidate.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tavro_gepa/run/checkpoint_text.hpp"
#include "tavro_gepa/run/run_state.hpp"

namespace tavro_gepa {

// The number, or null when there is none or it is not finite.
Json finite_or_null(std::optional<double> value);

// The summary object of one candidate: its identity, status, rewards, counts and seed rewards.
Json candidate_summary(const CandidateRecord& candidate);

// The kept summary of candidate `index` of `state`, made again only when the candidate's stamp
// is not the one it was made at.
const std::shared_ptr<const tavro_optimizer_platform::KeptCandidateObject>& kept_candidate_summary(
    GepaRunState& state, std::size_t index);

// The cursor's item of candidate `index` of `state` (`checkpoint_candidate_value`'s canonical
// text, byte for byte), its seed rewards held by the candidate's kept summary.
CheckpointItemText checkpoint_candidate_text(GepaRunState& state, std::size_t index);

// The same item, with where its frames' empty list "[]" lies in `item.own` (after `item.at`),
// or npos for a candidate whose value is not an object.
struct CandidateItemText {
  CheckpointItemText item;
  std::size_t frames_at = 0;
};
CandidateItemText candidate_item_text(GepaRunState& state, std::size_t index);

}  // namespace tavro_gepa
