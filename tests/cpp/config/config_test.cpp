/*
 * Checks how configurations are decoded from TOML and JSON text, written back as JSON, and given a
 * concrete container URL when they name a pool. Small helpers turn a text into either a
 * configuration or the reader's message, which lets many tests be tables of input and expected
 * outcome. Decoding from text applies no validation, so even an empty text yields a configuration
 * here. Where two texts both lack a run id, the generated ids have to be blanked before the
 * results can be compared. The pool tests supply their environment through FakeEnv, so the
 * variables they depend on are set in the test itself.
 */
#include "tavro_optimizer_platform/config/config.hpp"


#include <gtest/gtest.h>

#include "tavro_optimizer_platform/config/pool_targets.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

// Decodes a text that is expected to be valid. ASSERT macros need a function returning void, so a
// failure is recorded with EXPECT and the caller carries on with a value-initialised
// configuration; later mismatches in the same test may just be consequences of that.
TavroOptimizerConfig decode(std::string_view text) {
  auto config = TavroOptimizerConfig::from_toml_text(text);
  EXPECT_TRUE(config) << text << "\n" << (config ? "" : config.error().to_string());
  return config ? *config : TavroOptimizerConfig{};
}

// Run ids are drawn anew for every default; blank them to compare the rest.
TavroOptimizerConfig without_run_id(TavroOptimizerConfig config) {
  // The parameter is a copy, so the caller's configuration keeps its id.
  config.run.run_id.clear();
  return config;
}

// The last line of a rendered TOML error: the reader's message.
std::string toml_failure(std::string_view text) {
  auto config = TavroOptimizerConfig::from_toml_text(text);
  // This text matches no expected message, so an input that unexpectedly decodes makes the
  // comparison fail visibly.
  if (config) return "decoded without error";
  const auto* decode = config.error().get_if<OptimizerError::TomlDecode>();
  // An error of another kind is returned in its full rendering, so that the mismatch shows what
  // happened instead.
  if (!decode) return config.error().to_string();
  const std::string& message = decode->source.message;
  // When there is no newline, rfind returns npos, and adding 1 wraps round to 0, so a one-line
  // message is returned whole.
  return message.substr(message.rfind('\n') + 1);
}

