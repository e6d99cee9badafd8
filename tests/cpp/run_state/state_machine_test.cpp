/*
 * Pins the run state machine: which moves it accepts, what it records for them, and how its
 * history is restored, versioned and stored as JSON. transition either appends an entry and
 * changes the state, or returns an error and leaves both alone. The current state follows the last
 * entry, so restore_history can put a machine into any state, which the tests use to set up their
 * starting points. History entries then pass through the JSON writer and reader, whose texts and
 * error messages are compared exactly.
 */
#include "tavro_optimizer_platform/run_state/state_machine.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform::state_machine {
namespace {

using S = OptimizerRunState;
using T = OptimizerTransitionTrigger;

// The order matters: the names test casts the index to the enum, so a state inserted or moved in
// the enum needs the same change here.
const std::vector<std::string> kStateNames = {
    "created",    "initializing",        "ready",    "proposing",     "trial_queueing",
    "rollout_queueing", "rollout_running", "annotating", "verifying", "evaluating",
    "waiting_human_input", "paused",     "checkpointing", "restoring", "completed",
    "failed",     "cancelled"};

S state_named(const std::string& name) {
  auto state = record::enum_from_name<S>(name);
  // A bad name is reported but does not stop the test; the fallback to Created only supplies a
  // value to return.
  EXPECT_TRUE(state.has_value()) << name;
  return state.value_or(S::Created);
}

// A machine standing in `state`, as a restored run would.
OptimizerStateMachine machine_in(S state) {
  // The single restored entry jumps from Created straight to the wanted state, which
  // restore_history accepts without applying the move table. That makes states reachable here that
  // no move in the table leads to, such as waiting_human_input. For Created nothing is restored,
  // so the history stays empty.
  OptimizerStateMachine machine("run_1");
  if (state != S::Created)
    machine.restore_history({OptimizerTransition{"run_1", S::Created, state, T::RunStarted, "",
                                                 "1970-01-01T00:00:00Z", {}}});
  return machine;
}

std::string refusal(std::string_view from, std::string_view to, std::string_view trigger) {
  // Builds the full error text, so the comparisons fail on any change of wording, not only on a
  // wrong state name.
  std::string text = "invalid optimizer state transition ";
  text.append(from).append(" -> ").append(to).append(" for trigger ").append(trigger);
  return text;
}

TEST(RunStateNamesTest, NamesAreTheExternalFormInTableOrder) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i)
    EXPECT_EQ(as_str(static_cast<S>(i)), kStateNames[i]);
  EXPECT_EQ(as_str(T::RunStarted), "run_started");
  EXPECT_EQ(as_str(T::RestoreStarted), "restore_started");
  EXPECT_EQ(as_str(T::RunCompleted), "run_completed");
  // Fixes the position of the last trigger, so adding or removing one before it shows up here.
  EXPECT_EQ(static_cast<int>(T::RunCompleted), 20);
}

