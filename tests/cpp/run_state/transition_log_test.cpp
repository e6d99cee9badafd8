/*
 * Runs the transition log against real SQLite files in a temporary directory, then the counting
 * helpers on rows built in memory, and last the run transition that joins a state machine, an
 * event emitter, a store and the log. The log tests mostly write through a TransitionSink and
 * check through rows(), which reads the run directory apart from the open log and so sees
 * committed data. An entity move is judged against the latest state logged for that entity,
 * whereas a run move is judged by its OptimizerStateMachine. Steps group rows so that the log can
 * be cut back to what another store has committed.
 */
#include "tavro_optimizer_platform/run_state/transition_log.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/run_state/run_transition.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::fsm {
namespace {

namespace fs = std::filesystem;
using test_support::TempDirTest;

class TransitionLogTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Rows recorded without a timestamp of their own get this value, which is why
    // 1'700'000'000'123 returns in the expectations below.
    env_.set_wall(Env::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  }

  // The directory is the same on each call, so a second call within a test reopens the existing
  // log with its rows.
  TransitionLog open_log() {
    auto log = TransitionLog::open(dir_ / "run", env_);
    EXPECT_TRUE(log) << log.error().to_string();
    return std::move(*log);
  }

  // A failed read marks the test failed and gives an empty list, so size checks after it fail
  // cleanly instead of reading an error as a value.
  std::vector<TransitionRow> rows() {
    auto read = TransitionLog::read_run_dir(dir_ / "run");
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : std::vector<TransitionRow>();
  }

  FakeEnv env_;
};

// Leaving ts empty asks the log to take the time from its clock; a given value, 0 included, is
// stored as it is.
NewTransitionRow run_row(std::string_view to, std::optional<std::int64_t> ts = std::nullopt) {
  return NewTransitionRow{.ts_unix_ms = ts, .entity_type = "run", .entity_id = "run_1",
                          .from_state = std::nullopt, .to_state = to, .trigger = "run_started"};
}

TEST_F(TransitionLogTest, FreshLogHasTheTableColumnsAndThreeIndexes) {
  TransitionLog log = open_log();
  EXPECT_EQ(log.path(), dir_ / "run" / "transitions.sqlite");
  auto db = SqliteConnection::open(log.path(), {.mode = SqliteOpenMode::ReadOnly});
  ASSERT_TRUE(db);

  // The name "notnull" is quoted because NOTNULL is a keyword in SQLite.
  auto columns = db->prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('transitions') ORDER BY cid");
  ASSERT_TRUE(columns);
  std::vector<std::string> got;
  while (*columns->step()) {
    std::string line(*columns->column_text(0));
    line += " " + std::string(*columns->column_text(1));
    // The flag reflects the declaration, so seq appears without NOT NULL although an INTEGER
    // PRIMARY KEY cannot hold null.
    if (*columns->column_int64(2)) line += " NOT NULL";
    if (columns->column_type(3) != SqliteType::Null) line += " DEFAULT " + std::string(*columns->column_text(3));
    if (*columns->column_int64(4)) line += " PRIMARY KEY";
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "seq INTEGER PRIMARY KEY", "ts_unix_ms INTEGER NOT NULL",
                     "entity_type TEXT NOT NULL", "entity_id TEXT NOT NULL", "from_state TEXT",
                     "to_state TEXT NOT NULL", "trigger TEXT NOT NULL", "generation INTEGER",
                     "parent_id TEXT", "metadata TEXT NOT NULL DEFAULT '{}'"}));

  // Joining the column names into one string makes their order part of the check. For the entity
  // index, seq must come after type and id, so that the rows of one entity lie together in the
  // order they were logged.
  auto indexes = db->prepare(
      "SELECT il.name, group_concat(ii.name, ',') FROM pragma_index_list('transitions') il, "
      "pragma_index_info(il.name) ii GROUP BY il.name ORDER BY il.name");
  ASSERT_TRUE(indexes);
  std::vector<std::string> index_lines;
  while (*indexes->step())
    index_lines.push_back(std::string(*indexes->column_text(0)) + "(" +
                          std::string(*indexes->column_text(1)) + ")");
  EXPECT_EQ(index_lines, (std::vector<std::string>{
                             "ix_transitions_entity(entity_type,entity_id,seq)",
                             "ix_transitions_state(entity_type,to_state,seq)",
                             "ix_transitions_time(entity_type,ts_unix_ms)"}));

  // WAL mode is stored in the database file, so this separate read-only connection can see it. It
  // lets the tests read the directory while a log still has it open.
  auto journal = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(journal && *journal->step());
  EXPECT_EQ(*journal->column_text(0), "wal");
}

