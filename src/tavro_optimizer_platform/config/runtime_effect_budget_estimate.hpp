// The ceilings one runtime effect (a proposer call, a rollout or a batch of rollouts) declares
// before it is planned. Configuration builds the per-call estimates from its settings; the
// budget ledger reserves against them.
#pragma once

#include <cstdint>
#include <optional>

#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// An absent field declares no ceiling in that dimension (null in JSON).
struct RuntimeEffectBudgetEstimate {
  std::optional<double> max_cost_usd = std::nullopt;
  std::optional<std::uint64_t> max_prompt_tokens = std::nullopt;
  std::optional<std::uint64_t> max_completion_tokens = std::nullopt;
  std::optional<std::uint64_t> max_total_tokens = std::nullopt;
  std::optional<std::uint64_t> max_rollouts = std::nullopt;
  std::optional<std::uint64_t> max_wall_seconds = std::nullopt;

  bool operator==(const RuntimeEffectBudgetEstimate&) const = default;

  TAVRO_RECORD(RuntimeEffectBudgetEstimate, max_cost_usd, max_prompt_tokens,
               max_completion_tokens, max_total_tokens, max_rollouts, max_wall_seconds)
};

}  // namespace tavro_optimizer_platform
