/*
 * Checks the state machines of candidates and proposer rounds against move lists written out by
 * hand. A template tries every combination of state, target and trigger through the transition
 * log, so a move that is missing or added in the code's table fails just as a wrong one does.
 * Separate tests cover what the table cannot express: the first move of an entity, stored state
 * names that do not match, and the mapping from rollout stage to candidate move. The fixture gives
 * each test a fresh log in a temporary directory.
 */
#include "tavro_gepa/generation/entity_machines.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"

namespace tavro_gepa::machines {
namespace {

using tavro_optimizer_platform::fsm::NewTransitionRow;
using tavro_optimizer_platform::fsm::TransitionLog;

using Move = std::tuple<std::string, std::string, std::string>;  // from, to, trigger

// The allowed moves as the run's documentation lists them, independently of the code's table.
const std::set<Move>& candidate_moves() {
  // Moves to archived start only from states with no evaluation in progress, and no move leads out
  // of archived. The accepted state can be entered again: accepted, heldout_evaluating,
  // heldout_scored and back to accepted. A candidate in rejected_full_train can take the same
  // heldout path and then also ends in accepted, on the full_train_accepted trigger.
  static const std::set<Move> moves = {
      {"registered", "minibatch_evaluating", "evaluation_started"},
      {"registered", "full_train_evaluating", "evaluation_started"},
      {"registered", "rejected_leakage", "leakage_detected"},
      {"registered", "deferred_budget", "deferred_budget"},
      {"registered", "archived", "archived"},
      {"minibatch_evaluating", "minibatch_evaluated", "evaluation_finished"},
      {"minibatch_evaluated", "accepted_minibatch", "minibatch_accepted"},
      {"minibatch_evaluated", "rejected_minibatch", "minibatch_rejected"},
      {"minibatch_evaluated", "deferred_budget", "deferred_budget"},
      {"accepted_minibatch", "full_train_evaluating", "evaluation_started"},
      {"accepted_minibatch", "deferred_budget", "deferred_budget"},
      {"rejected_minibatch", "archived", "archived"},
      {"full_train_evaluating", "full_train_evaluated", "evaluation_finished"},
      {"full_train_evaluated", "accepted", "full_train_accepted"},
      {"full_train_evaluated", "rejected_full_train", "full_train_rejected"},
      {"accepted", "heldout_evaluating", "heldout_started"},
      {"accepted", "archived", "archived"},
      {"rejected_full_train", "heldout_evaluating", "heldout_started"},
      {"rejected_full_train", "archived", "archived"},
      {"rejected_leakage", "archived", "archived"},
      {"deferred_budget", "archived", "archived"},
      {"heldout_evaluating", "heldout_scored", "heldout_finished"},
      {"heldout_scored", "accepted", "full_train_accepted"},
  };
  return moves;
}

const std::set<Move>& round_moves() {
  // A round runs in a straight line except at returned, where parsing succeeds or fails. Both
  // branches end in closed, which has no way out.
  static const std::set<Move> moves = {
      {"requested", "dispatched", "dispatched"},
      {"dispatched", "generating", "generation_started"},
      {"generating", "returned", "generation_returned"},
      {"returned", "parsed_ok", "parsed"},
      {"returned", "parse_failed", "parse_failed"},
      {"parsed_ok", "closed", "closed"},
      {"parse_failed", "closed", "closed"},
  };
  return moves;
}

class EntityMachinesTest : public ::testing::Test {
 protected:
  // Opening the log can fail, so it happens here instead of in a constructor, and the optional
  // stays empty until then. A fatal failure in SetUp keeps the test body from running, so sink()
  // is not called on an empty log.
  void SetUp() override {
    auto log = TransitionLog::open(dir_.path());
    ASSERT_TRUE(log) << log.error().to_string();
    log_.emplace(std::move(*log));
  }
  TransitionSink sink() const { return log_->sink(); }

