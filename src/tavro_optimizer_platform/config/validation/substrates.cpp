// The Docker and Daytona runtime substrates of the proposer. Their settings become words of a
// docker command line or lines of a Dockerfile, so the rules also keep them from being read as
// options, mount fields or extra lines.
#include <algorithm>
#include <map>
#include <string>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/proposer_auth.hpp"
#include "tavro_optimizer_platform/config/validation/proposer.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

namespace {

// An image is pinned unless it is "latest" or tagged ":latest" (exact case).
bool is_pinned_image(std::string_view image) {
  // Trimming comes first so that padding cannot hide the tag: " app:latest " is judged as
  // "app:latest" and is not pinned, while "app:1.2" is.
  const std::string_view trimmed = trim_white_space(image);
  return trimmed != "latest" && !trimmed.ends_with(":latest");
}

// One blank side is enough to condemn a pair. An empty map has no such pair and passes.
bool any_blank_pair(const std::map<std::string, std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const auto& e) { return is_blank(e.first) || is_blank(e.second); });
}

// Used for a value that must stay a single word on a single line, so it covers every white space
// code point as well as the control characters.
bool breaks_line(char32_t c) { return is_white_space(c) || is_control(c); }

// "auto" with a Codex home may pick the host ChatGPT sign-in at launch; a remote substrate
// must not be handed those credentials.
Result<void> refuse_auto_host_signin(const ProposerConfig& proposer, std::string_view substrate) {
  // Only "auto" is handled here, because an explicit "chatgpt" mode is refused by each caller just
  // before. The mere presence of codex_home counts, not what it holds.
  if (proposer_auth_mode_normalized(proposer.auth_mode) == "auto" && proposer.codex_home) {
    return refuse(
        "proposer.auth_mode {} with proposer.codex_home set can resolve to the host ChatGPT "
        "sign-in, which proposer.runtime_substrate = \"{}\" does not support; use "
        "auth_mode = \"api_key\" or remove proposer.codex_home",
        quoted_value(proposer.auth_mode), substrate);
  }
  return {};
}

// The rules run in the order their messages should reach the user: section present, image present,
// image form, mount path, network, sign-in, environment names. The first two also make the later
// dereferences of proposer.docker and docker.image valid, so they must stay in front.
Result<void> validate_docker_substrate(const ProposerConfig& proposer) {
  if (!proposer.docker) {
    return refuse("proposer.runtime_substrate = \"docker\" requires [proposer.docker]");
  }
  const ProposerDockerConfig& docker = *proposer.docker;
  if (is_blank_or_absent(docker.image)) {
    return refuse(
        "proposer.runtime_substrate = \"docker\" requires [proposer.docker].image; pin a tag or "
        "digest, do not rely on latest");
  }
  if (!is_pinned_image(*docker.image)) {
    return refuse("proposer.docker.image must be pinned to a non-latest tag or digest");
  }
  // The image is a word of the docker command line: a leading "-" would make it an option.
  if (trim_white_space(*docker.image).starts_with('-')) {
    return refuse("proposer.docker.image must not start with \"-\"; got {}",
                  quoted_value(*docker.image));
  }
  // The path is tested as written, without trimming, so a leading space is refused just like a
  // relative path.
  if (!docker.workspace_mount_path.starts_with('/')) {
    return refuse("proposer.docker.workspace_mount_path must be an absolute container path; got {}",
                  quoted_value(docker.workspace_mount_path));
  }
  // ":" and "," separate the fields of a docker -v or --mount argument.
  if (docker.workspace_mount_path.find_first_of(":,") != std::string::npos) {
    return refuse("proposer.docker.workspace_mount_path must not contain \":\" or \",\"; got {}",
                  quoted_value(docker.workspace_mount_path));
  }
  TAVRO_TRY_VOID(accepted("proposer.docker.network", docker.network, kDockerNetworks,
                          docker.network));
  // The explicit mode is refused here and the "auto" case by the call below; both are needed, as
  // that call lets "chatgpt" through.
  if (proposer_auth_mode_normalized(proposer.auth_mode) == "chatgpt") {
    return refuse(
        "proposer.runtime_substrate = \"docker\" does not support auth_mode = \"chatgpt\" in v1; "
        "use runtime_substrate = \"local\" or api_key proposer auth");
  }
  TAVRO_TRY_VOID(refuse_auto_host_signin(proposer, "docker"));
  if (any_blank_pair(docker.extra_env)) {
    return refuse(
        "proposer.docker.extra_env entries must map non-empty container env names to non-empty "
        "host env names");
  }
  return {};
}

