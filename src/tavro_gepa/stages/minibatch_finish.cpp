/*
 * Settles candidates whose minibatch rollouts are done: each is compared with its parent on the
 * same rows and ends up rejected, deferred for lack of budget, or queued for full-train
 * evaluation. The single and the grouped finish share decide_minibatch, which stores scores and
 * frames, records the events and returns a verdict; the budget check comes after it, in the
 * callers. The registry in the run state is changed in place and the candidate's snapshot
 * persisted along the way. The single finish moves the proposal cursor on rejection and deferral,
 * while the grouped one leaves it alone and keeps count of the rollouts promised to earlier
 * members.
 */
#include "tavro_gepa/stages/stage_finishers.hpp"

#include <iterator>
#include <limits>
#include <set>

#include "tavro_gepa/scoring/score_comparison.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

// Declared here until runtime/rollout_rows.hpp can be included beside the cursor headers (both
// define the chunk-size bound).
std::vector<tavro_optimizer_platform::Json> minibatch_rows(
    std::span<const tavro_optimizer_platform::Json> pool,
    const tavro_optimizer_platform::GepaBatchSamplerConfig& sampler, std::uint64_t minibatch_size,
    std::uint64_t generation, std::uint64_t proposal_index,
    std::uint64_t proposals_per_generation);

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;

// Both deferral causes, too few rollouts left and a breached limit, put this text in the decision,
// so the decision's reason does not tell them apart.
constexpr std::string_view kDeferralReason = "insufficient budget for full-train evaluation";

// Collects the task identities into a set, so duplicate rows collapse into one entry and later
// iteration is sorted. The first row whose identity cannot be read fails the whole call.
Result<std::set<std::string>> identities(std::span<const Json> rows) {
  std::set<std::string> ids;
  for (const Json& row : rows) ids.insert(TAVRO_TRY(tavro_optimizer_platform::task_identity(row)));
  return ids;
}

// Which member of a finish is being decided, with what the single and grouped finish differ in.
struct MinibatchSubject {
  // Not validated when the subject is built; decide_minibatch checks it against the registry
  // before it writes to the record.
  std::uint64_t candidate_index = 0;
  std::optional<std::string> member_parent_id;  // grouped: fallback parent
  std::uint64_t generation = 0;
  // Together with generation it determines, through minibatch_rows, which rows the candidate and
  // its parent are compared on.
  std::uint64_t proposal_index = 0;
  // Permits the fallback to member_parent_id. The single finish leaves it false and depends on the
  // parent id in the registry.
  bool grouped = false;
};

// What a decided member leads to.
struct MinibatchVerdict {
  // decide_minibatch yields only Rejected or Accepted. Deferred is set by defer_for_budget, once a
  // caller has looked at the budget.
  enum class Kind { Rejected, Deferred, Accepted } kind = Kind::Rejected;
  // Carried into the full-train evaluation on acceptance. Its reason is filled in only for a
  // rejection or a deferral.
  AcceptanceDecision decision;
  std::string parent_id;
  double parent_reward = 0.0;
  // Position in state.candidates that has already passed the range check, so callers index with it
  // directly.
  std::size_t index = 0;
};

