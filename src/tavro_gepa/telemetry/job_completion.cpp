/*
 * Turns the outcome of a finished runtime job into transition log rows and events. The outcome's
 * type selects the path: a proposer job advances its round through the log, while a single rollout
 * or a batch logs one time span per rollout. The path's own fields are then added to a common set,
 * and the result is emitted as the completion event. Rollout jobs may add a throughput warning
 * derived from those same fields. Log rows come before events, so a failing log write returns
 * early and no event is emitted.
 */
#include "tavro_gepa/telemetry/job_completion.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "tavro_gepa/telemetry/job_telemetry.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/fsm/entity_machines.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fsm = platform::fsm;
using platform::Result;

namespace {

constexpr auto kMaxSigned = std::numeric_limits<std::int64_t>::max();

// JSON has no literal for NaN or infinity, so such a value is written as an explicit null and the
// key stays present.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json optional_cost(const std::optional<double>& cost) {
  return cost && std::isfinite(*cost) ? Json(*cost) : Json(nullptr);
}

// The returned pointer refers into the payload and lasts only as long as that entry does. A
// missing key and a value that is not a string both give null, so callers need a single check.
const Json* payload_text(const JsonObject& payload, std::string_view key) {
  const auto found = payload.find(std::string(key));
  return found != payload.end() && found->second.is_string() ? &found->second : nullptr;
}

std::optional<std::int64_t> active_generation(const GepaRunState& state) {
  if (!state.active_evaluation) return std::nullopt;
  // The generation is unsigned while the log takes a signed number. Capping it before the cast
  // keeps a value above the signed maximum from turning negative.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(state.active_evaluation->generation, kMaxSigned));
}

std::int64_t now_unix_millis(const platform::Env& env) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          env.wall_now().time_since_epoch())
                          .count();
  // A wall clock set before the epoch gives a negative count; it is reported as 0, which the span
  // arithmetic relies on to keep start times from going below zero.
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

// Brings the round from wherever the log left it to Closed, using the job id as the entity id.
// Every move carries the same metadata, so each row written here can be read without the others.
// The first failing move ends the sequence and leaves the earlier rows in place.
Result<void> advance_proposer_round(GepaRunContext& context, const GepaRunState& state,
                                    std::string_view job_id, const JsonObject& payload,
                                    const RuntimeProposerOutcome& outcome, double wall_seconds) {
  using S = fsm::ProposerRoundState;
  using T = fsm::ProposerRoundTrigger;
  const auto& proposer = context.config.proposer;
  const Json* effect_id = payload_text(payload, "runtime_effect_id");
  const Json metadata{{"job_id", std::string(job_id)},
                      {"runtime_effect_id", effect_id ? *effect_id : Json(nullptr)},
                      {"runtime_kind", "proposer"},
                      {"model", proposer.model ? Json(*proposer.model) : Json(nullptr)},
                      {"provider", proposer.provider},
                      {"backend", outcome.backend},
                      {"proposal_count", outcome.proposals.size()},
                      {"wall_seconds", number_or_null(wall_seconds)},
                      {"cost_usd", optional_cost(outcome.provider_cost_usd)},
                      {"usage", platform::record::to_json(outcome.usage)}};
  const std::optional<std::int64_t> generation = active_generation(state);
  // Kept as a local copy because each move passes a view of this string; it has to outlive all of
  // the calls below.
  std::optional<std::string> parent;
  if (state.active_evaluation) parent = state.active_evaluation->parent_id;
  const auto sink = context.transition_log.sink();
  auto move = [&](S to, T trigger) -> Result<void> {
    TAVRO_TRY(sink.transition_entity_at<fsm::ProposerRoundEntity>(
        std::nullopt, job_id, to, trigger, generation,
        parent ? std::optional<std::string_view>(*parent) : std::nullopt, metadata));
    return {};
  };
  const auto logged = TAVRO_TRY(sink.latest_state("proposer_round", job_id));
  // The opening moves are written only when the log holds no state at all for this job. If any
  // state is found, the round is taken up at Returned, so the opening rows are not written a
  // second time.
  if (!logged) {
    TAVRO_TRY_VOID(move(S::Requested, T::Requested));
    TAVRO_TRY_VOID(move(S::Dispatched, T::Dispatched));
    TAVRO_TRY_VOID(move(S::Generating, T::GenerationStarted));
  }
  TAVRO_TRY_VOID(move(S::Returned, T::GenerationReturned));
  // An outcome without proposals counts as a failed parse. Both branches lead to the same Closed
  // state, so a failed round is ended as well and only the row before it tells the two apart.
  if (outcome.proposals.empty()) {
    TAVRO_TRY_VOID(move(S::ParseFailed, T::ParseFailed));
  } else {
    TAVRO_TRY_VOID(move(S::ParsedOk, T::Parsed));
  }
  return move(S::Closed, T::Closed);
}

