#include "tavro_optimizer_platform/ledger/summary_text.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

std::string reward_text(double reward) {
  if (std::isnan(reward)) return "NaN";
  if (std::isinf(reward)) return reward > 0 ? "inf" : "-inf";
  return fmt::format("{:.6f}", reward);
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += decode_at(text, pos).second;
  }
  return text.substr(0, pos);
}

}  // namespace tavro_optimizer_platform
