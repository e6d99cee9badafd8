#include "tavro_gepa/run/run_state.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tavro_gepa/run/candidate_summaries.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/seed_rewards.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"
#include "tavro_gepa/run/limit_update.hpp"
#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::Result;
namespace sm = tavro_optimizer_platform::state_machine;

std::optional<std::size_t> index_of(const std::vector<CandidateRecord>& candidates,
                                    const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].candidate_id == *id) return i;
  }
  return std::nullopt;
}

std::optional<std::string> id_at(const std::vector<CandidateRecord>& candidates,
                                 std::optional<std::size_t> index) {
  if (!index || *index >= candidates.size()) return std::nullopt;
  return candidates[*index].candidate_id;
}

namespace tp = tavro_optimizer_platform;

// A non-empty array read element by element; anything else is the empty list.
template <typename T, typename Read>
Result<std::vector<T>> read_list(const Json& value, Read read) {
  std::vector<T> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(TAVRO_TRY(read(item)));
  return out;
}

template <typename T, typename Write>
Json write_list(const std::vector<T>& items, Write write) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(write(item));
  return out;
}

// Equal as the canonical writer sees them: of one JSON type all the way down and floats equal
// bit for bit (2 and 2.0, or 0.0 and -0.0, are equal values written apart).
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_json);
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_json(*x, *y)) return false;
    return true;
  }
  if (a.is_number_float())
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
           std::bit_cast<std::uint64_t>(b.get<double>());
  return a == b;
}

// The task rows stay the same for a run: comparing them with the cursor's copy allocates
// nothing, where a new copy at every save was built and the old one freed.
void assign_rows(Json& kept, const std::vector<Json>& rows) {
  if (kept.is_array() && std::equal(kept.begin(), kept.end(), rows.begin(), rows.end(), same_json))
    return;
  kept = Json(rows);
}

// The cursor's values of the stopper states follow the run state's list, the marked and the
// new records converted again and no other; the run's end writes the whole cursor from them.
void sync_stopper_values(Json& values,
                         const MarkedList<tp::stopper::StopperStateRecord>& records) {
  if (records.all_changed() || !values.is_array() || values.size() > records.size()) {
    values = write_list(records.all(), [](const tp::stopper::StopperStateRecord& r) {
      return r.serialize();
    });
    return;
  }
  for (std::size_t i : records.changed())
    if (i < values.size()) values[i] = records[i].serialize();
  for (std::size_t i = values.size(); i < records.size(); ++i)
    values.push_back(records[i].serialize());
}

// A frame stored with its metadata compacted from the start made whole again from its trace's
// file: the file must be the one the frame refers to (its size and digest), and the metadata
// made from it must compact to what is stored. None for a frame not stored so, or whose file is
// gone (a storage compaction removes the traces): it stays as the run's end would leave it.
Result<std::optional<SensorFrame>> whole_frame(const GepaRunContext& context,
                                               const SensorFrame& stored) {
  const tp::ArtifactRef* ref = rollout_trace_artifact_ref(stored);
  if (ref == nullptr || !has_artifact_sensor_frame_metadata(stored))
    return std::optional<SensorFrame>();
  const std::filesystem::path file = context.artifact_paths.run_dir /
                                     tp::artifacts::kRolloutTraceDirectory /
                                     std::filesystem::path(ref->path).filename();
  auto unusable = [&](std::string_view why) {
    return tp::fail(tp::OptimizerError::Invariant{fmt::format(
        "sensor frame {} is stored compacted and its rollout trace file {} {}: the frame cannot be "
        "made whole",
        stored.sensor_frame_id, file.string(), why)});
  };
  auto read = tp::read_file(file, ref->bytes + 1);
  if (!read && tp::is_not_found(read.error())) return std::optional<SensorFrame>();
  std::string text = TAVRO_TRY(std::move(read));
  if (text.size() != ref->bytes || tp::Sha256().update(text).hex_digest() != ref->sha256)
    return unusable("is not the file the frame refers to");
  auto trace = tp::parse_json_text(text);
  if (!trace) return unusable("does not read as JSON");
  SensorFrame whole = stored;
  whole.metadata = frame_metadata_from_trace(std::move(*trace)).get_ref<const tp::JsonObject&>();
  if (artifact_sensor_frame(whole).metadata != stored.metadata)
    return unusable("holds a trace whose compacted form is not the frame's");
  return std::optional<SensorFrame>(std::move(whole));
}

