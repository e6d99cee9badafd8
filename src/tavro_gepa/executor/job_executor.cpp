#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/executor/terminal_metadata.hpp"
#include "tavro_gepa/executor/runtime_jobs.hpp"
#include "tavro_gepa/executor/stored_runtime_outcome.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::finite_or_null;

namespace {

// The reservation's cost ceiling per rollout of a batch: what a failed rollout is committed at.
std::optional<double> failed_rollout_share(const RuntimeEffectOutcome& outcome,
                                           const tavro_optimizer_platform::BudgetReservationRecord& reservation) {
  const auto* batch = std::get_if<RuntimeRolloutBatchOutcome>(&outcome);
  if (batch == nullptr || !reservation.max_cost_usd) return std::nullopt;
  const std::size_t items = batch->outcomes.size() + batch->failures.size();
  if (items == 0) return std::nullopt;
  return *reservation.max_cost_usd / static_cast<double>(items);
}

void add_completion_keys(RuntimeTerminalMetadata& terminal, double wall_seconds,
                         const tavro_optimizer_platform::TavroOptimizerConfig& config) {
  auto& m = terminal.metadata;
  m["wall_seconds"] = finite_or_null(wall_seconds);
  if (auto serial = m.find("estimated_serial_wall_seconds");
      serial != m.end() && serial->second.is_number() && wall_seconds > 0.0)
    m["estimated_effective_concurrency"] =
        finite_or_null(serial->second.get<double>() / wall_seconds);
  if (terminal.rollout_count > 0) {
    m["avg_wall_seconds_per_rollout"] =
        finite_or_null(wall_seconds / static_cast<double>(terminal.rollout_count));
    m["rollout_concurrency"] = std::max<std::uint64_t>(config.gepa.pipeline.workers.rollout, 1);
    m["rollout_submission_mode"] = config.gepa.rollout_submission_mode;
  }
}

// The job's effect and reservation ids, and whether it is a proposer job. A proposer job's
// payload carries every candidate, so the members are found by a scan of the stored text;
// anything the scan cannot answer plainly takes the whole read, with its errors.
struct JobEffectIds {
  std::string effect_id;
  std::string reservation_id;
  bool proposer = false;
};

Result<JobEffectIds> job_effect_ids(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                                    std::string_view run_id, std::string_view job_id,
                                    const std::optional<KeptProposerRequest>& kept) {
  // The proposer job this process planned names the ids it was stored with.
  using tavro_optimizer_platform::is_blank;
  if (kept && kept->job_id == job_id && !is_blank(kept->runtime_effect_id) &&
      !is_blank(kept->budget_reservation_id))
    return JobEffectIds{kept->runtime_effect_id, kept->budget_reservation_id, true};
  std::optional<JobEffectIds> scanned;
  const bool stored = TAVRO_TRY(store.read_optimizer_job_payload_text(
      run_id, job_id, [&](std::string_view payload) {
        auto plain_text = [&](std::string_view key) -> std::optional<std::string> {
          const auto member = tavro_optimizer_platform::top_level_member(payload, key);
          const std::string_view v = member.value;
          if (member.kind != tavro_optimizer_platform::TopLevelMember::Kind::Found ||
              v.size() < 2 || v.front() != '"' || v.back() != '"' ||
              v.find('\\') != std::string_view::npos)
            return std::nullopt;
          std::string text(v.substr(1, v.size() - 2));
          if (tavro_optimizer_platform::is_blank(text)) return std::nullopt;
          return text;
        };
        auto effect = plain_text("runtime_effect_id");
        auto reservation = plain_text("budget_reservation_id");
        if (effect && reservation)
          scanned.emplace(JobEffectIds{std::move(*effect), std::move(*reservation),
                                       plain_text("dispatch_kind") == "proposer"});
      }));
  if (stored && scanned) return std::move(*scanned);
  const auto job = TAVRO_TRY(store.optimizer_job(run_id, job_id));
  return JobEffectIds{TAVRO_TRY(required_job_string(job, "runtime_effect_id")),
                      TAVRO_TRY(required_job_string(job, "budget_reservation_id"))};
}

}  // namespace

