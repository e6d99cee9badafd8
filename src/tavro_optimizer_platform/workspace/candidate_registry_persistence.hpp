// Candidate registry persistence: the projection of the engine's candidate registry (which
// lives in the run cursor and stays the source of truth) into the candidate tables of a run's
// workspace database, and the row writers it is made of.
//
// Design note
//
// Invariants:
//  1. All or nothing. `persist_candidate_registry` writes every row inside one "BEGIN DEFERRED"
//     transaction; any failure rolls it back, so readers see the database as it was before the
//     call or as it is after it, never in between, and a crash during the call leaves nothing.
//  2. Input is checked before the transaction opens: a candidate value without a usable
//     "candidate_id" (missing, not a string, empty or only white space) is refused before any
//     row is written.
//  3. Incremental rows are only upserted. Candidates, payloads, deltas, acceptance decisions,
//     frames and everything derived from a frame keep their rows when a later call omits them.
//  4. Derived rows follow the stored scores. After every call the score vectors, Pareto
//     comparisons and "score_vector" links of the run are what a recomputation from every
//     score row of the run would give, and the "train_reward_best" frontier cells and
//     "frontier_membership" links what a rebuild from those vectors would give. Only this
//     projection writes these rows and the scores, so a call recomputes what reads the scores
//     it wrote: the vectors of the candidates whose score rows it wrote, the comparisons of
//     pairs with a candidate whose compared vector changed, and the frontier when a comparable
//     vector or a stored candidate's parent or source changed (its cells and links that went
//     are deleted, those whose stored text changes written). A call that writes no score writes
//     no derived row.
//     Everything is recomputed when the run's latest objective set is not the one its stored
//     vectors were made under, or when the run has scores and no vector.
//  5. Ids are content-derived or come from the input, so projecting the same registry twice
//     leaves the same rows with the same values. A row whose record text is the one stored is
//     not written again, so its `updated_at` tells when its content last changed (the candidate
//     row alone is rewritten at every call: readers order candidates by it). A frame the run
//     already stores with the same text is not projected again (nor what derives from it), so
//     a candidate projected with all its frames costs what its new frames cost.
//  6. Foreign keys are enforced: the run row must exist, and rows are written parent first
//     (candidate, then its payload, delta, decision and frames; a frame before what derives
//     from it; a rollout before its events; an objective before its scores).
//
// The engine's candidate record lives above this library, so the registry arrives as the JSON
// form of each record (one JSON value per candidate), or as that form without its frames and
// the frames as records.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/ledger/evidence.hpp"
#include "tavro_optimizer_platform/ledger/rollout_records.hpp"
#include "tavro_optimizer_platform/records/candidates.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"

namespace tavro_optimizer_platform::workspace {

inline constexpr std::string_view kTrainRewardBestFrontier = "train_reward_best";

// What a candidate's delta and acceptance decision read back of its parent's stored row.
struct CandidateSnapshot {
  Json payload;       // null when the stored text is not JSON
  Json lever_bundle;  // null when the stored text is not JSON
  std::optional<double> minibatch_reward;
  std::optional<double> train_reward;
};

// Projects `candidates` (JSON forms of candidate records) into the run's tables, then brings
// the run's score vectors, Pareto comparisons and best-train frontier up to date (invariant 4);
// one transaction (invariant 1). A candidate value without a usable "candidate_id" is
// the configuration error "candidate record missing candidate_id"; a frame that does not read
// as a sensor frame, or a stored objective set or score that does not read, is the JSON error
// (a stored score names its row and candidate); a missing run row is SQLite's foreign key error.
Result<void> persist_candidate_registry(WorkspaceStore& store, std::string_view run_id,
                                        std::span<const Json> candidates);

// A candidate as its JSON value without its frames (a "sensor_frames" member is ignored) and
// its frames as records: the value the projection reads and stores is that value with the
// frames' JSON forms as its "sensor_frames" member, made without building them.
// A caller that holds the value's canonical text already (with its frames' list left out) gives
// it as the parts before and after that list; the value's members are then read only for the
// rows' columns, and the stored text is those parts around the frames' texts. A caller that
// made the frames' canonical texts already gives them too, one per frame in order; they are
// then not written again.
// A caller whose `frames` are the stored forms of the frames the run observed (their metadata
// compacted, as the run's end leaves them) gives the observed frames too, one per frame in
// order: a frame not stored yet then has its rows that carry the metadata (the frame, its seed
// reward and rollout, the trace's own event) from its stored form, and everything else derived
// from it (scores, evidence, jobs, its rollout's other events) from the observed frame, so that
// the rows are those the whole frame's rows leave once the end has stored the compacted form.
struct RegistryCandidate {
  const Json& value;
  std::span<const SensorFrame> frames;
  std::string_view text_before_frames = {};
  std::string_view text_after_frames = {};
  std::span<const std::string> frame_texts = {};
  std::span<const SensorFrame> observed_frames = {};
};
// The same projection of candidates given so.
Result<void> persist_candidate_registry(WorkspaceStore& store, std::string_view run_id,
                                        std::span<const RegistryCandidate> candidates);

// The same projection given one candidate at a time, for a caller that does not hold every
// candidate's value at once: `begin` opens the transaction, `add` writes one candidate's rows
// (parents before their children, as in the list form), `commit` brings the derived rows up to
// date and commits. The rows are those the list form writes for the same candidates in the same
// order. A candidate without a usable "candidate_id" is refused as in the list form, inside the
// transaction; after any failed call the projection is dropped without committing, which rolls
// back everything it wrote (invariant 1). Keeps the store's connection, which must outlive it.
class CandidateRegistryProjection {
 public:
  static Result<CandidateRegistryProjection> begin(WorkspaceStore& store, std::string_view run_id);
  CandidateRegistryProjection(CandidateRegistryProjection&&) noexcept;
  CandidateRegistryProjection& operator=(CandidateRegistryProjection&&) = delete;
  ~CandidateRegistryProjection();