TEST_F(TransitionLogTest, RecordNumbersFromOneAndKeepsRowsAcrossReopen) {
  {
    // The inner scope closes this log before the reopening below, so the third row's number can
    // only continue from what is in the file.
    TransitionLog log = open_log();
    TransitionSink sink = log.sink();
    auto first = sink.record(run_row("initializing"));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->seq, 1);
    EXPECT_EQ(first->ts_unix_ms, 1'700'000'000'123);
    EXPECT_FALSE(first->from_state.has_value());
    // An explicit 0 is a real timestamp and must not be mistaken for a missing one and replaced by
    // the clock.
    auto zero = sink.record(run_row("ready", 0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->seq, 2);
    EXPECT_EQ(zero->ts_unix_ms, 0);
  }
  TransitionLog again = open_log();
  // The keys are given out of order at both depths. The stored text checked at the end has them
  // sorted, a before z and b before y, and without spaces, so equal metadata gives equal text.
  NewTransitionRow row{.ts_unix_ms = 5, .entity_type = "candidate", .entity_id = "c1",
                       .from_state = "registered", .to_state = "archived", .trigger = "archived",
                       .generation = 4, .parent_id = "c0",
                       .metadata = Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}};
  auto third = again.sink().record(row);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->seq, 3);

  auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].to_state, "initializing");
  EXPECT_EQ(all[1].ts_unix_ms, 0);
  EXPECT_EQ(all[2], *third);
  EXPECT_EQ(all[2].metadata, row.metadata);

  // Reads the column directly, because rows() hands metadata back parsed and would not show how
  // the text was written.
  auto db = SqliteConnection::open(again.path(), {.mode = SqliteOpenMode::ReadOnly});
  auto stored = db->prepare("SELECT metadata FROM transitions WHERE seq = 3");
  ASSERT_TRUE(stored && *stored->step());
  EXPECT_EQ(*stored->column_text(0), R"({"a":{"b":3,"y":2},"z":1})");
}

// The states the rows of the log reach, in order.
std::vector<std::string> logged_states(const std::vector<TransitionRow>& rows) {
  std::vector<std::string> states;
  for (const TransitionRow& row : rows) states.push_back(row.to_state);
  return states;
}

