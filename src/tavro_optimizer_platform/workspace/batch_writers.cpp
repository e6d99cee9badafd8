/*
 * Turns lists of a run's records into SQLite rows, one upsert per record. The writers check ids
 * first, then open one transaction, write each record through its table's upsert and commit, so an
 * early return on an error leaves the batch uncommitted. Each upsert binds its values in the
 * column order of its SQL constant, so the two must change together. The incremental event writers
 * also share a remembered prefix held by the store: they read it, clear it, write the tail and set
 * it again only after the commit. The one function that reads records back rebuilds an evidence
 * frame's text from two columns.
 */
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"

#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using runtime_records::runtime_record_json;
using stopper::StopperStateRecord;
using usage::UsageLedgerRecord;

// Parameters are numbered in column order; `updated_at` is stamped by the database.
constexpr char kEventStreamSql[] =
    "INSERT INTO event_stream_events (run_id, event_id, sequence_number, event_type, message, "
    "timestamp, fields_json, event_json, event_record_json, updated_at) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, ?8, ?9, datetime('now')) ON CONFLICT(run_id, event_id) DO UPDATE SET "
    "sequence_number = excluded.sequence_number, event_type = excluded.event_type, message = "
    "excluded.message, timestamp = excluded.timestamp, fields_json = excluded.fields_json, "
    "event_json = excluded.event_json, event_record_json = excluded.event_record_json, "
    "updated_at = datetime('now')";

// Takes 17 bound values, in the order `upsert_usage` binds them. A column added here needs a place
// in the column list, a new number, a line in the conflict clause and a binding at the same
// position; one left out of the conflict clause would keep its old value when the record is stored
// again.
constexpr char kUsageLedgerSql[] =
    "INSERT INTO usage_ledger (run_id, usage_ledger_id, boundary, source_type, source_id, "
    "candidate_id, evaluation_stage, model, provider, call_count, prompt_tokens, "
    "completion_tokens, total_tokens, cost_usd, usage_json, metadata_json, ledger_json, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, datetime('now')) ON CONFLICT(run_id, usage_ledger_id) DO UPDATE SET boundary = "
    "excluded.boundary, source_type = excluded.source_type, source_id = excluded.source_id, "
    "candidate_id = excluded.candidate_id, evaluation_stage = excluded.evaluation_stage, model "
    "= excluded.model, provider = excluded.provider, call_count = excluded.call_count, "
    "prompt_tokens = excluded.prompt_tokens, completion_tokens = excluded.completion_tokens, "
    "total_tokens = excluded.total_tokens, cost_usd = excluded.cost_usd, usage_json = "
    "excluded.usage_json, metadata_json = excluded.metadata_json, ledger_json = "
    "excluded.ledger_json, updated_at = datetime('now')";

// Takes 18 bound values, matched by position with `upsert_stopper_state`.
constexpr char kStopperStateSql[] =
    "INSERT INTO stopper_states (run_id, stopper_state_id, sequence_number, status, reason, "
    "generation, candidate_id, evaluation_stage, rollout_count, max_total_rollouts, "
    "remaining_rollouts, cost_usd, max_cost_usd, cost_budget_enabled, budget_exhausted, "
    "checked_at, metadata_json, state_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, datetime('now')) ON CONFLICT(run_id, "
    "stopper_state_id) DO UPDATE SET sequence_number = excluded.sequence_number, status = "
    "excluded.status, reason = excluded.reason, generation = excluded.generation, candidate_id "
    "= excluded.candidate_id, evaluation_stage = excluded.evaluation_stage, rollout_count = "
    "excluded.rollout_count, max_total_rollouts = excluded.max_total_rollouts, "
    "remaining_rollouts = excluded.remaining_rollouts, cost_usd = excluded.cost_usd, "
    "max_cost_usd = excluded.max_cost_usd, cost_budget_enabled = excluded.cost_budget_enabled, "
    "budget_exhausted = excluded.budget_exhausted, checked_at = excluded.checked_at, "
    "metadata_json = excluded.metadata_json, state_json = excluded.state_json, updated_at = "
    "datetime('now')";

