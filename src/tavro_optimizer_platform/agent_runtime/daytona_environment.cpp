/*
 * Builds the variables for a Daytona turn and the shell command line that starts the Codex
 * app-server in the sandbox. sandbox_env and remote_codex_env return maps and report unusable
 * settings as errors, while bootstrap_command returns plain text, so trouble with the command
 * itself shows when the script runs. The values given to bootstrap_command stand readable in its
 * result; a caller therefore takes an API key out of the map first and passes the path of a key
 * file instead.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_environment.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

// The text is a fmt pattern, so doubled braces reach the shell as single ones: ${{PATH:-}} becomes
// ${PATH:-}. The command is looked up on PATH first and then tried as an executable path. The
// three links lead to the binary found, and their directory goes first on PATH so that those names
// resolve there. $$ is the shell's process id, which keeps the directories of concurrent starts
// apart.
std::string link_prelude(std::string_view command) {
  const std::string q = shell_quote(command);
  return fmt::format(
      "command_name={0}; command_name=\"${{command_name##*/}}\"; "
      "if [ \"$command_name\" = \"codex.js\" ]; then echo \"codex.js app-server command cannot "
      "provide native unified-exec helpers in daytona substrate\" >&2; exit 1; fi; "
      "codex_bin=\"$(command -v {0} 2>/dev/null || true)\"; "
      "if [ -z \"$codex_bin\" ] && [ -x {0} ]; then codex_bin={0}; fi; "
      "if [ -z \"$codex_bin\" ]; then echo \"could not resolve Codex binary for app-server "
      "command: {0}\" >&2; exit 1; fi; "
      "helper_dir=\"${{CODEX_HOME:?CODEX_HOME missing}}/tmp/arg0/codex-arg0-$$\"; "
      "mkdir -p \"$helper_dir\"; "
      "ln -sf \"$codex_bin\" \"$helper_dir/codex-execve-wrapper\"; "
      "ln -sf \"$codex_bin\" \"$helper_dir/apply_patch\"; "
      "ln -sf \"$codex_bin\" \"$helper_dir/applypatch\"; "
      "export PATH=\"$helper_dir:${{PATH:-}}\"",
      q);
}

}  // namespace

Result<std::map<std::string, std::string>> sandbox_env(const ProposerDaytonaConfig& daytona,
                                                       const Env& env) {
  std::map<std::string, std::string> out = daytona.env;
  // An entry here replaces a daytona.env value of the same name. The first unusable host variable
  // ends the loop, and the messages give both names but not the value.
  for (const auto& [name, host_name] : daytona.extra_env) {
    const auto value = env.get_env(host_name);
    if (!value || !is_valid_utf8(*value)) {
      return fail(config_error(fmt::format(
          "proposer.daytona.extra_env maps {} to host env {}, but it is unavailable: {}", name,
          host_name,
          value ? "environment variable was not valid unicode"
                : "environment variable not found")));
    }
    if (is_blank(*value)) {
      return fail(config_error(fmt::format(
          "proposer.daytona.extra_env maps {} to host env {}, but it is empty", name, host_name)));
    }
    out[name] = *value;
  }
  return out;
}

Result<EnvironmentMap> remote_codex_env(const ProposerDaytonaConfig& daytona,
                                        const ProposerCodexLaunch& launch,
                                        const EnvironmentMap& environment) {
  EnvironmentMap out;
  out["TAVRO_WORKSPACE"] = daytona.remote_workspace_dir;
  // Without a workspace-relative home there is no sandbox path to derive, and a host path would
  // mean nothing there.
  if (!launch.codex_home_relative) {
    return fail(OptimizerError::Proposer{
        "daytona proposer auth preparation did not produce a workspace-relative CODEX_HOME"});
  }
  out["CODEX_HOME"] = remote_join(daytona.remote_workspace_dir, *launch.codex_home_relative);
  if (auto it = environment.find("OPENAI_API_KEY"); it != environment.end())
    out["OPENAI_API_KEY"] = it->second;
  return out;
}

std::string bootstrap_command(std::string_view remote_dir, const ProposerConfig& proposer,
                              const EnvironmentMap& environment,
                              const std::optional<std::string>& api_key_file) {
  std::vector<std::string> argv = proposer.command;
  // The default also guarantees that argv.front() exists below.
  if (argv.empty()) argv = {"codex", "app-server"};
  std::string script = "cd " + shell_quote(remote_dir);
  // The && chain removes the file once cat has succeeded; the export then puts the key into the
  // environment that exec passes on.
  if (api_key_file) {
    const std::string file = shell_quote(*api_key_file);
    script +=
        " && OPENAI_API_KEY=\"$(cat " + file + ")\" && rm -f " + file + " && export OPENAI_API_KEY";
  }
  // The base name decides, so /opt/bin/codex gets the links too. A codex.js command enters the
  // prelude just to be refused there with exit 1.
  const std::string name = to_valid_utf8(std::filesystem::path(argv.front()).filename().string());
  if (name == "codex" || name == "codex.js") script += " && " + link_prelude(argv.front());
  script += " && exec " + shell_join(argv);

  std::vector<std::string> words = {"env"};
  for (const auto& [key, value] : environment) words.push_back(key + "=" + value);
  words.insert(words.end(), {"bash", "-c", std::move(script)});
  return shell_join(words);
}

}  // namespace tavro_optimizer_platform::agent_runtime
