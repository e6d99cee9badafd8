#include "tavro_gepa/state/cursor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::checkpoints::CheckpointRecord;
using platform::checkpoints::CheckpointRecordInput;

std::uint64_t array_size(const Json& value) { return value.is_array() ? value.size() : 0; }

constexpr std::string_view kCandidatesMember = "candidates";

// The canonical texts of `cursor.to_json()`'s members, by key in key order, each written from
// its field as it is: no value of the cursor is built to be written out (its free-form members
// and the pipeline state are most of a save's own text). A member given as text or kept as a
// list or an object by the caller gets an empty text here.
std::vector<std::pair<std::string, std::string>> member_texts(const GepaCursor& cursor,
                                                              const GepaCursorSave& save) {
  using platform::record::FieldInfo;
  const platform::record::RecordInfo& info = GepaCursor::record_info();
  auto given = [&](std::string_view key) {
    auto named = [&](const auto& m) { return m.first == key; };
    return std::any_of(save.member_texts.begin(), save.member_texts.end(), named) ||
           std::any_of(save.member_lists.begin(), save.member_lists.end(), named) ||
           std::any_of(save.member_objects.begin(), save.member_objects.end(), named);
  };
  auto own_text = [&](std::string_view key) -> const std::string* {
    for (const auto& [name, text] : save.own_texts)
      if (name == key) return text;
    return nullptr;
  };
  // The cursor keeps no unknown keys and its keys are distinct, so its field table lists its
  // members in the order of their keys.
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(info.fields.size());
  for (const std::uint8_t index : info.canonical_order) {
    const FieldInfo& f = info.fields[index];
    const void* member = f.member(const_cast<GepaCursor*>(&cursor));
    if (f.has(FieldInfo::kOmitIfEmpty) && f.ops->is_absent && f.ops->is_absent(member)) continue;
    const std::string_view key = f.key;
    if (key == "active_evaluation" && save.active_evaluation_text && !given(key)) {
      out.emplace_back(key, *save.active_evaluation_text);
      continue;
    }
    std::string text;
    if (const std::string* kept = own_text(key); kept != nullptr && !given(key))
      text = *kept;
    else if (!given(key) && f.custom_write)
      platform::write_canonical(f.call_write(f.custom_write, member), text);
    else if (!given(key))
      f.ops->write_canonical(member, text);
    out.emplace_back(key, std::move(text));
  }
  return out;
}

const GepaCursorListSource* given_list(const GepaCursorSave& save, std::string_view key) {
  for (const auto& [name, list] : save.member_lists)
    if (name == key) return list;
  return nullptr;
}

const GepaCursorObjectSource* given_object(const GepaCursorSave& save, std::string_view key) {
  for (const auto& [name, object] : save.member_objects)
    if (name == key) return object;
  return nullptr;
}

const std::string* given_text(const GepaCursorSave& save, std::string_view key) {
  for (const auto& [name, text] : save.member_texts)
    if (name == key) return &text;
  return nullptr;
}

// Appends the whole snapshot's canonical text; with `placed_member`, that member's value
// written as `placed` instead.
void write_snapshot_text(const std::vector<std::pair<std::string, std::string>>& members,
                         const GepaCursorSave& save, std::string& out,
                         std::string_view placed_member = {}, std::string_view placed = {}) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, own] : members) {
    if (!first) out.push_back(',');
    first = false;
    platform::write_string(key, out);
    out.push_back(':');
    if (!placed_member.empty() && key == placed_member) out += placed;
    else if (const std::string* text = given_text(save, key)) out += *text;
    else if (const GepaCursorListSource* list = given_list(save, key)) list->write_text(out);
    else if (const GepaCursorObjectSource* object = given_object(save, key)) object->write_text(out);
    else out += own;
  }
  out.push_back('}');
}

// The length of `write_snapshot_text`'s text but for the value of `placed_member`.
std::size_t snapshot_text_bytes(const std::vector<std::pair<std::string, std::string>>& members,
                                const GepaCursorSave& save, std::string_view placed_member) {
  std::size_t bytes = 1;
  std::string key_text;
  for (const auto& [key, own] : members) {
    key_text.clear();
    platform::write_string(key, key_text);
    bytes += key_text.size() + 2;  // the colon, and the comma or the closing brace
    if (key == placed_member) continue;
    if (const std::string* text = given_text(save, key)) bytes += text->size();
    else if (const GepaCursorListSource* list = given_list(save, key)) bytes += list->text_bytes();
    else if (const GepaCursorObjectSource* object = given_object(save, key))
      bytes += object->text_bytes();
    else bytes += own.size();
  }
  return bytes;
}

