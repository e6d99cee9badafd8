/*
 * Checks how a private Codex home is built for one launch, which environment goes with it, and how
 * a refreshed ChatGPT sign-in is written back to the host home. The launch tests fill a
 * ProposerConfig, pass a work directory, a model and the host environment as a map, and then look
 * at the files and the returned environment. The write-back tests go the other way, from a private
 * home or raw bytes to the host's auth.json, and expect a refused input to leave no file behind.
 */
#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a symbolic link would show its own mode and not its target's, and keeps the
// set-id and sticky bits so that 0700 means none of them is set.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? *text : std::string();
}

// Returns void because the fatal assertion needs it; a failure ends this helper, not the test.
// Callers pass paths whose parent directory may not exist yet.
void write_text(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  ASSERT_TRUE(write_file_atomic(path, text, mode).has_value()) << path;
}

// The tail of config.toml both with and without a provider block. The text is compared whole, so
// order and spacing count.
constexpr std::string_view kFeatures =
    "[features]\napps = false\nbrowser_use = false\nbrowser_use_external = false\n"
    "computer_use = false\nimage_generation = false\nin_app_browser = false\n"
    "multi_agent = false\nplugins = false\nskill_mcp_dependency_install = false\n"
    "tool_suggest = false\nworkspace_dependencies = false\n";

class CodexHomeTest : public test_support::TempDirTest {};

TEST_F(CodexHomeTest, ApiKeyHomeIsFreshPrivateAndPointsTheToolAtIt) {
  ProposerConfig proposer;
  // Blanks around the variable's name are trimmed before the lookup, while the key's value keeps
  // its trailing blank in auth.json and in the environment.
  proposer.api_key_env = "  MY_KEY ";
  const fs::path home = dir_ / ".codex_api_key_home";
  write_text(home / "stale.txt", "left by an earlier launch");

  auto launch = prepare_proposer_codex_launch(proposer, dir_, "gpt-4.1",
                                              {{"MY_KEY", "sk-secret-1 "}, {"HOME", "/home/u"}});
  ASSERT_TRUE(launch.has_value()) << launch.error().to_string();
  EXPECT_EQ(launch->codex_home, home);
  EXPECT_EQ(launch->auth_home, home);
  EXPECT_FALSE(launch->auth_source_home.has_value());
  EXPECT_EQ(launch->codex_home_relative, ".codex_api_key_home");
  EXPECT_FALSE(fs::exists(home / "stale.txt"));

  EXPECT_EQ(read_text(home / "auth.json"), "{\"OPENAI_API_KEY\":\"sk-secret-1 \"}\n");
  EXPECT_EQ(read_text(home / "config.toml"),
            "model = \"gpt-4.1\"\npreferred_auth_method = \"apikey\"\n" + std::string(kFeatures));
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(home / "config.toml"), 0600u);

  // MY_KEY is gone from the result: the key travels on only under the name OPENAI_API_KEY.
  const EnvironmentMap expected = {
      {"CODEX_HOME", home.string()}, {"HOME", "/home/u"}, {"OPENAI_API_KEY", "sk-secret-1 "}};
  EXPECT_EQ(launch->env, expected);
}

TEST_F(CodexHomeTest, HostSecretsNeverReachTheAgent) {
  // Names vary in case, in plural and in where the telling word stands. TOKENIZERS_PARALLELISM is
  // the counter-case: it contains TOKEN yet must pass. The host's own OPENAI_API_KEY value must
  // not pass either; in API-key mode the configured key takes its place.
  const EnvironmentMap host = {{"DEEPSEEK_API_KEY", "d"},
                               {"OPENROUTER_API_KEY", "o"},
                               {"NVIDIA_API_KEY", "n"},
                               {"DAYTONA_API_KEY", "dt"},
                               {"TAVRO_API_KEY", "t"},
                               {"MY_DAYTONA", "md"},
                               {"Db_Password", "p"},
                               {"CLIENT_SECRET", "s"},
                               {"X_APIKEY", "x"},
                               {"GH_API_TOKEN", "g"},
                               {"AUTHORIZATION_HEADER", "a"},
                               {"GITHUB_TOKEN", "gh"},
                               {"HF_TOKEN", "hf"},
                               {"AWS_SESSION_TOKEN", "aws"},
                               {"refresh_tokens", "r"},
                               {"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"},
                               {"DB_PASSWD", "pw"},
                               {"SSH_PRIVATE_KEY", "k"},
                               {"TOKENIZERS_PARALLELISM", "false"},
                               {"OPENAI_API_KEY", "host"},
                               {"PROVIDER_KEY", "sk-1"},
                               {"PATH", "/bin"},
                               {"LANG", "C"}};
  ProposerConfig api_key;
  api_key.api_key_env = "PROVIDER_KEY";
  api_key.daytona = ProposerDaytonaConfig{};
  api_key.daytona->api_key_env = "MY_DAYTONA";
  // Starts as a copy, so the host sign-in case also has a key variable and a Daytona variable
  // configured, and both must still be withheld.
  ProposerConfig chatgpt = api_key;
  chatgpt.auth_mode = "host";
  chatgpt.model = "gpt-5.5";
  chatgpt.codex_home = dir_ / "host";
  write_text(dir_ / "host" / "auth.json", R"({"tokens":{}})");

  struct Case {
    const ProposerConfig* proposer;
    std::optional<std::string> openai_key;
  };
  for (const Case& c : {Case{&api_key, "sk-1"}, Case{&chatgpt, std::nullopt}}) {
    auto launch = prepare_proposer_codex_launch(*c.proposer, dir_, "gpt-4.1", host);
    ASSERT_TRUE(launch.has_value()) << launch.error().to_string();
    EnvironmentMap expected = {
        {"CODEX_HOME", launch->codex_home.string()}, {"PATH", "/bin"}, {"LANG", "C"},
        {"TOKENIZERS_PARALLELISM", "false"}};
    if (c.openai_key) expected["OPENAI_API_KEY"] = *c.openai_key;
    EXPECT_EQ(launch->env, expected);
  }
}

