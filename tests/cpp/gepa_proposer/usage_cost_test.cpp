/*
 * Fixes what normalize_proposer_usage adds to a reported usage object, and how usage_u64_from_any
 * reads a token count from loosely typed JSON. Each table row goes through one parametrised test,
 * which builds a config, normalises the usage and compares the whole result. The rows also settle
 * which rule wins: ChatGPT auth goes before a DeepSeek provider, and an OpenRouter provider goes
 * before a DeepSeek model name.
 */
#include "tavro_gepa/proposer/usage_cost.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

using tavro_optimizer_platform::TavroOptimizerConfig;
using tavro_optimizer_platform::test_support::parse;

// The default auth mode keeps a case out of the subscription rule, which the table reaches with
// "Host" and "chatgpt".
TavroOptimizerConfig config_with(std::string provider, std::string auth_mode = "api_key") {
  TavroOptimizerConfig config;
  config.proposer.provider = std::move(provider);
  config.proposer.auth_mode = std::move(auth_mode);
  return config;
}

// Without an object there is nowhere to put the labels, so even a DeepSeek config leaves null and
// arrays as they are.
TEST(UsageCost, NonObjectsComeBackUnchanged) {
  const auto config = config_with("deepseek");
  EXPECT_EQ(normalize_proposer_usage(config, "m", Json(nullptr)), Json(nullptr));
  EXPECT_EQ(normalize_proposer_usage(config, "m", parse("[1,2]")), parse("[1,2]"));
}

struct CostCase {
  // Used as the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* provider;
  const char* auth_mode;
  const char* model;
  const char* usage;
  const char* expected;  // the whole normalised object
};

class CostRules : public ::testing::TestWithParam<CostCase> {};

// A reported cost is kept if it can be read as a number: "0.5" stays, still as text, while "abc"
// gives way to an estimate.
TEST_P(CostRules, GiveTheStatedObject) {
  const CostCase& c = GetParam();
  const Json got = normalize_proposer_usage(config_with(c.provider, c.auth_mode), c.model,
                                            parse(c.usage));
  const Json want = parse(c.expected);
  // Equal sizes together with the lookup of each wanted key mean that an extra field fails the
  // test as surely as a lost one.
  ASSERT_EQ(got.size(), want.size()) << got.dump();
  for (const auto& [key, value] : want.items()) {
    ASSERT_TRUE(got.contains(key)) << key << " in " << got.dump();
    // Top-level floats are computed sums and need a tolerance. The prices nested in cost_pricing
    // are compared exactly, as part of their object.
    if (value.is_number_float()) {
      EXPECT_NEAR(got[key].get<double>(), value.get<double>(), 1e-12) << key;
    } else {
      EXPECT_EQ(got[key], value) << key;
    }
  }
}

