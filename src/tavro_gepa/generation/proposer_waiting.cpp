/*
 * Turns a generation's queued proposals into registered candidates and starts their minibatch
 * evaluations as one group. `advance_proposer_waiting` builds an `Intake` whose `run` walks the
 * queue from the cursor: `take_in` normalizes a proposal and registers or resumes its candidate,
 * then `minibatch` weighs the parent's rewards and the rollout budget. A parent without a reward
 * on those rows gets a reference evaluation first; that ends the step with the cursor unmoved, so
 * the next pass takes the same proposals again and resumes their candidates.
 * `persist_gepa_run_state` is called here only after an evaluation has been installed.
 */
#include "tavro_gepa/generation/proposer_waiting.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "tavro_gepa/generation/entity_machines.hpp"
#include "tavro_gepa/generation/generation_boundary.hpp"
#include "tavro_gepa/generation/generation_start.hpp"
#include "tavro_gepa/generation/leakage.hpp"
#include "tavro_gepa/generation/proposal_intake.hpp"
#include "tavro_gepa/generation/rollout_stages.hpp"
#include "tavro_gepa/runtime/rollout_budget.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"
#include "tavro_gepa/stages/stage_finishers.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::saturating_add;
using platform::saturating_sub;

constexpr std::string_view kGroupStarted = "candidate minibatch evaluation started";
constexpr std::string_view kReferenceStarted = "parent minibatch reference evaluation started";
constexpr std::string_view kNothingStarted = "no new candidate minibatches queued";

// The transition log takes a signed generation. Without the cap, a value such as 2^63 would turn
// negative in the cast; here it becomes 9223372036854775807.
std::int64_t capped_generation(std::uint64_t generation) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(generation, kMax));
}

// The view points into `text`, so the optional passed in must outlive every use of the result.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}



// In the async modes at most the plan's in-flight count (at least 1) starts per call.
std::optional<std::size_t> batch_limit(const platform::TavroOptimizerConfig& config) {
  auto plan = GepaPipelineRuntimePlan::from_config(config);
  if (!plan || !plan->async_plan()) return std::nullopt;
  // A limit of 0 would make `run` break before its first proposal (0 started >= 0 allowed), and
  // the cursor would never move; hence the floor of 1.
  return std::max<std::size_t>(1, plan->async_plan()->max_in_flight_candidates);
}

std::optional<std::size_t> registry_index(const GepaRunState& state, std::string_view id) {
  for (std::size_t i = 0; i < state.candidates.size(); ++i) {
    if (state.candidates[i].candidate_id == id) return i;
  }
  return std::nullopt;
}


// The finished reference evaluation of `parent` over exactly `rows`, still installed from the
// step before, when it left some row without a reference reward.
Result<bool> reference_gave_up(const GepaRunState& state, std::size_t parent,
                               std::span<const Json> rows) {
  // Completion counts given-up rows as well as scored ones, so a complete evaluation can still
  // hold failed attempts. That combination is what this function looks for.
  const auto& active = state.active_evaluation;
  if (!active || active->stage != kStageParentMinibatchReference ||
      active->candidate_index != parent || !rollout_evaluation_complete(*active)) {
    return false;
  }
  // Rows are compared by position, so the same rows in another order count as a different
  // minibatch and the earlier failure does not apply to them.
  if (active->row_ids.size() != rows.size()) return false;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (active->row_ids[r] != TAVRO_TRY(platform::task_identity(rows[r]))) return false;
  }
  return !active->failed_attempts.empty();
}

// One instance serves one step: `started_`, `reserved_` and `seen_` begin empty and describe only
// this pass. It keeps references to the arguments of the step, so it must not outlive that call.
class Intake {
 public:
  Intake(GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
         const GenerationServices& services, const StageServices& stage)
      : context_(context), state_(state), resources_(resources), services_(services),
        stage_(stage), gepa_(context.config.gepa), generation_(state.cursor.generation) {}

