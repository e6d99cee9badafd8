/*
 * Checks how an admitted run request becomes an optimizer configuration, and which requests are
 * refused with what text. The mapping tests edit a valid JSON body, read it into a request, and
 * map it with a prompt program and the service's admission settings, then compare fields or the
 * exact error message. The remaining tests call the smaller steps directly: confining the output
 * directory, reading settings from the environment, applying the advanced block and splitting the
 * rollout budget. Those last two steps change the configuration they are given, so their tests
 * inspect that object after the call.
 */
#include "tavro_gepa_service/admission/run_request_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "gepa_service/request_fixture.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace fs = std::filesystem;
using tavro_optimizer_platform::GepaPipelineMode;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::PromptProgram;
using tavro_optimizer_platform::TavroOptimizerConfig;
using testing::error_text;
using testing::valid_request;

// The seed candidate is fixed to a `system_prompt` field whatever modules are passed, so a program
// built with other fields still carries that one seed.
PromptProgram program_of(std::vector<tavro_optimizer_platform::PromptModule> modules,
                         std::vector<tavro_optimizer_platform::TargetModule> targets) {
  PromptProgram program;
  program.modules = std::move(modules);
  program.target_modules = std::move(targets);
  program.seed_candidate.fields = {{"system_prompt", "seed"}};
  return program;
}

// One module whose field `system_prompt` is also the named target. Mapping it therefore gives
// exactly one target module, and its seed field matches that target.
const PromptProgram kProgram = program_of({{"system", "system", "", true, "system_prompt", {}, {}}},
                                          {{"system", "system_prompt", "reward", {}}});

// Holds the admission settings that the mapping and the output directory checks read. GoogleTest
// builds a new fixture object for each test, so a test may widen `settings_` without affecting the
// next.
class RequestMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run root is a child of the temporary directory, not the directory itself. This leaves
    // room beside it for a directory that is outside the run root but still removed by TearDown.
    // SetUp only names the run root; a test that needs it on disk creates it.
    root_ = tavro_optimizer_platform::test_support::make_temp_dir("mapping_root");
    settings_.run_root = root_ / "runs";
    settings_.allowed_credential_env = provider_key_env_vars();
    settings_.codex_home = "/srv/codex";
  }
  // `remove_all` deletes a symlink itself and does not follow it, so the link made by the output
  // directory test is no hazard here.
  void TearDown() override { fs::remove_all(root_); }

  // A body that cannot be read marks the test failed but yields a default request, so the caller
  // never dereferences a failed result. ASSERT macros cannot be used here because the function
  // returns a value.
  GepaServiceRunRequest request(const Json& body) {
    auto read = tavro_optimizer_platform::record::from_json<GepaServiceRunRequest>(body);
    EXPECT_TRUE(read) << error_text(read);
    return read ? *read : GepaServiceRunRequest{};
  }
  // Starts from a new set of defaults on every call, so nothing carries over between the cases of
  // a table.
  tavro_optimizer_platform::Result<TavroOptimizerConfig> map(
      const Json& body, const PromptProgram& program = kProgram) {
    return run_request_to_optimizer_config(request(body), TavroOptimizerConfig::defaults(), program,
                                           settings_);
  }

  fs::path root_;
  AdmissionSettings settings_;
};