// The whole table, written out from the names: every (state, target) pair under a neutral
// trigger, plus the two special targets under every trigger that matters.
TEST(RunStateMachineTest, MoveTableMatchesForEveryStateAndTarget) {
  // A row lists the targets open to ordinary moves; failed and cancelled appear in no row because
  // they depend on the trigger and are handled in the loop. No state lists itself, so repeating
  // the current state is a refusal. A new state needs a row even if it is empty, since allowed.at
  // throws for a missing key.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"created", {"initializing", "restoring"}},
      {"initializing", {"ready"}},
      {"ready",
       {"proposing", "rollout_queueing", "rollout_running", "evaluating", "checkpointing",
        "completed"}},
      {"proposing", {"ready", "trial_queueing", "rollout_queueing", "evaluating"}},
      {"trial_queueing", {"proposing", "rollout_queueing"}},
      {"rollout_queueing", {"ready", "rollout_running", "evaluating"}},
      {"rollout_running", {"rollout_queueing", "annotating", "verifying", "evaluating"}},
      {"annotating", {"rollout_queueing", "verifying", "evaluating"}},
      {"verifying", {"rollout_queueing", "evaluating"}},
      {"evaluating", {"ready", "proposing", "rollout_queueing", "checkpointing", "completed"}},
      {"waiting_human_input", {"ready", "proposing", "paused"}},
      {"paused", {"ready"}},
      {"checkpointing", {"ready", "proposing", "completed"}},
      {"restoring", {"ready"}},
      {"completed", {}},
      {"failed", {}},
      {"cancelled", {}},
  };
  const std::set<std::string> terminal = {"completed", "failed", "cancelled"};
  for (const std::string& from : kStateNames) {
    for (const std::string& to : kStateNames) {
      // Moves from the table must pass under each of these three triggers, odd pairings included:
      // created to initializing is accepted even on cancel_requested. The trigger is recorded but
      // decides only the two special targets.
      for (T trigger : {T::ContainerReady, T::FailureRaised, T::CancelRequested}) {
        bool expected = allowed.at(from).contains(to);
        // Replaces the table's answer: a state that is not terminal can reach failed on
        // FailureRaised alone, and cancelled on CancelRequested alone. Terminal states skip both
        // lines and keep their empty row, so even failed to failed is refused.
        if (!terminal.contains(from) && to == "failed") expected = trigger == T::FailureRaised;
        if (!terminal.contains(from) && to == "cancelled") expected = trigger == T::CancelRequested;

        OptimizerStateMachine machine = machine_in(state_named(from));
        auto moved = machine.transition(state_named(to), trigger, "m", {});
        // Names the combination in any failure below; with 17 states, 17 targets and 3 triggers
        // there are 867 of them.
        SCOPED_TRACE(from + " -> " + to + " on " + std::string(as_str(trigger)));
        if (expected) {
          ASSERT_TRUE(moved.has_value());
          EXPECT_EQ(machine.state(), state_named(to));
          EXPECT_EQ(moved->trigger, trigger);
        } else {
          ASSERT_FALSE(moved.has_value());
          EXPECT_EQ(moved.error().to_string(), refusal(from, to, as_str(trigger)));
          EXPECT_EQ(moved.error().error_code(), "tavro_optimizer_state_transition_error");
          EXPECT_EQ(machine.state(), state_named(from));
          // A refusal adds no entry: the one that may be present is the seed from machine_in,
          // which Created does not have.
          EXPECT_EQ(machine.history().size(), from == "created" ? 0u : 1u);
        }
      }
    }
  }
}

TEST(RunStateMachineTest, NamedCasesGiveTheStateOrTheExactRefusal) {
  // Literal cases beside the table test, with more triggers. Created to restoring on
  // pause_requested succeeds, which shows again that ordinary moves ignore the trigger, while
  // proposing to failed on cancel_requested is refused.
  struct Case {
    S from;
    S to;
    T trigger;
    std::string result;  // the new state's name, or the refusal text
  } cases[] = {
      {S::Created, S::Ready, T::RunStarted, refusal("created", "ready", "run_started")},
      {S::Created, S::Restoring, T::PauseRequested, "restoring"},
      {S::Restoring, S::Ready, T::EvaluationFinished, "ready"},
      {S::Evaluating, S::Evaluating, T::EvaluationFinished,
       refusal("evaluating", "evaluating", "evaluation_finished")},
      {S::Proposing, S::Failed, T::FailureRaised, "failed"},
      {S::Proposing, S::Failed, T::CancelRequested,
       refusal("proposing", "failed", "cancel_requested")},
      {S::Proposing, S::Cancelled, T::CancelRequested, "cancelled"},
      {S::Proposing, S::Cancelled, T::FailureRaised,
       refusal("proposing", "cancelled", "failure_raised")},
      {S::Ready, S::Completed, T::RunStarted, "completed"},
      {S::Completed, S::Ready, T::RunStarted, refusal("completed", "ready", "run_started")},
      {S::Failed, S::Failed, T::FailureRaised, refusal("failed", "failed", "failure_raised")},
      {S::Cancelled, S::Cancelled, T::CancelRequested,
       refusal("cancelled", "cancelled", "cancel_requested")},
      {S::Paused, S::WaitingHumanInput, T::PauseRequested,
       refusal("paused", "waiting_human_input", "pause_requested")},
  };
  for (const Case& c : cases) {
    OptimizerStateMachine machine = machine_in(c.from);
    auto moved = machine.transition(c.to, c.trigger, "why", {});
    // Folds both outcomes into one string, so a wrong acceptance prints the state reached and a
    // wrong refusal prints its message.
    const std::string got = moved ? std::string(as_str(machine.state())) : moved.error().to_string();
    EXPECT_EQ(got, c.result) << as_str(c.from) << " -> " << as_str(c.to);
  }
}

