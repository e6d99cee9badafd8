/*
 * Exercises the event writer against real files in a temporary directory, mostly by comparing the
 * exact text of the event feed and of the optimizer feed beside it after a series of emits. Tests
 * about resuming share one pattern: a first writer in its own scope stands for a process that
 * ended, the files are altered or copied, and a second writer is opened on them with resume set.
 * Write failures are real too, caused by a process-wide limit on file size. A fake clock and
 * environment make the expected lines exact.
 */
#include "tavro_optimizer_platform/run_state/event_writer.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/terminal/primitives.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;
using test_support::parse;

// Reads in binary mode so the bytes compared are those on disk, including carriage returns and
// torn tails. A file that cannot be opened reads as empty text, so where existence matters a test
// checks it separately.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's whole content, which is how tests forge the state a dead process left. The
// parent directory is made first because some tests call this before any writer has created the
// run directory.
void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Splits on line feeds and drops them, so text ending in a line feed gives no extra empty line,
// while a last piece without one still counts as a line. Blank lines inside are kept. Empty text
// gives an empty vector, so callers take back() or an index only after an emit has written
// something.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Caps the size of every file this process writes for the guard's lifetime, so a write past
// it fails (EFBIG) the way a full disk would.
class FileSizeCap {
 public:
  // Saves the current limit and signal handler first, since the destructor puts both back.
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. Ignoring it lets
    // the write return EFBIG, which the writer reports as "File too large".
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = saved_;
    // Lowers just the soft limit. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    cap.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  // The limit is per process and applies to each file separately, so keep a guard's scope tight: a
  // file created by other code while it lives is capped as well.
  rlimit saved_{};
  sighandler_t old_handler_;
};

// Gives each test its own directory, a fixed clock and the paths of the two feeds. Nothing is
// opened here, because many tests must prepare the files before a writer sees them.
class EventWriterTest : public test_support::TempDirTest {
 protected:
  // The base class must run first, since feed_ is built from the directory it sets up.
  void SetUp() override {
    TempDirTest::SetUp();
    // 1,714,557,600,500 ms after the epoch is 2024-05-01T10:00:00.5Z, the time found in the
    // expected lines. The clock stands still unless a test advances it, so events emitted in a row
    // carry the same time.
    env_.set_wall(Env::WallTime(std::chrono::milliseconds(1'714'557'600'500)));
    feed_ = dir_ / "run" / "events.jsonl";
  }

  // Opens a writer on the fixture's feed where success is expected. It returns a value, so it uses
  // EXPECT rather than ASSERT, which needs a void function. Tests that expect a refused open, or
  // use another path, call EventWriter::open themselves.
  EventWriter open(bool resume, std::string run_id = "unknown") {
    auto writer = EventWriter::open(feed_, resume, std::move(run_id), OptimizerAlgorithm::Gepa, env_);
    EXPECT_TRUE(writer) << writer.error().to_string();
    return std::move(*writer);
  }

  // Spelled out instead of calling optimizer_event_feed_path_for, so a change in how the writer
  // names the second feed shows up as a failure here.
  fs::path optimizer_feed() const { return dir_ / "run" / "events.optimizer.jsonl"; }

  // Handed to the writers at open; tests change its clock and variables afterwards and expect the
  // next emit to see the change.
  FakeEnv env_;
  fs::path feed_;
};