// In deepseek_estimate a million tokens each way cost 0.27 + 1.1 = 1.37; in deepseek_by_model_name
// the output count 0.9 reads as 0, leaving 0.27. In grok_cached_split 600000 uncached tokens at
// 1.25 give 0.75 and 400000 cached at 0.2 give 0.08, together 0.83. In the capped row 900 cached
// tokens are cut to the 100 prompt tokens, so 0.00002 is added to 2.5 for the output. The tier
// warning appears at 200001 total tokens and not at 200000.
INSTANTIATE_TEST_SUITE_P(
    Table, CostRules,
    ::testing::Values(
        CostCase{"chatgpt_beats_deepseek", "deepseek", "Host", "deepseek-chat",
                 R"({"prompt_tokens":10})",
                 R"({"prompt_tokens":10,"provider":"chatgpt_subscription","model":"deepseek-chat",
                     "cost_usd":0.0,"cost_source":"chatgpt_subscription_no_incremental_api_charge"})"},
        CostCase{"chatgpt_keeps_reported_cost", "openai", "chatgpt", "gpt-5.5",
                 R"({"cost_usd":0.03})",
                 R"({"cost_usd":0.03,"provider":"chatgpt_subscription","model":"gpt-5.5"})"},
        CostCase{"deepseek_estimate", " DeepSeek ", "api_key", "deepseek-chat",
                 R"({"prompt_tokens":1000000,"completion_tokens":1000000})",
                 R"({"prompt_tokens":1000000,"completion_tokens":1000000,"provider":"deepseek",
                     "model":"deepseek-chat","cost_usd":1.37,"cost_source":"deepseek_static_price",
                     "cost_pricing":{"input_usd_per_million":0.27,"output_usd_per_million":1.1}})"},
        CostCase{"deepseek_zero_counts_only_labelled", "deepseek", "api_key", "d",
                 R"({"prompt_tokens":0})",
                 R"({"prompt_tokens":0,"provider":"deepseek","model":"d"})"},
        CostCase{"deepseek_by_model_name", "nvidia", "api_key", " Vendor/DeepSeek-R1 ",
                 R"({"input_tokens":"1000000","output_tokens":0.9})",
                 R"({"input_tokens":"1000000","output_tokens":0.9,"provider":"deepseek",
                     "model":" Vendor/DeepSeek-R1 ","cost_usd":0.27,
                     "cost_source":"deepseek_static_price",
                     "cost_pricing":{"input_usd_per_million":0.27,"output_usd_per_million":1.1}})"},
        CostCase{"invalid_reported_cost_replaced", "deepseek", "api_key", "d",
                 R"({"prompt_tokens":1000000,"cost_usd":"abc"})",
                 R"({"prompt_tokens":1000000,"provider":"deepseek","model":"d","cost_usd":0.27,
                     "cost_source":"deepseek_static_price",
                     "cost_pricing":{"input_usd_per_million":0.27,"output_usd_per_million":1.1}})"},
        CostCase{"reported_string_cost_kept", "deepseek", "api_key", "d",
                 R"({"prompt_tokens":1000000,"cost_usd":"0.5"})",
                 R"({"prompt_tokens":1000000,"cost_usd":"0.5","provider":"deepseek","model":"d"})"},
        CostCase{"openrouter_billed", "openrouter", "api_key", "deepseek/deepseek-chat",
                 R"({"cost":0.0123})",
                 R"({"cost":0.0123,"provider":"openrouter","model":"deepseek/deepseek-chat",
                     "cost_usd":0.0123,"cost_source":"openrouter_provider_billed"})"},
        CostCase{"openrouter_string_cost_ignored", "openrouter", "api_key", "m",
                 R"({"cost":"0.0123"})",
                 R"({"cost":"0.0123","provider":"openrouter","model":"m"})"},
        CostCase{"grok_cached_split", "openrouter", "api_key", "x-ai/grok-4.3",
                 R"({"prompt_tokens":1000000,"cached_prompt_tokens":400000,"total_tokens":200000})",
                 R"({"prompt_tokens":1000000,"cached_prompt_tokens":400000,"total_tokens":200000,
                     "provider":"openrouter","model":"x-ai/grok-4.3","cost_usd":0.83,
                     "cost_source":"openrouter_xai_grok43_static_price",
                     "cost_pricing":{"input_usd_per_million":1.25,
                                     "cached_input_usd_per_million":0.2,
                                     "output_usd_per_million":2.5}})"},
        CostCase{"grok_cached_capped_and_tiered_warning", "openrouter", "api_key", "X-AI/Grok-4.3",
                 R"({"prompt_tokens":100,"cached_prompt_tokens":900,"completion_tokens":1000000,
                     "total_tokens":200001})",
                 R"({"prompt_tokens":100,"cached_prompt_tokens":900,"completion_tokens":1000000,
                     "total_tokens":200001,"provider":"openrouter","model":"X-AI/Grok-4.3",
                     "cost_usd":2.50002,"cost_source":"openrouter_xai_grok43_static_price",
                     "cost_pricing":{"input_usd_per_million":1.25,
                                     "cached_input_usd_per_million":0.2,
                                     "output_usd_per_million":2.5},
                     "cost_warning":"OpenRouter Grok 4.3 uses tiered pricing above 200k total tokens; static estimate uses base-tier pricing"})"},
        CostCase{"unknown_provider_unchanged", "openai", "api_key", "gpt-4o",
                 R"({"prompt_tokens":5,"cost_usd":-1})", R"({"prompt_tokens":5,"cost_usd":-1})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys are tried in the order given, and one whose value is no count is passed over: -3 under "a"
// leads on to 7 under "b". Fractions are cut off, not rounded, in numbers and strings alike.
TEST(UsageCount, ReadsTheFirstKeyThatHoldsACount) {
  struct Case {
    const char* usage;
    // Zero is also the answer when no key holds a count, so a caller cannot tell the two apart.
    std::uint64_t want;
  } cases[] = {
      {R"({"a":-3,"b":7})", 7},          {R"({"a":1200.9})", 1200},
      {R"({"a":"+42"})", 42},            {R"({"a":"12.7"})", 12},
      {R"({"a":"x","b":"-1.5","c":true})", 0},
      {R"({"a":"99999999999999999999999"})", 0},  // overflows both readings
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage_u64_from_any(parse(c.usage), {"a", "b", "c"}), c.want) << c.usage;
  }
}

}  // namespace
}  // namespace tavro_gepa::codex_app_server
