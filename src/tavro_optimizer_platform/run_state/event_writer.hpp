// The writer of a run's two event feeds: "events.jsonl" (one line per event) and beside it
// "events.optimizer.jsonl" (one typed `OptimizerEvent` line per event).
//
// Design note.
//  1. Each line reaches its file in one write, followed by a sync, before `emit` moves on; a
//     successful `emit` leaves both lines on disk and nothing buffered.
//  2. A failed write or sync is undone: the file is cut back to its length before the line
//     (retried before the next write if the cut itself failed), so a feed never holds a partial
//     line in its middle.
//  3. The two feeds keep one numbering, line for line in step: an event is both of its lines or
//     neither. When its optimizer line fails, its event line is cut back as well (the call
//     returns the optimizer feed's error), so the next event takes its number in both feeds.
//     The records mirror the event feed line for line. The writer keeps neither a line's record
//     nor its text, only where the line lies in the event feed (and its type and number): a
//     run emits tens of thousands of events and their texts would grow with the run's whole
//     history, so a record is read back from its line in the file and decoded when it is read,
//     the same record a resumed writer reads from the file. The feed is read through a
//     descriptor of its own opened on the file the writer appends to, so a rename or removal
//     of the path does not change what is read.
//  4. A crash can leave an unterminated (or unparseable) last line in either feed, and an event
//     whose event line reached its feed but whose optimizer line did not (or the reverse, when
//     a lost sync kept only the second). Resuming reconciles them before appending: each feed
//     loses its torn tail, then the lines past the last event both feeds hold (same number,
//     type and time), each cut reported in `open_warnings()`. Feeds whose lines differ before
//     the end of the shorter one cannot be reconciled: the open fails naming both files and
//     the sequence numbers past their last common line, and changes nothing; so does an event
//     feed with lines whose optimizer feed is missing. A malformed event line before the last
//     one fails the open and changes nothing.
//  5. A disk budget over its hard limit refuses the event before anything is written.
//  6. Group commit: with syncs deferred (an engine step in progress), each line is still
//     written whole as it is emitted, so a killed process loses none; only its sync waits for
//     the step's own sync of all its files (`unsynced_feeds`, then `feeds_synced`), once before
//     its database commit; a `flush` in the step waits for it too.
//  7. The lines past the last committed step's (`hold_lost_attempt`) were written by a step
//     that a killed process lost; its repeat writes again only the events they do not hold:
//     an emit equal to one of them (type, message, lane and fields, less the times the fields
//     carry: members "at" and "*_at", which the repeat reads from the clock again) is answered
//     as written and writes nothing, so neither feed holds an event twice and the numbers stay
//     gapless. The held lines count as the committed position until the repeat commits
//     (`settle_lost_attempt`), so a repeat killed again is repeated against all of them. A
//     run whose steps do not repeat the lost one exactly (lanes whose jobs end in whichever
//     step finds them back, or steps committed together whose repeat commits them one by
//     one) keeps the lines its repeat did not write again: a later step's
//     emit equal to one of them is answered as written too; their line numbers
//     (`unrepeated_lines`) are committed with each step that changes them and held again by
//     the next writer (`hold_unrepeated`), so a later kill forgets none of them. An event
//     whose fields carry running figures (counts so far, rates) that a repeat in another order
//     makes differently is compared by the fields that say what it is about alone
//     (`compare_repeats_by`).
//  8. An event a feed holds once per job (`emit_once_per_job`) is known by its type and job,
//     not by its fields: a job that a killed step leased or ended before its commit is leased
//     or ended again, in that step's repeat or a later step, and reports other timings or
//     worker counts; its event is not written again.
//  9. A feed that holds the line ending its run (`event_visualization::ends_run`) is closed:
//     reopened, its writer answers every emit as written and writes nothing, so a step that a
//     killed process lost after that line (the run's last) repeats without a line after it.
// 10. A resume knows its feeds are the ones its commits saw. The writer keeps a running SHA-256
//     of each feed's bytes, fed as each line is written (and at open with what the feed holds),
//     and gives with each commit what the feeds held at it (`committed_check`: the lines, and
//     each feed's bytes and digest up to them), which its owner stores in the commit's own
//     transaction. Reopened with it, the writer refuses feeds whose bytes up to that point are
//     not those, before changing either: an `Invariant` error naming the file and its first
//     line that differs (a line gone, a number that is not its position, a line whose two
//     feeds' copies disagree), found by reading the feeds again on that path only. What
//     follows the commit is reconciled as note 4 says. Without a check (a run directory written
//     before checks were kept) only note 4's comparison is made.
// Transitions: `open` (fresh: both feeds emptied; resume: feeds reconciled, a run's end
// noted), `emit` (one event on both feeds or on neither), `flush` (sync points),
// `hold_lost_attempt` / `settle_lost_attempt`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/feed_commit_check.hpp"
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"
#include "tavro_optimizer_platform/run_state/run_transition.hpp"

