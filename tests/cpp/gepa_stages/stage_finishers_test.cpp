/*
 * Drives the stage finishers through their public entry points and checks what they leave behind.
 * A typical test fills an evaluation with made-up scores, installs it as the active one, runs the
 * finalizer, and then reads the candidate record, the logged lifecycle state, the event feed and
 * the cursor. These four are separate stores sharing one run context and one run state per test,
 * so a finisher can get one right and another wrong. Tests that expect a logged decision first log
 * the transitions leading up to it, while budget answers come from plain fields a test can change
 * between two finishes.
 */
#include "tavro_gepa/stages/stage_finishers.hpp"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "../gepa_scoring/scoring_fixtures.hpp"
#include "../workspace/lifecycle_fixtures.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using namespace tavro_gepa::scoring_test;
using fsm::CandidateEntity;

// Services scripted by the test: phase moves persist and report, budget answers are set by the
// test, every call is counted.
struct Script {
  // Train rollouts the finishers are told they may still spend. The fixture's full train is two
  // rows, so 1000 keeps the limit out of play until a test lowers it.
  std::uint64_t capacity = 1000;
  // Empty means that no limit would be broken. The service reads it at call time, so setting it
  // after construction takes effect on the next finish.
  std::optional<BudgetLimitBreach> breach;
  std::vector<std::string> calls;
  StageServices services;

  // The lambdas capture this, so the services work only while this Script stays alive at the same
  // address. Copying the StageServices out is fine, but the copy still reads and writes the
  // original Script.
  Script() {
    services.transition_run = [this](GepaRunContext& context, OptimizerRunState to,
                                     OptimizerTransitionTrigger trigger, std::string_view message,
                                     Json details) -> Result<void> {
      calls.push_back("transition_run:" + std::string(message));
      TAVRO_TRY(context.state_machine.transition(to, trigger, message,
                                                 details.get<JsonObject>()));
      return {};
    };
    // Builds a phase mover for a target phase. The state is persisted before the outcome is made,
    // so a failed write returns as an error and no phase_moved outcome exists for it. The name
    // doubles as the phase in the action, which is what the tests compare against.
    auto mover = [this](GepaCursorPhase phase, std::string name) {
      return [this, phase, name](GepaRunContext& context, GepaRunState& state,
                                 const GepaStepResources& resources,
                                 std::string_view message) -> Result<GepaAdvanceOutcome> {
        calls.push_back(name + ":" + std::string(message));
        TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, phase, "completed",
                                              std::string(message), JsonObject{}));
        return GepaAdvanceOutcome::phase_moved(context.run_id(), name, std::string(message));
      };
    };
    services.move_to_generation_start = mover(GepaCursorPhase::GenerationStart, "generation_start");
    services.move_to_proposer_waiting = mover(GepaCursorPhase::ProposerWaiting, "proposer_waiting");
    // Only the sequence number advances and no snapshot is stored, so tests can't look for stopper
    // data in the workspace.
    services.push_stopper_snapshot = [this](GepaRunState& state, const GepaRunContext&,
                                            StopCheck check) -> Result<void> {
      calls.push_back("stopper:" + check.reason);
      state.stopper_sequence += 1;
      return {};
    };
    services.record_evaluation_checkpoint = [this](GepaRunContext&, GepaRunState& state,
                                                   EvaluationCheckpoint checkpoint) -> Result<void> {
      calls.push_back("checkpoint:" + checkpoint.reason);
      state.checkpoint_sequence += 1;
      return {};
    };
    // Does not depend on capacity or breach: a test that scripts a breach still gets this answer
    // here.
    services.budget_status = [](const GepaRunContext&, std::uint64_t, double) {
      return std::string("within_budget");
    };
    services.remaining_train_rollout_capacity = [this](GepaRunContext&,
                                                       std::uint64_t) -> Result<std::uint64_t> {
      return capacity;
    };
    services.next_rollout_budget_breach =
        [this](GepaRunContext&) -> Result<std::optional<BudgetLimitBreach>> { return breach; };
    // Converts the error into a successful result with a terminal outcome. A test of a failed run
    // therefore checks outcome->terminal, not a missing value. The run's state machine is not
    // moved here.
    services.fail_run = [this](GepaRunContext& context, GepaRunState&, const GepaStepResources&,
                               const OptimizerError& error) -> Result<GepaAdvanceOutcome> {
      calls.push_back("fail_run:" + error.to_string());
      GepaAdvanceOutcome outcome;
      outcome.action = GepaTickAction::terminal(context.run_id(), "failed");
      outcome.message = error.to_string();
      outcome.terminal = true;
      return outcome;
    };
    // Builds an evaluation with row ids but no scores and no candidate_id. TAVRO_TRY leaves the
    // lambda with the error of the first row that has no usable identity, so a partly filled
    // evaluation is never returned.
    services.new_rollout_evaluation =
        [](std::string_view stage, std::uint64_t index, std::span<const Json> rows,
           std::uint64_t generation, std::uint64_t proposal) -> Result<GepaActiveEvaluation> {
      GepaActiveEvaluation e;
      e.stage = std::string(stage);
      e.candidate_index = index;
      e.generation = generation;
      e.proposal_index = proposal;
      for (const Json& r : rows) e.row_ids.push_back(TAVRO_TRY(task_identity(r)));
      return e;
    };
    services.new_active_candidate_evaluation =
        [](std::string_view id, std::uint64_t index, std::span<const Json> rows,
           std::uint64_t generation, std::uint64_t proposal,
           std::optional<std::uint64_t> heldout) -> Result<GepaActiveCandidateEvaluation> {
      GepaActiveCandidateEvaluation m;
      m.candidate_id = std::string(id);
      m.candidate_index = index;
      m.generation = generation;
      m.proposal_index = proposal;
      m.heldout_candidate_index = heldout;
      for (const Json& r : rows) m.row_ids.push_back(TAVRO_TRY(task_identity(r)));
      return m;
    };
    // The group builder is the engine's own, so the grouped tests exercise the real way members
    // are put together into one evaluation.
    services.new_rollout_group_evaluation = engine_stage_services().new_rollout_group_evaluation;
  }
};

