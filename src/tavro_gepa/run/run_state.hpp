// The run state of an engine step: the cursor restored from the run's newest "gepa_cursor"
// checkpoint plus typed working copies of its records, and the persist that writes them back
// as the next checkpoint.
//
// Invariants:
//  1. Restore never writes; a snapshot or record that does not decode is a `Json` error and
//     the context's state machine is unchanged.
//  2. Persist stores exactly one new checkpoint whose sequence number is the state's
//     `checkpoint_sequence` after adding one, compacting the previous one; on a store failure
//     the previous checkpoint stays the newest.
//  3. Candidates enter the checkpoint without their sensor frames (the workspace holds those);
//     restore gives every candidate without frames its frames from the workspace.
//  4. The cursor's metadata is replaced by the caller's details at every persist (plus the
//     pipeline entries in the async modes); nothing of an earlier call's details survives.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavro_gepa/state/proposed_candidate.hpp"
#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/active_evaluation_text.hpp"
#include "tavro_gepa/run/marked_list.hpp"
#include "tavro_gepa/run/checkpoint_text.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"
#include "tavro_optimizer_platform/run_state/stopper_state.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

namespace tavro_gepa {

using CandidateList = MarkedList<CandidateRecord>;

inline constexpr std::string_view kDefaultDeploymentRule = "optimization_selected";

// Rows of an evaluation that rollout chunks still out cover: example ids by candidate id.
using RolloutRowsInFlight = std::map<std::string, std::set<std::string>, std::less<>>;

struct GepaRunState {
  GepaCursor cursor;
  std::optional<std::size_t> best_candidate_index;
  std::optional<std::size_t> optimization_selected_candidate_index;
  std::optional<std::size_t> heldout_best_candidate_index;
  std::optional<std::size_t> deployment_candidate_index;
  std::string deployment_rule = std::string(kDefaultDeploymentRule);
  std::optional<GepaActiveEvaluation> active_evaluation;
  CandidateList candidates;
  std::vector<ProposedCandidate> proposal_queue;
  MarkedList<tavro_optimizer_platform::usage::UsageLedgerRecord> usage_ledger;
  // Grows by a record per finished evaluation; marked so a save converts only the new ones.
  MarkedList<tavro_optimizer_platform::stopper::StopperStateRecord> stopper_states;
  UsageTotals usage;
  std::uint64_t heldout_candidate_index = 0;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;
  std::uint64_t stopper_sequence = 0;
  std::uint64_t checkpoint_sequence = 0;
  // The run context's `rows_revision` of the step resources whose rows the last save wrote
  // into the cursor's four row lists, 0 when the cursor's lists were not written so (a state
  // restored from the workspace). While the context is at that revision, the cursor's lists are
  // its rows as the step resources take them: a save does not write them again and the step's
  // start does not lay them over the context again. Never stored.
  std::uint64_t cursor_rows_revision = 0;
  // The frontier members' count the last save stored; stale once a candidate is marked changed
  // (a save reads the marks before it clears them). Never stored.
  std::optional<std::uint64_t> saved_frontier_count;
  // What the last save wrote for the cursor's long lists, so the next converts only what
  // changed. The cursor in memory holds none of the first three between saves; it keeps the
  // stopper states' values, which the run's end writes with the whole cursor.
  struct CheckpointTexts {
    CheckpointListText candidates;
    CheckpointListText usage_ledger;
    CheckpointListText state_history;
    CheckpointListText stopper_states;
    ActiveEvaluationText active_evaluation;
    // The other members as the last stored save wrote them.
    GepaCursorSavedTexts others;
    // The canonical texts of the cursor's four row lists as a save wrote them after it
    // assigned them from the step resources' rows of `revision`, in `kRowMembers`' order.
    // Stale once `cursor_rows_revision` is another, or 0: only a save that finds it changed
    // assigns the lists again.
    struct RowTexts {
      static constexpr std::array<std::string_view, 4> kRowMembers = {
          "heldout_rows", "minibatch_rows", "reflection_rows", "train_rows"};
      std::uint64_t revision = 0;
      std::array<std::string, 4> texts;
    };
    std::shared_ptr<const RowTexts> rows;
  };
  CheckpointTexts checkpoint_texts;
  // The canonical text of each candidate's summary, with its object digest, and the
  // candidate's stamp when it was made, so a snapshot converts and hashes only the candidates
  // changed since; the cursor's item of the candidate shares its seed rewards (see
  // `kept_candidate_summary`). An entry is stale when its stamp is not the candidate's. Never
  // stored.
  struct SnapshotSummaryTexts {
    std::vector<std::shared_ptr<const tavro_optimizer_platform::workspace::KeptCandidateObject>>
        objects;
    std::vector<std::uint64_t> stamps;
    // Where each text holds the values of its "seed_counts" and "seed_rewards".
    struct SeedParts {
      std::size_t counts_at = 0;
      std::size_t counts_size = 0;
      std::size_t rewards_at = 0;
      std::size_t rewards_size = 0;
    };
    std::vector<SeedParts> seeds;
  };
  SnapshotSummaryTexts snapshot_summaries;
  // The typed evaluation of each candidate partial this process parked or read back, so a
  // lease or a fold of one chunk copies the evaluation instead of reading and writing the
  // whole group's JSON. `written` is false while the partial's JSON is older than the kept
  // form; a save writes the JSON first. Never stored: a fresh process reads the JSON.
  struct KeptPartialEvaluation {
    GepaActiveEvaluation evaluation;
    bool written = false;
  };
  std::map<std::string, KeptPartialEvaluation, std::less<>> kept_partial_evaluations;
  // Set by the async pipeline only while it plans the next chunk of an evaluation that has
  // chunks out; planning passes these rows over. Never stored.
  RolloutRowsInFlight rollout_rows_in_flight;
  // While `defer_persist` is set, a persist only remembers its call and the last one is stored
  // by `store_deferred_persist`: a step that folds or leases several lane jobs is one unit of
  // durability, so the cursors between are never read. Never stored.
  struct DeferredPersist {
    GepaCursorPhase phase = GepaCursorPhase::Initializing;
    std::string status;
    std::optional<std::string> reason;
    JsonObject details;
  };
  bool defer_persist = false;
  std::optional<DeferredPersist> deferred_persist;
  // The proposer jobs planned since the cursor was last stored. Their round is not asked for
  // before a stored cursor holds their lease: a process killed once the answer is in the
  // request cache then leaves its resume the job, whose stored request finds that answer,
  // instead of a round to plan again from a state the resume reaches another way (and to pay
  // again). Never stored.
  std::set<std::string, std::less<>> proposer_jobs_not_stored;
  // The candidates' frames that hold their whole metadata, in the order the saves found them,
  // within `held_frame_metadata_bytes()` of metadata texts: past it a save lets the oldest go
  // of theirs where their traces' files hold it (`let_go_of_whole_metadata`), and a read makes
  // it again from there. The newest frames are those the steps and the proposer rounds read;
  // the others are read rarely, and were most of a long run's memory. An entry is stale once
  // the frame at its place no longer holds the text it names. Never stored.
  struct HeldFrameMetadata {
    struct Entry {
      std::size_t candidate = 0;
      std::size_t frame = 0;
      tavro_optimizer_platform::JsonObjectText::Identity metadata;
      std::size_t bytes = 0;
    };
    std::deque<Entry> entries;
    std::size_t bytes = 0;
    // Of each candidate, how many of its frames were entered.
    std::vector<std::size_t> entered;
  };
  HeldFrameMetadata held_frame_metadata;
  // The same for the evaluation in progress, within `held_evaluation_frame_metadata_bytes()`:
  // an entry's `candidate` is the member's index, 0 for an evaluation without members (its own
  // frames). A final heldout group holds every chosen candidate's frames of the stage. A frame
  // let go of is stored in the checkpoint compacted, and a resume makes it whole from its
  // trace's file. Never stored.
  HeldFrameMetadata held_evaluation_frame_metadata;
};

// The bound of `GepaRunState::held_frame_metadata` every run state of the process keeps (16 MiB,
// about 1,300 of the road's frames); tests make it small to let go of metadata in a small run.
std::size_t& held_frame_metadata_bytes();
// The bound of `GepaRunState::held_evaluation_frame_metadata` (4 MiB, about 330 of the road's
// frames: more than any evaluation but a heldout group's).
std::size_t& held_evaluation_frame_metadata_bytes();

// The run's state from its newest cursor, or a new cursor for the run. A non-empty stored
// state history replaces the context's state machine history; candidates without sensor frames
// get theirs from the workspace; an empty usage ledger is rebuilt from the frames.
tavro_optimizer_platform::Result<GepaRunState> restore_gepa_run_state(GepaRunContext& context);

// Writes the typed copies and the step's rows, program, objectives and rollout task id into the
// cursor, sets the next phase and `details` (with the pipeline entries) as its metadata, stores
// it as the next checkpoint with `status` and `reason`, compacting the previous one, then runs
// the limit-estimate hook. Store and hook errors are returned unchanged.
tavro_optimizer_platform::Result<void> persist_gepa_run_state(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaCursorPhase next_phase,
    std::string_view status, std::optional<std::string> reason, JsonObject details,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// Writes each kept partial evaluation newer than its partial's JSON into that JSON and forgets
// those whose partial is gone. Every save of the cursor does this first.
tavro_optimizer_platform::Result<void> write_kept_partial_evaluations(GepaRunState& state);

// Ends a deferral (`GepaRunState::defer_persist`) and stores its last persist, if any.
tavro_optimizer_platform::Result<void> store_deferred_persist(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// Each candidate's JSON with its seed reward summaries added and its "sensor_frames" emptied
// (null for one that does not write).
Json checkpoint_candidate_records(const std::vector<CandidateRecord>& candidates);
// The same for candidates the caller owns, without converting the frames it drops.
Json checkpoint_candidate_records(std::vector<CandidateRecord>& candidates);
// One element of that list; `candidate` is left as it was.
Json checkpoint_candidate_value(CandidateRecord& candidate);
// The same element for a candidate held const (the frames are left out of the conversion).
Json checkpoint_candidate_value(const CandidateRecord& candidate);

// `metadata` unchanged in the sync serial mode; in the async modes, after the refresh hook,
// with "pipeline" (the plan's metadata) and "pipeline_state" (a summary of the cursor's
// pipeline state) set. The plan's configuration error is returned.
tavro_optimizer_platform::Result<JsonObject> metadata_with_pipeline_state(
    GepaRunContext& context, GepaRunState& state, JsonObject metadata);

}  // namespace tavro_gepa
