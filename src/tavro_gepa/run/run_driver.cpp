#include "tavro_gepa/run/run_driver.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "tavro_gepa/run/container_inputs.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa {

namespace {
// An action of `kind` on `run_id`, with `value` in the one other field the kind names.
GepaTickAction action(GepaTickAction::Kind kind, std::string run_id,
                      std::string GepaTickAction::*field = nullptr, std::string value = {}) {
  GepaTickAction a;
  a.kind = kind;
  a.run_id = std::move(run_id);
  if (field) a.*field = std::move(value);
  return a;
}
}  // namespace

GepaTickAction GepaTickAction::run_request_claimed(std::string request_id, std::string run_id) {
  return action(Kind::RunRequestClaimed, std::move(run_id), &GepaTickAction::request_id,
                std::move(request_id));
}

GepaTickAction GepaTickAction::run_request_started(std::string request_id, std::string run_id) {
  return action(Kind::RunRequestStarted, std::move(run_id), &GepaTickAction::request_id,
                std::move(request_id));
}

GepaTickAction GepaTickAction::runtime_job_planned(std::string run_id, std::string job_id) {
  return action(Kind::RuntimeJobPlanned, std::move(run_id), &GepaTickAction::job_id,
                std::move(job_id));
}

GepaTickAction GepaTickAction::runtime_job_executed(std::string run_id, std::string job_id) {
  return action(Kind::RuntimeJobExecuted, std::move(run_id), &GepaTickAction::job_id,
                std::move(job_id));
}

GepaTickAction GepaTickAction::runtime_outcome_consumed(std::string run_id, std::string job_id) {
  return action(Kind::RuntimeOutcomeConsumed, std::move(run_id), &GepaTickAction::job_id,
                std::move(job_id));
}

GepaTickAction GepaTickAction::seed_registered(std::string run_id) {
  return action(Kind::SeedRegistered, std::move(run_id));
}

GepaTickAction GepaTickAction::phase_moved(std::string run_id, std::string phase) {
  return action(Kind::PhaseMoved, std::move(run_id), &GepaTickAction::phase, std::move(phase));
}

GepaTickAction GepaTickAction::terminal(std::string run_id, std::string status) {
  return action(Kind::Terminal, std::move(run_id), &GepaTickAction::status, std::move(status));
}

std::string_view as_str(GepaTickAction::Kind kind) {
  using K = GepaTickAction::Kind;
  switch (kind) {
    case K::Wait: return "wait";
    case K::RunRequestClaimed: return "run_request_claimed";
    case K::RunRequestStarted: return "run_request_started";
    case K::RuntimeJobPlanned: return "runtime_job_planned";
    case K::RuntimeJobExecuted: return "runtime_job_executed";
    case K::RuntimeOutcomeConsumed: return "runtime_outcome_consumed";
    case K::SeedRegistered: return "seed_registered";
    case K::PhaseMoved: return "phase_moved";
    case K::Terminal: return "terminal";
  }
  return "wait";
}

GepaAdvanceOutcome GepaAdvanceOutcome::phase_moved(std::string run_id, std::string phase,
                                                   std::string message) {
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::phase_moved(std::move(run_id), std::move(phase));
  outcome.message = std::move(message);
  return outcome;
}

GepaAdvanceOutcome GepaAdvanceOutcome::wait(std::string message) {
  GepaAdvanceOutcome outcome;
  outcome.message = std::move(message);
  return outcome;
}

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::artifacts::GepaRunResult;
using Json = tavro_optimizer_platform::Json;

// A JSON string whose text is not blank; the text untrimmed.
std::optional<std::string> non_blank(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (tavro_optimizer_platform::is_blank(text)) return std::nullopt;
  return text;
}

using tavro_optimizer_platform::json_member;

// The summary's "failure" object's key, else the summary's own.
std::optional<std::string> summary_text(const Json& summary, std::string_view key) {
  if (const Json* failure = json_member(summary, "failure");
      failure && json_member(*failure, key)) {
    return non_blank(json_member(*failure, key));
  }
  return non_blank(json_member(summary, key));
}

