/*
 * Converts job kinds, statuses and retry policies to and from text through the shared record
 * helpers, and builds new jobs.
 */
#include "tavro_optimizer_platform/run_state/jobs.hpp"

#include <utility>

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform::jobs {

std::string_view as_str(OptimizerJobKind kind) { return record::enum_name(kind); }

std::string_view as_str(OptimizerJobStatus status) { return record::enum_name(status); }

std::optional<OptimizerJobKind> parse_optimizer_job_kind(std::string_view text) {
  return record::enum_from_name<OptimizerJobKind>(text);
}

std::optional<OptimizerJobStatus> parse_optimizer_job_status(std::string_view text) {
  // The one-l spelling is accepted as an alias and has to be caught before the general name
  // lookup.
  if (text == "canceled") return OptimizerJobStatus::Cancelled;
  return record::enum_from_name<OptimizerJobStatus>(text);
}

std::string retry_policy_text(const RetryPolicy& policy) {
  return record::canonical_text(policy);
}

// Reads JSON text back into a policy; a failure to do so comes back in the Result.
Result<RetryPolicy> read_retry_policy(std::string_view text) {
  return record::from_json_text<RetryPolicy>(text);
}

OptimizerJob OptimizerJob::make(std::string job_id, std::string run_id, OptimizerJobKind kind) {
  // Only the id, run and kind are set; the remaining fields keep their defaults.
  OptimizerJob job;
  job.job_id = std::move(job_id);
  job.run_id = std::move(run_id);
  job.kind = kind;
  return job;
}

}  // namespace tavro_optimizer_platform::jobs
