/*
 * Starts a run by registering its seed candidate, and writes the stop-check records and snapshot
 * checkpoints. A snapshot begins as a JSON value built from the configuration, counters and
 * frontier, and candidate summaries are added either as JSON items or by splicing kept texts into
 * the written text. The result goes through record_checkpoint_snapshot, which numbers it and hands
 * it to the workspace store. The seed step uses the plain JSON form, while
 * record_run_state_checkpoint uses the stored form with object references. Both draw numbers from
 * the run state's checkpoint counter, and the spliced forms also share its kept summaries.
 */
#include "tavro_gepa/generation/initialization.hpp"

#include <cmath>
#include <limits>

#include "tavro_gepa/generation/entity_machines.hpp"
#include "tavro_gepa/generation/generation_start.hpp"
#include "tavro_gepa/generation/heldout_budget.hpp"
#include "tavro_gepa/run/candidate_summaries.hpp"
#include "tavro_gepa/state/ids.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/seed_rewards.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/run_state/stopper_state.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa {

namespace {

namespace sm = tavro_optimizer_platform::state_machine;
using tavro_optimizer_platform::OptimizerError;

// Rewards pass through finite_or_null because JSON has no number for NaN or infinity; a missing
// parent is written as null, so the key is present either way.
Json frontier_summary(const FrontierMember& member) {
  Json out = Json::object();
  out["candidate_id"] = member.candidate_id;
  out["parent_id"] = member.parent_id ? Json(*member.parent_id) : Json(nullptr);
  out["source"] = member.source;
  out["train_reward"] = finite_or_null(member.train_reward);
  out["heldout_reward"] = finite_or_null(member.heldout_reward);
  return out;
}

}  // namespace

// With a total of 100, a train limit of 60 and no heldout limit, the result is 60 + 100 = 160, so
// it can be larger than max_total_rollouts. Only when both split limits are unset does the total
// stand alone.
std::uint64_t snapshot_rollout_limit(const tavro_optimizer_platform::GepaConfig& gepa) {
  if (!gepa.max_train_rollouts && !gepa.max_heldout_rollouts) return gepa.max_total_rollouts;
  const std::uint64_t train = gepa.max_train_rollouts.value_or(gepa.max_total_rollouts);
  const std::uint64_t heldout = gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts);
  // Tested by subtraction because the unsigned sum itself would wrap to a small limit. With
  // heldout at 1 and train at the maximum, train exceeds maximum - 1 and the limit stays at the
  // maximum.
  if (train > std::numeric_limits<std::uint64_t>::max() - heldout) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return train + heldout;
}

Result<void> push_stopper_snapshot(
    MarkedList<tavro_optimizer_platform::stopper::StopperStateRecord>& stopper_states,
    std::uint64_t& stopper_sequence,
                                   const GepaRunContext& context, StopperSnapshotInput input,
                                   const tavro_optimizer_platform::Env& env) {
  const auto& gepa = context.config.gepa;
  namespace stopper = tavro_optimizer_platform::stopper;
  // The record is given stopper_sequence + 1 while the counter itself stays put, so an early
  // return here leaves both the list and the counter untouched. From 4, a success appends record 5
  // and leaves 5; a failure leaves 4.
  auto record = TAVRO_TRY(stopper::StopperStateRecord::from_input(
      stopper::StopperStateInput{.generation = input.generation,
                                 .status = std::move(input.status),
                                 .sequence_number = stopper_sequence + 1,
                                 .reason = std::move(input.reason),
                                 .candidate_id = std::move(input.candidate_id),
                                 .evaluation_stage = std::move(input.evaluation_stage),
                                 .rollout_count = input.rollout_count,
                                 .max_total_rollouts = snapshot_rollout_limit(gepa),
                                 .cost_usd = input.cost_usd,
                                 .max_cost_usd = gepa.max_cost_usd,
                                 .metadata = std::move(input.metadata)},
      env));
  stopper_states.push_back(std::move(record));
  stopper_sequence += 1;
  return {};
}

