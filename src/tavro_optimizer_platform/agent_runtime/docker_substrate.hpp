// The Docker substrate: one app-server turn inside a fresh container. The workspace is copied
// into a private staging directory under $HOME/.cache/tavro-gepa-docker-workspaces, the copy
// (with the launch's private Codex home and an entrypoint script) is bind-mounted into the
// container, the `docker run` process carries the JSON-RPC conversation on its standard
// streams, and afterwards the copy is synced back over the workspace and removed.
//
// Invariants:
//  1. No secret value is ever an argument of `docker`: the API key and the `extra_env` values
//     travel by name ("-e NAME") through the `docker` process's environment.
//  2. Once `docker run` was started, `docker rm -f <name>` runs after the turn, whatever its
//     end (a SIGKILLed CLI leaves its container running); its failure is only a warning.
//  3. Copies in either direction skip symbolic links and never write through one
//     (`copy_dir_contents`).
//  4. Every `docker` command other than the turn itself is bounded by a time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/agent_runtime/staging.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::string_view kDockerStagingRoot = ".cache/tavro-gepa-docker-workspaces";

struct DockerTurnOptions {
  // Environment snapshot, HOME and randomness.
  const Env* env = &Env::process();
  TurnWatchdogTiming watchdog{};
  // Limit on `docker info` and `docker rm -f`.
  std::chrono::nanoseconds cli_timeout = std::chrono::seconds(60);
};

// Runs the turn in a container of `proposer.docker.image`; the outcome's receipt is "cleaned"
// once the copy was synced back and the staging directory removed.
Result<AgentTurnOutcome> run_docker_codex_turn(const CodexTurnRequest& request,
                                               const DockerTurnOptions& options = {});

// The 25-line script that prepares the Codex helper links inside the container.
std::string_view docker_entrypoint_script();

// What the `docker run` command line is built from.
struct DockerRunPlan {
  std::string container_name;
  std::filesystem::path staging_dir;
  std::string codex_home_relative;
  bool pass_openai_api_key = false;
  // Container variable names, passed by name.
  std::vector<std::string> extra_env_names;
};

// The whole `docker run` argument list, "docker" first.
std::vector<std::string> docker_run_argv(const ProposerConfig& proposer,
                                         const DockerRunPlan& plan);

}  // namespace tavro_optimizer_platform::agent_runtime