std::optional<std::string> latest_runtime_failure(GepaRunContext& context) {
  tavro_optimizer_platform::workspace::WorkspaceView view(context.workspace);
  auto effects = view.runtime_effect_records(context.run_id());
  if (!effects) return std::nullopt;
  const tavro_optimizer_platform::runtime_records::RuntimeEffectRecord* latest = nullptr;
  for (const auto& effect : *effects) {
    if (effect.status != "failed") continue;
    if (!latest || effect.updated_at >= latest->updated_at) latest = &effect;
  }
  if (!latest) return std::nullopt;
  const Json metadata(latest->metadata);
  if (const Json* failure = json_member(metadata, "failure")) {
    if (auto text = non_blank(json_member(*failure, "message"))) return text;
  }
  return non_blank(json_member(metadata, "message"));
}

Result<std::optional<GepaRunResult>> result_from_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  const std::string text = TAVRO_TRY(tavro_optimizer_platform::read_file(path));
  return TAVRO_TRY(GepaRunResult::from_json_text(text));
}
}  // namespace


OptimizerError terminal_outcome_error(GepaRunContext& context, const GepaRunState& state,
                                      const GepaAdvanceOutcome& outcome) {
  const GepaCursor& cursor = state.cursor;
  if (cursor.phase == GepaCursorPhase::Cancelled) return OptimizerError::Cancelled{context.run_id()};
  if (cursor.phase != GepaCursorPhase::Failed) {
    return OptimizerError::Invariant{"GEPA run " + context.run_id() + " reached terminal state " +
                                     std::string(as_str(cursor.phase)) + " without a result"};
  }
  std::optional<std::string> message, code, manifest;
  if (cursor.error_summary) {
    message = summary_text(*cursor.error_summary, "message");
    code = summary_text(*cursor.error_summary, "error_code");
    if (json_member(*cursor.error_summary, "failure_manifest_path")) {
      manifest = non_blank(json_member(*cursor.error_summary, "failure_manifest_path"));
    }
  }
  if (!manifest) manifest = non_blank(json_member(cursor.metadata, "failure_manifest_path"));
  std::string text = "GEPA run " + context.run_id() + " failed";
  if (code) text.append(" (").append(*code).append(")");
  if (message) {
    text.append(": ").append(*message);
  } else if (!tavro_optimizer_platform::is_blank(outcome.message)) {
    text.append(": ").append(outcome.message);
  }
  if (auto runtime = latest_runtime_failure(context);
      runtime && text.find(*runtime) == std::string::npos) {
    text.append("; runtime failure: ").append(*runtime);
  }
  if (manifest) text.append(" [manifest: ").append(*manifest).append("]");
  return OptimizerError::Failed{std::move(text)};
}

namespace {

// The cause of a request failed while its run was in progress (start-up fails the requests a
// crashed service held): the run ends failed, naming the request and the recorded cause.
Result<std::optional<OptimizerError>> failed_request_cause(
    tavro_optimizer_platform::workspace::RunRequestQueue& requests, const std::string& request_id) {
  const auto row = TAVRO_TRY(requests.run_request(request_id));
  std::string text = "run request " + request_id + " was failed";
  if (const Json* cause = json_member(row.error, "cause"); cause && cause->is_string())
    text.append(": ").append(cause->get<std::string>());
  return OptimizerError::Failed{std::move(text)};
}

}  // namespace

std::string_view aborted_run_message(const OptimizerError& cause) {
  return cause.is<OptimizerError::Failed>() ? "GEPA run failed" : "GEPA run cancelled";
}