Result<void> record_checkpoint_snapshot(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                                        std::string_view run_id,
                                        std::uint64_t& checkpoint_sequence,
                                        OptimizerRunState run_state, CheckpointSnapshotInput input,
                                        const tavro_optimizer_platform::Env& env,
                                        const StoredCheckpointSnapshot* stored_snapshot) {
  namespace cp = tavro_optimizer_platform::checkpoints;
  // Unlike the stopper counter, this one moves before the write is tried, so a failed write uses
  // up its number: from 7, the failed record was 8 and the counter stays at 8.
  checkpoint_sequence += 1;
  auto record = cp::CheckpointRecord::from_input(
      cp::CheckpointRecordInput{.sequence_number = checkpoint_sequence,
                                .checkpoint_kind = std::move(input.checkpoint_kind),
                                .status = std::move(input.status),
                                .run_state = std::string(sm::as_str(run_state)),
                                .reason = std::move(input.reason),
                                .generation = input.generation,
                                .candidate_id = std::move(input.candidate_id),
                                .evaluation_stage = std::move(input.evaluation_stage),
                                .best_candidate_id = std::move(input.best_candidate_id),
                                .candidate_count = input.candidate_count,
                                .frontier_count = input.frontier_count,
                                .rollout_count = input.rollout_count,
                                .cost_usd = input.cost_usd,
                                .usage = std::move(input.usage),
                                .snapshot = std::move(input.snapshot),
                                .metadata = std::move(input.metadata)},
      env);
  // Without a stored form the record carries the snapshot itself, so input.snapshot must then be
  // filled in by the caller.
  if (!stored_snapshot) return store.record_checkpoint(run_id, record);
  // Kept in a local so that the list lives through the store call. Its entries borrow from
  // stored_snapshot, which therefore has to outlive the call as well.
  const auto objects = stored_snapshot->object_texts();
  return store.record_checkpoint(
      run_id, record,
      tavro_optimizer_platform::workspace::StoredSnapshotText{
          .text = stored_snapshot->text,
          .objects = objects,
          .whole_bytes = stored_snapshot->whole_bytes});
}

namespace {

// The candidates come as their own argument because the text forms take them from the run state
// and leave input.candidates empty. They serve here only for the best candidate's id and the
// count. input.context must be set, as it is dereferenced at once.
Json snapshot_value_without_candidates(const CheckpointSnapshotValueInput& input,
                                       std::span<const CandidateRecord> candidates) {
  const GepaRunContext& context = *input.context;
  const auto& gepa = context.config.gepa;
  Json frontier = Json::array();
  for (const FrontierMember& member : input.frontier) frontier.push_back(frontier_summary(member));
  Json out = Json::object();
  out["best_idx"] = input.best_index ? Json(*input.best_index) : Json(nullptr);
  // An index beyond the registry gives a null id, while best_idx still shows the number: index 5
  // with three candidates yields best_idx 5 and best_candidate_id null.
  out["best_candidate_id"] = input.best_index && *input.best_index < candidates.size()
                                 ? Json(candidates[*input.best_index].candidate_id)
                                 : Json(nullptr);
  out["candidate_count"] = candidates.size();
  // Has to stay an empty list: checkpoint_snapshot_value appends to it, and snapshot_frame
  // searches the written text for exactly this empty member.
  out["candidates"] = Json::array();
  out["cost_usd"] = finite_or_null(input.cost_usd);
  out["frontier"] = std::move(frontier);
  out["max_cost_usd"] = finite_or_null(gepa.max_cost_usd);
  // An unset split limit is reported as the total, so this key and max_train_rollouts hold a
  // number in either case.
  out["max_heldout_rollouts"] = gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts);
  out["max_total_rollouts"] = snapshot_rollout_limit(gepa);
  out["max_train_rollouts"] = gepa.max_train_rollouts.value_or(gepa.max_total_rollouts);
  out["rollout_count"] = input.rollout_count;
  out["run_id"] = context.run_id();
  out["state"] = std::string(sm::as_str(context.state_machine.state()));
  out["state_history_count"] = context.state_machine.history().size();
  out["usage"] = tavro_optimizer_platform::record::to_json(input.usage);
  return out;
}

}  // namespace

// Converts each summary afresh and leaves the run state's kept summaries alone, so it needs no
// mutable state; the cost grows with the whole registry on each call.
Json checkpoint_snapshot_value(const CheckpointSnapshotValueInput& input) {
  Json out = snapshot_value_without_candidates(input, input.candidates);
  Json& candidates = out["candidates"];
  for (const CandidateRecord& candidate : input.candidates)
    candidates.push_back(candidate_summary(candidate));
  return out;
}

