/*
 * Tests that call advance_proposer_waiting directly, one step at a time, on a run state built by
 * hand. A test fills the proposal queue, takes a step, then compares what the step left behind:
 * the in-memory state, the event feed, the candidate transition log and the persisted candidate
 * ids. The fixture's state_ is changed in place, so a second step continues from the first unless
 * the test puts an earlier copy back. The event feed is not rolled back with it, so event counts
 * cover the steps taken so far in a test.
 */
#include "tavro_gepa/generation/proposer_waiting.hpp"

#include <gtest/gtest.h>

#include "../gepa_scoring/scoring_fixtures.hpp"
#include "phase_machine_test_support.hpp"
#include "tavro_gepa/generation/initialization.hpp"
#include "tavro_gepa/generation/rollout_stages.hpp"

namespace tavro_gepa {
namespace {

using namespace testing_support;
using RS = sm::OptimizerRunState;
using P = GepaCursorPhase;
using scoring_test::frame;

// Sets only the payload. A test that needs a particular parent fills parent_candidate_ids itself;
// left empty, the accepted proposal in the first test gets the seed as its parent.
ProposedCandidate proposal(std::map<std::string, std::string> payload) {
  ProposedCandidate p;
  p.payload = std::move(payload);
  return p;
}

class ProposerWaitingTest : public GenerationTest {
 protected:
  void SetUp() override {
    GenerationTest::SetUp();
    // Both names matter to the first test: they form the allowed list in its expected error text,
    // and they make "style" required there.
    config_.candidate.target_modules = {"prompt", "style"};
  }

  // A run in proposer waiting whose seed has reference scores on both minibatch rows.
  void open_with_seed(bool with_reference = true) {
    // Opens the run and walks it to RolloutQueueing before the state is filled in. The cursor
    // phase is then assigned directly, so no earlier phase has to run.
    open();
    move_run(RS::Ready);
    move_run(RS::RolloutQueueing);
    CandidateRecord seed = candidate_with("seed prompt");
    seed.payload.fields["style"] = "plain";
    // The id is computed from the payload, so it has to be taken again after "style" is added;
    // otherwise it would describe the prompt-only payload.
    seed.candidate_id = candidate_id(seed.payload);
    seed.train_reward = 0.5;
    if (with_reference) {
      // The frame ids match the rows in step_resources(). Without these frames the step measures
      // the parent first, which the with_reference=false test relies on.
      seed.sensor_frames = {frame("m1", "parent_minibatch_reference", {}, 0.5),
                            frame("m2", "parent_minibatch_reference", {}, 0.5)};
    }
    state_->candidates = {seed};
    state_->best_candidate_index = 0;
    state_->cursor.phase = P::ProposerWaiting;
  }

  GepaStepResources step_resources() {
    // The text of m1 is repeated word for word in the leakage test's prompt, so the two must be
    // changed together.
    auto r = resources({Json{{"id", "m1"}, {"text", "What is the capital of Freedonia today?"}},
                        Json{{"id", "m2"}, {"text", "Name the longest river of Sylvania."}}});
    // The whole train set serves as the minibatch. That gives the row ids m1 and m2 and the cost
    // of two rollouts that the budget test expects.
    r.minibatch_rows = r.train_rows;
    return r;
  }

  Result<GepaAdvanceOutcome> advance() {
    return advance_proposer_waiting(*context_, *state_, step_resources(), services_, stage_);
  }

  // Rereads the feed from the start on every call and keeps file order. Lines that do not parse
  // are skipped, and a feed that cannot be opened gives an empty list.
  std::vector<Json> events_of(std::string_view type) const {
    std::vector<Json> out;
    std::ifstream in(context_->artifact_paths.event_feed_path);
    for (std::string line; std::getline(in, line);) {
      auto value = parse_json(line);
      if (value && (*value)["type"] == type) out.push_back(*value);
    }
    return out;
  }

  // Keeps log order, so comparing with a full list checks the sequence as well as the states. A
  // second registration would show up as a repeated "registered".
  std::vector<std::string> candidate_states(const std::string& id) const {
    std::vector<std::string> states;
    for (const auto& row : log_rows("candidate"))
      if (row.entity_id == id) states.push_back(row.to_state);
    return states;
  }