// Works like toml_failure but returns the whole message, which for JSON ends with the position.
// The success text doubles as the expected result for inputs that should read.
std::string json_failure(std::string_view text) {
  auto config = TavroOptimizerConfig::deserialize(text);
  if (config) return "decoded without error";
  const auto* json = config.error().get_if<OptimizerError::Json>();
  return json ? json->source.to_string() : config.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Forms of a section

TEST(ConfigForms, AbsentEmptyInlineAndPositionalSectionsAreEqual) {
  // Two sections are left out on purpose of this list: container, whose mere presence changes a
  // default, and seed_candidate, which is a map and has no positional form.
  const std::string_view sections[] = {"run",    "taskset",    "candidate",
                                       "policy", "proposer",   "gepa",
                                       "cache",  "disk_budget", "vorlanix_workflow"};
  const TavroOptimizerConfig absent = without_run_id(decode(""));
  for (std::string_view key : sections) {
    // For "run" the three texts are "[run]", "run = {}" and "run = []". An empty array is the
    // positional form with its values all missing, so the defaults apply.
    for (std::string text : {"[" + std::string(key) + "]\n", std::string(key) + " = {}\n",
                             std::string(key) + " = []\n"}) {
      EXPECT_EQ(without_run_id(decode(text)), absent) << text;
    }
  }
  // The map is tried in its inline form alone, because an array is refused here with a type error.
  EXPECT_EQ(without_run_id(decode("seed_candidate = {}\n")), absent);
}

TEST(ConfigForms, PresentContainerTakesThirtySecondsAbsentOneZero) {
  EXPECT_EQ(decode("").container.startup_timeout_seconds, 0u);
  EXPECT_EQ(TavroOptimizerConfig::defaults().container.startup_timeout_seconds, 0u);
  // The last text has no container header of its own, but in TOML a [container.pool] header
  // creates the parent table, so the section counts as present.
  for (std::string_view text : {"[container]\n", "container = {}\n", "container = []\n",
                                "[container.pool]\npool_id = \"p\"\n"}) {
    EXPECT_EQ(decode(text).container.startup_timeout_seconds, 30u) << text;
  }
  // An explicit 0 wins over the 30. The result equals a default-constructed section, so the 30
  // comes from reading a present section and not from the type's own initial value.
  EXPECT_EQ(decode("[container]\nstartup_timeout_seconds = 0\n").container, ContainerConfig{});
}

TEST(ConfigForms, TableInlineAndPositionalFormsReadAlike) {
  struct Case {
    std::string_view table;
    std::string_view inline_table;
    std::string_view positional;
  };
  // Positional values follow the order in which the unknown-field messages list the keys, and
  // trailing ones may be left out. Positions cannot be skipped, so the last case writes out a run
  // id, "runs" and 0 just to reach the correlation. Its envelope begins with a version string that
  // the table form omits, which shows that this string is the default for the missing key.
  const Case cases[] = {
      {"[run]\nrun_id = \"r\"\noutput_dir = \"out\"\nseed = 3\n",
       "run = { run_id = \"r\", output_dir = \"out\", seed = 3 }\n",
       "run = [\"r\", \"out\", 3]\n"},
      {"[taskset]\ntrain_split = \"a\"\nheldout_split = \"b\"\ntrain_ids = [\"1\", \"1\"]\n",
       "taskset = { train_split = \"a\", heldout_split = \"b\", train_ids = [\"1\", \"1\"] }\n",
       "taskset = [\"a\", \"b\", [\"1\", \"1\"]]\n"},
      {"[container]\nurl = \"http://c\"\n[container.pool]\npool_id = \"p\"\n",
       "container = { url = \"http://c\", pool = { pool_id = \"p\" } }\n",
       "container = [\"http://c\", [\"p\"]]\n"},
      {"[container]\nurl = \"u\"\nauth_bearer_env = \"B\"\n[container.pool]\npool_id = \"p\"\n"
       "[container.headers]\nh = \"v\"\n[container.auth_refresh]\nprovider = \"v\"\n"
       "lease_id = \"l\"\n",
       "container = { url = \"u\", pool = { pool_id = \"p\" }, headers = { h = \"v\" }, "
       "auth_bearer_env = \"B\", auth_refresh = { provider = \"v\", lease_id = \"l\" } }\n",
       "container = [\"u\", [\"p\"], { h = \"v\" }, \"B\", [\"v\", \"l\"]]\n"},
      {"[candidate]\ntarget_modules = [\"a\", \" \"]\ncandidate_id_prefix = \"c\"\n",
       "candidate = { target_modules = [\"a\", \" \"], candidate_id_prefix = \"c\" }\n",
       "candidate = [[\"a\", \" \"], \"c\"]\n"},
      {"[policy]\nenabled = false\nprovider = \"\"\nmodel = \"m\"\n",
       "policy = { enabled = false, provider = \"\", model = \"m\" }\n",
       "policy = [false, \"\", \"m\"]\n"},
      {"[vorlanix_workflow]\nenabled = true\nspec = \"s\"\n",
       "vorlanix_workflow = { enabled = true, spec = \"s\" }\n",
       "vorlanix_workflow = [true, \"s\"]\n"},
      {"[run.correlation]\nexperiment_id = \"e\"\narm_id = \"a\"\nblock_id = \"b\"\n"
       "replicate = 2\ntrial_id = \"t\"\nplan_digest = \"d\"\n"
       "[run.correlation.subject]\nsubject_kind = \"k\"\nsubject_id = \"i\"\n"
       "subject_content_digest = \"c\"\n",
       "run = { correlation = { experiment_id = \"e\", arm_id = \"a\", block_id = \"b\", "
       "replicate = 2, trial_id = \"t\", plan_digest = \"d\", subject = { subject_kind = \"k\", "
       "subject_id = \"i\", subject_content_digest = \"c\" } } }\n",
       "run = [\"\", \"runs\", 0, [\"tavro.correlation.v1\", \"e\", \"a\", \"b\", 2, \"t\", \"d\", "
       "[\"k\", \"i\", \"c\"]]]\n"},
  };
  for (const auto& c : cases) {
    TavroOptimizerConfig table = without_run_id(decode(c.table));
    // Without this check a section that was ignored in all three forms would still pass the two
    // comparisons below.
    EXPECT_NE(table, without_run_id(decode(""))) << c.table;
    // Run ids are blanked on both sides, so these comparisons say nothing about them; the
    // positional run id is checked in RunIdIsGeneratedOnlyForAMissingKey.
    EXPECT_EQ(without_run_id(decode(c.inline_table)), table) << c.inline_table;
    EXPECT_EQ(without_run_id(decode(c.positional)), table) << c.positional;
  }
}

TEST(ConfigForms, MissingKeysKeepTheirDefaultsKeyByKey) {
  auto config = decode(
      "[taskset]\nheldout_split = \"h\"\n[policy]\nmodel = \"m\"\n"
      "[vorlanix_workflow]\nenabled = true\nconcurrency = 0\n[container.pool]\npool_id = \"p\"\n");
  EXPECT_EQ(config.taskset.train_split, "train");
  EXPECT_EQ(config.taskset.heldout_split, "h");
  // Starting from the section's defaults and changing one key makes the comparison cover the keys
  // that the text does not mention.
  PolicyConfig policy = PolicyConfig::defaults();
  policy.model = "m";
  EXPECT_EQ(config.policy, policy);
  VorlanixWorkflowConfig workflow;
  workflow.enabled = true;
  // Decoding accepts a concurrency of zero and keeps it instead of putting the default back.
  workflow.concurrency = 0;
  EXPECT_EQ(config.vorlanix_workflow, workflow);
  // The pool is optional and is dereferenced next, so the test has to stop here if it is missing.
  ASSERT_TRUE(config.container.pool);
  EXPECT_EQ(config.container.pool->api_key_env, "TAVRO_API_KEY");
  EXPECT_FALSE(config.container.pool->task_id);
}

TEST(ConfigForms, RunIdIsGeneratedOnlyForAMissingKey) {
  auto first = TavroOptimizerConfig::defaults();
  auto second = TavroOptimizerConfig::defaults();
  EXPECT_TRUE(test_support::is_prefixed_uuid4_hex(first.run.run_id, "gepa_")) << first.run.run_id;
  // Apart from the id the two defaults must be equal, which the next line checks.
  EXPECT_NE(first.run.run_id, second.run.run_id);
  EXPECT_EQ(without_run_id(first), without_run_id(second));
  EXPECT_TRUE(test_support::is_prefixed_uuid4_hex(decode("[run]\n").run.run_id, "gepa_"));
  // A key that is present but empty counts as given, so no id is generated. Rejecting a blank id
  // is left to validation when a file is loaded.
  EXPECT_EQ(decode("[run]\nrun_id = \"\"\n").run.run_id, "");
  EXPECT_EQ(decode("run = [\"only\"]\n").run.run_id, "only");
}

TEST(ConfigForms, DefaultRunIdComesFromTheEnvRandomBytes) {
  // FakeEnv's bytes count up from 0; the version and variant bits are set on bytes 6 and 8.
  FakeEnv env;
  // The sixteen bytes are 00 to 0f. Byte 6 turns from 06 into 46 for version 4, and byte 8 from 08
  // into 88 for the variant.
  EXPECT_EQ(default_run_id(env), "gepa_000102030405460788090a0b0c0d0e0f");
  // The second call continues with bytes 10 to 1f, so it also shows that one id uses up exactly
  // sixteen bytes. Here 16 becomes 46, and 18 becomes 98 because the variant replaces just the top
  // two bits.
  EXPECT_EQ(default_run_id(env), "gepa_101112131415461798191a1b1c1d1e1f");
}

TEST(ConfigForms, FreeObjectsKeepTheirValuesAsJson) {
  auto config = decode(
      "[taskset.filters]\nlevel = 2\nratio = 0.5\nname = \"x\"\nflags = [true, false]\n"
      "[taskset.filters.nested]\ndeep = { a = 1 }\n[policy.config]\ntemperature = 0.2\n");
  // Table headers and inline tables both end up as nested objects, so the deep value reads the
  // same whichever way it was written.
  EXPECT_EQ(Json(config.taskset.filters),
            Json::parse(R"({"flags":[true,false],"level":2,"name":"x","nested":{"deep":{"a":1}},
                           "ratio":0.5})"));
  EXPECT_EQ(Json(config.policy.config), Json::parse(R"({"temperature":0.2})"));
}

// ---------------------------------------------------------------------------------------------
// JSON form

TEST(ConfigJson, DefaultIsWrittenWithEveryKeyAndReadsBack) {
  auto config = TavroOptimizerConfig::defaults();
  auto json = config.serialize();
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json->items()) keys.push_back(key);
  // The keys are collected in iteration order, so this pins their alphabetical order as well as
  // the full set.
  EXPECT_EQ(keys, (std::vector<std::string>{"cache", "candidate", "container", "disk_budget",
                                            "gepa", "policy", "proposer", "run", "seed_candidate",
                                            "taskset", "vorlanix_workflow"}));
  EXPECT_EQ((*json)["seed_candidate"], Json::object());
  // Unset optionals of the container are written as null instead of being dropped. The timeout of
  // 0 has to be written too: on reading back the section is present, and a missing key would turn
  // into 30.
  EXPECT_EQ((*json)["container"],
            Json::parse(R"({"auth_bearer_env":null,"auth_refresh":null,"command":[],"cwd":null,
                           "headers":{},"pool":null,"startup_timeout_seconds":0,"url":null})"));
  // An unset correlation is left out entirely, unlike the container's optionals. The run id has to
  // be taken from the configuration because it is different in each run.
  EXPECT_EQ((*json)["run"],
            Json({{"output_dir", "runs"}, {"run_id", config.run.run_id}, {"seed", 0}}));
  EXPECT_EQ((*json)["taskset"],
            Json::parse(R"({"filters":{},"heldout_ids":[],"heldout_split":"test",
                           "train_ids":[],"train_split":"train"})"));
  EXPECT_EQ((*json)["candidate"], Json::parse(R"({"candidate_id_prefix":null,
                                                  "target_modules":[]})"));
  // The exact comparison also proves that neither api_key_env nor config appears in a default
  // policy.
  EXPECT_EQ((*json)["policy"],
            Json::parse(R"({"api_family":"chat_completions","base_url":null,
                           "credential_mode":"byok","disable_reasoning":"auto","enabled":true,
                           "inference_url":null,"max_tokens":null,"model":"gpt-4.1-nano",
                           "policy_type":null,"provider":"openai","proxy_mode":"proxy_only",
                           "tool_call_style":"none"})"));
  EXPECT_EQ((*json)["vorlanix_workflow"],
            Json::parse(R"({"actor":"codex","command":"vorlanix","concurrency":4,
                           "enabled":false,"fail_closed":true,"model":null,
                           "spec":"examples/gepa_trace_annotate.json","timeout_seconds":600})"));

  // The run id is part of the JSON, so the configuration read back must match without any
  // blanking.
  auto back = TavroOptimizerConfig::deserialize(write_canonical(*json));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, config);
}

