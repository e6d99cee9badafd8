/*
 * Writes optimizer candidates, and the rows derived from them, to SQLite tables keyed by run. Each
 * candidate value is read into a RegistryEntry, from which persist_entry writes the candidate row,
 * a payload row, a delta row if there is a parent, an acceptance decision, the links between them
 * and the frames. Candidates arrive as one batch through persist_candidate_registry, or singly
 * through begin, add and commit of CandidateRegistryProjection; both ways share one transaction.
 * ProjectionChanges gathers what changed across the candidates, and refresh_projections uses it
 * once, after the last candidate and before the commit. Entries point into the caller's data,
 * which must outlive them.
 */
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_steps.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using runtime_records::runtime_record_json;

using registry_projection::FrameInput;
using registry_projection::ProjectionChanges;
using registry_projection::RegistryEntry;
using registry_projection::StoredFrame;
using registry_projection::WrittenObjectives;
using registry_projection::optional_text_column;
using registry_projection::persist_frame;
using registry_projection::persist_frame_metadata;
using registry_projection::refresh_projections;
using registry_projection::stored_frame;
using registry_projection::write_link;

// Parameters are numbered in column order, as those of the frame rows' writers
// (candidate_frame_rows.cpp), whose note on rows left unwritten holds here too.
constexpr char kCandidateSql[] =
    "INSERT INTO candidates (run_id, candidate_id, parent_id, source, status, payload_json, "
    "lever_bundle_json, minibatch_reward, train_reward, heldout_reward, record_json, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now')) ON "
    "CONFLICT(run_id, candidate_id) DO UPDATE SET parent_id = excluded.parent_id, source = "
    "excluded.source, status = excluded.status, payload_json = excluded.payload_json, "
    "lever_bundle_json = excluded.lever_bundle_json, minibatch_reward = "
    "excluded.minibatch_reward, train_reward = excluded.train_reward, heldout_reward = "
    "excluded.heldout_reward, record_json = excluded.record_json, updated_at = datetime('now')";

// The trailing WHERE compares only payload_record_json, which stands for the whole row: a column
// whose change does not show in that text would not be rewritten. Storing the same payload twice
// thus keeps its first updated_at, whereas the candidates row above is updated unconditionally.
constexpr char kCandidatePayloadSql[] =
    "INSERT INTO candidate_payloads (run_id, candidate_payload_id, candidate_id, parent_id, "
    "source, status, payload_hash, payload_json, lever_bundle_json, metadata_json, "
    "payload_record_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "datetime('now')) ON CONFLICT(run_id, candidate_payload_id) DO UPDATE SET candidate_id = "
    "excluded.candidate_id, parent_id = excluded.parent_id, source = excluded.source, status = "
    "excluded.status, payload_hash = excluded.payload_hash, payload_json = "
    "excluded.payload_json, lever_bundle_json = excluded.lever_bundle_json, metadata_json = "
    "excluded.metadata_json, payload_record_json = excluded.payload_record_json, updated_at = "
    "datetime('now') WHERE candidate_payloads.payload_record_json IS NOT excluded.payload_record_json";

// Fourteen parameters, bound in this order by upsert_candidate_delta. Here delta_json is the text
// that decides whether an existing row is rewritten.
constexpr char kCandidateDeltaSql[] =
    "INSERT INTO candidate_deltas (run_id, candidate_delta_id, candidate_id, "
    "parent_candidate_id, operation_kind, source, status, target_levers_json, "
    "changed_fields_json, before_json, after_json, rationale, metadata_json, delta_json, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "datetime('now')) ON CONFLICT(run_id, candidate_delta_id) DO UPDATE SET candidate_id = "
    "excluded.candidate_id, parent_candidate_id = excluded.parent_candidate_id, operation_kind "
    "= excluded.operation_kind, source = excluded.source, status = excluded.status, "
    "target_levers_json = excluded.target_levers_json, changed_fields_json = "
    "excluded.changed_fields_json, before_json = excluded.before_json, after_json = "
    "excluded.after_json, rationale = excluded.rationale, metadata_json = "
    "excluded.metadata_json, delta_json = excluded.delta_json, updated_at = datetime('now') WHERE candidate_deltas.delta_json IS NOT excluded.delta_json";

