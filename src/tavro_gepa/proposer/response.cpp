/*
 * Turns the outcome of an agent turn into the proposer response and keeps a record of it in the
 * workspace. build_response_from_outcome drives the rest: it stores the outcome under a pending
 * response, checks the manifest the agent left, gathers warnings and stores the outcome again
 * under the final response. The steps share the workspace directory, and the first one to fail
 * ends the sequence with its error. The messages are therefore on disk before the manifest can be
 * refused.
 */
#include "tavro_gepa/proposer/response.hpp"

#include <chrono>

#include <fmt/format.h>

#include "tavro_gepa/proposer/evidence_warnings.hpp"
#include "tavro_gepa/proposer/manifest.hpp"
#include "tavro_gepa/proposer/usage_cost.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"
#include "tavro_optimizer_platform/agent_runtime/nano_record.hpp"
#include "tavro_optimizer_platform/agent_runtime/supervisor.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/run_state/proposer_delta_chunks.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;
namespace agent = tavro_optimizer_platform::agent_runtime;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::string substrate_name(const CodexProposerInput& input) {
  return std::string(platform::execution_substrate_name(input.config.proposer.runtime_substrate));
}

// The keys shared by the pending and the final response.
Json response_base(const CodexProposerInput& input, const Json& usage,
                   const AgentTurnOutcome& outcome) {
  Json response = Json::object();
  response["backend"] = "codex_app_server";
  response["runtime_substrate"] = substrate_name(input);
  response["workspace"] = input.workspace_dir.string();
  response["usage"] = usage;
  // Left out when the outcome has none, whereas the session file stores null for the same receipt.
  if (outcome.supervisor_receipt) {
    response["supervisor_receipt"] = agent::supervisor_receipt_to_json(*outcome.supervisor_receipt);
  }
  if (outcome.shutdown_warning) response["shutdown_warning"] = *outcome.shutdown_warning;
  return response;
}

}  // namespace

Json proposer_stream_chunks_from_messages(const std::vector<Json>& received) {
  // Starts as an array so that a turn with no streamed pieces gives [] and not null.
  Json chunks = Json::array();
  for (const auto& chunk : platform::proposer_delta_chunks_from_protocol(received)) {
    chunks.push_back(Json{{"channel", chunk.channel}, {"text", chunk.text}});
  }
  return chunks;
}

// The two calls of a successful round differ only in `response`; the session, messages and events
// come from the same outcome. The files are replaced one after another and the first failure stops
// the rest, so the set can then mix two calls.
Result<void> write_agent_artifacts(const CodexProposerInput& input, std::string_view model,
                                   const AgentTurnOutcome& outcome, const Json& response) {
  const auto& workspace = input.workspace_dir;
  const auto dir = workspace / ".agent_artifacts";
  TAVRO_TRY_VOID(make_workspace_directories(workspace, dir));
  const auto& proposer = input.config.proposer;
  Json session = {
      {"schema_version", "gepa_codex_app_server_session.v1"},
      {"backend", "codex_app_server"},
      {"model", std::string(model)},
      {"thread_id", outcome.thread_id},
      {"turn_id", outcome.turn_id},
      {"workspace", input.workspace_dir.string()},
      {"sandbox_mode", optional_text(proposer.sandbox_mode)},
      {"approval_policy", optional_text(proposer.approval_policy)},
      {"auth_mode", proposer.auth_mode},
      {"runtime_substrate", substrate_name(input)},
      {"supervisor_receipt", outcome.supervisor_receipt
                                 ? agent::supervisor_receipt_to_json(*outcome.supervisor_receipt)
                                 : Json(nullptr)},
      {"thread_response", outcome.thread_response},
      {"final_turn", outcome.final_turn},
  };
  TAVRO_TRY_VOID(write_json(workspace, dir / "opencode_session.json", session));
  Json messages = {{"schema_version", "gepa_codex_app_server_messages.v1"},
                   {"sent", outcome.sent_messages},
                   {"received", outcome.received_messages}};
  TAVRO_TRY_VOID(write_json(workspace, dir / "opencode_messages.json", messages));
  TAVRO_TRY_VOID(write_json(workspace, dir / "opencode_response.json", response));
  // Written whole like the others, so a reader never sees a log cut inside a line.
  std::string events;
  // One message per line, each with its newline, the last one included; a turn without messages
  // leaves an empty file.
  for (const Json& message : outcome.received_messages) {
    platform::write_canonical(message, events);
    events.push_back('\n');
  }
  return write_text(workspace, dir / "opencode_sse_events.jsonl", events);
}

