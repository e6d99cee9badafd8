/*
 * Checks how finished and failed rollouts are folded into the active evaluation of a run. Each
 * test opens a real run in a temporary directory and hands over responses or failed jobs directly,
 * so no container is needed. An accepted outcome is checked wherever it leaves a trace: the
 * evaluation's scores and totals, the sensor frames, the trace files, the database rows and the
 * event stream. Other tests cover outcomes that must leave the evaluation unchanged, such as
 * duplicates, wrong stages and unknown rows. The remaining ones check the helpers for objectives,
 * child references, request identity and trace artifacts.
 */
#include "tavro_gepa/runtime/rollout_consumption.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/runtime/rollout_materialization.hpp"
#include "tavro_gepa/runtime/rollout_planning.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::FakeEnv;
using platform::jobs::OptimizerJob;
using platform::jobs::OptimizerJobKind;
using platform::jobs::OptimizerJobStatus;

// Shared by the active evaluation, the helper calls and the failed jobs, since an outcome for
// another stage is refused.
constexpr std::string_view kStage = "candidate_full_train";

// Ids are derived from the example, "t1" giving "r-t1" and "s-t1", so tests can work out the
// expected references. The non-empty trace is what causes a trace file to be written.
Json response_for(std::string_view example_id, double reward) {
  return Json{{"rollout_id", std::string("r-") + std::string(example_id)},
              {"task_id", example_id},
              {"status", "completed"},
              {"reward_info", {{"outcome_reward", reward}}},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}},
              {"trace", {{"event_history", {{{"type", "llm_request"}, {"call_site_id", "c"}}}}}},
              {"stream", {{"id", "s-" + std::string(example_id)},
                          {"reward", {{"url", "http://127.0.0.1:9/reward"}}}}}};
}

