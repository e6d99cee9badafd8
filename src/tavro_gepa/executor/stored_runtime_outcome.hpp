// The persisted result of an executed runtime job, kept in the optimizer job's payload under
// "runtime_outcome" from execution until the job is consumed in a later step.
//
// JSON form: one object whose "kind" ("proposer", "rollout", "rollout_batch") names the variant,
// anywhere among the variant's own members. Every field is written, absent optionals as null;
// unknown members are ignored on read; lists keep their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro_gepa/executor/runtime_outcome.hpp"
#include "tavro_gepa/state/proposed_candidate.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;

inline constexpr tavro_optimizer_platform::record::Options kStoredOutcomeOptions{
    .unknown_keys = tavro_optimizer_platform::record::UnknownKeys::Ignore, .positional = false};

// One scored rollout of a batch.
struct StoredRolloutOutcome {
  std::string candidate_id;
  Json response;  // as received, null included
  double reward = 0.0;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::string cache_key;
  bool cache_hit = false;
  std::string stage;
  std::string example_id;
  std::optional<double> dispatch_wall_seconds;
  std::optional<std::uint64_t> dispatch_chunk_index;
  std::optional<std::uint64_t> dispatch_chunk_size;

  bool operator==(const StoredRolloutOutcome&) const = default;

  TAVRO_RECORD(StoredRolloutOutcome, TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(response).required(), TAVRO_FIELD(reward).required(),
               TAVRO_FIELD(usage).required(), TAVRO_FIELD(cost_usd).required(),
               TAVRO_FIELD(cache_key).required(), TAVRO_FIELD(cache_hit).required(),
               TAVRO_FIELD(stage).required(), TAVRO_FIELD(example_id).required(),
               dispatch_wall_seconds, dispatch_chunk_index, dispatch_chunk_size)
  static constexpr auto kRecordOptions = kStoredOutcomeOptions;
};

// One failed rollout of a batch.
struct StoredRolloutFailure {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  FailurePayload failure;

  bool operator==(const StoredRolloutFailure&) const = default;

  TAVRO_RECORD(StoredRolloutFailure, TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(stage).required(), TAVRO_FIELD(example_id).required(),
               TAVRO_FIELD(failure).required())
  static constexpr auto kRecordOptions = kStoredOutcomeOptions;
};

// A proposer job.
struct StoredProposerOutcome {
  Json response;  // missing reads as null
  std::vector<ProposedCandidate> proposals;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::string backend;
  std::optional<std::string> workspace;

  bool operator==(const StoredProposerOutcome&) const = default;

  TAVRO_RECORD(StoredProposerOutcome, response, TAVRO_FIELD(proposals).required(),
               TAVRO_FIELD(usage).required(), TAVRO_FIELD(cost_usd).required(),
               TAVRO_FIELD(backend).required(), workspace)
  static constexpr auto kRecordOptions = kStoredOutcomeOptions;
};

// A single-rollout job; it carries no candidate id.
struct StoredSingleRolloutOutcome {
  Json response;  // as received, null included
  double reward = 0.0;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::string cache_key;
  bool cache_hit = false;
  std::string stage;
  std::string example_id;
  std::optional<double> dispatch_wall_seconds;
  std::optional<std::uint64_t> dispatch_chunk_index;
  std::optional<std::uint64_t> dispatch_chunk_size;

  bool operator==(const StoredSingleRolloutOutcome&) const = default;

  TAVRO_RECORD(StoredSingleRolloutOutcome, TAVRO_FIELD(response).required(),
               TAVRO_FIELD(reward).required(), TAVRO_FIELD(usage).required(),
               TAVRO_FIELD(cost_usd).required(), TAVRO_FIELD(cache_key).required(),
               TAVRO_FIELD(cache_hit).required(), TAVRO_FIELD(stage).required(),
               TAVRO_FIELD(example_id).required(), dispatch_wall_seconds,
               dispatch_chunk_index, dispatch_chunk_size)
  static constexpr auto kRecordOptions = kStoredOutcomeOptions;
};

// A rollout batch job; either list may be empty.
struct StoredRolloutBatchOutcome {
  std::vector<StoredRolloutOutcome> outcomes;
  std::vector<StoredRolloutFailure> failures;  // missing reads as empty

  bool operator==(const StoredRolloutBatchOutcome&) const = default;

  TAVRO_RECORD(StoredRolloutBatchOutcome, TAVRO_FIELD(outcomes).required(), failures)
  static constexpr auto kRecordOptions = kStoredOutcomeOptions;
};

// The variants are declared outside so that they are complete, default-constructible types
// before the variant is.
struct StoredRuntimeOutcome {
  using Proposer = StoredProposerOutcome;
  using Rollout = StoredSingleRolloutOutcome;
  using RolloutBatch = StoredRolloutBatchOutcome;

  std::variant<Proposer, Rollout, RolloutBatch> value;

  // The "kind" of the variant held.
  std::string_view kind() const;

  // The tagged JSON object; cannot fail.
  Json to_json() const;
  // Reads the tagged object, failing with the JSON error of the first problem: a value that is
  // not an object, a missing or unknown "kind", or a variant member missing or of the wrong type.
  static Result<StoredRuntimeOutcome> from_json(const Json& value);
  // The same from a value given away: its responses and other free-form members are moved into
  // the record, not copied.
  static Result<StoredRuntimeOutcome> from_json(Json&& value);

  bool operator==(const StoredRuntimeOutcome&) const = default;
};

// Copies what is kept of the executor's outcome: for a proposer its response, proposals, usage,
// cost, backend and workspace; for rollouts everything but the typed response (and, for a single
// rollout, the candidate id). No input makes it fail.
Result<StoredRuntimeOutcome> stored_runtime_outcome(const RuntimeEffectOutcome& outcome);
// `stored_runtime_outcome(outcome)->to_json()`, member for member and number for number, with
// each response copied once, straight into the object: what an executed job stores.
Json stored_runtime_outcome_json(const RuntimeEffectOutcome& outcome);
// What `stored_runtime_outcome` keeps of a batch, its responses and texts moved out of `batch`.
StoredRolloutBatchOutcome stored_rollout_batch_outcome(RuntimeRolloutBatchOutcome&& batch);

}  // namespace tavro_gepa

namespace tavro_optimizer_platform::record {

template <>
struct Codec<tavro_gepa::StoredRuntimeOutcome> {
  static constexpr std::string_view kExpecting = "internally tagged enum StoredRuntimeOutcome";
  static Decoded<void> read(Source& s, tavro_gepa::StoredRuntimeOutcome& out,
                            std::string_view = kExpecting);
  static Json write(const tavro_gepa::StoredRuntimeOutcome& v) { return v.to_json(); }
};

}  // namespace tavro_optimizer_platform::record
