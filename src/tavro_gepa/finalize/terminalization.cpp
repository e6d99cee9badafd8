/*
 * Ends a GEPA run that failed or was cancelled and stores what remains of it.
 * terminalize_aborted_gepa_run handles an error raised while runtime work may be open: it closes
 * the pending job's effect, sweeps the other open effects through an OpenWorkCloser, then calls
 * terminalize_gepa_run_state. That function keeps a fixed order because later records embed
 * earlier results: cost and state history go into the manifest, and the manifest goes into the
 * cursor snapshot. Both work on the same GepaRunContext, which gives the workspace, events and
 * paths, and on a GepaRunState that is changed in place. A step that returns an error ends the
 * call at once, so earlier writes stay and later ones are not made.
 */
#include "tavro_gepa/finalize/terminalization.hpp"

#include <set>

#include "tavro_gepa/finalize/identities.hpp"
#include "tavro_gepa/finalize/run_end.hpp"
#include "tavro_gepa/executor/runtime_jobs.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/frontier_report.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/feed_normalization.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace sm = platform::state_machine;
namespace ws = platform::workspace;
using platform::FailurePayload;
using platform::OptimizerError;
using platform::jobs::OptimizerJobKind;
using platform::jobs::OptimizerJobStatus;

namespace {

// Fills best_candidate_id in the failure manifest and its workspace row when no candidate was
// delivered. The transition fields leave the key out in that case, and the cursor holds an empty
// optional.
constexpr std::string_view kUnavailable = "unavailable";

// What differs between the two ways a run can end here. The string views point at literals, so a
// TerminalKind can be copied and kept freely.
struct TerminalKind {
  sm::OptimizerRunState target;
  sm::OptimizerTransitionTrigger trigger;
  std::string_view transition_message;
  std::string_view event_type;
};

// Phases other than Cancelled fall through to the failed kind, so a caller passing an unexpected
// phase still gets a failed run.
TerminalKind terminal_kind(GepaCursorPhase phase) {
  if (phase == GepaCursorPhase::Cancelled) {
    return {sm::OptimizerRunState::Cancelled, sm::OptimizerTransitionTrigger::CancelRequested,
            "GEPA run cancelled", "gepa.run.cancelled"};
  }
  return {sm::OptimizerRunState::Failed, sm::OptimizerTransitionTrigger::FailureRaised,
          "GEPA run failed", "gepa.run.failed"};
}

// An unknown cost becomes JSON null, which keeps it distinct from a known cost of 0.0.
Json cost_json(const std::optional<double>& cost) { return cost ? Json(*cost) : Json(nullptr); }

// Whether the manifest file already holds the result manifest of a completed run.
bool holds_completed_manifest(const std::filesystem::path& path) {
  // A missing, unreadable or unparsable file counts as no completed manifest, so the caller goes
  // on to write the failure manifest over it.
  auto text = platform::read_file(path);
  if (!text) return false;
  auto value = platform::parse_json(*text);
  // The absence of schema_version is what tells the two kinds apart: the failure manifest written
  // below sets that key and also carries optimizer_terminal_cursor. A failure manifest left by an
  // earlier attempt therefore gives false and is replaced.
  return value && value->is_object() && value->contains("optimizer_terminal_cursor") &&
         value->contains("best_candidate") && !value->contains("schema_version");
}

// Works by exclusion: a status outside this list, including one added later, counts as open and
// will be closed by the abort. Both spellings of cancelled are listed; the abort itself writes
// "cancelled".
bool effect_is_open(std::string_view status) {
  for (std::string_view closed : {"failed", "expired", "canceled", "rejected", "completed",
                                  "cancelled"}) {
    if (status == closed) return false;
  }
  return true;
}

// The effect again under a terminal status, keeping its id and links.
RuntimeEffectRecord terminal_effect(const RuntimeEffectRecord& effect, std::string_view status,
                                    const FailurePayload& failure, JsonObject metadata,
                                    bool keep_reservation, const platform::Env& env) {
  // The payload is copied so the source effect stays unchanged. A payload that is not an object is
  // carried over as it is, and the failure then shows through failure_class and the caller's
  // metadata.
  Json payload = effect.payload;
  if (payload.is_object()) {
    payload["completion_status"] = std::string(status);
    payload["failure"] = platform::record::to_json(failure);
  }
  return RuntimeEffectRecord::from_input(
      {.run_id = effect.run_id,
       .effect_kind = effect.effect_kind,
       .lane = effect.lane,
       .status = status,
       .subject_type = effect.subject_type,
       .subject_id = effect.subject_id,
       .idempotency_key = effect.idempotency_key,
       .cache_key = effect.cache_key,
       .job_id = effect.job_id,
       .budget_reservation_id = keep_reservation ? effect.budget_reservation_id : std::nullopt,
       .failure_class = std::string(failure.failure_class()),
       .payload = std::move(payload),
       .metadata = std::move(metadata),
       .attempt = effect.attempt},
      env);
}

// Completes a partly filled closer member by member, the given functions taking precedence. The
// result refers to either given or filled, so both must outlive its use; a complete closer is
// returned without touching filled.
const OpenWorkCloser& with_fallbacks(const OpenWorkCloser& given, OpenWorkCloser& filled,
                                     const platform::Env& env) {
  if (given.complete_effect && given.record_effect_job) return given;
  filled = runtime_job_closer(env);
  if (given.complete_effect) filled.complete_effect = given.complete_effect;
  if (given.record_effect_job) filled.record_effect_job = given.record_effect_job;
  return filled;
}

}  // namespace