TEST_F(TransitionLogTest, KeepingTheStepsAnotherStoreCommittedDropsOnlyTheRowsOfLaterSteps) {
  {
    TransitionLog log = open_log();
    TransitionSink sink = log.sink();
    ASSERT_TRUE(sink.record(run_row("outside")));  // no step open: never dropped
    // Two separate steps, numbered 1 and 2; with "outside" at seq 1, their rows get seq 2 and 3.
    for (const char* state : {"a", "b"}) {
      ASSERT_TRUE(log.begin_step());
      ASSERT_TRUE(sink.record(run_row(state)));
      ASSERT_TRUE(log.commit_step());
    }
    EXPECT_EQ(log.committed_step(), 2);
    // A suspend and a commit are a step each; an abandoned part is no step.
    ASSERT_TRUE(log.begin_step());
    ASSERT_TRUE(sink.record(run_row("c")));
    ASSERT_TRUE(log.suspend_step());
    // Suspending a step that is already suspended succeeds and counts nothing. The total below is
    // therefore 4: two from the loop, one for the part holding "c" and one for the part holding
    // "d".
    ASSERT_TRUE(log.suspend_step());
    ASSERT_TRUE(log.resume_step());
    ASSERT_TRUE(sink.record(run_row("d")));
    ASSERT_TRUE(log.commit_step());
    EXPECT_EQ(log.committed_step(), 4);
    ASSERT_TRUE(log.begin_step());
    ASSERT_TRUE(sink.record(run_row("lost")));
    // Takes back the row "lost" and leaves the step count alone; the list read after the reopening
    // does not contain it.
    log.abandon_step();
    EXPECT_EQ(log.committed_step(), 4);
  }
  {
    TransitionLog log = open_log();
    // The count lives in the file, not in the object, so it survives closing the log.
    EXPECT_EQ(log.committed_step(), 4);
    // A cut must belong to an open step, so that it is committed or abandoned together with
    // whatever else that step does.
    EXPECT_FALSE(log.keep_steps_through(4)) << "refused outside a step";
    ASSERT_TRUE(log.begin_step());
    // All four steps are to be kept, so nothing is cut and the five committed rows remain.
    ASSERT_TRUE(log.keep_steps_through(4));
    EXPECT_EQ(logged_states(rows()), (std::vector<std::string>{"outside", "a", "b", "c", "d"}));
    log.abandon_step();
    // The other store holds the first step only: the rows of the three after it go in the
    // step that reads its number, and the step's rows are numbered on from the rows kept.
    ASSERT_TRUE(log.begin_step());
    // Steps 2 to 4 go, and with them "b", "c" and "d". The count falls back to 1 at once, before
    // the commit.
    ASSERT_TRUE(log.keep_steps_through(1));
    EXPECT_EQ(log.committed_step(), 1);
    auto again = log.sink().record(run_row("b"));
    ASSERT_TRUE(again);
    // The kept rows are "outside" at 1 and "a" at 2, so the new row takes 3, the number the
    // dropped "b" had.
    EXPECT_EQ(again->seq, 3);
    ASSERT_TRUE(log.commit_step());
    // Counting resumes from the step that was kept: 1 plus this commit gives 2, not 5.
    EXPECT_EQ(log.committed_step(), 2);
    EXPECT_TRUE(log.step_wrote_rows());
    EXPECT_EQ(logged_states(rows()), (std::vector<std::string>{"outside", "a", "b"}));
  }
  // That step lost by the other store as well: its rows go, the cut before them stays.
  TransitionLog log = open_log();
  EXPECT_EQ(log.committed_step(), 2);
  ASSERT_TRUE(log.begin_step());
  // Removes the "b" written by the previous step. This step records nothing itself, which is what
  // step_wrote_rows() reports after the commit.
  ASSERT_TRUE(log.keep_steps_through(1));
  ASSERT_TRUE(log.commit_step());
  EXPECT_FALSE(log.step_wrote_rows()) << "a cut and a mark are no rows";
  EXPECT_EQ(logged_states(rows()), (std::vector<std::string>{"outside", "a"}));
  ASSERT_TRUE(log.begin_step());
  // Through 0 means that no step is kept; only "outside" stays, because it was recorded with no
  // step open and belongs to none.
  ASSERT_TRUE(log.keep_steps_through(0));
  ASSERT_TRUE(log.commit_step());
  EXPECT_EQ(logged_states(rows()), (std::vector<std::string>{"outside"}));
}

TEST_F(TransitionLogTest, OpenUnderAFileFailsNamingTheDirectory) {
  std::ofstream(dir_ / "plain") << "x";
  // The parent is a regular file, so the run directory cannot be created. The error names that
  // directory, not the database file inside it, with the system's own text for the failure.
  auto log = TransitionLog::open(dir_ / "plain" / "run", env_);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().to_string(),
            "io error at " + (dir_ / "plain" / "run").string() + ": Not a directory");
}

