/*
 * Drives a run to its end, completed, failed or cancelled, against a workspace in a temporary
 * directory, then reads back what was left: files, database rows, events, state machine and
 * cursor. The tests open a context, build a state that stands just past the heldout stage, and
 * pass both to the finalizer or the terminal writer, which change them in place. Several tests
 * compare output written piece by piece with the same data written whole, byte for byte. Others
 * end a run twice, or make a step fail, to pin what a repeat or a failure may change. A state must
 * be built from an open context, because building it also moves that context's state machine.
 */
#include "tavro_gepa/finalize/completion.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "../workspace/lifecycle_fixtures.hpp"
#include "finalize_test_support.hpp"
#include "tavro_gepa/finalize/run_end.hpp"
#include "tavro_gepa/finalize/terminalization.hpp"
#include "tavro_gepa/run/candidate_summaries.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/feed_normalization.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace tp = tavro_optimizer_platform;
namespace sm = tp::state_machine;
using finalize_test::candidate;
using finalize_test::seed;
using tp::test_support::parse;

// Reads a file that holds one JSON value per line and skips blank lines. A file that does not open
// gives an empty list, so loops over the result then check nothing.
std::vector<Json> read_lines(const std::filesystem::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(parse(line));
  }
  return lines;
}

// Keeps the order of the records, which the completed-run test relies on when it looks at the
// events just before the finish.
std::vector<std::string> event_types(const GepaRunContext& context) {
  std::vector<std::string> types;
  for (const auto& record : context.events.records()) types.push_back(record.event_type);
  return types;
}

// Holds the temporary directory and fake environment that a test's contexts and options share.
// GoogleTest builds a new fixture for each test, so equal run ids in different tests do not meet.
class FinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Home and working directory both point into the temporary directory, so paths derived from
    // them stay there.
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    env_.set_current_dir(dir_.path());
  }

  // Starts from the defaults and sets just the id and the output directory. Runs opened by one
  // test therefore share that directory and are told apart by id.
  tp::TavroOptimizerConfig config(const std::string& run_id) {
    auto config = tp::TavroOptimizerConfig::defaults();
    config.run.run_id = run_id;
    config.run.output_dir = dir_.path() / "runs";
    return config;
  }

  // The default rule delivers the candidate chosen during optimization; a test passes another rule
  // to change what is delivered.
  GepaRunContext open(const std::string& run_id, const std::string& rule = "optimization_selected") {
    auto c = config(run_id);
    c.gepa.deployment_rule = rule;
    auto context = open_gepa_run_context(std::move(c), {}, env_);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so cannot stand
    // in a function that returns one.
    EXPECT_TRUE(context) << context.error().to_string();
    return std::move(*context);
  }

  // The client needs a URL to be built, but no test here starts a container behind it. Since the
  // client is moved into the result, tests call this anew for each finalization.
  GepaStepResources resources() {
    auto client = tp::ContainerClient::for_url("http://127.0.0.1:1", env_);
    EXPECT_TRUE(client);
    GepaStepResources step{std::move(*client), {}, {}, {}, {}, {}, {}, {}};
    return step;
  }

  // A run past its heldout stage: seed, an accepted candidate (optimization-selected) and a
  // second one that did best on the heldout split; two ledger records with costs.
  GepaRunState finished_state(GepaRunContext& context, bool with_heldout = true) {
    // The machine stands where the heldout stage leaves it.
    EXPECT_TRUE(transition_run_unless_terminal(context, sm::OptimizerRunState::Ready,
                                               sm::OptimizerTransitionTrigger::RunStarted,
                                               "ready", Json::object(), env_) ||
                context.state_machine.state() == sm::OptimizerRunState::Completed);
    // The check above also accepts a machine that is already Completed, which lets a test build a
    // second state on a context whose run has ended.
    GepaRunState state;
    state.cursor = GepaCursor::create(context.run_id());
    state.cursor.phase = GepaCursorPhase::Finalizing;
    // The scores are set so that the two selection rules disagree: cand_1 leads on the first score
    // with 0.7, cand_2 on heldout with 0.8 against 0.6. Without heldout, cand_1 alone lacks that
    // score, so two candidates still have one.
    state.candidates = {seed("seed_0", 0.4, 0.5, {{"system", "Be brief."}}),
                        candidate("cand_1", 0.7, with_heldout ? std::optional(0.6) : std::nullopt,
                                  {{"system", "Be exact."}}),
                        candidate("cand_2", 0.6, 0.8, {{"system", "Be kind."}})};
    // These are positions in the list above, so 1 is cand_1 and 2 is cand_2. Reordering the
    // candidates would silently change what is selected.
    state.best_candidate_index = 1;
    state.optimization_selected_candidate_index = 1;
    state.heldout_best_candidate_index = 2;
    state.rollout_count = 2;
    // The totals agree with the ledger built below: two records of one call each, costing 0.1 +
    // 0.2 = 0.3. The completed-run test expects the reconciliation of the two to be aligned.
    state.cost_usd = 0.3;
    state.usage.rollout_calls = 2;
    for (double cost : {0.1, 0.2}) {
      tp::usage::UsageLedgerInput input;
      input.boundary = "container.rollout";
      input.source_type = "sensor_frame";
      // Derives a distinct id from the cost: 0.1 gives frame_1 and 0.2 gives frame_2.
      input.source_id = "frame_" + std::to_string(static_cast<int>(cost * 10));
      input.call_count = 1;
      input.usage = Json::object();
      input.cost_usd = cost;
      auto record = tp::usage::UsageLedgerRecord::from_input(std::move(input));
      state.usage_ledger.push_back(record);
    }
    return state;
  }

  FinalizeOptions options() {
    FinalizeOptions o;
    // The options keep a pointer to the fixture's environment, not a copy, so they must not
    // outlive the fixture.
    o.terminal.env = &env_;
    return o;
  }

  tp::test_support::TempDir dir_{"finalize"};
  tp::FakeEnv env_;
};