// The complete_effect lambda captures env by reference, so env must outlive the returned closer
// and its copies. The job lambda captures nothing.
OpenWorkCloser runtime_job_closer(const platform::Env& env) {
  OpenWorkCloser closer;
  closer.complete_effect = [&env](ws::WorkspaceStore& store, const RuntimeEffectRecord& effect,
                                  const platform::BudgetReservationRecord& reservation,
                                  std::string_view status, const FailurePayload& failure,
                                  const JsonObject& metadata) -> Result<void> {
    // The completion holds the address of failure and a view of status, which is sound because it
    // is used up inside this call.
    RuntimeEffectCompletion completion{.effect = effect,
                                       .reservation = reservation,
                                       .status = status,
                                       .failure = &failure,
                                       .metadata = metadata};
    auto done = record_runtime_effect_completed(store, completion, env);
    // The ledger check after the settlement reports a limit already passed; everything is
    // stored by then, and a run that is ending over its budget must still end.
    if (!done && done.error().is<OptimizerError::BudgetExceeded>()) return {};
    return done;
  };
  closer.record_effect_job = [](ws::WorkspaceStore& store, std::string_view job_id,
                                std::string_view run_id, OptimizerJobKind kind,
                                OptimizerJobStatus status,
                                const std::optional<std::string>& candidate_id,
                                const FailurePayload& failure,
                                const RuntimeEffectRecord& effect) -> Result<void> {
    // The job's queue state is taken from the effect's status, so the effect passed in has to be
    // the re-recorded terminal one, not the open one.
    return record_runtime_effect_job(store, {.candidate_id = candidate_id,
                                             .job_id = job_id,
                                             .run_id = run_id,
                                             .queue_state = effect.status,
                                             .failure = &failure,
                                             .effect = effect,
                                             .status = status,
                                             .kind = kind});
  };
  return closer;
}