// Here decision_json decides whether an existing row is rewritten. IS NOT also counts a stored
// NULL as different from a text, where <> would yield NULL and skip the update.
constexpr char kAcceptanceDecisionSql[] =
    "INSERT INTO acceptance_decisions (run_id, acceptance_decision_id, candidate_id, "
    "parent_candidate_id, decision, stage, status, reason, candidate_minibatch_reward, "
    "parent_minibatch_reward, candidate_train_reward, parent_train_reward, heldout_reward, "
    "score_json, metadata_json, decision_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, datetime('now')) ON CONFLICT(run_id, "
    "acceptance_decision_id) DO UPDATE SET candidate_id = excluded.candidate_id, "
    "parent_candidate_id = excluded.parent_candidate_id, decision = excluded.decision, stage = "
    "excluded.stage, status = excluded.status, reason = excluded.reason, "
    "candidate_minibatch_reward = excluded.candidate_minibatch_reward, parent_minibatch_reward "
    "= excluded.parent_minibatch_reward, candidate_train_reward = "
    "excluded.candidate_train_reward, parent_train_reward = excluded.parent_train_reward, "
    "heldout_reward = excluded.heldout_reward, score_json = excluded.score_json, metadata_json "
    "= excluded.metadata_json, decision_json = excluded.decision_json, updated_at = "
    "datetime('now') WHERE acceptance_decisions.decision_json IS NOT excluded.decision_json";

// candidate_snapshot_tx reads these columns by position, 0 to 3, so their order here and the reads
// there must change together.
constexpr char kSnapshotSql[] =
    "SELECT payload_json, lever_bundle_json, minibatch_reward, train_reward FROM candidates "
    "WHERE run_id = ?1 AND candidate_id = ?2";
// lineage_differs reads parent_id as column 0, which may be NULL, and source as column 1.
constexpr char kStoredLineageSql[] =
    "SELECT parent_id, source FROM candidates WHERE run_id = ?1 AND candidate_id = ?2";

// Keeps a reward that was not recorded (NULL) apart from a reward of 0.0, which a plain double
// read would blur.
Result<std::optional<double>> optional_real_column(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<double>();
  return std::optional<double>(TAVRO_TRY(row.column_double(column)));
}

using tavro_optimizer_platform::json_member;

