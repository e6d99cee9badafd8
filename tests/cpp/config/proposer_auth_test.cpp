/*
 * Checks how the proposer's sign-in settings are normalized, validated and turned into a launch
 * mode. The ChatGPT checks run against real directories, files and symlinks under a temporary
 * directory, because their results depend on what is on disk. The launch decision and the key
 * lookup are checked apart from that, with a path that is merely set and a fake environment.
 * Failures are compared as full message text through `config_message`, which also proves that they
 * are configuration errors.
 */
#include "tavro_optimizer_platform/config/proposer_auth.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// The temporary stream is closed at the end of the statement, so the file is on disk before the
// caller's next line runs.
void write_file(const fs::path& path) { std::ofstream(path) << "{}"; }

// Another kind of error is returned as a marked text instead of being dereferenced, so the
// comparison fails and shows what came back.
std::string config_message(const OptimizerError& e) {
  auto* config = e.get_if<OptimizerError::Config>();
  return config ? config->text : "not a configuration error: " + e.to_string();
}

// Sets only what the ChatGPT checks need. Either argument may be an empty optional, to stand for a
// setting that was left out.
ProposerConfig chatgpt_proposer(std::optional<fs::path> home, std::optional<std::string> model) {
  ProposerConfig proposer;
  proposer.auth_mode = "chatgpt";
  proposer.codex_home = std::move(home);
  proposer.model = std::move(model);
  return proposer;
}

// Folds success and failure into one string, so a table row can hold "ok" or the exact message in
// the same column.
std::string chatgpt_check(const ProposerConfig& proposer) {
  auto r = validate_chatgpt_proposer_config(proposer);
  return r ? std::string("ok") : config_message(r.error());
}

TEST(ProposerAuth, NormalizedModeMapsHostToChatgpt) {
  // Normalizing trims white space, lowers case and turns hyphens into underscores, and then maps
  // `host` to `chatgpt`. So "API-Key" becomes "api_key", but "Chat-GPT" becomes "chat_gpt", which
  // is a different word from "chatgpt" and does not select that mode.
  const std::pair<std::string, std::string> cases[] = {
      {"  HOST ", "chatgpt"}, {"ChatGPT", "chatgpt"}, {"API-Key", "api_key"},
      {"Chat-GPT", "chat_gpt"}, {"\tauto\n", "auto"}, {"   ", ""}};
  for (const auto& [mode, normalized] : cases) {
    EXPECT_EQ(proposer_auth_mode_normalized(mode), normalized) << mode;
    EXPECT_EQ(proposer_uses_chatgpt_auth(mode), normalized == "chatgpt") << mode;
  }
}

TEST(ProposerAuth, ChatgptModelList) {
  // The model is matched against the list after trimming and ignoring case. The match is on the
  // whole name: `gpt-5` is refused although listed names begin with it.
  EXPECT_TRUE(validate_chatgpt_proposer_model("GPT-5.5"));
  EXPECT_TRUE(validate_chatgpt_proposer_model(" gpt-5.6-terra "));
  auto r = validate_chatgpt_proposer_model("gpt-5");
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()),
            "proposer.model \"gpt-5\" is not allowed for proposer.auth_mode = \"chatgpt\"; "
            "allowed models: gpt-5.4-mini, gpt-5.4, gpt-5.3-codex, gpt-5.3-codex-spark, "
            "gpt-5.5, gpt-5.6-luna, gpt-5.6-sol, gpt-5.6-terra");
}

