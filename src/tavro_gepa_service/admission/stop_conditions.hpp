// The stop conditions of a run request: a list of tagged objects ("kind") that the service does
// not keep as a list but pours into the `gepa` keys of the run configuration, where the engine
// tests them on its own. Conditions are OR-ed; a later one of a kind overwrites what an earlier
// one set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/config.hpp"

namespace tavro_gepa_service {

// The seven kinds, one record each (outside the union so that each is complete where the
// union is built).
namespace stop_condition {

struct MaxRollouts {
  std::uint64_t n = 0;
  std::optional<std::uint64_t> train;
  std::optional<std::uint64_t> heldout;
  bool operator==(const MaxRollouts&) const = default;
  TAVRO_RECORD(MaxRollouts, TAVRO_FIELD(n).required(), train, heldout)
};
struct MaxWallSeconds {
  std::uint64_t n = 0;
  bool operator==(const MaxWallSeconds&) const = default;
  TAVRO_RECORD(MaxWallSeconds, TAVRO_FIELD(n).required())
};
struct MaxGenerations {
  std::uint64_t n = 0;
  bool operator==(const MaxGenerations&) const = default;
  TAVRO_RECORD(MaxGenerations, TAVRO_FIELD(n).required())
};
struct MaxCostUsd {
  double value = 0.0;
  bool operator==(const MaxCostUsd&) const = default;
  TAVRO_RECORD(MaxCostUsd, TAVRO_FIELD(value).required())
};
struct NoImprovement {
  std::uint64_t generations = 0;
  std::optional<std::string> metric;
  bool operator==(const NoImprovement&) const = default;
  TAVRO_RECORD(NoImprovement, TAVRO_FIELD(generations).required(), metric)
};
struct ScoreThreshold {
  double value = 0.0;
  std::optional<std::string> metric;
  bool operator==(const ScoreThreshold&) const = default;
  TAVRO_RECORD(ScoreThreshold, TAVRO_FIELD(value).required(), metric)
};
struct ExternalSignal {
  bool operator==(const ExternalSignal&) const = default;
};

}  // namespace stop_condition

struct ServiceStopCondition {
  using MaxRollouts = stop_condition::MaxRollouts;
  using MaxWallSeconds = stop_condition::MaxWallSeconds;
  using MaxGenerations = stop_condition::MaxGenerations;
  using MaxCostUsd = stop_condition::MaxCostUsd;
  using NoImprovement = stop_condition::NoImprovement;
  using ScoreThreshold = stop_condition::ScoreThreshold;
  using ExternalSignal = stop_condition::ExternalSignal;

  std::variant<MaxRollouts, MaxWallSeconds, MaxGenerations, MaxCostUsd, NoImprovement,
               ScoreThreshold, ExternalSignal>
      value;

  bool operator==(const ServiceStopCondition&) const = default;
};

// The canonical metric of a condition: "train_score" for train_score/train_reward,
// "heldout_score" for heldout_score/heldout_reward (compared normalised), and "heldout_score"
// when none is given; anything else is a `Config` error quoting the text as sent.
tavro_optimizer_platform::Result<std::string> validate_stop_metric(
    const std::optional<std::string>& metric);

// Applies each condition in list order to the `gepa` keys; the first refused value is the
// `Config` error and the conditions after it are not looked at.
tavro_optimizer_platform::Result<void> apply_stop_conditions(
    tavro_optimizer_platform::TavroOptimizerConfig& config,
    std::span<const ServiceStopCondition> conditions);

}  // namespace tavro_gepa_service

namespace tavro_optimizer_platform::record {

// Object form with "kind" anywhere among the members, or the array form [kind, fields...]. The
// fields are judged after the whole condition has been read, so their errors stand at its end.
template <>
struct Codec<tavro_gepa_service::ServiceStopCondition> {
  static constexpr std::string_view kExpecting = "internally tagged enum ServiceStopCondition";
  static Decoded<void> read(Source& s, tavro_gepa_service::ServiceStopCondition& out,
                            std::string_view = kExpecting);
  static Json write(const tavro_gepa_service::ServiceStopCondition& v);
};

}  // namespace tavro_optimizer_platform::record