namespace {

using tavro_optimizer_platform::workspace::KeptCandidateObject;

// The state's kept candidate summaries brought up to date: a summary is converted and hashed
// again only for a candidate whose stamp changed since it was made.
const std::vector<std::shared_ptr<const KeptCandidateObject>>& kept_summaries(GepaRunState& state) {
  auto& kept = state.snapshot_summaries;
  // The three lists run parallel to the registry, so position i means the same candidate in each.
  // Resizing keeps the entries already there, which is what lets an unchanged summary be reused,
  // and makes a slot for each new candidate before the loop visits it.
  kept.objects.resize(state.candidates.size());
  kept.stamps.resize(state.candidates.size());
  kept.seeds.resize(state.candidates.size());
  for (std::size_t i = 0; i < state.candidates.size(); ++i) kept_candidate_summary(state, i);
  // This is a reference into the run state, not a copy; callers finish with it before the registry
  // or the kept summaries change again.
  return kept.objects;
}

// The canonical text of the snapshot value with an empty candidates list, and where the list
// goes in it: the first `"candidates":[]` is that member (a string's quotes are escaped, and
// the members before it are the best candidate's id and index and the count).
struct SnapshotFrame {
  std::string text;
  std::size_t list_at = 0;  // the empty list's "[]"
};

SnapshotFrame snapshot_frame(const CheckpointSnapshotValueInput& input, const GepaRunState& state) {
  SnapshotFrame frame{tavro_optimizer_platform::write_canonical(
                          snapshot_value_without_candidates(input, state.candidates.all())),
                      0};
  static constexpr std::string_view kEmpty = "\"candidates\":[]";
  // The pattern is 15 characters long, so a match at p puts list_at at p + 13, the opening
  // bracket. This relies on the canonical text having no space after the colon and on the value
  // holding the empty list, since the search result is not tested.
  frame.list_at = frame.text.find(kEmpty) + kEmpty.size() - 2;
  return frame;
}

// The frame's text with the list's items put in, each as `item` writes it.
template <typename Item>
std::string with_candidates(const SnapshotFrame& frame, std::size_t count, Item item) {
  std::string out;
  // The 96 bytes per item are only a reservation; longer items make the string grow and do not
  // change the result.
  out.reserve(frame.text.size() + 96 * count);
  // The first piece ends with the opening bracket and the last begins with the closing one. For
  // {"candidates":[],"x":1} list_at is 14, so 15 characters are copied, then items A and B, then
  // the rest, giving {"candidates":[A,B],"x":1}. With no items the frame comes back unchanged.
  out.append(frame.text, 0, frame.list_at + 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    item(i, out);
  }
  out.append(frame.text, frame.list_at + 1);
  return out;
}

}  // namespace

std::string checkpoint_snapshot_text(const CheckpointSnapshotValueInput& input,
                                     GepaRunState& state) {
  // Brought up to date first, because the splice below pastes the kept texts without looking at
  // the candidates again.
  const auto& summaries = kept_summaries(state);
  const SnapshotFrame frame = snapshot_frame(input, state);
  return with_candidates(frame, summaries.size(), [&](std::size_t i, std::string& out) {
    out += summaries[i]->text;
  });
}

StoredCheckpointSnapshot checkpoint_snapshot_stored(const CheckpointSnapshotValueInput& input,
                                                    GepaRunState& state) {
  const auto& summaries = kept_summaries(state);
  const SnapshotFrame frame = snapshot_frame(input, state);
  StoredCheckpointSnapshot out;
  // Starts the length of the full text, which the loop completes. The frame already counts both
  // brackets, and n items need n - 1 commas. A frame of 200 bytes with summaries of 50, 60 and 70
  // gives 200 + 2 + 180 = 382. The empty case is split off because size() - 1 would wrap at zero.
  out.whole_bytes = frame.text.size() + (summaries.empty() ? 0 : summaries.size() - 1);
  out.objects.reserve(summaries.size());
  // As the store keeps them apart: an item that is not an object stays as it is.
  out.text = with_candidates(frame, summaries.size(), [&](std::size_t i, std::string& out_text) {
    const KeptCandidateObject& summary = *summaries[i];
    // Added before the branch, since the full length counts a summary's own text even where only
    // its reference is written.
    out.whole_bytes += summary.text.size();
    if (!summary.text.starts_with('{')) {
      out_text += summary.text;
      return;
    }
    out_text += tavro_optimizer_platform::object_reference(summary.digest);
    // Shares ownership, so the text behind a reference stays alive even if the run state later
    // replaces its kept summary. Objects follow the order of the references in the text, and items
    // written in place have no entry here.
    out.objects.push_back(summaries[i]);
  });
  return out;
}

