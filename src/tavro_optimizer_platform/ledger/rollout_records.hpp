// Rollout records: the run ledger's one-row summary of a rollout, derived from its sensor frame,
// and the rollout's numbered event records (observed, trace, history entries, tool calls,
// substitution statistics, trace digest), with the trajectory array the rollout detail serves.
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
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_optimizer_platform::rollouts {

inline constexpr std::string_view kRolloutRecordSchema = "rollout_record.v1";
inline constexpr std::string_view kRolloutEventRecordSchema = "rollout_event_record.v1";
// Event-history summaries are cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kEventSummaryMaxChars = 240;

// The record id scheme of the foundations, under the name this module is known by.
using tavro_optimizer_platform::stable_id;

struct RolloutRecord {
  std::string schema_version;
  std::string rollout_record_id;
  std::optional<std::string> rollout_id;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  std::string status;
  double reward = 0.0;
  std::optional<std::string> trace_sha256;
  std::uint64_t event_count = 0;
  Json usage;
  std::optional<FailurePayload> failure;
  JsonObject metadata;

  // The id is "rolloutrec_" over (candidate id, sensor frame id, evaluation stage). The reader
  // requires a number for `reward`, so a frame whose reward is not finite is refused with an
  // invariant error instead of being written as an unreadable null. Reads nothing else.
  static Result<RolloutRecord> from_sensor_frame(const SensorFrame& frame);

  static Result<RolloutRecord> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const RolloutRecord&) const = default;

  TAVRO_RECORD(RolloutRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(rollout_record_id).required(), rollout_id,
               TAVRO_FIELD(candidate_id).required(), TAVRO_FIELD(sensor_frame_id).required(),
               TAVRO_FIELD(example_id).required(), TAVRO_FIELD(task_id).required(),
               TAVRO_FIELD(split).required(), TAVRO_FIELD(evaluation_stage).required(),
               TAVRO_FIELD(status).required(), TAVRO_FIELD(reward).required(), trace_sha256,
               TAVRO_FIELD(event_count).required(), usage, failure, metadata)
};

struct RolloutEventRecord {
  std::string schema_version;
  std::string rollout_event_id;
  std::string rollout_record_id;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::uint64_t sequence_number = 0;
  std::string event_type;
  std::string kind;
  std::string summary;
  Json payload;
  std::optional<std::string> trace_ref;  // "trace_sha256:<sha>" when the frame has a digest
  Json event;

  // Every event of one rollout, numbered from 1 without gaps, in the order: observed; the
  // trace (when the frame's metadata has "rollout_trace"); one per event-history entry; one per
  // tool call; the substitution statistics; the trace digest (when the frame has one). Of
  // `record` only its id is read. Cannot fail: a malformed trace only drops the events that
  // depend on it.
  static std::vector<RolloutEventRecord> from_sensor_frame(const SensorFrame& frame,
                                                           const RolloutRecord& record);

  static Result<RolloutEventRecord> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const RolloutEventRecord&) const = default;

  TAVRO_RECORD(RolloutEventRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(rollout_event_id).required(),
               TAVRO_FIELD(rollout_record_id).required(), TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(sensor_frame_id).required(), TAVRO_FIELD(sequence_number).required(),
               TAVRO_FIELD(event_type).required(), kind, TAVRO_FIELD(summary).required(),
               payload, trace_ref, TAVRO_FIELD(event).required())
};

// A rollout record as its row stores it: the record with `metadata` left empty, and the
// canonical text of the frame's metadata (the largest member, the trace in it), which the row
// stores in a column of its own and in the record's text.
struct RolloutRow {
  RolloutRecord record;
  std::string metadata_text;

  // The record's canonical text with the metadata in place.
  std::string record_text() const;
  // The text its row stores: the record's canonical text with the metadata as the reference to
  // the row's column that holds it (`stored_rollout_text`).
  std::string stored_record_text() const;
};

// The column of a rollout's row that holds its metadata's canonical text.
inline constexpr std::string_view kRolloutMetadataColumn = "metadata_json";

