/*
 * Carries an evaluation from its active form to its booked, reported and stored form. The active
 * lists become a `CandidateEvaluation`, which is added to the run's totals and usage ledger,
 * reported as a coverage event and used for the stop check. Candidate state changes go to the
 * transition log, and snapshots go to the candidate registry with frames passed as records beside
 * the JSON value. `FinishGuard` lets a finishing step run again after a resume by skipping the
 * events and transitions that were already recorded.
 */
#include "tavro_gepa/stages/evaluation_bookkeeping.hpp"

#include <limits>

#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_gepa/scoring/seed_rewards.hpp"
#include "tavro_gepa/stages/stage_services.hpp"
#include "tavro_optimizer_platform/run_state/transition_log.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::fsm::CandidateEntity;

// Copies the source's lists, or takes them from a source given as an rvalue.
template <typename Source>
CandidateEvaluation evaluation_of(Source&& source) {
  // Each `forward` below moves at most the one list it names, so the counts, row ids, usage and
  // cost can still be read from `source` afterwards. These are copied and stay on the source even
  // when it was given as an rvalue.
  CandidateEvaluation result;
  result.scores = std::forward<Source>(source).scores;
  result.failed_attempts = std::forward<Source>(source).failed_attempts;
  result.sensor_frames = std::forward<Source>(source).sensor_frames;
  result.rollout_count = source.rollout_count;
  // Without rollouts the mean is 0.0 instead of the NaN of 0/0; a reward sum of 3.0 over 4
  // rollouts gives 0.75.
  result.mean_reward = source.rollout_count == 0
                           ? 0.0
                           : source.reward_sum / static_cast<double>(source.rollout_count);
  // Counts the rows the evaluation was given, scored or not, which lets `evaluation_coverage` see
  // what is still pending.
  result.row_count = source.row_ids.size();
  result.usage = source.usage;
  result.cost_usd = source.cost_usd;
  return result;
}

// These states mark the start of an evaluation; `FinishGuard::open` forgets what was reached
// before the last of them.
bool is_evaluating_state(std::string_view state) {
  return state == "minibatch_evaluating" || state == "full_train_evaluating" ||
         state == "heldout_evaluating";
}
}  // namespace

CandidateEvaluation evaluation_from_active(const GepaActiveEvaluation& evaluation) {
  return evaluation_of(evaluation);
}

// Gives up the evaluation's three lists to the result, so the caller must not count on them
// afterwards.
CandidateEvaluation evaluation_from_active(GepaActiveEvaluation&& evaluation) {
  return evaluation_of(std::move(evaluation));
}

CandidateEvaluation evaluation_from_active_candidate(const GepaActiveCandidateEvaluation& member) {
  return evaluation_of(member);
}

