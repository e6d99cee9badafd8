/*
 * Turns a stage name into the rows to evaluate, and folds scores and failed attempts into answers
 * about progress. A minibatch stage goes from rollout_stage_rows to minibatch_rows, which settles
 * the batch size, orders the pool and then picks by window, by turns over strata or as a plain
 * prefix. Pool positions travel through these steps, and the rows are copied once the choice is
 * made. The counts of finished examples and the searches for unfinished rows rest on
 * completed_examples, so a score and a failed attempt weigh the same there. No state survives a
 * call; returned spans borrow from the arguments.
 */
#include "tavro_gepa/runtime/rollout_rows.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::GepaBatchSamplerConfig;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::TavroOptimizerConfig;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left below the maximum, because a + b itself would already have
  // wrapped.
  return a > kMax - b ? kMax : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The test for zero comes first to keep the division defined; a product with a zero factor is
  // then computed directly as 0.
  return (a != 0 && b > kMax / a) ? kMax : a * b;
}

// Shifting out the low byte first gives the same bytes on any host byte order, which the hash
// input depends on. 258 becomes 02 01 followed by six zero bytes.
void append_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

using ExampleSet = std::set<std::string_view>;

// The set holds views of the records' example ids, so it must not outlive the two spans. Repeated
// ids collapse into one entry, also when an example has both a score and a failed attempt.
ExampleSet completed_examples(std::span<const RolloutScore> scores,
                              std::span<const FailedRolloutAttempt> failed_attempts) {
  ExampleSet done;
  for (const RolloutScore& score : scores) done.insert(score.example_id);
  for (const FailedRolloutAttempt& attempt : failed_attempts) done.insert(attempt.example_id);
  return done;
}

std::uint64_t done_rows(std::size_t row_count, std::span<const RolloutScore> scores,
                        std::span<const FailedRolloutAttempt> failed_attempts) {
  // The cap applies when the records name more distinct examples than the list has rows: 4 ids
  // against 3 rows count as 3.
  return std::min<std::uint64_t>(row_count, completed_example_count(scores, failed_attempts));
}

bool rows_done(std::size_t row_count, std::span<const RolloutScore> scores,
               std::span<const FailedRolloutAttempt> failed_attempts) {
  // Without the first test an empty list would count as finished, since 0 >= 0 holds.
  return row_count > 0 && completed_example_count(scores, failed_attempts) >= row_count;
}

// "default" for every value that gives no usable label.
std::string stratum_label(const Json& row, const std::vector<std::string>& segments) {
  // Walks down one object level per segment. With no segments the label comes from the row itself,
  // which is "default" for an object.
  const Json* value = &row;
  for (const std::string& segment : segments) {
    if (!value->is_object()) return "default";
    auto it = value->find(segment);
    if (it == value->end()) return "default";
    value = &*it;
  }
  if (value->is_string()) {
    // The trimmed text is a view, so it needs a string that outlives this statement: get_ref
    // refers to the one inside the row, where a copy would be a temporary.
    std::string_view text =
        tavro_optimizer_platform::trim_white_space(value->get_ref<const std::string&>());
    return text.empty() ? std::string("default") : std::string(text);
  }
  if (value->is_number()) return tavro_optimizer_platform::write_canonical(*value);
  // Labels carry no type, so the boolean true and the string "true" land in the same stratum.
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  return "default";
}

