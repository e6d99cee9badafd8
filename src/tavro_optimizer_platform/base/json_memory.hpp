// What a parsed JSON value holds in memory, for state that is kept bounded by its bytes.
#pragma once

#include <cstddef>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {

// The memory `value`'s tree holds, estimated: a node per value, a map node per member, the
// containers and the heap storage of long strings. Walked with a stack of its own, so no depth
// is too deep.
std::size_t json_memory_bytes(const Json& value);

}  // namespace tavro_optimizer_platform