// With 5 rows, 3 scored and 1 failed, `required` is 5, `pending` 1 and `complete` false.
EvaluationCoverage evaluation_coverage(const CandidateEvaluation& evaluation) {
  EvaluationCoverage c;
  c.scored = evaluation.rollout_count;
  c.failed = evaluation.failed_attempts.size();
  // Without row ids the rollouts themselves are taken as the requirement, but just when nothing
  // failed; with failures `required` keeps its initial value.
  if (evaluation.row_count > 0) {
    c.required = evaluation.row_count;
  } else if (c.failed == 0) {
    c.required = evaluation.rollout_count;
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum stops at the largest value instead of wrapping to a small one, which would make
  // finished work look pending.
  const std::uint64_t done = c.scored > max - c.failed ? max : c.scored + c.failed;
  c.pending = c.required > done ? c.required - done : 0;
  // One failure is enough to make this false, even when nothing is pending. The counts must also
  // be equal: 6 scored for 5 required leaves `pending` at 0 but is not complete.
  c.complete = c.failed == 0 && c.scored == c.required;
  return c;
}

// Adds to the run's totals and has no check for repeats, so an evaluation must be booked once; a
// second call would count its usage, cost and rollouts again.
void book_evaluation(GepaRunState& state, const CandidateEvaluation& evaluation) {
  state.usage.merge(evaluation.usage);
  state.cost_usd += evaluation.cost_usd;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Holds the total at the largest value when the sum would overflow.
  state.rollout_count = state.rollout_count > max - evaluation.rollout_count
                            ? max
                            : state.rollout_count + evaluation.rollout_count;
  std::vector<tavro_optimizer_platform::usage::UsageLedgerRecord> records;
  records.reserve(evaluation.sensor_frames.size());
  for (const SensorFrame& frame : evaluation.sensor_frames) {
    records.push_back(tavro_optimizer_platform::usage::UsageLedgerRecord::from_sensor_frame(frame));
  }
  append_usage_ledger(state, records);
}

// Returns the members in their given order, each beside its evaluation, and books every evaluation
// on the way; the caller must not book them again.
std::vector<std::pair<GepaActiveCandidateEvaluation, CandidateEvaluation>>
collect_group_member_evaluations(std::vector<GepaActiveCandidateEvaluation> members,
                                 GepaRunState& state) {
  std::vector<std::pair<GepaActiveCandidateEvaluation, CandidateEvaluation>> pairs;
  pairs.reserve(members.size());
  for (GepaActiveCandidateEvaluation& member : members) {
    // Moves just the three lists out of `member`. Its ids, counts and usage remain, so the member
    // can still go into the pair below.
    CandidateEvaluation evaluation = evaluation_of(std::move(member));
    // Booking reads the evaluation's frames, so it has to come before the evaluation is moved into
    // the pair.
    book_evaluation(state, evaluation);
    pairs.emplace_back(std::move(member), std::move(evaluation));
  }
  return pairs;
}

// With a guard, an event equal to one already recorded is not emitted again during a rerun;
// without one it is always sent to the event log.
Result<void> emit_evaluation_coverage(GepaRunContext& context,
                                      const std::optional<std::string>& candidate_id,
                                      std::string_view stage,
                                      const CandidateEvaluation& evaluation,
                                      const FinishGuard* guard) {
  const EvaluationCoverage c = evaluation_coverage(evaluation);
  // A missing candidate id is written as null, so the event has the same members in either case.
  Json fields = {{"candidate_id", candidate_id ? Json(*candidate_id) : Json(nullptr)},
                 {"stage", std::string(stage)},
                 {"required", c.required},
                 {"scored", c.scored},
                 {"failed", c.failed},
                 {"pending", c.pending},
                 {"complete", c.complete}};
  constexpr std::string_view kType = "optimizer.evaluation.coverage.updated";
  if (guard) return guard->emit(context, kType, "Evaluation coverage updated", std::move(fields));
  return context.events.emit(kType, "Evaluation coverage updated", std::move(fields));
}

Result<void> record_candidate_transition(GepaRunContext& context, std::string_view candidate_id,
                                         const std::optional<std::string>& parent_id,
                                         std::uint64_t generation, CandidateState to,
                                         CandidateTrigger trigger, Json details) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The log takes a signed generation, so a value above 9223372036854775807 is held there instead
  // of turning negative in the cast.
  const auto clamped = static_cast<std::int64_t>(generation > kMax ? kMax : generation);
  std::optional<std::string_view> parent;
  if (parent_id) parent = *parent_id;
  TAVRO_TRY(context.transition_log.sink().transition_entity_at<CandidateEntity>(
      std::nullopt, candidate_id, to, trigger, clamped, parent, std::move(details)));
  return {};
}

namespace {

// The candidate's frames as the run stores them: a frame whose metadata is made from its trace
// alone with its metadata compacted, the form the run's end leaves (so the end finds it stored
// and writes it not again), since its trace's file holds the rest and a resume makes it whole
// from there; any other frame whole (a copy shares its texts), compacted by the end. The frames
// the run observed go beside them, for the rows derived from the whole frame.
std::vector<SensorFrame> stored_frames(const CandidateRecord& candidate) {
  // Holds one frame for each of the candidate's frames, in the same order; the candidate itself is
  // not changed.
  std::vector<SensorFrame> out;
  out.reserve(candidate.sensor_frames.size());
  for (const SensorFrame& frame : candidate.sensor_frames)
    out.push_back(metadata_made_from_trace(frame) ? artifact_sensor_frame(frame) : frame);
  return out;
}

}  // namespace

// Builds the whole JSON value from the record. `persist_candidate_snapshot_at` is the variant that
// reuses text already written for the candidate and comes here when there is none.
Result<void> persist_candidate_snapshot(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                                        std::string_view run_id, const CandidateRecord& candidate) {
  namespace ws = tavro_optimizer_platform::workspace;
  // The frames go as records: the projection writes their texts straight from them.
  Json value;
  try {
    // The conversion can throw; the catch turns that into an error result, the way the callers
    // expect failures.
    value = tavro_optimizer_platform::record::to_json_without(candidate, "sensor_frames");
  } catch (const std::exception& e) {
    return fail(OptimizerError::json(tavro_optimizer_platform::JsonError(e.what())));
  }
  // The summaries are made from the candidate's own frames, not from the compacted copies below,
  // so compaction cannot change them.
  enrich_candidate_value_with_seed_summaries(value, candidate);
  // Kept in a named local, as is `value`, so that both live until the registry call returns.
  const std::vector<SensorFrame> frames = stored_frames(candidate);
  const ws::RegistryCandidate entry{
      .value = value, .frames = frames, .observed_frames = candidate.sensor_frames};
  return ws::persist_candidate_registry(store, run_id, std::span<const ws::RegistryCandidate>(&entry, 1));
}

