/*
 * Builds the evidence rows of each candidate once and keeps them between rounds, so a new round
 * remakes only what changed. A round's input goes through `round`, which takes each candidate's
 * kept rows, resets their parent flag or makes them from its frames. `put_together` then merges
 * the candidates' rows into one list in sort-key order. Finished evidence is shared as const
 * pointers, so pointer equality stands for "same rows" throughout. The keep's state is under one
 * mutex that `round` takes itself, so callers must release it first. Tallies, member texts and
 * derived values are made on first use under locks of their own.
 */
#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"
#include "tavro_gepa/proposer_workspace/reflective.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix.hpp"
#include "tavro_optimizer_platform/base/json_memory.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using namespace workspace_json;

namespace {

// Everything of the round but the candidate that a row reads (see the header's staleness rule).
std::string round_key(const CodexProposerInput& input) {
  // The run directory is two levels above the workspace, so workspaces that share that grandparent
  // share a key and their rows carry over. With no such ancestor it stays empty.
  std::string run_dir;
  if (const auto parent = parent_of(input.workspace_dir))
    if (const auto grandparent = parent_of(*parent)) run_dir = grandparent->string();
  const Json* reflection = member(input.task_pool_rows, "reflection");
  const auto& config = input.config;
  // A missing reflection pool is written as null, so it gives the same key as a pool that is null.
  // Any other difference here makes `round` drop every kept row.
  return platform::write_canonical(Json::array(
      {run_dir, config.taskset.heldout_split, reflection ? *reflection : Json(nullptr),
       config.policy.model, Json(config.candidate.target_modules)}));
}

// An example row's text lands one level deep in the examples file.
std::string example_text_of(const Json& row) { return platform::write_pretty_at(row, 1); }

// The row of a visible frame, its trace read once for the rows made from it.
std::shared_ptr<const KeptEvidenceRow> make_frame_row(const CodexProposerInput& input,
                                                      const CandidateRecord& record,
                                                      const SensorFrame& frame,
                                                      const platform::Sha256Digest& frame_digest) {
  const Json trace = frame_rollout_trace(input.workspace_dir, frame);
  auto row = std::make_shared<KeptEvidenceRow>();
  row->rollout_row_text = platform::write_canonical(proposer_rollout_row(record, frame, trace));
  row->example_row = proposer_example_row(input, record, frame, trace);
  row->example_text = example_text_of(row->example_row);
  row->example_text_passes = passes_leak_guard(row->example_text);
  row->sort_key = proposer_example_sort_key(row->example_row);
  // Only the frame's id is stored here. Its text is made later by `reflective_texts`, which finds
  // it again by this pointer, so copies of the row must share the pointer and not build another.
  row->reflective = std::make_shared<const KeptReflectiveFrame>(
      KeptReflectiveFrame{reflective_frame_id(record, frame)});
  // The id and the digest are what `make_evidence` matches on to reuse this row under a later
  // stamp.
  row->frame_id = frame.sensor_frame_id;
  row->frame_digest = frame_digest;
  return row;
}

// Such a row has no frame, so `frame_id` stays empty, which keeps `make_evidence` from ever
// reusing it, and `reflective` stays null. `value` is moved last because the texts and the sort
// key are read from it first.
std::shared_ptr<const KeptEvidenceRow> make_score_only_row(Json value) {
  auto row = std::make_shared<KeptEvidenceRow>();
  row->example_text = example_text_of(value);
  row->example_text_passes = passes_leak_guard(row->example_text);
  row->sort_key = proposer_example_sort_key(value);
  row->rollout_row_text = platform::write_canonical(value);
  row->example_row = std::move(value);
  return row;
}

// `kept` with its "is_parent" set to `is_parent` (and its texts written again); its
// reflective frame, which does not say, is shared.
std::shared_ptr<const KeptEvidenceRow> with_parent_flag(const KeptEvidenceRow& kept,
                                                        bool is_parent) {
  // The kept row may be in use by an earlier round's rows, so a new one is filled and the old one
  // is left as it was.
  auto row = std::make_shared<KeptEvidenceRow>();
  Json rollout_row = platform::parse_json(kept.rollout_row_text).value_or(Json::object());
  row->example_row = kept.example_row;
  // Only a member already there is set; a row without "is_parent" does not gain one.
  for (Json* value : {&rollout_row, &row->example_row})
    if (const auto at = value->find("is_parent"); at != value->end()) *at = is_parent;
  row->rollout_row_text = platform::write_canonical(rollout_row);
  row->example_text = example_text_of(row->example_row);
  // The verdict belongs to the exact text, so it is taken again after the rewrite.
  row->example_text_passes = passes_leak_guard(row->example_text);
  row->sort_key = kept.sort_key;
  row->reflective = kept.reflective;
  row->frame_id = kept.frame_id;
  row->frame_digest = kept.frame_digest;
  return row;
}

// Each row counts in full, even when another candidate evidence shares it, so the sum can exceed
// the memory really held. The 4 bytes added per row are its entry in `example_order`.
std::size_t rows_bytes(const std::vector<std::shared_ptr<const KeptEvidenceRow>>& rows) {
  std::size_t bytes = sizeof(KeptCandidateEvidence) + rows.size() * sizeof(std::uint32_t);
  for (const auto& row : rows) bytes += row->bytes();
  return bytes;
}

// `evidence`'s rows' example order and whether their keys name one candidate id.
void put_example_order(KeptCandidateEvidence& evidence) {
  const auto& rows = evidence.rows;
  evidence.example_order.resize(rows.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) evidence.example_order[i] = i;
  // Stable, so rows with equal keys stay in frame order. Keys c, a, a at places 0, 1, 2 give the
  // order 1, 2, 0.
  std::stable_sort(evidence.example_order.begin(), evidence.example_order.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     return rows[a]->sort_key < rows[b]->sort_key;
                   });
  // False for a candidate without rows; `by_candidate_id` skips those before it looks at this
  // flag.
  evidence.one_candidate_id =
      !rows.empty() && std::ranges::all_of(rows, [&](const auto& row) {
        return std::get<0>(row->sort_key) == std::get<0>(rows.front()->sort_key);
      });
}

