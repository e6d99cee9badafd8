// Which task rows a rollout stage evaluates, and the small questions asked about the evaluation
// in progress (which rows lack an outcome, how many are done).
//
// Everything here is a pure function of its arguments. Minibatches are drawn without a random
// source: the pool is ordered by a SHA-256 key over the generation, the proposal index and each
// row's identity, so the same (generation, proposal index) yields the same minibatch on any
// machine and after any restart. A row is done once it has a score or a failed attempt; counts
// saturate instead of wrapping.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"
#include "tavro_optimizer_platform/config/config.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kSamplerSeededShuffle = "seeded_shuffle";
inline constexpr std::string_view kSamplerEpochShuffled = "epoch_shuffled";
inline constexpr std::string_view kSamplerOrderedEpoch = "ordered_epoch";
inline constexpr std::string_view kSamplerStratified = "stratified";
inline constexpr std::string_view kDefaultStratifiedField = "metadata.difficulty";

using RowShuffleKey = std::array<std::uint8_t, 32>;

// The canonical sampler for a configured name (trimmed, lower-cased, "-" read as "_");
// "seeded_shuffle" for any name it does not know.
std::string_view canonical_batch_sampler_name(std::string_view configured);

// SHA-256 of "gepa:minibatch:" sampler ":" generation(8 bytes LE) ":" proposal(8 bytes LE) ":"
// and the row's identity, or "row:<position>" for a row without one. Never fails.
RowShuffleKey deterministic_row_shuffle_key(const tavro_optimizer_platform::Json& row,
                                            std::uint64_t position, std::uint64_t generation,
                                            std::uint64_t proposal_index,
                                            std::string_view sampler);

// The pool positions sorted stably by ascending shuffle key (ties keep the lower position).
std::vector<std::size_t> deterministic_shuffle_indices(
    std::span<const tavro_optimizer_platform::Json> rows, std::uint64_t generation,
    std::uint64_t proposal_index, std::string_view sampler);

// The minibatch of one (generation, proposal index): copies of the selected rows, in selection
// order. A size of 0 draws one row; a size at or above the pool returns the pool unshuffled.
std::vector<tavro_optimizer_platform::Json> minibatch_rows(
    std::span<const tavro_optimizer_platform::Json> pool,
    const tavro_optimizer_platform::GepaBatchSamplerConfig& sampler, std::uint64_t minibatch_size,
    std::uint64_t generation, std::uint64_t proposal_index,
    std::uint64_t proposals_per_generation);

// Rows of a rollout stage: the train rows for the two full-train stages, the heldout rows for
// "heldout", the minibatch draw for "candidate_minibatch" and "parent_minibatch_reference";
// empty for any other stage name.
// The same rows without copying them: a view of the step's resources, or of `drawn`, which
// receives the minibatch draw; valid while both are.
std::span<const tavro_optimizer_platform::Json> rollout_stage_rows(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const GepaStepResources& resources, std::string_view stage, std::uint64_t generation,
    std::uint64_t proposal_index, std::vector<tavro_optimizer_platform::Json>& drawn);
std::vector<tavro_optimizer_platform::Json> rows_for_rollout_stage(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const GepaStepResources& resources, std::string_view stage, std::uint64_t generation,
    std::uint64_t proposal_index);

// `gepa.rollout_chunk_size` when set and non-zero; otherwise the initial adaptive concurrency
// (when enabled) or the rollout workers, clamped to 1..128.
std::uint64_t rollout_chunk_size(const tavro_optimizer_platform::TavroOptimizerConfig& config);

// The leading rows that form the next chunk; a view into `rows`.
std::span<const tavro_optimizer_platform::Json> rollout_rows_for_chunk(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    std::span<const tavro_optimizer_platform::Json> rows);

// Rows without a score or a failed attempt, in input order. A row without identity fails with
// the container error of the task identity.
tavro_optimizer_platform::Result<std::vector<tavro_optimizer_platform::Json>>
unscored_rollout_rows(std::span<const tavro_optimizer_platform::Json> rows,
                      std::span<const RolloutScore> scores,
                      std::span<const FailedRolloutAttempt> failed_attempts);
// The same, also passing over the rows whose identity is in `in_flight`.
tavro_optimizer_platform::Result<std::vector<tavro_optimizer_platform::Json>>
unscored_rollout_rows(std::span<const tavro_optimizer_platform::Json> rows,
                      std::span<const RolloutScore> scores,
                      std::span<const FailedRolloutAttempt> failed_attempts,
                      const std::set<std::string>& in_flight);

// Index of the first identity not yet done; `row_ids.size()` when all are.
std::size_t next_unscored_row_index(std::span<const std::string> row_ids,
                                    std::span<const RolloutScore> scores,
                                    std::span<const FailedRolloutAttempt> failed_attempts);

// Distinct example ids over the scores and the failed attempts together.
std::uint64_t completed_example_count(std::span<const RolloutScore> scores,
                                      std::span<const FailedRolloutAttempt> failed_attempts);
// Distinct example ids among the scores alone.
std::uint64_t completed_score_example_count(std::span<const RolloutScore> scores);

bool rollout_scores_contain_example(std::span<const RolloutScore> scores,
                                    std::string_view example_id);

// Position of the first row with that identity. A row without identity fails with its
// container error; no matching row is an invariant error naming the example and the stage.
tavro_optimizer_platform::Result<std::size_t> rollout_row_index_by_example_id(
    std::span<const tavro_optimizer_platform::Json> rows, std::string_view stage,
    std::string_view example_id);

// Done rows of the evaluation (summed over the members of a grouped one), each list counted at
// most up to its number of rows.
std::uint64_t active_rollout_completed_rows(const GepaActiveEvaluation& evaluation);
// Every row of the evaluation (of every member) done; an evaluation or member without rows is
// never complete.
bool active_rollout_evaluation_complete(const GepaActiveEvaluation& evaluation);
// The members' candidate ids in member order, or the single evaluation's own id (if any).
std::vector<std::string> candidate_ids_for_active(const GepaActiveEvaluation& evaluation);

}  // namespace tavro_gepa
