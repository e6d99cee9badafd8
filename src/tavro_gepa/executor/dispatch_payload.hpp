// The payload of an optimizer job that the runtime executor performs: format
// "gepa_runtime_job.v1", one flat JSON object holding "schema_version", "dispatch_kind" and the
// kind's own keys. Planners write it; the executor and the run loop decode it with `from_job`.
// Plain values, copied and owned by whoever holds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::JsonObject;
using tavro_optimizer_platform::Result;

inline constexpr std::string_view kGepaRuntimeJobSchema = "gepa_runtime_job.v1";

// Every key is required; keys a record does not name (the bookkeeping keys of the job
// payload, anything a newer writer adds) are skipped on read.
inline constexpr tavro_optimizer_platform::record::Options kDispatchRecordOptions{
    .unknown_keys = tavro_optimizer_platform::record::UnknownKeys::Ignore, .positional = false};

// One rollout of a batch.
struct RuntimeRolloutDispatchItem {
  JsonObject cache_metadata;
  Json request;  // the container's rollout request body; it also keys the cache entry
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  std::string task_id;

  bool operator==(const RuntimeRolloutDispatchItem&) const = default;

  TAVRO_RECORD(RuntimeRolloutDispatchItem, TAVRO_FIELD(cache_metadata).required(),
               TAVRO_FIELD(request).required(), TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(stage).required(), TAVRO_FIELD(example_id).required(),
               TAVRO_FIELD(task_id).required())
  static constexpr auto kRecordOptions = kDispatchRecordOptions;
};

struct RuntimeProposerDispatch {
  std::string cache_namespace;
  std::string cache_profile;
  JsonObject cache_metadata;
  Json request;
  std::uint64_t generation = 0;
  std::string parent_candidate_id;
  std::string proposer_workspace_dir;

  bool operator==(const RuntimeProposerDispatch&) const = default;

  TAVRO_RECORD(RuntimeProposerDispatch, TAVRO_FIELD(cache_namespace).required(),
               TAVRO_FIELD(cache_profile).required(), TAVRO_FIELD(cache_metadata).required(),
               TAVRO_FIELD(request).required(), TAVRO_FIELD(generation).required(),
               TAVRO_FIELD(parent_candidate_id).required(),
               TAVRO_FIELD(proposer_workspace_dir).required())
  static constexpr auto kRecordOptions = kDispatchRecordOptions;
};

struct RuntimeRolloutDispatch {
  std::string cache_namespace;
  std::string cache_profile;
  JsonObject cache_metadata;
  Json request;
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  std::string task_id;

  bool operator==(const RuntimeRolloutDispatch&) const = default;

  TAVRO_RECORD(RuntimeRolloutDispatch, TAVRO_FIELD(cache_namespace).required(),
               TAVRO_FIELD(cache_profile).required(), TAVRO_FIELD(cache_metadata).required(),
               TAVRO_FIELD(request).required(), TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(stage).required(), TAVRO_FIELD(example_id).required(),
               TAVRO_FIELD(task_id).required())
  static constexpr auto kRecordOptions = kDispatchRecordOptions;
};

struct RuntimeRolloutBatchDispatch {
  std::string cache_namespace;  // shared by every rollout of the batch
  std::string cache_profile;
  std::vector<RuntimeRolloutDispatchItem> rollouts;  // in order

  bool operator==(const RuntimeRolloutBatchDispatch&) const = default;

  TAVRO_RECORD(RuntimeRolloutBatchDispatch, TAVRO_FIELD(cache_namespace).required(),
               TAVRO_FIELD(cache_profile).required(), TAVRO_FIELD(rollouts).required())
  static constexpr auto kRecordOptions = kDispatchRecordOptions;
};

// What the job does; "dispatch_kind" names the variant in JSON.
struct RuntimeEffectDispatchKind {
  using Proposer = RuntimeProposerDispatch;
  using Rollout = RuntimeRolloutDispatch;
  using RolloutBatch = RuntimeRolloutBatchDispatch;

  std::variant<Proposer, Rollout, RolloutBatch> value;

  // "proposer", "rollout" or "rollout_batch".
  std::string_view name() const;

  bool operator==(const RuntimeEffectDispatchKind&) const = default;
};

struct RuntimeEffectDispatchPayload {
  std::string schema_version;
  RuntimeEffectDispatchKind dispatch;

  // A "proposer" payload of the current format. Cannot fail.
  static RuntimeEffectDispatchPayload proposer(std::string cache_namespace,
                                               std::string_view cache_profile,
                                               JsonObject cache_metadata, Json request,
                                               std::uint64_t generation,
                                               std::string parent_candidate_id,
                                               std::string proposer_workspace_dir);

  // The flat JSON object: every field written; always an object.
  Json to_json() const;

  // Decodes the job's payload (an absent one counts as empty) and checks it with
  // `validate_for_job`. Failures are invariant errors naming the job; a payload that does not
  // decode reads "optimizer job {} has invalid GEPA runtime dispatch payload: {}" with the
  // reader's text. Keys it does not know are ignored, at the top level and in rollout items.
  static Result<RuntimeEffectDispatchPayload> from_job(
      const tavro_optimizer_platform::jobs::OptimizerJob& job);
  // As `from_job`, for a holder that writes the job back after the dispatch: a proposer job's
  // request, the bulk of its payload, is moved into the decoded payload instead of copied, and
  // `return_request` moves it back. Until then the job's "request" member is null. On failure
  // the job is left as it was.
  static Result<RuntimeEffectDispatchPayload> from_job_lending_request(
      tavro_optimizer_platform::jobs::OptimizerJob& job);
  // As `from_job`, for a job whose payload holds null at "request" and `request_text`, the
  // request's stored text, beside it: the proposer payload's request is that text parsed.
  static Result<RuntimeEffectDispatchPayload> from_job_with_request_text(
      const tavro_optimizer_platform::jobs::OptimizerJob& job, std::string_view request_text);
  // Gives a request lent by `from_job_lending_request` back to `job`; nothing for other kinds.
  void return_request(tavro_optimizer_platform::jobs::OptimizerJob& job);

  // The schema version exactly, then the kind's text fields that must not be blank, then (for
  // a batch) at least one item and each item's fields, named "rollouts[i].field". The first
  // failure is an invariant error; `job_id` serves only in the messages.
  Result<void> validate_for_job(std::string_view job_id) const;

  bool operator==(const RuntimeEffectDispatchPayload&) const = default;
};

// Fails with "optimizer job {} has empty GEPA runtime payload field {}" when `value` is blank
// after trimming white space.
Result<void> require_non_empty(std::string_view job_id, std::string_view field,
                               std::string_view value);

}  // namespace tavro_gepa