  Result<GepaAdvanceOutcome> run() {
    const std::uint64_t queue_length = state_.proposal_queue.size();
    // Nothing is left to take in, either because earlier calls used up the queue or because
    // `end_generation` moved the index to its end.
    if (state_.cursor.proposal_index >= queue_length) return boundary();
    const std::uint64_t limit = training_rollout_limit(context_.config);
    // A stop that came to hold while the round ran (spent budget or cost, or, in the pipelined
    // modes, a candidate under way that crossed the threshold) leaves its proposals untaken.
    if (generation_stop_condition(context_, state_)) return end_generation();
    // Fixed once for the whole pass, so a best candidate set later by `take_in` does not change
    // the parent of the remaining proposals. The index stays valid because the registry only grows
    // during the pass.
    default_parent_ = TAVRO_TRY(proposal_default_parent(state_));
    if (!services_.ledger_remaining_rollouts) {
      return fail(missing_generation_service("ledger_remaining_rollouts"));
    }
    const auto ledger = TAVRO_TRY(services_.ledger_remaining_rollouts(context_));
    // The tighter of the run's limit and the ledger counts. With a limit of 100, 70 rollouts used
    // and 20 left in the ledger, this is min(30, 20) = 20. A ledger without a value leaves only
    // the run's limit in force.
    available_ = std::min(saturating_sub(limit, state_.rollout_count),
                          ledger.value_or(std::numeric_limits<std::uint64_t>::max()));
    const auto max_started = batch_limit(context_.config);

    std::uint64_t i = state_.cursor.proposal_index;
    for (; i < queue_length; ++i) {
      // Tested before `take_in`, so proposal `i` is left untouched for a later call. Only started
      // members count: with a limit of 2, if proposal 0 is rejected and 1 and 2 start, the loop
      // stops at 3 and the cursor becomes 3.
      if (max_started && started_.size() >= *max_started) break;
      auto road = TAVRO_TRY(take_in(i));
      // Returns before the cursor assignment below. After a reference start the index therefore
      // still points at the first proposal of this pass, and the members gathered so far are
      // dropped and built again next time from their registered candidates.
      if (road.outcome) return std::move(*road.outcome);
      if (road.deferred) {
        // A deferral skips the rest of the queue, but members already in `started_` still go out
        // as a group below.
        i = queue_length;
        break;
      }
    }
    state_.cursor.proposal_index = i;
    if (started_.empty()) return stage_.move_to_proposer_waiting(context_, state_, resources_, kNothingStarted);
    state_.active_evaluation =
        stage_.new_rollout_group_evaluation(kStageCandidateMinibatch, std::move(started_), generation_);
    TAVRO_TRY_VOID(persist_gepa_run_state(context_, state_, resources_,
                                          GepaCursorPhase::CandidateMinibatch, "planned",
                                          std::string(kGroupStarted), {}));
    return GepaAdvanceOutcome::phase_moved(context_.run_id(), std::string(kStageCandidateMinibatch),
                                           std::string(kGroupStarted));
  }

 private:
  // What taking in one proposal led to: the step's outcome (it ends here), a deferral (the
  // generation's intake ends), or neither (next proposal).
  struct Road {
    std::optional<GepaAdvanceOutcome> outcome;
    bool deferred = false;
  };

  // Rejections and duplicates return an empty `Road`, which costs no budget and lets `run` go on.
  // Only a new or resumable candidate reaches `minibatch`.
  Result<Road> take_in(std::uint64_t i) {
    const ProposedCandidate& proposal = state_.proposal_queue[i];
    auto checked = TAVRO_TRY(normalize_proposal_for_intake(
        proposal, state_.candidates, default_parent_, resources_.prompt_program,
        context_.config.candidate.target_modules, generation_, i));
    if (auto* rejection = std::get_if<ProposalRejection>(&checked)) {
      TAVRO_TRY_VOID(context_.events.emit("proposal.rejected", "Proposal rejected",
                                          Json{{"generation", generation_},
                                               {"proposal_index", i},
                                               {"reason", rejection->reason},
                                               {"error", rejection->message}}));
      return Road{};
    }
    auto& normalized = std::get<NormalizedProposal>(checked);
    // A candidate taken in earlier in this pass is still "registered" without rewards, so the
    // registry check below would call it resumable and put it in the group twice.
    if (seen_.contains(normalized.candidate_id)) {
      TAVRO_TRY_VOID(emit_duplicate(normalized.candidate_id));
      return Road{};
    }
    std::size_t index = 0;
    if (auto found = registry_index(state_, normalized.candidate_id)) {
      // A parked candidate can look resumable, since its rewards are not yet recorded while its
      // rollouts are out, so both conditions are needed.
      if (!resumable_candidate(state_.candidates[*found]) || parked_in_pipeline(state_, normalized.candidate_id)) {
        TAVRO_TRY_VOID(emit_duplicate(normalized.candidate_id));
        // Only fills an empty best index; an existing best is never replaced here, whatever the
        // reward of the candidate found again.
        if (!state_.best_candidate_index && may_become_best_candidate(state_.candidates[*found])) {
          state_.best_candidate_index = *found;
        }
        return Road{};
      }
      seen_.insert(normalized.candidate_id);
      index = *found;
    } else {
      seen_.insert(normalized.candidate_id);
      auto registered = TAVRO_TRY(register_candidate(proposal, normalized, i));
      if (!registered) return Road{};
      index = *registered;
    }
    return minibatch(index, normalized.parent_index, i);
  }

