/*
 * Fills in the audit records for queue steps on run requests and turns them into JSON. Each
 * factory sets the schema name and the "run_request" subject type, derives the record id from the
 * identifying inputs with stable_id, and takes over the remaining values as given, without
 * checking them.
 */
#include "tavro_optimizer_platform/run_state/queue_audit.hpp"

namespace tavro_optimizer_platform {

namespace resources {

ResourceLeaseRecord ResourceLeaseRecord::run_request(ResourceLeaseRecordInput input) {
  ResourceLeaseRecord out;
  out.schema_version = std::string(kResourceLeaseSchema);
  // The id has to be computed before the moves below, which leave the input's strings in an
  // unspecified state.
  out.resource_lease_id =
      stable_id("reslease", {input.lease_id, input.resource_kind, input.resource_id});
  out.lease_id = std::move(input.lease_id);
  out.resource_kind = std::move(input.resource_kind);
  out.resource_id = std::move(input.resource_id);
  out.subject_type = "run_request";
  out.subject_id = std::move(input.subject_id);
  out.run_id = std::move(input.run_id);
  out.status = std::move(input.status);
  out.lease_expires_at = std::move(input.lease_expires_at);
  out.metadata = std::move(input.metadata);
  return out;
}

Json ResourceLeaseRecord::serialize() const { return record::to_json(*this); }

}  // namespace resources

namespace operations {

OperationRecord OperationRecord::run_request(std::string_view operation_type,
                                             std::string_view run_id, std::string_view request_id,
                                             std::string_view status,
                                             std::optional<std::string> idempotency_key,
                                             JsonObject metadata) {
  OperationRecord out;
  out.schema_version = std::string(kOperationSchema);
  // The run id, status and idempotency key are not part of the id, so a repeated step with another
  // status keeps the same id. The attempt stays 1 on a repeat as well.
  out.operation_id = stable_id("operation", {operation_type, request_id});
  out.operation_type = std::string(operation_type);
  out.subject_type = "run_request";
  out.subject_id = std::string(request_id);
  out.run_id = std::string(run_id);
  out.idempotency_key = std::move(idempotency_key);
  out.status = std::string(status);
  out.attempt = 1;
  out.metadata = std::move(metadata);
  return out;
}

Json OperationRecord::serialize() const { return record::to_json(*this); }

}  // namespace operations

}  // namespace tavro_optimizer_platform