// Builds one home for each state on disk, then checks them in a table. The rows for a bad home
// carry an allowed model and the rows for a bad model carry a good home, so no row depends on
// which setting is checked first.
TEST(ProposerAuth, ChatgptChecksOnCodexHomes) {
  TempDir tmp;
  const fs::path good = tmp.path() / "good";
  fs::create_directory(good);
  write_file(good / "auth.json");
  const fs::path empty_home = tmp.path() / "empty";
  fs::create_directory(empty_home);
  const fs::path dir_auth = tmp.path() / "dir_auth";
  // Makes `auth.json` a directory. It exists by name but must still be reported as missing, so the
  // check needs a file there.
  fs::create_directories(dir_auth / "auth.json");
  const fs::path plain_file = tmp.path() / "file";
  write_file(plain_file);
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(good, link);
  const fs::path dangling_auth = tmp.path() / "dangling";
  fs::create_directory(dangling_auth);
  // The link's target is never created. The check must follow the link and report the file as
  // missing, while a link to a real file below is accepted.
  fs::create_symlink(tmp.path() / "nowhere.json", dangling_auth / "auth.json");
  const fs::path linked_auth = tmp.path() / "linked_auth";
  fs::create_directory(linked_auth);
  fs::create_symlink(good / "auth.json", linked_auth / "auth.json");
  const fs::path missing = tmp.path() / "missing";

  // Opens the quote but does not close it. Each row adds its own directory name and the closing
  // quote.
  const std::string q = "\"" + tmp.path().string();
  const struct {
    std::optional<fs::path> home;
    std::optional<std::string> model;
    std::string expected;
  } cases[] = {
      {good, "gpt-5.4", "ok"},
      {link, "gpt-5.4", "ok"},
      {linked_auth, "gpt-5.4", "ok"},
      {link / ".." / "good", "gpt-5.4", "ok"},
      {std::nullopt, "gpt-5.4",
       "proposer.auth_mode = \"chatgpt\" requires proposer.codex_home pointing at the "
       "ChatGPT-authenticated Codex directory (for example ~/.codex after `codex auth login`)"},
      {fs::path(""), "gpt-5.4",
       "proposer.codex_home must be non-empty when proposer.auth_mode = \"chatgpt\""},
      {missing, "gpt-5.4",
       "proposer.codex_home " + q + "/missing\" must exist when proposer.auth_mode = "
       "\"chatgpt\": No such file or directory (os error 2)"},
      {plain_file, "gpt-5.4",
       "proposer.codex_home " + q + "/file\" must be a directory when proposer.auth_mode = "
       "\"chatgpt\""},
      {empty_home, "gpt-5.4",
       "proposer.codex_home " + q + "/empty\" is missing auth.json; run `codex auth login` or "
       "fix proposer.codex_home"},
      {dir_auth, "gpt-5.4",
       "proposer.codex_home " + q + "/dir_auth\" is missing auth.json; run `codex auth login` "
       "or fix proposer.codex_home"},
      {dangling_auth, "gpt-5.4",
       "proposer.codex_home " + q + "/dangling\" is missing auth.json; run `codex auth login` "
       "or fix proposer.codex_home"},
      {good, std::nullopt, "proposer.auth_mode = \"chatgpt\" requires proposer.model to be set"},
      {good, "  ", "proposer.auth_mode = \"chatgpt\" requires proposer.model to be set"},
      {good, "gpt-4.1",
       "proposer.model \"gpt-4.1\" is not allowed for proposer.auth_mode = \"chatgpt\"; "
       "allowed models: gpt-5.4-mini, gpt-5.4, gpt-5.3-codex, gpt-5.3-codex-spark, gpt-5.5, "
       "gpt-5.6-luna, gpt-5.6-sol, gpt-5.6-terra"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chatgpt_check(chatgpt_proposer(c.home, c.model)), c.expected)
        << (c.home ? c.home->string() : "(no home)");
  }
}

// A home given through a symlink is reported, and returned, under the path it resolves to. The
// comparison with `real` holds only if the temporary directory's own path contains no symlinks.
TEST(ProposerAuth, SymlinkedHomeReportsResolvedPath) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, tmp.path() / "alias");
  EXPECT_EQ(chatgpt_check(chatgpt_proposer(tmp.path() / "alias", "gpt-5.4")),
            "proposer.codex_home \"" + real.string() +
                "\" is missing auth.json; run `codex auth login` or fix proposer.codex_home");

  // Written only after the first check, which needs the file to be absent. The same home then
  // passes.
  write_file(real / "auth.json");
  auto source =
      resolve_chatgpt_codex_home_source(chatgpt_proposer(tmp.path() / "alias", "gpt-5.4"));
  ASSERT_TRUE(source);
  EXPECT_EQ(*source, real);
}

