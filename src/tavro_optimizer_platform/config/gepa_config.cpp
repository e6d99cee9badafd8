/*
 * Supplies the default strings and default-built records that the configuration structs use as
 * member initialisers, and folds the rollout caps into one recorded number. The getters keep no
 * state, so changing a literal here changes what a freshly constructed section holds. The limit
 * calculation reads a finished configuration and leaves it untouched.
 */
#include "tavro_optimizer_platform/config/gepa_config.hpp"

#include <limits>

namespace tavro_optimizer_platform {

std::string default_candidate_selector_name() { return "pareto_weighted"; }
std::string default_batch_sampler_name() { return "seeded_shuffle"; }
std::string default_leakage_policy() { return "forbid"; }

GepaCandidateSelectorConfig default_candidate_selector_config() {
  return GepaCandidateSelectorConfig{};
}
GepaBatchSamplerConfig default_batch_sampler_config() { return GepaBatchSamplerConfig{}; }
GepaLeakageConfig default_gepa_leakage_config() { return GepaLeakageConfig{}; }

std::string default_acceptance_criterion() { return "primary_improvement"; }
std::string default_rollout_submission_mode() { return "async"; }
std::string default_frontier_type() { return "per_example"; }
std::string default_deployment_rule() { return "optimization_selected"; }

std::uint64_t recorded_rollout_limit(const GepaConfig& config) {
  // A cap of 0 still counts as set, so a lone train cap of 0 records 0 + 256 with the default
  // total.
  if (!config.max_train_rollouts && !config.max_heldout_rollouts) {
    return config.max_total_rollouts;
  }
  std::uint64_t train = config.max_train_rollouts.value_or(config.max_total_rollouts);
  std::uint64_t heldout = config.max_heldout_rollouts.value_or(config.max_total_rollouts);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing against the remaining headroom avoids the wrap of unsigned addition. A train cap of
  // 100 alone gives 100 + 256 = 356.
  return train > kMax - heldout ? kMax : train + heldout;
}

}  // namespace tavro_optimizer_platform