// Steps 2 to 18 and the acceptance move of step 19: everything up to the budget check.
Result<MinibatchVerdict> decide_minibatch(GepaRunContext& context, GepaRunState& state,
                                          const GepaStepResources& resources,
                                          const MinibatchSubject& subject,
                                          CandidateEvaluation& result, FinishGuard& guard,
                                          const StageServices& services) {
  // Everything down to the index check only reads, so a missing parent, missing reference scores
  // or a bad index returns before the candidate record is touched.
  const auto& gepa = context.config.gepa;
  const std::string& split = context.config.taskset.train_split;
  std::optional<std::string> parent_id;
  // An index past the registry is not reported here, it just leaves parent_id empty. In the single
  // finish that ends as the missing parent error below; a grouped member that brings its own
  // parent id gets as far as checked_candidate_index.
  if (subject.candidate_index < state.candidates.size()) {
    parent_id = state.candidates[subject.candidate_index].parent_id;
  }
  // The registry's parent takes precedence; the member's own copy counts only when the registry
  // gives none.
  if (!parent_id && subject.grouped) parent_id = subject.member_parent_id;
  if (!parent_id) return fail(OptimizerError::Invariant{"candidate minibatch missing parent"});
  std::optional<std::size_t> parent_index;
  // Records refer to their parent by id, not by position, so the registry is searched in order and
  // the first match is used.
  for (std::size_t i = 0; i < state.candidates.size(); ++i) {
    if (state.candidates[i].candidate_id == *parent_id) {
      parent_index = i;
      break;
    }
  }
  if (!parent_index) {
    return fail(OptimizerError::Invariant{"parent candidate " + *parent_id + " is missing"});
  }
  // The rows are worked out again from the pool, the sampler settings, the generation and the
  // proposal index instead of being read from the evaluation. These inputs have to be the ones the
  // parent's reference rollouts were made with, otherwise the task ids below find no matching
  // frames.
  const std::vector<Json> rows =
      minibatch_rows(resources.minibatch_rows, gepa.batch_sampler, gepa.minibatch_size,
                     subject.generation, subject.proposal_index, gepa.proposals_per_generation);
  // An empty optional means that at least one of these rows has no reference frame on the parent.
  // That is an invariant failure here and must not be read as a reward of 0.
  const auto parent_reward = TAVRO_TRY(parent_minibatch_reward_for_rows(
      state.candidates[*parent_index].sensor_frames, rows, split));
  if (!parent_reward) {
    return fail(OptimizerError::Invariant{"parent candidate " + *parent_id +
                                          " is missing minibatch reference scores for generation " +
                                          std::to_string(subject.generation)});
  }
  const std::size_t index = TAVRO_TRY(checked_candidate_index(
      state, subject.candidate_index,
      "candidate minibatch index " + std::to_string(subject.candidate_index) +
          " is outside candidate registry"));

  CandidateRecord& candidate = state.candidates.mutable_at(index);
  // Provisional status: a rejection or a deferral overwrites it, while an accepted candidate still
  // has it when the full-train evaluation is set up.
  candidate.status = "minibatch_evaluated";
  candidate.minibatch_reward = result.mean_reward;
  candidate.minibatch_scores = result.scores;
  // The frames are the candidate's from here on: moved, not held twice until the step ends.
  candidate.sensor_frames.insert(candidate.sensor_frames.end(),
                                 std::make_move_iterator(result.sensor_frames.begin()),
                                 std::make_move_iterator(result.sensor_frames.end()));
  // Leaves an empty list instead of moved-from frames, since result is still passed to the stop
  // check below.
  result.sensor_frames.clear();

  // Rows whose rollouts were given up have no evidence; both sides are compared on the rows
  // they both cover.
  const ScoreComparisonRules rules{.acceptance_criterion = gepa.minibatch_acceptance_criterion,
                                   .objective_acceptance = gepa.objective_acceptance,
                                   .margin = gepa.minibatch_accept_margin};
  // The evidence consists of pointers to the registry records plus stage names, so the candidate's
  // new frames must already have been appended above to take part. The candidate is the challenger
  // and the parent the incumbent.
  const CoveredComparison compared = TAVRO_TRY(compare_candidates_on_covered_rows(
      resources.objective_set, rows, split, kStageCandidateMinibatch,
      CandidateEvidence{&state.candidates[index], {std::string(kStageCandidateMinibatch)},
                        std::string(kStageCandidateMinibatch)},
      CandidateEvidence{&state.candidates[*parent_index],
                        {std::string(kStageParentMinibatchReference)},
                        std::string(kStageParentMinibatchReference)},
      rules));
  // Either side can be absent. The pairing check needs both, and an absent side shows up in the
  // event below as an empty list of task ids.
  if (compared.challenger && compared.incumbent) {
    TAVRO_TRY_VOID(ensure_paired_minibatch_score_vectors(*compared.challenger, *compared.incumbent));
  }
  // A minibatch row outside the reflection rows fails the step here, before a snapshot is
  // persisted or an event emitted, although the record in memory already holds the new scores.
  const Json alignment =
      TAVRO_TRY(minibatch_reflection_alignment(rows, resources.reflection_rows));
  const ScoreVectorPreference& preference = compared.preference;

  // No best candidate is allowed and falls back to the parent as reference; an index that is set
  // but out of range is an error.
  const std::optional<std::size_t> best = state.best_candidate_index;
  if (best && *best >= state.candidates.size()) {
    return fail(OptimizerError::Invariant{"best candidate index " + std::to_string(*best) +
                                          " is outside candidate registry"});
  }
  // Used only for best_train_reward in the decision. The minibatch verdict itself comes from the
  // comparison with the parent, not with the best candidate.
  const CandidateRecord& reference = state.candidates[best ? *best : *parent_index];
  MinibatchVerdict verdict;
  verdict.index = index;
  verdict.parent_id = *parent_id;
  verdict.parent_reward = *parent_reward;
  AcceptanceDecision& d = verdict.decision;
  d.candidate_id = state.candidates[index].candidate_id;
  d.parent_id = *parent_id;
  d.accepted_minibatch = preference.accepted;
  // Both rewards come from the evaluation result and the parent's reference frames, not from the
  // comparison on covered rows. Their difference therefore does not explain the verdict by itself.
  d.candidate_minibatch_reward = result.mean_reward;
  d.parent_minibatch_reward = *parent_reward;
  // A reference without a training reward cannot arise once the seed is finished; the
  // decision record holds only finite numbers, so it reads as 0.
  d.best_train_reward = reference.train_reward && std::isfinite(*reference.train_reward)
                            ? *reference.train_reward
                            : 0.0;
  d.comparison_result = preference.comparison_result;
  d.score = preference.score;

  CandidateRecord& record = state.candidates.mutable_at(index);
  record.acceptance_score = preference.score;
  set_decision_acceptance_metadata(record, preference.metadata);
  // This snapshot holds the scores and the acceptance metadata under the provisional status.
  // Rejection and deferral change the record afterwards and so persist it again.
  TAVRO_TRY_VOID(persist_candidate_snapshot_at(context, state, index));

  const double m = result.mean_reward;
  const double p = *parent_reward;
  const std::string candidate_id = record.candidate_id;
  TAVRO_TRY_VOID(push_evaluation_stop_check(context, state, services, kStageCandidateMinibatch,
                                            "candidate minibatch evaluation completed",
                                            subject.generation, candidate_id, result));

  const Json candidate_task_ids =
      compared.challenger ? Json(compared.challenger->task_ids) : Json::array();
  const Json parent_task_ids =
      compared.incumbent ? Json(compared.incumbent->task_ids) : Json::array();
  // finite_or_null is applied to the delta as well as to both rewards, because JSON has no way to
  // write NaN or infinity and a delta of two finite numbers can still overflow.
  Json fields = {{"candidate_id", candidate_id},
                 {"parent_id", *parent_id},
                 {"minibatch_reward", finite_or_null(m)},
                 {"parent_minibatch_reward", finite_or_null(p)},
                 {"minibatch_delta", finite_or_null(m - p)},
                 {"accepted_minibatch", preference.accepted},
                 {"candidate_minibatch_task_ids", candidate_task_ids},
                 {"parent_minibatch_task_ids", parent_task_ids}};
  // The copy is taken here because the two records part ways: the transition details gain the
  // stage, the event gains the parent's source stage and the alignment. It also has to happen
  // before fields is moved into emit.
  Json details = fields;
  details["stage"] = std::string(kStageCandidateMinibatch);
  fields["parent_minibatch_source_stage"] = std::string(kStageParentMinibatchReference);
  fields["reflection_alignment"] = alignment;
  TAVRO_TRY_VOID(guard.emit(context, "candidate.minibatch_evaluated",
                            "Candidate minibatch evaluated", std::move(fields)));
  // Both verdicts go through MinibatchEvaluated first; the move to RejectedMinibatch or
  // AcceptedMinibatch below starts from there.
  TAVRO_TRY_VOID(guard.transition(context, candidate_id, *parent_id, subject.generation,
                                  CandidateState::MinibatchEvaluated,
                                  CandidateTrigger::EvaluationFinished, std::move(details)));

  if (!preference.accepted) {
    verdict.kind = MinibatchVerdict::Kind::Rejected;
    // Set before decision_json runs, so that the transition and the rejection event carry the
    // reason.
    d.reason = preference.reason;
    state.candidates.mutable_at(index).status = "rejected_minibatch";
    const Json dj = TAVRO_TRY(decision_json(d));
    TAVRO_TRY_VOID(guard.transition(context, candidate_id, *parent_id, subject.generation,
                                    CandidateState::RejectedMinibatch,
                                    CandidateTrigger::MinibatchRejected, dj));
    TAVRO_TRY_VOID(guard.emit(context, "candidate.rejected", "Candidate rejected at minibatch", dj));
    // Needed a second time because the status changed after the first snapshot.
    TAVRO_TRY_VOID(persist_candidate_snapshot_at(context, state, index));
    return verdict;
  }
  // Acceptance changes no status and writes no further snapshot, since the caller still has to
  // check the budget and may turn the verdict into a deferral. A deferred candidate has thus
  // passed through AcceptedMinibatch.
  verdict.kind = MinibatchVerdict::Kind::Accepted;
  TAVRO_TRY_VOID(guard.transition(context, candidate_id, *parent_id, subject.generation,
                                  CandidateState::AcceptedMinibatch,
                                  CandidateTrigger::MinibatchAccepted,
                                  TAVRO_TRY(decision_json(d))));
  return verdict;
}