  StageServices stage_ = loop_stage_services();
};

// Looks inside "fields" when the event has it, otherwise at the top level. A missing key gives an
// empty string rather than a failure.
std::string field_of(const Json& event, std::string_view key) {
  const Json* data = event.contains("fields") ? &event["fields"] : &event;
  return data->value(std::string(key), std::string());
}

TEST_F(ProposerWaitingTest, BadProposalsAreRejectedOneByOneAndTheRestGoesOn) {
  open_with_seed();
  ProposedCandidate not_text;  // prompt text that is a number
  // The payload map holds only strings, so a numeric prompt has to come in through the raw JSON in
  // extra.
  not_text.extra["proposed_payload"] = Json{{"prompt", 5}};
  state_->proposal_queue = {
      proposal({{"nickname", "x"}}),                          // outside the allowed map
      proposal({{"prompt", "better prompt"}, {"style", "crisp"}}),
      not_text,
      proposal({{"prompt", "better prompt"}, {"style", "crisp"}}),  // the same again
      ProposedCandidate{},                                      // nothing usable
  };
  // A parent without "style" makes the required field missing for a proposal that skips it.
  CandidateRecord bare = candidate_with("bare parent");
  // This parent has no reference frames either, but its proposal is rejected for the missing
  // "style", so no parent measurement starts and the step still ends in candidate_minibatch.
  bare.train_reward = 0.1;
  state_->candidates.push_back(bare);
  ProposedCandidate on_bare = proposal({{"prompt", "fresh"}});
  on_bare.parent_candidate_ids = {bare.candidate_id};
  state_->proposal_queue.push_back(on_bare);

  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "candidate_minibatch"));
  EXPECT_EQ(outcome->message, "candidate minibatch evaluation started");

  const auto rejected = events_of("proposal.rejected");
  ASSERT_EQ(rejected.size(), 4u);
  // Listed in queue order. The repeated proposal is absent because it is reported as a skipped
  // duplicate, not a rejection. An empty second value means the error text is not compared.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"unknown_candidate_field",
       "proposer returned unknown candidate field \"nickname\"; allowed fields: prompt, style"},
      {"no_mutable_payload", ""},
      {"no_mutable_payload", ""},
      {"required_field_missing", "candidate field \"style\" is required and must be non-empty"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(field_of(rejected[i], "reason"), expected[i].first) << i;
    if (!expected[i].second.empty()) {
      EXPECT_EQ(field_of(rejected[i], "error"), expected[i].second);
    }
  }
  EXPECT_EQ(events_of("candidate.registered").size(), 1u);
  EXPECT_EQ(events_of("candidate.duplicate_skipped").size(), 1u);
  ASSERT_EQ(state_->candidates.size(), 3u);  // seed, bare parent, the one good proposal
  const CandidateRecord& added = state_->candidates[2];
  EXPECT_EQ(added.payload.fields, (std::map<std::string, std::string>{{"prompt", "better prompt"},
                                                                      {"style", "crisp"}}));
  EXPECT_EQ(added.source, "reflector:frontier_variation");
  EXPECT_EQ(persisted_, std::vector<std::string>{added.candidate_id});
  EXPECT_EQ(candidate_states(added.candidate_id), std::vector<std::string>{"registered"});

  // Reads the run back from storage, so the checks below show that the step saved its result and
  // did not only change state_.
  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, P::CandidateMinibatch);
  // Six entries were queued: four rejected, one registered and one duplicate. Each moves the index
  // on by one.
  EXPECT_EQ(stored->cursor.proposal_index, 6u);
  ASSERT_TRUE(stored->active_evaluation);
  ASSERT_EQ(stored->active_evaluation->candidate_evaluations.size(), 1u);
  const auto& member = stored->active_evaluation->candidate_evaluations[0];
  EXPECT_EQ(member.candidate_id, added.candidate_id);
  EXPECT_EQ(member.parent_id, state_->candidates[0].candidate_id);
  EXPECT_EQ(member.row_ids, (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(ProposerWaitingTest, OnlyBadProposalsLeaveNothingStartedAndTheQueueUsedUp) {
  open_with_seed();
  state_->proposal_queue = {proposal({{"nickname", "x"}})};
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // The action is phase_moved even though the phase stays the same; a used-up queue closes the
  // generation only on the following step.
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "proposer_waiting"));
  EXPECT_EQ(outcome->message, "no new candidate minibatches queued");
  EXPECT_EQ(state_->candidates.size(), 1u);
  EXPECT_EQ(state_->cursor.proposal_index, 1u);
  // The next step finds the queue used up and closes the generation.
  outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "generation_boundary"));
}