// Splits the dotted path and drops empty pieces: "a..b" gives "a" and "b". An unset or blank field
// falls back to kDefaultStratifiedField.
std::vector<std::string> field_segments(const GepaBatchSamplerConfig& sampler) {
  std::string_view path = sampler.field
                              ? tavro_optimizer_platform::trim_white_space(*sampler.field)
                              : std::string_view();
  if (path.empty()) path = kDefaultStratifiedField;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('.', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// Takes one position per stratum in turn, strata in label order and positions within a stratum in
// the given order. With easy = [4, 0, 2], hard = [3] and a count of 3 the result is 4, 3, 0. The
// count must not exceed the size of the order, or the outer loop would never end; minibatch_rows
// ensures this.
std::vector<std::size_t> stratified_selection(std::span<const Json> pool,
                                              const std::vector<std::size_t>& order,
                                              const GepaBatchSamplerConfig& sampler,
                                              std::size_t count) {
  const auto segments = field_segments(sampler);
  std::map<std::string, std::vector<std::size_t>> strata;  // byte order of labels
  for (std::size_t position : order) strata[stratum_label(pool[position], segments)].push_back(position);
  // With a single label there is nothing to balance, so the leading positions are taken as they
  // are.
  if (strata.size() < 2) return {order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count)};
  std::vector<std::size_t> selected;
  selected.reserve(count);
  // One cursor per stratum, matched by iteration order: the map must not change while the loop
  // below runs.
  std::vector<std::size_t> next(strata.size(), 0);
  while (selected.size() < count) {
    std::size_t stratum = 0;
    for (const auto& [label, positions] : strata) {
      if (next[stratum] < positions.size()) {
        selected.push_back(positions[next[stratum]++]);
        // Leaves in the middle of a round, so that the strata still to come do not push the
        // selection past the count.
        if (selected.size() == count) break;
      }
      ++stratum;
    }
  }
  return selected;
}

// Takes consecutive positions from a start that advances by the width with each proposal, wrapping
// at the end. With 10 rows, a count of 3, no configured width and 2 proposals per generation,
// generation 1 and proposal 1 give step 3 and start 9, hence order[9], order[0], order[1]. The
// order must not be empty because of the modulo, and a count below its size keeps a position from
// appearing twice.
std::vector<std::size_t> epoch_window(const std::vector<std::size_t>& order,
                                      const GepaBatchSamplerConfig& sampler, std::size_t count,
                                      std::uint64_t generation, std::uint64_t proposal_index,
                                      std::uint64_t proposals_per_generation) {
  const std::uint64_t n = order.size();
  const std::uint64_t per = std::max<std::uint64_t>(proposals_per_generation, 1);
  // Numbers the proposals across generations, so the first of a generation follows the last of the
  // one before.
  const std::uint64_t step = saturating_add(proposal_index, saturating_mul(generation, per));
  std::uint64_t width = sampler.epoch_width.value_or(count);
  // A width of 0 would hold the start at 0 for every step.
  if (width == 0) width = 1;
  // A saturated product still reduces to a valid start, since the modulo comes last.
  const std::uint64_t start = saturating_mul(step, width) % n;
  std::vector<std::size_t> selected;
  selected.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) selected.push_back(order[(start + i) % n]);
  return selected;
}
}  // namespace

// Returns one of the constants and not a view of the local name, which would dangle. Two aliases
// are accepted: "sequential_epoch" and "stratified_by_field".
std::string_view canonical_batch_sampler_name(std::string_view configured) {
  const std::string name = tavro_optimizer_platform::normalize_enum_value(configured);
  if (name == kSamplerEpochShuffled) return kSamplerEpochShuffled;
  if (name == kSamplerOrderedEpoch || name == "sequential_epoch") return kSamplerOrderedEpoch;
  if (name == kSamplerStratified || name == "stratified_by_field") return kSamplerStratified;
  return kSamplerSeededShuffle;
}

RowShuffleKey deterministic_row_shuffle_key(const Json& row, std::uint64_t position,
                                            std::uint64_t generation,
                                            std::uint64_t proposal_index,
                                            std::string_view sampler) {
  // The prefix, the separators and the order of the parts all feed the digest: changing any of
  // them changes the draws for the same inputs.
  std::string bytes = "gepa:minibatch:";
  bytes.append(sampler);
  bytes.push_back(':');
  append_le64(bytes, generation);
  bytes.push_back(':');
  append_le64(bytes, proposal_index);
  bytes.push_back(':');
  // Keying on identity makes a row's key independent of where it stands in the pool, so adding or
  // moving other rows keeps the relative order of rows with distinct identities. Only the fallback
  // depends on the position.
  auto identity = tavro_optimizer_platform::task_identity(row);
  if (identity) {
    bytes.append(*identity);
  } else {
    bytes.append("row:");
    bytes.append(std::to_string(position));
  }
  return tavro_optimizer_platform::sha256_digest(bytes);
}