// Replaces the old metadata except for its generation. Old {"generation": 3, "note": 1} with
// decision {"accepted": true} gives {"accepted": true, "generation": 3}. A generation already in
// the decision wins, since `try_emplace` does not overwrite. The copy must come before the
// assignment that discards the old map.
void set_decision_acceptance_metadata(CandidateRecord& candidate, JsonObject decision) {
  if (const auto generation = candidate.acceptance_metadata.find("generation");
      generation != candidate.acceptance_metadata.end())
    decision.try_emplace("generation", generation->second);
  candidate.acceptance_metadata = std::move(decision);
}

// Expects `index` to be below `state.candidates.size()` and does not test it;
// `checked_candidate_index` is the way to get such an index.
Result<void> persist_candidate_snapshot_at(GepaRunContext& context, GepaRunState& state,
                                           std::size_t index) {
  namespace ws = tavro_optimizer_platform::workspace;
  const CandidateRecord& candidate = state.candidates[index];
  const CandidateItemText text = candidate_item_text(state, index);
  // No position for the frames' list means the text cannot be split around it, so the snapshot is
  // built from the record instead.
  if (text.frames_at == std::string::npos)
    return persist_candidate_snapshot(context.workspace, context.run_id(), candidate);
  // The value gives the rows' columns, so it holds only the members they read, not the score
  // lists; the stored text is the item's with the frames' list in place of the empty one.
  namespace record = tavro_optimizer_platform::record;
  Json value = Json::object();
  try {
    value["candidate_id"] = candidate.candidate_id;
    value["parent_id"] = record::write(candidate.parent_id);
    value["source"] = candidate.source;
    value["status"] = candidate.status;
    value["payload"] = record::write(candidate.payload);
    value["lever_bundle"] = record::write(candidate.lever_bundle);
    value["minibatch_reward"] = record::write(candidate.minibatch_reward);
    value["train_reward"] = record::write(candidate.train_reward);
    value["heldout_reward"] = record::write(candidate.heldout_reward);
    value["acceptance_score"] = candidate.acceptance_score;
    value["acceptance_metadata"] = candidate.acceptance_metadata;
  } catch (const std::exception& e) {
    return fail(OptimizerError::json(tavro_optimizer_platform::JsonError(e.what())));
  }
  const CheckpointItemText& item = text.item;
  // Rebuilds the item's text up to the frames' list. `own` lacks a stretch that lies in `shared`
  // and belongs at offset `at`, while `frames_at` is an offset in `own` and must not be below
  // `at`. With `at` 10, `length` 50 and `frames_at` 30, the pieces are 10, 50 and 20 characters,
  // which is exactly the 80 reserved.
  std::string before;
  before.reserve(text.frames_at + item.length);
  before.append(item.own, 0, item.at);
  before.append(*item.shared, item.from, item.length);
  before.append(item.own, item.at, text.frames_at - item.at);
  const std::vector<SensorFrame> frames = stored_frames(candidate);
  // The text after the frames starts two characters past `frames_at`, which skips the empty list
  // "[]". It is a view into `text`, so `text` and `before` must both outlive the registry call.
  const ws::RegistryCandidate entry{
      .value = value,
      .frames = frames,
      .text_before_frames = before,
      .text_after_frames = std::string_view(item.own).substr(text.frames_at + 2),
      .observed_frames = candidate.sensor_frames};
  return ws::persist_candidate_registry(context.workspace, context.run_id(),
                                        std::span<const ws::RegistryCandidate>(&entry, 1));
}

Result<std::size_t> checked_candidate_index(const GepaRunState& state, std::uint64_t index,
                                            std::string message) {
  // Compared at full 64-bit width before the cast, so a large index cannot be narrowed into a
  // valid one. An empty candidate list refuses every index.
  if (index >= state.candidates.size()) {
    return fail(OptimizerError::Invariant{std::move(message)});
  }
  return static_cast<std::size_t>(index);
}