  // The registry index of the new candidate, or none when leakage rejected it.
  Result<std::optional<std::size_t>> register_candidate(const ProposedCandidate& proposal,
                                                        NormalizedProposal& normalized,
                                                        std::uint64_t i) {
    const CandidateRecord& parent = state_.candidates[normalized.parent_index];
    CandidateRecord record;
    record.candidate_id = normalized.candidate_id;
    // Must run before the payload is moved into the record below, because the fallback bundle is
    // built from `normalized.payload`.
    record.lever_bundle = proposal.lever_bundle
                              ? *proposal.lever_bundle
                              : platform::LeverBundle::from_prompt_payload(
                                    record.candidate_id, parent.candidate_id, normalized.payload);
    record.payload = std::move(normalized.payload);
    record.parent_id = parent.candidate_id;
    record.source = "reflector:" + proposal_type_or_default(proposal);
    record.status = "registered";
    record.acceptance_metadata["proposal"] = metadata_value(proposal);
    record.acceptance_metadata["generation"] = generation_;

    // A step that failed after registering this candidate logged it already; its rerun takes
    // the candidate in again without announcing it twice.
    const auto logged = TAVRO_TRY(
        machines::latest_candidate_state(context_.transition_log.sink(), record.candidate_id));
    const auto hint = producer_leakage_hint(proposal.metadata);
    const auto match = leakage_match_for_payload(
        gepa_, record.payload.fields, resources_.train_rows,
        hint ? std::optional<std::string_view>(*hint) : std::nullopt);
    Json details{{"source", record.source},
                 {"parent_id", parent.candidate_id},
                 {"generation", generation_},
                 {"proposal_index", i}};
    if (match) {
      // The evidence goes into the record on a rerun too, since the record is built afresh each
      // time; `logged` holds back only the announcements.
      apply_leakage_evidence(record.acceptance_metadata, *match);
      if (!logged) {
        TAVRO_TRY_VOID(context_.events.emit("candidate.leakage_detected",
                                            "Candidate leaked labeled training text",
                                            Json{{"candidate_id", record.candidate_id},
                                                 {"example_id", match->example_id},
                                                 {"span", match->span},
                                                 {"chars", match->chars},
                                                 {"policy", match->policy.name()}}));
      }
      // Under any other policy kind the match stays as evidence in the metadata, and the candidate
      // is registered and evaluated as usual.
      if (match->policy.kind == LeakagePolicy::Kind::Forbid) {
        record.status = "rejected_leakage";
        TAVRO_TRY_VOID(persist_snapshot(record));
        details["status"] = record.status;
        // The candidate enters "registered" before it is rejected, so its log shows both states.
        // The rejection below does not depend on `logged`, because an earlier step may have failed
        // between the two entries.
        if (!logged) TAVRO_TRY_VOID(record_candidate_registered(context_, record, generation_, details));
        TAVRO_TRY(machines::transition_candidate(
            context_.transition_log.sink(), record.candidate_id,
            machines::CandidateState::RejectedLeakage, machines::CandidateTrigger::LeakageDetected,
            capped_generation(generation_), view_of(record.parent_id), details));
        // The rejected record stays in the registry, so a later proposal with the same id is found
        // there, is not resumable, and is skipped as a duplicate.
        state_.candidates.push_back(std::move(record));
        return std::optional<std::size_t>{};
      }
    }
    TAVRO_TRY_VOID(persist_snapshot(record));
    if (!logged) {
      TAVRO_TRY_VOID(record_candidate_registered(context_, record, generation_, details));
      TAVRO_TRY_VOID(context_.events.emit("candidate.registered", "Proposed candidate registered",
                                          Json{{"candidate_id", record.candidate_id},
                                               {"parent_id", parent.candidate_id},
                                               {"source", record.source},
                                               {"status", record.status},
                                               {"generation", generation_},
                                               {"proposal_index", i},
                                               {"values", record.payload.to_value()}}));
    }
    // Comes after the snapshot, log entry and event, so a failure in any of them leaves the
    // registry without the candidate. From here on `record` is moved from, and its index is the
    // last one.
    state_.candidates.push_back(std::move(record));
    return std::optional<std::size_t>{state_.candidates.size() - 1};
  }