// Takes 11 bound values, matched by position with `upsert_cache_profile`. Storing the same profile
// id again replaces the counters with the new ones; it does not add to them, so a record must
// carry totals rather than increments.
constexpr char kCacheProfileSql[] =
    "INSERT INTO cache_profiles (run_id, cache_profile_id, mode, path, entries, hits, misses, "
    "writes, total_accesses, profile_json, profile_record_json, updated_at) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now')) ON CONFLICT(run_id, cache_profile_id) "
    "DO UPDATE SET mode = excluded.mode, path = excluded.path, entries = excluded.entries, hits "
    "= excluded.hits, misses = excluded.misses, writes = excluded.writes, total_accesses = "
    "excluded.total_accesses, profile_json = excluded.profile_json, profile_record_json = "
    "excluded.profile_record_json, updated_at = datetime('now')";

// Takes 13 bound values, matched by position with `upsert_cache_access`. The conflict key is the
// access id and not the sequence number, so an access stored again under another number moves to
// that number instead of adding a row.
constexpr char kCacheAccessSql[] =
    "INSERT INTO cache_accesses (run_id, cache_access_id, sequence_number, mode, namespace, "
    "boundary, cache_key, action, status, request_hash, response_hash, metadata_json, "
    "access_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "datetime('now')) ON CONFLICT(run_id, cache_access_id) DO UPDATE SET sequence_number = "
    "excluded.sequence_number, mode = excluded.mode, namespace = excluded.namespace, boundary = "
    "excluded.boundary, cache_key = excluded.cache_key, action = excluded.action, status = "
    "excluded.status, request_hash = excluded.request_hash, response_hash = "
    "excluded.response_hash, metadata_json = excluded.metadata_json, access_json = "
    "excluded.access_json, updated_at = datetime('now')";

// This row has neither an `updated_at` nor a column for the record's whole text: its six columns
// are all that is kept of a reference.
constexpr char kArtifactRefSql[] =
    "INSERT INTO artifact_refs (run_id, path, kind, sha256, bytes, retention) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6) ON CONFLICT(run_id, path) DO UPDATE SET kind = excluded.kind, sha256 = "
    "excluded.sha256, bytes = excluded.bytes, retention = excluded.retention";

// Refuses a blank run id or a record with a blank id before anything is written.
template <typename R, typename Id>
Result<void> require_ids(std::string_view what, std::string_view run_id, std::string_view key,
                         std::span<const R> records, Id id_of) {
  TAVRO_TRY_VOID(require_id(what, "run_id", run_id));
  // Stops at the first blank id and returns its error. The whole list is walked before the caller
  // opens a transaction, so a blank id in the last record still means no row was attempted.
  for (const R& r : records) TAVRO_TRY_VOID(require_id(what, key, id_of(r)));
  return {};
}

// One transaction around `write` of every record, in order.
template <typename R, typename Write>
Result<void> write_batch(WorkspaceStore& store, std::span<const R> records, Write write) {
  auto tx = TAVRO_TRY(WorkspaceTransaction::begin(store.connection()));
  // The first failing write returns from here with `tx` uncommitted, which drops the rows already
  // written. Ids repeated within a batch are not refused: for ids e1, e2, e1 the third record
  // conflicts with the first and replaces it, leaving two rows.
  for (const R& r : records) TAVRO_TRY_VOID(write(tx, r));
  return tx.commit();
}

// Binds the nine values of `kEventStreamSql`. The last column takes `stored_event_stream_text`,
// where the usage, stopper and cache rows take `runtime_record_json`; the overload below must use
// the same function, or a row's content would depend on which path stored it.
Result<void> upsert_event(WorkspaceTransaction& tx, std::string_view run_id,
                          const EventStreamRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kEventStreamSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.event_id)
      .count(r.sequence_number)
      .text(r.event_type)
      .text(r.message)
      .text(r.timestamp)
      .json(r.fields)
      .json(r.event)
      .text(stored_event_stream_text(r))
      .run();
}

