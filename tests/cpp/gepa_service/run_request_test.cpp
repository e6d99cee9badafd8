/*
 * Checks the reader that turns the JSON text of a run request into a typed request or one exact
 * error message. The accepting tests start from a shared valid body and look at defaults, nulls,
 * repeated keys and the array form of a block. The refusing tests run a table of broken bodies
 * through one parameterized test. The reader judges only shape and type: values such as a chunk
 * size of 0 are accepted here and refused later, when the advanced settings are applied.
 */
#include "tavro_gepa_service/admission/run_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gepa_service/request_fixture.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

using tavro_optimizer_platform::Json;
using testing::error_text;
using testing::valid_request;

// The valid request with `member` (a dotted path of object keys) replaced by `value`, written
// compactly on one line so that columns in messages count from its start.
std::string with(const std::string& member, const Json& value) {
  Json body = valid_request();
  Json* at = &body;
  std::string rest = member;
  // Steps `at` down one object for each dot. For `policy.max_tokens` it moves to `policy` and
  // leaves `max_tokens` in `rest` for the final assignment. The body uses the part before the dot
  // before the loop header cuts it off.
  for (std::size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1))
    at = &(*at)[rest.substr(0, dot)];
  (*at)[rest] = value;
  return tavro_optimizer_platform::write_canonical(body);
}

TEST(RunRequestReader, MinimalBodyTakesEveryDefault) {
  // The added newline shows that whitespace after the body is not counted as trailing characters.
  auto read = read_run_request(tavro_optimizer_platform::write_canonical(valid_request()) + "\n");
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(read->container_url, "http://127.0.0.1:9");
  EXPECT_FALSE(read->output_dir);
  EXPECT_FALSE(read->manual_step);
  EXPECT_TRUE(read->stop_conditions.empty());
  EXPECT_EQ(read->advanced, ServiceAdvancedConfig{});
  // Joined with `||`, so a single member that is present fails the check.
  EXPECT_FALSE(read->campaign_id || read->supersedes_request_id || read->correlation);
  EXPECT_EQ(read->policy.api_family, "chat_completions");
  EXPECT_EQ(read->policy.disable_reasoning, "auto");
  EXPECT_FALSE(read->policy.inference_url || read->policy.max_tokens);
  EXPECT_EQ(read->proposer.api_family, "chat_completions");
  EXPECT_FALSE(read->proposer.auth_mode || read->proposer.copy_host_auth ||
               read->proposer.codex_home);
  EXPECT_EQ(read->taskset.train_ids,
            (std::vector<std::string>{"train-01", "train-02", "train-03"}));
}

TEST(RunRequestReader, NullReadsAsAbsentWhereAllowed) {
  Json body = valid_request();
  body["output_dir"] = nullptr;
  body["campaign_id"] = nullptr;
  body["correlation"] = nullptr;
  // Null inside the advanced block also means absent, even for `policy_io`, which otherwise takes
  // free JSON; the result equals an untouched default.
  body["advanced"] = Json{{"pipeline", nullptr}, {"policy_io", nullptr}};
  // Zero and the empty string are real values, not absence. They are kept as sent, so `api_family`
  // does not turn back into `chat_completions`.
  body["policy"]["max_tokens"] = 0;
  body["policy"]["api_family"] = "";
  auto read = read_run_request(tavro_optimizer_platform::write_canonical(body));
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_FALSE(read->output_dir || read->campaign_id || read->correlation);
  EXPECT_EQ(read->advanced, ServiceAdvancedConfig{});
  EXPECT_EQ(read->policy.max_tokens, 0u);
  EXPECT_EQ(read->policy.api_family, "");
}

