// The `gepa.pipeline` sub-section: execution mode, staleness policy, lane workers, and the
// speculative-completion and adaptive-controller sub-tables of the async pipeline. Read and
// written by the record codec; ranges are judged later by the configuration validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

namespace gepa_number {
// Number-type names in reading messages: counts and other unsigned keys differ only here.
inline constexpr std::string_view kCount = "usize";
inline constexpr std::string_view kUnsigned = "u64";
}  // namespace gepa_number

// Names are matched exactly while reading (no trimming, case folding or '-' to '_').
enum class GepaPipelineMode { SyncSerial, AsyncPipelined, Quorvane };
enum class GepaStalenessPolicy { Full, Guarded, Reflective };

constexpr auto enum_table(GepaPipelineMode) {
  using M = GepaPipelineMode;
  return record::EnumTable<M, 3>{
      "GepaPipelineMode",
      {{{M::SyncSerial, "sync_serial"}, {M::AsyncPipelined, "async_pipelined"},
        {M::Quorvane, "quorvane"}}}};
}

constexpr auto enum_table(GepaStalenessPolicy) {
  using P = GepaStalenessPolicy;
  return record::EnumTable<P, 3>{
      "GepaStalenessPolicy",
      {{{P::Full, "full"}, {P::Guarded, "guarded"}, {P::Reflective, "reflective"}}}};
}

// "sync_serial", "async_pipelined" or "quorvane".
constexpr std::string_view pipeline_mode_name(GepaPipelineMode mode) {
  return record::enum_name(mode);
}
// "full", "guarded" or "reflective".
constexpr std::string_view staleness_policy_name(GepaStalenessPolicy policy) {
  return record::enum_name(policy);
}
// "Full", "Guarded" or "Reflective": how messages name a policy. Not accepted when reading.
std::string_view staleness_policy_display_name(GepaStalenessPolicy policy);

// Readers for a service run request: JSON null (or a left-out member) means not given, which
// leaves `out` unset; anything else is read as the enumeration. Usable with `.read_with`.
record::Decoded<void> read_optional_pipeline_mode(record::Source& source,
                                                  std::optional<GepaPipelineMode>& out);
record::Decoded<void> read_optional_staleness_policy(record::Source& source,
                                                     std::optional<GepaStalenessPolicy>& out);

struct GepaSpeculativeCompletionConfig {
  bool enabled = false;
  double alpha = 0.25;

  bool operator==(const GepaSpeculativeCompletionConfig&) const = default;

  static constexpr std::string_view kRecordName = "GepaSpeculativeCompletionConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaSpeculativeCompletionConfig;
    using record::field;
    return record::fields(field("enabled", &R::enabled), field("alpha", &R::alpha));
  }
};

struct GepaAdaptiveStageWorkersConfig {
  bool enabled = false;
  std::uint64_t min = 1;
  std::uint64_t max = 128;
  std::uint64_t backlog_threshold = 2;
  std::uint64_t stale_gap_threshold = 2;

  bool operator==(const GepaAdaptiveStageWorkersConfig&) const = default;

  static constexpr std::string_view kRecordName = "GepaAdaptiveStageWorkersConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaAdaptiveStageWorkersConfig;
    using record::field;
    return record::fields(
        field("enabled", &R::enabled), field("min", &R::min).expecting(gepa_number::kCount),
        field("max", &R::max).expecting(gepa_number::kCount),
        field("backlog_threshold", &R::backlog_threshold).expecting(gepa_number::kCount),
        field("stale_gap_threshold", &R::stale_gap_threshold)
            .expecting(gepa_number::kUnsigned));
  }
};

// 408, 425, 429, 500, 502, 503, 504 and 529, in this order.
std::vector<std::uint16_t> default_gepa_adaptive_rollout_concurrency_overload_status_codes();

// Its default-constructed value is the record's default value.
struct GepaAdaptiveRolloutConcurrencyConfig {
  bool enabled = true;
  std::uint64_t initial = 50;
  std::uint64_t min = 1;
  std::uint64_t max = 120;
  std::uint64_t increase_step = 10;
  std::uint64_t decrease_step = 10;
  std::uint64_t increase_after_successes = 16;
  // Kept as written, in order and with repeats; an empty list marks no status as overload.
  std::vector<std::uint16_t> overload_status_codes =
      default_gepa_adaptive_rollout_concurrency_overload_status_codes();

  bool operator==(const GepaAdaptiveRolloutConcurrencyConfig&) const = default;

  static constexpr std::string_view kRecordName = "GepaAdaptiveRolloutConcurrencyConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaAdaptiveRolloutConcurrencyConfig;
    using record::field;
    constexpr auto kCount = gepa_number::kCount;
    return record::fields(
        field("enabled", &R::enabled), field("initial", &R::initial).expecting(kCount),
        field("min", &R::min).expecting(kCount), field("max", &R::max).expecting(kCount),
        field("increase_step", &R::increase_step).expecting(kCount),
        field("decrease_step", &R::decrease_step).expecting(kCount),
        field("increase_after_successes", &R::increase_after_successes).expecting(kCount),
        field("overload_status_codes", &R::overload_status_codes));
  }
};

struct GepaPipelineWorkers {
  std::uint64_t propose = 1;
  std::uint64_t rollout = 10;
  std::uint64_t evaluate = 1;

  bool operator==(const GepaPipelineWorkers&) const = default;

  static constexpr std::string_view kRecordName = "GepaPipelineWorkers";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaPipelineWorkers;
    using record::field;
    constexpr auto kCount = gepa_number::kCount;
    return record::fields(field("propose", &R::propose).expecting(kCount),
                          field("rollout", &R::rollout).expecting(kCount),
                          field("evaluate", &R::evaluate).expecting(kCount));
  }
};

struct GepaPipelineConfig {
  // Unset behaves as sync_serial but is never replaced by it: the pipeline plan, the
  // validation and the service each tell the two apart.
  std::optional<GepaPipelineMode> mode;
  GepaStalenessPolicy staleness_policy = GepaStalenessPolicy::Full;
  std::uint64_t max_in_flight_candidates = 10;
  GepaPipelineWorkers workers;
  std::uint64_t delta_max = 2;
  GepaSpeculativeCompletionConfig speculative_completion;
  GepaAdaptiveStageWorkersConfig adaptive_stage_workers;
  GepaAdaptiveRolloutConcurrencyConfig adaptive_rollout_concurrency;

  bool operator==(const GepaPipelineConfig&) const = default;

  static constexpr std::string_view kRecordName = "GepaPipelineConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaPipelineConfig;
    using record::field;
    return record::fields(
        field("mode", &R::mode), field("staleness_policy", &R::staleness_policy),
        field("max_in_flight_candidates", &R::max_in_flight_candidates)
            .expecting(gepa_number::kCount),
        field("workers", &R::workers),
        field("delta_max", &R::delta_max).expecting(gepa_number::kUnsigned),
        field("speculative_completion", &R::speculative_completion),
        field("adaptive_stage_workers", &R::adaptive_stage_workers),
        field("adaptive_rollout_concurrency", &R::adaptive_rollout_concurrency));
  }
};

// Every key at its left-out value: mode unset, policy full, 10 in flight, workers 1/10/1,
// delta_max 2, the three sub-tables as read from empty tables.
GepaPipelineConfig default_gepa_pipeline_config();

}  // namespace tavro_optimizer_platform