// The same row from a record whose JSON members are given as their canonical texts.
Result<void> upsert_event(WorkspaceTransaction& tx, std::string_view run_id,
                          const EventWriter::RecordTexts& texts) {
  // Only the two JSON columns differ from the overload above: `fields` and `event` are bound as
  // ready text instead of being serialized from `Json`. Any change to the order of bindings has to
  // be made in both overloads.
  const EventStreamRecord& r = texts.record;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kEventStreamSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.event_id)
      .count(r.sequence_number)
      .text(r.event_type)
      .text(r.message)
      .text(r.timestamp)
      .text(texts.fields())
      .text(texts.event)
      .text(stored_event_stream_text(r))
      .run();
}

// The binder is given no positions, so the order of the calls decides which parameter a value
// lands in. An absent optional still needs its `opt_` call; leaving the call out would shift every
// later value by one column.
Result<void> upsert_usage(WorkspaceTransaction& tx, std::string_view run_id,
                          const UsageLedgerRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kUsageLedgerSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.usage_ledger_id)
      .text(r.boundary)
      .text(r.source_type)
      .text(r.source_id)
      .opt_text(r.candidate_id)
      .opt_text(r.evaluation_stage)
      .opt_text(r.model)
      .opt_text(r.provider)
      .count(r.call_count)
      .count(r.prompt_tokens)
      .count(r.completion_tokens)
      .count(r.total_tokens)
      .opt_real(r.cost_usd)
      .json(r.usage)
      .text(*r.metadata.text())
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_stopper_state(WorkspaceTransaction& tx, std::string_view run_id,
                                  const StopperStateRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStopperStateSql));
  // Keep `run()` in the same expression as the bindings: a temporary made for a binding, such as
  // the text from `runtime_record_json`, lasts until the end of that expression.
  return RowBinder(*s)
      .text(run_id)
      .text(r.stopper_state_id)
      .count(r.sequence_number)
      .text(r.status)
      .opt_text(r.reason)
      .opt_count(r.generation)
      .opt_text(r.candidate_id)
      .opt_text(r.evaluation_stage)
      .count(r.rollout_count)
      .count(r.max_total_rollouts)
      .opt_count(r.remaining_rollouts)
      .real(r.cost_usd)
      .real(r.max_cost_usd)
      .flag(r.cost_budget_enabled)
      .flag(r.budget_exhausted)
      .text(r.checked_at)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

// The profile is a typed record rather than a `Json` value, so it goes through `record::to_json`
// before it can be bound as JSON.
Result<void> upsert_cache_profile(WorkspaceTransaction& tx, std::string_view run_id,
                                  const CacheProfileRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCacheProfileSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.cache_profile_id)
      .text(r.mode)
      .text(r.path)
      .count(r.entries)
      .count(r.hits)
      .count(r.misses)
      .count(r.writes)
      .count(r.total_accesses)
      .json(record::to_json(r.profile))
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_cache_access(WorkspaceTransaction& tx, std::string_view run_id,
                                 const CacheAccessRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCacheAccessSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.cache_access_id)
      .count(r.sequence_number)
      .text(r.mode)
      .text(r.namespace_)
      .text(r.boundary)
      .text(r.cache_key)
      .text(r.action)
      .text(r.status)
      .opt_text(r.request_hash)
      .opt_text(r.response_hash)
      .text(*r.metadata.text())
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_artifact_ref(WorkspaceTransaction& tx, std::string_view run_id,
                                 const ArtifactRef& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kArtifactRefSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.path)
      .text(r.kind)
      .text(r.sha256)
      .count(r.bytes)
      .text(r.retention)
      .run();
}

}  // namespace

// Writes every given record whatever the store remembers, and does not set the remembered prefix
// itself; `record_new_event_stream` calls it with just the tail.
Result<void> record_event_stream(WorkspaceStore& store, std::string_view run_id,
                                 std::span<const EventStreamRecord> events) {
  TAVRO_TRY_VOID(require_ids("event stream record", run_id, "event_id", events,
                             [](const EventStreamRecord& r) { return r.event_id; }));
  return write_batch(store, events, [&](WorkspaceTransaction& tx, const EventStreamRecord& r) {
    return upsert_event(tx, run_id, r);
  });
}