  // Has five results: the candidate joins the group, is deferred, or is passed over after a failed
  // reference; or the step ends with a reference start or at the generation boundary.
  Result<Road> minibatch(std::size_t index, std::size_t parent_index, std::uint64_t i) {
    // The row choice takes the proposal's queue index. A later pass has to get the same rows for
    // it, since the parent's reward and a failed reference are both looked up by these rows.
    const std::vector<Json> rows =
        minibatch_rows(resources_.minibatch_rows, gepa_.batch_sampler, gepa_.minibatch_size,
                       generation_, i, gepa_.proposals_per_generation);
    const CandidateRecord& parent = state_.candidates[parent_index];
    const auto parent_reward = TAVRO_TRY(parent_minibatch_reward_for_rows(
        parent.sensor_frames, rows, context_.config.taskset.train_split));
    // Members gathered in this pass have spent nothing yet, so their rows are held back. With 20
    // available and 8 rows each, two members leave 4, and a third is deferred.
    const std::uint64_t remaining = saturating_sub(available_, reserved_);
    if (parent_reward) {
      if (rows.size() > remaining) {
        TAVRO_TRY_VOID(defer(index, Json{{"required_rollouts", rows.size()},
                                         {"available_rollouts", remaining}}));
        return Road{.outcome = std::nullopt, .deferred = true};
      }
      // The breach check is given no row count, so it cannot replace the comparison above; both
      // must pass.
      if (auto breach = TAVRO_TRY(breach_check())) {
        TAVRO_TRY_VOID(defer(index, Json{{"limit", breach->limit},
                                         {"requested", breach->requested},
                                         {"available", breach->available}}));
        return Road{.outcome = std::nullopt, .deferred = true};
      }
      const CandidateRecord& candidate = state_.candidates[index];
      auto member = TAVRO_TRY(stage_.new_active_candidate_evaluation(
          candidate.candidate_id, index, rows, generation_, i, std::nullopt));
      // The constructor has no parameter for the parent, so it is set here before the member joins
      // the group.
      member.parent_id = candidate.parent_id;
      started_.push_back(std::move(member));
      reserved_ = saturating_add(reserved_, rows.size());
      return Road{};
    }
    // Has to precede the reference start below: the cursor does not move for a reference, so
    // without this test the next pass would start the same failing reference again.
    if (TAVRO_TRY(reference_gave_up(state_, parent_index, rows))) {
      TAVRO_TRY_VOID(context_.events.emit(
          "candidate.parent_reference_failed",
          "Parent minibatch reference failed; candidate passed over",
          Json{{"candidate_id", state_.candidates[index].candidate_id},
               {"parent_id", parent.candidate_id},
               {"generation", generation_},
               {"proposal_index", i},
               {"failed_rows", state_.active_evaluation->failed_attempts.size()}}));
      return Road{};
    }
    // The reference needs one rollout per row as well. When that cannot be paid for, the
    // generation ends, and this candidate keeps its "registered" status instead of being marked
    // deferred.
    if (remaining < rows.size() || TAVRO_TRY(breach_check())) {
      return Road{.outcome = TAVRO_TRY(end_generation())};
    }
    auto evaluation = TAVRO_TRY(stage_.new_rollout_evaluation(kStageParentMinibatchReference,
                                                              parent_index, rows, generation_, i));
    evaluation.candidate_id = parent.candidate_id;
    // Replaces the evaluation installed by the step before, so `reference_gave_up` must have read
    // it by now. The stage names the parent reference, while the cursor phase persisted below is
    // the candidate minibatch.
    state_.active_evaluation = std::move(evaluation);
    TAVRO_TRY_VOID(persist_gepa_run_state(context_, state_, resources_,
                                          GepaCursorPhase::CandidateMinibatch, "planned",
                                          std::string(kReferenceStarted), {}));
    return Road{.outcome = GepaAdvanceOutcome::phase_moved(
                    context_.run_id(), std::string(kStageParentMinibatchReference),
                    std::string(kReferenceStarted))};
  }

  Result<std::optional<platform::BudgetLimitBreach>> breach_check() {
    if (!services_.next_rollout_budget_breach) {
      return fail(missing_generation_service("next_rollout_budget_breach"));
    }
    return services_.next_rollout_budget_breach(context_);
  }

