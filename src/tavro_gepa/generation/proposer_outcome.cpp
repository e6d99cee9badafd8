/*
 * Turns a finished proposer job's answer into run state, a ledger entry, evidence and events. The
 * main function takes the active evaluation out of the state, finds the parent candidate through
 * it, and charges usage before the budget status is read from the new totals. It then hands the
 * job's workspace and proposals to the evidence function, which works only from its arguments and
 * the context. Small readers pull optional fields out of the answer's JSON and treat a missing or
 * mistyped one as absent. The proposal queue and cursor are set near the end, and the run machine
 * moves last.
 */
#include "tavro_gepa/generation/proposer_outcome.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "tavro_gepa/executor/payload_map.hpp"
#include "tavro_gepa/generation/proposer_request.hpp"
#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/state/ids.hpp"
#include "tavro_optimizer_platform/ledger/evidence.hpp"
#include "tavro_optimizer_platform/records/candidates.hpp"
#include "tavro_optimizer_platform/run_state/proposer_delta_chunks.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
namespace sm = platform::state_machine;
using platform::OptimizerError;
using platform::Result;

// Paths relative to the proposer workspace, each with the artifact kind it is recorded under. The
// kind also ends up in the metadata of the plan link for that file, so changing one here changes
// both records.
constexpr std::pair<std::string_view, std::string_view> kWorkspaceEvidenceFiles[] = {
    {"proposal/manifest.json", "proposal_manifest"},
    {"state/workspace_pack_manifest.json", "workspace_pack_manifest"},
    {".agent_artifacts/opencode_session.json", "agent_session"},
    {".agent_artifacts/opencode_messages.json", "agent_messages"},
    {".agent_artifacts/opencode_response.json", "agent_response"},
    {".agent_artifacts/opencode_sse_events.jsonl", "agent_events"},
};

// An absent text becomes JSON null, so the key stays in the document and a reader can tell "none"
// from a member that was never written.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The wall time the executor recorded on the job's runtime effect when it completed; none when
// the job, its effect or the figure cannot be read (the event then goes without it).
std::optional<double> proposer_job_wall_seconds(GepaRunContext& context, std::string_view job_id) {
  auto text =
      context.workspace.optimizer_job_payload_member_text(context.run_id(), job_id,
                                                          "runtime_effect_id");
  // Two separate checks: the read itself may have failed, or it may have succeeded and found no
  // such member.
  if (!text || !*text) return std::nullopt;
  // The member comes back as JSON text, so a string id still has its quotes and escapes and must
  // be parsed before it can be used for the lookup.
  auto id = platform::parse_json(**text);
  if (!id || !id->is_string()) return std::nullopt;
  auto effect = platform::workspace::runtime_effect(context.workspace, context.run_id(),
                                                    id->get_ref<const std::string&>());
  if (!effect) return std::nullopt;
  auto wall = effect->metadata.find("wall_seconds");
  if (wall == effect->metadata.end() || !wall->second.is_number()) return std::nullopt;
  const double seconds = wall->second.get<double>();
  // JSON has no form for NaN or infinity, so such a figure counts as not recorded.
  return std::isfinite(seconds) ? std::optional<double>(seconds) : std::nullopt;
}

// The cost at usage.cost_usd in the answer. Any JSON number counts, so a reported 0 gives 0.0 and
// not none; the caller relies on that difference to label where the ledger's cost came from.
std::optional<double> provider_reported_cost(const Json& response) {
  if (!response.is_object()) return std::nullopt;
  auto usage = response.find("usage");
  if (usage == response.end() || !usage->is_object()) return std::nullopt;
  auto cost = usage->find("cost_usd");
  if (cost == usage->end() || !cost->is_number()) return std::nullopt;
  return cost->get<double>();
}

// Only string entries are kept, and the warning counts reported later are taken from this list:
// ["a", 3, "b"] yields two warnings, not three.
std::vector<std::string> evidence_warnings(const Json& response) {
  std::vector<std::string> out;
  if (!response.is_object()) return out;
  auto warnings = response.find("evidence_warnings");
  if (warnings == response.end() || !warnings->is_array()) return out;
  for (const Json& warning : *warnings) {
    if (warning.is_string()) out.push_back(warning.get<std::string>());
  }
  return out;
}

// Gives null for a value that is not an object as well as for a missing key, so lookups can be
// chained: without a manifest, its "evidence" member is simply null too.
Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return Json();
  auto it = value.find(key);
  return it == value.end() ? Json() : *it;
}