// The upsert rewrites a row even when nothing in it changed, so storing a growing list whole each
// time would cost more with every call. The list must only grow at its end: a record edited before
// the remembered position is not noticed, as only the id at that position is compared.
Result<void> record_new_event_stream(WorkspaceStore& store, std::string_view run_id,
                                     std::span<const EventStreamRecord> events) {
  std::size_t stored = 0;
  // The order of the tests matters: `count <= size` and `count > 0` keep the index `count - 1`
  // within the list. With 3 events remembered and 5 given, `events[2]` is compared; if its id
  // matches, `stored` becomes 3 and only the last two are written. Any mismatch leaves `stored` at
  // 0, which writes the whole list.
  if (auto prefix = TAVRO_TRY(store.stored_event_prefix(run_id));
      prefix && prefix->count <= events.size() && prefix->count > 0 &&
      events[prefix->count - 1].event_id == prefix->last_event_id)
    stored = prefix->count;
  // Forgotten before the write and set again only after it succeeds. If a later step fails, the
  // next call finds no prefix and writes everything, instead of skipping rows that were never
  // committed.
  store.set_stored_event_prefix(std::nullopt);
  // Read before the write: a commit of another connection after it is then seen next time.
  const std::int64_t version = TAVRO_TRY(store.data_version());
  // With nothing new the subspan is empty, yet the run id is still checked and an empty
  // transaction committed. Only the ids of the tail are checked here.
  TAVRO_TRY_VOID(record_event_stream(store, run_id, events.subspan(stored)));
  // The new prefix counts the whole list, not the tail: 3 skipped and 2 written give a count of 5.
  // An empty list has no last record to take an id from, so the prefix stays forgotten.
  if (!events.empty())
    store.set_stored_event_prefix(WorkspaceStore::StoredEventPrefix{
        .run_id = std::string(run_id),
        .count = events.size(),
        .last_event_id = events.back().event_id,
        .data_version = version});
  return {};
}

namespace {

// A writer's records from `first` on in one transaction; a record's id is never blank.
Result<void> write_writer_events(WorkspaceStore& store, std::string_view run_id,
                                 const EventWriter& events, std::size_t first) {
  TAVRO_TRY_VOID(require_id("event stream record", "run_id", run_id));
  auto tx = TAVRO_TRY(WorkspaceTransaction::begin(store.connection()));
  // The lines this writer emitted are stored from their texts, not decoded and written again.
  for (std::size_t i = first; i < events.size(); ++i) {
    // A position without ready texts falls back to the decoded record. Both branches upsert on the
    // same key, so a list may mix the two kinds and still be stored in order.
    if (auto texts = events.record_texts_at(i))
      TAVRO_TRY_VOID(upsert_event(tx, run_id, *texts));
    else
      TAVRO_TRY_VOID(upsert_event(tx, run_id, events.record_at(i)));
  }
  return tx.commit();
}

// Reads the id the same two ways as the write above. `index` must be below `events.size()`; the
// callers ensure it by testing the count or the emptiness first.
std::string event_id_at(const EventWriter& events, std::size_t index) {
  if (auto texts = events.record_texts_at(index)) return std::move(texts->record.event_id);
  return events.record_at(index).event_id;
}

}  // namespace

Result<void> record_event_stream(WorkspaceStore& store, std::string_view run_id,
                                 const EventWriter& events) {
  return write_writer_events(store, run_id, events, 0);
}

