/*
 * Builds the directory, files and environment that one Codex launch runs with, and later carries a
 * refreshed sign-in back to the host. The launch function reads the key from the environment,
 * settles the auth mode, strips secrets, and only then hands over to one of two home builders.
 * Both builders wipe the old home before writing, and both put back just the variables their mode
 * needs. The way back is separate: the bytes are checked first, then written beside the host's
 * file and renamed into place.
 */
#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/proposer_auth.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

namespace {

// Written as "name = false" lines under [features], in the API-key home only, since the ChatGPT
// home gets no config.toml. The array size must match the list: a size too large leaves empty
// names, which would produce broken TOML lines.
constexpr std::array<std::string_view, 11> kDisabledFeatures = {
    "apps",          "browser_use",   "browser_use_external",
    "computer_use",  "image_generation", "in_app_browser",
    "multi_agent",   "plugins",       "skill_mcp_dependency_install",
    "tool_suggest",  "workspace_dependencies"};
// Only auth.json is required; the other two are copied when the host has them.
constexpr std::array<std::string_view, 3> kChatgptHomeFiles = {"auth.json", "installation_id",
                                                               "version.json"};
// Checked in this order, so the error names the first member that is missing or blank.
constexpr std::array<std::string_view, 4> kTokenMembers = {"access_token", "id_token",
                                                           "refresh_token", "account_id"};

// A TOML basic string. Control characters are escaped too, so no configured text can end the
// string early and add keys of its own.
std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Bytes from 0x80 up would be negative where char is signed and would pass for control
    // characters below; as unsigned values they reach the last branch, so UTF-8 text goes through
    // unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Removes whatever is at `path` (a link itself, not its target), then creates a 0700 home.
Result<void> fresh_private_home(const fs::path& path) {
  std::error_code ec;
  // The link's own status is tested, so a dangling link counts as present and is removed too.
  if (fs::exists(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
    if (ec) return fail(OptimizerError::io(path, ec));
  }
  return ensure_private_directory(path);
}

// Creates `path` new with mode 0600 (narrowed further to `mode`), writes `bytes` and syncs.
Result<void> write_private_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  UniqueFd fd = TAVRO_TRY(open_file(path, OpenMode::CreateNew, 0600));
  TAVRO_TRY_VOID(write_all(fd.get(), bytes, path));
  // The mask can only take rights away: 0644 gives 0600 and 0400 stays 0400. Narrowing after the
  // write is fine because the descriptor is already open, and fchmod is not affected by the umask.
  if (::fchmod(fd.get(), mode & 0600) != 0) return fail(errno_io(path));
  // Syncing before returning lets a caller rename the file knowing that its contents were flushed
  // first.
  return sync_fd(fd.get(), path);
}

bool is_valid_text(std::string_view value) { return to_valid_utf8(value) == value; }

constexpr std::array<std::string_view, 6> kKnownSecretVariables = {
    "DAYTONA_API_KEY",    "DEEPSEEK_API_KEY", "NVIDIA_API_KEY",
    "OPENROUTER_API_KEY", "OPENAI_API_KEY",   "TAVRO_API_KEY"};

// Variable names that carry credentials by convention (GITHUB_TOKEN, AWS_SESSION_TOKEN,
// GOOGLE_APPLICATION_CREDENTIALS, SSH_PRIVATE_KEY, ...), besides the secret-like keys.
bool is_credential_variable_name(std::string_view name) {
  // Matching ignores case. The token tests look at the end of the name only, so GITHUB_TOKEN
  // matches while TOKEN_COUNT does not match here.
  const std::string lower = ascii_lower(name);
  const std::string_view n = lower;
  return n.ends_with("_token") || n.ends_with("_tokens") || n.contains("credential") ||
         n.contains("passwd") || n.contains("private_key");
}

// The agent runs code it was talked into; it gets no credential of the host but the one the
// launch hands it on purpose.
void strip_secret_variables(const ProposerConfig& proposer, const std::string& key_name,
                            EnvironmentMap& env) {
  std::erase_if(env, [&](const auto& entry) {
    const std::string& name = entry.first;
    // The variable the key was read from goes as well, even in API-key mode; the caller has copied
    // its value by then, and prepare_api_key_home adds it again as OPENAI_API_KEY.
    if (name == key_name || is_secret_like_key(name) || is_credential_variable_name(name))
      return true;
    // The configured name is trimmed before the comparison, so " MY_KEY " in the configuration
    // still removes MY_KEY.
    if (proposer.daytona && name == trim_white_space(proposer.daytona->api_key_env)) return true;
    return std::find(kKnownSecretVariables.begin(), kKnownSecretVariables.end(), name) !=
           kKnownSecretVariables.end();
  });
}

Result<ProposerCodexLaunch> prepare_api_key_home(const fs::path& working_dir,
                                                 std::string_view model,
                                                 const std::optional<std::string>& base_url,
                                                 const std::string& key, EnvironmentMap env) {
  const fs::path home = working_dir / kApiKeyHomeName;
  TAVRO_TRY_VOID(fresh_private_home(home));
  TAVRO_TRY_VOID(write_private_file(home / "config.toml", api_key_codex_config_toml(model, base_url)));
  // The key goes through write_string rather than plain concatenation, so a quote or backslash in
  // it cannot break the JSON.
  std::string auth = "{\"OPENAI_API_KEY\":";
  write_string(key, auth);
  auth += "}\n";
  TAVRO_TRY_VOID(write_private_file(home / "auth.json", auth));

  env["CODEX_HOME"] = display_path(home);
  // Whatever variable held the key on the host, the child sees it under this one name, which is
  // also the env_key that the generated config.toml refers to.
  env["OPENAI_API_KEY"] = key;
  return ProposerCodexLaunch{.auth_home = home,
                             .auth_source_home = std::nullopt,
                             .codex_home = home,
                             .codex_home_relative = std::string(kApiKeyHomeName),
                             .env = std::move(env)};
}

Result<ProposerCodexLaunch> prepare_chatgpt_home(const ProposerConfig& proposer,
                                                 const fs::path& working_dir, EnvironmentMap env) {
  // Resolved before the old home is wiped, so a failure here leaves the working directory as it
  // was.
  const fs::path source = TAVRO_TRY(resolve_chatgpt_codex_home_source(proposer));
  const fs::path home = working_dir / kChatgptHomeName;
  TAVRO_TRY_VOID(fresh_private_home(home));
  bool copied_auth = false;
  for (auto name : kChatgptHomeFiles) {
    std::error_code ec;
    const fs::path from = source / name;
    // This test follows links. A missing file or a directory is skipped without an error; a
    // missing auth.json is caught after the loop.
    if (!fs::is_regular_file(from, ec)) continue;
    // The host may keep its files behind links; the copy is read from the link's target.
    const fs::path target = fs::canonical(from, ec);
    if (ec) return fail(OptimizerError::io(from, ec));
    const std::string bytes = TAVRO_TRY(read_file(target));
    const auto perms = static_cast<mode_t>(fs::status(target, ec).permissions());
    const fs::path to = home / name;
    // When the status call failed, its permission bits mean nothing, so 0600 is used. Otherwise
    // the host's bits are passed on and masked: 0644 becomes 0600, 0400 is kept.
    TAVRO_TRY_VOID(write_private_file(to, bytes, ec ? 0600 : perms));
    if (name == "auth.json") copied_auth = true;
  }
  if (!copied_auth) {
    return fail(proposer_error(fmt::format(
        "Codex home {} is missing auth.json; run `codex auth login` or fix proposer.codex_home",
        quoted_path(source))));
  }
  env["CODEX_HOME"] = display_path(home);
  // The sign-in in the home must be the only login on offer, so this holds here whatever
  // environment was passed in.
  env.erase("OPENAI_API_KEY");
  return ProposerCodexLaunch{.auth_home = home,
                             .auth_source_home = source,
                             .codex_home = home,
                             .codex_home_relative = std::string(kChatgptHomeName),
                             .env = std::move(env)};
}

bool is_non_blank_string(const Json* value) {
  // The type test has to come before get_ref, which throws when the value is not a string.
  return value != nullptr && value->is_string() && !is_blank(value->get_ref<const std::string&>());
}

using tavro_optimizer_platform::json_member;

// Runs from the outer shape inwards and stops at the first failure. The messages name members but
// never quote their values, since the text holds live tokens.
Result<void> check_refreshed_auth(std::string_view contents) {
  auto parsed = parse_json_text(contents);
  if (!parsed) {
    // The reader's message names a position, never the text around it.
    return fail(proposer_error("refreshed ChatGPT Codex auth.json is not valid JSON: " +
                               parsed.error().to_string()));
  }
  const Json& value = *parsed;
  if (!value.is_object())
    return fail(proposer_error("refreshed ChatGPT Codex auth.json must be a JSON object"));
  // A null or blank OPENAI_API_KEY member is accepted; only real text marks the file as an API-key
  // login.
  if (is_non_blank_string(json_member(value, "OPENAI_API_KEY")))
    return fail(proposer_error("refreshed ChatGPT Codex auth.json unexpectedly contains API-key auth"));
  const Json* bundle = json_member(value, "tokens");
  if (bundle == nullptr) {
    // The nested form {"openai": {"tokens": {...}}} is read only when there is no top-level
    // "tokens". An empty top-level bundle is not skipped in its favour; it fails on access_token.
    if (const Json* openai = json_member(value, "openai")) bundle = json_member(*openai, "tokens");
  }
  if (bundle == nullptr)
    return fail(proposer_error("refreshed ChatGPT Codex auth.json is missing token bundle"));
  for (auto name : kTokenMembers) {
    if (!is_non_blank_string(json_member(*bundle, name))) {
      return fail(proposer_error(
          fmt::format("refreshed ChatGPT Codex auth.json is missing tokens.{}", name)));
    }
  }
  return {};
}

}  // namespace