Result<std::optional<OptimizerError>> check_cancelled(
    const std::optional<GepaCancellationSource>& source) {
  if (!source) return std::nullopt;
  if (source->cancel_flag && source->cancel_flag->load()) {
    return OptimizerError::Cancelled{source->run_request_id};
  }

  if (source->service_database_path.empty()) return std::nullopt;
  std::optional<tavro_optimizer_platform::workspace::WorkspaceStore> opened;
  if (!source->service_store)
    opened = TAVRO_TRY(tavro_optimizer_platform::workspace::WorkspaceStore::open_existing(
        source->service_database_path));
  tavro_optimizer_platform::workspace::RunRequestQueue requests(
      source->service_store ? *source->service_store : *opened);
  auto status = TAVRO_TRY(requests.run_request_status(source->run_request_id));
  if (status && *status == "cancelled") return OptimizerError::Cancelled{source->run_request_id};
  if (status && *status == "failed") return failed_request_cause(requests, source->run_request_id);
  if (!source->lease_id) return std::nullopt;
  auto renewed = TAVRO_TRY(requests.heartbeat_run_request(source->run_request_id,
                                                          *source->lease_id,
                                                          source->lease_seconds));
  if (renewed) return std::nullopt;
  status = TAVRO_TRY(requests.run_request_status(source->run_request_id));
  if (status && *status == "cancelled") return OptimizerError::Cancelled{source->run_request_id};
  return OptimizerError::Invariant{"run request " + source->run_request_id +
                                   " lost service lease " + *source->lease_id +
                                   " during execution"};
}

GepaAdvanceOutcome paused_gepa_outcome(const GepaRunContext& context) {
  return GepaAdvanceOutcome::phase_moved(context.run_id(), "paused", "GEPA run is paused");
}

Result<std::optional<GepaRunResult>> terminal_result_from_cursor(GepaRunContext& context,
                                                                 const GepaRunState& state) {
  const auto& summary = state.cursor.terminal_summary;
  if (summary && json_member(*summary, "best_candidate") &&
      json_member(*summary, "manifest_path")) {
    return TAVRO_TRY(GepaRunResult::from_json(*summary));
  }
  // The workspace keeps the manifest beside the run's rows: the file may be cleaned or moved.
  if (auto stored = TAVRO_TRY(
          tavro_optimizer_platform::workspace::run_manifest(context.workspace, context.run_id()))) {
    return TAVRO_TRY(GepaRunResult::from_json(*stored));
  }
  if (summary) {
    if (auto path = non_blank(json_member(*summary, "manifest_path"))) {
      return result_from_file(*path);
    }
  }
  return std::nullopt;
}

Result<void> refresh_terminal_run_projection(GepaRunContext& context, const GepaRunState& state) {
  namespace ws = tavro_optimizer_platform::workspace;
  if (TAVRO_TRY(context.workspace.has_manifest(context.run_id()))) return {};
  Json usage;
  try {
    usage = tavro_optimizer_platform::record::to_json(state.usage);
  } catch (const std::exception& e) {
    return fail(OptimizerError::json(tavro_optimizer_platform::JsonError(e.what())));
  }
  std::optional<double> cost;
  if (!state.usage_ledger.empty()) {
    double sum = 0.0;
    bool known = true;
    for (const auto& entry : state.usage_ledger) {
      if (!entry.cost_usd || !std::isfinite(*entry.cost_usd) || *entry.cost_usd < 0.0) {
        known = false;
        break;
      }
      sum += *entry.cost_usd;
    }
    if (known) cost = sum;
  }
  const auto& best_id = state.cursor.best_candidate_id;
  switch (state.cursor.phase) {
    case GepaCursorPhase::Completed: {
      std::optional<std::string> best = best_id;
      if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
        best = state.candidates[*state.best_candidate_index].candidate_id;
      }
      if (!best) return {};
      return ws::record_run_finished(context.workspace, context.run_id(), *best, cost, usage);
    }
    case GepaCursorPhase::Failed:
      return ws::record_run_failed(context.workspace, context.run_id(), best_id, cost, usage);
    case GepaCursorPhase::Cancelled:
      return ws::record_run_cancelled_result(context.workspace, context.run_id(), best_id, cost,
                                             usage);
    default:
      return {};
  }
}

