// The pipeline plan: which driver runs an engine step and the async pipeline's settings,
// derived afresh from the run configuration on every step and never stored as such.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/config/gepa_pipeline_config.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::GepaPipelineMode;
using tavro_optimizer_platform::GepaStalenessPolicy;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::Result;

// Chunks derived from a concurrency setting never exceed this many rows.
inline constexpr std::uint64_t kMaxDerivedRolloutChunkSize = 128;

// The chunk size a pipeline's rollout concurrency gives (its initial adaptive limit, else the
// rollout workers), at least 1 and at most `kMaxDerivedRolloutChunkSize`.
std::uint64_t derived_rollout_chunk_size(const tavro_optimizer_platform::GepaPipelineConfig& pipeline);

enum class GepaPipelineLane { Propose, Rollout, Evaluate };

constexpr auto enum_table(GepaPipelineLane) {
  using L = GepaPipelineLane;
  return tavro_optimizer_platform::record::EnumTable<L, 3>{
      "GepaPipelineLane",
      {{{L::Propose, "propose"}, {L::Rollout, "rollout"}, {L::Evaluate, "evaluate"}}}};
}

// "propose", "rollout" or "evaluate".
std::string_view lane_name(GepaPipelineLane lane);
Json write_lane(GepaPipelineLane lane);
// A JSON array of the lanes' texts in list order.
Json write_lanes(const std::vector<GepaPipelineLane>& lanes);

enum class GepaStaleItemDisposition { Accept, Discard, Review };

struct GepaStaleItemDecision {
  GepaStaleItemDisposition disposition = GepaStaleItemDisposition::Accept;
  std::string reason;
  std::uint64_t current_pool_version = 0;
  std::uint64_t stale_gap = 0;

  bool operator==(const GepaStaleItemDecision&) const = default;
};

struct GepaSyncSerialPlan {
  std::string rollout_transport;

  bool operator==(const GepaSyncSerialPlan&) const = default;
};

struct GepaAsyncPipelinePlan {
  std::string rollout_transport;
  tavro_optimizer_platform::GepaAdaptiveRolloutConcurrencyConfig adaptive_rollout_concurrency;
  tavro_optimizer_platform::GepaSpeculativeCompletionConfig speculative_completion;
  tavro_optimizer_platform::GepaAdaptiveStageWorkersConfig adaptive_stage_workers;
  std::uint64_t delta_max = 0;
  tavro_optimizer_platform::GepaPipelineWorkers workers;
  std::uint64_t max_in_flight_candidates = 0;
  std::uint64_t rollout_chunk_size = 1;
  GepaPipelineMode mode = GepaPipelineMode::AsyncPipelined;
  GepaStalenessPolicy staleness_policy = GepaStalenessPolicy::Full;

  bool operator==(const GepaAsyncPipelinePlan&) const = default;

  // The plan of an async `mode`. Refuses, as configuration errors, a staleness policy other
  // than full in mode async_pipelined and a configured chunk size of 0.
  static Result<GepaAsyncPipelinePlan> from_config(
      GepaPipelineMode mode, const tavro_optimizer_platform::GepaPipelineConfig& pipeline,
      std::string rollout_transport, std::optional<std::uint64_t> rollout_chunk_size);

  // What becomes of a work item planned against `parent_pool_version` now that the pool is at
  // `current_pool_version`.
  GepaStaleItemDecision stale_item_disposition(std::uint64_t parent_pool_version,
                                               std::uint64_t current_pool_version) const;
};

class GepaPipelineRuntimePlan {
 public:
  using Form = std::variant<GepaSyncSerialPlan, GepaAsyncPipelinePlan>;

  explicit GepaPipelineRuntimePlan(Form form) : form_(std::move(form)) {}

  // The plan of the configuration's `gepa` section: sync serial when the mode is unset or
  // "sync_serial" (nothing else is read), else the async plan or its refusal.
  static Result<GepaPipelineRuntimePlan> from_config(
      const tavro_optimizer_platform::TavroOptimizerConfig& config);
  static Result<GepaPipelineRuntimePlan> from_config(
      const tavro_optimizer_platform::GepaConfig& gepa);

  // The plan metadata object; the sync serial form always shows one worker per lane.
  Json metadata() const;

  const Form& form() const { return form_; }
  bool is_async() const { return std::holds_alternative<GepaAsyncPipelinePlan>(form_); }
  // The async plan, or null for the sync serial form.
  const GepaAsyncPipelinePlan* async_plan() const {
    return std::get_if<GepaAsyncPipelinePlan>(&form_);
  }

 private:
  Form form_;
};

// The resolved pipeline value: the plan metadata (or, for a refused configuration, the
// configured mode, in-flight count, workers and rollout concurrency) with
// "proposals_per_generation" and "mode_specified". Never fails.
Json resolved_pipeline_value(const tavro_optimizer_platform::TavroOptimizerConfig& config);
Json resolved_pipeline_value(const tavro_optimizer_platform::GepaConfig& gepa);

}  // namespace tavro_gepa
