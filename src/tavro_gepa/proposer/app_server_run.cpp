/*
 * Runs one proposer round as a single agent turn. The workspace is written first, because the
 * prompt sends the agent to files in it and the pooled request reads one of them back. A turn plan
 * then gathers the prompt, the model, the timeouts and both parameter objects, and is used up by
 * either a direct turn or a pooled one. Both kinds of outcome go through the same response
 * builder, and an error in a step wrapped in TAVRO_TRY ends the round early. The session pool is
 * the one piece of state that outlives a round here.
 */
#include "tavro_gepa/proposer/app_server_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "tavro_gepa/proposer/response.hpp"
#include "tavro_gepa/proposer_workspace/best_practices.hpp"
#include "tavro_gepa/proposer_workspace/contract.hpp"
#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"
#include "tavro_gepa/proposer_workspace/metadata.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;
namespace agent = tavro_optimizer_platform::agent_runtime;
namespace nano = tavro_optimizer_platform::agent_runtime::nano;

// Puts the separator before each item except the first, so an empty list gives an empty string and
// a single item comes back bare; "a" and "b" with ", " give "a, b".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// A gap in the metadata shows up in the prompt as "unknown" instead of throwing. The contains
// check has to stay ahead of at, which throws on a missing path.
std::string string_at(const Json& value, const char* pointer) {
  const Json::json_pointer at(pointer);
  if (!value.is_object() || !value.contains(at) || !value.at(at).is_string()) return "unknown";
  return value.at(at).get<std::string>();
}

// Absent, negative, fractional and text values all read as 0. The test is on the stored JSON type:
// a count stored from a signed C++ integer is not unsigned even when positive, so it reads as 0
// too.
std::uint64_t count_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  return it != value.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// A set, non-blank setting, trimmed.
std::optional<std::string> trimmed_setting(const std::optional<std::string>& value) {
  // Blank is treated as unset, so "  " gives nullopt and " high " gives "high". Callers then leave
  // the parameter out or take their default.
  if (!value || platform::is_blank(*value)) return std::nullopt;
  return std::string(platform::trim_white_space(*value));
}

// Raises 0 to one second so that a zero setting cannot produce a zero timeout; 30 stays 30
// seconds.
agent::Duration at_least_one_second(std::uint64_t seconds) {
  return std::chrono::seconds(std::max<std::uint64_t>(seconds, 1));
}

}  // namespace

// Takes the run, generation and limits straight from the config and input, but the models,
// evidence counts and top failures from the metadata read model. A value missing there shows as
// "unknown" or 0 and does not fail the prompt.
std::string proposer_prompt_context(const CodexProposerInput& input) {
  const auto& config = input.config;
  // The shared pointer stays in a local because the reference on the next line points into the
  // rows it keeps alive; dereferencing the call's result directly could leave that reference
  // dangling.
  const std::shared_ptr<const ExampleRows> examples_held = shared_examples_read_model(input);
  const ExampleRows& examples = *examples_held;
  const Json metadata = proposer_metadata_read_model(
      input, rollout_row_count(input), examples, *shared_failure_summary_read_model(input));
  const std::string targets = join(config.candidate.target_modules, ", ");
  std::vector<std::string> lines = {
      "GEPA proposer context",
      "run_id: " + config.run.run_id,
      "generation: " + std::to_string(input.generation),
      "parent: " + input.parent_candidate_id,
      "policy_model: " + string_at(metadata, "/policy/model"),
      "proposer_model: " + string_at(metadata, "/proposer/model"),
      "target_levers: " + targets,
      "mutable_levers: " + join(input.program.mutable_field_ids(), ", "),
      "proposals_requested: " + std::to_string(config.gepa.proposals_per_generation),
      "minibatch_size: " + std::to_string(config.gepa.minibatch_size),
      "candidates_seen: " + std::to_string(count_member(metadata, "candidate_count")),
      "rollout_rows: " + std::to_string(count_member(metadata, "rollout_row_count")),
      "evidence: losses=" + std::to_string(count_member(metadata, "loss_count")) +
          " wins=" + std::to_string(count_member(metadata, "win_count")),
      "workspace: " + input.workspace_dir.string(),
      "top_failures:",
      prompt_top_failures(metadata),
      "read_first:",
      "1. prompting_best_practices.md",
      "2. state/proposer_metadata.json",
      "3. state/proposer_failure_summary.json",
      "4. state/proposer_repair_hints.json",
      "5. state/proposer_examples.json",
      "6. state/parent_payload.json",
      "7. state/reflective_frames.json",
      "8. state/reflector_input.json",
  };
  return join(lines, "\n");
}

