// Audit records of the run-request queue: a resource held under a lease, and one queue step
// applied to a run request. Both are written once per step and never read back.
//
// Plain values and pure functions; any of it may run on any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

namespace resources {

inline constexpr std::string_view kResourceLeaseSchema = "resource_lease_record.v1";

struct ResourceLeaseRecordInput {
  std::string lease_id;
  std::string resource_kind;  // "container_url" or "cache_namespace"
  std::string resource_id;
  std::string run_id;
  std::string subject_id;  // the run request
  std::string status;
  std::optional<std::string> lease_expires_at;
  JsonObject metadata;
};

struct ResourceLeaseRecord {
  std::string schema_version;
  std::string resource_lease_id;
  std::string lease_id;
  std::string resource_kind;
  std::string resource_id;
  std::string subject_type;
  std::string subject_id;
  std::string run_id;
  std::string status;
  std::optional<std::string> lease_expires_at;
  JsonObject metadata;

  // The id is "reslease_" over (lease id, resource kind, resource id): the same resource under
  // the same lease always replaces its row, a new lease gives a new one.
  static ResourceLeaseRecord run_request(ResourceLeaseRecordInput input);
  Json serialize() const;

  bool operator==(const ResourceLeaseRecord&) const = default;

  TAVRO_RECORD(ResourceLeaseRecord, schema_version, resource_lease_id, lease_id, resource_kind,
               resource_id, subject_type, subject_id, run_id, status, lease_expires_at, metadata)
};

}  // namespace resources

namespace operations {

inline constexpr std::string_view kOperationSchema = "operation_record.v1";

// The record id scheme of the foundations, under the name this module is known by.
using tavro_optimizer_platform::stable_id;

struct OperationRecord {
  std::string schema_version;
  std::string operation_id;
  std::string operation_type;  // "submit_run_request", "claim_run_request", ...
  std::string subject_type;
  std::string subject_id;
  std::string run_id;
  std::optional<std::string> idempotency_key;
  std::string status;
  std::uint64_t attempt = 1;
  JsonObject metadata;

  // The id is "operation_" over (operation type, request id): one row per step type and
  // request, replaced when the step repeats.
  static OperationRecord run_request(std::string_view operation_type, std::string_view run_id,
                                     std::string_view request_id, std::string_view status,
                                     std::optional<std::string> idempotency_key,
                                     JsonObject metadata);
  Json serialize() const;

  bool operator==(const OperationRecord&) const = default;

  TAVRO_RECORD(OperationRecord, schema_version, operation_id, operation_type, subject_type,
               subject_id, run_id, idempotency_key, status, attempt, metadata)
};

}  // namespace operations

}  // namespace tavro_optimizer_platform
