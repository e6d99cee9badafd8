#include "tavro_gepa/finalize/completion.hpp"

#include <utility>

#include "tavro_gepa/run/candidate_summaries.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_gepa/finalize/identities.hpp"
#include "tavro_gepa/finalize/run_end.hpp"
#include "tavro_gepa/finalize/score_chart.hpp"
#include "tavro_gepa/finalize/terminal_summaries.hpp"
#include "tavro_gepa/finalize/usage_summary.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/feed_normalization.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace artifacts = platform::artifacts;
namespace sm = platform::state_machine;
namespace ws = platform::workspace;
using platform::OptimizerError;

namespace {

constexpr std::string_view kCompletedMessage = "GEPA run completed";
constexpr std::string_view kMissingHeldoutMessage = "Best candidate missing terminal heldout evidence";

Json cost_json(const std::optional<double>& cost) { return cost ? Json(*cost) : Json(nullptr); }

GepaAdvanceOutcome terminal_outcome(const std::string& run_id, std::string status,
                                    std::string message) {
  return GepaAdvanceOutcome{.result = std::nullopt,
                            .action = GepaTickAction::terminal(run_id, std::move(status)),
                            .message = std::move(message),
                            .terminal = true};
}

Result<Json> to_json_checked(const auto& value) {
  try {
    return platform::record::write(value);
  } catch (const std::exception& e) {
    return platform::fail(OptimizerError::json(platform::JsonError(e.what())));
  }
}

Result<Json> to_json_without_checked(const auto& value, std::string_view left_out) {
  try {
    return platform::record::to_json_without(value, left_out);
  } catch (const std::exception& e) {
    return platform::fail(OptimizerError::json(platform::JsonError(e.what())));
  }
}

constexpr std::string_view kFramesKey = "sensor_frames";

// The snapshot of the terminal checkpoint: counts, the best candidate and the limits. Its
// "candidates" is left empty: the store takes them one at a time (step 5 below).
Json checkpoint_snapshot_value(const GepaRunContext& context, const GepaRunState& state,
                               std::size_t best_index) {
  const auto& gepa = context.config.gepa;
  auto optional_count = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); };
  return Json{{"state_history_count", context.state_machine.history().size()},
              {"best_candidate_id", state.candidates[best_index].candidate_id},
              {"candidate_count", state.candidates.size()},
              {"candidates", Json::array()},
              {"rollout_count", state.rollout_count},
              {"max_total_rollouts", gepa.max_total_rollouts},
              {"max_train_rollouts", optional_count(gepa.max_train_rollouts)},
              {"max_heldout_rollouts", optional_count(gepa.max_heldout_rollouts)},
              {"max_cost_usd", gepa.max_cost_usd}};
}

// One piece of the end's bounded writes ends (`commit_step_piece`); the first also gives back
// the pages free by then, and has each commit after it give back the pages it frees.
Result<void> commit_piece(GepaRunContext& context, bool first = false) {
  if (!first) return commit_step_piece(context);
  return commit_step_piece(context, [&]() -> Result<void> {
    TAVRO_TRY(context.workspace.reclaim_free_pages());
    return context.workspace.reclaim_at_commits(true);
  });
}

// What the run's end keeps of the candidate registry once its rows and file are written.
struct RegistryWrite {
  std::vector<artifacts::CandidateOutline> outlines;  // registry order
  Json best;                                          // the best candidate's record
};

// The registry's rows and its file from each candidate's artifact record in turn, each record
// dropped once written: the same rows and bytes as the whole registry at once. The frames, most
// of a candidate, are never built as a tree: each frame's canonical text is made once, from the
// record, and serves both its rows and the file, whose layout of the frames is made from those
// texts; only the rest of the candidate is a tree (and the best candidate whole, for its file).
// The file's text goes to its temporary file as the rows are made, and `before_file` (given the
// best candidate's record) runs once the rows are committed and before the file replaces the
// old one, so the writes keep their order: rows, then `before_file`'s, then the file. A failure
// of any leaves the file as it was.
// The rows replace the run's with the candidates' compacted frames, most of what the run
// stored: they go in pieces of about `bounded_write_sizes().rewrite_frame_bytes` of frames, each
// committed (the step's writes so far with it, as in a wait on a peer) and the log folded after
// it, so that no transaction or log holds the whole registry. A kill in between leaves the
// pieces written, which the step's repeat finds stored and does not write again.