TEST(RunStateMachineTest, AcceptedMovesBuildAnUnboundedChainedHistory) {
  FakeEnv env;
  // A fixed clock makes the recorded time exact. The 250 milliseconds come out as ".25" further
  // down: trailing zeros of the fraction are dropped.
  env.set_wall(Env::WallTime(std::chrono::milliseconds(1'700'000'000'250)));
  OptimizerStateMachine machine("run_7");
  ASSERT_TRUE(machine.transition(S::Initializing, T::RunStarted, "start", {}, env));
  ASSERT_TRUE(machine.transition(S::Ready, T::ContainerReady, "ready", {}, env));
  // Thousands of proposer rounds: nothing trims the history.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(machine.transition(S::Proposing, T::ProposerStarted, "p", {}, env));
    ASSERT_TRUE(machine.transition(S::Ready, T::ProposerFinished, "r", {}, env));
  }
  // Ready to ready is refused, and the entry count below proves that the attempt left no trace.
  EXPECT_FALSE(machine.transition(S::Ready, T::ProposerFinished, "again", {}, env));
  JsonObject details{{"generation", 3}};
  auto done = machine.transition(S::Completed, T::RunCompleted, "done", details, env);
  ASSERT_TRUE(done);

  const auto& history = machine.history();
  // Two opening moves, 2000 rounds of two moves each and the final one make 2 + 4000 + 1 = 4003.
  ASSERT_EQ(history.size(), 4003u);
  EXPECT_EQ(history.front().from, S::Created);
  // Each entry must start where the one before ended. The assert stops at the first broken link
  // instead of reporting thousands.
  for (std::size_t i = 1; i < history.size(); ++i) ASSERT_EQ(history[i].from, history[i - 1].to);
  // The returned transition equals the entry that was stored, so a caller can use it without
  // looking into the history.
  EXPECT_EQ(history.back(), *done);
  EXPECT_EQ(done->run_id, "run_7");
  EXPECT_EQ(done->at, "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(done->details, details);
  EXPECT_EQ(machine.state(), S::Completed);
}

TEST(RunStateMachineTest, RestoringAnEmptyHistoryChangesNothing) {
  OptimizerStateMachine machine = machine_in(S::Evaluating);
  // An empty list does not mean a reset: the machine keeps its state and its one entry instead of
  // going back to Created.
  machine.restore_history({});
  EXPECT_EQ(machine.state(), S::Evaluating);
  EXPECT_EQ(machine.history().size(), 1u);
}

// A reader that keeps what it saw of the history trusts the revision to mean "only appended to
// since": every way of replacing the history must give another one.
TEST(RunStateMachineTest, TheHistoryRevisionHoldsWhileItGrowsAndChangesWhenItIsReplaced) {
  FakeEnv env;
  OptimizerStateMachine machine("run_r");
  const std::uint64_t first = machine.history_revision();
  ASSERT_TRUE(machine.transition(S::Initializing, T::RunStarted, "start", {}, env));
  ASSERT_TRUE(machine.transition(S::Ready, T::ContainerReady, "ready", {}, env));
  // Two entries were added since, and the revision is unchanged: appending alone must not
  // invalidate what a reader has kept.
  EXPECT_EQ(machine.history_revision(), first);

  OptimizerStateMachine copy = machine;
  // A copy has equal entries but may grow differently from here on, so it needs a revision of its
  // own.
  EXPECT_NE(copy.history_revision(), machine.history_revision());
  ASSERT_TRUE(copy.transition(S::Proposing, T::ProposerStarted, "copy", {}, env));
  // Collects the revisions met so far. A later one has to differ from each of them, not just from
  // the one before, or a reader holding an older value could take a replaced history for its own.
  std::set<std::uint64_t> seen{first, copy.history_revision()};
  auto replaced = [&](const OptimizerStateMachine& m) {
    // insert reports false for a value already present. The call also stores the revision, so it
    // must run once per replacement: a second call without a change in between would return false.
    return seen.insert(m.history_revision()).second;
  };
  machine = copy;  // the same length as a later own transition would give, another last entry
  EXPECT_TRUE(replaced(machine));
  OptimizerStateMachine moved = std::move(copy);
  EXPECT_TRUE(replaced(moved));
  // Reading the source after the move is intended: its entries were taken away, so its revision
  // has to change like that of the target.
  EXPECT_TRUE(replaced(copy));
  machine = std::move(moved);
  EXPECT_TRUE(replaced(machine));
  EXPECT_TRUE(replaced(moved));
  auto history = machine.history();
  // Changes the first of three entries in a local copy. Length and last entry stay the same, so a
  // reader comparing only those would miss the rewrite; the revision is what reveals it.
  history.front().message = "rewritten";
  machine.restore_history(std::move(history));
  EXPECT_TRUE(replaced(machine));
  // Taken after the real restore, so the last check isolates the empty one, which must not force
  // readers to start over.
  const std::uint64_t restored = machine.history_revision();
  machine.restore_history({});  // changes nothing
  EXPECT_EQ(machine.history_revision(), restored);
}