Result<GepaAdvanceOutcome> advance_gepa_sync_serial_once(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaExecutionOptions& options,
                                                         const GepaDriverServices& services) {
  const GepaCursorPhase phase = state.cursor.phase;
  if (phase == GepaCursorPhase::Completed) {
    TAVRO_TRY_VOID(refresh_terminal_run_projection(context, state));
    GepaAdvanceOutcome outcome;
    outcome.result = TAVRO_TRY(terminal_result_from_cursor(context, state));
    outcome.action = GepaTickAction::terminal(context.run_id(), "completed");
    outcome.message = "GEPA run already completed";
    outcome.terminal = true;
    return outcome;
  }
  if (phase == GepaCursorPhase::Failed || phase == GepaCursorPhase::Cancelled) {
    TAVRO_TRY_VOID(refresh_terminal_run_projection(context, state));
    GepaAdvanceOutcome outcome;
    outcome.action = GepaTickAction::terminal(context.run_id(), std::string(as_str(phase)));
    outcome.message = "GEPA run already " + std::string(as_str(phase));
    outcome.terminal = true;
    return outcome;
  }
  auto cause = TAVRO_TRY(check_cancelled(options.cancellation));
  if (cause) return services.terminalize_aborted(context, state, *cause, aborted_run_message(*cause));
  if (phase == GepaCursorPhase::Paused) return paused_gepa_outcome(context);
  const GepaStepResources resources = TAVRO_TRY(services.ensure_step_resources(context, state));
  auto outcome = state.cursor.pending_job_id
                     ? services.advance_pending_job(context, state, resources,
                                                    *state.cursor.pending_job_id)
                     : services.advance_phase(context, state, resources, phase);
  if (!outcome && outcome.error().is<OptimizerError::Failed>()) {
    return services.terminalize_failed(context, state, outcome.error());
  }
  return outcome;
}

namespace {
// Whether a step's commit stores the request cache's accesses the step made. The heldout
// evaluation's steps leave theirs to the run's end, which stores them with the cache's profile
// in a transaction of their own: a heldout step's transaction holds a whole evaluation's
// frames already, and with a row for each of its rollouts' accesses besides it made a log a
// third larger (the largest of a 1,000-rollout run's end). What they hold is bounded by the
// heldout split, not by the run.
bool stores_its_cache_accesses(const GepaRunState& state) {
  return state.cursor.phase != GepaCursorPhase::Heldout &&
         state.cursor.phase != GepaCursorPhase::Finalizing;
}

// The group commit of one engine step: the workspace and the transition log each take
// the step's writes in one transaction, the feeds' lines are written as emitted and synced once,
// before the commits. A kill -9 loses nothing written; a power loss loses at most the step in
// progress, which the resume repeats from the last committed cursor. Dropped uncommitted (the
// step failed), every write of the step since its last publish is rolled back.
class StepCommit {
 public:
  static Result<StepCommit> begin(GepaRunContext& context) {
    StepCommit step(context);
    step.open_ = true;
    TAVRO_TRY_VOID(context.transition_log.begin_step());
    TAVRO_TRY_VOID(context.workspace.begin_step());
    context.events.defer_syncs(true);
    step.files_ = std::make_unique<tavro_optimizer_platform::DeferredFileSyncs>();
    return step;
  }
  // The next step goes on in this one's transactions: what the feeds hold now is where a commit
  // forced inside it stands (`commit_carried_steps`).
  void carry_into_next_step() {
    ++carried_;
    context_->carried_steps =
        GepaRunContext::CarriedSteps{.files = files_.get(),
                                     .lines = context_->events.committed_lines(),
                                     .check = context_->events.committed_check()};
  }
  // The steps this commit holds open before the step in progress.
  std::size_t carried() const { return carried_; }
  StepCommit(StepCommit&& other) noexcept
      : context_(std::exchange(other.context_, nullptr)),
        open_(std::exchange(other.open_, false)),
        carried_(std::exchange(other.carried_, 0)),
        files_(std::move(other.files_)) {}
  StepCommit& operator=(StepCommit&&) = delete;
  ~StepCommit() { abandon(); }