// Enters the frames of the lists `lists` (those that may have gained frames since the last
// call) into `held`, then lets the oldest go of their whole metadata past `bound`, calling
// `let_go` with the list of each frame that did. `frames_of(i)` is list `i`, below `count`.
template <typename FramesOf, typename Lists, typename LetGo>
void bound_held(const GepaRunContext& context, GepaRunState::HeldFrameMetadata& held,
                std::size_t count, const FramesOf& frames_of, const Lists& lists,
                std::size_t bound, const LetGo& let_go) {
  held.entered.resize(count, 0);
  for (std::size_t i : lists) {
    if (i >= count) continue;
    const std::vector<SensorFrame>& frames = frames_of(i);
    // A list replaced by a shorter one is entered again; its frames still entered are
    // passed over when their turn comes.
    if (held.entered[i] > frames.size()) held.entered[i] = 0;
    for (std::size_t j = held.entered[i]; j < frames.size(); ++j) {
      const tp::JsonObjectText& metadata = frames[j].metadata;
      if (metadata.source() != nullptr || metadata.empty()) continue;
      const std::size_t bytes = metadata.text()->size();
      held.entries.push_back({.candidate = i, .frame = j, .metadata = metadata.identity(), .bytes = bytes});
      held.bytes += bytes;
    }
    held.entered[i] = frames.size();
  }
  while (held.bytes > bound && !held.entries.empty()) {
    const GepaRunState::HeldFrameMetadata::Entry entry = held.entries.front();
    held.entries.pop_front();
    held.bytes -= entry.bytes;
    if (entry.candidate >= count) continue;
    std::vector<SensorFrame>& frames = frames_of(entry.candidate);
    if (entry.frame >= frames.size() || !(frames[entry.frame].metadata.identity() == entry.metadata))
      continue;
    if (let_go_of_whole_metadata(frames[entry.frame], context.artifact_paths.run_dir))
      let_go(entry.candidate);
  }
}

std::vector<std::size_t> all_lists(std::size_t count) {
  std::vector<std::size_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = i;
  return out;
}

// Enters the frames the candidates gained since the last call (of every candidate, or of the
// changed ones), then lets the oldest go of their whole metadata past the bound.
void bound_held_frame_metadata(const GepaRunContext& context, GepaRunState& state, bool all,
                               const std::vector<std::size_t>& changed) {
  // Letting go of a text changes no candidate's content.
  std::vector<CandidateRecord>& candidates = state.candidates.items_handed_back_unchanged();
  auto frames_of = [&](std::size_t i) -> std::vector<SensorFrame>& {
    return candidates[i].sensor_frames;
  };
  bound_held(context, state.held_frame_metadata, candidates.size(), frames_of,
             all ? all_lists(candidates.size()) : changed, held_frame_metadata_bytes(),
             [](std::size_t) {});
}

// Enters the frames the evaluation in progress gained since the last call (its members', or its
// own when it has none), then lets the oldest go of their whole metadata past the bound. A
// member that let go of a frame's is marked, so that the save writes it again compacted.
void bound_held_evaluation_frame_metadata(const GepaRunContext& context, GepaRunState& state) {
  GepaRunState::HeldFrameMetadata& held = state.held_evaluation_frame_metadata;
  if (!state.active_evaluation) {
    held = {};
    return;
  }
  GepaActiveEvaluation& evaluation = *state.active_evaluation;
  MarkedList<GepaActiveCandidateEvaluation>& members = evaluation.candidate_evaluations;
  // Letting go of a text changes no member's content; the members it changes are marked below.
  std::vector<GepaActiveCandidateEvaluation>& items = members.items_handed_back_unchanged();
  const bool grouped = !items.empty();
  auto frames_of = [&](std::size_t i) -> std::vector<SensorFrame>& {
    return grouped ? items[i].sensor_frames : evaluation.sensor_frames;
  };
  // A new list of members is a new evaluation.
  if (grouped && members.all_changed()) held = {};
  const std::size_t count = grouped ? items.size() : 1;
  std::set<std::size_t> let_go_members;
  bound_held(context, held, count, frames_of,
             !grouped || members.all_changed() ? all_lists(count) : members.changed(),
             held_evaluation_frame_metadata_bytes(),
             [&](std::size_t i) { if (grouped) let_go_members.insert(i); });
  for (std::size_t i : let_go_members) members.mutable_at(i);
}

