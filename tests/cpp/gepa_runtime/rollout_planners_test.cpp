/*
 * Runs plan_next_rollout_batch against a workspace opened in a temporary directory, with the
 * planner's neighbours replaced by callbacks that log their arguments. The fixture opens a run
 * context, restores its state and registers three candidates. A test then puts an active
 * evaluation into the state, plans, and checks the outcome, the callback log, the state's cursor
 * and the stored job. A test that reopens the fixture must do so before it builds the evaluation,
 * because the row ids follow the train rows and reopening replaces the state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/runtime/rollout_planning.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::FakeEnv;

constexpr std::string_view kFullTrain = "candidate_full_train";

// Must yield the same "t0", "t1", ... ids as the fixture's ids(), since evaluations name their
// rows by those strings.
std::vector<Json> rows(int count) {
  std::vector<Json> out;
  for (int i = 0; i < count; ++i) out.push_back(Json{{"task_id", "t" + std::to_string(i)}});
  return out;
}

// Records what the planner asked of its neighbours.
struct FakeServices {
  // One entry per logged call, in call order, so comparing the whole vector checks sequence as
  // well as arguments.
  std::vector<std::string> calls;
  // Filled by announcements alone, so its indexes do not line up with those of calls.
  std::vector<Json> details;

  // The callbacks capture this, so the object has to outlive the services it returns.
  RolloutPlanningServices services() {
    RolloutPlanningServices s;
    s.transition_to_rollout_running = [this](GepaRunContext&, std::string_view message,
                                             Json detail) -> Result<void> {
      calls.push_back("announce:" + std::string(message));
      details.push_back(std::move(detail));
      return {};
    };
    s.move_candidate_to_evaluating = [this](GepaRunContext&, std::string_view id,
                                            const std::optional<std::string>&, std::uint64_t,
                                            std::string_view target, Json) -> Result<void> {
      calls.push_back("move:" + std::string(id) + ":" + std::string(target));
      return {};
    };
    // The "finalized" and "deferred" wait messages let a test tell from the outcome which way the
    // planner went.
    s.finalize_active_rollout_evaluation = [this](GepaRunContext&, GepaRunState&,
                                                  const GepaStepResources&)
        -> Result<GepaAdvanceOutcome> {
      calls.push_back("finalize");
      return GepaAdvanceOutcome::wait("finalized");
    };
    s.defer_active_rollout_evaluation_for_budget =
        [this](GepaRunContext&, GepaRunState&, const GepaStepResources&, std::uint64_t requested,
               std::uint64_t available) -> Result<GepaAdvanceOutcome> {
      calls.push_back("defer:" + std::to_string(requested) + ":" + std::to_string(available));
      return GepaAdvanceOutcome::wait("deferred");
    };
    // Not logged, and far above the row counts used here, so it does not limit these plans.
    s.heldout_capacity = [](platform::workspace::WorkspaceStore&, const GepaRunContext&,
                            std::span<const CandidateRecord>) -> Result<std::uint64_t> {
      return 1000;
    };
    // Depends on the chunk's size alone: t0..t3 and t4..t7 both give "gepa_chunk_4", so a
    // difference between their job ids has to come from elsewhere.
    s.async_rollout_chunk_id = [](const GepaActiveEvaluation&,
                                  std::span<const Json> chunk) -> Result<std::string> {
      return "gepa_chunk_" + std::to_string(chunk.size());
    };
    return s;
  }
};

class RolloutPlannersTest : public ::testing::Test {
 protected:
  void SetUp() override { open(10, std::nullopt); }

  // SetUp has already run this once when a test calls it again with other limits. It returns void
  // because ASSERT_TRUE can be used only in functions that do.
  void open(int train_rows, std::optional<std::uint64_t> max_train) {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    config_ = platform::TavroOptimizerConfig::defaults();
    config_.run.run_id = "run-plan";
    config_.run.output_dir = dir_.path() / "runs";
    // Ten rows split into chunks of 4, 4 and 2; the counts expected by the tests rest on this
    // size.
    config_.gepa.rollout_chunk_size = 4;
    config_.gepa.max_train_rollouts = max_train;
    train_rows_ = rows(train_rows);
    // Drops the previous context first, so that two are never open on the same run and directory
    // at once.
    context_.reset();
    auto context = open_gepa_run_context(config_, {}, env_);
    ASSERT_TRUE(context) << context.error().to_string();
    context_.emplace(std::move(*context));
    auto state = restore_gepa_run_state(*context_);
    ASSERT_TRUE(state) << state.error().to_string();
    state_ = std::move(*state);
    // Registration order fixes the candidate indexes: 0 is the "a" id, 2 the "c" id. The ids
    // differ from position 5 on, right after "gepa_", which the group test relies on.
    for (const char* id : {"gepa_aaaaaaaaaaaa", "gepa_bbbbbbbbbbbb", "gepa_cccccccccccc"}) {
      CandidateRecord record;
      record.candidate_id = id;
      record.payload.fields = {{"system", id}};
      record.source = "seed";
      record.status = "registered";
      state_.candidates.push_back(record);
    }
  }

  // Built anew for each plan, so it carries the train rows of the latest open(). The client merely
  // fills its field; the fixture starts no container.
  GepaStepResources resources() {
    auto client = platform::ContainerClient::for_url("http://127.0.0.1:1", env_);
    EXPECT_TRUE(client);
    return GepaStepResources{.container_client = std::move(*client),
                             .prompt_program = {},
                             .objective_set = {},
                             .train_rows = train_rows_,
                             .minibatch_rows = {},
                             .reflection_rows = {},
                             .heldout_rows = {},
                             .rollout_task_id = "task-1"};
  }

  std::vector<std::string> ids(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("t" + std::to_string(i));
    return out;
  }

  // Installs a fresh evaluation of candidate 0 over all train rows, the first `scored` of them
  // already done: single(1, 4) on ten rows leaves t4 to t9. Job ids recorded in the previous
  // evaluation are lost, while the cursor stays as it was.
  void single(std::uint64_t generation = 1, int scored = 0) {
    GepaActiveEvaluation evaluation;
    evaluation.stage = kFullTrain;
    evaluation.candidate_index = 0;
    evaluation.generation = generation;
    evaluation.row_ids = ids(static_cast<int>(train_rows_.size()));
    for (int i = 0; i < scored; ++i)
      evaluation.scores.push_back({"t" + std::to_string(i), "t" + std::to_string(i), 1.0});
    state_.active_evaluation = evaluation;
  }

  // Returns a copy, which later plans do not change. An evaluation must be set.
  GepaActiveEvaluation active() const {
    return *state_.active_evaluation;
  }

  // The planner updates state_ and context_ in place; the resources and services are temporaries
  // that live until the call returns.
  Result<GepaAdvanceOutcome> plan() {
    return plan_next_rollout_batch(*context_, state_, resources(), fake_.services(), env_);
  }

  // The run id has to match the one open() configures.
  Result<OptimizerJob> stored_job(const std::string& job_id) {
    return context_->workspace.optimizer_job("run-plan", job_id);
  }

  // Declared first and so destroyed last, after the context that works inside the directory.
  platform::test_support::TempDir dir_;
  FakeEnv env_;
  platform::TavroOptimizerConfig config_;
  std::vector<Json> train_rows_;
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
  FakeServices fake_;
};

TEST_F(RolloutPlannersTest, PlansOneChunkAndRecordsThePendingJob) {
  single();
  auto outcome = plan();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "planned rollout batch job");
  EXPECT_EQ(outcome->action.kind, GepaTickAction::Kind::RuntimeJobPlanned);
  const std::string job_id = outcome->action.job_id;
  const auto evaluation = active();
  EXPECT_EQ(evaluation.planned_job_id, job_id);
  EXPECT_EQ(evaluation.candidate_id, "gepa_aaaaaaaaaaaa");
  // Both ids are dereferenced below, so the test has to stop here if either is missing.
  ASSERT_TRUE(evaluation.effect_id && evaluation.reservation_id);
  EXPECT_EQ(job_id, "effect:" + *evaluation.effect_id);
  EXPECT_EQ(state_.cursor.pending_job_id, job_id);
  EXPECT_EQ(state_.cursor.pending_effect_id, evaluation.effect_id);
  EXPECT_EQ(state_.cursor.pending_reservation_ids, std::vector{*evaluation.reservation_id});
  EXPECT_EQ(state_.checkpoint_sequence, 1u);
  // The exact match also shows that a single evaluation moves no candidate, unlike the first chunk
  // of a group.
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"announce:Candidate full-train rollouts started"});
  // row_count is the whole evaluation's 10 rows, not the 4 of this chunk.
  EXPECT_EQ(fake_.details[0], (Json{{"candidate_id", "gepa_aaaaaaaaaaaa"}, {"generation", 1},
                                    {"stage", kFullTrain}, {"row_count", 10}}));

  auto job = stored_job(job_id);
  ASSERT_TRUE(job) << job.error().to_string();
  const Json& rollouts = job->payload.at("rollouts");
  ASSERT_EQ(rollouts.size(), 4u);
  EXPECT_EQ(rollouts[3].at("example_id"), "t3");
  EXPECT_EQ(job->payload.at("dispatch_kind"), "rollout_batch");

  // Planned again (a step that failed before persisting): the same job.
  auto again = plan();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->action.job_id, job_id);
  // A later chunk announces nothing.
  single(1, 4);
  // The log still holds the first chunk's announcement.
  fake_.calls.clear();
  auto next = plan();
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_NE(next->action.job_id, job_id);
}

// Rows, candidate and scores are equal in both plans and the generation alone differs, so it must
// reach the job id. Otherwise the second evaluation could not be told from the first.
TEST_F(RolloutPlannersTest, ALaterEvaluationOfTheSameRowsIsANewJob) {
  single(1);
  auto first = plan();
  ASSERT_TRUE(first);
  single(2);
  auto second = plan();
  ASSERT_TRUE(second);
  EXPECT_NE(first->action.job_id, second->action.job_id);
}

TEST_F(RolloutPlannersTest, DefersWhenTheCapacityCannotHoldTheChunk) {
  // A cap of 3 rollouts against a chunk of 4.
  open(10, 3);
  single();
  auto outcome = plan();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "deferred");
  // Requested 4, available 3: the planner defers the chunk whole and does not shrink it to the 3
  // that would fit.
  EXPECT_EQ(fake_.calls.back(), "defer:4:3");
  EXPECT_FALSE(state_.cursor.pending_job_id);
}

TEST_F(RolloutPlannersTest, FinalizesWhenEveryRowIsDoneEvenWithoutCapacity) {
  // With a cap of 0, a capacity check made before the test for remaining rows would defer here
  // instead of finalizing.
  open(3, 0);
  single(1, 3);
  auto outcome = plan();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"finalize"});
}

TEST_F(RolloutPlannersTest, GroupTakesEachMembersNextRowsUpToOneChunk) {
  open(5, std::nullopt);
  GepaActiveEvaluation group;
  group.stage = kFullTrain;
  group.generation = 2;
  const int scored[] = {2, 0, 3};  // unscored: A 3, B 5, C 2
  // The index serves as position in the candidate registry and in the scored table alike.
  for (std::uint64_t index = 0; index < 3; ++index) {
    GepaActiveCandidateEvaluation member;
    member.candidate_id = state_.candidates[index].candidate_id;
    member.candidate_index = index;
    member.generation = 2;
    member.row_ids = ids(5);
    for (int i = 0; i < scored[index]; ++i)
      member.scores.push_back({"t" + std::to_string(i), "t" + std::to_string(i), 1.0});
    group.candidate_evaluations.push_back(member);
  }
  state_.active_evaluation = group;
  auto outcome = plan();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "planned rollout group batch job");
  EXPECT_TRUE(fake_.calls.empty()) << "members already started: no announcement";
  auto job = stored_job(outcome->action.job_id);
  ASSERT_TRUE(job);
  // Each entry joins the id's letter at position 5 to the example id, so candidate "a" with row t2
  // reads "at2".
  std::vector<std::string> order;
  for (const Json& item : job->payload.at("rollouts"))
    order.push_back(item.at("candidate_id").get<std::string>().substr(5, 1) +
                    item.at("example_id").get<std::string>());
  // The chunk of 4 fills member by member: A gives its 3 open rows, B the last one, C none.
  // Dispatch then alternates between candidates: a, b, then a twice more once B's share is used
  // up.
  EXPECT_EQ(order, (std::vector<std::string>{"at2", "bt0", "at3", "at4"}));
  EXPECT_FALSE(active().candidate_id);
  EXPECT_EQ(active().planned_job_id, outcome->action.job_id);

  // The first chunk of a group moves every member's candidate, then announces the stage.
  for (auto& member : group.candidate_evaluations.mutable_all()) member.scores.clear();
  // The planner worked on a copy, so the local group carries no planned job id and counts as not
  // started once its scores are cleared.
  state_.active_evaluation = group;
  ASSERT_TRUE(plan());
  // A's five open rows alone could fill the chunk, yet B and C are moved too: starting the stage
  // concerns the group, not just the candidates in the chunk.
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"move:gepa_aaaaaaaaaaaa:full_train_evaluating",
                                      "move:gepa_bbbbbbbbbbbb:full_train_evaluating",
                                      "move:gepa_cccccccccccc:full_train_evaluating",
                                      "announce:Candidate full-train rollouts started"}));
  // candidate_count covers the group's members, rollout_count just this chunk.
  EXPECT_EQ(fake_.details.back(), (Json{{"generation", 2}, {"stage", kFullTrain},
                                        {"candidate_count", 3}, {"rollout_count", 4}}));
}

// A group can have no open rows for two reasons: its rows are all scored, which finalizes it, or a
// member has no rows at all, which must not pass for completion.
TEST_F(RolloutPlannersTest, GroupWithoutRowsLeftIsFinalizedOrDeferred) {
  open(2, std::nullopt);
  GepaActiveEvaluation group;
  group.stage = "seed_full_train";
  GepaActiveCandidateEvaluation member;
  member.candidate_id = "gepa_aaaaaaaaaaaa";
  member.row_ids = ids(2);
  member.scores = {{"t0", "t0", 1.0}, {"t1", "t1", 1.0}};
  group.candidate_evaluations = {member};
  state_.active_evaluation = group;
  ASSERT_TRUE(plan());
  EXPECT_EQ(fake_.calls.back(), "finalize");
  // The two scores stay while the row ids go. The planner then defers, asking for 1 rollout with 0
  // available.
  group.candidate_evaluations.mutable_at(0).row_ids.clear();
  state_.active_evaluation = group;
  ASSERT_TRUE(plan());
  EXPECT_EQ(fake_.calls.back(), "defer:1:0");
}

TEST_F(RolloutPlannersTest, Refusals) {
  struct Case {
    // Applied to a valid evaluation, so each case breaks one thing.
    std::function<void(GepaActiveEvaluation&)> setup;
    std::string message;
  };
  // Three candidates are registered at indexes 0 to 2, which makes 3 the first index out of range.
  const Case cases[] = {
      {[](auto& e) { e.stage = "proposer"; },
       "active evaluation stage proposer is not a rollout stage"},
      {[](auto& e) { e.candidate_index.reset(); },
       "active evaluation stage candidate_full_train has no candidate_index"},
      {[](auto& e) { e.candidate_index = 3; },
       "active evaluation candidate index 3 is outside candidate registry"},
  };
  for (const Case& c : cases) {
    single();
    auto evaluation = active();
    c.setup(evaluation);
    state_.active_evaluation = evaluation;
    auto outcome = plan();
    ASSERT_FALSE(outcome) << c.message;
    EXPECT_EQ(outcome.error().to_string(), "optimizer invariant violated: " + c.message);
  }
  // A missing evaluation is reported as an error too, not dereferenced.
  state_.active_evaluation.reset();
  auto none = plan();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "optimizer invariant violated: cannot plan rollout batch without active evaluation");
}

}  // namespace
}  // namespace tavro_gepa
