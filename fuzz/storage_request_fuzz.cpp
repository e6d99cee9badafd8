// The body reader of the storage compaction requests: any bytes are read or refused without a
// fault, and an accepted request written back as JSON reads as the same request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/storage/maintenance_request.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = tp::storage::StorageMaintenanceRequest::parse_body(body);
  if (!parsed) return 0;
  const std::string text = tp::write_canonical(tp::record::to_json(*parsed));
  auto again = tp::storage::StorageMaintenanceRequest::parse_body(text);
  check(again.has_value(), "a written request reads back", text);
  check(*again == *parsed, "a written request reads as itself", text);
  return 0;
}