// Sets non-default values widely and includes edge cases that a round trip could lose: the largest
// signed 64-bit seed, the largest 32-bit replicate, zeros, empty and blank strings, and header
// names differing only in case. The policy's api_key_env is left out because it is not written to
// JSON. Since the C++ literal is raw, the newline escape in the stop list is interpreted by the
// TOML reader.
constexpr std::string_view kFullConfig = R"(
seed_candidate = { instructions = "Be brief.", examples = "" }

[run]
run_id = "run-1"
output_dir = "/data/runs"
seed = 9223372036854775807

[run.correlation]
experiment_id = "exp"
arm_id = "arm"
block_id = "block"
replicate = 4294967295
trial_id = "trial"
plan_digest = "sha256:00"
candidate_id = ""

[run.correlation.subject]
subject_kind = "prompt"
subject_id = "s"
subject_content_digest = "sha256:11"
parent_subject_id = "p"

[container]
url = " http://127.0.0.1:9000 "
headers = { "X-Trace" = "1", "x-trace" = "2" }
auth_bearer_env = "CONTAINER_TOKEN"
command = ["python3", "serve.py", "--port", "9000"]
cwd = "/srv/container"
startup_timeout_seconds = 45

[container.pool]
pool_id = "pool"
task_id = "task"
backend_base_url = "https://pools.example"
api_key_env = "POOL_KEY"

