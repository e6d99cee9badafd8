// Which candidates the heldout phase evaluates, how many of them the rollout budget can pay
// for, and the final choice among those evaluated: heldout score vectors first, the training
// vectors breaking a heldout tie. Pure functions of the registry and the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa {

// Registry positions, in registry order, of every candidate with a train reward and train
// scores that is the best candidate, the seed, or a "rejected_full_train" candidate whose
// train reward ties the best one's to within 2^-52; the best candidate alone when none is.
std::vector<std::size_t> heldout_candidate_indices(std::span<const CandidateRecord> candidates,
                                                   std::optional<std::size_t> best_index);
// The listed candidates that already hold a heldout reward, or the whole list when none does.
std::vector<std::size_t> heldout_working_list(std::span<const CandidateRecord> candidates,
                                              const std::vector<std::size_t>& listed);

// 0 for an empty list; 2 when a preferred position other than 0 and position 0 are both
// listed; 1 otherwise.
std::uint64_t minimum_terminal_heldout_candidate_count(std::span<const std::size_t> positions,
                                                       std::optional<std::size_t> preferred);

// The positions the capacity pays for at `per_candidate` rollouts each: all of them when they
// fit, none when fewer than the minimum fit, else the preferred one, position 0 and then the
// best train rewards (ties by candidate id) up to the number that fit.
std::vector<std::size_t> budgeted_heldout_candidate_indices(
    std::span<const CandidateRecord> candidates, std::vector<std::size_t> positions,
    std::optional<std::size_t> preferred, std::uint64_t capacity, std::uint64_t per_candidate);

// The final choice over the working list (none when no candidate of it holds a heldout
// reward). The incumbent stands first when it is listed and evaluated; a challenger replaces the
// current choice when the heldout comparison prefers it, or, on a heldout tie, when the
// training comparison does. Invariant errors for positions outside the registry; scoring
// errors unchanged.
tavro_optimizer_platform::Result<std::optional<std::size_t>> select_heldout_best_candidate(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const tavro_optimizer_platform::ObjectiveSetRecord& objective_set,
    std::span<const CandidateRecord> candidates, std::span<const std::size_t> working_list,
    std::optional<std::size_t> incumbent, std::span<const Json> heldout_rows,
    std::span<const Json> train_rows);

}  // namespace tavro_gepa
