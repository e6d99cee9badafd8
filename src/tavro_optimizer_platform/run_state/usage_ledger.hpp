// Usage ledger records: what one billable source (a container rollout, a proposer generation)
// consumed, with the rule by which reported costs are summed.
//
// Plain values and pure functions; any of it may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_optimizer_platform::usage {

inline constexpr std::string_view kUsageLedgerSchema = "usage_ledger_record.v1";
// The run cursor's key that holds a run's usage records.
inline constexpr std::string_view kUsageLedgerCursorKey = "usage_ledger";

struct UsageLedgerInput {
  std::string boundary;     // "container.rollout" or "proposer.codex"
  std::string source_type;  // "sensor_frame" or "proposer_generation"
  std::string source_id;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::uint64_t call_count = 0;
  Json usage;
  std::optional<double> cost_usd;
  JsonObject metadata;
};

struct UsageLedgerRecord {
  std::string schema_version;
  std::string usage_ledger_id;
  std::string boundary;
  std::string source_type;
  std::string source_id;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::uint64_t call_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cost_usd;  // as booked; never estimated here
  Json usage;                      // as the source reported it
  // Held as its text: a run keeps a record for every rollout, and the object's tree was most
  // of a record.
  JsonObjectText metadata;

  // The id is "usage_" over (boundary, source type, source id) alone. Token counts come from
  // the usage object (non-negative integers only), each falling back to 0; the total is never
  // the sum of the other two. The cost is taken as given, unchecked.
  static UsageLedgerRecord from_input(UsageLedgerInput input);
  // The record of one container rollout: call count 1 and only a cost the container reported.
  static UsageLedgerRecord from_sensor_frame(const SensorFrame& frame);

  // The reader of a stored record (a cursor element or a stored text).
  static Result<UsageLedgerRecord> from_json(const Json& value);
  static Result<UsageLedgerRecord> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const UsageLedgerRecord&) const = default;

  TAVRO_RECORD(UsageLedgerRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(usage_ledger_id).required(), TAVRO_FIELD(boundary).required(),
               TAVRO_FIELD(source_type).required(), TAVRO_FIELD(source_id).required(),
               candidate_id, evaluation_stage, model, provider,
               TAVRO_FIELD(call_count).required(), TAVRO_FIELD(prompt_tokens).required(),
               TAVRO_FIELD(completion_tokens).required(), TAVRO_FIELD(total_tokens).required(),
               cost_usd, usage, metadata)
};

// The total of the costs, or none when the list is empty or any entry is absent, not finite or
// below zero: one unknown cost makes the whole total unknown rather than an undercount.
std::optional<double> fold_reported_cost(std::span<const std::optional<double>> costs);

// Folds costs handed over one at a time (for example read row by row from a query).
class ReportedCostFold {
 public:
  void add(std::optional<double> cost);
  std::optional<double> total() const;

 private:
  double sum_ = 0.0;
  bool any_ = false;
  bool invalid_ = false;
};

// The usage records kept in a run cursor object. None when the key is missing or holds an empty
// array: the caller then rebuilds the ledger from the candidates' sensor frames. A value under
// the key that is not an array, or an element the reader refuses, is a JSON error naming the key
// (and the element's index), never a silent rebuild.
Result<std::optional<std::vector<UsageLedgerRecord>>> read_usage_ledger_cursor(const Json& cursor);

}  // namespace tavro_optimizer_platform::usage