TEST_F(FinalizeTest, CompletedRunWritesEveryResultFile) {
  GepaRunContext context = open("run_done");
  GepaRunState state = finished_state(context);
  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->terminal);
  EXPECT_EQ(outcome->message, "GEPA run completed");
  EXPECT_EQ(outcome->action, GepaTickAction::terminal("run_done", "completed"));
  ASSERT_TRUE(outcome->result);
  EXPECT_EQ(outcome->result->best_candidate["candidate_id"], "cand_1");
  // Compared with a tolerance because 0.1 + 0.2 is not exactly 0.3 in binary floating point.
  EXPECT_NEAR(outcome->result->cost_usd.value(), 0.3, 1e-12);
  EXPECT_EQ(outcome->result->artifact_refs.size(), 9u);
  EXPECT_EQ(outcome->result->reconciliation_status->status, "aligned");

  const auto& paths = context.artifact_paths;
  for (const auto& file : {paths.manifest_path, paths.best_candidate_path,
                           paths.candidate_registry_path, paths.frontier_path,
                           paths.score_chart_path, paths.cache_profile_path,
                           paths.storage_report_path, paths.normalized_event_feed_path}) {
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
  const auto manifest_text = tp::read_file(paths.manifest_path);
  ASSERT_TRUE(manifest_text);
  // Reading the manifest back into a result and comparing it with the one returned shows that the
  // file loses nothing the result type compares.
  const auto read_back = tp::artifacts::GepaRunResult::from_json_text(*manifest_text);
  ASSERT_TRUE(read_back) << read_back.error().to_string();
  EXPECT_EQ(*read_back, *outcome->result);
  const Json manifest = parse(*manifest_text);
  // Falls back to 0 when there is no finished event.
  const std::uint64_t finished_seq = [&] {
    for (const auto& r : context.events.records())
      if (r.event_type == "gepa.run.finished") return r.sequence_number;
    return std::uint64_t{0};
  }();
  // Both cursors name the finished event itself, although more events may follow it in the
  // enrichment lane.
  EXPECT_EQ(manifest["optimizer_terminal_cursor"], finished_seq);
  EXPECT_EQ(manifest["optimizer_enrichment_cursor"], finished_seq);
  EXPECT_EQ(manifest["stopped_by"]["kind"], "max_generations");
  EXPECT_EQ(manifest["vorlanix_workflow"]["enabled"], false);

  // The end-of-run events in order, the finished one still in the "run" lane.
  const auto types = event_types(context);
  const auto finished_at = std::find(types.begin(), types.end(), "gepa.run.finished");
  // The iterator arithmetic below needs a real position with at least four events before it, so
  // both conditions stop the test instead of letting it read outside the list.
  ASSERT_NE(finished_at, types.end());
  ASSERT_GE(finished_at - types.begin(), 4);
  // Takes the four events before the finished one and that event too, five in total.
  const std::vector<std::string> tail(finished_at - 4, finished_at + 1);
  // What the final persist adds (the limit estimate) goes in the enrichment lane.
  const auto records = context.events.records();
  // Starts one past the finished event. The loop may run zero times, since later events are
  // allowed but not required.
  for (auto it = records.begin() + (finished_at - types.begin()) + 1; it != records.end(); ++it) {
    EXPECT_EQ(it->event["lane"], "enrichment") << it->event_type;
  }
  // The order matters to readers of the feed: the machine's transition and the workspace save are
  // on record before the run is announced as finished.
  EXPECT_EQ(tail, (std::vector<std::string>{"score_chart.written", "optimizer.state.transitioned",
                                            "workspace.persisted", "storage.snapshot.recorded",
                                            "gepa.run.finished"}));
  EXPECT_EQ(context.events.lane(), "enrichment");
  EXPECT_EQ(context.state_machine.state(), sm::OptimizerRunState::Completed);

  std::size_t started = 0, finished = 0;
  for (const Json& line : read_lines(paths.run_registry_path)) {
    // The file is treated as one that may hold other runs, so lines with another id are passed
    // over.
    if (line["run_id"] != "run_done") continue;
    started += line["status"] == "started";
    finished += line["status"] == "finished";
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(finished, 1u);

  // Restores the state from the context instead of looking at the one in memory, which shows that
  // the completed phase and its summary were saved.
  auto restored = restore_gepa_run_state(context);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->cursor.phase, GepaCursorPhase::Completed);
  ASSERT_TRUE(restored->cursor.terminal_summary);
  EXPECT_EQ((*restored->cursor.terminal_summary)["best_candidate_id"], "cand_1");
}

// A train frame whose trace and summary the run's end compacts.
SensorFrame traced_frame(const std::string& id, const std::string& candidate_id) {
  SensorFrame f;
  f.schema_version = std::string(tp::kSensorFrameSchema);
  f.sensor_frame_id = id;
  f.candidate_id = candidate_id;
  f.example_id = "ex-" + id;
  f.task_id = "task-" + id;
  f.split = "train";
  f.evaluation_stage = "candidate_full_train";
  f.reward = 0.5;
  f.status = "completed";
  // The compacted form keeps reward, turn_count and the trace's ids, and drops raw_log, the event
  // history and noise, so compacted and full copies differ visibly.
  f.metadata = parse(R"({"summary":{"reward":0.5,"turn_count":2,"raw_log":"long"},
      "rollout_trace":{"rollout_id":"r-)" + id + R"(","schema_version":"v1",
                       "event_history":[{"type":"step"},{"type":"end"}]},"noise":1})")
                   .get<JsonObject>();
  return f;
}