// Fills an evaluation (or member) with one scored row per (example, quality) pair.
template <typename E>
void score_rows(E& e, std::string_view candidate_id, std::string_view stage,
                std::vector<std::pair<std::string, double>> rows, std::string split = "train") {
  for (auto& [example, quality] : rows) {
    e.row_ids.push_back(example);
    e.scores.push_back({example, "task_" + example, quality});
    SensorFrame f = frame(example, std::string(stage), {{"quality", quality}}, quality, split);
    f.candidate_id = std::string(candidate_id);
    // The suffix keeps the frame ids of two candidates apart when both are scored on the same
    // example in the same stage.
    f.sensor_frame_id += "_" + std::string(candidate_id);
    e.sensor_frames.push_back(std::move(f));
    // Sum and count grow together, as the mean is taken from them: qualities 0.9 and 0.8 give 1.7
    // over 2 rollouts, a mean of 0.85.
    e.reward_sum += quality;
    e.rollout_count += 1;
  }
}

// Gives each test its own temporary run directory, so the event feed and the transition log hold
// only that run's entries and counts can be compared exactly.
class StageFinishersTest : public ::testing::Test {
 protected:
  // Order matters: the environment and the config must be set before the context is opened, and
  // the run state is restored from that open context. A failed ASSERT here makes GoogleTest skip
  // the test body, so tests may dereference context_ and resources_ without checking.
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    config_ = TavroOptimizerConfig::defaults();
    config_.run.run_id = "run-s";
    config_.run.output_dir = dir_.path() / "runs";
    auto context = open_gepa_run_context(config_, {}, env_);
    ASSERT_TRUE(context) << context.error().to_string();
    context_.emplace(std::move(*context));
    auto state = restore_gepa_run_state(*context_);
    ASSERT_TRUE(state) << state.error().to_string();
    state_ = std::move(*state);
    // The resources need a client, but the rows in these tests are scored by score_rows and not by
    // a rollout through it.
    auto client = ContainerClient::for_url("http://127.0.0.1:1", env_);
    ASSERT_TRUE(client);
    // Two train rows make a full-train evaluation cost two rollouts, the number the budget tests
    // count with. The single heldout row is h.
    resources_.emplace(GepaStepResources{.container_client = std::move(*client),
                                         .prompt_program = {},
                                         .objective_set = objective_set({{"quality"}}),
                                         .train_rows = {row("a"), row("b")},
                                         .minibatch_rows = {row("a"), row("b")},
                                         .reflection_rows = {row("a"), row("b")},
                                         .heldout_rows = {row("h")},
                                         .rollout_task_id = "task"});
  }

  // A seed finished on full train with quality 0.5 and holding reference frames on a and b.
  void add_finished_seed() {
    CandidateRecord seed = trained("seed", {{"a", 0.5}, {"b", 0.5}});
    for (std::string example : {"a", "b"}) {
      seed.sensor_frames.push_back(
          frame(example, std::string(kStageParentMinibatchReference), {{"quality", 0.5}}, 0.5));
    }
    // Covers the frames that trained() made as well as the two reference frames added above, so
    // all of them carry the seed's id.
    for (SensorFrame& f : seed.sensor_frames) {
      f.candidate_id = "seed";
      f.sensor_frame_id += "_seed";
    }
    // Expects an empty candidate list: the seed has to land at index 0 for best_candidate_index to
    // name it, and children follow from index 1. Nothing is logged for the seed, so a test that
    // finishes an evaluation moving its lifecycle must log the earlier states itself.
    state_.candidates.push_back(seed);
    state_.best_candidate_index = 0;
  }
  // A proposed candidate of the seed, logged as being evaluated in `evaluating`.
  std::size_t add_child(const std::string& id, CandidateState evaluating) {
    CandidateRecord c = candidate(id, "reflector:frontier_variation", "registered");
    c.parent_id = "seed";
    state_.candidates.push_back(c);
    move(id, CandidateState::Registered, CandidateTrigger::Registered);
    move(id, evaluating, CandidateTrigger::EvaluationStarted);
    return state_.candidates.size() - 1;
  }
  // A failing ASSERT returns from this helper only: the test is marked as failed but its body goes
  // on.
  void move(const std::string& id, CandidateState to, CandidateTrigger trigger) {
    ASSERT_TRUE(record_candidate_transition(*context_, id, std::nullopt, 0, to, trigger,
                                            Json::object()));
  }
  // Both rows get the same quality, so the mean equals the argument and can be compared directly
  // with the seed's 0.5: 0.9 beats it by 0.4 and 0.1 loses.
  GepaActiveEvaluation minibatch_of(std::size_t index, double quality) {
    GepaActiveEvaluation e;
    e.stage = std::string(kStageCandidateMinibatch);
    e.candidate_id = state_.candidates[index].candidate_id;
    e.candidate_index = index;
    e.generation = 1;
    score_rows(e, *e.candidate_id, kStageCandidateMinibatch, {{"a", quality}, {"b", quality}});
    return e;
  }
  std::size_t count_events(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& r : context_->events.records()) n += r.event_type == type;
    return n;
  }
  // Later matches overwrite earlier ones, so the newest event of the type wins. The fields are
  // copied and stay valid when more events are appended.
  std::optional<Json> last_event(std::string_view type) const {
    std::optional<Json> found;
    for (const auto& r : context_->events.records()) {
      if (r.event_type == type) found = r.fields;
    }
    return found;
  }
  std::string logged_state(const std::string& id) {
    auto s = context_->transition_log.sink().latest_state("candidate", id);
    return s && *s ? **s : std::string("<none>");
  }
  // Replaces whatever evaluation is active, which lets a test finish a second candidate without
  // running the phase the first finish set up. The argument is left untouched and can be finished
  // again.
  Result<GepaAdvanceOutcome> finish(const GepaActiveEvaluation& e) {
    set_active_evaluation(state_, e);
    return finalize_active_rollout_evaluation(*context_, state_, *resources_, script_.services);
  }

  // Members are destroyed in reverse order, so the context with its open workspace goes before the
  // temporary directory. Keep dir_ declared ahead of context_.
  test_support::TempDir dir_;
  FakeEnv env_;
  TavroOptimizerConfig config_;
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
  std::optional<GepaStepResources> resources_;
  Script script_;
};