namespace {

// The text of the newest agent message of the turn: from the finished turn's items, else from
// the "item/completed" notifications.
std::optional<std::string> last_agent_message(const AgentTurnOutcome& outcome) {
  // The object test comes first because value() throws on anything else. An item of another type
  // or without a string text gives nothing, and the search goes on to an older one; an empty text
  // counts as found.
  auto text_of = [](const Json& item) -> std::optional<std::string> {
    if (!item.is_object() || item.value("type", Json()) != "agentMessage") return std::nullopt;
    const auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
  };
  // Searched from the back, so of two agent messages the later is returned even when items of
  // other types follow it. Items without any agent message fall through to the notifications.
  if (const Json* items = agent::find_json_pointer(outcome.final_turn, "/params/turn/items");
      items != nullptr && items->is_array()) {
    for (auto it = items->rbegin(); it != items->rend(); ++it)
      if (auto text = text_of(*it)) return text;
  }
  for (auto it = outcome.received_messages.rbegin(); it != outcome.received_messages.rend(); ++it) {
    if (agent::method_of(*it) != "item/completed") continue;
    if (const Json* item = agent::find_json_pointer(*it, "/params/item"))
      if (auto text = text_of(*item)) return text;
  }
  return std::nullopt;
}

// A turn that ended leaving the manifest exactly as the round wrote it did no work: say so,
// rather than fail on the skeleton's first empty field.
Result<void> ensure_proposal_written(const std::filesystem::path& workspace,
                                     const AgentTurnOutcome& outcome) {
  auto text = platform::read_file(workspace / "proposal" / "manifest.json");
  if (!text) return {};  // the read-back names a missing file
  auto manifest = platform::parse_json(*text);
  // Values are compared, not text, so a skeleton that was merely reindented still counts as
  // untouched. A file that does not parse is let through, because read_manifest may repair it or
  // report its parse error.
  if (!manifest || *manifest != tavro_gepa::skeleton_proposal_manifest()) return {};
  const auto message = last_agent_message(outcome);
  return platform::fail(OptimizerError::Proposer{fmt::format(
      "codex app-server proposer turn ended without writing its proposal: "
      "proposal/manifest.json is still the skeleton the round wrote; the agent's last message: "
      "{}; likely causes: a sandbox that cannot write the workspace (proposer.sandbox_mode "
      "\"read-only\"), commands that cannot run (on Linux the sandbox needs bubblewrap, "
      "\"bwrap\" on the PATH), or a Codex home under the temporary directory without the "
      "app-server's helper links",
      message ? platform::quoted_value(*message) : std::string("none"))});
}

}  // namespace

Result<Json> build_response_from_outcome(
    const CodexProposerInput& input, std::string_view model, AgentTurnOutcome outcome,
    std::vector<std::string> round_warnings,
    const std::optional<std::filesystem::path>& nano_receipt_path) {
  // Noted before the zeros are filled in, since afterwards a missing usage would look like a turn
  // that used no tokens; it becomes a warning further down.
  const bool usage_missing = !outcome.usage.has_value();
  const Json raw_usage = outcome.usage.value_or(
      Json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}});
  const Json usage = normalize_proposer_usage(input.config, model, raw_usage);

  Json pending = response_base(input, usage, outcome);
  pending["manifest_validation"] = "pending";
  TAVRO_TRY_VOID(write_agent_artifacts(input, model, outcome, pending));

  const platform::Env& env = platform::Env::process();
  // The time covers the skeleton test, the read with its repairs and the contract check, but not
  // the warnings. It is cut to whole milliseconds, so 1.9 ms is recorded as 1. A monotonic clock
  // is unaffected by changes of the system time.
  const auto validation_started = env.monotonic_now();
  // Has to precede read_manifest, which may rewrite the file and so end its equality with the
  // skeleton.
  TAVRO_TRY_VOID(ensure_proposal_written(input.workspace_dir, outcome));
  Json manifest = TAVRO_TRY(read_manifest(input.workspace_dir));
  Json proposals = TAVRO_TRY(proposals_from_manifest(manifest));
  const auto validation_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(env.monotonic_now() -
                                                            validation_started)
          .count());

  // Needs `manifest` and `proposals` intact, so it runs before both are moved into the response.
  std::vector<std::string> warnings = manifest_evidence_warnings(input, manifest, proposals);
  if (usage_missing) warnings.emplace_back(kMissingUsageWarning);
  for (std::string& warning : round_warnings) warnings.push_back(std::move(warning));

  // Built afresh instead of extending `pending`, so the final response has no
  // "manifest_validation" key.
  Json response = response_base(input, usage, outcome);
  response["manifest"] = std::move(manifest);
  response["proposals"] = std::move(proposals);
  response["evidence_warnings"] = warnings;
  response["received_messages"] = outcome.received_messages;
  response["proposer_stream_chunks"] = proposer_stream_chunks_from_messages(outcome.received_messages);
  // Runs before the final artifacts are written so that the stored response holds the updated
  // receipt; a failure here leaves the pending response in place. Without a path the key is left
  // out.
  if (nano_receipt_path) {
    const agent::nano::NanoCodexTurnReceipt receipt =
        TAVRO_TRY(agent::nano::record_manifest_validation(*nano_receipt_path, validation_ms));
    response["nano_codex"] = Json{{"receipt_path", nano_receipt_path->string()},
                                  {"receipt", agent::nano::receipt_to_json(receipt)}};
  }
  TAVRO_TRY_VOID(write_agent_artifacts(input, model, outcome, response));
  // Last, so it lists what the agent and the artifact files left, at their final sizes.
  TAVRO_TRY_VOID(write_workspace_pack_manifest(input.workspace_dir));
  return response;
}

}  // namespace tavro_gepa::codex_app_server