TEST(TransitionJsonTest, WritesSevenSortedKeysAndReadsItBack) {
  // The details are given as b before a to show that nested keys are sorted on writing too.
  OptimizerTransition t{"run_1", S::Proposing, S::Failed, T::FailureRaised, "boom",
                        "2024-01-02T03:04:05Z", JsonObject{{"b", 1}, {"a", Json::array()}}};
  const std::string text = write_canonical(transition_to_json(t));
  EXPECT_EQ(text,
            R"({"at":"2024-01-02T03:04:05Z","details":{"a":[],"b":1},"from":"proposing",)"
            R"("message":"boom","run_id":"run_1","to":"failed","trigger":"failure_raised"})");
  auto back = transition_from_json_text(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, t);

  // The same entry twice does not form a chain, yet it reads back: the JSON functions convert
  // entries and do not check that they follow one another.
  const std::string history = write_canonical(history_to_json({t, t}));
  auto list = history_from_json_text(history);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(*list, (std::vector<OptimizerTransition>{t, t}));
}

TEST(TransitionJsonTest, ReaderRulesAndMessages) {
  // Has the required members but no details, so each case can add its own ending. It is 96
  // characters long, which the columns of the details cases rest on: brace, base and ,"details":
  // reach 108, and null ends at 112.
  const std::string base =
      R"("run_id":"r","from":"created","to":"initializing","trigger":"run_started",)"
      R"("message":"m","at":"x")";
  // Missing details are fine, but an explicit null is refused, so the two are not interchangeable.
  // Reading stops at the first fault: the "Created" case also lacks members, yet only the bad
  // variant is reported. A scalar is placed at its last character and an array just before its
  // bracket, which is why "[1]" gives column 0 and "null" gives 4.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"note":{"deep":[1]}})", ""},
      {"{" + base + R"(,"details":{"k":null}})", ""},
      {R"({"run_id":"r","from":"created","to":"initializing","trigger":"run_started","message":"m"})",
       "json error: missing field `at` at line 1 column 89"},
      {R"({"run_id":"r","from":"Created","to":"initializing"})",
       "json error: unknown variant `Created`, expected one of `created`, `initializing`, "
       "`ready`, `proposing`, `trial_queueing`, `rollout_queueing`, `rollout_running`, "
       "`annotating`, `verifying`, `evaluating`, `waiting_human_input`, `paused`, "
       "`checkpointing`, `restoring`, `completed`, `failed`, `cancelled` at line 1 column 30"},
      {R"({"run_id":"r","trigger":"run_begun"})",
       "json error: unknown variant `run_begun`, expected one of `run_started`, "
       "`container_ready`, `proposer_started`, `proposer_finished`, `rollouts_queued`, "
       "`rollouts_started`, `rollouts_finished`, `annotation_started`, `annotation_finished`, "
       "`verification_started`, `verification_finished`, `evaluation_finished`, "
       "`checkpoint_started`, `checkpoint_finished`, `restore_started`, `restore_finished`, "
       "`pause_requested`, `resume_requested`, `cancel_requested`, `failure_raised`, "
       "`run_completed` at line 1 column 35"},
      {R"({"run_id":"r","run_id":"s"})", "json error: duplicate field `run_id` at line 1 column 22"},
      {"{" + base + R"(,"details":null})",
       "json error: invalid type: null, expected a map at line 1 column 112"},
      {"{" + base + R"(,"details":[]})",
       "json error: invalid type: sequence, expected a map at line 1 column 108"},
      {R"({"run_id":7})", "json error: invalid type: integer `7`, expected a string at line 1 column 11"},
      {"[1]", "json error: invalid type: sequence, expected struct OptimizerTransition at line 1 column 0"},
      {"null", "json error: invalid type: null, expected struct OptimizerTransition at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto got = transition_from_json_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << " -> " << got.error().to_string();
      // The readable cases are built on base, whose target is initializing, so one check fits
      // them.
      EXPECT_EQ(got->to, S::Initializing);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().to_string(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform::state_machine