// A missing member and one that is not a string both come back as an empty string, so callers
// cannot tell these cases from a stored empty text.
std::string text_member(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Integers are accepted and widened, so 1 gives 1.0, but a number held as text, such as "0.5",
// gives no value and ends up as a NULL column.
std::optional<double> number_member(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// The id is part of the row key, so a missing, non-string or blank one is an error here instead of
// a default. The type test must precede get_ref, which requires a string. The id is returned as
// given, without trimming.
Result<std::string> candidate_id_of(const Json& value) {
  const Json* id = json_member(value, "candidate_id");
  if (id == nullptr || !id->is_string() || is_blank(id->get_ref<const std::string&>()))
    return fail(OptimizerError::config("candidate record missing candidate_id"));
  return id->get<std::string>();
}

// `frame_members`: whether the frames are the value's member, or records given beside it whose
// texts the caller makes (the value's member, when it has one too, is not read).
RegistryEntry read_entry(const Json& value, std::string candidate_id, bool frame_members = true) {
  RegistryEntry e;
  // Only the address is kept, because candidate_record_text walks the whole value again later. The
  // value must therefore stay alive and unmoved until the entry has been persisted.
  e.value = &value;
  e.candidate_id = std::move(candidate_id);
  // A null or non-string parent_id leaves the optional empty, which persist_entry takes as a
  // candidate without a parent: no delta row and no lineage link.
  if (const Json* parent = json_member(value, "parent_id");
      parent != nullptr && parent->is_string())
    e.parent_id = parent->get<std::string>();
  e.source = text_member(value, "source");
  e.status = text_member(value, "status");
  // Payload and lever bundle are taken whatever their JSON type; when the member is absent the
  // entry keeps its default.
  if (const Json* m = json_member(value, "payload")) e.payload = *m;
  if (const Json* m = json_member(value, "lever_bundle")) e.lever_bundle = *m;
  e.minibatch_reward = number_member(value, "minibatch_reward");
  e.train_reward = number_member(value, "train_reward");
  e.heldout_reward = number_member(value, "heldout_reward");
  // An explicit null score is treated like a missing one, so the decision record sees no score in
  // either case.
  if (const Json* m = json_member(value, "acceptance_score"); m != nullptr && !m->is_null())
    e.acceptance_score = *m;
  if (const Json* m = json_member(value, "acceptance_metadata"); m != nullptr && m->is_object())
    e.acceptance_metadata = m->get<JsonObject>();
  // Must return before the member is read, or the value's own frames would be mixed with the
  // records that entry_beside appends afterwards.
  if (!frame_members) {
    e.frames_beside = true;
    return e;
  }
  if (const Json* m = json_member(value, "sensor_frames"); m != nullptr && m->is_array()) {
    e.frames.reserve(m->size());
    // The element is kept by address and its canonical text is made once here;
    // candidate_record_text later reuses that text instead of serializing the frame again.
    for (const Json& element : *m) e.frames.push_back({&element, nullptr, write_canonical(element)});
  }
  return e;
}

// --- Writers of the rows only this projection writes -------------------------------------------

// The canonical text of the candidate's whole value, its frames put in from their texts (between
// the parts of the value's text the caller gave, when it gave them).
std::string candidate_record_text(const RegistryEntry& e) {
  constexpr std::string_view kFrames = "sensor_frames";
  // Fast path: the frame array is spliced between two ready pieces of text. The first piece must
  // end just after the member's colon, as in {"candidate_id":"c1","sensor_frames": and the second
  // must start right after the array, as in a lone closing brace.
  if (!e.text_before_frames.empty()) {
    // Two bytes for the brackets and, below, one per frame for a comma. With pieces of 20 and 5
    // bytes and three frames of 10, this reserves 60 while the text takes 59, as three frames need
    // only two commas.
    std::size_t size = e.text_before_frames.size() + e.text_after_frames.size() + 2;
    for (const FrameInput& frame : e.frames) size += frame.text.size() + 1;
    std::string out;
    out.reserve(size);
    out.append(e.text_before_frames).push_back('[');
    for (std::size_t i = 0; i < e.frames.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(e.frames[i].text);
    }
    out.push_back(']');
    out.append(e.text_after_frames);
    return out;
  }
  std::string frames = "[";
  for (const FrameInput& frame : e.frames) {
    // The string starts as a single bracket, so a length above 1 means a frame has already been
    // added and a comma is due.
    if (frames.size() > 1) frames.push_back(',');
    frames.append(frame.text);
  }
  frames.push_back(']');
  std::string out;
  record::ObjectWriter writer(out);
  bool frames_written = false;
  for (const auto& [key, member] : e.value->items()) {
    // With frames given beside the value, its own member is dropped and the given ones are written
    // instead. Otherwise an array is replaced by the prepared texts, and a member of another type
    // is written unchanged, since read_entry made no frames from it.
    if (key == kFrames) {
      if (e.frames_beside) continue;
      if (member.is_array()) writer.member_text(kFrames, frames);
      else writer.member(key, member);
      frames_written = true;
      continue;
    }
    // Puts the given frames in front of the first key that sorts after sensor_frames, which relies
    // on the items coming in key order. For the keys candidate_id, source and status they go in
    // before source.
    if (e.frames_beside && !frames_written && kFrames < key) {
      writer.member_text(kFrames, frames);
      frames_written = true;
    }
    writer.member(key, member);
  }
  // No key sorted after sensor_frames, so the member goes last. Without frames beside the value
  // nothing is added here, and a value that lacked the member stays without it.
  if (e.frames_beside && !frames_written) writer.member_text(kFrames, frames);
  writer.finish();
  return out;
}

// RowBinder takes the values in call order, so the chain must follow the parameter numbers of
// kCandidateSql: run_id is ?1 and the record text is ?11. Swapping two text values would still
// bind and would store them in the wrong columns.
Result<void> upsert_candidate(WorkspaceTransaction& tx, std::string_view run_id,
                              const RegistryEntry& e) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateSql));
  return RowBinder(*s)
      .text(run_id)
      .text(e.candidate_id)
      .opt_text(e.parent_id)
      .text(e.source)
      .text(e.status)
      .json(e.payload)
      .json(e.lever_bundle)
      .opt_real(e.minibatch_reward)
      .opt_real(e.train_reward)
      .opt_real(e.heldout_reward)
      .text(candidate_record_text(e))
      .run();
}

// The last value is the record's full JSON text, the one kCandidatePayloadSql compares, so it must
// be made from the same record as the columns before it.
Result<void> upsert_candidate_payload(WorkspaceTransaction& tx, std::string_view run_id,
                                      const CandidatePayloadRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidatePayloadSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.candidate_payload_id)
      .text(r.candidate_id)
      .opt_text(r.parent_id)
      .text(r.source)
      .text(r.status)
      .text(r.payload_hash)
      .json(r.payload)
      .json(r.lever_bundle)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