// Makes whole again, newest first, the frames of `frames` stored compacted, letting go of the
// whole metadata past `bound` bytes of it, with `held` the bytes already held, as a save would.
Result<void> make_frames_whole(const GepaRunContext& context, std::vector<SensorFrame>& frames,
                               std::size_t bound, std::size_t& held) {
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    auto whole = TAVRO_TRY(whole_frame(context, *frame));
    if (!whole) continue;
    *frame = std::move(*whole);
    const std::size_t bytes = frame->metadata.text()->size();
    if (held + bytes > bound)
      let_go_of_whole_metadata(*frame, context.artifact_paths.run_dir);
    else
      held += bytes;
  }
  return {};
}

// The frames of a restored evaluation in progress stored compacted made whole again from their
// traces' files, as `make_frames_whole` makes them.
Result<void> make_evaluation_frames_whole(const GepaRunContext& context,
                                          GepaActiveEvaluation& evaluation) {
  std::vector<GepaActiveCandidateEvaluation>& members =
      evaluation.candidate_evaluations.items_handed_back_unchanged();
  const std::size_t bound = held_evaluation_frame_metadata_bytes();
  std::size_t held = 0;
  TAVRO_TRY_VOID(make_frames_whole(context, evaluation.sensor_frames, bound, held));
  for (auto member = members.rbegin(); member != members.rend(); ++member)
    TAVRO_TRY_VOID(make_frames_whole(context, member->sensor_frames, bound, held));
  return {};
}

Result<void> reload_sensor_frames(GepaRunContext& context, GepaCursorPhase phase,
                                  std::vector<CandidateRecord>& candidates) {
  const bool any_without = std::any_of(candidates.begin(), candidates.end(),
                                       [](const CandidateRecord& c) { return c.sensor_frames.empty(); });
  if (!any_without) return {};
  auto frames = TAVRO_TRY(tp::workspace::WorkspaceView(context.workspace).sensor_frames(context.run_id()));
  // A run stores the frames it can make whole from their traces' files compacted from the
  // start; until its end has completed it needs them whole (the end compacts them again). As
  // a save would, it holds the whole metadata of the newest within the bound and lets the
  // others go of it as each is made whole, so that the run's frames are never all whole at once.
  if (phase != GepaCursorPhase::Completed) {
    std::size_t held = 0;
    TAVRO_TRY_VOID(make_frames_whole(context, frames, held_frame_metadata_bytes(), held));
  }
  std::map<std::string, std::vector<SensorFrame>> by_candidate;
  for (SensorFrame& frame : frames) {
    std::string id = frame.candidate_id;
    by_candidate[std::move(id)].push_back(std::move(frame));
  }
  // The last candidate to read a list takes it, so the run's frames are not held twice.
  std::map<std::string_view, std::size_t> readers;
  for (const CandidateRecord& candidate : candidates)
    if (candidate.sensor_frames.empty()) readers[candidate.candidate_id] += 1;
  for (CandidateRecord& candidate : candidates) {
    if (!candidate.sensor_frames.empty()) continue;
    auto it = by_candidate.find(candidate.candidate_id);
    if (it == by_candidate.end()) continue;
    if (--readers[candidate.candidate_id] == 0)
      candidate.sensor_frames = std::move(it->second);
    else
      candidate.sensor_frames = it->second;
  }
  return {};
}

