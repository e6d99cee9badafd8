// Whether a run's rollout caps can pay for its heldout stage, decided from the configuration
// alone, before the first rollout. An improved candidate is measured on the heldout pool beside
// the seed, so the stage needs two passes over the pool; below one pass it fails in every case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/config/config.hpp"

namespace tavro_gepa {

// What the caps leave the heldout stage, against what it needs.
struct HeldoutBudgetFigures {
  std::uint64_t pool_size = 0;  // heldout rows one candidate is measured on
  std::uint64_t needed = 0;     // rollouts for the seed and an improved candidate
  std::uint64_t available = 0;  // the most the caps leave the stage
  // What covers the stage: "raise gepa.max_heldout_rollouts" when it is set, else "set" it,
  // which gives the stage its own share beside the training's.
  std::string remedy;
};

// The figures of `config`. Without a heldout cap but with a training cap the stage may use up to
// `gepa.max_total_rollouts`; without either cap training may spend the whole total, of which at
// least the seed's pass over the pareto pool.
HeldoutBudgetFigures heldout_budget_figures(
    const tavro_optimizer_platform::TavroOptimizerConfig& config);

// The warning of a configuration whose caps cannot cover the heldout stage of an improved
// candidate, naming the keys and the figures; none when they can or no heldout pool is given.
std::optional<std::string> heldout_budget_warning(
    const tavro_optimizer_platform::TavroOptimizerConfig& config);

// For a heldout cap (`gepa.max_heldout_rollouts`) set below one pass over the heldout pool,
// which fails every improved run at its end: the refusal, naming the cap as `key`; none for a
// cap of a pass or more, or no cap.
std::optional<std::string> heldout_cap_refusal(
    const tavro_optimizer_platform::TavroOptimizerConfig& config, std::string_view key);

// What to raise when the stage found `required` rollouts needed and `available` left.
std::string heldout_budget_advice(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                                  std::uint64_t required, std::uint64_t available);

}  // namespace tavro_gepa
