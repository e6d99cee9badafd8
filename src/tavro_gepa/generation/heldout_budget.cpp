/*
 * Turns the configured pools and caps into one set of figures and builds the configuration
 * messages from it. heldout_budget_figures does the arithmetic; the warning compares what is
 * available with two passes over the pool, the refusal with one, and the advice borrows just the
 * remedy text. Nothing but the configuration and the arguments is read, and no state is kept.
 */
#include "tavro_gepa/generation/heldout_budget.hpp"

#include <fmt/format.h>

#include <limits>

namespace tavro_gepa {

namespace {
// Clamps instead of wrapping, since a wrapped product would come out small and make a huge pool
// look affordable.
std::uint64_t saturating_double(std::uint64_t value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return value > kMax / 2 ? kMax : value * 2;
}
}  // namespace

HeldoutBudgetFigures heldout_budget_figures(
    const tavro_optimizer_platform::TavroOptimizerConfig& config) {
  const auto& gepa = config.gepa;
  HeldoutBudgetFigures figures;
  figures.remedy = "set gepa.max_heldout_rollouts";
  // The heldout task pool of the gepa section takes precedence; the taskset's heldout ids count
  // when that pool is empty.
  figures.pool_size = !gepa.task_pools.heldout.empty() ? gepa.task_pools.heldout.size()
                                                       : config.taskset.heldout_ids.size();
  figures.needed = saturating_double(figures.pool_size);
  if (gepa.max_heldout_rollouts) {
    figures.available = *gepa.max_heldout_rollouts;
    figures.remedy = "raise gepa.max_heldout_rollouts";
  } else if (gepa.max_train_rollouts) {
    figures.available = gepa.max_total_rollouts;
  } else {
    // With a total of 100 and a pareto pool of 30, 70 are left; 40 heldout tasks need 80, so the
    // warning is given. A pass as large as the total leaves 0 rather than an unsigned wrap.
    const std::uint64_t seed_pass = gepa.task_pools.pareto.size();
    figures.available =
        gepa.max_total_rollouts > seed_pass ? gepa.max_total_rollouts - seed_pass : 0;
  }
  return figures;
}

std::optional<std::string> heldout_budget_warning(
    const tavro_optimizer_platform::TavroOptimizerConfig& config) {
  const HeldoutBudgetFigures figures = heldout_budget_figures(config);
  if (figures.pool_size == 0 || figures.available >= figures.needed) return std::nullopt;
  return fmt::format(
      "the heldout stage needs {} rollouts for an improved candidate (2 x {} heldout tasks) but "
      "the rollout caps leave it at most {}: an improved run would fail at its end; {} to at "
      "least {}",
      figures.needed, figures.pool_size, figures.available, figures.remedy,
      figures.needed);
}

std::optional<std::string> heldout_cap_refusal(
    const tavro_optimizer_platform::TavroOptimizerConfig& config, std::string_view key) {
  // With the cap set, available is the cap itself. A cap of 60 over 40 tasks passes here yet still
  // draws the warning, which wants 80.
  if (!config.gepa.max_heldout_rollouts) return std::nullopt;
  const HeldoutBudgetFigures figures = heldout_budget_figures(config);
  if (figures.available >= figures.pool_size) return std::nullopt;
  return fmt::format(
      "{} is {}, below one pass over the {} heldout tasks; the heldout stage needs {} for an "
      "improved candidate",
      key, figures.available, figures.pool_size, figures.needed);
}

std::string heldout_budget_advice(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                                  std::uint64_t required, std::uint64_t available) {
  return fmt::format("needed {} heldout rollouts, {} available; {} to at least {}", required,
                     available, heldout_budget_figures(config).remedy, required);
}

}  // namespace tavro_gepa