  // `value` is read only during the call.
  Result<void> add(const Json& value);
  Result<void> add(const RegistryCandidate& candidate);
  Result<void> commit();

 private:
  struct State;
  explicit CandidateRegistryProjection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The parent's stored row, or none when the run has no such candidate.
Result<std::optional<CandidateSnapshot>> candidate_snapshot_tx(WorkspaceTransaction& tx,
                                                               std::string_view run_id,
                                                               std::string_view candidate_id);

// "rollout:" + candidate id + ":" + evaluation stage + ":" + sensor frame id.
std::string rollout_job_id(const SensorFrame& frame);

// Row writers: one upsert each inside the caller's transaction, keyed by the run id and the
// record's id; on a conflict every other column takes the new value and `updated_at` is
// datetime('now'). A statement failure (a foreign key among them) is the SQLite error.
Result<void> upsert_sensor_frame_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                    const SensorFrame& frame);
// Status "completed" for a frame without a failure, else "failed" with the failure's JSON.
Result<void> upsert_rollout_job_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                   const SensorFrame& frame);
Result<void> upsert_rollout_record_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                      const rollouts::RolloutRecord& record);
Result<void> upsert_rollout_event_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                     const rollouts::RolloutEventRecord& record);
// The same row from the event's texts.
Result<void> upsert_rollout_event_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                     const rollouts::RolloutEventRow& row);
Result<void> upsert_objective_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                 const ObjectiveSpec& record);
Result<void> upsert_score_tx(WorkspaceTransaction& tx, std::string_view run_id,
                             const ScoreRecord& record);
Result<void> upsert_trace_annotation_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                        const evidence::TraceAnnotation& record);
Result<void> upsert_evidence_frame_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                      const evidence::EvidenceFrame& record);
Result<void> upsert_plan_link_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                 const PlanLinkRecord& record);
Result<void> upsert_score_vector_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                    const ScoreVectorRecord& record);
Result<void> upsert_pareto_comparison_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                         const ParetoComparisonRecord& record);
// The same row with the record's dominance and metadata given as their canonical texts (its
// fields of those names are not read): for a writer that has the texts and no trees.
Result<void> upsert_pareto_comparison_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                         const ParetoComparisonRecord& record,
                                         std::string_view dominance, std::string_view metadata);
// A comparison row as a writer that has its texts and no trees holds it: the record (its
// dominance and metadata fields are not read) and its dominance as canonical text.
struct ComparisonRowTexts {
  ParetoComparisonRecord record;
  std::string dominance;
};
// The rows in their order, each with `metadata` (canonical text): the same rows with the same
// rowids as one call of the above a row.
Result<void> upsert_pareto_comparisons_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                          std::span<const ComparisonRowTexts> rows,
                                          std::string_view metadata);

}  // namespace tavro_optimizer_platform::workspace