std::vector<std::size_t> deterministic_shuffle_indices(std::span<const Json> rows,
                                                       std::uint64_t generation,
                                                       std::uint64_t proposal_index,
                                                       std::string_view sampler) {
  // Keys are computed up front, so each row is hashed once and not again at every comparison of
  // the sort.
  std::vector<RowShuffleKey> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys.push_back(deterministic_row_shuffle_key(rows[i], i, generation, proposal_index, sampler));
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Rows sharing an identity have equal keys; stability keeps them in pool order and the result
  // reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

std::vector<Json> minibatch_rows(std::span<const Json> pool, const GepaBatchSamplerConfig& sampler,
                                 std::uint64_t minibatch_size, std::uint64_t generation,
                                 std::uint64_t proposal_index,
                                 std::uint64_t proposals_per_generation) {
  const std::size_t n = pool.size();
  // Has to come before the window arithmetic, which divides by the pool size.
  if (n == 0) return {};
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(minibatch_size, n));
  if (count == 0) count = 1;
  // Applies whatever the sampler is, and leaves the selection code below with a count strictly
  // smaller than the pool.
  if (count == n) return {pool.begin(), pool.end()};

  const std::string_view name = canonical_batch_sampler_name(sampler.name);
  std::vector<std::size_t> order;
  if (name == kSamplerOrderedEpoch) {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
  } else {
    // Passes the canonical name, since it is part of the key: a sampler and its alias therefore
    // draw the same order, while different samplers are keyed apart.
    order = deterministic_shuffle_indices(pool, generation, proposal_index, name);
  }

  std::vector<std::size_t> selected;
  if (name == kSamplerEpochShuffled || name == kSamplerOrderedEpoch) {
    selected = epoch_window(order, sampler, count, generation, proposal_index,
                            proposals_per_generation);
  } else if (name == kSamplerStratified) {
    selected = stratified_selection(pool, order, sampler, count);
  } else {
    selected.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count));
  }
  std::vector<Json> rows;
  rows.reserve(selected.size());
  for (std::size_t position : selected) rows.push_back(pool[position]);
  return rows;
}

// Only the two minibatch stages write to `drawn`; the caller must then leave it unchanged for as
// long as it uses the span.
std::span<const Json> rollout_stage_rows(const TavroOptimizerConfig& config,
                                         const GepaStepResources& resources,
                                         std::string_view stage, std::uint64_t generation,
                                         std::uint64_t proposal_index, std::vector<Json>& drawn) {
  if (stage == kStageSeedFullTrain || stage == kStageCandidateFullTrain) {
    return resources.train_rows;
  }
  if (stage == kStageCandidateMinibatch || stage == kStageParentMinibatchReference) {
    drawn = minibatch_rows(resources.minibatch_rows, config.gepa.batch_sampler,
                           config.gepa.minibatch_size, generation, proposal_index,
                           config.gepa.proposals_per_generation);
    return drawn;
  }
  if (stage == kStageHeldout) return resources.heldout_rows;
  return {};
}

std::vector<Json> rows_for_rollout_stage(const TavroOptimizerConfig& config,
                                         const GepaStepResources& resources,
                                         std::string_view stage, std::uint64_t generation,
                                         std::uint64_t proposal_index) {
  std::vector<Json> drawn;
  const auto rows =
      rollout_stage_rows(config, resources, stage, generation, proposal_index, drawn);
  // Equal pointers mean the rows already sit in the local vector, which is moved out instead of
  // copied. They may also both be null for an unknown stage, where returning the empty vector is
  // right as well.
  if (rows.data() == drawn.data()) return drawn;
  return {rows.begin(), rows.end()};
}

std::uint64_t rollout_chunk_size(const TavroOptimizerConfig& config) {
  // A configured 0 counts as unset; taken literally it would make every chunk empty.
  if (config.gepa.rollout_chunk_size && *config.gepa.rollout_chunk_size != 0) {
    return *config.gepa.rollout_chunk_size;
  }
  return derived_rollout_chunk_size(config.gepa.pipeline);
}

std::span<const Json> rollout_rows_for_chunk(const TavroOptimizerConfig& config,
                                             std::span<const Json> rows) {
  // The cap is a precondition of first(), which must not be asked for more than the span holds: a
  // chunk size of 4 over 3 rows yields 3. The chunk starts at the front each time, so advancing
  // means passing the remaining rows.
  const std::uint64_t size = std::min<std::uint64_t>(rows.size(), rollout_chunk_size(config));
  return rows.first(static_cast<std::size_t>(size));
}

Result<std::vector<Json>> unscored_rollout_rows(
    std::span<const Json> rows, std::span<const RolloutScore> scores,
    std::span<const FailedRolloutAttempt> failed_attempts) {
  return unscored_rollout_rows(rows, scores, failed_attempts, {});
}