// Joins the context block, the trimmed best-practices text and the instructions with newlines; the
// empty entries become blank lines between the parts. The proposal count and target modules are
// read from the same config as in the context block, so the two parts agree.
Result<std::string> proposer_prompt(const CodexProposerInput& input) {
  const auto& config = input.config;
  // A best-practices file that went away since the workspace was written fails the round
  // instead of leaving the agent an empty block.
  const std::string best_practices =
      TAVRO_TRY(resolved_prompting_best_practices(config.proposer.prompt));
  // The manifest path is written out in this text and again in kNanoCodexManifestArtifact, which a
  // pooled turn lists as its artifact, so the two have to change together.
  std::vector<std::string> lines = {
      proposer_prompt_context(input),
      "",
      "Prompting best practices:",
      std::string(platform::trim_white_space(best_practices)),
      "",
      "Read README.md, prompting_best_practices.md, proposal/PROPOSAL_SCHEMA.md, and the "
      "allow-listed state files named there.",
      "Start with state/proposer_metadata.json, state/proposer_failure_summary.json, "
      "state/proposer_repair_hints.json, and state/proposer_examples.json.",
      "Use shell/Python/JQ tools to inspect reflection wins/losses and the parent payload before "
      "editing proposal/manifest.json.",
      "Propose exactly " + std::to_string(config.gepa.proposals_per_generation) +
          " prompt candidates for generation " + std::to_string(input.generation) + ".",
      "Use only these target modules: " + join(config.candidate.target_modules, ", ") + ".",
      "Follow the GEPA workspace proposer style: diagnose the missing instruction type, reflect "
      "over wins and losses, then propose substantive prompt changes.",
      proposer_policy_text(input.program),
      "At most one proposal may be conservative. The others must be very ambitious, "
      "task-specific updates that target named top failure clusters and are intended to "
      "substantially outperform the parent.",
      "Shoot for large task-performance wins, not mild prompt polish. A safe clarification is "
      "only acceptable as the single conservative control.",
      "Do not spend candidates on generic output-contract polish or parent paraphrases unless "
      "the dominant failures are output-format failures.",
      "Across the requested proposals, explore genuinely different strategies (structural "
      "rewrite, few-shot examples, terse contract, label-table, role priming) rather than "
      "paraphrasing the seed or each other.",
      "Write strict JSON to proposal/manifest.json using schema_version "
      "gepa_workspace_proposal_v3.",
      "Include the required evidence block with reviewed files, parent/evidence summary, failure "
      "patterns, winning patterns, and example ids.",
      "Do not print pseudo-tool calls. Use real file inspection and file editing.",
  };
  return join(lines, "\n");
}

Json sandbox_policy_for_mode(std::string_view mode) {
  if (mode == "read-only") {
    return Json{{"type", "readOnly"}, {"access", {{"type", "fullAccess"}}}, {"networkAccess", true}};
  }
  if (mode == "workspace-write") {
    // Read access is called "readOnlyAccess" here but "access" in the read-only policy, so
    // changing only the type does not turn one object into the other.
    return Json{{"type", "workspaceWrite"},
                {"readOnlyAccess", {{"type", "fullAccess"}}},
                {"networkAccess", true}};
  }
  if (mode == "danger-full-access") return Json{{"type", "dangerFullAccess"}};
  // A mode that matched nothing above goes out unchanged as a bare JSON string, so "Read-Only" is
  // sent as "Read-Only" and not as a policy object.
  return Json(std::string(mode));
}