TEST(EvaluationCoverageTest, CountsFollowTheCoverageRule) {
  struct Case {
    std::uint64_t rows, rollouts, failed, required, pending;
    bool complete;
  };
  // With rows known, required is the row count and pending is what neither scored nor failed: 5 -
  // 3 - 1 = 1. With 4 scored and 2 failed the difference would be -1, so pending stops at 0, yet
  // coverage is still incomplete. With no rows and no failure, required falls back to the 3
  // rollouts; one failure keeps it at 0 and blocks completion.
  for (const Case& c : {Case{5, 3, 1, 5, 1, false}, Case{5, 4, 2, 5, 0, false},
                        Case{0, 3, 0, 3, 0, true}, Case{0, 3, 1, 0, 0, false},
                        Case{0, 0, 0, 0, 0, true}}) {
    CandidateEvaluation e;
    e.row_count = c.rows;
    e.rollout_count = c.rollouts;
    e.failed_attempts.resize(c.failed);
    const EvaluationCoverage got = evaluation_coverage(e);
    EXPECT_EQ(got.required, c.required) << c.rows << "/" << c.rollouts << "/" << c.failed;
    EXPECT_EQ(got.pending, c.pending) << c.rows << "/" << c.rollouts << "/" << c.failed;
    EXPECT_EQ(got.complete, c.complete) << c.rows << "/" << c.rollouts << "/" << c.failed;
  }
  // With no rollouts the mean must be 0.0 and not the result of dividing by zero.
  GepaActiveCandidateEvaluation none;
  EXPECT_EQ(evaluation_from_active_candidate(none).mean_reward, 0.0);
}

TEST(ParentReferenceTest, RewardNeedsAReferenceFrameForEveryRow) {
  const std::vector<Json> rows{row("a"), row("b"), row("c")};
  // Row c has one frame from another stage and one from another split. Neither counts, so c has no
  // reference although frames for it exist.
  std::vector<SensorFrame> frames{
      frame("a", "parent_minibatch_reference", {}, 1.0),
      frame("a", "parent_minibatch_reference", {}, 0.0),  // a second frame of a row is ignored
      frame("b", "parent_minibatch_reference", {}, 0.0),
      frame("c", "candidate_minibatch", {}, 1.0),
      frame("c", "parent_minibatch_reference", {}, 1.0, "heldout")};
  // A row without a reference is a successful result holding an empty optional; it is not an error
  // and does not count as reward 0.
  auto missing = parent_minibatch_reward_for_rows(frames, rows, "train");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Completes the rows: (1.0 + 0.0 + 0.5) / 3 = 0.5. Counting the second frame of a would give 1.5
  // / 4 = 0.375, so the value also proves that the first frame is the one used.
  frames.push_back(frame("c", "parent_minibatch_reference", {}, 0.5));
  auto mean = parent_minibatch_reward_for_rows(frames, rows, "train");
  ASSERT_TRUE(mean);
  EXPECT_DOUBLE_EQ(**mean, 0.5);
  // No rows means nothing is missing, so the answer is 0.0 and not an empty optional.
  EXPECT_EQ(*parent_minibatch_reward_for_rows({}, {}, "train"), 0.0);
  // A row that can't be identified is a real error, unlike a row that merely lacks a frame.
  auto bad = parent_minibatch_reward_for_rows({}, std::vector<Json>{Json::object()}, "train");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("task must include stable task_id"), std::string::npos);
}

