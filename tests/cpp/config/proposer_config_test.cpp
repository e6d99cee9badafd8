/*
 * Checks how the proposer section is read from TOML and JSON, its defaults, its canonical JSON
 * form and the small helpers that interpret its backend and transport names. Two fixtures carry
 * most of the weight: `kDefaultJson` pins the default of each key, and `every_value_set` moves
 * each field away from its default so that a field lost in reading or writing shows up as a
 * difference. The error tables turn failures into text through `toml_error` and `json_error`,
 * which report places differently: TOML by key path, JSON by line and column.
 */
#include "tavro_optimizer_platform/config/proposer_config.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/codec/record_toml.hpp"

namespace tavro_optimizer_platform {
namespace {

// Reads the `proposer` value of a TOML document; "ok" or the message and the key path.
record::Decoded<ProposerConfig> read_toml(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(record::DecodeError(std::string(doc.error().description())));
  const toml::node* node = doc.table().get("proposer");
  // A missing key is an error here rather than a default, so a test document with a misspelled
  // section name cannot pass by accident.
  if (!node) return std::unexpected(record::DecodeError("no proposer key"));
  // Decoding starts below `proposer`, so key paths in errors do not begin with that word.
  return record::decode_toml<ProposerConfig>(*node);
}

// Joins message and key path with " @ ". An error on the section itself has no path, which is why
// some expected texts end right after that separator.
std::string toml_error(std::string_view text) {
  auto r = read_toml(text);
  if (r) return "ok";
  return r.error().message + " @ " + r.error().dotted_path();
}

// Uses the error's full text, which includes the "json error: " prefix and the position.
std::string json_error(std::string_view text) {
  auto r = proposer_config_from_json_text(text);
  if (r) return "ok";
  return r.error().to_string();
}

// Each of the 23 fields, and each field of the nested sections, differs from its default. Keep
// that up when adding a field: one left at its default would survive a round trip even if the
// writer or reader skipped it.
ProposerConfig every_value_set() {
  ProposerConfig p;
  p.backend = "chat_completions";
  p.runtime_substrate = ExecutionSubstrate::Daytona;
  p.execution_mode = "WS";
  p.provider = "openrouter";
  p.api_family = "responses";
  p.base_url = "";
  p.command = {"bin/codex", "app-server", "--flag"};
  p.sandbox_mode = "workspace-write";
  p.approval_policy = "never";
  p.reasoning_effort = "high";
  p.service_tier = "fast";
  p.auth_mode = "api_key";
  p.copy_host_auth = true;
  p.codex_home = "/home/u/.codex";
  p.api_key_env = "OPENROUTER_API_KEY";
  p.timeout_seconds = 0;
  // The largest 64-bit unsigned value, 2^64 - 1. It catches a JSON path that goes through a signed
  // integer or a double.
  p.message_stall_timeout_seconds = 18446744073709551615ull;
  p.model = "x-ai/grok-4.3";
  p.allow_unverified_model = true;
  p.prompt = {"be \"brief\"\n", "/etc/practices.md"};
  p.docker = ProposerDockerConfig{"repo:1.2", "/w", "none", {{"B", "HOST_B"}, {"A", "HOST_A"}}};
  ProposerDaytonaConfig d;
  d.api_url = "http://127.0.0.1:3000/api";
  d.api_key_env = "DT_KEY";
  d.target = "eu";
  d.image = "python:3.12";
  d.snapshot = "snap";
  d.dockerfile_content = "FROM x\n";
  d.language = "typescript";
  d.sandbox_name_prefix = "p";
  d.remote_workspace_dir = "/r";
  d.auto_stop_interval_minutes = 0;
  d.startup_timeout_seconds = 1;
  d.poll_interval_ms = 2;
  // The trailing underscore is there because `public` is a C++ keyword. The key in files is plain
  // `public`.
  d.public_ = true;
  d.keep_sandbox = true;
  d.sync_workspace_back = true;
  d.env = {{"K", "v"}};
  d.extra_env = {{"S", "H"}};
  p.daytona = d;
  // The repeated `exec` must survive, as the tool list is kept in order and without removing
  // duplicates. The capital in "Replay" shows that the mode is stored as given and not checked
  // against known names while reading.
  p.nano_codex = {true, "Replay", 3, "rec", "/rep", {"exec", "exec", ""}};
  return p;
}

// Keys are sorted by name and unset optional values appear as null instead of being left out, so
// the text lists the complete set of keys.
constexpr std::string_view kDefaultJson =
    R"({"allow_unverified_model":false,"api_family":"chat_completions","api_key_env":null,)"
    R"("approval_policy":null,"auth_mode":"auto","backend":"codex_app_server","base_url":null,)"
    R"("codex_home":null,"command":[],"copy_host_auth":false,"daytona":null,"docker":null,)"
    R"("execution_mode":"local_process","message_stall_timeout_seconds":120,"model":null,)"
    R"("nano_codex":{"allowed_tools":["search","read","apply_patch","exec"],"enabled":false,)"
    R"("max_turns_per_session":16,"mode":"live","record_dir":null,"replay_dir":null},)"
    R"("prompt":{"best_practices":null,"best_practices_path":null},"provider":"openai",)"
    R"("reasoning_effort":null,"runtime_substrate":"local","sandbox_mode":null,)"
    R"("service_tier":null,"timeout_seconds":300})";

TEST(ProposerConfig, DefaultJsonForm) {
  // Writing returns a result that can fail, because a path may hold bytes that JSON text cannot
  // carry; a later test covers that case.
  auto json = proposer_config_to_json(ProposerConfig{});
  ASSERT_TRUE(json);
  EXPECT_EQ(write_canonical(*json), kDefaultJson);
  // Counts the top-level keys. The positional test relies on the same number, so a new field means
  // changing both.
  EXPECT_EQ(json->size(), 23u);
}

TEST(ProposerConfig, SubSectionJsonForms) {
  // `docker` and `daytona` are null in the default config, so their own defaults do not show in
  // the text above and are pinned here.
  EXPECT_EQ(write_canonical(record::to_json(ProposerDockerConfig{})),
            R"({"extra_env":{},"image":null,"network":"bridge",)"
            R"("workspace_mount_path":"/workspace"})");
  // A sandbox holding the proposer's credentials is private unless the file asks otherwise.
  EXPECT_EQ(write_canonical(record::to_json(ProposerDaytonaConfig{})),
            R"({"api_key_env":"DAYTONA_API_KEY","api_url":"https://app.daytona.io/api",)"
            R"("auto_stop_interval_minutes":30,"dockerfile_content":null,"env":{},"extra_env":{},)"
            R"("image":null,"keep_sandbox":false,"language":"python","poll_interval_ms":250,)"
            R"("public":false,"remote_workspace_dir":"/workspace",)"
            R"("sandbox_name_prefix":"tavro-optimizer-proposer","snapshot":null,)"
            R"("startup_timeout_seconds":120,"sync_workspace_back":false,"target":null})");
}

TEST(ProposerConfig, EveryEmptyFormGivesTheDefault) {
  // Covers an empty section as a header, an inline table and an array, and then empty nested
  // sections in the same forms. None of them may differ from a config built in code.
  for (std::string_view text :
       {"[proposer]", "proposer = {}", "proposer = []", "[proposer.prompt]\n[proposer.nano_codex]",
        "proposer = {command = [], nano_codex = [], prompt = {}}"}) {
    auto r = read_toml(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(*r, ProposerConfig{}) << text;
  }
  // Null is fine for `docker` and `model` because they are optional, and it leaves them unset.
  for (std::string_view text : {"{}", "[]", R"({"docker":null,"model":null,"prompt":[]})"}) {
    auto r = proposer_config_from_json_text(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, ProposerConfig{}) << text;
  }
  // Reading through the root configuration must give the same proposer defaults as reading the
  // section alone.
  auto root = TavroOptimizerConfig::from_toml_text("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->proposer, ProposerConfig{});
}

TEST(ProposerConfig, JsonRoundTrip) {
  // Goes from record to JSON to text and back to a record. The default covers unset optionals
  // written as null, and the full value covers the fields when set.
  for (const ProposerConfig& p : {ProposerConfig{}, every_value_set()}) {
    auto json = proposer_config_to_json(p);
    ASSERT_TRUE(json);
    auto back = proposer_config_from_json_text(write_canonical(*json));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, p);
  }
}

TEST(ProposerConfig, TomlGivesTheSameRecordAsJson) {
  // Spells the same record in TOML while mixing the accepted notations: a one-key table for the
  // substrate, a positional array for the prompt, an inline table, a dotted key and sub-table
  // headers. The plain keys have to stay above the first sub-table header, since in TOML a key
  // belongs to the header before it.
  auto r = read_toml(R"(
[proposer]
backend = "chat_completions"
runtime_substrate = { daytona = {} }
execution_mode = "WS"
provider = "openrouter"
api_family = "responses"
base_url = ""
command = ["bin/codex", "app-server", "--flag"]
sandbox_mode = "workspace-write"
approval_policy = "never"
reasoning_effort = "high"
service_tier = "fast"
auth_mode = "api_key"
copy_host_auth = true
codex_home = "/home/u/.codex"
api_key_env = "OPENROUTER_API_KEY"
timeout_seconds = 0
message_stall_timeout_seconds = 9223372036854775807
model = "x-ai/grok-4.3"
allow_unverified_model = true
prompt = ["be \"brief\"\n", "/etc/practices.md"]

[proposer.docker]
image = "repo:1.2"
workspace_mount_path = "/w"
network = "none"
extra_env = { B = "HOST_B", A = "HOST_A" }

[proposer.daytona]
api_url = "http://127.0.0.1:3000/api"
api_key_env = "DT_KEY"
target = "eu"
image = "python:3.12"
snapshot = "snap"
dockerfile_content = "FROM x\n"
language = "typescript"
sandbox_name_prefix = "p"
remote_workspace_dir = "/r"
auto_stop_interval_minutes = 0
startup_timeout_seconds = 1
poll_interval_ms = 2
public = true
keep_sandbox = true
sync_workspace_back = true
env.K = "v"

[proposer.daytona.extra_env]
S = "H"

[proposer.nano_codex]
enabled = true
mode = "Replay"
max_turns_per_session = 3
record_dir = "rec"
replay_dir = "/rep"
allowed_tools = ["exec", "exec", ""]
)");
  ASSERT_TRUE(r) << r.error().message << " @ " << r.error().dotted_path();
  ProposerConfig all = every_value_set();
  // The fixture's 2^64 - 1 cannot be written in TOML, so both sides use 2^63 - 1, the largest
  // signed value.
  all.message_stall_timeout_seconds = 9223372036854775807ull;  // TOML integers are signed
  EXPECT_EQ(*r, all);

  // Uses dotted keys with no section header. The `docker` array has four fields and a fifth
  // element that is dropped, and `nano_codex = [true]` sets `enabled` and leaves the rest at their
  // defaults.
  auto fixed = read_toml(R"(
proposer.message_stall_timeout_seconds = 9223372036854775807
proposer.runtime_substrate = "docker"
proposer.docker = ["repo:1.2", "/w", "none", { B = "HOST_B" }, "surplus ignored"]
proposer.nano_codex = [true]
)");
  ASSERT_TRUE(fixed) << fixed.error().message;
  ProposerConfig expected;
  expected.message_stall_timeout_seconds = 9223372036854775807ull;
  expected.runtime_substrate = ExecutionSubstrate::Docker;
  expected.docker = ProposerDockerConfig{"repo:1.2", "/w", "none", {{"B", "HOST_B"}}};
  expected.nano_codex.enabled = true;
  EXPECT_EQ(*fixed, expected);
}

TEST(ProposerConfig, PositionalForms) {
  // Two elements fill the first two fields, backend and runtime_substrate, and the other 21 keep
  // their defaults.
  auto two = read_toml(R"(proposer = ["chat_completions", "docker"])");
  ASSERT_TRUE(two);
  ProposerConfig expected;
  expected.backend = "chat_completions";
  expected.runtime_substrate = ExecutionSubstrate::Docker;
  EXPECT_EQ(*two, expected);

  // 23 keys and one surplus element: ignored in TOML, refused in JSON.
  const std::string elements =
      R"("b", "local", "m", "p", "f", "u", [], "s", "a", "r", "t", "auto", false, "/h", "K", 1, )"
      R"(2, "mo", false, [], [], [], [true], "surplus")";
  auto full = read_toml("proposer = [" + elements + "]");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->codex_home, std::filesystem::path("/h"));
  // An empty array for `docker` makes a section that is present with default values, unlike a
  // left-out key, which leaves the optional unset. The same goes for `daytona` on the next line.
  EXPECT_EQ(full->docker, ProposerDockerConfig{});
  EXPECT_TRUE(full->daytona && full->daytona->api_url == "https://app.daytona.io/api");
  EXPECT_FALSE(full->daytona->public_);
  EXPECT_TRUE(full->nano_codex.enabled);
  EXPECT_EQ(full->timeout_seconds, 1u);
  // Counting the opening bracket as column 1, the comma after `[true]` is column 123 and the space
  // after it is column 124, just before the surplus string.
  EXPECT_EQ(json_error("[" + elements + "]"),
            "json error: trailing characters at line 1 column 124");

  // One element sets `api_url`, the first field, and brings the section into being with defaults
  // for the rest.
  auto daytona = read_toml(R"(proposer.daytona = ["http://127.0.0.1:1/api"])");
  ASSERT_TRUE(daytona);
  ProposerDaytonaConfig d;
  d.api_url = "http://127.0.0.1:1/api";
  EXPECT_EQ(daytona->daytona, d);
}

TEST(ProposerConfig, TomlReadingErrors) {
  // The names are in field order, the same order the positional form uses. Inserting a field in
  // the middle therefore changes these messages and shifts the meaning of existing arrays.
  const std::string kProposerKeys =
      "`backend`, `runtime_substrate`, `execution_mode`, `provider`, `api_family`, `base_url`, "
      "`command`, `sandbox_mode`, `approval_policy`, `reasoning_effort`, `service_tier`, "
      "`auth_mode`, `copy_host_auth`, `codex_home`, `api_key_env`, `timeout_seconds`, "
      "`message_stall_timeout_seconds`, `model`, `allow_unverified_model`, `prompt`, `docker`, "
      "`daytona`, `nano_codex`";
  const std::string kDaytonaKeys =
      "`api_url`, `api_key_env`, `target`, `image`, `snapshot`, `dockerfile_content`, "
      "`language`, `sandbox_name_prefix`, `remote_workspace_dir`, `auto_stop_interval_minutes`, "
      "`startup_timeout_seconds`, `poll_interval_ms`, `public`, `keep_sandbox`, "
      "`sync_workspace_back`, `env`, `extra_env`";
  // The path shows where decoding stopped. An unknown key points to its table, a bad map value
  // includes the map key, as in docker.extra_env.A, and a bad list element stops at the list, as
  // in command. `[[proposer]]` is an array of tables, so its first table is read as the first
  // field, `backend`, and fails as a map where a string belongs. Numbers are not converted: even
  // 300.0 is refused for an integer field.
  const std::pair<std::string, std::string> cases[] = {
      {"proposer.timeout = 1", "unknown field `timeout`, expected one of " + kProposerKeys + " @ "},
      {"proposer.Model = \"m\"", "unknown field `Model`, expected one of " + kProposerKeys + " @ "},
      {"proposer = 1979-05-27", "unknown field `$__toml_private_datetime`, expected one of " +
                                    kProposerKeys + " @ "},
      {"proposer = \"codex\"", "invalid type: string \"codex\", expected struct ProposerConfig @ "},
      {"[[proposer]]\nmodel = \"m\"", "invalid type: map, expected a string @ backend"},
      {"proposer.prompt.text = \"x\"",
       "unknown field `text`, expected `best_practices` or `best_practices_path` @ prompt"},
      {"proposer.prompt = \"advice\"",
       "invalid type: string \"advice\", expected struct ProposerPromptConfig @ prompt"},
      {"proposer.prompt.best_practices = 3",
       "invalid type: integer `3`, expected a string @ prompt.best_practices"},
      {"proposer.prompt.best_practices_path = true",
       "invalid type: boolean `true`, expected path string @ prompt.best_practices_path"},
      {"proposer.docker.imag = \"x\"",
       "unknown field `imag`, expected one of `image`, `workspace_mount_path`, `network`, "
       "`extra_env` @ docker"},
      {"proposer.docker = 5",
       "invalid type: integer `5`, expected struct ProposerDockerConfig @ docker"},
      {"proposer.docker.extra_env = { A = 1 }",
       "invalid type: integer `1`, expected a string @ docker.extra_env.A"},
      {"proposer.docker.extra_env = []",
       "invalid type: sequence, expected a map @ docker.extra_env"},
      {"proposer.daytona.Public = true",
       "unknown field `Public`, expected one of " + kDaytonaKeys + " @ daytona"},
      {"proposer.daytona.poll_interval_ms = -1",
       "invalid value: integer `-1`, expected u64 @ daytona.poll_interval_ms"},
      {"proposer.daytona.startup_timeout_seconds = 1.5",
       "invalid type: floating point `1.5`, expected u64 @ daytona.startup_timeout_seconds"},
      {"proposer.daytona.public = \"no\"",
       "invalid type: string \"no\", expected a boolean @ daytona.public"},
      {"proposer.nano_codex.mod = \"live\"",
       "unknown field `mod`, expected one of `enabled`, `mode`, `max_turns_per_session`, "
       "`record_dir`, `replay_dir`, `allowed_tools` @ nano_codex"},
      {"proposer.nano_codex = true",
       "invalid type: boolean `true`, expected struct NanoCodexConfig @ nano_codex"},
      {"proposer.nano_codex.max_turns_per_session = -1",
       "invalid value: integer `-1`, expected usize @ nano_codex.max_turns_per_session"},
      {"proposer.nano_codex.allowed_tools = \"read\"",
       "invalid type: string \"read\", expected a sequence @ nano_codex.allowed_tools"},
      {"proposer.nano_codex.record_dir = 1",
       "invalid type: integer `1`, expected path string @ nano_codex.record_dir"},
      {"proposer.runtime_substrate = \"Docker\"",
       "unknown variant `Docker`, expected one of `local`, `docker`, `daytona` @ "
       "runtime_substrate"},
      {"proposer.runtime_substrate = \" docker\"",
       "unknown variant ` docker`, expected one of `local`, `docker`, `daytona` @ "
       "runtime_substrate"},
      {"proposer.runtime_substrate = 5", "wanted string or table @ runtime_substrate"},
      {"proposer.runtime_substrate = {}",
       "wanted exactly 1 element, found 0 elements @ runtime_substrate"},
      {"proposer.runtime_substrate = { docker = [1] }", "expected empty array @ runtime_substrate"},
      {"proposer.timeout_seconds = -5",
       "invalid value: integer `-5`, expected u64 @ timeout_seconds"},
      {"proposer.timeout_seconds = 300.0",
       "invalid type: floating point `300.0`, expected u64 @ timeout_seconds"},
      {"proposer.timeout_seconds = \"300\"",
       "invalid type: string \"300\", expected u64 @ timeout_seconds"},
      {"proposer.command = \"codex\"",
       "invalid type: string \"codex\", expected a sequence @ command"},
      {"proposer.command = [\"codex\", 1]",
       "invalid type: integer `1`, expected a string @ command"},
      {"proposer.codex_home = 1", "invalid type: integer `1`, expected path string @ codex_home"},
      {"proposer.copy_host_auth = \"yes\"",
       "invalid type: string \"yes\", expected a boolean @ copy_host_auth"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(toml_error(text), expected) << text;
}

TEST(ProposerConfig, JsonReadingErrors) {
  // The column is that of the last character read. In {"backend":null} the null fills columns 12
  // to 15, so 15 is reported. For an unknown or repeated key it is the key's closing quote: the
  // second "model" fills columns 14 to 20, giving 20.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"backend":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
      {R"({"nano_codex":{"enabled":true,"enabled":false}})",
       "duplicate field `enabled` at line 1 column 39"},
      {R"({"timeout_seconds":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"timeout_seconds":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"runtime_substrate":"Docker"})",
       "unknown variant `Docker`, expected one of `local`, `docker`, `daytona` at line 1 "
       "column 29"},
      {R"({"daytona":{"public":null}})",
       "invalid type: null, expected a boolean at line 1 column 25"},
      {R"({"docker":"img"})",
       "invalid type: string \"img\", expected struct ProposerDockerConfig at line 1 column 15"},
      {R"({"timeout_secs":5})",
       "unknown field `timeout_secs`, expected one of `backend`, `runtime_substrate`, "
       "`execution_mode`, `provider`, `api_family`, `base_url`, `command`, `sandbox_mode`, "
       "`approval_policy`, `reasoning_effort`, `service_tier`, `auth_mode`, `copy_host_auth`, "
       "`codex_home`, `api_key_env`, `timeout_seconds`, `message_stall_timeout_seconds`, "
       "`model`, `allow_unverified_model`, `prompt`, `docker`, `daytona`, `nano_codex` at line "
       "1 column 15"},
      {R"({"prompt":{"best_practices":3}})",
       "invalid type: integer `3`, expected a string at line 1 column 29"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json_error(text), "json error: " + expected) << text;
  }
}

TEST(ProposerConfig, NonUtf8PathIsNotWritten) {
  ProposerConfig p;
  // The byte 0xff cannot occur in UTF-8, so the path has no faithful JSON form. The writer must
  // fail and name the field, not write an altered path.
  p.nano_codex.replay_dir = std::filesystem::path("rep\xff");
  auto json = proposer_config_to_json(p);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().to_string(),
            "json error: proposer.nano_codex.replay_dir path is not valid UTF-8 and cannot be "
            "written as JSON");
}

TEST(ProposerConfig, TrimmedBackendAndTransport) {
  ProposerConfig p;
  // The backend name is trimmed when it is asked for, so white space in the file does not change
  // which backend is meant.
  p.backend = " chat_completions\t";
  EXPECT_EQ(proposer_backend_name(p), "chat_completions");
  // Transport names are trimmed and matched without regard to case, and several names lead to the
  // same transport.
  EXPECT_EQ(proposer_transport(" STDIO"), ProposerTransport::Stdio);
  EXPECT_EQ(proposer_transport("Local_Process"), ProposerTransport::Stdio);
  EXPECT_EQ(proposer_transport("ws "), ProposerTransport::Websocket);
  // Hyphens are not turned into underscores here, unlike in the auth mode, so this spelling is
  // unknown. An unknown name gives an empty optional, not a default transport.
  EXPECT_EQ(proposer_transport("local-process"), std::nullopt);
}

}  // namespace
}  // namespace tavro_optimizer_platform
