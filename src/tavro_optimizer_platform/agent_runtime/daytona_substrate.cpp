/*
 * Runs one Codex turn in a Daytona sandbox and undoes its set-up afterwards. run_codex_turn stages
 * the workspace on the host and fills a DaytonaTurn, which run_and_release and set_up share;
 * set_up creates the sandbox, uploads the staged copy and starts the app-server. Results travel
 * from the sandbox to the staged copy and from there to the workspace, so the sandbox is released
 * after the first step and the staged copy removed after the second. The receipt gathers ids along
 * the way, and its clean-up status is settled last.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_substrate.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_app_server.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_control.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_environment.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_staging.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_toolbox.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

namespace {

// What the set-up has made so far, for the clean-up of its road.
struct DaytonaTurn {
  // The three references point to objects owned by the caller of run_codex_turn or by its
  // substrate, so a turn must not outlive that call.
  const CodexTurnRequest& request;
  const ProposerDaytonaConfig& daytona;
  const Env& env;
  fs::path staged;
  SupervisorReceipt receipt;
  std::optional<DaytonaControlClient> control;
  // Set as soon as the sandbox exists; an empty value tells release_sandbox that there is nothing
  // to delete.
  std::optional<std::string> sandbox_id;
  std::optional<ProposerCodexLaunch> launch;
  std::string command_id;

  std::string remote_dir() const { return daytona.remote_workspace_dir; }

  // Deletes the sandbox (or keeps it) and says so; the delete's error, if any.
  std::optional<OptimizerError> release_sandbox() {
    // The result is empty when nothing was created, when the sandbox is kept and when the delete
    // worked, so a value means a failed delete. The failure is also logged here, because a caller
    // already returning another error drops it.
    if (!sandbox_id || !control) return std::nullopt;
    if (daytona.keep_sandbox) {
      diagnostic(fmt::format("[gepa-proposer] daytona sandbox kept run_id={} sandbox={} command={}",
                             request.run_id, *sandbox_id, command_id));
      return std::nullopt;
    }
    auto deleted = control->delete_sandbox(*sandbox_id);
    if (deleted) {
      diagnostic(
          fmt::format("[gepa-proposer] daytona sandbox cleaned run_id={} sandbox={} command={}",
                      request.run_id, *sandbox_id, command_id));
      return std::nullopt;
    }
    diagnostic(fmt::format(
        "[gepa-proposer] daytona sandbox cleanup failed run_id={} sandbox={} command={} error={}",
        request.run_id, *sandbox_id, command_id, deleted.error().to_string()));
    return std::move(deleted.error());
  }
};

Result<std::string> daytona_api_key(const ProposerDaytonaConfig& daytona, const Env& env) {
  const auto value = env.get_env(daytona.api_key_env);
  // Unset, invalid and blank values share one message, which names the variable but does not show
  // its content.
  if (!value || !is_valid_utf8(*value) || is_blank(*value)) {
    return fail(OptimizerError::Config{fmt::format(
        "proposer.runtime_substrate = \"daytona\" requires non-empty {}", daytona.api_key_env)});
  }
  return *value;
}

// The key file of the private home, created 0600; the remote path the bootstrap reads.
Result<std::optional<std::string>> write_api_key_file(const DaytonaTurn& turn,
                                                      const EnvironmentMap& remote_env) {
  // Expects turn.launch to be set and has to run before the upload, which carries the file into
  // the sandbox. An empty result means that there is no key to pass. The file is written under the
  // host path of the home, while the returned path names the same file below the remote directory:
  // /w with the relative home h gives /w/h/.openai_api_key.
  auto key = remote_env.find("OPENAI_API_KEY");
  if (key == remote_env.end() || !turn.launch->codex_home_relative)
    return std::optional<std::string>();
  const fs::path local = turn.launch->codex_home / kDaytonaApiKeyFileName;
  // CreateNew refuses an existing file, so the mode given here is the one the key is stored under.
  UniqueFd fd = TAVRO_TRY(open_file(local, OpenMode::CreateNew, 0600));
  TAVRO_TRY_VOID(write_all(fd.get(), key->second, local));
  return std::optional<std::string>(remote_join(
      turn.remote_dir(), fs::path(*turn.launch->codex_home_relative) / kDaytonaApiKeyFileName));
}

// Steps from the API key to the started command; the created sandbox is left in `turn`.
Result<DaytonaAppServerClient> set_up(DaytonaTurn& turn) {
  const std::string api_key = TAVRO_TRY(daytona_api_key(turn.daytona, turn.env));
  const EnvironmentMap snapshot = turn.env.environment_snapshot();
  turn.launch = TAVRO_TRY(prepare_proposer_codex_launch(turn.request.proposer, turn.staged,
                                                        turn.request.model, snapshot));
  EnvironmentMap environment = snapshot;
  // The launch's own variables override the host snapshot.
  for (const auto& [name, value] : turn.launch->env) environment[name] = value;

  turn.control = TAVRO_TRY(DaytonaControlClient::create(turn.daytona, api_key, turn.env));
  // Resolved before create_sandbox, so a missing host variable fails while there is still no
  // sandbox to delete.
  const auto sandbox_variables = TAVRO_TRY(sandbox_env(turn.daytona, turn.env));
  const DaytonaSandbox sandbox =
      TAVRO_TRY(turn.control->create_sandbox(turn.request.run_id, sandbox_variables));
  // Stored before the next step that can fail, so that run_and_release can delete the sandbox if,
  // for example, the wait for its start fails.
  turn.sandbox_id = sandbox.id;
  turn.receipt.sandbox_id = sandbox.id;
  turn.receipt.sandbox_name = sandbox.name;
  // The target reported by the service goes before the configured one.
  turn.receipt.daytona_target = sandbox.target ? sandbox.target : turn.daytona.target;

  TAVRO_TRY_VOID(turn.control->wait_for_started(sandbox.id));
  const std::string toolbox_url = TAVRO_TRY(turn.control->toolbox_url(sandbox.id));
  turn.receipt.toolbox_url = toolbox_url;

  std::vector<std::string> secrets = {api_key};
  if (auto key = turn.launch->env.find("OPENAI_API_KEY"); key != turn.launch->env.end())
    secrets.push_back(key->second);
  DaytonaToolboxClient toolbox = TAVRO_TRY(DaytonaToolboxClient::create(
      toolbox_url, sandbox.id, turn.control->auth_headers(), std::move(secrets), turn.env));
  const std::string remote = shell_quote(turn.remote_dir());
  // Empties the remote directory, so that files from the image do not mix with the uploaded
  // workspace.
  TAVRO_TRY(toolbox.exec_shell(fmt::format("rm -rf {} && mkdir -p {}", remote, remote)));

  EnvironmentMap remote_env = TAVRO_TRY(remote_codex_env(turn.daytona, *turn.launch, environment));
  // The order matters from here: the key file is written into the staged copy, the key leaves the
  // map, and then the copy is uploaded. Without the erase, bootstrap_command would put the key on
  // the command line as NAME=VALUE.
  const std::optional<std::string> key_file = TAVRO_TRY(write_api_key_file(turn, remote_env));
  remote_env.erase("OPENAI_API_KEY");
  TAVRO_TRY_VOID(toolbox.upload_workspace(turn.staged, turn.remote_dir()));

  const std::string session_id = "codex-app-server-" + safe_fragment(turn.request.run_id);
  TAVRO_TRY_VOID(toolbox.create_session(session_id));
  const std::string command =
      bootstrap_command(turn.remote_dir(), turn.request.proposer, remote_env, key_file);
  turn.command_id = TAVRO_TRY(toolbox.execute_session_command(session_id, command));
  turn.receipt.command_id = turn.command_id;
  diagnostic(fmt::format(
      "[gepa-proposer] daytona substrate started run_id={} sandbox={} command={} workspace={}",
      turn.request.run_id, sandbox.id, turn.command_id, turn.remote_dir()));
  return DaytonaAppServerClient(std::move(toolbox), session_id, turn.command_id,
                                std::chrono::milliseconds(turn.daytona.poll_interval_ms));
}

Result<AgentTurnOutcome> run_and_release(DaytonaTurn& turn) {
  auto client = set_up(turn);
  // set_up can fail before or after the sandbox was made; release_sandbox handles both. Its own
  // error is dropped in favour of the set-up error.
  if (!client) {
    // A created sandbox may already hold the credentials and `extra_env` values.
    (void)turn.release_sandbox();
    return fail(std::move(client.error()));
  }
  Result<AgentTurnOutcome> outcome = run_daytona_jsonrpc_turn(*client, turn.request, turn.receipt);
  // These start as successes, so a skipped sync after a failed turn adds no error of its own.
  Result<bool> auth_synced = false;
  Result<void> output_synced;
  // Files are fetched while the sandbox still exists, and only after a successful turn.
  if (outcome) {
    auth_synced = client->sync_refreshed_codex_auth(turn.remote_dir(), *turn.launch);
    output_synced = client->sync_output_files(turn.remote_dir(), turn.staged);
  }
  Result<void> terminated;
  std::optional<OptimizerError> delete_error;
  // Keeping the sandbox also leaves the app-server command running in it.
  if (!turn.daytona.keep_sandbox) terminated = client->terminate();
  delete_error = turn.release_sandbox();

  // The sandbox has been dealt with by now, so returning early leaks nothing. The turn's error
  // goes first, then the auth sync, then the output sync.
  if (!outcome) return outcome;
  if (!auth_synced) return fail(std::move(auth_synced.error()));
  if (!output_synced) return fail(std::move(output_synced.error()));
  // Trouble with stopping or deleting does not undo a finished turn; it becomes a warning. If both
  // fail, the texts are joined as "X; daytona sandbox delete failed: Y".
  if (!terminated) outcome->shutdown_warning = terminated.error().to_string();
  if (delete_error) {
    const std::string text = "daytona sandbox delete failed: " + delete_error->to_string();
    outcome->shutdown_warning =
        outcome->shutdown_warning ? *outcome->shutdown_warning + "; " + text : text;
    if (outcome->supervisor_receipt)
      outcome->supervisor_receipt->cleanup_status = std::string(kCleanupSandboxDeleteFailed);
  }
  return outcome;
}

}  // namespace

Result<AgentTurnOutcome> DaytonaCodexSubstrate::run_codex_turn(
    const CodexTurnRequest& request) const {
  // Checked before anything is created, since the reference below needs the optional to hold a
  // value.
  if (!request.proposer.daytona) {
    return fail(OptimizerError::Config{
        "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]"});
  }
  const ProposerDaytonaConfig& daytona = *request.proposer.daytona;
  std::error_code ec;
  // canonical resolves links and fails on a missing workspace, so the copy and the later sync use
  // the same real directory.
  const fs::path workspace = fs::canonical(request.workspace, ec);
  if (ec) return fail(OptimizerError::io(request.workspace, ec));
  const fs::path staged = TAVRO_TRY(stage_workspace(workspace, request.run_id, *env));

  DaytonaTurn turn{.request = request,
                   .daytona = daytona,
                   .env = *env,
                   .staged = staged,
                   .receipt = {},
                   .control = std::nullopt,
                   .sandbox_id = std::nullopt,
                   .launch = std::nullopt,
                   .command_id = {}};
  turn.receipt.substrate = "daytona";
  turn.receipt.image = daytona.image;
  turn.receipt.staging_dir = display_path(staged);
  turn.receipt.workspace_mount_path = daytona.remote_workspace_dir;
  turn.receipt.cleanup_status = std::string(kCleanupPending);

  Result<AgentTurnOutcome> outcome = run_and_release(turn);

  Result<void> synced;
  // With sync_workspace_back the staged copy is brought back even after a failed turn; otherwise
  // just the named output files are, and only after a success.
  if (daytona.sync_workspace_back)
    synced = copy_dir_contents(staged, workspace, kDaytonaNeverStagedNames);
  else if (outcome)
    synced = sync_workspace_output_files(staged, workspace);
  // Runs whether or not the sync worked, because the staged copy may hold the key file and the
  // private home.
  const Result<void> cleaned = cleanup_staged_workspace(staged);
  // A failed sync or removal replaces the turn's result, even a successful one, so the message
  // carries the status of the three steps.
  if (!synced || !cleaned) {
    return fail(proposer_error(
        fmt::format("daytona proposer workspace cleanup failed: run_result={}; sync_result={}; "
                    "cleanup_result={}",
                    result_status(outcome), result_status(synced), result_status(cleaned))));
  }
  if (!outcome) return outcome;
  if (outcome->supervisor_receipt) {
    // Replaces the pending status with the final one. A failed delete noted by run_and_release is
    // kept rather than turned into cleaned; with keep_sandbox no delete was tried, so that case
    // can be tested first.
    std::string& status = outcome->supervisor_receipt->cleanup_status;
    if (daytona.keep_sandbox)
      status = std::string(kCleanupSandboxKept);
    else if (status != kCleanupSandboxDeleteFailed)
      status = std::string(kCleanupCleaned);
  }
  return outcome;
}

}  // namespace tavro_optimizer_platform::agent_runtime
