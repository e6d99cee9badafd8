/*
 * Checks what consuming a finished proposer job does to a run: it is charged, written to the usage
 * ledger and the workspace, and its proposals are queued against the selected parent. Each test
 * builds a run state with an active evaluation, wraps a response in an outcome and passes both to
 * consume_proposer_outcome along with a set of stage services. Two of those services are replaced
 * by recorders, so the tests can inspect the requested transitions and stop checks. Other effects
 * are read back from the run state, the rendered evidence status and the event feed.
 */
#include "tavro_gepa/generation/proposer_outcome.hpp"

#include <gtest/gtest.h>

#include "generation_fixtures.hpp"
#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/workspace/read_models/rendered_states.hpp"

namespace tavro_gepa {
namespace {

using namespace generation_test;
using platform::test_support::parse;
namespace sm = platform::state_machine;

// The service lambdas capture this fixture, so the services must not outlive it.
class ProposerOutcomeTest : public RunFixture {
 protected:
  // One candidate at index 0 is the selected parent. The cursor says 9 and the evaluation says 4,
  // so an expected "generation_004" or 4 can only have come from the evaluation.
  GepaRunState state() {
    GepaRunState s;
    s.cursor.generation = 9;  // the evaluation's generation is the one used
    s.candidates.push_back(candidate("gepa_seed", {{"system_prompt", "seed text"}}));
    GepaActiveEvaluation evaluation;
    evaluation.stage = "proposer";
    evaluation.candidate_index = 0;
    evaluation.generation = 4;
    s.active_evaluation = evaluation;
    return s;
  }
  StageServices services() {
    StageServices s = engine_stage_services();
    // Records the request and reports success without touching the state machine, so a test that
    // needs the machine in a given state must move it there itself. The trigger is not recorded.
    s.transition_run = [this](GepaRunContext&, sm::OptimizerRunState to,
                              sm::OptimizerTransitionTrigger, std::string_view message,
                              Json details) -> platform::Result<void> {
      transitions_.push_back(
          {{"to", std::string(sm::as_str(to))}, {"message", message}, {"details", details}});
      return {};
    };
    s.push_stopper_snapshot = [this](GepaRunState&, const GepaRunContext&,
                                     StopCheck check) -> platform::Result<void> {
      stop_checks_.push_back(check);
      return {};
    };
    return s;
  }
  // Two proposals, one parsed and one default-constructed, give the proposal count of 2. The 0.25
  // cost here is separate from any cost inside the response, which lets the tests tell the run's
  // total from the ledger's figure.
  ProposerOutcomeInput outcome(Json response, std::optional<std::string> workspace) {
    ProposerOutcomeInput in;
    in.job_id = "effect:job1";
    in.response = std::move(response);
    in.proposals = {*platform::record::from_json<ProposedCandidate>(
                        parse(R"({"payload": {"system_prompt": "better"}})")),
                    ProposedCandidate{}};
    in.usage.prompt_tokens = 10;
    in.cost_usd = 0.25;
    in.backend = "chat_completions";
    in.workspace = std::move(workspace);
    return in;
  }
  // Reads the feed as one JSON object per line. A feed that cannot be read gives an empty list, so
  // a count of zero does not prove that the file exists.
  std::vector<Json> events(std::string_view type) {
    std::vector<Json> out;
    auto text = platform::read_file(context().artifact_paths.event_feed_path);
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      // Without a final newline, end is npos and the count exceeds what is left; substr clamps it
      // to the rest of the text, and the loop then breaks.
      Json event = Json::parse(text->substr(start, end - start));
      // The type is looked up under "event_type" first, then "type"; an event with neither
      // compares as an empty string.
      if (event.value("event_type", event.value("type", "")) == type) out.push_back(event);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::vector<Json> transitions_;
  std::vector<StopCheck> stop_checks_;
};

TEST_F(ProposerOutcomeTest, ChargesRecordsAndQueues) {
  config_.proposer.model = "m1";
  config_.proposer.provider = "deepseek";
  auto& ctx = context();
  // The real machine has to be in Proposing, reached through Ready, for the transition to be
  // requested at all.
  ASSERT_TRUE(ctx.state_machine.transition(sm::OptimizerRunState::Ready,
                                           sm::OptimizerTransitionTrigger::ContainerReady, "", {}));
  ASSERT_TRUE(ctx.state_machine.transition(sm::OptimizerRunState::Proposing,
                                           sm::OptimizerTransitionTrigger::ProposerStarted, "", {}));
  const auto workspace = ctx.artifact_paths.run_dir / "proposer_workspaces" / "generation_004";
  // This manifest is the one regular file put in the workspace, and it accounts for the single
  // artifact ref expected below.
  ASSERT_TRUE(platform::write_file_atomic(workspace / "proposal" / "manifest.json", "{}"));
  std::filesystem::create_directories(workspace / ".agent_artifacts" / "opencode_session.json");

  GepaRunState s = state();
  // Each value is chosen to be traceable: cost 3 differs from the outcome's 0.25, the non-string 5
  // must be dropped from the warnings to leave two, and the one stream chunk must yield one
  // proposer.delta event.
  const Json response = parse(R"({"usage": {"cost_usd": 3}, "runtime_substrate": "docker",
      "evidence_warnings": ["a", 5, "b"], "manifest": {"evidence": {"k": 1}},
      "proposer_stream_chunks": [{"channel": "agent", "text": "thinking"}]})");
  auto consumed = consume_proposer_outcome(ctx, s, outcome(response, workspace.string()), services());
  ASSERT_TRUE(consumed) << consumed.error().to_string();

