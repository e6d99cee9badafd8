/*
 * Writes the database side of a runtime effect's life: its job row while planned or in progress,
 * then its settled budget, final effect record, phase timing and job row together once it ends.
 * Job writes meet in runtime_effect_job, which merges a held, stored or newly given payload with
 * the effect's identity, and reduces the payload to a summary when the job is completed. Large
 * requests may travel as ready-made text and are spliced over a null request member just before
 * storage. Completion joins a transaction that is already open on the connection, or opens and
 * commits its own.
 */
#include "tavro_gepa/executor/runtime_jobs.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cmath>

#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa {

namespace record = tavro_optimizer_platform::record;
namespace runtime_records = tavro_optimizer_platform::runtime_records;
namespace workspace = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::BudgetCompletion;
using tavro_optimizer_platform::Env;
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::SqliteTransaction;
using tavro_optimizer_platform::SqliteTransactionKind;

namespace {

// Members that job_summary_of keeps. The members request and rollouts must stay out of this list:
// they are read after the listed ones may have been moved away, and are stored there in reduced
// form.
constexpr std::array<std::string_view, 20> kSummaryKeys = {
    "schema_version", "dispatch_kind",       "runtime_effect_id",     "effect_kind",
    "lane",           "subject_type",        "subject_id",            "idempotency_key",
    "cache_key",      "budget_reservation_id", "queue_state",         "generation",
    "parent_candidate_id", "candidate_id",   "stage",                 "example_id",
    "task_id",        "proposer_workspace_dir", "effect_payload",     "runtime_outcome"};

// Copied unchanged by runtime_request_summary. A request member that is neither listed here nor
// handled there by name is lost from the summary.
constexpr std::array<std::string_view, 11> kRequestSummaryKeys = {
    "backend",      "execution_mode",      "runtime_substrate", "model",
    "generation",   "proposal_count",      "target_modules",    "parent_candidate_id",
    "workspace_root", "run_artifact_dir",  "proposal_artifact_dir"};

constexpr std::string_view kCostSource = "cost_source";

using tavro_optimizer_platform::json_member;

// Accepts non-negative integers whether they are held as signed or unsigned. Negative numbers,
// fractions such as 3.0, and text give nothing, so callers can go on to their next source.
std::optional<std::uint64_t> unsigned_value(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_value(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Replaces each pool's rows by their number and keeps its task_ids. For example, a pool train with
// three rows and no row_count becomes train with row_count 3.
Json task_pool_rows_summary(const Json& pools) {
  Json out = Json::object();
  if (!pools.is_object()) return out;
  for (const auto& [name, pool] : pools.items()) {
    if (name == "schema_version") {
      out[name] = pool;
      continue;
    }
    // A stated row_count wins over counting the rows; with neither a usable count nor a rows
    // array, the pool is reported with 0.
    std::uint64_t row_count = 0;
    if (auto count = unsigned_value(json_member(pool, "row_count"))) {
      row_count = *count;
    } else if (const Json* rows = json_member(pool, "rows"); rows != nullptr && rows->is_array()) {
      row_count = rows->size();
    }
    Json summary{{"row_count", row_count}};
    if (const Json* task_ids = json_member(pool, "task_ids")) summary["task_ids"] = *task_ids;
    out[name] = std::move(summary);
  }
  return out;
}

// The single text of a list of exactly one text.
std::optional<std::string> only_text(const Json* list) {
  // Two or more entries give nothing rather than the first, since a timing record has room for one
  // stage and one candidate.
  if (list == nullptr || !list->is_array() || list->size() != 1) return std::nullopt;
  return text_value(&(*list)[0]);
}

// "generation_7" and "generation_+7" name generation 7; nothing else does.
std::optional<std::uint64_t> generation_from_subject(std::string_view subject_id) {
  constexpr std::string_view kPrefix = "generation_";
  if (!subject_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = subject_id.substr(kPrefix.size());
  // std::from_chars does not accept a leading plus, so one is removed here. With "generation_++7"
  // the second plus remains and parsing fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check rejects trailing text such as "7b", and the error code rejects values above the
  // 64-bit range. Leading zeros pass, so "generation_007" also gives 7.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<double> seconds_between(std::string_view started, const std::optional<std::string>& finished) {
  if (!finished) return std::nullopt;
  auto from = tavro_optimizer_platform::parse_rfc3339(started);
  auto to = tavro_optimizer_platform::parse_rfc3339(*finished);
  if (!from || !to) return std::nullopt;
  // Nanoseconds are converted to double before subtracting so that the difference may be negative.
  // From 10.9 s to 12.1 s this gives 2 + (0.1 - 0.9) = 1.2. A finish before the start gives a
  // negative result, which is not clamped.
  const double seconds =
      static_cast<double>(to->unix_seconds - from->unix_seconds) +
      (static_cast<double>(to->nanoseconds) - static_cast<double>(from->nanoseconds)) / 1e9;
  return seconds;
}

// Builds the timing row by trying several sources for each optional field, from the most specific
// to the fallback. What no source supplies stays unset. The recorded effect supplies the payload
// and finish time, the planned effect the identity and start time.
runtime_records::RunPhaseTimingRecord phase_timing(const RuntimeEffectCompletion& completion,
                                                   const RuntimeEffectRecord& recorded,
                                                   const JsonObject& metadata,
                                                   std::optional<double> committed_cost,
                                                   const Env& env) {
  const RuntimeEffectRecord& effect = completion.effect;
  const Json& payload = recorded.payload;

  std::optional<std::string> stage = only_text(json_member(payload, "stages"));
  if (!stage) {
    // The fallback is an object keyed by stage name, taken from the planned effect's metadata and
    // not from the completion's. Again just a single entry names a stage.
    const Json* stages = json_member(effect.metadata, "stages");
    if (stages != nullptr && stages->is_object() && stages->size() == 1)
      stage = stages->begin().key();
  }
  // A generation in the payload outranks one read from the subject id, so "generation_7" matters
  // when the payload has no usable number.
  std::optional<std::uint64_t> generation = unsigned_value(json_member(payload, "generation"));
  if (!generation) generation = generation_from_subject(effect.subject_id);
  std::optional<std::string> candidate_id = only_text(json_member(payload, "candidate_ids"));
  if (!candidate_id) candidate_id = text_value(json_member(payload, "parent_candidate_id"));

  std::optional<std::uint64_t> item_count;
  // For proposals the count reported at completion outranks the planned one. Rollouts use the
  // reverse order, payload first, then the completion's metadata, then its own counter.
  if (effect.lane == "proposer") {
    item_count = unsigned_value(json_member(completion.metadata, "proposal_count"));
    if (!item_count) item_count = unsigned_value(json_member(payload, "proposal_count"));
  } else {
    item_count = unsigned_value(json_member(payload, "rollout_count"));
    if (!item_count) item_count = unsigned_value(json_member(completion.metadata, "rollout_count"));
    // A zero counter is treated as not reported, leaving the item count unset instead of storing
    // 0.
    if (!item_count && completion.rollout_count != 0) item_count = completion.rollout_count;
  }

  // Measured from planning to the terminal time, so any wait between planning and execution is
  // included. The wall_seconds in the metadata is used when these two times cannot give a
  // duration.
  std::optional<double> wall_seconds = seconds_between(effect.planned_at, recorded.terminal_at);
  if (!wall_seconds) {
    const Json* reported = json_member(metadata, "wall_seconds");
    if (reported != nullptr && reported->is_number()) wall_seconds = reported->get<double>();
  }

  return runtime_records::RunPhaseTimingRecord::from_input(
      {.run_id = effect.run_id,
       .lane = effect.lane,
       .kind = effect.effect_kind,
       .subject_type = effect.subject_type,
       .subject_id = effect.subject_id,
       .status = completion.status,
       .started_at = effect.planned_at,
       .source_effect_id = effect.runtime_effect_id,
       .stage = std::move(stage),
       .candidate_id = std::move(candidate_id),
       .finished_at = recorded.terminal_at,
       .generation = generation,
       .item_count = item_count,
       .wall_seconds = wall_seconds,
       .cost_usd = committed_cost,
       .prompt_tokens = completion.usage.prompt_tokens,
       .completion_tokens = completion.usage.completion_tokens,
       .total_tokens = completion.usage.total_tokens,
       .metadata = metadata},
      env);
}

}  // namespace

// Lets a group of writes be atomic whether or not the caller already has a transaction. A scope
// without one of its own leaves the commit to whoever opened the outer transaction.
Result<EffectWriteScope> EffectWriteScope::begin(WorkspaceStore& store) {
  // SQLite reports autocommit as 0 while a transaction is open, and it refuses a BEGIN inside
  // another, so none is started in that case.
  if (sqlite3_get_autocommit(store.connection().handle()) == 0) return EffectWriteScope(std::nullopt);
  // An immediate transaction takes the write lock at the start, so a competing writer is met here
  // and not halfway through the group of writes.
  return EffectWriteScope(
      TAVRO_TRY(SqliteTransaction::begin(store.connection(), SqliteTransactionKind::Immediate)));
}

Result<void> EffectWriteScope::commit() {
  // The writes are not yet durable when this returns for a joined transaction; they become so with
  // the outer commit.
  if (!own_) return {};
  return own_->commit();
}

// Rollout jobs get three attempts and a list of failure types that may be retried. Other kinds
// keep the defaults of RetryPolicy.
RetryPolicy runtime_job_retry_policy(OptimizerJobKind kind) {
  if (kind != OptimizerJobKind::Rollout) return RetryPolicy{};
  return RetryPolicy{.max_attempts = 3,
                     .backoff_seconds = 2,
                     .retryable_failure_types = {"tavro_optimizer_http_error",
                                                 "tavro_optimizer_container_error",
                                                 "tavro_optimizer_failed"}};
}

// Reduces a request to selected fields, counts and compact candidates. A value that is not an
// object still gives the two marker members, which with_held_request relies on when the request is
// a null placeholder.
Json runtime_request_summary(const Json& request) {
  Json out{{"schema", kRuntimeRequestSummarySchema}, {"storage_compacted", true}};
  if (!request.is_object()) return out;
  for (std::string_view key : kRequestSummaryKeys)
    if (const Json* value = json_member(request, key)) out[std::string(key)] = *value;
  if (const Json* parent = json_member(request, "parent"))
    out["parent"] = compact_candidate_value_summary(*parent);
  if (const Json* candidates = json_member(request, "candidates");
      candidates && candidates->is_array()) {
    out["candidate_count"] = candidates->size();
    Json compact = Json::array();
    for (const Json& candidate : *candidates)
      compact.push_back(compact_candidate_value_summary(candidate));
    out["candidates"] = std::move(compact);
  }
  if (const Json* pools = json_member(request, "task_pool_rows"))
    out["task_pool_rows"] = task_pool_rows_summary(*pools);
  for (std::string_view key : {"frontier_summary", "minibatch_failures", "merge_evidence_artifacts"})
    if (const Json* value = json_member(request, key)) out[std::string(key)] = *value;
  // The references themselves are dropped and their number kept. A member that is present but not
  // an array counts as 0, while an absent one leaves no count at all.
  if (const Json* refs = json_member(request, "rollout_trace_artifact_refs"))
    out["rollout_trace_artifact_ref_count"] = refs->is_array() ? refs->size() : 0;
  return out;
}

namespace {

// The summary of `payload`, its kept members copied, or moved out of a payload that the summary
// replaces (a completed job's stored outcome is the most of it).
template <bool kTakeMembers, typename Payload>
Json job_summary_of(Payload& payload) {
  Json out{{"schema_version", kRuntimeJobSummarySchema}, {"storage_compacted", true}};
  for (std::string_view key : kSummaryKeys) {
    auto found = payload.find(key);
    if (found == payload.end()) continue;
    Json& kept =
        out[key == "schema_version" ? std::string("original_schema_version") : std::string(key)];
    // Moving leaves emptied values in the payload under the kept keys. The request and rollouts
    // read below are untouched by this, as neither is a kept key.
    if constexpr (kTakeMembers)
      kept = std::move(found->second);
    else
      kept = found->second;
  }
  if (const Json* request = json_member(payload, "request"))
    out["request_summary"] = runtime_request_summary(*request);
  if (const Json* rollouts = json_member(payload, "rollouts"); rollouts && rollouts->is_array()) {
    out["rollout_count"] = rollouts->size();
    Json compact = Json::array();
    for (const Json& item : *rollouts) compact.push_back(compact_runtime_rollout_dispatch_summary(item));
    out["rollouts"] = std::move(compact);
  }
  return out;
}

}  // namespace

Json runtime_job_summary(const JsonObject& payload) { return job_summary_of<false>(payload); }

// Consumes the kept members of the argument, so the caller must replace or discard the payload
// afterwards. Both callers here assign the summary back to the job.
Json runtime_job_summary(JsonObject&& payload) { return job_summary_of<true>(payload); }

namespace {

// The job `record_runtime_effect_job` writes, and the text of its payload when that is not
// the payload's own (a held request put in).
struct EffectJob {
  OptimizerJob job;
  std::optional<std::string> payload_text;
  // The text's stored form, when the held request came with its own, and the candidate
  // objects it refers to that this write stores (the held request's).
  std::optional<std::string> stored_text = std::nullopt;
  std::vector<tavro_optimizer_platform::workspace::CandidateObjectText> objects = {};
};

// The held job's text, its payload's null "request" written as the held text, or, once
// completed, its summary's "request_summary" as the held summary: the bytes a whole payload
// gives, without the request's tree.
Result<EffectJob> with_held_request(OptimizerJob job, const RuntimeEffectJobInput& input) {
  EffectJob out{std::move(job), std::nullopt};
  const HeldRequestText& held = *input.held_request;
  const bool completed = out.job.status == OptimizerJobStatus::Completed;
  if (completed) {
    // The summary of the null stands in for the request's until the text is written.
    Json summary = runtime_job_summary(std::move(out.job.payload));
    out.job.payload = std::move(summary.get_ref<JsonObject&>());
  }
  // A completed job's payload has already become a summary, so the member to replace is named
  // differently and the matching held form is the shorter one.
  const std::string_view key = completed ? "request_summary" : "request";
  // Written in the form it is held in: the stored one when the planner made it.
  const tavro_optimizer_platform::DocumentWithObjects& form =
      completed ? held.summary : *held.text;
  std::string text;
  tavro_optimizer_platform::write_canonical(out.job.payload, text);
  // Failing here keeps a job from being stored with a null where its request belongs.
  if (!tavro_optimizer_platform::replace_top_level_member(text, key, form.text))
    return fail(OptimizerError::Invariant{fmt::format(
        "GEPA runtime job {} holds its request as text but its payload has no place for it",
        out.job.job_id)});
  // A whole form contains the complete request and can be stored as ordinary payload text.
  // Otherwise the text refers to separately stored candidate objects and must go through the
  // stored-payload write.
  if (form.whole()) {
    out.payload_text = std::move(text);
    return out;
  }
  out.stored_text = std::move(text);
  // The request's objects were stored by its planned write, which its row still refers to.
  if (completed)
    for (const auto& object : form.objects) out.objects.push_back({object->digest, object->text});
  return out;
}

// Assembles the job in layers: attempt, retry and lease state first, then the dispatch payload,
// then the effect's identity on top. The order matters, since later layers overwrite members left
// by earlier ones.
Result<EffectJob> runtime_effect_job(WorkspaceStore& store, const RuntimeEffectJobInput& input) {
  const RuntimeEffectRecord& effect = input.effect;
  OptimizerJob job =
      OptimizerJob::make(std::string(input.job_id), std::string(input.run_id), input.kind);
  job.status = input.status;
  job.candidate_id = input.candidate_id;
  job.retry_policy = runtime_job_retry_policy(input.kind);

  if (input.status == OptimizerJobStatus::Pending) {
    // A pending job stores one less than the effect's attempt: attempt 2 is stored as 1, and 0
    // stays 0 instead of wrapping or going negative.
    job.attempt = effect.attempt > 0 ? effect.attempt - 1 : 0;
  } else if (input.held != nullptr) {
    job.attempt = input.held->attempt;
    job.retry_policy = input.held->retry_policy;
    job.payload = std::move(input.held->payload);
  } else if (auto existing = TAVRO_TRY(store.maybe_optimizer_job(input.run_id, input.job_id))) {
    job.attempt = existing->attempt;
    job.retry_policy = std::move(existing->retry_policy);
    // The lease, heartbeat and retry time are carried over from the stored row, because the job
    // made above does not have them.
    job.lease_id = std::move(existing->lease_id);
    job.worker_id = std::move(existing->worker_id);
    job.leased_at = std::move(existing->leased_at);
    job.lease_expires_at = std::move(existing->lease_expires_at);
    job.heartbeat_at = std::move(existing->heartbeat_at);
    job.next_retry_at = std::move(existing->next_retry_at);
    job.payload = std::move(existing->payload);
  } else {
    job.attempt = effect.attempt;
  }

  // A given payload replaces the carried one entirely. With neither pointer set, as on completion,
  // the held or stored payload stays and is only updated below. given_dispatch_payload takes
  // precedence and is moved from; dispatch_payload is copied.
  if (const Json* given = input.given_dispatch_payload ? input.given_dispatch_payload
                                                       : input.dispatch_payload) {
    if (!given->is_object())
      return fail(OptimizerError::Invariant{"GEPA runtime dispatch payload is not an object"});
    if (input.given_dispatch_payload != nullptr)
      job.payload = std::move(input.given_dispatch_payload->get_ref<JsonObject&>());
    else
      job.payload = given->get<JsonObject>();
  }
  job.payload["runtime_effect_id"] = effect.runtime_effect_id;
  job.payload["effect_kind"] = effect.effect_kind;
  job.payload["lane"] = effect.lane;
  job.payload["subject_type"] = effect.subject_type;
  job.payload["subject_id"] = effect.subject_id;
  job.payload["idempotency_key"] = effect.idempotency_key;
  // Absent values are not erased: a cache key or reservation id already in the carried payload
  // survives when the input has none.
  if (effect.cache_key) job.payload["cache_key"] = *effect.cache_key;
  if (input.reservation != nullptr)
    job.payload["budget_reservation_id"] = input.reservation->budget_reservation_id;
  job.payload["effect_payload"] = effect.payload;
  job.payload["queue_state"] = input.queue_state;

  if (input.failure != nullptr) job.failure = *input.failure;
  // Tested after the identity members are set, because with_held_request turns the payload into
  // text and later changes would be missed. A request that is not null is real content and is kept
  // as it is.
  if (input.held != nullptr && input.held_request != nullptr)
    if (const auto request = job.payload.find("request");
        request != job.payload.end() && request->second.is_null())
      return with_held_request(std::move(job), input);
  if (job.status == OptimizerJobStatus::Completed) {
    Json summary = runtime_job_summary(std::move(job.payload));
    job.payload = std::move(summary.get_ref<JsonObject&>());
  }
  return EffectJob{std::move(job), std::nullopt};
}

}  // namespace

// Stores the job's current state. A holder's job is rewritten in place without disturbing its
// lease; pending jobs and those without a holder go through the ordinary write.
Result<void> record_runtime_effect_job(WorkspaceStore& store, const RuntimeEffectJobInput& input) {
  const auto [job, text, stored_text, objects] = TAVRO_TRY(runtime_effect_job(store, input));
  // A view into text, which lives until the function returns, so it stays valid for both writes
  // below.
  const auto payload_text = text ? std::optional<std::string_view>(*text) : std::nullopt;
  if (input.held != nullptr && input.status != OptimizerJobStatus::Pending) {
    const bool rewritten =
        stored_text ? TAVRO_TRY(store.rewrite_optimizer_job_keeping_lease(
                          job, workspace::StoredJobPayload{.text = *stored_text, .objects = objects}))
                    : TAVRO_TRY(store.rewrite_optimizer_job_keeping_lease(job, payload_text));
    if (rewritten) return {};
    // The row went away under the holder: written as for any job without a stored row.
    RuntimeEffectJobInput unheld = input;
    // Clearing held makes the second call skip this branch, so the recursion goes one level deep
    // at most.
    unheld.held = nullptr;
    unheld.held_request = nullptr;
    return record_runtime_effect_job(store, unheld);
  }
  if (payload_text) return store.record_optimizer_job(job, *payload_text);
  return store.record_optimizer_job(job);
}

// Stores a planned job and returns it. When the request came as text, the returned payload still
// has its null request member; the full text is in the stored row alone.
Result<OptimizerJob> record_pending_runtime_effect_job(WorkspaceStore& store,
                                                       const RuntimeEffectJobInput& input) {
  if (input.status != OptimizerJobStatus::Pending)
    return fail(OptimizerError::Invariant{"GEPA runtime job recorded as planned is not pending"});
  OptimizerJob job = TAVRO_TRY(runtime_effect_job(store, input)).job;
  if (!input.dispatch_request_text) {
    TAVRO_TRY_VOID(store.record_optimizer_job(job));
    return job;
  }
  // Only the form that is stored is written: the stored one when the planner made it.
  const std::string_view request_text =
      input.dispatch_request_stored_text ? *input.dispatch_request_stored_text
                                         : *input.dispatch_request_text;
  std::string text;
  tavro_optimizer_platform::write_canonical(job.payload, text);
  // The placeholder must be present and null, so a request already in the payload is reported as
  // an error and not silently overwritten by the text.
  const auto request = job.payload.find("request");
  if (request == job.payload.end() || !request->second.is_null() ||
      !tavro_optimizer_platform::replace_top_level_member(text, "request", request_text))
    return fail(OptimizerError::Invariant{
        "GEPA runtime job planned with its request as text has no null request member"});
  if (input.dispatch_request_stored_text)
    TAVRO_TRY_VOID(store.record_optimizer_job(
        job, workspace::StoredJobPayload{.text = text, .objects = input.request_objects}));
  else
    TAVRO_TRY_VOID(store.record_optimizer_job(job, text));
  return job;
}

// Records the end of an effect with whatever final status it has, including failure. Settlement
// comes first because the effect record and timing use its results; the commit comes after the job
// row, so the records change together.
Result<void> record_runtime_effect_completed(WorkspaceStore& store,
                                             const RuntimeEffectCompletion& completion,
                                             const Env& env) {
  const RuntimeEffectRecord& effect = completion.effect;
  const auto limits = TAVRO_TRY(workspace::required_run_limits(store, effect.run_id));
  auto scope = TAVRO_TRY(EffectWriteScope::begin(store));

  Json payload = effect.payload;
  // Only an object can take the extra members; another kind of payload is recorded unchanged.
  if (payload.is_object()) {
    payload["completion_status"] = completion.status;
    if (completion.failure) payload["failure"] = record::to_json(*completion.failure);
  }

  const auto settled = TAVRO_TRY(tavro_optimizer_platform::settle_budget_effect(
      store.connection(), limits, completion.reservation,
      BudgetCompletion{.final_status = std::string(completion.status),
                       .reported_cost_usd = completion.provider_cost_usd,
                       .prompt_tokens = completion.usage.prompt_tokens,
                       .completion_tokens = completion.usage.completion_tokens,
                       .total_tokens = completion.usage.total_tokens,
                       .rollout_count = completion.rollout_count,
                       .failure = completion.failure ? std::optional(*completion.failure)
                                                     : std::nullopt,
                       .metadata = completion.metadata},
      env));
  const std::optional<double> committed_cost = settled.settlement.commit.cost_usd;

  JsonObject metadata = completion.metadata;
  if (completion.failure) metadata["failure"] = record::to_json(*completion.failure);
  // The settlement says where the committed cost came from, and this is copied into the metadata
  // shared by the effect record and the timing row.
  if (const Json* source = json_member(settled.settlement.commit.metadata, kCostSource))
    metadata[std::string(kCostSource)] = *source;

  RuntimeEffectRecord recorded = RuntimeEffectRecord::from_input(
      {.run_id = effect.run_id,
       .effect_kind = effect.effect_kind,
       .lane = effect.lane,
       .status = completion.status,
       .subject_type = effect.subject_type,
       .subject_id = effect.subject_id,
       .idempotency_key = effect.idempotency_key,
       .cache_key = effect.cache_key,
       .job_id = effect.job_id,
       .budget_reservation_id = effect.budget_reservation_id,
       .failure_class = completion.failure
                            ? std::optional(std::string(completion.failure->failure_class()))
                            : std::nullopt,
       .payload = std::move(payload),
       .metadata = metadata,
       .attempt = effect.attempt},
      env);
  // The record is built without a planned time as input, so the original one is restored before
  // storing.
  recorded.planned_at = effect.planned_at;
  TAVRO_TRY_VOID(workspace::record_runtime_effect(store, recorded));

  // Phase timings are kept for these two lanes; effects in other lanes are settled and recorded
  // without one.
  if (effect.lane == "rollout" || effect.lane == "proposer") {
    TAVRO_TRY_VOID(workspace::record_run_phase_timing(
        store, phase_timing(completion, recorded, metadata, committed_cost, env)));
  }

  if (effect.job_id) {
    const JsonObject no_metadata;
    // No dispatch payload is passed, so the job keeps its held or stored one. On status completed
    // that payload is then reduced to a summary.
    TAVRO_TRY_VOID(record_runtime_effect_job(
        store, {.candidate_id = runtime_effect_candidate_id(effect),
                .job_id = *effect.job_id,
                .run_id = effect.run_id,
                .queue_state = completion.status,
                .reservation = &completion.reservation,
                .dispatch_payload = nullptr,
                .failure = completion.failure,
                .effect = effect,
                .status = optimizer_job_status_from_effect_status(completion.status),
                .kind = runtime_effect_job_kind(effect.effect_kind),
                .held = completion.held_job,
                .held_request = completion.held_request}));
  }

  TAVRO_TRY_VOID(scope.commit());
  // Checked after the commit so that going over budget does not undo the record of the spending.
  // An error from here therefore does not mean nothing was written, and a caller with its own
  // outer transaction must still commit it to keep these rows.
  if (settled.exceeded)
    return fail(tavro_optimizer_platform::budget_exceeded_error(effect.run_id, *settled.exceeded));
  return {};
}

// Records the effect as failed with no provider cost, usage or rollouts, then hands back the error
// for the caller to return.
OptimizerError fail_runtime_effect_and_return(WorkspaceStore& store,
                                              const RuntimeEffectRecord& effect,
                                              const BudgetReservationRecord& reservation,
                                              OptimizerError error,
                                              std::string_view failure_phase, const Env& env) {
  const FailurePayload failure = FailurePayload::from_optimizer_error(error);
  auto recorded = record_runtime_effect_completed(
      store,
      {.provider_cost_usd = std::nullopt,
       .effect = effect,
       .reservation = reservation,
       .status = "failed",
       .usage = UsageTotals{},
       .rollout_count = 0,
       .failure = &failure,
       .metadata = JsonObject{{"failure_phase", failure_phase},
                              {"error_code", error.error_code()}}},
      env);
  // An error from recording replaces the original one. This includes a budget overrun, which is
  // returned even though the failure was stored.
  if (!recorded) return std::move(recorded).error();
  return error;
}

// Unlisted effect kinds become checkpoint jobs, which also gives them the default retry policy.
OptimizerJobKind runtime_effect_job_kind(std::string_view effect_kind) {
  if (effect_kind == "container_rollout") return OptimizerJobKind::Rollout;
  if (effect_kind == "candidate_proposal") return OptimizerJobKind::Proposer;
  return OptimizerJobKind::Checkpoint;
}

// Any status not matched, "failed" among them, maps to Failed, so a new status needs a line here
// to be treated otherwise.
OptimizerJobStatus optimizer_job_status_from_effect_status(std::string_view status) {
  using S = OptimizerJobStatus;
  if (status == "planned" || status == "reserved") return S::Pending;
  if (status == "running") return S::Running;
  if (status == "completed") return S::Completed;
  if (status == "cancelled" || status == "canceled") return S::Cancelled;
  if (status == "expired") return S::Expired;
  return S::Failed;
}

std::optional<std::string> runtime_effect_candidate_id(const RuntimeEffectRecord& effect) {
  if (!effect.payload.is_object()) return std::nullopt;
  // The presence of candidate_id decides, not its type: if it is there but is not text, the result
  // is empty and the parent is not tried.
  if (const Json* candidate = json_member(effect.payload, "candidate_id"))
    return text_value(candidate);
  return text_value(json_member(effect.payload, "parent_candidate_id"));
}

}  // namespace tavro_gepa