// A budget deferral, the same for both causes: one reason text and one event.
Result<void> defer_for_budget(GepaRunContext& context, GepaRunState& state,
                              MinibatchVerdict& verdict, std::uint64_t generation,
                              FinishGuard& guard,
                              const std::optional<tavro_optimizer_platform::BudgetLimitBreach>& breach) {
  // Overrides an Accepted verdict in place. The decision's accepted_minibatch stays true, which
  // keeps a deferral distinct from a rejection.
  verdict.kind = MinibatchVerdict::Kind::Deferred;
  CandidateRecord& candidate = state.candidates.mutable_at(verdict.index);
  candidate.status = "deferred_budget";
  verdict.decision.reason = std::string(kDeferralReason);
  const Json dj = TAVRO_TRY(decision_json(verdict.decision));
  TAVRO_TRY_VOID(guard.transition(context, candidate.candidate_id, verdict.parent_id, generation,
                                  CandidateState::DeferredBudget, CandidateTrigger::DeferredBudget,
                                  dj));
  // With a breach, the three numbers replace the acceptance metadata the record had. Without one,
  // as when the capacity falls short, that metadata stays. Either way this must precede the
  // snapshot below.
  if (breach) {
    candidate.acceptance_metadata = {{"limit", breach->limit},
                                     {"requested", breach->requested},
                                     {"available", breach->available}};
  }
  TAVRO_TRY_VOID(persist_candidate_snapshot_at(context, state, verdict.index));
  return guard.emit(context, "candidate.deferred", "Candidate deferred before full-train", dj);
}