void add_proposer_fields(Json& fields, const GepaRunContext& context,
                         const RuntimeProposerOutcome& outcome, double wall_seconds) {
  const auto& proposer = context.config.proposer;
  fields["model"] = proposer.model ? Json(*proposer.model) : Json(nullptr);
  fields["provider"] = proposer.provider;
  fields["backend"] = outcome.backend;
  fields["proposal_count"] = outcome.proposals.size();
  fields["cache_hit"] = outcome.cache_hit;
  std::optional<double> cost = outcome.provider_cost_usd;
  // The label has to be chosen before the fallback fills in the cost, because afterwards a
  // reported cost and a configured estimate look the same.
  std::string source = cost ? "provider_reported" : "configured_reservation_ceiling";
  if (!cost) cost = context.config.gepa.proposer_estimated_cost_usd;
  fields["cost_usd"] = optional_cost(cost);
  const Json::json_pointer pointer("/usage/cost_source");
  // A string found in the response replaces only the label; the amount in `cost_usd` stays as
  // chosen above. The object check comes first because the response may be another kind of JSON
  // value.
  if (outcome.response.is_object() && outcome.response.contains(pointer) &&
      outcome.response.at(pointer).is_string()) {
    source = outcome.response.at(pointer).get<std::string>();
  }
  fields["cost_source"] = source;
  fields["usage"] = platform::record::to_json(outcome.usage);
  fields["total_tokens"] = outcome.usage.total_tokens;
  insert_token_throughput_fields(fields, outcome.usage.total_tokens, wall_seconds);
}

// A key present in both objects takes its value from `more`, so the order of merging decides which
// one wins.
void merge(Json& fields, const Json& more) {
  for (const auto& [key, value] : more.items()) fields[key] = value;
}

}  // namespace

std::uint64_t configured_rollout_workers(const platform::GepaConfig& gepa,
                                         const GepaRunState& state) {
  const auto& adaptive = gepa.pipeline.adaptive_rollout_concurrency;
  std::uint64_t workers = gepa.pipeline.workers.rollout;
  if (adaptive.enabled) {
    const std::uint64_t limit = state.cursor.pipeline_state.adaptive_rollout_concurrency.current_limit;
    // `std::clamp` requires its lower bound not to exceed the upper one. Raising the upper bound
    // to at least `min` keeps that true for a reversed configuration: min 4 and max 2 give 4
    // whatever the stored limit is.
    workers = std::clamp(limit, adaptive.min, std::max(adaptive.min, adaptive.max));
  }
  return std::max<std::uint64_t>(workers, 1);
}

