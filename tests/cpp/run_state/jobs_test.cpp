/*
 * Pins the values of a freshly made job, the text forms of its kind and status, and the JSON form
 * of RetryPolicy. Enum values are checked in both directions, through as_str and back through the
 * parse functions. The policy passes through retry_policy_text and read_retry_policy: the writer
 * is held to exact bytes, while the reader also takes other key orders, unknown keys and
 * surrounding whitespace. Refusals are matched on the start of the JSON error message, so its
 * wording counts as part of the contract.
 */
#include "tavro_optimizer_platform/run_state/jobs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro_optimizer_platform::jobs {
namespace {

TEST(OptimizerJob, NewJobIsPendingWithTheSingleAttemptPolicy) {
  const auto job = OptimizerJob::make("job-1", "run-1", OptimizerJobKind::Proposer);
  EXPECT_EQ(job.job_id, "job-1");
  EXPECT_EQ(job.run_id, "run-1");
  EXPECT_EQ(job.kind, OptimizerJobKind::Proposer);
  EXPECT_EQ(job.status, OptimizerJobStatus::Pending);
  EXPECT_EQ(job.attempt, 0u);
  // The braces fill max_attempts, backoff_seconds and retryable_failure_types in that order: one
  // attempt, no backoff, an empty list.
  EXPECT_EQ(job.retry_policy, (RetryPolicy{1, 0, {}}));
  EXPECT_TRUE(job.payload.empty());
  EXPECT_FALSE(job.candidate_id || job.lease_id || job.worker_id || job.leased_at ||
               job.lease_expires_at || job.heartbeat_at || job.next_retry_at || job.failure);
}

TEST(OptimizerJobText, EveryValueParsesBackFromItsText) {
  // Walking enum_table means a value added to the table is covered without an edit here, whereas a
  // value left out of the table goes unnoticed by this loop.
  for (const auto& [kind, text] : enum_table(OptimizerJobKind{}).entries) {
    EXPECT_EQ(as_str(kind), text);
    EXPECT_EQ(parse_optimizer_job_kind(text), kind) << text;
  }
  for (const auto& [status, text] : enum_table(OptimizerJobStatus{}).entries) {
    EXPECT_EQ(as_str(status), text);
    EXPECT_EQ(parse_optimizer_job_status(text), status) << text;
  }
}

TEST(OptimizerJobText, CanceledIsReadAsCancelledAndWrittenWithTwoLs) {
  EXPECT_EQ(parse_optimizer_job_status("canceled"), OptimizerJobStatus::Cancelled);
  EXPECT_EQ(parse_optimizer_job_status("cancelled"), OptimizerJobStatus::Cancelled);
  EXPECT_EQ(as_str(OptimizerJobStatus::Cancelled), "cancelled");
  // The alias is the status's alone.
  EXPECT_EQ(parse_optimizer_job_kind("canceled"), std::nullopt);
}

TEST(OptimizerJobText, OtherTextsAreUnknown) {
  // Matching is exact: letter case, blanks at either end and a mere prefix such as "cancel" are
  // refused. The one-L alias holds in lower case only, so "CANCELED" fails as well.
  for (std::string_view text : {"Pending", " pending", "pending ", "", "cancel", "CANCELED"})
    EXPECT_EQ(parse_optimizer_job_status(text), std::nullopt) << '"' << text << '"';
  for (std::string_view text : {"rollouts", "Rollout", "", "job"})
    EXPECT_EQ(parse_optimizer_job_kind(text), std::nullopt) << '"' << text << '"';
}

TEST(RetryPolicyText, StoredTextHasSortedKeysAndAnEmptyList) {
  EXPECT_EQ(retry_policy_text(RetryPolicy{}),
            R"({"backoff_seconds":0,"max_attempts":1,"retryable_failure_types":[]})");
  const RetryPolicy rollout{
      3,
      2,
      {"tavro_optimizer_http_error", "tavro_optimizer_container_error", "tavro_optimizer_failed"}};
  // Stored text is compared byte for byte, so changing the key order or adding a space would break
  // this even though the JSON meant the same.
  const std::string text = retry_policy_text(rollout);
  EXPECT_EQ(text, R"({"backoff_seconds":2,"max_attempts":3,"retryable_failure_types":)"
                  R"(["tavro_optimizer_http_error","tavro_optimizer_container_error",)"
                  R"("tavro_optimizer_failed"]})");
  auto back = read_retry_policy(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, rollout);  // list order kept
}

TEST(RetryPolicyText, ReaderAcceptsWhatThePolicyNeeds) {
  struct Case {
    std::string_view text;
    RetryPolicy expected;
  };
  // The two long numbers are the largest 32-bit and 64-bit unsigned values, which must read
  // without loss. A missing retryable_failure_types reads as an empty list, while the two number
  // fields are present in each case.
  const Case cases[] = {
      {R"({"max_attempts":2,"backoff_seconds":5})", {2, 5, {}}},
      {R"({"max_attempts":1,"backoff_seconds":0,"extra":{"x":1}})", {1, 0, {}}},
      {" \t\r\n{\"backoff_seconds\":7,\"max_attempts\":4294967295}\n", {4294967295u, 7, {}}},
      {R"({"max_attempts":1,"backoff_seconds":18446744073709551615,"retryable_failure_types":["a"]})",
       {1, 18446744073709551615ull, {"a"}}},
  };
  for (const auto& c : cases) {
    auto policy = read_retry_policy(c.text);
    ASSERT_TRUE(policy) << c.text << ": " << policy.error().to_string();
    EXPECT_EQ(*policy, c.expected) << c.text;
  }
}

TEST(RetryPolicyText, ReaderRefusesWithMessagesThatNameTheFault) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  // With both numbers missing, max_attempts is the one named. 4294967296 is one past the 32-bit
  // limit and must be refused, not wrapped to 0. The array case holds its elements in field order
  // and is still refused, because the policy has to be an object.
  const Case cases[] = {
      {R"({"max_attempts":2})", "missing field `backoff_seconds`"},
      {R"({"backoff_seconds":5})", "missing field `max_attempts`"},
      {R"({})", "missing field `max_attempts`"},
      {R"({"max_attempts":1,"max_attempts":2,"backoff_seconds":0})",
       "duplicate field `max_attempts`"},
      {R"({"max_attempts":-1,"backoff_seconds":0})", "invalid value: integer `-1`"},
      {R"({"max_attempts":4294967296,"backoff_seconds":0})", "invalid value: integer `4294967296`"},
      {R"({"max_attempts":1,"backoff_seconds":-5})", "invalid value: integer `-5`"},
      {R"({"max_attempts":1.5,"backoff_seconds":0})", "invalid type: floating point `1.5`"},
      {R"({"max_attempts":1,"backoff_seconds":0,"retryable_failure_types":"x"})",
       "invalid type: string \"x\""},
      {R"({"max_attempts":1,"backoff_seconds":0,"retryable_failure_types":[1]})",
       "invalid type: integer `1`"},
      {R"("policy")", "invalid type: string \"policy\", expected struct RetryPolicy"},
      {R"(null)", "invalid type: null, expected struct RetryPolicy"},
      {R"([1,0,[]])", "invalid type: sequence, expected struct RetryPolicy"},
      {R"({"max_attempts":1,"backoff_seconds":0} x)", "trailing characters"},
      {R"({"max_attempts":1,)", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto policy = read_retry_policy(c.text);
    ASSERT_FALSE(policy) << c.text;
    // get_if yields null when the error holds another alternative, so the assert has to come
    // before json is dereferenced below.
    const auto* json = policy.error().get_if<OptimizerError::Json>();
    ASSERT_NE(json, nullptr) << c.text;
    EXPECT_TRUE(json->source.message.starts_with(c.message_start))
        << c.text << " gave " << json->source.message;
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform::jobs
