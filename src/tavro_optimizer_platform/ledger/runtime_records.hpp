// Runtime effect and phase timing records: the run's operational ledger of side effects (a
// record rebuilt under the same id at every status change) and the timing of finished work,
// with the stored-text rule shared by every runtime and limits record.
//
// Plain values; the builders read only the clock of the `Env` given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::runtime_records {

// The id and time helpers of the foundations, under the names this module is known by.
using tavro_optimizer_platform::now_rfc3339;
using tavro_optimizer_platform::prefixed_hash_id;

inline constexpr std::string_view kRuntimeEffectSchema = "runtime_effect.v1";
inline constexpr std::string_view kRunPhaseTimingSchema = "run_phase_timing.v1";

// The stored text of a record: its JSON value as canonical JSON.
template <record::Record R>
std::string runtime_record_json(const R& value) {
  return record::canonical_text(value);
}

// Whether `terminal_at` is stamped for this status (byte-exact).
bool is_terminal_effect_status(std::string_view status);

struct RuntimeEffectInput {
  std::string_view run_id;
  std::string_view effect_kind;
  std::string_view lane;
  std::string_view status;
  std::string_view subject_type;
  std::string_view subject_id;
  std::string_view idempotency_key;
  std::optional<std::string> cache_key;
  std::optional<std::string> job_id;
  std::optional<std::string> budget_reservation_id;
  std::optional<std::string> failure_class;
  Json payload;
  JsonObject metadata;
  std::uint32_t attempt = 0;
};

struct RuntimeEffectRecord {
  std::string schema_version;
  std::string runtime_effect_id;
  std::string run_id;
  std::string effect_kind;
  std::string lane;
  std::string status;
  std::string subject_type;
  std::string subject_id;
  std::string idempotency_key;
  std::optional<std::string> cache_key;
  std::optional<std::string> job_id;
  std::optional<std::string> budget_reservation_id;
  std::uint32_t attempt = 0;
  std::optional<std::string> failure_class;
  Json payload;
  JsonObject metadata;
  std::string planned_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;

  // The id is "effect_" over {run id, effect kind, subject type, subject id, idempotency key,
  // attempt} with the run id normalised away, so every status of one effect has one id. Reads
  // the clock once: `planned_at`, `updated_at` and, for a terminal status, `terminal_at`.
  static RuntimeEffectRecord from_input(RuntimeEffectInput input, const Env& env = Env::process());

  // Reads the keyed form or the positional form (19 values in field order).
  static Result<RuntimeEffectRecord> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const RuntimeEffectRecord&) const = default;

  TAVRO_RECORD(RuntimeEffectRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(runtime_effect_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(effect_kind).required(), TAVRO_FIELD(lane).required(),
               TAVRO_FIELD(status).required(), TAVRO_FIELD(subject_type).required(),
               TAVRO_FIELD(subject_id).required(), TAVRO_FIELD(idempotency_key).required(),
               cache_key, job_id, budget_reservation_id, TAVRO_FIELD(attempt).required(),
               failure_class, payload, metadata, TAVRO_FIELD(planned_at).required(),
               TAVRO_FIELD(updated_at).required(), terminal_at)
};

struct RunPhaseTimingInput {
  std::string_view run_id;
  std::string_view lane;
  std::string_view kind;
  std::string_view subject_type;
  std::string_view subject_id;
  std::string_view status;
  std::string_view started_at;
  std::string_view source_effect_id;
  std::optional<std::string> stage;
  std::optional<std::string> candidate_id;
  std::optional<std::string> finished_at;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> item_count;
  std::optional<double> wall_seconds;
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  JsonObject metadata;
};

struct RunPhaseTimingRecord {
  std::string schema_version;
  std::string timing_id;
  std::string run_id;
  std::string lane;
  std::string kind;
  std::optional<std::string> stage;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::string subject_type;
  std::string subject_id;
  std::string status;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<double> wall_seconds;
  std::optional<std::uint64_t> item_count;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;  // as given, not the sum
  std::optional<double> cost_usd;
  std::string source_effect_id;
  JsonObject metadata;
  std::string recorded_at;

  // The id is "timing_" over {run id, source effect id, lane, kind, status}: another outcome of
  // one effect is another timing. Nothing is derived; a wall time or cost that is not finite is
  // kept as absent, which is what its stored null reads back as.
  static RunPhaseTimingRecord from_input(RunPhaseTimingInput input,
                                         const Env& env = Env::process());

  // Reads the keyed form or the positional form (22 values in field order).
  static Result<RunPhaseTimingRecord> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const RunPhaseTimingRecord&) const = default;

  TAVRO_RECORD(RunPhaseTimingRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(timing_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(lane).required(), TAVRO_FIELD(kind).required(), stage, generation,
               candidate_id, TAVRO_FIELD(subject_type).required(),
               TAVRO_FIELD(subject_id).required(), TAVRO_FIELD(status).required(),
               TAVRO_FIELD(started_at).required(), finished_at, wall_seconds, item_count,
               TAVRO_FIELD(prompt_tokens).required(), TAVRO_FIELD(completion_tokens).required(),
               TAVRO_FIELD(total_tokens).required(), cost_usd,
               TAVRO_FIELD(source_effect_id).required(), metadata,
               TAVRO_FIELD(recorded_at).required())
};

}  // namespace tavro_optimizer_platform::runtime_records