Result<RegistryWrite> write_candidate_registry(
    GepaRunContext& context, const GepaRunState& state, std::size_t best_index,
    const std::function<Result<void>(const Json& best)>& before_file) {
  const auto& paths = context.artifact_paths;
  RegistryWrite out;
  out.outlines.reserve(state.candidates.size());
  // A failure of the rows is returned as it is, not as the file's.
  std::optional<OptimizerError> failed;
  auto produce = [&](const std::function<void(std::string_view)>& write) -> Result<void> {
    auto stored = [&]() -> Result<void> {
      std::optional<ws::CandidateRegistryProjection> projection =
          TAVRO_TRY(ws::CandidateRegistryProjection::begin(context.workspace, context.run_id()));
      const std::uint64_t piece_bytes = ws::bounded_write_sizes().rewrite_frame_bytes;
      std::uint64_t piece = 0;
      platform::PrettyArrayChunks file_text(write);
      std::vector<std::string> frame_texts;
      std::string frames_layout;
      for (std::size_t i = 0; i < state.candidates.size(); ++i) {
        if (piece >= piece_bytes) {
          TAVRO_TRY_VOID(projection->commit());
          projection.reset();
          TAVRO_TRY_VOID(commit_piece(context));
          projection.emplace(TAVRO_TRY(
              ws::CandidateRegistryProjection::begin(context.workspace, context.run_id())));
          piece = 0;
        }
        const CandidateRecord compacted = artifact_candidate_record(state.candidates[i]);
        Json record = TAVRO_TRY(to_json_without_checked(compacted, kFramesKey));
        frame_texts.clear();
        for (const SensorFrame& frame : compacted.sensor_frames) {
          frame_texts.push_back(platform::record::canonical_text(frame));
          piece += frame_texts.back().size();
        }
        TAVRO_TRY_VOID(projection->add(ws::RegistryCandidate{
            .value = record, .frames = compacted.sensor_frames, .frame_texts = frame_texts}));
        out.outlines.push_back(TAVRO_TRY(artifacts::candidate_outline(record)));
        // The frames' list stands in the element two levels deep (the registry's array, the
        // candidate's object), laid out from the frames' texts.
        Json& frames = record[std::string(kFramesKey)] = Json::array();
        std::vector<platform::PrettyText> texts;
        if (!frame_texts.empty()) {
          frames_layout.assign(1, '[');
          for (std::size_t f = 0; f < frame_texts.size(); ++f) {
            frames_layout.append(f == 0 ? "\n      " : ",\n      ");
            platform::write_pretty_at_from_canonical(frame_texts[f], 3, frames_layout);
          }
          frames_layout.append("\n    ]");
          texts.push_back({.at = &frames, .text = frames_layout, .indented = true});
        }
        file_text.element(record, texts);
        if (i == best_index) out.best = TAVRO_TRY(to_json_checked(compacted));
      }
      file_text.finish();
      TAVRO_TRY_VOID(projection->commit());
      return before_file(out.best);
    }();
    if (!stored) failed = std::move(stored.error());
    return stored;
  };
  auto written = paths.write_chunks(paths.candidate_registry_path, produce);
  if (failed) return platform::fail(std::move(*failed));
  if (!written) return platform::fail(std::move(written.error()));
  return out;
}

// Steps that write the run's result up to and including its manifest.
struct ResultWrite {
  artifacts::GepaRunResult result;
  Json manifest;  // its state history, the result's, left null
  Json storage;
  std::optional<double> total_cost;
  Json usage;
  std::string best_id;
};

