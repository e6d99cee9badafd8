// The limit engine: progress of a run towards each of its limits and a forecast of when each
// will be reached. `budget_limit_engine_input` assembles definitions and observations from the
// run's stored budget records; `LimitEngine::snapshot` turns them into a `LimitSnapshot`.
// Everything here is computed in memory from values the caller passes; nothing is stored.
//
// Observations are ordered by the instant their timestamp denotes (ties, and texts that are
// not RFC 3339, by the text; unreadable texts come first), so that "...:00.5Z" follows
// "...:00Z" and times written with other offsets fall where they happened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/limits/budget_ledger.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"

namespace tavro_optimizer_platform {

// What a limit counts. Ten fixed kinds, whose JSON form and name is their text, and caller-named
// custom kinds, written as {"custom": name} and named by that name.
struct LimitKind {
  enum class Tag : std::uint8_t {
    CostUsd, TotalRollouts, TrainRollouts, HeldoutRollouts, WallSeconds, PromptTokens,
    CompletionTokens, TotalTokens, Candidates, Generations, Custom,
  };
  Tag tag = Tag::CostUsd;
  std::string custom_name;  // Custom only

  static LimitKind custom(std::string name) { return {Tag::Custom, std::move(name)}; }
  std::string_view name() const;

  bool operator==(const LimitKind&) const = default;
};

}  // namespace tavro_optimizer_platform

namespace tavro_optimizer_platform::record {

// A fixed kind as its name, a custom kind as {"custom": name}.
template <>
struct Codec<LimitKind> {
  static constexpr std::string_view kExpecting = "LimitKind";
  static Decoded<void> read(Source& s, LimitKind& out, std::string_view expecting = kExpecting);
  static Json write(const LimitKind& kind);
};

}  // namespace tavro_optimizer_platform::record

namespace tavro_optimizer_platform {

// One limit of a run, "limit_engine.v1". `limit_id` is unique within the run.
struct LimitDefinition {
  std::string schema_version = "limit_engine.v1";
  std::string limit_id;  // run id, ":", kind name
  std::string run_id;
  LimitKind kind;
  std::string scope;
  double max_value = 0.0;  // finite and above 0
  bool hard = false;
  std::string stop_policy;
  std::string source;
  JsonObject metadata;

  TAVRO_RECORD(LimitDefinition, schema_version, limit_id, run_id, kind, scope, max_value, hard,
               stop_policy, source, metadata)
};

// One reading of a limit's cumulative spent and reserved amounts at one moment.
struct LimitObservation {
  std::string run_id;
  std::string limit_id;
  std::string timestamp;  // RFC 3339, as found in the source record
  std::string source_kind;
  std::string source_id;
  double spent = 0.0;
  double reserved = 0.0;
};

// One step of a limit's progress.
struct LimitProgressEvent {
  std::string schema_version = "limit_engine.v1";
  std::string event_id;
  std::string run_id;
  std::string limit_id;
  std::string timestamp;
  double spent = 0.0;
  double reserved = 0.0;
  double remaining = 0.0;
  double utilization = 0.0;
  double delta_spent = 0.0;
  double delta_reserved = 0.0;
  std::string source_kind;
  std::string source_id;

  TAVRO_RECORD(LimitProgressEvent, schema_version, event_id, run_id, limit_id, timestamp, spent,
               reserved, remaining, utilization, delta_spent, delta_reserved, source_kind,
               source_id)
};

// The fields of a phase timing the engine reads; the run ledger's timing records map onto it.
struct LimitTimingSample {
  std::string timing_id;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string recorded_at;
  std::optional<double> wall_seconds;
};

// What a snapshot is computed from. Callers append definitions and observations of their own.
struct LimitEngineInput {
  std::string run_id;
  std::vector<LimitDefinition> definitions;
  std::vector<LimitObservation> observations;
  std::optional<std::string> now;  // the moment described; absent: the current time
};

enum class ForecastConfidence { High, Medium, Low, Unknown };

constexpr auto enum_table(ForecastConfidence) {
  using C = ForecastConfidence;
  return record::EnumTable<C, 4>{
      "ForecastConfidence",
      {{{C::High, "high"}, {C::Medium, "medium"}, {C::Low, "low"}, {C::Unknown, "unknown"}}}};
}

struct LimitForecast {
  std::string schema_version = "limit_engine.v1";
  std::string forecast_id;
  std::string run_id;
  std::string limit_id;
  std::string model;  // "exhausted", "insufficient_samples", "ewma_fallback" or "ar1"
  std::optional<std::string> predicted_crossing_at;
  std::optional<double> seconds_to_limit;
  std::optional<double> seconds_to_limit_low;
  std::optional<double> seconds_to_limit_high;
  std::optional<std::string> predicted_crossing_at_low;
  std::optional<std::string> predicted_crossing_at_high;
  std::optional<double> rate_per_second;
  ForecastConfidence confidence = ForecastConfidence::Unknown;
  std::uint64_t sample_count = 0;
  std::string updated_at;

