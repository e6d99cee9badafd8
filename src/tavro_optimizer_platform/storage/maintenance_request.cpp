/*
 * Reads a compaction request body through the record codec, after handling empty text, which is
 * not valid JSON.
 */
#include "tavro_optimizer_platform/storage/maintenance_request.hpp"

namespace tavro_optimizer_platform::storage {

Result<StorageMaintenanceRequest> StorageMaintenanceRequest::parse_body(std::string_view body) {
  if (body.empty()) return StorageMaintenanceRequest{};
  return record::from_json_text<StorageMaintenanceRequest>(body);
}

}  // namespace tavro_optimizer_platform::storage
