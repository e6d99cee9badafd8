/*
 * Reads and writes the cache section as JSON, driven by the field list that CacheConfig declares.
 */
#include "tavro_optimizer_platform/config/cache_config.hpp"

namespace tavro_optimizer_platform {

Result<CacheConfig> cache_config_from_json(const Json& value) {
  // A misspelt key fails here, since kRecordOptions rejects unknown keys.
  return record::from_json<CacheConfig>(value);
}

Result<CacheConfig> cache_config_from_json_text(std::string_view text) {
  return record::from_json_text<CacheConfig>(text);
}

Json cache_config_to_json(const CacheConfig& config) { return record::to_json(config); }

}  // namespace tavro_optimizer_platform