namespace tavro_optimizer_platform {

inline constexpr std::string_view kEventStreamRecordSchema = "event_stream_record.v1";

// One emitted event as the writer keeps it and the workspace store stores it.
struct EventStreamRecord {
  std::string schema_version;
  std::string event_id;
  std::uint64_t sequence_number = 0;
  std::string event_type;
  std::string message;
  std::string timestamp;
  Json fields;  // the line's "fields" member, null when it has none
  Json event;   // the whole event-feed line

  bool operator==(const EventStreamRecord&) const = default;

  TAVRO_RECORD(EventStreamRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(event_id).required(), TAVRO_FIELD(sequence_number).required(),
               TAVRO_FIELD(event_type).required(), TAVRO_FIELD(message).required(),
               TAVRO_FIELD(timestamp).required(), TAVRO_FIELD(fields).required(),
               TAVRO_FIELD(event).required())
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Ignore,
                                                  .positional = false};

  // The record of an event line; its id is `stable_id("event", {seq, type, message})`, so the
  // same type and message at the same position always give the same id.
  static EventStreamRecord make(std::uint64_t sequence_number, std::string_view event_type,
                                std::string_view message, std::string timestamp, Json event);
};

// The columns of an event's row that hold its "fields" and its "event" as canonical texts.
inline constexpr std::string_view kEventStreamFieldsColumn = "fields_json";
inline constexpr std::string_view kEventStreamEventColumn = "event_json";

// The record text an event's row stores: the record's canonical text with its `fields` and its
// `event` as the references to the row's columns that hold them (base/object_references.hpp),
// so that the row keeps each once.
std::string stored_event_stream_text(const EventStreamRecord& record);

// The record an event's row stores, from its record text and its two columns, each put back
// where the text refers to it (a text stored whole reads as it stands). Fails as the record's
// reader does, or with the `Json` error of a column that does not read.
Result<EventStreamRecord> stored_event_stream_record(std::string_view record_text,
                                                     std::string_view fields_text,
                                                     std::string_view event_text);

// The optimizer feed beside an event feed: the file name less ".jsonl" (or the whole name;
// "events" when there is none or it is not UTF-8) followed by ".optimizer.jsonl".
std::filesystem::path optimizer_event_feed_path_for(const std::filesystem::path& events_path);

// The records of an existing event feed in file order. Blank lines are skipped; an
// unterminated or unparseable last line (a write cut short by a crash) is left out; any other
// line that is not JSON fails with the JSON error positioned at its line of the file. A line's
// sequence number is its "sequence_number" (else, only when that key is absent, "seq") when
// that is a non-negative integer, else its position among the records.
Result<std::vector<EventStreamRecord>> read_existing_records(
    const std::filesystem::path& events_path);