// Does not close runtime effects itself; a run with open work has to come through
// terminalize_aborted_gepa_run. The status argument goes into the checkpoint and the cursor
// metadata, while the event and manifest take their status from the phase's TerminalKind.
Result<void> terminalize_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                                        GepaCursorPhase phase, std::string_view status,
                                        std::string_view message, Json failure,
                                        const TerminalWriterOptions& options) {
  const platform::Env& env = options.env ? *options.env : platform::Env::process();
  const TerminalKind kind = terminal_kind(phase);
  const std::string& run_id = context.run_id();
  const auto& paths = context.artifact_paths;

  // 1-2. Usage, cost and the delivered candidate.
  const Json usage = platform::record::to_json(state.usage);
  // Ledger and stopper records are built before the first write, so an error in either returns
  // with nothing stored by this call.
  const auto ledger = TAVRO_TRY(run_usage_ledger(state));
  const auto stoppers = TAVRO_TRY(run_stopper_states(state));
  // Empty when the ledger gives no total cost. The optional is passed on as it is to the run row,
  // manifest row and registry, so an unknown cost is not turned into zero there.
  const std::optional<double> total_cost = usage_ledger_total_cost(ledger);
  const CandidateIdentitySet identities =
      settle_delivered_candidate(state, context.config.gepa.deployment_rule);

  // 3-4. Ledger rows and the cache profile.
  TAVRO_TRY_VOID(ws::record_usage_ledger(context.workspace, run_id, ledger));
  TAVRO_TRY_VOID(ws::record_stopper_states(context.workspace, run_id, stoppers));
  auto profile = TAVRO_TRY(context.request_cache.profile());
  // The JSON has to be taken before the next line moves the profile into its record.
  const Json profile_json = platform::record::to_json(profile);
  const auto profile_record = platform::CacheProfileRecord::from_profile(std::move(profile));
  TAVRO_TRY_VOID(paths.write_json(paths.cache_profile_path, profile_json));
  TAVRO_TRY_VOID(ws::record_cache_profile(context.workspace, run_id, profile_record,
                                          context.request_cache.access_log()));
  // The access log is released after record_cache_profile has read it; releasing it earlier would
  // take away the rows' source. An error above returns before this line and leaves the log held
  // for another attempt.
  context.request_cache.release_access_log();

  // 5-8. The transition, taken only once.
  const std::optional<std::string> delivered = candidate_id_at(state, state.best_candidate_index);
  Json fields = Json::object();
  fields["error"] = failure;
  if (delivered) fields["best_candidate_id"] = *delivered;
  TAVRO_TRY_VOID(transition_run_unless_terminal(context, kind.target, kind.trigger,
                                                kind.transition_message, std::move(fields), env));
  // Taken after the transition step, so the history in the manifest and the cursor includes the
  // move to the terminal state when one was made.
  const Json state_history = sm::history_to_json(context.state_machine.history());

  // 9-10. Storage snapshot and the terminal event, which states the kind's status.
  const Json storage =
      TAVRO_TRY(record_terminal_storage_snapshot(paths, run_id, context.events, options.storage_report));
  const std::string status_name(sm::as_str(kind.target));
  TAVRO_TRY_VOID(context.events.emit(kind.event_type, message,
                                     Json{{"run_id", run_id},
                                          {"status", status_name},
                                          {"cost_usd", cost_json(total_cost)},
                                          {"usage", usage},
                                          {"failure", failure}}));
  // Read directly after the emit, so it gives the position of the terminal event in the feed.
  const std::uint64_t terminal_cursor = last_event_sequence(context.events);

  // 11-12. The failure manifest.
  const Json overlay = selection_authority_overlay(state.candidates, identities, state.rollout_count,
                                                   ledger, total_cost.has_value(),
                                                   total_cost.value_or(0.0),
                                                   resolved_pipeline_value(context.config));
  Json manifest = Json::object();
  manifest["schema_version"] = kFailureManifestSchema;
  manifest["run_id"] = run_id;
  manifest["status"] = status_name;
  manifest["best_candidate_id"] = delivered ? *delivered : std::string(kUnavailable);
  manifest["cost_usd"] = cost_json(total_cost);
  manifest["usage"] = usage;
  manifest["failure"] = failure;
  manifest["state_history"] = state_history;
  manifest["optimizer_terminal_cursor"] = terminal_cursor;
  manifest["event_feed_path"] = platform::display_path(paths.event_feed_path);
  manifest["normalized_event_feed_path"] = platform::display_path(paths.normalized_event_feed_path);
  manifest["cache_profile_path"] = platform::display_path(paths.cache_profile_path);
  manifest["workspace_db_path"] = platform::display_path(paths.workspace_db_path);
  if (auto correlation = correlation_value(context)) manifest["correlation"] = *correlation;
  // Overlay entries are merged last, so an overlay key equal to one set above replaces that value.
  // A overlay that is not an object adds nothing.
  if (overlay.is_object()) {
    for (const auto& [key, value] : overlay.items()) manifest[key] = value;
  }

  // 13-14. Feeds, then the manifest unless a completed run's manifest stands there.
  TAVRO_TRY_VOID(context.events.flush());
  TAVRO_TRY_VOID(platform::normalize_event_feed(paths.event_feed_path,
                                                paths.normalized_event_feed_path, paths.root()));
  context.events.set_lane("enrichment");
  manifest["optimizer_enrichment_cursor"] = last_event_sequence(context.events);
  // The file and the workspace manifest row are written or skipped together, so the row does not
  // describe a failure manifest while the file holds a completed one.
  if (!holds_completed_manifest(paths.manifest_path)) {
    TAVRO_TRY_VOID(paths.write_json(paths.manifest_path, manifest));
    TAVRO_TRY_VOID(ws::record_manifest(context.workspace, run_id, paths.manifest_path,
                                       delivered ? *delivered : std::string(kUnavailable),
                                       total_cost, usage, manifest));
  }
  TAVRO_TRY_VOID(context.events.flush());
  TAVRO_TRY_VOID(ws::record_new_event_stream(context.workspace, run_id, context.events));

  // 15. Run row and registry line.
  namespace reg = platform::registry;
  // Tests the same phase that terminal_kind tested, so run row and registry line agree with the
  // event and the manifest. A phase other than Cancelled is stored as failed.
  if (phase == GepaCursorPhase::Cancelled) {
    TAVRO_TRY_VOID(ws::record_run_cancelled_result(context.workspace, run_id, delivered,
                                                   total_cost, usage));
    TAVRO_TRY(context.run_registry.append(reg::RunRegistryEntry::cancelled(
        paths, context.config, context.cache_mode, context.cache_namespace, total_cost, usage,
        storage, env)));
  } else {
    TAVRO_TRY_VOID(ws::record_run_failed(context.workspace, run_id, delivered, total_cost, usage));
    TAVRO_TRY(context.run_registry.append(reg::RunRegistryEntry::failed(
        paths, context.config, context.cache_mode, context.cache_namespace, total_cost, usage,
        storage, env)));
  }

  // 16-18. The last cursor checkpoint, with no pending work left in it.
  TAVRO_TRY_VOID(write_kept_partial_evaluations(state));
  // The number is raised in the run state before the write, so a repeated attempt uses a fresh
  // one. With 7 stored, this call writes 8; if a later step fails, the next call on the same state
  // writes 9.
  state.checkpoint_sequence += 1;
  GepaCursor& cursor = state.cursor;
  cursor.schema_version = std::string(kGepaCursorSchemaVersion);
  cursor.run_id = run_id;
  cursor.phase = phase;
  cursor.heldout_candidate_index = state.heldout_candidate_index;
  cursor.active_evaluation = state.active_evaluation
                                 ? tavro_optimizer_platform::record::to_json(*state.active_evaluation)
                                 : Json(nullptr);
  cursor.candidates = checkpoint_candidate_records(state.candidates);
  // Saves keep the ledger in the run state only.
  cursor.usage_ledger = Json::array();
  // The array was reset just before, so entries already in the cursor are replaced and a repeated
  // call does not double them.
  for (const auto& entry : state.usage_ledger) cursor.usage_ledger.push_back(entry.serialize());
  cursor.best_candidate_id = delivered;
  cursor.rollout_count = state.rollout_count;
  // This is the run state's own plain number, not the optional ledger total used in the manifest,
  // so an unknown total shows as null there while the cursor still holds a figure.
  cursor.cost_usd = state.cost_usd;
  cursor.usage = usage;
  cursor.stopper_sequence = state.stopper_sequence;
  cursor.checkpoint_sequence = state.checkpoint_sequence;
  cursor.state_history = state_history;
  // Clearing these drops the links but closes nothing, so the effect, job and reservations they
  // name need to be settled beforehand, as the abort path does.
  cursor.pending_job_id.reset();
  cursor.pending_effect_id.reset();
  cursor.pending_reservation_ids.clear();
  // Holds the whole failure manifest, also when the manifest file was left alone because a
  // completed one stands there.
  cursor.error_summary = manifest;
  cursor.metadata = Json{{"status", std::string(status)},
                         {"failure_manifest_path", platform::display_path(paths.manifest_path)}};
  Json snapshot;
  try {
    // Serialization can throw, while this function reports errors through Result, so the exception
    // is turned into a JSON error here. The rows and files written before it remain.
    snapshot = cursor.to_json();
  } catch (const std::exception& e) {
    return platform::fail(OptimizerError::json(platform::JsonError(e.what())));
  }
  const std::string phase_name(as_str(phase));
  // The phase name serves as both run_state and evaluation_stage, and the delivered id as both
  // candidate_id and best_candidate_id, since at the end of a run there is no separate stage or
  // candidate in work.
  auto checkpoint = platform::checkpoints::CheckpointRecord::from_input(
      {.sequence_number = state.checkpoint_sequence,
       .checkpoint_kind = std::string(kGepaCursorCheckpointKind),
       .status = std::string(status),
       .run_state = phase_name,
       .reason = std::string(message),
       .generation = cursor.generation,
       .candidate_id = delivered,
       .evaluation_stage = phase_name,
       .best_candidate_id = delivered,
       .candidate_count = state.candidates.size(),
       .frontier_count = frontier_members(state.candidates).size(),
       .rollout_count = state.rollout_count,
       .cost_usd = state.cost_usd,
       .usage = usage,
       .snapshot = std::move(snapshot),
       .metadata = {}},
      env);
  // The last write of the sequence; its result is the function's, so success means the terminal
  // checkpoint was stored too.
  return context.workspace.record_checkpoint_compacting_previous(run_id, checkpoint);
}