TEST_F(StageFinishersTest, DispatcherRefusesWithoutEvaluationAndUnknownStagesAfterBooking) {
  auto none = finalize_active_rollout_evaluation(*context_, state_, *resources_, script_.services);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "optimizer invariant violated: cannot finalize without active evaluation");
  GepaActiveEvaluation e;
  // The leading space is deliberate input: stage names are matched exactly, without trimming, and
  // the error text repeats the name as given.
  e.stage = " heldout";
  score_rows(e, "x", "heldout", {{"a", 1.0}, {"b", 1.0}, {"c", 1.0}, {"d", 1.0}});
  auto bad = finish(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "optimizer invariant violated: unsupported active rollout stage  heldout");
  // The four rollouts are counted and entered in the ledger even though the step returns an error,
  // because booking comes before the choice by stage.
  EXPECT_EQ(state_.rollout_count, 4u);
  EXPECT_EQ(state_.usage_ledger.size(), 4u);
  // The evaluation has no candidate_id, and the event carries that as a JSON null.
  EXPECT_EQ((*last_event("optimizer.evaluation.coverage.updated"))["candidate_id"], nullptr);
}

TEST_F(StageFinishersTest, SeedIsAcceptedAndMadeBestAndTheRunMovesToGenerationStart) {
  state_.candidates.push_back(candidate("seed", "seed", "registered"));
  move("seed", CandidateState::Registered, CandidateTrigger::Registered);
  move("seed", CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted);
  GepaActiveEvaluation e;
  e.stage = std::string(kStageSeedFullTrain);
  e.candidate_id = "seed";
  // The mean is (1.0 + 0.0) / 2 = 0.5, the train_reward expected below.
  score_rows(e, "seed", kStageSeedFullTrain, {{"a", 1.0}, {"b", 0.0}});
  auto outcome = finish(e);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-s", "generation_start"));
  // The record's status and the logged state differ for an accepted seed: the record stays at
  // full_train_evaluated while the transition log ends in accepted.
  EXPECT_EQ(state_.candidates[0].status, "full_train_evaluated");
  EXPECT_EQ(state_.candidates[0].train_reward, 0.5);
  EXPECT_EQ(state_.best_candidate_index, 0u);
  EXPECT_FALSE(state_.active_evaluation);
  EXPECT_EQ(logged_state("seed"), "accepted");
  ASSERT_TRUE(last_event("candidate.evaluated"));
  EXPECT_EQ(*last_event("candidate.evaluated"),
            (Json{{"candidate_id", "seed"}, {"train_reward", 0.5}}));
  const std::optional<Json> frontier = last_event("frontier.updated");
  ASSERT_TRUE(frontier);
  EXPECT_EQ((*frontier)["reason"], "seed_full_train");
  // No candidate had been scored before the seed, so the frontier grows from empty.
  EXPECT_EQ((*frontier)["previous_frontier_size"], 0);
  EXPECT_EQ(state_.cursor.phase, GepaCursorPhase::GenerationStart);
}

TEST_F(StageFinishersTest, SeedWhoseRolloutsAllFailedEndsTheRunFailed) {
  state_.candidates.push_back(candidate("seed", "seed", "registered"));
  GepaActiveEvaluation e;
  e.stage = std::string(kStageSeedFullTrain);
  e.candidate_id = "seed";
  // Row ids and failures are set by hand without any score. The message takes required=2 from the
  // two rows and failed=2 from the two attempts.
  e.row_ids = {"a", "b"};
  e.failed_attempts.resize(2);
  auto outcome = finish(e);
  // The finish itself succeeds, since the failure travels through fail_run as a terminal outcome.
  // The seed must keep its status and get no evaluated event.
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->terminal);
  EXPECT_EQ(outcome->message,
            "optimizer run failed: seed candidate seed has no scored full-train rollout: "
            "failed=2 required=2");
  EXPECT_EQ(state_.candidates[0].status, "registered");
  EXPECT_EQ(count_events("candidate.evaluated"), 0u);
}

TEST_F(StageFinishersTest, BetterMinibatchGoesToFullTrainAndWorseIsRejected) {
  add_finished_seed();
  const std::size_t better = add_child("better", CandidateState::MinibatchEvaluating);
  const std::size_t worse = add_child("worse", CandidateState::MinibatchEvaluating);
  // Ends at 4 after both finishes. Only the rejection closes its proposal and moves the cursor, as
  // the accepted candidate still has its full train ahead.
  state_.cursor.proposal_index = 3;

  auto accepted = finish(minibatch_of(better, 0.9));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->action, GepaTickAction::phase_moved("run-s", "candidate_full_train"));
  EXPECT_EQ(logged_state("better"), "accepted_minibatch");
  auto next = active_evaluation_of(state_);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->stage, "candidate_full_train");
  EXPECT_EQ((*next)->row_ids, (std::vector<std::string>{"a", "b"}));
  // The minibatch decision and the parent's 0.5 travel with the new evaluation.
  ASSERT_TRUE((*next)->decision);
  EXPECT_TRUE((*next)->decision->accepted_minibatch);
  EXPECT_EQ((*next)->parent_minibatch_reward, 0.5);
  const std::optional<Json> evaluated = last_event("candidate.minibatch_evaluated");
  ASSERT_TRUE(evaluated);
  EXPECT_DOUBLE_EQ((*evaluated)["minibatch_delta"].get<double>(), 0.4);

  // finish() replaces the full-train evaluation that was just installed, so the second candidate
  // is judged on its own minibatch.
  auto rejected = finish(minibatch_of(worse, 0.1));
  ASSERT_TRUE(rejected) << rejected.error().to_string();
  EXPECT_EQ(rejected->action, GepaTickAction::phase_moved("run-s", "proposer_waiting"));
  EXPECT_EQ(state_.candidates[worse].status, "rejected_minibatch");
  EXPECT_EQ(logged_state("worse"), "rejected_minibatch");
  EXPECT_EQ((*last_event("candidate.rejected"))["reason"], "primary_not_improved");
  EXPECT_EQ(state_.cursor.proposal_index, 4u);
  EXPECT_FALSE(state_.active_evaluation);
}

