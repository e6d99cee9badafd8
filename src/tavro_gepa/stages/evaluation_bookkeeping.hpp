// The small steps every stage finish shares: the finished result of one candidate's
// evaluation, its coverage event, the candidate's entity moves and its registry row.
//
// Design note: a finish that failed part-way is run again by a later step from the last stored
// cursor, so what it wrote before failing is in the transition log and the event feed but not
// in the run state. `FinishGuard` makes the second run write nothing twice:
//  1. A finish is a rerun when the candidate's latest logged state is one its finish moves it
//     to (a state the stage's evaluating state never is).
//  2. On a rerun a candidate move to a state the candidate already reached after its last
//     evaluating state is skipped, and an event already in the feed with the same type and the
//     same fields is not emitted again. A fresh finish checks nothing.
//  3. Registry rows are upserts and need no guard.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/candidate_summaries.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_optimizer_platform/run_state/fsm/entity_machines.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::fsm::CandidateState;
using tavro_optimizer_platform::fsm::CandidateTrigger;

// The finished result of one candidate's evaluation; owns copies of its source.
struct CandidateEvaluation {
  std::vector<RolloutScore> scores;
  std::vector<FailedRolloutAttempt> failed_attempts;
  std::vector<SensorFrame> sensor_frames;
  double mean_reward = 0.0;  // 0 without rollouts
  std::uint64_t rollout_count = 0;
  std::uint64_t row_count = 0;
  UsageTotals usage;
  double cost_usd = 0.0;
};

CandidateEvaluation evaluation_from_active(const GepaActiveEvaluation& evaluation);
// The same, taking the evaluation's scores, failures and frames instead of copying them (a
// heldout evaluation of every candidate holds megabytes of frames).
CandidateEvaluation evaluation_from_active(GepaActiveEvaluation&& evaluation);
CandidateEvaluation evaluation_from_active_candidate(const GepaActiveCandidateEvaluation& member);

struct EvaluationCoverage {
  std::uint64_t required = 0;
  std::uint64_t scored = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  bool complete = false;
};
EvaluationCoverage evaluation_coverage(const CandidateEvaluation& evaluation);

// Adds the evaluation's usage, cost and rollouts to the run's totals and one usage-ledger
// record per sensor frame.
void book_evaluation(GepaRunState& state, const CandidateEvaluation& evaluation);

// The members with their evaluations, in member order, each booked into the run's totals.
// Each member's scores, failures and frames move into its evaluation; the member keeps the rest.
std::vector<std::pair<GepaActiveCandidateEvaluation, CandidateEvaluation>>
collect_group_member_evaluations(std::vector<GepaActiveCandidateEvaluation> members,
                                 GepaRunState& state);

class FinishGuard;

// "optimizer.evaluation.coverage.updated" for the evaluation.
Result<void> emit_evaluation_coverage(GepaRunContext& context,
                                      const std::optional<std::string>& candidate_id,
                                      std::string_view stage,
                                      const CandidateEvaluation& evaluation,
                                      const FinishGuard* guard = nullptr);

// One logged move of the candidate; the generation is clamped to the largest signed 64-bit value.
Result<void> record_candidate_transition(GepaRunContext& context, std::string_view candidate_id,
                                         const std::optional<std::string>& parent_id,
                                         std::uint64_t generation, CandidateState to,
                                         CandidateTrigger trigger, Json details);

// The candidate's JSON with its seed summaries, upserted into the run's candidate registry, its
// frames stored with their metadata compacted as the run's end leaves them.
Result<void> persist_candidate_snapshot(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                                        std::string_view run_id, const CandidateRecord& candidate);

// Sets the candidate's acceptance metadata to an acceptance decision's details, keeping the
// "generation" it was proposed in: the no-improvement stop counts candidates by it.
void set_decision_acceptance_metadata(CandidateRecord& candidate, JsonObject decision);

// The same rows for candidate `index` of `state`, the candidate's text put together from its
// cursor item (see `candidate_item_text`), whose kept summary the save that follows uses again.
// The candidate must not change after the call without a new stamp.
Result<void> persist_candidate_snapshot_at(GepaRunContext& context, GepaRunState& state,
                                           std::size_t index);

// The registry entry at `index`, or the invariant error `message` when there is none.
Result<std::size_t> checked_candidate_index(const GepaRunState& state, std::uint64_t index,
                                            std::string message);

// See the design note. Copyable; holds no reference.
class FinishGuard {
 public:
  // A guard for a finish of `candidate_id` whose moves end in one of `finish_states`.
  static Result<FinishGuard> open(GepaRunContext& context, std::string_view candidate_id,
                                  std::span<const CandidateState> finish_states);
  // A rerun detected by the caller (a finish without a candidate move).
  static FinishGuard rerun_of_events() {
    FinishGuard guard;
    guard.rerun_ = true;
    return guard;
  }

  bool rerun() const { return rerun_; }
  bool already_emitted(GepaRunContext& context, std::string_view type, const Json& fields) const;

  Result<void> emit(GepaRunContext& context, std::string_view type, std::string_view message,
                    Json fields) const;
  Result<void> transition(GepaRunContext& context, std::string_view candidate_id,
                          const std::optional<std::string>& parent_id, std::uint64_t generation,
                          CandidateState to, CandidateTrigger trigger, Json details);

 private:
  bool rerun_ = false;
  std::set<std::string> reached_;  // states logged after the last evaluating state
};

// A JSON number, or null when not finite (an optional one is `finite_or_null` of the run's
// candidate summaries).
Json finite_or_null(double value);

struct StageServices;

// The decision's JSON form, or the JSON error of writing it.
Result<Json> decision_json(const AcceptanceDecision& decision);

// Pushes the stop check of `result`, the finished evaluation of `candidate_id` at `stage`. Its
// metadata: the stage, the generation when there is one, the evaluation's rollout count as
// "rollout_delta" and its mean reward as "average_reward".
Result<void> push_evaluation_stop_check(GepaRunContext& context, GepaRunState& state,
                                        const StageServices& services, std::string_view stage,
                                        std::string reason,
                                        std::optional<std::uint64_t> generation,
                                        const std::string& candidate_id,
                                        const CandidateEvaluation& result);

}  // namespace tavro_gepa
