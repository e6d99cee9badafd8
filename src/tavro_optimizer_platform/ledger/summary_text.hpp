// Number layouts of the one-line summaries of ledger records.
#pragma once

#include <string>
#include <string_view>

namespace tavro_optimizer_platform {

// A reward in fixed notation with six decimals: "0.500000", "-1.000000", "NaN", "inf", "-inf".
std::string reward_text(double reward);

}  // namespace tavro_optimizer_platform