  // Members are destroyed in reverse order, so the log goes away before the directory it lives in.
  // Keep this declaration above the log.
  tavro_optimizer_platform::test_support::TempDir dir_{"gepa_machines"};
  std::optional<TransitionLog> log_;
};

// Every (logged state, target, trigger) of a machine through the log's checked step: a fresh
// entity per case, placed in the logged state by a raw row.
template <typename E>
void expect_machine_follows(const TransitionSink& sink, const std::set<Move>& listed,
                            std::string_view final_state) {
  const auto& table = E::table();
  int entity = 0;
  for (std::size_t from = 0; from < table.states.size(); ++from) {
    for (std::size_t to = 0; to < table.states.size(); ++to) {
      for (std::size_t trigger = 0; trigger < table.triggers.size(); ++trigger) {
        // A new id for each case means that no earlier case has left a state behind. The counter
        // also keeps ids unique when two cases share the same starting state.
        const std::string id = std::string(table.entity_type) + std::to_string(++entity);
        const std::string from_name(table.states[from]);
        const std::string to_name(table.states[to]);
        const std::string trigger_name(table.triggers[trigger]);
        // The raw record call does not check the machine's table, so it can place an entity in a
        // state that normally takes several moves to reach, with a trigger name of its own.
        ASSERT_TRUE(sink.record(NewTransitionRow{.entity_type = table.entity_type,
                                                 .entity_id = id,
                                                 .to_state = from_name,
                                                 .trigger = "seeded"}));
        // Staying in the same state is allowed on any trigger, except in the final state. For
        // example, registered to registered on leakage_detected passes though it is not listed,
        // while archived to archived is refused.
        const bool expected = listed.contains({from_name, to_name, trigger_name}) ||
                              (from == to && from_name != final_state);
        // The casts turn table positions into enum values, so the enumerators must be declared in
        // the same order as the names in the table. Otherwise the names compared below would not
        // match.
        auto moved = sink.transition_entity_at<E>(
            std::nullopt, id, static_cast<typename E::State>(to),
            static_cast<typename E::Trigger>(trigger), std::nullopt, std::nullopt, Json::object());
        ASSERT_EQ(moved.has_value(), expected)
            << from_name << " -> " << to_name << " on " << trigger_name;
        if (moved) {
          EXPECT_EQ(moved->from_state, from_name);
          EXPECT_EQ(moved->to_state, to_name);
          EXPECT_EQ(moved->trigger, trigger_name);
        } else {
          // The result type depends on E, so the template keyword is needed for the compiler to
          // read get_if as a template. A refused move must be this specific error and must name
          // the attempted states and trigger.
          const auto* refused = moved.error().template get_if<
              tavro_optimizer_platform::OptimizerError::StateTransition>();
          ASSERT_NE(refused, nullptr) << moved.error().to_string();
          EXPECT_EQ(refused->from, from_name);
          EXPECT_EQ(refused->to, to_name);
          EXPECT_EQ(refused->trigger, trigger_name);
        }
      }
    }
  }
}

TEST_F(EntityMachinesTest, CandidateMachineAllowsExactlyTheListedMoves) {
  expect_machine_follows<CandidateEntity>(sink(), candidate_moves(), "archived");
}

TEST_F(EntityMachinesTest, ProposerRoundMachineAllowsExactlyTheListedMoves) {
  expect_machine_follows<ProposerRoundEntity>(sink(), round_moves(), "closed");
}

TEST_F(EntityMachinesTest, FirstMoveOnlyIntoTheFirstStateWithAnyTrigger) {
  // This move is listed from registered, but the entity has no rows yet, so it is refused and the
  // missing state is reported as a placeholder name.
  auto refused = transition_candidate(sink(), "c1", CandidateState::MinibatchEvaluating,
                                      CandidateTrigger::EvaluationStarted, 1, std::nullopt,
                                      Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get_if<tavro_optimizer_platform::OptimizerError::StateTransition>()
                ->from,
            "<missing>");
  // The same id now enters its first state with a trigger that fits a later move, and this is
  // accepted because the first move checks only the target state. The empty from_state also proves
  // that the refused attempt above left no row behind.
  auto first = transition_candidate(sink(), "c1", CandidateState::Registered,
                                    CandidateTrigger::EvaluationStarted, 4, "parent",
                                    Json{{"source", "seed"}}, 1234);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->from_state.has_value());
  EXPECT_EQ(first->entity_type, "candidate");
  EXPECT_EQ(first->generation, 4);
  EXPECT_EQ(first->parent_id, "parent");
  EXPECT_EQ(first->ts_unix_ms, 1234);
  EXPECT_EQ(first->metadata, (Json{{"source", "seed"}}));