// Finds the parent's place in the registry. An index takes precedence over an id, and an index out
// of range is an error at once, with no fallback to the id. The id is searched from the front, so
// the first match wins; an id that matches nothing ends in the same error as having neither.
Result<std::size_t> parent_index(const GepaActiveEvaluation& evaluation,
                                 const std::vector<CandidateRecord>& candidates) {
  if (evaluation.candidate_index) {
    // Valid indexes end at size - 1: with 5 candidates, 4 is accepted and 5 is refused. The check
    // comes before the value is used to subscript the registry.
    if (*evaluation.candidate_index >= candidates.size()) {
      return platform::fail(OptimizerError::Invariant{fmt::format(
          "selected parent index {} is outside candidate registry", *evaluation.candidate_index)});
    }
    return static_cast<std::size_t>(*evaluation.candidate_index);
  }
  if (evaluation.candidate_id) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].candidate_id == *evaluation.candidate_id) return i;
    }
  }
  return platform::fail(
      OptimizerError::Invariant{"proposer outcome has no selected parent candidate"});
}

}  // namespace

Result<void> record_proposer_workspace_evidence(GepaRunContext& context, std::string_view job_id,
                                                std::uint64_t generation,
                                                std::string_view parent_candidate_id,
                                                const std::vector<ProposedCandidate>& proposals,
                                                const Json& response,
                                                const std::optional<std::string>& workspace) {
  // Stays empty without a workspace or when none of the listed files exist. The evidence frame is
  // still recorded then, with an artifact count of 0 and no artifact links.
  std::vector<platform::ArtifactRef> refs;
  if (workspace) {
    for (const auto& [relative, kind] : kWorkspaceEvidenceFiles) {
      const std::filesystem::path path = std::filesystem::path(*workspace) / relative;
      std::error_code ec;
      // The error-code overload does not throw on a file system error; a missing file, a directory
      // or a path that cannot be examined gives false and is passed over.
      if (!std::filesystem::is_regular_file(path, ec)) continue;
      refs.push_back(TAVRO_TRY(context.artifact_paths.artifact_ref(path, kind, "run_evidence")));
    }
    if (!refs.empty()) {
      TAVRO_TRY_VOID(platform::workspace::record_artifact_refs(context.workspace,
                                                               context.run_id(), refs));
    }
  }
  Json proposed_ids = Json::array();
  for (const ProposedCandidate& proposal : proposals) {
    // The id is computed from the proposal's payload, so the evidence can name the proposed
    // candidates while they are still waiting to be queued.
    proposed_ids.push_back(candidate_id(PromptCandidatePayload{payload_map(proposal)}));
  }
  Json ref_values = Json::array();
  for (const auto& ref : refs) ref_values.push_back(platform::record::to_json(ref));
  const Json manifest = member_or_null(response, "manifest");

  platform::evidence::EvidenceFrame frame;
  frame.schema_version = "evidence_frame.v1";
  // Built from the job id alone, so recording the same job again produces the same frame id.
  frame.evidence_frame_id = "evidence:gepa_proposer_output:" + std::string(job_id);
  frame.subject_type = "proposer_job";
  frame.subject_id = std::string(job_id);
  // The frame is attached to the parent candidate; the proposed ones appear only in the evidence
  // body, under "proposed_candidate_ids".
  frame.candidate_id = std::string(parent_candidate_id);
  frame.kind = "gepa_proposer_output";
  frame.source = "codex_app_server";
  frame.summary = fmt::format("GEPA proposer job {} returned {} proposals for generation {}",
                              job_id, proposals.size(), generation);
  frame.severity = "info";
  frame.evidence = Json{{"schema_version", "gepa_proposer_output_evidence.v1"},
                        {"generation", generation},
                        {"parent_candidate_id", parent_candidate_id},
                        {"proposal_count", proposals.size()},
                        {"proposed_candidate_ids", std::move(proposed_ids)},
                        {"workspace", optional_text(workspace)},
                        {"manifest", manifest},
                        {"manifest_evidence", member_or_null(manifest, "evidence")},
                        {"artifact_refs", ref_values}};
  frame.metadata = {{"generation", generation},
                    {"parent_candidate_id", parent_candidate_id},
                    {"proposal_count", proposals.size()},
                    {"artifact_count", refs.size()}};
  // Here the key is left out when there is no workspace, whereas the evidence body above carries
  // it as null.
  if (workspace) frame.metadata["workspace"] = *workspace;

  std::vector<platform::PlanLinkRecord> links;
  for (const auto& ref : refs) {
    // One link from the job to each recorded file, with the file's path as the target id. The
    // digest in the metadata ties the link to the content found at this moment.
    links.push_back(platform::PlanLinkRecord::from_input(
        {.source_type = "proposer_job",
         .source_id = std::string(job_id),
         .target_type = "artifact",
         .target_id = ref.path,
         .relation = "subagent_artifact",
         .status = "active",
         .confidence = 1.0,
         .metadata = {{"artifact_kind", ref.kind},
                      {"artifact_sha256", ref.sha256},
                      {"generation", generation}}}));
  }
  // This link copies the frame's id, so it has to be built before the frame is moved into the list
  // below.
  links.push_back(platform::PlanLinkRecord::from_input(
      {.source_type = "evidence_frame",
       .source_id = frame.evidence_frame_id,
       .target_type = "proposer_job",
       .target_id = std::string(job_id),
       .relation = "evidence_source",
       .status = "active",
       .confidence = 1.0,
       .metadata = {{"evidence_kind", "gepa_proposer_output"}, {"generation", generation}}}));
  const std::vector<platform::evidence::EvidenceFrame> frames{std::move(frame)};
  return platform::workspace::record_evidence_frames_and_plan_links(context.workspace,
                                                                    context.run_id(), frames, links);
}