// The parent id is bound as plain text, not as an optional, because persist_entry builds a delta
// only for a candidate that has a parent.
Result<void> upsert_candidate_delta(WorkspaceTransaction& tx, std::string_view run_id,
                                    const CandidateDeltaRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateDeltaSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.candidate_delta_id)
      .text(r.candidate_id)
      .text(r.parent_candidate_id)
      .text(r.operation_kind)
      .text(r.source)
      .text(r.status)
      .canonical(r.target_levers)
      .canonical(r.changed_fields)
      .json(r.before)
      .json(r.after)
      .text(r.rationale)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

// Candidates without a parent get a decision too, so the parent id is optional here. Rewards that
// are missing on either side are stored as NULL, not as zero.
Result<void> upsert_acceptance_decision(WorkspaceTransaction& tx, std::string_view run_id,
                                        const AcceptanceDecisionRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kAcceptanceDecisionSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.acceptance_decision_id)
      .text(r.candidate_id)
      .opt_text(r.parent_candidate_id)
      .text(r.decision)
      .text(r.stage)
      .text(r.status)
      .text(r.reason)
      .opt_real(r.candidate_minibatch_reward)
      .opt_real(r.parent_minibatch_reward)
      .opt_real(r.candidate_train_reward)
      .opt_real(r.parent_train_reward)
      .opt_real(r.heldout_reward)
      .json(r.score)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

// Whether the candidate's stored row names another parent or source than `e` does.
Result<bool> lineage_differs(WorkspaceTransaction& tx, std::string_view run_id,
                             const RegistryEntry& e) {
  // Has to run before upsert_candidate, which overwrites the very columns compared here. A
  // candidate with no stored row yet yields false, so a first insert does not count as a lineage
  // change.
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStoredLineageSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, e.candidate_id));
  bool differs = false;
  // Comparing optionals makes a stored NULL equal to an absent parent. If the parents already
  // differ, the source column is not read.
  if (TAVRO_TRY(s->step()))
    differs = TAVRO_TRY(optional_text_column(*s, 0)) != e.parent_id ||
              TAVRO_TRY(s->column_text(1)) != e.source;
  TAVRO_TRY_VOID(s->reset());
  return differs;
}

