// Engine layer `run`, above `scoring` and `state`: the run context and its persistence (run
// state, evaluation in progress, container inputs, compact summaries, limit estimate) and the
// run driver's loop, which is handed what it calls of the layers above (`GepaDriverServices`).
//
// Opening a GEPA run: the run context an engine step works with, and the records that make the
// run visible outside its own engine steps.
//
// Invariants of `open_gepa_run_context`:
//  1. Before it returns, the run directory, "transitions.sqlite", "workspace.sqlite" (run row,
//     masked resolved configuration, limits), the registry line, the global index line and, on
//     a run's first opening, the created->initializing transition and "gepa.run.started" are
//     on disk. A failing step returns its error and undoes nothing before it.
//  2. A run's first opening is the one that finds no state history in its workspace; only it
//     records the opening transition and the started event, and only it checks the soft disk
//     limit. Reopening appends to the event feeds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/artifacts/artifact_store.hpp"
#include "tavro_optimizer_platform/artifacts/run_registry.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"
#include "tavro_optimizer_platform/run_state/transition_log.hpp"

#include "tavro_optimizer_platform/artifacts/run_directory_lock.hpp"
#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"
#include "tavro_optimizer_platform/container/managed_container.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"
#include "tavro_gepa/run/shared_rows.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"
#include "tavro_optimizer_platform/run_state/run_transition.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "tavro_optimizer_platform/workspace/read_models/kept_limit_rows.hpp"
#include "tavro_gepa/state/run_records.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kGepaAlgorithmId = "tavro_gepa.v1";

// The resolved configuration record of the run. The stored configuration is masked with the
// secret rule; the caller's configuration is not changed. `Json` when it does not serialize.
tavro_optimizer_platform::Result<tavro_optimizer_platform::runtime_records::ResolvedRunConfigRecord>
initial_resolved_config_record(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                               std::string_view cache_mode, std::string_view cache_namespace,
                               const tavro_optimizer_platform::Env& env =
                                   tavro_optimizer_platform::Env::process());