std::vector<tavro_optimizer_platform::workspace::CandidateObjectText>
StoredCheckpointSnapshot::object_texts() const {
  std::vector<tavro_optimizer_platform::workspace::CandidateObjectText> out;
  out.reserve(objects.size());
  for (const auto& object : objects) out.push_back({object->digest, object->text});
  return out;
}

Result<GepaAdvanceOutcome> advance_initializing(GepaRunContext& context, GepaRunState& state,
                                                const GepaStepResources& resources,
                                                const GenerationServices& services) {
  static constexpr std::string_view kMessage = "seed candidate registered";
  // An empty registry marks a new run. A restored run skips the whole block, so the registration
  // event, the first stop-check and the configuration warnings are not issued a second time.
  if (state.candidates.empty()) {
    tavro_optimizer_platform::PromptCandidatePayload payload;
    // The first source with any fields is taken whole; the two are never merged. A configured seed
    // with one field hides all the fields of the program's seed.
    if (!context.config.seed_candidate.empty()) {
      payload.fields = context.config.seed_candidate;
    } else if (!resources.prompt_program.seed_candidate.fields.empty()) {
      payload = resources.prompt_program.seed_candidate;
    } else {
      return fail(OptimizerError::config(
          "seed candidate must be provided by [seed_candidate] or /program.seed_candidate"));
    }
    // Checked before the registry and the event log are touched, so a missing service leaves no
    // half-registered seed behind.
    if (!services.persist_candidate_snapshot) {
      return fail(missing_generation_service("persist_candidate_snapshot"));
    }
    CandidateRecord seed;
    // The id and the lever bundle are both made from the payload, so they must come before the
    // payload is moved into the record.
    seed.candidate_id = candidate_id(payload);
    seed.lever_bundle =
        tavro_optimizer_platform::LeverBundle::from_prompt_payload(seed.candidate_id,
                                                                   std::nullopt, payload);
    seed.payload = std::move(payload);
    seed.source = "seed";
    seed.status = "registered";
    // A copy goes into the registry, because the event, the persisted snapshot and the transition
    // below still read the local seed.
    state.candidates.push_back(seed);

    Json event = Json::object();
    event["candidate_id"] = seed.candidate_id;
    event["source"] = "seed";
    event["status"] = "registered";
    event["values"] = seed.payload.to_value();
    TAVRO_TRY_VOID(context.events.emit("candidate.registered", "Seed candidate registered",
                                       std::move(event)));
    TAVRO_TRY_VOID(services.persist_candidate_snapshot(context.workspace, context.run_id(), seed));
    TAVRO_TRY(machines::transition_candidate(
        context.transition_log.sink(), seed.candidate_id, machines::CandidateState::Registered,
        machines::CandidateTrigger::Registered, std::nullopt, std::nullopt,
        Json{{"source", "seed"}, {"stage", "run_start"}}));
    JsonObject metadata;
    metadata["stage"] = "run_start";
    metadata["max_generations"] = context.config.gepa.max_generations;
    metadata["proposals_per_generation"] = context.config.gepa.proposals_per_generation;
    // The generation is empty because none has begun. Rollouts and cost are read from the run
    // state and not assumed to be zero.
    TAVRO_TRY_VOID(push_stopper_snapshot(state.stopper_states, state.stopper_sequence,
                                         context,
                                         {.status = "within_budget",
                                          .reason = "run initialized within budget",
                                          .generation = std::nullopt,
                                          .candidate_id = std::nullopt,
                                          .evaluation_stage = "run_start",
                                          .rollout_count = state.rollout_count,
                                          .cost_usd = state.cost_usd,
                                          .metadata = std::move(metadata)}));
    // Neither warning stops the run; only a failure to emit its event does.
    if (auto warning = unpriced_cost_limit_warning(context.config)) {
      TAVRO_TRY_VOID(context.events.emit(kConfigWarningEvent, *warning,
                                         Json{{"setting", "gepa.max_cost_usd"},
                                              {"warning", *warning}}));
    }
    if (auto warning = heldout_budget_warning(context.config)) {
      const HeldoutBudgetFigures figures = heldout_budget_figures(context.config);
      TAVRO_TRY_VOID(context.events.emit(kConfigWarningEvent, *warning,
                                         Json{{"setting", "gepa.max_heldout_rollouts"},
                                              {"warning", *warning},
                                              {"required_rollouts", figures.needed},
                                              {"available_rollouts", figures.available}}));
    }
  }

  // From here on new and restored runs take the same path. The best index and the cursor are reset
  // before the persist at the end, which is handed this state.
  state.best_candidate_index.reset();
  state.cursor.proposal_index = 0;
  state.cursor.generation = 0;
  // Nothing has been scored at this point, so the snapshot names no best candidate and has an
  // empty frontier, matching the checkpoint fields below.
  Json snapshot = checkpoint_snapshot_value({.best_index = std::nullopt,
                                             .frontier = {},
                                             .candidates = state.candidates,
                                             .context = &context,
                                             .usage = state.usage,
                                             .rollout_count = state.rollout_count,
                                             .cost_usd = state.cost_usd});
  JsonObject metadata;
  metadata["stage"] = "seed_registered";
  // Calling front() is valid here: either the block above has just added the seed, or the registry
  // already held a candidate.
  TAVRO_TRY_VOID(record_checkpoint_snapshot(
      context.workspace, context.run_id(), state.checkpoint_sequence,
      context.state_machine.state(),
      {.generation = std::nullopt,
       .checkpoint_kind = "candidate_registry",
       .status = "completed",
       .reason = std::string(kMessage),
       .candidate_id = state.candidates.front().candidate_id,
       .evaluation_stage = "seed_registered",
       .best_candidate_id = std::nullopt,
       .candidate_count = state.candidates.size(),
       .frontier_count = 0,
       .rollout_count = state.rollout_count,
       .cost_usd = state.cost_usd,
       .usage = tavro_optimizer_platform::record::to_json(state.usage),
       .snapshot = std::move(snapshot),
       .metadata = std::move(metadata)}));
  // Comes last because it names the next phase. If the snapshot checkpoint fails, the step returns
  // before SeedFullTrain is persisted.
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::SeedFullTrain,
                                        "completed", std::string(kMessage), {}));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::seed_registered(context.run_id());
  outcome.message = std::string(kMessage);
  return outcome;
}

