// The first phase of a serial run (the seed candidate is registered) and the run snapshots the
// whole engine records: stop-check records in the run state and snapshot checkpoints in the
// workspace.
//
// Design note
//  1. All checkpoints of a run share one increasing sequence, the run state's
//     `checkpoint_sequence`: a snapshot checkpoint takes the next number, and so does the cursor
//     checkpoint written by the persist that ends the step. The counter stays advanced when the
//     checkpoint write fails (the step fails and its run state is discarded).
//  2. `advance_initializing` registers the seed (event, registry row, "registered" in the
//     candidate machine, first stop-check record) only when the run state holds no candidate;
//     a restored state that already holds one only rewrites the "candidate_registry" checkpoint
//     and moves to "seed_full_train".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavro_gepa/generation/phase_machine.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/stages/stage_services.hpp"
#include "tavro_optimizer_platform/run_state/stopper_state.hpp"

namespace tavro_gepa {

// What a stop-check record says; the sequence number and limits are added.
using StopperSnapshotInput = StopCheck;

// What a snapshot checkpoint says; the sequence number and the run state name are added.
struct CheckpointSnapshotInput {
  std::optional<std::uint64_t> generation;
  std::string checkpoint_kind;
  std::string status;
  std::string reason;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::optional<std::string> best_candidate_id{};
  std::uint64_t candidate_count = 0;
  std::uint64_t frontier_count = 0;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  Json usage{};
  Json snapshot{};
  JsonObject metadata{};
};

// The rollout limit of stop checks and snapshots: `max_total_rollouts` without split limits,
// else (train or total) + (heldout or total), saturating.
std::uint64_t snapshot_rollout_limit(const tavro_optimizer_platform::GepaConfig& gepa);

// Appends one "stopper_state_record.v1" to `stopper_states` with the next stopper sequence
// number. Fails only for a cost that is not finite, with the counter unchanged.
Result<void> push_stopper_snapshot(
    MarkedList<tavro_optimizer_platform::stopper::StopperStateRecord>& stopper_states,
    std::uint64_t& stopper_sequence,
                                   const GepaRunContext& context, StopperSnapshotInput input,
                                   const tavro_optimizer_platform::Env& env =
                                       tavro_optimizer_platform::Env::process());

// A snapshot's text in the form a checkpoint row stores it: each candidate summary as its
// object reference, the summaries those refer to, and the whole text's length.
struct StoredCheckpointSnapshot {
  std::string text;
  std::uint64_t whole_bytes = 0;
  std::vector<std::shared_ptr<const tavro_optimizer_platform::workspace::KeptCandidateObject>>
      objects;

  // The objects as the store's write borrows them, valid while this value lives.
  std::vector<tavro_optimizer_platform::workspace::CandidateObjectText> object_texts() const;
};

// Records a snapshot checkpoint with the next checkpoint sequence number; the store's result.
// With `stored_snapshot`, that is the snapshot and `input.snapshot` is not read.
Result<void> record_checkpoint_snapshot(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                                        std::string_view run_id,
                                        std::uint64_t& checkpoint_sequence,
                                        OptimizerRunState run_state, CheckpointSnapshotInput input,
                                        const tavro_optimizer_platform::Env& env =
                                            tavro_optimizer_platform::Env::process(),
                                        const StoredCheckpointSnapshot* stored_snapshot = nullptr);

struct CheckpointSnapshotValueInput {
  std::optional<std::size_t> best_index;
  std::span<const FrontierMember> frontier;
  std::span<const CandidateRecord> candidates;
  const GepaRunContext* context = nullptr;  // configuration, run id, run machine
  UsageTotals usage;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
};

// The snapshot object of a checkpoint: limits, counts, candidate and frontier summaries.
Json checkpoint_snapshot_value(const CheckpointSnapshotValueInput& input);
// The canonical text of that object for the run state's candidates (`input.candidates` is not
// read), each candidate's summary converted only when it changed since the state's last
// snapshot text (`GepaRunState::snapshot_summaries`).
std::string checkpoint_snapshot_text(const CheckpointSnapshotValueInput& input,
                                     GepaRunState& state);
// The same text in its stored form, made from the same kept summaries with their digests: the
// whole text is not made, nor scanned or hashed to be stored.
StoredCheckpointSnapshot checkpoint_snapshot_stored(const CheckpointSnapshotValueInput& input,
                                                    GepaRunState& state);

// Records a snapshot checkpoint of the run state as it stands: its counts, usage, frontier and
// the snapshot value around `reference_index` (the best candidate id comes from it). The caller
// names the kind, status, reason, generation, candidate, stage and metadata in `input`.
Result<void> record_run_state_checkpoint(GepaRunContext& context, GepaRunState& state,
                                         std::optional<std::size_t> reference_index,
                                         CheckpointSnapshotInput input);

// Announced once, when the seed is registered, for a configuration whose cost limit cannot be
// checked (see `unpriced_cost_limit_warning`).
inline constexpr std::string_view kConfigWarningEvent = "gepa.config.warning";

// The handler of phase "initializing". Persists "seed_full_train" and reports the seed
// registered; fails with the configuration error "seed candidate must be provided by
// [seed_candidate] or /program.seed_candidate" when neither payload has entries.
Result<GepaAdvanceOutcome> advance_initializing(GepaRunContext& context, GepaRunState& state,
                                                const GepaStepResources& resources,
                                                const GenerationServices& services);

}  // namespace tavro_gepa
