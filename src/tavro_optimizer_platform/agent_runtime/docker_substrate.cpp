/*
 * Runs one app-server turn in a Docker container over a private copy of the workspace.
 * run_docker_codex_turn checks the configuration and the Docker daemon, stages the copy, and lets
 * run_in_staging write the entrypoint, prepare the launch and speak the turn. Whatever that
 * returns is held back while the container is removed, the copy is synced to the workspace and the
 * staging directory is deleted, in that order. Only then are the results of these steps merged
 * into one outcome. Environment values travel in the CLI's environment, and the command line
 * carries just their names.
 */
#include "tavro_optimizer_platform/agent_runtime/docker_substrate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/net/child_process.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntrypointScript =
    "#!/bin/sh\n"
    "set -eu\n"
    "cd \"${TAVRO_WORKSPACE:-/workspace}\"\n"
    "command_name=\"${1##*/}\"\n"
    "if [ \"$command_name\" = \"codex\" ] || [ \"$command_name\" = \"codex.js\" ]; then\n"
    "codex_bin=\"$(command -v \"$1\" 2>/dev/null || true)\"\n"
    "if [ -z \"$codex_bin\" ] && [ -x \"$1\" ]; then\n"
    "codex_bin=\"$1\"\n"
    "fi\n"
    "if [ -z \"$codex_bin\" ]; then\n"
    "echo \"could not resolve Codex binary for app-server command: $1\" >&2\n"
    "exit 1\n"
    "fi\n"
    "if [ \"$command_name\" = \"codex.js\" ]; then\n"
    "echo \"codex.js app-server command cannot provide native unified-exec helpers in docker "
    "substrate\" >&2\n"
    "exit 1\n"
    "fi\n"
    "helper_dir=\"${CODEX_HOME:?CODEX_HOME missing}/tmp/arg0/codex-arg0-$$\"\n"
    "mkdir -p \"$helper_dir\"\n"
    "ln -sf \"$codex_bin\" \"$helper_dir/codex-execve-wrapper\"\n"
    "ln -sf \"$codex_bin\" \"$helper_dir/apply_patch\"\n"
    "ln -sf \"$codex_bin\" \"$helper_dir/applypatch\"\n"
    "export PATH=\"$helper_dir:${PATH:-}\"\n"
    "fi\n"
    "exec \"$@\"\n";

// Allows "/" plus a name to be appended without doubling the slash. "/workspace/" becomes
// "/workspace", and "/" becomes empty, so that joining still gives an absolute path.
std::string without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// An absent wait status means the command did not exit in time. That and death by a signal both
// count as failure.
bool exited_successfully(const ShortCommandRun& run) {
  return run.wait_status && WIFEXITED(*run.wait_status) && WEXITSTATUS(*run.wait_status) == 0;
}

// Command output may hold any bytes, so it is made valid UTF-8 before it goes into an error text.
std::string trimmed_text(std::string_view bytes) {
  return std::string(trim_white_space(to_valid_utf8(bytes)));
}

// For an I/O error this gives just the system's cause, such as "No such file or directory (os
// error 2)" when the docker program is not found.
std::string start_error_cause(const OptimizerError& error) {
  if (const auto* io = error.get_if<OptimizerError::Io>())
    return fmt::format("{} (os error {})", io->source.message(), io->source.value());
  return error.to_string();
}

// "docker info" has to reach the daemon to report a server version, so this finds a missing CLI
// and a stopped daemon alike. Failure to start, no exit in time and a bad exit each get their own
// message.
Result<void> preflight(const EnvironmentMap& env, std::chrono::nanoseconds timeout) {
  auto run = run_short_command({"docker", "info", "--format", "{{.ServerVersion}}"}, env, timeout);
  if (!run) {
    return fail(proposer_error("docker proposer preflight failed to run `docker info`: " +
                               start_error_cause(run.error())));
  }
  if (!run->wait_status) {
    // Rounds up, so a limit of 500 ms is reported as 1s and not as 0s.
    return fail(proposer_error(fmt::format(
        "docker proposer preflight failed: `docker info` did not exit within {}s; stderr={}",
        std::chrono::ceil<std::chrono::seconds>(timeout).count(), trimmed_text(run->stderr_text))));
  }
  if (!exited_successfully(*run)) {
    return fail(proposer_error(fmt::format(
        "docker proposer preflight failed: `docker info` exited with {}; stderr={}",
        wait_status_text(*run->wait_status), trimmed_text(run->stderr_text))));
  }
  return {};
}