TEST_F(CodexHomeTest, ApiKeyModeWithoutUsableKeyTouchesNothing) {
  ProposerConfig proposer;
  proposer.auth_mode = "API-Key";
  proposer.api_key_env = " MY_KEY ";
  // A blank value, a missing variable and bytes that are not UTF-8 all count as no key. The
  // message uses the trimmed name and the api_key spelling, though the mode was given as API-Key.
  for (const EnvironmentMap& env : {EnvironmentMap{{"MY_KEY", " \t"}}, EnvironmentMap{},
                                    EnvironmentMap{{"MY_KEY", "\xff\xfe"}}}) {
    auto launch = prepare_proposer_codex_launch(proposer, dir_, "gpt-4.1", env);
    ASSERT_FALSE(launch.has_value());
    EXPECT_EQ(launch.error().to_string(),
              "proposer error: proposer.auth_mode = \"api_key\" requires non-empty MY_KEY");
  }
  // The key is checked before the home is made.
  EXPECT_FALSE(fs::exists(dir_ / ".codex_api_key_home"));
}

TEST_F(CodexHomeTest, ProviderBlockComesFromBaseUrlOrAKnownProvider) {
  struct Case {
    std::string provider;
    std::optional<std::string> base_url;
    std::optional<std::string> expected;
  };
  // A given base_url wins over the provider's built-in address, and the provider's name is matched
  // without regard to case or a trailing blank. The name openai has no built-in address, so alone
  // it yields nullopt.
  const std::vector<Case> cases = {
      {"DeepSeek ", std::nullopt, "https://api.deepseek.com"},
      {"nvidia", std::nullopt, "https://integrate.api.nvidia.com/v1"},
      {"OpenRouter", std::nullopt, "https://openrouter.ai/api/v1"},
      {"openai", std::nullopt, std::nullopt},
      {"openai", "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1"},
      {"deepseek", "http://proxy.local", "http://proxy.local"},
  };
  for (const auto& c : cases) {
    ProposerConfig proposer;
    proposer.provider = c.provider;
    proposer.base_url = c.base_url;
    EXPECT_EQ(proposer_provider_base_url(proposer), c.expected) << c.provider;
  }
  // The model name holds a quote, a backslash, a line break and a bracket. Unescaped, the line
  // break would cut the string short and [y] would stand at the start of a line like a table
  // header.
  EXPECT_EQ(api_key_codex_config_toml("m\"x\\\n[y]", std::string("http://h/v1")),
            "model = \"m\\\"x\\\\\\n[y]\"\npreferred_auth_method = \"apikey\"\n"
            "model_provider = \"gepa_proposer\"\n\n[model_providers.gepa_proposer]\n"
            "name = \"GEPA proposer\"\nbase_url = \"http://h/v1\"\nenv_key = \"OPENAI_API_KEY\"\n"
            "wire_api = \"responses\"\n\n" +
                std::string(kFeatures));
}

TEST_F(CodexHomeTest, ChatgptHomeCopiesTheSignInAndDropsTheApiKey) {
  const fs::path host = dir_ / "host";
  // The host files are wider, at 0644, so the 0600 checked below cannot come from copying the
  // mode.
  write_text(host / "auth.json", R"({"tokens":{}})", 0644);
  write_text(host / "installation_id", "inst-1", 0644);
  fs::create_directories(dir_ / "work");
  ProposerConfig proposer;
  proposer.auth_mode = "host";
  proposer.model = "gpt-5.5";
  proposer.codex_home = host;

  auto launch = prepare_proposer_codex_launch(proposer, dir_ / "work", "gpt-5.5",
                                              {{"OPENAI_API_KEY", "sk-x"}, {"LANG", "C"}});
  ASSERT_TRUE(launch.has_value()) << launch.error().to_string();
  const fs::path home = dir_ / "work" / ".codex_home";
  EXPECT_EQ(launch->auth_home, home);
  EXPECT_EQ(launch->auth_source_home, fs::canonical(host));
  EXPECT_EQ(launch->codex_home_relative, ".codex_home");
  EXPECT_EQ(read_text(home / "auth.json"), R"({"tokens":{}})");
  EXPECT_EQ(read_text(home / "installation_id"), "inst-1");
  EXPECT_FALSE(fs::exists(home / "version.json"));
  // Never wider than the owner's read and write, whatever the host file allows.
  EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
  const EnvironmentMap expected = {{"CODEX_HOME", home.string()}, {"LANG", "C"}};
  EXPECT_EQ(launch->env, expected);
}

