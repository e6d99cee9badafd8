// Engine layer `scoring`, above `state` (the only engine folder it uses): frontier, score
// vectors and comparisons, parent selection, seed rewards, as pure functions of records.
//
// The run's Pareto frontier over the candidate registry: which candidates no other candidate
// dominates on per-example training rewards (the members), and which candidate holds each cell
// of the run's frontier type (the front that parent selection draws from).
//
// Everything here is a pure function of the registry it is given; cells refer to candidates by
// their index in that registry, so the registry must not change while cells are in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::ObjectiveSetRecord;
using tavro_optimizer_platform::Result;

// A recorded training reward, at least one training score, and the seed or a candidate that
// reached "full_train_evaluated" or "accepted".
bool is_frontier_eligible(const CandidateRecord& candidate);

// One row of the frontier. Written only; members are always recomputed from the registry.
struct FrontierMember {
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  double train_reward = 0.0;
  std::optional<double> heldout_reward;

  bool operator==(const FrontierMember&) const = default;

  TAVRO_RECORD(FrontierMember, candidate_id, parent_id, source, train_reward, heldout_reward)
};
TAVRO_RECORD_TABLE_IN_SOURCE(FrontierMember);

// The eligible candidates that no other eligible candidate (of another id) dominates, sorted
// bytewise by candidate id (stably). O dominates C when O has every example of C, is nowhere
// worse by more than the machine epsilon and covers more examples or is better somewhere.
std::vector<FrontierMember> frontier_members(std::span<const CandidateRecord> candidates);
std::set<std::string> frontier_member_ids(std::span<const FrontierMember> members);

// For each training score of the candidate, in order, the first full-train frame (stage
// "seed_full_train" or "candidate_full_train") of the same example. Scores outside a non-empty
// `training_example_ids`, and scores without such a frame, yield nothing.
std::vector<const SensorFrame*> train_sensor_frames(
    const CandidateRecord& candidate, const std::set<std::string>& training_example_ids);

struct CandidateParetoCell {
  std::string frontier_key;  // the label: "example:e", "objective:o" or "example_objective:e|o"
  std::optional<std::string> example_id;
  std::optional<std::string> objective_id;
  std::size_t candidate_index = 0;
  double score = 0.0;  // times the objective's direction factor: higher is better

  bool operator==(const CandidateParetoCell&) const = default;
};

using ParetoCellMap = std::map<std::string, CandidateParetoCell>;

// Offers `cell` under `key`: it takes the cell when the cell is empty, when it scores higher by
// more than the epsilon, or when it ties within the epsilon with a bytewise smaller candidate id.
void upsert_pareto_cell(ParetoCellMap& cells, const std::string& key, CandidateParetoCell cell,
                        std::span<const CandidateRecord> candidates);

// The per-example cells in key order, scored by the selection objective (the frame reward when
// a frame has no score for it). Fails only on an unknown direction of the selection objective.
Result<std::vector<CandidateParetoCell>> pareto_example_cells(
    std::span<const CandidateRecord> candidates, const std::set<std::string>& training_example_ids,
    const ObjectiveSetRecord& objective_set);

struct CandidateParetoFront {
  std::string frontier_type;  // the set's normalised type, also when the cells fell back
  std::vector<Json> cells;    // "frontier_key", "candidate_id", "score", "example_id", "objective_id"
  std::map<std::size_t, std::uint64_t> win_counts;  // holders only

  bool operator==(const CandidateParetoFront&) const = default;
};

// The cells of the set's frontier type; a type other than "per_example" that yields no cell
// falls back to the per-example cells. Fails only on an unknown objective direction.
Result<CandidateParetoFront> candidate_pareto_front(
    std::span<const CandidateRecord> candidates, const std::set<std::string>& training_example_ids,
    const ObjectiveSetRecord& objective_set);

}  // namespace tavro_gepa