  // The new status makes the candidate no longer resumable, so a later proposal with its id is
  // skipped as a duplicate. `counts` carries the reason: row counts from the rollout test, or the
  // limit reported by the breach check.
  Result<void> defer(std::size_t index, Json counts) {
    CandidateRecord& candidate = state_.candidates.mutable_at(index);
    candidate.status = std::string(kDeferredBudgetStatus);
    TAVRO_TRY_VOID(persist_snapshot(candidate));
    Json data{{"candidate_id", candidate.candidate_id},
              {"generation", generation_},
              {"stage", kStageCandidateMinibatch}};
    data.update(counts);
    TAVRO_TRY(machines::transition_candidate(
        context_.transition_log.sink(), candidate.candidate_id,
        machines::CandidateState::DeferredBudget, machines::CandidateTrigger::DeferredBudget,
        capped_generation(generation_), view_of(candidate.parent_id), data));
    return context_.events.emit("candidate.deferred", "Candidate deferred before minibatch",
                                std::move(data));
  }

  Result<void> persist_snapshot(const CandidateRecord& record) {
    if (!services_.persist_candidate_snapshot) {
      return fail(missing_generation_service("persist_candidate_snapshot"));
    }
    return services_.persist_candidate_snapshot(context_.workspace, context_.run_id(), record);
  }

  Result<void> emit_duplicate(const std::string& id) {
    return context_.events.emit("candidate.duplicate_skipped", "Duplicate candidate skipped",
                                Json{{"candidate_id", id}, {"generation", generation_}});
  }

  Result<GepaAdvanceOutcome> end_generation() {
    // With the index at the end, a further `run` on this queue goes straight to the boundary and
    // takes in no proposal.
    state_.cursor.proposal_index = state_.proposal_queue.size();
    return boundary();
  }

  Result<GepaAdvanceOutcome> boundary() {
    return complete_generation_boundary(context_, state_, resources_);
  }

  GepaRunContext& context_;
  GepaRunState& state_;
  const GepaStepResources& resources_;
  const GenerationServices& services_;
  const StageServices& stage_;
  const platform::GepaConfig& gepa_;
  const std::uint64_t generation_;
  std::size_t default_parent_ = 0;
  std::uint64_t available_ = 0;
  // Rows promised to the members in `started_`; it grows with each of them and is subtracted from
  // `available_`.
  std::uint64_t reserved_ = 0;
  std::vector<GepaActiveCandidateEvaluation> started_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

Result<std::size_t> proposal_default_parent(const GepaRunState& state) {
  if (state.candidates.empty()) {
    return fail(OptimizerError::Invariant{"GEPA has no candidate to use as proposal parent"});
  }
  // A wanted id that is not in the registry is no error; the search falls through to the best
  // candidate.
  if (const auto& wanted = state.cursor.pipeline_state.parent_candidate_id) {
    for (std::size_t i = 0; i < state.candidates.size(); ++i) {
      if (state.candidates[i].candidate_id == *wanted) return i;
    }
  }
  // The bounds test keeps an index beyond the registry from being returned; such a value falls
  // back to candidate 0.
  if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
    return *state.best_candidate_index;
  }
  return std::size_t{0};
}

bool resumable_candidate(const CandidateRecord& candidate) {
  // Deferral and leakage rejection both change the status, which alone ends resumability; a
  // recorded reward ends it even if the status stays.
  return candidate.status == "registered" && !candidate.minibatch_reward &&
         !candidate.train_reward;
}

// Whether the async pipeline holds an evaluation of the candidate in progress: a proposer
// round that returns it again while its rollouts are out must not start it a second time.
bool parked_in_pipeline(const GepaRunState& state, std::string_view candidate_id) {
  // One partial can cover several candidates, so each list is searched rather than the map's key.
  for (const auto& [id, partial] : state.cursor.pipeline_state.candidate_partials)
    if (std::find(partial.candidate_ids.begin(), partial.candidate_ids.end(), candidate_id) !=
        partial.candidate_ids.end())
      return true;
  return false;
}

bool may_become_best_candidate(const CandidateRecord& candidate) {
  // The prefix covers "rejected_leakage" and any other status that begins with "rejected".
  return candidate.train_reward && !candidate.status.starts_with("rejected") &&
         candidate.status != kDeferredBudgetStatus;
}

Result<void> record_candidate_registered(GepaRunContext& context, const CandidateRecord& candidate,
                                         std::uint64_t generation, Json details) {
  // Does not check for an earlier entry; the intake calls it only when the log holds no state for
  // the candidate.
  TAVRO_TRY(machines::transition_candidate(
      context.transition_log.sink(), candidate.candidate_id, machines::CandidateState::Registered,
      machines::CandidateTrigger::Registered, capped_generation(generation), view_of(candidate.parent_id),
      std::move(details)));
  return {};
}

Result<GepaAdvanceOutcome> advance_proposer_waiting(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    const GenerationServices& services,
                                                    const StageServices& stage) {
  return Intake(context, state, resources, services, stage).run();
}

}  // namespace tavro_gepa