// One possible manifest in the record's metadata, a frame's metadata or its side info is enough
// for false, so true means that none of them may hold one.
bool manifest_free(const CandidateRecord& record) {
  if (may_hold_vorlanix_manifest(record.acceptance_metadata)) return false;
  for (const SensorFrame& frame : record.sensor_frames)
    if (may_hold_vorlanix_manifest(frame.metadata) ||
        (frame.actionable_side_info && may_hold_vorlanix_manifest(*frame.actionable_side_info)))
      return false;
  return true;
}

// The rows of `record`, sharing those of `previous` (its kept rows of an earlier stamp, or
// none) whose frame is the same while the record's status and parent id are those they were
// made with; `frame_rows_made` counts the frames read.
std::shared_ptr<const KeptCandidateEvidence> make_evidence(const CodexProposerInput& input,
                                                           const CandidateRecord& record,
                                                           std::uint64_t stamp, bool is_parent,
                                                           const KeptCandidateEvidence* previous,
                                                           std::size_t& frame_rows_made) {
  auto evidence = std::make_shared<KeptCandidateEvidence>();
  evidence->stamp = stamp;
  evidence->is_parent = is_parent;
  evidence->status = record.status;
  evidence->parent_id = record.parent_id;
  // A frame's kept row by its frame id; frames are added to a candidate at its end, so the
  // first rows are nearly always the same ones in the same order.
  std::map<std::string_view, const std::shared_ptr<const KeptEvidenceRow>*> kept;
  // A changed status or parent id leaves the map empty, so every visible frame is read again. The
  // map's keys and pointers refer into `previous`, which must outlive this call. If a frame id
  // occurs twice, the first row is the one found.
  if (previous && previous->status == record.status && previous->parent_id == record.parent_id)
    for (const auto& row : previous->rows)
      if (!row->frame_id.empty()) kept.emplace(row->frame_id, &row);
  for (const SensorFrame& frame : record.sensor_frames) {
    if (!proposer_visible_frame(input, frame)) continue;
    const platform::Sha256Digest digest = frame_text_digest(frame);
    const auto found = kept.find(frame.sensor_frame_id);
    // The id alone is not enough: a frame whose content changed under the same id has another
    // digest and gets a new row.
    if (found != kept.end() && (*found->second)->frame_digest == digest) {
      const std::shared_ptr<const KeptEvidenceRow>& row = *found->second;
      // `previous` cannot be null here, since the map has entries only when it was given. The row
      // itself is shared when the parent flag did not change.
      evidence->rows.push_back(previous->is_parent == is_parent
                                   ? row
                                   : with_parent_flag(*row, is_parent));
      continue;
    }
    evidence->rows.push_back(make_frame_row(input, record, frame, digest));
    ++frame_rows_made;
  }
  // Score-only rows stand in only when no frame was visible; a candidate never has both kinds.
  if (evidence->rows.empty())
    for (Json& row : proposer_score_only_rows(input, record))
      evidence->rows.push_back(make_score_only_row(std::move(row)));
  evidence->manifest_free = manifest_free(record);
  put_example_order(*evidence);
  evidence->bytes = rows_bytes(evidence->rows);
  return evidence;
}