// Checks the Daytona section from the connection settings through the sandbox source to timing,
// sign-in and environment. The section's presence is tested before it is dereferenced, and the
// first broken rule ends the check.
Result<void> validate_daytona_substrate(const ProposerConfig& proposer) {
  if (!proposer.daytona) {
    return refuse("proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]");
  }
  const ProposerDaytonaConfig& daytona = *proposer.daytona;
  TAVRO_TRY_VOID(non_empty("proposer.daytona.api_url", daytona.api_url));
  TAVRO_TRY_VOID(non_empty("proposer.daytona.api_key_env", daytona.api_key_env,
                           "must name the environment variable holding the Daytona API key"));
  // One of the three sandbox sources is enough, and blank text counts as not given. With only a
  // snapshot set, the image rules below are skipped.
  if (is_blank_or_absent(daytona.dockerfile_content) && is_blank_or_absent(daytona.image) &&
      is_blank_or_absent(daytona.snapshot)) {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona].dockerfile_content, "
        "[proposer.daytona].image, or [proposer.daytona].snapshot");
  }
  if (!is_blank_or_absent(daytona.image)) {
    if (!is_pinned_image(*daytona.image)) {
      return refuse("proposer.daytona.image must be pinned to a non-latest tag or digest");
    }
    // The image becomes the one line "FROM <image>" of a Dockerfile.
    if (any_code_point(*daytona.image, breaks_line)) {
      return refuse(
          "proposer.daytona.image must not contain white space or control characters; got {}",
          quoted_value(*daytona.image));
    }
  }
  TAVRO_TRY_VOID(non_empty("proposer.daytona.language", daytona.language));
  TAVRO_TRY_VOID(non_empty("proposer.daytona.sandbox_name_prefix", daytona.sandbox_name_prefix));
  if (!daytona.remote_workspace_dir.starts_with('/')) {
    return refuse("proposer.daytona.remote_workspace_dir must be an absolute path; got {}",
                  quoted_value(daytona.remote_workspace_dir));
  }
  TAVRO_TRY_VOID(positive("proposer.daytona.startup_timeout_seconds",
                          daytona.startup_timeout_seconds, "must be greater than zero"));
  TAVRO_TRY_VOID(positive("proposer.daytona.poll_interval_ms", daytona.poll_interval_ms,
                          "must be greater than zero"));
  // Only the surrounding white space is forgiven; the comparison is case-sensitive, so "Stdio" is
  // refused.
  const std::string_view mode = trim_white_space(proposer.execution_mode);
  if (mode != "local_process" && mode != "stdio") {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" requires proposer.execution_mode = "
        "\"local_process\" or \"stdio\"; websocket mode is local-process only");
  }
  if (proposer_uses_chatgpt_auth(proposer.auth_mode)) {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" does not support auth_mode = \"chatgpt\" in "
        "v1; use api_key proposer auth");
  }
  TAVRO_TRY_VOID(refuse_auto_host_signin(proposer, "daytona"));
  // The two maps get separate messages because env pairs hold names and values, while extra_env
  // pairs map a sandbox name to the name of a host variable.
  if (any_blank_pair(daytona.env)) {
    return refuse("proposer.daytona.env entries must have non-empty keys and values");
  }
  if (any_blank_pair(daytona.extra_env)) {
    return refuse(
        "proposer.daytona.extra_env entries must map non-empty sandbox env names to non-empty "
        "host env names");
  }
  return {};
}

}  // namespace

Result<void> validate_proposer_runtime_substrate_config(const ProposerConfig& proposer) {
  // The local substrate has no settings to check here. The Docker and Daytona sections are read
  // only when their substrate is chosen, so an unused section may be incomplete.
  switch (proposer.runtime_substrate) {
    case ExecutionSubstrate::Local: return {};
    case ExecutionSubstrate::Docker: return validate_docker_substrate(proposer);
    case ExecutionSubstrate::Daytona: return validate_daytona_substrate(proposer);
  }
  return {};
}

}  // namespace tavro_optimizer_platform
