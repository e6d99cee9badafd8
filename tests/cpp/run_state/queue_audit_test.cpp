/*
 * Pins the identifiers and serialized form of the lease and operation records kept for run
 * requests. Each identifier is a prefix, an underscore and 16 hex digits of a SHA-256 over the
 * prefix and a few chosen parts, separated by NUL bytes. The tests fix literal digests and then
 * vary the other inputs, which must leave the identifier alone. Changing the hashed parts or their
 * order would give the same lease or step a new identifier.
 */
#include "tavro_optimizer_platform/run_state/queue_audit.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

// Leaves lease_expires_at and metadata unset, so the serialized record shows their defaults, null
// and {}.
resources::ResourceLeaseRecordInput lease_input() {
  resources::ResourceLeaseRecordInput in;
  in.lease_id = "lease-1";
  in.resource_kind = "container_url";
  in.resource_id = "http://127.0.0.1:8000";
  in.run_id = "run-1";
  in.subject_id = "req-1";
  in.status = "active";
  return in;
}

TEST(ResourceLeaseRecord, IdFollowsLeaseKindAndResourceOnly) {
  auto record = resources::ResourceLeaseRecord::run_request(lease_input());
  // python3: sha256(b"reslease\0lease-1\0container_url\0http://127.0.0.1:8000")
  EXPECT_EQ(record.resource_lease_id, "reslease_70d88bc058ecf0ba");
  EXPECT_EQ(record.serialize(), parse(R"({
    "schema_version": "resource_lease_record.v1", "resource_lease_id": "reslease_70d88bc058ecf0ba",
    "lease_id": "lease-1", "resource_kind": "container_url",
    "resource_id": "http://127.0.0.1:8000", "subject_type": "run_request",
    "subject_id": "req-1", "run_id": "run-1", "status": "active", "lease_expires_at": null,
    "metadata": {}})"));

  // Run, status, metadata and expiry differ at once, yet the identifier must hold, so a lease
  // keeps its identifier as its status changes.
  auto other = lease_input();
  other.run_id = "run-2";
  other.status = "released";
  other.metadata["worker_id"] = "w1";
  other.lease_expires_at = "2030-01-01 00:00:00";
  EXPECT_EQ(resources::ResourceLeaseRecord::run_request(other).resource_lease_id,
            record.resource_lease_id);
  // The other changes stay in place, so lease_id alone accounts for the new identifier.
  other.lease_id = "lease-2";
  EXPECT_NE(resources::ResourceLeaseRecord::run_request(other).resource_lease_id,
            record.resource_lease_id);
}

TEST(OperationRecord, OneIdPerStepTypeAndRequest) {
  using operations::OperationRecord;
  auto heartbeat = OperationRecord::run_request("heartbeat_run_request", "run-1", "req-1",
                                                "completed", std::nullopt, {});
  // printf 'operation\0heartbeat_run_request\0req-1' | sha256sum
  EXPECT_EQ(heartbeat.operation_id, "operation_349fe7d1660f4dc3");
  EXPECT_EQ(heartbeat.serialize(), parse(R"({
    "schema_version": "operation_record.v1", "operation_id": "operation_349fe7d1660f4dc3",
    "operation_type": "heartbeat_run_request", "subject_type": "run_request",
    "subject_id": "req-1", "run_id": "run-1", "idempotency_key": null, "status": "completed",
    "attempt": 1, "metadata": {}})"));

  // Everything but the step type and the request differs here. The attempt stays at 1, since a
  // repeated call keeps no count.
  auto again = OperationRecord::run_request("heartbeat_run_request", "run-9", "req-1", "other",
                                            "key", JsonObject{{"n", 2}});
  EXPECT_EQ(again.operation_id, heartbeat.operation_id);
  EXPECT_EQ(again.attempt, 1u);
  EXPECT_NE(OperationRecord::run_request("claim_run_request", "run-1", "req-1", "completed",
                                         std::nullopt, {})
                .operation_id,
            heartbeat.operation_id);
  EXPECT_NE(OperationRecord::run_request("heartbeat_run_request", "run-1", "req-2", "completed",
                                         std::nullopt, {})
                .operation_id,
            heartbeat.operation_id);
}

TEST(OperationStableId, NoPartsDiffersFromOneEmptyPart) {
  // With a NUL before each part, {} hashes the bare prefix while {""} hashes the prefix and one
  // NUL byte. The separator also keeps parts such as "ab","c" and "a","bc" apart.
  EXPECT_EQ(operations::stable_id("operation", {}), "operation_9bf5a24e4aa77998");
  EXPECT_EQ(operations::stable_id("operation", {""}), "operation_357bb7cbc983fa91");
}

}  // namespace
}  // namespace tavro_optimizer_platform
