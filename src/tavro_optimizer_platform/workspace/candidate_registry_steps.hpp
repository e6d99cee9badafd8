// The candidate registry projection's own pieces that its three files share (the registry's
// entry points and candidate rows, the per-frame row writers, the derived projections): what a
// call reads of a candidate, what it changed, and the steps one file makes for another. Only
// those files include it; the projection's contract is candidate_registry_persistence.hpp.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/candidates.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"

namespace tavro_optimizer_platform::workspace::registry_projection {

// --- The registry entry ----------------------------------------------------------------------

// One frame of a candidate: an element of its value's "sensor_frames" array, or a record given
// beside the value; and its canonical text, which the candidate row embeds.
// A record may come with the frame the run observed, of which it is the stored form
// (`RegistryCandidate::observed_frames`).
struct FrameInput {
  const Json* element = nullptr;
  const SensorFrame* record = nullptr;
  std::string text;
  const SensorFrame* observed = nullptr;
};

// The keys of one candidate value the projection reads; the value itself is kept whole.
struct RegistryEntry {
  const Json* value = nullptr;
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  std::string status;
  Json payload;
  Json lever_bundle;
  std::optional<double> minibatch_reward;
  std::optional<double> train_reward;
  std::optional<double> heldout_reward;
  std::optional<Json> acceptance_score;
  JsonObject acceptance_metadata;
  // The frames given as records, in place of the value's member; or the value's member when it
  // is an array.
  bool frames_beside = false;
  std::vector<FrameInput> frames;
  // The value's text around its frames' list, when the caller gave it.
  std::string_view text_before_frames;
  std::string_view text_after_frames;
};

// A candidate's score group: the split and evaluation stage its scores and vector share.
using ScoreGroup = std::pair<std::string, std::string>;

// What a call changed that the derived rows read: the candidates whose score rows it wrote, with
// the groups of those rows, and whether a stored candidate's parent or source (which the frontier
// cells carry) changed. Shared by the projection's files, and kept by a streamed projection.
struct ProjectionChanges {
  std::map<std::string, std::set<ScoreGroup>, std::less<>> scored;
  bool lineage_changed = false;
};

// The objective rows one candidate's frames name, as its projection wrote them (id to record
// text): a candidate's frames name the same few objectives, whose rows are written once a call.
using WrittenObjectives = std::map<std::string, std::string, std::less<>>;

// A nullable text column, none when it holds NULL.
Result<std::optional<std::string>> optional_text_column(const SqliteStatement& row, int column);

// --- Writers of the rows only this projection writes (candidate_frame_rows.cpp) ----------------

// An active link of full confidence and no metadata.
PlanLinkRecord link_record(std::string_view source_type, std::string_view source_id,
                           std::string_view target_type, std::string_view target_id,
                           std::string_view relation);
// Upserts that link.
Result<void> write_link(WorkspaceTransaction& tx, std::string_view run_id,
                        std::string_view source_type, std::string_view source_id,
                        std::string_view target_type, std::string_view target_id,
                        std::string_view relation);

// How the run already stores this frame of the candidate: a candidate is projected again with
// every frame it has, its earlier frames need nothing, and the run's end stores them again with
// their metadata compacted. A value that is not the canonical form of a frame never compares
// equal, so it takes the full path (and its errors).
enum class StoredFrame { Other, Same, OtherMetadata };

Result<StoredFrame> stored_frame(WorkspaceTransaction& tx, std::string_view run_id,
                                 const RegistryEntry& entry, const FrameInput& input);

// A frame not stored so: its rows and everything derived from it, its scores' candidates and
// groups added to `changes.scored`.
Result<void> persist_frame(WorkspaceTransaction& tx, std::string_view run_id,
                           const RegistryEntry& entry, const FrameInput& input,
                           ProjectionChanges& changes, WrittenObjectives& objectives);

// A stored frame again with other metadata: its link, scores, evidence and jobs read none of it.
// The same rows as `persist_frame_metadata_rows` in the same order, each written as an update of
// the columns that carry the metadata where the stored row allows it. A record's text is its
// canonical text, whose "metadata" member is the metadata's; an element's is written again.
Result<void> persist_frame_metadata(WorkspaceTransaction& tx, std::string_view run_id,
                                    const FrameInput& input);

// --- The derived rows (candidate_projections.cpp) ----------------------------------------------

// Brings the projections up to date after a call, to the rows a whole-run rebuild would leave.
// Only this projection writes scores, vectors, comparisons and frontier rows, so after each call
// they agree, and a call changes only what reads the scores it wrote: the vectors of the
// candidates in `changes.scored` are recomputed, the comparisons of pairs with a candidate whose
// compared vector changed rewritten (one read of every comparable vector then), and the frontier
// made again only when a comparable vector or a stored candidate's lineage changed. A call that
// wrote no score (a snapshot of frames the run stores already, the run's end storing its frames
// with compacted metadata) reads no score and writes no derived row.
Result<void> refresh_projections(WorkspaceTransaction& tx, std::string_view run_id,
                                 const ProjectionChanges& changes);

}  // namespace tavro_optimizer_platform::workspace::registry_projection
