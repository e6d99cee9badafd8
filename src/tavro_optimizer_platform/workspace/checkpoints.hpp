// Checkpoints: numbered, kind-tagged snapshots of a run's state, among them the run cursor
// (kind "gepa_cursor"). The store's writers and reader are members of `WorkspaceStore`.
//
// Design note
//
// Invariants:
//  1. One row per (run, checkpoint id); the id hashes the sequence number, kind and status, so
//     storing the same three again replaces the row, `created_at` included.
//  2. With compaction, the new row and the compaction of the newest earlier row of its kind
//     commit together (`record_checkpoint_compacting_previous`, one BEGIN IMMEDIATE
//     transaction): after a crash either both are on disk or neither, so the previous full
//     snapshot is never lost before its successor is stored.
//  3. A compacted row keeps its id, sequence number, counts and `created_at`; its snapshot is the
//     "tavro.optimizer.checkpoint_summary.v1" summary and its metadata says
//     "storage_compacted": true. It is never compacted twice and no row is ever deleted here.
//  4. Every stored cost is finite: a record with a non-finite cost is refused before the write,
//     so every stored text reads back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::checkpoints {

inline constexpr std::string_view kCheckpointRecordSchema = "checkpoint_record.v1";
inline constexpr std::string_view kCheckpointSummarySchema =
    "tavro.optimizer.checkpoint_summary.v1";
// The snapshot of a checkpoint stored as changes (see the workspace store's design note).
inline constexpr std::string_view kCheckpointChangesSchema =
    "tavro.optimizer.checkpoint_changes.v1";

// Whether `snapshot` is the stub of a checkpoint stored as changes.
bool is_changes_stub(const Json& snapshot);

// What a caller hands to `CheckpointRecord::from_input`.
struct CheckpointRecordInput {
  std::uint64_t sequence_number = 0;
  std::string checkpoint_kind;
  std::string status;
  std::string run_state;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::optional<std::string> best_candidate_id;
  std::uint64_t candidate_count = 0;
  std::uint64_t frontier_count = 0;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  Json usage;
  Json snapshot;
  JsonObject metadata;
};

// A record's text with its snapshot's text written in its place, and where that part lies: a
// row stores the snapshot as that part of the record's text, so the two are one string.
struct CheckpointTextWithSnapshot {
  std::string text;
  std::size_t snapshot_at = 0;
  std::size_t snapshot_size = 0;

  std::string_view snapshot() const {
    return std::string_view(text).substr(snapshot_at, snapshot_size);
  }
};

struct CheckpointRecord {
  std::string schema_version;
  std::string checkpoint_id;
  std::uint64_t sequence_number = 0;
  std::string checkpoint_kind;
  std::string status;
  std::string run_state;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::optional<std::string> best_candidate_id;
  std::uint64_t candidate_count = 0;
  std::uint64_t frontier_count = 0;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  Json usage;
  Json snapshot;
  JsonObject metadata;
  std::string created_at;

  // The record of the input, its id derived from (sequence number, kind, status) and
  // `created_at` the current time of `env`.
  static CheckpointRecord from_input(CheckpointRecordInput input, const Env& env = Env::process());
  // "checkpoint_" and 16 hex digits of the hash of the sequence number, kind and status.
  static std::string id_for(std::uint64_t sequence_number, std::string_view checkpoint_kind,
                            std::string_view status);

  // The counts and words of the record; a non-finite cost as null.
  Json summary() const;
  // A copy of every member but the snapshot, which is `snapshot` (no copy of the old one).
  CheckpointRecord with_snapshot(Json snapshot) const;
  // The record with its snapshot replaced by the storage-compacted summary (the old snapshot
  // was `original_snapshot_bytes` long as compact text) and its metadata marked compacted.
  CheckpointRecord storage_compacted_summary(std::uint64_t original_snapshot_bytes) &&;
  // Whether the record already is a compacted one (snapshot "compacted": true or metadata
  // "storage_compacted": true, booleans only).
  bool is_compacted() const;

  // Canonical JSON text of the whole record, keys sorted.
  std::string to_json_text() const;
  // The same text, with the snapshot given as its canonical text: a large snapshot is then
  // neither copied into the record's value nor written a second time.
  std::string to_json_text(std::string_view snapshot_text) const;
  // The same text, with the snapshot's canonical text appended in its place by
  // `write_snapshot`, for a snapshot that is written only once; room is made first for
  // `snapshot_bytes` (0 when not known) so that the text is not moved while it grows.
  CheckpointTextWithSnapshot to_json_text_writing(
      const std::function<void(std::string& out)>& write_snapshot,
      std::size_t snapshot_bytes = 0) const;
  // Reads a stored text; unknown keys are skipped, `usage` and `snapshot` default to null and
  // `metadata` to an empty object.
  static Result<CheckpointRecord> from_json_text(std::string_view text);

  bool operator==(const CheckpointRecord&) const = default;

  TAVRO_RECORD(CheckpointRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(checkpoint_id).required(), TAVRO_FIELD(sequence_number).required(),
               TAVRO_FIELD(checkpoint_kind).required(), TAVRO_FIELD(status).required(),
               TAVRO_FIELD(run_state).required(), reason, generation, candidate_id,
               evaluation_stage, best_candidate_id, TAVRO_FIELD(candidate_count).required(),
               TAVRO_FIELD(frontier_count).required(), TAVRO_FIELD(rollout_count).required(),
               TAVRO_FIELD(cost_usd).required(), usage, snapshot, metadata,
               TAVRO_FIELD(created_at).required())
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Ignore,
                                                  .positional = false};
};

}  // namespace tavro_optimizer_platform::checkpoints
