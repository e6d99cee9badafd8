// The cache section of the run configuration: how a run uses its request/response cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// How a run uses its request cache. The spellings are matched exactly (no trimming or case
// folding), unlike the normalised text settings of the configuration.
enum class CacheConfigMode { Off, Readwrite, Readonly };

constexpr auto enum_table(CacheConfigMode) {
  using M = CacheConfigMode;
  return record::EnumTable<M, 3>{
      "CacheConfigMode",
      {{{M::Off, "off"}, {M::Readwrite, "readwrite"}, {M::Readonly, "readonly"}}}};
}

// "off", "readwrite" or "readonly".
constexpr std::string_view cache_mode_text(CacheConfigMode mode) { return record::enum_name(mode); }

struct CacheConfig {
  CacheConfigMode mode = CacheConfigMode::Readwrite;
  // Absent: "request_cache.sqlite" in the run directory (chosen by the run context).
  std::optional<std::filesystem::path> path;
  // Absent: "gepa:" and the run id (chosen by the run context). An empty text is present.
  std::optional<std::string> namespace_;

  bool operator==(const CacheConfig&) const = default;

  TAVRO_RECORD(CacheConfig, mode, path, TAVRO_FIELD(namespace_).key("namespace"))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// Readers of the section's stored JSON form, errors as `OptimizerError::Json`.
Result<CacheConfig> cache_config_from_json(const Json& value);
Result<CacheConfig> cache_config_from_json_text(std::string_view text);
// The JSON object with all three keys; absent values are null.
Json cache_config_to_json(const CacheConfig& config);

}  // namespace tavro_optimizer_platform
