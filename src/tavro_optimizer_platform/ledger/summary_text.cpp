/*
 * Turns a reward into summary text, spelling non-finite values itself so that NaN reads the same
 * whatever its sign.
 */
#include "tavro_optimizer_platform/ledger/summary_text.hpp"

#include <cmath>

#include <fmt/format.h>


namespace tavro_optimizer_platform {

std::string reward_text(double reward) {
  if (std::isnan(reward)) return "NaN";
  if (std::isinf(reward)) return reward > 0 ? "inf" : "-inf";
  return fmt::format("{:.6f}", reward);
}


}  // namespace tavro_optimizer_platform
