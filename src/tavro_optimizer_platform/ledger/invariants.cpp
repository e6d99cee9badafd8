/*
 * Builds the records that describe a workspace invariant check: single violations, and a report
 * that gathers them under one status. A count mismatch is phrased as a general violation and
 * passed through the same make function as the rest. Ids depend on what was checked, not on when
 * or with what outcome, so repeating a check gives the same ids. Nothing here compares counts or
 * looks for violations; callers bring the findings.
 */
#include "tavro_optimizer_platform/ledger/invariants.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavro_optimizer_platform::invariants {

InvariantViolation InvariantViolation::make(InvariantViolationInput input) {
  InvariantViolation out;
  out.schema_version = std::string(kInvariantViolationSchema);
  // Severity, message and details are not part of the id, so a finding whose counts have changed
  // since the last check keeps its id.
  out.violation_id = stable_id("invvio", {input.run_id, input.invariant_id, input.subject_type,
                                          input.subject_id});
  out.run_id = std::string(input.run_id);
  out.invariant_id = std::string(input.invariant_id);
  out.severity = std::string(input.severity);
  out.subject_type = std::string(input.subject_type);
  out.subject_id = std::string(input.subject_id);
  out.message = std::move(input.message);
  out.repair_hint = std::move(input.repair_hint);
  out.details = std::move(input.details);
  return out;
}

// Both counts have the same type, so swapping them compiles silently: source comes first in the
// parameters but last in the message. The comparator must read well after "must": with "equal", a
// derived table b of 3 and a source table a of 5 give "b count 3 must equal a count 5".
InvariantViolation InvariantViolation::count_mismatch(
    std::string_view run_id, std::string_view invariant_id, std::string_view severity,
    std::string_view source_table, std::string_view derived_table, std::string_view comparator,
    std::uint64_t source_count, std::uint64_t derived_count) {
  InvariantViolationInput input;
  input.run_id = run_id;
  input.invariant_id = invariant_id;
  input.severity = severity;
  input.subject_type = "projection";
  // The invariant stands in as its own subject, so a run has one violation id for each count
  // invariant.
  input.subject_id = invariant_id;
  input.message = fmt::format("workspace invariant {} failed: {} count {} must {} {} count {}",
                              invariant_id, derived_table, derived_count, comparator,
                              source_table, source_count);
  input.repair_hint = "rerun projection repair or rebuild the run workspace from events/cache";
  input.details = Json{{"source_table", source_table},
                       {"source_count", source_count},
                       {"derived_table", derived_table},
                       {"derived_count", derived_count},
                       {"comparator", comparator}};
  return make(std::move(input));
}

Result<InvariantViolation> InvariantViolation::deserialize(std::string_view text) {
  return record::from_json_text<InvariantViolation>(text);
}

Json InvariantViolation::serialize() const { return record::to_json(*this); }

InvariantReport InvariantReport::make(std::string_view run_id, std::string_view checked_at,
                                      std::vector<InvariantViolation> violations, Json summary) {
  InvariantReport out;
  out.schema_version = std::string(kInvariantReportSchema);
  // Only the run id varies here, so all reports of one run share an id, whatever their time or
  // status.
  out.report_id = stable_id("invreport", {run_id, "workspace_invariants"});
  out.run_id = std::string(run_id);
  if (violations.empty()) {
    out.status = "pass";
  } else {
    // One "error" among many warnings is enough for "fail". Any other severity, including an
    // unknown word, gives "warn".
    const bool any_error = std::any_of(violations.begin(), violations.end(),
                                       [](const auto& v) { return v.severity == "error"; });
    out.status = any_error ? "fail" : "warn";
  }
  out.checked_at = std::string(checked_at);
  // Must be read before the violations are moved into the report below.
  out.violation_count = violations.size();
  out.summary = std::move(summary);
  out.violations = std::move(violations);
  return out;
}

Result<InvariantReport> InvariantReport::deserialize(std::string_view text) {
  return record::from_json_text<InvariantReport>(text);
}

Json InvariantReport::serialize() const { return record::to_json(*this); }

}  // namespace tavro_optimizer_platform::invariants
