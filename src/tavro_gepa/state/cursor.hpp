// Engine layer `state`, the bottom one: the plain records the engine folders share (ids and
// clock, run records, this cursor, pipeline plan and state, async records, provider signal,
// proposed candidate). It uses only the platform, so any engine folder may use it.
//
// The run cursor: the one JSON document (schema "gepa_cursor.v1") that carries a GEPA run's
// whole resumable state from one engine step to the next, stored as the snapshot of the run's
// newest "gepa_cursor" checkpoint.
//
// The engine's own records (candidates, the active evaluation, proposals, usage, stoppers, the
// program, objectives, state history, data rows) are plain JSON values here; the run driver
// converts them to and from its typed working copies.
//
// Design note
//
// Invariants:
//  1. The writer emits all 36 keys every time; absent optionals are null. Text made from the
//     value lists the keys sorted.
//  2. Every number a reader requires is finite when stored: `save_gepa_cursor` refuses a cursor
//     with a non-finite cost, failure rate or tolerance before anything is written, and a null
//     found there reads as 0.0, so a cursor once written always restores.
//  3. Each save stores exactly one new checkpoint whose sequence number is the cursor's
//     `checkpoint_sequence` after adding one; the previous "gepa_cursor" checkpoint of the run
//     is compacted in the same transaction. On any failure the store holds what it held
//     before and the caller's cursor is unchanged. Between rest points a save of a caller that
//     keeps the texts of its last save stores only the members and list items that changed
//     (the workspace store's checkpoint changes); a rest point's save (a paused or terminal
//     phase) stores the whole cursor, and the run's owner stores it whole at every other rest
//     point (`WorkspaceStore::store_latest_checkpoint_whole`).
//  4. Restore never writes: an unreadable snapshot fails with the reader's JSON error and the
//     stored checkpoint stays as it was.
// Transitions: `save_gepa_cursor` (store a step's cursor), `restore_gepa_cursor` (read it back
// or start a new one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"
#include "tavro_gepa/state/pipeline_state.hpp"

namespace tavro_optimizer_platform::workspace {
class WorkspaceStore;
}

namespace tavro_gepa {

inline constexpr std::string_view kGepaCursorSchemaVersion = "gepa_cursor.v1";
inline constexpr std::string_view kGepaCursorCheckpointKind = "gepa_cursor";

// "gepa_cursor.v1"; the reader's default for `schema_version`.
std::string default_gepa_cursor_schema_version();

enum class GepaCursorPhase {
  Initializing,
  SeedFullTrain,
  GenerationStart,
  ProposerWaiting,
  CandidateMinibatch,
  CandidateFullTrain,
  Heldout,
  Finalizing,
  Paused,
  Completed,
  Failed,
  Cancelled,
};

constexpr auto enum_table(GepaCursorPhase) {
  using P = GepaCursorPhase;
  return record::EnumTable<P, 12>{"GepaCursorPhase",
                                  {{{P::Initializing, "initializing"},
                                    {P::SeedFullTrain, "seed_full_train"},
                                    {P::GenerationStart, "generation_start"},
                                    {P::ProposerWaiting, "proposer_waiting"},
                                    {P::CandidateMinibatch, "candidate_minibatch"},
                                    {P::CandidateFullTrain, "candidate_full_train"},
                                    {P::Heldout, "heldout"},
                                    {P::Finalizing, "finalizing"},
                                    {P::Paused, "paused"},
                                    {P::Completed, "completed"},
                                    {P::Failed, "failed"},
                                    {P::Cancelled, "cancelled"}}}};
}

// The phase's text, as written in the cursor and the checkpoint record.
std::string_view as_str(GepaCursorPhase phase);
// "completed", "failed" and "cancelled": a step answers at once and does no work.
bool is_terminal(GepaCursorPhase phase);

struct GepaCursor {
  std::string schema_version = default_gepa_cursor_schema_version();
  std::string run_id;
  GepaCursorPhase phase = GepaCursorPhase::Initializing;
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
  Json proposal_queue;
  std::uint64_t heldout_candidate_index = 0;
  std::optional<std::string> pending_job_id;
  std::optional<std::string> pending_effect_id;
  std::vector<std::string> pending_reservation_ids;
  std::optional<Json> active_evaluation;
  Json candidates;
  std::optional<std::string> best_candidate_id;
  std::optional<std::string> optimization_selected_candidate_id;
  std::optional<std::string> heldout_best_candidate_id;
  std::optional<std::string> deployment_candidate_id;
  std::optional<std::string> deployment_rule;
  std::optional<std::string> rollout_task_id;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  Json usage;
  Json usage_ledger;
  Json stopper_states;
  std::uint64_t stopper_sequence = 0;
  std::uint64_t checkpoint_sequence = 0;
  Json train_rows;
  Json minibatch_rows;
  Json reflection_rows;
  Json heldout_rows;
  Json program;
  Json objective_set;
  Json state_history;
  GepaAsyncPipelineCursorState pipeline_state;
  std::optional<Json> terminal_summary;
  std::optional<Json> error_summary;
  Json metadata;