// Calls the mapping directly instead of through `map`, because the run id must be compared with
// the same defaults object that was passed in.
TEST_F(RequestMapping, CopiesTheRequestAndFixesTheProposer) {
  Json body = valid_request();
  body["policy"]["max_tokens"] = 512;
  body["policy"]["disable_reasoning"] = "on";
  const TavroOptimizerConfig defaults = TavroOptimizerConfig::defaults();
  auto config = run_request_to_optimizer_config(request(body), defaults, kProgram, settings_);
  ASSERT_TRUE(config) << error_text(config);
  // A request has no say in the run id: it stays what the defaults hold. With no output directory
  // in the body, the run root itself is used.
  EXPECT_EQ(config->run.run_id, defaults.run.run_id);
  EXPECT_EQ(config->run.output_dir, settings_.run_root);
  EXPECT_EQ(config->container.url, "http://127.0.0.1:9");
  EXPECT_EQ(config->taskset.heldout_ids, std::vector<std::string>{"heldout-01"});
  EXPECT_EQ(config->gepa.task_pools.reflection, (std::vector<std::string>{"train-02", "train-03"}));
  EXPECT_EQ(config->policy.inference_url, "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(config->policy.max_tokens, 512u);
  EXPECT_EQ(config->policy.disable_reasoning, "on");
  EXPECT_EQ(config->policy.credential_mode, "byok");
  EXPECT_EQ(config->policy.api_key_env, "OPENAI_API_KEY");
  // The variable name is expected in two places, the typed `api_key_env` above and the free-form
  // policy config. A change to one must keep the other in step.
  EXPECT_EQ(config->policy.config.at("credential_env_var"), Json("OPENAI_API_KEY"));
  EXPECT_EQ(config->proposer.auth_mode, "api_key");
  EXPECT_EQ(config->proposer.approval_policy, "never");
  EXPECT_EQ(config->proposer.sandbox_mode, "workspace-write");
  EXPECT_EQ(config->proposer.reasoning_effort, "medium");
  EXPECT_EQ(config->proposer.timeout_seconds, 300u);
  EXPECT_EQ(config->candidate.target_modules, std::vector<std::string>{"system_prompt"});
  EXPECT_EQ(config->seed_candidate,
            (std::map<std::string, std::string>{{"system_prompt", "seed"}}));
  // The single heldout id is given two passes, which is 2 rollouts, and training gets the other
  // 254. That is how a total of 256 divides under the rule tested in SplitTable.
  EXPECT_EQ(config->gepa.max_train_rollouts, 254u);
  EXPECT_EQ(config->gepa.max_heldout_rollouts, 2u);
  // Matching fields is not enough: the finished configuration must also pass its own validation.
  EXPECT_TRUE(config->validate()) << error_text(config->validate());
}

TEST_F(RequestMapping, PolicyAndProposerUrls) {
  struct Case {
    std::string name;
    Json policy;  // members merged into the valid policy
    Json proposer;
    // `nullopt` means the mapped configuration must leave the URL unset, as for the proposer in
    // the groq case.
    std::optional<std::string> base_url, inference_url, proposer_base_url;
  };
  // A null or blank base URL falls back to the provider's default, and provider and API family
  // match whatever their letter case. The inference URL is the base plus `/chat/completions` or
  // `/responses`. With a trailing slash, the stored base keeps it, but the join does not double
  // it: `/v1/` still gives `/v1/chat/completions`. An inference URL sent in the request wins over
  // the derived one and leaves the base alone.
  const std::vector<Case> cases = {
      {"groq default",
       {{"provider", "groq"}, {"base_url", nullptr}},
       {{"base_url", nullptr}},
       "https://api.groq.com/openai/v1",
       "https://api.groq.com/openai/v1/chat/completions",
       std::nullopt},
      {"responses",
       {{"api_family", "Responses"}},
       {{"provider", "OpenRouter"}, {"base_url", nullptr}},
       "http://127.0.0.1:9/v1",
       "http://127.0.0.1:9/v1/responses",
       "https://openrouter.ai/api/v1"},
      {"blank base",
       {{"base_url", "  "}},
       {{"provider", "groq"}, {"base_url", " "}},
       "https://api.openai.com/v1",
       "https://api.openai.com/v1/chat/completions",
       "https://api.groq.com/openai/v1"},
      {"trailing slash",
       {{"base_url", "http://127.0.0.1:9/v1/"}},
       Json::object(),
       "http://127.0.0.1:9/v1/",
       "http://127.0.0.1:9/v1/chat/completions",
       "http://127.0.0.1:9/v1"},
      {"inference given",
       {{"inference_url", "http://127.0.0.1:9/x"}},
       Json::object(),
       "http://127.0.0.1:9/v1",
       "http://127.0.0.1:9/x",
       "http://127.0.0.1:9/v1"},
  };
  for (const auto& c : cases) {
    Json body = valid_request();
    body["policy"].update(c.policy);
    body["proposer"].update(c.proposer);
    auto config = map(body);
    ASSERT_TRUE(config) << c.name << ": " << error_text(config);
    EXPECT_EQ(config->policy.base_url, c.base_url) << c.name;
    EXPECT_EQ(config->policy.inference_url, c.inference_url) << c.name;
    EXPECT_EQ(config->proposer.base_url, c.proposer_base_url) << c.name;
  }
}

// A request only names an environment variable, so the rule under test is which names it may use.
// Both the policy and the proposer go through the allow list, and each refusal says which of the
// two was at fault.
TEST_F(RequestMapping, Credentials) {
  struct Case {
    std::string name;
    Json policy_credentials;
    Json proposer;        // merged into the valid proposer
    std::string message;  // empty: accepted
  };
  // Resolver names are trimmed and compared without regard to case, so " Broker" reaches the
  // reserved-resolver message and not the unknown-resolver one. The variable name is trimmed too,
  // and one that is blank after trimming counts as missing. A proposer asking for `api-key` with
  // the broker resolver is refused, although the broker without an auth mode is accepted in
  // ProposerAuthModes.
  std::vector<Case> cases = {
      {"resolver ENV", {{"resolver", "ENV"}, {"env_var", " OPENAI_API_KEY "}}, Json::object(), ""},
      {"inline",
       {{"resolver", "inline"}},
       Json::object(),
       "credentials.resolver must be env or broker; got \"inline\""},
      {"broker",
       {{"resolver", " Broker"}},
       Json::object(),
       "credentials.resolver=broker is reserved but not implemented in GEPA service v1"},
      {"blank variable",
       {{"resolver", "env"}, {"env_var", " "}},
       Json::object(),
       "policy.credentials.env_var is required when resolver=env"},
      {"service secret",
       {{"resolver", "env"}, {"env_var", "AWS_SECRET_ACCESS_KEY"}},
       Json::object(),
       "policy.credentials.env_var names \"AWS_SECRET_ACCESS_KEY\", which is not a credential "
       "variable this service allows; start the service with TAVRO_GEPA_SERVICE_ALLOWED_ENV "
       "naming it to allow it"},
      {"proposer secret",
       {{"resolver", "env"}, {"env_var", "GROQ_API_KEY"}},
       {{"credentials", {{"resolver", "env"}, {"env_var", "HOME"}}}},
       "proposer.credentials.env_var names \"HOME\", which is not a credential variable this "
       "service allows; start the service with TAVRO_GEPA_SERVICE_ALLOWED_ENV naming it to allow "
       "it"},
      {"bad auth mode",
       {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}},
       {{"auth_mode", "Token"}},
       "proposer.auth_mode must be api_key, chatgpt, or host; got \"token\""},
      {"api key with broker",
       {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}},
       {{"auth_mode", "api-key"}, {"credentials", {{"resolver", "broker"}}}},
       "credentials.resolver=broker is reserved but not implemented in GEPA service v1"},
      {"foreign codex home",
       {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}},
       {{"auth_mode", "host"}, {"codex_home", "/home/victim/.codex"}},
       "proposer.codex_home may name only the service's own Codex home; a request cannot choose "
       "the directory a host sign-in is copied from"},
  };
  // The explicit length 12 keeps the NUL and the `x` after the ten characters of `/srv/codex`.
  // Built from the bare literal, the string would end at the NUL and equal the service's own home,
  // which is permitted.
  cases.push_back({"NUL in codex home",
                   {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}},
                   {{"auth_mode", "host"}, {"codex_home", std::string("/srv/codex\0x", 12)}},
                   "proposer.codex_home must not contain a NUL character"});
  for (const auto& c : cases) {
    Json body = valid_request();
    // The policy's credentials are replaced as a whole, not merged, so a case that omits `env_var`
    // really sends none.
    body["policy"]["credentials"] = c.policy_credentials;
    body["proposer"].update(c.proposer);
    auto config = map(body);
    if (c.message.empty())
      EXPECT_TRUE(config) << c.name << ": " << error_text(config);
    else
      EXPECT_EQ(error_text(config), c.message) << c.name;
  }
  // Runs after the table so that the refusals above are checked against the provider variables
  // alone. One added name is then enough for a request to use it.
  settings_.allowed_credential_env.insert("MY_KEY");
  Json body = valid_request();
  body["policy"]["credentials"]["env_var"] = "MY_KEY";
  auto config = map(body);
  ASSERT_TRUE(config) << error_text(config);
  EXPECT_EQ(config->policy.api_key_env, "MY_KEY");
}