// The record text a rollout's row stores: the canonical text of `record` with its `metadata`
// the reference to the row's column that holds it (base/object_references.hpp).
std::string stored_rollout_text(const RolloutRecord& record);

// The record a rollout's row stores, from its record text and its metadata column, the
// metadata put back when the text refers to the column. Fails as `RolloutRecord::deserialize`
// does, or with the `Json` error of a column that does not read as an object.
Result<RolloutRecord> stored_rollout(std::string_view record_text, std::string_view metadata_text);

// `RolloutRecord::from_sensor_frame` as a row, `metadata_text` being the canonical text of the
// frame's metadata (written once by the caller for every row that stores it); fails as that does.
Result<RolloutRow> rollout_row(const SensorFrame& frame, std::string metadata_text);

// A rollout event as its row stores it: the record with `payload` and `event` left null, and
// the canonical texts of those two, each written once (a trace is carried by two events and
// stored in two columns and twice more in their records' texts).
struct RolloutEventRow {
  RolloutEventRecord record;
  std::string payload_text;
  std::string event_text;

  // The record's canonical text with both values in place.
  std::string record_text() const;
};

// What a rollout event's row stores in `event_record_json`, `payload_json` and `event_json`:
// the record's canonical text with its payload and its event each the reference to the row's
// column that holds it (base/object_references.hpp), and each column its value's canonical
// text, but where the two values share their bytes (a trace entry is its event and a
// top-level member of its payload, a trace its payload and a member of its event). Those bytes
// are then stored once, in the column of the value that holds the other whole: the other's
// own column holds null, and the record's reference names the column and the member there
// (`column_member_reference`, for instance {"member":"event","row_column":"payload_json"});
// a payload that is its event whole is the reference {"row_column":"event_json"}.
struct StoredRolloutEventTexts {
  std::string record;
  std::string payload;
  std::string event;
};
StoredRolloutEventTexts stored_rollout_event_texts(const RolloutEventRecord& record,
                                                   std::string_view payload_text,
                                                   std::string_view event_text);

// The columns of a rollout event's row that hold its payload's and its event's canonical texts.
inline constexpr std::string_view kRolloutEventPayloadColumn = "payload_json";
inline constexpr std::string_view kRolloutEventEventColumn = "event_json";

// The record a row stores, from its record text and its payload and event columns: each value
// that is a reference to one of the two columns, or to a member of the value one holds, put
// back (`put_back_from_row`), so a row in any of its forms reads as the record it was written
// from. Fails as `RolloutEventRecord::deserialize` does, or with the `Json` error of a column
// that does not read or does not hold the member its reference names.
Result<RolloutEventRecord> stored_rollout_event(std::string_view record_text,
                                                std::string_view payload_text,
                                                std::string_view event_text);

// The events `RolloutEventRecord::from_sensor_frame` derives, as rows, their values never
// copied into trees of their own.
std::vector<RolloutEventRow> rollout_event_rows(const SensorFrame& frame,
                                                const RolloutRecord& record);
// The same for the frame's rollout row, whose metadata text holds the trace's text already.
std::vector<RolloutEventRow> rollout_event_rows(const SensorFrame& frame, const RolloutRow& row);
// The same but the first, the observation, which reads none of the frame's metadata: for a
// writer of a frame whose metadata alone changed, whose observation's row stands as it was.
// The others keep their numbers and ids.
std::vector<RolloutEventRow> rollout_event_rows_after_observation(const SensorFrame& frame,
                                                                  const RolloutRow& row);

// A rollout record with its events in sequence order, between deriving and storing them.
struct SensorRolloutRecords {
  RolloutRecord rollout;
  std::vector<RolloutEventRecord> events;

  // Both derivations of one frame; fails as `RolloutRecord::from_sensor_frame` does.
  static Result<SensorRolloutRecords> from_sensor_frame(const SensorFrame& frame);
};

// The rollout detail's trajectory: one writer object per event, in the order given.
Json trajectory_json(std::span<const RolloutEventRecord> events);

}  // namespace tavro_optimizer_platform::rollouts