// The rows of a candidate kept with the same stamp that became or stopped being the parent:
// only its rows' "is_parent" depend on that, so they are its kept rows with that member set,
// its frames not read again and its reflective frames and their texts shared.
std::shared_ptr<const KeptCandidateEvidence> with_parent_flag(const KeptCandidateEvidence& kept,
                                                              bool is_parent) {
  auto evidence = std::make_shared<KeptCandidateEvidence>();
  evidence->stamp = kept.stamp;
  evidence->is_parent = is_parent;
  evidence->status = kept.status;
  evidence->parent_id = kept.parent_id;
  evidence->rows.reserve(kept.rows.size());
  // This calls the overload for a single row, which writes both texts again. The byte count below
  // is therefore taken from the new rows and not copied.
  for (const auto& row : kept.rows) evidence->rows.push_back(with_parent_flag(*row, is_parent));
  // The sort keys are the kept rows'.
  evidence->example_order = kept.example_order;
  evidence->one_candidate_id = kept.one_candidate_id;
  evidence->manifest_free = kept.manifest_free;
  evidence->bytes = rows_bytes(evidence->rows);
  return evidence;
}

// The candidates with rows ordered by the candidate id their rows' keys name, when each one's
// keys name one id and no two name the same: the stable sort of every row by its key is then
// those candidates' rows, each in its example order. None otherwise.
std::optional<std::vector<std::uint32_t>> by_candidate_id(
    const std::vector<std::shared_ptr<const KeptCandidateEvidence>>& evidence) {
  std::vector<std::uint32_t> out;
  out.reserve(evidence.size());
  for (std::uint32_t i = 0; i < evidence.size(); ++i) {
    if (evidence[i]->rows.empty()) continue;
    if (!evidence[i]->one_candidate_id) return std::nullopt;
    out.push_back(i);
  }
  auto id = [&](std::uint32_t at) -> const std::string& {
    return std::get<0>(evidence[at]->rows.front()->sort_key);
  };
  // The sort need not be stable, as equal ids end up side by side and are rejected just below.
  // Candidates whose rows name "b", "a", "c" give 1, 0, 2.
  std::ranges::sort(out, [&](std::uint32_t a, std::uint32_t b) { return id(a) < id(b); });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (id(out[i - 1]) == id(out[i])) return std::nullopt;
  return out;
}