TEST(RunRequestReader, AdvancedBlocksReadAsSent) {
  // A chunk size of 0, an alpha of 2 and a home with spaces around it come through unchanged,
  // since range checks and trimming belong to the mapping step. `policy_io` may have a mixed array
  // in it because its shape is not checked.
  auto read = read_run_request(with(
      "advanced",
      Json{{"pipeline",
            {{"mode", "async_pipelined"}, {"rollout_chunk_size", 0}, {"speculative_alpha", 2}}},
           {"budgets", {{"max_train_rollouts", 0}}},
           {"proposer_io", {{"codex_home", " /h "}}},
           {"policy_io", {1, "two", {{"k", true}}}},
           {"adaptive_rollout_concurrency", false}}));
  ASSERT_TRUE(read) << error_text(read);
  const ServiceAdvancedConfig& a = read->advanced;
  // Must stop the test on failure, because the next lines dereference the block.
  ASSERT_TRUE(a.pipeline);
  EXPECT_EQ(a.pipeline->mode, tavro_optimizer_platform::GepaPipelineMode::AsyncPipelined);
  EXPECT_EQ(a.pipeline->rollout_chunk_size, 0u);
  EXPECT_EQ(a.pipeline->speculative_alpha, 2.0);
  EXPECT_EQ(a.budgets->max_train_rollouts, 0u);
  EXPECT_FALSE(a.budgets->max_heldout_rollouts);
  EXPECT_EQ(a.proposer_io->codex_home, " /h ");
  EXPECT_FALSE(a.proposer_io->timeout_seconds);
  EXPECT_EQ(*a.policy_io, (Json{1, "two", {{"k", true}}}));
  EXPECT_EQ(a.adaptive_rollout_concurrency, false);
}

TEST(RunRequestReader, PolicyIoKeepsTheLastOfARepeatedKey) {
  std::string body = with("advanced", Json::object());
  // A `Json` object cannot hold the same key twice, so the repeat is spliced into the text. The 13
  // characters replaced are exactly `"advanced":{}`, which relies on the compact output of `with`.
  // In a typed block such as `timeouts` a repeated key is an error instead.
  body.replace(body.find("\"advanced\":{}"), 13,
               R"("advanced":{"policy_io":{"concurrency":1,"concurrency":8}})");
  auto read = read_run_request(body);
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(*read->advanced.policy_io, (Json{{"concurrency", 8}}));
}

TEST(RunRequestReader, PositionalFormsReadByDeclarationOrder) {
  const Json v = valid_request();
  // Elements follow the order of the names in `kTopKeys`, so the null stands for `output_dir`. The
  // last six members may be left off the end and then take their defaults, which is why this
  // equals the object form.
  Json six = Json::array(
      {v["container_url"], nullptr, v["policy"], v["proposer"], v["taskset"], v["task_pools"]});
  auto read = read_run_request(tavro_optimizer_platform::write_canonical(six));
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(*read, *read_run_request(tavro_optimizer_platform::write_canonical(v)));

  Json nested = v;
  nested["policy"] = Json::array({"openai", "m", nullptr, Json::array({"env", "OPENAI_API_KEY"})});
  // The third element is `api_family`, which refuses null, so the placeholder has to be replaced
  // by a string. `disable_reasoning` comes later in the order and keeps its default.
  nested["policy"][2] = "responses";
  read = read_run_request(tavro_optimizer_platform::write_canonical(nested));
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(read->policy.api_family, "responses");
  EXPECT_EQ(read->policy.credentials.env_var, "OPENAI_API_KEY");
  EXPECT_EQ(read->policy.disable_reasoning, "auto");
}

TEST(RunRequestReader, FixturesOfEveryBlockRead) {
  auto full = read_run_request(
      tavro_optimizer_platform::test_support::fixture_text("gepa_service/run_request_full.json"));
  ASSERT_TRUE(full) << error_text(full);
  // Only a few values are checked, and they mirror the fixture files, so edit both together.
  EXPECT_EQ(full->stop_conditions.size(), 6u);
  EXPECT_EQ(full->advanced.pipeline->staleness_policy,
            tavro_optimizer_platform::GepaStalenessPolicy::Guarded);
  EXPECT_EQ(full->advanced.budgets->max_heldout_rollouts, 5u);
  EXPECT_EQ(full->correlation->schema_version, "tavro.correlation.v1");
  auto positional = read_run_request(tavro_optimizer_platform::test_support::fixture_text(
      "gepa_service/run_request_positional.json"));
  ASSERT_TRUE(positional) << error_text(positional);
  EXPECT_EQ(positional->proposer.credentials.env_var, "OPENAI_API_KEY");
  EXPECT_EQ(positional->advanced.pipeline->delta_max, 2u);
  EXPECT_EQ(positional->advanced.proposer_io->timeout_seconds, 5u);
  EXPECT_EQ(positional->advanced.adaptive_rollout_concurrency, false);
}

