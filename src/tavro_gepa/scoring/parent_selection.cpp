/*
 * Picks the candidate that the next proposal starts from, and separately the best candidate on the
 * training split. Parent selection builds the Pareto front, turns it into a pool of weighted
 * indexes according to the strategy, and draws from that pool with a hash in place of a random
 * generator, so equal inputs give the same parent. The metadata records the pool's weights and the
 * reason for the choice. Best-candidate selection ignores the front and walks the registry once,
 * comparing score vectors. Candidate indexes are shared by all steps, so the registry must not
 * change during a call.
 */
#include "tavro_gepa/scoring/parent_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <vector>

#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/objective_names.hpp"
#include "tavro_gepa/scoring/score_comparison.hpp"
#include "tavro_gepa/scoring/score_vectors.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::fail;
using platform::OptimizerError;

constexpr std::uint64_t kMaxWeight = std::numeric_limits<std::uint64_t>::max();

// The test is written as a subtraction so that it cannot overflow itself. A sum that would pass
// the maximum stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxWeight - b ? kMaxWeight : a + b;
}

// Writes a fixed 8 bytes, lowest first, whatever the byte order of the machine. The bytes feed the
// selection hashes, so another layout would change which parents are drawn.
void append_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The first 8 bytes of the SHA-256 of `bytes`, read little-endian.
std::uint64_t digest_prefix(std::string_view bytes) {
  const std::string hex = platform::sha256_text(bytes);
  std::uint64_t value = 0;
  // Runs from byte 7 down to byte 0 so that the first digest byte ends up lowest: a digest
  // starting 01 02 03 04 05 06 07 08 gives 0x0807060504030201.
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | std::stoul(hex.substr(2 * static_cast<std::size_t>(i), 2), nullptr, 16);
  }
  return value;
}

std::uint64_t total_weight(std::span<const SelectionPoolEntry> pool) {
  std::uint64_t total = 0;
  for (const auto& entry : pool) total = saturating_add(total, entry.weight);
  return total;
}

// An index without an entry holds no cell and counts as 0.
std::uint64_t count_of(const std::map<std::size_t, std::uint64_t>& win_counts, std::size_t index) {
  auto found = win_counts.find(index);
  return found == win_counts.end() ? 0 : found->second;
}

Json optional_number(const std::optional<double>& value) {
  return value ? platform::finite_or_null(*value) : Json(nullptr);
}

}  // namespace

std::string normalize_gepa_candidate_selector_name(std::string_view name) {
  const std::string word = platform::normalize_enum_value(name);
  for (std::string_view known : {"pareto_weighted", "random", "current_best", "top_k_pareto",
                                 "uniform_pareto", "epsilon_greedy"}) {
    if (word == known) return word;
  }
  return "pareto_weighted";
}

Json candidate_selector_metadata(const GepaCandidateSelectorConfig& selector) {
  Json out = Json::object();
  out["name"] = normalize_gepa_candidate_selector_name(selector.name);
  out["configured_name"] = selector.name;
  out["epsilon"] = optional_number(selector.epsilon);
  out["k"] = selector.k ? Json(*selector.k) : Json(nullptr);
  return out;
}

// Hashes the run id, the generation and each pool entry's id and weight, then reduces the result
// to a draw from 0 to total - 1. The entry whose running sum first exceeds the draw wins: weights
// 2, 1 and 3 give sums 2, 3 and 6, so a draw of 4 picks the third. The order of the pool affects
// both the hash and the sums, so callers must pass it in a stable order. Every pool index must lie
// inside `candidates`.
std::size_t select_weighted_parent(std::string_view run_id, std::uint64_t generation,
                                   std::span<const CandidateRecord> candidates,
                                   std::span<const SelectionPoolEntry> pool, std::size_t fallback) {
  const std::uint64_t total = total_weight(pool);
  // Also keeps the modulo below from dividing by zero.
  if (pool.empty() || total == 0) return fallback;
  std::string input(run_id);
  input.append(":parent:");
  append_le64(input, generation);
  for (const auto& entry : pool) {
    input.append(candidates[entry.candidate_index].candidate_id);
    input.push_back('=');
    append_le64(input, entry.weight);
    input.push_back(';');
  }
  const std::uint64_t draw = digest_prefix(input) % total;
  std::uint64_t running = 0;
  for (const auto& entry : pool) {
    running = saturating_add(running, entry.weight);
    // The strict comparison means that an entry of weight 0 is never chosen.
    if (draw < running) return entry.candidate_index;
  }
  return fallback;  // unreachable: the last running sum is the total
}