// Best effort: "--rm" does not remove a container whose CLI was killed. A container that is
// already gone counts as removed.
std::optional<std::string> remove_container(const std::string& name, const EnvironmentMap& env,
                                            std::chrono::nanoseconds timeout) {
  // Returns nothing on success and the warning text otherwise; it does not fail the turn. "-f"
  // also stops a container that is still running.
  auto run = run_short_command({"docker", "rm", "-f", name}, env, timeout);
  if (!run) return "failed to run `docker rm -f`: " + start_error_cause(run.error());
  if (!run->wait_status) {
    return fmt::format("`docker rm -f {}` did not exit within {}s", name,
                       std::chrono::ceil<std::chrono::seconds>(timeout).count());
  }
  if (exited_successfully(*run)) return std::nullopt;
  const std::string text = trimmed_text(run->stderr_text);
  // With "--rm" the daemon may already be removing the container when this runs, and it then
  // refuses the second removal with "is already in progress". That ends in the wanted state and
  // gives no warning.
  if (text.contains("No such container") || text.contains("is already in progress"))
    return std::nullopt;
  return fmt::format("`docker rm -f {}` exited with {}; stderr={}", name,
                     wait_status_text(*run->wait_status), text);
}

// The turn may already have set a warning; it is kept, and the new one follows after "; ".
void add_warning(AgentTurnOutcome& outcome, const std::string& warning) {
  if (outcome.shutdown_warning) *outcome.shutdown_warning += "; " + warning;
  else outcome.shutdown_warning = warning;
}

// Looks up the host variable behind one extra_env entry. An unset, non-UTF-8 or blank value stops
// the turn before the container starts, and the error names both variables but does not show the
// value.
Result<std::string> extra_env_value(const std::string& container_name,
                                    const std::string& host_name, const Env& env) {
  const auto value = env.get_env(host_name);
  // Conversion changes only invalid text, so a difference means that the value was not valid
  // UTF-8.
  if (!value || to_valid_utf8(*value) != *value) {
    return fail(config_error(fmt::format(
        "proposer.docker.extra_env maps {} to host env {}, but it is unavailable: {}",
        container_name, host_name,
        value ? "environment variable was not valid unicode" : "environment variable not found")));
  }
  if (is_blank(*value)) {
    return fail(config_error(fmt::format(
        "proposer.docker.extra_env maps {} to host env {}, but it is empty", container_name,
        host_name)));
  }
  return *value;
}

struct Staging {
  fs::path workspace;  // canonical
  // This run's own copy of the workspace, which is mounted into the container.
  fs::path dir;
};

// Steps whose failure still leaves the staging directory to sync back and remove: the
// entrypoint, the private home, the command line and the start of `docker run`.
Result<AgentTurnOutcome> run_in_staging(const CodexTurnRequest& request,
                                        const ProposerDockerConfig& docker,
                                        const Staging& staging, const DockerTurnOptions& options,
                                        std::optional<std::string>& started_container) {
  const Env& env = *options.env;
  const fs::path entrypoint = staging.dir / kDockerEntrypointName;
  {
    // The block closes the descriptor before the container starts, as Linux can refuse to execute
    // a file that is still open for writing.
    UniqueFd fd = TAVRO_TRY(open_file(entrypoint, OpenMode::CreateNew, 0755));
    TAVRO_TRY_VOID(write_all(fd.get(), kEntrypointScript, entrypoint));
    // The mode given at creation is reduced by the umask: with 077 the file would be 0700, and a
    // container user other than its owner could not run it. fchmod sets the full mode.
    if (::fchmod(fd.get(), 0755) != 0) return fail(errno_io(entrypoint));
  }

  ProposerCodexLaunch launch = TAVRO_TRY(prepare_proposer_codex_launch(
      request.proposer, staging.dir, request.model, env.environment_snapshot()));
  // The container sees the staging directory under the mount path, so the home must be known
  // relative to it; a host path would mean nothing inside.
  if (!launch.codex_home_relative) {
    return fail(proposer_error(
        "docker proposer auth preparation did not produce a workspace-relative CODEX_HOME"));
  }

  // The launch environment already lacks the host's other secrets; the container's CODEX_HOME
  // is given on the command line.
  EnvironmentMap docker_env = std::move(launch.env);
  docker_env.erase("CODEX_HOME");
  // The name is fixed before the start so that the container can later be removed by it. The
  // random suffix, eight characters long, keeps two turns of the same run from asking for one
  // name, which Docker would refuse.
  DockerRunPlan plan{.container_name = fmt::format("tavro-gepa-proposer-{}-{}",
                                                   safe_fragment(request.run_id),
                                                   random_uuid_hex(env).substr(0, 8)),
                     .staging_dir = staging.dir,
                     .codex_home_relative = *launch.codex_home_relative,
                     .pass_openai_api_key = docker_env.contains("OPENAI_API_KEY"),
                     .extra_env_names = {}};
  for (const auto& [container_name, host_name] : docker.extra_env) {
    // "NAME=VALUE" would put text on the command line and set a different variable.
    if (container_name.contains('=')) {
      return fail(config_error(fmt::format(
          "proposer.docker.extra_env container env name {} must not contain \"=\"",
          quoted_value(container_name))));
    }
    // The value goes into the CLI's environment and replaces a launch value of the same name; only
    // the name is put in the plan for the command line.
    docker_env[container_name] = TAVRO_TRY(extra_env_value(container_name, host_name, env));
    plan.extra_env_names.push_back(container_name);
  }
  const std::vector<std::string> argv = docker_run_argv(request.proposer, plan);
  // The image is dereferenced without a check here, since run_docker_codex_turn has already
  // refused a blank or absent one.
  const std::string label = fmt::format("docker codex app-server container={} image={}",
                                        plan.container_name, *docker.image);
  auto client = CodexAppServerClient::start_process(argv, staging.dir, label, "local_process",
                                                    launch.auth_home, launch.auth_source_home,
                                                    docker_env);
  if (!client) return fail(std::move(client.error()));
  // Set as soon as the CLI has started and before the turn runs, so the caller removes the
  // container even when the turn fails. It stays empty when nothing was started.
  started_container = plan.container_name;

  SupervisorReceipt receipt;
  receipt.substrate = "docker";
  // This is the process on the host, the docker CLI, and not the app-server inside the container.
  receipt.process_id = static_cast<std::uint32_t>(client->pid());
  receipt.container_name = plan.container_name;
  receipt.image = *docker.image;
  receipt.staging_dir = display_path(staging.dir);
  receipt.workspace_mount_path = docker.workspace_mount_path;
  // The cleanup happens after this function returns, so the receipt starts as pending and the
  // caller updates it.
  receipt.cleanup_status = std::string(kCleanupPending);
  diagnostic(fmt::format(
      "[gepa-proposer] docker substrate started run_id={} container={} image={} staging_dir={}",
      request.run_id, plan.container_name, *docker.image, display_path(staging.dir)));
  return run_codex_jsonrpc_turn(std::move(*client), request, std::move(receipt), options.watchdog);
}

}  // namespace