// Writes one candidate and what derives from it, returning at the first step that fails. It
// neither commits nor undoes earlier steps; the caller owns the transaction.
Result<void> persist_entry(WorkspaceTransaction& tx, std::string_view run_id,
                           const RegistryEntry& e, ProjectionChanges& changes) {
  // One changed candidate is enough to set the flag, so once it is set the lookup is skipped for
  // the remaining candidates of the transaction.
  if (!changes.lineage_changed && TAVRO_TRY(lineage_differs(tx, run_id, e)))
    changes.lineage_changed = true;
  TAVRO_TRY_VOID(upsert_candidate(tx, run_id, e));

  const auto payload = CandidatePayloadRecord::from_input({.parent_id = e.parent_id,
                                                           .candidate_id = e.candidate_id,
                                                           .source = e.source,
                                                           .status = e.status,
                                                           .payload = e.payload,
                                                           .lever_bundle = e.lever_bundle});
  TAVRO_TRY_VOID(upsert_candidate_payload(tx, run_id, payload));
  TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", e.candidate_id, "candidate_payload",
                            payload.candidate_payload_id, "candidate_payload"));

  // Declared outside the branch because the decision below also needs the parent's rewards; it
  // stays empty for a candidate with no parent or with one not stored.
  std::optional<CandidateSnapshot> parent;
  if (e.parent_id) {
    // Read through the same transaction, so a parent persisted earlier in it is seen with its new
    // values. A parent given after its child is seen as it was stored before, or not at all, in
    // which case the delta gets null before values. Parents should therefore come first.
    parent = TAVRO_TRY(candidate_snapshot_tx(tx, run_id, *e.parent_id));
    const auto delta = CandidateDeltaRecord::from_input(
        {.candidate_id = e.candidate_id,
         .parent_candidate_id = *e.parent_id,
         .source = e.source,
         .status = e.status,
         .before_payload = parent ? parent->payload : Json(),
         .before_lever_bundle = parent ? parent->lever_bundle : Json(),
         .after_payload = e.payload,
         .after_lever_bundle = e.lever_bundle});
    TAVRO_TRY_VOID(upsert_candidate_delta(tx, run_id, delta));
    TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", *e.parent_id, "candidate", e.candidate_id,
                              "candidate_lineage"));
    TAVRO_TRY_VOID(write_link(tx, run_id, "candidate_delta", delta.candidate_delta_id,
                              "candidate", e.candidate_id, "candidate_delta"));
  }

  const auto decision = AcceptanceDecisionRecord::from_input(
      {.candidate_minibatch_reward = e.minibatch_reward,
       .parent_minibatch_reward = parent ? parent->minibatch_reward : std::nullopt,
       .candidate_train_reward = e.train_reward,
       .parent_train_reward = parent ? parent->train_reward : std::nullopt,
       .heldout_reward = e.heldout_reward,
       .parent_candidate_id = e.parent_id,
       .score = e.acceptance_score,
       .candidate_id = e.candidate_id,
       .status = e.status,
       .metadata = e.acceptance_metadata});
  TAVRO_TRY_VOID(upsert_acceptance_decision(tx, run_id, decision));
  TAVRO_TRY_VOID(write_link(tx, run_id, "acceptance_decision", decision.acceptance_decision_id,
                            "candidate", e.candidate_id, "acceptance_decision"));

  // Shared by the persist_frame calls for this candidate's frames and started afresh for the next
  // candidate.
  WrittenObjectives objectives;
  for (const FrameInput& frame : e.frames) {
    // The stored frame decides how much is written: nothing if it is the same, the metadata alone
    // if only that differs, and the full set of rows otherwise. Only the last case passes changes
    // on, so the first two add nothing to what refresh_projections is told.
    switch (TAVRO_TRY(stored_frame(tx, run_id, e, frame))) {
      case StoredFrame::Same:
        // Everything the frame yields, its link among them, was written with it (only this
        // projection writes frames), by content-derived ids.
        break;
      case StoredFrame::OtherMetadata:
        TAVRO_TRY_VOID(persist_frame_metadata(tx, run_id, frame));
        break;
      case StoredFrame::Other:
        TAVRO_TRY_VOID(persist_frame(tx, run_id, e, frame, changes, objectives));
        break;
    }
  }
  return {};
}

// The changes span all the entries, so the projections are refreshed once for the batch and not
// per candidate. Any failure returns before the commit is reached.
Result<void> persist_entries(WorkspaceStore& store, std::string_view run_id,
                             const std::vector<RegistryEntry>& entries) {
  ProjectionChanges changes;
  auto tx = TAVRO_TRY(WorkspaceTransaction::begin(store.connection()));
  for (const RegistryEntry& entry : entries)
    TAVRO_TRY_VOID(persist_entry(tx, run_id, entry, changes));
  TAVRO_TRY_VOID(refresh_projections(tx, run_id, changes));
  return tx.commit();
}

// The value's members but its frames, which are the records given beside it.
Result<RegistryEntry> entry_beside(const RegistryCandidate& c) {
  // The false argument makes read_entry skip the value's own frames and mark the entry as having
  // them beside it, which candidate_record_text depends on.
  RegistryEntry e = read_entry(c.value, TAVRO_TRY(candidate_id_of(c.value)), false);
  e.text_before_frames = c.text_before_frames;
  e.text_after_frames = c.text_after_frames;
  e.frames.reserve(c.frames.size());
  // Prepared texts are used only if there is one for each frame. With three frames and two texts
  // the lists cannot be matched by index, so all three texts are made anew; observed frames follow
  // the same rule and are otherwise passed as null.
  const bool texts_given = c.frame_texts.size() == c.frames.size();
  const bool observed_given = c.observed_frames.size() == c.frames.size();
  // These frames carry a record pointer and no JSON pointer, the reverse of those made in
  // read_entry. Both the records and the observed frames are referred to by address, so the
  // candidate must outlive the entry.
  for (std::size_t i = 0; i < c.frames.size(); ++i)
    e.frames.push_back({nullptr, &c.frames[i],
                        texts_given ? c.frame_texts[i] : record::canonical_text(c.frames[i]),
                        observed_given ? &c.observed_frames[i] : nullptr});
  return e;
}

}  // namespace

namespace registry_projection {

// NULL becomes an empty optional while a stored empty string remains a value; lineage_differs
// needs that distinction when it compares parents.
Result<std::optional<std::string>> optional_text_column(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<std::string>();
  return std::optional<std::string>(TAVRO_TRY(row.column_text(column)));
}

}  // namespace registry_projection