std::string effective_sandbox_mode(const platform::ProposerConfig& proposer) {
  return trimmed_setting(proposer.sandbox_mode).value_or(std::string(kDefaultThreadSandbox));
}

Json thread_start_params(std::string_view model, std::string_view instructions,
                         const std::optional<std::string>& approval,
                         const std::optional<std::string>& sandbox) {
  Json params = {{"model", std::string(model)},
                 {"developerInstructions", std::string(instructions)},
                 {"instructions", std::string(instructions)},
                 {"sandbox", sandbox ? *sandbox : std::string(kDefaultThreadSandbox)}};
  // Without an approval policy the key is left out altogether, not sent as null.
  if (approval) params["approvalPolicy"] = *approval;
  return params;
}

// The prompt comes first because it is the one step here that can fail; everything after it only
// copies settings into the plan.
Result<ProposerTurnPlan> proposer_turn_plan(const CodexProposerInput& input) {
  const auto& proposer = input.config.proposer;
  const std::string prompt = TAVRO_TRY(proposer_prompt(input));
  ProposerTurnPlan plan;
  // Only an unset model takes the default. A set one is passed on as it stands, without the
  // trimming that the optional settings below receive.
  plan.model = proposer.model ? *proposer.model : std::string(kDefaultProposerModel);
  plan.turn_timeout = at_least_one_second(proposer.timeout_seconds);
  plan.stall_timeout = at_least_one_second(proposer.message_stall_timeout_seconds);
  const auto approval = trimmed_setting(proposer.approval_policy);
  // Resolved once and used for both the thread's sandbox and the turn's policy, so the two cannot
  // name different modes.
  const std::string sandbox = effective_sandbox_mode(proposer);

  plan.thread_start_params = thread_start_params(plan.model, kThreadInstructions, approval, sandbox);

  // Json::array is spelled out because nlohmann may read a plain brace list as an object, and
  // "input" has to be a list even with its single text item.
  plan.turn_start_params = {
      {"model", plan.model},
      {"input", Json::array({Json{{"type", "text"},
                                  {"text", prompt},
                                  {"textElements", Json::array()}}})}};
  // The optional settings add a key only when they are set and not blank, so a turn without them
  // carries no "effort", "serviceTier" or "approvalPolicy" member.
  if (auto effort = trimmed_setting(proposer.reasoning_effort)) {
    plan.turn_start_params["effort"] = *effort;
  }
  if (auto tier = trimmed_setting(proposer.service_tier)) {
    plan.turn_start_params["serviceTier"] = *tier;
  }
  if (approval) plan.turn_start_params["approvalPolicy"] = *approval;
  plan.turn_start_params["sandboxPolicy"] = sandbox_policy_for_mode(sandbox);
  return plan;
}

// The first caller creates the pool and later callers get the same object. C++ guards the
// initialisation of a local static, so rounds that start together on different threads still share
// one pool.
nano::NanoCodexSharedPool& nano_codex_sessions() {
  // Never destroyed: a round on another thread may still hold it while statics go away.
  static nano::NanoCodexSharedPool* const pool = [] {
    auto* created = new nano::NanoCodexSharedPool();
    // std::atexit takes a plain function pointer, so the lambda cannot capture the new pool and
    // reaches it through the accessor. Registering inside the initialiser means the handler is
    // added once.
    std::atexit([] { nano_codex_sessions().release_all_at_exit(); });
    return created;
  }();
  return *pool;
}

std::size_t release_nano_codex_run_sessions(std::string_view run_id) {
  return nano_codex_sessions().release_run(run_id);
}