TEST_F(TransitionLogTest, RecordBeforeTheEpochStoresZero) {
  // Five seconds before 1970 would give -5000; the clock value is held at 0 instead, and recording
  // still succeeds.
  env_.set_wall(Env::WallTime(std::chrono::milliseconds(-5000)));
  TransitionLog log = open_log();
  auto row = log.sink().record(run_row("initializing"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ts_unix_ms, 0);
}

// A sequence of moves of one entity -> the last logged row's "from->to" (no from-state: "->to"),
// or the exact error of the move that stopped it.
TEST_F(TransitionLogTest, EntityMovesFollowTheirMachines) {
  using RS = RolloutState;
  using RT = RolloutTrigger;
  using CS = CandidateState;
  using CT = CandidateTrigger;
  using PS = ProposerRoundState;
  using PT = ProposerRoundTrigger;
  TransitionSink sink = open_log().sink();
  struct Case {
    std::function<Result<TransitionRow>()> move;
    std::string result;  // "from>to" of the logged row ("-" for none), or the error text
  };
  // Gives each case an entity of its own, so the cases can share one log without one seeing the
  // states another has logged.
  int id = 0;
  // Builds a move to be run later by the loop at the end. The name and steps are captured by copy
  // because this call has returned by then; the sink is captured by reference and outlives the
  // cases. The starting error stands in until the first step replaces it, and the break keeps the
  // error of the first refused step as the result.
  auto rollout = [&](std::vector<std::pair<RS, RT>> steps) {
    std::string name = "r" + std::to_string(++id);
    return [&sink, name, steps] {
      Result<TransitionRow> last = fail(OptimizerError::Invariant{"no step"});
      for (auto [to, trigger] : steps) {
        last = sink.transition_entity_at<RolloutEntity>(std::nullopt, name, to, trigger,
                                                        std::nullopt, std::nullopt, Json::object());
        if (!last) break;
      }
      return last;
    };
  };
  // Unlike the rollout moves, these pass a timestamp, a generation and a parent; the case results
  // depend on none of them.
  auto candidate = [&](std::vector<std::pair<CS, CT>> steps) {
    std::string name = "c" + std::to_string(++id);
    return [&sink, name, steps] {
      Result<TransitionRow> last = fail(OptimizerError::Invariant{"no step"});
      for (auto [to, trigger] : steps) {
        last = sink.transition_entity_at<CandidateEntity>(1, name, to, trigger, 2, "parent",
                                                          Json::object());
        if (!last) break;
      }
      return last;
    };
  };
  auto round = [&](std::vector<std::pair<PS, PT>> steps) {
    std::string name = "p" + std::to_string(++id);
    return [&sink, name, steps] {
      Result<TransitionRow> last = fail(OptimizerError::Invariant{"no step"});
      for (auto [to, trigger] : steps) {
        last = sink.transition_entity_at<ProposerRoundEntity>(std::nullopt, name, to, trigger,
                                                              std::nullopt, std::nullopt, Json());
        if (!last) break;
      }
      return last;
    };
  };
  const std::string st = "invalid optimizer state transition ";
  // An entity with no row yet may only enter its first state, and there the trigger is not
  // checked: a candidate passes as registered with the trigger archived, a round as requested with
  // closed. Later moves need a matching trigger, so requested to dispatched fails with the trigger
  // requested and passes with dispatched. Some rules are easy to misjudge: a running rollout that
  // fails stays running, a queued one cannot fail, and a candidate rejected on full train can
  // still be accepted after its heldout score.
  Case cases[] = {
      {candidate({{CS::Registered, CT::Archived}}), "->registered"},
      {candidate({{CS::Accepted, CT::FullTrainAccepted}}),
       st + "<missing> -> accepted for trigger full_train_accepted"},
      {rollout({{RS::Running, RT::Started}}), st + "<missing> -> running for trigger started"},
      {rollout({{RS::Queued, RT::Scheduled}, {RS::Running, RT::Started}, {RS::Running, RT::Failed}}),
       "running->running"},
      {rollout({{RS::Queued, RT::Scheduled}, {RS::Failed, RT::Failed}}),
       st + "queued -> failed for trigger failed"},
      {rollout({{RS::Queued, RT::Scheduled}, {RS::Running, RT::Started},
                {RS::Completed, RT::Succeeded}, {RS::Completed, RT::Succeeded}}),
       st + "completed -> completed for trigger succeeded"},
      {rollout({{RS::Queued, RT::Scheduled}, {RS::Cached, RT::CacheHit}}), "queued->cached"},
      {round({{PS::Requested, PT::Requested}, {PS::Dispatched, PT::Requested}}),
       st + "requested -> dispatched for trigger requested"},
      {round({{PS::Requested, PT::Requested}, {PS::Dispatched, PT::Dispatched}}),
       "requested->dispatched"},
      {round({{PS::Requested, PT::Closed}, {PS::Dispatched, PT::Dispatched},
              {PS::Generating, PT::GenerationStarted}, {PS::Returned, PT::GenerationReturned},
              {PS::ParseFailed, PT::ParseFailed}, {PS::Closed, PT::Closed},
              {PS::Requested, PT::Requested}}),
       st + "closed -> requested for trigger requested"},
      {candidate({{CS::Registered, CT::Registered}, {CS::FullTrainEvaluating, CT::EvaluationStarted},
                  {CS::FullTrainEvaluated, CT::EvaluationFinished},
                  {CS::RejectedFullTrain, CT::FullTrainRejected},
                  {CS::HeldoutEvaluating, CT::HeldoutStarted},
                  {CS::HeldoutScored, CT::HeldoutFinished}, {CS::Accepted, CT::FullTrainAccepted}}),
       "heldout_scored->accepted"},
      {candidate({{CS::Registered, CT::Registered}, {CS::Archived, CT::Archived},
                  {CS::Archived, CT::Archived}}),
       st + "archived -> archived for trigger archived"},
      {candidate({{CS::Registered, CT::Registered}, {CS::Accepted, CT::FullTrainAccepted}}),
       st + "registered -> accepted for trigger full_train_accepted"},
  };
  // Only the last move's outcome is compared. If an earlier move of a long chain were refused, its
  // error text would appear here instead of the expected one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = cases[i].move();
    std::string text = got ? got->from_state.value_or("") + "->" + got->to_state
                           : got.error().to_string();
    EXPECT_EQ(text, cases[i].result) << "case " << i;
  }
}