Json pipeline_state_summary(const GepaAsyncPipelineCursorState& pipeline) {
  auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json summary = Json::object();
  summary["pool_version"] = pipeline.pool_version;
  summary["parent_pool_version"] = optional(pipeline.parent_pool_version);
  summary["parent_candidate_id"] = optional(pipeline.parent_candidate_id);
  summary["in_flight_candidate_count"] = pipeline.in_flight_candidate_count;
  summary["propose_queue_count"] = pipeline.propose_queue.size();
  summary["rollout_queue_count"] = pipeline.rollout_queue.size();
  summary["evaluate_queue_count"] = pipeline.evaluate_queue.size();
  summary["lane_lease_count"] = pipeline.lane_leases.size();
  summary["pending_job_ids"] = pipeline.pending_job_ids;
  summary["pending_effect_ids"] = pipeline.pending_effect_ids;
  summary["candidate_partial_count"] = pipeline.candidate_partials.size();
  summary["speculative_release_count"] = pipeline.speculative_releases.size();
  summary["staleness_review_count"] = pipeline.staleness_reviews.size();
  const auto& concurrency = pipeline.adaptive_rollout_concurrency;
  summary["rollout_concurrency"] = Json{{"initialized", concurrency.initialized},
                                        {"current_limit", concurrency.current_limit},
                                        {"completed_rollouts", concurrency.completed_rollouts},
                                        {"overload_count", concurrency.overload_count}};
  const auto& resilience = pipeline.rollout_resilience;
  summary["rollout_resilience"] = Json{{"scored_rollouts", resilience.scored_rollouts},
                                       {"degraded_rollouts", resilience.degraded_rollouts},
                                       {"last_failure_rate", resilience.last_failure_rate}};
  return summary;
}

bool selects_best_by_default(GepaCursorPhase phase) {
  return phase == GepaCursorPhase::Heldout || phase == GepaCursorPhase::Finalizing ||
         phase == GepaCursorPhase::Completed || phase == GepaCursorPhase::Failed;
}
}  // namespace

Result<GepaRunState> restore_gepa_run_state(GepaRunContext& context) {
  GepaRunState state;
  state.cursor = TAVRO_TRY(restore_gepa_cursor(context.workspace, context.run_id()));
  GepaCursor& cursor = state.cursor;
  if (cursor.run_id.empty()) cursor.run_id = context.run_id();

  std::vector<sm::OptimizerTransition> history;
  if (!cursor.state_history.is_null()) {
    if (!cursor.state_history.is_array()) {
      return tavro_optimizer_platform::fail(tavro_optimizer_platform::OptimizerError::json(
          tavro_optimizer_platform::JsonError("state_history: invalid type, expected an array")));
    }
    history = TAVRO_TRY(sm::history_from_json(cursor.state_history));
  }
  if (cursor.candidates.is_array() && !cursor.candidates.empty()) {
    for (const Json& value : cursor.candidates) {
      state.candidates.push_back(
          TAVRO_TRY(tavro_optimizer_platform::record::from_json<CandidateRecord>(value)));
    }
  }
  TAVRO_TRY_VOID(reload_sensor_frames(context, cursor.phase, state.candidates.mutable_all()));
  state.best_candidate_index = index_of(state.candidates, cursor.best_candidate_id);
  state.optimization_selected_candidate_index =
      index_of(state.candidates, cursor.optimization_selected_candidate_id);
  if (!state.optimization_selected_candidate_index && selects_best_by_default(cursor.phase)) {
    state.optimization_selected_candidate_index = state.best_candidate_index;
  }
  state.heldout_best_candidate_index = index_of(state.candidates, cursor.heldout_best_candidate_id);
  state.deployment_candidate_index = index_of(state.candidates, cursor.deployment_candidate_id);
  state.deployment_rule = cursor.deployment_rule.value_or(std::string(kDefaultDeploymentRule));
  state.proposal_queue = TAVRO_TRY(read_list<ProposedCandidate>(
      cursor.proposal_queue, [](const Json& v) { return tp::record::from_json<ProposedCandidate>(v); }));
  if (cursor.active_evaluation && !cursor.active_evaluation->is_null()) {
    state.active_evaluation =
        TAVRO_TRY(tp::record::from_json<GepaActiveEvaluation>(*cursor.active_evaluation));
    TAVRO_TRY_VOID(make_evaluation_frames_whole(context, *state.active_evaluation));
  }
  if (!cursor.usage.is_null()) {
    state.usage = TAVRO_TRY(tavro_optimizer_platform::record::from_json<UsageTotals>(cursor.usage));
  }
  state.usage_ledger = TAVRO_TRY(read_list<tp::usage::UsageLedgerRecord>(
      cursor.usage_ledger, [](const Json& v) { return tp::usage::UsageLedgerRecord::from_json(v); }));
  if (state.usage_ledger.empty()) {
    for (const CandidateRecord& candidate : state.candidates) {
      for (const SensorFrame& frame : candidate.sensor_frames) {
        state.usage_ledger.push_back(tp::usage::UsageLedgerRecord::from_sensor_frame(frame));
      }
    }
  }
  state.stopper_states = TAVRO_TRY(read_list<tp::stopper::StopperStateRecord>(
      cursor.stopper_states, [](const Json& v) { return tp::stopper::StopperStateRecord::from_json(v); }));
  state.heldout_candidate_index = cursor.heldout_candidate_index;
  state.rollout_count = cursor.rollout_count;
  state.cost_usd = cursor.cost_usd;
  state.stopper_sequence = cursor.stopper_sequence;
  state.checkpoint_sequence = cursor.checkpoint_sequence;
  // Last, so that a decoding failure leaves the machine as it was.
  if (!history.empty()) context.state_machine.restore_history(std::move(history));
  return state;
}