// Holds one open run whose active evaluation covers three rows of the first candidate. Helpers
// feed it outcomes and count what was stored.
class RolloutConsumptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    config_ = platform::TavroOptimizerConfig::defaults();
    config_.run.run_id = "run-c";
    config_.run.output_dir = dir_.path() / "runs";
    // A rate cannot go above 1.0, so rows given up in a test do not stop the run for too many
    // failures.
    config_.gepa.rollout_failure_rate_tolerance = 1.0;
    // The state is restored from the opened context, so the context has to come first.
    auto context = open_gepa_run_context(config_, {}, env_);
    ASSERT_TRUE(context) << context.error().to_string();
    context_.emplace(std::move(*context));
    auto state = restore_gepa_run_state(*context_);
    ASSERT_TRUE(state) << state.error().to_string();
    state_ = std::move(*state);
    // The active evaluation uses index 0; the second entry is there for the grouped test.
    state_.candidates = {candidate("gepa_aaaaaaaaaaaa", "Be brief."),
                         candidate("gepa_bbbbbbbbbbbb", "Be kind.")};
    GepaActiveEvaluation evaluation;
    evaluation.stage = kStage;
    evaluation.candidate_id = "gepa_aaaaaaaaaaaa";
    evaluation.candidate_index = 0;
    evaluation.generation = 1;
    // Only these three ids are accepted as examples; they match the task ids of the training rows
    // in `resources`.
    evaluation.row_ids = {"t1", "t2", "t3"};
    set_active(evaluation);
  }

  static CandidateRecord candidate(std::string id, std::string text) {
    CandidateRecord record;
    record.candidate_id = std::move(id);
    record.payload.fields = {{"system", std::move(text)}};
    record.lever_bundle.schema_version = "lever_bundle.v1";
    record.source = "seed";
    record.status = "registered";
    return record;
  }

  GepaStepResources resources() {
    // Only a client object is needed to fill the resources; the outcomes are passed in ready-made,
    // so nothing has to answer at this address.
    auto client = platform::ContainerClient::for_url("http://127.0.0.1:1", env_);
    EXPECT_TRUE(client);
    GepaStepResources step{.container_client = std::move(*client),
                           .prompt_program = {},
                           .objective_set = platform::ObjectiveSetRecord::from_specs(
                               "accuracy", "per_example", {}, {}),
                           .train_rows = {Json{{"task_id", "t1"}}, Json{{"task_id", "t2"}},
                                          Json{{"task_id", "t3"}}},
                           .minibatch_rows = {},
                           .reflection_rows = {},
                           .heldout_rows = {},
                           .rollout_task_id = "task-1"};
    // The program id ends up in the materializer id, "prompt_overlay:prog".
    step.prompt_program.program_id = "prog";
    return step;
  }

  void set_active(const GepaActiveEvaluation& evaluation) {
    state_.active_evaluation = evaluation;
  }
  // Returns a copy, so a test can keep it and compare it with the evaluation after a further call.
  GepaActiveEvaluation active() const {
    EXPECT_TRUE(state_.active_evaluation);
    return *state_.active_evaluation;
  }

  // The defaults fit the single active evaluation. Pass a candidate id for a grouped one, or a
  // response to replace the standard body.
  Result<void> consume(std::string_view example_id, double reward,
                       std::optional<std::string> candidate_id = std::nullopt,
                       std::string_view stage = kStage, const Json* response = nullptr) {
    // The body and the key are named locals so that they live until the call is finished, whatever
    // the outcome struct refers to.
    const Json body = response ? *response : response_for(example_id, reward);
    const std::string key = "cache-" + std::string(example_id);
    return consume_rollout_outcome(*context_, state_, resources(),
                                   {.candidate_id = std::move(candidate_id),
                                    .response = body,
                                    .usage = UsageTotals{10, 5, 15, 1, 0},
                                    .cache_key = key,
                                    .reward = reward,
                                    .cost_usd = 0.25,
                                    .cache_hit = false,
                                    .stage = stage,
                                    .example_id = example_id});
  }

  // A failed query fails the test through the expectation, so the fallback to zero cannot pass for
  // a real count.
  std::uint64_t count(platform::workspace::FixedSql sql) {
    auto n = context_->workspace.count_run_query(sql, "run-c");
    EXPECT_TRUE(n) << n.error().to_string();
    return n.value_or(0);
  }
  std::uint64_t materializations() {
    return count("SELECT COUNT(*) FROM materializations WHERE run_id = ?1");
  }
  std::uint64_t cache_rows() {
    return count("SELECT COUNT(*) FROM evaluation_cache WHERE run_id = ?1");
  }
  // Takes the number of records seen earlier as its start, so events logged during setup do not
  // count.
  std::vector<std::string> event_types_since(std::size_t from) const {
    std::vector<std::string> types;
    const auto& records = context_->events.records();
    for (std::size_t i = from; i < records.size(); ++i) types.push_back(records[i].event_type);
    return types;
  }
  // Counts back from the newest event, 0 being the last one. `back` must be smaller than the
  // number of events, as the unsigned subtraction would wrap.
  platform::EventStreamRecord last_event(std::size_t back = 0) const {
    const auto& events = context_->events;
    return events.record_at(events.size() - 1 - back);
  }

  // Builds a job that qualifies for degrading: a failed rollout job with a retryable failure.
  // Tests then change a single property to see it turned down.
  OptimizerJob failed_batch_job(std::vector<std::string> examples, bool retryable = true) {
    auto job = OptimizerJob::make("effect:runtime_effect_x", "run-c", OptimizerJobKind::Rollout);
    job.status = OptimizerJobStatus::Failed;
    job.attempt = 2;
    job.retry_policy.max_attempts = 3;
    // The signal's parts come from here: the code string becomes the provider error code, and the
    // "status" detail becomes the status 503.
    job.failure = platform::FailurePayload::make(platform::OptimizerFailureType::Timeout,
                                                 "container_http_status", "upstream busy",
                                                 retryable)
                      .with_detail("status", 503);
    Json rollouts = Json::array();
    // One entry per example, all for the first candidate and the active stage, so that each finds
    // its row in the active evaluation.
    for (const auto& example : examples)
      rollouts.push_back(Json{{"candidate_id", "gepa_aaaaaaaaaaaa"},
                              {"stage", kStage},
                              {"example_id", example},
                              {"task_id", "task-1"},
                              {"request", Json::object()},
                              {"cache_metadata", Json::object()}});
    job.payload = JsonObject{{"schema_version", Json("gepa_runtime_job.v1")},
                             {"dispatch_kind", Json("rollout_batch")},
                             {"rollouts", std::move(rollouts)}};
    return job;
  }

  platform::test_support::TempDir dir_;
  FakeEnv env_;
  platform::TavroOptimizerConfig config_;
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
};