// Shows how the auth mode is settled when the request leaves it out: the env resolver leads to
// `api_key` and the broker resolver to `chatgpt`.
TEST_F(RequestMapping, ProposerAuthModes) {
  struct Case {
    std::string name;
    Json proposer;
    std::string mode;
    std::optional<std::string> api_key_env;
    bool copy_host_auth;
    std::optional<fs::path> codex_home;
  };
  // `host` is stored as `chatgpt`, and in that mode the host sign-in is copied unless the request
  // says otherwise. The key variable is set only for `api_key`. The last case trims the spaces and
  // accepts a trailing slash as the same home, but stores the slash; `fs::path` treats the two
  // spellings as unequal, so the expected value must have it. Without a home in the request the
  // field stays unset, even though the service has one.
  const std::vector<Case> cases = {
      {"env gives api_key", Json::object(), "api_key", "OPENAI_API_KEY", false, std::nullopt},
      {"broker gives chatgpt",
       {{"credentials", {{"resolver", "broker"}}}},
       "chatgpt",
       std::nullopt,
       true,
       std::nullopt},
      {"host",
       {{"auth_mode", "host"}, {"copy_host_auth", false}},
       "chatgpt",
       std::nullopt,
       false,
       std::nullopt},
      {"Api-Key", {{"auth_mode", "Api-Key"}}, "api_key", "OPENAI_API_KEY", false, std::nullopt},
      {"service home",
       {{"auth_mode", "chatgpt"}, {"codex_home", " /srv/codex/ "}},
       "chatgpt",
       std::nullopt,
       true,
       fs::path("/srv/codex/")},
  };
  for (const auto& c : cases) {
    Json body = valid_request();
    body["proposer"].update(c.proposer);
    auto config = map(body);
    ASSERT_TRUE(config) << c.name << ": " << error_text(config);
    EXPECT_EQ(config->proposer.auth_mode, c.mode) << c.name;
    EXPECT_EQ(config->proposer.api_key_env, c.api_key_env) << c.name;
    EXPECT_EQ(config->proposer.copy_host_auth, c.copy_host_auth) << c.name;
    EXPECT_EQ(config->proposer.codex_home, c.codex_home) << c.name;
  }
}