// Follows the same steps as the overload for a span, and a change to one belongs in the other. A
// writer cannot be cut into a subspan, so the number of stored records is passed on as the first
// position to write.
Result<void> record_new_event_stream(WorkspaceStore& store, std::string_view run_id,
                                     const EventWriter& events) {
  std::size_t stored = 0;
  // The size tests come before `event_id_at`, so it is never asked for a position past the end or
  // for `0 - 1`, which would wrap to a huge unsigned index.
  if (auto prefix = TAVRO_TRY(store.stored_event_prefix(run_id));
      prefix && prefix->count <= events.size() && prefix->count > 0 &&
      event_id_at(events, prefix->count - 1) == prefix->last_event_id)
    stored = prefix->count;
  store.set_stored_event_prefix(std::nullopt);
  // Read before the write: a commit of another connection after it is then seen next time.
  const std::int64_t version = TAVRO_TRY(store.data_version());
  // When `stored` equals the writer's size the loop inside runs zero times and an empty
  // transaction is committed.
  TAVRO_TRY_VOID(write_writer_events(store, run_id, events, stored));
  if (!events.empty())
    store.set_stored_event_prefix(WorkspaceStore::StoredEventPrefix{
        .run_id = std::string(run_id),
        .count = events.size(),
        .last_event_id = event_id_at(events, events.size() - 1),
        .data_version = version});
  return {};
}

Result<void> record_usage_ledger(WorkspaceStore& store, std::string_view run_id,
                                 std::span<const UsageLedgerRecord> entries) {
  TAVRO_TRY_VOID(require_ids("usage ledger record", run_id, "usage_ledger_id", entries,
                             [](const UsageLedgerRecord& r) { return r.usage_ledger_id; }));
  return write_batch(store, entries, [&](WorkspaceTransaction& tx, const UsageLedgerRecord& r) {
    return upsert_usage(tx, run_id, r);
  });
}

Result<void> record_stopper_states(WorkspaceStore& store, std::string_view run_id,
                                   std::span<const StopperStateRecord> states) {
  TAVRO_TRY_VOID(require_ids("stopper state record", run_id, "stopper_state_id", states,
                             [](const StopperStateRecord& r) { return r.stopper_state_id; }));
  return write_batch(store, states, [&](WorkspaceTransaction& tx, const StopperStateRecord& r) {
    return upsert_stopper_state(tx, run_id, r);
  });
}

namespace {

// The profile's row when there is one, then each access's, in one transaction; a blank id
// anywhere writes none of them.
Result<void> write_cache_rows(WorkspaceStore& store, std::string_view run_id,
                              const CacheProfileRecord* profile, const CacheAccessLog& accesses) {
  // The run id is checked on both branches: `require_ids` does it along with the profile's id, and
  // without a profile it needs its own call. The single profile is viewed as a span of one so that
  // the same helper serves.
  if (profile != nullptr)
    TAVRO_TRY_VOID(require_ids("cache profile record", run_id, "cache_profile_id",
                               std::span<const CacheProfileRecord>(profile, 1),
                               [](const CacheProfileRecord& r) { return r.cache_profile_id; }));
  else
    TAVRO_TRY_VOID(require_id("cache access record", "run_id", run_id));
  // All accesses are checked in a pass of their own before the transaction begins, so the log is
  // walked twice. With a profile and three accesses of which the third has a blank id, not even
  // the profile's row is attempted.
  for (const CacheAccessRecord& access : accesses)
    TAVRO_TRY_VOID(require_id("cache access record", "cache_access_id", access.cache_access_id));
  auto tx = TAVRO_TRY(WorkspaceTransaction::begin(store.connection()));
  if (profile != nullptr) TAVRO_TRY_VOID(upsert_cache_profile(tx, run_id, *profile));
  for (const CacheAccessRecord& access : accesses)
    TAVRO_TRY_VOID(upsert_cache_access(tx, run_id, access));
  return tx.commit();
}

}  // namespace

Result<void> record_cache_profile(WorkspaceStore& store, std::string_view run_id,
                                  const CacheProfileRecord& profile,
                                  const CacheAccessLog& accesses) {
  // The pointer is used only during the call. An empty log is fine here: the profile's row is
  // still written.
  return write_cache_rows(store, run_id, &profile, accesses);
}

