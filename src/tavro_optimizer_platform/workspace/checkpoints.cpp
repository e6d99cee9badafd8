#include "tavro_optimizer_platform/workspace/checkpoints.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::checkpoints {
namespace {

// The members of a snapshot that a compaction keeps: they name its kind and mark it compacted.
constexpr const char* kCompactionKeptSnapshotKeys[] = {"schema", "schema_version", "compacted"};

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

bool is_true(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string CheckpointRecord::id_for(std::uint64_t sequence_number,
                                     std::string_view checkpoint_kind, std::string_view status) {
  const std::string sequence = std::to_string(sequence_number);
  return stable_id("checkpoint", {sequence, checkpoint_kind, status});
}

CheckpointRecord CheckpointRecord::from_input(CheckpointRecordInput input, const Env& env) {
  CheckpointRecord record;
  record.schema_version = std::string(kCheckpointRecordSchema);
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
  out["cost_usd"] = finite_or_null(cost_usd);
  return out;
}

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

CheckpointRecord CheckpointRecord::storage_compacted_summary(
    std::uint64_t original_snapshot_bytes) && {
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

bool CheckpointRecord::is_compacted() const {
  return is_true(snapshot, "compacted") || is_true(Json(metadata), "storage_compacted");
}

std::string CheckpointRecord::to_json_text() const { return record::canonical_text(*this); }

std::string CheckpointRecord::to_json_text(std::string_view snapshot_text) const {
  // Members are written in the value's (byte) order of keys, as the canonical writer does.
  const Json value = record::to_json(with_snapshot(Json::object()));
  std::string out;
  out.reserve(snapshot_text.size() + 512);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (!first) out.push_back(',');
    first = false;
    write_string(key, out);
    out.push_back(':');
    if (key == "snapshot") out.append(snapshot_text);
    else write_canonical(member, out);
  }
  out.push_back('}');
  return out;
}

Result<CheckpointRecord> CheckpointRecord::from_json_text(std::string_view text) {
  return record::from_json_text<CheckpointRecord>(text);
}

}  // namespace tavro_optimizer_platform::checkpoints

namespace tavro_optimizer_platform::workspace {

using checkpoints::CheckpointRecord;

namespace {

Result<void> bind_optional(SqliteStatement& statement, int index,
                           const std::optional<std::string>& text) {
  return text ? statement.bind(index, *text) : statement.bind_null(index);
}

Result<void> bind_count(SqliteStatement& statement, int index, std::uint64_t value,
                        std::string_view name, const CheckpointRecord& record) {
  if (value > static_cast<std::uint64_t>(INT64_MAX))
    return fail(OptimizerError::Invariant{fmt::format(
        "checkpoint {} has a {} beyond the database's integer range", record.checkpoint_id, name)});
  return statement.bind(index, static_cast<std::int64_t>(value));
}

}  // namespace

Result<WorkspaceStore::CheckpointTextBytes> WorkspaceStore::write_checkpoint(
    std::string_view run_id, const CheckpointRecord& record,
    std::optional<std::string_view> given_snapshot_text) {
  // Only a row of the remembered kind can replace the newest of that kind; the engine's other
  // kinds, stored every generation, would otherwise send the next save to read the cursor back.
  if (last_checkpoint_ && last_checkpoint_->stub.checkpoint_kind == record.checkpoint_kind)
    last_checkpoint_.reset();
  if (!std::isfinite(record.cost_usd))
    return fail(OptimizerError::Invariant{fmt::format(
        "checkpoint {} of run {} has a cost_usd that is not a finite number ({}); refusing to "
        "store it",
        record.checkpoint_id, quoted_value(run_id), plain_decimal(record.cost_usd))});
  // The two texts of the row are bound without a copy, so they are made before the statement,
  // which holds them until it ends.
  std::string own_snapshot_text;
  if (!given_snapshot_text) own_snapshot_text = stable_json(record.snapshot);
  const std::string_view snapshot_text =
      given_snapshot_text ? *given_snapshot_text : std::string_view(own_snapshot_text);
  const std::string record_text = record.to_json_text(snapshot_text);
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
  TAVRO_TRY_VOID(statement.bind_unowned(17, snapshot_text));
  TAVRO_TRY_VOID(statement.bind(18, record::canonical_text(record.metadata)));
  TAVRO_TRY_VOID(statement.bind_unowned(19, record_text));
  TAVRO_TRY_VOID(statement.bind(20, record.created_at));
  TAVRO_TRY_VOID(statement.run());
  return CheckpointTextBytes{.snapshot = snapshot_text.size(), .record = record_text.size()};
}

Result<void> WorkspaceStore::record_checkpoint(std::string_view run_id,
                                               const CheckpointRecord& record) {
  auto transaction = TAVRO_TRY(SqliteTransaction::begin(connection_));
  TAVRO_TRY(write_checkpoint(run_id, record));
  return transaction.commit();
}

Result<void> WorkspaceStore::record_checkpoint_compacting_previous(std::string_view run_id,
                                                                   const CheckpointRecord& record) {
  return write_checkpoint_compacting_previous(run_id, record, std::nullopt);
}

Result<void> WorkspaceStore::record_checkpoint_compacting_previous(
    std::string_view run_id, const CheckpointRecord& record, std::string_view snapshot_text) {
  return write_checkpoint_compacting_previous(run_id, record, snapshot_text);
}

Result<void> WorkspaceStore::write_checkpoint_compacting_previous(
    std::string_view run_id, const CheckpointRecord& record,
    std::optional<std::string_view> snapshot_text) {
  // Immediate: the read of the previous checkpoint and both writes see one state of the file.
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  auto previous = TAVRO_TRY(previous_for_compaction(run_id, record.checkpoint_kind));
  const CheckpointTextBytes written = TAVRO_TRY(write_checkpoint(run_id, record, snapshot_text));
  const bool compact = previous && previous->record.checkpoint_id != record.checkpoint_id &&
                       previous->record.sequence_number < record.sequence_number &&
                       !previous->record.is_compacted();
  if (compact) {
    TAVRO_TRY(write_checkpoint(run_id, std::move(previous->record)
                                           .storage_compacted_summary(previous->snapshot_bytes)));
  }
  // Read under the write lock: no other connection can commit between it and this commit.
  const std::int64_t data_version = TAVRO_TRY(this->data_version());
  TAVRO_TRY_VOID(transaction.commit());
  last_checkpoint_ = LastCheckpoint{.run_id = std::string(run_id),
                                    .stub = compaction_stub(record),
                                    .bytes = written,
                                    .data_version = data_version};
  return {};
}

CheckpointRecord WorkspaceStore::compaction_stub(const CheckpointRecord& record) {
  Json kept = Json::object();
  if (record.snapshot.is_object())
    for (const char* key : checkpoints::kCompactionKeptSnapshotKeys)
      if (auto it = record.snapshot.find(key); it != record.snapshot.end()) kept[key] = *it;
  return record.with_snapshot(std::move(kept));
}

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
      PreviousCheckpoint previous{.record = std::move(last_checkpoint_->stub),
                                  .snapshot_bytes = bytes.snapshot};
      last_checkpoint_.reset();
      return std::optional<PreviousCheckpoint>(std::move(previous));
    }
  }
  auto latest = TAVRO_TRY(latest_checkpoint(run_id, checkpoint_kind));
  if (!latest) return std::optional<PreviousCheckpoint>();
  const std::uint64_t snapshot_bytes = write_canonical(latest->snapshot).size();
  return std::optional<PreviousCheckpoint>(
      PreviousCheckpoint{.record = std::move(*latest), .snapshot_bytes = snapshot_bytes});
}