// Needs the workspace already written, since the task info is read from it; a read or parse error
// ends the round before any session is asked for. The plan is taken by value so that its parts can
// be moved out.
Result<nano::NanoCodexTurnRequest> nano_codex_turn_request(const CodexProposerInput& input,
                                                           ProposerTurnPlan plan) {
  const auto& config = input.config;
  const auto task_info_path = input.workspace_dir / "state" / "task_info.json";
  const std::string task_info_text = TAVRO_TRY(platform::read_file(task_info_path));
  Json task_info = TAVRO_TRY(platform::parse_json(task_info_text));
  const std::string& run_id = config.run.run_id;
  // Generation 7 of run "r1" gives the request id "r1-generation-007" and the workspace id
  // "generation_007", while the round is plain "7". Three digits is a minimum width, so 1000 is
  // written in full.
  nano::NanoAgentTurnIdentity identity{
      .request_id = fmt::format("{}-generation-{:03}", run_id, input.generation),
      .run_id = run_id,
      .role = std::string(kNanoCodexRole),
      .round = std::to_string(input.generation),
      .treatment_preset = std::string(kNanoCodexTreatmentPreset),
      .parent_candidate_id = input.parent_candidate_id,
      .workspace_id = fmt::format("generation_{:03}", input.generation)};
  // The parent and the generation number go into the identity above; this object is filled from
  // the task info, the program, the target modules and the prompt settings.
  Json static_context = Json::object();
  static_context["schema_version"] = std::string(kNanoCodexStaticContextSchema);
  static_context["task_info"] = std::move(task_info);
  static_context["program"] = input.program.serialize();
  static_context["target_modules"] = Json(config.candidate.target_modules);
  static_context["proposer_prompt"] = platform::record::to_json(config.proposer.prompt);
  return nano::NanoCodexTurnRequest{
      .identity = std::move(identity),
      .artifact_paths = {std::string(kNanoCodexManifestArtifact)},
      .thread_start_params = std::move(plan.thread_start_params),
      .turn_start_params = std::move(plan.turn_start_params),
      .workspace = input.workspace_dir,
      .model = std::move(plan.model),
      .client_name = std::string(kClientName),
      .client_title = std::string(kClientTitle),
      .client_version = std::string(kClientVersion),
      .proposer = config.proposer,
      .turn_timeout = plan.turn_timeout,
      .stall_timeout = plan.stall_timeout,
      .static_context = std::move(static_context),
      .default_record_dir = input.workspace_dir / std::string(kNanoCodexRecordDirName)};
}

Result<Json> run_codex_app_server_proposer(const CodexProposerInput& input) {
  const auto& config = input.config;
  // Filled while the workspace is written and handed to the response builder on both paths.
  std::vector<std::string> skipped;
  TAVRO_TRY_VOID(materialize_workspace(input, &skipped));
  ProposerTurnPlan plan = TAVRO_TRY(proposer_turn_plan(input));
  if (config.proposer.nano_codex.enabled) {
    // Copied before the plan is moved into the request, because the response still needs the model
    // name and a moved-from string has no dependable value.
    const std::string model = plan.model;
    nano::NanoCodexTurnRequest request = TAVRO_TRY(nano_codex_turn_request(input, std::move(plan)));
    nano::NanoCodexExecution execution = TAVRO_TRY(nano_codex_sessions().run(std::move(request)));
    // The pooled path also passes its receipt path; the direct call below leaves that argument
    // out.
    return build_response_from_outcome(input, model, std::move(execution.outcome),
                                       std::move(skipped), execution.receipt_path);
  }
  // Only the two parameter objects are moved out of the plan. The model is copied, since the
  // response below reads it again.
  agent::CodexTurnRequest request{
      .thread_start_params = std::move(plan.thread_start_params),
      .turn_start_params = std::move(plan.turn_start_params),
      .protocol_observer = std::nullopt,
      .run_id = config.run.run_id,
      .workspace = input.workspace_dir,
      .model = plan.model,
      .client_name = std::string(kClientName),
      .client_title = std::string(kClientTitle),
      .client_version = std::string(kClientVersion),
      .proposer = config.proposer,
      .turn_timeout = plan.turn_timeout,
      .stall_timeout = plan.stall_timeout,
  };
  agent::AgentTurnOutcome outcome = TAVRO_TRY(agent::run_turn(request));
  return build_response_from_outcome(input, plan.model, std::move(outcome), std::move(skipped));
}

}  // namespace tavro_gepa::codex_app_server
