/*
 * Builds the public run object by merging the request row, its stored configuration and what the
 * run's own workspace holds. Workspace reads are gathered into one StablePart, either straight
 * from a read-only store or through ReadStores, which keeps it between reads, and the limit
 * snapshot is then projected from that part for the moment of the read. Both paths end in
 * run_object, which decides which source wins for each value. On the answer path limit events stay
 * in the JSON as nulls and travel beside it as text views, so the kept part, the fresh texts and
 * the placed object must all outlive the writing.
 */
#include "tavro_gepa_service/read_api/run_projection.hpp"

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tavro_gepa/run/limit_update.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa_service/read_api/config_projection.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/settings/read_stores.hpp"
#include "tavro_optimizer_platform/base/json_memory.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_gepa_service {

namespace ws = tavro_optimizer_platform::workspace;
using tavro_gepa::GepaCursor;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::TavroOptimizerConfig;
using tavro_optimizer_platform::runtime_records::RunPhaseTimingRecord;

namespace {

using tavro_optimizer_platform::json_memory_bytes;

// An empty optional becomes an explicit null, so its key stays in the object. Doubles go through
// finite_or_null or optional_seconds instead, because nothing here checks for NaN.
template <typename T>
Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// JSON has no number form for NaN or infinity, so both are given as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// What the run's own workspace adds that only its commits change; all empty when there is none
// or it cannot be read.
struct StablePart {
  // Without a cursor the run object reports generation 0, no candidates and a null phase.
  std::optional<GepaCursor> cursor;
  // True as soon as the run has its row in optimization_runs, even when the usage in it is null.
  // It makes the entry win over the cursor for both usage and rollout count.
  bool has_run_entry = false;
  Json entry_usage;
  // Counted only when the run entry exists; without one the cursor's own count is reported.
  std::uint64_t entry_rollouts = 0;
  std::vector<RunPhaseTimingRecord> timings;
  // What the limit snapshot is projected from, at each read (none: the run has no limits).
  std::optional<tavro_gepa::GepaRunLimitRecords> limit_records;
  // The events of the stored limit records and their texts (none: the run has no limits).
  std::optional<KeptLimitEvents> limit_events;
};

// The memory a kept stable part holds, estimated: its JSON trees, its texts and its records.
std::size_t stable_part_bytes(const StablePart& part) {
  // An estimate: timings and limit records count by element size, and the strings inside them are
  // not walked. A new field of StablePart that holds heap memory has to be added here to be
  // counted.
  std::size_t bytes = sizeof(StablePart) + json_memory_bytes(part.entry_usage) +
                      part.timings.size() * sizeof(RunPhaseTimingRecord);
  if (const auto& cursor = part.cursor) {
    bytes += sizeof(GepaCursor);
    for (const Json* tree :
         {&cursor->proposal_queue, &cursor->candidates, &cursor->usage, &cursor->usage_ledger,
          &cursor->stopper_states, &cursor->train_rows, &cursor->minibatch_rows,
          &cursor->reflection_rows, &cursor->heldout_rows, &cursor->program,
          &cursor->objective_set, &cursor->state_history, &cursor->metadata})
      bytes += json_memory_bytes(*tree);
    // These trees are optional, so each is tested before it is dereferenced.
    for (const auto* tree :
         {&cursor->active_evaluation, &cursor->terminal_summary, &cursor->error_summary})
      if (*tree) bytes += json_memory_bytes(**tree);
  }
  if (const auto& records = part.limit_records) {
    // The operand of sizeof is not evaluated, so naming element 0 is fine for an empty vector.
    bytes += records->reservations.size() * sizeof(records->reservations[0]) +
             records->commits.size() * sizeof(records->commits[0]) +
             records->admissions.size() * sizeof(records->admissions[0]) +
             records->timings.size() * sizeof(records->timings[0]) +
             records->summaries.size() * sizeof(records->summaries[0]);
  }
  if (const auto& events = part.limit_events) {
    bytes += events->base.events().size() * sizeof(events->base.events()[0]);
    // Capacity rather than size, since that is what the string has allocated.
    for (const std::string& text : events->texts) bytes += sizeof(std::string) + text.capacity();
  }
  return bytes;
}

// Cuts the last character of write_pretty's output, so that the text can stand as a value inside a
// larger document. The output must not be empty, as pop_back requires.
std::string pretty_text(const Json& value) {
  std::string text = tavro_optimizer_platform::write_pretty(value);
  text.pop_back();
  return text;
}

// Compares the stored bytes, not the values: 0.0 and -0.0 are equal under == but can print
// differently, while a NaN with the same bits matches itself here. T must be trivially copyable
// and have no padding bytes, whose content would make equal values differ.
template <typename T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Equal in every field, numbers to the bit, so that their texts are equal too.
bool same_event(const tavro_optimizer_platform::LimitProgressEvent& a,
                const tavro_optimizer_platform::LimitProgressEvent& b) {
  // A field added to the event that shows in its text must be compared here too, or a kept text
  // would be served for an event that has changed.
  return a.event_id == b.event_id && a.timestamp == b.timestamp && a.limit_id == b.limit_id &&
         a.source_kind == b.source_kind && a.source_id == b.source_id && a.run_id == b.run_id &&
         a.schema_version == b.schema_version && same_bits(a.spent, b.spent) &&
         same_bits(a.reserved, b.reserved) && same_bits(a.remaining, b.remaining) &&
         same_bits(a.utilization, b.utilization) && same_bits(a.delta_spent, b.delta_spent) &&
         same_bits(a.delta_reserved, b.delta_reserved);
}

// The snapshot's JSON form with one null in place of each event, and each event's text: the
// kept one when it equals the kept event at its place, else one written now into `fresh`.
Json snapshot_with_event_slots(const tavro_optimizer_platform::LimitSnapshot& snapshot,
                               std::span<const tavro_optimizer_platform::LimitProgressEvent> kept_events,
                               std::span<const std::string> kept_texts,
                               std::vector<std::string_view>& texts, std::deque<std::string>& fresh) {
  // All fields but the events are copied, so limit_snapshot_json does not render events whose text
  // is supplied separately. A field added to LimitSnapshot has to be copied here as well, or it
  // would be missing from the answer.
  tavro_optimizer_platform::LimitSnapshot without_events;
  without_events.schema_version = snapshot.schema_version;
  without_events.run_id = snapshot.run_id;
  without_events.generated_at = snapshot.generated_at;
  without_events.nearest_limit = snapshot.nearest_limit;
  without_events.limits = snapshot.limits;
  Json json = limit_snapshot_json(without_events);
  // Resizing a JSON array fills it with default values, which are null. The slot at index i
  // belongs to the i-th text appended below.
  json["events"] = Json::array();
  json["events"].get_ref<Json::array_t&>().resize(snapshot.events.size());
  for (std::size_t i = 0; i < snapshot.events.size(); ++i) {
    const auto& event = snapshot.events[i];
    // Events are matched by place, not by id. With A, B, C kept and A, X, B, C in the snapshot,
    // only A reuses its text; X, B and C are written now, because B and C have each moved one
    // place.
    if (i < kept_events.size() && i < kept_texts.size() && same_event(event, kept_events[i])) {
      texts.push_back(kept_texts[i]);
    } else {
      // The view points into the string inside `fresh`. A deque leaves its elements where they are
      // when it grows at the end; a growing vector would move them, and short strings carry their
      // characters with them.
      texts.push_back(fresh.emplace_back(pretty_text(limit_event_json(event))));
    }
  }
  return json;
}

// The stable part and the limit snapshot, which is made for the moment of the read.
struct WorkspacePart {
  // Starts as an empty part rather than a null pointer, so readers dereference it without a check.
  std::shared_ptr<const StablePart> stable = std::make_shared<const StablePart>();
  // Empty when the run has no limit records or its workspace gave nothing; the run object then
  // shows null.
  std::optional<Json> limits;
};

// The first failing read fails the whole part. Callers then fall back to an empty part, so an
// answer does not mix values read before the failure with defaults for the rest.
Result<StablePart> read_stable_part(ws::WorkspaceStore& workspace, const std::string& run_id) {
  StablePart part;
  {
    // The block ends the statement before the following reads use the same connection.
    auto select = TAVRO_TRY(workspace.connection().prepare(
        "SELECT usage_json FROM optimization_runs WHERE run_id = ?1"));
    TAVRO_TRY_VOID(select.bind(1, run_id));
    if (TAVRO_TRY(select.step())) {
      part.has_run_entry = true;
      std::optional<std::string_view> text;
      // A NULL or any other non-text value leaves `text` empty, which parse_json_or_null receives
      // as no text.
      if (select.column_type(0) == tavro_optimizer_platform::SqliteType::Text)
        text = TAVRO_TRY(select.column_text(0));
      part.entry_usage = ws::parse_json_or_null(text);
    }
  }
  if (part.has_run_entry) part.entry_rollouts = TAVRO_TRY(workspace.count_where("rollouts", run_id));
  part.cursor = TAVRO_TRY(tavro_gepa::load_gepa_cursor(workspace, run_id));
  // Has to be filled before the limit records are read, since they take these timings as input.
  part.timings = TAVRO_TRY(ws::WorkspaceView(workspace).run_phase_timing_records(run_id));
  // The limit records hold the newest run limits and the timings again: each is read once.
  if (auto limits = TAVRO_TRY(ws::latest_run_limits(workspace, run_id)))
    part.limit_records = TAVRO_TRY(tavro_gepa::read_gepa_run_limit_records(
        workspace, run_id, std::move(*limits), part.timings));
  return part;
}

// No cursor gives no counters at all, which differs from a cursor at zero. Candidates that are not
// an array count as 0.
std::optional<tavro_gepa::GepaCursorCounters> cursor_counters(const StablePart& part) {
  if (!part.cursor) return std::nullopt;
  return tavro_gepa::GepaCursorCounters{
      part.cursor->generation,
      part.cursor->candidates.is_array() ? part.cursor->candidates.size() : 0};
}

// Returns nothing for a part without limit records, which includes the empty part that stands in
// for an unreadable workspace.
std::optional<tavro_optimizer_platform::LimitSnapshot> project_limits(
    const StablePart& part, const TavroOptimizerConfig& config) {
  if (!part.limit_records) return std::nullopt;
  // The counters of the cursor already read: the same newest checkpoint the projection reads.
  return tavro_gepa::project_gepa_run_limits(*part.limit_records, config, cursor_counters(part));
}

// The snapshot as plain JSON with its events in place, for callers that return one Json and carry
// no texts beside it.
std::optional<Json> read_limits(const StablePart& part, const TavroOptimizerConfig& config) {
  auto snapshot = project_limits(part, config);
  if (!snapshot) return std::nullopt;
  return limit_snapshot_json(*snapshot);
}

// The stable part, with the events of its stored limit records and their texts.
Result<StablePart> read_kept_part(ws::WorkspaceStore& workspace, const std::string& run_id,
                                  const TavroOptimizerConfig& config) {
  StablePart part = TAVRO_TRY(read_stable_part(workspace, run_id));
  // These events are computed from this request's configuration and reused as long as the part is
  // kept, so they hold only while that stored configuration stays the same.
  if (part.limit_records) part.limit_events = kept_limit_events(*part.limit_records, config);
  return part;
}

// The stable part through `stores` (kept while nothing is committed to the workspace); empty
// when there is no workspace or it cannot be read.
std::shared_ptr<const StablePart> kept_part(const ws::WorkspaceRunRequestStatus& row,
                                            const TavroOptimizerConfig& config, ReadStores& stores) {
  // Captures `row` and `config` by reference, so it may run only during the read_run call below.
  const ReadStores::Make make = [&](ws::WorkspaceStore& workspace) -> Result<ReadStores::Made> {
    auto part =
        std::make_shared<const StablePart>(TAVRO_TRY(read_kept_part(workspace, row.run_id, config)));
    // Measured before the return moves `part` away: in the braced list the move comes first, and
    // the pointer would be null by the time the size was taken.
    const std::size_t bytes = stable_part_bytes(*part);
    return ReadStores::Made{std::move(part), bytes};
  };
  auto kept = stores.read_run(run_workspace_path(row), row.request_id, make);
  // Two layers are tested: the result may be an error, and the optional inside it may hold
  // nothing. Both give an empty part, so an unreadable workspace does not fail the run read.
  if (!kept || !*kept) return std::make_shared<const StablePart>();
  // The cast restores the type that the store does not know. It is right only while each value
  // kept under this path and request id is a StablePart.
  return std::static_pointer_cast<const StablePart>(**kept);
}

WorkspacePart workspace_part(const ws::WorkspaceRunRequestStatus& row,
                             const TavroOptimizerConfig& config, ReadStores* stores) {
  WorkspacePart part;
  if (stores) {
    // The limit snapshot is projected anew for the moment of each read.
    part.stable = kept_part(row, config, *stores);
    part.limits = read_limits(*part.stable, config);
    return part;
  }
  auto opened = open_run_workspace_read_only(row);
  // An open error and a missing workspace are treated alike: the default part has empty stable
  // data and no limits.
  if (!opened || !*opened) return {};
  auto stable = read_stable_part(**opened, row.run_id);
  if (!stable) return {};
  // Has to come before the next line, which moves the records out of `stable`.
  part.limits = read_limits(*stable, config);
  part.stable = std::make_shared<const StablePart>(std::move(*stable));
  return part;
}

// The first of `keys` holding a non-negative integer.
std::uint64_t first_count(const Json& usage, std::initializer_list<const char*> keys) {
  if (!usage.is_object()) return 0;
  for (const char* key : keys) {
    auto it = usage.find(key);
    if (it == usage.end()) continue;
    // A value that does not fit is skipped and the search goes on: an "input_tokens" of -1 beside
    // a "prompt_tokens" of 12 gives 12. A zero does fit, so an "input_tokens" of 0 ends the search
    // with 0.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Non-negative numbers set from signed C++ values are stored as signed, so they need this
    // second test.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  }
  return 0;
}

// Gives a null pointer for anything that is not an object, so lookups can be chained over
// unchecked JSON. A member that is present but holds JSON null gives a valid pointer. The pointer
// leads into `object` and lasts only as long as that value stays unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// "kind" is consulted only when "error_code" is absent, not when it has the wrong type. The order
// of the tests matters: a code such as "container_config" contains two of the words and becomes
// "container_unreachable", since that test comes first. Text that matches none, or no text, gives
// "internal".
std::string failure_kind(const Json& error) {
  const Json* value = member(error, "error_code");
  if (!value) value = member(error, "kind");
  const std::string text = value && value->is_string() ? value->get<std::string>() : "";
  if (text.find("container") != std::string::npos) return "container_unreachable";
  if (text.find("budget") != std::string::npos) return "budget_exhausted";
  if (text.find("config") != std::string::npos) return "invalid_config";
  return "internal";
}

// Takes the projected public status, not the one stored in the row. A status other than the three
// ended ones has a null outcome.
Json outcome_of(std::string_view status, const ws::WorkspaceRunRequestStatus& row) {
  if (status == "succeeded") {
    const Json* stopped = member(row.result, "stopped_by");
    Json best = nullptr;
    // Only the row's own candidate counts here; the cursor's best, which run_object falls back to
    // for the top-level key, is not used. The held-out score stays null unless the result holds it
    // as a finite number.
    if (row.best_candidate_id) {
      Json heldout = nullptr;
      if (const Json* candidate = member(row.result, "best_candidate"))
        if (const Json* reward = member(*candidate, "heldout_reward"); reward && reward->is_number())
          heldout = finite_or_null(reward->get<double>());
      best = Json{{"candidate_id", *row.best_candidate_id}, {"heldout_score", std::move(heldout)}};
    }
    // The default applies when "stopped_by" is absent; one stored as null is passed on as null.
    return Json{{"result", "succeeded"},
                {"stopped_by", stopped ? *stopped : Json{{"kind", "max_generations"}}},
                {"best", std::move(best)}};
  }
  if (status == "failed") {
    // "error" is tried only when "message" is absent. A "message" that is not a string ends in the
    // fixed text "run failed".
    const Json* message = member(row.error, "message");
    if (!message) message = member(row.error, "error");
    Json error{{"kind", failure_kind(row.error)},
               {"message", message && message->is_string() ? message->get<std::string>()
                                                           : std::string("run failed")}};
    if (const Json* details = member(row.error, "details"); details && details->is_object())
      error["details"] = *details;
    return Json{{"result", "failed"}, {"error", std::move(error)}};
  }
  if (status == "cancelled") {
    const Json* reason = member(row.error, "reason");
    // Only this exact reason is told apart; a missing or different one is reported as a
    // cancellation by the user.
    const bool timeout = reason && reason->is_string() && *reason == "pause_timeout";
    return Json{{"result", "cancelled"},
                {"reason", timeout ? "pause_timeout" : "cancelled_by_user"}};
  }
  return nullptr;
}

// Latest by finish text, strictly greater replacing: ties keep the earlier record.
struct LaneSummary {
  std::uint64_t records = 0;
  std::uint64_t items = 0;
  double seconds = 0.0;
  std::optional<std::string> latest_finished_at;
  std::optional<double> latest_seconds;

  void add(const RunPhaseTimingRecord& record) {
    ++records;
    items += record.item_count.value_or(0);
    seconds += record.wall_seconds.value_or(0.0);
    // Finish times are compared as text, which follows time only while they share one fixed-width
    // form. A record without a finish time adds to the totals but can never become the latest.
    if (record.finished_at && (!latest_finished_at || *record.finished_at > *latest_finished_at)) {
      latest_finished_at = record.finished_at;
      // Taken from the same record even when empty. If a record finished at 10:00 took 5 seconds
      // and one finished at 10:05 has no duration, the latest duration is null, not 5.
      latest_seconds = record.wall_seconds;
    }
  }
};

Json optional_seconds(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

}  // namespace

Result<std::optional<ws::WorkspaceStore>> open_run_workspace_read_only(
    const ws::WorkspaceRunRequestStatus& request) {
  const std::filesystem::path path = run_workspace_path(request);
  std::error_code error;
  // This overload reports trouble through `error` instead of throwing. A missing file, a directory
  // or a path that cannot be examined all give none, and no open is attempted.
  if (!std::filesystem::is_regular_file(path, error)) return std::optional<ws::WorkspaceStore>();
  // A file that exists but cannot be opened stays an error, so callers can tell it from a missing
  // one.
  return std::optional<ws::WorkspaceStore>(TAVRO_TRY(ws::WorkspaceStore::open_read_only(path)));
}

// Records of any lane other than these two are ignored.
Json timing_summary_from_records(std::span<const RunPhaseTimingRecord> records) {
  LaneSummary proposer;
  LaneSummary rollout;
  for (const RunPhaseTimingRecord& record : records) {
    if (record.lane == "proposer") proposer.add(record);
    if (record.lane == "rollout") rollout.add(record);
  }
  // For rollouts, items and records are different counts: two batches of 8 and 4 items give a
  // "rollout_count" of 12 and a "rollout_batch_count" of 2. For the proposer each record is one
  // round.
  return Json{{"proposer_round_count", proposer.records},
              {"proposer_total_seconds", finite_or_null(proposer.seconds)},
              {"latest_proposer_finished_at", value_or_null(proposer.latest_finished_at)},
              {"latest_proposer_seconds", optional_seconds(proposer.latest_seconds)},
              {"rollout_count", rollout.items},
              {"rollout_batch_count", rollout.records},
              {"rollout_total_seconds", finite_or_null(rollout.seconds)},
              {"latest_rollout_finished_at", value_or_null(rollout.latest_finished_at)},
              {"latest_rollout_seconds", optional_seconds(rollout.latest_seconds)}};
}

Result<std::optional<ws::WorkspaceRunRequestStatus>> find_run_request(ws::WorkspaceStore& store,
                                                                      std::string_view run_id) {
  ws::RunRequestQueue queue(store);
  return queue.run_request_by_run_id(run_id);
}

Result<Json> project_run(ws::WorkspaceStore& store, const ws::WorkspaceRunRequestStatus& row) {
  return project_run_from(nullptr, store, row);
}

namespace {

// Declared ahead because both projections below call it before its definition further down.
Json run_object(const ws::WorkspaceRunRequestStatus& row, const TavroOptimizerConfig& config,
                WorkspacePart workspace);

}  // namespace

Result<Json> project_run_from(ReadStores* stores, ws::WorkspaceStore& store,
                              const ws::WorkspaceRunRequestStatus& row) {
  ws::RunRequestQueue queue(store);
  const TavroOptimizerConfig config = TAVRO_TRY(queue.run_request_config(row.request_id));
  // A read never makes a workspace, but a queued run that has run before (resumed, or sent
  // back by lease recovery) keeps the one it has, and with it its progress.
  return run_object(row, config, workspace_part(row, config, stores));
}

Result<RunAnswer> project_run_answer(ReadStores& stores, ws::WorkspaceStore& store,
                                     const ws::WorkspaceRunRequestStatus& row) {
  ws::RunRequestQueue queue(store);
  const TavroOptimizerConfig config = TAVRO_TRY(queue.run_request_config(row.request_id));
  RunAnswer answer;
  WorkspacePart workspace;
  workspace.stable = kept_part(row, config, stores);
  // Shares ownership of the part whose texts the event views point into. `workspace` is moved away
  // below, and the store may replace its own copy after a commit; without this pointer the views
  // could then dangle.
  answer.kept = workspace.stable;
  const StablePart& part = *workspace.stable;
  // read_kept_part sets both together. When they are absent the limits stay null and no event
  // texts are collected.
  if (part.limit_records && part.limit_events)
    workspace.limits =
        limits_with_event_slots(*part.limit_events, *part.limit_records, config,
                                cursor_counters(part), answer.event_texts, *answer.fresh);
  answer.run = run_object(row, config, std::move(workspace));
  return answer;
}

void RunAnswer::add_texts(const Json& placed,
                          std::vector<tavro_optimizer_platform::PrettyText>& texts) const {
  // Must come before the lookups: a run without limits has a null there, and at() on null throws.
  if (event_texts.empty()) return;
  const Json& events = placed.at("limits").at("events");
  // Pairs each slot's address with its text. `placed` must already be where it will be written
  // from, because moving it or growing an array around it afterwards can leave these pointers
  // stale.
  for (std::size_t i = 0; i < event_texts.size(); ++i) texts.push_back({&events[i], event_texts[i]});
}

std::string limit_snapshot_text(const tavro_optimizer_platform::LimitSnapshot& snapshot,
                                std::span<const tavro_optimizer_platform::LimitProgressEvent> kept_events,
                                std::span<const std::string> kept_texts) {
  std::vector<std::string_view> event_texts;
  // Owns the texts written for this call. Like `json`, it has to live until write_pretty returns,
  // since the views and slot pointers lead into them.
  std::deque<std::string> fresh;
  const Json json = snapshot_with_event_slots(snapshot, kept_events, kept_texts, event_texts, fresh);
  std::vector<tavro_optimizer_platform::PrettyText> texts;
  const Json& events = json.at("events");
  for (std::size_t i = 0; i < event_texts.size(); ++i) texts.push_back({&events[i], event_texts[i]});
  std::string text = tavro_optimizer_platform::write_pretty(json, texts);
  text.pop_back();
  return text;
}

KeptLimitEvents kept_limit_events(const tavro_gepa::GepaRunLimitRecords& records,
                                  const TavroOptimizerConfig& config) {
  KeptLimitEvents kept{tavro_gepa::gepa_limit_event_base(records, config), {}};
  kept.texts.reserve(kept.base.events().size());
  // Texts are made in event order, so the text at index i belongs to the event at index i. Reuse
  // by place relies on that pairing.
  for (const auto& event : kept.base.events())
    kept.texts.push_back(pretty_text(limit_event_json(event)));
  return kept;
}

Json limits_with_event_slots(const KeptLimitEvents& kept,
                             const tavro_gepa::GepaRunLimitRecords& records,
                             const TavroOptimizerConfig& config,
                             std::optional<tavro_gepa::GepaCursorCounters> counters,
                             std::vector<std::string_view>& texts, std::deque<std::string>& fresh,
                             const tavro_optimizer_platform::Env& env) {
  auto after = tavro_gepa::project_gepa_run_limits_after(kept.base, records, config, counters, env);
  // No result means the moment's events cannot simply follow the stored ones. The whole snapshot
  // is then projected and each event is compared with the kept one at its place.
  if (!after) {
    const auto whole = tavro_gepa::project_gepa_run_limits(records, config, counters, env);
    return snapshot_with_event_slots(whole, kept.base.events(), kept.texts, texts, fresh);
  }
  // The stored records' events come first, as kept; then the moment's, written now.
  const std::size_t kept_count = kept.base.events().size();
  // The events are taken out first so that the snapshot's JSON is made without rendering them. A
  // moved-from vector has no guaranteed content, hence the explicit clear.
  std::vector<tavro_optimizer_platform::LimitProgressEvent> moment = std::move(after->events);
  after->events.clear();
  Json json = limit_snapshot_json(*after);
  // One slot per event, stored ones first: 40 kept events and 3 of the moment give 43 nulls,
  // matched by the 43 texts appended below in the same order.
  json["events"].get_ref<Json::array_t&>().resize(kept_count + moment.size());
  // Only views are added, so `kept` has to outlive `texts`. Slots are later paired from index 0,
  // so callers that pair them this way pass `texts` in empty.
  texts.insert(texts.end(), kept.texts.begin(), kept.texts.end());
  for (const auto& event : moment)
    texts.push_back(fresh.emplace_back(pretty_text(limit_event_json(event))));
  return json;
}

namespace {

Json run_object(const ws::WorkspaceRunRequestStatus& row, const TavroOptimizerConfig& config,
                WorkspacePart workspace) {
  // Stays valid to the end because `workspace` is held by value and owns the part.
  const StablePart& part = *workspace.stable;
  const GepaCursor* cursor = part.cursor ? &*part.cursor : nullptr;

  // The row wins, then the run entry, then the cursor. An entry whose usage is null still ends the
  // choice, so the cursor is consulted only when there is no entry.
  Json usage_value = nullptr;
  if (!row.usage.is_null()) usage_value = row.usage;
  else if (part.has_run_entry) usage_value = part.entry_usage;
  else if (cursor) usage_value = cursor->usage;

  // A cost in the row is final: 0 is reported as 0, and a non-finite one becomes null without
  // trying the other sources. A cursor cost of 0 counts as unknown, so a "cost_usd" of 0.4 in the
  // usage would be reported instead.
  Json cost = nullptr;
  if (row.cost_usd) cost = finite_or_null(*row.cost_usd);
  else if (cursor && cursor->cost_usd > 0) cost = finite_or_null(cursor->cost_usd);
  else if (const Json* value = member(usage_value, "cost_usd"); value && value->is_number())
    cost = finite_or_null(value->get<double>());

  Json best = value_or_null(row.best_candidate_id);
  // Until the row names a best candidate, the cursor's current one is shown.
  if (best.is_null() && cursor) best = value_or_null(cursor->best_candidate_id);

  Json terminal_cursor = nullptr;
  if (const Json* value = member(row.result, "optimizer_terminal_cursor")) terminal_cursor = *value;

  const std::string_view status = project_request_status(row.status);
  const std::uint64_t generation = cursor ? cursor->generation : 0;
  // An entry with no rollouts reports 0 even if the cursor holds a higher count.
  const std::uint64_t rollouts =
      part.has_run_entry ? part.entry_rollouts : (cursor ? cursor->rollout_count : 0);
  // The set of keys does not depend on the run's state; what is not known appears as null or zero.
  return Json{
      {"run_id", row.run_id},
      {"status", status},
      {"worker_id", value_or_null(row.worker_id)},
      {"lease_expires_at", value_or_null(row.lease_expires_at)},
      {"phase", cursor ? Json(std::string(tavro_gepa::as_str(cursor->phase))) : Json(nullptr)},
      {"generation", generation},
      {"best_candidate_id", std::move(best)},
      {"candidate_count",
       cursor && cursor->candidates.is_array() ? cursor->candidates.size() : std::size_t{0}},
      {"checkpoint_sequence", cursor ? Json(cursor->checkpoint_sequence) : Json(nullptr)},
      {"config", project_run_config(config, row.manual_step)},
      {"correlation", config.run.correlation ? config.run.correlation->to_json() : Json(nullptr)},
      {"submitted_at", row.submitted_at},
      {"started_at", value_or_null(row.started_at)},
      {"finished_at", value_or_null(row.finished_at)},
      {"usage",
       {{"input_tokens", first_count(usage_value, {"input_tokens", "prompt_tokens", "prompt"})},
        {"output_tokens",
         first_count(usage_value, {"output_tokens", "completion_tokens", "completion"})},
        {"cost_usd", std::move(cost)}}},
      {"optimizer_terminal_cursor", std::move(terminal_cursor)},
      {"totals", {{"rollouts", rollouts}, {"generations", generation}}},
      {"limits", workspace.limits ? std::move(*workspace.limits) : Json(nullptr)},
      {"timing_summary", timing_summary_from_records(part.timings)},
      {"outcome", outcome_of(status, row)}};
}

}  // namespace

HttpResponse with_run_request(
    const RequestContext& context,
    const std::function<HttpResponse(ws::WorkspaceStore&, const ws::WorkspaceRunRequestStatus&)>&
        answer) {
  // Reads the first path parameter without a check, so a route using this must capture the run id
  // there.
  const std::string& run_id = context.params[0];
  // Shared by both ways of getting a store, so lookup errors and unknown runs are answered alike.
  // The row lives only for this call, and `answer` must not keep a reference to it.
  const auto answer_with = [&](ws::WorkspaceStore& store) {
    auto row = find_run_request(store, run_id);
    if (!row) return optimizer_error_response(row.error());
    if (!*row) return run_not_found_response(run_id);
    return answer(store, **row);
  };
  if (ReadStores* stores = context.runtime.read_stores.get()) {
    // Held until the answer is made, because `answer` works on the store it refers to.
    auto store = stores->service_store();
    if (!store) return optimizer_error_response(store.error());
    return answer_with(**store);
  }
  auto store = ws::WorkspaceStore::open(context.db_path());
  if (!store) return optimizer_error_response(store.error());
  return answer_with(*store);
}

HttpResponse run_response(const RequestContext& context) {
  return with_run_request(context, [&](ws::WorkspaceStore& store,
                                       const ws::WorkspaceRunRequestStatus& row) {
    if (ReadStores* stores = context.runtime.read_stores.get()) {
      auto answer = project_run_answer(*stores, store, row);
      if (!answer) return optimizer_error_response(answer.error());
      std::vector<tavro_optimizer_platform::PrettyText> texts;
      // Taken from `answer->run` where it will be written from. `answer` must then neither move
      // nor end before json_response has used the texts.
      answer->add_texts(answer->run, texts);
      return json_response(200, answer->run, texts);
    }
    // Without read stores the limit events are in the JSON itself, so there are no texts to pass
    // along.
    auto projected = project_run(store, row);
    if (!projected) return optimizer_error_response(projected.error());
    return json_response(200, *projected);
  });
}

}  // namespace tavro_gepa_service