// Every value is read before the transaction begins, so a bad candidate_id in the last one fails
// the call with nothing written.
Result<void> persist_candidate_registry(WorkspaceStore& store, std::string_view run_id,
                                        std::span<const Json> candidates) {
  std::vector<RegistryEntry> entries;
  entries.reserve(candidates.size());
  for (const Json& value : candidates)
    entries.push_back(read_entry(value, TAVRO_TRY(candidate_id_of(value))));
  return persist_entries(store, run_id, entries);
}

// Same order as the overload above, for candidates whose frames are held as records beside the
// value.
Result<void> persist_candidate_registry(WorkspaceStore& store, std::string_view run_id,
                                        std::span<const RegistryCandidate> candidates) {
  std::vector<RegistryEntry> entries;
  entries.reserve(candidates.size());
  for (const RegistryCandidate& c : candidates) entries.push_back(TAVRO_TRY(entry_beside(c)));
  return persist_entries(store, run_id, entries);
}

// What must survive between calls to add. The run id is an owned string because begin receives
// only a view, which may end before the projection does.
struct CandidateRegistryProjection::State {
  std::string run_id;
  WorkspaceTransaction tx;
  ProjectionChanges changes;
};

CandidateRegistryProjection::CandidateRegistryProjection(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
// A moved-from projection is left with a null state_, so add and commit must not be called on it.
CandidateRegistryProjection::CandidateRegistryProjection(CandidateRegistryProjection&&) noexcept =
    default;
// Defined here, where State is a complete type, as destroying a unique_ptr to it requires. It does
// not call commit, so that step must be taken explicitly.
CandidateRegistryProjection::~CandidateRegistryProjection() = default;

// The transaction opened here stays open across the add calls until commit, so the store's
// connection has to remain valid for that long.
Result<CandidateRegistryProjection> CandidateRegistryProjection::begin(WorkspaceStore& store,
                                                                       std::string_view run_id) {
  auto tx = TAVRO_TRY(WorkspaceTransaction::begin(store.connection()));
  return CandidateRegistryProjection(
      std::make_unique<State>(State{std::string(run_id), std::move(tx), {}}));
}

// The id is checked before any row is touched. A failure in a later step does not undo the rows
// this call already wrote, so commit is meant for a projection whose adds all succeeded.
Result<void> CandidateRegistryProjection::add(const Json& value) {
  const RegistryEntry entry = read_entry(value, TAVRO_TRY(candidate_id_of(value)));
  return persist_entry(state_->tx, state_->run_id, entry, state_->changes);
}

Result<void> CandidateRegistryProjection::add(const RegistryCandidate& candidate) {
  const RegistryEntry entry = TAVRO_TRY(entry_beside(candidate));
  return persist_entry(state_->tx, state_->run_id, entry, state_->changes);
}

// The refresh runs inside the transaction and ahead of its commit, so the refreshed projections
// and the rows they rest on become visible together. Call it once, after the last add.
Result<void> CandidateRegistryProjection::commit() {
  TAVRO_TRY_VOID(refresh_projections(state_->tx, state_->run_id, state_->changes));
  return state_->tx.commit();
}

// Gives the stored state of a candidate as the transaction sees it, including its own uncommitted
// writes. An unknown candidate is an empty optional and not an error, and persist_entry relies on
// that for parents that are not stored.
Result<std::optional<CandidateSnapshot>> candidate_snapshot_tx(WorkspaceTransaction& tx,
                                                               std::string_view run_id,
                                                               std::string_view candidate_id) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kSnapshotSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, candidate_id));
  if (!TAVRO_TRY(s->step())) return std::optional<CandidateSnapshot>();
  CandidateSnapshot snapshot;
  snapshot.payload = parse_json_or_null(TAVRO_TRY(optional_text_column(*s, 0)));
  snapshot.lever_bundle = parse_json_or_null(TAVRO_TRY(optional_text_column(*s, 1)));
  snapshot.minibatch_reward = TAVRO_TRY(optional_real_column(*s, 2));
  snapshot.train_reward = TAVRO_TRY(optional_real_column(*s, 3));
  // The reset must follow the column reads, because the current row can no longer be read after
  // it; by now the snapshot holds its own parsed values.
  TAVRO_TRY_VOID(s->reset());
  return std::optional<CandidateSnapshot>(std::move(snapshot));
}

}  // namespace tavro_optimizer_platform::workspace