TEST_F(RolloutConsumptionTest, OutcomesFoldScoresFramesTraceFilesAndRecords) {
  const std::size_t before = context_->events.records().size();
  // The second row is delivered first, and the scores below keep the order of arrival, not the
  // order of the rows.
  ASSERT_TRUE(consume("t2", 0.5)) << "rows may arrive in any order";
  ASSERT_TRUE(consume("t1", 1.0));
  const auto evaluation = active();
  EXPECT_EQ(evaluation.scores,
            (std::vector<RolloutScore>{{"t2", "t2", 0.5}, {"t1", "t1", 1.0}}));
  EXPECT_EQ(evaluation.reward_sum, 1.5);
  EXPECT_EQ(evaluation.rollout_count, 2u);
  EXPECT_EQ(evaluation.cost_usd, 0.5);
  // Twice the usage passed by `consume`: 10, 5 and 15 tokens and one rollout each, with no
  // proposer calls.
  EXPECT_EQ(evaluation.usage, (UsageTotals{20, 10, 30, 2, 0}));
  // Two of the three rows are done, whichever order they came in.
  EXPECT_EQ(evaluation.next_row_index, 2u);
  ASSERT_EQ(evaluation.sensor_frames.size(), 2u);

  const SensorFrame& frame = evaluation.sensor_frames[0];
  ASSERT_EQ(frame.artifact_refs.size(), 1u);
  EXPECT_EQ(frame.artifact_refs[0].kind, "rollout_trace_payload");
  // The trace file is named after the frame, so each frame has a file of its own.
  const auto trace_file =
      context_->artifact_paths.run_dir / "rollout_traces" / (frame.sensor_frame_id + ".json");
  EXPECT_TRUE(std::filesystem::exists(trace_file));
  EXPECT_TRUE(frame.metadata.contains("rollout_trace")) << "the entry stays in the frame";
  // The selection objective is appended after the frame's own scores, so it is found at the end.
  const auto& aligned = frame.objective_scores.back();
  EXPECT_EQ(aligned.objective, "accuracy");
  EXPECT_EQ(aligned.value, 0.5);
  EXPECT_EQ(aligned.source, "objective_set.selection_reward");
  EXPECT_EQ(aligned.metadata.member("mapped_from_outcome_reward").value_or(Json()), true);

  EXPECT_EQ(materializations(), 2u);
  EXPECT_EQ(cache_rows(), 2u);
  // Each outcome gives the same three events in the same order, and the first outcome is finished
  // before the second begins.
  EXPECT_EQ(event_types_since(before),
            (std::vector<std::string>{
                "optimizer.candidate_evaluation.allocated", "optimizer.child_rollout.attached",
                "optimizer.evaluation_result.received", "optimizer.candidate_evaluation.allocated",
                "optimizer.child_rollout.attached", "optimizer.evaluation_result.received"}));
  // The newest event belongs to "t1", the outcome consumed last.
  const Json received = last_event().fields;
  EXPECT_EQ(received.at("rollout_id"), "r-t1");
  EXPECT_EQ(received.at("reward"), 1.0);
  EXPECT_EQ(received.at("cost_usd"), 0.25);
  EXPECT_EQ(received.at("child_resource_ref"),
            platform::container_child_eval_ref("r-t1", "s-t1", "http://127.0.0.1:9/reward"));
}

