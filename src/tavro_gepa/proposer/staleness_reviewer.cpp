/*
 * Asks an agent whether work based on an older candidate pool can still be used, with files in a
 * workspace as the channel in both directions. The run function writes instructions, a placeholder
 * verdict and the request, starts one agent turn, and passes the outcome to the response builder.
 * The builder takes the verdict from disk, not from the agent's messages, and refuses it unless it
 * has a known word and differs from the placeholder. Only then are the artifacts written and the
 * response returned. The first error at any step ends the review.
 */
#include "tavro_gepa/proposer/staleness_reviewer.hpp"

#include "tavro_gepa/proposer/staleness_verdict.hpp"

#include <algorithm>
#include <chrono>

#include "tavro_gepa/proposer/app_server_run.hpp"
#include "tavro_gepa/proposer/usage_cost.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"
#include "tavro_gepa/proposer_workspace/workspace_files.hpp"
#include "tavro_optimizer_platform/agent_runtime/supervisor.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;
namespace agent = tavro_optimizer_platform::agent_runtime;
using platform::fail;
using platform::OptimizerError;

// Serves twice: written to review/verdict.json before the turn, and compared with what is there
// afterwards. It has the same four keys as the schema text below, so the agent can edit it in
// place. Its "accept" would pass the verdict check, which is why the comparison is needed.
const Json kSkeleton = Json{{"schema_version", "gepa_staleness_review_v1"},
                            {"verdict", "accept"},
                            {"reason", ""},
                            {"patched_payload", nullptr}};

// Joins the names with ", ": two modules `a` and `b` give "a, b", and no modules give an empty
// string.
std::string target_list(const platform::TavroOptimizerConfig& config) {
  std::string out;
  for (const auto& module : config.candidate.target_modules) {
    if (!out.empty()) out.append(", ");
    out.append(module);
  }
  return out;
}

// Makes unset and blank settings the same, so callers can leave the field out of the request
// instead of sending an empty string. " high " comes back as "high", and "  " as nothing.
std::optional<std::string> trimmed_setting(const std::optional<std::string>& value) {
  if (!value || platform::is_blank(*value)) return std::nullopt;
  return std::string(platform::trim_white_space(*value));
}

// Raises a configured 0 to one second, so that a turn never starts with a timeout that has already
// run out; 30 stays 30.
agent::Duration at_least_one_second(std::uint64_t seconds) {
  return std::chrono::seconds(std::max<std::uint64_t>(seconds, 1));
}

// The paths named in this text must match those written by `run_codex_staleness_reviewer` and read
// by `build_staleness_review_response`. A file renamed in one place only would send the agent to
// the wrong one.
std::string readme(const platform::TavroOptimizerConfig& config) {
  return "# GEPA Staleness Reviewer Workspace\n"
         "\n"
         "You are reviewing stale Quorvane work before it is folded back into the current "
         "artifact pool.\n"
         "\n"
         "Read `state/staleness_review_request.json` and `review/VERDICT_SCHEMA.md`.\n"
         "Choose exactly one verdict:\n"
         "\n"
         "- `accept`: the stale candidate is still compatible with the current pool.\n"
         "- `discard`: the stale candidate is obsolete or conflicts with newer accepted pool "
         "changes.\n"
         "- `patch`: provide a full replacement `patched_payload` for the target modules.\n"
         "\n"
         "If patching, preserve every target module key and write a complete payload object. "
         "Target modules: " +
         target_list(config) +
         ".\n"
         "Write strict JSON to `review/verdict.json`.\n";
}

std::string verdict_schema(const platform::TavroOptimizerConfig& config) {
  // The wording follows the module count: fewer than two gives the singular sentence, two or more
  // the "every" sentence.
  const std::string rule =
      config.candidate.target_modules.size() < 2
          ? "When verdict is patch, patched_payload must include the single target module key."
          : "When verdict is patch, patched_payload must include every target module key.";
  // The three words here are the ones the agent is told about; `check_staleness_verdict` also
  // takes a few synonyms. The schema version and the keys must stay in step with `kSkeleton`.
  return "# GEPA Staleness Review Verdict Schema\n"
         "\n"
         "Write `review/verdict.json` as strict JSON:\n"
         "\n"
         "```json\n"
         "{\n"
         "  \"schema_version\": \"gepa_staleness_review_v1\",\n"
         "  \"verdict\": \"accept | discard | patch\",\n"
         "  \"reason\": \"Short explanation grounded in state/staleness_review_request.json.\",\n"
         "  \"patched_payload\": {\n"
         "    \"<target_module>\": \"<full replacement instruction>\"\n"
         "  }\n"
         "}\n"
         "```\n"
         "\n"
         "Rules:\n"
         "\n"
         "- Use `accept` when the stale candidate's prompt remains compatible with the current "
         "pool.\n"
         "- Use `discard` when the candidate duplicates, conflicts with, or is dominated by "
         "current pool changes.\n"
         "- Use `patch` when a small language-space repair can rebase the stale candidate onto "
         "the current pool.\n"
         "- " +
         rule +
         "\n"
         "- If verdict is not `patch`, set `patched_payload` to null.\n";
}