// The registry's file, the best candidate's and the rows the run's end writes from its
// candidates one at a time are those of the whole registry at once: the same bytes, and rows a
// projection of the whole registry changes nothing in. The stages stored the frames before, with
// their full metadata, as a run does.
TEST_F(FinalizeTest, TheRegistryGoesOutAsTheWholeRegistryWould) {
  GepaRunContext context = open("run_registry");
  GepaRunState state = finished_state(context);
  // Works on a copy of the list and puts it back in one assignment, so the frames and parents are
  // in place before anything is stored.
  std::vector<CandidateRecord> candidates = state.candidates.all();
  candidates[0].sensor_frames = {traced_frame("f1", "seed_0"), traced_frame("f2", "seed_0")};
  candidates[1].sensor_frames = {traced_frame("f3", "cand_1"), traced_frame("f4", "cand_1")};
  candidates[2].sensor_frames = {traced_frame("f5", "cand_2")};
  // Makes a chain, seed_0 to cand_1 to cand_2, so that the parent links are part of the compared
  // output.
  candidates[1].parent_id = "seed_0";
  candidates[2].parent_id = "cand_1";
  state.candidates = std::move(candidates);
  std::vector<Json> stored;
  // Written from the full candidates, not their artifact copies, so the run's end has to replace
  // rows that already hold uncompacted metadata.
  for (const CandidateRecord& c : state.candidates) stored.push_back(tp::record::write(c));
  ASSERT_TRUE(tp::workspace::persist_candidate_registry(context.workspace, "run_registry", stored));

  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // The reference is built from the whole candidates, each compacted and written by the plain
  // path.
  std::vector<Json> registry;
  for (const CandidateRecord& c : state.candidates)
    registry.push_back(tp::record::write(artifact_candidate_record(c)));
  // Guards the comparisons that follow: if compaction did nothing, both sides could agree on
  // uncompacted frames and the test would still pass.
  ASSERT_NE(tp::write_pretty(registry[0]).find("storage_compacted"), std::string::npos);
  const auto& paths = context.artifact_paths;
  EXPECT_EQ(*tp::read_file(paths.candidate_registry_path), tp::write_pretty(Json(registry)));
  // Index 1 is cand_1, the candidate the default rule delivers.
  EXPECT_EQ(*tp::read_file(paths.best_candidate_path), tp::write_pretty(registry[1]));
  EXPECT_EQ(outcome->result->best_candidate, registry[1]);

  // The dump leaves out the update time, which a second write may change without changing any
  // content.
  const auto rows = tp::workspace::testing::dump_without_updated_at(context.workspace.connection());
  // Two, two and one frames make five rows: those stored earlier were updated in place rather than
  // added to.
  EXPECT_EQ(rows.at("sensor_frames").size(), 5u);
  // Storing the whole compacted registry over the existing rows must leave them as they are, which
  // shows that the piecewise rows already had that content.
  ASSERT_TRUE(tp::workspace::persist_candidate_registry(context.workspace, "run_registry", registry));
  EXPECT_EQ(tp::workspace::testing::dump_without_updated_at(context.workspace.connection()), rows);
}

// The registry's file lays out each candidate's frames from their texts: a candidate without
// frames, and frames whose texts hold brackets, commas, colons, quotes and other scripts inside
// their strings, read as the whole registry written at once.
TEST_F(FinalizeTest, TheRegistryFileLaysOutFramesAsTheWholeRegistryWould) {
  GepaRunContext context = open("run_registry_layout");
  GepaRunState state = finished_state(context);
  std::vector<CandidateRecord> candidates = state.candidates.all();
  // Brackets, commas, colons and quotes inside strings would mislead a layout that counted them as
  // structure. The empty object and empty list cover containers that have nothing to put on
  // separate lines.
  SensorFrame awkward = traced_frame("f2", "cand_1");
  // Also puts an escaped quote, a line break and a non-ASCII character into a member outside the
  // metadata, so the awkward text is not confined to the compacted part.
  awkward.example_id = "ex-{[\"a\": 1, \"b\"]}\n\u00e9";
  awkward.metadata = parse(R"({"summary":{"note":"}],:[{\"","empty":{},"list":[]},
      "rollout_trace":{"rollout_id":"r-f2","event_history":[{"type":"a,b"}]}})")
                         .get<JsonObject>();
  // The candidate without frames comes first, so the separator between candidates is tested right
  // after an empty frame list.
  candidates[0].sensor_frames = {};
  // The plain frame precedes the awkward one, so a layout that lost its place in the second would
  // also spoil the candidate after it.
  candidates[1].sensor_frames = {traced_frame("f1", "cand_1"), awkward};
  candidates[2].sensor_frames = {traced_frame("f3", "cand_2")};
  state.candidates = std::move(candidates);

  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  std::vector<Json> registry;
  for (const CandidateRecord& c : state.candidates)
    registry.push_back(tp::record::write(artifact_candidate_record(c)));
  const auto& paths = context.artifact_paths;
  EXPECT_EQ(*tp::read_file(paths.candidate_registry_path), tp::write_pretty(Json(registry)));
  EXPECT_EQ(*tp::read_file(paths.best_candidate_path), tp::write_pretty(registry[1]));
}

