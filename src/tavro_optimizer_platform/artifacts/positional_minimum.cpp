/*
 * Builds the invalid-length error for a JSON array that gives a record too few values, either from
 * a bare count or from the source text, which is parsed a second time to place the error at the
 * closing bracket.
 */
#include "tavro_optimizer_platform/artifacts/positional_minimum.hpp"

#include <fmt/format.h>

namespace tavro_optimizer_platform::artifacts::detail {

namespace {

std::string expecting(std::string_view record_name, std::size_t field_count) {
  // The number named is the record's full field count, not the smaller minimum that an array has
  // to reach.
  return fmt::format("struct {} with {} elements", record_name, field_count);
}

}  // namespace

OptimizerError short_array_error(std::size_t given, std::string_view record_name,
                                 std::size_t field_count) {
  return OptimizerError::json(
      JsonError(record::invalid_length(given, expecting(record_name, field_count))));
}

std::optional<OptimizerError> short_array_in_text(std::string_view text, std::size_t minimum,
                                                  std::string_view record_name,
                                                  std::size_t field_count) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Text that does not open with "[" returns before the second parse, so keyed records do not pay
  // for it.
  if (first == std::string_view::npos || text[first] != '[') return std::nullopt;
  auto value = parse_json(text);
  if (!value || !value->is_array() || value->size() >= minimum) return std::nullopt;
  // The reader has accepted the text, so it ends with the array's "]".
  const std::size_t close = text.find_last_not_of(" \t\r\n");
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < close; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return OptimizerError::json(
      JsonError(record::invalid_length(value->size(), expecting(record_name, field_count)), line,
                static_cast<std::uint32_t>(close - line_start + 1)));
}

}  // namespace tavro_optimizer_platform::artifacts::detail