TEST_F(RequestMapping, OutputDirStaysInsideTheRunRoot) {
  // The run root has to exist before a symlink can be placed in it.
  fs::create_directories(settings_.run_root);
  fs::create_directories(root_ / "outside");
  // `link` sits inside the run root by name but leads to its sibling, so `link/run` can be refused
  // only by resolving links on disk, not by comparing path text.
  fs::create_directory_symlink(root_ / "outside", settings_.run_root / "link");
  const std::string root = settings_.run_root.string();
  struct Case {
    std::optional<std::string> given;
    std::optional<fs::path> expected;  // none: refused
  };
  // Absent and blank both mean the run root. A relative path is joined to it, and an absolute one
  // is accepted if it is the root or lies below it. `a/../../escape` first returns to the root and
  // then climbs out. `root + "x"` begins with the same characters as the root but is a sibling, so
  // a plain string prefix test would wrongly let it in.
  const std::vector<Case> cases = {
      {std::nullopt, settings_.run_root},
      {"  ", settings_.run_root},
      {" team/a ", settings_.run_root / "team/a"},
      {root + "/b", settings_.run_root / "b"},
      {root, settings_.run_root},
      {"../escape", std::nullopt},
      {"a/../../escape", std::nullopt},
      {"/data/out", std::nullopt},
      {root + "x", std::nullopt},
      {"link/run", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = confined_output_dir(c.given, settings_);
    // An absent directory has no text of its own, so the label stands in for it in failure output.
    const std::string label = c.given.value_or("<absent>");
    if (c.expected) {
      ASSERT_TRUE(dir) << label << ": " << error_text(dir);
      EXPECT_EQ(*dir, *c.expected) << label;
    } else {
      EXPECT_FALSE(dir) << label;
    }
  }
  EXPECT_EQ(
      error_text(confined_output_dir("/data/out", settings_)),
      "output_dir must lie inside the service's run root \"" + root + "\"; got \"/data/out\"");
  // The NUL has its own message, not the one about lying outside the run root.
  EXPECT_EQ(error_text(confined_output_dir(std::string("a\0b", 3), settings_)),
            "output_dir must not contain a NUL character");
}

// Usable targets named by the program are taken; otherwise the list falls back to the modules
// themselves.
TEST_F(RequestMapping, TargetModulesFromTheProgram) {
  using Module = tavro_optimizer_platform::PromptModule;
  using Target = tavro_optimizer_platform::TargetModule;
  // The fields are declared out of alphabetical order so that sorting shows. Module `c` has its
  // flag off and `d` has an empty field, so neither may appear in the fallback list.
  const std::vector<Module> modules = {{"a", "", "", true, "zeta", {}, {}},
                                       {"b", "", "", true, "alpha", {}, {}},
                                       {"c", "", "", false, "fixed", {}, {}},
                                       {"d", "", "", true, "", {}, {}},
                                       {"e", "", "", true, "e", {}, {}}};
  struct Case {
    std::vector<Target> targets;
    std::vector<std::string> expected;
  };
  // The first case names only `c`, whose flag is off, and so ends with the same sorted fallback as
  // no targets at all. In the last case two usable modules are named and `alpha` is left out; the
  // repeated `zeta` is kept, not merged.
  const std::vector<Case> cases = {
      {{{"c", "fixed", "", {}}}, {"alpha", "e", "zeta"}},
      {{}, {"alpha", "e", "zeta"}},
      {{{"e", "", "", {}}, {"a", "zeta", "", {}}, {"a", "zeta", "", {}}}, {"e", "zeta", "zeta"}},
  };
  for (const auto& c : cases) {
    auto config = map(valid_request(), program_of(modules, c.targets));
    ASSERT_TRUE(config) << error_text(config);
    EXPECT_EQ(config->candidate.target_modules, c.expected);
  }
}

TEST(AdmissionSettings, FromTheServiceEnvironment) {
  tavro_optimizer_platform::FakeEnv env;
  env.set_env("GEPA_HOME", "/srv/gepa");
  // Splits at commas into `MY_KEY`, a blank and `OTHER_KEY`. Names are trimmed and the blank is
  // dropped, as the check for an empty name confirms.
  env.set_env("TAVRO_GEPA_SERVICE_ALLOWED_ENV", " MY_KEY , ,OTHER_KEY");
  env.set_env("CODEX_HOME", " /srv/codex ");
  const AdmissionSettings s = AdmissionSettings::from_env(env);
  EXPECT_EQ(s.run_root, fs::path("/srv/gepa/runs"));
  EXPECT_TRUE(s.allowed_credential_env.contains("MY_KEY"));
  EXPECT_TRUE(s.allowed_credential_env.contains("OTHER_KEY"));
  // This name was not listed in the variable, so the listed names add to the built-in provider
  // variables and do not replace them.
  EXPECT_TRUE(s.allowed_credential_env.contains("OPENROUTER_API_KEY"));
  EXPECT_FALSE(s.allowed_credential_env.contains(""));
  EXPECT_EQ(s.codex_home, fs::path("/srv/codex"));
}

// --- Advanced settings and the budget split ---------------------------------------------------

TavroOptimizerConfig with_advanced(const Json& advanced, const AdmissionSettings& settings,
                                   std::string* error = nullptr) {
  // Starts from a plain default-constructed configuration and not from `defaults()`.
  TavroOptimizerConfig config;
  auto read = tavro_optimizer_platform::record::from_json<ServiceAdvancedConfig>(advanced);
  EXPECT_TRUE(read) << error_text(read);
  // Changes `config` in place and returns only success or an error.
  auto applied = apply_advanced_config(config, *read, settings);
  // A caller that passes `error` wants the outcome as text, with an empty string for success.
  // Without it, a refusal fails the test.
  if (error)
    *error = applied ? "" : error_text(applied);
  else
    EXPECT_TRUE(applied) << error_text(applied);
  return config;
}

TEST(AdvancedConfig, RowsSetTheirKeys) {
  AdmissionSettings settings;
  settings.codex_home = "/home/u/.codex";
  // Sends at least one value for nearly every block, with zeros where zero is legal: `delta_max`
  // and `rollout_http_retries`. An alpha of 1 is the inclusive upper bound. The codex home has
  // spaces around it and must match the service's home after trimming.
  const Json advanced = {
      {"budgets", {{"max_train_rollouts", 80}, {"max_heldout_rollouts", 20}}},
      {"pipeline",
       {{"staleness_policy", "guarded"},
        {"delta_max", 0},
        {"max_generations", 5},
        {"proposals_per_generation", 2},
        {"minibatch_size", 4},
        {"max_in_flight_candidates", 4},
        {"rollout_workers", 3},
        {"proposer_workers", 2},
        {"evaluator_workers", 6},
        {"rollout_chunk_size", 16},
        {"speculative_alpha", 1},
        {"adaptive_stage_workers", true}}},
      {"timeouts",
       {{"rollout_seconds", 60}, {"container_http_seconds", 30}, {"rollout_http_retries", 0}}},
      {"policy_io", {{"concurrency", 8}}},
      {"proposer_io", {{"timeout_seconds", 90}, {"codex_home", " /home/u/.codex "}}},
      {"adaptive_rollout_concurrency", false}};
  const TavroOptimizerConfig c = with_advanced(advanced, settings);
  const auto& p = c.gepa.pipeline;
  EXPECT_EQ(c.gepa.max_train_rollouts, 80u);
  EXPECT_EQ(c.gepa.max_heldout_rollouts, 20u);
  // The block above sends no mode, yet the result is the async pipeline.
  EXPECT_EQ(p.mode, GepaPipelineMode::AsyncPipelined);
  EXPECT_EQ(p.staleness_policy, tavro_optimizer_platform::GepaStalenessPolicy::Guarded);
  EXPECT_EQ(p.delta_max, 0u);
  EXPECT_EQ(c.gepa.max_generations, 5u);
  EXPECT_EQ(c.gepa.proposals_per_generation, 2u);
  EXPECT_EQ(c.gepa.minibatch_size, 4u);
  EXPECT_EQ(p.max_in_flight_candidates, 4u);
  EXPECT_EQ(p.workers.rollout, 3u);
  EXPECT_EQ(p.workers.propose, 2u);
  EXPECT_EQ(p.workers.evaluate, 6u);
  EXPECT_EQ(c.gepa.rollout_chunk_size, 16u);
  // Sending an alpha is what turns speculative completion on; the request has no separate switch
  // for it.
  EXPECT_TRUE(p.speculative_completion.enabled);
  EXPECT_EQ(p.speculative_completion.alpha, 1.0);
  EXPECT_TRUE(p.adaptive_stage_workers.enabled);
  EXPECT_EQ(c.gepa.rollout_async_timeout_seconds, 60u);
  // These settings go into the free-form policy config as JSON, so they are compared as `Json` and
  // not as integers.
  EXPECT_EQ(c.policy.config.at("container_http_seconds"), Json(30));
  EXPECT_EQ(c.policy.config.at("rollout_http_retries"), Json(0));
  EXPECT_EQ(c.policy.config.at("policy_io"), (Json{{"concurrency", 8}}));
  EXPECT_EQ(c.proposer.timeout_seconds, 90u);
  EXPECT_EQ(c.proposer.codex_home, fs::path("/home/u/.codex"));
  EXPECT_FALSE(p.adaptive_rollout_concurrency.enabled);

  // An explicit mode wins: `sync_serial` stays serial even with four candidates in flight.
  const TavroOptimizerConfig serial = with_advanced(
      {{"pipeline", {{"mode", "sync_serial"}, {"max_in_flight_candidates", 4}}}}, settings);
  EXPECT_EQ(serial.gepa.pipeline.mode, GepaPipelineMode::SyncSerial);
  // A blank home counts as not sent, so it is neither stored nor refused as foreign.
  const TavroOptimizerConfig blank =
      with_advanced({{"proposer_io", {{"codex_home", " "}}}}, settings);
  EXPECT_FALSE(blank.proposer.codex_home);
  // With no pipeline block at all, the mode is left unset.
  EXPECT_FALSE(with_advanced(Json::object(), settings).gepa.pipeline.mode);
}

TEST(AdvancedConfig, RefusesTheFirstBadValue) {
  AdmissionSettings settings;
  struct Case {
    Json advanced;
    std::string message;
  };
  // Two rows hold two bad values each and expect only one message, which fixes the order of
  // checks: budgets before pipeline, and `minibatch_size` before `rollout_workers`. Alpha is tried
  // at 0, below it and above 1, since 0 is excluded and 1 is allowed. The settings here have no
  // Codex home, so a home named by the request is refused.
  const std::vector<Case> cases = {
      {{{"budgets", {{"max_train_rollouts", 0}}}, {"pipeline", {{"max_generations", 0}}}},
       "advanced.budgets.max_train_rollouts must be positive"},
      {{{"budgets", {{"max_heldout_rollouts", 0}}}},
       "advanced.budgets.max_heldout_rollouts must be positive"},
      {{{"pipeline", {{"rollout_chunk_size", 0}}}},
       "advanced.pipeline.rollout_chunk_size must be positive"},
      {{{"pipeline", {{"minibatch_size", 0}, {"rollout_workers", 0}}}},
       "advanced.pipeline.minibatch_size must be positive"},
      {{{"pipeline", {{"evaluator_workers", 0}}}},
       "advanced.pipeline.evaluator_workers must be positive"},
      {{{"pipeline", {{"speculative_alpha", 0}}}},
       "advanced.pipeline.speculative_alpha must be in (0, 1]"},
      {{{"pipeline", {{"speculative_alpha", -0.5}}}},
       "advanced.pipeline.speculative_alpha must be in (0, 1]"},
      {{{"pipeline", {{"speculative_alpha", 1.5}}}},
       "advanced.pipeline.speculative_alpha must be in (0, 1]"},
      {{{"timeouts", {{"rollout_seconds", 0}}}},
       "advanced.timeouts.rollout_seconds must be positive"},
      {{{"timeouts", {{"container_http_seconds", 0}}}},
       "advanced.timeouts.container_http_seconds must be positive"},
      {{{"proposer_io", {{"timeout_seconds", 0}}}},
       "advanced.proposer_io.timeout_seconds must be positive"},
      {{{"proposer_io", {{"codex_home", "/tmp/x"}}}},
       "advanced.proposer_io.codex_home may name only the service's own Codex home; a request "
       "cannot choose the directory a host sign-in is copied from"},
  };
  for (const auto& c : cases) {
    std::string error;
    with_advanced(c.advanced, settings, &error);
    // The rows have no names, so the JSON itself identifies a failing one.
    EXPECT_EQ(error, c.message) << c.advanced.dump();
  }
}

TEST(RolloutBudgets, SplitTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t total;
    std::optional<std::uint64_t> train, heldout;
    std::size_t heldout_count;
    // A row with a message leaves these at 0. They are not compared, because the loop moves on
    // once the message matches.
    std::uint64_t expect_train, expect_heldout, expect_total;
    std::string message;
  };
  // With 21 rollouts and 10 heldout ids, two passes take 20 and leave 1 for training. With 20 they
  // would leave none, so one pass gives 10 and 10. With 20 ids even one pass leaves nothing, which
  // is refused. If only train is given, heldout takes the whole remainder, so 100 less 60 gives
  // 40. If both are given, their sum replaces the total, as 50 and 20 make 70, and a sum beyond 64
  // bits stays at the maximum instead of wrapping.
  const std::vector<Case> cases = {
      // Two heldout passes while training keeps a rollout, else one.
      {256, std::nullopt, std::nullopt, 10, 236, 20, 256, ""},
      {21, std::nullopt, std::nullopt, 10, 1, 20, 21, ""},
      {20, std::nullopt, std::nullopt, 10, 10, 10, 20, ""},
      {20, std::nullopt, std::nullopt, 19, 1, 19, 20, ""},
      {20, std::nullopt, std::nullopt, 20, 0, 0, 0,
       "max_rollouts total 20 is too small to reserve 20 heldout rollouts and still run training"},
      {100, 60, std::nullopt, 5, 60, 40, 100, ""},
      {100, 100, std::nullopt, 5, 0, 0, 0,
       "max_rollouts total 100 leaves no heldout budget after max_train_rollouts=100; set "
       "max_heldout_rollouts explicitly or lower train"},
      {100, std::nullopt, 100, 5, 0, 0, 0,
       "max_rollouts total 100 leaves no train budget after max_heldout_rollouts=100; increase "
       "max_rollouts or lower heldout"},
      {100, 50, 20, 5, 50, 20, 70, ""},
      {100, kMax, 2, 5, kMax, 2, kMax, ""},
      {100, 0, 5, 5, 0, 0, 0,
       "GEPA service rollout budgets must leave positive train and heldout buckets"},
      {100, std::nullopt, std::nullopt, 0, 0, 0, 0, "taskset.heldout_ids must be non-empty"},
  };
  for (const auto& c : cases) {
    TavroOptimizerConfig config;
    config.gepa.max_total_rollouts = c.total;
    config.gepa.max_train_rollouts = c.train;
    config.gepa.max_heldout_rollouts = c.heldout;
    // The results are written back into `config`; the return value is used only for success or the
    // error text.
    auto split = normalize_service_rollout_budgets(config, c.heldout_count);
    if (!c.message.empty()) {
      EXPECT_EQ(error_text(split), c.message);
      continue;
    }
    ASSERT_TRUE(split) << error_text(split);
    EXPECT_EQ(config.gepa.max_train_rollouts, c.expect_train);
    EXPECT_EQ(config.gepa.max_heldout_rollouts, c.expect_heldout);
    EXPECT_EQ(config.gepa.max_total_rollouts, c.expect_total);
  }
}

}  // namespace
}  // namespace tavro_gepa_service