  TAVRO_RECORD(LimitForecast, schema_version, forecast_id, run_id, limit_id, model,
               predicted_crossing_at, seconds_to_limit, seconds_to_limit_low, seconds_to_limit_high,
               predicted_crossing_at_low, predicted_crossing_at_high, rate_per_second, confidence,
               sample_count, updated_at)
};

struct LimitStatus {
  LimitDefinition definition;
  double spent = 0.0;
  double reserved = 0.0;
  double remaining = 0.0;
  double utilization = 0.0;
  LimitForecast forecast;

  TAVRO_RECORD(LimitStatus, definition, spent, reserved, remaining, utilization, forecast)
};

struct LimitSnapshot {
  std::string schema_version = "limit_engine.v1";
  std::string run_id;
  std::string generated_at;
  std::optional<LimitForecast> nearest_limit;
  std::vector<LimitStatus> limits;       // by limit_id
  std::vector<LimitProgressEvent> events;  // in observation order

  TAVRO_RECORD(LimitSnapshot, schema_version, run_id, generated_at, nearest_limit, limits, events)
};

// The events of observations read from stored records, kept so that a snapshot at a later
// moment projects only the observations made for that moment: while those sort after every
// kept one, the kept events are the same at every moment and what follows them continues from
// the kept state. Immutable once made; may be read from many threads.
class LimitEventBase {
 public:
  LimitEventBase() = default;
  // Definitions and observations as for the engine (unusable ones take no part).
  LimitEventBase(std::string run_id, std::vector<LimitDefinition> definitions,
                 std::vector<LimitObservation> observations);

  // The kept observations' events, in observation order.
  const std::vector<LimitProgressEvent>& events() const { return events_; }
  std::vector<LimitProgressEvent> take_events() && { return std::move(events_); }

  // The snapshot at `moment` of the kept observations followed by `observations`, whose
  // `events` are only those of `observations` (the kept ones come before them). None when one
  // of them that takes part does not sort after every kept one: project the whole input then.
  std::optional<LimitSnapshot> after(const std::string& moment,
                                     std::span<const LimitObservation> observations) const;

 private:
  struct Reading {
    double spent = 0.0;
    double reserved = 0.0;
  };
  std::string run_id_;
  std::vector<LimitDefinition> definitions_;  // usable ones, by limit id
  std::vector<LimitProgressEvent> events_;
  // The last kept observation that took part, and its instant.
  std::optional<LimitObservation> last_;
  std::optional<Rfc3339Instant> last_instant_;
  // Per definition: its last event's amounts, its event count and its forecast points
  // (epoch seconds, spent).
  std::vector<Reading> previous_;
  std::vector<std::size_t> event_counts_;
  std::vector<std::vector<std::pair<double, double>>> points_;
};

// The readings of some limits after observations folded in order: per limit, the amounts of
// its last observation, its observation count and its forecast points. A projection made every
// few steps keeps one and folds in only the observations made since: while each of those sorts
// after every folded one of its limit, the statuses are those `limit_statuses` gives of all the
// observations at once (a limit's status depends on its own observations and their order
// alone). Immutable once made; may be read from many threads.
class LimitReadings {
 public:
  LimitReadings() = default;
  // Definitions and observations as for the engine (unusable ones take no part).
  LimitReadings(std::vector<LimitDefinition> definitions,
                std::span<const LimitObservation> observations);

  // These readings with `observations` folded in after the folded ones; none when one of them
  // that takes part does not sort after every folded observation of its limit.
  std::optional<LimitReadings> extended(std::span<const LimitObservation> observations) const;