// The run's configured limits: a hard limit stopping gracefully at the end of a generation.
// With a train or heldout cap set, the total rollouts are their sum (an unset one counting as
// the total cap), saturating; a cost cap of 0 or less is no cost limit.
tavro_optimizer_platform::RunLimitsRecord initial_run_limits_record(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// What the opening reads of the execution options.
struct GepaContextOpenOptions {
  std::shared_ptr<const tavro_optimizer_platform::artifact_store::RunArtifactStore> artifact_store;
  std::optional<std::string> owning_service_url;
  bool has_cancellation_source = false;
  // Refuse to reopen a finished run whose stored configuration differs (an in-process rerun).
  bool refuse_changed_finished_run = false;
};

struct GepaRunContext;
struct GepaRunState;

// Work that persist hands to neighbouring subsystems, set by whoever wires them in; an unset
// hook does nothing. Called on the step's own thread.
struct GepaPersistHooks {
  // Recomputes the cursor's async pipeline state before persist summarises it (async modes).
  std::function<tavro_optimizer_platform::Result<void>(GepaRunContext&, GepaRunState&)>
      refresh_async_pipeline_state;
};

inline constexpr std::uint64_t kGepaRequestCacheMaxBytes = 4'294'967'296ULL;

// What the proposer planner holds at most of its candidates' stored objects, summaries and
// normalised texts between rounds unless a context is given another bound. A plan needs few
// of the first two whole (the parent's summary, and the old texts of a candidate that changed,
// whose unchanged frames it takes from them), so reading those back costs a row or two a
// round; it hashes the normalised texts of the candidates from the first one changed since the
// last plan on, reading back those let go of one at a time. On the road a rollout is about
// 18 kB of the three (8 of the first two), and a run holds every candidate's up to about 900
// rollouts.
inline constexpr std::size_t kProposerTextKeepBytes = std::size_t{16} << 20;
// The bound every context of the process holds them within (`kProposerTextKeepBytes`); tests
// make it small to let go of texts in a small run.
std::size_t& proposer_text_keep_bytes();

// Work of a run that goes on between its engine steps (the async pipeline's rollout jobs on
// worker threads), owned by the in-process run loop for the run's length. Nothing of it is
// durable until a step takes it up, so a kill loses only work that a resume repeats. The loop
// waits on it instead of sleeping, and stops it before it returns. Safe from any thread.
class GepaOffStepWork {
 public:
  virtual ~GepaOffStepWork() = default;
  // Whether work started by a step has not been taken up by a step yet.
  virtual bool busy() const = 0;
  // Blocks until some work is ready for a step to take up, or none is left, or a quarter
  // second has passed, so that the loop still sees an interruption or a retry coming due.
  virtual void wait_until_ready() = 0;
  // Ends the workers; work not taken up is dropped.
  virtual void stop() = 0;
};

// One frame's parts of a candidate's kept texts (`ProposerCandidateText`), so that a candidate
// whose frames were appended to converts only its new frames again: where the frame's text lies
// in the candidate's text, normalised text and summary, the types of the numbers of its members
// other than the metadata (which its text does not show: an unsigned integer is written as a
// signed one is, a negative zero may be written as zero), the identity and size of its metadata's
// text, and whether its text reads back, where it lies in the request, as exactly the frame.
// Staleness: it describes the texts of the `ProposerCandidateText` that holds it, and a frame
// of the registry whose canonical text and number types are these.
struct ProposerFrameText {
  std::size_t at = 0, size = 0;
  std::size_t normalized_at = 0, normalized_size = 0;
  std::size_t summary_at = 0, summary_size = 0;
  std::string number_types;
  tavro_optimizer_platform::JsonObjectText::Identity metadata;
  std::size_t metadata_size = 0;
  bool decodes_exactly = false;
};

// A candidate's part of the proposer request, as the last plan made it from the registry item
// with `stamp` (the item's `MarkedList` stamp): its canonical JSON text without heldout frames
// and that text normalised as the request-cache key reads it.
//
// Bound: `object`, `summary` and `normalized` are held while they fit in
// `proposer_text_keep_bytes()` (candidates in registry order, as the proposer evidence keep
// counts them) or are not stored yet: the first two in the workspace's `candidate_objects`
// (the planned write stores the objects, the completion the summaries), the normalised text
// in the request cache's objects (a round's cache store stores them; with the cache off they
// stay held). A text let go of is stored there by its digest, and a plan that needs it reads
// it back from there (a normalised text only while it hashes it, one at a time). The writers
// take only the texts held: the others are stored already, and stay so until the run's end.
struct ProposerCandidateText {
  std::uint64_t stamp = 0;
  // Its text with the object digest a stored request names it by: shared with the kept request
  // that holds its stored form, which puts the whole text together from it only for a reader
  // that needs it. Null once let go of (see the bound above).
  std::shared_ptr<const tavro_optimizer_platform::KeptCandidateObject> object;
  // With its object digest, as the request cache keeps it apart, and what the cache's stored
  // request holds in its place (never empty once made, which marks the texts made): shared
  // with the kept request whose cache store stores it. Null once let go of.
  std::shared_ptr<const tavro_optimizer_platform::KeptCandidateObject> normalized;
  std::string normalized_reference;
  // The canonical text of its compact summary, as a completed job keeps it, with its digest:
  // shared with the held jobs whose completion stores it. Null once let go of.
  std::shared_ptr<const tavro_optimizer_platform::workspace::KeptCandidateObject> summary;
  // The sizes of `object`'s, `summary`'s and `normalized`'s texts, held or not, which the
  // bound counts.
  std::size_t object_bytes = 0, summary_bytes = 0, normalized_bytes = 0;
  // What a stored request holds in the place of `object` (its reference, see
  // `object_reference`), and what a completed job's stored summary holds in the place of
  // `summary`: made with the texts, so that a job's writes neither scan nor hash the request
  // for its candidate objects.
  std::string reference;
  std::string summary_reference;
  // Whether `GepaRunContext::proposer_candidate_records` holds at this index what the proposer
  // road decodes the text to inside the request (false: the text would not decode there).
  bool decoded = false;
  // Whether `normalized`, as an item of the request's "candidates" (two levels down), keeps the
  // cache's digest of the whole text its SHA-256 (`digest_is_text_hash`).
  bool normalized_text_hashed = false;
  // The candidate's items of the request's "rollout_trace_artifact_refs" (its frames' trace
  // references, heldout frames' among them), as the texts of the list's items joined by commas
  // (empty when it has none): as written, under the proposer's cache profile (where a reference
  // loses its path) and, only when that differs from `trace_refs`, under the generic rules. So a
  // plan writes the list from the parts instead of building and walking every frame's
  // reference at every round.
  std::size_t trace_ref_count = 0;
  std::string trace_refs;
  std::string trace_refs_normalized;
  std::string trace_refs_generic;
  bool trace_refs_generic_differs = false;
  // Whether `trace_refs_normalized`, items of a list in the request (two levels down), keeps
  // the cache's digest of the whole text its SHA-256 (`digest_is_text_hash`).
  bool trace_refs_hashed = false;
  // Whether what the text decodes to is the run state's candidate of `stamp` exactly (the same
  // JSON form, value for value and type for type): the record is then not kept a second time
  // (`GepaRunContext::proposer_candidate_records` holds an empty one at this index) and the
  // round is given the state's own while its stamp is still this one.
  bool same_as_run = false;
  // Its frames (heldout ones left out, as in `object`), in order; empty when the texts were
  // made whole rather than frame by frame.
  std::vector<ProposerFrameText> frames;
};

// The proposer's input as the road that reads the stored request back would decode it, all but
// the candidates, which are `GepaRunContext::proposer_candidate_records`.
struct KeptProposerInput {
  tavro_optimizer_platform::PromptProgram program;
  std::size_t parent_index = 0;
  Json task_pool_rows;
};

// The request of the proposer job this process stored last, as its cache key normalises it and
// as the completed job summarises it: executing that job takes its key and its summary from
// here instead of making them again from the request it read back.
struct KeptProposerRequest {
  std::string job_id;
  // The ids its payload names, so that the job is found without reading its payload.
  std::string runtime_effect_id;
  std::string budget_reservation_id;
  // Its payload as stored, with null for the request, and the request's text in the one form
  // it is held in: its stored form with the candidate objects it names (whole only when the
  // planner could not put the parts in by place). The job's first claim takes them instead of
  // reading the payload back.
  std::string payload_text;
  tavro_optimizer_platform::DocumentWithObjects request;
  std::string cache_profile;
  // The request as its cache key normalises it; empty when the planner made it in its stored
  // form (`stored_normalized`), which is then the only form kept: a cache puts the whole text
  // together from it only for a reader that needs it.
  std::string normalized;
  // `stable_value_hash` of the stored request (what the cache's access records name it by).
  std::string request_hash{};
  // The cache's key of `normalized`, and its SHA-256 when that is the cache's digest of it
  // (empty: made from it when needed).
  std::string normalized_key{};
  std::string normalized_digest{};
  // The canonical text of the request's compact summary, as its completed job stores it, in one
  // form too: its candidates' summaries as references with those objects, or whole; an empty
  // text when not kept.
  tavro_optimizer_platform::DocumentWithObjects summary{};
  // The normalised request with its candidate objects as references and those objects, as
  // the request cache's store keeps them apart (`PreparedCacheRequest::StoredObjects`); empty
  // when the planner could not make them from the parts (`normalized` is then the whole text,
  // and the store scans it).
  std::string stored_normalized{};
  std::vector<std::shared_ptr<const tavro_optimizer_platform::KeptCandidateObject>>
      normalized_objects{};
  // The whole normalised text's size, counted from its objects' sizes: the objects the planner
  // let go of are not among `normalized_objects` (the cache holds them already).
  std::size_t normalized_size = 0;
  // Set when every part of the request decodes: the job's execution gives the proposer this
  // instead of parsing and decoding the request it read back.
  std::optional<KeptProposerInput> input;
};

class ProposerEvidenceKeep;  // the proposer workspace's, above this layer
struct StoredRolloutBatchOutcome;  // the executor's, above this layer
struct ProposerDigestChains;  // the proposer request planner's

// Everything an engine step works with besides the run state. Owns every resource it opened
// and releases them when dropped (a managed container process is stopped). Not thread-safe;
// `env` must outlive it.
struct GepaRunContext {
  // First, so that it goes last: nothing of the run is written without it.
  std::optional<tavro_optimizer_platform::artifacts::RunDirectoryLock> run_lock;
  tavro_optimizer_platform::TavroOptimizerConfig config;
  tavro_optimizer_platform::artifacts::ArtifactPaths artifact_paths;
  tavro_optimizer_platform::fsm::TransitionLog transition_log;
  tavro_optimizer_platform::workspace::WorkspaceStore workspace;
  tavro_optimizer_platform::registry::RunRegistry run_registry;
  tavro_optimizer_platform::EventWriter events;
  tavro_optimizer_platform::state_machine::OptimizerStateMachine state_machine;
  tavro_optimizer_platform::RequestCache request_cache;
  std::string cache_namespace;
  tavro_optimizer_platform::CacheConfigMode cache_mode;
  // Filled lazily by the run-input loading; the container client's presence marks them loaded.
  // The process is declared before the client so that it outlives every use of it.
  std::optional<tavro_optimizer_platform::ManagedContainerProcess> managed_container;
  std::optional<tavro_optimizer_platform::ContainerClient> container_client;
  std::optional<tavro_optimizer_platform::PromptProgram> prompt_program;
  std::optional<tavro_optimizer_platform::ObjectiveSetRecord> objective_set;
  SharedRows train_rows, minibatch_rows, reflection_rows, heldout_rows;
  std::optional<std::string> rollout_task_id;
  // Changes with every change of the four row lists, from one counter for the process, so that
  // no two contexts' lists ever share a revision; 0 before they are loaded.
  std::uint64_t rows_revision = 0;
  // Throttle of the limit-estimate update.
  std::optional<tavro_optimizer_platform::Env::MonotonicTime> last_limit_projection_at;
  std::uint64_t last_limit_projection_sequence = 0;
  // What the limit-estimate update reads of the budget and timing rows, kept between updates.
  tavro_optimizer_platform::workspace::KeptLimitRows limit_rows;
  // The search limits' readings (generations, candidates) of the first `summaries_folded` rows
  // of the workspace's kept checkpoint summaries, made while the store gave them the stamp
  // `summaries_stamp`: stale when it gives another stamp or none
  // (`WorkspaceStore::kept_checkpoint_summaries_stamp`). Never stored.
  struct SearchLimitReadings {
    std::shared_ptr<const tavro_optimizer_platform::LimitReadings> readings;
    std::uint64_t summaries_stamp = 0;
    std::size_t summaries_folded = 0;
  };
  SearchLimitReadings search_limit_readings;
  GepaPersistHooks persist_hooks;
  // Set by the in-process run loop of an async run; absent in a service tick, whose steps do
  // their jobs inline.
  GepaOffStepWork* off_step_work = nullptr;
  // By registry index, so that a plan converts only the candidates changed since the last one.
  // Never stored: a fresh process makes them all again.
  std::vector<ProposerCandidateText> proposer_candidate_texts;
  // Beside the texts, index for index: each candidate as its text decodes (see `decoded`),
  // or an empty record where that is the run state's own (see `same_as_run`).
  std::vector<CandidateRecord> proposer_candidate_records;
  // Set only when the job was stored from this process's texts; taken by its first execution.
  std::optional<KeptProposerRequest> kept_proposer_request;
  // The outcome this process's inline execution stored last with the rollout batch job it
  // completed, as its stored text reads back, and the claim it completed the job under (lease
  // and attempt): the job's consumption takes it instead of reading and parsing the stored
  // outcome again. Stale unless the job's row is still completed under that claim (each claim
  // counts an attempt). Taken by the next advance of a pending job, whatever job that finds, so
  // it holds one job's outcome at most. Never stored.
  struct KeptJobOutcome {
    std::string job_id;
    std::string lease_id;
    std::uint64_t attempt = 0;
    std::shared_ptr<const StoredRolloutBatchOutcome> outcome;
  };
  std::optional<KeptJobOutcome> kept_job_outcome;
  // The proposer rounds' evidence rows by candidate, made by the executor's first round that
  // runs from the kept records above; never stored.
  std::shared_ptr<ProposerEvidenceKeep> proposer_evidence;
  // The hashes of the planned requests' texts up to each candidate's part, beside the texts
  // above, so that a plan hashes only what follows the first changed part; never stored.
  std::shared_ptr<ProposerDigestChains> proposer_digest_chains;
  // Steps committed together: while the run loop keeps earlier steps' writes open into the
  // step in progress, the group's files and what the feeds held when that step began (the
  // position a commit inside it records, so that a kill after that commit repeats the step's
  // lines against the feeds, as after any commit). Set by the run loop only.
  struct CarriedSteps {
    tavro_optimizer_platform::DeferredFileSyncs* files = nullptr;
    std::uint64_t lines = 0;
    std::optional<tavro_optimizer_platform::FeedCommitCheck> check;
  };
  std::optional<CarriedSteps> carried_steps;
  // The step in progress waited on a peer, handed a job to a worker that sends it, or ended
  // jobs whose answers a worker holds only in memory: it is committed at its end, never
  // carried into the next step.
  bool step_reached_peer = false;
  // True when this opening continued a run that an earlier process wrote: the container may
  // still hold rollouts that process submitted and never saw end.
  bool continues_earlier_process = false;

  const std::string& run_id() const { return config.run.run_id; }
};

// Lets go of what only proposer rounds read (the planner's candidate texts and records, their
// digest chains, the request kept for the next job, the rounds' evidence rows): once the run is
// in heldout or past it, no proposer round comes again, and at that point they hold about a
// copy of every candidate's frames and texts. A round planned later makes them all again, as a
// fresh process does. Cannot fail.
void release_proposer_round_keep(GepaRunContext& context);

// The workspace side of a run transition: the store's own state-transition writer (history row,
// run state, rendered state). Holds a reference to the store.
class GepaWorkspaceTransitions final : public tavro_optimizer_platform::RunTransitionStore {
 public:
  GepaWorkspaceTransitions(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                           const tavro_optimizer_platform::Env& env)
      : store_(store), env_(env) {}
  tavro_optimizer_platform::Result<void> record_optimizer_transition(
      const tavro_optimizer_platform::state_machine::OptimizerTransition& transition,
      std::uint64_t sequence_number) override;

 private:
  tavro_optimizer_platform::workspace::WorkspaceStore& store_;
  const tavro_optimizer_platform::Env& env_;
};

// Moves the context's run state machine, recording the move in the workspace, the transition
// log and the event feed ("optimizer.state.transitioned"). An illegal move is an error.
tavro_optimizer_platform::Result<void> transition_gepa_run(
    GepaRunContext& context, tavro_optimizer_platform::state_machine::OptimizerRunState to,
    tavro_optimizer_platform::state_machine::OptimizerTransitionTrigger trigger,
    std::string_view message, tavro_optimizer_platform::Json details,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// What a group commit records of the feeds in place of all they hold now.
struct FeedPosition {
  std::uint64_t lines = 0;
  std::optional<tavro_optimizer_platform::FeedCommitCheck> check;
};

// The end of a group commit (an engine step, a context's opening): the transition log's
// transaction committed, then the files written under `files`, the feeds' lines written since
// their last sync and that commit made durable in one sync, so a commit never refers to a line
// or file that a power loss could take; then the workspace's transaction committed with the
// log's step number (see `TransitionLog::keep_steps_through`) and the event feed lines it
// covers (see `EventWriter::committed_lines`). After a failure the caller abandons both steps
// (a committed one ignores it). With `at`, the workspace records that position of the feeds
// instead (the lines past it are the step in progress's, which the commit does not end).
tavro_optimizer_platform::Result<void> commit_group_writes(
    tavro_optimizer_platform::DeferredFileSyncs& files,
    tavro_optimizer_platform::EventWriter& events,
    tavro_optimizer_platform::fsm::TransitionLog& log,
    tavro_optimizer_platform::workspace::WorkspaceStore& workspace, std::string_view run_id,
    const FeedPosition* at = nullptr);

// A run's end, with no step open: each of the two stores' last copy of its log into its file,
// both files then made durable by one sync, so that neither close has a copy or a sync of its
// own to make. A failure leaves a copy still to be synced to its store's close.
tavro_optimizer_platform::Result<void> copy_logs_before_close(
    tavro_optimizer_platform::fsm::TransitionLog& log,
    tavro_optimizer_platform::workspace::WorkspaceStore& workspace);

// Before the step in progress sends a paid request (on its own thread or a worker's): the steps
// carried into it (`GepaRunContext::carried_steps`) are committed, with what the step wrote so
// far, as one group commit that records the feeds as they were when the step began; then the
// step goes on in new transactions. Marks the step as one that reached a peer. Nothing more
// when no step is carried.
tavro_optimizer_platform::Result<void> commit_carried_steps(GepaRunContext& context);

// A step's writes so far made visible (safe from a killed process, unsynced) and nothing left
// locked while the step waits on a peer, the log first as at a commit; `resume_group_writes`
// goes on with the step. Both do nothing when no step is open. The steps carried into it are
// committed first (`commit_carried_steps`).
tavro_optimizer_platform::Result<void> suspend_group_writes(GepaRunContext& context);
tavro_optimizer_platform::Result<void> resume_group_writes(
    tavro_optimizer_platform::fsm::TransitionLog& log,
    tavro_optimizer_platform::workspace::WorkspaceStore& workspace);

// A piece of a step's bounded writes ends: what the step wrote so far is committed (as in a wait
// on a peer: safe from a killed process, synced by the fold) and the workspace's log folded into
// its file, then the step goes on, so that no transaction or log holds the whole of a large
// step. `between` runs after the commit and before the fold, with no transaction open (neither
// runs while one still is). A reader of another connection that keeps the log from being
// folded only delays that to a later piece. A kill in between leaves the pieces committed: the
// step's repeat finds their rows stored and their lines in the feeds.
tavro_optimizer_platform::Result<void> commit_step_piece(
    GepaRunContext& context,
    const std::function<tavro_optimizer_platform::Result<void>()>& between = {});

// Opens the run context: disk budget, layout, transition log, workspace, run row, snapshots,
// registry, global index, event writer, state machine with its opening transition, started
// event, request cache (capped at 4 GiB), in that order. The first error is returned.
tavro_optimizer_platform::Result<GepaRunContext> open_gepa_run_context(
    tavro_optimizer_platform::TavroOptimizerConfig config, const GepaContextOpenOptions& options,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// Upserts the run's row in `optimization_runs`: an existing row keeps its state, start time,
// best candidate, cost and usage; a new one starts in "created". The stored configuration is
// masked. The workspace's run-start writer, with the run's layout.
tavro_optimizer_platform::Result<void> write_gepa_run_row(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::TavroOptimizerConfig& config, std::string_view cache_mode,
    std::string_view cache_namespace,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// Stores both snapshots (upserts keyed by their ids), the resolved configuration first; the
// limits are not written when it fails. The run's row must exist. Errors unchanged.
tavro_optimizer_platform::Result<void> record_initial_platform_snapshots(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::TavroOptimizerConfig& config, std::string_view cache_mode,
    std::string_view cache_namespace,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

}  // namespace tavro_gepa