TEST_F(RolloutConsumptionTest, ADuplicateIsReportedAndFoldedOnce) {
  ASSERT_TRUE(consume("t1", 1.0));
  const auto once = active();
  // The reward differs on purpose: had the second outcome replaced the first, the comparison with
  // the kept copy would fail.
  ASSERT_TRUE(consume("t1", 0.0));
  EXPECT_EQ(active(), once);
  // The duplicate is noticed before storing, so it adds no further row and its only trace is the
  // event below.
  EXPECT_EQ(materializations(), 1u);
  EXPECT_EQ(last_event().event_type, "rollout.outcome.duplicate_ignored");
  EXPECT_EQ(last_event().message, "Duplicate rollout outcome ignored");
  EXPECT_EQ(last_event().fields,
            (Json{{"candidate_id", "gepa_aaaaaaaaaaaa"}, {"stage", kStage}, {"generation", 1},
                  {"proposal_index", 0}, {"example_id", "t1"}}));
}

TEST_F(RolloutConsumptionTest, OutcomesThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
  // This body is valid apart from the rollout id, so its refusal can have no other cause.
  Json no_rollout_id = response_for("t1", 1.0);
  no_rollout_id.erase("rollout_id");
  struct Case {
    const char* name;
    // May be empty, in which case the evaluation from the fixture is used as it is.
    std::function<void(GepaActiveEvaluation&)> setup;
    std::string example_id;
    double reward;
    std::string stage;
    const Json* response;
    std::string message;
  };
  const Case cases[] = {
      {"stage", nullptr, "t1", 1.0, "heldout", nullptr,
       "optimizer invariant violated: rollout outcome stage heldout does not match active stage "
       "candidate_full_train"},
      {"unknown example", nullptr, "zz", 1.0, std::string(kStage), nullptr,
       "optimizer invariant violated: rollout outcome example_id zz is not part of active "
       "candidate_full_train rows"},
      {"no candidate index", [](auto& e) { e.candidate_index.reset(); }, "t1", 1.0,
       std::string(kStage), nullptr,
       "optimizer invariant violated: rollout outcome active evaluation has no candidate_index"},
      {"candidate outside", [](auto& e) { e.candidate_index = 9; }, "t1", 1.0,
       std::string(kStage), nullptr,
       "optimizer invariant violated: rollout outcome candidate index 9 is outside candidate "
       "registry"},
      {"non-finite reward", nullptr, "t1", std::nan(""), std::string(kStage), nullptr,
       "optimizer invariant violated: rollout outcome for example t1 has a non-finite reward or "
       "cost"},
      {"no rollout id", nullptr, "t1", 1.0, std::string(kStage), &no_rollout_id,
       "container error: /rollout response must include rollout_id"},
  };
  for (const Case& c : cases) {
    // Rebuilds the context and the evaluation for each case, so a change such as the removed
    // candidate index does not carry over into the next one.
    SetUp();
    auto evaluation = active();
    if (c.setup) c.setup(evaluation);
    set_active(evaluation);
    auto result = consume(c.example_id, c.reward, std::nullopt, c.stage, c.response);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.message) << c.name;
    // Compared with the evaluation as the case prepared it, so a refusal must not leave a partial
    // score, cost or frame behind.
    EXPECT_EQ(active(), evaluation) << c.name;
    EXPECT_EQ(materializations(), 0u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(context_->artifact_paths.run_dir / "rollout_traces"))
        << c.name;
  }
  // With no active evaluation there is nothing to match the outcome against, which has an error of
  // its own.
  state_.active_evaluation.reset();
  auto none = consume("t1", 1.0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "optimizer invariant violated: rollout outcome has no active evaluation");
}