  // `state` is the run's state after the step: see `stores_its_cache_accesses`.
  Result<void> commit(const GepaRunState& state) {
    context_->carried_steps.reset();
    // The step has repeated what a killed process lost of it up to here: the lost attempt may
    // have been several steps committed together, which the repeat commits one by one, and a
    // lane step ends the jobs it finds back, so what the lost attempt wrote may be written
    // again by a later step.
    context_->events.settle_lost_attempt(/*keep_unrepeated=*/true);
    // The request cache's accesses of the steps this commit ends are stored with them: the log
    // holds an access only until its step is committed, and the run's end stores only the
    // heldout evaluation's and its own.
    auto& cache = context_->request_cache;
    const bool accessed = !cache.access_log().empty() && stores_its_cache_accesses(state);
    Result<void> committed =
        accessed ? tavro_optimizer_platform::workspace::record_cache_accesses(
                       context_->workspace, context_->run_id(), cache.access_log())
                 : Result<void>{};
    if (committed)
      committed = commit_group_writes(*files_, context_->events, context_->transition_log,
                                      context_->workspace, context_->run_id());
    if (!committed) abandon();
    else if (accessed) cache.release_access_log();
    files_.reset();
    open_ = false;
    return committed;
  }

 private:
  explicit StepCommit(GepaRunContext& context) : context_(&context) {}
  // Rolls back what is still open; a part already committed ignores it.
  void abandon() {
    if (!std::exchange(open_, false)) return;
    context_->carried_steps.reset();
    files_.reset();
    context_->events.defer_syncs(false);
    context_->workspace.abandon_step();
    context_->transition_log.abandon_step();
  }
  GepaRunContext* context_;
  bool open_ = false;
  std::size_t carried_ = 0;
  std::unique_ptr<tavro_optimizer_platform::DeferredFileSyncs> files_;
};

// Steps committed together, at most this many: what a kill makes the resume repeat.
constexpr std::size_t kMaxStepsCommittedTogether = 16;

// Whether the run loop may go on to the next step in this step's transactions: the step called
// no peer, handed no job to a worker and took in no answer a worker held (so nothing paid is
// uncommitted; see `GepaRunContext::step_reached_peer`), is not a wait (the loop sleeps after
// it) nor the run's end or heldout evaluation (a heldout step stores a whole evaluation's
// frames: steps of it together would make one log as large as the heldout split's), and is no
// repeat of a lost attempt (whose commit settles what the feeds hold). A kill before the group's commit resumes from the last commit and repeats the
// group: its lines are held and written again by none of its steps, its rows were never
// committed, and it sent no request to pay again.
bool may_carry_into_next_step(const GepaRunContext& context, const GepaRunState& state,
                              const GepaAdvanceOutcome& step, const StepCommit& commit) {
  // The run's end commits its pieces on their own (see `finalize/completion.hpp`).
  return !step.terminal && step.action.kind != GepaTickAction::Kind::Wait &&
         state.cursor.phase != GepaCursorPhase::Heldout &&
         state.cursor.phase != GepaCursorPhase::Finalizing &&
         !context.step_reached_peer && !context.events.holds_repeats() &&
         commit.carried() + 1 < kMaxStepsCommittedTogether;
}

// Every engine step is group-committed, a pipeline tick as much as a serial step.
Result<std::optional<StepCommit>> begin_step(GepaRunContext& context) {
  return std::optional<StepCommit>(TAVRO_TRY(StepCommit::begin(context)));
}
}  // namespace

Result<GepaAdvanceOutcome> advance_gepa_once(GepaRunContext& context, GepaRunState& state,
                                             bool from_service_tick,
                                             const GepaExecutionOptions& options,
                                             const GepaDriverServices& services) {
  const GepaPipelineRuntimePlan plan = TAVRO_TRY(GepaPipelineRuntimePlan::from_config(context.config));
  if (!plan.is_async()) return advance_gepa_sync_serial_once(context, state, options, services);
  return services.advance_async(context, state, from_service_tick, options, plan);
}