TEST_F(EventWriterTest, FreshOpenEmptiesBothFeedsAndWritesBothLines) {
  // Old content in both feeds shows that opening without resume discards it, even where a line is
  // not JSON at all.
  spit(feed_, "{\"type\":\"old\"}\n");
  spit(optimizer_feed(), "old\n");
  EventWriter writer = open(false);
  EXPECT_EQ(slurp(feed_), "");
  EXPECT_EQ(slurp(optimizer_feed()), "");
  // The run id shows in the optimizer line but not in the event line, so setting it after open is
  // early enough as long as it precedes the first emit.
  writer.set_run_id("run_1");

  ASSERT_TRUE(writer.emit("frontier.updated", "Frontier updated", Json{{"size", 2}, {"best", 0.5}}));
  // The keys come out sorted although the fields were given as size, then best. Comparing the full
  // text, with its final line feed, pins the canonical form that resuming relies on.
  EXPECT_EQ(slurp(feed_),
            R"({"fields":{"best":0.5,"size":2},"lane":"run","message":"Frontier updated",)"
            R"("sequence_number":1,"ts":"2024-05-01T10:00:00.5Z","type":"frontier.updated"})"
            "\n");
  // The top-level keys of an optimizer line keep a fixed order, not a sorted one, while the
  // objects within delta and raw are sorted. The delta is the fields with the message merged in;
  // raw keeps the fields and message apart.
  EXPECT_EQ(slurp(optimizer_feed()),
            R"({"schema_version":"optimizer_event.v1","type":"frontier.updated",)"
            R"("sequence_number":1,"run_id":"run_1","algorithm_id":"gepa","slot":"optimizer_run",)"
            R"("created_at":"2024-05-01T10:00:00.5Z","item":null,)"
            R"("delta":{"best":0.5,"message":"Frontier updated","size":2},"error":null,)"
            R"("raw":{"event_type":"frontier.updated","fields":{"best":0.5,"size":2},)"
            R"("message":"Frontier updated","schema_version":"event_stream_record.v1"}})"
            "\n");

  ASSERT_EQ(writer.records().size(), 1u);
  const EventStreamRecord record = writer.records()[0];
  // The id is derived from the sequence number, type and message, so two events with the same type
  // and message still get different ids as long as their numbers differ.
  EXPECT_EQ(record.event_id, stable_id("event", {"1", "frontier.updated", "Frontier updated"}));
  EXPECT_EQ(record.schema_version, "event_stream_record.v1");
  EXPECT_EQ(record.timestamp, "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(record.fields, (Json{{"size", 2}, {"best", 0.5}}));
  // The record's event is the JSON value of the whole line, compared here with what parsing the
  // file gives.
  EXPECT_EQ(record.event, parse(lines_of(slurp(feed_))[0]));
  EXPECT_TRUE(writer.flush());
}

// Each line is the text of its value, one event after another: a long event between short
// ones leaves nothing of itself in the next lines.
TEST_F(EventWriterTest, EachLineIsTheTextOfItsEventWhateverCameBefore) {
  // 200,000 characters make one line far longer than its neighbours, so anything left over from it
  // in the following shorter lines would show.
  const std::string long_text(200'000, 'x');
  struct Case {
    std::string lane;
    std::string type;
    std::string message;
    Json fields;
  } cases[] = {
      {"run", "a.one", "First", parse(R"({"z":[1,2.5],"b":{"c":"d"}})")},
      {"run", "a.long", "Long", Json{{"text", long_text}, {"a", 1}}},
      {"worker \"2\"", "a.two", "", Json{{"run_id", "run_other"}}},
      {"run", "a.three", "Third", Json()},
      {"run", "a.four", "Fourth", Json{{"message", "own"}, {"n", 4}}},
      {"run", "proposer.delta", "", parse(R"({"generation":1,"channel":"content","text":"t"})")},
      {"run", "a.five", "Five", Json::array({1, 2})},
  };
  // The run id given at open is the fallback for events whose fields carry none.
  EventWriter writer = open(false, "run_7");
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    // The lane applies to lines emitted after the call, so it is set before each event, including
    // the one whose quotes need escaping in JSON.
    writer.set_lane(c.lane);
    ASSERT_TRUE(writer.emit(c.type, c.message, c.fields));
    ++sequence;
    const std::string ts = "2024-05-01T10:00:00.5Z";
    // A run id in the fields wins over the writer's own: the third case is expected under
    // run_other, the rest under run_7. The object check comes first because some cases hold null
    // or an array.
    const std::string run_id =
        c.fields.is_object() && c.fields.contains("run_id") ? std::string(c.fields["run_id"])
                                                            : std::string("run_7");
    // The expected text is written from a freshly built JSON value, independent of how the writer
    // assembles its line. The feed is read back after each emit, so a line is checked before the
    // next one can affect it.
    EXPECT_EQ(lines_of(slurp(feed_)).back(),
              write_canonical(Json{{"fields", c.fields},
                                   {"lane", c.lane},
                                   {"message", c.message},
                                   {"sequence_number", sequence},
                                   {"ts", ts},
                                   {"type", c.type}}))
        << c.type;
    // The optimizer line must equal the one from_gepa_stream builds from the same parts, so a
    // change to either path has to be made in both.
    EXPECT_EQ(lines_of(slurp(optimizer_feed())).back(),
              OptimizerEvent::from_gepa_stream(sequence, c.type, c.message, ts, c.fields, run_id,
                                               OptimizerAlgorithm::Gepa)
                  .to_line())
        << c.type;
    // Positions count from 0 and sequence numbers from 1, hence sequence - 1: the first event has
    // number 1 and sits at position 0.
    EXPECT_EQ(writer.record_at(sequence - 1).fields, c.fields) << c.type;
    // Its texts as a store takes them: the record less the values they stand for.
    const auto texts = writer.record_texts_at(sequence - 1);
    // Texts are optional: present for a line this writer emitted, absent for one it read at open,
    // as the end of the test shows.
    ASSERT_TRUE(texts) << c.type;
    EXPECT_EQ(texts->event, lines_of(slurp(feed_)).back()) << c.type;
    EXPECT_EQ(texts->fields(), write_canonical(c.fields)) << c.type;
    // Clearing fields and event on the decoded record leaves what the text form is expected to
    // hold beside its two texts: ids, type, message, number and time.
    EventStreamRecord decoded = writer.record_at(sequence - 1);
    decoded.fields = Json();
    decoded.event = Json();
    EXPECT_EQ(texts->record, decoded) << c.type;
  }
  // Lines read at open are decoded, never taken as texts.
  writer = open(true, "run_7");
  // Going through a const reference shows that these queries need no mutable writer.
  const EventWriter& resumed = writer;
  ASSERT_EQ(resumed.size(), std::size(cases));
  for (std::size_t i = 0; i < resumed.size(); ++i) EXPECT_FALSE(resumed.record_texts_at(i));
}

TEST_F(EventWriterTest, DeferredSyncsWriteEachLineAsItIsEmitted) {
  EventWriter writer = open(false);
  // While syncs are deferred, an emit still writes its lines at once but leaves making them
  // durable to the caller, who asks unsynced_feeds which files are due.
  writer.defer_syncs(true);
  ASSERT_TRUE(writer.emit("a", "first", Json::object()));
  ASSERT_TRUE(writer.emit("b", "second", Json::object()));
  // On disk for any reader (and a killed process) before the step's sync.
  EXPECT_EQ(lines_of(slurp(feed_)).size(), 2u);
  EXPECT_EQ(lines_of(slurp(optimizer_feed())).size(), 2u);
  // A flush inside the step leaves the syncs to the step's own sync of its files.
  EXPECT_TRUE(writer.flush());
  // Both feeds are still listed after the flush, the event feed first. A caller that trusted flush
  // alone during a deferred step would miss that sync.
  EXPECT_EQ(writer.unsynced_feeds(), (std::vector<std::filesystem::path>{feed_, optimizer_feed()}));
  // Once deferral is off again, the next emit and flush leave nothing unsynced, including the two
  // lines written while it was on.
  writer.defer_syncs(false);
  ASSERT_TRUE(writer.emit("c", "third", Json::object()));
  EXPECT_EQ(parse(lines_of(slurp(feed_))[2])["sequence_number"], 3);
  EXPECT_TRUE(writer.flush());
  EXPECT_TRUE(writer.unsynced_feeds().empty());
}

// Checks that emit_once_per_job looks for an earlier event of the same type with the same job id,
// whether it was read at open or written by a plain emit, and ignores the other fields. Without a
// text job id it writes every time.
TEST_F(EventWriterTest, AnEventHeldOncePerJobIsWrittenOnlyForAJobWithoutOne) {
  {
    // A killed step's lines: the job's end, with its timing, and another report of a job.
    EventWriter lost = open(false);
    ASSERT_TRUE(lost.emit("job.done", "Done", Json{{"job_id", "j1"}, {"wall_seconds", 0.5}}));
    ASSERT_TRUE(lost.emit("job.note", "", Json{{"job_id", "j2"}}));
  }
  EventWriter writer = open(true);
  // A plain emit after the reopen, so that the later j3 case shows that such events count as held
  // too.
  ASSERT_TRUE(writer.emit("job.done", "Done", Json{{"job_id", "j3"}}));
  struct Case {
    const char* name;
    const char* type;
    Json fields;
    bool written;
  };
  // The order matters, as each case sees what the earlier ones wrote: j2 is written once because
  // the feed holds only a job.note for it, then skipped. Six of the nine cases write, which with
  // the three lines before them makes nine.
  const std::vector<Case> cases = {
      {"the reopened feed's job, other timing", "job.done",
       Json{{"job_id", "j1"}, {"wall_seconds", 0.9}}, false},
      {"a job the feed holds another type for", "job.done", Json{{"job_id", "j2"}}, true},
      {"that job again", "job.done", Json{{"job_id", "j2"}, {"wall_seconds", 1.0}}, false},
      {"a job a plain emit of this writer wrote", "job.done", Json{{"job_id", "j3"}}, false},
      {"another type for a held job", "job.warning", Json{{"job_id", "j1"}}, true},
      {"a job id that is not text", "job.done", Json{{"job_id", 1}}, true},
      {"no job", "job.done", Json::object(), true},
      {"no job again", "job.done", Json::object(), true},
      {"fields that are not an object", "job.done", Json::array({"j1"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = writer.records().size();
    // A skipped event still returns success, so the caller cannot tell it from a written one by
    // the result; the record count shows the difference.
    ASSERT_TRUE(writer.emit_once_per_job(c.type, "Done", c.fields));
    ASSERT_EQ(writer.records().size(), before + (c.written ? 1 : 0));
    if (c.written) {
      EXPECT_EQ(writer.records().back().fields, c.fields);
    }
  }
  // Nothing skipped leaves a gap: both feeds are numbered line by line.
  for (const fs::path& feed : {feed_, optimizer_feed()}) {
    const auto lines = lines_of(slurp(feed));
    ASSERT_EQ(lines.size(), writer.records().size()) << feed;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(parse(lines[i])["sequence_number"], i + 1) << feed;
  }
  // The first report wins: j1 keeps 0.5 seconds from the ended process, not the 0.9 of the skipped
  // repeat.
  EXPECT_EQ(writer.records()[0].fields, (Json{{"job_id", "j1"}, {"wall_seconds", 0.5}}));
}

// Follows lost lines through three writers: the one that wrote them, the one that repeats the
// step, and the one after that. A repeated event that matches a held line is answered as success
// without a new line.
TEST_F(EventWriterTest, LinesALostStepWroteAreNotWrittenAgainByItsRepeatOrWhenKeptByALaterStep) {
  {
    // A committed line, then a killed step's three lines.
    EventWriter lost = open(false);
    for (const char* example : {"e0", "e1", "e2", "e3"})
      ASSERT_TRUE(lost.emit("received", "Received", Json{{"example_id", example}}));
  }
  struct Case {
    const char* name;
    bool keep_unrepeated;
    std::vector<const char*> later;  // emitted by the step after the repeat
    std::size_t lines;               // of the feed after the later step
    std::vector<std::uint64_t> unrepeated;
  };
  // Both cases start with e0 to e3. Dropped: e1 matches, then e2 and e3 are written anew, giving 4
  // + 2 = 6 lines. Kept: e2 still matches, e4 is new, giving 5, and e3 stays unrepeated. It is
  // listed as 3, its position from 0, not its sequence number 4.
  const std::vector<Case> cases = {
      // A step repeated exactly: what its repeat did not write again is written by a later
      // step as any new event.
      {"dropped", false, {"e2", "e3"}, 6, {}},
      // Lanes: a later step's fold writes nothing its lost attempt already wrote; what stays
      // unwritten is kept by line.
      {"kept", true, {"e2", "e4"}, 5, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy of both feeds, because the emits below extend them and the
    // next case needs the original four lines.
    const fs::path copy = dir_ / c.name / "events.jsonl";
    fs::create_directories(copy.parent_path());
    fs::copy_file(feed_, copy, fs::copy_options::overwrite_existing);
    fs::copy_file(optimizer_feed(), dir_ / c.name / "events.optimizer.jsonl",
                  fs::copy_options::overwrite_existing);
    auto writer = EventWriter::open(copy, true, "unknown", OptimizerAlgorithm::Gepa, env_);
    ASSERT_TRUE(writer) << writer.error().to_string();
    // The argument is the number of lines already committed: e0 is kept out of matching, and e1 to
    // e3 become the lost attempt.
    writer->hold_lost_attempt(1);
    // The repeat finds one of the lost lines back.
    ASSERT_TRUE(writer->emit("received", "Received", Json{{"example_id", "e1"}}));
    EXPECT_EQ(writer->size(), 4u);
    // Until the attempt is settled, the committed count stays at 1 even though e1 has been found
    // again; a commit in between must not vouch for the held lines.
    EXPECT_EQ(writer->committed_lines(), 1u);
    // Settling ends the repeat. With true, the lines not found again (e2 and e3) stay available to
    // later steps; with false they are ordinary lines, and an equal event is written again.
    writer->settle_lost_attempt(c.keep_unrepeated);
    EXPECT_EQ(writer->unrepeated_changed(), c.keep_unrepeated);
    // Tells the writer that the caller has stored the current list, which resets the changed mark.
    // In the kept case the mark returns below, because e2 leaves the list.
    writer->unrepeated_recorded();
    for (const char* example : c.later)
      ASSERT_TRUE(writer->emit("received", "Received", Json{{"example_id", example}}));
    EXPECT_EQ(writer->size(), c.lines);
    EXPECT_EQ(writer->committed_lines(), c.lines);
    EXPECT_EQ(writer->unrepeated_lines(), c.unrepeated);
    EXPECT_EQ(writer->unrepeated_changed(), c.keep_unrepeated);

    // The next writer, given the kept lines, answers them as written too; the numbering stays
    // line by line.
    auto next = EventWriter::open(copy, true, "unknown", OptimizerAlgorithm::Gepa, env_);
    ASSERT_TRUE(next) << next.error().to_string();
    // The stored list takes the place of hold_lost_attempt here. Loading it does not count as a
    // change, so the caller is not told to store what it just supplied.
    next->hold_unrepeated(c.unrepeated);
    EXPECT_FALSE(next->unrepeated_changed());
    ASSERT_TRUE(next->emit("received", "Received", Json{{"example_id", "e3"}}));
    EXPECT_EQ(next->size(), c.lines + (c.keep_unrepeated ? 0 : 1));
    EXPECT_TRUE(next->unrepeated_lines().empty());
    for (std::size_t i = 0; i < next->size(); ++i) EXPECT_EQ(next->sequence_at(i), i + 1);
  }
}

// By default a repeat has to match on its fields, so a running figure that changes with the order
// of work would make it look new. compare_repeats_by narrows the comparison for one type to the
// named fields.
TEST_F(EventWriterTest, ARepeatComparedByWhatItIsAboutIgnoresItsRunningFigures) {
  {
    EventWriter lost = open(false);
    ASSERT_TRUE(lost.emit("rate", "Rate", Json{{"example_id", "e1"}, {"scored", 4}}));
    ASSERT_TRUE(lost.emit("other", "Other", Json{{"example_id", "e1"}, {"scored", 4}}));
  }
  EventWriter writer = open(true);
  // Set before the lost lines are held and before the first emit, and for the type rate alone; the
  // event of type other serves as the contrast.
  writer.compare_repeats_by("rate", {"example_id"});
  // Zero committed lines: both lines of the ended writer belong to the lost attempt.
  writer.hold_lost_attempt(0);
  // The repeat folds e1 after another row: its figures differ, it is the same report.
  ASSERT_TRUE(writer.emit("rate", "Rate", Json{{"example_id", "e1"}, {"scored", 5}}));
  // The same change of scored from 4 to 5 makes this a new event, since no comparison by chosen
  // fields was set for its type. It lands at position 2.
  ASSERT_TRUE(writer.emit("other", "Other", Json{{"example_id", "e1"}, {"scored", 5}}));
  ASSERT_TRUE(writer.emit("rate", "Rate", Json{{"example_id", "e2"}, {"scored", 6}}));
  ASSERT_EQ(writer.size(), 4u);
  // The matching repeat does not update the line on disk, so the figure remains 4 and not 5.
  EXPECT_EQ(writer.record_at(0).fields["scored"], 4);
  EXPECT_EQ(writer.event_type_at(2), "other");
  EXPECT_EQ(writer.record_at(3).fields["example_id"], "e2");
}

TEST_F(EventWriterTest, RunIdOfOptimizerLinesAndFieldsOfAnyType) {
  EventWriter writer = open(false, "writer_run");
  ASSERT_TRUE(writer.emit("a", "", Json{{"run_id", "fields_run"}}));
  // A run id that is not text does not replace the writer's: the optimizer line for this event
  // says writer_run, while fields_run above is taken over.
  ASSERT_TRUE(writer.emit("b", "", Json{{"run_id", 7}}));
  ASSERT_TRUE(writer.emit("c", "m", Json()));
  ASSERT_TRUE(writer.emit("d", "m", Json::array({1, "x"})));
  // Affects just the fifth event. The fourth keeps the lane run, so a lane change does not reach
  // back to lines already written.
  writer.set_lane("enrichment");
  ASSERT_TRUE(writer.emit("e", "", Json::object()));

  std::vector<std::string> run_ids;
  for (const std::string& line : lines_of(slurp(optimizer_feed())))
    run_ids.push_back(parse(line)["run_id"].get<std::string>());
  EXPECT_EQ(run_ids, (std::vector<std::string>{"fields_run", "writer_run", "writer_run",
                                               "writer_run", "writer_run"}));
  auto events = lines_of(slurp(feed_));
  ASSERT_EQ(events.size(), 5u);
  // Null and array fields are stored as they are, not turned into an empty object.
  EXPECT_EQ(parse(events[2])["fields"], Json());
  EXPECT_EQ(parse(events[3])["fields"], Json::array({1, "x"}));
  EXPECT_EQ(parse(events[3])["lane"], "run");
  EXPECT_EQ(parse(events[4])["lane"], "enrichment");
  EXPECT_EQ(writer.records()[2].fields, Json());
}

// The writer keeps each event as its line's text; the records it gives are the ones it built
// from each line's JSON value when it kept them, and the ones a fresh process reads back from
// the file, for every kind of value a field holds.
TEST_F(EventWriterTest, RecordsReadTheSameAsTheEmittedValuesAndAsAFreshProcessReadsThem) {
  struct Case {
    const char* type;
    const char* message;
    Json fields;
  };
  // Values that are easily altered by a round trip: 2 to the 63rd does not fit a signed 64-bit
  // integer, 2.0 must stay a float, and 1.0 / 3 needs its full precision. Type a comes twice, at
  // positions 0 and 5, for the lookup by type.
  const std::vector<Case> cases = {
      {"a", "integers", Json{{"n", 7}, {"neg", -3}, {"big", std::uint64_t{1} << 63}}},
      {"b", "floats", Json{{"half", 0.5}, {"whole", 2.0}, {"tiny", 1e-300}, {"third", 1.0 / 3}}},
      {"c", "", Json()},
      {"d", "text \"quoted\" and \u00e9", Json{{"s", "line\nbreak\ttab \u2603"}, {"empty", ""}}},
      {"e", "nested", Json{{"list", Json::array({1, "x", nullptr, true, Json::object()})},
                           {"object", Json{{"z", 1}, {"a", Json{{"b", Json::array()}}}}}}},
      {"a", "repeat of a type", Json{{"run_id", "other_run"}}},
      {"f", "array fields", Json::array({false, 1.5})},
  };
  // The reference records, built here without reading the writer, and later compared with the
  // writer, the file and a resumed writer. Its size before each push gives the next sequence
  // number minus one.
  std::vector<EventStreamRecord> built;
  {
    EventWriter writer = open(false, "run_1");
    for (const Case& c : cases) {
      ASSERT_TRUE(writer.emit(c.type, c.message, c.fields)) << c.message;
      // The record as built from the line's value: what the writer kept before it kept texts.
      Json line = {{"fields", c.fields},
                   {"lane", writer.lane()},
                   {"message", c.message},
                   {"sequence_number", built.size() + 1},
                   {"ts", "2024-05-01T10:00:00.5Z"},
                   {"type", c.type}};
      // Built before the lane is switched, so the value holds the lane in force when the event was
      // emitted.
      built.push_back(EventStreamRecord::make(built.size() + 1, c.type, c.message,
                                              "2024-05-01T10:00:00.5Z", std::move(line)));
      // Alternating the lane makes sure it is taken from each line and not from the writer's
      // current state.
      writer.set_lane(writer.lane() == "run" ? "enrichment" : "run");
    }
    ASSERT_EQ(writer.size(), cases.size());
    EXPECT_EQ(writer.records(), built);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(writer.record_at(i), built[i]) << cases[i].message;
      EXPECT_EQ(writer.event_type_at(i), cases[i].type);
      EXPECT_EQ(writer.sequence_at(i), i + 1);
    }
    // The latest event of a type is returned: position 5 for a, not position 0. A type without
    // events gives nullopt, not an error.
    EXPECT_EQ(writer.last_of_type("a"), built[5]);
    EXPECT_EQ(writer.last_of_type("f"), built[6]);
    EXPECT_EQ(writer.last_of_type("missing"), std::nullopt);
  }
  auto read = read_existing_records(feed_);
  ASSERT_TRUE(read) << read.error().to_string();
  // Reads the file without a writer, so agreement here does not depend on anything a writer holds
  // in memory.
  EXPECT_EQ(*read, built);
  EventWriter resumed = open(true, "run_1");
  EXPECT_EQ(resumed.records(), built);
  EXPECT_EQ(resumed.last_of_type("a"), built[5]);
  ASSERT_TRUE(resumed.emit("g", "after the resume", Json{{"k", 1}}));
  // The seven resumed lines put the new event at position 7 with sequence number 8.
  EXPECT_EQ(resumed.record_at(cases.size()).sequence_number, cases.size() + 1);
  EXPECT_EQ(resumed.records(), *read_existing_records(feed_));
}

// The writer keeps where each line lies, not its text: its records are read back from the
// file it appends to, whatever happened to the lines around them or to the path.
TEST_F(EventWriterTest, RecordsAreReadBackFromTheFeedTheWriterAppendsTo) {
  // The expectation comes from reading the file afresh. On failure it records the error and
  // returns no records, so the comparison that follows fails as well.
  auto file_records = [](const fs::path& path) {
    auto read = read_existing_records(path);
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : std::vector<EventStreamRecord>();
  };
  {
    // A resumed feed with a line ending in CR LF, a blank line and a torn tail.
    EventWriter writer = open(false, "run_1");
    ASSERT_TRUE(writer.emit("a", "first", Json{{"n", 1}}));
    ASSERT_TRUE(writer.emit("b", "second", Json{{"s", std::string(300, 's')}}));
  }
  std::string text = slurp(feed_);
  // Turns the first line's ending into CR LF, which shifts the second line by one byte. Positions
  // taken without counting that byte would read the wrong text.
  text.insert(text.find('\n'), "\r");
  // The extra line feed makes a blank line, and the unfinished object after it is the torn tail,
  // which must not become a record.
  spit(feed_, text + "\n" + R"({"type":"torn",)");
  EventWriter writer = open(true, "run_1");
  ASSERT_EQ(writer.size(), 2u);
  EXPECT_EQ(writer.records(), file_records(feed_));
  EXPECT_EQ(writer.event_type_at(1), "b");

  // A failed emit, cut back from the feed, and the emits after it.
  {
    // Leaves room for 10 bytes, fewer than the 40 of padding alone, so the new line cannot fit
    // whole. The braces end the cap before the next emits.
    FileSizeCap cap(fs::file_size(feed_) + 10);
    ASSERT_FALSE(writer.emit("c", "refused", Json{{"pad", std::string(40, 'p')}}));
  }
  // Emits after a failure must start where the last whole line ends; if the place kept for each
  // line had moved with the failed one, these records would read back wrong.
  ASSERT_TRUE(writer.emit("c", "third", Json{{"list", Json::array({1, 2})}}));
  ASSERT_TRUE(writer.emit("a", "fourth", Json()));
  EXPECT_EQ(writer.records(), file_records(feed_));
  // The lines are now a, b, c and a, so the last event of type a is at position 3.
  EXPECT_EQ(writer.last_of_type("a"), file_records(feed_)[3]);

  // The path renamed away and another file put in its place: the writer reads and appends to
  // the file it opened.
  const fs::path moved = dir_ / "run" / "moved.jsonl";
  // A rename changes the name but not the open file, so the writer's handle now leads to
  // moved.jsonl.
  fs::rename(feed_, moved);
  const std::string other = R"({"type":"other","sequence_number":1})" "\n";
  spit(feed_, other);
  ASSERT_TRUE(writer.emit("d", "fifth", Json{{"k", "v"}}));
  const std::vector<EventStreamRecord> appended = file_records(moved);
  ASSERT_EQ(appended.size(), 5u);
  EXPECT_EQ(writer.records(), appended);
  EXPECT_EQ(writer.record_at(4).message, "fifth");
  // The file put at the old path is neither read nor appended to.
  EXPECT_EQ(slurp(feed_), other);
}

TEST_F(EventWriterTest, ProposerDeltaEventsAndEmptyText) {
  EventWriter writer = open(false);
  // A delta without text is accepted and writes nothing, so a caller can pass on every chunk
  // without checking it.
  ASSERT_TRUE(writer.emit_proposer_delta(3, "reasoning", ""));
  EXPECT_EQ(slurp(feed_), "");
  // A blank channel name is replaced by content, as the fields below show.
  ASSERT_TRUE(writer.emit_proposer_delta(3, " ", "thinking..."));
  auto line = parse(lines_of(slurp(feed_)).at(0));
  EXPECT_EQ(line["type"], "proposer.delta");
  EXPECT_EQ(line["message"], "");
  EXPECT_EQ(line["fields"], (Json{{"channel", "content"}, {"generation", 3}, {"text", "thinking..."}}));
  auto optimizer = parse(lines_of(slurp(optimizer_feed())).at(0));
  // With an empty message the delta is just the fields; compare the first test, where a message is
  // merged in.
  EXPECT_EQ(optimizer["delta"], line["fields"]);
}

TEST_F(EventWriterTest, ResumeNumbersAfterTheExistingLines) {
  {
    // Resuming where no feed exists is not an error: both files are created and numbering begins
    // at 1.
    EventWriter missing = open(true);
    EXPECT_TRUE(fs::exists(feed_));
    EXPECT_TRUE(fs::exists(optimizer_feed()));
    ASSERT_TRUE(missing.emit("first", "", Json()));
    EXPECT_EQ(missing.records().back().sequence_number, 1u);
  }
  // Each line takes another route to its number: given, given out of order, from seq when
  // sequence_number is absent, and by place among the non-blank lines when sequence_number is text
  // or a float. The fourth has a usable seq of 9 but still gets 4.
  spit(feed_,
       "{\"type\":\"a\",\"sequence_number\":1}\n"
       "\n"
       "{\"type\":\"b\",\"sequence_number\":40}\n"
       "   \t\n"
       "{\"seq\":7,\"message\":\"m\",\"ts\":\"2020-01-01T00:00:00Z\"}\n"
       "{\"type\":\"d\",\"sequence_number\":\"7\",\"seq\":9}\n"
       "{\"type\":\"e\",\"sequence_number\":7.0}\r\n");
  // The optimizer lines of the same events: number, type and time.
  std::string optimizer;
  // These must agree with the event lines in number, type and time, defaults included: the third
  // has no type and so counts as event, and a missing time becomes the epoch. Otherwise the resume
  // would be refused or lines cut.
  for (const auto& [n, type, ts] : std::vector<std::tuple<int, std::string, std::string>>{
           {1, "a", "1970-01-01T00:00:00Z"},
           {40, "b", "1970-01-01T00:00:00Z"},
           {7, "event", "2020-01-01T00:00:00Z"},
           {4, "d", "1970-01-01T00:00:00Z"},
           {5, "e", "1970-01-01T00:00:00Z"}})
    optimizer +=
        write_canonical(Json{{"sequence_number", n}, {"type", type}, {"created_at", ts}}) + "\n";
  spit(optimizer_feed(), optimizer);
  EventWriter writer = open(true);
  EXPECT_TRUE(writer.open_warnings().empty());
  std::vector<std::uint64_t> numbers;
  for (const auto& r : writer.records()) numbers.push_back(r.sequence_number);
  // The numbers are kept as read, neither sorted nor renumbered, even though 40 comes before 7.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 40, 7, 4, 5}));
  const EventStreamRecord defaults = writer.records()[2];
  EXPECT_EQ(defaults.event_type, "event");
  EXPECT_EQ(defaults.message, "m");
  EXPECT_EQ(defaults.timestamp, "2020-01-01T00:00:00Z");
  EXPECT_EQ(defaults.fields, Json());
  EXPECT_EQ(writer.records()[0].timestamp, "1970-01-01T00:00:00Z");
  EXPECT_EQ(writer.records()[0].message, "");

  ASSERT_TRUE(writer.emit("next", "", Json()));
  // The next number is the count of records plus one, 5 + 1 = 6, not one past the highest number,
  // 40.
  EXPECT_EQ(writer.records().back().sequence_number, 6u);
  EXPECT_EQ(parse(lines_of(slurp(feed_)).back())["sequence_number"], 6);
}

// A step repeated after a kill reads the clock again: an event its lost attempt wrote that
// differs only in the times it carries is that event, not another.
TEST_F(EventWriterTest, ARepeatedStepWritesNoEventItsLostAttemptWroteWhateverTheTimes) {
  // Builds fields with a time at the top level and another two objects down, so the comparison has
  // to look past times at both depths. The level beside the nested one is an ordinary value.
  auto transition = [](std::string at, std::string to) {
    return Json{{"at", std::move(at)},
                {"to", std::move(to)},
                {"details", {{"forecast", {{"updated_at", "t1"}, {"level", 2}}}}}};
  };
  {
    EventWriter writer = open(false);
    ASSERT_TRUE(writer.emit("gepa.run.started", "GEPA run started", Json::object()));
    ASSERT_TRUE(writer.emit("optimizer.state.transitioned", "GEPA run completed",
                            transition("10:00:01", "completed")));
    ASSERT_TRUE(writer.emit("storage.snapshot.recorded", "recorded", Json{{"bytes", 10}}));
  }
  struct Case {
    const char* name;
    std::string type;
    Json fields;
    bool written;
  } cases[] = {
      {"the same transition at another time", "optimizer.state.transitioned",
       [&] {
         // Changes both times and nothing else, so the event still counts as the one already
         // written.
         Json fields = transition("10:00:07", "completed");
         fields["details"]["forecast"]["updated_at"] = "t9";
         return fields;
       }(),
       false},
      {"another transition", "optimizer.state.transitioned", transition("10:00:01", "failed"),
       true},
      {"another size", "storage.snapshot.recorded", Json{{"bytes", 11}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventWriter writer = open(true);
    writer.hold_lost_attempt(1);
    const auto before = lines_of(slurp(feed_)).size();
    // The message has to be the one the first writer used for that type, so that the fields alone
    // decide whether the event is a repeat.
    ASSERT_TRUE(writer.emit(c.type, c.type == "storage.snapshot.recorded" ? "recorded"
                                                                         : "GEPA run completed",
                            c.fields));
    EXPECT_EQ(lines_of(slurp(feed_)).size(), before + (c.written ? 1 : 0));
    EXPECT_EQ(lines_of(slurp(optimizer_feed())).size(), before + (c.written ? 1 : 0));
    // Put the feeds back as the lost attempt left them.
    if (c.written) {
      // A new event added a fourth line to both feeds. Cutting each back to its first three gives
      // the next case the same start; a skipped event left nothing to undo.
      std::string events, optimizer;
      auto kept_events = lines_of(slurp(feed_));
      auto kept_optimizer = lines_of(slurp(optimizer_feed()));
      for (std::size_t i = 0; i < before; ++i) {
        events += kept_events[i] + "\n";
        optimizer += kept_optimizer[i] + "\n";
      }
      spit(feed_, events);
      spit(optimizer_feed(), optimizer);
    }
  }
}

// A feed that holds its run's end takes no line after it, however the run is reopened.
TEST_F(EventWriterTest, AFeedHoldingItsRunsEndTakesNoLineAfterIt) {
  const std::pair<const char*, bool> cases[] = {{"gepa.run.finished", true},
                                                {"gepa.run.failed", true},
                                                {"gepa.run.cancelled", true},
                                                {"gepa.run.started", false}};
  // The first three types end a run, and the fourth shows that another type in last place does
  // not.
  for (const auto& [last, ended] : cases) {
    SCOPED_TRACE(last);
    {
      EventWriter writer = open(false);
      ASSERT_TRUE(
          writer.emit("optimizer.state.transitioned", "GEPA run completed", Json::object()));
      ASSERT_TRUE(writer.emit(last, "end", Json::object()));
      // The process that wrote the end still writes after it.
      EXPECT_FALSE(writer.run_ended());
    }
    const std::string events = slurp(feed_);
    const std::string optimizer = slurp(optimizer_feed());
    EventWriter resumed = open(true);
    EXPECT_EQ(resumed.run_ended(), ended);
    // After an end, both kinds of emit report success and write nothing, so callers need no
    // special handling. The record count is 2 then, and 2 + 2 = 4 for a run that had not ended.
    ASSERT_TRUE(resumed.emit("storage.snapshot.recorded", "recorded", Json{{"bytes", 1}}));
    ASSERT_TRUE(resumed.emit_proposer_delta(1, "content", "text"));
    EXPECT_EQ(slurp(feed_) == events, ended);
    EXPECT_EQ(slurp(optimizer_feed()) == optimizer, ended);
    EXPECT_EQ(resumed.records().size(), ended ? 2u : 4u);
  }
}

// {"v": [[...[1]...]]} with `depth` arrays and objects in all.
Json nested_fields(int depth) {
  Json value = 1;
  // Built by moves: an initializer list would copy the whole value at every level.
  for (int i = 1; i < depth; ++i) {
    Json array = Json::array();
    // Moving matters at a depth of 60,000, where copying the value at each level would cost time
    // that grows with the square of the depth.
    array.push_back(std::move(value));
    value = std::move(array);
  }
  Json fields = Json::object();
  fields["v"] = std::move(value);
  return fields;
}

// An optimizer line holds the fields inside raw, which is inside the line's own object, so they
// sit two levels down. Fields may therefore nest at most kJsonMaxDepth - 2 levels if the line is
// to parse again.
TEST_F(EventWriterTest, FieldsTooDeepToReadBackAreClippedSoTheFeedReopens) {
  struct Case {
    int depth;
    bool kept_whole;
  };
  // The first case is exactly at the limit and the second one past it, which pins the boundary;
  // the last shows that extreme depth is clipped too.
  const Case cases[] = {{kJsonMaxDepth - 2, true},
                        {kJsonMaxDepth - 1, false},
                        {kJsonMaxDepth + 1, false},
                        {60000, false}};
  {
    EventWriter writer = open(false);
    for (const Case& c : cases) {
      Json fields = nested_fields(c.depth);
      // Taken before the emit, which moves the fields away.
      const Json expected = c.kept_whole ? fields : Json();
      ASSERT_TRUE(writer.emit("deep", "", std::move(fields))) << c.depth;
      const Json stored = writer.records().back().fields;
      if (c.kept_whole) {
        EXPECT_EQ(stored, expected);
      }
      // The clipped value itself must fit the limit, and the marker shows where something was cut.
      // A value kept whole must not contain the marker.
      EXPECT_EQ(json_nesting_within(stored, kJsonMaxDepth - 2), true) << c.depth;
      EXPECT_EQ(write_canonical(stored).find(kJsonNestingMarker) != std::string::npos,
                !c.kept_whole)
          << c.depth;
    }
  }
  for (const auto& line : lines_of(slurp(optimizer_feed())))
    EXPECT_TRUE(parse_json(line).has_value()) << line.substr(0, 80);
  EventWriter reopened = open(true);
  EXPECT_EQ(reopened.records().size(), std::size(cases));
}

TEST_F(EventWriterTest, ResumeCutsATornLastLineAndContinuesAfterTheLastWholeOne) {
  {
    EventWriter writer = open(false);
    ASSERT_TRUE(writer.emit("a", "", Json()));
    ASSERT_TRUE(writer.emit("b", "", Json()));
  }
  // Both feeds with two whole lines, the state each case below must be cut back to.
  const std::string whole = slurp(feed_);
  const std::string optimizer_whole = slurp(optimizer_feed());
  struct Case {
    std::string tail;
    // The tails are independent, so that a tear in one feed, the other or both is covered. A last
    // line counts as torn if its line feed is missing, even when its JSON is complete, or if it
    // does not parse.
    std::string optimizer_tail;
  } cases[] = {
      {"{\"type\":\"c\",\"seque", "{\"schema_version\":\"opt"},  // no final line feed
      {"{\"type\":\"c\"}", ""},                                  // whole JSON, line feed missing
      {"{\"type\":\"c\",\"seq\n", ""},                   // a last line that does not parse
      {"", "{\"schema_version\":\"optimizer_event.v1\",\n"},  // only the optimizer line torn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    // Rewrites both feeds for each case, because the previous one appended a third line.
    spit(feed_, whole + c.tail);
    spit(optimizer_feed(), optimizer_whole + c.optimizer_tail);
    EventWriter writer = open(true);
    EXPECT_EQ(writer.records().size(), 2u);
    EXPECT_EQ(slurp(feed_), whole);
    EXPECT_EQ(slurp(optimizer_feed()), optimizer_whole);
    // One warning for each feed that was cut: two in the first case, one in the others.
    ASSERT_EQ(writer.open_warnings().size(),
              (c.tail.empty() ? 0u : 1u) + (c.optimizer_tail.empty() ? 0u : 1u));
    if (!c.tail.empty()) {
      // The event feed's warning comes first and the optimizer feed's last, so front and back pick
      // the right one even if there is only one.
      EXPECT_TRUE(writer.open_warnings()[0].starts_with("event feed " + feed_.string() +
                                                        " ended in a torn line of "));
    }
    if (!c.optimizer_tail.empty()) {
      EXPECT_TRUE(writer.open_warnings().back().starts_with(
          "optimizer feed " + optimizer_feed().string() + " ended in a torn line of "));
    }
    ASSERT_TRUE(writer.emit("c", "", Json()));
    auto lines = lines_of(slurp(feed_));
    ASSERT_EQ(lines.size(), 3u);
    // The torn line does not use up its number: the next event is 3 in both feeds.
    EXPECT_EQ(parse(lines[2])["sequence_number"], 3);
    auto optimizer_lines = lines_of(slurp(optimizer_feed()));
    ASSERT_EQ(optimizer_lines.size(), 3u);
    EXPECT_EQ(parse(optimizer_lines[2])["sequence_number"], 3);
  }
}

// The sequence numbers of a feed's lines, in file order.
std::vector<std::uint64_t> numbers_of(const fs::path& path) {
  std::vector<std::uint64_t> numbers;
  for (const std::string& line : lines_of(slurp(path)))
    numbers.push_back(parse(line)["sequence_number"].get<std::uint64_t>());
  return numbers;
}

// A line one feed holds and the other lacks (a process killed between an event's two lines,
// a lost sync that kept only the second, a torn line) is cut off on resume, so that both feeds
// number on from their last common line, line for line.
TEST_F(EventWriterTest, ResumeCutsWhatOneFeedHoldsAloneAndBothNumberOnInStep) {
  std::vector<std::string> events;
  std::vector<std::string> optimizer;
  {
    EventWriter writer = open(false);
    for (const char* type : {"a", "b", "c", "d"}) {
      ASSERT_TRUE(writer.emit(type, "m", Json::object()));
      // Five milliseconds apart, each event gets a time of its own, so lines of different events
      // differ in time as well as in number and type.
      env_.advance(std::chrono::milliseconds(5));
    }
    events = lines_of(slurp(feed_));
    optimizer = lines_of(slurp(optimizer_feed()));
  }
  // Joins the first count lines and adds a tail without a line feed, which makes any tail that is
  // not empty a torn line.
  auto feed_of = [](const std::vector<std::string>& lines, std::size_t count, std::string tail) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += lines[i] + "\n";
    return text + tail;
  };
  struct Case {
    const char* name;
    std::size_t event_lines;
    std::size_t optimizer_lines;
    std::string optimizer_tail;
    std::size_t kept;
    // Expected in this order, event feed before optimizer feed. Beginnings are enough, since the
    // rest of each message is not what these cases are about.
    std::vector<std::string> warnings;  // beginnings
  } cases[] = {
      {"event line without its optimizer line", 4, 3, "", 3,
       {"event feed " + feed_.string() + " held 1 line(s) that the other feed lacks after "
        "sequence number 3"}},
      {"optimizer line without its event line", 2, 4, "", 2,
       {"optimizer feed " + optimizer_feed().string() + " held 2 line(s) that the other feed "
        "lacks after sequence number 2"}},
      {"optimizer line torn", 4, 3, optimizer[3].substr(0, 40), 3,
       {"event feed " + feed_.string() + " held 1 line(s)",
        "optimizer feed " + optimizer_feed().string() + " ended in a torn line of 40 bytes"}},
      {"an empty optimizer feed", 2, 0, "", 0,
       {"event feed " + feed_.string() + " held 2 line(s) that the other feed lacks before "
        "the first line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(feed_, feed_of(events, c.event_lines, ""));
    spit(optimizer_feed(), feed_of(optimizer, c.optimizer_lines, c.optimizer_tail));
    EventWriter writer = open(true);
    EXPECT_EQ(writer.records().size(), c.kept);
    ASSERT_EQ(writer.open_warnings().size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_TRUE(writer.open_warnings()[i].starts_with(c.warnings[i]))
          << writer.open_warnings()[i];
    ASSERT_TRUE(writer.emit("e", "m", Json::object()));
    std::vector<std::uint64_t> expected;
    // After the cut, one new event makes the numbers run from 1 to kept + 1 in both feeds, with no
    // gap.
    for (std::uint64_t n = 1; n <= c.kept + 1; ++n) expected.push_back(n);
    EXPECT_EQ(numbers_of(feed_), expected);
    EXPECT_EQ(numbers_of(optimizer_feed()), expected);
    const auto kept_events = lines_of(slurp(feed_));
    // The lines before the cut must be the original bytes, not rewritten equivalents.
    EXPECT_EQ(std::vector<std::string>(kept_events.begin(), kept_events.end() - 1),
              std::vector<std::string>(events.begin(), events.begin() + c.kept));

    // The repair is lasting: a second resume finds the feeds in step and has nothing to warn
    // about.
    EventWriter again = open(true);
    EXPECT_TRUE(again.open_warnings().empty());
    EXPECT_EQ(again.records().size(), c.kept + 1);
  }
}

// Feeds that differ before the end of the shorter one hold two accounts of one event; no cut
// makes them agree, and nothing is renumbered.
TEST_F(EventWriterTest, FeedsThatCannotBeReconciledFailTheResumeNamingBothAndChangeNothing) {
  std::vector<std::string> events;
  std::vector<std::string> optimizer;
  {
    EventWriter writer = open(false);
    for (const char* type : {"a", "b", "c", "d"}) {
      ASSERT_TRUE(writer.emit(type, "m", Json::object()));
      // The fourth event is emitted 15 ms after the first, at 10:00:00.515Z, which is the time
      // searched for below.
      env_.advance(std::chrono::milliseconds(5));
    }
    events = lines_of(slurp(feed_));
    optimizer = lines_of(slurp(optimizer_feed()));
  }
  auto text_of = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  std::string retimed = optimizer[3];
  // Thirteen is the length of the time being replaced. The line keeps its number and type, so only
  // the time tells that it belongs to another event.
  retimed.replace(retimed.find("10:00:00.515Z"), 13, "10:00:09Z");
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> optimizer;
    // The end of the error message: the last line the feeds share, and the range of numbers each
    // holds past it. Unlike the cases of the previous test, neither feed is the start of the
    // other, so cutting one cannot help.
    std::string past;
  } cases[] = {
      {"a number missing from the optimizer feed", events,
       {optimizer[0], optimizer[2], optimizer[3]},
       "past their last common line (sequence number 1) the event feed holds sequence numbers "
       "2 to 4 and the optimizer feed 3 to 4"},
      {"the optimizer feed numbering one twice", {events[0], events[1], events[2]},
       {optimizer[0], optimizer[1], optimizer[1], optimizer[2]},
       "past their last common line (sequence number 2) the event feed holds sequence numbers "
       "3 and the optimizer feed 2 to 3"},
      {"the last lines of two events", events, {optimizer[0], optimizer[1], optimizer[2], retimed},
       "past their last common line (sequence number 3) the event feed holds sequence numbers "
       "4 and the optimizer feed 4"},
      {"nothing in common", {events[1]}, {optimizer[0]},
       "past their last common line (none) the event feed holds sequence numbers 2 and the "
       "optimizer feed 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(feed_, text_of(c.events));
    spit(optimizer_feed(), text_of(c.optimizer));
    auto writer = EventWriter::open(feed_, true, "r", OptimizerAlgorithm::Gepa, env_);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().to_string(),
              "optimizer invariant violated: event feed " + feed_.string() +
                  " and optimizer feed " + optimizer_feed().string() +
                  " cannot be reconciled: " + c.past);
    // The refusal must come before any cut, so that both files remain as evidence of what
    // happened.
    EXPECT_EQ(slurp(feed_), text_of(c.events));
    EXPECT_EQ(slurp(optimizer_feed()), text_of(c.optimizer));
  }
  // Not a line short but the whole file: nothing of the event feed is cut for it.
  fs::remove(optimizer_feed());
  // A missing optimizer feed is refused, whereas an empty one leads to a cut. The event feed still
  // holds the single line numbered 2 from the last case, hence the number in the message.
  auto missing = EventWriter::open(feed_, true, "r", OptimizerAlgorithm::Gepa, env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "optimizer invariant violated: event feed " + feed_.string() + " and optimizer feed " +
                optimizer_feed().string() +
                " cannot be reconciled: the event feed holds sequence numbers 2 and the "
                "optimizer feed is missing");
  EXPECT_EQ(slurp(feed_), text_of(cases[3].events));
  EXPECT_FALSE(fs::exists(optimizer_feed()));
}

// Feeds that are not the ones a commit saw, before its last line: each refused naming the file
// and its first line that differs, whatever the two feeds still agree on at their ends.
TEST_F(EventWriterTest, FeedsChangedBeforeTheLastCommitFailTheResumeNamingTheFileAndTheLine) {
  std::vector<std::string> events;
  std::vector<std::string> optimizer;
  // What a commit records about the feeds: the line count, and the size and SHA-256 of each. It is
  // passed to a later open together with the number of committed lines.
  FeedCommitCheck check;
  {
    EventWriter writer = open(false);
    for (const char* type : {"a", "b", "c", "d"}) {
      ASSERT_TRUE(writer.emit(type, std::string("m-") + type, Json{{"n", type}}));
      env_.advance(std::chrono::milliseconds(5));
    }
    check = writer.committed_check().value();
    // A step that its process lost before committing.
    for (const char* type : {"e", "f"}) ASSERT_TRUE(writer.emit(type, "m", Json::object()));
    events = lines_of(slurp(feed_));
    optimizer = lines_of(slurp(optimizer_feed()));
  }
  EXPECT_EQ(check.lines, 4u);
  auto text_of = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  // Replaces the first match and fails the test if there is none; otherwise a change in the line
  // format would leave the feed unaltered without notice.
  auto replaced = [](std::string line, std::string_view from, std::string_view to) {
    const auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  // The optimizer line holds the message twice, in its delta and in its raw event: the raw
  // one, last, is the event's copy.
  auto replaced_last = [](std::string line, std::string_view from, std::string_view to) {
    const auto at = line.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  auto with = [](std::vector<std::string> lines, std::size_t index, std::string line) {
    lines[index] = std::move(line);
    return lines;
  };
  auto first = [](const std::vector<std::string>& lines, std::size_t count) {
    return std::vector<std::string>(lines.begin(), lines.begin() + count);
  };
  const std::string event_feed = "event feed " + feed_.string();
  const std::string optimizer_feed_name = "optimizer feed " + optimizer_feed().string();
  // Shared middle part of the refusals based on the commit; the check further down looks for it to
  // tell them from the one that is not.
  const std::string is_not = " is not the feed the run's last commit saw (4 lines): line ";
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> optimizer;
    std::string error;
  } cases[] = {
      {"an early event line renumbered",
       with(events, 1, replaced(events[1], "\"sequence_number\":2", "\"sequence_number\":7")),
       optimizer, event_feed + is_not + "2 holds sequence number 7 where number 2 was written"},
      {"an early optimizer line renumbered", events,
       with(optimizer, 0, replaced(optimizer[0], "\"sequence_number\":1", "\"sequence_number\":9")),
       optimizer_feed_name + is_not + "1 holds sequence number 9 where number 1 was written"},
      {"an early event line retyped",
       with(events, 1, replaced(events[1], "\"type\":\"b\"", "\"type\":\"x\"")), optimizer,
       event_feed + is_not + "2 differs from its copy at line 2 of " + optimizer_feed_name +
           " in its number, type, time, message or fields"},
      {"an early optimizer line's message changed", events,
       with(optimizer, 2,
            replaced_last(optimizer[2], "\"message\":\"m-c\"", "\"message\":\"m-z\"")),
       optimizer_feed_name + is_not + "3 differs from its copy at line 3 of " + event_feed +
           " in its number, type, time, message or fields"},
      {"an early event line's fields changed",
       with(events, 0, replaced(events[0], "{\"n\":\"a\"}", "{\"n\":\"q\"}")), optimizer,
       event_feed + is_not + "1 differs from its copy at line 1 of " + optimizer_feed_name +
           " in its number, type, time, message or fields"},
      {"both feeds cut before the commit's last line", first(events, 3), first(optimizer, 3),
       event_feed + is_not + "4 is missing: the feed was cut after 3 of them"},
      {"the optimizer feed cut before the commit's last line", events, first(optimizer, 2),
       optimizer_feed_name + is_not + "3 is missing: the feed was cut after 2 of them"},
      {"an early line changed where only one feed holds it (its lane)",
       with(events, 1, replaced(events[1], "\"lane\":\"run\"", "\"lane\":\"other\"")), optimizer,
       event_feed + is_not +
           "1 or a later one up to line 4 differs from what was written (their bytes are not "
           "the committed ones)"},
      {"a line past the commit that only the last line would not show",
       with(events, 4, replaced(events[4], "\"type\":\"e\"", "\"type\":\"x\"")), optimizer,
       "event feed " + feed_.string() + " and optimizer feed " + optimizer_feed().string() +
           " cannot be reconciled: past the run's last commit (4 lines) line 5 of the event "
           "feed and line 5 of the optimizer feed differ in their number, type or time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(feed_, text_of(c.events));
    spit(optimizer_feed(), text_of(c.optimizer));
    // The 4 is the number of committed lines, matching check.lines.
    auto writer = EventWriter::open(feed_, true, "r", OptimizerAlgorithm::Gepa, env_, 4, check);
    ASSERT_FALSE(writer);
    ASSERT_TRUE(writer.error().is<OptimizerError::Invariant>()) << writer.error().to_string();
    const bool refused_for_the_commit = c.error.find(is_not) != std::string::npos;
    EXPECT_EQ(writer.error().to_string(),
              "optimizer invariant violated: " + c.error +
                  (refused_for_the_commit ? "; the run cannot resume from it" : ""));
    EXPECT_EQ(slurp(feed_), text_of(c.events)) << "nothing is changed";
    EXPECT_EQ(slurp(optimizer_feed()), text_of(c.optimizer));
    // Without a check (a run directory of an earlier version) only the last lines are
    // compared, as before.
    auto unchecked =
        EventWriter::open(feed_, true, "r", OptimizerAlgorithm::Gepa, env_, 4, std::nullopt);
    // The case name decides this: those starting with "an early" change a line that the comparison
    // of the feeds' ends does not reach. Keep the prefix in mind when renaming or adding a case.
    // An unchecked open may cut the files, which is harmless as each case writes them anew.
    if (std::string_view(c.name).starts_with("an early")) {
      EXPECT_TRUE(unchecked) << unchecked.error().to_string();
    }
  }

  // The feeds the commit saw, with the lost step's lines and a torn tail after them, resume;
  // while the lost step is held the writer gives the commit's check again, and once its repeat
  // commits, the check of every line, which the next resume accepts.
  spit(feed_, text_of(events) + "{\"type\":\"torn");
  // Both feeds get a torn tail, so two warnings are expected. The tails lie past the commit and do
  // not count against the check.
  spit(optimizer_feed(), text_of(optimizer) + "{\"ty");
  {
    auto writer = EventWriter::open(feed_, true, "r", OptimizerAlgorithm::Gepa, env_, 4, check);
    ASSERT_TRUE(writer) << writer.error().to_string();
    EXPECT_EQ(writer->open_warnings().size(), 2u);
    writer->hold_lost_attempt(4);
    // A commit made while lines are held must not cover them, so the old check is returned
    // unchanged, even after the two emits below.
    EXPECT_EQ(writer->committed_check(), check);
    ASSERT_TRUE(writer->emit("e", "m", Json::object()));
    ASSERT_TRUE(writer->emit("g", "m", Json::object()));
    EXPECT_EQ(writer->committed_check(), check);
    writer->settle_lost_attempt();
    check = writer->committed_check().value();
    EXPECT_EQ(check.lines, 7u);
    // Size and digest must match the whole files, which also shows that the torn tails are gone
    // from disk.
    EXPECT_EQ(check.event_bytes, fs::file_size(feed_));
    EXPECT_EQ(check.event_sha256, sha256_text(slurp(feed_)));
    EXPECT_EQ(check.optimizer_bytes, fs::file_size(optimizer_feed()));
    EXPECT_EQ(check.optimizer_sha256, sha256_text(slurp(optimizer_feed())));
  }
  // Opens with the new count and check together; the count of 4 belonged to the old check.
  auto again = EventWriter::open(feed_, true, "r", OptimizerAlgorithm::Gepa, env_, 7, check);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->size(), 7u);
  EXPECT_EQ(again->committed_check(), check);
}

TEST_F(EventWriterTest, MalformedLinesFailTheResumeNamingTheLineAndChangeNothing) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"type\":\"a\"}\n\nnot json\n{\"type\":\"b\"}\n",
       "json error: expected ident at line 3 column 2"},
      {"{\"type\":\"a\"}\n{\"type\":\"a\",}\n\n", "json error: trailing comma at line 2 column 13"},
      {"{\"a\":1}\n{\"a\":1 \"b\":2}\n{}\n", "json error: expected `,` or `}` at line 2 column 8"},
  };
  for (const Case& c : cases) {
    spit(feed_, c.text);
    // Not JSON either, yet the error is about the event feed, and this text must survive the
    // refused open.
    spit(optimizer_feed(), "keep\n");
    auto writer = EventWriter::open(feed_, true, "r", OptimizerAlgorithm::Gepa, env_);
    ASSERT_FALSE(writer) << c.text;
    EXPECT_EQ(writer.error().to_string(), c.error);
    EXPECT_EQ(slurp(feed_), c.text);
    EXPECT_EQ(slurp(optimizer_feed()), "keep\n");
    auto records = read_existing_records(feed_);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().to_string(), c.error);
  }
}

TEST_F(EventWriterTest, HardBudgetRefusesBeforeWritingAndSoftOnlyWrites) {
  // 4 KiB in the budgeted directory before any event, already over the small limits used below.
  spit(dir_ / "run" / "artifact.bin", std::string(4096, 'x'));
  auto budget_with = [&](bool enabled, double soft_gb, double hard_gb) {
    auto budget = DiskBudget::make(DiskBudgetConfig{enabled, soft_gb, hard_gb, dir_ / "run"}, dir_);
    EXPECT_TRUE(budget) << budget.error().to_string();
    return *budget;
  };
  // Limits are given in GB of 1024 to the third power bytes, so 1 / (1024 * 1024) GB is 1,024
  // bytes. Two of these give the limit_bytes=2048 expected below.
  const double kb = 1.0 / (1024.0 * 1024.0);  // one KiB in GB

  // Use is above the soft limit of 1 KiB but well below the hard one of 1 MiB, so the event is
  // written.
  EventWriter soft = open(false).with_disk_budget(budget_with(true, 1 * kb, 1024 * kb));
  ASSERT_TRUE(soft.emit("a", "", Json()));
  EXPECT_EQ(soft.records().size(), 1u);

  // with_disk_budget takes over the writer it is called on and returns it, so the old variable
  // must not be used afterwards. The record already written moves along.
  EventWriter hard = std::move(soft).with_disk_budget(budget_with(true, 1 * kb, 2 * kb));
  const auto before_events = fs::file_size(feed_);
  const auto before_optimizer = fs::file_size(optimizer_feed());
  // Tried twice, to show that a refusal leaves nothing behind that would let the next attempt
  // through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = hard.emit("b", "", Json());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with(
        "disk budget hard limit exceeded path=" + (dir_ / "run").string() + " used_bytes="));
    EXPECT_TRUE(refused.error().to_string().ends_with(" limit_bytes=2048"));
  }
  EXPECT_EQ(fs::file_size(feed_), before_events);
  EXPECT_EQ(fs::file_size(optimizer_feed()), before_optimizer);
  EXPECT_EQ(hard.records().size(), 1u);

  EventWriter off = std::move(hard).with_disk_budget(budget_with(false, 1 * kb, 2 * kb));
  ASSERT_TRUE(off.emit("c", "", Json()));
  // The two refused events took no number, so the first one written with the budget switched off
  // is number 2.
  EXPECT_EQ(off.records().back().sequence_number, 2u);
}

TEST_F(EventWriterTest, AppendedBytesAreCountedAgainstTheBudget) {
  auto budget = DiskBudget::make(DiskBudgetConfig{true, 1.0, 2.0, dir_ / "run"}, dir_);
  ASSERT_TRUE(budget);
  EventWriter writer = open(false).with_disk_budget(*budget);
  // Taken after the open, when both feeds are empty, so the growth equals their full sizes after
  // one event.
  const auto before = budget->evaluate()->used_bytes;
  ASSERT_TRUE(writer.emit("a", "m", Json{{"k", 1}}));
  EXPECT_EQ(budget->evaluate()->used_bytes - before,
            fs::file_size(feed_) + fs::file_size(optimizer_feed()));
}

// The disk fills while the optimizer line is written: the event line goes too, so the next
// event takes the number in both feeds and a resume finds them in step.
TEST_F(EventWriterTest, FailedOptimizerLineTakesItsEventLineBackAndBothFeedsNumberInStep) {
  auto budget = DiskBudget::make(DiskBudgetConfig{true, 1.0, 2.0, dir_ / "run"}, dir_);
  ASSERT_TRUE(budget);
  EventWriter writer = open(false).with_disk_budget(*budget);
  ASSERT_TRUE(writer.emit("a", "", Json{{"pad", std::string(40, 'p')}}));
  const auto event_size = fs::file_size(feed_);
  const auto optimizer_size = fs::file_size(optimizer_feed());
  // Checks what the cap below depends on: an optimizer line is more than 40 bytes longer than an
  // event line.
  ASSERT_GT(optimizer_size, event_size + 40);
  const auto used = budget->evaluate()->used_bytes;
  // Taking the event line back must work both with syncs at each emit and with deferred ones. The
  // cap is a local of the loop body, so it is lifted at the end of each round.
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    writer.defer_syncs(deferred);
    // Room for a second event line but not for a second optimizer line.
    FileSizeCap cap(2 * event_size + 8);
    auto failed = writer.emit("a", "", Json{{"pad", std::string(40, 'p')}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "io error at " + optimizer_feed().string() + ": File too large");
    EXPECT_EQ(writer.records().size(), 1u);
    EXPECT_EQ(fs::file_size(feed_), event_size);
    EXPECT_EQ(fs::file_size(optimizer_feed()), optimizer_size);
  }
  writer.defer_syncs(false);
  // The event line was written and then removed, so its bytes must be taken off the budget again;
  // otherwise each failure would use some of it up.
  EXPECT_EQ(budget->evaluate()->used_bytes, used);
  ASSERT_TRUE(writer.emit("a", "", Json{{"pad", std::string(40, 'p')}}));

  EXPECT_EQ(numbers_of(feed_), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(numbers_of(optimizer_feed()), (std::vector<std::uint64_t>{1, 2}));
  std::set<std::string> ids;
  for (const auto& r : writer.records()) ids.insert(r.event_id);
  // The two events have the same type and message, so their ids differ by sequence number alone. A
  // number used twice would give one id.
  EXPECT_EQ(ids.size(), 2u);

  EventWriter resumed = open(true);
  EXPECT_TRUE(resumed.open_warnings().empty());
  EXPECT_EQ(resumed.records().size(), 2u);
}

TEST_F(EventWriterTest, FailedEventLineIsCutBackAndNotCounted) {
  EventWriter writer = open(false);
  ASSERT_TRUE(writer.emit("a", "", Json()));
  const auto event_size = fs::file_size(feed_);
  {
    // Here the first of the two writes fails: 10 bytes are not enough for an event line, so the
    // error names the event feed, and whatever part was written is cut off.
    FileSizeCap cap(event_size + 10);
    auto failed = writer.emit("a", "", Json());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "io error at " + feed_.string() + ": File too large");
  }
  EXPECT_EQ(fs::file_size(feed_), event_size);
  EXPECT_EQ(writer.records().size(), 1u);
  ASSERT_TRUE(writer.emit("a", "", Json()));
  auto lines = lines_of(slurp(feed_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse(lines[1])["sequence_number"], 2);
}

// Canonical text never holds invalid UTF-8: such bytes are written as U+FFFD, so both feeds
// stay readable.
TEST_F(EventWriterTest, TextThatIsNotUtf8IsWrittenRepaired) {
  EventWriter writer = open(false);
  auto written = writer.emit("a", "", Json{{"bad", std::string("\xff\xfe")}});
  ASSERT_TRUE(written) << written.error().to_string();
  // Each invalid byte becomes its own replacement character, EF BF BD, so two bytes give two of
  // them. The emit succeeds and does not refuse the text.
  EXPECT_NE(slurp(feed_).find("\xef\xbf\xbd\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(slurp(feed_).find("\xff"), std::string::npos);
  EXPECT_EQ(writer.records().size(), 1u);
}

TEST_F(EventWriterTest, TerminalProgressFollowsTheSwitch) {
  EventWriter writer = open(false);
  // One writer goes through all the settings, so the switch is read at each event, not once at
  // open. Surrounding spaces and letter case are ignored, and empty text means off.
  for (auto [setting, printed] : std::vector<std::pair<std::string, bool>>{
           {" ON ", true}, {"yes", true}, {"1", true}, {"True", true}, {"0", false}, {"", false}}) {
    env_.set_env("TAVRO_OPTIMIZERS_TERMINAL", setting);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(writer.emit("gepa.run.started", "GEPA run started", Json::object()));
    // The delta prints nothing even when progress is on; the expected output is the one line for
    // the start of the run, with the default run id unknown.
    ASSERT_TRUE(writer.emit_proposer_delta(1, "content", "chunk"));
    // Captured output is not a terminal: the line comes plain.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed ? "GEPA run unknown\n" : "")
        << setting;
  }
  // An absent variable means off, like an empty one.
  env_.unset_env("TAVRO_OPTIMIZERS_TERMINAL");
  EXPECT_FALSE(event_visualization::terminal_events_enabled(env_));
}

// Progress lines follow only events safely in their feeds.
TEST_F(EventWriterTest, RefusedEventPrintsNoProgress) {
  spit(dir_ / "run" / "artifact.bin", std::string(4096, 'x'));
  // A hard limit of 2 KiB against the 4 KiB file above, so the event is refused although printing
  // is switched on.
  auto budget = DiskBudget::make(DiskBudgetConfig{true, 1.0 / (1024 * 1024), 2.0 / (1024 * 1024),
                                                  dir_ / "run"},
                                 dir_);
  ASSERT_TRUE(budget) << budget.error().to_string();
  EventWriter writer = open(false).with_disk_budget(*budget);
  env_.set_env("TAVRO_OPTIMIZERS_TERMINAL", "1");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(writer.emit("gepa.run.started", "GEPA run started", Json{{"run_id", "r"}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(EventWriterTest, OpenFailsNamingThePathAtFault) {
  // A regular file where a directory is needed, so creating the run directory beneath it fails and
  // the error names that directory, not the feed.
  spit(dir_ / "plain", "x");
  auto under_file = EventWriter::open(dir_ / "plain" / "run" / "events.jsonl", false, "r",
                                      OptimizerAlgorithm::Gepa, env_);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().to_string(),
            "io error at " + (dir_ / "plain" / "run").string() + ": Not a directory");
  // A directory takes the place of the optimizer feed. The event feed could be opened, but the
  // error must name the second file.
  fs::create_directories(dir_ / "run" / "events.optimizer.jsonl");
  auto blocked = EventWriter::open(feed_, false, "r", OptimizerAlgorithm::Gepa, env_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(),
            "io error at " + optimizer_feed().string() + ": Is a directory");
}

TEST(EventFeedPathTest, OptimizerFeedBesideTheEventFeed) {
  struct Case {
    fs::path events;
    fs::path optimizer;
  } cases[] = {
      {"/r/events.jsonl", "/r/events.optimizer.jsonl"},
      {"/r/events", "/r/events.optimizer.jsonl"},
      {"/r/.jsonl", "/r/.optimizer.jsonl"},
      {"/r/feed.json", "/r/feed.json.optimizer.jsonl"},
      {"/r/", "/r/events.optimizer.jsonl"},
      {"/r/\xff.jsonl", "/r/events.optimizer.jsonl"},
      {"events.jsonl", "events.optimizer.jsonl"},
  };
  for (const Case& c : cases) EXPECT_EQ(optimizer_event_feed_path_for(c.events), c.optimizer) << c.events;
}

TEST(EventStreamRecordTest, JsonFormAndReader) {
  // The record takes its fields from the fields member of the event and keeps the whole event
  // beside them, including x.
  auto record = EventStreamRecord::make(2, "t", "m", "ts", Json{{"fields", {{"a", 1}}}, {"x", 0}});
  EXPECT_EQ(record.event_id, stable_id("event", {"2", "t", "m"}));
  EXPECT_EQ(record.fields, (Json{{"a", 1}}));
  const std::string text = write_canonical(record::to_json(record));
  // The JSON form has sorted keys and holds the fields twice, once within the event and once on
  // their own.
  EXPECT_EQ(text, R"({"event":{"fields":{"a":1},"x":0},"event_id":")" + record.event_id +
                      R"(","event_type":"t","fields":{"a":1},"message":"m",)"
                      R"("schema_version":"event_stream_record.v1","sequence_number":2,"timestamp":"ts"})");
  auto back = record::from_json_text<EventStreamRecord>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  // The error is about the absent event_id, not the unknown member extra.
  auto missing = record::from_json_text<EventStreamRecord>(R"({"schema_version":"s","extra":1})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("json error: missing field `event_id`"));
  // A repeated key is reported as such, before the absence of the other fields, and neither value
  // is silently chosen.
  auto twice = record::from_json_text<EventStreamRecord>(R"({"fields":1,"fields":2})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().to_string().starts_with("json error: duplicate field `fields`"));
  // An event that is not an object has no fields member, so the record's fields are null.
  EXPECT_EQ(EventStreamRecord::make(1, "t", "m", "ts", Json::array()).fields, Json());
}

}  // namespace
}  // namespace tavro_optimizer_platform