TEST(ProposerAuth, CodexHomeSourcePassesCheckErrorsOn) {
  // The resolver must hand on the validation failure instead of returning a path when no home is
  // set.
  auto r = resolve_chatgpt_codex_home_source(chatgpt_proposer(std::nullopt, "gpt-5.4"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<OptimizerError::Config>());
}

TEST(ProposerAuth, LaunchDecisionTable) {
  // Given when `auto` finds neither an API key nor a home, and the model does not need ChatGPT
  // sign-in.
  const std::string kExportKey =
      "proposer.auth_mode = \"auto\" did not resolve: export an API key (proposer.api_key_env, "
      "default OPENAI_API_KEY) or set proposer.codex_home for ChatGPT subscription auth";
  // Given when the model is on the ChatGPT list but no home is set. An available API key does not
  // help in that case.
  const std::string kNeedsHome =
      "proposer.auth_mode = \"auto\" did not resolve: ChatGPT-subscription proposer models "
      "require proposer.codex_home for ChatGPT subscription auth";
  // With `auto`, a listed model needs the home and ignores the key. Any other model, or none,
  // takes the key if there is one, then the home, and otherwise fails. An explicit `api_key` is
  // returned even with no key available, so this step does not check for one.
  const struct {
    std::string auth_mode;
    std::optional<std::string> model;
    bool home;
    bool key;
    ExecutionSubstrate substrate;
    std::string expected;
  } cases[] = {
      {"api_key", std::nullopt, true, false, ExecutionSubstrate::Local, "api_key"},
      {" Host ", std::nullopt, false, true, ExecutionSubstrate::Local, "chatgpt"},
      {"auto", "GPT-5.4", true, true, ExecutionSubstrate::Local, "chatgpt"},
      {"auto", "gpt-5.4", false, true, ExecutionSubstrate::Local, kNeedsHome},
      {"auto", "gpt-4.1", true, false, ExecutionSubstrate::Local, "chatgpt"},
      {"auto", "gpt-4.1", false, false, ExecutionSubstrate::Local, kExportKey},
      {"auto", "gpt-4.1", true, true, ExecutionSubstrate::Local, "api_key"},
      {"auto", std::nullopt, true, true, ExecutionSubstrate::Local, "api_key"},
      {"auto", "  ", false, true, ExecutionSubstrate::Local, "api_key"},
      {"Auto", std::nullopt, false, false, ExecutionSubstrate::Local, kExportKey},
      // A local container gets a private copy of the sign-in; a remote sandbox never does.
      {"auto", "gpt-5.4", true, true, ExecutionSubstrate::Docker, "chatgpt"},
      {"auto", std::nullopt, true, false, ExecutionSubstrate::Daytona,
       "proposer.runtime_substrate = \"daytona\" does not support ChatGPT sign-in: the "
       "sign-in bundle would be uploaded to a remote sandbox, off this host; use "
       "proposer.auth_mode = \"api_key\""},
      {"chatgpt", std::nullopt, true, false, ExecutionSubstrate::Docker, "chatgpt"},
      {"auto", std::nullopt, true, true, ExecutionSubstrate::Docker, "api_key"},
      {"Chat-GPT", std::nullopt, true, true, ExecutionSubstrate::Local,
       "unsupported proposer.auth_mode \"chat_gpt\"; expected auto, api_key, or chatgpt "
       "(legacy host maps to chatgpt)"},
  };
  for (const auto& c : cases) {
    ProposerConfig proposer;
    proposer.auth_mode = c.auth_mode;
    proposer.model = c.model;
    // The path does not exist, yet rows with it resolve to `chatgpt`. The launch decision looks at
    // whether a home is set; the state on disk belongs to the validation tested above.
    if (c.home) proposer.codex_home = "/nonexistent/codex-home";
    proposer.runtime_substrate = c.substrate;
    auto r = resolve_proposer_auth_launch_mode(proposer, c.key);
    std::string got = !r ? config_message(r.error())
                      : *r == ProposerAuthLaunchMode::ApiKey ? "api_key" : "chatgpt";
    EXPECT_EQ(got, c.expected) << c.auth_mode << " model=" << c.model.value_or("(none)")
                               << " home=" << c.home << " key=" << c.key;
  }
}

TEST(ProposerAuth, ApiKeyAvailabilityUsesConfiguredVariable) {
  FakeEnv env;
  env.set_env("OPENAI_API_KEY", "sk-test");
  env.set_env("BLANK_KEY", "  ");
  env.set_env("OTHER_KEY", "x");
  // A missing or blank name falls back to the default variable. A configured name is trimmed and
  // then used alone: BLANK_KEY and UNSET_KEY give false although OPENAI_API_KEY is set. A value of
  // white space counts as no key.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {" ", true}, {" OTHER_KEY ", true},
      {"BLANK_KEY", false}, {"UNSET_KEY", false}};
  for (const auto& [name, available] : cases) {
    ProposerConfig proposer;
    proposer.api_key_env = name;
    EXPECT_EQ(proposer_api_key_available(proposer, env), available) << name.value_or("-");
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform
