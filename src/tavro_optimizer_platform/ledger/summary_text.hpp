// Number layouts of the one-line summaries of ledger records.
#pragma once

#include <string>
#include <string_view>

namespace tavro_optimizer_platform {

// A reward in fixed notation with six decimals: "0.500000", "-1.000000", "NaN", "inf", "-inf".
std::string reward_text(double reward);

// The first `max_chars` Unicode scalar values of `text` (a byte that starts no valid sequence
// counts as one).
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace tavro_optimizer_platform