// The terminal checkpoint, stored one candidate at a time, is the row the whole snapshot gives:
// its candidates are the run's as the cursor writes them (frames left out, seed rewards from
// frames and scores added), each stored once as an object, and storing the record read back
// with its whole snapshot changes no column, text or object.
TEST_F(FinalizeTest, TheTerminalCheckpointGoesOutAsTheWholeSnapshotWould) {
  GepaRunContext context = open("run_terminal");
  GepaRunState state = finished_state(context);
  std::vector<CandidateRecord> candidates = state.candidates.all();
  candidates[0].sensor_frames = {traced_frame("f1", "seed_0"), traced_frame("f2", "seed_0")};
  candidates[1].sensor_frames = {traced_frame("f3", "cand_1")};
  // Two scores on cand_1 and one train score on cand_2 feed the seed rewards from scores, while
  // the frames above feed them from frames.
  candidates[1].minibatch_scores = {{"ex-a", "task-a", 0.25}, {"ex-b", "task-b", 0.75}};
  candidates[2].train_scores = {{"ex-c", "task-c", 1.0}};
  candidates[2].parent_id = "cand_1";
  state.candidates = std::move(candidates);

  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  auto terminal = context.workspace.latest_checkpoint("run_terminal", "terminal");
  // The first condition is that the read succeeded, the second that a terminal checkpoint exists.
  // Both are needed before the record is used.
  ASSERT_TRUE(terminal && *terminal) << terminal.error().to_string();
  const Json& snapshot = (*terminal)->snapshot;
  // Computed from the run's candidates after the end, by the function that makes the whole list at
  // once.
  const Json expected = checkpoint_candidate_records(state.candidates);
  EXPECT_EQ(snapshot.at("candidates"), expected);
  EXPECT_EQ(snapshot.at("candidate_count"), 3);
  EXPECT_EQ(snapshot.at("best_candidate_id"), "cand_1");
  // Guards against a comparison of two lists that both lack seed rewards: the two minibatch scores
  // of cand_1 must be there.
  ASSERT_EQ(snapshot.at("candidates").at(1).at("seed_rewards").at("minibatch").size(), 2u);

  auto& connection = context.workspace.connection();
  using tp::workspace::testing::column;
  using tp::workspace::testing::rows;
  // Candidate objects are looked up by the SHA-256 of their canonical text. Expecting exactly one
  // row with that text shows that both digest and content are right.
  for (const Json& value : expected) {
    const std::string text = tp::write_canonical(value);
    EXPECT_EQ(column(connection, "SELECT object_json FROM candidate_objects WHERE digest = '" +
                                     tp::sha256_text(text) + "'"),
              std::vector<std::string>{text});
  }
  // Gathers the checkpoint row first and then the object rows with their rowid. With the rowid
  // included, an object deleted and inserted again under a new number would show as a change.
  auto stored = [&] {
    auto out = rows(connection,
                    "SELECT checkpoint_id, sequence_number, status, run_state, candidate_count, "
                    "frontier_count, rollout_count, cost_usd, usage_json, snapshot_json, "
                    "metadata_json, checkpoint_json, created_at FROM checkpoints WHERE "
                    "checkpoint_kind = 'terminal'");
    for (auto& row : rows(connection,
                          "SELECT rowid, digest, object_json FROM candidate_objects ORDER BY rowid"))
      out.push_back(std::move(row));
    return out;
  };
  const auto before = stored();
  // Row 0 is the checkpoint and column 9, counted from 0, is snapshot_json. The stored text does
  // not repeat the candidates' contents, although reading the checkpoint back gives them in full.
  EXPECT_EQ(before.at(0).at(9).find("seed_rewards"), std::string::npos);  // by reference
  // The record read back holds the candidates in full, so storing it exercises the whole-snapshot
  // path. It must find the same row and objects instead of adding new ones.
  ASSERT_TRUE(context.workspace.record_checkpoint("run_terminal", **terminal));
  EXPECT_EQ(stored(), before);
}

// The end stores every cache access of the run before it lets go of the log for its cursor
// save: the rows are the log's records, in order, and an access after the end is numbered on.
TEST_F(FinalizeTest, TheEndStoresTheCacheAccessesBeforeItLetsGoOfTheLog) {
  GepaRunContext context = open("run_accesses");
  const std::string ns = "run_accesses:container.rollout";
  // The keys were not stored before, so these lookups are three misses. The assertion is about the
  // lookup succeeding, not about finding an answer.
  for (const char* key : {"k1", "k2", "k3"})
    ASSERT_TRUE(context.request_cache.get_or_miss(ns, key)) << key;
  // Copied before the run ends, because the end empties the log this has to be compared with.
  std::vector<std::string> logged;
  for (const auto& access : context.request_cache.access_log())
    logged.push_back(access.cache_access_id + " " + std::to_string(access.sequence_number));
  ASSERT_EQ(logged.size(), 3u);
  GepaRunState state = finished_state(context);
  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  ASSERT_TRUE(outcome) << outcome.error().to_string();

  // Builds the same "id number" text in SQL as was built from the log, so the two lists can be
  // compared directly, order included.
  EXPECT_EQ(tp::workspace::testing::column(
                context.workspace.connection(),
                "SELECT cache_access_id || ' ' || sequence_number FROM cache_accesses WHERE "
                "run_id = 'run_accesses' ORDER BY sequence_number"),
            logged);
  // Emptying the log must not reset the counter: the three misses still count although their
  // records are gone from memory.
  EXPECT_TRUE(context.request_cache.access_log().empty());
  EXPECT_EQ(context.request_cache.misses(), 3u);
  ASSERT_TRUE(context.request_cache.get_or_miss(ns, "k4"));
  ASSERT_EQ(context.request_cache.access_log().size(), 1u);
  // The new access is the sole entry in the log but gets number 4, not 1. Numbering from the log's
  // length would collide with the stored rows.
  EXPECT_EQ(context.request_cache.access_log()[0].sequence_number, 4u);
}