TEST_F(CodexHomeTest, AutoModeFailsWithTheConfigurationMessage) {
  ProposerConfig proposer;
  auto launch = prepare_proposer_codex_launch(proposer, dir_, "gpt-4.1", {});
  ASSERT_FALSE(launch.has_value());
  // With default settings and an empty environment no sign-in can be chosen, which is a
  // configuration error and not a proposer error.
  EXPECT_TRUE(launch.error().is<OptimizerError::Config>());
  EXPECT_NE(launch.error().to_string().find("did not resolve"), std::string::npos);
}

// Has no outer braces, so the cases can put a member before it or nest it under openai.
constexpr std::string_view kBundle =
    R"("tokens":{"access_token":"a","id_token":"i","refresh_token":"r","account_id":"c"})";

TEST_F(CodexHomeTest, RefreshedSignInIsCheckedBeforeItReachesTheHost) {
  struct Case {
    std::string contents;
    std::string error;  // "" when accepted
  };
  // A null or blank OPENAI_API_KEY counts as no key, and the tokens may sit under openai. A blank
  // token counts as missing, as the access_token of one space shows. Expected errors are matched
  // as prefixes, since the invalid-JSON message goes on with a detail.
  const std::vector<Case> cases = {
      {"{" + std::string(kBundle) + "}", ""},
      {R"({"OPENAI_API_KEY":null,)" + std::string(kBundle) + "}", ""},
      {R"({"OPENAI_API_KEY":"  ",)" + std::string(kBundle) + "}", ""},
      {R"({"openai":{)" + std::string(kBundle) + "}}", ""},
      {"not json", "refreshed ChatGPT Codex auth.json is not valid JSON: "},
      {"[1]", "refreshed ChatGPT Codex auth.json must be a JSON object"},
      {R"({"OPENAI_API_KEY":"sk-live",)" + std::string(kBundle) + "}",
       "refreshed ChatGPT Codex auth.json unexpectedly contains API-key auth"},
      {R"({"openai":{}})", "refreshed ChatGPT Codex auth.json is missing token bundle"},
      {R"({"tokens":{"access_token":" ","id_token":"i","refresh_token":"r","account_id":"c"}})",
       "refreshed ChatGPT Codex auth.json is missing tokens.access_token"},
      {R"({"tokens":{"access_token":"a","id_token":"i","refresh_token":"r"}})",
       "refreshed ChatGPT Codex auth.json is missing tokens.account_id"},
  };
  for (const auto& c : cases) {
    const fs::path host = dir_ / "host";
    // Each case starts without a host home; an auth.json left by an accepted case would make the
    // check after a later refusal fail.
    fs::remove_all(host);
    auto written = persist_refreshed_chatgpt_codex_auth_bytes(host, c.contents);
    if (c.error.empty()) {
      ASSERT_TRUE(written.has_value()) << c.contents << ": " << written.error().to_string();
      // The bytes must arrive unchanged, not parsed and written out again.
      EXPECT_EQ(read_text(host / "auth.json"), c.contents);
      EXPECT_EQ(mode_of(host / "auth.json"), 0600u);
      // One entry means the write left no temporary file beside auth.json.
      EXPECT_EQ(std::distance(fs::directory_iterator(host), fs::directory_iterator()), 1);
    } else {
      ASSERT_FALSE(written.has_value()) << c.contents;
      EXPECT_TRUE(written.error().to_string().starts_with("proposer error: " + c.error))
          << written.error().to_string();
      // The refusal must not quote the key it found.
      EXPECT_EQ(written.error().to_string().find("sk-live"), std::string::npos);
      EXPECT_FALSE(fs::exists(host / "auth.json"));
    }
  }
}

TEST_F(CodexHomeTest, WriteBackReportsWhetherThePrivateHomeHadASignIn) {
  const fs::path home = dir_ / "private";
  const fs::path host = dir_ / "host";
  fs::create_directories(home);
  // Having no sign-in to copy is a success that returns false, and the host directory is not even
  // created.
  auto none = persist_refreshed_chatgpt_codex_auth(home, host);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(host));

  write_text(home / "auth.json", "{" + std::string(kBundle) + "}");
  auto copied = persist_refreshed_chatgpt_codex_auth(home, host);
  ASSERT_TRUE(copied.has_value());
  EXPECT_TRUE(*copied);
  EXPECT_EQ(read_text(host / "auth.json"), "{" + std::string(kBundle) + "}");
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