// Work is closed before the run is ended: an error while closing returns early and the run is not
// yet terminalized. A repeated call reads the effects again and passes over those already stored
// under a closed status.
Result<GepaAdvanceOutcome> terminalize_aborted_gepa_run(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        const OptimizerError& error,
                                                        std::string_view message,
                                                        const TerminalWriterOptions& options) {
  const platform::Env& env = options.env ? *options.env : platform::Env::process();
  OpenWorkCloser filled;
  const OpenWorkCloser& closer = with_fallbacks(options.closer, filled, env);
  const bool cancelled = error.is<OptimizerError::Cancelled>();
  const std::string abort_status = cancelled ? "cancelled" : "failed";
  const GepaCursorPhase phase = cancelled ? GepaCursorPhase::Cancelled : GepaCursorPhase::Failed;
  const std::string error_code(error.error_code());
  const std::string& run_id = context.run_id();
  const FailurePayload failure = FailurePayload::from_optimizer_error(error);
  // Ids of effects handled in this call, shared by the pending job step and the sweep so that no
  // effect is completed twice.
  std::set<std::string> closed;

  // The cursor's pending job first, through its own effect and reservation.
  if (state.cursor.pending_job_id) {
    auto job = TAVRO_TRY(context.workspace.optimizer_job(run_id, *state.cursor.pending_job_id));
    // A finished job is left as it is. If its effect is nonetheless still open, the sweep below
    // picks it up.
    const bool finished = job.status == OptimizerJobStatus::Completed ||
                          job.status == OptimizerJobStatus::Failed ||
                          job.status == OptimizerJobStatus::Cancelled ||
                          job.status == OptimizerJobStatus::Expired;
    const auto effect_id = job.payload.find("runtime_effect_id");
    const auto reservation_id = job.payload.find("budget_reservation_id");
    // Both links must be present as strings to take this path. A job lacking one is not an error,
    // since its effect is reached by the sweep, but an id whose lookup fails ends the abort with
    // that error.
    if (!finished && effect_id != job.payload.end() && effect_id->second.is_string() &&
        reservation_id != job.payload.end() && reservation_id->second.is_string()) {
      auto effect = TAVRO_TRY(
          ws::runtime_effect(context.workspace, run_id, effect_id->second.get<std::string>()));
      auto reservation = TAVRO_TRY(ws::budget_reservation(
          context.workspace, run_id, reservation_id->second.get<std::string>()));
      if (effect_is_open(effect.status)) {
        JsonObject metadata{{"abort_status", abort_status}, {"error_code", error_code}};
        TAVRO_TRY_VOID(closer.complete_effect(context.workspace, effect, reservation,
                                              abort_status, failure, metadata));
        closed.insert(effect.runtime_effect_id);
      }
    }
  }

  // Every other open effect of the run.
  auto effects = TAVRO_TRY(ws::WorkspaceView(context.workspace).runtime_effect_records(run_id));
  for (const RuntimeEffectRecord& effect : effects) {
    // The status test runs first, so closed effects are not added to the set. insert(...).second
    // is false for an id already there, which skips the pending job's effect and any duplicate in
    // the list.
    if (!effect_is_open(effect.status) || !closed.insert(effect.runtime_effect_id).second) continue;
    JsonObject metadata{{"abort_status", abort_status},
                        {"abort_scope", "pending_runtime_work"},
                        {"error_code", error_code}};
    // With a reservation, complete_effect settles it and closes the job as well, hence the
    // continue; going on would record the effect and its job a second time.
    if (effect.budget_reservation_id) {
      auto reservation =
          TAVRO_TRY(ws::budget_reservation(context.workspace, run_id, *effect.budget_reservation_id));
      TAVRO_TRY_VOID(closer.complete_effect(context.workspace, effect, reservation, abort_status,
                                            failure, metadata));
      continue;
    }
    // Without a reservation there is nothing to settle, so the effect and its job are recorded
    // here directly. The failure is added to the metadata by hand because no completion step
    // receives it.
    metadata["failure"] = platform::record::to_json(failure);
    const RuntimeEffectRecord terminal =
        terminal_effect(effect, abort_status, failure, metadata, false, env);
    TAVRO_TRY_VOID(ws::record_runtime_effect(context.workspace, terminal));
    // The effect is stored before its job, and the job gets the terminal copy so that its queue
    // state follows. An effect without a job id needs no more than its own record.
    if (effect.job_id) {
      TAVRO_TRY_VOID(closer.record_effect_job(
          context.workspace, *effect.job_id, run_id, runtime_effect_job_kind(effect.effect_kind),
          optimizer_job_status_from_effect_status(abort_status), runtime_effect_candidate_id(effect),
          failure, terminal));
    }
  }

  // The run's failure is this short code and message pair, while the effects above carry the
  // fuller FailurePayload built from the same error.
  Json failure_value{{"error_code", error_code}, {"message", error.to_string()}};
  TAVRO_TRY_VOID(terminalize_gepa_run_state(context, state, phase, abort_status, message,
                                            std::move(failure_value), options));
  // The abort itself succeeded, so the outcome is returned as a value: terminal is true and result
  // is empty. The original error reaches the caller through the status and message, not as an
  // error result.
  return GepaAdvanceOutcome{.result = std::nullopt,
                            .action = GepaTickAction::terminal(run_id, abort_status),
                            .message = std::string(message),
                            .terminal = true};
}

}  // namespace tavro_gepa