TEST_F(StageFinishersTest, BothBudgetDeferralsEmitOneEventWithOneReason) {
  add_finished_seed();
  // With three queued proposals a deferral moves the cursor from 0 straight to 3, the end of the
  // queue, whereas a rejection advances it by one.
  state_.proposal_queue.resize(3);
  for (bool by_breach : {false, true}) {
    const std::string id = by_breach ? "by_breach" : "by_capacity";
    const std::size_t index = add_child(id, CandidateState::MinibatchEvaluating);
    // Capacity 1 can't pay for two rows, so the first pass defers on capacity. Capacity 2 is just
    // enough, so in the second pass only the scripted breach can cause the deferral.
    script_.capacity = by_breach ? 2 : 1;  // two train rows
    if (by_breach) script_.breach = BudgetLimitBreach{"max_cost_usd", "0.2", "0.1"};
    state_.cursor.proposal_index = 0;
    auto outcome = finish(minibatch_of(index, 0.9));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->message, "candidate deferred before full-train");
    EXPECT_EQ(state_.candidates[index].status, "deferred_budget");
    EXPECT_EQ(logged_state(id), "deferred_budget");
    const std::optional<Json> deferred = last_event("candidate.deferred");
    ASSERT_TRUE(deferred) << id;
    EXPECT_EQ((*deferred)["candidate_id"], id);
    EXPECT_EQ((*deferred)["reason"], "insufficient budget for full-train evaluation");
    EXPECT_EQ(state_.cursor.proposal_index, 3u);
  }
  EXPECT_EQ(count_events("candidate.deferred"), 2u);
  // The last candidate is the one deferred by the breach. The whole map is compared, so its
  // metadata must hold the three breach fields and nothing else.
  EXPECT_EQ(state_.candidates.back().acceptance_metadata,
            (JsonObject{{"limit", "max_cost_usd"}, {"requested", "0.2"}, {"available", "0.1"}}));
}

TEST_F(StageFinishersTest, GroupedMinibatchDefersTheMemberTheBudgetCannotPayFor) {
  add_finished_seed();
  GepaActiveEvaluation group;
  group.stage = std::string(kStageCandidateMinibatch);
  group.generation = 1;
  for (std::string id : {"first", "second"}) {
    GepaActiveCandidateEvaluation m;
    m.candidate_id = id;
    m.candidate_index = add_child(id, CandidateState::MinibatchEvaluating);
    m.generation = 1;
    // Both members beat the seed's 0.5 by the same margin, which leaves the budget as the only
    // thing that can separate them.
    score_rows(m, id, kStageCandidateMinibatch, {{"a", 0.9}, {"b", 0.9}});
    group.candidate_evaluations.push_back(m);
  }
  // The first member reserves 2 of the 3 rollouts and leaves 1, less than the 2 the second one
  // needs. Checking each member against the full 3 would wrongly let both through.
  script_.capacity = 3;  // one full-train evaluation of two rows
  auto outcome = finish(group);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "candidate minibatch group accepted");
  EXPECT_EQ(logged_state("first"), "accepted_minibatch");
  EXPECT_EQ(logged_state("second"), "deferred_budget");
  auto next = active_evaluation_of(state_);
  ASSERT_TRUE(next && *next);
  // A group reduced to one member keeps its group form: the candidate is still found in
  // candidate_evaluations.
  ASSERT_EQ((*next)->candidate_evaluations.size(), 1u);
  EXPECT_EQ((*next)->candidate_evaluations[0].candidate_id, "first");
  // Coverage is reported per member, not once for the group.
  EXPECT_EQ(count_events("optimizer.evaluation.coverage.updated"), 2u);
}

TEST_F(StageFinishersTest, BetterFullTrainIsAcceptedAndBecomesBest) {
  add_finished_seed();
  const std::size_t index = add_child("better", CandidateState::FullTrainEvaluating);
  GepaActiveEvaluation e;
  e.stage = std::string(kStageCandidateFullTrain);
  e.candidate_id = "better";
  e.candidate_index = index;
  e.generation = 1;
  // The mean is (0.9 + 0.8) / 2 = 0.85 against the seed's 0.5, so the best index moves to this
  // candidate.
  score_rows(e, "better", kStageCandidateFullTrain, {{"a", 0.9}, {"b", 0.8}});
  auto outcome = finish(e);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "candidate full-train evaluation finished");
  EXPECT_EQ(state_.best_candidate_index, index);
  EXPECT_EQ(state_.candidates[index].status, "accepted");
  EXPECT_EQ(logged_state("better"), "accepted");
  const std::optional<Json> accepted = last_event("candidate.accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["accepted_full_train"], true);
  EXPECT_EQ((*accepted)["best_train_reward"], 0.5);  // fresh decision: the seed's reward
  EXPECT_EQ((*last_event("frontier.updated"))["reason"], "candidate_accepted");
}