TEST_F(TransitionLogTest, AcceptedEntityMoveLogsItsValuesAndRefusedOnesLogNothing) {
  TransitionSink sink = open_log().sink();
  // The row keeps the trigger it was given, archived, even though the state entered is registered.
  auto first = sink.transition_entity_at<CandidateEntity>(
      std::nullopt, "cand_1", CandidateState::Registered, CandidateTrigger::Archived, 3, "cand_0",
      Json{{"source", "merge"}});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->entity_type, "candidate");
  EXPECT_EQ(first->trigger, "archived");
  EXPECT_EQ(first->ts_unix_ms, 1'700'000'000'123);
  const std::size_t before = rows().size();
  // Registered to accepted is no legal move, so the refusal has to come before anything is
  // written. The distinct timestamp and metadata would make a stray row easy to recognise.
  auto refused = sink.transition_entity_at<CandidateEntity>(
      7, "cand_1", CandidateState::Accepted, CandidateTrigger::FullTrainAccepted, std::nullopt,
      std::nullopt, Json{{"dropped", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(rows().size(), before);
  EXPECT_EQ(rows().at(0), *first);
  auto latest = sink.latest_state("candidate", "cand_1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, std::optional<std::string>("registered"));
  // An entity that was never logged is no error: the call succeeds and holds an empty optional, so
  // callers must check both levels.
  auto none = sink.latest_state("candidate", "cand_9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(TransitionLogTest, UnknownLoggedStateBlocksEveryMoveAndNamesTheValue) {
  TransitionSink sink = open_log().sink();
  // record() takes any text as a state; only entity moves interpret it. The quote inside the value
  // shows that the error message prints it escaped.
  NewTransitionRow odd{.entity_type = "candidate", .entity_id = "cand_2", .to_state = "pa\"used",
                       .trigger = "x"};
  ASSERT_TRUE(sink.record(odd));
  // Registered is tried because it is the legal first state: an unknown logged state must not be
  // treated like a missing one, which would let the entity start over.
  for (auto to : {CandidateState::Registered, CandidateState::Archived}) {
    auto moved = sink.transition_entity_at<CandidateEntity>(std::nullopt, "cand_2", to,
                                                            CandidateTrigger::Archived,
                                                            std::nullopt, std::nullopt, Json());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(),
              "optimizer invariant violated: transition log contains unknown candidate state "
              "\"pa\\\"used\" for entity cand_2");
  }
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(TransitionLogTest, BrokenLockRefusesEveryCallUntilReopened) {
  TransitionLog log = open_log();
  TransitionSink sink = log.sink();
  ASSERT_TRUE(sink.record(run_row("initializing")));
  // The exception unwinds while the guard is held, and that marks the lock as broken. Whatever the
  // holder was doing may be half done, so later calls are refused instead of carrying on.
  try {
    auto held = log.connection()->lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "optimizer invariant violated: transition log mutex poisoned";
  auto recorded = sink.record(run_row("ready"));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().to_string(), poisoned);
  auto latest = sink.latest_state("run", "run_1");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().to_string(), poisoned);
  // A new sink from the same log does not help, because it shares the broken lock.
  auto moved = log.sink().transition_entity_at<RolloutEntity>(
      std::nullopt, "r", RolloutState::Queued, RolloutTrigger::Scheduled, std::nullopt,
      std::nullopt, Json());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), poisoned);

  // Opening the directory again gives a connection with a lock of its own. The row recorded before
  // the failure is still there, so the next number is 2.
  TransitionSink fresh = open_log().sink();
  auto after = fresh.record(run_row("ready"));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->seq, 2);
}

TEST_F(TransitionLogTest, SinkCopiesShareOneConnectionAcrossThreads) {
  TransitionSink sink = open_log().sink();  // the log itself is gone; the copy keeps it open
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the sink, all on the same connection, so the writes have
    // to be serialized inside the sink.
    threads.emplace_back([sink, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = "r" + std::to_string(t) + "_" + std::to_string(i);
        auto a = sink.transition_entity_at<RolloutEntity>(
            i, id, RolloutState::Queued, RolloutTrigger::Scheduled, std::nullopt, std::nullopt,
            Json());
        // This move is legal only if the queued row from just before can be seen. Both moves of an
        // id run in one thread, so the interleaving of threads cannot disturb their order.
        auto b = sink.transition_entity_at<RolloutEntity>(
            i, id, RolloutState::Running, RolloutTrigger::Started, std::nullopt, std::nullopt,
            Json());
        EXPECT_TRUE(a && b);
      }
    });
  }
  // Destroying the jthreads joins them, so the writes are finished before the rows are read.
  threads.clear();
  auto all = rows();
  // 4 threads times 50 ids times 2 moves makes 400 rows for 200 rollouts. The unbroken run of seq
  // from 1 shows that no number was lost or used twice.
  ASSERT_EQ(all.size(), 400u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(distinct_entity_type_count(all, "rollout"), 200u);
}

