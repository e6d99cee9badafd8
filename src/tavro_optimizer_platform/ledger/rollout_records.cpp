/*
 * Turns one sensor frame into a rollout record and a numbered list of events, and converts both to
 * and from the texts kept in database columns. The record comes first, because its id goes into
 * the events and into their ids. Events follow a fixed order: the observation, the trace with its
 * history, tool calls and substitution stats, then the trace digest. One derivation fills either
 * full records or rows, and rows hold the large values as canonical text. For storage, the record
 * text holds references in place of the values kept in columns, and reading puts those values
 * back.
 */
#include "tavro_optimizer_platform/ledger/rollout_records.hpp"

#include "tavro_optimizer_platform/base/utf8.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/ledger/summary_text.hpp"

namespace tavro_optimizer_platform::rollouts {
namespace {

// Absent text becomes an explicit null, so the key stays in the object and differs from empty
// text.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The trimmed text of `value` when it is a string that is not blank.
std::optional<std::string> non_blank_text(const Json* value) {
  // A value of another type counts as absent rather than as an error, since traces may hold any
  // JSON.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The value of the first of `keys` that `object` has; null pointer when none (or not an object).
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    // Presence decides, not content: for {"kind": "", "type": "retry"} this gives the blank kind,
    // and a caller then uses its default instead of trying "type".
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// Reads the nested form {"function": {"name": ...}}. The pointer leads into `call`, so it is valid
// no longer than `call` is.
const Json* function_name(const Json& call) {
  if (!call.is_object()) return nullptr;
  auto function = call.find("function");
  if (function == call.end() || !function->is_object()) return nullptr;
  auto name = function->find("name");
  return name == function->end() ? nullptr : &*name;
}

// The shape of one of an event's two values around the value the event carries: that value
// itself (no key), or an object of a few members with the carried value under `key`.
struct Shape {
  // When this is empty the members are ignored and the carried value stands alone.
  std::string_view key;
  std::vector<std::pair<std::string_view, Json>> members;
};

// Numbers and identifies the events of one rollout, and holds each as a record with its two
// values, or as a row with their canonical texts (the carried value written once, never
// copied into a tree).
class EventBuilder {
 public:
  // Copies what the events share into a prototype. The frame must be the one the record was made
  // from, since the ids are taken from both.
  EventBuilder(const SensorFrame& frame, const RolloutRecord& record, bool as_rows)
      : as_rows_(as_rows) {
    prototype_.schema_version = std::string(kRolloutEventRecordSchema);
    prototype_.rollout_record_id = record.rollout_record_id;
    prototype_.candidate_id = frame.candidate_id;
    prototype_.sensor_frame_id = frame.sensor_frame_id;
    // Without a digest the reference stays empty, and the trace event shows it as null.
    if (frame.trace_digest) prototype_.trace_ref = "trace_sha256:" + frame.trace_digest->sha256;
  }

  const std::optional<std::string>& trace_ref() const { return prototype_.trace_ref; }
  // Whether the next event is one the caller has stored already and does not want made: it
  // takes its number and nothing else.
  bool passes_over_next() const { return count_ < passed_over_; }
  // The count still advances, so the events that follow keep the numbers and ids they have in a
  // full derivation: after one is passed over, the next is number 2.
  void pass_over() { ++count_; }
  // Passes over the first `count` events.
  void pass_over_first(std::size_t count) { passed_over_ = count; }
  // Whether it holds rows, which read a carried value given with its text only from the text.
  bool as_rows() const { return as_rows_; }

  // `carried_text`, when given, is the canonical text of `carried`, cut from a text the caller
  // has written already.
  void add(std::string event_type, std::string_view kind, std::string_view word,
           std::optional<std::size_t> index, std::string summary, const Json& carried,
           const Shape& payload, const Shape& event,
           std::optional<std::string_view> carried_text = std::nullopt) {
    RolloutEventRecord out = prototype_;
    // Numbers start at 1 and include the events passed over.
    out.sequence_number = count_ + 1;
    ++count_;
    const std::string sequence = std::to_string(out.sequence_number);
    // The sequence number is part of the id, so adding an event earlier in the order, or moving
    // one, changes the ids of those after it. The index is left out of the key for events that do
    // not come from a list.
    out.rollout_event_id =
        index ? stable_id("rolloutev", {out.rollout_record_id, sequence, word,
                                        std::to_string(*index)})
              : stable_id("rolloutev", {out.rollout_record_id, sequence, word});
    out.event_type = std::move(event_type);
    out.kind = std::string(kind);
    out.summary = std::move(summary);
    if (as_rows_) {
      // Declared outside the condition because `text` below may be a view into it and is used
      // until the row is built.
      std::string written;
      if (!carried_text) written = write_canonical(carried);
      const std::string_view text = carried_text ? *carried_text : std::string_view(written);
      rows_.push_back({std::move(out), text_of(payload, text), text_of(event, text)});
      return;
    }
    // Records are built from `carried` alone and ignore any text given, so a caller that passes a
    // placeholder value must be filling rows.
    out.payload = value_of(payload, carried);
    out.event = value_of(event, carried);
    events_.push_back(std::move(out));
  }

  // Moves the events out, so this is the last step of a derivation. A builder made for rows has
  // none here, as each mode fills its own list.
  std::vector<RolloutEventRecord> take_records() { return std::move(events_); }
  std::vector<RolloutEventRow> take_rows() { return std::move(rows_); }

 private:
  static Json value_of(const Shape& shape, const Json& carried) {
    if (shape.key.empty()) return carried;
    Json out = Json::object();
    for (const auto& [key, member] : shape.members) out[std::string(key)] = member;
    // Set after the members, so the carried value would win if a member had the same key.
    out[std::string(shape.key)] = carried;
    return out;
  }

  static std::string text_of(const Shape& shape, std::string_view carried_text) {
    if (shape.key.empty()) return std::string(carried_text);
    std::string out;
    record::ObjectWriter writer(out);
    for (const auto& [key, member] : shape.members) writer.member(key, member);
    // The text goes in as it stands, without being parsed, so it must already be canonical for the
    // whole to be so.
    writer.member_text(shape.key, carried_text);
    writer.finish();
    return out;
  }

  bool as_rows_;
  // Events numbered so far, whether made or passed over.
  std::size_t count_ = 0;
  std::size_t passed_over_ = 0;
  // Copied for each event; what differs from event to event is set on the copy.
  RolloutEventRecord prototype_;
  std::vector<RolloutEventRecord> events_;
  std::vector<RolloutEventRow> rows_;
};

// Serves as both the payload and the event of the first event. Missing optional values are written
// as null, so the set of keys does not depend on the frame.
Json observed_object(const SensorFrame& frame) {
  return Json{{"candidate_id", frame.candidate_id},
              {"sensor_frame_id", frame.sensor_frame_id},
              {"rollout_id", optional_text(frame.rollout_id)},
              {"example_id", frame.example_id},
              {"task_id", frame.task_id},
              {"split", frame.split},
              {"evaluation_stage", frame.evaluation_stage},
              {"status", frame.status},
              {"success_status", optional_text(frame.success_status)},
              {"reward", finite_or_null(frame.reward)},
              {"failure", frame.failure ? record::to_json(*frame.failure) : Json(nullptr)}};
}

// The entry may name its own event type, while the kind stays "trace_event". The entry {"kind":
// "retry", "message": "again"} at index 2 gives type "retry", summary "again", the payload
// {"event": entry, "index": 2} and the entry itself as the event. An entry that is not an object
// is still recorded, with the default type and summary.
void add_history_entry(EventBuilder& events, const Json& entry, std::size_t index) {
  std::string event_type = "trace_event";
  if (entry.is_object()) {
    if (auto type = non_blank_text(first_present(entry, {"kind", "type"}))) event_type = *type;
  }
  std::string summary = "rollout trace event captured";
  if (auto text = non_blank_text(first_present(entry, {"summary", "message", "name"}))) {
    // The limit guards against long messages copied from the trace; the full text remains in the
    // carried entry.
    summary = std::string(utf8_prefix(*text, kEventSummaryMaxChars));
  }
  events.add(std::move(event_type), "trace_event", "trace_event", index, std::move(summary),
             entry, Shape{"event", {{"index", Json(index)}}}, Shape{});
}

// A call {"function": {"name": "search"}, "id": "c1"} is summed up as "tool call search (c1)
// captured". Without a usable id the brackets are dropped, and without a usable name the word
// "tool" stands in.
void add_tool_call(EventBuilder& events, const Json& call, std::size_t index) {
  const Json* name_value = first_present(call, {"name", "tool_name"});
  // The nested name is looked up when neither top-level key exists. A top-level name that is
  // present but blank blocks it and gives "tool".
  if (name_value == nullptr) name_value = function_name(call);
  const std::string name = non_blank_text(name_value).value_or("tool");
  const auto call_id = non_blank_text(first_present(call, {"id", "tool_call_id"}));
  std::string summary = call_id ? fmt::format("tool call {} ({}) captured", name, *call_id)
                                : fmt::format("tool call {} captured", name);
  events.add("tool_call", "tool_call", "tool_call", index, std::move(summary), call,
             Shape{"tool_call", {{"index", Json(index)}}}, Shape{});
}

}  // namespace

namespace {

// Every member but the metadata.
Result<RolloutRecord> record_without_metadata(const SensorFrame& frame) {
  // Checked before anything is built, because JSON has no number for NaN or infinity and the
  // record could not keep such a reward.
  if (!std::isfinite(frame.reward)) {
    return fail(OptimizerError::Invariant{fmt::format(
        "rollout record of sensor frame {} needs a finite reward, got {}", frame.sensor_frame_id,
        reward_text(frame.reward))});
  }
  RolloutRecord out;
  out.schema_version = std::string(kRolloutRecordSchema);
  // Status and reward are not part of the id, so the same frame judged again at the same stage
  // maps to the same record.
  out.rollout_record_id = stable_id(
      "rolloutrec", {frame.candidate_id, frame.sensor_frame_id, frame.evaluation_stage});
  out.rollout_id = frame.rollout_id;
  out.candidate_id = frame.candidate_id;
  out.sensor_frame_id = frame.sensor_frame_id;
  out.example_id = frame.example_id;
  out.task_id = frame.task_id;
  out.split = frame.split;
  out.evaluation_stage = frame.evaluation_stage;
  out.status = frame.status;
  out.reward = frame.reward;
  // Without a digest both fields keep their default values.
  if (frame.trace_digest) {
    out.trace_sha256 = frame.trace_digest->sha256;
    out.event_count = frame.trace_digest->event_count;
  }
  out.usage = frame.usage;
  out.failure = frame.failure;
  return out;
}

}  // namespace

Result<RolloutRecord> RolloutRecord::from_sensor_frame(const SensorFrame& frame) {
  RolloutRecord out = TAVRO_TRY(record_without_metadata(frame));
  out.metadata = frame.metadata.value();
  return out;
}

// Keeps the metadata as text instead of building its tree. The record's own metadata member is
// left unset, so the record is complete only together with `metadata_text`, which must be
// canonical text of this frame's metadata; it is not checked here.
Result<RolloutRow> rollout_row(const SensorFrame& frame, std::string metadata_text) {
  return RolloutRow{TAVRO_TRY(record_without_metadata(frame)), std::move(metadata_text)};
}

std::string RolloutRow::record_text() const {
  // The text takes the place of the unset metadata member, which spares parsing and writing it
  // again.
  return record::canonical_text_with(record, {{"metadata", metadata_text}});
}

std::string RolloutRow::stored_record_text() const { return stored_rollout_text(record); }

std::string stored_rollout_text(const RolloutRecord& record) {
  // The column name does not change, so the reference is built once, on the first call; the
  // language makes that initialization thread-safe.
  static const std::string reference = column_reference(kRolloutMetadataColumn);
  return record::canonical_text_with(record, {{"metadata", reference}});
}

// Reverses the split made for storage: the record text supplies the fields, and the metadata
// column fills the place its reference held.
Result<RolloutRecord> stored_rollout(std::string_view record_text,
                                     std::string_view metadata_text) {
  RolloutRecord out = TAVRO_TRY(RolloutRecord::deserialize(record_text));
  // Held as a general Json value while the reference is resolved, since the column's text could
  // turn out to be something other than an object.
  Json metadata(std::move(out.metadata));
  TAVRO_TRY_VOID(put_back_column(metadata, kRolloutMetadataColumn, metadata_text));
  // Must precede the get_ref below, which needs an object. A column holding an array, for
  // instance, ends as an error instead.
  if (!metadata.is_object())
    return fail(OptimizerError::json(JsonError("stored rollout metadata is not an object")));
  out.metadata = std::move(metadata.get_ref<JsonObject&>());
  return out;
}

Result<RolloutRecord> RolloutRecord::deserialize(std::string_view text) {
  return record::from_json_text<RolloutRecord>(text);
}

Json RolloutRecord::serialize() const { return record::to_json(*this); }

namespace {

// The trace's own event: `trace_text`, when given, is the trace's canonical text.
void add_trace(const SensorFrame& frame, EventBuilder& events, const Json& trace,
               std::optional<std::string_view> trace_text) {
  // The trace stands alone as the payload, while the event wraps it under "payload" beside its
  // kind and reference. The same large value thus occurs in both, which the storage step later
  // makes use of.
  events.add("trace", "trace", "trace", std::nullopt,
             fmt::format("rollout trace payload captured for {} on {}", frame.candidate_id,
                         frame.example_id),
             trace, Shape{},
             Shape{"payload", {{"kind", Json("trace")},
                               {"trace_ref", optional_text(events.trace_ref())}}},
             trace_text);
}

// The events of a trace's history, tool calls and substitution stats from those members' values
// (none when absent); `stats_text`, when given, is the stats' canonical text.
void add_trace_members(EventBuilder& events, const Json* history, const Json* calls,
                       const Json* stats, std::optional<std::string_view> stats_text) {
  // A history or a list of calls that is not an array adds no events. The order of these blocks
  // fixes the sequence numbers, and with them the ids.
  if (history != nullptr && history->is_array()) {
    for (std::size_t i = 0; i < history->size(); ++i) add_history_entry(events, (*history)[i], i);
  }
  if (calls != nullptr && calls->is_array()) {
    for (std::size_t j = 0; j < calls->size(); ++j) add_tool_call(events, (*calls)[j], j);
  }
  // The pointer alone decides here, so stats of whatever JSON type give an event.
  if (stats != nullptr) {
    events.add("substitution_stats", "substitution_stats", "substitution_stats", std::nullopt,
               "rollout substitution stats captured", *stats, Shape{},
               Shape{"payload", {{"kind", Json("substitution_stats")}}}, stats_text);
  }
}

// The trace's events read from its canonical text: only the history and the tool calls are
// read as values, the rest of the trace (mostly its payload) is carried as text. False, with
// nothing added, when the scan of the text cannot answer plainly (the caller reads the trace).
bool add_trace_from_text(const SensorFrame& frame, EventBuilder& events,
                         std::string_view trace_text) {
  using Kind = TopLevelMember::Kind;
  // The order matters: positions 0 and 1 are parsed below, and position 2 stays text.
  constexpr std::string_view kMembers[] = {"event_history", "tool_calls", "substitution_stats"};
  TopLevelMember found[std::size(kMembers)];
  top_level_members(trace_text, kMembers, found);
  std::optional<Json> read[2];
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    if (found[i].kind == Kind::Unsure) return false;
    if (i < 2 && found[i].kind == Kind::Found) {
      auto value = parse_json_text(found[i].value);
      // Text that does not parse sends the caller to the full reading, as an unsure scan does.
      if (!value) return false;
      read[i] = std::move(*value);
    }
  }
  const Json unread;  // a carried value given with its text is read from the text
  // Adding starts after the last return of false. An event added earlier would remain when the
  // caller falls back, and the trace would appear twice with shifted numbers.
  add_trace(frame, events, unread, trace_text);
  const bool has_stats = found[2].kind == Kind::Found;
  // Absent members are passed as null pointers. For the stats, the address of `unread` merely says
  // that they exist; their content comes from the text beside it.
  add_trace_members(events, read[0] ? &*read[0] : nullptr, read[1] ? &*read[1] : nullptr,
                    has_stats ? &unread : nullptr,
                    has_stats ? std::optional(found[2].value) : std::nullopt);
  return true;
}

// `trace_text`, when given, is the canonical text of the frame's trace (its metadata's
// "rollout_trace"); rows read the trace from it.
void derive_events(const SensorFrame& frame, EventBuilder& events,
                   std::optional<std::string_view> trace_text = std::nullopt) {
  // Passing over is tested for this first event and no other, which suits the counts 0 and 1 that
  // rows_of_rollout is given.
  if (events.passes_over_next()) {
    events.pass_over();
  } else {
    const Json observed = observed_object(frame);
    events.add("rollout_observed", "rollout_observed", "rollout_observed", std::nullopt,
               fmt::format("rollout {} for {} completed with status {} and reward {}",
                           frame.evaluation_stage, frame.example_id, frame.status,
                           reward_text(frame.reward)),
               observed, Shape{}, Shape{});
  }

  // The text route needs both canonical text and a builder of rows, because records require real
  // values. If it declines, the trace is read from the frame's metadata as a value.
  if (!(trace_text && events.as_rows() && add_trace_from_text(frame, events, *trace_text))) {
    // Metadata without this member gives no trace events, though a digest may still give its own
    // below.
    if (const std::optional<Json> trace = frame.metadata.member("rollout_trace")) {
      const Json& t = *trace;
      add_trace(frame, events, t, trace_text);
      if (t.is_object())
        add_trace_members(events, json_member(t, "event_history"), json_member(t, "tool_calls"),
                          json_member(t, "substitution_stats"), std::nullopt);
    }
  }

  // Comes last, so its number depends on the trace: with a trace of two history entries and one
  // tool call and no stats, the observation is 1, the trace 2, the entries 3 and 4, the call 5 and
  // the digest 6.
  if (frame.trace_digest) {
    const TraceDigest& digest = *frame.trace_digest;
    const Json object{{"trace_sha256", digest.sha256},
                      {"event_count", digest.event_count},
                      {"llm_request_count", digest.llm_request_count},
                      {"tool_call_count", digest.tool_call_count},
                      {"call_site_ids", digest.call_site_ids}};
    events.add("trace_digest_observed", "trace_digest", "trace_digest_observed", std::nullopt,
               fmt::format("trace digest has {} events, {} llm requests, and {} tool calls",
                           digest.event_count, digest.llm_request_count, digest.tool_call_count),
               object, Shape{}, Shape{});
  }
}

}  // namespace

std::vector<RolloutEventRecord> RolloutEventRecord::from_sensor_frame(
    const SensorFrame& frame, const RolloutRecord& record) {
  // Of the record, the builder reads the id alone; the rest comes from the frame.
  EventBuilder events(frame, record, false);
  derive_events(frame, events);
  return events.take_records();
}

std::vector<RolloutEventRow> rollout_event_rows(const SensorFrame& frame,
                                                const RolloutRecord& record) {
  // No trace text is at hand in this overload, so the trace is read as a value and written out
  // once for each event that carries it or a part of it.
  EventBuilder events(frame, record, true);
  derive_events(frame, events);
  return events.take_rows();
}

namespace {

std::vector<RolloutEventRow> rows_of_rollout(const SensorFrame& frame, const RolloutRow& row,
                                             std::size_t passed_over) {
  // The metadata's text is canonical, so its member's text is the member's canonical text.
  std::optional<std::string_view> trace_text;
  // The result is a view into the row's metadata text, which must outlive the derivation. When the
  // scan does not find the member, the text stays unset and the frame's metadata is used.
  const TopLevelMember trace = top_level_member(row.metadata_text, "rollout_trace");
  if (trace.kind == TopLevelMember::Kind::Found) trace_text = trace.value;
  EventBuilder events(frame, row.record, true);
  events.pass_over_first(passed_over);
  derive_events(frame, events, trace_text);
  return events.take_rows();
}

}  // namespace

std::vector<RolloutEventRow> rollout_event_rows(const SensorFrame& frame, const RolloutRow& row) {
  return rows_of_rollout(frame, row, 0);
}

std::vector<RolloutEventRow> rollout_event_rows_after_observation(const SensorFrame& frame,
                                                                  const RolloutRow& row) {
  // For a caller that has stored the observation already: the first row returned, if there is one,
  // has number 2 and the same id as in the full list.
  return rows_of_rollout(frame, row, 1);
}

std::string RolloutEventRow::record_text() const {
  // A row's record has its event and payload unset, so both must be supplied from the texts.
  return record::canonical_text_with(record,
                                     {{"event", event_text}, {"payload", payload_text}});
}

namespace {

const std::string& payload_column_reference() {
  static const std::string text = column_reference(kRolloutEventPayloadColumn);
  return text;
}

const std::string& event_column_reference() {
  static const std::string text = column_reference(kRolloutEventEventColumn);
  return text;
}

// The top-level member of the object `text` holds whose value's text is `value`; none when
// there is none (or the scan cannot answer plainly).
std::optional<std::string_view> member_holding(std::string_view text, std::string_view value) {
  // An object is longer than a value inside it by at least its braces and key, so text that is no
  // longer than the value is ruled out without a scan.
  if (text.size() <= value.size() || !text.starts_with('{')) return std::nullopt;
  const std::optional<std::vector<std::string_view>> keys = top_level_keys(text);
  if (!keys) return std::nullopt;
  for (std::string_view key : *keys) {
    const TopLevelMember found = top_level_member(text, key);
    // Comparing bytes is enough when both texts are canonical, since equal values then have equal
    // texts. The returned key is a view into `text`.
    if (found.kind == TopLevelMember::Kind::Found && found.value == value) return key;
  }
  return std::nullopt;
}

}  // namespace

// Avoids storing a large value twice. A tool call C has the payload {"index": 0, "tool_call": C}
// and the event C, so the event column becomes "null" and the record points to member "tool_call"
// of the payload column. A trace event is the reverse: its payload points to member "payload" of
// the event column. Values below kColumnMemberBytes, or with no match, stay in both columns.
StoredRolloutEventTexts stored_rollout_event_texts(const RolloutEventRecord& record,
                                                   std::string_view payload_text,
                                                   std::string_view event_text) {
  StoredRolloutEventTexts out;
  out.payload = std::string(payload_text);
  out.event = std::string(event_text);
  std::string payload_reference = payload_column_reference();
  std::string event_reference = event_column_reference();
  // Equality is tested first because the member search below needs one text to be longer than the
  // other.
  if (payload_text == event_text && payload_text.size() >= kColumnMemberBytes) {
    payload_reference = event_column_reference();
    // The column still holds valid JSON, but the record no longer points to it.
    out.payload = "null";
  } else if (const auto key = event_text.size() >= kColumnMemberBytes
                                  ? member_holding(payload_text, event_text)
                                  : std::nullopt) {
    event_reference = column_member_reference(kRolloutEventPayloadColumn, *key);
    out.event = "null";
  } else if (const auto key = payload_text.size() >= kColumnMemberBytes
                                  ? member_holding(event_text, payload_text)
                                  : std::nullopt) {
    payload_reference = column_member_reference(kRolloutEventEventColumn, *key);
    out.payload = "null";
  }
  // The references are written last, once it is settled which column holds each value.
  out.record = record::canonical_text_with(
      record, {{"event", event_reference}, {"payload", payload_reference}});
  return out;
}

// The texts must come from the same row as the record, since either reference may lead into either
// column.
Result<RolloutEventRecord> stored_rollout_event(std::string_view record_text,
                                                std::string_view payload_text,
                                                std::string_view event_text) {
  RolloutEventRecord out = TAVRO_TRY(RolloutEventRecord::deserialize(record_text));
  const RowColumnText row[] = {{kRolloutEventPayloadColumn, payload_text},
                               {kRolloutEventEventColumn, event_text}};
  // Both columns are offered for each value, because a payload may be kept in the event column and
  // an event in the payload column.
  TAVRO_TRY_VOID(put_back_from_row(out.payload, row));
  TAVRO_TRY_VOID(put_back_from_row(out.event, row));
  return out;
}

Result<RolloutEventRecord> RolloutEventRecord::deserialize(std::string_view text) {
  return record::from_json_text<RolloutEventRecord>(text);
}

Json RolloutEventRecord::serialize() const { return record::to_json(*this); }

Result<SensorRolloutRecords> SensorRolloutRecords::from_sensor_frame(const SensorFrame& frame) {
  SensorRolloutRecords out;
  // Built before the events, which need its id. If the reward is not finite, the error is returned
  // and no events are derived.
  out.rollout = TAVRO_TRY(RolloutRecord::from_sensor_frame(frame));
  out.events = RolloutEventRecord::from_sensor_frame(frame, out.rollout);
  return out;
}

Json trajectory_json(std::span<const RolloutEventRecord> events) {
  // Starts as an array so that an empty span gives [] rather than null; the events keep the order
  // of the span.
  Json out = Json::array();
  for (const auto& event : events) out.push_back(event.serialize());
  return out;
}

}  // namespace tavro_optimizer_platform::rollouts
