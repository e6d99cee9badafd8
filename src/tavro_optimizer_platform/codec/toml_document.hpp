// TOML text in, records out, with every error rendered the one way users see it:
//
//   TOML parse error at line 3, column 8
//     |
//   3 | mode = "bogus"
//     |        ^^^^^^^
//   unknown variant `bogus`, expected one of `a`, `b`
//
// or, for an error without a position, the message and "in `key.path`". Syntax errors keep the
// TOML library's wording, except a repeated key or table, which reads
// "duplicate key `{key}` in table `{table}`" (or "in document root").
#pragma once

#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/codec/record_toml.hpp"

namespace tavro_optimizer_platform {

// Parses one TOML document; a syntax error is `OptimizerError::TomlDecode`.
Result<toml::table> parse_toml_document(std::string_view text);

// The rendered text of a reading error at a position of `text`.
std::string render_toml_error(std::string_view text, const record::DecodeError& error);

// `OptimizerError::TomlDecode` holding the rendered text.
OptimizerError toml_decode_error(std::string_view text, const record::DecodeError& error);

// Parses `text` and reads a value of any codec type from the whole document.
template <typename T>
Result<T> decode_toml_text(std::string_view text) {
  auto table = parse_toml_document(text);
  if (!table) return fail(std::move(table.error()));
  auto value = record::decode_toml<T>(*table);
  if (!value) return fail(toml_decode_error(text, value.error()));
  return std::move(*value);
}

}  // namespace tavro_optimizer_platform