TEST_F(TransitionLogTest, ReadRunDirOnMissingNonDatabaseAndBrokenFiles) {
  // Missing: empty, and nothing is created.
  auto missing = TransitionLog::read_run_dir(dir_ / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // Not a database: the store's error, not an empty list.
  fs::create_directories(dir_ / "junk");
  // The file needs wrong content, not just no content: SQLite treats an empty file as an empty
  // database.
  std::ofstream(dir_ / "junk" / "transitions.sqlite") << std::string(4096, 'x');
  auto junk = TransitionLog::read_run_dir(dir_ / "junk");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().to_string(), "sqlite error: file is not a database");

  // A database without the table.
  fs::create_directories(dir_ / "other");
  ASSERT_TRUE(SqliteConnection::open(dir_ / "other" / "transitions.sqlite")->execute("CREATE TABLE t(x)"));
  auto other = TransitionLog::read_run_dir(dir_ / "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "sqlite error: no such table: transitions");

  // A path whose parent is a file: the metadata cannot be read for another reason.
  std::ofstream(dir_ / "plain") << "x";
  // Only a path that does not exist counts as an empty log. Here the lookup fails because "plain"
  // is a file, and that must surface as an Io error.
  auto blocked = TransitionLog::read_run_dir(dir_ / "plain");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<OptimizerError::Io>()) << blocked.error().to_string();

  // Stored metadata that is not JSON, or a NULL where text belongs.
  {
    TransitionLog log = open_log();
    ASSERT_TRUE(log.sink().record(run_row("initializing")));
    // A second connection changes the row without going through the log, which has no call for
    // storing malformed metadata.
    auto db = SqliteConnection::open(log.path());
    ASSERT_TRUE(db->execute("UPDATE transitions SET metadata = '{oops'"));
  }
  auto bad_json = TransitionLog::read_run_dir(dir_ / "run");
  ASSERT_FALSE(bad_json);
  // Column 2 is the "o" right after the brace, where a quoted key should begin.
  EXPECT_EQ(bad_json.error().to_string(), "json error: key must be a string at line 1 column 2");
  {
    auto db = SqliteConnection::open(dir_ / "run" / "transitions.sqlite");
    // The metadata is repaired first so that the trigger is the only fault left. x'00' is a blob,
    // which a TEXT column stores unconverted and which passes its NOT NULL rule.
    ASSERT_TRUE(db->execute("UPDATE transitions SET metadata = '{}', trigger = x'00'"));
  }
  auto wrong_type = TransitionLog::read_run_dir(dir_ / "run");
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(wrong_type.error().is<OptimizerError::Sqlite>());
}

TEST_F(TransitionLogTest, ReadRunDirSeesCommittedRowsWhileTheLogIsOpen) {
  // The log stays open throughout, and no step is open, so each record is committed by itself and
  // visible to the separate read.
  TransitionLog log = open_log();
  ASSERT_TRUE(log.sink().record(run_row("initializing", 10)));
  ASSERT_TRUE(log.sink().record(NewTransitionRow{.ts_unix_ms = 20, .entity_type = "rollout",
                                                 .entity_id = "r1", .to_state = "queued",
                                                 .trigger = "scheduled", .generation = -3}));
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].generation, std::optional<std::int64_t>(-3));
  EXPECT_FALSE(all[1].parent_id.has_value());
  // Metadata that was never set reads back as an empty object, not as null.
  EXPECT_EQ(all[1].metadata, Json::object());
}