  EXPECT_FALSE(s.active_evaluation);
  // The run's totals come from the outcome's own usage and cost (10 tokens, 0.25), while the
  // ledger entry below carries the 3.0 that the response reported.
  EXPECT_EQ(s.usage.prompt_tokens, 10u);
  EXPECT_EQ(s.cost_usd, 0.25);
  ASSERT_EQ(s.usage_ledger.size(), 1u);
  const Json ledger = s.usage_ledger[0].serialize();
  EXPECT_EQ(ledger.at("boundary"), "proposer.codex");
  EXPECT_EQ(ledger.at("source_id"), "generation_004");
  EXPECT_EQ(ledger.at("cost_usd"), 3.0);
  EXPECT_EQ(ledger.at("call_count"), 1);
  EXPECT_EQ(ledger.at("metadata").at("cost_source"), "provider_reported");
  EXPECT_EQ(ledger.at("metadata").at("warnings"), parse(R"(["a", "b"])"));
  EXPECT_EQ(ledger.at("metadata").at("runtime_substrate"), "docker");
  EXPECT_EQ(ledger.at("metadata").at("workspace"), workspace.string());

  EXPECT_EQ(s.proposal_queue.size(), 2u);
  EXPECT_EQ(s.cursor.proposal_index, 0u);
  EXPECT_EQ(s.cursor.pipeline_state.parent_candidate_id, "gepa_seed");
  EXPECT_EQ(s.cursor.phase, GepaCursorPhase::ProposerWaiting);

  ASSERT_EQ(stop_checks_.size(), 1u);
  EXPECT_EQ(stop_checks_[0].reason, "proposer completed");
  EXPECT_EQ(stop_checks_[0].evaluation_stage, "proposer");
  EXPECT_EQ(Json(stop_checks_[0].metadata).at("warning_count"), 2);
  ASSERT_EQ(transitions_.size(), 1u);
  // The recorder saw one request. Its generation is the evaluation's 4, not the cursor's 9, and
  // its count covers both proposals.
  EXPECT_EQ(transitions_[0], parse(R"({"to": "rollout_queueing",
      "message": "Proposer returned candidates; rollout queue ready",
      "details": {"generation": 4, "proposal_count": 2}})"));

  auto status = platform::workspace::rendered_evidence_status(ctx.workspace, ctx.run_id());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("artifact_refs"), 1);  // the directory named like a file is skipped
  EXPECT_EQ(status->at("evidence_frames"), 1);
  const auto completed = events("proposer.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(events("proposer.delta").size(), 1u);
}

TEST_F(ProposerOutcomeTest, EstimatedCostNoWorkspaceAndNoTransition) {
  // With no cost in the empty response, the ledger falls back to this 0.5 and labels its source
  // accordingly; the outcome's 0.25 is not used for the entry.
  config_.gepa.proposer_estimated_cost_usd = 0.5;
  auto& ctx = context();
  GepaRunState s = state();
  auto consumed = consume_proposer_outcome(ctx, s, outcome(Json::object(), std::nullopt),
                                           services());
  ASSERT_TRUE(consumed) << consumed.error().to_string();
  ASSERT_EQ(s.usage_ledger.size(), 1u);
  const Json ledger = s.usage_ledger[0].serialize();
  EXPECT_EQ(ledger.at("cost_usd"), 0.5);
  EXPECT_EQ(ledger.at("metadata").at("cost_source"), "configured_reservation_ceiling");
  EXPECT_FALSE(ledger.at("metadata").contains("workspace"));
  EXPECT_TRUE(transitions_.empty());  // the machine is not in "proposing"
  auto status = platform::workspace::rendered_evidence_status(ctx.workspace, ctx.run_id());
  EXPECT_EQ(status->at("artifact_refs"), 0);
  // The evidence frame is written even when there is no workspace to take artifacts from.
  EXPECT_EQ(status->at("evidence_frames"), 1);
}

TEST_F(ProposerOutcomeTest, MissingEvaluationOrParent) {
  auto& ctx = context();
  GepaRunState none = state();
  none.active_evaluation.reset();
  auto failed = consume_proposer_outcome(ctx, none, outcome(Json::object(), std::nullopt),
                                         services());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().get_if<platform::OptimizerError::Invariant>()->text,
            "proposer outcome has no active evaluation");

  // Every case starts from a new state, because consuming clears the active evaluation even when
  // it fails, as the check after this case shows.
  GepaRunState outside = state();
  // The registry holds one candidate, so 0 is the only valid index and 3 is out of range.
  outside.active_evaluation->candidate_index = 3;
  failed = consume_proposer_outcome(ctx, outside, outcome(Json::object(), std::nullopt), services());
  EXPECT_EQ(failed.error().get_if<platform::OptimizerError::Invariant>()->text,
            "selected parent index 3 is outside candidate registry");
  EXPECT_FALSE(outside.active_evaluation);

  GepaRunState unknown = state();
  // With the index cleared, the parent has to be found by its id. An id that matches no candidate
  // gives a different error from an index out of range.
  unknown.active_evaluation->candidate_index.reset();
  unknown.active_evaluation->candidate_id = "gepa_other";
  failed = consume_proposer_outcome(ctx, unknown, outcome(Json::object(), std::nullopt), services());
  EXPECT_EQ(failed.error().get_if<platform::OptimizerError::Invariant>()->text,
            "proposer outcome has no selected parent candidate");
}

}  // namespace
}  // namespace tavro_gepa