// The whole user message of the turn. It points to the files instead of repeating them, so the
// request can grow without making the prompt longer.
std::string turn_prompt(const platform::TavroOptimizerConfig& config) {
  return "Read README.md, review/VERDICT_SCHEMA.md, and state/staleness_review_request.json. "
         "Decide whether the stale Quorvane work should be accepted, discarded, or patched. Use "
         "only these target modules when patching: " +
         target_list(config) +
         ". Write the verdict as strict JSON to review/verdict.json. Do not print pseudo-tool "
         "calls; inspect files and edit the verdict file.";
}

}  // namespace

// Runs after the turn has ended. The verdict is read and checked before any artifact is written,
// so a refused review leaves no artifacts from this function. A later write failure also fails the
// review, even though the verdict itself was good.
Result<Json> build_staleness_review_response(const CodexStalenessReviewerInput& input,
                                             std::string_view model,
                                             agent::AgentTurnOutcome outcome) {
  // A turn that reported no usage is counted as zero tokens, so `normalize_proposer_usage` gets an
  // object with the three counts in that case too.
  const Json raw_usage = outcome.usage.value_or(
      Json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}});
  const Json usage = normalize_proposer_usage(input.config, model, raw_usage);
  const auto verdict_path = input.workspace_dir / "review" / "verdict.json";
  const std::string text = TAVRO_TRY(platform::read_file(verdict_path));
  // May pick the last of several values in the file, so `document` can differ from the raw text.
  Json document = TAVRO_TRY(read_verdict_document(text));
  // Comes before the skeleton comparison and cannot replace it, because the untouched skeleton
  // holds a valid "accept".
  TAVRO_TRY_VOID(check_staleness_verdict(document));
  // The skeleton left as it was is no review at all: the stale work is not waved through.
  if (document == kSkeleton)
    return fail(OptimizerError::Proposer{"staleness reviewer left the skeleton verdict unchanged"});
  // Puts the accepted document back in place of the raw text. If the agent appended a second
  // object, the file now holds just the one that counted.
  TAVRO_TRY_VOID(write_json(input.workspace_dir, verdict_path, document));

  Json response = Json::object();
  response["backend"] = "codex_app_server";
  response["runtime_substrate"] =
      std::string(platform::execution_substrate_name(input.config.proposer.runtime_substrate));
  response["workspace"] = input.workspace_dir.string();
  response["model"] = std::string(model);
  response["usage"] = usage;
  // The agent's document goes in as it stands: synonyms and extra keys are not normalised, so
  // whoever reads the response has to handle them.
  response["verdict"] = document;
  // The receipt and the warning are added only if the turn produced them, so their keys can be
  // absent here. The session file below instead always has a receipt key, null when there is none.
  if (outcome.supervisor_receipt)
    response["supervisor_receipt"] = agent::supervisor_receipt_to_json(*outcome.supervisor_receipt);
  if (outcome.shutdown_warning) response["shutdown_warning"] = *outcome.shutdown_warning;

  const auto dir = input.workspace_dir / ".agent_artifacts";
  // The directory has to exist before the four artifact files are written into it.
  TAVRO_TRY_VOID(make_workspace_directories(input.workspace_dir, dir));
  TAVRO_TRY_VOID(write_json(
      input.workspace_dir, dir / "opencode_session.json",
      Json{{"schema_version", "gepa_codex_staleness_review_session.v1"},
           {"backend", "codex_app_server"},
           {"model", std::string(model)},
           {"thread_id", outcome.thread_id},
           {"turn_id", outcome.turn_id},
           {"workspace", input.workspace_dir.string()},
           {"supervisor_receipt", outcome.supervisor_receipt
                                      ? agent::supervisor_receipt_to_json(*outcome.supervisor_receipt)
                                      : Json(nullptr)},
           {"thread_response", outcome.thread_response},
           {"final_turn", outcome.final_turn}}));
  TAVRO_TRY_VOID(write_json(input.workspace_dir, dir / "opencode_messages.json",
                            Json{{"schema_version", "gepa_codex_staleness_review_messages.v1"},
                                 {"sent", outcome.sent_messages},
                                 {"received", outcome.received_messages}}));
  // Written once the optional keys are in, so the file holds the same object that is returned.
  TAVRO_TRY_VOID(write_json(input.workspace_dir, dir / "opencode_response.json", response));
  // Holds the received messages again, one per line in the order received, so they can be read
  // line by line without parsing the whole messages file.
  std::string events;
  for (const Json& message : outcome.received_messages) {
    platform::write_canonical(message, events);
    events.push_back('\n');
  }
  TAVRO_TRY_VOID(write_text(input.workspace_dir, dir / "opencode_sse_events.jsonl", events));
  // Called again after the last artifact, since the call made before the turn could not have
  // covered the verdict or these files.
  TAVRO_TRY_VOID(write_workspace_pack_manifest(input.workspace_dir));
  return response;
}

