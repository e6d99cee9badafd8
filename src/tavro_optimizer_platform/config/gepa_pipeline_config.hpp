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

  TAVRO_RECORD(GepaSpeculativeCompletionConfig, enabled, alpha)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

struct GepaAdaptiveStageWorkersConfig {
  bool enabled = false;
  std::uint64_t min = 1;
  std::uint64_t max = 128;
  std::uint64_t backlog_threshold = 2;
  std::uint64_t stale_gap_threshold = 2;

  bool operator==(const GepaAdaptiveStageWorkersConfig&) const = default;

  TAVRO_RECORD(GepaAdaptiveStageWorkersConfig, enabled,
               TAVRO_FIELD(min).expecting(gepa_number::kCount),
               TAVRO_FIELD(max).expecting(gepa_number::kCount),
               TAVRO_FIELD(backlog_threshold).expecting(gepa_number::kCount),
               TAVRO_FIELD(stale_gap_threshold).expecting(gepa_number::kUnsigned))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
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

  TAVRO_RECORD(GepaAdaptiveRolloutConcurrencyConfig, enabled,
               TAVRO_FIELD(initial).expecting(gepa_number::kCount),
               TAVRO_FIELD(min).expecting(gepa_number::kCount),
               TAVRO_FIELD(max).expecting(gepa_number::kCount),
               TAVRO_FIELD(increase_step).expecting(gepa_number::kCount),
               TAVRO_FIELD(decrease_step).expecting(gepa_number::kCount),
               TAVRO_FIELD(increase_after_successes).expecting(gepa_number::kCount),
               overload_status_codes)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

struct GepaPipelineWorkers {
  std::uint64_t propose = 1;
  std::uint64_t rollout = 10;
  std::uint64_t evaluate = 1;

  bool operator==(const GepaPipelineWorkers&) const = default;

  TAVRO_RECORD(GepaPipelineWorkers, TAVRO_FIELD(propose).expecting(gepa_number::kCount),
               TAVRO_FIELD(rollout).expecting(gepa_number::kCount),
               TAVRO_FIELD(evaluate).expecting(gepa_number::kCount))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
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

  TAVRO_RECORD(GepaPipelineConfig, mode, staleness_policy,
               TAVRO_FIELD(max_in_flight_candidates).expecting(gepa_number::kCount), workers,
               TAVRO_FIELD(delta_max).expecting(gepa_number::kUnsigned), speculative_completion,
               adaptive_stage_workers, adaptive_rollout_concurrency)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// Every key at its left-out value: mode unset, policy full, 10 in flight, workers 1/10/1,
// delta_max 2, the three sub-tables as read from empty tables.
GepaPipelineConfig default_gepa_pipeline_config();

}  // namespace tavro_optimizer_platform