Result<ResultWrite> write_run_result(GepaRunContext& context, GepaRunState& state,
                                     std::size_t best_index, const CandidateIdentitySet& identities,
                                     const FinalizeOptions& options, const platform::Env& env) {
  const std::string& run_id = context.run_id();
  const auto& paths = context.artifact_paths;
  const CandidateRecord& best = state.candidates[best_index];
  const double heldout_reward = *best.heldout_reward;
  // The state's own ledger, not a copy (an entry for every evaluation of the run): nothing
  // below adds to it.
  const std::vector<platform::usage::UsageLedgerRecord>& ledger = state.usage_ledger.all();
  const std::optional<double> total_cost = usage_ledger_total_cost(ledger);

  // The log as the run left it (a step's writes, up to the size the store keeps it at) goes
  // into the file before the end writes, so that the end's log holds its own pieces alone; the
  // pages free by then are given back, and from here on each piece's commit gives back the
  // pages that piece freed (the run's tidy at its end sets the file back).
  TAVRO_TRY_VOID(commit_piece(context, /*first=*/true));

  // 3. Stopper snapshot.
  TAVRO_TRY_VOID(push_stopper_snapshot(
      context, state,
      {.generation = std::nullopt,
       .status = "completed",
       .reason = "heldout evaluation completed",
       .candidate_id = best.candidate_id,
       .evaluation_stage = "heldout",
       .details = JsonObject{{"stage", "heldout"}, {"heldout_reward", heldout_reward}}},
      env));
  const auto stoppers = TAVRO_TRY(run_stopper_states(state));

  // 4. Score chart.
  const Json chart = score_chart_value(state.candidates, best_index, paths.score_chart_path);
  TAVRO_TRY_VOID(paths.write_text(paths.score_chart_path, render_score_chart_svg(chart, run_id)));
  TAVRO_TRY_VOID(context.events.emit("score_chart.written", "Score chart written", chart));

  // 5. Terminal checkpoint.
  const Json usage = TAVRO_TRY(to_json_checked(state.usage));
  state.checkpoint_sequence += 1;
  {
    const auto frontier = frontier_members(state.candidates);
    auto checkpoint = platform::checkpoints::CheckpointRecord::from_input(
        {.sequence_number = state.checkpoint_sequence,
         .checkpoint_kind = "terminal",
         .status = "completed",
         .run_state = std::string(sm::as_str(context.state_machine.state())),
         .reason = "heldout evaluation completed",
         .generation = std::nullopt,
         .candidate_id = best.candidate_id,
         .evaluation_stage = "heldout",
         .best_candidate_id = best.candidate_id,
         .candidate_count = state.candidates.size(),
         .frontier_count = frontier.size(),
         .rollout_count = state.rollout_count,
         .cost_usd = state.cost_usd,
         .usage = usage,
         .snapshot = checkpoint_snapshot_value(context, state, best_index),
         .metadata = JsonObject{{"stage", "heldout"},
                                {"heldout_reward", heldout_reward},
                                {"heldout_skipped", false}}},
        env);
    // Each candidate's item (its frames left out, its seed rewards added) is written in turn,
    // so that the list, its text and its objects are never held whole. The seed rewards are
    // the candidate's kept summary's text, made during the run and again only for a candidate
    // changed since: the end does not read every frame's metadata for them once more.
    TAVRO_TRY_VOID(context.workspace.record_checkpoint(
        run_id, checkpoint, state.candidates.size(),
        [&](std::size_t i, std::string& out) -> Result<void> {
          checkpoint_candidate_text(state, i).append_to(out);
          return {};
        }));
  }

  // 6. Completed transition.
  TAVRO_TRY_VOID(transition_run_unless_terminal(
      context, sm::OptimizerRunState::Completed, sm::OptimizerTransitionTrigger::RunCompleted,
      kCompletedMessage,
      Json{{"best_candidate_id", best.candidate_id},
           {"heldout_reward", heldout_reward},
           {"heldout_skipped", false}},
      env));

  // 7. Documents.
  const Json frontier_document = TAVRO_TRY(to_json_checked(frontier_members(state.candidates)));
  auto profile = TAVRO_TRY(context.request_cache.profile());
  const Json profile_json = TAVRO_TRY(to_json_checked(profile));
  const auto profile_record = platform::CacheProfileRecord::from_profile(std::move(profile));

  // 8. Workspace and files. The registry goes candidate by candidate (its rows, its file's
  // text), so that the run's end never holds every candidate's frames as a tree at once.
  RegistryWrite registry = TAVRO_TRY(
      write_candidate_registry(context, state, best_index, [&](const Json& best) -> Result<void> {
        TAVRO_TRY_VOID(
            ws::persist_state_history(context.workspace, context.state_machine.history(), env));
        return paths.write_json(paths.best_candidate_path, best);
      }));
  TAVRO_TRY_VOID(paths.write_json(paths.frontier_path, frontier_document));
  TAVRO_TRY_VOID(paths.write_json(paths.cache_profile_path, profile_json));

  // 9. Workspace event.
  std::uint64_t frame_count = 0;
  for (const CandidateRecord& candidate : state.candidates) frame_count += candidate.sensor_frames.size();
  TAVRO_TRY_VOID(context.events.emit(
      "workspace.persisted", "SQLite workspace persisted",
      Json{{"workspace_db_path", platform::display_path(paths.workspace_db_path)},
           {"candidate_count", state.candidates.size()},
           {"sensor_frame_count", frame_count},
           {"state_transition_count", context.state_machine.history().size()}}));

  // 10. Summaries.
  const Json runtime_summary = runtime_usage_summary_from_events(context.events).to_json();
  Json storage = TAVRO_TRY(record_terminal_storage_snapshot(paths, run_id, context.events,
                                                            options.terminal.storage_report));

  // 11. The finished event, then the feeds.
  TAVRO_TRY_VOID(context.events.emit(
      "gepa.run.finished", "GEPA run finished",
      Json{{"best_candidate_id", best.candidate_id},
           {"cost_usd", cost_json(total_cost)},
           {"heldout_reward", heldout_reward},
           {"heldout_skipped", false},
           {"rollout_count", state.rollout_count},
           {"runtime_summary", runtime_summary},
           {"usage", usage},
           {"status", std::string(sm::as_str(context.state_machine.state()))}}));
  const std::uint64_t terminal_cursor = last_event_sequence(context.events);
  TAVRO_TRY_VOID(context.events.flush());
  TAVRO_TRY_VOID(platform::normalize_event_feed(paths.event_feed_path,
                                                paths.normalized_event_feed_path, paths.root()));
  context.events.set_lane("enrichment");
  TAVRO_TRY_VOID(context.events.flush());
  TAVRO_TRY_VOID(ws::record_new_event_stream(context.workspace, run_id, context.events));

  // 12-13. References and the run result (the registry line waits for the manifest). The state
  // history, a transition a step and the largest of the result's members, is made once, here
  // (no transition is made since step 6), and moves on rather than being copied: into the
  // result, into the manifest for its row and file, and back.
  artifacts::FinishedRun finished{.candidates = {},
                                  .best = best_index,
                                  .identities = identities,
                                  .deployment_rule = identities.deployment_rule,
                                  .rollout_count = state.rollout_count,
                                  .ledger_costs = {},
                                  .usage = usage,
                                  .state_history =
                                      sm::history_to_json(context.state_machine.history()),
                                  .resolved_pipeline = Json(),
                                  .correlation = correlation_value(context)};
  for (const auto& record : ledger) finished.ledger_costs.push_back(record.cost_usd);
  artifacts::GepaRunResult result =
      TAVRO_TRY(artifacts::build_run_result(paths, finished, registry.outlines));
  result.best_candidate = std::move(registry.best);
  result.cost_usd = total_cost;
  apply_identities_to_run_result(result, state.candidates, identities, state.rollout_count, ledger,
                                 total_cost, context);
  const auto& workflow = context.config.vorlanix_workflow;
  Json receipts = Json::array();
  for (Json& receipt : load_vorlanix_workflow_receipts(paths.run_dir)) receipts.push_back(std::move(receipt));
  StopReasonInput stop{.candidates = state.candidates,
                       .usage_ledger = ledger,
                       .cost_usd = state.cost_usd,
                       .rollout_count = state.rollout_count,
                       .no_improvement_reached = options.no_improvement_reached};
  Json state_history = std::exchange(result.state_history, Json());
  Json manifest = artifacts::result_manifest_value(
      result, {.optimizer_terminal_cursor = terminal_cursor,
               .optimizer_enrichment_cursor = last_event_sequence(context.events),
               .stopped_by = recorded_stop_value(state.stopper_states.all())
                                 .value_or(stopped_by_value(context.config.gepa, stop)),
               .vorlanix_workflow = Json{{"enabled", workflow.enabled},
                                         {"config", workflow.serialize()},
                                         {"receipts", std::move(receipts)}}});
  manifest["state_history"] = std::move(state_history);

  // 14. Terminal rows, then the manifest file.
  TAVRO_TRY_VOID(ws::record_artifact_refs(context.workspace, run_id, result.artifact_refs));
  TAVRO_TRY_VOID(ws::record_cache_profile(context.workspace, run_id, profile_record,
                                          context.request_cache.access_log()));
  TAVRO_TRY_VOID(ws::record_usage_ledger(context.workspace, run_id, ledger));
  TAVRO_TRY_VOID(ws::record_stopper_states(context.workspace, run_id, stoppers));
  TAVRO_TRY_VOID(ws::record_manifest(context.workspace, run_id, paths.manifest_path,
                                     best.candidate_id, total_cost, usage, manifest));
  TAVRO_TRY_VOID(ws::record_run_finished(context.workspace, run_id, best.candidate_id, total_cost,
                                         usage));
  TAVRO_TRY_VOID(paths.write_json(paths.manifest_path, manifest));
  result.state_history = std::move(manifest["state_history"]);
  return ResultWrite{std::move(result), std::move(manifest), std::move(storage), total_cost,
                     usage, best.candidate_id};
}

}  // namespace