// Both refusals come before the first directory is made, so an unsupported configuration leaves
// the disk untouched. The backend is tested first, so its message wins if both apply.
Result<Json> run_codex_staleness_reviewer(const CodexStalenessReviewerInput& input) {
  const auto& config = input.config;
  const auto& proposer = config.proposer;
  if (proposer.backend != "codex_app_server")
    return fail(OptimizerError::config(
        "gepa.pipeline.staleness_policy = reflective requires proposer.backend = "
        "\"codex_app_server\" for the staleness reviewer"));
  if (proposer.nano_codex.enabled)
    return fail(OptimizerError::config(
        "zovu-Dizur does not yet support the reflective staleness reviewer; refusing to fall "
        "back to a one-shot proposer process"));
  const auto& dir = input.workspace_dir;
  // The root comes first, because the calls after it create directories and files beneath it.
  TAVRO_TRY_VOID(platform::make_directories(dir));
  TAVRO_TRY_VOID(make_workspace_directories(dir, dir / "state"));
  TAVRO_TRY_VOID(make_workspace_directories(dir, dir / "review"));
  TAVRO_TRY_VOID(write_text(dir, dir / "README.md", readme(config)));
  TAVRO_TRY_VOID(write_text(dir, dir / "review" / "VERDICT_SCHEMA.md", verdict_schema(config)));
  // Overwrites any verdict left in a reused directory. Without this, an agent that wrote nothing
  // could have an earlier answer taken for its own.
  TAVRO_TRY_VOID(write_json(dir, dir / "review" / "verdict.json", kSkeleton));
  // Stays an empty array when there are no stale candidates, so the request has the key either
  // way.
  Json stale = Json::array();
  for (const auto& candidate : input.stale_candidates) stale.push_back(platform::record::to_json(candidate));
  // Carries what the agent needs to judge the work: the item, the stale candidates, the best
  // candidate or null, the pool summary and the program. The agent is told to read this path, so
  // the file must be complete before the turn starts.
  TAVRO_TRY_VOID(write_json(
      dir, dir / "state" / "staleness_review_request.json",
      Json{{"schema_version", "gepa_staleness_review_request_v1"},
           {"run_id", config.run.run_id},
           {"target_modules", config.candidate.target_modules},
           {"item", input.item},
           {"stale_candidates", std::move(stale)},
           {"current_best", input.current_best ? platform::record::to_json(*input.current_best) : Json(nullptr)},
           {"pool_summary", input.pool_summary},
           {"program", platform::record::to_json(input.program)}}));
  // Comes after the files above, so that they are in place when the manifest is written and before
  // the agent changes anything.
  TAVRO_TRY_VOID(write_workspace_pack_manifest(dir));

  // This one value goes into the thread, the turn, the request and the response, so the usage is
  // normalised for the model that was asked for.
  const std::string model = proposer.model ? *proposer.model : std::string(kDefaultProposerModel);
  const auto approval = trimmed_setting(proposer.approval_policy);
  const std::string sandbox = effective_sandbox_mode(proposer);
  // The thread and the turn get the same approval and sandbox values. A change to one has to be
  // made to the other, or the turn would run under different terms from its thread.
  Json thread = thread_start_params(model, kReviewerThreadInstructions, approval, sandbox);
  Json turn = {{"model", model},
               {"input", Json::array({Json{{"type", "text"},
                                           {"text", turn_prompt(config)},
                                           {"textElements", Json::array()}}})}};
  // Effort, service tier and approval are added only when set to something other than blanks;
  // otherwise the turn says nothing about them.
  if (auto effort = trimmed_setting(proposer.reasoning_effort)) turn["effort"] = *effort;
  if (auto tier = trimmed_setting(proposer.service_tier)) turn["serviceTier"] = *tier;
  if (approval) turn["approvalPolicy"] = *approval;
  // Built from the mode already given to the thread, and sent with each review, unlike the
  // optional fields above.
  turn["sandboxPolicy"] = sandbox_policy_for_mode(sandbox);
  // The two time limits are separate: one is set from the proposer's overall timeout, the other
  // from its message stall timeout, and both are at least one second.
  agent::CodexTurnRequest request{
      .thread_start_params = std::move(thread),
      .turn_start_params = std::move(turn),
      .protocol_observer = std::nullopt,
      .run_id = config.run.run_id,
      .workspace = dir,
      .model = model,
      .client_name = std::string(kClientName),
      .client_title = "tavro-optimizers GEPA Staleness Reviewer",
      .client_version = std::string(kClientVersion),
      .proposer = proposer,
      .turn_timeout = at_least_one_second(proposer.timeout_seconds),
      .stall_timeout = at_least_one_second(proposer.message_stall_timeout_seconds),
  };
  // A failed turn returns here with its own error, so the verdict file is not read and no
  // artifacts are written.
  agent::AgentTurnOutcome outcome = TAVRO_TRY(agent::run_turn(request));
  return build_staleness_review_response(input, model, std::move(outcome));
}

}  // namespace tavro_gepa::codex_app_server