namespace {

constexpr std::string_view kLatestCheckpointSql =
    "SELECT checkpoint_json, checkpoint_id FROM checkpoints WHERE run_id = ?1 AND "
    "checkpoint_kind = ?2 ORDER BY sequence_number DESC, created_at DESC LIMIT 1";

// A stored record text split into the record without its snapshot (the members a compaction
// keeps excepted) and the snapshot's place in the text; none when the text cannot be split
// plainly or the rest does not read.
std::optional<WorkspaceStore::CheckpointWithSnapshotText> split_checkpoint_text(std::string text) {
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
  return WorkspaceStore::CheckpointWithSnapshotText{.record = std::move(*record),
                                                    .text = std::move(text),
                                                    .snapshot_begin = begin,
                                                    .snapshot_size = size};
}

}  // namespace

Result<std::optional<WorkspaceStore::CheckpointWithSnapshotText>>
WorkspaceStore::latest_checkpoint_with_snapshot_text(std::string_view run_id,
                                                     std::string_view checkpoint_kind) {
  using Out = std::optional<CheckpointWithSnapshotText>;
  const std::int64_t version_before = TAVRO_TRY(data_version());
  std::string text;
  {
    auto statement = TAVRO_TRY(connection_.prepare(kLatestCheckpointSql));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    TAVRO_TRY_VOID(statement.bind(2, checkpoint_kind));
    if (!TAVRO_TRY(statement.step())) return Out();
    text = std::string(TAVRO_TRY(statement.column_text(0)));
  }
  auto split = split_checkpoint_text(std::move(text));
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

Result<std::optional<CheckpointRecord>> WorkspaceStore::latest_checkpoint(
    std::string_view run_id, std::string_view checkpoint_kind) {
  auto statement = TAVRO_TRY(connection_.prepare(kLatestCheckpointSql));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  TAVRO_TRY_VOID(statement.bind(2, checkpoint_kind));
  if (!TAVRO_TRY(statement.step())) return std::optional<CheckpointRecord>();
  const std::string_view text = TAVRO_TRY(statement.column_text(0));
  auto record = CheckpointRecord::from_json_text(text);
  if (record) return std::optional<CheckpointRecord>(std::move(*record));
  // Name the row that does not read, keeping the reader's message and position.
  const std::string_view checkpoint_id = TAVRO_TRY(statement.column_text(1));
  const auto* json = record.error().get_if<OptimizerError::Json>();
  if (json == nullptr) return fail(std::move(record.error()));
  JsonError named = json->source;
  named.message = fmt::format("stored checkpoint run_id={} checkpoint_id={} does not read: {}",
                              quoted_value(run_id), quoted_value(checkpoint_id), named.message);
  return fail(OptimizerError::json(std::move(named)));
}

}  // namespace tavro_optimizer_platform::workspace