TEST_F(StageFinishersTest, BothDecisionsKeepTheGenerationTheCandidateWasProposedIn) {
  // The no-improvement stop counts a scored candidate by this generation; a decision that
  // dropped it would leave every proposed candidate out of the count.
  add_finished_seed();
  const std::size_t index = add_child("better", CandidateState::MinibatchEvaluating);
  // Stands for the metadata written when the candidate was proposed. The decisions have to add
  // their own keys without losing generation.
  state_.candidates.mutable_at(index).acceptance_metadata = {{"generation", 3},
                                                             {"proposal", "scripted"}};
  ASSERT_TRUE(finish(minibatch_of(index, 0.9)));
  // This refers into the live state, so it is read before the second finish can change the
  // metadata.
  const auto& after_minibatch = state_.candidates[index].acceptance_metadata;
  EXPECT_EQ(after_minibatch.at("generation"), 3);
  // Shows that the decision did write to the map; without this check, generation could survive
  // simply because nothing was stored.
  EXPECT_TRUE(after_minibatch.contains("acceptance_criterion"));
  // The minibatch finish leaves the log at accepted_minibatch. The start of full train is logged
  // by hand, since the next finish continues from the evaluating state.
  move("better", CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted);
  GepaActiveEvaluation full_train;
  full_train.stage = std::string(kStageCandidateFullTrain);
  full_train.candidate_id = "better";
  full_train.candidate_index = index;
  full_train.generation = 3;
  score_rows(full_train, "better", kStageCandidateFullTrain, {{"a", 0.9}, {"b", 0.8}});
  auto finished = finish(full_train);
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(state_.candidates[index].status, "accepted");
  EXPECT_EQ(state_.candidates[index].acceptance_metadata.at("generation"), 3);
}

TEST_F(StageFinishersTest, HeldoutCompletesAndAFailedRowBlocksIt) {
  add_finished_seed();
  // Walks the seed through each state up to heldout, because add_finished_seed logs none of them.
  move("seed", CandidateState::Registered, CandidateTrigger::Registered);
  move("seed", CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted);
  move("seed", CandidateState::FullTrainEvaluated, CandidateTrigger::EvaluationFinished);
  move("seed", CandidateState::Accepted, CandidateTrigger::FullTrainAccepted);
  move("seed", CandidateState::HeldoutEvaluating, CandidateTrigger::HeldoutStarted);
  GepaActiveEvaluation e;
  e.stage = std::string(kStageHeldout);
  e.candidate_id = "seed";
  e.candidate_index = 0;
  score_rows(e, "seed", kStageHeldout, {{"h", 0.7}}, "heldout");
  // The copy has rows h and i, with h scored and i failed. Missing is then 2 - 1 - 1 = 0, and the
  // finish is still refused: a failed row is accounted for but not covered.
  GepaActiveEvaluation blocked = e;
  blocked.row_ids.push_back("i");
  blocked.failed_attempts.resize(1);

  auto refused = finish(blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "optimizer run failed: heldout coverage incomplete for candidate seed: scored=1 "
            "failed=1 required=2");
  EXPECT_EQ((*last_event("heldout.blocked"))["missing"], 0);
  EXPECT_FALSE(state_.candidates[0].heldout_reward);

  // The refusal must not have moved the candidate's lifecycle, or completing the same candidate
  // here would not work. The heldout index then goes from 0 to 1.
  auto outcome = finish(e);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "heldout candidate evaluation completed");
  EXPECT_EQ(state_.candidates[0].heldout_reward, 0.7);
  EXPECT_EQ(state_.heldout_candidate_index, 1u);
  EXPECT_EQ(logged_state("seed"), "heldout_scored");
  EXPECT_EQ(count_events("heldout.completed"), 1u);
}

TEST_F(StageFinishersTest, FinishRunAgainAfterAFailedStepWritesItsEventsOnce) {
  add_finished_seed();
  const std::size_t index = add_child("worse", CandidateState::MinibatchEvaluating);
  // Only the in-memory state is put back later. The event feed and the transition log keep what
  // the failed attempt wrote, as they would after a restart.
  const GepaRunState before = state_;
  // The phase move fails after every event and log entry of the rejection was written.
  StageServices failing = script_.services;
  failing.move_to_proposer_waiting = [](GepaRunContext&, GepaRunState&, const GepaStepResources&,
                                        std::string_view) -> Result<GepaAdvanceOutcome> {
    return std::unexpected(OptimizerError::Invariant{"disk full"});
  };
  set_active_evaluation(state_, minibatch_of(index, 0.1));
  ASSERT_FALSE(finalize_active_rollout_evaluation(*context_, state_, *resources_, failing));
  // Taken after the failed attempt, so this count already includes the events of the rejection.
  const std::size_t events = context_->events.records().size();

  state_ = before;  // the next step restores the last stored cursor
  auto outcome = finish(minibatch_of(index, 0.1));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // Finishing again must recognise the events already in the feed. The cursor still ends at 1,
  // because the restored state had not been advanced.
  EXPECT_EQ(context_->events.records().size(), events);
  EXPECT_EQ(count_events("candidate.rejected"), 1u);
  EXPECT_EQ(logged_state("worse"), "rejected_minibatch");
  EXPECT_EQ(state_.cursor.proposal_index, 1u);
}