TEST(TransitionCountsTest, CountsDistinctEntitiesAndTheRunDuration) {
  // Builds a row in memory, so the counting helpers are tested without a database; seq, from_state
  // and generation keep their defaults.
  auto row = [](std::string type, std::string id, std::string to, std::string trigger,
                std::optional<std::string> parent, std::int64_t ts = 0) {
    TransitionRow r;
    r.ts_unix_ms = ts;
    r.entity_type = std::move(type);
    r.entity_id = std::move(id);
    r.to_state = std::move(to);
    r.trigger = std::move(trigger);
    r.parent_id = std::move(parent);
    return r;
  };
  std::vector<TransitionRow> rows;
  // Five rows of one rollout must count as one entity. It has no parent, so it also stays out of
  // the generated counts below.
  for (int i = 0; i < 5; ++i) rows.push_back(row("rollout", "r1", "running", "started", {}));
  rows.push_back(row("rollout", "r2", "completed", "succeeded", "c1"));
  rows.push_back(row("candidate", "c1", "registered", "registered", {}));
  rows.push_back(row("candidate", "c2", "registered", "registered", "c1"));
  rows.push_back(row("candidate", "c3", "registered", "archived", "c1"));
  rows.push_back(row("candidate", "c2", "accepted", "full_train_accepted", "c1"));
  rows.push_back(row("run", "run_1", "initializing", "run_started", {}, 1000));
  rows.push_back(row("run", "run_1", "completed", "run_completed", {}, 4500));
  rows.push_back(row("run", "run_1", "failed", "failure_raised", {}, 9000));

  EXPECT_EQ(distinct_entity_type_count(rows, "rollout"), 2u);
  EXPECT_EQ(distinct_entity_type_count(rows, "Rollout"), 0u);
  const std::string_view states[] = {"registered", "accepted"};
  // The last argument asks for a parent: without it c1, c2 and c3 count, with it only c2 and c3.
  // The two matching rows of c2 count once.
  EXPECT_EQ(distinct_entity_count_any(rows, "candidate", states, false), 3u);
  EXPECT_EQ(distinct_entity_count_any(rows, "candidate", states, true), 2u);
  EXPECT_EQ(distinct_generated_entity_count(rows, "rollout", "completed"), 1u);
  EXPECT_EQ(distinct_generated_entity_count(rows, "rollout", "running"), 0u);
  // Only c2 counts. c1 has no parent, and c3 reached registered through the trigger archived, so a
  // parent alone is not enough.
  EXPECT_EQ(distinct_generated_candidate_count(rows), 1u);
  // From 1000 to the completed row at 4500 is 3.5 s; the later failed row at 9000 does not stretch
  // the duration.
  EXPECT_DOUBLE_EQ(run_duration_seconds(rows), 3.5);

  std::vector<TransitionRow> open_run = {row("run", "x", "initializing", "a", {}, 2000),
                                         row("run", "x", "ready", "b", {}, 2500)};
  // With no finished state logged, the latest row serves as the end: 2500 minus 2000 is 0.5 s.
  EXPECT_DOUBLE_EQ(run_duration_seconds(open_run), 0.5);
  std::vector<TransitionRow> backwards = {row("run", "x", "initializing", "a", {}, 2000),
                                          row("run", "x", "ready", "b", {}, 100)};
  // A clock that ran backwards gives 0, never a negative duration.
  EXPECT_EQ(run_duration_seconds(backwards), 0.0);
  EXPECT_EQ(run_duration_seconds({}), 0.0);
  std::vector<TransitionRow> huge = {
      row("run", "x", "initializing", "a", {}, std::numeric_limits<std::int64_t>::min()),
      row("run", "x", "ready", "b", {}, std::numeric_limits<std::int64_t>::max())};
  // Max minus min does not fit a signed 64-bit integer, so the difference is held at the largest
  // value before it is divided into seconds.
  EXPECT_DOUBLE_EQ(run_duration_seconds(huge),
                   static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1000.0);
}

// --- the run-transition step -----------------------------------------------------------------

struct Step {
  // Not owned: the fakes of one test point at the same list, which makes the order of calls across
  // them visible. The list must outlive them.
  std::vector<std::string>* calls;
  // When set, the fake returns this error after noting the call, so a failed call still appears in
  // the list.
  std::optional<OptimizerError> failure;
};

class FakeEmitter final : public RunEventEmitter {
 public:
  explicit FakeEmitter(Step step) : step_(step) {}
  Result<void> emit(std::string_view type, std::string_view message, Json fields) override {
    step_.calls->push_back("emit " + std::string(type) + " " + std::string(message));
    last_fields = std::move(fields);
    if (step_.failure) return fail(*step_.failure);
    return {};
  }
  // Holds the fields of the latest call only; an earlier call's are overwritten.
  Json last_fields;

 private:
  Step step_;
};