[container.auth_refresh]
provider = "vault"
lease_id = "lease"
refresh_interval_seconds = 0

[taskset]
train_split = "train"
heldout_split = "dev"
train_ids = ["a", "b", "a"]
heldout_ids = ["c"]

[taskset.filters]
difficulty = ["easy", "hard"]
limits = { max = 5, ratio = 0.25 }

[candidate]
target_modules = ["instructions"]
candidate_id_prefix = "cand"

[policy]
enabled = false
provider = "openrouter"
model = "m"
policy_type = "single_turn"
api_family = "responses"
base_url = "https://models.example"
inference_url = "https://proxy.example"
max_tokens = 0
disable_reasoning = "true"
tool_call_style = "json"
proxy_mode = "direct"
credential_mode = "proxy"

[policy.config]
temperature = 0.5
stop = ["\n"]

[vorlanix_workflow]
enabled = true
spec = "/specs/a.json"
command = "vt"
actor = "fake"
model = " "
concurrency = 0
timeout_seconds = 1
fail_closed = false

[cache]
mode = "readonly"
path = "/cache/c.sqlite"
namespace = ""

[disk_budget]
enabled = false
soft_limit_gb = 1
hard_limit_gb = 2.5
path = "relative/dir"
)";

TEST(ConfigJson, FullConfigurationRoundTrips) {
  TavroOptimizerConfig config = decode(kFullConfig);
  ASSERT_TRUE(config.run.correlation);
  // "X-Trace" and "x-trace" remain two entries, so header names are stored with their case
  // significant.
  EXPECT_EQ(config.container.headers.size(), 2u);
  EXPECT_EQ(config.seed_candidate.at("instructions"), "Be brief.");
  auto json = config.serialize();
  ASSERT_TRUE(json);
  // A candidate id that is present but empty is written as an empty string, which keeps it
  // distinct from an absent one.
  EXPECT_EQ((*json)["run"]["correlation"]["candidate_id"], "");
  EXPECT_FALSE((*json)["run"]["correlation"]["subject"].contains("missing"));
  EXPECT_EQ((*json)["policy"]["config"], Json::parse(R"({"stop":["\n"],"temperature":0.5})"));
  EXPECT_EQ((*json)["vorlanix_workflow"]["model"], " ");

  auto back = TavroOptimizerConfig::deserialize(write_canonical(*json));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, config);
  // The canonical and the indented writer produce different text, and both must read back to the
  // same configuration.
  auto pretty = TavroOptimizerConfig::deserialize(write_pretty(*json));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, config);
}

TEST(ConfigJson, AbsentOptionalsAndPolicyCredentialsAreLeftOut) {
  // The subject is given positionally with three values. The fourth, parent_subject_id, is
  // optional and therefore stays unset.
  auto config = decode("[policy]\napi_key_env = \"POLICY_KEY\"\n[run.correlation]\n"
                       "experiment_id = \"e\"\narm_id = \"a\"\nblock_id = \"b\"\nreplicate = 0\n"
                       "trial_id = \"t\"\nplan_digest = \"d\"\nsubject = [\"k\", \"i\", \"c\"]\n");
  // Confirms that the key was read, so its absence from the JSON below is due to writing and not
  // to decoding.
  EXPECT_EQ(config.policy.api_key_env, "POLICY_KEY");
  auto json = config.serialize();
  ASSERT_TRUE(json);
  EXPECT_FALSE((*json)["policy"].contains("api_key_env"));
  EXPECT_FALSE((*json)["policy"].contains("config"));
  EXPECT_FALSE((*json)["run"]["correlation"].contains("candidate_id"));
  EXPECT_FALSE((*json)["run"]["correlation"]["subject"].contains("parent_subject_id"));
  // This goes through the parsed value directly, without producing and reading text in between.
  auto back = TavroOptimizerConfig::from_json(*json);
  ASSERT_TRUE(back);
  // The credential variable's name is not written, so it cannot come back; clearing it on the
  // original makes the rest comparable.
  config.policy.api_key_env.reset();
  EXPECT_EQ(*back, config);
}