struct BadBody {
  // Becomes part of the GoogleTest name, so it must be unique in the table and use only letters
  // and digits.
  std::string name;
  std::string body;
  std::string message;
};

class RunRequestReaderRefuses : public ::testing::TestWithParam<BadBody> {};

TEST_P(RunRequestReaderRefuses, WithThePositionedMessage) {
  auto read = read_run_request(GetParam().body);
  ASSERT_FALSE(read);
  // The table expects this one code for syntax, type and missing-field errors alike; only the
  // message tells them apart.
  EXPECT_EQ(read.error().error_code(), "tavro_optimizer_json_error");
  EXPECT_EQ(error_text(read), GetParam().message);
}

// The order matters, because the reader lists the names in its message in this sequence.
const std::string kTopKeys =
    "one of `container_url`, `output_dir`, `policy`, `proposer`, `taskset`, `task_pools`, "
    "`manual_step`, `stop_conditions`, `advanced`, `campaign_id`, `supersedes_request_id`, "
    "`correlation`";
// `adaptive_rollout_concurrency` is missing from this list because it belongs to the advanced
// block itself, one level up.
const std::string kPipelineKeys =
    "one of `mode`, `staleness_policy`, `delta_max`, `max_generations`, "
    "`proposals_per_generation`, `minibatch_size`, `max_in_flight_candidates`, "
    "`rollout_workers`, `proposer_workers`, `evaluator_workers`, `rollout_chunk_size`, "
    "`speculative_alpha`, `adaptive_stage_workers`";

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<BadBody> bad_bodies() {
  const Json v = valid_request();
  // Stops just before `task_pools`, which is required, so the array is too short.
  auto five = Json::array({v["container_url"], nullptr, v["policy"], v["proposer"], v["taskset"]});
  // Twelve valid elements and a stray 1. The text ends in `,1]`, so the size less 2 is the column
  // of the comma after the twelfth element.
  Json long_form = Json::array({v["container_url"], nullptr, v["policy"], v["proposer"],
                                v["taskset"], v["task_pools"], false, Json::array(), Json::object(),
                                nullptr, nullptr, nullptr, 1});
  std::string compact = tavro_optimizer_platform::write_canonical(v);
  // Syntax and key errors give a line and column, while a bad value gives its path. An unknown or
  // repeated key is reported at its closing quote: `{"container_url"` is 16 characters, hence
  // column 16. Many bodies lack required members, but the fault met first is the one reported.
  // 18446744073709551616 is one above the largest u64 and is therefore read as a floating point
  // number. In TooDeep, 25 characters come before the brackets and two objects are already open,
  // so the 126th bracket, at column 151, opens level 128 and is refused.
  return {
      {"Empty", "", "EOF while parsing a value at line 1 column 0"},
      {"Blank", " \n\t", "EOF while parsing a value at line 2 column 1"},
      {"Null", "null",
       "invalid type: null, expected struct GepaServiceRunRequest at line 1 column 4"},
      {"EmptyObject", "{}", "missing field `container_url` at line 1 column 2"},
      {"Truncated", R"({"container_url":"a")", "EOF while parsing an object at line 1 column 20"},
      {"TruncatedString", R"({"container_url":"a)",
       "EOF while parsing a string at line 1 column 19"},
      {"Trailing", compact + "x",
       "trailing characters at line 1 column " + std::to_string(compact.size() + 1)},
      {"UnknownTopKey", R"({"CONTAINER_URL":"a"})",
       "unknown field `CONTAINER_URL`, expected " + kTopKeys + " at line 1 column 16"},
      {"DuplicateTopKey", R"({"container_url":"a","container_url":"b"})",
       "duplicate field `container_url` at line 1 column 36"},
      {"FiveElements", tavro_optimizer_platform::write_canonical(five),
       "invalid length 5, expected struct GepaServiceRunRequest with 12 elements at line 1 "
       "column " +
           std::to_string(tavro_optimizer_platform::write_canonical(five).size())},
      {"ThirteenElements", tavro_optimizer_platform::write_canonical(long_form),
       "trailing characters at line 1 column " +
           std::to_string(tavro_optimizer_platform::write_canonical(long_form).size() - 2)},
      {"PolicyWithoutCredentials",
       R"({"container_url":"a","policy":{"provider":"openai","model":"m"}})",
       "missing field `credentials` in `policy`"},
      {"RawKeyInCredentials",
       R"({"container_url":"a","policy":{"credentials":{"resolver":"env","api_key":"sk"}}})",
       "unknown field `api_key`, expected `resolver` or `env_var` at line 1 column 72"},
      {"SingularTaskIds", R"({"container_url":"a","taskset":{"train_id":[]}})",
       "unknown field `train_id`, expected `train_ids` or `heldout_ids` at line 1 column 42"},
      {"ManualStepNull", R"({"manual_step":null})",
       "invalid type: null, expected a boolean in `manual_step`"},
      {"StopConditionsNull", R"({"stop_conditions":null})",
       "invalid type: null, expected a sequence in `stop_conditions`"},
      {"AdvancedNull", R"({"advanced":null})",
       "invalid type: null, expected struct ServiceAdvancedConfig in `advanced`"},
      {"ApiFamilyNull", R"({"policy":{"api_family":null}})",
       "invalid type: null, expected a string in `policy.api_family`"},
      {"NegativeMaxTokens", R"({"policy":{"max_tokens":-1}})",
       "invalid value: integer `-1`, expected u64 in `policy.max_tokens`"},
      {"FractionalMaxTokens", R"({"policy":{"max_tokens":1.0}})",
       "invalid type: floating point `1.0`, expected u64 in `policy.max_tokens`"},
      {"MaxTokensBeyondU64", R"({"policy":{"max_tokens":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 in "
       "`policy.max_tokens`"},
      {"NumberAsTaskId", R"({"taskset":{"train_ids":[1]}})",
       "invalid type: integer `1`, expected a string in `taskset.train_ids`"},
      {"PipelineAdaptiveRolloutConcurrency",
       R"({"advanced":{"pipeline":{"adaptive_rollout_concurrency":true}}})",
       "unknown field `adaptive_rollout_concurrency`, expected " + kPipelineKeys +
           " at line 1 column 55"},
      {"HyphenatedMode", R"({"advanced":{"pipeline":{"mode":"async-pipelined"}}})",
       "unknown variant `async-pipelined`, expected one of `sync_serial`, `async_pipelined`, "
       "`quorvane` in `advanced.pipeline.mode`"},
      {"DuplicateTimeout", R"({"advanced":{"timeouts":{"rollout_seconds":1,"rollout_seconds":2}}})",
       "duplicate field `rollout_seconds` at line 1 column 62"},
      {"NegativeBudget", R"({"advanced":{"budgets":{"max_train_rollouts":-1}}})",
       "invalid value: integer `-1`, expected u64 in `advanced.budgets.max_train_rollouts`"},
      {"FractionalTimeout", R"({"advanced":{"timeouts":{"rollout_seconds":1.5}}})",
       "invalid type: floating point `1.5`, expected u64 in `advanced.timeouts.rollout_seconds`"},
      {"TooDeep", R"({"advanced":{"policy_io":)" + nested(126) + "}}",
       "recursion limit exceeded at line 1 column 151"},
      {"NotUtf8", std::string("{\"container_url\":\"\xff\"}"),
       "invalid unicode code point at line 1 column 19"},
      {"NotJson", "{container_url:1}", "key must be a string at line 1 column 2"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, RunRequestReaderRefuses, ::testing::ValuesIn(bad_bodies()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavro_gepa_service
