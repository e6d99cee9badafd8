// The evidence rows of every candidate, kept between the proposer rounds of one run so that a
// round renders only the candidates that changed since the last one.
//
// A round reads each candidate's visible frames several times (rollout rows, example rows and
// reflective frames, for the workspace files and again for the prompt), and every frame's row
// reads its rollout trace, often from the run's trace file. Without a keep that work grows with
// every candidate the run has evaluated; with one, a round makes the rows of the candidates whose
// registry item changed and takes the others as they were.
//
// Staleness: a candidate's kept rows are made from its registry item with the stamp the round
// gives for it (`CodexProposerInput::candidate_stamps`, the item's stamp at its last change), as
// the parent or not, in a round with the same round key (the run directory its trace files lie
// in, the heldout split, the reflection pool, the policy model and the target modules). Any of
// them differing makes the candidate's rows again, but for a candidate whose stamp is the same
// and that only became or stopped being the parent: its rows' "is_parent" are set on its kept
// rows. Made again, a candidate's rows are its kept rows for each frame equal to the one a kept
// row was made from, while its status and parent id are those they were made with ("is_parent"
// set again where that changed); only its new or changed frames are read. A rollout trace file
// is written before the frame that names it is stored and never rewritten, so the frame covers
// it too.
//
// Bound: the keep holds at most `kDefaultEvidenceKeepBytes` (or the bytes it is made with) of
// rows, counted as `KeptCandidateEvidence::bytes`. A round keeps the rows of the candidates, in
// registry order, that fit; the rows of the others are made for the round (their frames read
// again) and go with it, so a round that walks every candidate keeps the same prefix and makes
// the same tail. The rows hold texts and the trees the examples' readers walk, never a copy of
// a frame (a digest of its text tells a frame unchanged) nor a reflective frame's tree (made
// again from its frame for the few frames a round writes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/leak_guard.hpp"
#include "tavro_gepa/proposer_workspace/proposer_input.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_gepa {

using codex_app_server::CodexProposerInput;

struct FailureTally;  // failure_summary.hpp

// A visible frame's reflective frame, shared by every row made from that frame (its candidate
// becoming or no longer being the parent changes the rows, not the frame); immutable. Only its
// id is kept: a round orders every frame by id and writes the first few, whose values and texts
// it makes again from their frames (`reflective_frames_text`).
struct KeptReflectiveFrame {
  std::string id;  // its "frame_id"
};

// One row of a candidate's evidence: a visible frame's rollout row, example row and reflective
// frame, or one of the score-only rows of a candidate without a visible frame. Immutable once
// made, and shared by the candidate's next rows while its frame and the candidate's members a
// row reads stay the same, so a candidate that gains a frame makes the rows of that frame alone.
struct KeptEvidenceRow {
  // Its part of `rollouts_read_model`, as its canonical text: only the trace annotation reads
  // the rows themselves, and it reads them back (`RoundRows::rollout_rows`).
  std::string rollout_row_text;
  Json example_row;  // its part of the examples before they are sorted
  // `example_row` as it lands in the examples file (`write_pretty_at` one level deep), and
  // whether it passes the leak guard: the file is put together from these texts.
  std::string example_text;
  bool example_text_passes = false;
  ProposerExampleSortKey sort_key;  // of `example_row`
  std::shared_ptr<const KeptReflectiveFrame> reflective;  // none for a score-only row
  // The frame the row was made from (empty for a score-only row): its id, and the digest of
  // its canonical text (`frame_text_digest`); a later round shares the row for a frame of the
  // same id and digest.
  std::string frame_id;
  tavro_optimizer_platform::Sha256Digest frame_digest{};

  // What the row holds, in bytes (its texts, and its tree as `json_memory_bytes` counts it).
  std::size_t bytes() const;
};

// The digest a kept row names its frame by: that of the frame's canonical text.
tavro_optimizer_platform::Sha256Digest frame_text_digest(const SensorFrame& frame);

// What a keep holds at most unless made with another bound: on the road a row is about 4 kB,
// so a run keeps every candidate's rows up to about 16,000 visible frames and makes only the
// rows past them again at each round.
inline constexpr std::size_t kDefaultEvidenceKeepBytes = std::size_t{64} << 20;