Result<HeldRuntimeJob> GepaRuntimeExecutor::begin_pending_optimizer_job(std::string_view run_id,
                                                                        std::string_view job_id) {
  namespace ws = tavro_optimizer_platform::workspace;
  const JobEffectIds ids =
      TAVRO_TRY(job_effect_ids(store, run_id, job_id, context.kept_proposer_request));
  auto effect = TAVRO_TRY(ws::runtime_effect(store, run_id, ids.effect_id));
  auto reservation = TAVRO_TRY(ws::budget_reservation(store, run_id, ids.reservation_id));
  std::string lease_id = runtime_lease_id(worker_id, job_id, env);

  // A proposer job's request is parsed once, for the dispatch; the job's writes put back the
  // text it was read from.
  // Inside a step the claim commits only with the keep-alive that follows it, so one statement
  // does both: a job's row (a proposer job's is megabytes) is rewritten once.
  std::optional<tavro_optimizer_platform::jobs::OptimizerJob> claimed;
  // The request in the one form it is held in: the planner's, else the text read back whole.
  std::optional<tavro_optimizer_platform::DocumentWithObjects> request_text;
  const bool claimed_running = store.in_step();
  auto& kept = context.kept_proposer_request;
  const bool payload_kept = kept && kept->job_id == job_id && !kept->payload_text.empty();
  if (ids.proposer) {
    // The kept request is not handed through the claim: it stays in its stored form.
    auto holding =
        payload_kept
            ? TAVRO_TRY(store.claim_optimizer_job_with_payload(
                  run_id, job_id, lease_id, std::string_view(worker_id), lease_seconds,
                  std::exchange(kept->payload_text, {}), std::string(), claimed_running))
            : TAVRO_TRY(store.claim_optimizer_job_holding_member(
                  run_id, job_id, lease_id, std::string_view(worker_id), lease_seconds,
                  "request", claimed_running));
    if (holding) {
      claimed = std::move(holding->job);
      if (payload_kept)
        request_text = std::exchange(kept->request, {});
      else if (holding->member_text)
        request_text.emplace(tavro_optimizer_platform::DocumentWithObjects{
            std::move(*holding->member_text), {}});
    }
  } else {
    claimed = TAVRO_TRY(store.claim_optimizer_job(run_id, job_id, lease_id,
                                                  std::string_view(worker_id), lease_seconds,
                                                  claimed_running));
  }
  if (!claimed)
    return fail(OptimizerError::Invariant{fmt::format(
        "GEPA runtime executor could not claim pending optimizer job run_id={} job_id={}", run_id,
        job_id)});
  // Running differs from the claimed job only in its status and lease times, which nothing
  // below reads: the job is not read back.
  if (!claimed_running &&
      !TAVRO_TRY(store.renew_optimizer_job_lease(run_id, job_id, lease_id, lease_seconds)))
    return fail(OptimizerError::Invariant{fmt::format(
        "GEPA runtime executor lost optimizer job lease before running run_id={} job_id={} "
        "lease_id={}",
        run_id, job_id, lease_id)});
  claimed->status = tavro_optimizer_platform::jobs::OptimizerJobStatus::Running;
  auto running_effect =
      TAVRO_TRY(record_runtime_effect_running(store, effect, reservation, job_id, env));

  // The job is written back whole after the dispatch (its outcome, then its summary): the
  // request is lent to the dispatch rather than copied. The request of a job this process
  // planned is not parsed at all when the proposer's input was kept: a cache reads the tree
  // only to compare it with a stored row, so it is handed the text.
  const bool input_kept =
      kept && kept->job_id == job_id && kept->input && !kept->summary.text.empty();
  auto payload = [&]() -> Result<RuntimeEffectDispatchPayload> {
    if (!request_text) return RuntimeEffectDispatchPayload::from_job_lending_request(*claimed);
    if (input_kept) return RuntimeEffectDispatchPayload::from_job(*claimed);
    // Put together whole only to be read here.
    const std::string whole = TAVRO_TRY(tavro_optimizer_platform::whole_document(
        *request_text, tavro_optimizer_platform::kRequestObjectPaths));
    return RuntimeEffectDispatchPayload::from_job_with_request_text(*claimed, whole);
  }();
  if (!payload)
    return fail(fail_runtime_effect_and_return(store, running_effect, reservation,
                                               std::move(payload.error()),
                                               "dispatch_payload_decode", env));
  std::optional<HeldRequestText> request;
  if (request_text) {
    request.emplace(HeldRequestText{
        .text = std::make_shared<const tavro_optimizer_platform::DocumentWithObjects>(
            std::move(*request_text)),
        .summary = {}});
    if (kept && kept->job_id == job_id) request->summary = std::exchange(kept->summary, {});
  }
  return HeldRuntimeJob{.job = std::move(*claimed),
                        .effect = std::move(running_effect),
                        .reservation = std::move(reservation),
                        .lease_id = std::move(lease_id),
                        .payload = std::move(*payload),
                        .request = std::move(request)};
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::end_held_optimizer_job(
    HeldRuntimeJob& held, Result<RuntimeEffectOutcome> dispatched, double wall_seconds) {
  if (!held.request) held.payload.return_request(held.job);
  const std::string& run_id = held.job.run_id;
  const std::string& job_id = held.job.job_id;
  if (!dispatched) {
    // The job belongs to another holder now: nothing more is written.
    if (lease_lost) return fail(std::move(dispatched.error()));
    auto retry =
        TAVRO_TRY(schedule_runtime_retry_if_allowed(held.job, held.lease_id, dispatched.error()));
    if (retry) return fail(std::move(*retry));
    return fail(fail_runtime_effect_and_return(store, held.effect, held.reservation,
                                               std::move(dispatched.error()),
                                               "runtime_dispatch_execute", env));
  }
  auto terminal = terminal_metadata(*dispatched, failed_rollout_share(*dispatched, held.reservation));
  add_completion_keys(terminal, wall_seconds, context.config);

  if (held.request && held.request->summary.text.empty()) {
    const auto* proposer = std::get_if<RuntimeProposerDispatch>(&held.payload.dispatch.value);
    tavro_optimizer_platform::write_canonical(
        runtime_request_summary(proposer != nullptr ? proposer->request : Json()),
        held.request->summary.text);
  }
  const HeldRequestText* request = held.request ? &*held.request : nullptr;
  // Inside a group-committed step the completion below rewrites a rollout job's whole row in
  // the same transaction, so the outcome is not stored on its own first: nothing can read the
  // row in between, and a kill loses both writes alike. Only the lease is checked, as the
  // guarded write would have; a completion that fails stores the outcome as before.
  const bool with_completion = store.in_step() && request == nullptr &&
                               held.job.kind == tavro_optimizer_platform::jobs::OptimizerJobKind::Rollout;
  bool stored = false;
  if (with_completion) {
    held.job.payload["runtime_outcome"] = stored_runtime_outcome_json(*dispatched);
    stored = TAVRO_TRY(store.optimizer_job_held_in(run_id, job_id, held.lease_id, held.job.status));
  } else {
    stored = TAVRO_TRY(persist_runtime_outcome_before_completion(store, held.job, held.lease_id,
                                                                 *dispatched, request));
  }
  if (!stored)
    return fail(OptimizerError::Invariant{fmt::format(
        "GEPA runtime executor lost optimizer job lease before terminal state run_id={} job_id={} "
        "lease_id={}",
        run_id, job_id, held.lease_id)});
  auto completed = record_runtime_effect_completed(
      store,
      RuntimeEffectCompletion{.provider_cost_usd = terminal.provider_cost_usd,
                              .effect = held.effect,
                              .reservation = held.reservation,
                              .status = "completed",
                              .usage = terminal.usage,
                              .rollout_count = terminal.rollout_count,
                              .failure = nullptr,
                              .metadata = std::move(terminal.metadata),
                              .held_job = &held.job,
                              .held_request = request},
      env);
  if (!completed) {
    // Not yet handed to the job's rewrite: the payload with its outcome is stored as the
    // holder's write would have stored it (a row the completion settled is left as it is).
    if (with_completion && held.job.payload.contains("runtime_outcome"))
      TAVRO_TRY(store.store_leased_optimizer_job_payload(run_id, job_id, held.lease_id,
                                                         held.job.payload));
    return fail(std::move(completed.error()));
  }
  TAVRO_TRY_VOID(ensure_job_lease(store, run_id, job_id, held.lease_id));
  return dispatched;
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_one_pending_optimizer_job(
    std::string_view run_id, std::string_view job_id) {
  HeldRuntimeJob held = TAVRO_TRY(begin_pending_optimizer_job(run_id, job_id));
  // The claim is made visible before the peer is waited on, so a resume after a kill finds the
  // job held, and nothing stays locked during the wait; a group-committed step adds no sync.
  TAVRO_TRY_VOID(suspend_group_writes(context));
  const auto started = env.monotonic_now();
  held_lease = HeldLease{std::string(run_id), std::string(job_id), held.lease_id, started};
  lease_lost = false;
  // Once its summary is made, nothing reads the held request again but the dispatch.
  // A request not read back (null in the dispatch) is lent to the dispatch as its text.
  auto* proposer = std::get_if<RuntimeProposerDispatch>(&held.payload.dispatch.value);
  const bool spendable =
      proposer != nullptr && held.request && !held.request->summary.text.empty();
  auto dispatched = !spendable ? execute_dispatch(held.payload)
                    : proposer->request.is_null()
                        ? execute_planned_proposer_dispatch(*proposer, held.request->text)
                        : execute_proposer_dispatch_spending(*proposer);
  const double wall_seconds = elapsed_seconds(env.monotonic_now() - started);
  held_lease.reset();
  TAVRO_TRY_VOID(resume_group_writes(context.transition_log, store));
  auto ended = end_held_optimizer_job(held, std::move(dispatched), wall_seconds);
  // The claim the job stands completed under, for its outcome to be kept with
  // (`keep_executed_outcome`).
  if (ended && held.job.kind == tavro_optimizer_platform::jobs::OptimizerJobKind::Rollout)
    context.kept_job_outcome = GepaRunContext::KeptJobOutcome{.job_id = held.job.job_id,
                                                              .lease_id = held.lease_id,
                                                              .attempt = held.job.attempt,
                                                              .outcome = nullptr};
  else
    context.kept_job_outcome.reset();
  return ended;
}

namespace {

// Whether a rollout batch's outcome reads back from its stored text as it stands: its texts and
// answers do, but the writer stores a number that is not finite as null.
bool reads_back_as_is(const StoredRolloutBatchOutcome& batch) {
  return std::ranges::all_of(batch.outcomes, [](const StoredRolloutOutcome& o) {
    return std::isfinite(o.reward) && std::isfinite(o.cost_usd) &&
           (!o.dispatch_wall_seconds || std::isfinite(*o.dispatch_wall_seconds));
  });
}

}  // namespace

void keep_executed_outcome(GepaRunContext& context, std::string_view job_id,
                           RuntimeEffectOutcome&& outcome) {
  auto& kept = context.kept_job_outcome;
  auto* batch = std::get_if<RuntimeRolloutBatchOutcome>(&outcome);
  if (!kept || kept->job_id != job_id || kept->outcome || batch == nullptr) {
    kept.reset();
    return;
  }
  StoredRolloutBatchOutcome stored = stored_rollout_batch_outcome(std::move(*batch));
  if (!reads_back_as_is(stored)) {
    kept.reset();
    return;
  }
  kept->outcome = std::make_shared<const StoredRolloutBatchOutcome>(std::move(stored));
}

}  // namespace tavro_gepa
