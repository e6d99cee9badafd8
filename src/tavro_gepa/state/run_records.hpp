// The engine's records of a run kept in the run cursor: registered candidates, the per-row
// results of rollouts and token and call counts.
//
// JSON discipline shared by these records and the evaluation records: every key is written
// (absent optionals as null); unknown keys are ignored on read; a repeated key, a missing
// required key and a value of the wrong type are errors; null stands only for an optional
// value (or inside a free-form JSON value); an array listing the values by position is read too.
// They are plain values, owned by whatever holds them, never shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"
#include "tavro_optimizer_platform/records/levers.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_gepa/state/provider_signal.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::FailurePayload;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::JsonObject;
using tavro_optimizer_platform::LeverBundle;
using tavro_optimizer_platform::SensorFrame;

// Token and call counts. All five zero is the empty total, where every total starts.
struct UsageTotals {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollout_calls = 0;
  std::uint64_t proposer_calls = 0;

  // Adds each of `other`'s counts to this one's; a count that would pass the largest 64-bit
  // value stays at it, so a run's totals never wrap back towards zero.
  void merge(const UsageTotals& other);

  bool operator==(const UsageTotals&) const = default;

  TAVRO_RECORD(UsageTotals, TAVRO_FIELD(prompt_tokens).required(),
               TAVRO_FIELD(completion_tokens).required(), TAVRO_FIELD(total_tokens).required(),
               TAVRO_FIELD(rollout_calls).required(), TAVRO_FIELD(proposer_calls).required())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kFewerElementsOptions;
};
TAVRO_RECORD_TABLE_IN_SOURCE(UsageTotals);

// One scored rollout of one task row.
struct RolloutScore {
  std::string example_id;
  std::string task_id;
  double reward = 0.0;

  bool operator==(const RolloutScore&) const = default;

  TAVRO_RECORD(RolloutScore, TAVRO_FIELD(example_id).required(), TAVRO_FIELD(task_id).required(),
               TAVRO_FIELD(reward).required())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kFewerElementsOptions;
};
TAVRO_RECORD_TABLE_IN_SOURCE(RolloutScore);

// One rollout of one task row that failed for good within an evaluation.
struct FailedRolloutAttempt {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  std::string job_id;
  std::uint32_t attempt = 0;       // the job's attempt count when the failure was recorded
  std::uint32_t max_attempts = 0;  // of the job's retry policy
  FailurePayload failure;
  ProviderSignal provider_signal;

  bool operator==(const FailedRolloutAttempt&) const = default;

  TAVRO_RECORD(FailedRolloutAttempt, TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(stage).required(), TAVRO_FIELD(example_id).required(),
               TAVRO_FIELD(job_id).required(), TAVRO_FIELD(attempt).required(),
               TAVRO_FIELD(max_attempts).required(), TAVRO_FIELD(failure).required(),
               TAVRO_FIELD(provider_signal).required())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kFewerElementsOptions;
};
TAVRO_RECORD_TABLE_IN_SOURCE(FailedRolloutAttempt);

// One registered candidate. Its index in the run's candidate list is its candidate index.
struct CandidateRecord {
  std::string candidate_id;  // `candidate_id(payload)`
  tavro_optimizer_platform::PromptCandidatePayload payload;
  LeverBundle lever_bundle;
  std::optional<std::string> parent_id;  // absent for the seed
  // "seed", "reflector:" and the proposal type, or "reflective_staleness_patch".
  std::string source;
  std::string status;
  std::optional<double> minibatch_reward;
  std::optional<double> train_reward;
  std::optional<double> heldout_reward;
  std::vector<RolloutScore> minibatch_scores;
  std::vector<RolloutScore> train_scores;
  std::vector<SensorFrame> sensor_frames;
  Json acceptance_score;  // null until an acceptance test was made
  JsonObject acceptance_metadata;

  bool operator==(const CandidateRecord&) const = default;

  TAVRO_RECORD(CandidateRecord, TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(payload).required(), TAVRO_FIELD(lever_bundle).required(), parent_id,
               TAVRO_FIELD(source).required(), TAVRO_FIELD(status).required(), minibatch_reward,
               train_reward, heldout_reward, TAVRO_FIELD(minibatch_scores).required(),
               TAVRO_FIELD(train_scores).required(), sensor_frames, acceptance_score,
               acceptance_metadata)
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kFewerElementsOptions;
};
TAVRO_RECORD_TABLE_IN_SOURCE(CandidateRecord);

}  // namespace tavro_gepa