TEST(ConfigJson, PathThatIsNotUtf8CannotBeWritten) {
  auto config = TavroOptimizerConfig::defaults();
  // The byte FF does not occur in valid UTF-8. A POSIX path may contain it, but a JSON string
  // cannot represent it.
  config.container.cwd = std::filesystem::path("/srv/\xff");
  auto json = config.serialize();
  ASSERT_FALSE(json);
  ASSERT_TRUE(json.error().is<OptimizerError::Json>());
  // The error has to name the offending field, since a configuration holds several paths.
  EXPECT_NE(json.error().to_string().find("container.cwd"), std::string::npos);
}

TEST(ConfigJson, ReaderCases) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: reads
  };
  // Null is accepted for optional values but refused for sections, lists, maps and plain scalars,
  // even those that have defaults. The accepted seed is the largest unsigned 64-bit number, which
  // lies above the signed range of TOML integers. The positional text gives eight of the eleven
  // sections and leaves the rest to their defaults. Repeated keys and surplus array elements are
  // errors.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"container": {"pool": null, "url": null}})", ""},
      {R"({"run": {"seed": 18446744073709551615, "correlation": null}})", ""},
      {R"({"policy": {"max_tokens": null}, "vorlanix_workflow": {"model": null}})", ""},
      {R"([{"run_id": "r"}, {}, {}, {}, {}, {}, {}, {}])", ""},
      {"{} \n ", ""},
      {R"({"proposer": null})", "invalid type: null, expected struct ProposerConfig"},
      {R"({"container": null})", "invalid type: null, expected struct ContainerConfig"},
      {R"({"container": {"pool": 5}})", "invalid type: integer `5`, expected "
                                         "struct ContainerPoolTargetConfig"},
      {R"({"container": {"headers": null}})", "invalid type: null, expected a map"},
      {R"({"container": {"command": null}})", "invalid type: null, expected a sequence"},
      {R"({"run": {"run_id": null}})", "invalid type: null, expected a string"},
      {R"({"policy": {"model": null}})", "invalid type: null, expected a string"},
      {R"({"candidate": {"target_modules": null}})", "invalid type: null, expected a sequence"},
      {R"({"vorlanix_workflow": {"enabled": null}})", "invalid type: null, expected a boolean"},
      {R"({"vorlanix_workflow": {"spec": "a", "spec": "b"}})", "duplicate field `spec`"},
      {R"({"run": {}, "run": {}})", "duplicate field `run`"},
      {R"({"candidate": [[], null, 1]})", "trailing characters"},
      {R"({"run": {"seed": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"workflow": {}})", "unknown field `workflow`"},
      {"{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string failure = json_failure(c.text);
    if (c.message.empty()) {
      EXPECT_EQ(failure, "decoded without error") << c.text;
    } else {
      // Only the beginning is compared because the message ends with a column that depends on the
      // text; the next check makes sure that this position is there.
      EXPECT_TRUE(failure.starts_with(c.message)) << c.text << "\n" << failure;
      EXPECT_NE(failure.find(" at line 1 column "), std::string::npos) << failure;
    }
  }
  // The table above shows only that a positional document reads, so this checks that its first
  // element really reaches the run section.
  auto positional = TavroOptimizerConfig::deserialize(R"([{"run_id": "r"}])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->run.run_id, "r");
}

// ---------------------------------------------------------------------------------------------
// TOML reading messages