// The only writer of one run's feeds. It has one owner and no lock: use it from one thread at
// a time, and keep one open writer per feed. `env` (time, terminal switch) must outlive it.
class EventWriter final : public RunEventEmitter {
 public:
  // Opens both feeds, creating the parent directory. Fresh (`resume` false): both files are
  // emptied. Resume: the feeds are reconciled (see the design note, 4), then the existing event
  // lines become `records()` and numbering continues after them; what was cut is in
  // `open_warnings`. Feeds that cannot be reconciled fail with `Invariant`.
  static Result<EventWriter> open(const std::filesystem::path& events_path, bool resume,
                                  std::string run_id, OptimizerAlgorithm algorithm,
                                  const Env& env = Env::process());
  // The same, for a resume whose last commit saw the first `committed_lines` lines (`check`
  // what it saw of them, when it was kept): feeds that are not those fail with `Invariant`
  // naming the file and its first line that differs (see the design note, 10).
  static Result<EventWriter> open(const std::filesystem::path& events_path, bool resume,
                                  std::string run_id, OptimizerAlgorithm algorithm,
                                  const Env& env, std::optional<std::uint64_t> committed_lines,
                                  const std::optional<FeedCommitCheck>& check);

  // The writer with `budget` attached (replacing any earlier one).
  EventWriter with_disk_budget(DiskBudget budget) &&;
  const std::optional<DiskBudget>& disk_budget() const { return disk_budget_; }
  void set_lane(std::string lane) { lane_ = std::move(lane); }
  void set_run_id(std::string run_id) { run_id_ = std::move(run_id); }

  // Appends one event to both feeds and syncs them; then counts the bytes against the disk
  // budget and echoes the event to the terminal when that is on. Fails with
  // `DiskBudgetExceeded` ("hard") before writing, `Json` when a line cannot be written as valid
  // JSON text, or `Io` naming the failing feed; a failed event leaves neither feed longer.
  // The writer of a feed whose run had ended writes nothing (see the design note, 9).
  // Values in `fields` nested deeper than the reader reads back are stored as
  // `kJsonNestingMarker`, so every written feed reopens.
  Result<void> emit(std::string_view event_type, std::string_view message, Json fields) override;
  // `emit` of an event of which the feed holds one per job, the job named by the fields'
  // "job_id" text: when the feed already holds an event of this type for that job, nothing is
  // written and the event is answered as written (see the design note, 8). Fields that name no
  // job are emitted as by `emit`.
  Result<void> emit_once_per_job(std::string_view event_type, std::string_view message,
                                 Json fields);
  // One streamed proposer text chunk as a "proposer.delta" event; an empty text emits nothing.
  Result<void> emit_proposer_delta(std::uint64_t generation, std::string_view channel,
                                   std::string_view text);
  // Syncs the event feed, then the optimizer feed (each only when it has unsynced lines); the
  // first failure is returned. With syncs deferred it leaves them to the step's own sync, which
  // comes before anything of the step is committed.
  Result<void> flush();
  // The feeds holding lines written since their last sync, for a caller that syncs them with
  // other files at once and then says so with `feeds_synced`.
  std::vector<std::filesystem::path> unsynced_feeds() const;
  void feeds_synced();
  // While true, `emit` writes lines without syncing them (see the design note, 6).
  void defer_syncs(bool deferred) { defer_syncs_ = deferred; }
  // The records past the first `committed` are a lost step's (see the design note, 7); more
  // than there are records holds nothing.
  void hold_lost_attempt(std::uint64_t committed);
  // The repeat of the lost step is committing: what it did not write again stays as written,
  // and with `keep_unrepeated` a later emit equal to it still writes nothing (design note, 7).
  void settle_lost_attempt(bool keep_unrepeated = false);
  // Lines of `event_type` are compared with a lost step's by `fields` alone (and their type,
  // message and lane); call before `hold_lost_attempt` and `hold_unrepeated`.
  void compare_repeats_by(std::string event_type, std::vector<std::string> fields);
  // The line indices (0-based) of a settled lost attempt's lines that no emit has written again,
  // in file order; whether they changed since `unrepeated_recorded`.
  std::vector<std::uint64_t> unrepeated_lines() const;
  bool unrepeated_changed() const { return unrepeated_changed_; }
  void unrepeated_recorded() { unrepeated_changed_ = false; }
  // Holds the lines at `lines` (indices as `unrepeated_lines` gives them; others are skipped) as
  // written and not yet written again, replacing what was held.
  void hold_unrepeated(std::span<const std::uint64_t> lines);
  // The feed held the line ending its run when it was opened (see the design note, 9).
  bool run_ended() const { return run_ended_; }
  // Lines of a lost attempt are held, settled or not (see the design note, 7): a commit's
  // position then depends on what the repeat wrote again.
  bool holds_repeats() const { return lost_attempt_.has_value() || !unrepeated_.empty(); }
  // The lines a commit now covers: all of them, or while a lost step is held, those before it.
  std::uint64_t committed_lines() const {
    return lost_attempt_ ? lost_attempt_->first_line : lines_.size();
  }
  // What the feeds held at `committed_lines` (see the design note, 10); none while a lost step
  // is held whose first line is not the one the writer was opened at.
  std::optional<FeedCommitCheck> committed_check() const;

