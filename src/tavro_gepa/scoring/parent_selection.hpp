// Choosing the parent of the next proposer round over the Pareto front, with the configured
// candidate selector. Every draw is a SHA-256 digest of the run id, the generation and the
// candidate ids (and weights), so a resumed or replayed run chooses the same parents; nothing
// here uses a random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::GepaCandidateSelectorConfig;
using tavro_optimizer_platform::ObjectiveSetRecord;
using tavro_optimizer_platform::Result;

struct SelectionPoolEntry {
  std::size_t candidate_index = 0;
  std::uint64_t weight = 0;
};

struct ParentSelection {
  std::size_t candidate_index = 0;
  Json metadata;  // why this parent: strategy, reason, weights, the frontier and its cells
};

// Trimmed, ASCII lower-cased, "-" as "_"; "pareto" and every unknown name give
// "pareto_weighted".
std::string normalize_gepa_candidate_selector_name(std::string_view name);

// {"name", "configured_name", "epsilon", "k"}; unset values are null.
Json candidate_selector_metadata(const GepaCandidateSelectorConfig& selector);

// The first 8 bytes of the digest of the pool (with the run id and generation), modulo the
// total weight, walked against the running weights. An empty or weightless pool gives
// `fallback`.
std::size_t select_weighted_parent(std::string_view run_id, std::uint64_t generation,
                                   std::span<const CandidateRecord> candidates,
                                   std::span<const SelectionPoolEntry> pool, std::size_t fallback);

// A fraction in [0, 1] from the digest of the run id, the selector name, the generation and
// every registered candidate id.
double deterministic_selector_fraction(std::string_view run_id, std::uint64_t generation,
                                       std::span<const CandidateRecord> candidates,
                                       std::string_view selector_name);

// The holder of the most cells, ties to the bytewise smallest candidate id; none without cells.
std::optional<std::size_t> select_best_frontier_parent(
    std::span<const CandidateRecord> candidates,
    const std::map<std::size_t, std::uint64_t>& win_counts);

// The parent's registry index and the selection metadata. Fails on an empty registry, a
// training row without identity and an unknown objective direction.
Result<ParentSelection> select_proposer_parent_candidate(
    std::span<const CandidateRecord> candidates, std::span<const Json> training_rows,
    const ObjectiveSetRecord& objective_set, const GepaCandidateSelectorConfig& selector,
    std::uint64_t generation, std::string_view run_id,
    std::optional<std::size_t> current_best_index);

// The best eligible candidate on the training split by score vectors (Pareto regime, a tie goes
// to the later candidate); none without eligible candidates. Rows that a pair of candidates do
// not both cover are left out of that pair's comparison instead of failing it.
Result<std::optional<std::size_t>> select_best_train_candidate(
    std::span<const CandidateRecord> candidates, const ObjectiveSetRecord& objective_set,
    std::string_view train_split, std::span<const Json> training_rows);

}  // namespace tavro_gepa