// The distinct texts that a candidate's example rows hold as the string members of a group of
// members, in the rows' example order (a row's members in the group's order), each with the
// first row and member holding it: a reader that looks for the first row of the round whose
// member says something meets each text once, and the rows that repeat one are not walked again.
struct FirstMemberTexts {
  struct Text {
    std::string text;
    std::uint32_t row = 0;     // its place in the candidate's `rows`
    std::uint8_t member = 0;  // its place in the group
  };
  std::vector<Text> texts;
};

// One candidate's rows as a round renders them; immutable once made.
struct KeptCandidateEvidence {
  std::uint64_t stamp = 0;
  bool is_parent = false;
  // The record's members besides its frames that its frames' rows read.
  std::string status;
  std::optional<std::string> parent_id;
  // A row per visible frame, frame order, or its score-only rows when it has none.
  std::vector<std::shared_ptr<const KeptEvidenceRow>> rows;
  // The places in `rows` in the order the round's examples hold them (`rows` stably sorted by
  // their sort keys), and whether every row's key names one candidate id: a round then orders
  // its candidates by that id and walks each one's rows in this order, where sorting every row
  // of the run again would cost what the run holds.
  std::vector<std::uint32_t> example_order;
  bool one_candidate_id = false;
  // Whether its acceptance metadata and every frame's metadata and side information hold
  // neither a trace-annotation manifest nor a reference to one: the round's search for one
  // passes it by without reading it (or any file).
  bool manifest_free = false;
  // What `rows` hold, in bytes (`KeptEvidenceRow::bytes`, a row shared with an earlier stamp's
  // rows counted again).
  std::size_t bytes = 0;

  // The failure summary's tally of `rows` with answers bucketed (`forbid`) or not, made by
  // `make` at the first round that reads it and kept with the rows: they never change, so it
  // is never stale, and a round sums the tallies of its candidates instead of reading every
  // example of the run. Safe from several threads.
  std::shared_ptr<const FailureTally> failure_tally(
      bool forbid, const std::function<FailureTally()>& make) const;

  // The texts of the members `group` (at most 255 names) of `rows`, made at the first call for
  // that group and kept with the rows: they never change, so it is never stale, and it holds
  // at most the bytes of the rows' own texts. Safe from several threads.
  std::shared_ptr<const FirstMemberTexts> first_member_texts(
      std::span<const std::string_view> group) const;

 private:
  mutable std::mutex tally_mutex_;
  mutable std::shared_ptr<const FailureTally> tallies_[2];
  mutable std::map<std::string, std::shared_ptr<const FirstMemberTexts>, std::less<>>
      member_texts_;
};

// Every candidate's rows of one round put together, as the read models give them; immutable
// but for what is derived from them, which is made once and kept with them.
struct RoundRows {
  // The candidates' rows it was put together from, registry order.
  std::vector<std::shared_ptr<const KeptCandidateEvidence>> evidence;
  // `proposer_examples_read_model`, sorted: the rows of `evidence`, walked in place. A round
  // puts together a pointer and a text a row; the rows themselves are made only for the
  // candidates whose kept rows were stale.
  ExampleRows example_rows;
  // The text of each of `example_rows`, in their order, owned by `evidence`'s rows.
  std::vector<std::string_view> example_texts;
  // When `example_rows` are the rows of `evidence`'s candidates one candidate after another,
  // each one's in its `example_order`: the places in `evidence` of those candidates, in that
  // order (see `KeptCandidateEvidence::one_candidate_id`). None otherwise.
  std::optional<std::vector<std::uint32_t>> candidate_order;
  std::size_t rollout_row_count = 0;

  // `write_pretty(example_rows)` handed to `consume` in pieces, the rows' texts as they are
  // (the file holds every row of the run: it is never put together whole); returns its size.
  std::size_t write_example_rows(const std::function<void(std::string_view)>& consume) const;
  // Whether that text passes the leak guard, known from the rows' own verdicts.
  bool example_rows_pass() const;

  // `rollouts_read_model`, put together from `evidence` at the first call. A round reads the
  // rows themselves only to annotate their traces; otherwise it needs their count, and copying
  // every row of the run each round would cost what the run holds, not what changed.
  const Json& rollout_rows() const;

