// The two guides of a proposer workspace: "README.md" (rendered per round) and the constant
// machine-readable index "state/proposer_readme.json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

tavro_optimizer_platform::Json proposer_readme_read_model();

// The README text from the workflow flag, the task policy text and the proposal count.
std::string proposer_readme_text(bool vorlanix_enabled, std::string_view policy_text,
                                 std::uint64_t proposals_per_generation);

}  // namespace tavro_gepa