// Caps the sum at the largest value instead of wrapping. A wrapped reservation would look small
// and let later group members past the capacity check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing with max - b finds the overflow without causing it. For b = 1, a = max - 1 still
  // adds up to max exactly, and a = max is caught and gives max.
  return a > max - b ? max : a + b;
}
}  // namespace

// Requires each minibatch task to occur among the reflection rows too, and returns both id lists,
// sorted and without duplicates, for the evaluation event. An empty minibatch passes. Minibatch
// ids a and c against reflection ids a and b fail with c listed as missing; extra reflection rows
// such as b do no harm.
Result<Json> minibatch_reflection_alignment(std::span<const Json> minibatch_rows,
                                            std::span<const Json> reflection_rows) {
  const std::set<std::string> minibatch = TAVRO_TRY(identities(minibatch_rows));
  const std::set<std::string> reflection = TAVRO_TRY(identities(reflection_rows));
  std::string missing;
  for (const std::string& id : minibatch) {
    if (reflection.contains(id)) continue;
    if (!missing.empty()) missing += ", ";
    // Going through Json quotes and escapes the id, so a comma or quote inside it cannot be
    // mistaken for a separator in the message.
    missing += Json(id).dump();
  }
  if (!missing.empty()) {
    return fail(OptimizerError::Invariant{
        "minibatch rows must be a subset of reflection rows; missing_from_reflection=[" + missing +
        "]"});
  }
  return Json{{"minibatch_task_ids", Json(std::vector<std::string>(minibatch.begin(), minibatch.end()))},
              {"reflection_task_ids",
               Json(std::vector<std::string>(reflection.begin(), reflection.end()))},
              {"minibatch_subset_of_reflection", true}};
}