  // A read model made from these rows and the round's other inputs, named by `key` (their
  // canonical text): made by `make` at the first use of the key and kept with the rows, so
  // `make` must depend on nothing else. Safe from several threads.
  std::shared_ptr<const Json> derived(const std::string& key,
                                      const std::function<Json()>& make) const;

 private:
  mutable std::once_flag rollout_rows_once_;
  mutable Json rollout_rows_ = Json::array();
  mutable std::mutex derived_mutex_;
  mutable std::map<std::string, std::shared_ptr<const Json>, std::less<>> derived_;
};

// Safe from several threads; one per run and process, never stored.
class ProposerEvidenceKeep {
 public:
  explicit ProposerEvidenceKeep(std::size_t max_bytes = kDefaultEvidenceKeepBytes)
      : max_bytes_(max_bytes) {}

  // Every candidate's rows for the round, registry order; made for the candidates whose kept
  // rows are stale. The round must give a stamp for every candidate.
  std::vector<std::shared_ptr<const KeptCandidateEvidence>> round(const CodexProposerInput& input);

  // The round's rows put together from `round(input)`. A round reads them for several read
  // models (the workspace files, the prompt, the manifest's warnings); they are put together
  // once while a holder keeps them, for the same evidence handles in the same order (each is
  // immutable, so the same handles give the same rows). The keep refers to them weakly: they
  // go with the last holder, so they are not kept between rounds beside the evidence. A call
  // whose input names what the held rows' call named (the same workspace, round key members,
  // parent id, and candidate ids and stamps in the same order) takes them without walking the
  // candidates again: `round` would give it the same rows.
  std::shared_ptr<const RoundRows> round_rows(const CodexProposerInput& input);
  // `round(input)`, taken from the held rows' evidence under the same rule.
  std::vector<std::shared_ptr<const KeptCandidateEvidence>> round_evidence(
      const CodexProposerInput& input);

  // How many times a candidate's rows were made, a row made from a frame (its trace read) and
  // a round's rows put together, since the keep was (for tests).
  std::size_t made() const;
  std::size_t frame_rows_made() const;
  std::size_t rows_made() const;
  // The bytes of the rows it keeps now (`KeptCandidateEvidence::bytes`), at most its bound.
  std::size_t kept_bytes() const;

  // The texts of the reflective frames a round writes, each made by `make` unless the last
  // round that wrote that frame kept it: the keep holds those of the last round alone.
  std::vector<std::shared_ptr<const GuardedText>> reflective_texts(
      const std::vector<std::shared_ptr<const KeptReflectiveFrame>>& frames,
      const std::function<GuardedText(std::size_t)>& make);

 private:
  mutable std::mutex mutex_;
  std::string round_key_;
  std::map<std::string, std::shared_ptr<const KeptCandidateEvidence>, std::less<>> by_candidate_;
  std::size_t max_bytes_;
  std::size_t kept_bytes_ = 0;
  std::vector<std::pair<std::shared_ptr<const KeptReflectiveFrame>,
                        std::shared_ptr<const GuardedText>>> reflective_texts_;
  std::size_t made_ = 0;
  std::size_t frame_rows_made_ = 0;
  std::vector<std::shared_ptr<const KeptCandidateEvidence>> rows_made_from_;
  // What the input of the call that put `rows_` together named of the round.
  struct RoundNames {
    std::string workspace_dir;
    std::string heldout_split;
    Json reflection;
    std::string policy_model;
    std::vector<std::string> target_modules;
    std::string parent_id;
    std::vector<std::string> candidate_ids;
    std::vector<std::uint64_t> stamps;

    static RoundNames of(const CodexProposerInput& input);
    bool name(const CodexProposerInput& input) const;
  };
  RoundNames rows_names_;
  std::weak_ptr<const RoundRows> rows_;
  std::size_t rows_made_ = 0;
};

// The keep's rows when the round has a keep and a stamp for every candidate; none otherwise.
std::optional<std::vector<std::shared_ptr<const KeptCandidateEvidence>>> kept_round_evidence(
    const CodexProposerInput& input);
// The keep's rows put together under the same condition; none otherwise.
std::shared_ptr<const RoundRows> kept_round_rows(const CodexProposerInput& input);

}  // namespace tavro_gepa