// `example_texts` holds views into the candidates' rows, so `rows` must also take `evidence` to
// keep them alive. Moving the vector is harmless, as it moves the pointers and not the rows they
// point to.
void put_together(std::vector<std::shared_ptr<const KeptCandidateEvidence>> evidence,
                  RoundRows& rows) {
  std::size_t count = 0;
  for (const auto& candidate : evidence) count += candidate->rows.size();
  rows.rollout_row_count = count;
  rows.example_rows.reserve(count);
  rows.example_texts.reserve(count);
  // The usual case needs no sort over all rows: each candidate is already in order, and the
  // candidates' key ranges cannot interleave when their ids differ.
  if (auto ordered = by_candidate_id(evidence)) {
    for (const std::uint32_t c : *ordered) {
      const KeptCandidateEvidence& candidate = *evidence[c];
      for (const std::uint32_t at : candidate.example_order) {
        const KeptEvidenceRow& row = *candidate.rows[at];
        rows.example_rows.push_back(row.example_row);
        rows.example_texts.push_back(row.example_text);
      }
    }
    rows.candidate_order = std::move(ordered);
    rows.evidence = std::move(evidence);
    return;
  }
  struct Keyed {
    const ProposerExampleSortKey* key;
    const Json* row;
    std::string_view text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(count);
  for (const auto& candidate : evidence)
    for (const auto& row : candidate->rows)
      keyed.push_back({&row->sort_key, &row->example_row, row->example_text});
  // Sorting small records of pointers avoids moving whole rows. Ties keep registry order, then row
  // order within the candidate. `candidate_order` is left unset on this path.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return *a.key < *b.key; });
  for (const Keyed& entry : keyed) {
    rows.example_rows.push_back(*entry.row);
    rows.example_texts.push_back(entry.text);
  }
  rows.evidence = std::move(evidence);
}

}  // namespace

namespace {

const Json* reflection_pool(const CodexProposerInput& input) {
  return member(input.task_pool_rows, "reflection");
}

}  // namespace

// Copies everything it needs, so that `name` can compare a later input after this one is gone.
ProposerEvidenceKeep::RoundNames ProposerEvidenceKeep::RoundNames::of(
    const CodexProposerInput& input) {
  RoundNames names;
  names.workspace_dir = input.workspace_dir.native();
  names.heldout_split = input.config.taskset.heldout_split;
  const Json* reflection = reflection_pool(input);
  names.reflection = reflection ? *reflection : Json();
  names.policy_model = input.config.policy.model;
  names.target_modules = input.config.candidate.target_modules;
  names.parent_id = input.parent_candidate_id;
  names.candidate_ids.reserve(input.candidates.size());
  for (const CandidateRecord& record : input.candidates)
    names.candidate_ids.push_back(record.candidate_id);
  names.stamps.assign(input.candidate_stamps.begin(), input.candidate_stamps.end());
  return names;
}

// The cheap members first: a new round differs in its stamps or its parent.
bool ProposerEvidenceKeep::RoundNames::name(const CodexProposerInput& input) const {
  // The count of candidates is compared here so that the loop below can index both lists by the
  // same `i`.
  if (!std::ranges::equal(stamps, input.candidate_stamps) ||
      parent_id != input.parent_candidate_id || candidate_ids.size() != input.candidates.size() ||
      workspace_dir != input.workspace_dir.native() ||
      heldout_split != input.config.taskset.heldout_split ||
      policy_model != input.config.policy.model ||
      target_modules != input.config.candidate.target_modules)
    return false;
  const Json* reflection = reflection_pool(input);
  // A pool that is absent matches only a stored null, which is what `of` writes for one.
  if (reflection ? *reflection != this->reflection : !this->reflection.is_null()) return false;
  for (std::size_t i = 0; i < candidate_ids.size(); ++i)
    if (candidate_ids[i] != input.candidates[i].candidate_id) return false;
  return true;
}

