/*
 * Checks a correlation envelope and writes it out as a JSON value or as compact text. Validation
 * runs its checks in a fixed order and stops at the first that fails, so the caller gets one
 * configuration error naming one field. The writers do not validate, so a caller that needs a
 * checked envelope has to call `validate` itself.
 */
#include "tavro_optimizer_platform/records/correlation.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

// The message adds the "correlation." prefix here, so callers pass the path below it;
// `require_digest` takes the full path instead.
Result<void> require_not_blank(std::string_view value, std::string_view name) {
  if (!is_blank(value)) return {};
  return fail(
      OptimizerError::config(fmt::format("correlation.{} must be a non-empty string", name)));
}

Result<void> require_digest(std::string_view value, std::string_view name) {
  if (is_sha256_digest(value)) return {};
  return fail(OptimizerError::config(
      fmt::format("{} must be a sha256:<64 hex> digest, got {}", name, quoted_value(value))));
}

}  // namespace

std::string default_schema_version() { return std::string(kCorrelationSchemaVersion); }

bool is_sha256_digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return false;
  // The whole text must be 7 + 64 = 71 characters, so a bare 64-digit hash or a digest with a
  // trailing newline is refused.
  if (text.size() != kPrefix.size() + 64) return false;
  for (char c : text.substr(kPrefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Json CorrelationEnvelope::to_json() const { return record::to_json(*this); }

std::string CorrelationEnvelope::to_compact_text() const { return record::to_ordered_text(*this); }

Result<void> CorrelationEnvelope::validate() const {
  if (schema_version != kCorrelationSchemaVersion)
    return fail(OptimizerError::config(
        fmt::format("correlation.schema_version must be tavro.correlation.v1, got {}",
                    quoted_value(schema_version))));
  TAVRO_TRY_VOID(require_not_blank(experiment_id, "experiment_id"));
  TAVRO_TRY_VOID(require_not_blank(arm_id, "arm_id"));
  TAVRO_TRY_VOID(require_not_blank(block_id, "block_id"));
  TAVRO_TRY_VOID(require_not_blank(trial_id, "trial_id"));
  TAVRO_TRY_VOID(require_not_blank(subject.subject_kind, "subject.subject_kind"));
  TAVRO_TRY_VOID(require_not_blank(subject.subject_id, "subject.subject_id"));
  TAVRO_TRY_VOID(require_digest(plan_digest, "correlation.plan_digest"));
  TAVRO_TRY_VOID(
      require_digest(subject.subject_content_digest, "correlation.subject.subject_content_digest"));
  // `replicate`, `candidate_id` and `subject.parent_subject_id` are not checked, so a blank
  // optional id passes.
  return {};
}

TAVRO_RECORD_TABLE(SubjectRef)
TAVRO_RECORD_TABLE(CorrelationEnvelope)

}  // namespace tavro_optimizer_platform
