/*
 * Computes the measured part of job telemetry: token rates, latency percentiles, costs,
 * per-candidate usage and the low throughput warning. The completion functions take a rollout or a
 * batch and build a JSON object, handing shared calculations to the insert helpers. The warning
 * function later reads such an object back by key, so key names and number types form a contract
 * between the two sides. Values that cannot be computed become null or are left out, depending on
 * the field. The functions keep no state between calls.
 */
#include "tavro_gepa/telemetry/job_telemetry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

namespace tavro_gepa {

namespace tp = tavro_optimizer_platform;

namespace {

// Picks the nearest sample without interpolating. For 10 samples, 0.5 gives 9 * 0.5 = 4.5, which
// rounds to index 5, and 0.95 gives 8.55, so index 9. `m` must be at least 1, or `m - 1` wraps
// around.
std::size_t percentile_index(std::size_t m, double q) {
  const auto index = static_cast<std::size_t>(std::round(static_cast<double>(m - 1) * q));
  return std::min(m - 1, index);
}

std::string one_decimal(double value) {
  char buf[64];
  // `snprintf` stops at the buffer's size, so a huge value is cut short instead of written past
  // the end.
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// Shortest form: a whole number without a decimal point.
std::string shortest(double value) {
  // The magnitude limit keeps the cast to `long long` in range. So 8.0 prints as "8", while
  // fractions, very large values and non-finite ones go to the general formatter.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  return tp::format_float(value);
}

std::optional<std::uint64_t> non_negative_integer(const Json& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A JSON number built from a plain `int` is stored as signed, as with the single rollout's cache
  // counters, so the unsigned test alone would miss it. Negative and floating-point values are
  // treated as absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<double> number(const Json& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

}  // namespace

void insert_token_throughput_fields(Json& fields, std::uint64_t total_tokens,
                                    double wall_seconds) {
  // Without tokens or a positive finite duration there is no meaningful rate, and both keys are
  // left out. For example, 1200 tokens in 30 seconds give 40 per second and 2400 per minute.
  if (total_tokens == 0 || !std::isfinite(wall_seconds) || wall_seconds <= 0.0) return;
  const double per_second = static_cast<double>(total_tokens) / wall_seconds;
  fields["tokens_per_second"] = per_second;
  fields["tokens_per_minute"] = per_second * 60.0;
}

void insert_uncached_latency_fields(Json& fields, std::span<const double> latencies,
                                    double wall_seconds, std::uint64_t max_chunk_size,
                                    std::optional<std::uint64_t> max_chunk_index) {
  std::vector<double> sorted;
  for (double v : latencies) {
    // Dropping NaN is also a precondition of the sort, whose comparison needs a consistent order.
    if (std::isfinite(v)) sorted.push_back(v);
  }
  // With no usable latency nothing at all is written, and that includes the chunk fields at the
  // end.
  if (sorted.empty()) return;
  std::stable_sort(sorted.begin(), sorted.end());
  const std::size_t m = sorted.size();
  double sum = 0.0;
  for (double v : sorted) sum += v;
  fields["uncached_latency_p50_seconds"] = sorted[percentile_index(m, 0.5)];
  fields["uncached_latency_p95_seconds"] = sorted[percentile_index(m, 0.95)];
  fields["uncached_latency_max_seconds"] = sorted[m - 1];
  fields["estimated_serial_wall_seconds"] = std::isfinite(sum) ? Json(sum) : Json(nullptr);
  const bool timed = std::isfinite(wall_seconds) && wall_seconds > 0.0;
  // Summed latency divided by elapsed time estimates how many rollouts overlapped on average:
  // latencies of 4, 6 and 10 seconds within a wall time of 5 give 20 / 5 = 4. An unusable wall
  // time gives 0 and not null.
  const double concurrency = timed ? sum / wall_seconds : 0.0;
  fields["estimated_effective_concurrency"] =
      std::isfinite(concurrency) ? Json(concurrency) : Json(nullptr);
  fields["max_dispatch_chunk_size"] = max_chunk_size;
  if (max_chunk_index) {
    // Chunk indexes are taken as counting from zero, so a highest index of 2 means 3 chunks. The
    // largest possible index is kept as it is, because adding one would wrap to 0.
    fields["dispatch_chunk_count"] =
        *max_chunk_index == std::numeric_limits<std::uint64_t>::max() ? *max_chunk_index
                                                                       : *max_chunk_index + 1;
  }
}

std::string rollout_throughput_diagnostic(std::optional<double> effective_concurrency,
                                          double workers) {
  if (!effective_concurrency) {
    return "rollout throughput is low for the configured worker count; check container "
           "semaphore, provider throttling, or synchronous container bottlenecks";
  }
  const std::string e = one_decimal(*effective_concurrency);
  const std::string w = shortest(workers);
  // A quarter of the workers separates the two explanations. With 8 workers, a concurrency of 1.5
  // is below 2 and points to something holding rollouts back, while 5 means they did overlap and
  // were slow one by one.
  if (*effective_concurrency < workers * 0.25) {
    return "rollout throughput is low and estimated effective concurrency is " + e +
           " vs configured workers " + w +
           "; check container semaphore, provider throttling, synchronous container "
           "bottlenecks, or rollout chunking";
  }
  return "rollout throughput is low despite estimated effective concurrency " + e +
         " vs configured workers " + w +
         "; likely high per-rollout provider latency or provider throttling";
}

// Expects at least 0.05 uncached rollouts per second from each worker. With 8 workers that is 0.4:
// 20 misses in 100 seconds give 0.2 and a warning, while 40 misses give 0.4, which is not below
// the limit and yields none.
std::optional<Json> rollout_throughput_warning(const Json& f) {
  if (!f.is_object()) return std::nullopt;
  auto kind = f.find("runtime_kind");
  if (kind == f.end() || !kind->is_string() ||
      (*kind != "rollout_batch" && *kind != "rollout")) {
    return std::nullopt;
  }
  // The fallbacks lean towards silence: a missing miss count or wall time becomes 0, and either
  // one fails the test below.
  const std::uint64_t misses = non_negative_integer(f, "cache_misses").value_or(0);
  const double wall = number(f, "wall_seconds").value_or(0.0);
  const std::uint64_t workers =
      std::max<std::uint64_t>(non_negative_integer(f, "configured_rollout_workers").value_or(1), 1);
  // Short jobs, and jobs with fewer misses than workers, cannot show the expected rate fairly and
  // are skipped. A wall time of exactly 10 seconds is still too short.
  if (!(wall > 10.0) || misses < workers) return std::nullopt;
  const double expected = static_cast<double>(workers) * 0.05;
  const double observed = static_cast<double>(misses) / wall;
  if (!(observed < expected)) return std::nullopt;

  Json warning = Json::object();
  for (std::string_view key :
       {"runtime_kind", "stage", "rollout_count", "cache_hits", "cache_misses", "wall_seconds",
        "configured_rollout_workers", "rollout_submission_mode", "job_id", "generation",
        "uncached_latency_p50_seconds", "uncached_latency_p95_seconds",
        "uncached_latency_max_seconds", "estimated_serial_wall_seconds",
        "estimated_effective_concurrency", "dispatch_chunk_count", "max_dispatch_chunk_size"}) {
    auto it = f.find(key);
    // Only keys present in the source are copied, so a single rollout's warning has no chunk
    // count, for example.
    if (it != f.end()) warning[std::string(key)] = *it;
  }
  warning["observed_uncached_rollouts_per_second"] = observed;
  warning["expected_min_uncached_rollouts_per_second"] = expected;
  warning["diagnostic"] = rollout_throughput_diagnostic(
      number(f, "estimated_effective_concurrency"), static_cast<double>(workers));
  return warning;
}

std::int64_t rollout_span_millis(double seconds) {
  if (std::isnan(seconds) || seconds < 0.0) seconds = 0.0;
  // Zero, negative, NaN and infinite durations all end up as 1 ms, so a span never has zero
  // length. The last line does the same for tiny values: 0.0004 seconds rounds to 0 and is raised
  // to 1.
  if (seconds == 0.0 || std::isinf(seconds)) return 1;
  const double ms = std::round(seconds * 1000.0);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The signed maximum has no exact `double` and rounds up to the next power of two. Comparing
  // with `>=` therefore catches every value whose cast would be out of range.
  if (ms >= static_cast<double>(kMax)) return kMax;
  return std::max<std::int64_t>(static_cast<std::int64_t>(ms), 1);
}

// Builds ids such as "j1:rollout:0007" for job "j1" and index 7. The padding makes ids of one job
// sort as text in index order up to 9999; larger indexes are printed in full. Changing the format
// would separate new rows from those already logged under the old ids.
std::string rollout_entity_id(std::string_view job_id, std::uint64_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04llu", static_cast<unsigned long long>(index));
  std::string id(job_id);
  id += ":rollout:";
  id += buf;
  return id;
}


namespace {

// Negative amounts count as unknown, so they cannot lower a sum.
bool known_cost(const std::optional<double>& cost) {
  return cost && std::isfinite(*cost) && *cost >= 0.0;
}

std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Running totals for one candidate within a batch. `cost_lost` is needed next to `cost` because an
// empty cost alone could mean either that nothing was added yet or that an unknown amount was
// seen.
struct Bucket {
  std::uint64_t prompt = 0, completion = 0, total = 0, calls = 0, jobs = 0;
  std::optional<double> cost;
  bool cost_lost = false;
  double wall = 0.0;
};

}  // namespace

Json rollout_batch_completion_fields(const RuntimeRolloutBatchOutcome& batch,
                                     std::string_view policy_model, double wall_seconds) {
  const std::size_t n = batch.outcomes.size();
  UsageTotals usage;
  std::vector<double> latencies;
  std::uint64_t cache_hits = 0;
  std::map<std::string, Bucket> buckets;
  std::map<std::string, std::uint64_t> stages;
  std::optional<std::uint64_t> max_index;
  std::uint64_t max_size = 0;
  // Starting from `n > 0` gives an empty batch a null cost instead of a reported cost of 0.
  bool all_costs = n > 0;
  double cost_sum = 0.0;
  for (const auto& o : batch.outcomes) {
    usage.merge(o.usage);
    if (known_cost(o.provider_cost_usd)) {
      cost_sum += *o.provider_cost_usd + 0.0;
    } else {
      all_costs = false;
    }
    if (o.cache_hit) {
      ++cache_hits;
    } else if (o.dispatch_wall_seconds) {
      // Cache hits are kept out of the latency figures even when they carry a dispatch time, since
      // they would pull the percentiles down.
      latencies.push_back(*o.dispatch_wall_seconds);
    }
    // Has to be read before the next line, where `operator[]` inserts the missing bucket.
    const bool first = !buckets.contains(o.candidate_id);
    Bucket& b = buckets[o.candidate_id];
    b.prompt = saturating_add(b.prompt, o.usage.prompt_tokens);
    b.completion = saturating_add(b.completion, o.usage.completion_tokens);
    b.total = saturating_add(b.total, o.usage.total_tokens);
    b.calls = saturating_inc(b.calls);
    if (!known_cost(o.provider_cost_usd)) {
      // One unknown cost voids the candidate's total for the rest of the batch: costs of 0.02,
      // unknown and 0.03 end as null and not as 0.05, which would pass for a full amount. Other
      // candidates keep their own totals.
      b.cost_lost = true;
      b.cost.reset();
    } else if (!b.cost_lost) {
      b.cost = (first ? 0.0 : b.cost.value_or(0.0)) + *o.provider_cost_usd;
    }
    if (o.dispatch_wall_seconds && std::isfinite(*o.dispatch_wall_seconds)) {
      b.wall += *o.dispatch_wall_seconds;
    }
    ++stages[o.stage];
    if (o.dispatch_chunk_index) {
      max_index = std::max(max_index.value_or(0), *o.dispatch_chunk_index);
    }
    max_size = std::max(max_size, o.dispatch_chunk_size.value_or(0));
  }

  Json f = Json::object();
  f["model"] = policy_model;
  f["rollout_count"] = n;
  f["failed_rollout_count"] = batch.failures.size();
  Json failed = Json::array();
  for (const auto& failure : batch.failures) failed.push_back(failure.example_id);
  f["failed_example_ids"] = std::move(failed);
  Json candidate_ids = Json::array();
  Json candidate_usage = Json::object();
  for (auto& [id, b] : buckets) {
    candidate_ids.push_back(id);
    // Raised once per bucket and not once per rollout: the batch counts as one job for each
    // candidate in it, while `calls` counts the rollouts.
    b.jobs = saturating_inc(b.jobs);
    candidate_usage[id] = Json{{"model", policy_model},
                               {"prompt_tokens", b.prompt},
                               {"completion_tokens", b.completion},
                               {"total_tokens", b.total},
                               {"calls", b.calls},
                               {"jobs", b.jobs},
                               {"cost_usd", b.cost ? Json(*b.cost) : Json(nullptr)},
                               {"wall_seconds", b.wall}};
  }
  f["candidate_count"] = candidate_ids.size();
  f["candidate_ids"] = std::move(candidate_ids);
  f["candidate_usage"] = std::move(candidate_usage);
  f["stages"] = Json::object();
  for (const auto& [stage, count] : stages) f["stages"][stage] = count;
  // The singular key is set only when all rollouts share one stage; in a mixed batch the `stages`
  // counts have to be used.
  if (stages.size() == 1) f["stage"] = stages.begin()->first;
  f["cache_hits"] = cache_hits;
  f["cache_misses"] = n > cache_hits ? n - cache_hits : 0;
  if (n > 0 && std::isfinite(wall_seconds)) {
    f["avg_wall_seconds_per_rollout"] = wall_seconds / static_cast<double>(n);
  }
  // A single unknown cost makes the batch total null, as does a sum that overflowed to infinity.
  f["cost_usd"] = all_costs && std::isfinite(cost_sum) ? Json(cost_sum) : Json(nullptr);
  f["usage"] = tavro_optimizer_platform::record::to_json(usage);
  f["total_tokens"] = usage.total_tokens;
  insert_token_throughput_fields(f, usage.total_tokens, wall_seconds);
  insert_uncached_latency_fields(f, latencies, wall_seconds, max_size, max_index);
  return f;
}

// Uses the key names of the batch form where the two overlap, so the throughput warning can read
// either. With at most one miss, a warning is possible only for one configured worker: a miss
// taking 30 seconds gives 0.033 per second against an expected 0.05.
Json rollout_completion_fields(const RuntimeRolloutOutcome& o, std::string_view policy_model,
                               double wall_seconds) {
  const auto number_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  const Json cost =
      known_cost(o.provider_cost_usd) ? Json(*o.provider_cost_usd) : Json(nullptr);
  Json f = Json::object();
  f["model"] = policy_model;
  f["stage"] = o.stage;
  f["candidate_id"] = o.candidate_id;
  f["example_id"] = o.example_id;
  f["rollout_count"] = 1;
  f["cache_hits"] = o.cache_hit ? 1 : 0;
  f["cache_misses"] = o.cache_hit ? 0 : 1;
  f["avg_wall_seconds_per_rollout"] = number_or_null(wall_seconds);
  f["cost_usd"] = cost;
  f["usage"] = tavro_optimizer_platform::record::to_json(o.usage);
  f["total_tokens"] = o.usage.total_tokens;
  insert_token_throughput_fields(f, o.usage.total_tokens, wall_seconds);
  // Without a dispatch time of its own the rollout is charged the job's wall time. The batch form
  // has no such fallback and adds nothing for a rollout that lacks one.
  const double bucket_wall = o.dispatch_wall_seconds.value_or(wall_seconds);
  f["candidate_usage"] = Json::object();
  f["candidate_usage"][o.candidate_id] =
      Json{{"model", policy_model},
           {"prompt_tokens", o.usage.prompt_tokens},
           {"completion_tokens", o.usage.completion_tokens},
           {"total_tokens", o.usage.total_tokens},
           {"calls", 1},
           {"jobs", 1},
           {"cost_usd", cost},
           {"wall_seconds", number_or_null(bucket_wall)}};
  if (o.dispatch_wall_seconds) {
    f["uncached_dispatch_wall_seconds"] = number_or_null(*o.dispatch_wall_seconds);
    f["uncached_latency_max_seconds"] = number_or_null(*o.dispatch_wall_seconds);
    // A lone rollout has nothing to overlap with, so its concurrency is fixed at 1 and not
    // estimated from latency and wall time.
    f["estimated_effective_concurrency"] = 1.0;
  }
  return f;
}

}  // namespace tavro_gepa
