/*
 * Builds runtime effect and phase timing records from their inputs, and converts them to and from
 * JSON. Each builder derives the record id from a chosen subset of the input, then copies the
 * views and moves the owned values into the record. What is left out of that subset can change
 * without giving the record a new id.
 */
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"

#include <cmath>

namespace tavro_optimizer_platform::runtime_records {
namespace {

// NaN and the infinities have no JSON number, so they become an absent value; zero and negative
// numbers pass through, and an absent value stays absent.
std::optional<double> finite_only(std::optional<double> value) {
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace

// Compares exactly, accepting both spellings of cancelled. Any other text, including an empty one
// or one in different case, counts as not terminal.
bool is_terminal_effect_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled" ||
         status == "canceled" || status == "expired" || status == "rejected";
}

RuntimeEffectRecord RuntimeEffectRecord::from_input(RuntimeEffectInput input, const Env& env) {
  // The status is left out, so an effect keeps its id as it moves from one status to the next,
  // while the attempt is included to tell a retry from the try before it.
  const Json identity{{"run_id", input.run_id},
                      {"effect_kind", input.effect_kind},
                      {"subject_type", input.subject_type},
                      {"subject_id", input.subject_id},
                      {"idempotency_key", input.idempotency_key},
                      {"attempt", input.attempt}};
  RuntimeEffectRecord out;
  out.schema_version = std::string(kRuntimeEffectSchema);
  out.runtime_effect_id = prefixed_hash_id("effect", identity);
  // One clock reading serves all the stamps, so they agree exactly. An effect built as "failed"
  // has equal planned, updated and terminal times; one built in a non-terminal status gets no
  // terminal time here.
  const std::string now = now_rfc3339(env);
  out.planned_at = now;
  out.updated_at = now;
  if (is_terminal_effect_status(input.status)) out.terminal_at = now;
  out.run_id = std::string(input.run_id);
  out.effect_kind = std::string(input.effect_kind);
  out.lane = std::string(input.lane);
  out.status = std::string(input.status);
  out.subject_type = std::string(input.subject_type);
  out.subject_id = std::string(input.subject_id);
  out.idempotency_key = std::string(input.idempotency_key);
  out.cache_key = std::move(input.cache_key);
  out.job_id = std::move(input.job_id);
  out.budget_reservation_id = std::move(input.budget_reservation_id);
  out.attempt = input.attempt;
  out.failure_class = std::move(input.failure_class);
  out.payload = std::move(input.payload);
  out.metadata = std::move(input.metadata);
  return out;
}

Result<RuntimeEffectRecord> RuntimeEffectRecord::deserialize(std::string_view text) {
  return record::from_json_text<RuntimeEffectRecord>(text);
}

Json RuntimeEffectRecord::serialize() const { return record::to_json(*this); }

RunPhaseTimingRecord RunPhaseTimingRecord::from_input(RunPhaseTimingInput input,
                                                      const Env& env) {
  // Unlike for an effect, the status is part of this identity. Times, counts and cost are not, so
  // measuring the same effect, lane, kind and status again gives the same id even when the figures
  // differ.
  const Json identity{{"run_id", input.run_id},
                      {"source_effect_id", input.source_effect_id},
                      {"lane", input.lane},
                      {"kind", input.kind},
                      {"status", input.status}};
  RunPhaseTimingRecord out;
  out.schema_version = std::string(kRunPhaseTimingSchema);
  out.timing_id = prefixed_hash_id("timing", identity);
  out.run_id = std::string(input.run_id);
  out.lane = std::string(input.lane);
  out.kind = std::string(input.kind);
  out.stage = std::move(input.stage);
  out.generation = input.generation;
  out.candidate_id = std::move(input.candidate_id);
  out.subject_type = std::string(input.subject_type);
  out.subject_id = std::string(input.subject_id);
  out.status = std::string(input.status);
  out.started_at = std::string(input.started_at);
  out.finished_at = std::move(input.finished_at);
  out.wall_seconds = finite_only(input.wall_seconds);
  out.item_count = input.item_count;
  out.prompt_tokens = input.prompt_tokens;
  out.completion_tokens = input.completion_tokens;
  // Taken as given, not summed from the prompt and completion counts.
  out.total_tokens = input.total_tokens;
  out.cost_usd = finite_only(input.cost_usd);
  out.source_effect_id = std::string(input.source_effect_id);
  out.metadata = std::move(input.metadata);
  // The moment the record is built, separate from the start and finish times, which the caller
  // supplies.
  out.recorded_at = now_rfc3339(env);
  return out;
}

Result<RunPhaseTimingRecord> RunPhaseTimingRecord::deserialize(std::string_view text) {
  return record::from_json_text<RunPhaseTimingRecord>(text);
}

Json RunPhaseTimingRecord::serialize() const { return record::to_json(*this); }

}  // namespace tavro_optimizer_platform::runtime_records