TEST_F(RolloutConsumptionTest, GroupedOutcomesGoToTheirMember) {
  GepaActiveEvaluation group;
  group.stage = kStage;
  group.generation = 1;
  // Both members wait for the same example ids, so an example id alone cannot say whose outcome it
  // is.
  for (std::uint64_t index : {0u, 1u}) {
    GepaActiveCandidateEvaluation member;
    member.candidate_id = state_.candidates[index].candidate_id;
    member.candidate_index = index;
    member.generation = 1;
    member.row_ids = {"t1", "t2", "t3"};
    group.candidate_evaluations.push_back(member);
  }
  set_active(group);
  // Without a candidate id the outcome is refused instead of being given to the first member.
  auto missing = consume("t1", 1.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "optimizer invariant violated: rollout batch outcome for grouped evaluation has no "
            "candidate_id");
  // An id that is not among the members is refused as well, which keeps a stray result out of the
  // group.
  auto stranger = consume("t1", 1.0, "gepa_cccccccccccc");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().to_string(),
            "optimizer invariant violated: rollout batch outcome candidate_id gepa_cccccccccccc "
            "is not active");
  ASSERT_TRUE(consume("t1", 0.75, "gepa_bbbbbbbbbbbb"));
  const auto evaluation = active();
  // Only the second member changes; the first still has the same example open.
  EXPECT_TRUE(evaluation.candidate_evaluations[0].scores.empty());
  EXPECT_EQ(evaluation.candidate_evaluations[1].scores,
            (std::vector<RolloutScore>{{"t1", "t1", 0.75}}));
  EXPECT_EQ(evaluation.candidate_evaluations[1].sensor_frames[0].candidate_id, "gepa_bbbbbbbbbbbb");
  // Grouped scores are held by the members, so the list at group level stays empty.
  EXPECT_TRUE(evaluation.scores.empty());
  // The example is already scored for this member. The event's message differs from the ungrouped
  // one.
  ASSERT_TRUE(consume("t1", 0.5, "gepa_bbbbbbbbbbbb"));
  EXPECT_EQ(last_event().message, "Duplicate grouped rollout outcome ignored");
}

TEST_F(RolloutConsumptionTest, AnOutcomeWithoutStreamDescriptorIsStillScored) {
  Json body = response_for("t1", 1.0);
  // Without the descriptor no reference to the child rollout can be built.
  body.erase("stream");
  const std::size_t before = context_->events.records().size();
  ASSERT_TRUE(consume("t1", 1.0, std::nullopt, kStage, &body));
  EXPECT_EQ(active().scores.size(), 1u);
  // The "attached" event is left out because there is nothing to attach, while the other two still
  // appear.
  EXPECT_EQ(event_types_since(before),
            (std::vector<std::string>{"optimizer.candidate_evaluation.allocated",
                                      "optimizer.evaluation_result.received"}));
  // The reference is null and the reason is kept beside it, so the gap can be explained from the
  // event alone.
  EXPECT_TRUE(last_event().fields.at("child_resource_ref").is_null());
  EXPECT_EQ(last_event().fields.at("child_resource_ref_error"),
            "container error: child rollout r-t1 omitted its declared stream descriptor");
}