// Hashes the ids of the whole registry, so adding a candidate changes the fraction even within one
// generation. The ":selector:" marker keeps this input apart from the ":parent:" one of the
// weighted draw.
double deterministic_selector_fraction(std::string_view run_id, std::uint64_t generation,
                                       std::span<const CandidateRecord> candidates,
                                       std::string_view selector_name) {
  std::string input(run_id);
  input.append(":selector:");
  input.append(selector_name);
  input.push_back(':');
  append_le64(input, generation);
  for (const CandidateRecord& candidate : candidates) {
    input.append(candidate.candidate_id);
    input.push_back(';');
  }
  // Divides by 2^64, so a prefix of 2^63 gives 0.5. The conversion to double rounds, so the
  // largest prefixes give exactly 1.0.
  return std::ldexp(static_cast<double>(digest_prefix(input)), -64);
}

// Takes the highest win count and breaks ties by the bytewise smaller id: with a on 3 wins and b
// and c on 5 each, b is returned. An empty map gives no index.
std::optional<std::size_t> select_best_frontier_parent(
    std::span<const CandidateRecord> candidates,
    const std::map<std::size_t, std::uint64_t>& win_counts) {
  std::optional<std::size_t> best;
  std::uint64_t best_count = 0;
  for (const auto& [index, count] : win_counts) {
    if (!best || count > best_count ||
        (count == best_count &&
         !(candidates[*best].candidate_id < candidates[index].candidate_id))) {
      best = index;
      best_count = count;
    }
  }
  return best;
}