Result<void> consume_proposer_outcome(GepaRunContext& context, GepaRunState& state,
                                      ProposerOutcomeInput outcome,
                                      const StageServices& services) {
  const auto& config = context.config;
  // 1. The active evaluation is taken out whatever follows.
  std::optional<GepaActiveEvaluation> stored = std::move(state.active_evaluation);
  // Moving out of an optional leaves it engaged around a moved-from value; the reset is what makes
  // it empty. A second call on the same in-memory state therefore stops at the next check and does
  // not charge the job twice.
  state.active_evaluation.reset();
  if (!stored) {
    return platform::fail(OptimizerError::Invariant{"proposer outcome has no active evaluation"});
  }
  const GepaActiveEvaluation evaluation = std::move(*stored);
  // The generation is the one the evaluation was started with, not the cursor's, and it labels
  // every record and event below.
  const std::uint64_t generation = evaluation.generation;
  // 2.
  const std::size_t parent = TAVRO_TRY(parent_index(evaluation, state.candidates));
  const std::string parent_id = state.candidates[parent].candidate_id;
  // 3.
  const std::optional<double> provider_cost = provider_reported_cost(outcome.response);
  const Json substrate_value = member_or_null(outcome.response, "runtime_substrate");
  // The substrate named in the answer is preferred, and the configured one is used only when the
  // answer gives no string.
  const std::string substrate =
      substrate_value.is_string()
          ? substrate_value.get<std::string>()
          : std::string(platform::execution_substrate_name(config.proposer.runtime_substrate));
  const std::vector<std::string> warnings = evidence_warnings(outcome.response);
  const std::size_t proposal_count = outcome.proposals.size();
  // 4.
  state.usage.merge(outcome.usage);
  // Added before the stopper snapshot further down, whose budget status and cost are read from
  // this total; charged later, the snapshot would miss this job.
  state.cost_usd += outcome.cost_usd;
  // 5.
  JsonObject usage_metadata{
      {"cost_source", provider_cost ? "provider_reported" : "configured_reservation_ceiling"},
      {"generation", generation},
      {"proposal_count", proposal_count},
      {"backend", outcome.backend},
      {"provider", config.proposer.provider},
      {"runtime_substrate", substrate},
      {"warning_count", warnings.size()},
      {"warnings", warnings}};
  if (outcome.workspace) usage_metadata["workspace"] = *outcome.workspace;
  // The entry's cost is the provider's figure if there is one, else the configured estimate, and
  // "cost_source" says which. With a reported 0.12 and an estimate of 0.50 it holds 0.12; with no
  // report, 0.50. The run total above grows by the outcome's own cost instead, so the two can
  // differ. The call count is raised to at least 1, so a job whose usage counted no calls still
  // shows as one.
  const auto ledger_record = platform::usage::UsageLedgerRecord::from_input(
      {.boundary = "proposer.codex",
       .source_type = "proposer_generation",
       .source_id = generation_label(generation),
       .candidate_id = parent_id,
       .evaluation_stage = "proposal",
       .model = config.proposer.model,
       .provider = config.proposer.provider,
       .call_count = std::max<std::uint64_t>(outcome.usage.proposer_calls, 1),
       .usage = platform::record::to_json(outcome.usage),
       .cost_usd = provider_cost ? provider_cost : config.gepa.proposer_estimated_cost_usd,
       .metadata = std::move(usage_metadata)});
  state.usage_ledger.push_back(ledger_record);
  // 6.
  TAVRO_TRY_VOID(record_proposer_workspace_evidence(context, outcome.job_id, generation, parent_id,
                                                    outcome.proposals, outcome.response,
                                                    outcome.workspace));
  // 7.
  for (const auto& chunk : platform::proposer_delta_chunks_from_response(outcome.response)) {
    // Chunks are emitted in the order they were extracted, and the first failure ends the call
    // with the later ones unsent.
    TAVRO_TRY_VOID(context.events.emit_proposer_delta(generation, chunk.channel, chunk.text));
  }
  // Entries of the answer the executor set aside (not a proposal object, no mutable payload):
  // each is reported and none reaches the registry.
  if (const Json rejected = member_or_null(outcome.response, "rejected_proposals");
      rejected.is_array()) {
    for (const Json& entry : rejected) {
      // An entry that is not an object has no fields to report, so it gets no event. For an
      // object, a missing field is sent as null.
      if (!entry.is_object()) continue;
      TAVRO_TRY_VOID(context.events.emit("proposal.rejected", "Proposal rejected",
                                         Json{{"generation", generation},
                                              {"proposal_index", member_or_null(entry, "proposal_index")},
                                              {"reason", member_or_null(entry, "reason")},
                                              {"error", member_or_null(entry, "error")}}));
    }
  }
  // 8.
  TAVRO_TRY_VOID(services.push_stopper_snapshot(
      state, context,
      StopCheck{
          .status = services.budget_status(context, state.rollout_count, state.cost_usd),
          .reason = "proposer completed",
          .generation = generation,
          .candidate_id = parent_id,
          .evaluation_stage = "proposer",
          .rollout_count = state.rollout_count,
          .cost_usd = state.cost_usd,
          .metadata = {{"stage", "proposer"},
                       {"generation", generation},
                       {"proposal_count", proposal_count},
                       {"backend", outcome.backend},
                       {"provider", config.proposer.provider},
                       {"runtime_substrate", substrate},
                       {"warning_count", warnings.size()}}}));
  // 9.
  Json completed{{"generation", generation},
                 {"proposal_count", proposal_count},
                 {"model", optional_text(config.proposer.model)},
                 {"provider", config.proposer.provider},
                 {"backend", outcome.backend},
                 {"cost_usd", std::isfinite(outcome.cost_usd) ? Json(outcome.cost_usd) : Json()},
                 {"runtime_substrate", substrate},
                 {"workspace", optional_text(outcome.workspace)},
                 {"warning_count", warnings.size()},
                 {"warnings", warnings}};
  // An unknown wall time leaves the key out, unlike "cost_usd", which is null when the figure is
  // not finite.
  if (auto wall = proposer_job_wall_seconds(context, outcome.job_id))
    completed["wall_seconds"] = *wall;
  TAVRO_TRY_VOID(context.events.emit("proposer.completed", "Proposer returned candidates",
                                     std::move(completed)));
  // 10.
  state.proposal_queue = outcome.proposals;
  // Reset together with the new queue, because an index left over from an earlier queue would
  // point into the wrong list.
  state.cursor.proposal_index = 0;
  // Keeps the parent's id in the cursor, since the evaluation that named it was taken out of the
  // state in the first step.
  state.cursor.pipeline_state.parent_candidate_id = parent_id;
  state.cursor.phase = GepaCursorPhase::ProposerWaiting;
  // 11.
  if (context.state_machine.state() == sm::OptimizerRunState::Proposing) {
    // Made after the queue and cursor are set, so a failure here returns an error with those
    // changes already in the in-memory state.
    TAVRO_TRY_VOID(services.transition_run(
        context, sm::OptimizerRunState::RolloutQueueing,
        sm::OptimizerTransitionTrigger::ProposerFinished,
        "Proposer returned candidates; rollout queue ready",
        Json{{"generation", generation}, {"proposal_count", proposal_count}}));
  }
  return {};
}

}  // namespace tavro_gepa