// Decides whether a finishing step is being repeated. If the candidate's latest state is not among
// `finish_states`, or it has none, the returned guard lets everything through. Otherwise the log
// is replayed to learn which states were reached since the last evaluation began.
Result<FinishGuard> FinishGuard::open(GepaRunContext& context, std::string_view candidate_id,
                                      std::span<const CandidateState> finish_states) {
  FinishGuard guard;
  auto sink = context.transition_log.sink();
  const auto latest = TAVRO_TRY(sink.latest_state(CandidateEntity::entity_type(), candidate_id));
  if (!latest) return guard;
  bool finishing = false;
  for (CandidateState s : finish_states) finishing |= CandidateEntity::state_name(s) == *latest;
  if (!finishing) return guard;
  guard.rerun_ = true;
  // The whole log is read just for a rerun; the usual first pass ends above.
  const auto rows = TAVRO_TRY(
      tavro_optimizer_platform::fsm::TransitionLog::read_run_dir(context.artifact_paths.run_dir));
  for (const auto& row : rows) {
    if (row.entity_type != CandidateEntity::entity_type() || row.entity_id != candidate_id) continue;
    if (is_evaluating_state(row.to_state)) {
      // A new evaluation opens a new round, so states from earlier rounds must not suppress its
      // transitions. With rows minibatch_evaluating, A, heldout_evaluating, B, the set ends as
      // {B}, and a transition to A is recorded again.
      guard.reached_.clear();
    } else {
      guard.reached_.insert(row.to_state);
    }
  }
  return guard;
}

bool FinishGuard::already_emitted(GepaRunContext& context, std::string_view type,
                                  const Json& fields) const {
  if (!rerun_) return false;
  const auto& events = context.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The cheap type test comes first, so records are fetched and their JSON compared for matching
    // types alone. The fields must be fully equal; the message plays no part.
    if (events.event_type_at(i) == type && events.record_at(i).fields == fields) return true;
  }
  return false;
}

Result<void> FinishGuard::emit(GepaRunContext& context, std::string_view type,
                               std::string_view message, Json fields) const {
  // The check needs `fields` intact, so it stands before the move into the event log. Skipping
  // counts as success.
  if (already_emitted(context, type, fields)) return {};
  return context.events.emit(type, message, std::move(fields));
}

Result<void> FinishGuard::transition(GepaRunContext& context, std::string_view candidate_id,
                                     const std::optional<std::string>& parent_id,
                                     std::uint64_t generation, CandidateState to,
                                     CandidateTrigger trigger, Json details) {
  const std::string name(CandidateEntity::state_name(to));
  // On a first pass `rerun_` is false, so a repeated transition is handed to the log as usual and
  // the set is not consulted.
  if (rerun_ && reached_.contains(name)) return {};
  TAVRO_TRY_VOID(record_candidate_transition(context, candidate_id, parent_id, generation, to,
                                             trigger, std::move(details)));
  // Reached after a successful write alone; a failed transition returns above and stays open for
  // another attempt.
  reached_.insert(name);
  return {};
}

// JSON has no form for NaN or infinity, so these become null.
Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Turns an exception of the conversion into an error result, so callers need no catch of their
// own.
Result<Json> decision_json(const AcceptanceDecision& decision) {
  try {
    return tavro_optimizer_platform::record::to_json(decision);
  } catch (const std::exception& e) {
    return fail(OptimizerError::json(tavro_optimizer_platform::JsonError(e.what())));
  }
}

// The budget status and the check use the run totals as they stand in `state`, so the evaluation
// has to be booked beforehand if they are to include it. `result` supplies just the rollout delta
// and the mean reward.
Result<void> push_evaluation_stop_check(GepaRunContext& context, GepaRunState& state,
                                        const StageServices& services, std::string_view stage,
                                        std::string reason,
                                        std::optional<std::uint64_t> generation,
                                        const std::string& candidate_id,
                                        const CandidateEvaluation& result) {
  StopCheck check{.status = services.budget_status(context, state.rollout_count, state.cost_usd),
                  .reason = std::move(reason),
                  .generation = generation,
                  .candidate_id = candidate_id,
                  .evaluation_stage = std::string(stage),
                  .rollout_count = state.rollout_count,
                  .cost_usd = state.cost_usd,
                  .metadata = {{"stage", std::string(stage)},
                               {"rollout_delta", result.rollout_count},
                               {"average_reward", finite_or_null(result.mean_reward)}}};
  // The metadata has a generation member when one was given and otherwise no such key.
  if (generation) check.metadata["generation"] = *generation;
  return services.push_stopper_snapshot(state, context, std::move(check));
}

}  // namespace tavro_gepa