namespace {
// A rest point: the run's newest cursor, when a step stored it as changes, is stored whole.
Result<bool> store_cursor_whole(GepaRunContext& context) {
  return context.workspace.store_latest_checkpoint_whole(context.run_id(), kGepaCursorCheckpointKind);
}

// The booked usage of the run by side, in the terms of the progress lines' running totals.
Json usage_so_far(const GepaRunState& state) {
  std::uint64_t policy_tokens = 0, policy_rollouts = 0, proposer_tokens = 0, proposer_jobs = 0;
  // A side's cost is null (NaN here) once one of its entries has none, as the lines' totals
  // then are.
  double policy_cost = 0.0, proposer_cost = 0.0;
  auto add = [](double& sum, const std::optional<double>& cost) {
    if (cost && std::isfinite(*cost) && *cost >= 0.0) sum += *cost;
    else sum = std::numeric_limits<double>::quiet_NaN();
  };
  for (const auto& entry : state.usage_ledger) {
    if (entry.boundary.starts_with("proposer")) {
      proposer_tokens += entry.total_tokens;
      proposer_jobs += 1;
      add(proposer_cost, entry.cost_usd);
    } else {
      policy_tokens += entry.total_tokens;
      policy_rollouts += entry.call_count;
      add(policy_cost, entry.cost_usd);
    }
  }
  auto amount = [](double sum) { return std::isnan(sum) ? Json(nullptr) : Json(sum); };
  return Json{{"policy_tokens", policy_tokens},
              {"policy_rollouts", policy_rollouts},
              {"policy_cost_usd", amount(policy_cost)},
              {"proposer_tokens", proposer_tokens},
              {"proposer_jobs", proposer_jobs},
              {"proposer_cost_usd", amount(proposer_cost)}};
}

// A finished run's file keeps neither candidate objects no row uses nor the pages its end
// freed. Outside any step: both go in bounded transactions, the log folded after each, so
// neither the log nor the file grows with the run meanwhile; a kill in between leaves the rest
// to the next execution of the finished run, which tidies it again, and so does a reader that
// keeps the log from being folded.
Result<void> tidy_finished_run(GepaRunContext& context) {
  TAVRO_TRY(context.workspace.release_unused_candidate_objects(context.run_id()));
  TAVRO_TRY(context.workspace.reclaim_free_pages());
  // The end gave pages back at its commits; the file at rest keeps them for a reclaim.
  return context.workspace.reclaim_at_commits(false);
}

GepaContextOpenOptions open_options(const GepaExecutionOptions& options) {
  return GepaContextOpenOptions{.artifact_store = options.artifact_store,
                                .owning_service_url = options.owning_service_url,
                                .has_cancellation_source = options.cancellation.has_value()};
}
}  // namespace