TEST_F(StageFinishersTest, ParentReferenceIsBookedOnce) {
  add_finished_seed();
  GepaActiveEvaluation e;
  e.stage = std::string(kStageParentMinibatchReference);
  e.candidate_id = "seed";
  e.candidate_index = 0;
  e.generation = 2;
  score_rows(e, "seed", kStageParentMinibatchReference, {{"a", 1.0}});
  auto first = finish(e);
  ASSERT_TRUE(first) << first.error().to_string();
  // Both numbers are taken after the first finish; the second one must change neither, although it
  // returns the same message.
  const std::uint64_t rollouts = state_.rollout_count;
  const std::size_t frames = state_.candidates[0].sensor_frames.size();
  auto again = finish(e);  // the evaluation stays installed until the next one replaces it
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->message, "parent minibatch reference evaluated");
  EXPECT_EQ(state_.rollout_count, rollouts);
  EXPECT_EQ(state_.candidates[0].sensor_frames.size(), frames);
  EXPECT_EQ(count_events("parent_minibatch_reference.completed"), 1u);
}

TEST_F(StageFinishersTest, ParentReferenceWhoseStepWasNotStoredIsFinishedAgainWithoutNewEvents) {
  add_finished_seed();
  // Removes the reference frames that the fixture gave the seed. With them in place, the check at
  // the end could pass without this evaluation having stored anything.
  std::erase_if(state_.candidates.mutable_at(0).sensor_frames, [](const SensorFrame& f) {
    return f.evaluation_stage == kStageParentMinibatchReference;
  });
  GepaActiveEvaluation e;
  e.stage = std::string(kStageParentMinibatchReference);
  e.candidate_id = "seed";
  e.candidate_index = 0;
  e.generation = 2;
  score_rows(e, "seed", kStageParentMinibatchReference, {{"a", 1.0}, {"b", 0.5}});
  const GepaRunState before = state_;
  ASSERT_TRUE(finish(e));
  const std::uint64_t rollouts = state_.rollout_count;
  const std::size_t frames = state_.candidates[0].sensor_frames.size();
  const std::size_t events = context_->events.records().size();

  // Killed before the step's commit: its events are in the feed, the stored cursor is older.
  state_ = before;
  auto again = finish(e);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->message, "parent minibatch reference evaluated");
  // The state was rolled back, so frames and rollouts must be booked again to reach the same
  // totals, while the events survived in the feed and must not be written twice. In the test
  // above, the state was kept and nothing may be added.
  EXPECT_EQ(state_.candidates[0].sensor_frames.size(), frames);
  EXPECT_EQ(state_.rollout_count, rollouts);
  EXPECT_EQ(context_->events.records().size(), events);
  // The next proposal finds the parent's reward instead of evaluating the parent once more.
  EXPECT_TRUE(parent_reference_already_stored(*context_, state_, e));
}

// A finisher's snapshot puts the candidate's stored text together from its cursor item: every row
// it writes is the row the candidate's own value writes, for a seed without a parent, members
// that spell the keys the item puts in or hold a control character, a reward that is not finite
// and a candidate without frames.
TEST_F(StageFinishersTest, ASnapshotFromTheCursorItemStoresWhatTheCandidatesValueStores) {
  add_finished_seed();
  CandidateRecord spelled = candidate("spelled", "reflector:frontier_variation", "accepted");
  spelled.parent_id = "seed";
  // The note holds the text of a key inside a string value, with quotes and a control character
  // that JSON must escape. The next entries use the same words as real keys, so placing text by a
  // plain search for a key name would hit the wrong spot.
  spelled.acceptance_metadata = {{"note", "\"sensor_frames\":[]\x01"},
                                 {"sensor_frames", Json::array()},
                                 {"seed_counts", Json{{"train", 9}}}};
  spelled.acceptance_score = Json{{"seed_rewards", Json::array()}};
  // JSON has no number for NaN, so both ways of writing must turn it into the same stored value.
  spelled.minibatch_reward = std::numeric_limits<double>::quiet_NaN();
  GepaActiveEvaluation scored;
  score_rows(scored, "spelled", kStageCandidateMinibatch, {{"a", 0.25}, {"b", 0.75}});
  spelled.sensor_frames = scored.sensor_frames;
  spelled.minibatch_scores = scored.scores;
  CandidateRecord bare = candidate("bare", "reflector:frontier_variation", "registered");
  bare.parent_id = "spelled";
  state_.candidates.push_back(spelled);
  state_.candidates.push_back(bare);

  // The copied config keeps the run id and changes only the output directory, so rows that carry
  // the run id can still match between the two workspaces.
  TavroOptimizerConfig other_config = config_;
  other_config.run.output_dir = dir_.path() / "other";
  auto other = open_gepa_run_context(other_config, {}, env_);
  ASSERT_TRUE(other) << other.error().to_string();
  namespace wt = workspace::testing;
  // The tables the snapshots write; the others hold each run's own directory.
  const auto opened = wt::dump_without_updated_at(other->workspace.connection());
  // Each candidate is written twice: from its cursor item into the first workspace and from its
  // value into the second. The two dumps are then compared.
  for (std::size_t i = 0; i < state_.candidates.size(); ++i) {
    SCOPED_TRACE(i);
    auto given = persist_candidate_snapshot_at(*context_, state_, i);
    ASSERT_TRUE(given) << given.error().to_string();
    auto written =
        persist_candidate_snapshot(other->workspace, other->run_id(), state_.candidates[i]);
    ASSERT_TRUE(written) << written.error().to_string();
  }
  const auto given = wt::dump_without_updated_at(context_->workspace.connection());
  const auto written = wt::dump_without_updated_at(other->workspace.connection());
  std::size_t compared = 0;
  for (const auto& [table, table_rows] : written) {
    // Tables unchanged since the second run was opened were not written by the snapshots and are
    // left out.
    if (table_rows == opened.at(table)) continue;
    EXPECT_EQ(given.at(table), table_rows) << table;
    compared += 1;
  }
  // Guards against an empty pass: if the snapshots wrote nothing, the loop would skip every table
  // and the test would succeed without comparing.
  EXPECT_GE(compared, 5u);
  EXPECT_EQ(wt::column(context_->workspace.connection(), "SELECT COUNT(*) FROM candidates"),
            std::vector<std::string>{"3"});
  // Four frames for the seed (two from full train, two references), two for spelled and none for
  // bare.
  EXPECT_EQ(wt::column(context_->workspace.connection(), "SELECT COUNT(*) FROM sensor_frames"),
            std::vector<std::string>{"6"});
}