Json runtime_job_common_fields(const GepaRunContext& context, const GepaRunState& state,
                               std::string_view job_id, const JsonObject& job_payload,
                               double wall_seconds) {
  const auto& gepa = context.config.gepa;
  const auto& adaptive = gepa.pipeline.adaptive_rollout_concurrency;
  const auto& controller = state.cursor.pipeline_state.adaptive_rollout_concurrency;
  const std::uint64_t workers = configured_rollout_workers(gepa, state);
  Json fields = Json::object();
  fields["job_id"] = std::string(job_id);
  for (std::string_view key : {"runtime_effect_id", "effect_kind", "lane"}) {
    // Identity keys that are missing or not strings are left out of the event instead of being
    // written as null.
    if (const Json* text = payload_text(job_payload, key)) fields[std::string(key)] = *text;
  }
  // This is the count in force, and the throughput warning reads it back by this name. The static
  // setting stands beside it, so both stay visible when adaptive concurrency has moved the limit.
  fields["configured_rollout_workers"] = workers;
  fields["static_rollout_workers"] = gepa.pipeline.workers.rollout;
  fields["adaptive_rollout_concurrency"] = Json{
      {"enabled", adaptive.enabled},
      {"current_limit", workers},
      {"initial", adaptive.initial},
      {"min", adaptive.min},
      {"max", adaptive.max},
      {"increase_step", adaptive.increase_step},
      {"decrease_step", adaptive.decrease_step},
      {"increase_after_successes", adaptive.increase_after_successes},
      {"successes_since_adjustment", controller.successes_since_adjustment},
      {"completed_rollouts", controller.completed_rollouts},
      {"overload_count", controller.overload_count},
      {"last_adjustment", controller.last_adjustment
                              ? platform::record::to_json(*controller.last_adjustment)
                              : Json(nullptr)}};
  fields["rollout_submission_mode"] = gepa.rollout_submission_mode;
  // Without an active evaluation these keys are absent, so readers must not expect them in every
  // event.
  if (state.active_evaluation) {
    fields["generation"] = state.active_evaluation->generation;
    fields["active_stage"] = state.active_evaluation->stage;
    fields["proposal_index"] = state.active_evaluation->proposal_index;
  }
  fields["wall_seconds"] = number_or_null(wall_seconds);
  return fields;
}

// The span is laid out backwards from its end, since only the end time and a duration are known.
// `span.outcome` must not be null, as it is dereferenced at once; `job_payload` may be null and
// then yields a null effect id.
Result<void> record_rollout_transition_span(const GepaRunContext& context, const RolloutSpan& span) {
  using S = fsm::RolloutState;
  using T = fsm::RolloutTrigger;
  const RuntimeRolloutOutcome& outcome = *span.outcome;
  const std::int64_t length = rollout_span_millis(span.span_seconds);
  // Taking the smaller of the two keeps the start at 0 or later. With an end of 10000 ms and a
  // span of 2.5 s the length is 2500 and the start 7500; a span longer than the end time starts at
  // 0.
  const std::int64_t start = span.now_unix_ms - std::min(length, span.now_unix_ms);
  const std::string entity = rollout_entity_id(span.job_id, span.rollout_index);
  const Json* effect_id = span.job_payload ? payload_text(*span.job_payload, "runtime_effect_id")
                                           : nullptr;
  const Json metadata{{"job_id", std::string(span.job_id)},
                      {"runtime_effect_id", effect_id ? *effect_id : Json(nullptr)},
                      {"candidate_id", outcome.candidate_id},
                      {"stage", outcome.stage},
                      {"example_id", outcome.example_id},
                      {"cache_hit", outcome.cache_hit},
                      {"dispatch_wall_seconds", number_or_null(span.span_seconds)},
                      {"job_wall_seconds", number_or_null(span.job_wall_seconds)},
                      {"cost_usd", optional_cost(span.cost_usd)},
                      {"usage", platform::record::to_json(outcome.usage)},
                      {"model", context.config.policy.model}};
  const auto sink = context.transition_log.sink();
  auto move = [&](std::int64_t at, S to, T trigger) -> Result<void> {
    TAVRO_TRY(sink.transition_entity_at<fsm::RolloutEntity>(
        at, entity, to, trigger, span.generation, std::string_view(outcome.candidate_id), metadata));
    return {};
  };
  TAVRO_TRY_VOID(move(start, S::Queued, T::Scheduled));
  // A cache hit goes from Queued directly to Cached, because nothing ran. For the other rollouts
  // Queued and Running carry the same start time, so these rows show no queue wait.
  if (outcome.cache_hit) return move(span.now_unix_ms, S::Cached, T::CacheHit);
  TAVRO_TRY_VOID(move(start, S::Running, T::Started));
  return move(span.now_unix_ms, S::Completed, T::Succeeded);
}