std::string random_uuid_hex(const Env& env) {
  std::array<std::uint8_t, 16> bytes{};
  env.random_bytes(bytes);
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. For example 0xab turns into 0x4b here, and 0xff into 0xbf on the next
  // line.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  // Padding to two digits keeps the length at 32: the byte 7 is written as "07".
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<std::string> proposer_provider_base_url(const ProposerConfig& proposer) {
  if (proposer.base_url) return *proposer.base_url;
  // The provider name is trimmed and lower-cased, so " DeepSeek " finds the built-in address. An
  // unknown name gives none, and the config then has no provider table.
  const std::string provider = trim_lower(proposer.provider);
  if (provider == "nvidia") return "https://integrate.api.nvidia.com/v1";
  if (provider == "deepseek") return "https://api.deepseek.com";
  if (provider == "openrouter") return "https://openrouter.ai/api/v1";
  return std::nullopt;
}

std::string api_key_codex_config_toml(std::string_view model,
                                      const std::optional<std::string>& base_url) {
  std::string out = "model = " + toml_basic_string(model) + "\n";
  out += "preferred_auth_method = \"apikey\"\n";
  // model_provider must stand before the first table header, because TOML assigns each key after a
  // header to that table.
  if (base_url) {
    out += "model_provider = \"gepa_proposer\"\n";
    out += "\n";
    out += "[model_providers.gepa_proposer]\n";
    out += "name = \"GEPA proposer\"\n";
    out += "base_url = " + toml_basic_string(*base_url) + "\n";
    out += "env_key = \"OPENAI_API_KEY\"\n";
    out += "wire_api = \"responses\"\n";
    out += "\n";
  }
  out += "[features]\n";
  for (auto feature : kDisabledFeatures) {
    out += feature;
    out += " = false\n";
  }
  return out;
}

Result<ProposerCodexLaunch> prepare_proposer_codex_launch(const ProposerConfig& proposer,
                                                          const fs::path& working_dir,
                                                          std::string_view model,
                                                          EnvironmentMap base_env) {
  const std::string key_name = proposer_api_key_env_name(proposer);
  std::optional<std::string> key;
  // A key that is blank or not valid UTF-8 counts as absent, and the mode below is resolved on
  // that basis.
  if (auto it = base_env.find(key_name);
      it != base_env.end() && is_valid_text(it->second) && !is_blank(it->second)) {
    key = it->second;
  }
  const auto mode = TAVRO_TRY(resolve_proposer_auth_launch_mode(proposer, key.has_value()));
  // Must follow the key lookup: it erases key_name from the very map the key was read from.
  strip_secret_variables(proposer, key_name, base_env);
  if (mode == ProposerAuthLaunchMode::Chatgpt)
    return prepare_chatgpt_home(proposer, working_dir, std::move(base_env));
  // Guards the dereference below, as the resolved mode may call for a key that was not found.
  if (!key) {
    return fail(proposer_error(
        fmt::format("proposer.auth_mode = \"api_key\" requires non-empty {}", key_name)));
  }
  return prepare_api_key_home(working_dir, model, proposer_provider_base_url(proposer), *key,
                              std::move(base_env));
}

Result<bool> persist_refreshed_chatgpt_codex_auth(const fs::path& private_home,
                                                  const fs::path& host_home, const Env& env) {
  const fs::path refreshed = private_home / "auth.json";
  std::error_code ec;
  // The link's own status is used, so an auth.json that the child left as a link is not followed
  // and counts as absent.
  if (!fs::is_regular_file(fs::symlink_status(refreshed, ec))) return false;
  const std::string bytes = TAVRO_TRY(read_file(refreshed));
  TAVRO_TRY_VOID(persist_refreshed_chatgpt_codex_auth_bytes(host_home, bytes, env));
  return true;
}

Result<void> persist_refreshed_chatgpt_codex_auth_bytes(const fs::path& host_home,
                                                        std::string_view contents,
                                                        const Env& env) {
  TAVRO_TRY_VOID(check_refreshed_auth(contents));
  std::error_code ec;
  fs::create_directories(host_home, ec);
  if (ec) return fail(OptimizerError::io(host_home, ec));
  // The temporary file lies in the target's directory so that the rename stays within one file
  // system, and its random name keeps parallel writers from colliding.
  const fs::path temp = host_home / (".auth.json.tmp." + random_uuid_hex(env));
  TAVRO_TRY_VOID(write_private_file(temp, contents));
  const fs::path target = host_home / "auth.json";
  // The rename replaces the old file in one step, so a reader sees either the old sign-in or the
  // complete new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_io(target));
  return {};
}

}  // namespace tavro_optimizer_platform::agent_runtime