// A grouped finish gives each candidate the frames its member was scored with (they move, no
// copy is kept): the candidates hold them after their earlier frames, in order, one usage entry
// each, and the workspace stores them, so a restore reads back the frames the state holds.
struct GroupedFinishCase {
  std::string_view stage;
  CandidateState evaluating;
  // Stamped on the frames, and also picks the rows: heldout scores only h, train scores a and b.
  std::string split;
};

class GroupedFinishTest : public StageFinishersTest,
                          public ::testing::WithParamInterface<GroupedFinishCase> {
 protected:
  // Moves a candidate along the logged states that lead to `to`.
  void log_up_to(const std::string& id, CandidateState to) {
    move(id, CandidateState::Registered, CandidateTrigger::Registered);
    if (to != CandidateState::HeldoutEvaluating) {
      move(id, to, CandidateTrigger::EvaluationStarted);
      return;
    }
    move(id, CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted);
    move(id, CandidateState::FullTrainEvaluated, CandidateTrigger::EvaluationFinished);
    move(id, CandidateState::Accepted, CandidateTrigger::FullTrainAccepted);
    move(id, CandidateState::HeldoutEvaluating, CandidateTrigger::HeldoutStarted);
  }
};

TEST_P(GroupedFinishTest, EachCandidateHoldsAndStoresItsMembersFrames) {
  const GroupedFinishCase& c = GetParam();
  add_finished_seed();
  for (std::string id : {"first", "second"}) {
    CandidateRecord child = candidate(id, "reflector:frontier_variation", "registered");
    child.parent_id = "seed";
    state_.candidates.push_back(child);
    log_up_to(id, c.evaluating);
  }
  std::vector<GepaActiveCandidateEvaluation> members;
  // The seed holds index 0, so first and second are at 1 and 2.
  for (std::size_t index : {1u, 2u}) {
    GepaActiveCandidateEvaluation m;
    m.candidate_id = state_.candidates[index].candidate_id;
    m.candidate_index = index;
    m.generation = 1;
    m.heldout_candidate_index = index;
    // One value lies below the seed's 0.5 and the other above it, so the full-train case covers a
    // losing and a winning candidate. Both must keep their frames.
    const double quality = index == 1 ? 0.4 : 0.9;
    const std::vector<std::pair<std::string, double>> rows =
        c.split == "heldout"
            ? std::vector<std::pair<std::string, double>>{{"h", quality}}
            : std::vector<std::pair<std::string, double>>{{"a", quality}, {"b", quality}};
    score_rows(m, m.candidate_id, c.stage, rows, c.split);
    members.push_back(std::move(m));
  }
  // Built before the finish, while the candidates still hold only their earlier frames; afterwards
  // the two parts could no longer be told apart.
  std::vector<std::vector<SensorFrame>> expected;
  for (const GepaActiveCandidateEvaluation& m : members) {
    std::vector<SensorFrame> frames = state_.candidates[m.candidate_index].sensor_frames;
    frames.insert(frames.end(), m.sensor_frames.begin(), m.sensor_frames.end());
    expected.push_back(std::move(frames));
  }
  const std::size_t ledger = state_.usage_ledger.size();

  auto outcome = finish(script_.services.new_rollout_group_evaluation(c.stage, members, 1));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  for (std::size_t i = 0; i < members.size(); ++i)
    EXPECT_EQ(record::write(state_.candidates[i + 1].sensor_frames), record::write(expected[i]))
        << c.stage << " member " << i;
  // Two members times their rows: 2 new entries for heldout with one row, 4 for full train with
  // two.
  EXPECT_EQ(state_.usage_ledger.size(), ledger + 2 * members.front().row_ids.size());

  // Reads from the workspace instead of state_, so frames that were moved into the state but never
  // stored would fail here.
  auto restored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(restored) << restored.error().to_string();
  ASSERT_EQ(restored->candidates.size(), state_.candidates.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    EXPECT_EQ(record::write(restored->candidates[i + 1].sensor_frames),
              record::write(expected[i]))
        << c.stage << " member " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Stages, GroupedFinishTest,
    ::testing::Values(
        GroupedFinishCase{kStageHeldout, CandidateState::HeldoutEvaluating, "heldout"},
        GroupedFinishCase{kStageCandidateFullTrain, CandidateState::FullTrainEvaluating, "train"}),
    [](const ::testing::TestParamInfo<GroupedFinishCase>& info) {
      // GoogleTest needs a distinct name for each parameter, which holds as long as no stage is
      // listed twice.
      return std::string(info.param.stage);
    });

}  // namespace
}  // namespace tavro_gepa