std::string snapshot_text(const std::vector<std::pair<std::string, std::string>>& members,
                          const GepaCursorSave& save) {
  std::string out;
  write_snapshot_text(members, save, out);
  return out;
}

// The changes since the last stored save and the whole snapshot's length; none when they
// cannot be told (a list or the memory without them, a member given only as whole text) or when
// `may_fit` says of their length that the store would refuse them, before the lists' changes,
// megabytes for a long run's candidates, are written.
template <typename MayFit>
std::optional<std::pair<std::string, std::uint64_t>> snapshot_changes(
    const std::vector<std::pair<std::string, std::string>>& members, const GepaCursorSave& save,
    const MayFit& may_fit) {
  const GepaCursorSavedTexts* saved = save.saved_texts;
  if (save.whole || saved == nullptr || !saved->valid || !save.member_texts.empty() ||
      save.member_lists.empty() || saved->members.size() != members.size())
    return std::nullopt;
  for (const auto& [key, list] : save.member_lists)
    if (!list->has_changes()) return std::nullopt;
  // The members and objects first, so that the changes, which a save of a long list's many
  // changed items makes long, are written once at their size, lists first.
  std::string changed_members;
  std::string changed_objects;
  std::uint64_t bytes = 1;
  std::uint64_t lists_bytes = 0;
  std::string key_text;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [key, own] = members[i];
    if (saved->members[i].first != key) return std::nullopt;
    key_text.clear();
    platform::write_string(key, key_text);
    bytes += key_text.size() + 2;  // the colon, and the comma or the closing brace
    if (const GepaCursorListSource* list = given_list(save, key)) {
      bytes += list->text_bytes();
      lists_bytes += key_text.size() + 2 + list->changes_bytes();
      continue;
    }
    if (const GepaCursorObjectSource* object = given_object(save, key)) {
      bytes += object->text_bytes();
      std::string& into = object->has_changes() ? changed_objects : changed_members;
      if (!into.empty()) into.push_back(',');
      into += key_text;
      into.push_back(':');
      if (object->has_changes()) object->write_changes(into);
      else object->write_text(into);
      continue;
    }
    bytes += own.size();
    if (saved->members[i].second == own) continue;
    if (!changed_members.empty()) changed_members.push_back(',');
    changed_members += key_text;
    changed_members.push_back(':');
    changed_members += own;
  }
  // The text below: its three braced parts, each list's key, colon and changes with a comma
  // between two lists (`lists_bytes` counts one after each), the members and the objects.
  const std::uint64_t changes_bytes =
      std::string_view("{\"lists\":{},\"members\":{}}").size() + lists_bytes -
      (lists_bytes > 0 ? 1 : 0) + changed_members.size() +
      (changed_objects.empty() ? 0
                               : std::string_view("},\"objects\":{").size() + changed_objects.size());
  if (!may_fit(changes_bytes)) return std::nullopt;
  // With room for what the store appends to link the changes to the save before them
  // ("previous_sequence"), which would otherwise copy the text once more at twice its size.
  constexpr std::size_t kStoreLinkBytes = 64;
  std::string changes;
  changes.reserve(12 + lists_bytes + 13 + changed_members.size() + 13 + changed_objects.size() +
                  2 + kStoreLinkBytes);
  changes += "{\"lists\":{";
  bool first_list = true;
  for (const auto& [key, own] : members) {
    const GepaCursorListSource* list = given_list(save, key);
    if (list == nullptr) continue;
    if (!first_list) changes.push_back(',');
    first_list = false;
    platform::write_string(key, changes);
    changes.push_back(':');
    list->write_changes(changes);
  }
  changes += "},\"members\":{";
  changes += changed_members;
  if (!changed_objects.empty()) {
    changes += "},\"objects\":{";
    changes += changed_objects;
  }
  changes += "}}";
  return std::pair{std::move(changes), bytes};
}

}  // namespace

std::string default_gepa_cursor_schema_version() { return std::string(kGepaCursorSchemaVersion); }