Result<GepaAdvanceOutcome> finalize_completed_gepa_run(GepaRunContext& context, GepaRunState& state,
                                                       const GepaStepResources& resources,
                                                       const FinalizeOptions& options) {
  const platform::Env& env = options.terminal.env ? *options.terminal.env : platform::Env::process();
  const std::string& run_id = context.run_id();

  // 1. The delivered candidate.
  const CandidateIdentitySet identities =
      settle_delivered_candidate(state, context.config.gepa.deployment_rule);
  const std::size_t best_index = state.best_candidate_index.value_or(0);
  if (state.candidates.empty() || best_index >= state.candidates.size()) {
    const std::string cause = state.candidates.empty()
                                  ? "GEPA cannot finalize a run without registered candidates"
                                  : "GEPA best candidate index lies outside the candidate list";
    TAVRO_TRY_VOID(terminalize_gepa_run_state(
        context, state, GepaCursorPhase::Failed, "failed", cause,
        Json{{"error_code", std::string(OptimizerError(OptimizerError::Invariant{cause}).error_code())},
             {"message", cause}},
        options.terminal));
    return platform::fail(OptimizerError::Invariant{cause});
  }

  // 2. Heldout gate.
  const CandidateRecord& best = state.candidates[best_index];
  if (!best.heldout_reward) {
    std::uint64_t evaluated = 0;
    for (const CandidateRecord& candidate : state.candidates) evaluated += candidate.heldout_reward ? 1 : 0;
    Json details{{"schema_version", "gepa_terminal_heldout_required.v1"},
                 {"error_code", "gepa_best_candidate_missing_heldout"},
                 {"message", "GEPA cannot complete with a best candidate that has no heldout_reward"},
                 {"best_candidate_id", best.candidate_id},
                 {"train_reward", best.train_reward ? Json(*best.train_reward) : Json(nullptr)},
                 {"heldout_evaluated_candidate_count", evaluated}};
    TAVRO_TRY_VOID(terminalize_gepa_run_state(context, state, GepaCursorPhase::Failed, "failed",
                                              kMissingHeldoutMessage, std::move(details),
                                              options.terminal));
    return terminal_outcome(run_id, "failed", "best candidate missing terminal heldout evidence");
  }

  // 3-14. Every result file and row, the manifest last. An error (a full disk, a file that
  // cannot be written) is returned as it is: what was written stays, the cursor stays in
  // "finalizing", and the next execution finishes the end from there.
  ResultWrite written =
      TAVRO_TRY(write_run_result(context, state, best_index, identities, options, env));

  // The registry's "finished" line, now that the manifest is on disk.
  TAVRO_TRY(context.run_registry.append(platform::registry::RunRegistryEntry::finished(
      context.artifact_paths, context.config, context.cache_mode, context.cache_namespace,
      written.best_id, written.total_cost, written.usage, written.storage, env)));

  // 15-16. The cursor, last. Its save is the end's largest transient (the whole cursor's text
  // and its row), so what nothing after the manifest reads goes first: the manifest's tree and
  // the cache's access log (a record a rollout), whose rows are stored.
  state.cursor.terminal_summary = compact_terminal_summary(written.manifest);
  Json().swap(written.manifest);
  context.request_cache.release_access_log();
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Completed,
                                        "completed", std::string(kCompletedMessage), JsonObject{},
                                        env));
  return GepaAdvanceOutcome{.result = std::move(written.result),
                            .action = GepaTickAction::terminal(run_id, "completed"),
                            .message = std::string(kCompletedMessage),
                            .terminal = true};
}

}  // namespace tavro_gepa