Result<void> record_cache_accesses(WorkspaceStore& store, std::string_view run_id,
                                   const CacheAccessLog& accesses) {
  // An empty log succeeds at once, without opening a transaction and without checking the run id,
  // unlike the list writers, which do both.
  if (accesses.empty()) return {};
  return write_cache_rows(store, run_id, nullptr, accesses);
}

Result<std::uint64_t> last_cache_access_sequence(WorkspaceStore& store, std::string_view run_id) {
  // `MAX` over no rows gives NULL, which `COALESCE` turns into 0. The result is the highest number
  // and not a count: stored numbers 1, 2 and 7 give 7, so numbering on from it cannot reuse 7 even
  // though there are gaps.
  return store.count_run_query(
      "SELECT COALESCE(MAX(sequence_number), 0) FROM cache_accesses WHERE run_id = ?1", run_id);
}

Result<void> record_artifact_refs(WorkspaceStore& store, std::string_view run_id,
                                  std::span<const ArtifactRef> refs) {
  // The path plays the part of the record's id here, so a blank path is refused like a blank id.
  TAVRO_TRY_VOID(require_ids("artifact reference", run_id, "path", refs,
                             [](const ArtifactRef& r) { return r.path; }));
  return write_batch(store, refs, [&](WorkspaceTransaction& tx, const ArtifactRef& r) {
    return upsert_artifact_ref(tx, run_id, r);
  });
}

Result<void> record_evidence_frames_and_plan_links(
    WorkspaceStore& store, std::string_view run_id,
    std::span<const evidence::EvidenceFrame> evidence_frames,
    std::span<const PlanLinkRecord> plan_links) {
  // Both lists are checked before the transaction opens, so a blank link id also keeps the frames
  // from being written. A single `write_batch` takes records of one type, which is why the
  // transaction is spelled out below.
  TAVRO_TRY_VOID(require_ids("evidence frame", run_id, "evidence_frame_id", evidence_frames,
                             [](const evidence::EvidenceFrame& r) { return r.evidence_frame_id; }));
  TAVRO_TRY_VOID(require_ids("plan link", run_id, "plan_link_id", plan_links,
                             [](const PlanLinkRecord& r) { return r.plan_link_id; }));
  auto tx = TAVRO_TRY(WorkspaceTransaction::begin(store.connection()));
  // These row writers skip a row whose stored texts already equal the new ones, so storing the
  // same batch again leaves its `updated_at` alone, unlike the upserts defined above.
  for (const auto& frame : evidence_frames)
    TAVRO_TRY_VOID(upsert_evidence_frame_tx(tx, run_id, frame));
  for (const auto& link : plan_links) TAVRO_TRY_VOID(upsert_plan_link_tx(tx, run_id, link));
  return tx.commit();
}

// Undoes what `upsert_evidence_frame_tx` does when it stores a frame: that writer puts the
// evidence in its own column and a reference to the column in the record's text.
Result<std::optional<std::string>> evidence_frame_record_text(WorkspaceStore& store,
                                                              std::string_view run_id,
                                                              std::string_view evidence_frame_id) {
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT frame_json, evidence_json FROM evidence_frames WHERE run_id = ?1 AND "
      "evidence_frame_id = ?2"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  TAVRO_TRY_VOID(select.bind(2, evidence_frame_id));
  // A missing row is a successful empty result, not an error, so callers must tell the two apart.
  if (!TAVRO_TRY(select.step())) return std::optional<std::string>();
  Json whole = TAVRO_TRY(parse_json(TAVRO_TRY(select.column_text(0))));
  // The iterator points into `whole`, so the evidence is put back in place. A text that is not an
  // object or has no `evidence` member is passed through without reading the second column. The
  // column constant must be the one the writer made its reference from.
  if (const auto evidence = whole.find("evidence"); whole.is_object() && evidence != whole.end())
    TAVRO_TRY_VOID(put_back_column(*evidence, evidence::kEvidenceFrameEvidenceColumn,
                                   TAVRO_TRY(select.column_text(1))));
  return std::optional<std::string>(write_canonical(whole));
}

}  // namespace tavro_optimizer_platform::workspace
