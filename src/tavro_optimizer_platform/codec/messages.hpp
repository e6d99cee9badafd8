// The texts of reading errors, shared by every codec so that one fault reads the same from
// JSON text, a parsed value and TOML.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/codec/sources.hpp"

namespace tavro_optimizer_platform::record {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);

// Fails with the invalid-type message for whatever value is current, consuming it.
DecodeError invalid_type_here(Source& source, std::string_view expected);
// Takes the current value when it is a scalar; arrays and objects fail as invalid types.
Decoded<Json> take_scalar(Source& source, std::string_view expected);

}  // namespace tavro_optimizer_platform::record
