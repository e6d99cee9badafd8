// The record codec: one declarative way to state a record's JSON fields (declare.hpp), with
// generic reading (keyed and positional forms, from JSON text, a parsed JSON value or a TOML
// table, record_toml.hpp) and writing (sorted JSON values, declaration-order text). This header
// gathers the parts and adds the entry points.
//
//   sources.hpp         what is read from, and reading errors
//   messages.hpp        the texts of reading errors
//   codecs.hpp          codecs of field types, enumerations
//   declare.hpp         TAVRO_RECORD, TAVRO_FIELD, options, the field table
//   ordered_writer.hpp  declaration-order text
//   object_writer.hpp   the canonical text of an undeclared object, member by member
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/codecs.hpp"
#include "tavro_optimizer_platform/codec/declare.hpp"
#include "tavro_optimizer_platform/codec/messages.hpp"
#include "tavro_optimizer_platform/codec/object_writer.hpp"
#include "tavro_optimizer_platform/codec/ordered_writer.hpp"
#include "tavro_optimizer_platform/codec/sources.hpp"

namespace tavro_optimizer_platform::record {

// Reads a value of any codec type from a source positioned on it.
template <typename T>
Decoded<T> read(Source& source) {
  T value{};
  TAVRO_TRY_VOID(Codec<T>::read(source, value));
  return value;
}

template <typename T>
Decoded<T> decode_json_text(std::string_view text) {
  auto source = json_text_source(text);
  T value = TAVRO_TRY(read<T>(*source));
  TAVRO_TRY_VOID(finish_json_text(*source));
  return value;
}

template <typename T>
Decoded<T> decode_json(const Json& json) {
  auto source = json_value_source(json);
  return read<T>(*source);
}

// The same from a value given away: strings and free-form members are moved out of it, not
// copied (see `json_value_source_taking`).
template <typename T>
Decoded<T> decode_json_taking(Json&& json) {
  auto source = json_value_source_taking(json);
  return read<T>(*source);
}

// The same, with reader errors as `OptimizerError::Json`.
template <typename T>
Result<T> from_json_text(std::string_view text) {
  auto v = decode_json_text<T>(text);
  if (!v) return fail(OptimizerError::json(v.error().to_json_error()));
  return std::move(*v);
}

template <typename T>
Result<T> from_json(const Json& json) {
  auto v = decode_json<T>(json);
  if (!v) return fail(OptimizerError::json(v.error().to_json_error()));
  return std::move(*v);
}

// Any codec value as a JSON value.
template <typename T>
Json write(const T& value) {
  return Codec<T>::write(value);
}

}  // namespace tavro_optimizer_platform::record