// Finishes one candidate and decides where the run goes next. Rejection and deferral clear the
// active evaluation and return to proposer waiting; acceptance installs a full-train evaluation in
// its place. The cursor moves on by one after a rejection, jumps to the end of the queue after a
// deferral, and stays put after an acceptance.
Result<GepaAdvanceOutcome> finalize_candidate_minibatch(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        const GepaStepResources& resources,
                                                        GepaActiveEvaluation evaluation,
                                                        CandidateEvaluation result,
                                                        const StageServices& services) {
  if (!evaluation.candidate_index) {
    return fail(OptimizerError::Invariant{"candidate minibatch missing candidate index"});
  }
  const MinibatchSubject subject{.candidate_index = *evaluation.candidate_index,
                                 .member_parent_id = std::nullopt,
                                 .generation = evaluation.generation,
                                 .proposal_index = evaluation.proposal_index,
                                 .grouped = false};
  FinishGuard guard;
  // With an index outside the registry there is no candidate id to open a guard for. The default
  // guard is kept and decide_minibatch returns the error before using it.
  if (subject.candidate_index < state.candidates.size()) {
    guard = TAVRO_TRY(FinishGuard::open(context,
                                        state.candidates[subject.candidate_index].candidate_id,
                                        finish_states_of_stage(kStageCandidateMinibatch)));
  }
  MinibatchVerdict verdict =
      TAVRO_TRY(decide_minibatch(context, state, resources, subject, result, guard, services));
  if (verdict.kind == MinibatchVerdict::Kind::Rejected) {
    state.cursor.proposal_index += 1;
    set_active_evaluation(state, std::nullopt);
    return services.move_to_proposer_waiting(context, state, resources,
                                             "candidate rejected at minibatch");
  }
  const std::uint64_t train_rows = resources.train_rows.size();
  const std::uint64_t capacity =
      TAVRO_TRY(services.remaining_train_rollout_capacity(context, state.rollout_count));
  std::optional<tavro_optimizer_platform::BudgetLimitBreach> breach;
  // Full-train needs capacity for each training row: with 50 rows, a capacity of 49 defers, while
  // 50 goes on to the breach check.
  bool defer = capacity < train_rows;
  // The limits are asked about only when the rows fit. On a capacity deferral breach therefore
  // stays empty, and defer_for_budget leaves the acceptance metadata alone.
  if (!defer) {
    breach = TAVRO_TRY(services.next_rollout_budget_breach(context));
    defer = breach.has_value();
  }
  if (defer) {
    TAVRO_TRY_VOID(defer_for_budget(context, state, verdict, subject.generation, guard, breach));
    // Skips the rest of the queue, not just this proposal. With four proposals and the cursor at
    // 1, a rejection leads to 2 but a deferral to 4.
    state.cursor.proposal_index = proposal_queue_length(state);
    set_active_evaluation(state, std::nullopt);
    return services.move_to_proposer_waiting(context, state, resources,
                                             "candidate deferred before full-train");
  }
  GepaActiveEvaluation next = TAVRO_TRY(services.new_rollout_evaluation(
      kStageCandidateFullTrain, verdict.index, resources.train_rows, subject.generation,
      evaluation.proposal_index));
  // new_rollout_evaluation is given the index, rows, generation and proposal index only, so the
  // candidate id, the parent and the decision made here have to be filled in by hand.
  next.candidate_id = state.candidates[verdict.index].candidate_id;
  next.parent_id = verdict.parent_id;
  next.parent_minibatch_reward = verdict.parent_reward;
  next.decision = verdict.decision;
  // Installed before the state is persisted, so that the stored CandidateFullTrain phase comes
  // with the evaluation that belongs to it.
  set_active_evaluation(state, next);
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources,
                                        GepaCursorPhase::CandidateFullTrain, "completed",
                                        "candidate minibatch accepted", JsonObject{}));
  return GepaAdvanceOutcome::phase_moved(context.run_id(), "candidate_full_train",
                                         "candidate minibatch accepted");
}