TEST_F(ProposerWaitingTest, ARegisteredCandidateWithoutRewardsIsResumedNotRegisteredAgain) {
  open_with_seed();
  ProposedCandidate p = proposal({{"prompt", "again"}, {"style", "plain"}});
  CandidateRecord earlier = candidate_with("again", state_->candidates[0].candidate_id);
  earlier.payload.fields["style"] = "plain";
  // Prompt and style equal the proposal's, so the recomputed id is the one that proposal's payload
  // leads to. The record has no minibatch reward, which is what sets it apart from a finished
  // duplicate.
  earlier.candidate_id = candidate_id(earlier.payload);
  state_->candidates.push_back(earlier);
  state_->proposal_queue = {p};
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "candidate minibatch evaluation started");
  EXPECT_EQ(state_->candidates.size(), 2u);
  EXPECT_TRUE(events_of("candidate.registered").empty());
  EXPECT_TRUE(persisted_.empty());
  ASSERT_TRUE(state_->active_evaluation);
  // Index 1 is the record pushed above, so the evaluation uses the existing entry and no copy is
  // appended.
  EXPECT_EQ(state_->active_evaluation->candidate_evaluations.at(0).candidate_index, 1u);
}

TEST_F(ProposerWaitingTest, ARerunAfterAFailedStepDoesNotRegisterTheCandidateTwice) {
  open_with_seed();
  state_->proposal_queue = {proposal({{"prompt", "better"}, {"style", "plain"}})};
  // A full copy, taken after the queue is filled, so the rerun sees the same proposal at the same
  // index.
  const GepaRunState before = *state_;
  int calls = 0;
  services_.next_rollout_budget_breach =
      [&calls](GepaRunContext&) -> Result<std::optional<BudgetLimitBreach>> {
    // Only the first budget query fails; later ones report no breach, which lets the rerun go
    // through.
    if (calls++ == 0) return fail(OptimizerError::Invariant{"ledger down"});
    return std::nullopt;
  };
  ASSERT_FALSE(advance());
  *state_ = before;  // the failed step's state is discarded, as the engine step does
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "candidate minibatch evaluation started");
  // Restoring state_ does not undo what the first attempt wrote to the feed or the log, so a count
  // of one here covers both attempts together.
  EXPECT_EQ(events_of("candidate.registered").size(), 1u);
  EXPECT_EQ(candidate_states(state_->candidates[1].candidate_id),
            std::vector<std::string>{"registered"});
  EXPECT_EQ(state_->candidates.size(), 2u);
}

TEST_F(ProposerWaitingTest, ForbiddenLeakageRejectsInTheRegistryAndTheCandidateMachine) {
  open_with_seed();
  state_->proposal_queue = {
      proposal({{"prompt", "Answer: What is the capital of Freedonia today?"}, {"style", "x"}})};
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "no new candidate minibatches queued");
  // Unlike a proposal with an unknown field, a leaking one stays in the candidate list and is
  // persisted, with its status and leakage metadata.
  ASSERT_EQ(state_->candidates.size(), 2u);
  const CandidateRecord& leaked = state_->candidates[1];
  EXPECT_EQ(leaked.status, "rejected_leakage");
  EXPECT_TRUE(leaked.acceptance_metadata.contains("leakage"));
  EXPECT_EQ(persisted_, std::vector<std::string>{leaked.candidate_id});
  EXPECT_EQ(candidate_states(leaked.candidate_id),
            (std::vector<std::string>{"registered", "rejected_leakage"}));
  const auto detected = events_of("candidate.leakage_detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(field_of(detected[0], "example_id"), "m1");
  EXPECT_EQ(field_of(detected[0], "policy"), "forbid");
  // The transition log does pass through "registered" on the way to the rejection, but no
  // candidate.registered event is sent for it.
  EXPECT_TRUE(events_of("candidate.registered").empty());
}

