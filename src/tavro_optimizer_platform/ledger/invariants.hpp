// Invariant reports: the outcome of one consistency check over a workspace database, with a
// violation for every rule that does not hold.
//
// Plain values and pure functions; any of it may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::invariants {

inline constexpr std::string_view kInvariantViolationSchema = "invariant_violation.v1";
inline constexpr std::string_view kInvariantReportSchema = "invariant_report.v1";

// The record id scheme of the foundations, under the name this module is known by.
using tavro_optimizer_platform::stable_id;

struct InvariantViolationInput {
  std::string_view run_id;
  std::string_view invariant_id;
  std::string_view severity;  // "error" makes the report fail
  std::string_view subject_type;
  std::string_view subject_id;
  std::string message;
  std::optional<std::string> repair_hint;
  Json details;
};

struct InvariantViolation {
  std::string schema_version;
  std::string violation_id;
  std::string run_id;
  std::string invariant_id;
  std::string severity;
  std::string subject_type;
  std::string subject_id;
  std::string message;
  std::optional<std::string> repair_hint;
  Json details;

  // The id is "invvio_" over (run id, invariant id, subject type, subject id): the same rule
  // failing for the same subject later keeps its id.
  static InvariantViolation make(InvariantViolationInput input);
  // The violation of a failed count rule ("rollouts" count 3 must equal "sensor_frames" count
  // 4). The caller has decided that the rule failed; nothing is compared here.
  static InvariantViolation count_mismatch(std::string_view run_id, std::string_view invariant_id,
                                           std::string_view severity,
                                           std::string_view source_table,
                                           std::string_view derived_table,
                                           std::string_view comparator,
                                           std::uint64_t source_count,
                                           std::uint64_t derived_count);

  static Result<InvariantViolation> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const InvariantViolation&) const = default;

  TAVRO_RECORD(InvariantViolation, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(violation_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(invariant_id).required(), TAVRO_FIELD(severity).required(),
               TAVRO_FIELD(subject_type).required(), TAVRO_FIELD(subject_id).required(),
               TAVRO_FIELD(message).required(), repair_hint, details)
};

struct InvariantReport {
  std::string schema_version;
  std::string report_id;
  std::string run_id;
  std::string status;  // "pass", "warn" or "fail"
  std::string checked_at;
  std::uint64_t violation_count = 0;
  Json summary;
  std::vector<InvariantViolation> violations;

  // "pass" without violations; "fail" when one has the severity exactly "error"; else "warn".
  // The id is "invreport_" over (run id, "workspace_invariants"), so a newer check of a run
  // replaces the stored one.
  static InvariantReport make(std::string_view run_id, std::string_view checked_at,
                              std::vector<InvariantViolation> violations, Json summary);

  static Result<InvariantReport> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const InvariantReport&) const = default;

  TAVRO_RECORD(InvariantReport, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(report_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(status).required(), TAVRO_FIELD(checked_at).required(),
               TAVRO_FIELD(violation_count).required(), summary, violations)
};

}  // namespace tavro_optimizer_platform::invariants