class FakeStore final : public RunTransitionStore {
 public:
  explicit FakeStore(Step step) : step_(step) {}
  Result<void> record_optimizer_transition(const state_machine::OptimizerTransition& t,
                                           std::uint64_t sequence_number) override {
    // Notes the state reached and the sequence number, which lets the test check that the machine
    // numbers its moves from 1.
    step_.calls->push_back("store " + std::string(state_machine::as_str(t.to)) + " " +
                           std::to_string(sequence_number));
    if (step_.failure) return fail(*step_.failure);
    return {};
  }

 private:
  Step step_;
};

TEST_F(TransitionLogTest, RunTransitionMovesEmitsLogsAndStoresInOrder) {
  using namespace state_machine;
  TransitionLog log = open_log();
  std::vector<std::string> calls;
  FakeEmitter events({&calls, {}});
  FakeStore store({&calls, {}});
  OptimizerStateMachine machine("run_1");

  // The details carry a "message" of their own to show that the message argument wins: the logged
  // metadata has "starting", not "old".
  auto first = transition_run(events, store, machine, log.sink(), OptimizerRunState::Initializing,
                              OptimizerTransitionTrigger::RunStarted, "starting",
                              Json{{"generation", 2}, {"note", "n"}, {"message", "old"}}, env_);
  ASSERT_TRUE(first) << first.error().to_string();
  // Details that are not an object are dropped, so this array leaves the transition with empty
  // details and the move still succeeds.
  auto second = transition_run(events, store, machine, log.sink(), OptimizerRunState::Ready,
                               OptimizerTransitionTrigger::ContainerReady, "ready",
                               Json::array({1}), env_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->details.empty());

  EXPECT_EQ(calls, (std::vector<std::string>{"emit optimizer.state.transitioned starting",
                                             "store initializing 1",
                                             "emit optimizer.state.transitioned ready",
                                             "store ready 2"}));
  // The emitter receives the whole transition as JSON, not just the caller's details.
  EXPECT_EQ(events.last_fields, transition_to_json(*second));
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].entity_type, "run");
  EXPECT_EQ(all[0].entity_id, "run_1");
  EXPECT_EQ(all[0].from_state, std::optional<std::string>("created"));
  EXPECT_EQ(all[0].to_state, "initializing");
  EXPECT_EQ(all[0].trigger, "run_started");
  // The generation is copied from the details into its own column and also stays in the metadata,
  // where the time is added as "at". The second move had no such detail, so its column is empty.
  EXPECT_EQ(all[0].generation, std::optional<std::int64_t>(2));
  EXPECT_EQ(all[0].ts_unix_ms, 1'700'000'000'123);
  EXPECT_EQ(all[0].metadata, (Json{{"generation", 2}, {"note", "n"}, {"message", "starting"},
                                   {"at", "2023-11-14T22:13:20.123Z"}}));
  EXPECT_FALSE(all[1].generation.has_value());
}

TEST_F(TransitionLogTest, RunTransitionStopsAtTheFirstFailingStepAndKeepsTheMove) {
  using namespace state_machine;
  TransitionLog log = open_log();
  std::vector<std::string> calls;
  FakeEmitter failing_events({&calls, OptimizerError::Failed{"feed down"}});
  FakeStore store({&calls, {}});
  OptimizerStateMachine machine("run_1");
  auto moved = transition_run(failing_events, store, machine, log.sink(),
                              OptimizerRunState::Initializing,
                              OptimizerTransitionTrigger::RunStarted, "go", Json::object(), env_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), "optimizer run failed: feed down");
  // The machine moves before the event is emitted and is not moved back when that fails. Callers
  // must expect a machine ahead of both log and store: here one call was noted, the store was not
  // reached and no row was written.
  EXPECT_EQ(machine.state(), OptimizerRunState::Initializing);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(rows().empty());

  // A refused move reaches none of the steps.
  calls.clear();
  FakeEmitter events({&calls, {}});
  // The same machine is used on, now in initializing, from which completed cannot be reached
  // directly. The machine refuses first, so neither fake is called.
  auto refused = transition_run(events, store, machine, log.sink(), OptimizerRunState::Completed,
                                OptimizerTransitionTrigger::RunCompleted, "no", Json(), env_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OptimizerError::StateTransition>());
  EXPECT_TRUE(calls.empty());

  // A generation outside the signed range is left out.
  auto big = transition_run(events, store, machine, log.sink(), OptimizerRunState::Ready,
                            OptimizerTransitionTrigger::ContainerReady, "r",
                            Json{{"generation", std::numeric_limits<std::uint64_t>::max()}}, env_);
  ASSERT_TRUE(big);
  EXPECT_FALSE(rows().at(0).generation.has_value());
}

}  // namespace
}  // namespace tavro_optimizer_platform::fsm