TEST_F(ProposerWaitingTest, ABudgetDeferralEndsTheIntakeAndMovesTheCandidateMachine) {
  ledger_ = 1;  // two minibatch rows, one rollout left
  open_with_seed();
  state_->proposal_queue = {proposal({{"prompt", "one"}, {"style", "a"}}),
                            proposal({{"prompt", "two"}, {"style", "b"}})};
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "no new candidate minibatches queued");
  // The index goes to the end of the queue, past the second proposal, although only the first one
  // was turned into a candidate.
  EXPECT_EQ(state_->cursor.proposal_index, 2u);
  ASSERT_EQ(state_->candidates.size(), 2u);  // the second proposal was never looked at
  EXPECT_EQ(state_->candidates[1].status, "deferred_budget");
  EXPECT_EQ(candidate_states(state_->candidates[1].candidate_id),
            (std::vector<std::string>{"registered", "deferred_budget"}));
  const auto deferred = events_of("candidate.deferred");
  ASSERT_EQ(deferred.size(), 1u);
  // The counts are numbers, so they are read from the JSON directly; field_of returns text.
  const Json& data = deferred[0]["fields"];
  EXPECT_EQ(data["required_rollouts"], 2);
  EXPECT_EQ(data["available_rollouts"], 1);
}

TEST_F(ProposerWaitingTest, AParentWithoutReferenceIsMeasuredOnceNotAfterItsRowsFailed) {
  open_with_seed(/*with_reference=*/false);
  state_->proposal_queue = {proposal({{"prompt", "new"}, {"style", "a"}})};
  auto outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "parent_minibatch_reference"));
  // The index stays on the proposal while its parent is measured, so the same proposal is taken up
  // again afterwards.
  EXPECT_EQ(state_->cursor.proposal_index, 0u);
  ASSERT_TRUE(state_->active_evaluation);
  EXPECT_EQ(state_->active_evaluation->stage, "parent_minibatch_reference");
  EXPECT_EQ(state_->active_evaluation->candidate_id, state_->candidates[0].candidate_id);

  // Its rows were given up: the reference finisher returns here with the evaluation installed.
  for (const std::string& row : state_->active_evaluation->row_ids) {
    FailedRolloutAttempt failed;
    failed.candidate_id = state_->candidates[0].candidate_id;
    failed.stage = "parent_minibatch_reference";
    failed.example_id = row;
    state_->active_evaluation->failed_attempts.push_back(failed);
  }
  // With two rows this sets the next index to 2, so no row is left to run and each one has a
  // failed attempt on record.
  state_->active_evaluation->next_row_index = state_->active_evaluation->row_ids.size();
  outcome = advance();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "no new candidate minibatches queued");
  EXPECT_EQ(events_of("candidate.parent_reference_failed").size(), 1u);
  EXPECT_EQ(state_->cursor.proposal_index, 1u);
  EXPECT_EQ(events_of("candidate.registered").size(), 1u);  // the resumed candidate, once
}

TEST_F(ProposerWaitingTest, OnlyAnEligibleDuplicateBecomesTheFirstBestCandidate) {
  struct Case {
    std::string status;
    std::optional<double> train;
    bool becomes_best;
  };
  const std::vector<Case> cases = {{"full_train_evaluated", 0.7, true},
                                   {"rejected_full_train", 0.7, false},
                                   {"deferred_budget", 0.7, false},
                                   {"minibatch_evaluated", std::nullopt, false}};
  open_with_seed();
  for (const Case& c : cases) {
    // Each case works on its own copy, so a best candidate chosen in one case cannot carry over to
    // the next. The event feed is still shared.
    GepaRunState state = *state_;
    CandidateRecord known = candidate_with("known", state.candidates[0].candidate_id);
    known.payload.fields["style"] = "plain";
    known.candidate_id = candidate_id(known.payload);
    known.status = c.status;
    known.train_reward = c.train;
    // The minibatch reward makes this a candidate that has already been scored, unlike the one
    // resumed in the earlier test.
    known.minibatch_reward = 0.4;
    state.candidates.push_back(known);
    // Cleared so that the duplicate has the chance to become the first best candidate;
    // open_with_seed() had set it to the seed.
    state.best_candidate_index.reset();
    state.proposal_queue = {proposal({{"prompt", "known"}, {"style", "plain"}})};
    auto outcome =
        advance_proposer_waiting(*context_, state, step_resources(), services_, stage_);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // The seed is at index 0 and the known candidate at 1. The comparison is false both when no
    // best is set and when another index is chosen, so the negative cases accept either.
    EXPECT_EQ(state.best_candidate_index == std::optional<std::size_t>(1), c.becomes_best)
        << c.status;
  }
}

}  // namespace
}  // namespace tavro_gepa