// The terminal checkpoint's seed rewards come from the candidates' kept summaries, which the
// run's saves made: a summary made before its candidate changed (a frame and a score added, a
// status set) is not the one it takes, and every item is the one the whole snapshot would list.
TEST_F(FinalizeTest, TheTerminalCheckpointTakesOnlyCurrentKeptSummaries) {
  GepaRunContext context = open("run_kept");
  GepaRunState state = finished_state(context);
  std::vector<CandidateRecord> candidates = state.candidates.all();
  candidates[0].sensor_frames = {traced_frame("f1", "seed_0")};
  candidates[1].sensor_frames = {traced_frame("f2", "cand_1")};
  candidates[2].sensor_frames = {traced_frame("f3", "cand_2")};
  state.candidates = std::move(candidates);
  // Held so that the last loop can compare identities: as long as these pointers live, no new
  // summary can be given the same address.
  std::vector<std::shared_ptr<const tp::KeptCandidateObject>> made;
  for (std::size_t i = 0; i < state.candidates.size(); ++i)
    made.push_back(kept_candidate_summary(state, i));
  // Three kinds of change, one for each candidate: a frame added, a score list set and a plain
  // member set. A check for staleness that looked just at frame counts would miss the last two.
  state.candidates.mutable_at(1).sensor_frames.push_back(traced_frame("f4", "cand_1"));
  state.candidates.mutable_at(2).minibatch_scores = {{"ex-a", "task-a", 0.5}};
  state.candidates.mutable_at(0).status = "accepted";

  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  auto terminal = context.workspace.latest_checkpoint("run_kept", "terminal");
  ASSERT_TRUE(terminal && *terminal) << terminal.error().to_string();
  const Json expected = checkpoint_candidate_records(state.candidates);
  EXPECT_EQ((*terminal)->snapshot.at("candidates"), expected);
  // The changes reach the seed rewards: a stale summary would list one frame of cand_1 and no
  // minibatch of cand_2.
  const Json& listed = (*terminal)->snapshot.at("candidates");
  // The first group of cand_1's seed rewards covers f2, there when the summary was made, and f4,
  // added afterwards, so two items are expected.
  EXPECT_EQ(listed.at(1).at("seed_rewards").begin()->size(), 2u);
  EXPECT_TRUE(listed.at(2).at("seed_rewards").contains("minibatch"));
  auto& connection = context.workspace.connection();
  for (const Json& value : expected) {
    const std::string text = tp::write_canonical(value);
    // The objects in the database must be the current ones too, so the stored text is looked up by
    // the digest of the current summary.
    EXPECT_EQ(tp::workspace::testing::column(
                  connection, "SELECT object_json FROM candidate_objects WHERE digest = '" +
                                  tp::sha256_text(text) + "'"),
              std::vector<std::string>{text});
  }
  // Asking again gives another object for all three candidates, since none of the earlier
  // summaries still matches its candidate.
  for (std::size_t i = 0; i < state.candidates.size(); ++i)
    EXPECT_NE(kept_candidate_summary(state, i), made[i]) << "candidate " << i << " changed";
}

TEST_F(FinalizeTest, HeldoutRuleDeliversHeldoutBest) {
  // The rule is given with a hyphen and reported below with an underscore, so both spellings name
  // the same rule.
  GepaRunContext context = open("run_heldout", "heldout-best");
  GepaRunState state = finished_state(context);
  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->result);
  // cand_2 is delivered for its heldout score of 0.8, against 0.6 for cand_1.
  EXPECT_EQ(outcome->result->best_candidate["candidate_id"], "cand_2");
  EXPECT_EQ(outcome->result->deployment_candidate->rule, "heldout_best");
  // The choice made during optimization is still reported beside the delivered one, so the result
  // shows that the two differ.
  EXPECT_EQ(outcome->result->optimization_selected_candidate->id, "cand_1");
}

TEST_F(FinalizeTest, MissingHeldoutFailsTheRun) {
  GepaRunContext context = open("run_gate");
  // The selected candidate is the one left without a heldout score, which is what the finalizer
  // requires before it delivers.
  GepaRunState state = finished_state(context, /*with_heldout=*/false);
  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  // A missing score is an ordinary end of the run: the call succeeds and returns a terminal
  // outcome with the status failed and no result.
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->terminal);
  EXPECT_FALSE(outcome->result);
  EXPECT_EQ(outcome->action, GepaTickAction::terminal("run_gate", "failed"));
  EXPECT_EQ(outcome->message, "best candidate missing terminal heldout evidence");
  const auto& paths = context.artifact_paths;
  // The check comes before the result files, so no score chart is left behind for a run that
  // failed it.
  EXPECT_FALSE(std::filesystem::exists(paths.score_chart_path));
  const Json manifest = parse(*tp::read_file(paths.manifest_path));
  EXPECT_EQ(manifest["schema_version"], "gepa_failure_manifest.v1");
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_EQ(manifest["failure"]["error_code"], "gepa_best_candidate_missing_heldout");
  // The seed and cand_2 have heldout scores; cand_1 does not.
  EXPECT_EQ(manifest["failure"]["heldout_evaluated_candidate_count"], 2);
  EXPECT_EQ(state.cursor.phase, GepaCursorPhase::Failed);
  for (const Json& line : read_lines(paths.run_registry_path)) {
    EXPECT_NE(line["status"], "finished");
  }
}