  // The proposer round follows the same rule: dispatched is refused as a first state, and
  // requested is accepted even with the Closed trigger.
  auto round = transition_proposer_round(sink(), "job-1", ProposerRoundState::Dispatched,
                                         ProposerRoundTrigger::Dispatched, 0, "gepa_p",
                                         Json::object());
  ASSERT_FALSE(round);
  auto requested = transition_proposer_round(sink(), "job-1", ProposerRoundState::Requested,
                                             ProposerRoundTrigger::Closed, 0, "gepa_p",
                                             Json::object());
  ASSERT_TRUE(requested) << requested.error().to_string();
  EXPECT_EQ(requested->entity_type, "proposer_round");
  EXPECT_EQ(requested->parent_id, "gepa_p");
}

TEST_F(EntityMachinesTest, StoredStateNamesMatchExactly) {
  // Names are compared without trimming or changing case. A stored name that is off by one space
  // or capital is reported as a broken log and not as a refused move, although registered to
  // archived is itself a listed move.
  for (const char* stored : {"Registered", " registered", "registered "}) {
    const std::string id = std::string("odd") + stored;
    ASSERT_TRUE(sink().record(
        NewTransitionRow{.entity_type = "candidate", .entity_id = id, .to_state = stored,
                         .trigger = "x"}));
    auto moved = transition_candidate(sink(), id, CandidateState::Archived,
                                      CandidateTrigger::Archived, std::nullopt, std::nullopt,
                                      Json::object());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(),
              "optimizer invariant violated: transition log contains unknown candidate state \"" +
                  std::string(stored) + "\" for entity " + id);
  }
  EXPECT_EQ(CandidateEntity::state_from_name("heldout_scored"), CandidateState::HeldoutScored);
  EXPECT_FALSE(CandidateEntity::state_from_name("Heldout_scored").has_value());
  EXPECT_EQ(ProposerRoundEntity::state_from_name("parse_failed"),
            ProposerRoundState::ParseFailed);
  // The id joins the prefix odd with a stored name that starts with a space. Reading the latest
  // state returns the text as stored, without checking it against the known names, so it works
  // even where a move fails.
  auto latest = latest_candidate_state(sink(), "odd registered");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, std::optional<std::string>(" registered"));
}

TEST(RolloutStartCandidateMoveTest, StagesMapToTheirEvaluatingStates) {
  using CS = CandidateState;
  using CT = CandidateTrigger;
  // A stage with no move leaves the candidate's state alone, which is the case for proposer work
  // and the parent's reference minibatch. The seed goes straight to full train evaluation,
  // matching the listed move from registered. Stage names are case sensitive, so Heldout with a
  // capital gives no move.
  struct Case {
    const char* stage;
    std::optional<std::pair<CS, CT>> move;
  } cases[] = {
      {"candidate_minibatch", std::pair{CS::MinibatchEvaluating, CT::EvaluationStarted}},
      {"candidate_full_train", std::pair{CS::FullTrainEvaluating, CT::EvaluationStarted}},
      {"seed_full_train", std::pair{CS::FullTrainEvaluating, CT::EvaluationStarted}},
      {"heldout", std::pair{CS::HeldoutEvaluating, CT::HeldoutStarted}},
      {"proposer", std::nullopt},
      {"parent_minibatch_reference", std::nullopt},
      {"Heldout", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rollout_start_candidate_move(c.stage), c.move) << c.stage;
}

}  // namespace
}  // namespace tavro_gepa::machines
