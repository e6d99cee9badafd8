// Readers for records whose positional form needs more values than their keyed form: keys that
// may be left out of an object are still required in an array up to `minimum` values.
#pragma once

#include <cstddef>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::artifacts::detail {

// The invalid-length error of an array of `given` values, expected "struct <Name> with N
// elements"; for text, positioned at the array's closing bracket.
OptimizerError short_array_error(std::size_t given, std::string_view record_name,
                                 std::size_t field_count);
// None when `text` is not a JSON array holding fewer than `minimum` values; else the error.
std::optional<OptimizerError> short_array_in_text(std::string_view text, std::size_t minimum,
                                                  std::string_view record_name,
                                                  std::size_t field_count);

template <typename T>
Result<T> read_json_with_minimum(const Json& value, std::size_t minimum) {
  if (value.is_array() && value.size() < minimum)
    return fail(short_array_error(value.size(), T::kRecordName, record::field_count<T>()));
  return record::from_json<T>(value);
}

template <typename T>
Result<T> read_text_with_minimum(std::string_view text, std::size_t minimum) {
  auto value = record::from_json_text<T>(text);
  if (!value) return value;
  if (auto short_array = short_array_in_text(text, minimum, T::kRecordName, record::field_count<T>()))
    return fail(std::move(*short_array));
  return value;
}

}  // namespace tavro_optimizer_platform::artifacts::detail