  // The status of each limit at `moment`, by limit id, as `limit_statuses` makes them.
  std::vector<LimitStatus> statuses(const std::string& moment) const;

  // The limits read, by limit id.
  const std::vector<LimitDefinition>& definitions() const { return definitions_; }

 private:
  struct Limit {
    double spent = 0.0;
    double reserved = 0.0;
    std::size_t count = 0;
    std::vector<std::pair<double, double>> points;  // (epoch seconds, spent)
    std::optional<LimitObservation> last;
    std::optional<Rfc3339Instant> last_instant;
  };
  // Folds `observations` in; false, with `limits` part-way, when one sorts before a folded one.
  bool fold(std::span<const LimitObservation> observations, std::vector<Limit>& limits) const;

  std::vector<LimitDefinition> definitions_;  // usable ones, by limit id
  std::vector<Limit> limits_;                 // index for index with `definitions_`
};

// Holds an input's four fields; `snapshot` consumes it. Not shared between threads.
class LimitEngine {
 public:
  explicit LimitEngine(LimitEngineInput input) : input_(std::move(input)) {}

  // Never fails. Definitions whose `max_value` is not finite and above 0, and observations
  // whose amounts are not finite or whose limit has no definition, take no part, so the
  // snapshot holds no NaN.
  LimitSnapshot snapshot(const Env& env = Env::process()) &&;

 private:
  LimitEngineInput input_;
};

// Definitions for the run's six limits (cost, prompt, completion, total tokens, rollouts,
// time) and observations from admissions, commits, open reservations, timings and the ledger,
// in that order. The caller passes reservations by `reserved_at`, then id, and its current
// time as `now`.
LimitEngineInput budget_limit_engine_input(std::string_view run_id, const RunLimitsRecord& limits,
                                           const BudgetLedgerSnapshot& ledger,
                                           std::span<const BudgetReservationRecord> reservations,
                                           std::span<const BudgetCommitRecord> commits,
                                           std::span<const RuntimeEffectAdmissionRecord> admissions,
                                           std::span<const LimitTimingSample> timings,
                                           std::optional<std::string> now,
                                           const Env& env = Env::process());

// The same input in two parts: the definitions with the observations of the stored records
// (steps 1-4, no ledger and no moment), and the ledger's observations at `moment` appended to
// an input holding the definitions.
LimitEngineInput budget_limit_engine_records_input(
    std::string_view run_id, const RunLimitsRecord& limits,
    std::span<const BudgetReservationRecord> reservations,
    std::span<const BudgetCommitRecord> commits,
    std::span<const RuntimeEffectAdmissionRecord> admissions,
    std::span<const LimitTimingSample> timings);
void append_budget_ledger_observations(LimitEngineInput& input, const BudgetLedgerSnapshot& ledger,
                                       std::span<const LimitTimingSample> timings,
                                       std::string_view moment);
// The run's six budget definitions (those whose limit is set).
std::vector<LimitDefinition> budget_limit_definitions(std::string_view run_id,
                                                      const RunLimitsRecord& limits);

// Appends a "run"-scoped definition from the run limits when `limit` is finite and above 0.
void push_definition(std::vector<LimitDefinition>& definitions, std::string_view run_id,
                     LimitKind kind, std::optional<double> limit, const RunLimitsRecord& limits);

// The wall-clock seconds of the timings that ended no later than `until` (a timing ends at
// `finished_at`, else `recorded_at`); a timing is counted when either moment is unreadable.
double wall_seconds_from_timings_until(std::span<const LimitTimingSample> timings,
                                       std::string_view until);

// True when `a` comes before `b`: by instant, then timestamp text, limit id, source kind and
// source id (bytewise).
bool compare_observations(const LimitObservation& a, const LimitObservation& b);

// "limit_forecast_" and 16 hex digits; depends on the limit id alone.
std::string limit_forecast_id(std::string_view limit_id, std::string_view moment);

// `base` plus `seconds` rounded up and held between 0 and 2^63, keeping the base's offset and
// fraction; none for seconds that are not finite, an unreadable base, or a result past 9999.
std::optional<std::string> add_seconds(double seconds, std::string_view base);

}  // namespace tavro_optimizer_platform