// Settles a fallback first, then the front, then the pool and the draw of the chosen strategy.
// Fails on an empty registry, on a row without an identity and on an error from the front.
Result<ParentSelection> select_proposer_parent_candidate(
    std::span<const CandidateRecord> candidates, std::span<const Json> training_rows,
    const ObjectiveSetRecord& objective_set, const GepaCandidateSelectorConfig& selector,
    std::uint64_t generation, std::string_view run_id,
    std::optional<std::size_t> current_best_index) {
  if (candidates.empty()) {
    return fail(OptimizerError::Invariant{"GEPA has no candidate to select as proposer parent"});
  }
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (is_frontier_eligible(candidates[i])) eligible.push_back(i);
  }
  // The last eligible candidate, or index 0 when none is eligible. The current best replaces it
  // below only if its index is in range and it is eligible itself.
  std::size_t fallback = eligible.empty() ? 0 : eligible.back();
  if (current_best_index && *current_best_index < candidates.size() &&
      is_frontier_eligible(candidates[*current_best_index])) {
    fallback = *current_best_index;
  }

  std::set<std::string> training_ids;
  for (const Json& row : training_rows) training_ids.insert(TAVRO_TRY(platform::task_identity(row)));
  const CandidateParetoFront front =
      TAVRO_TRY(candidate_pareto_front(candidates, training_ids, objective_set));
  const std::string strategy = normalize_gepa_candidate_selector_name(selector.name);

  ParentSelection out;
  out.metadata = Json::object();
  out.metadata["strategy"] = strategy;
  out.metadata["selector"] = candidate_selector_metadata(selector);
  out.metadata["frontier_type"] = front.frontier_type;

  // Without cell holders the front strategies have nothing to draw from; "random" goes on because
  // it draws from the eligible list. This early result carries no raw_weight, total_weight,
  // frontier or cells, so readers of the metadata must cope without them.
  if (front.win_counts.empty() && strategy != "random") {
    out.candidate_index = fallback;
    out.metadata["reason"] = "fallback_no_train_frontier_cells";
    out.metadata["frontier_type"] = normalize_gepa_frontier_type(objective_set.frontier_type);
    out.metadata["candidate_id"] = candidates[fallback].candidate_id;
    out.metadata["win_count"] = 0;
    out.metadata["weight"] = 1.0;
    return out;
  }

  // Gives the uniform draws over `eligible` at least one entry to pick.
  if (eligible.empty()) eligible.push_back(fallback);
  std::vector<std::size_t> frontier;
  const std::set<std::size_t> eligible_set(eligible.begin(), eligible.end());
  for (const auto& [index, count] : front.win_counts) {
    if (eligible_set.contains(index)) frontier.push_back(index);
  }
  // win_counts is ordered by index, but the pool order enters the draw, so the holders are put in
  // id order first.
  std::stable_sort(frontier.begin(), frontier.end(), [&](std::size_t a, std::size_t b) {
    return candidates[a].candidate_id < candidates[b].candidate_id;
  });

  auto uniform = [](const std::vector<std::size_t>& indexes) {
    std::vector<SelectionPoolEntry> pool;
    for (std::size_t index : indexes) pool.push_back({index, 1});
    return pool;
  };
  auto draw = [&](const std::vector<SelectionPoolEntry>& pool) {
    return select_weighted_parent(run_id, generation, candidates, pool, fallback);
  };
  // Fills the pool with the single winner, so the metadata below reports it with weight 1.0. The
  // minimum of 1 keeps the total above 0 when the fallback holds no cell.
  auto current_best = [&](std::vector<SelectionPoolEntry>& pool) {
    const std::size_t best = select_best_frontier_parent(candidates, front.win_counts).value_or(fallback);
    pool = {{best, std::max<std::uint64_t>(count_of(front.win_counts, best), 1)}};
    return best;
  };

  std::vector<SelectionPoolEntry> pool;
  std::size_t chosen = fallback;
  std::string reason;
  if (strategy == "random") {
    pool = uniform(eligible);
    chosen = draw(pool);
    reason = "uniform_all_candidates";
  } else if (strategy == "current_best") {
    chosen = current_best(pool);
    reason = "current_best";
  } else if (strategy == "top_k_pareto") {
    const std::uint64_t k = selector.k.value_or(3);
    std::vector<std::size_t> top = frontier;
    // Ranks by wins, then id, so that the cut at k does not depend on registry order among equal
    // win counts.
    std::stable_sort(top.begin(), top.end(), [&](std::size_t a, std::size_t b) {
      const auto ca = count_of(front.win_counts, a), cb = count_of(front.win_counts, b);
      if (ca != cb) return ca > cb;
      return candidates[a].candidate_id < candidates[b].candidate_id;
    });
    if (top.size() > k) top.resize(static_cast<std::size_t>(k));
    // Returns the survivors to id order before the draw. With wins a 1, b 3, c 2, d 4 and k = 2,
    // the ranking keeps d, b and the pool becomes b, d. A k of 0 leaves the pool empty, and the
    // draw then returns the fallback.
    std::stable_sort(top.begin(), top.end(), [&](std::size_t a, std::size_t b) {
      return candidates[a].candidate_id < candidates[b].candidate_id;
    });
    pool = uniform(top);
    chosen = draw(pool);
    reason = "top_" + std::to_string(k) + "_pareto";
  } else if (strategy == "uniform_pareto") {
    pool = uniform(frontier);
    chosen = draw(pool);
    reason = "uniform_pareto";
  } else if (strategy == "epsilon_greedy") {
    const double fraction =
        deterministic_selector_fraction(run_id, generation, candidates, "epsilon_greedy");
    // The fraction is never below 0, so an epsilon of 0 always exploits. Exploring draws from all
    // eligible candidates, not just the holders of cells.
    if (fraction < selector.epsilon.value_or(0.1)) {
      pool = uniform(eligible);
      chosen = draw(pool);
      reason = "epsilon_explore";
    } else {
      chosen = current_best(pool);
      reason = "epsilon_exploit";
    }
  } else {
    // Each holder's chance grows with the number of cells it holds.
    for (std::size_t index : frontier) {
      pool.push_back({index, std::max<std::uint64_t>(count_of(front.win_counts, index), 1)});
    }
    chosen = draw(pool);
    reason = "pareto_weighted_frontier";
  }

  // The first pool entry of each index, so the metadata costs one pass over pool and frontier.
  std::unordered_map<std::size_t, std::uint64_t> pool_weight;
  for (const auto& entry : pool) pool_weight.emplace(entry.candidate_index, entry.weight);
  const std::uint64_t total = total_weight(pool);
  const auto raw = pool_weight.find(chosen);
  // The chosen index is missing from the pool only when the draw returned a fallback that is not
  // in it; it is then reported with a raw weight of 1.
  const std::uint64_t raw_weight = raw == pool_weight.end() ? 1 : raw->second;

  Json listed = Json::array();
  // Lists the whole frontier, with weight 0 for candidates outside the pool, such as those cut by
  // top_k_pareto.
  for (std::size_t index : frontier) {
    const auto weight = pool_weight.find(index);
    listed.push_back({{"candidate_id", candidates[index].candidate_id},
                      {"win_count", count_of(front.win_counts, index)},
                      {"selection_weight", weight == pool_weight.end() ? 0 : weight->second}});
  }
  out.candidate_index = chosen;
  out.metadata["reason"] = reason;
  out.metadata["candidate_id"] = candidates[chosen].candidate_id;
  out.metadata["win_count"] = count_of(front.win_counts, chosen);
  // The chosen entry's share of the pool: 3 of a total of 12 gives 0.25. An empty pool is reported
  // as 1.0, since the fallback was the only choice.
  out.metadata["weight"] =
      total == 0 ? 1.0 : static_cast<double>(raw_weight) / static_cast<double>(total);
  out.metadata["raw_weight"] = raw_weight;
  out.metadata["total_weight"] = total;
  out.metadata["frontier_size"] = frontier.size();
  out.metadata["frontier"] = std::move(listed);
  out.metadata["cells"] = front.cells;
  return out;
}