std::string_view docker_entrypoint_script() { return kEntrypointScript; }

// Builds the command line without running it. Order matters to Docker: its own options come before
// the image, and everything behind the image is the command run in the container.
std::vector<std::string> docker_run_argv(const ProposerConfig& proposer,
                                         const DockerRunPlan& plan) {
  const ProposerDockerConfig docker = proposer.docker.value_or(ProposerDockerConfig{});
  const std::string mount = without_trailing_slashes(docker.workspace_mount_path);
  std::vector<std::string> argv = {"docker", "run", "--rm", "-i", "--name", plan.container_name,
                                   "--network", docker.network};
  // The agent's own sandbox needs to make namespaces inside the container; with
  // danger-full-access it makes none.
  if (proposer.sandbox_mode && !is_blank(*proposer.sandbox_mode) &&
      trim_white_space(*proposer.sandbox_mode) != "danger-full-access") {
    // An unset or blank sandbox mode adds none of this either.
    argv.insert(argv.end(), {"--cap-add", "SYS_ADMIN", "--security-opt", "seccomp=unconfined"});
  }
  // The mount itself uses the path as configured, while paths below it use the form without
  // trailing slashes: with "/workspace/" and a home of "h", CODEX_HOME is "/workspace/h".
  argv.insert(argv.end(),
              {"-v", display_path(plan.staging_dir) + ":" + docker.workspace_mount_path, "-w",
               docker.workspace_mount_path, "-e",
               "CODEX_HOME=" + mount + "/" + plan.codex_home_relative, "-e",
               "TAVRO_WORKSPACE=" + docker.workspace_mount_path});
  // "-e NAME" without a value makes Docker take the value from the CLI's own environment, which
  // keeps the key out of process listings.
  if (plan.pass_openai_api_key) argv.insert(argv.end(), {"-e", "OPENAI_API_KEY"});
  std::vector<std::string> names = plan.extra_env_names;
  // Sorting makes the command line the same whatever order the names were collected in.
  std::sort(names.begin(), names.end());
  for (auto& name : names) argv.insert(argv.end(), {"-e", std::move(name)});
  argv.push_back(docker.image.value_or(""));
  // The entrypoint is passed as the command and not through "--entrypoint", so an image with an
  // ENTRYPOINT of its own receives this path as an argument.
  argv.push_back(mount + "/" + std::string(kDockerEntrypointName));
  // These words become the entrypoint script's arguments, the first of them being the program it
  // resolves.
  if (proposer.command.empty()) {
    argv.insert(argv.end(), {"codex", "app-server"});
  } else {
    argv.insert(argv.end(), proposer.command.begin(), proposer.command.end());
  }
  return argv;
}

