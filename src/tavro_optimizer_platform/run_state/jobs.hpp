// Optimizer jobs: one queued side effect of a run (a rollout, a proposer call, ...) that a worker
// leases, performs and finishes, with its kind, status and retry policy.
//
// The record has no behaviour beyond construction: every change of status, lease or attempt
// count is made by the workspace store's job queue, which also stamps every time field with the
// database's own clock. Plain values; any of it may be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"

namespace tavro_optimizer_platform::jobs {

enum class OptimizerJobKind { Rollout, Annotation, Verification, Subagent, Proposer, Checkpoint };

enum class OptimizerJobStatus {
  Pending,
  Leased,
  Running,
  Annotating,
  Verifying,
  Completed,
  Failed,
  Cancelled,
  Expired,
  RetryScheduled,
};

constexpr auto enum_table(OptimizerJobKind) {
  using K = OptimizerJobKind;
  return record::EnumTable<K, 6>{"OptimizerJobKind",
                                 {{{K::Rollout, "rollout"},
                                   {K::Annotation, "annotation"},
                                   {K::Verification, "verification"},
                                   {K::Subagent, "subagent"},
                                   {K::Proposer, "proposer"},
                                   {K::Checkpoint, "checkpoint"}}}};
}

constexpr auto enum_table(OptimizerJobStatus) {
  using S = OptimizerJobStatus;
  return record::EnumTable<S, 10>{"OptimizerJobStatus",
                                  {{{S::Pending, "pending"},
                                    {S::Leased, "leased"},
                                    {S::Running, "running"},
                                    {S::Annotating, "annotating"},
                                    {S::Verifying, "verifying"},
                                    {S::Completed, "completed"},
                                    {S::Failed, "failed"},
                                    {S::Cancelled, "cancelled"},
                                    {S::Expired, "expired"},
                                    {S::RetryScheduled, "retry_scheduled"}}}};
}

// The stored text of a value.
std::string_view as_str(OptimizerJobKind kind);
std::string_view as_str(OptimizerJobStatus status);

// The value whose text is exactly `text` (case-sensitive, no trimming), else none. The status
// also reads the spelling "canceled" as cancelled; it is always written "cancelled".
std::optional<OptimizerJobKind> parse_optimizer_job_kind(std::string_view text);
std::optional<OptimizerJobStatus> parse_optimizer_job_status(std::string_view text);

// How often and how soon a job may be tried again.
struct RetryPolicy {
  std::uint32_t max_attempts = 1;  // the first attempt included: 1 allows no retry
  std::uint64_t backoff_seconds = 0;
  // Error codes that the policy names as retryable, in the caller's order.
  std::vector<std::string> retryable_failure_types;

  bool operator==(const RetryPolicy&) const = default;

  TAVRO_RECORD(RetryPolicy, TAVRO_FIELD(max_attempts).required(),
               TAVRO_FIELD(backoff_seconds).required(), retryable_failure_types)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Ignore,
                                                  .positional = false};
};

// The policy as stored: canonical JSON with all three keys, for example
// {"backoff_seconds":0,"max_attempts":1,"retryable_failure_types":[]}.
std::string retry_policy_text(const RetryPolicy& policy);
// Reads a stored policy strictly: one JSON object, `max_attempts` (u32) and `backoff_seconds`
// (u64) required, the list optional, other keys skipped, a repeated key refused. Failures are
// `OptimizerError::Json`; nothing is defaulted on failure.
Result<RetryPolicy> read_retry_policy(std::string_view text);

// One job of one run. The four time fields hold the queue database's clock text
// ("YYYY-MM-DD HH:MM:SS", UTC); the record never computes a time itself.
struct OptimizerJob {
  std::string run_id;
  std::string job_id;
  OptimizerJobKind kind = OptimizerJobKind::Rollout;
  OptimizerJobStatus status = OptimizerJobStatus::Pending;
  std::optional<std::string> candidate_id;
  std::uint32_t attempt = 0;  // claims so far; the number of the current attempt while held
  std::optional<std::string> lease_id;
  std::optional<std::string> worker_id;
  std::optional<std::string> leased_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> heartbeat_at;
  std::optional<std::string> next_retry_at;
  RetryPolicy retry_policy;
  std::optional<FailurePayload> failure;
  JsonObject payload;

  // A pending job never claimed, with the single-attempt policy and nothing else set.
  static OptimizerJob make(std::string job_id, std::string run_id, OptimizerJobKind kind);

  bool operator==(const OptimizerJob&) const = default;
};

}  // namespace tavro_optimizer_platform::jobs
