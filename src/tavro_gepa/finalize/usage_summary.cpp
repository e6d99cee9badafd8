/*
 * Turns completed runtime jobs into token, cost, time and call totals for the policy side, the
 * proposer side and single candidates. Each matching event reaches add_completed_job, which picks
 * the side by runtime kind and has add_record fold the event into that bucket; usage split by
 * candidate goes through merge_candidate_usage into the summary's map. Integer counters stop at
 * the 64-bit maximum instead of wrapping. Cost is stricter than the rest: a single unknown cost
 * makes the bucket's whole cost unknown.
 */
#include "tavro_gepa/finalize/usage_summary.hpp"

#include <cmath>
#include <limits>

#include "tavro_gepa/run/compact_summaries.hpp"

namespace tavro_gepa {

namespace {

// Comparing against max - b keeps the test itself from wrapping: with a at the maximum and b = 1
// the result stays at the maximum instead of becoming 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

using tavro_optimizer_platform::json_member;

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr) return std::nullopt;
  // Unsigned values are read first because one above the signed range would look negative as
  // int64. The signed branch then accepts 5 but not -1, and a floating 5.0 gives none.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Zero is a known cost; a missing, negative or non-finite one is unknown and reaches add_cost as
// none.
std::optional<double> known_cost(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double cost = value->get<double>();
  if (!std::isfinite(cost) || cost < 0.0) return std::nullopt;
  return cost;
}

// Since only finite numbers pass, a sum fed from here may overflow to infinity but cannot become
// NaN.
std::optional<double> finite_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::optional<std::uint64_t> own_total(const Json& usage) {
  if (auto total = unsigned_member(usage, "total_tokens")) return total;
  return unsigned_member(usage, "totalTokens");
}

void take_model(RuntimeUsageBucket& bucket, const Json& object) {
  if (bucket.model) return;
  const Json* model = json_member(object, "model");
  // An empty name names no model.
  if (model != nullptr && model->is_string() && !model->get_ref<const std::string&>().empty())
    bucket.model = model->get<std::string>();
}

// Unlike add_record, this takes calls and jobs from the entry itself and adds nothing when they
// are absent.
void merge_candidate_usage(RuntimeUsageBucket& bucket, const Json& usage) {
  take_model(bucket, usage);
  const std::uint64_t prompt = usage_prompt_tokens(usage);
  const std::uint64_t completion = usage_completion_tokens(usage);
  bucket.prompt_tokens = saturating_add(bucket.prompt_tokens, prompt);
  bucket.completion_tokens = saturating_add(bucket.completion_tokens, completion);
  std::uint64_t tokens = saturating_add(prompt, completion);
  // The larger figure wins, so a total can add tokens but not hide any: prompt 100 and completion
  // 20 count as 150 with a total of 150, and as 120 with a total of 90.
  if (auto total = own_total(usage)) tokens = std::max(tokens, *total);
  bucket.total_tokens = saturating_add(bucket.total_tokens, tokens);
  if (auto calls = unsigned_member(usage, "calls")) {
    bucket.calls = saturating_add(bucket.calls, *calls);
  }
  bucket.add_cost(known_cost(usage, "cost_usd"));
  if (auto jobs = unsigned_member(usage, "jobs")) bucket.jobs = saturating_add(bucket.jobs, *jobs);
  if (auto wall = finite_member(usage, "wall_seconds")) bucket.wall_seconds += *wall;
}

}  // namespace

// Costs 0.25, none, 0.5 leave 0.25, then empty, then still empty: once the sum is lost, no later
// cost can restore it.
void RuntimeUsageBucket::add_cost(std::optional<double> cost) {
  if (cost_contributions == 0) {
    cost_usd = cost;
  } else if (cost_usd && cost) {
    cost_usd = *cost_usd + *cost;
  } else {
    cost_usd.reset();
  }
  // Unknown costs are counted too; otherwise a later known cost would be taken for the first one
  // and hide the gap.
  ++cost_contributions;
}

