/*
 * Stores a run's checkpoints as rows of the checkpoints table and reads them back, keeping big
 * snapshots from piling up. A compacting save writes the new row and shrinks the previous one of
 * its kind to a summary; a save of changes writes a small stub row and a document in
 * checkpoint_changes, from which a reader rebuilds the snapshot on top of the chain's whole base
 * row. Saves run in one transaction: what must be known of the previous row is read first, then
 * the rows are written, then the commit is made, and only then does the store remember what it
 * wrote. That memory (last checkpoint, chain, summaries, event prefix) spares reads of megabytes
 * and is tied to SQLite's data version, so that a commit by another connection sends the store
 * back to the file.
 */
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::checkpoints {
namespace {

// The members of a snapshot that a compaction keeps: they name its kind and mark it compacted.
// A stub of changes keeps its base and length as well.
constexpr const char* kCompactionKeptSnapshotKeys[] = {"schema", "schema_version", "compacted",
                                                       "base_sequence", "snapshot_bytes"};

// An absent text becomes JSON null rather than a missing key, so a summary has the same members
// for each checkpoint.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Strict on purpose of the marker: a missing key, a value that is no object, the number 1 or the
// text "true" all count as not set; only the JSON boolean true does.
bool is_true(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The one test that tells a stub, whose snapshot has to be rebuilt from its chain, from a row that
// holds its snapshot or a summary of it. It looks at the "schema" member alone, so it gives the
// same answer for a full record and for one cut down to the members a compaction keeps, which
// include "schema".
bool is_changes_stub(const Json& snapshot) {
  if (!snapshot.is_object()) return false;
  auto it = snapshot.find("schema");
  return it != snapshot.end() && it->is_string() &&
         it->get_ref<const std::string&>() == kCheckpointChangesSchema;
}

// The id follows from sequence number, kind and status, so storing the same three again meets the
// existing row and updates it. A change of status gives another id under the same sequence number,
// so two rows can share a number; that is why the queries for a sequence or for the newest row
// also order by created_at.
std::string CheckpointRecord::id_for(std::uint64_t sequence_number,
                                     std::string_view checkpoint_kind, std::string_view status) {
  const std::string sequence = std::to_string(sequence_number);
  return stable_id("checkpoint", {sequence, checkpoint_kind, status});
}

CheckpointRecord CheckpointRecord::from_input(CheckpointRecordInput input, const Env& env) {
  CheckpointRecord record;
  record.schema_version = std::string(kCheckpointRecordSchema);
  // Made before the kind and status are moved out of the input below; after those moves the id
  // would be derived from emptied strings.
  record.checkpoint_id = id_for(input.sequence_number, input.checkpoint_kind, input.status);
  record.sequence_number = input.sequence_number;
  record.checkpoint_kind = std::move(input.checkpoint_kind);
  record.status = std::move(input.status);
  record.run_state = std::move(input.run_state);
  record.reason = std::move(input.reason);
  record.generation = input.generation;
  record.candidate_id = std::move(input.candidate_id);
  record.evaluation_stage = std::move(input.evaluation_stage);
  record.best_candidate_id = std::move(input.best_candidate_id);
  record.candidate_count = input.candidate_count;
  record.frontier_count = input.frontier_count;
  record.rollout_count = input.rollout_count;
  record.cost_usd = input.cost_usd;
  record.usage = std::move(input.usage);
  record.snapshot = std::move(input.snapshot);
  record.metadata = std::move(input.metadata);
  record.created_at = now_rfc3339(env);
  return record;
}

// Reads the scalar members and never the snapshot, so it gives the same result for a record whose
// snapshot has been dropped or cut to a stub. A compaction depends on that, as it mostly works on
// such records.
Json CheckpointRecord::summary() const {
  Json out = Json::object();
  out["checkpoint_kind"] = checkpoint_kind;
  out["status"] = status;
  out["run_state"] = run_state;
  out["reason"] = optional_text(reason);
  out["generation"] = generation ? Json(*generation) : Json();
  out["candidate_id"] = optional_text(candidate_id);
  out["evaluation_stage"] = optional_text(evaluation_stage);
  out["best_candidate_id"] = optional_text(best_candidate_id);
  out["candidate_count"] = candidate_count;
  out["frontier_count"] = frontier_count;
  out["rollout_count"] = rollout_count;
  // JSON has no spelling for NaN or infinity, hence the detour instead of a plain number.
  out["cost_usd"] = finite_or_null(cost_usd);
  return out;
}

// Builds the copy member by member so that the old snapshot, which may be a whole cursor, is not
// copied just to be thrown away. A member added to the record has to be named here as well, or
// each copy made through this method carries that member's default instead of its value.
CheckpointRecord CheckpointRecord::with_snapshot(Json new_snapshot) const {
  return CheckpointRecord{.schema_version = schema_version,
                          .checkpoint_id = checkpoint_id,
                          .sequence_number = sequence_number,
                          .checkpoint_kind = checkpoint_kind,
                          .status = status,
                          .run_state = run_state,
                          .reason = reason,
                          .generation = generation,
                          .candidate_id = candidate_id,
                          .evaluation_stage = evaluation_stage,
                          .best_candidate_id = best_candidate_id,
                          .candidate_count = candidate_count,
                          .frontier_count = frontier_count,
                          .rollout_count = rollout_count,
                          .cost_usd = cost_usd,
                          .usage = usage,
                          .snapshot = std::move(new_snapshot),
                          .metadata = metadata,
                          .created_at = created_at};
}

// Turns the record into its summary form and gives it away: the snapshot is replaced and two
// markers go into the metadata, while id, sequence and counts stay, so writing the result updates
// the same row. The original length comes from the caller because the record at hand usually holds
// just a few kept members of its snapshot, whose size says nothing about the whole.
CheckpointRecord CheckpointRecord::storage_compacted_summary(
    std::uint64_t original_snapshot_bytes) && {
  // Taken before the snapshot is replaced below. "schema" wins and "schema_version" is looked at
  // only when "schema" is absent; a value that is not a string leaves the kind null, without
  // trying the other key.
  Json kind;
  if (snapshot.is_object()) {
    auto it = snapshot.find("schema");
    if (it == snapshot.end()) it = snapshot.find("schema_version");
    if (it != snapshot.end() && it->is_string()) kind = *it;
  }
  Json compacted = Json::object();
  compacted["schema"] = kCheckpointSummarySchema;
  compacted["compacted"] = true;
  compacted["original_checkpoint_id"] = checkpoint_id;
  compacted["original_snapshot_kind"] = std::move(kind);
  compacted["original_snapshot_bytes"] = original_snapshot_bytes;
  compacted["summary"] = summary();
  snapshot = std::move(compacted);
  metadata.insert_or_assign("storage_compacted", true);
  metadata.insert_or_assign("storage_compaction_schema", std::string(kCheckpointSummarySchema));
  return std::move(*this);
}

// Either marker is enough. "compacted" is among the members kept when a snapshot is cut down, so
// the answer holds for remembered and split records too. Compacting savers ask this first, since
// compacting a summary again would record the summary's kind and length in place of the
// original's.
bool CheckpointRecord::is_compacted() const {
  return is_true(snapshot, "compacted") || is_true(Json(metadata), "storage_compacted");
}

std::string CheckpointRecord::to_json_text() const { return record::canonical_text(*this); }

// The given text goes in as it is, unparsed, in place of the record's own snapshot, which is not
// read. It therefore has to be valid JSON, and canonical if the result is to be the record's
// canonical text.
std::string CheckpointRecord::to_json_text(std::string_view snapshot_text) const {
  return to_json_text_writing([&](std::string& out) { out.append(snapshot_text); },
                              snapshot_text.size())
      .text;
}

// Produces the record's text together with the position of the snapshot inside it, so that one
// string can serve both the snapshot column and the record column. `snapshot_bytes` is no more
// than a reservation: the real size is measured after the callback has written, so a wrong
// estimate costs a reallocation, not a wrong position.
CheckpointTextWithSnapshot CheckpointRecord::to_json_text_writing(
    const std::function<void(std::string& out)>& write_snapshot,
    std::size_t snapshot_bytes) const {
  // Members are written in the value's (byte) order of keys, as the canonical writer does.
  // Those before and after the snapshot are written apart first, so that the text, megabytes
  // for a whole cursor, is reserved at its size: the usage and metadata members outgrow any
  // fixed allowance, and a text that outgrows its reservation is copied into one twice its size
  // while both are held.
  const Json value = record::to_json(with_snapshot(Json::object()));
  // With members "reason", "snapshot" and "status", `before` ends up as {"reason":null,"snapshot":
  // and `after` as ,"status":"ok"} so that the snapshot's text fits exactly between them.
  std::string before = "{";
  std::string after;
  std::string* into = &before;
  bool first = true;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (!first) into->push_back(',');
    first = false;
    write_string(key, *into);
    into->push_back(':');
    // The key and colon have already gone to the first part; from here on the separators and
    // members go to the second. The empty object standing in for the snapshot is skipped, not
    // written.
    if (key == "snapshot") into = &after;
    else write_canonical(member, *into);
  }
  after.push_back('}');
  CheckpointTextWithSnapshot out;
  out.text.reserve(before.size() + snapshot_bytes + after.size());
  out.text += before;
  out.snapshot_at = out.text.size();
  write_snapshot(out.text);
  // Measured by what the callback appended. The callback must append and leave the text before
  // `snapshot_at` alone, or the recorded position no longer points at the snapshot.
  out.snapshot_size = out.text.size() - out.snapshot_at;
  out.text += after;
  return out;
}

Result<CheckpointRecord> CheckpointRecord::from_json_text(std::string_view text) {
  return record::from_json_text<CheckpointRecord>(text);
}

}  // namespace tavro_optimizer_platform::checkpoints

namespace tavro_optimizer_platform::workspace {

using checkpoints::CheckpointRecord;

namespace {

// Keeps an absent text apart from an empty one: the first is stored as NULL, the second as an
// empty string.
Result<void> bind_optional(SqliteStatement& statement, int index,
                           const std::optional<std::string>& text) {
  return text ? statement.bind(index, *text) : statement.bind_null(index);
}

// SQLite integers are signed 64-bit. Without the check, 9223372036854775808 would be cast to the
// lowest negative number, and a sequence number stored so would sort before the others. The error
// names the checkpoint and the column.
Result<void> bind_count(SqliteStatement& statement, int index, std::uint64_t value,
                        std::string_view name, const CheckpointRecord& record) {
  if (value > static_cast<std::uint64_t>(INT64_MAX))
    return fail(OptimizerError::Invariant{fmt::format(
        "checkpoint {} has a {} beyond the database's integer range", record.checkpoint_id, name)});
  return statement.bind(index, static_cast<std::int64_t>(value));
}

}  // namespace

// The step before any checkpoint row is written, whichever path writes it. It forgets remembered
// state the row may outdate and refuses a cost that is not finite, which would otherwise reach the
// row's numeric column and its JSON. Forgetting happens even if the write then fails; that costs
// the next save a read and nothing else.
Result<void> WorkspaceStore::begin_checkpoint_write(std::string_view run_id,
                                                    const CheckpointRecord& record) {
  // Only a row of the remembered kind can replace the newest of that kind; the engine's other
  // kinds, stored every generation, would otherwise send the next save to read the cursor back.
  if (last_checkpoint_ && last_checkpoint_->stub.checkpoint_kind == record.checkpoint_kind)
    last_checkpoint_.reset();
  // The same holds for the chain of this kind. A caller that still needs the chain after writing a
  // row has to take it out or copy it first, as the compacting save, the save of changes and the
  // rewrite of a stub do.
  if (chain_ && chain_->checkpoint_kind == record.checkpoint_kind) chain_.reset();
  if (!std::isfinite(record.cost_usd))
    return fail(OptimizerError::Invariant{fmt::format(
        "checkpoint {} of run {} has a cost_usd that is not a finite number ({}); refusing to "
        "store it",
        record.checkpoint_id, quoted_value(run_id), plain_decimal(record.cost_usd))});
  return {};
}

// Common path for a row whose snapshot is at hand: candidate objects in the snapshot's text are
// stored apart first, then the row is written with the text that refers to them. When a text is
// given, it stands for the snapshot and `record.snapshot` is not serialized. Opens no transaction
// of its own; the caller's has to cover objects and row together.
Result<WorkspaceStore::CheckpointTextBytes> WorkspaceStore::write_checkpoint(
    std::string_view run_id, const CheckpointRecord& record,
    std::optional<std::string_view> given_snapshot_text) {
  TAVRO_TRY_VOID(begin_checkpoint_write(run_id, record));
  std::string own_snapshot_text;
  if (!given_snapshot_text) own_snapshot_text = stable_json(record.snapshot);
  const std::string_view snapshot_text =
      given_snapshot_text ? *given_snapshot_text : std::string_view(own_snapshot_text);
  const std::string stored_snapshot_text =
      TAVRO_TRY(store_candidate_objects(run_id, snapshot_text, kSnapshotObjectsPath));
  // The length passed on is that of the whole snapshot, before objects or lists were replaced,
  // because it is what a later compaction reports as the original size and what limits the chain's
  // changes.
  return write_checkpoint_row(run_id, record, stored_snapshot_text, snapshot_text.size());
}

// The snapshot's long lists go as chains of chunks (invariant 18): the row then holds the rest
// of the snapshot and its references, twice, and the chunks the store does not hold yet are
// written once. The record's text is made once, with the references in the lists' places.
Result<WorkspaceStore::CheckpointTextBytes> WorkspaceStore::write_checkpoint_row(
    std::string_view run_id, const CheckpointRecord& record,
    std::string_view stored_snapshot_text, std::uint64_t snapshot_bytes) {
  const TextReplacements lists =
      TAVRO_TRY(store_snapshot_list_chunks_on(connection_, run_id, stored_snapshot_text));
  return insert_checkpoint_row(run_id, record, stored_snapshot_text, lists, snapshot_bytes);
}

Result<WorkspaceStore::CheckpointTextBytes> WorkspaceStore::write_checkpoint_row(
    std::string_view run_id, const CheckpointRecord& record,
    const checkpoints::CheckpointTextWithSnapshot& given, std::uint64_t snapshot_bytes) {
  const TextReplacements lists =
      TAVRO_TRY(store_snapshot_list_chunks_on(connection_, run_id, given.snapshot()));
  // With no list moved out, the record's text is already the one to store and is used without
  // another copy. Otherwise the record is written anew around the shortened snapshot, since the
  // given text still holds the lists.
  if (lists.empty()) return insert_checkpoint_row(run_id, record, given, snapshot_bytes);
  return insert_checkpoint_row(run_id, record, given.snapshot(), lists, snapshot_bytes);
}

// Replacements are applied while the record's text is being written, so the shortened snapshot
// never exists as a string of its own. `lists.size` supplies the reservation for it.
Result<WorkspaceStore::CheckpointTextBytes> WorkspaceStore::insert_checkpoint_row(
    std::string_view run_id, const CheckpointRecord& record, std::string_view snapshot,
    const TextReplacements& lists, std::uint64_t snapshot_bytes) {
  return insert_checkpoint_row(
      run_id, record,
      record.to_json_text_writing([&](std::string& out) { lists.write(snapshot, out); },
                                  lists.size(snapshot)),
      snapshot_bytes);
}

Result<WorkspaceStore::CheckpointTextBytes> WorkspaceStore::insert_checkpoint_row(
    std::string_view run_id, const CheckpointRecord& record,
    const checkpoints::CheckpointTextWithSnapshot& texts, std::uint64_t snapshot_bytes) {
  // Both texts of the row are bound without a copy, the snapshot's as its part of the record's
  // text, so the one string is made before the statement, which holds it until it ends.
  const std::string& record_text = texts.text;
  // One statement for new and repeated checkpoints: when run and checkpoint id already exist, each
  // remaining column takes the new value. Compaction relies on this, as it writes the summary
  // under the id of the row it shrinks. A column added to the table's insert needs its place in
  // the update list too, or a compaction would leave the old value there.
  auto statement = TAVRO_TRY(connection_.prepare(
      "INSERT INTO checkpoints (run_id, checkpoint_id, sequence_number, checkpoint_kind, status, "
      "run_state, reason, generation, candidate_id, evaluation_stage, best_candidate_id, "
      "candidate_count, frontier_count, rollout_count, cost_usd, usage_json, snapshot_json, "
      "metadata_json, checkpoint_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, datetime('now')) "
      "ON CONFLICT(run_id, checkpoint_id) DO UPDATE SET "
      "sequence_number = excluded.sequence_number, checkpoint_kind = excluded.checkpoint_kind, "
      "status = excluded.status, run_state = excluded.run_state, reason = excluded.reason, "
      "generation = excluded.generation, candidate_id = excluded.candidate_id, "
      "evaluation_stage = excluded.evaluation_stage, "
      "best_candidate_id = excluded.best_candidate_id, "
      "candidate_count = excluded.candidate_count, frontier_count = excluded.frontier_count, "
      "rollout_count = excluded.rollout_count, cost_usd = excluded.cost_usd, "
      "usage_json = excluded.usage_json, snapshot_json = excluded.snapshot_json, "
      "metadata_json = excluded.metadata_json, checkpoint_json = excluded.checkpoint_json, "
      "created_at = excluded.created_at, updated_at = datetime('now')"));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  TAVRO_TRY_VOID(statement.bind(2, record.checkpoint_id));
  TAVRO_TRY_VOID(bind_count(statement, 3, record.sequence_number, "sequence_number", record));
  TAVRO_TRY_VOID(statement.bind(4, record.checkpoint_kind));
  TAVRO_TRY_VOID(statement.bind(5, record.status));
  TAVRO_TRY_VOID(statement.bind(6, record.run_state));
  TAVRO_TRY_VOID(bind_optional(statement, 7, record.reason));
  // NULL marks a checkpoint outside any generation and stays apart from generation 0.
  if (record.generation)
    TAVRO_TRY_VOID(bind_count(statement, 8, *record.generation, "generation", record));
  else
    TAVRO_TRY_VOID(statement.bind_null(8));
  TAVRO_TRY_VOID(bind_optional(statement, 9, record.candidate_id));
  TAVRO_TRY_VOID(bind_optional(statement, 10, record.evaluation_stage));
  TAVRO_TRY_VOID(bind_optional(statement, 11, record.best_candidate_id));
  TAVRO_TRY_VOID(bind_count(statement, 12, record.candidate_count, "candidate_count", record));
  TAVRO_TRY_VOID(bind_count(statement, 13, record.frontier_count, "frontier_count", record));
  TAVRO_TRY_VOID(bind_count(statement, 14, record.rollout_count, "rollout_count", record));
  TAVRO_TRY_VOID(statement.bind(15, record.cost_usd));
  TAVRO_TRY_VOID(statement.bind(16, stable_json(record.usage)));
  TAVRO_TRY_VOID(statement.bind_unowned(17, texts.snapshot()));
  TAVRO_TRY_VOID(statement.bind(18, record::canonical_text(record.metadata)));
  TAVRO_TRY_VOID(statement.bind_unowned(19, record_text));
  TAVRO_TRY_VOID(statement.bind(20, record.created_at));
  TAVRO_TRY_VOID(statement.run());
  // Done after the statement succeeded, so a refused row does not enter the kept summaries. The
  // transaction is still open at this point, which is why the list is marked unsettled.
  keep_summary_of(run_id, record);
  // The two lengths measure different things: `snapshot` is the whole snapshot as the caller knew
  // it, `record` the text really stored, in which objects and lists may have become references.
  return CheckpointTextBytes{.snapshot = snapshot_bytes, .record = record_text.size()};
}

namespace {

// Taken from one counter for every store of the process, so that a stamp read of one store's
// summaries is never that of another's.
std::uint64_t next_summaries_stamp() {
  // The first stamp is 1. Relaxed order is enough because the counter guards no other data; the
  // stamps just have to differ.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The order of the kept list: by sequence number, then by creation time. Both the search for a
// place and the search for neighbours depend on the list being in this order.
bool summary_before(const CheckpointSummaryRecord& a, const CheckpointSummaryRecord& b) {
  if (a.sequence_number != b.sequence_number) return a.sequence_number < b.sequence_number;
  return a.created_at < b.created_at;
}

// Two rows equal in both sort keys have no order that this comparison could reproduce, so a list
// containing such a pair is not kept in memory.
bool summary_ties(const CheckpointSummaryRecord& a, const CheckpointSummaryRecord& b) {
  return a.sequence_number == b.sequence_number && a.created_at == b.created_at;
}

// Compares neighbours only, which finds each tie because the rows come sorted and equal keys then
// stand side by side.
bool has_ties(const std::vector<CheckpointSummaryRecord>& rows) {
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (summary_ties(rows[i - 1], rows[i])) return true;
  return false;
}

}  // namespace

// Carries a written row into the summaries held in memory, so a reader need not query the table
// again after each save. Does nothing when no list is kept for this run. The row takes the place
// of one with the same id, or is put where its sequence number and creation time belong.
void WorkspaceStore::keep_summary_of(std::string_view run_id, const CheckpointRecord& record) {
  if (!summaries_ || summaries_->run_id != run_id) return;
  // Set before anything is changed: until the commit, the list may describe a row that is rolled
  // back. Savers settle the list after their commit and start by dropping one that was left
  // unsettled.
  summaries_->unsettled = true;
  std::vector<CheckpointSummaryRecord>& rows = summaries_->rows;
  CheckpointSummaryRecord row{.checkpoint_id = record.checkpoint_id,
                              .sequence_number = record.sequence_number,
                              .checkpoint_kind = record.checkpoint_kind,
                              .status = record.status,
                              .run_state = record.run_state,
                              .generation = record.generation,
                              .candidate_count = record.candidate_count,
                              .frontier_count = record.frontier_count,
                              .rollout_count = record.rollout_count,
                              .cost_usd = record.cost_usd,
                              .created_at = record.created_at};
  // The row this one replaces: an id made from the record's sequence number is only ever
  // among the rows of that number (the rows are in sequence order), any other id anywhere.
  auto from = rows.begin();
  auto to = rows.end();
  // With an id of the usual form the rows to search shrink from the full list to those of one
  // sequence number. For rows of sequences 4, 5, 5 and 9 and a new row of 5, the range is the
  // second and third.
  if (row.checkpoint_id == CheckpointRecord::id_for(row.sequence_number, row.checkpoint_kind,
                                                    row.status)) {
    const auto of_sequence = std::equal_range(
        rows.begin(), rows.end(), row,
        [](const CheckpointSummaryRecord& a, const CheckpointSummaryRecord& b) {
          return a.sequence_number < b.sequence_number;
        });
    from = of_sequence.first;
    to = of_sequence.second;
  }
  for (auto it = from; it != to; ++it) {
    if (it->checkpoint_id != row.checkpoint_id) continue;
    // A row written again with the same summary (a compaction, a rest point's whole copy)
    // would go back where it stands: the rows do not change.
    if (*it == row) return;
    rows.erase(it);
    // Removing a row shifts those after it, so whoever remembers the old stamp must not take the
    // earlier rows as unchanged, even if the new row then goes to the end.
    summaries_->stamp = next_summaries_stamp();
    break;
  }
  auto at = std::upper_bound(rows.begin(), rows.end(), row, summary_before);
  // Looks at both neighbours of the insertion point. On a tie the whole list is given up and the
  // next reader goes to the table. `rows` refers into the list just released, so the return has to
  // follow at once.
  if ((at != rows.end() && summary_ties(*at, row)) ||
      (at != rows.begin() && summary_ties(*std::prev(at), row))) {
    summaries_.reset();
    return;
  }
  // A plain append leaves the stamp as it was, so an equal stamp means the rows seen earlier still
  // stand in front unchanged. With sequences 4, 5 and 9 kept, a row of 10 is an append; a row of 7
  // goes before 9 and takes a new stamp.
  if (at != rows.end()) summaries_->stamp = next_summaries_stamp();
  rows.insert(at, std::move(row));
}

// A null pointer is not an error: it tells the caller to read the table. A list that another
// connection's commit may have outdated is released here. The pointer leads into the store's own
// list, so it holds only until the next save or call that changes or drops that list.
Result<const std::vector<CheckpointSummaryRecord>*> WorkspaceStore::kept_checkpoint_summaries(
    std::string_view run_id) {
  drop_unsettled_summaries();
  if (!summaries_ || summaries_->run_id != run_id)
    return static_cast<const std::vector<CheckpointSummaryRecord>*>(nullptr);
  if (TAVRO_TRY(data_version()) != summaries_->data_version) {
    summaries_.reset();
    return static_cast<const std::vector<CheckpointSummaryRecord>*>(nullptr);
  }
  return &summaries_->rows;
}

// Takes over rows already sorted by sequence number and creation time. `version` has to be the
// data version they were read under, or a later comparison would accept a list older than the
// file. On true the caller's vector has been moved from; on false, because of a tie, it is
// untouched and nothing is kept.
bool WorkspaceStore::keep_checkpoint_summaries(std::string_view run_id,
                                               std::vector<CheckpointSummaryRecord>& rows,
                                               std::int64_t version) {
  summaries_.reset();
  if (has_ties(rows)) return false;
  summaries_ = KeptSummaries{.run_id = std::string(run_id),
                             .rows = std::move(rows),
                             .data_version = version,
                             .unsettled = false,
                             .stamp = next_summaries_stamp()};
  return true;
}

// Gives no stamp while the list is unsettled, since a stamp handed out then could outlive rows
// that a rollback takes back.
std::optional<std::uint64_t> WorkspaceStore::kept_checkpoint_summaries_stamp(
    std::string_view run_id) const {
  if (!summaries_ || summaries_->run_id != run_id || summaries_->unsettled) return std::nullopt;
  return summaries_->stamp;
}

// The remembered prefix is dropped for good once another connection has committed, and none is
// returned. A prefix of another run is merely not returned and stays remembered.
Result<std::optional<WorkspaceStore::StoredEventPrefix>> WorkspaceStore::stored_event_prefix(
    std::string_view run_id) {
  if (!event_prefix_ || event_prefix_->run_id != run_id) return std::optional<StoredEventPrefix>();
  if (TAVRO_TRY(data_version()) != event_prefix_->data_version) event_prefix_.reset();
  return event_prefix_;
}

// The pattern of the plain saves: clear leftovers of a failed save, open the transaction, write,
// commit, settle the summaries. Leaving early through a failed step drops the transaction without
// a commit, which rolls the rows back, and leaves the summaries unsettled for the next call to
// drop. Settling before the commit would make a rolled back row look stored.
Result<void> WorkspaceStore::record_checkpoint(std::string_view run_id,
                                               const CheckpointRecord& record) {
  drop_unsettled_summaries();
  auto transaction = TAVRO_TRY(SqliteTransaction::begin(connection_));
  TAVRO_TRY(write_checkpoint(run_id, record));
  TAVRO_TRY_VOID(transaction.commit());
  settle_summaries();
  return {};
}

Result<void> WorkspaceStore::record_checkpoint(std::string_view run_id,
                                               const CheckpointRecord& record,
                                               std::string_view snapshot_text) {
  drop_unsettled_summaries();
  auto transaction = TAVRO_TRY(SqliteTransaction::begin(connection_));
  TAVRO_TRY(write_checkpoint(run_id, record, snapshot_text));
  TAVRO_TRY_VOID(transaction.commit());
  settle_summaries();
  return {};
}

namespace {

// The snapshot has to contain a "candidates" member that is exactly an empty array, as the place
// where the items will go. A list with entries is refused rather than overwritten, and a missing
// or unclear member is refused because there would be nowhere to put the items.
Result<void> check_items_left_to_writer(std::string_view run_id, const CheckpointRecord& record,
                                        std::string_view snapshot_text) {
  const TopLevelMember candidates = top_level_member(snapshot_text, "candidates");
  if (candidates.kind != TopLevelMember::Kind::Found || candidates.value != "[]")
    return fail(OptimizerError::Invariant{fmt::format(
        "checkpoint {} of run {} is made item by item but its snapshot holds no empty "
        "\"candidates\" list",
        record.checkpoint_id, quoted_value(run_id))});
  return {};
}

// `snapshot_text` (checked to hold "candidates" as an empty array) with the list it is given
// in that array's place.
WorkspaceStore::CheckpointSnapshotWriter candidates_put_into(std::string_view snapshot_text) {
  // The value found is a view into the same text, so the distance between the two pointers is the
  // list's offset. In {"candidates":[],"step":3} that is 14, with a size of 2; the writer then
  // appends 14 bytes, the list, and the text from byte 16 on, and its `bytes` is 26 - 2 = 24.
  const std::string_view empty = top_level_member(snapshot_text, "candidates").value;
  const std::size_t at = static_cast<std::size_t>(empty.data() - snapshot_text.data());
  // The writer holds a view and not a copy: the text it was made from must stay alive until the
  // checkpoint is written.
  return {.write =
              [snapshot_text, at, size = empty.size()](std::string& out,
                                                       std::string_view candidates) {
                out.append(snapshot_text.substr(0, at));
                out.append(candidates);
                out.append(snapshot_text.substr(at + size));
              },
          .bytes = snapshot_text.size() - empty.size()};
}

}  // namespace

// Lets a caller store a checkpoint without ever holding all candidates at once. The items are
// stored first, one by one through `write_item`, which yields the list of what stands for them;
// then the record's text is written with that list in it. Must run inside the caller's
// transaction, as the items are stored before the snapshot is checked.
Result<WorkspaceStore::CheckpointTextBytes> WorkspaceStore::write_checkpoint_items(
    std::string_view run_id, const CheckpointRecord& record,
    const CheckpointSnapshotWriter& write_snapshot, std::size_t candidate_count,
    const CheckpointItemWriter& write_item) {
  TAVRO_TRY_VOID(begin_checkpoint_write(run_id, record));
  const StoredItemList items =
      TAVRO_TRY(store_candidate_items_on(connection_, run_id, candidate_count, write_item));
  // The snapshot is written once, straight into the record's text; nothing of it is held
  // apart from that text while the row is stored.
  const checkpoints::CheckpointTextWithSnapshot texts = record.to_json_text_writing(
      [&](std::string& out) { write_snapshot.write(out, items.text); },
      write_snapshot.bytes + items.text.size());
  // Checked before the row: a failure leaves the transaction to roll back the items stored.
  const TopLevelMember candidates = top_level_member(texts.snapshot(), "candidates");
  // The snapshot writer is the caller's code, so the result is compared with the list it was
  // handed. A row whose list differed from the stored items would read back as another set of
  // candidates.
  if (candidates.kind != TopLevelMember::Kind::Found || candidates.value != items.text)
    return fail(OptimizerError::Invariant{fmt::format(
        "checkpoint {} of run {} is made item by item but its snapshot holds no \"candidates\" "
        "list of its items",
        record.checkpoint_id, quoted_value(run_id))});
  // Swaps the length of the stored list for the length the list has with its items whole. A 500
  // byte snapshot with a 120 byte list standing for 90000 bytes counts as 500 - 120 + 90000 =
  // 90380.
  const std::uint64_t snapshot_bytes =
      texts.snapshot_size - items.text.size() + items.whole_bytes;
  return write_checkpoint_row(run_id, record, texts, snapshot_bytes);
}

Result<void> WorkspaceStore::record_checkpoint(std::string_view run_id,
                                               const CheckpointRecord& record,
                                               std::size_t candidate_count,
                                               const CheckpointItemWriter& write_item) {
  drop_unsettled_summaries();
  const std::string snapshot_text = stable_json(record.snapshot);
  // Checked before the transaction opens, so a snapshot that leaves no room for the items is
  // refused without a write.
  TAVRO_TRY_VOID(check_items_left_to_writer(run_id, record, snapshot_text));
  auto transaction = TAVRO_TRY(SqliteTransaction::begin(connection_));
  TAVRO_TRY(write_checkpoint_items(run_id, record, candidates_put_into(snapshot_text),
                                   candidate_count, write_item));
  TAVRO_TRY_VOID(transaction.commit());
  settle_summaries();
  return {};
}

Result<void> WorkspaceStore::record_checkpoint(std::string_view run_id,
                                               const CheckpointRecord& record,
                                               const StoredSnapshotText& snapshot) {
  drop_unsettled_summaries();
  auto transaction = TAVRO_TRY(SqliteTransaction::begin(connection_));
  // This path goes around `write_checkpoint` and so has to make the opening step itself. The text
  // already holds references in place of candidates, so the objects they name are kept for the run
  // before the row that needs them is written, and the whole length comes with the text.
  TAVRO_TRY_VOID(begin_checkpoint_write(run_id, record));
  TAVRO_TRY_VOID(keep_candidate_objects_on(connection_, run_id, snapshot.objects));
  TAVRO_TRY(write_checkpoint_row(run_id, record, snapshot.text, snapshot.whole_bytes));
  TAVRO_TRY_VOID(transaction.commit());
  settle_summaries();
  return {};
}

// The compacting saves differ just in how the new row is made. Each hands that step over as a
// function, which the shared routine calls inside its transaction once it has looked up the
// previous checkpoint.
Result<void> WorkspaceStore::record_checkpoint_compacting_previous(std::string_view run_id,
                                                                   const CheckpointRecord& record) {
  return write_checkpoint_compacting_previous(
      run_id, record, [&] { return write_checkpoint(run_id, record); });
}

Result<void> WorkspaceStore::record_checkpoint_compacting_previous(
    std::string_view run_id, const CheckpointRecord& record, std::string_view snapshot_text) {
  return write_checkpoint_compacting_previous(
      run_id, record, [&] { return write_checkpoint(run_id, record, snapshot_text); });
}

Result<void> WorkspaceStore::record_checkpoint_compacting_previous(
    std::string_view run_id, const CheckpointRecord& record,
    const CheckpointSnapshotWriter& write_snapshot, std::size_t candidate_count,
    const CheckpointItemWriter& write_item) {
  return write_checkpoint_compacting_previous(run_id, record, [&] {
    return write_checkpoint_items(run_id, record, write_snapshot, candidate_count, write_item);
  });
}

namespace {

// Declared ahead of its definition because ending a chain, further up than the readers, also has
// to split a stored base row.
std::optional<WorkspaceStore::CheckpointWithSnapshotText> split_checkpoint_text(std::string text);

// The kind is part of the key, so each kind of a run has its own chain although sequence numbers
// are shared among kinds. `base_sequence` names the whole row the changes build on.
constexpr std::string_view kCreateChangesTableSql =
    "CREATE TABLE IF NOT EXISTS checkpoint_changes (run_id TEXT NOT NULL, checkpoint_kind TEXT "
    "NOT NULL, sequence_number INTEGER NOT NULL, base_sequence INTEGER NOT NULL, changes_json "
    "TEXT NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY (run_id, checkpoint_kind, "
    "sequence_number))";

// A chain longer than this is ended by a whole row however small its changes, so that a reader
// never applies more than this many.
constexpr std::uint64_t kMaxChainLength = 256;

// For rows that can be read but do not fit together: a missing base, a gap, a wrong length.
// Reported as a database error, unlike a document that cannot be read.
OptimizerError chain_corrupt(std::string_view run_id, std::uint64_t sequence, std::string_view what) {
  return OptimizerError::Sqlite{SqliteError{
      .code = 11,
      .message = fmt::format("checkpoint changes of run_id={} at sequence {}: {}",
                             quoted_value(run_id), sequence, what)}};
}

// For a document that does not parse or has the wrong shape; reported as a JSON error that names
// the run and the sequence.
OptimizerError changes_unreadable(std::string_view run_id, std::uint64_t sequence,
                                  std::string_view what) {
  return OptimizerError::json(JsonError(fmt::format(
      "stored checkpoint changes run_id={} sequence {} do not read: {}", quoted_value(run_id),
      sequence, what)));
}

// A member that must be a count: none when it is missing or is not one.
std::optional<std::uint64_t> stored_count(const Json& value) {
  // Accepts both integer forms of the JSON library, since a count built from a signed value is not
  // flagged as unsigned. So 7 is a count in either form, while -1, 7.0 and "7" are not.
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  const auto signed_value = value.get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

// Folds a missing or unusable member into 0. For "snapshot_bytes" that cannot pass as a match
// later, because the text of a rebuilt object has at least two bytes.
std::uint64_t stored_count_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it == object.end() ? 0 : stored_count(*it).value_or(0);
}

// The changes as stored: the caller's document with the sequence of the checkpoint it changes
// as "previous_sequence", so that a reader tells a missing row from the sequence numbers of
// other kinds' checkpoints between two of the chain's rows. None when `changes` is not an
// object's text.
// Adds "previous_sequence" to `changes` in place (no copy of a text that may be megabytes);
// false, with the text as it was, when it is no object's text.
bool link_changes_text(std::string& changes, std::uint64_t previous) {
  // With a previous sequence of 7, {} becomes {"previous_sequence":7} and {"members":{}} becomes
  // {"members":{},"previous_sequence":7}. The test for emptiness also sees through white space
  // between the braces, where a comma would make the text invalid. Only the outer braces are
  // looked at; the text in between is not parsed.
  if (changes.size() < 2 || changes.front() != '{' || changes.back() != '}') return false;
  const bool empty = changes.find_first_not_of(" \t\r\n", 1) == changes.size() - 1;
  changes.pop_back();
  if (!empty) changes.push_back(',');
  changes += "\"previous_sequence\":";
  changes += std::to_string(previous);
  changes.push_back('}');
  return true;
}

// The sequence of the checkpoint a stored changes document changes. A row stored before the
// documents named it changes the sequence just before its own.
std::optional<std::uint64_t> changed_sequence(const Json& changes, std::uint64_t sequence) {
  if (!changes.is_object()) return std::nullopt;
  auto it = changes.find("previous_sequence");
  // The subtraction cannot wrap for the rows read here, since they are selected with a sequence
  // above their base. A member that is present but no count gives none instead of this fallback,
  // so a damaged link is reported and not guessed.
  if (it == changes.end()) return sequence - 1;
  return stored_count(*it);
}

// Applies one changes document to `snapshot`; a text of what does not fit, or none. An
// object-valued member's own changes ("objects") take only members and lists, so the walk
// goes one level deep at most.
std::optional<std::string> apply_changes(Json& snapshot, const Json& changes, bool nested = false) {
  // The order counts: members are set first, so an object or list set whole can be changed further
  // by the same document. Changes are made in place and a misfit found halfway leaves the earlier
  // ones applied, so the caller has to throw the snapshot away on failure, as the rebuild does.
  if (!snapshot.is_object() || !changes.is_object()) return "not an object";
  if (auto members = changes.find("members"); members != changes.end()) {
    if (!members->is_object()) return "members: not an object";
    // Replaces a member's value whole or adds the member. There is no form for removing one; a
    // null value is stored as null.
    for (const auto& [key, value] : members->items()) snapshot[key] = value;
  }
  if (auto objects = changes.find("objects"); objects != changes.end()) {
    if (nested) return "objects: inside an object's changes";
    if (!objects->is_object()) return "objects: not an object";
    for (const auto& [key, object] : objects->items()) {
      // An object can be changed only if the snapshot already has it; a new one has to arrive
      // through "members". The prefix put before the inner message gives the path to the misfit,
      // such as "objects.state.lists.rows: not a list change".
      auto target = snapshot.find(key);
      if (target == snapshot.end() || !target->is_object())
        return "objects." + key + ": not an object to change";
      if (auto unfit = apply_changes(*target, object, true)) return "objects." + key + "." + *unfit;
    }
  }
  auto lists = changes.find("lists");
  if (lists == changes.end()) return std::nullopt;
  if (!lists->is_object()) return "lists: not an object";
  for (const auto& [key, list] : lists->items()) {
    // Indexing creates a missing member as null, which then counts as an empty list, so a change
    // can start a list the snapshot did not have.
    Json& target = snapshot[key];
    if (target.is_null()) target = Json::array();
    auto length = list.find("length");
    auto items = list.find("items");
    if (!target.is_array() || !list.is_object() || length == list.end() ||
        !stored_count(*length) || items == list.end() || !items->is_array())
      return "lists." + key + ": not a list change";
    const std::uint64_t size = *stored_count(*length);
    // Each position beyond the old end needs an item of its own, so the new length cannot exceed
    // old length plus items. Checked before the resize, so a damaged length is refused instead of
    // asking for that much memory.
    if (size > target.size() + items->size()) return "lists." + key + ": a new item without its value";
    // For a list of 5 with length 7 and items at 5, 6 and 1, `kept` is 5, two new positions are
    // tracked, and the item at 1 replaces an old value. With length 3 the list is cut to its first
    // three entries and nothing is tracked.
    const std::size_t kept = std::min<std::size_t>(size, target.size());
    target.get_ref<Json::array_t&>().resize(size);
    std::vector<bool> given(size - kept, false);
    for (const Json& item : *items) {
      const std::optional<std::uint64_t> at =
          item.is_array() && item.size() == 2 ? stored_count(item[0]) : std::nullopt;
      if (!at || *at >= size) return "lists." + key + ": an item out of the list";
      const std::size_t index = *at;
      if (index >= kept) given[index - kept] = true;
      target[index] = item[1];
    }
    // The length test above counts items but not where they go. Growing 5 to 7 with two items that
    // both name position 5 passes it and would leave position 6 null; the flags catch that.
    if (std::find(given.begin(), given.end(), false) != given.end())
      return "lists." + key + ": a new item without its value";
  }
  return std::nullopt;
}

}  // namespace

// Shared course of the compacting saves: look up the newest checkpoint of the kind, write the new
// row, then shrink the old one and end a chain it closed. New row and compaction commit together,
// so a failed save leaves the previous checkpoint whole.
Result<void> WorkspaceStore::write_checkpoint_compacting_previous(
    std::string_view run_id, const CheckpointRecord& record,
    const std::function<Result<CheckpointTextBytes>()>& write_row) {
  drop_unsettled_summaries();
  // Immediate: the read of the previous checkpoint and both writes see one state of the file.
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  // Has to come before the write: afterwards the newest row of the kind would be the new one, and
  // the remembered checkpoint would be forgotten.
  auto previous = TAVRO_TRY(previous_for_compaction(run_id, record.checkpoint_kind));
  // Taken out of the store now because writing the row clears it, while ending the chain below can
  // still use the base it remembers.
  const std::optional<CheckpointChain> known_chain = std::exchange(chain_, std::nullopt);
  const CheckpointTextBytes written = TAVRO_TRY(write_row());
  // The previous row is left alone when it is the very row just written, which compacting would
  // shrink, when it is not older than the new one, or when it is a summary already. Saving
  // sequence 12 after 11 shrinks 11; saving 11 again under the same status shrinks nothing.
  const bool compact = previous && previous->record.checkpoint_id != record.checkpoint_id &&
                       previous->record.sequence_number < record.sequence_number &&
                       !previous->record.is_compacted();
  if (compact) {
    // A whole row after a chain ends it: its base and rows go with the last stub's compaction.
    std::optional<std::uint64_t> chain_base;
    // Read before the previous record is moved into its compaction, which also replaces the
    // snapshot holding this number.
    if (checkpoints::is_changes_stub(previous->record.snapshot))
      chain_base = stored_count_member(previous->record.snapshot, "base_sequence");
    TAVRO_TRY_VOID(compact_previous(run_id, std::move(*previous)));
    if (chain_base)
      TAVRO_TRY_VOID(end_checkpoint_chain(run_id, record.checkpoint_kind, *chain_base, known_chain));
  }
  // Read under the write lock: no other connection can commit between it and this commit.
  const std::int64_t data_version = TAVRO_TRY(this->data_version());
  TAVRO_TRY_VOID(transaction.commit());
  settle_summaries();
  // Remembered only after the commit, so a save that failed leaves nothing in memory about a row
  // that does not exist. The copy kept is cut down to the few members a compaction needs.
  last_checkpoint_ = LastCheckpoint{.run_id = std::string(run_id),
                                    .stub = compaction_stub(record),
                                    .bytes = written,
                                    .data_version = data_version};
  // The new whole row is the base of a possible next chain: base and last sequence are the same,
  // and its whole length is the limit for the changes to come.
  chain_ = CheckpointChain{.run_id = std::string(run_id),
                           .checkpoint_kind = record.checkpoint_kind,
                           .base_sequence = record.sequence_number,
                           .base_bytes = written.snapshot,
                           .last_sequence = record.sequence_number,
                           .data_version = data_version,
                           .base_stub = last_checkpoint_->stub};
  return {};
}

// Rewrites the row as a summary under its own id. The write passes through the same opening step
// as any other, which clears what the store remembers of this kind, so callers set that memory
// afterwards.
Result<void> WorkspaceStore::compact_previous(std::string_view run_id, PreviousCheckpoint previous) {
  CheckpointRecord record = std::move(previous.record);
  if (checkpoints::is_changes_stub(record.snapshot)) {
    // Compacted as the whole row it stood for would be: its kind and its whole length.
    Json kind = Json::object();
    // Leaves out the stub's "schema", so the summary names the kind of the snapshot and not that
    // of the stub; `storage_compacted_summary` then falls back to "schema_version". The length the
    // stub recorded replaces the stub's own.
    if (auto it = record.snapshot.find("schema_version"); it != record.snapshot.end())
      kind["schema_version"] = *it;
    if (auto it = record.snapshot.find("snapshot_bytes"); it != record.snapshot.end())
      previous.snapshot_bytes = stored_count(*it).value_or(previous.snapshot_bytes);
    record.snapshot = std::move(kind);
  }
  TAVRO_TRY(write_checkpoint(run_id, std::move(record).storage_compacted_summary(previous.snapshot_bytes)));
  return {};
}


// Rebuilds the snapshot a stub stands for: reads the whole base row, applies the change documents
// after it up to the stub's sequence in order, and checks the outcome. A gap, a foreign base or a
// result of another length is an error, so a caller gets the full snapshot or none. Parsed value
// and canonical text are both returned, so that neither has to be made again.
Result<WorkspaceStore::RebuiltSnapshot> WorkspaceStore::rebuilt_snapshot(
    std::string_view run_id, const CheckpointRecord& stub) {
  const std::uint64_t newest = stub.sequence_number;
  const std::uint64_t base = stored_count_member(stub.snapshot, "base_sequence");
  if (base >= newest) return fail(chain_corrupt(run_id, newest, "its base does not precede it"));
  Json snapshot;
  {
    auto statement = TAVRO_TRY(connection_.prepare(
        "SELECT checkpoint_json, checkpoint_id FROM checkpoints WHERE run_id = ?1 AND "
        "checkpoint_kind = ?2 AND sequence_number = ?3 ORDER BY created_at DESC LIMIT 1"));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    TAVRO_TRY_VOID(statement.bind(2, stub.checkpoint_kind));
    TAVRO_TRY_VOID(statement.bind(3, static_cast<std::int64_t>(base)));
    if (!TAVRO_TRY(statement.step()))
      return fail(chain_corrupt(run_id, base, "the base checkpoint is missing"));
    const std::string text = TAVRO_TRY(whole_checkpoint_text(
        run_id, TAVRO_TRY(statement.column_text(1)), std::string(TAVRO_TRY(statement.column_text(0)))));
    auto record = CheckpointRecord::from_json_text(text);
    if (!record) return fail(changes_unreadable(run_id, base, record.error().to_string()));
    // A summary has lost the content that the changes build on, and another stub would need a
    // rebuild of its own, so neither can serve as the base.
    if (record->is_compacted() || checkpoints::is_changes_stub(record->snapshot))
      return fail(chain_corrupt(run_id, base, "the base checkpoint is not whole"));
    snapshot = std::move(record->snapshot);
  }
  auto statement = TAVRO_TRY(connection_.prepare(
      "SELECT sequence_number, base_sequence, changes_json FROM checkpoint_changes WHERE "
      "run_id = ?1 AND checkpoint_kind = ?2 AND sequence_number > ?3 AND sequence_number <= ?4 "
      "ORDER BY sequence_number ASC"));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  TAVRO_TRY_VOID(statement.bind(2, stub.checkpoint_kind));
  TAVRO_TRY_VOID(statement.bind(3, static_cast<std::int64_t>(base)));
  TAVRO_TRY_VOID(statement.bind(4, static_cast<std::int64_t>(newest)));
  // The rows in sequence order, each changing the one before it (the base for the first):
  // the sequence numbers between two of them are other kinds' checkpoints.
  std::uint64_t last = base;
  while (TAVRO_TRY(statement.step())) {
    const auto sequence = static_cast<std::uint64_t>(TAVRO_TRY(statement.column_int64(0)));
    if (static_cast<std::uint64_t>(TAVRO_TRY(statement.column_int64(1))) != base)
      return fail(chain_corrupt(run_id, sequence, "the changes are of another base"));
    const std::string changes_text = TAVRO_TRY(rebuild_changes_objects_on(
        connection_, run_id, checkpoint_changes_row_name(stub.checkpoint_kind, sequence),
        std::string(TAVRO_TRY(statement.column_text(2)))));
    auto changes = parse_json_text(changes_text);
    if (!changes) return fail(changes_unreadable(run_id, sequence, changes.error().to_string()));
    const std::optional<std::uint64_t> changed = changed_sequence(*changes, sequence);
    if (!changed)
      return fail(changes_unreadable(run_id, sequence, "previous_sequence: not a sequence number"));
    // With base 10 and rows 12 (changing 10) and 15 (changing 12), a lost row 12 shows here: row
    // 15 names 12 while the last one applied is 10. A name lower than the last applied means the
    // row belongs to another line of checkpoints.
    if (*changed > last) return fail(chain_corrupt(run_id, *changed, "the changes are missing"));
    if (*changed < last)
      return fail(chain_corrupt(run_id, sequence, "the changes are of another checkpoint"));
    if (auto unfit = apply_changes(snapshot, *changes))
      return fail(changes_unreadable(run_id, sequence, *unfit));
    last = sequence;
  }
  // Catches what the links between rows cannot: changes missing at the end, or altogether, where
  // no later row is left to name them.
  if (last != newest) return fail(chain_corrupt(run_id, newest, "the changes are missing"));
  // Changes that read but are not the step's (a row emptied or swapped) rebuild another
  // snapshot; its length or its own sequence gives it away.
  if (auto own = snapshot.find("checkpoint_sequence");
      own != snapshot.end() && stored_count(*own) != newest)
    return fail(chain_corrupt(run_id, newest, "the rebuilt snapshot is of another sequence"));
  std::string text = write_canonical(snapshot);
  // Holds only if the length given when the changes were saved was that of the whole snapshot in
  // canonical form, which is the text compared here.
  if (text.size() != stored_count_member(stub.snapshot, "snapshot_bytes"))
    return fail(chain_corrupt(
        run_id, newest,
        fmt::format("the rebuilt snapshot is {} bytes long, its stub records {}", text.size(),
                    stored_count_member(stub.snapshot, "snapshot_bytes"))));
  return RebuiltSnapshot{.snapshot = std::move(snapshot), .text = std::move(text)};
}

// Shrinks the chain's base to a summary and deletes the chain's change rows. The newest checkpoint
// must already be stored whole in the same transaction, because afterwards a stub of this kind can
// no longer be rebuilt.
Result<void> WorkspaceStore::end_checkpoint_chain(std::string_view run_id,
                                                  std::string_view checkpoint_kind,
                                                  std::uint64_t base_sequence,
                                                  const std::optional<CheckpointChain>& known) {
  std::optional<CheckpointRecord> base;
  std::uint64_t base_bytes = 0;
  // The remembered base is used only if run, kind and base agree and no other connection has
  // committed since; that saves reading the base row, the largest of the chain. Otherwise it is
  // read and split, and a base that is gone or already compacted is passed over while the changes
  // are still deleted.
  if (known && known->run_id == run_id && known->checkpoint_kind == checkpoint_kind &&
      known->base_sequence == base_sequence &&
      TAVRO_TRY(data_version()) == known->data_version) {
    base = known->base_stub;
    base_bytes = known->base_bytes;
  } else {
    auto statement = TAVRO_TRY(connection_.prepare(
        "SELECT checkpoint_json, checkpoint_id FROM checkpoints WHERE run_id = ?1 AND "
        "checkpoint_kind = ?2 AND sequence_number = ?3 ORDER BY created_at DESC LIMIT 1"));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    TAVRO_TRY_VOID(statement.bind(2, checkpoint_kind));
    TAVRO_TRY_VOID(statement.bind(3, static_cast<std::int64_t>(base_sequence)));
    if (TAVRO_TRY(statement.step())) {
      auto split = split_checkpoint_text(TAVRO_TRY(whole_checkpoint_text(
          run_id, TAVRO_TRY(statement.column_text(1)),
          std::string(TAVRO_TRY(statement.column_text(0))))));
      if (!split) return fail(changes_unreadable(run_id, base_sequence, "the base does not read"));
      if (!split->record.is_compacted()) {
        base = compaction_stub(split->record);
        base_bytes = split->snapshot_size;
      }
    }
  }
  if (base) TAVRO_TRY(write_checkpoint(run_id, std::move(*base).storage_compacted_summary(base_bytes)));
  // Limited by run and kind but not by base, so change rows left from an earlier base of the same
  // kind go as well.
  auto statement = TAVRO_TRY(connection_.prepare(
      "DELETE FROM checkpoint_changes WHERE run_id = ?1 AND checkpoint_kind = ?2"));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  TAVRO_TRY_VOID(statement.bind(2, checkpoint_kind));
  return statement.run();
}

// A cheap test from memory that a caller can make before building a whole snapshot. The changes
// must follow the last link directly and move forward, the chain must have room for one more, and
// the changes together may not outgrow the base: with a base of 1000 bytes and 900 used, 100 more
// fit and 101 do not. A yes can still turn into a no inside the transaction.
bool WorkspaceStore::checkpoint_changes_may_fit(std::string_view run_id,
                                                std::string_view checkpoint_kind,
                                                std::uint64_t previous_sequence,
                                                std::uint64_t sequence_number,
                                                std::uint64_t changes_bytes) const {
  return chain_ && chain_->run_id == run_id && chain_->checkpoint_kind == checkpoint_kind &&
         chain_->last_sequence == previous_sequence && sequence_number > chain_->last_sequence &&
         chain_->length + 1 <= kMaxChainLength &&
         chain_->changes_bytes + changes_bytes <= chain_->base_bytes;
}

// Saves a checkpoint as a stub row plus its changes. False is no error: no checkpoint was stored,
// and the caller has to save the snapshot whole. `snapshot_bytes` must be the length of the whole
// snapshot's canonical text, because a rebuild is measured against it.
Result<bool> WorkspaceStore::record_checkpoint_changes(std::string_view run_id,
                                                       const CheckpointRecord& record,
                                                       std::uint64_t previous_sequence,
                                                       std::uint64_t snapshot_bytes,
                                                       std::string changes_text) {
  drop_unsettled_summaries();
  if (!checkpoint_changes_may_fit(run_id, record.checkpoint_kind, previous_sequence,
                                  record.sequence_number, changes_text.size()))
    return false;
  // Taken before the link is added, so that the chain's total grows by the same number the test
  // above was made with.
  const std::size_t changes_bytes = changes_text.size();
  if (!link_changes_text(changes_text, chain_->last_sequence)) return false;
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  // Repeated under the write lock, where the answer can no longer change. If another connection
  // has committed, the remembered chain may not be the file's any more and is given up.
  if (TAVRO_TRY(data_version()) != chain_->data_version) {
    chain_.reset();
    // Ended, not dropped: a writer that joined the step's transaction and is dropped rolls the
    // step back.
    TAVRO_TRY_VOID(transaction.commit());
    return false;
  }
  // A copy, because writing the stub row clears the store's own; the copy is extended and put back
  // after the commit.
  CheckpointChain chain = *chain_;
  // Creating the table is part of the transaction and undone with it, so the flag that skips this
  // step is set only after the commit.
  if (!changes_table_ready_) TAVRO_TRY_VOID(connection_.execute(kCreateChangesTableSql));
  auto previous = TAVRO_TRY(previous_for_compaction(run_id, record.checkpoint_kind));
  // What the row holds in place of the snapshot: the marker that makes it a stub, the base to
  // start from, and the length a rebuild has to reach. "schema_version" is carried over so that a
  // later compaction can still name the snapshot's kind.
  Json stub = Json::object();
  stub["schema"] = checkpoints::kCheckpointChangesSchema;
  if (auto it = record.snapshot.find("schema_version"); it != record.snapshot.end())
    stub["schema_version"] = *it;
  stub["base_sequence"] = chain.base_sequence;
  stub["snapshot_bytes"] = snapshot_bytes;
  const CheckpointRecord stored = record.with_snapshot(std::move(stub));
  const CheckpointTextBytes written = TAVRO_TRY(write_checkpoint(run_id, stored));
  // The base has to stay whole while the chain lives, so it is the one older row not shrunk. With
  // base 10, saving 12 leaves 10 alone; saving 15 then turns the stub of 12 into a summary, while
  // its change row stays, since 15 is rebuilt through it.
  if (previous && previous->record.sequence_number != chain.base_sequence &&
      previous->record.sequence_number < record.sequence_number &&
      !previous->record.is_compacted())
    TAVRO_TRY_VOID(compact_previous(run_id, std::move(*previous)));
  // The candidates go by reference (invariant 19); the whole text is let go of first.
  const std::string stored_changes =
      TAVRO_TRY(store_changes_objects_on(connection_, run_id, changes_text));
  std::string().swap(changes_text);
  {
    auto statement = TAVRO_TRY(connection_.prepare(
        "INSERT OR REPLACE INTO checkpoint_changes (run_id, checkpoint_kind, sequence_number, "
        "base_sequence, changes_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    TAVRO_TRY_VOID(statement.bind(2, record.checkpoint_kind));
    TAVRO_TRY_VOID(statement.bind(3, static_cast<std::int64_t>(record.sequence_number)));
    TAVRO_TRY_VOID(statement.bind(4, static_cast<std::int64_t>(chain.base_sequence)));
    TAVRO_TRY_VOID(statement.bind_unowned(5, stored_changes));
    TAVRO_TRY_VOID(statement.bind(6, record.created_at));
    TAVRO_TRY_VOID(statement.run());
  }
  const std::int64_t data_version = TAVRO_TRY(this->data_version());
  TAVRO_TRY_VOID(transaction.commit());
  settle_summaries();
  changes_table_ready_ = true;
  chain.last_sequence = record.sequence_number;
  chain.changes_bytes += changes_bytes;
  chain.length += 1;
  chain.data_version = data_version;
  chain_ = std::move(chain);
  // Records the length of the whole snapshot and not of the stub, as that is what a summary of
  // this checkpoint has to report.
  last_checkpoint_ = LastCheckpoint{.run_id = std::string(run_id),
                                    .stub = compaction_stub(stored),
                                    .bytes = {.snapshot = snapshot_bytes, .record = written.record},
                                    .data_version = data_version};
  return true;
}

// Cuts a record down to what a later compaction reads: its scalar members, usage and metadata, and
// the few snapshot members that give kind, compaction state, base and length. Holding this instead
// of the record keeps the cursor out of memory between saves.
CheckpointRecord WorkspaceStore::compaction_stub(const CheckpointRecord& record) {
  Json kept = Json::object();
  if (record.snapshot.is_object())
    for (const char* key : checkpoints::kCompactionKeptSnapshotKeys)
      if (auto it = record.snapshot.find(key); it != record.snapshot.end()) kept[key] = *it;
  return record.with_snapshot(std::move(kept));
}

// SQLite changes this number for a connection when another connection has committed to the file,
// not for the connection's own commits. An equal number therefore means that what this store
// remembers has not been outdated from outside. It can be compared only with numbers read on the
// same connection.
Result<std::int64_t> WorkspaceStore::data_version() {
  auto statement = TAVRO_TRY(connection_.prepare("PRAGMA data_version"));
  if (!TAVRO_TRY(statement.step())) return std::int64_t{0};
  return statement.column_int64(0);
}

// The newest checkpoint of the kind, for compaction: from memory when this store wrote it last
// (its own writes of other checkpoints forget it), the row is still there and no other
// connection has changed the file since (its data version is unchanged), else read back whole.
// The row's own text is never read for the check: it is the whole cursor.
Result<std::optional<WorkspaceStore::PreviousCheckpoint>> WorkspaceStore::previous_for_compaction(
    std::string_view run_id, std::string_view checkpoint_kind) {
  if (last_checkpoint_ && last_checkpoint_->run_id == run_id &&
      last_checkpoint_->stub.checkpoint_kind == checkpoint_kind) {
    // By its key only: ordering by the creation time would read the newest row whole, as that
    // column comes after the snapshot.
    auto statement = TAVRO_TRY(connection_.prepare(
        "SELECT 1 FROM checkpoints WHERE run_id = ?1 AND checkpoint_id = ?2"));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    TAVRO_TRY_VOID(statement.bind(2, last_checkpoint_->stub.checkpoint_id));
    const auto& bytes = last_checkpoint_->bytes;
    if (TAVRO_TRY(statement.step()) &&
        TAVRO_TRY(data_version()) == last_checkpoint_->data_version) {
      // The record is moved out and the memory then cleared, so it is not found half emptied
      // later. `bytes` refers into that memory, so its value is copied before the reset.
      PreviousCheckpoint previous{.record = std::move(last_checkpoint_->stub),
                                  .snapshot_bytes = bytes.snapshot};
      last_checkpoint_.reset();
      return std::optional<PreviousCheckpoint>(std::move(previous));
    }
  }
  // Reads the row as stored, without rebuilding a stub: a compaction needs the kind and length
  // that the stub carries, not the snapshot.
  auto latest = TAVRO_TRY(latest_checkpoint_as_stored(run_id, checkpoint_kind));
  if (!latest) return std::optional<PreviousCheckpoint>();
  return std::optional<PreviousCheckpoint>(
      PreviousCheckpoint{.record = std::move(latest->record), .snapshot_bytes = latest->snapshot_size});
}

namespace {

// Creation time decides between rows that share a sequence number, such as the same step stored
// under two statuses.
constexpr std::string_view kLatestCheckpointSql =
    "SELECT checkpoint_json, checkpoint_id FROM checkpoints WHERE run_id = ?1 AND "
    "checkpoint_kind = ?2 ORDER BY sequence_number DESC, created_at DESC LIMIT 1";

// A stored record text split into the record without its snapshot (the members a compaction
// keeps excepted) and the snapshot's place in the text; none when the text cannot be split
// plainly or the rest does not read.
std::optional<WorkspaceStore::CheckpointWithSnapshotText> split_checkpoint_text(std::string text) {
  // Finds the snapshot in the text without parsing it, then parses the rest with {} in its place.
  // Of a 5000000 byte text with a 4990000 byte snapshot, 10002 bytes are parsed. When a member
  // cannot be located for certain the function gives up, and the caller decides how else to read
  // the row.
  const TopLevelMember snapshot = top_level_member(text, "snapshot");
  if (snapshot.kind != TopLevelMember::Kind::Found) return std::nullopt;
  const std::size_t begin = static_cast<std::size_t>(snapshot.value.data() - text.data());
  const std::size_t size = snapshot.value.size();
  std::string rest;
  rest.reserve(text.size() - size + 2);
  rest.append(text, 0, begin).append("{}").append(text, begin + size);
  auto record = CheckpointRecord::from_json_text(rest);
  if (!record) return std::nullopt;
  for (const char* key : checkpoints::kCompactionKeptSnapshotKeys) {
    const TopLevelMember member = top_level_member(snapshot.value, key);
    if (member.kind == TopLevelMember::Kind::Unsure) return std::nullopt;
    if (member.kind == TopLevelMember::Kind::Absent) continue;
    auto value = parse_json_text(member.value);
    if (!value) return std::nullopt;
    record->snapshot[key] = std::move(*value);
  }
  // The text is moved last, because the members found above are views into it. Begin and size are
  // plain numbers and stay right after the move.
  return WorkspaceStore::CheckpointWithSnapshotText{.record = std::move(*record),
                                                    .text = std::move(text),
                                                    .snapshot_begin = begin,
                                                    .snapshot_size = size};
}

}  // namespace

// Gives the newest checkpoint with its snapshot as text, rebuilt if the row is a stub. The text is
// the stored record's with the snapshot at a position inside it, or for a rebuilt one the snapshot
// alone, so callers have to go by position and size and not take the text as the snapshot.
Result<std::optional<WorkspaceStore::CheckpointWithSnapshotText>>
WorkspaceStore::latest_checkpoint_with_snapshot_text(std::string_view run_id,
                                                     std::string_view checkpoint_kind) {
  using Out = std::optional<CheckpointWithSnapshotText>;
  auto stored = TAVRO_TRY(latest_checkpoint_as_stored(run_id, checkpoint_kind));
  if (!stored || !checkpoints::is_changes_stub(stored->record.snapshot)) return stored;
  RebuiltSnapshot rebuilt = TAVRO_TRY(rebuilt_snapshot(run_id, stored->record));
  // Taken from the rebuilt snapshot and not from the stub, so the record returned describes the
  // snapshot it comes with.
  Json kept = Json::object();
  for (const char* key : checkpoints::kCompactionKeptSnapshotKeys)
    if (auto it = rebuilt.snapshot.find(key); it != rebuilt.snapshot.end()) kept[key] = *it;
  CheckpointWithSnapshotText out{.record = stored->record.with_snapshot(std::move(kept)),
                                 .text = std::move(rebuilt.text)};
  out.snapshot_size = out.text.size();
  return Out(std::move(out));
}

// Reads the newest row without following a chain, so a stub comes back as a stub. The data version
// is read before the row and again after it; equal numbers show that the row can be remembered
// under that version.
Result<std::optional<WorkspaceStore::CheckpointWithSnapshotText>>
WorkspaceStore::latest_checkpoint_as_stored(std::string_view run_id,
                                            std::string_view checkpoint_kind) {
  using Out = std::optional<CheckpointWithSnapshotText>;
  const std::int64_t version_before = TAVRO_TRY(data_version());
  std::string text;
  {
    auto statement = TAVRO_TRY(connection_.prepare(kLatestCheckpointSql));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    TAVRO_TRY_VOID(statement.bind(2, checkpoint_kind));
    if (!TAVRO_TRY(statement.step())) return Out();
    text = TAVRO_TRY(whole_checkpoint_text(run_id, TAVRO_TRY(statement.column_text(1)),
                                           std::string(TAVRO_TRY(statement.column_text(0)))));
  }
  auto split = split_checkpoint_text(std::move(text));
  // The text went into the failed split, so the row is read again and parsed whole. That slower
  // reader also supplies the error naming the row when it does not parse at all.
  if (!split) {
    auto whole = TAVRO_TRY(latest_checkpoint(run_id, checkpoint_kind));
    if (!whole) return Out();
    CheckpointWithSnapshotText out{.record = compaction_stub(*whole),
                                   .text = write_canonical(whole->snapshot)};
    out.snapshot_size = out.text.size();
    return Out(std::move(out));
  }
  // Remembered for the next compacting save only when no other connection committed while the
  // row was read.
  if (TAVRO_TRY(data_version()) == version_before) {
    last_checkpoint_ = LastCheckpoint{
        .run_id = std::string(run_id),
        .stub = split->record,
        .bytes = {.snapshot = split->snapshot_size, .record = split->text.size()},
        .data_version = version_before};
  }
  return Out(std::move(*split));
}

// Returns the newest checkpoint of the kind with its snapshot parsed, rebuilt where the row is a
// stub; none when there is no row. The statement stays on its row to the end, as the error path
// still reads the id from it.
Result<std::optional<CheckpointRecord>> WorkspaceStore::latest_checkpoint(
    std::string_view run_id, std::string_view checkpoint_kind) {
  auto statement = TAVRO_TRY(connection_.prepare(kLatestCheckpointSql));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  TAVRO_TRY_VOID(statement.bind(2, checkpoint_kind));
  if (!TAVRO_TRY(statement.step())) return std::optional<CheckpointRecord>();
  const std::string text = TAVRO_TRY(whole_checkpoint_text(
      run_id, TAVRO_TRY(statement.column_text(1)), std::string(TAVRO_TRY(statement.column_text(0)))));
  auto record = CheckpointRecord::from_json_text(text);
  if (record && checkpoints::is_changes_stub(record->snapshot)) {
    record->snapshot = TAVRO_TRY(rebuilt_snapshot(run_id, *record)).snapshot;
    return std::optional<CheckpointRecord>(std::move(*record));
  }
  if (record) return std::optional<CheckpointRecord>(std::move(*record));
  // Name the row that does not read, keeping the reader's message and position.
  const std::string_view checkpoint_id = TAVRO_TRY(statement.column_text(1));
  const auto* json = record.error().get_if<OptimizerError::Json>();
  // Errors that are not about JSON have no message and position to extend, so they pass through as
  // they are.
  if (json == nullptr) return fail(std::move(record.error()));
  JsonError named = json->source;
  named.message = fmt::format("stored checkpoint run_id={} checkpoint_id={} does not read: {}",
                              quoted_value(run_id), quoted_value(checkpoint_id), named.message);
  return fail(OptimizerError::json(std::move(named)));
}

}  // namespace tavro_optimizer_platform::workspace

namespace tavro_optimizer_platform::workspace {

// Replaces a newest checkpoint stored as changes with its whole form and ends its chain, so that
// it can be read from its own row. Returns true only if a row was rewritten; false means there is
// no checkpoint of the kind or the newest one is no stub.
Result<bool> WorkspaceStore::store_latest_checkpoint_whole(std::string_view run_id,
                                                           std::string_view checkpoint_kind) {
  drop_unsettled_summaries();
  // Without a row of changes the newest checkpoint is whole: that costs no read of it.
  {
    // The table is created by the first save of changes, and preparing a query on a table that
    // does not exist fails in SQLite, so its presence is asked for first.
    auto table = TAVRO_TRY(connection_.prepare(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'checkpoint_changes'"));
    if (!TAVRO_TRY(table.step())) return false;
  }
  {
    auto any = TAVRO_TRY(connection_.prepare(
        "SELECT 1 FROM checkpoint_changes WHERE run_id = ?1 AND checkpoint_kind = ?2 LIMIT 1"));
    TAVRO_TRY_VOID(any.bind(1, run_id));
    TAVRO_TRY_VOID(any.bind(2, checkpoint_kind));
    if (!TAVRO_TRY(any.step())) return false;
  }
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  // The tests above ran outside the transaction, and another connection may have ended the chain
  // since. What counts is the newest row as read under the write lock.
  auto stored = TAVRO_TRY(latest_checkpoint_as_stored(run_id, checkpoint_kind));
  if (!stored || !checkpoints::is_changes_stub(stored->record.snapshot)) {
    TAVRO_TRY_VOID(transaction.commit());
    return false;
  }
  const std::uint64_t base = stored_count_member(stored->record.snapshot, "base_sequence");
  const RebuiltSnapshot rebuilt = TAVRO_TRY(rebuilt_snapshot(run_id, stored->record));
  const Json& snapshot = rebuilt.snapshot;
  const std::string& text = rebuilt.text;
  // The snapshot's text is handed over separately, so the record needs just the member that a
  // later compaction of this row uses to name its kind. Id and creation time stay, so the stub's
  // row is updated in place.
  CheckpointRecord whole = stored->record.with_snapshot(Json::object());
  if (auto it = snapshot.find("schema_version"); it != snapshot.end())
    whole.snapshot["schema_version"] = *it;
  last_checkpoint_.reset();
  const std::optional<CheckpointChain> known_chain = std::exchange(chain_, std::nullopt);
  const CheckpointTextBytes written = TAVRO_TRY(write_checkpoint(run_id, whole, text));
  // Must follow the write of the whole row: it deletes the changes and shrinks the base from which
  // the snapshot was rebuilt.
  TAVRO_TRY_VOID(end_checkpoint_chain(run_id, checkpoint_kind, base, known_chain));
  const std::int64_t data_version = TAVRO_TRY(this->data_version());
  TAVRO_TRY_VOID(transaction.commit());
  settle_summaries();
  last_checkpoint_ = LastCheckpoint{.run_id = std::string(run_id),
                                    .stub = compaction_stub(whole),
                                    .bytes = written,
                                    .data_version = data_version};
  // The rewritten row can serve as the base of a new chain, so the next checkpoint may again be
  // saved as changes.
  chain_ = CheckpointChain{.run_id = std::string(run_id),
                           .checkpoint_kind = whole.checkpoint_kind,
                           .base_sequence = whole.sequence_number,
                           .base_bytes = written.snapshot,
                           .last_sequence = whole.sequence_number,
                           .data_version = data_version,
                           .base_stub = last_checkpoint_->stub};
  return true;
}

// Tells which checkpoint the newest one is built on; that row and the changes after it are needed
// to read the newest. None when there is no checkpoint of the kind or its newest row is no stub.
Result<std::optional<std::uint64_t>> WorkspaceStore::checkpoint_changes_base(
    std::string_view run_id, std::string_view checkpoint_kind) {
  auto stored = TAVRO_TRY(latest_checkpoint_as_stored(run_id, checkpoint_kind));
  if (!stored || !checkpoints::is_changes_stub(stored->record.snapshot))
    return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(stored_count_member(stored->record.snapshot, "base_sequence"));
}

}  // namespace tavro_optimizer_platform::workspace