// Decides the members one after another and gathers the accepted ones into a single full-train
// group. An error in one member ends the loop at once, with the records of earlier members already
// changed and persisted.
Result<GepaAdvanceOutcome> finalize_candidate_minibatch_group(GepaRunContext& context,
                                                              GepaRunState& state,
                                                              const GepaStepResources& resources,
                                                              GepaActiveEvaluation evaluation,
                                                              GroupMemberEvaluations members,
                                                              const StageServices& services) {
  // Rollouts promised to members accepted earlier in this loop. They have not run yet, so the loop
  // has to subtract them from the remaining capacity itself.
  std::uint64_t reserved = 0;
  std::vector<GepaActiveCandidateEvaluation> accepted;
  const std::uint64_t train_rows = resources.train_rows.size();
  for (auto& [member, result] : members) {
    const MinibatchSubject subject{.candidate_index = member.candidate_index,
                                   .member_parent_id = member.parent_id,
                                   .generation = member.generation,
                                   .proposal_index = member.proposal_index,
                                   .grouped = true};
    FinishGuard guard;
    if (member.candidate_index < state.candidates.size()) {
      guard = TAVRO_TRY(FinishGuard::open(context,
                                          state.candidates[member.candidate_index].candidate_id,
                                          finish_states_of_stage(kStageCandidateMinibatch)));
    }
    MinibatchVerdict verdict =
        TAVRO_TRY(decide_minibatch(context, state, resources, subject, result, guard, services));
    // decide_minibatch has already recorded the rejection, so nothing is left to do for this
    // member.
    if (verdict.kind == MinibatchVerdict::Kind::Rejected) continue;
    const std::uint64_t capacity =
        TAVRO_TRY(services.remaining_train_rollout_capacity(context, state.rollout_count));
    // The test keeps the unsigned subtraction from wrapping. If capacity stays at 100 and there
    // are 40 train rows, the first accepted member sees 100, the second 60 and the third 20, so
    // the third is deferred. A deferral reserves nothing.
    const std::uint64_t left = capacity > reserved ? capacity - reserved : 0;
    std::optional<tavro_optimizer_platform::BudgetLimitBreach> breach;
    bool defer = left < train_rows;
    if (!defer) {
      breach = TAVRO_TRY(services.next_rollout_budget_breach(context));
      defer = breach.has_value();
    }
    if (defer) {
      // The grouped finish keeps the candidate's acceptance metadata on either cause.
      TAVRO_TRY_VOID(
          defer_for_budget(context, state, verdict, member.generation, guard, std::nullopt));
      continue;
    }
    GepaActiveCandidateEvaluation next = TAVRO_TRY(services.new_active_candidate_evaluation(
        state.candidates[verdict.index].candidate_id, verdict.index, resources.train_rows,
        member.generation, member.proposal_index, std::nullopt));
    next.parent_id = verdict.parent_id;
    next.parent_minibatch_reward = verdict.parent_reward;
    next.decision = verdict.decision;
    accepted.push_back(std::move(next));
    reserved = saturating_add(reserved, train_rows);
  }
  // Reached when each member was rejected or deferred, and also when the group had no members at
  // all.
  if (accepted.empty()) {
    set_active_evaluation(state, std::nullopt);
    return services.move_to_proposer_waiting(context, state, resources,
                                             "candidate minibatch group finished");
  }
  // The group takes its generation from the finished evaluation, while each accepted member keeps
  // the generation and proposal index it came with.
  set_active_evaluation(state, services.new_rollout_group_evaluation(
                                   kStageCandidateFullTrain, std::move(accepted),
                                   evaluation.generation));
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources,
                                        GepaCursorPhase::CandidateFullTrain, "completed",
                                        "candidate minibatch group accepted", JsonObject{}));
  return GepaAdvanceOutcome::phase_moved(context.run_id(), "candidate_full_train",
                                         "candidate minibatch group accepted");
}

}  // namespace tavro_gepa
