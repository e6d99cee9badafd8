/*
 * Turns reported usage into ledger records, sums their costs and reads stored records back from a
 * run cursor. A sensor frame is first reshaped into the general input, so both ways of building a
 * record share one path for the id and the token counts. Building a record is lenient: a count it
 * cannot use becomes 0. Reading a cursor is strict, and one refused element fails the whole read.
 * Costs pass into records unchecked and are judged only when they are folded.
 */
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform::usage {
namespace {

// A token count only when the member is a non-negative JSON integer.
std::optional<std::uint64_t> count_at(const Json& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Takes non-negative values held as signed integers: a signed 12 passes, while -1 and 12.0 both
  // end as no count.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// The fallback is tried when the key is missing and also when its value is refused, so
// {"prompt_tokens": -1, "input_tokens": 7} gives 7. A reported 0 is a count and ends the search.
std::uint64_t first_count(const Json& usage, std::string_view key, std::string_view fallback) {
  if (!usage.is_object()) return 0;
  if (auto n = count_at(usage, key)) return *n;
  if (!fallback.empty()) {
    if (auto n = count_at(usage, fallback)) return *n;
  }
  return 0;
}

}  // namespace

UsageLedgerRecord UsageLedgerRecord::from_input(UsageLedgerInput input) {
  UsageLedgerRecord out;
  out.schema_version = std::string(kUsageLedgerSchema);
  // The id and the counts must be taken before the moves below empty the strings and the usage
  // object they read.
  out.usage_ledger_id =
      stable_id("usage", {input.boundary, input.source_type, input.source_id});
  out.prompt_tokens = first_count(input.usage, "prompt_tokens", "input_tokens");
  out.completion_tokens = first_count(input.usage, "completion_tokens", "output_tokens");
  out.total_tokens = first_count(input.usage, "total_tokens", {});
  out.boundary = std::move(input.boundary);
  out.source_type = std::move(input.source_type);
  out.source_id = std::move(input.source_id);
  out.candidate_id = std::move(input.candidate_id);
  out.evaluation_stage = std::move(input.evaluation_stage);
  out.model = std::move(input.model);
  out.provider = std::move(input.provider);
  out.call_count = input.call_count;
  out.cost_usd = input.cost_usd;
  out.usage = std::move(input.usage);
  out.metadata = std::move(input.metadata);
  return out;
}

UsageLedgerRecord UsageLedgerRecord::from_sensor_frame(const SensorFrame& frame) {
  UsageLedgerInput input;
  input.boundary = "container.rollout";
  input.source_type = "sensor_frame";
  input.source_id = frame.sensor_frame_id;
  input.candidate_id = frame.candidate_id;
  input.evaluation_stage = frame.evaluation_stage;
  input.call_count = 1;
  input.usage = frame.usage;
  if (frame.usage.is_object()) {
    auto it = frame.usage.find("cost_usd");
    // A cost that is not a number stays absent, which later makes a folded total unknown. A
    // negative number is kept here and refused by the fold.
    if (it != frame.usage.end() && it->is_number()) input.cost_usd = it->get<double>();
  }
  input.metadata["example_id"] = frame.example_id;
  input.metadata["task_id"] = frame.task_id;
  input.metadata["split"] = frame.split;
  input.metadata["status"] = frame.status;
  // Without a rollout id the key is left out rather than stored as null.
  if (frame.rollout_id) input.metadata["rollout_id"] = *frame.rollout_id;
  return from_input(std::move(input));
}

Json UsageLedgerRecord::serialize() const { return record::to_json(*this); }

Result<UsageLedgerRecord> UsageLedgerRecord::from_json(const Json& value) {
  return record::from_json<UsageLedgerRecord>(value);
}

Result<UsageLedgerRecord> UsageLedgerRecord::deserialize(std::string_view text) {
  return record::from_json_text<UsageLedgerRecord>(text);
}

void ReportedCostFold::add(std::optional<double> cost) {
  any_ = true;
  // The finite check is needed beside the sign check, because NaN < 0.0 is false. Once set, the
  // invalid mark stays: 0.5, none, 0.25 has no total.
  if (!cost || !std::isfinite(*cost) || *cost < 0.0) {
    invalid_ = true;
    return;
  }
  sum_ += *cost;
}

std::optional<double> ReportedCostFold::total() const {
  // Keeps "nothing added" apart from a real zero: a single cost of 0.0 totals 0.0.
  if (!any_ || invalid_) return std::nullopt;
  return sum_;
}

std::optional<double> fold_reported_cost(std::span<const std::optional<double>> costs) {
  ReportedCostFold fold;
  for (const auto& cost : costs) fold.add(cost);
  return fold.total();
}

Result<std::optional<std::vector<UsageLedgerRecord>>> read_usage_ledger_cursor(
    const Json& cursor) {
  // A cursor that is not an object, null included, counts as holding no ledger rather than as an
  // error.
  if (!cursor.is_object()) return std::optional<std::vector<UsageLedgerRecord>>();
  auto it = cursor.find(kUsageLedgerCursorKey);
  if (it == cursor.end()) return std::optional<std::vector<UsageLedgerRecord>>();
  if (!it->is_array()) {
    return fail(OptimizerError::json(JsonError(
        fmt::format("run cursor key `{}`: {}", kUsageLedgerCursorKey,
                    record::invalid_type(describe_found(*it), "a sequence")))));
  }
  if (it->empty()) return std::optional<std::vector<UsageLedgerRecord>>();
  std::vector<UsageLedgerRecord> records;
  records.reserve(it->size());
  for (std::size_t index = 0; index < it->size(); ++index) {
    auto one = record::decode_json<UsageLedgerRecord>((*it)[index]);
    // Records already decoded are dropped with the error. The index counts from 0, so a bad third
    // element is reported as element 2.
    if (!one) {
      return fail(OptimizerError::json(JsonError(fmt::format(
          "run cursor key `{}` element {}: {}", kUsageLedgerCursorKey, index, one.error().message))));
    }
    records.push_back(std::move(*one));
  }
  return std::optional<std::vector<UsageLedgerRecord>>(std::move(records));
}

}  // namespace tavro_optimizer_platform::usage