std::string_view as_str(GepaCursorPhase phase) { return record::enum_name(phase); }

bool is_terminal(GepaCursorPhase phase) {
  return phase == GepaCursorPhase::Completed || phase == GepaCursorPhase::Failed ||
         phase == GepaCursorPhase::Cancelled;
}

GepaCursor GepaCursor::create(std::string run_id) {
  GepaCursor cursor;
  cursor.run_id = std::move(run_id);
  for (Json* list : {&cursor.proposal_queue, &cursor.candidates, &cursor.usage_ledger,
                     &cursor.stopper_states, &cursor.train_rows, &cursor.minibatch_rows,
                     &cursor.reflection_rows, &cursor.heldout_rows, &cursor.state_history})
    *list = Json::array();
  return cursor;
}

Json GepaCursor::to_json() const { return record::to_json(*this); }

Result<GepaCursor> GepaCursor::from_json(const Json& value) {
  return record::from_json<GepaCursor>(value);
}

Result<GepaCursor> GepaCursor::from_json_text(std::string_view text) {
  return record::from_json_text<GepaCursor>(text);
}

std::optional<std::string> GepaCursor::non_finite_field() const {
  if (!std::isfinite(cost_usd)) return "cost_usd";
  const auto& resilience = pipeline_state.rollout_resilience;
  if (!std::isfinite(resilience.last_failure_rate))
    return "pipeline_state.rollout_resilience.last_failure_rate";
  if (const auto& breaker = resilience.last_circuit_breaker) {
    if (!std::isfinite(breaker->rolling_rate))
      return "pipeline_state.rollout_resilience.last_circuit_breaker.rolling_rate";
    if (!std::isfinite(breaker->tolerance))
      return "pipeline_state.rollout_resilience.last_circuit_breaker.tolerance";
  }
  return std::nullopt;
}

Result<CheckpointRecord> save_gepa_cursor(platform::workspace::WorkspaceStore& store,
                                          GepaCursor& cursor, const GepaCursorSave& save,
                                          const platform::Env& env) {
  if (cursor.checkpoint_sequence == std::numeric_limits<std::uint64_t>::max())
    return platform::fail(platform::OptimizerError::Invariant{fmt::format(
        "gepa cursor of run {} has no checkpoint sequence number left",
        platform::quoted_value(save.run_id))});
  // The save changes only these fields; they are put back when it is refused or fails, so the
  // caller's cursor stays as it was without a copy of the whole cursor per save.
  struct Saved {
    std::uint64_t checkpoint_sequence;
    std::string schema_version;
    std::string run_id;
    GepaCursorPhase phase;
    Json metadata;
  } saved{cursor.checkpoint_sequence, std::move(cursor.schema_version), std::move(cursor.run_id),
          cursor.phase, std::move(cursor.metadata)};
  auto restore = [&] {
    cursor.checkpoint_sequence = saved.checkpoint_sequence;
    cursor.schema_version = std::move(saved.schema_version);
    cursor.run_id = std::move(saved.run_id);
    cursor.phase = saved.phase;
    cursor.metadata = std::move(saved.metadata);
  };
  GepaCursor& next = cursor;
  next.checkpoint_sequence += 1;
  next.schema_version = default_gepa_cursor_schema_version();
  next.run_id = save.run_id;
  next.phase = save.phase;
  next.metadata = Json(save.metadata);
  if (auto field = next.non_finite_field()) {
    restore();
    return platform::fail(platform::OptimizerError::Invariant{fmt::format(
        "gepa cursor of run {} has a {} that is not a finite number; refusing to save it",
        platform::quoted_value(save.run_id), *field)});
  }

  CheckpointRecordInput input;
  input.sequence_number = next.checkpoint_sequence;
  input.checkpoint_kind = std::string(kGepaCursorCheckpointKind);
  input.status = save.status;
  input.run_state = std::string(as_str(next.phase));
  input.reason = save.reason;
  input.generation = next.generation;
  input.candidate_id = next.best_candidate_id;
  input.evaluation_stage = std::string(as_str(next.phase));
  input.best_candidate_id = next.best_candidate_id;
  input.candidate_count = save.candidate_count.value_or(array_size(next.candidates));
  input.frontier_count = save.frontier_count;
  input.rollout_count = next.rollout_count;
  input.cost_usd = next.cost_usd;
  input.usage = next.usage;
  // The record holds of the snapshot only what compaction reads; the snapshot goes as text.
  input.snapshot = Json{{"schema_version", next.schema_version}};
  input.metadata = save.metadata;
  CheckpointRecord stored = CheckpointRecord::from_input(std::move(input), env);
  std::vector<std::pair<std::string, std::string>> members = member_texts(next, save);
  auto remember = [&] {
    if (save.saved_texts == nullptr) return;
    save.saved_texts->members = std::move(members);
    save.saved_texts->sequence = next.checkpoint_sequence;
    save.saved_texts->valid = !save.member_lists.empty() && save.member_texts.empty();
  };
  auto may_fit = [&](std::uint64_t changes_bytes) {
    return store.checkpoint_changes_may_fit(save.run_id, stored.checkpoint_kind,
                                            save.saved_texts->sequence, stored.sequence_number,
                                            changes_bytes);
  };
  if (auto changes = snapshot_changes(members, save, may_fit)) {
    auto recorded = store.record_checkpoint_changes(
        save.run_id, stored, save.saved_texts->sequence, changes->second,
        std::move(changes->first));
    if (!recorded) {
      restore();
      return platform::fail(std::move(recorded.error()));
    }
    if (*recorded) {
      remember();
      return stored;
    }
  }
  // Stored whole: the candidates kept as item texts go to the store one at a time, so that
  // neither the whole text nor its stored form holding every candidate is made, and the rest
  // is written once, into the row's text.
  const GepaCursorListSource* candidates = given_list(save, kCandidatesMember);
  auto recorded =
      candidates != nullptr
          ? store.record_checkpoint_compacting_previous(
                save.run_id, stored,
                {.write =
                     [&](std::string& out, std::string_view list) {
                       write_snapshot_text(members, save, out, kCandidatesMember, list);
                     },
                 .bytes = snapshot_text_bytes(members, save, kCandidatesMember)},
                candidates->item_count(),
                [&](std::size_t index, std::string& out) -> Result<void> {
                  candidates->write_item(index, out);
                  return {};
                })
          : store.record_checkpoint_compacting_previous(save.run_id, stored,
                                                        snapshot_text(members, save));
  if (!recorded) {
    restore();
    return platform::fail(std::move(recorded.error()));
  }
  remember();
  return stored;
}