void RuntimeUsageBucket::add_record(const Json& fields) {
  take_model(*this, fields);
  const Json* usage_member = json_member(fields, "usage");
  // A record without usage still goes on to contribute its own total, cost, wall time and job.
  const Json usage = usage_member ? *usage_member : Json(nullptr);
  const std::uint64_t prompt = usage_prompt_tokens(usage);
  const std::uint64_t completion = usage_completion_tokens(usage);
  prompt_tokens = saturating_add(prompt_tokens, prompt);
  completion_tokens = saturating_add(completion_tokens, completion);
  std::uint64_t tokens = saturating_add(prompt, completion);
  if (auto total = own_total(usage)) tokens = std::max(tokens, *total);
  if (auto total = unsigned_member(fields, "total_tokens")) tokens = std::max(tokens, *total);
  total_tokens = saturating_add(total_tokens, tokens);
  add_cost(known_cost(fields, "cost_usd"));
  if (auto wall = finite_member(fields, "wall_seconds")) wall_seconds += *wall;
  jobs = saturating_add(jobs, 1);
}

Json RuntimeUsageBucket::to_json() const {
  Json out = Json::object();
  if (model) out["model"] = *model;
  out["prompt_tokens"] = prompt_tokens;
  out["completion_tokens"] = completion_tokens;
  out["total_tokens"] = total_tokens;
  out["calls"] = calls;
  out["jobs"] = jobs;
  out["cost_usd"] = cost_usd ? Json(*cost_usd) : Json(nullptr);
  // Finite times can still add up to infinity, which is written as null.
  out["wall_seconds"] = std::isfinite(wall_seconds) ? Json(wall_seconds) : Json(nullptr);
  return out;
}

Json RuntimeUsageSummary::to_json() const {
  Json by_candidate = Json::object();
  for (const auto& [id, bucket] : candidates) by_candidate[id] = bucket.to_json();
  return Json{{"policy", policy.to_json()},
              {"proposer", proposer.to_json()},
              {"candidates", std::move(by_candidate)}};
}

namespace {

constexpr std::string_view kRuntimeJobCompleted = "runtime.job.completed";

void add_completed_job(RuntimeUsageSummary& summary, const Json& fields) {
  const Json* kind = json_member(fields, "runtime_kind");
  if (kind == nullptr || !kind->is_string()) return;
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "proposer") {
    summary.proposer.add_record(fields);
    summary.proposer.calls = saturating_add(summary.proposer.calls, 1);
  } else if (name == "rollout" || name == "rollout_batch") {
    summary.policy.add_record(fields);
    // A missing or unusable rollout_count counts as one call, but an explicit 0 adds none.
    summary.policy.calls =
        saturating_add(summary.policy.calls, unsigned_member(fields, "rollout_count").value_or(1));
    const Json* usage = json_member(fields, "candidate_usage");
    // The policy bucket is already updated here, so a job without a per-candidate split still
    // counts there.
    if (usage == nullptr || !usage->is_object()) return;
    for (const auto& [candidate_id, entry] : usage->items()) {
      merge_candidate_usage(summary.candidates[candidate_id], entry);
    }
  }
}

}  // namespace

RuntimeUsageSummary runtime_usage_summary_from_events(
    std::span<const tavro_optimizer_platform::EventStreamRecord> events) {
  RuntimeUsageSummary summary;
  for (const auto& record : events) {
    // Events are folded in order, which decides the model a bucket keeps.
    if (record.event_type == kRuntimeJobCompleted) add_completed_job(summary, record.fields);
  }
  return summary;
}

RuntimeUsageSummary runtime_usage_summary_from_events(
    const tavro_optimizer_platform::EventWriter& events) {
  RuntimeUsageSummary summary;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events.event_type_at(i) == kRuntimeJobCompleted)
      add_completed_job(summary, events.record_at(i).fields);
  }
  return summary;
}

}  // namespace tavro_gepa