std::shared_ptr<const RoundRows> ProposerEvidenceKeep::round_rows(
    const CodexProposerInput& input) {
  {
    std::lock_guard lock(mutex_);
    // `rows_` does not own the rows, so this succeeds only while some caller still holds them.
    if (auto held = rows_.lock(); held && rows_names_.name(input)) return held;
  }
  // Called without the lock because `round` takes the same mutex. Another thread may finish first
  // in between, so the held rows are looked up again afterwards.
  std::vector<std::shared_ptr<const KeptCandidateEvidence>> evidence = round(input);
  std::lock_guard lock(mutex_);
  rows_names_ = RoundNames::of(input);
  // Names can differ while the evidence does not, for instance when only the workspace changed
  // within the same run. The pointers are compared, and `rows_made_from_` owns its evidence, so a
  // freed address cannot pass for an equal one.
  if (auto held = rows_.lock(); held && evidence == rows_made_from_) return held;
  auto made = std::make_shared<RoundRows>();
  // Passes a copy of the list, as the original still has to go into `rows_made_from_`.
  put_together(evidence, *made);
  std::shared_ptr<const RoundRows> rows = std::move(made);
  rows_made_from_ = std::move(evidence);
  rows_ = rows;
  ++rows_made_;
  return rows;
}

// Uses the held rows' evidence when the input matches, and otherwise brings the candidates up to
// date without putting the merged rows together.
std::vector<std::shared_ptr<const KeptCandidateEvidence>> ProposerEvidenceKeep::round_evidence(
    const CodexProposerInput& input) {
  {
    std::lock_guard lock(mutex_);
    if (auto held = rows_.lock(); held && rows_names_.name(input)) return held->evidence;
  }
  return round(input);
}

// Taken over the frame's canonical text, so equal frames give equal digests whatever objects hold
// them.
platform::Sha256Digest frame_text_digest(const SensorFrame& frame) {
  std::string text;
  platform::record::write_canonical_text(frame, text);
  return platform::sha256_digest(text);
}

// Counts string capacity rather than length, since that is what is allocated. A shared reflective
// frame is counted in each row that points to it.
std::size_t KeptEvidenceRow::bytes() const {
  return sizeof(KeptEvidenceRow) + rollout_row_text.capacity() +
         platform::json_memory_bytes(example_row) + example_text.capacity() + frame_id.capacity() +
         (reflective ? sizeof(KeptReflectiveFrame) + reflective->id.capacity() : 0);
}

// The first `make` for each value of `forbid` decides the result and later ones are not called. It
// runs under the lock, so it must not ask this candidate for a tally or member texts. If it
// throws, the slot stays empty and the next call tries again.
std::shared_ptr<const FailureTally> KeptCandidateEvidence::failure_tally(
    bool forbid, const std::function<FailureTally()>& make) const {
  std::lock_guard lock(tally_mutex_);
  auto& tally = tallies_[forbid ? 1 : 0];
  if (!tally) tally = std::make_shared<const FailureTally>(make());
  return tally;
}

std::shared_ptr<const FirstMemberTexts> KeptCandidateEvidence::first_member_texts(
    std::span<const std::string_view> group) const {
  std::string key;
  // The terminator after each name keeps groups apart: "ab", "c" and "a", "bc" would otherwise
  // both give "abc".
  for (std::string_view name : group) key.append(name).push_back('\0');
  std::lock_guard lock(tally_mutex_);
  auto& kept = member_texts_[key];
  if (kept) return kept;
  auto made = std::make_shared<FirstMemberTexts>();
  std::unordered_set<std::string_view> seen;
  for (const std::uint32_t at : example_order) {
    const Json& row = rows[at]->example_row;
    if (!row.is_object()) continue;
    for (std::size_t m = 0; m < group.size(); ++m) {
      const auto found = row.find(group[m]);
      if (found == row.end() || !found->is_string()) continue;
      const std::string& text = found->get_ref<const std::string&>();
      // A text is recorded once, at the first row in example order that has it and, within that
      // row, at the earliest name of the group. The name's place is stored in 8 bits, so a group
      // may hold at most 256 names.
      if (seen.insert(text).second)
        made->texts.push_back({text, at, static_cast<std::uint8_t>(m)});
    }
  }
  kept = std::move(made);
  return kept;
}