namespace {

// The cursor read from the value of the whole stored record: the errors of a row that does not
// read name what the whole record's reading names.
Result<std::optional<GepaCursor>> load_gepa_cursor_whole(platform::workspace::WorkspaceStore& store,
                                                         std::string_view run_id) {
  auto latest = TAVRO_TRY(store.latest_checkpoint(run_id, kGepaCursorCheckpointKind));
  if (!latest) return std::optional<GepaCursor>();
  // Only earlier checkpoints are ever compacted; reading a summary as a cursor would quietly
  // restart the run from nothing.
  if (latest->is_compacted())
    return platform::fail(platform::OptimizerError::Invariant{fmt::format(
        "newest gepa_cursor checkpoint {} of run {} is compacted and holds no cursor",
        latest->checkpoint_id, platform::quoted_value(run_id))});
  auto cursor = TAVRO_TRY(GepaCursor::from_json(latest->snapshot));
  return std::optional<GepaCursor>(std::move(cursor));
}

}  // namespace

Result<std::optional<GepaCursor>> load_gepa_cursor(platform::workspace::WorkspaceStore& store,
                                                   std::string_view run_id) {
  // The cursor is read from its text: no value of the whole snapshot is built, copied and freed.
  auto latest = TAVRO_TRY(store.latest_checkpoint_with_snapshot_text(run_id, kGepaCursorCheckpointKind));
  if (!latest) return std::optional<GepaCursor>();
  if (!latest->record.is_compacted()) {
    if (auto cursor = GepaCursor::from_json_text(latest->snapshot_text()))
      return std::optional<GepaCursor>(std::move(*cursor));
  }
  return load_gepa_cursor_whole(store, run_id);
}

Result<GepaCursor> restore_gepa_cursor(platform::workspace::WorkspaceStore& store,
                                       std::string_view run_id) {
  auto loaded = TAVRO_TRY(load_gepa_cursor(store, run_id));
  if (!loaded) return GepaCursor::create(std::string(run_id));
  return std::move(*loaded);
}

}  // namespace tavro_gepa