Result<void> record_run_state_checkpoint(GepaRunContext& context, GepaRunState& state,
                                         std::optional<std::size_t> reference_index,
                                         CheckpointSnapshotInput input) {
  // Computed once and used for both the snapshot and the count, so the two agree. The snapshot
  // input only views this list, so it must stay alive while the text is built.
  const auto frontier = frontier_members(state.candidates);
  // With no reference, or one outside the registry, the best candidate id the caller put in the
  // input is kept.
  if (reference_index && *reference_index < state.candidates.size())
    input.best_candidate_id = state.candidates[*reference_index].candidate_id;
  const StoredCheckpointSnapshot snapshot = checkpoint_snapshot_stored({.best_index = reference_index,
                                                         .frontier = frontier,
                                                         .candidates = {},
                                                         .context = &context,
                                                         .usage = state.usage,
                                                         .rollout_count = state.rollout_count,
                                                         .cost_usd = state.cost_usd},
                                                        state);
  // Overwrites anything the caller set, since the snapshot travels as the stored text passed by
  // pointer below. The counts, cost and usage that follow are likewise taken from the run state,
  // whatever the input held.
  input.snapshot = Json::object();
  input.candidate_count = state.candidates.size();
  input.frontier_count = frontier.size();
  input.rollout_count = state.rollout_count;
  input.cost_usd = state.cost_usd;
  input.usage = tavro_optimizer_platform::record::to_json(state.usage);
  return record_checkpoint_snapshot(context.workspace, context.run_id(), state.checkpoint_sequence,
                                    context.state_machine.state(), std::move(input),
                                    tavro_optimizer_platform::Env::process(), &snapshot);
}

}  // namespace tavro_gepa