// Keeps a running best and lets each later eligible candidate challenge it, so registry order
// matters. With no eligible candidate the result is a success without an index; an error from any
// comparison ends the search.
Result<std::optional<std::size_t>> select_best_train_candidate(
    std::span<const CandidateRecord> candidates, const ObjectiveSetRecord& objective_set,
    std::string_view train_split, std::span<const Json> training_rows) {
  const std::vector<std::string> stages = {"seed_full_train", "candidate_full_train"};
  constexpr std::string_view kStage = "train_parent_selection";
  // A candidate that covers every row has one vector whoever it is compared with, so each such
  // vector is built once; only pairs with uncovered rows are compared on their shared rows.
  std::unordered_map<std::size_t, std::vector<std::string>> uncovered;
  std::unordered_map<std::size_t, ScoreVectorRecord> full;
  // Remembers each candidate's uncovered rows, because the running best is asked about again in
  // every round.
  auto fully_covered = [&](std::size_t index) -> Result<bool> {
    auto found = uncovered.find(index);
    if (found == uncovered.end()) {
      found = uncovered.emplace(index, TAVRO_TRY(uncovered_example_ids(
                                           objective_set, candidates[index], training_rows,
                                           train_split, stages, kStage))).first;
    }
    return found->second.empty();
  };
  auto full_vector = [&](std::size_t index) -> Result<const ScoreVectorRecord*> {
    auto found = full.find(index);
    if (found == full.end()) {
      found = full.emplace(index, TAVRO_TRY(score_vector_for_candidate(
                                      objective_set, candidates[index], training_rows,
                                      train_split, stages, kStage))).first;
    }
    // The pointer stays valid when the next call inserts another vector, since unordered_map does
    // not move its elements on a rehash. The caller relies on this by holding two such pointers at
    // once.
    return &found->second;
  };

  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!is_frontier_eligible(candidates[i])) continue;
    if (!best) {
      best = i;
      continue;
    }
    if (*best >= candidates.size()) {
      return fail(OptimizerError::Invariant{"best train candidate index " + std::to_string(*best) +
                                            " is outside candidate registry"});
    }
    ScoreVectorPreference preference;
    // The cached full vectors are comparable only if both sides cover every row; one gap on either
    // side sends the pair to the comparison on shared rows.
    if (TAVRO_TRY(fully_covered(i)) && TAVRO_TRY(fully_covered(*best))) {
      const ScoreVectorRecord* challenger = TAVRO_TRY(full_vector(i));
      const ScoreVectorRecord* incumbent = TAVRO_TRY(full_vector(*best));
      preference = TAVRO_TRY(compare_score_vectors(objective_set, train_split, kStage, *challenger,
                                                   *incumbent, ScoreComparisonRules{}));
    } else {
      const CandidateEvidence challenger{&candidates[i], stages, std::string(kStage)};
      const CandidateEvidence incumbent{&candidates[*best], stages, std::string(kStage)};
      preference = TAVRO_TRY(compare_candidates_on_covered_rows(
                                 objective_set, training_rows, train_split, kStage, challenger,
                                 incumbent, ScoreComparisonRules{}))
                       .preference;
    }
    // A tie also replaces the best, so among equals the latest candidate wins: if 1 ties with 0
    // and 2 is then not accepted, the result is 1.
    if (preference.comparison_result == "tie" || preference.accepted) best = i;
  }
  return best;
}

}  // namespace tavro_gepa