Result<std::vector<Json>> unscored_rollout_rows(std::span<const Json> rows,
                                                std::span<const RolloutScore> scores,
                                                std::span<const FailedRolloutAttempt> failed_attempts,
                                                const std::set<std::string>& in_flight) {
  const ExampleSet done = completed_examples(scores, failed_attempts);
  std::vector<Json> out;
  for (const Json& row : rows) {
    // The identity is taken before the row's state is known, so one row without it fails the whole
    // call and discards the rows already collected.
    const std::string identity = TAVRO_TRY(tavro_optimizer_platform::task_identity(row));
    if (!done.contains(identity) && !in_flight.contains(identity)) out.push_back(row);
  }
  return out;
}

std::size_t next_unscored_row_index(std::span<const std::string> row_ids,
                                    std::span<const RolloutScore> scores,
                                    std::span<const FailedRolloutAttempt> failed_attempts) {
  // Scans from the start and therefore finds gaps: for rows a, b, c with a and c done the index is
  // 1.
  const ExampleSet done = completed_examples(scores, failed_attempts);
  for (std::size_t i = 0; i < row_ids.size(); ++i) {
    if (!done.contains(row_ids[i])) return i;
  }
  return row_ids.size();
}

std::uint64_t completed_example_count(std::span<const RolloutScore> scores,
                                      std::span<const FailedRolloutAttempt> failed_attempts) {
  // The union counts an id once: scores for a and b with failed attempts for b and c give 3.
  return completed_examples(scores, failed_attempts).size();
}

std::uint64_t completed_score_example_count(std::span<const RolloutScore> scores) {
  return completed_examples(scores, {}).size();
}

bool rollout_scores_contain_example(std::span<const RolloutScore> scores,
                                    std::string_view example_id) {
  // Looks at scores alone, so an example with only a failed attempt is reported as absent although
  // it counts as done elsewhere.
  return std::any_of(scores.begin(), scores.end(),
                     [&](const RolloutScore& score) { return score.example_id == example_id; });
}

Result<std::size_t> rollout_row_index_by_example_id(std::span<const Json> rows,
                                                    std::string_view stage,
                                                    std::string_view example_id) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Stops at the first match, so a row without identity causes a failure only when it stands
    // before the matching one.
    if (TAVRO_TRY(tavro_optimizer_platform::task_identity(rows[i])) == example_id) return i;
  }
  return tavro_optimizer_platform::fail(OptimizerError::Invariant{fmt::format(
      "rollout outcome example_id {} is not part of active {} rows", example_id, stage)});
}

std::uint64_t active_rollout_completed_rows(const GepaActiveEvaluation& evaluation) {
  // A grouped evaluation is judged by its members alone; its own rows and records are then not
  // read.
  if (evaluation.candidate_evaluations.empty()) {
    return done_rows(evaluation.row_ids.size(), evaluation.scores, evaluation.failed_attempts);
  }
  std::uint64_t total = 0;
  for (const GepaActiveCandidateEvaluation& member : evaluation.candidate_evaluations) {
    // Capping each member before adding keeps a surplus in one from hiding a gap in another: 4 ids
    // for 3 rows plus 1 id for 3 rows make 4, not 5.
    total = saturating_add(total,
                           done_rows(member.row_ids.size(), member.scores, member.failed_attempts));
  }
  return total;
}

bool active_rollout_evaluation_complete(const GepaActiveEvaluation& evaluation) {
  // Also keeps an empty member list away from all_of, which would report it as complete.
  if (evaluation.candidate_evaluations.empty()) {
    return rows_done(evaluation.row_ids.size(), evaluation.scores, evaluation.failed_attempts);
  }
  return std::all_of(evaluation.candidate_evaluations.begin(),
                     evaluation.candidate_evaluations.end(),
                     [](const GepaActiveCandidateEvaluation& member) {
                       return rows_done(member.row_ids.size(), member.scores,
                                        member.failed_attempts);
                     });
}

std::vector<std::string> candidate_ids_for_active(const GepaActiveEvaluation& evaluation) {
  // An ungrouped evaluation without an id yields an empty list, not a list with an empty string.
  // Member ids are passed on as they are, repeats included.
  if (evaluation.candidate_evaluations.empty()) {
    if (!evaluation.candidate_id) return {};
    return {*evaluation.candidate_id};
  }
  std::vector<std::string> ids;
  ids.reserve(evaluation.candidate_evaluations.size());
  for (const GepaActiveCandidateEvaluation& member : evaluation.candidate_evaluations) {
    ids.push_back(member.candidate_id);
  }
  return ids;
}

}  // namespace tavro_gepa
