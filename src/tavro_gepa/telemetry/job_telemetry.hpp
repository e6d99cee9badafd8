// Building blocks of the telemetry of a finished runtime job: token rates, the latency figures of a
// rollout batch, the low-throughput check and the timing of a rollout's span in the
// transition log. All pure; no value written here is NaN or infinite.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_gepa/executor/runtime_outcome.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;

// Adds "tokens_per_second" and "tokens_per_minute" when tokens > 0 and the wall time is
// finite and above 0; otherwise nothing.
void insert_token_throughput_fields(Json& fields, std::uint64_t total_tokens,
                                    double wall_seconds);

// Adds the uncached latency figures of a batch (p50, p95, max, serial sum, effective
// concurrency, largest chunk size and, when a chunk index was seen, the chunk count). Nothing
// when `latencies` is empty; non-finite latencies are skipped.
void insert_uncached_latency_fields(Json& fields, std::span<const double> latencies,
                                    double wall_seconds, std::uint64_t max_chunk_size,
                                    std::optional<std::uint64_t> max_chunk_index);

// The one-line diagnosis of a throughput warning.
std::string rollout_throughput_diagnostic(std::optional<double> effective_concurrency,
                                          double workers);

// The fields of "runtime.throughput.warning" when a rollout job's completion fields show
// uncached rollouts far slower than the configured workers allow; none otherwise.
std::optional<Json> rollout_throughput_warning(const Json& completion_fields);

// Length of a rollout span in milliseconds, at least 1.
std::int64_t rollout_span_millis(double seconds);

// The job id, ":rollout:" and the index padded to four digits.
std::string rollout_entity_id(std::string_view job_id, std::uint64_t index);


// The batch members of a rollout batch's "runtime.job.completed" fields: counts, failures,
// candidates and stages, cache hits, cost (null unless every outcome has a known cost), usage,
// token rates, per-candidate usage buckets and the uncached latency figures. A rollout's cost
// is its provider-reported cost.
Json rollout_batch_completion_fields(const RuntimeRolloutBatchOutcome& batch,
                                     std::string_view policy_model, double wall_seconds);

// The members of a single rollout job's "runtime.job.completed" fields.
Json rollout_completion_fields(const RuntimeRolloutOutcome& outcome,
                               std::string_view policy_model, double wall_seconds);

}  // namespace tavro_gepa