// The file is passed on in pieces and never held whole; the result is the number of bytes given to
// `consume`.
std::size_t RoundRows::write_example_rows(
    const std::function<void(std::string_view)>& consume) const {
  std::size_t size = 0;
  const std::function<void(std::string_view)> counted = [&](std::string_view piece) {
    size += piece.size();
    consume(piece);
  };
  platform::PrettyArrayChunks file(counted);
  for (const std::string_view text : example_texts) file.element_text(text);
  file.finish();
  return size;
}

// Checks the verdicts kept with the rows first, so one failing row settles it without looking at
// the layout.
bool RoundRows::example_rows_pass() const {
  if (!std::ranges::all_of(evidence, [](const auto& e) {
        return std::ranges::all_of(e->rows,
                                   [](const auto& row) { return row->example_text_passes; });
      }))
    return false;
  // The text between the rows' texts, as the file lays it out around them.
  Json slots = Json::array();
  // Resizing fills the array with nulls, one per row, so its pretty text has the file's brackets,
  // commas and indents with a slot for each row.
  slots.get_ref<Json::array_t&>().resize(example_texts.size());
  return placed_parts_pass_leak_guard(platform::write_pretty(slots), example_texts);
}

// Parsed on the first call only. The rows follow registry order and not the sorted order of
// `example_rows`. A text that does not parse becomes an empty object, so the count still holds.
const Json& RoundRows::rollout_rows() const {
  std::call_once(rollout_rows_once_, [this] {
    rollout_rows_.get_ref<Json::array_t&>().reserve(rollout_row_count);
    for (const auto& candidate : evidence)
      for (const auto& row : candidate->rows)
        rollout_rows_.push_back(
            platform::parse_json(row->rollout_row_text).value_or(Json::object()));
  });
  return rollout_rows_;
}

// `key` must tell apart everything `make` depends on, because a later `make` under the same key is
// ignored. It runs under the lock and so must not call `derived` on the same rows.
std::shared_ptr<const Json> RoundRows::derived(const std::string& key,
                                               const std::function<Json()>& make) const {
  std::lock_guard lock(derived_mutex_);
  auto& value = derived_[key];
  if (!value) value = std::make_shared<const Json>(make());
  return value;
}

std::size_t ProposerEvidenceKeep::rows_made() const {
  std::lock_guard lock(mutex_);
  return rows_made_;
}