  // The records, read back from the event feed and decoded (see the design note, 3):
  // `record_at` one, `records` every one (for a short feed; a run's readers go by index and
  // type). A line that cannot be read back (an I/O error on the feed) or does not parse gives
  // the record of a line without an event, as a resumed writer's reading of the file would.
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const std::string& event_type_at(std::size_t index) const {
    return types_.names[lines_[index].event_type];
  }
  std::uint64_t sequence_at(std::size_t index) const { return lines_[index].sequence_number; }
  EventStreamRecord record_at(std::size_t index) const;
  // The record at `index` as a store writes it: its JSON members as texts, not decoded (the
  // record's `fields` and `event` are left null). `event` is the line's text and `fields` the
  // text of its "fields" member, both canonical; the rest is `record_at`'s. Only for a line
  // this writer emitted, which it wrote canonical: none for one read from the feed at open (or
  // that cannot be read back), which `record_at` decodes.
  struct RecordTexts {
    EventStreamRecord record;
    std::string event;
    std::size_t fields_offset = 0;  // where the "fields" text lies in `event`
    std::size_t fields_length = 0;
    std::string_view fields() const { return std::string_view(event).substr(fields_offset, fields_length); }
  };
  std::optional<RecordTexts> record_texts_at(std::size_t index) const;
  std::vector<EventStreamRecord> records() const;
  // The newest record of `event_type`, if there is one.
  std::optional<EventStreamRecord> last_of_type(std::string_view event_type) const;
  const std::string& run_id() const { return run_id_; }
  const std::string& lane() const { return lane_; }
  const std::filesystem::path& events_path() const { return events_.path(); }
  const std::filesystem::path& optimizer_path() const { return optimizer_.path(); }
  // What `open` repaired (torn last lines, lines one feed held alone), one text per repair.
  const std::vector<std::string>& open_warnings() const { return warnings_; }

 private:
  // One append-only feed file: whole lines, each written in one call and synced, with the
  // length of its whole lines known so a failed append can be cut back.
  class FeedFile {
   public:
    // With `readable`, the file is also opened for `read_line`, on a descriptor of its own
    // that is checked to name the file the writing descriptor appends to.
    static Result<FeedFile> open(const std::filesystem::path& path, bool truncate,
                                 bool readable = false);
    Result<void> append_line(std::string_view line, bool sync);
    Result<void> sync();
    bool unsynced() const { return unsynced_; }
    void synced() { unsynced_ = false; }
    // Cuts the file to `length` bytes and syncs it.
    Result<void> truncate_to(std::uint64_t length);
    // Takes back the lines past `length`: cut now, or before the next append when the cut
    // fails.
    void cut_back(std::uint64_t length);
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    // The `length` bytes at `offset`, which lie within the whole lines; only for a file opened
    // readable.
    Result<std::string> read_line(std::uint64_t offset, std::uint64_t length) const;