TEST_F(FinalizeTest, EmptyRegistryIsAnInvariantError) {
  GepaRunContext context = open("run_empty");
  // No candidates are set, so there is nothing to select or deliver.
  GepaRunState state;
  state.cursor = GepaCursor::create("run_empty");
  const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
  // Unlike a missing heldout score, an empty registry is returned as an error. The run is still
  // closed: its phase becomes Failed and a manifest is written.
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<tp::OptimizerError::Invariant>());
  EXPECT_EQ(state.cursor.phase, GepaCursorPhase::Failed);
  // With no candidate to name, the manifest carries this word in place of an id.
  EXPECT_EQ(parse(*tp::read_file(context.artifact_paths.manifest_path))["best_candidate_id"],
            "unavailable");
}

// A result file that cannot be written stops the run's end with the error naming the file: the
// run is left finalizing, with neither a manifest nor a "finished" or "failed" line, and what
// was written before stays. The registry's file is written while its rows are made but replaces
// the old one only after the best candidate's, so a failure on the best candidate's file leaves
// no registry file behind it, though the registry's rows are stored. Once the file can be
// written, the end run again completes the run.
TEST_F(FinalizeTest, AResultFileThatCannotBeWrittenLeavesTheRunFinalizing) {
  // Which file is blocked, and whether the registry's file should exist once the run's end has
  // stopped there.
  struct Case {
    std::string run_id;
    // A pointer to member lets one loop pick a different path out of each context's own set of
    // paths.
    std::filesystem::path tp::artifacts::ArtifactPaths::*occupied;
    bool registry_file_written;
  };
  // The frontier comes after the registry's file, so blocking it leaves that file in place.
  // Blocking the best candidate's file stops the end before the registry's file is put there.
  const std::vector<Case> cases = {
      {"run_late", &tp::artifacts::ArtifactPaths::frontier_path, true},
      {"run_order", &tp::artifacts::ArtifactPaths::best_candidate_path, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_id);
    GepaRunContext context = open(c.run_id);
    GepaRunState state = finished_state(context);
    const auto& paths = context.artifact_paths;
    const std::filesystem::path& occupied = paths.*c.occupied;
    // A directory that itself holds an entry stands where the file should go, so a file can
    // neither be opened there nor renamed over it.
    std::filesystem::create_directories(occupied / "occupied");
    const auto stopped = finalize_completed_gepa_run(context, state, resources(), options());
    ASSERT_FALSE(stopped);
    // Both the kind of error and the file name in its text are checked, so a failure elsewhere
    // cannot pass for the planned one.
    EXPECT_TRUE(stopped.error().is<tp::OptimizerError::Io>()) << stopped.error().to_string();
    EXPECT_NE(stopped.error().to_string().find(occupied.filename().string()), std::string::npos)
        << stopped.error().to_string();
    // Staying in Finalizing, instead of going to Failed, is what allows the second call below to
    // carry on with the same state.
    EXPECT_EQ(state.cursor.phase, GepaCursorPhase::Finalizing);
    EXPECT_FALSE(std::filesystem::exists(paths.manifest_path));
    for (const Json& line : read_lines(paths.run_registry_path)) {
      // Both cases write into the same output directory, so lines of the other run are passed
      // over.
      if (line["run_id"] != c.run_id) continue;
      EXPECT_NE(line["status"], "finished");
      EXPECT_NE(line["status"], "failed");
    }
    EXPECT_EQ(std::filesystem::exists(paths.candidate_registry_path), c.registry_file_written);
    const auto rows =
        tp::workspace::testing::dump_without_updated_at(context.workspace.connection());
    // Holds in both cases, including the one without a registry file, because the rows are stored
    // before the files are put in place.
    EXPECT_EQ(rows.at("candidates").size(), state.candidates.size());

    // Removes the directory and the entry in it, which frees the path. Context and state are kept
    // as the stopped attempt left them.
    std::filesystem::remove_all(occupied);
    const auto outcome = finalize_completed_gepa_run(context, state, resources(), options());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(outcome->result);
    EXPECT_EQ(outcome->result->best_candidate["candidate_id"], "cand_1");
    EXPECT_EQ(state.cursor.phase, GepaCursorPhase::Completed);
    // Counted over both attempts: the stopped one must not have added a line of its own.
    std::size_t finished = 0;
    for (const Json& line : read_lines(paths.run_registry_path))
      finished += line["status"] == "finished" && line["run_id"] == c.run_id;
    EXPECT_EQ(finished, 1u);
  }
}

TEST_F(FinalizeTest, FailedStorageReportWarnsAndTheRunStillCompletes) {
  GepaRunContext context = open("run_storage_warn");
  GepaRunState state = finished_state(context);
  FinalizeOptions o = options();
  // Replaces the function that makes the storage report with one that fails, which needs no damage
  // to the files on disk.
  o.terminal.storage_report = [](const tp::artifacts::ArtifactPaths&,
                                 std::string_view) -> Result<Json> {
    return tp::fail(tp::OptimizerError::Invariant{"storage report refused"});
  };
  const auto outcome = finalize_completed_gepa_run(context, state, resources(), o);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // The result is still present, so the report is treated as optional. The failure is visible
  // through the event checked below.
  EXPECT_TRUE(outcome->result) << outcome->message;
  bool warned = false;
  for (const auto& record : context.events.records())
    warned = warned || record.event_type == "storage.snapshot.failed";
  EXPECT_TRUE(warned);
}