Json checkpoint_candidate_records(const std::vector<CandidateRecord>& candidates) {
  Json out = Json::array();
  for (const CandidateRecord& candidate : candidates)
    out.push_back(checkpoint_candidate_value(candidate));
  return out;
}

Json checkpoint_candidate_value(const CandidateRecord& candidate) {
  Json value;
  try {
    // The frames are left out rather than converted only to be dropped.
    value = tavro_optimizer_platform::record::to_json_without(candidate, "sensor_frames");
  } catch (const std::exception&) {
    value = nullptr;
  }
  if (value.is_object()) {
    enrich_candidate_value_with_seed_summaries(value, candidate);
    value["sensor_frames"] = Json::array();
  }
  return value;
}

Json checkpoint_candidate_value(CandidateRecord& candidate) {
  // The frames are the bulk of a candidate and the checkpoint drops them: they are set aside
  // while it is written instead of being converted and thrown away.
  std::vector<SensorFrame> frames = std::exchange(candidate.sensor_frames, {});
  Json value;
  try {
    value = tavro_optimizer_platform::record::to_json(candidate);
  } catch (const std::exception&) {
    value = nullptr;
  }
  candidate.sensor_frames = std::move(frames);
  if (value.is_object()) {
    enrich_candidate_value_with_seed_summaries(value, candidate);
    value["sensor_frames"] = Json::array();
  }
  return value;
}

Json checkpoint_candidate_records(std::vector<CandidateRecord>& candidates) {
  Json out = Json::array();
  for (CandidateRecord& candidate : candidates) out.push_back(checkpoint_candidate_value(candidate));
  return out;
}

