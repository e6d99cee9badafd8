/*
 * Adds up an estimate of the bytes under a JSON value, taking nodes off a pending list one at a
 * time until none is left.
 */
#include "tavro_optimizer_platform/base/json_memory.hpp"

#include <string>
#include <vector>

namespace tavro_optimizer_platform {

std::size_t json_memory_bytes(const Json& value) {
  constexpr std::size_t kShortString = 15;  // held inside the string object
  constexpr std::size_t kMapNode = 32 + sizeof(std::string);
  const auto text_bytes = [&](const std::string& text) {
    // A capacity of 20 counts as 21 bytes, with the terminator; 15 or less adds nothing.
    return text.capacity() > kShortString ? text.capacity() + 1 : 0;
  };
  std::size_t bytes = 0;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json& at = *pending.back();
    pending.pop_back();
    bytes += sizeof(Json);
    if (at.is_object()) {
      bytes += sizeof(Json::object_t);
      for (const auto& [key, member] : at.items()) {
        // The member's own Json is left out here, because it is counted when it comes off the
        // list.
        bytes += kMapNode + text_bytes(key);
        pending.push_back(&member);
      }
    } else if (at.is_array()) {
      bytes += sizeof(Json::array_t);
      for (const Json& element : at) pending.push_back(&element);
    } else if (at.is_string()) {
      bytes += sizeof(std::string) + text_bytes(at.get_ref<const std::string&>());
    }
  }
  return bytes;
}

}  // namespace tavro_optimizer_platform