// Configuration and daemon are checked first, so those failures leave nothing on disk. The options
// must carry a valid env pointer.
Result<AgentTurnOutcome> run_docker_codex_turn(const CodexTurnRequest& request,
                                               const DockerTurnOptions& options) {
  const Env& env = *options.env;
  if (!request.proposer.docker) {
    return fail(config_error("proposer.runtime_substrate = \"docker\" requires [proposer.docker]"));
  }
  const ProposerDockerConfig& docker = *request.proposer.docker;
  if (is_blank_or_absent(docker.image)) {
    return fail(
        config_error("proposer.runtime_substrate = \"docker\" requires [proposer.docker].image"));
  }

  // The preflight and the container removal use this full host environment, while "docker run"
  // gets the reduced one built in run_in_staging.
  const EnvironmentMap cli_env = env.environment_snapshot();
  TAVRO_TRY_VOID(preflight(cli_env, options.cli_timeout));

  std::error_code ec;
  Staging staging;
  // Resolves links and relative parts once, so the copy out and the copy back use the same
  // directory. A workspace that does not exist fails here.
  staging.workspace = fs::canonical(request.workspace, ec);
  if (ec) return fail(OptimizerError::io(request.workspace, ec));
  const auto home = env.get_env("HOME");
  if (!home || home->empty()) {
    return fail(proposer_error(
        "docker proposer staging requires HOME for ~/.cache/tavro-gepa-docker-workspaces"));
  }
  const fs::path root = fs::path(*home) / kDockerStagingRoot;
  TAVRO_TRY_VOID(make_directories(root));
  // The random part gives each turn its own directory, even when a run id is used again.
  staging.dir = root / (safe_fragment(request.run_id) + "-" + random_uuid_hex(env));
  // It will hold the launch's credentials.
  TAVRO_TRY_VOID(ensure_private_directory(staging.dir));
  TAVRO_TRY_VOID(copy_dir_contents(staging.workspace, staging.dir));

  std::optional<std::string> container;
  // The result is stored and not passed on at once, because a failed turn needs the same removal,
  // sync and cleanup as a good one.
  Result<AgentTurnOutcome> outcome = run_in_staging(request, docker, staging, options, container);

  // The container goes before the copy is read back, so nothing writes into it meanwhile.
  std::optional<std::string> removal_warning;
  if (container) {
    removal_warning = remove_container(*container, cli_env, options.cli_timeout);
    if (removal_warning) {
      diagnostic(fmt::format("[gepa-proposer] docker substrate cleanup warning container={}: {}",
                             *container, *removal_warning));
    }
  }

  // Runs after a failed turn too, so files the agent had already changed still reach the
  // workspace.
  const Result<void> synced = copy_dir_contents(staging.dir, staging.workspace);
  Result<void> cleaned;
  // A directory that is already gone counts as cleaned. symlink_status looks at the entry itself
  // and does not follow a link.
  if (fs::exists(fs::symlink_status(staging.dir, ec))) {
    fs::remove_all(staging.dir, ec);
    if (ec) cleaned = fail(OptimizerError::io(staging.dir, ec));
  }
  diagnostic(fmt::format(
      "[gepa-proposer] docker substrate cleaned run_id={} staging_dir={} sync={} cleanup={}",
      request.run_id, display_path(staging.dir), result_status(synced), result_status(cleaned)));

  // A leftover staging directory after a good, synced turn loses nothing: a warning.
  const bool cleanup_only_warning = outcome && synced && !cleaned;
  // A failed sync is an error even after a good turn, since the agent's changes may not have
  // reached the workspace. A failed cleanup is an error only together with a failed turn or sync.
  // The message carries all three results, so the turn's own failure is not lost.
  if (!synced || (!cleaned && !cleanup_only_warning)) {
    return fail(proposer_error(fmt::format(
        "docker proposer workspace cleanup failed: run_result={}; sync_result={}; "
        "cleanup_result={}",
        result_status(outcome), result_status(synced), result_status(cleaned))));
  }
  // The turn's own error is returned unchanged; a container removal warning then appears in the
  // diagnostic output alone.
  if (!outcome) return outcome;
  if (removal_warning) add_warning(*outcome, "docker container cleanup failed: " + *removal_warning);
  // With a leftover directory the receipt keeps its pending status and the outcome gets the
  // warning instead.
  if (cleanup_only_warning) {
    add_warning(*outcome, "docker proposer staging directory was not removed: " +
                              cleaned.error().to_string());
  } else if (outcome->supervisor_receipt) {
    // Reached only when the sync succeeded and the staging directory is gone.
    outcome->supervisor_receipt->cleanup_status = std::string(kCleanupCleaned);
  }
  return outcome;
}

}  // namespace tavro_optimizer_platform::agent_runtime