Result<GepaRunResult> execute_gepa_with_options(tavro_optimizer_platform::TavroOptimizerConfig config,
                                                GepaExecutionOptions options,
                                                const GepaDriverServices& services,
                                                const tavro_optimizer_platform::Env& env) {
  TAVRO_TRY_VOID(config.resolve_runtime_targets(env));
  struct RunEnded {
    const GepaDriverServices& services;
    std::string run_id;
    ~RunEnded() {
      if (services.run_ended) services.run_ended(run_id);
    }
  } run_ended{services, config.run.run_id};
  GepaContextOpenOptions opening = open_options(options);
  opening.refuse_changed_finished_run = true;
  GepaRunContext context = TAVRO_TRY(open_gepa_run_context(std::move(config), opening, env));
  // The run holds both databases open from its start to its end.
  context.workspace.copy_log_at_close();
  context.transition_log.copy_log_at_close();
  TAVRO_TRY(store_cursor_whole(context));
  GepaRunState state = TAVRO_TRY(restore_gepa_run_state(context));
  if (services.check_run_start && !is_terminal(state.cursor.phase))
    TAVRO_TRY_VOID(services.check_run_start(context.config, env));
  // A run taken up again says where it stands, so that its progress reads on from there.
  if (!is_terminal(state.cursor.phase) && state.rollout_count > 0) {
    TAVRO_TRY_VOID(context.events.emit(
        "gepa.run.resumed", "GEPA run resumed",
        Json{{"run_id", context.run_id()},
             {"generation", state.cursor.generation},
             {"rollout_count", state.rollout_count},
             {"phase", std::string(as_str(state.cursor.phase))},
             {"usage_so_far", usage_so_far(state)}}));
  }
  // Declared after the context, so its workers have ended before anything they use goes; it
  // is stopped before the loop returns, so no work of it outlives the run's last step.
  std::unique_ptr<GepaOffStepWork> off_step =
      services.open_off_step_work ? services.open_off_step_work(context, env) : nullptr;
  context.off_step_work = off_step.get();
  struct StopOffStep {
    GepaRunContext& context;
    std::unique_ptr<GepaOffStepWork>& work;
    ~StopOffStep() {
      if (work) work->stop();
      context.off_step_work = nullptr;
    }
  } stop_off_step{context, off_step};
  // Steps may store the cursor as changes; the close is a rest point however the run ends.
  auto run = [&]() -> Result<GepaRunResult> {
    // The open group commit: its steps so far called no peer (see `may_carry_into_next_step`).
    std::optional<StepCommit> commit;
    for (;;) {
      // An interrupt stops between steps and leaves the run as its last step persisted it, so
      // the next execution resumes it.
      if (options.interrupted && options.interrupted()) {
        if (commit) TAVRO_TRY_VOID(commit->commit(state));
        return fail(OptimizerError::Cancelled{"interrupted"});
      }
      if (!commit) commit.emplace(TAVRO_TRY(StepCommit::begin(context)));
      context.step_reached_peer = false;
      auto step = advance_gepa_once(context, state, false, options, services);
      context.carried_steps.reset();
      if (!step) {
        // Running out of budget is a planned stop: its terminal record is part of the step.
        if (step.error().is<OptimizerError::BudgetExceeded>()) {
          TAVRO_TRY(services.terminalize_aborted(context, state, step.error(),
                                                 "GEPA budget exhausted"));
          if (commit) TAVRO_TRY_VOID(commit->commit(state));
        }
        return fail(std::move(step).error());
      }
      if (commit && may_carry_into_next_step(context, state, *step, *commit)) {
        commit->carry_into_next_step();
        continue;
      }
      if (commit) TAVRO_TRY_VOID(commit->commit(state));
      commit.reset();
      if (step->terminal && step->result) TAVRO_TRY_VOID(tidy_finished_run(context));
      if (step->terminal) {
        if (off_step) off_step->stop();
        if (step->result) return std::move(*step->result);
        return fail(terminal_outcome_error(context, state, *step));
      }
      if (step->action.kind == GepaTickAction::Kind::Wait) {
        // Work out between steps wakes the loop when it is ready; with none, what the step
        // waits on (a retry coming due) has no event to wait on.
        if (off_step && off_step->busy())
          off_step->wait_until_ready();
        else
          services.sleep(std::chrono::milliseconds(250));
      }
    }
  };
  auto result = run();
  auto at_rest = store_cursor_whole(context);
  if (!at_rest && result) return fail(std::move(at_rest.error()));
  // A cursor stored whole only now frees the pages of its chain.
  if (at_rest && *at_rest && result) TAVRO_TRY_VOID(tidy_finished_run(context));
  // The closes would each sync their own file; copied here, both share one sync.
  auto copied = copy_logs_before_close(context.transition_log, context.workspace);
  if (!copied && result) return fail(std::move(copied.error()));
  return result;
}

GepaOpenRun::GepaOpenRun(std::unique_ptr<GepaRunContext> context,
                         std::unique_ptr<GepaRunState> state)
    : context_(std::move(context)), state_(std::move(state)) {}
GepaOpenRun::GepaOpenRun(GepaOpenRun&&) noexcept = default;
GepaOpenRun& GepaOpenRun::operator=(GepaOpenRun&&) noexcept = default;
GepaOpenRun::~GepaOpenRun() = default;