TEST_F(RolloutConsumptionTest, AFailedJobDegradesItsRowsAndTheRunGoesOn) {
  const std::size_t before = context_->events.records().size();
  // The single failed job stands for two rows, and each of them gets a failed attempt of its own.
  auto degraded = consume_failed_rollout_job_as_degraded(*context_, state_,
                                                         failed_batch_job({"t1", "t2"}));
  ASSERT_TRUE(degraded) << degraded.error().to_string();
  // True says that the job was taken care of here; false, as in the next test, leaves it unhandled
  // without being an error.
  EXPECT_TRUE(*degraded);
  auto evaluation = active();
  ASSERT_EQ(evaluation.failed_attempts.size(), 2u);
  const FailedRolloutAttempt& first = evaluation.failed_attempts[0];
  EXPECT_EQ(first.job_id, "effect:runtime_effect_x");
  EXPECT_EQ(first.attempt, 2u);
  EXPECT_EQ(first.max_attempts, 3u);
  // The job's failure is kept as a signal on the attempt, so the cause stays known after the row
  // is given up.
  EXPECT_EQ(first.provider_signal,
            (ProviderSignal{.status_code = 503, .provider_error_code = "container_http_status",
                            .overload = true, .retryable = true}));
  // Given-up rows count as done, which leaves only "t3" to plan.
  EXPECT_EQ(evaluation.next_row_index, 2u);
  EXPECT_EQ(state_.cursor.pipeline_state.rollout_resilience.degraded_rollouts, 2u);
  // Four events for each row, and the rows are handled one after the other.
  EXPECT_EQ(event_types_since(before),
            (std::vector<std::string>{
                "optimizer.candidate_evaluation.attempt.failed",
                "optimizer.evaluation.coverage.updated", "rollout.failure_rate.updated",
                "rollout.attempt.failed", "optimizer.candidate_evaluation.attempt.failed",
                "optimizer.evaluation.coverage.updated", "rollout.failure_rate.updated",
                "rollout.attempt.failed"}));
  // Each row logs four events, so offset 5 is the coverage event of the second row. Of 3 required
  // rows 0 are scored and 2 failed, which leaves 3 - 0 - 2 = 1 pending.
  EXPECT_EQ(context_->events.records()[before + 5].fields,
            (Json{{"candidate_id", "gepa_aaaaaaaaaaaa"}, {"stage", kStage}, {"required", 3},
                  {"scored", 0}, {"failed", 2}, {"pending", 1}}));

  // A second failure of a row already given up is dropped without events.
  const std::size_t after = context_->events.records().size();
  auto again = failed_batch_job({"t1"});
  // A different job id makes it visible which failure was kept: the first one stays.
  again.job_id = "effect:other";
  ASSERT_TRUE(consume_failed_rollout_attempt(*context_, state_, "gepa_aaaaaaaaaaaa", kStage, "t1",
                                             again, *again.failure, {}));
  EXPECT_EQ(active().failed_attempts[0].job_id, "effect:runtime_effect_x");
  EXPECT_EQ(context_->events.records().size(), after);

  // The remaining row is still planned and scored; a late outcome for a given-up row is scored
  // beside its failed attempt.
  ASSERT_TRUE(consume("t3", 1.0));
  ASSERT_TRUE(consume("t1", 0.5));
  evaluation = active();
  EXPECT_EQ(evaluation.scores.size(), 2u);
  EXPECT_EQ(evaluation.failed_attempts.size(), 2u);
  // Two scores and two failed attempts make four entries but only three rows, because "t1" has
  // both. The index counts rows, so it stops at 3.
  EXPECT_EQ(evaluation.next_row_index, 3u);
}

TEST_F(RolloutConsumptionTest, JobsThatAreNotDegraded) {
  // Each of the three jobs differs from a degradable one in one property: the retryable flag, the
  // status or the kind.
  auto not_retryable = failed_batch_job({"t1"}, false);
  auto cancelled = failed_batch_job({"t1"});
  cancelled.status = OptimizerJobStatus::Cancelled;
  auto proposer = failed_batch_job({"t1"});
  proposer.kind = OptimizerJobKind::Proposer;
  for (const auto* job : {&not_retryable, &cancelled, &proposer}) {
    auto degraded = consume_failed_rollout_job_as_degraded(*context_, state_, *job);
    ASSERT_TRUE(degraded);
    EXPECT_FALSE(*degraded);
  }
  EXPECT_TRUE(active().failed_attempts.empty());
  // Without a stored failure the job's own failure is derived, and it is not retryable.
  auto bare = failed_batch_job({"t1"});
  bare.failure.reset();
  auto degraded = consume_failed_rollout_job_as_degraded(*context_, state_, bare);
  ASSERT_TRUE(degraded);
  EXPECT_FALSE(*degraded);
}