Result<void> emit_runtime_job_completed_event(GepaRunContext& context, const GepaRunState& state,
                                              std::string_view job_id, const JsonObject& job_payload,
                                              const RuntimeEffectOutcome& outcome,
                                              double wall_seconds, const platform::Env& env) {
  // The clock is read once and shared, so all spans of a batch end at the same instant however
  // long writing their rows takes.
  const std::int64_t now = now_unix_millis(env);
  Json fields = runtime_job_common_fields(context, state, job_id, job_payload, wall_seconds);
  // A disabled section's model is not the one the container ran: no model is named.
  const std::string policy_model =
      context.config.policy.enabled ? context.config.policy.model : std::string();
  const std::optional<std::int64_t> generation = active_generation(state);
  // The span holds pointers and views to the payload, the job id and the rollout, so it is meant
  // for immediate use and not for storing. A rollout without its own dispatch time is given the
  // wall time of the whole job.
  auto span_of = [&](const RuntimeRolloutOutcome& rollout, std::uint64_t index) {
    return RolloutSpan{.generation = generation,
                       .job_id = job_id,
                       .job_payload = &job_payload,
                       .span_seconds = rollout.dispatch_wall_seconds.value_or(wall_seconds),
                       .job_wall_seconds = wall_seconds,
                       .cost_usd = rollout.provider_cost_usd,
                       .rollout_index = index,
                       .outcome = &rollout,
                       .now_unix_ms = now};
  };
  bool rollout_job = true;
  if (const auto* proposer = std::get_if<RuntimeProposerOutcome>(&outcome)) {
    rollout_job = false;
    fields["runtime_kind"] = "proposer";
    TAVRO_TRY_VOID(advance_proposer_round(context, state, job_id, job_payload, *proposer, wall_seconds));
    add_proposer_fields(fields, context, *proposer, wall_seconds);
  } else if (const auto* rollout = std::get_if<RuntimeRolloutOutcome>(&outcome)) {
    fields["runtime_kind"] = "rollout";
    TAVRO_TRY_VOID(record_rollout_transition_span(context, span_of(*rollout, 0)));
    merge(fields, rollout_completion_fields(*rollout, policy_model, wall_seconds));
  } else {
    // The two other alternatives were tested above, so this `std::get` is expected to match; it
    // throws if the variant holds anything else.
    const auto& batch = std::get<RuntimeRolloutBatchOutcome>(outcome);
    fields["runtime_kind"] = "rollout_batch";
    for (std::size_t i = 0; i < batch.outcomes.size(); ++i) {
      // The index becomes part of the entity id and so keeps the rollouts of one job apart in the
      // log. An error midway returns at once, leaving the rows of earlier rollouts written and the
      // completion event unsent.
      TAVRO_TRY_VOID(record_rollout_transition_span(context, span_of(batch.outcomes[i], i)));
    }
    merge(fields, rollout_batch_completion_fields(batch, policy_model, wall_seconds));
  }
  std::optional<Json> warning;
  // Must be computed before the completion event is emitted, because that call moves `fields`
  // away. Proposer jobs skip it, as the check concerns rollout workers only.
  if (rollout_job) warning = rollout_throughput_warning(fields);
  // A job ends once; a step killed before its commit may have reported it already, with the
  // timings of that first run of the job.
  TAVRO_TRY_VOID(context.events.emit_once_per_job("runtime.job.completed", "Runtime job completed",
                                                  std::move(fields)));
  if (!warning) return {};
  // Reached only after the completion event succeeded, so this call never emits a warning when the
  // completion event returned an error.
  return context.events.emit_once_per_job(
      "runtime.throughput.warning", "Runtime throughput lower than expected", std::move(*warning));
}

}  // namespace tavro_gepa