   private:
    std::filesystem::path path_;
    UniqueFd fd_;
    UniqueFd read_fd_;  // when opened readable
    std::uint64_t size_ = 0;     // bytes of whole lines
    bool needs_cut_ = false;     // a failed append could not be cut back yet
    bool unsynced_ = false;      // lines written since the last sync
  };

  // One event line as kept: where its text (no line feed) lies in the event feed, and what
  // readers select records by, its type as an index into `types_`.
  struct KeptLine {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t sequence_number = 0;
    std::uint32_t event_type = 0;
    bool emitted = false;  // written by this writer's `emit`, not read at open
  };
  // The distinct event types of the kept lines, each once: a feed holds a few dozen types over
  // tens of thousands of lines.
  struct EventTypes {
    std::vector<std::string> names;
    std::map<std::string, std::uint32_t, std::less<>> index;
    std::uint32_t index_of(std::string_view type);
  };

  EventWriter(FeedFile events, FeedFile optimizer, std::vector<KeptLine> lines,
              EventTypes types, std::string run_id, OptimizerAlgorithm algorithm,
              const Env& env)
      : events_(std::move(events)),
        optimizer_(std::move(optimizer)),
        lines_(std::move(lines)),
        types_(std::move(types)),
        run_id_(std::move(run_id)),
        algorithm_(algorithm),
        env_(&env) {}

  FeedFile events_;
  FeedFile optimizer_;
  // Each feed's running digest over its whole lines, and what the feeds held at the commit the
  // writer was opened at (for `committed_check` while that commit's lost step is held).
  std::unique_ptr<Sha256> events_digest_ = std::make_unique<Sha256>();
  std::unique_ptr<Sha256> optimizer_digest_ = std::make_unique<Sha256>();
  std::optional<FeedCommitCheck> opened_at_;
  std::vector<KeptLine> lines_;
  EventTypes types_;
  std::string run_id_;
  std::string lane_ = "run";
  std::optional<DiskBudget> disk_budget_;
  OptimizerAlgorithm algorithm_;
  const Env* env_;
  std::vector<std::string> warnings_;
  bool defer_syncs_ = false;
  bool run_ended_ = false;
  // Comparison text -> indices of the lines of that text not yet written again.
  using HeldLines = std::map<std::string, std::vector<std::uint64_t>>;
  struct LostAttempt {
    std::uint64_t first_line = 0;
    HeldLines unmatched;
  };
  // What an emit is compared with a lost step's lines by (see `compare_repeats_by`).
  std::string repeat_text(std::string_view type, std::string_view message, std::string_view lane,
                          const Json& fields) const;
  // The comparison text of the line at `index`; empty when it is not an object.
  std::string lost_text_at(std::size_t index) const;
  std::map<std::string, std::vector<std::string>, std::less<>> repeat_identity_;
  std::optional<LostAttempt> lost_attempt_;
  // Lines of a settled lost attempt that no emit has written again yet.
  HeldLines unrepeated_;
  bool unrepeated_changed_ = false;
  // For each type given to `emit_once_per_job`, the job ids its lines name: made from the kept
  // lines of that type at its first call, then kept by `emit`.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> job_events_;
  // Where `emit` makes an event's texts: nothing in them outlives the call; only their
  // storage is kept for the next event (up to `kKeptBytes` each).
  struct Scratch {
    static constexpr std::size_t kKeptBytes = std::size_t{1} << 16;
    std::string fields_text;
    std::string event_line;
    std::string optimizer_line;
    std::string parts;  // the optimizer line's parts
    void release_large();
  };
  Scratch scratch_;
};

}  // namespace tavro_optimizer_platform
