// TOML front of the record codec: a TOML node read by the same field tables as JSON.
// Kept apart from record.hpp so that only the units that read TOML include its header.
#pragma once

#include <memory>

#include <toml++/toml.h>

#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::record {

// A source over `node`, which must outlive it. Table members are visited in document order;
// errors carry the span of the value (or key) at fault and the key path.
std::unique_ptr<Source> toml_source(const toml::node& node);

// An error positioned on a TOML source region (no position when the region has none).
DecodeError toml_error_at(std::string message, const toml::source_region& region);

template <typename T>
Decoded<T> decode_toml(const toml::node& node) {
  auto source = toml_source(node);
  return read<T>(*source);
}

}  // namespace tavro_optimizer_platform::record
