// The body of the storage compaction requests of the service: the dry-run flag, the profile
// name and an optional filter of public run statuses. Depends on the record codec only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::storage {

struct StorageMaintenanceRequest {
  bool dry_run = true;
  std::string profile = "compact";
  std::optional<std::vector<std::string>> status;

  // An empty body is every default. Otherwise one JSON object (or an array read by position)
  // with optional white space around it; a repeated key, a null flag or profile, and anything
  // after the value are `Json` errors. Unknown keys are ignored.
  static Result<StorageMaintenanceRequest> parse_body(std::string_view body);

  bool operator==(const StorageMaintenanceRequest&) const = default;

  TAVRO_RECORD(StorageMaintenanceRequest, dry_run, profile, status)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Ignore,
                                                  .positional = true};
};

}  // namespace tavro_optimizer_platform::storage