Result<void> persist_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                                    const GepaStepResources& resources,
                                    GepaCursorPhase next_phase, std::string_view status,
                                    std::optional<std::string> reason, JsonObject details,
                                    const tavro_optimizer_platform::Env& env) {
  if (state.defer_persist) {
    state.deferred_persist = GepaRunState::DeferredPersist{
        .phase = next_phase, .status = std::string(status), .reason = std::move(reason),
        .details = std::move(details)};
    return {};
  }
  TAVRO_TRY_VOID(write_kept_partial_evaluations(state));
  GepaCursor& cursor = state.cursor;
  cursor.proposal_queue = write_list(state.proposal_queue, [](const ProposedCandidate& p) {
    return tp::record::to_json(p);
  });
  cursor.heldout_candidate_index = state.heldout_candidate_index;
  GepaRunState::CheckpointTexts& texts = state.checkpoint_texts;
  // The evaluation in progress goes to the checkpoint as text written from its record, stored
  // as the parts changed since the last save (a heldout group's holds every frame of the stage
  // so far); the cursor in memory does not hold it between saves.
  bound_held_evaluation_frame_metadata(context, state);
  texts.active_evaluation.update(state.active_evaluation);
  // The members' kept texts follow their stamps, not the marks, which are cleared here only so
  // that they do not grow with every outcome of the evaluation.
  if (state.active_evaluation) state.active_evaluation->candidate_evaluations.clear_changes();
  cursor.active_evaluation.reset();
  // The long lists go to the checkpoint as texts made only for their changed items; the cursor
  // in memory does not hold them between saves.
  std::vector<std::pair<std::string, std::string>> member_texts;
  std::vector<std::pair<std::string, const GepaCursorListSource*>> member_lists;
  auto add = [&](const char* key, GepaCursorListSource& list, std::optional<std::string> text) {
    if (text) member_texts.emplace_back(key, std::move(*text));
    else member_lists.emplace_back(key, &list);
  };
  const bool all_candidates_changed = state.candidates.all_changed();
  const std::vector<std::size_t> changed_candidates = state.candidates.changed();
  if (all_candidates_changed || !changed_candidates.empty() || !state.saved_frontier_count)
    state.saved_frontier_count = frontier_members(state.candidates).size();
  std::vector<CandidateRecord>& candidates = state.candidates.items_handed_back_unchanged();
  state.candidates.clear_changes();
  bound_held_frame_metadata(context, state, all_candidates_changed, changed_candidates);
  // Once the items' texts are kept, each holds the candidate's seed rewards in the
  // candidate's kept snapshot summary, which a state saved once would only make to drop.
  if (texts.candidates.keeps_texts()) {
    add("candidates", texts.candidates,
        texts.candidates.update_marked(
            candidates, all_candidates_changed, changed_candidates,
            [&](const CandidateRecord&, std::size_t index) {
              return checkpoint_candidate_text(state, index);
            }));
  } else {
    add("candidates", texts.candidates,
        texts.candidates.update_marked(
            candidates, all_candidates_changed, changed_candidates,
            static_cast<Json (*)(CandidateRecord&)>(checkpoint_candidate_value)));
  }
  const bool all_ledger_changed = state.usage_ledger.all_changed();
  const std::vector<std::size_t> changed_ledger = state.usage_ledger.changed();
  std::vector<tp::usage::UsageLedgerRecord>& ledger = state.usage_ledger.items_handed_back_unchanged();
  state.usage_ledger.clear_changes();
  add("usage_ledger", texts.usage_ledger,
      texts.usage_ledger.update_marked(
          ledger, all_ledger_changed, changed_ledger,
          [](tp::usage::UsageLedgerRecord& r) { return r.serialize(); }));
  add("state_history", texts.state_history,
      texts.state_history.update_appended(
          context.state_machine.history(),
          [](const sm::OptimizerTransition& t) { return sm::transition_to_json(t); },
          context.state_machine.history_revision()));
  cursor.candidates = Json::array();
  cursor.usage_ledger = Json::array();
  cursor.state_history = Json::array();
  cursor.best_candidate_id = id_at(state.candidates, state.best_candidate_index);
  cursor.optimization_selected_candidate_id =
      id_at(state.candidates, state.optimization_selected_candidate_index);
  cursor.heldout_best_candidate_id = id_at(state.candidates, state.heldout_best_candidate_index);
  cursor.deployment_candidate_id = id_at(state.candidates, state.deployment_candidate_index);
  cursor.deployment_rule = state.deployment_rule;
  cursor.rollout_task_id = resources.rollout_task_id;
  cursor.rollout_count = state.rollout_count;
  cursor.cost_usd = state.cost_usd;
  cursor.usage = tavro_optimizer_platform::record::to_json(state.usage);
  sync_stopper_values(cursor.stopper_states, state.stopper_states);
  const bool all_stoppers_changed = state.stopper_states.all_changed();
  const std::vector<std::size_t> changed_stoppers = state.stopper_states.changed();
  std::vector<tp::stopper::StopperStateRecord>& stoppers =
      state.stopper_states.items_handed_back_unchanged();
  state.stopper_states.clear_changes();
  add("stopper_states", texts.stopper_states,
      texts.stopper_states.update_marked(
          stoppers, all_stoppers_changed, changed_stoppers,
          [](const tp::stopper::StopperStateRecord& r) { return r.serialize(); }));
  cursor.stopper_sequence = state.stopper_sequence;
  cursor.checkpoint_sequence = state.checkpoint_sequence;
  if (resources.rows_revision == 0 || resources.rows_revision != state.cursor_rows_revision) {
    assign_rows(cursor.train_rows, resources.train_rows);
    assign_rows(cursor.minibatch_rows, resources.minibatch_rows);
    assign_rows(cursor.reflection_rows, resources.reflection_rows);
    assign_rows(cursor.heldout_rows, resources.heldout_rows);
    state.cursor_rows_revision = resources.rows_revision;
  }
  using RowTexts = GepaRunState::CheckpointTexts::RowTexts;
  if (state.cursor_rows_revision == 0) {
    texts.rows.reset();
  } else if (!texts.rows || texts.rows->revision != state.cursor_rows_revision) {
    auto made = std::make_shared<RowTexts>();
    made->revision = state.cursor_rows_revision;
    const Json* lists[] = {&cursor.heldout_rows, &cursor.minibatch_rows, &cursor.reflection_rows,
                           &cursor.train_rows};
    for (std::size_t i = 0; i < made->texts.size(); ++i)
      tp::write_canonical(*lists[i], made->texts[i]);
    texts.rows = std::move(made);
  }
  cursor.program = tavro_optimizer_platform::record::to_json(resources.prompt_program);
  cursor.objective_set = tavro_optimizer_platform::record::to_json(resources.objective_set);
  JsonObject metadata = TAVRO_TRY(metadata_with_pipeline_state(context, state, std::move(details)));
  GepaCursorSave save{.run_id = context.run_id(),
                      .phase = next_phase,
                      .status = std::string(status),
                      .reason = std::move(reason),
                      .metadata = std::move(metadata),
                      .frontier_count = *state.saved_frontier_count,
                      .member_texts = std::move(member_texts),
                      .candidate_count = state.candidates.size(),
                      .member_lists = std::move(member_lists),
                      .saved_texts = &texts.others,
                      .whole = is_terminal(next_phase) || next_phase == GepaCursorPhase::Paused,
                      .active_evaluation_text = std::nullopt,
                      .member_objects = {{"active_evaluation", &texts.active_evaluation}},
                      .own_texts = {}};
  if (texts.rows)
    for (std::size_t i = 0; i < RowTexts::kRowMembers.size(); ++i)
      save.own_texts.emplace_back(RowTexts::kRowMembers[i], &texts.rows->texts[i]);
  // The save advances the cursor's sequence only once the checkpoint is stored.
  state.checkpoint_sequence += 1;
  TAVRO_TRY(save_gepa_cursor(context.workspace, cursor, save, env));
  state.proposer_jobs_not_stored.clear();
  texts.candidates.saved();
  texts.usage_ledger.saved();
  texts.state_history.saved();
  texts.stopper_states.saved();
  texts.active_evaluation.saved();
  // A projection that cannot be made is only a warning of the update; emit and store errors
  // are the step's.
  TAVRO_TRY(update_gepa_limit_estimate(
      context, state.checkpoint_sequence, env,
      GepaCursorCounters{cursor.generation, state.candidates.size()}));
  return {};
}