Result<GepaOpenRun> GepaOpenRun::open(tavro_optimizer_platform::TavroOptimizerConfig config,
                                      const GepaExecutionOptions& options,
                                      const tavro_optimizer_platform::Env& env) {
  auto context = std::make_unique<GepaRunContext>(
      TAVRO_TRY(open_gepa_run_context(std::move(config), open_options(options), env)));
  TAVRO_TRY(store_cursor_whole(*context));
  auto state = std::make_unique<GepaRunState>(TAVRO_TRY(restore_gepa_run_state(*context)));
  return GepaOpenRun(std::move(context), std::move(state));
}

namespace {
// The run directory's lock (the opening's, or taken again) until the end of one step or rest
// point of an open run: between steps another process may take the directory, which the owner
// sees in the stored cursor's sequence.
class HeldRunLock {
 public:
  static Result<HeldRunLock> take(GepaRunContext& context) {
    if (!context.run_lock)
      context.run_lock = TAVRO_TRY(tavro_optimizer_platform::artifacts::RunDirectoryLock::acquire(
          context.artifact_paths.run_dir));
    return HeldRunLock(context.run_lock);
  }
  HeldRunLock(HeldRunLock&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  HeldRunLock& operator=(HeldRunLock&&) = delete;
  ~HeldRunLock() {
    if (slot_) slot_->reset();
  }

 private:
  explicit HeldRunLock(std::optional<tavro_optimizer_platform::artifacts::RunDirectoryLock>& slot)
      : slot_(&slot) {}
  std::optional<tavro_optimizer_platform::artifacts::RunDirectoryLock>* slot_;
};
}  // namespace

Result<GepaAdvanceOutcome> GepaOpenRun::advance_once(const GepaExecutionOptions& options,
                                                     bool from_service_tick,
                                                     const GepaDriverServices& services) {
  const auto held = TAVRO_TRY(HeldRunLock::take(*context_));
  auto commit = TAVRO_TRY(begin_step(*context_));
  auto outcome =
      TAVRO_TRY(advance_gepa_once(*context_, *state_, from_service_tick, options, services));
  if (commit) TAVRO_TRY_VOID(commit->commit(*state_));
  if (outcome.terminal && services.run_ended) services.run_ended(context_->run_id());
  return outcome;
}

std::uint64_t GepaOpenRun::checkpoint_sequence() const { return state_->checkpoint_sequence; }

Result<std::optional<std::uint64_t>> GepaOpenRun::stored_checkpoint_sequence() {
  auto select = TAVRO_TRY(context_->workspace.connection().prepare(
      "SELECT MAX(sequence_number) FROM checkpoints WHERE run_id = ?1 AND checkpoint_kind = ?2"));
  TAVRO_TRY_VOID(select.bind(1, context_->run_id()));
  TAVRO_TRY_VOID(select.bind(2, kGepaCursorCheckpointKind));
  if (!TAVRO_TRY(select.step()) || select.column_type(0) == tavro_optimizer_platform::SqliteType::Null)
    return std::optional<std::uint64_t>();
  const std::int64_t newest = TAVRO_TRY(select.column_int64(0));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(newest));
}

GepaCursorPhase GepaOpenRun::phase() const { return state_->cursor.phase; }

Result<void> GepaOpenRun::store_at_rest() {
  const auto held = TAVRO_TRY(HeldRunLock::take(*context_));
  if (TAVRO_TRY(stored_checkpoint_sequence()) != std::optional<std::uint64_t>(checkpoint_sequence()))
    return {};
  TAVRO_TRY(store_cursor_whole(*context_));
  if (state_->cursor.phase == GepaCursorPhase::Completed) TAVRO_TRY_VOID(tidy_finished_run(*context_));
  return {};
}

const std::string& GepaOpenRun::run_id() const { return context_->run_id(); }

Result<GepaAdvanceOutcome> advance_gepa_config_once(
    tavro_optimizer_platform::TavroOptimizerConfig config, GepaExecutionOptions options,
    bool from_service_tick, const GepaDriverServices& services,
    const tavro_optimizer_platform::Env& env) {
  auto run = TAVRO_TRY(GepaOpenRun::open(std::move(config), options, env));
  return run.advance_once(options, from_service_tick, services);
}

}  // namespace tavro_gepa