TEST_F(FinalizeTest, RepeatedFinalizationOfCompletedMachineStillWritesFiles) {
  GepaRunContext context = open("run_again");
  GepaRunState state = finished_state(context);
  ASSERT_TRUE(finalize_completed_gepa_run(context, state, resources(), options()));
  // Taken after the first end, so that growth during the second one would show.
  const std::size_t transitions = context.state_machine.history().size();
  // A fresh state in the Finalizing phase on a context whose machine is already Completed, as if
  // the end were started over.
  GepaRunState again = finished_state(context);
  // Deleted so that its presence at the end proves a new write and not a leftover from the first
  // pass.
  std::filesystem::remove(context.artifact_paths.score_chart_path);
  const auto outcome = finalize_completed_gepa_run(context, again, resources(), options());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->result);
  // The machine accepts the repeat without recording another transition.
  EXPECT_EQ(context.state_machine.history().size(), transitions);
  EXPECT_TRUE(std::filesystem::exists(context.artifact_paths.score_chart_path));
}

TEST_F(FinalizeTest, IdenticalRunsHaveIdenticalNormalizedFeeds) {
  std::vector<std::string> feeds;
  // The run id is the same in both passes, while home and output directory differ, so a path that
  // leaked into the feed would make the two texts unequal.
  for (const char* out : {"a", "b"}) {
    tp::FakeEnv env;
    env.set_env("GEPA_HOME", (dir_.path() / out / "home").string());
    env.set_current_dir(dir_.path());
    auto c = config("run_same");
    c.run.output_dir = dir_.path() / out;
    auto context = open_gepa_run_context(std::move(c), {}, env);
    ASSERT_TRUE(context) << context.error().to_string();
    GepaRunState state = finished_state(*context);
    FinalizeOptions o;
    // Points to the environment of this pass, not the fixture's, so the two runs do not share its
    // state.
    o.terminal.env = &env;
    ASSERT_TRUE(finalize_completed_gepa_run(*context, state, resources(), o));
    feeds.push_back(*tp::read_file(context->artifact_paths.normalized_event_feed_path));
  }
  // Compared as whole texts, so the order of events and the way values are written must match too.
  EXPECT_EQ(feeds[0], feeds[1]);
}

// One open effect of the run with a job; with a reservation when `reserved`.
struct OpenEffect {
  // Returned by value so that a test can still refer to the ids after planting.
  RuntimeEffectRecord effect;
  std::optional<tp::BudgetReservationRecord> reservation;
};

// Stores an effect, optionally a budget reservation, and a running job that point at one another
// by id, as work still under way would look when the run is aborted.
OpenEffect plant_open_effect(GepaRunContext& context, const std::string& subject, bool reserved,
                             Json payload, const tp::Env& env) {
  namespace ws = tp::workspace;
  const std::string job_id = "job_" + subject;
  tp::runtime_records::RuntimeEffectInput input{.run_id = context.run_id(),
                                                .effect_kind = "container_rollout",
                                                .lane = "rollout",
                                                .status = "running",
                                                .subject_type = "candidate",
                                                .subject_id = subject,
                                                .idempotency_key = subject,
                                                .cache_key = std::nullopt,
                                                .job_id = job_id,
                                                .budget_reservation_id = std::nullopt,
                                                .failure_class = std::nullopt,
                                                .payload = payload,
                                                .metadata = {},
                                                .attempt = 0};
  OpenEffect out{RuntimeEffectRecord::from_input(input, env), std::nullopt};
  EXPECT_TRUE(ws::record_runtime_effect(context.workspace, out.effect));
  // The two records refer to each other, so this goes in steps: the reservation is made with the
  // effect's id, then the effect is rebuilt with the reservation's id and recorded again.
  if (reserved) {
    tp::RuntimeEffectBudgetEstimate estimate;
    estimate.max_cost_usd = 0.5;
    estimate.max_rollouts = 1;
    out.reservation = tp::BudgetReservationRecord::from_input(
        {.estimate = estimate,
         .run_id = context.run_id(),
         .runtime_effect_id = out.effect.runtime_effect_id,
         .status = "reserved",
         .metadata = {}},
        env);
    EXPECT_TRUE(ws::record_budget_reservation(context.workspace, *out.reservation));
    input.budget_reservation_id = out.reservation->budget_reservation_id;
    out.effect = RuntimeEffectRecord::from_input(input, env);
    // The second record takes the place of the first: the test below plants three effects, two of
    // them reserved, and finds three rows, not five.
    EXPECT_TRUE(ws::record_runtime_effect(context.workspace, out.effect));
  }
  auto job = tp::jobs::OptimizerJob::make(job_id, context.run_id(), tp::jobs::OptimizerJobKind::Rollout);
  job.status = tp::jobs::OptimizerJobStatus::Running;
  // The job finds its effect, and its reservation if there is one, through its payload. It gets no
  // candidate id here.
  job.payload = JsonObject{{"runtime_effect_id", out.effect.runtime_effect_id}};
  if (out.reservation) job.payload["budget_reservation_id"] = out.reservation->budget_reservation_id;
  EXPECT_TRUE(context.workspace.record_optimizer_job(job));
  return out;
}