std::vector<std::shared_ptr<const KeptCandidateEvidence>> ProposerEvidenceKeep::round(
    const CodexProposerInput& input) {
  std::lock_guard lock(mutex_);
  std::string key = round_key(input);
  if (key != round_key_) {
    by_candidate_.clear();
    kept_bytes_ = 0;
    round_key_ = std::move(key);
  }
  std::vector<std::shared_ptr<const KeptCandidateEvidence>> out;
  out.reserve(input.candidates.size());
  // The candidates kept are the first ones in registry order whose rows fit the bound; the
  // keep is counted again as it is walked, a candidate no longer in the registry let go.
  std::map<std::string, std::shared_ptr<const KeptCandidateEvidence>, std::less<>> kept_now;
  std::size_t bytes = 0;
  bool full = false;
  for (std::size_t i = 0; i < input.candidates.size(); ++i) {
    const CandidateRecord& record = input.candidates[i];
    // Needs one stamp per candidate; `kept_round_evidence` and `kept_round_rows` check the sizes
    // before they get here.
    const std::uint64_t stamp = input.candidate_stamps[i];
    const bool is_parent = record.candidate_id == input.parent_candidate_id;
    std::shared_ptr<const KeptCandidateEvidence> evidence;
    // The move leaves a null entry behind, which reads as nothing kept if the same id comes up
    // again.
    if (const auto at = by_candidate_.find(record.candidate_id); at != by_candidate_.end())
      evidence = std::move(at->second);
    // With the stamp unchanged, only the parent flag needs setting. When the stamp changed too,
    // the next branch handles both, as `make_evidence` sets the flag on the rows it reuses.
    if (evidence && evidence->stamp == stamp && evidence->is_parent != is_parent) {
      evidence = with_parent_flag(*evidence, is_parent);
      ++made_;
    } else if (!evidence || evidence->stamp != stamp) {
      // The old evidence is passed as a raw pointer and stays alive through the call, since
      // `evidence` is assigned only once the new one is complete.
      evidence = make_evidence(input, record, stamp, is_parent, evidence.get(), frame_rows_made_);
      ++made_;
    }
    // The first candidate that does not fit ends the keeping. With a bound of 100 and sizes 60, 50
    // and 30, only the first is kept, although the third would fit. The others are still returned,
    // and are made again next round.
    if (!full && bytes + evidence->bytes <= max_bytes_) {
      bytes += evidence->bytes;
      kept_now.emplace(record.candidate_id, evidence);
    } else {
      full = true;
    }
    out.push_back(std::move(evidence));
  }
  by_candidate_ = std::move(kept_now);
  kept_bytes_ = bytes;
  return out;
}

std::size_t ProposerEvidenceKeep::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

// Texts are matched by frame pointer, which survives a change of parent flag. Only the frames of
// this call are remembered afterwards, so a text not asked for is let go. `make` gets the frame's
// place in `frames` and runs under the keep's mutex, so it must not call the keep.
std::vector<std::shared_ptr<const GuardedText>> ProposerEvidenceKeep::reflective_texts(
    const std::vector<std::shared_ptr<const KeptReflectiveFrame>>& frames,
    const std::function<GuardedText(std::size_t)>& make) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::shared_ptr<const KeptReflectiveFrame>,
                        std::shared_ptr<const GuardedText>>> now;
  now.reserve(frames.size());
  std::vector<std::shared_ptr<const GuardedText>> out;
  out.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto at = std::ranges::find(reflective_texts_, frames[i],
                                      [](const auto& entry) { return entry.first; });
    std::shared_ptr<const GuardedText> text =
        at != reflective_texts_.end() ? at->second
                                      : std::make_shared<const GuardedText>(make(i));
    now.emplace_back(frames[i], text);
    out.push_back(std::move(text));
  }
  reflective_texts_ = std::move(now);
  return out;
}

// Counts candidates whose rows were made or had their parent flag changed, so it can rise while
// `frame_rows_made` stays the same.
std::size_t ProposerEvidenceKeep::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::size_t ProposerEvidenceKeep::frame_rows_made() const {
  std::lock_guard lock(mutex_);
  return frame_rows_made_;
}

// No value means the round cannot use a keep, either because there is none or because the stamps
// do not match the candidates in number. An empty list means a round without candidates.
std::optional<std::vector<std::shared_ptr<const KeptCandidateEvidence>>> kept_round_evidence(
    const CodexProposerInput& input) {
  if (input.evidence_keep == nullptr || input.candidate_stamps.size() != input.candidates.size())
    return std::nullopt;
  return input.evidence_keep->round_evidence(input);
}

std::shared_ptr<const RoundRows> kept_round_rows(const CodexProposerInput& input) {
  if (input.evidence_keep == nullptr || input.candidate_stamps.size() != input.candidates.size())
    return nullptr;
  return input.evidence_keep->round_rows(input);
}

}  // namespace tavro_gepa
