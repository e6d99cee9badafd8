// The declaration-order writer: compact JSON text with each record's keys in the order its
// declaration lists them (nested records too), for texts whose layout is fixed by the order
// of fields rather than by sorted keys. Free-form JSON values and maps inside keep the
// canonical sorted order; paths are written as their text.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <type_traits>
#include <vector>

#include "tavro_optimizer_platform/codec/declare.hpp"

namespace tavro_optimizer_platform::record {

template <typename T>
void write_ordered(const T& value, std::string& out) {
  if constexpr (Record<T>) {
    detail::write_ordered_record(T::record_info(), &value, out);
  } else if constexpr (detail::kIsOptional<T>) {
    if (value) write_ordered(*value, out);
    else out.append("null");
  } else if constexpr (detail::kIsSequence<T>) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out.push_back(',');
      write_ordered(value[i], out);
    }
    out.push_back(']');
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonObject>) {
    // Written as they stand: their codec's tree would be a copy of them.
    write_canonical(value, out);
  } else if constexpr (std::is_same_v<T, JsonObjectText>) {
    out.append(*value.text());
  } else {
    write_canonical(Codec<T>::write(value), out);
  }
}

template <typename T>
std::string to_ordered_text(const T& value) {
  std::string out;
  write_ordered(value, out);
  return out;
}

// The declaration-order text of a record appended to `out`, with the fields `texts` names
// written from those texts instead of from the record (free-form values, whose ordered text is
// their canonical text): byte for byte `to_ordered_text` of the record holding those values.
template <Record R>
void write_ordered_with(const R& value, std::span<const detail::MemberText> texts,
                        std::string& out) {
  detail::write_ordered_record_with(R::record_info(), &value, texts, out);
}

// Compact JSON text, as the writers produce it, in the layout of `write_pretty`: two spaces per
// level, ": " after keys, empty arrays and objects as "[]" and "{}"; no final line feed. Member
// order stays as it is.
std::string pretty_from_compact(std::string_view compact);

// The declaration-order text in the pretty layout.
template <typename T>
std::string to_ordered_pretty_text(const T& value) {
  return pretty_from_compact(to_ordered_text(value));
}

}  // namespace tavro_optimizer_platform::record