TEST_F(RolloutConsumptionTest, FailedAttemptRefusals) {
  auto job = failed_batch_job({"t1"});
  // The candidate id "x" belongs to no candidate, yet the error names the stage, so the stage
  // mismatch is what gets reported.
  auto wrong_stage = consume_failed_rollout_attempt(*context_, state_, "x", "heldout", "t1", job,
                                                    *job.failure, {});
  ASSERT_FALSE(wrong_stage);
  EXPECT_EQ(wrong_stage.error().to_string(),
            "optimizer invariant violated: failed rollout stage heldout does not match active "
            "stage candidate_full_train");
  auto evaluation = active();
  // Two candidates are registered, so 5 is past the end. The stage is right this time, which lets
  // the call get as far as the index.
  evaluation.candidate_index = 5;
  set_active(evaluation);
  auto missing = consume_failed_rollout_attempt(*context_, state_, "x", kStage, "t1", job,
                                                *job.failure, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "optimizer invariant violated: failed rollout candidate index 5 is missing");
}

TEST(RolloutConsumption, AlignsTheSelectionObjectiveOnce) {
  SensorFrame frame;
  platform::ObjectiveScore existing;
  existing.objective = "latency";
  // A score under another name must be kept, and the new one is added after it.
  frame.objective_scores = {existing};
  // The blanks around the name are trimmed before use, otherwise the search for an existing score
  // would not match.
  auto set = platform::ObjectiveSetRecord::from_specs("  accuracy ", "per_example", {}, {});
  align_sensor_frame_objectives(frame, set, 0.4);
  ASSERT_EQ(frame.objective_scores.size(), 2u);
  EXPECT_EQ(frame.objective_scores[1].objective, "accuracy");
  const platform::JsonObjectText& aligned = frame.objective_scores[1].metadata;
  // Lists the objectives that the frame had before alignment, so the original scoring can still be
  // traced.
  EXPECT_EQ(aligned.member("original_objectives").value_or(Json()), Json({"latency"}));
  EXPECT_EQ(aligned.member("objective_set_id").value_or(Json()), set.objective_set_id);
  // An "accuracy" score is present by now, so a second call must not append another, even with a
  // different reward.
  align_sensor_frame_objectives(frame, set, 0.9);
  EXPECT_EQ(frame.objective_scores.size(), 2u);
  // A name made only of blanks is no objective, so the frame gets no score for it.
  auto blank = platform::ObjectiveSetRecord::from_specs("   ", "per_example", {}, {});
  align_sensor_frame_objectives(frame, blank, 0.9);
  EXPECT_EQ(frame.objective_scores.size(), 2u);
}

TEST(RolloutConsumption, ChildResourceReference) {
  auto response_with = [](Json stream) {
    platform::RolloutResponse response;
    response.rollout_id = "r-1";
    response.extra["stream"] = std::move(stream);
    return response;
  };
  const Json url = {{"url", "http://h/r"}};
  // The stream id may also be given under the flat key "stream.id"; the resulting reference is the
  // same as with "id".
  auto dotted = child_evaluation_resource_ref(response_with({{"stream.id", "s"}, {"reward", url}}));
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, platform::container_child_eval_ref("r-1", "s", "http://h/r"));
  // A descriptor that is not an object counts as omitted. A blank "id" is refused even though
  // "stream.id" is filled in, so the flat key does not stand in for a blank one. A blank URL is
  // treated like an absent one.
  const std::pair<Json, const char*> refused[] = {
      {Json("text"), "child rollout r-1 omitted its declared stream descriptor"},
      {Json{{"id", "  "}, {"stream.id", "s"}, {"reward", url}},
       "child rollout r-1 stream descriptor omitted stream.id"},
      {Json{{"id", "s"}, {"reward", {{"url", " "}}}},
       "child rollout r-1 stream descriptor omitted reward.url"},
      {Json{{"id", "s"}}, "child rollout r-1 stream descriptor omitted reward.url"},
  };
  for (const auto& [stream, message] : refused) {
    auto ref = child_evaluation_resource_ref(response_with(stream));
    ASSERT_FALSE(ref) << stream;
    EXPECT_EQ(ref.error().to_string(), std::string("container error: ") + message);
  }
}