TEST_F(FinalizeTest, CancelledRunClosesEveryEffectReservationAndJob) {
  namespace ws = tp::workspace;
  GepaRunContext context = open("run_cancel");
  GepaRunState state = finished_state(context);
  // The three effects differ in what the abort has to cope with: a payload naming a candidate, an
  // empty payload with a reservation, and a payload that is not even an object and has no
  // reservation.
  const OpenEffect pending = plant_open_effect(context, "a", true, Json{{"candidate_id", "cand_1"}}, env_);
  const OpenEffect reserved = plant_open_effect(context, "b", true, Json::object(), env_);
  const OpenEffect bare = plant_open_effect(context, "c", false, Json("not an object"), env_);
  // The cursor knows about the first job alone. The other two have to be found through the
  // workspace, so closing just what the cursor names would fail this test.
  state.cursor.pending_job_id = "job_a";
  state.cursor.pending_effect_id = pending.effect.runtime_effect_id;
  state.cursor.pending_reservation_ids = {pending.reservation->budget_reservation_id};

  TerminalWriterOptions o;
  o.env = &env_;
  const auto outcome = terminalize_aborted_gepa_run(
      context, state, tp::OptimizerError(tp::OptimizerError::Cancelled{}), "GEPA run cancelled", o);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::terminal("run_cancel", "cancelled"));
  EXPECT_FALSE(outcome->result);

  // Read again from the workspace, since the records held by the test are the ones from before the
  // abort.
  auto effects = ws::WorkspaceView(context.workspace).runtime_effect_records("run_cancel");
  ASSERT_TRUE(effects);
  ASSERT_EQ(effects->size(), 3u);
  for (const auto& effect : *effects) {
    EXPECT_EQ(effect.status, "cancelled") << effect.runtime_effect_id;
    EXPECT_EQ(effect.metadata.at("abort_status"), "cancelled");
  }
  auto reservations = ws::WorkspaceView(context.workspace).budget_reservation_records("run_cancel");
  ASSERT_TRUE(reservations);
  ASSERT_EQ(reservations->size(), 2u);
  // Leaves open which closing status is used, but no reservation may go on holding budget.
  for (const auto& reservation : *reservations) EXPECT_NE(reservation.status, "reserved");
  for (const char* job_id : {"job_a", "job_b", "job_c"}) {
    auto job = context.workspace.optimizer_job("run_cancel", job_id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, tp::jobs::OptimizerJobStatus::Cancelled) << job_id;
  }
  // The job was planted without a candidate, so this id was taken from the payload of its effect.
  EXPECT_EQ(context.workspace.optimizer_job("run_cancel", "job_a")->candidate_id, "cand_1");

  EXPECT_EQ(state.cursor.phase, GepaCursorPhase::Cancelled);
  // The cursor lets go of its pending work, so a restored run would not wait for a job that has
  // been cancelled.
  EXPECT_FALSE(state.cursor.pending_job_id);
  EXPECT_TRUE(state.cursor.pending_reservation_ids.empty());
  EXPECT_EQ(state.cursor.metadata.size(), 2u);
  EXPECT_EQ(context.state_machine.state(), sm::OptimizerRunState::Cancelled);
  EXPECT_EQ(context.events.records().back().event_type, "gepa.run.cancelled");
  EXPECT_EQ(context.events.records().back().fields["status"], "cancelled");
  const Json manifest = parse(*tp::read_file(context.artifact_paths.manifest_path));
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["failure"]["error_code"], "tavro_optimizer_cancelled");
  // An aborted run has no enrichment after its terminal event, so both cursors stand at the same
  // place.
  EXPECT_EQ(manifest["optimizer_terminal_cursor"], manifest["optimizer_enrichment_cursor"]);
  EXPECT_EQ(manifest["reconciliation_status"]["status"], "aligned");

  // The cursor's checkpoint is checked as well, because a later process learns from it that the
  // run was cancelled.
  auto latest = context.workspace.latest_checkpoint("run_cancel", "gepa_cursor");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->run_state, "cancelled");
}

TEST_F(FinalizeTest, CancelAfterFailureKeepsMachineButStatesCancelled) {
  GepaRunContext context = open("run_twice");
  GepaRunState state = finished_state(context);
  TerminalWriterOptions o;
  o.env = &env_;
  // The first end moves the machine to Failed, from which the second call must not move it.
  ASSERT_TRUE(terminalize_gepa_run_state(context, state, GepaCursorPhase::Failed, "failed", "boom",
                                         Json{{"error_code", "x"}}, o));
  const std::size_t transitions = context.state_machine.history().size();
  // The call succeeds even though no transition is possible. Its event states what was asked for,
  // while the machine keeps its first end.
  ASSERT_TRUE(terminalize_gepa_run_state(context, state, GepaCursorPhase::Cancelled, "cancelled",
                                         "GEPA run cancelled", Json{{"error_code", "y"}}, o));
  EXPECT_EQ(context.state_machine.history().size(), transitions);
  EXPECT_EQ(context.state_machine.state(), sm::OptimizerRunState::Failed);
  EXPECT_EQ(context.events.records().back().fields["status"], "cancelled");
  // The event still carries the run's cost of 0.3, which the earlier failure did not reset.
  EXPECT_NEAR(context.events.records().back().fields["cost_usd"].get<double>(), 0.3, 1e-12);
}

TEST_F(FinalizeTest, FailureNeverReplacesACompletedManifest) {
  GepaRunContext context = open("run_kept");
  GepaRunState state = finished_state(context);
  ASSERT_TRUE(finalize_completed_gepa_run(context, state, resources(), options()));
  // Kept as text, so that even a rewrite with equal content but another layout would be noticed.
  const std::string before = *tp::read_file(context.artifact_paths.manifest_path);
  TerminalWriterOptions o;
  o.env = &env_;
  // A failure that arrives after completion is accepted without error, but the manifest of the
  // finished run stays as it was.
  ASSERT_TRUE(terminalize_gepa_run_state(context, state, GepaCursorPhase::Failed, "failed", "late",
                                         Json{{"error_code", "x"}}, o));
  EXPECT_EQ(*tp::read_file(context.artifact_paths.manifest_path), before);
  // The failure is not lost: what would have gone into a failure manifest is kept in the cursor's
  // error summary.
  ASSERT_TRUE(state.cursor.error_summary);
  EXPECT_EQ((*state.cursor.error_summary)["schema_version"], "gepa_failure_manifest.v1");
}

}  // namespace
}  // namespace tavro_gepa