std::size_t& held_frame_metadata_bytes() {
  static std::size_t bytes = std::size_t{16} << 20;
  return bytes;
}

std::size_t& held_evaluation_frame_metadata_bytes() {
  static std::size_t bytes = std::size_t{4} << 20;
  return bytes;
}

Result<void> write_kept_partial_evaluations(GepaRunState& state) {
  auto& partials = state.cursor.pipeline_state.candidate_partials;
  for (auto it = state.kept_partial_evaluations.begin();
       it != state.kept_partial_evaluations.end();) {
    auto partial = partials.find(it->first);
    if (partial == partials.end()) {
      it = state.kept_partial_evaluations.erase(it);
      continue;
    }
    if (!it->second.written) {
      try {
        partial->second.active_evaluation = tp::record::to_json(it->second.evaluation);
      } catch (const std::exception& e) {
        return tp::fail(tp::OptimizerError::json(tp::JsonError(e.what())));
      }
      it->second.written = true;
    }
    ++it;
  }
  return {};
}

Result<void> store_deferred_persist(GepaRunContext& context, GepaRunState& state,
                                    const GepaStepResources& resources,
                                    const tavro_optimizer_platform::Env& env) {
  state.defer_persist = false;
  if (!state.deferred_persist) return {};
  GepaRunState::DeferredPersist last = std::move(*state.deferred_persist);
  state.deferred_persist.reset();
  return persist_gepa_run_state(context, state, resources, last.phase, last.status,
                                std::move(last.reason), std::move(last.details), env);
}

Result<JsonObject> metadata_with_pipeline_state(GepaRunContext& context, GepaRunState& state,
                                                JsonObject metadata) {
  const auto plan = TAVRO_TRY(GepaPipelineRuntimePlan::from_config(context.config));
  if (!plan.is_async()) return metadata;
  if (context.persist_hooks.refresh_async_pipeline_state) {
    TAVRO_TRY_VOID(context.persist_hooks.refresh_async_pipeline_state(context, state));
  }
  metadata["pipeline"] = plan.metadata();
  metadata["pipeline_state"] = pipeline_state_summary(state.cursor.pipeline_state);
  return metadata;
}

}  // namespace tavro_gepa