TEST_F(RolloutConsumptionTest, MaterializationRequestAndIdentity) {
  const auto step = resources();
  const Json request = rollout_materialization_request(
      config_, "run-c", step, state_.candidates[0], step.train_rows[0], kStage, "t1");
  EXPECT_EQ(request.at("metadata"), (Json{{"candidate_id", "gepa_aaaaaaaaaaaa"},
                                          {"task_id", "t1"},
                                          {"evaluation_arm", "primary"}}));
  // The id is computed from run, candidate, stage and example, so building the request again for
  // the same row gives the same rollout id.
  EXPECT_EQ(request.at("rollout_id"),
            deterministic_child_rollout_id("run-c", "gepa_aaaaaaaaaaaa", kStage, "t1"));
  // The identity combines the program, the evaluator, the candidate's lever version and the hash
  // of the objective set, so a change in one of them can be told from the record.
  const auto identity = rollout_materialization_identity(step, state_.candidates[0]);
  EXPECT_EQ(identity.materializer_id, "prompt_overlay:prog");
  EXPECT_EQ(identity.evaluator_id, "container.reward_info");
  EXPECT_EQ(identity.lever_version, "lever_bundle.v1");
  EXPECT_EQ(identity.objective_set_hash, step.objective_set.objective_set_hash);

  // Consuming the same outcome again after a failed step rewrites the same two rows.
  ASSERT_TRUE(consume("t1", 1.0));
  auto evaluation = active();
  // Clearing scores and frames puts the evaluation back as if the step had not been saved, while
  // the database rows remain. The duplicate check then lets the outcome through once more.
  evaluation.scores.clear();
  evaluation.sensor_frames.clear();
  set_active(evaluation);
  ASSERT_TRUE(consume("t1", 1.0));
  // One row in each table shows that the second pass met the same keys and did not add new rows.
  EXPECT_EQ(materializations(), 1u);
  EXPECT_EQ(cache_rows(), 1u);
}

TEST_F(RolloutConsumptionTest, TraceArtifactOnlyForFramesWithATrace) {
  SensorFrame frame;
  frame.sensor_frame_id = "frame_1";
  // A frame without a trace is no error: the call succeeds, adds no reference and does not even
  // create the directory.
  ASSERT_TRUE(attach_rollout_trace_artifact(context_->artifact_paths, frame));
  EXPECT_TRUE(frame.artifact_refs.empty());
  EXPECT_FALSE(std::filesystem::exists(context_->artifact_paths.run_dir / "rollout_traces"));
  // The trace is looked up under this metadata key; its presence alone separates this call from
  // the one above.
  frame.metadata = JsonObject{{"rollout_trace", Json{{"a", 1}}}};
  ASSERT_TRUE(attach_rollout_trace_artifact(context_->artifact_paths, frame));
  ASSERT_EQ(frame.artifact_refs.size(), 1u);
  EXPECT_EQ(frame.artifact_refs[0].retention, "debug");
  auto text = platform::read_file(context_->artifact_paths.run_dir / "rollout_traces/frame_1.json");
  ASSERT_TRUE(text);
  // The file holds only the trace, indented by two spaces and ended with a newline, without the
  // frame around it.
  EXPECT_EQ(*text, "{\n  \"a\": 1\n}\n");
}

}  // namespace
}  // namespace tavro_gepa