  bool operator==(const GepaCursor&) const = default;

  // The cursor of a run that has no checkpoint yet: phase initializing, every count 0, the
  // list-valued JSON keys empty lists, the others null, the empty pipeline state.
  static GepaCursor create(std::string run_id);

  // The JSON object with all 36 keys.
  Json to_json() const;
  // Reads the keyed (object) or positional (array of at most 36) form; errors are the JSON
  // error of the reader. Text and parsed value read alike.
  static Result<GepaCursor> from_json(const Json& value);
  static Result<GepaCursor> from_json_text(std::string_view text);

  // The first number that the reader requires but that is not finite, as "cost_usd" or a
  // dotted path into `pipeline_state`; none when all are finite.
  std::optional<std::string> non_finite_field() const;

  TAVRO_RECORD(GepaCursor, schema_version, run_id, phase, generation, proposal_index,
               proposal_queue, heldout_candidate_index, pending_job_id, pending_effect_id,
               pending_reservation_ids, active_evaluation, candidates, best_candidate_id,
               optimization_selected_candidate_id, heldout_best_candidate_id,
               deployment_candidate_id, deployment_rule, rollout_task_id, rollout_count,
               TAVRO_FIELD(cost_usd).null_as_default(), usage, usage_ledger, stopper_states,
               stopper_sequence, checkpoint_sequence, train_rows, minibatch_rows,
               reflection_rows, heldout_rows, program, objective_set, state_history,
               pipeline_state, terminal_summary, error_summary, metadata)
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// A long list member of the cursor whose item texts the caller keeps between saves.
class GepaCursorListSource {
 public:
  virtual ~GepaCursorListSource() = default;
  // Whether `write_changes` gives every change since the last stored save.
  virtual bool has_changes() const = 0;
  // The length of `write_text`'s text.
  virtual std::uint64_t text_bytes() const = 0;
  // Appends the canonical text of the whole list.
  virtual void write_text(std::string& out) const = 0;
  // The list's items, and appends the canonical text of item `index` (below `item_count`):
  // a whole save hands the candidates to the store one at a time.
  virtual std::size_t item_count() const = 0;
  virtual void write_item(std::size_t index, std::string& out) const = 0;
  // Appends {"items":[[index, value], ...],"length":N}: the new or changed items since the
  // last stored save and the list's length.
  virtual void write_changes(std::string& out) const = 0;
  // The length of `write_changes`'s text, so that the changes are written at their size.
  virtual std::uint64_t changes_bytes() const = 0;
};

// An object-valued member of the cursor whose member texts the caller keeps between saves.
class GepaCursorObjectSource {
 public:
  virtual ~GepaCursorObjectSource() = default;
  // Whether `write_changes` gives every change since the last stored save; when it does not,
  // the save stores the member's whole text among the changed members.
  virtual bool has_changes() const = 0;
  // The length of `write_text`'s text.
  virtual std::uint64_t text_bytes() const = 0;
  // Appends the canonical text of the whole value.
  virtual void write_text(std::string& out) const = 0;
  // Appends {"lists":{...},"members":{...}}: the value's changes since the last stored save,
  // in the form of the checkpoint changes (see the workspace store's design note).
  virtual void write_changes(std::string& out) const = 0;
};

// What the last stored save wrote of the cursor's other members, kept by the caller between
// saves so that a save can store only the members that changed.
struct GepaCursorSavedTexts {
  std::vector<std::pair<std::string, std::string>> members;  // by key, in key order
  std::uint64_t sequence = 0;  // the checkpoint's
  bool valid = false;
};

// What a save needs beyond the cursor.
struct GepaCursorSave {
  // The run's id; the cursor's `run_id` is set to it.
  std::string run_id;
  // The phase the finished step chose for the next step.
  GepaCursorPhase phase = GepaCursorPhase::Initializing;
  // The checkpoint record's status ("completed", "planned", "running", ...) and reason.
  std::string status;
  std::optional<std::string> reason;
  // Replaces the cursor's `metadata` and becomes the checkpoint's metadata.
  tavro_optimizer_platform::JsonObject metadata;
  // Frontier members among the candidates (the checkpoint's count; the cursor has no frontier).
  std::uint64_t frontier_count = 0;
  // Canonical texts of cursor members that the caller made itself, by key; the cursor's own
  // values of those members are not written.
  std::vector<std::pair<std::string, std::string>> member_texts;
  // The checkpoint's candidate count when "candidates" is among `member_texts` or
  // `member_lists`.
  std::optional<std::uint64_t> candidate_count;
  // Cursor members the caller keeps as item texts, by key; the cursor's own values of those
  // members are not written.
  std::vector<std::pair<std::string, const GepaCursorListSource*>> member_lists;
  // With `member_lists`, the memory of the last stored save: the save may then store the
  // checkpoint as the changes since it (see the workspace store's design note), and updates it.
  GepaCursorSavedTexts* saved_texts = nullptr;
  // A rest point: the checkpoint is stored whole.
  bool whole = false;
  // The canonical text of the cursor's "active_evaluation" as the caller wrote it from its
  // record; the cursor's own value is then not written.
  std::optional<std::string> active_evaluation_text;
  // Cursor members the caller keeps as member texts of an object, by key; the cursor's own
  // values of those members are not written.
  std::vector<std::pair<std::string, const GepaCursorObjectSource*>> member_objects;
  // Canonical texts of the cursor's own values of members, by key, that the caller kept from
  // an earlier writing of the very same values: put in place of writing those values again,
  // the member is otherwise saved as any of the cursor's own. Each text outlives the save.
  std::vector<std::pair<std::string_view, const std::string*>> own_texts;
};

// Saves one engine step: advances `checkpoint_sequence` by one, sets `schema_version`,
// `run_id`, `phase` and `metadata`, and records the cursor as a "gepa_cursor" checkpoint with
// that sequence number, compacting the run's previous one; between rest points as the changes
// to the previous one when it can (`GepaCursorSave::saved_texts`). Returns the stored record, whose
// `snapshot` holds only the cursor's "schema_version" (the whole cursor is stored as text). On
// failure (a non-finite number, a store error) nothing is stored and `cursor` is unchanged.
Result<tavro_optimizer_platform::checkpoints::CheckpointRecord> save_gepa_cursor(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, GepaCursor& cursor,
    const GepaCursorSave& save,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The cursor of the run's newest "gepa_cursor" checkpoint, or none without one. A snapshot that
// does not read fails with the reader's JSON error.
Result<std::optional<GepaCursor>> load_gepa_cursor(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id);

// As `load_gepa_cursor`, starting a new cursor for `run_id` when there is no checkpoint.
Result<GepaCursor> restore_gepa_cursor(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                                       std::string_view run_id);

}  // namespace tavro_gepa