TEST(ConfigToml, MessagesNameTheKeyAndTheAcceptedKeys) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Keys are case-sensitive and are listed in declaration order, with "or" instead of "one of"
  // when there are two. A value of the wrong kind is an invalid type, while an integer outside the
  // range is an invalid value: 4294967296 is one more than a u32 can hold. Dates and times reach
  // the reader as a table with a single private key, so they fail as an unknown field. Missing
  // fields are reported in order, hence arm_id once experiment_id is given.
  const Case cases[] = {
      {"[workflow]\n",
       "unknown field `workflow`, expected one of `run`, `container`, `taskset`, `candidate`, "
       "`seed_candidate`, `policy`, `proposer`, `gepa`, `vorlanix_workflow`, `cache`, "
       "`disk_budget`"},
      {"[run]\nRun_id = \"x\"\n",
       "unknown field `Run_id`, expected one of `run_id`, `output_dir`, `seed`, `correlation`"},
      {"[run]\nrunid = \"x\"\n",
       "unknown field `runid`, expected one of `run_id`, `output_dir`, `seed`, `correlation`"},
      {"[taskset]\nfilter = {}\n",
       "unknown field `filter`, expected one of `train_split`, `heldout_split`, `train_ids`, "
       "`heldout_ids`, `filters`"},
      {"[container]\ntimeout = 1\n",
       "unknown field `timeout`, expected one of `url`, `pool`, `headers`, `auth_bearer_env`, "
       "`auth_refresh`, `command`, `cwd`, `startup_timeout_seconds`"},
      {"[container.pool]\npool_id = \"p\"\nbase_url = \"x\"\n",
       "unknown field `base_url`, expected one of `pool_id`, `task_id`, `backend_base_url`, "
       "`api_key_env`"},
      {"[container.auth_refresh]\ninterval = 1\n",
       "unknown field `interval`, expected one of `provider`, `lease_id`, "
       "`refresh_interval_seconds`"},
      {"[candidate]\nprefix = \"p\"\n",
       "unknown field `prefix`, expected `target_modules` or `candidate_id_prefix`"},
      {"[policy]\nkey = 1\n",
       "unknown field `key`, expected one of `enabled`, `provider`, `model`, `policy_type`, "
       "`api_family`, `base_url`, `inference_url`, `max_tokens`, `disable_reasoning`, "
       "`tool_call_style`, `proxy_mode`, `credential_mode`, `api_key_env`, `config`"},
      {"[vorlanix_workflow]\nenabeld = true\n",
       "unknown field `enabeld`, expected one of `enabled`, `spec`, `command`, `actor`, `model`, "
       "`concurrency`, `timeout_seconds`, `fail_closed`"},
      {"[run.correlation.subject]\nkind = \"k\"\n",
       "unknown field `kind`, expected one of `subject_kind`, `subject_id`, "
       "`subject_content_digest`, `parent_subject_id`"},
      {"run = \"x\"\n", "invalid type: string \"x\", expected struct RunConfig"},
      {"taskset = 1\n", "invalid type: integer `1`, expected struct TasksetConfig"},
      {"container = 1.5\n", "invalid type: floating point `1.5`, expected struct ContainerConfig"},
      {"candidate = true\n", "invalid type: boolean `true`, expected struct CandidateConfig"},
      {"policy = \"p\"\n", "invalid type: string \"p\", expected struct PolicyConfig"},
      {"vorlanix_workflow = 0\n",
       "invalid type: integer `0`, expected struct VorlanixWorkflowConfig"},
      {"[container]\npool = \"p\"\n",
       "invalid type: string \"p\", expected struct ContainerPoolTargetConfig"},
      {"[container]\nauth_refresh = 1\n",
       "invalid type: integer `1`, expected struct ContainerAuthRefreshConfig"},
      {"run = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected one of `run_id`, `output_dir`, `seed`, "
       "`correlation`"},
      {"policy = 07:32:00\n", "unknown field `$__toml_private_datetime`, expected one of "
                              "`enabled`, `provider`, `model`, `policy_type`, `api_family`, "
                              "`base_url`, `inference_url`, `max_tokens`, `disable_reasoning`, "
                              "`tool_call_style`, `proxy_mode`, `credential_mode`, "
                              "`api_key_env`, `config`"},
      {"[seed_candidate]\nprompt = 5\n", "invalid type: integer `5`, expected a string"},
      {"seed_candidate = [\"a\"]\n", "invalid type: sequence, expected a map"},
      {"[candidate]\ntarget_modules = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {"[taskset]\ntrain_ids = [\"a\", 2]\n", "invalid type: integer `2`, expected a string"},
      {"[taskset]\nfilters = [1]\n", "invalid type: sequence, expected a map"},
      {"[run]\nseed = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"[run]\nseed = \"1\"\n", "invalid type: string \"1\", expected u64"},
      {"[run]\noutput_dir = 1\n", "invalid type: integer `1`, expected path string"},
      {"[container]\nstartup_timeout_seconds = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"[container.auth_refresh]\nprovider = \"v\"\nlease_id = \"l\"\n"
       "refresh_interval_seconds = -5\n",
       "invalid value: integer `-5`, expected u64"},
      {"[container]\nheaders = { A = 1 }\n", "invalid type: integer `1`, expected a string"},
      {"[container]\nurl = { a = 1 }\n", "invalid type: map, expected a string"},
      {"[policy]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[policy]\nmax_tokens = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"[policy]\nconfig = [1]\n", "invalid type: sequence, expected a map"},
      {"[vorlanix_workflow]\ntimeout_seconds = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[run.correlation]\nexperiment_id = \"e\"\nreplicate = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"[container.pool]\ntask_id = \"t\"\n", "missing field `pool_id`"},
      {"[container.auth_refresh]\nprovider = \"v\"\n", "missing field `lease_id`"},
      {"[run.correlation]\nexperiment_id = \"e\"\n", "missing field `arm_id`"},
      {"[run]\ncorrelation = [\"v\", \"e\"]\n",
       "invalid length 2, expected struct CorrelationEnvelope with 9 elements"},
      {"[taskset.filters]\nx = inf\n",
       "invalid value: a number that is not finite, expected a finite number"},
  };
  // The comparison is for equality, not for a prefix, because toml_failure has already removed the
  // lines that show the position.
  for (const auto& c : cases) EXPECT_EQ(toml_failure(c.text), c.message) << c.text;
}

TEST(ConfigToml, SurplusPositionalValuesAreIgnored) {
  // The section has two fields, so 1 and 2 are surplus and dropped. The JSON reader refuses the
  // same shape with "trailing characters".
  auto config = decode("candidate = [[\"a\"], \"p\", 1, 2]\n");
  EXPECT_EQ(config.candidate.target_modules, std::vector<std::string>{"a"});
  EXPECT_EQ(config.candidate.candidate_id_prefix, "p");
}

TEST(ConfigToml, ValuesAreKeptAsWritten) {
  auto config = decode(
      "[container]\nurl = \" http://x \"\n"
      "headers = { Authorization = \"a\", authorization = \"b\" }\n[run]\noutput_dir = \"\"\n");
  EXPECT_EQ(config.container.url, " http://x ");
  // Names that differ only in case are both kept at this stage. Ignoring case matters later, when
  // pool resolution looks for an authorization header.
  EXPECT_EQ(config.container.headers.size(), 2u);
  // An empty path counts as given and is not replaced by the default "runs".
  EXPECT_EQ(config.run.output_dir, "");
}

// ---------------------------------------------------------------------------------------------
// Pool-hosted container targets

struct PoolCase {
  // The table below fills these members by position, so their order matters. Empty braces leave an
  // optional unset, whereas an empty string sets it, and for backend_base_url the two lead to
  // different results.
  std::string pool_id = "p";
  std::optional<std::string> task_id;
  std::optional<std::string> backend_base_url;
  // Value for TAVRO_BACKEND_URL; when unset, the variable is not defined in the fake environment
  // at all.
  std::optional<std::string> env_url;
  std::string expected;  // the URL, or the configuration error's text
};

// Resolves a container that has nothing but a pool, so the resulting URL can come only from the
// pool's fields, the environment and the built-in default.
Result<ContainerConfig> resolve(const PoolCase& c) {
  ContainerConfig container;
  // Three of the four members are given; api_key_env keeps its default and has no influence on the
  // URL.
  container.pool = ContainerPoolTargetConfig{c.pool_id, c.task_id, c.backend_base_url};
  FakeEnv env;
  if (c.env_url) env.set_env("TAVRO_BACKEND_URL", *c.env_url);
  // A failure is returned from this helper, which is how the table gets to see the error text.
  TAVRO_TRY_VOID(container.resolve_pool_target(env));
  return container;
}

TEST(PoolTargets, UrlTable) {
  // The expected URLs append "/v1/pools/..." to this constant, so they hold only while it has no
  // trailing slash and no "/v1" ending of its own.
  const std::string kDefault = std::string(kDefaultPoolBackendBaseUrl);
  const std::string kSegment = "configuration error: container.pool.pool_id must be a single "
                               "URL path segment";
  const std::string kTaskSegment = "configuration error: container.pool.task_id must be a "
                                   "single URL path segment";
  const std::string kRequired =
      "configuration error: container.pool.pool_id is required when container.pool is set";
  const std::string kBadBase = "configuration error: container.pool.backend_base_url must be "
                               "an absolute http or https URL";
  // A bad address is reported under the name of its source, so one taken from the environment
  // names the variable and not the configuration key.
  const std::string kBadEnvBase =
      "configuration error: TAVRO_BACKEND_URL must be an absolute http or https URL";
  const PoolCase cases[] = {
      {"p", {}, {}, {}, kDefault + "/v1/pools/p/container"},
      {"  p\t", {}, {}, {}, kDefault + "/v1/pools/p/container"},
      {"p", " t ", {}, {}, kDefault + "/v1/pools/p/tasks/t/container"},
      {"p", "  ", {}, {}, kDefault + "/v1/pools/p/container"},
      {"p", "", {}, {}, kDefault + "/v1/pools/p/container"},
      {"a b%..", {}, {}, {}, kDefault + "/v1/pools/a%20b%25../container"},
      {"é", {}, {}, {}, kDefault + "/v1/pools/%C3%A9/container"},
      {" ", {}, {}, {}, kRequired},
      {"a/b", {}, {}, {}, kSegment},
      {"a?b", {}, {}, {}, kSegment},
      {"a#b", {}, {}, {}, kSegment},
      {".", {}, {}, {}, kSegment},
      {" .. ", {}, {}, {}, kSegment},
      {"a/b", "c/d", {}, {}, kSegment},
      {"p", "c#d", {}, {}, kTaskSegment},
      {"p", "..", {}, {}, kTaskSegment},
      {"p", {}, "http://h/", {}, "http://h/v1/pools/p/container"},
      {"p", {}, " http://h// ", {}, "http://h/v1/pools/p/container"},
      {"p", {}, "http://h/v1/", {}, "http://h/v1/pools/p/container"},
      {"p", {}, "HTTPS://h/api", {}, "HTTPS://h/v1/pools/p/container"},
      {"p", {}, "http://h/api/v1", {}, "http://h/api/v1/pools/p/container"},
      {"p", {}, "http://h/v1/api", {}, "http://h/v1/v1/pools/p/container"},
      {"p", {}, "http://h:8080/base", {}, "http://h:8080/base/v1/pools/p/container"},
      {"p", {}, "http://h", "http://env", "http://h/v1/pools/p/container"},
      {"p", {}, {}, "  http://env/  ", "http://env/v1/pools/p/container"},
      {"p", {}, {}, " \t", kDefault + "/v1/pools/p/container"},
      {"p", {}, "", "http://env", kBadBase},
      {"p", {}, "pools.example/v1", {}, kBadBase},
      {"p", {}, "ftp://h", {}, kBadBase},
      {"p", {}, "https:///v1", {}, kBadBase},
      {"p", {}, "https://h?x=1", {}, kBadBase},
      {"p", {}, {}, "/relative", kBadEnvBase},
  };
  for (const auto& c : cases) {
    auto result = resolve(c);
    // The placeholder makes a resolution that succeeds without setting a URL show up as a
    // mismatch.
    std::string got = result ? result->url.value_or("<no url>") : result.error().to_string();
    EXPECT_EQ(got, c.expected) << "pool_id=" << c.pool_id << " task_id="
                               << c.task_id.value_or("<none>")
                               << " base=" << c.backend_base_url.value_or("<none>")
                               << " env=" << c.env_url.value_or("<none>");
  }
}

TEST(PoolTargets, WithoutPoolNothingChanges) {
  ContainerConfig container;
  container.headers["a"] = "b";
  ContainerConfig before = container;
  ASSERT_TRUE(container.resolve_pool_target(FakeEnv{}));
  // Comparing the whole section also shows that no bearer variable is filled in when there is no
  // pool.
  EXPECT_EQ(container, before);
  EXPECT_FALSE(container.url);
}

TEST(PoolTargets, BearerVariableIsFilledOnlyWithoutOtherCredentials) {
  struct Case {
    std::optional<std::string> bearer;
    std::map<std::string, std::string> headers;
    std::string api_key_env;
    std::optional<std::string> expected;
  };
  // A blank bearer name counts as missing and is replaced. An authorization header suppresses the
  // filling, and its name is matched after trimming and without regard to case; "X-Authorization"
  // is a different name and does not count. An empty api_key_env is still copied, which leaves the
  // bearer set to an empty string instead of unset.
  const Case cases[] = {
      {std::nullopt, {}, "TAVRO_API_KEY", "TAVRO_API_KEY"},
      {std::nullopt, {}, "POOL_KEY", "POOL_KEY"},
      {std::nullopt, {}, "", ""},
      {"  ", {}, "POOL_KEY", "POOL_KEY"},
      {"MINE", {}, "POOL_KEY", "MINE"},
      {std::nullopt, {{" AuthoriZation\t", "x"}}, "POOL_KEY", std::nullopt},
      {std::nullopt, {{"X-Authorization", "x"}}, "POOL_KEY", "POOL_KEY"},
  };
  for (const auto& c : cases) {
    ContainerConfig container;
    container.auth_bearer_env = c.bearer;
    container.headers = c.headers;
    container.pool = ContainerPoolTargetConfig{"p", std::nullopt, std::nullopt, c.api_key_env};
    ASSERT_TRUE(container.resolve_pool_target(FakeEnv{}));
    EXPECT_EQ(container.auth_bearer_env, c.expected) << c.bearer.value_or("<none>");
    // The name is copied to the container, not moved, so a later resolution finds the pool
    // unchanged.
    EXPECT_EQ(container.pool->api_key_env, c.api_key_env);
  }
}

TEST(PoolTargets, ResolvingTwiceEqualsResolvingOnceAndFailureChangesNothing) {
  // The pool takes precedence over an explicit URL, so the old address must be gone after
  // resolving.
  auto config = decode("[container]\nurl = \"http://old\"\n[container.pool]\npool_id = \" p \"\n"
                       "task_id = \"t\"\n");
  FakeEnv env;
  env.set_env("TAVRO_BACKEND_URL", "http://env/v1");
  ASSERT_TRUE(config.resolve_runtime_targets(env));
  EXPECT_EQ(config.container.url, "http://env/v1/pools/p/tasks/t/container");
  // Trimming applies to the URL being built, not to the stored id, so the second resolution starts
  // from the same input as the first.
  EXPECT_EQ(config.container.pool->pool_id, " p ");
  // This snapshot serves twice: as the expected result of resolving again, and as the state that
  // must survive the failed attempt.
  auto once = config;
  ASSERT_TRUE(config.resolve_runtime_targets(env));
  EXPECT_EQ(config, once);

  // The environment is read at every resolution.
  env.set_env("TAVRO_BACKEND_URL", "not a url");
  auto failed = config.resolve_runtime_targets(env);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<OptimizerError::Config>());
  // The previous URL is still in place, so an error must be detected before the container is
  // modified.
  EXPECT_EQ(config, once);
}

}  // namespace
}  // namespace tavro_optimizer_platform
