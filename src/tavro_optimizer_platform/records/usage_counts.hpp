// How a provider's usage object reads as token counts. The cost normaliser, the usage ledger
// and the token budget all read counts here, so that one answer gives them one figure whatever
// the provider's naming and number form. Pure; never fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {

// The whole of `text` as a decimal or exponent number (a cost given as text, say); none when
// any of it is not.
std::optional<double> usage_decimal(std::string_view text);

// A non-negative integer; a finite, non-negative float truncated toward zero; or a string of
// either ("+" allowed before the digits). Anything else (null, a negative number, a bool, text
// that is no number) does not read.
std::optional<std::uint64_t> usage_count(const Json& value);

// The count of the first key, in order, whose value reads; none when no key's does or `usage`
// is not an object.
std::optional<std::uint64_t> first_usage_count(const Json& usage,
                                               std::span<const std::string_view> keys);
// The same, 0 when none reads.
std::uint64_t usage_u64_from_any(const Json& usage, std::initializer_list<std::string_view> keys);

}  // namespace tavro_optimizer_platform
