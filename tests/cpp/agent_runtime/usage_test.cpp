#include "tavro_optimizer_platform/agent_runtime/usage.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

using test_support::parse;

struct UsageCase {
  const char* name;
  const char* message;
  const char* expected;  // "" for none
};

class UsageFromMessage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageFromMessage, ReadsTheFirstUsageNodeIntoOneShape) {
  const auto& c = GetParam();
  const auto usage = usage_from_message(parse(c.message));
  if (std::string_view(c.expected).empty()) {
    EXPECT_FALSE(usage.has_value()) << *usage;
  } else {
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(write_canonical(*usage), write_canonical(parse(c.expected)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UsageFromMessage,
    ::testing::Values(
        UsageCase{"token_usage_last", R"({"params":{"tokenUsage":{"last":{"inputTokens":10,"outputTokens":5}}}})",
                  R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})"},
        UsageCase{"snake_case_notification", R"({"params":{"token_usage":{"last":{"input_tokens":2,"output_tokens":3}}}})",
                  R"({"completion_tokens":3,"prompt_tokens":2,"total_tokens":5})"},
        UsageCase{"smaller_total_replaced", R"({"params":{"usage":{"prompt_tokens":4,"completion_tokens":4,"total_tokens":3}}})",
                  R"({"completion_tokens":4,"prompt_tokens":4,"total_tokens":8})"},
        UsageCase{"larger_total_wins", R"({"result":{"usage":{"prompt_tokens":4,"completion_tokens":4,"totalTokens":20}}})",
                  R"({"completion_tokens":4,"prompt_tokens":4,"total_tokens":20})"},
        UsageCase{"float_is_not_a_count", R"({"params":{"usage":{"prompt_tokens":7.0,"input_tokens":-2,"inputTokens":"9"}}})",
                  R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
        UsageCase{"next_alias_after_a_bad_one", R"({"params":{"usage":{"prompt_tokens":"x","promptTokens":6}}})",
                  R"({"completion_tokens":0,"prompt_tokens":6,"total_tokens":6})"},
        UsageCase{"reasoning_output_is_completion", R"({"params":{"usage":{"reasoning_output_tokens":3}}})",
                  R"({"completion_tokens":3,"prompt_tokens":0,"total_tokens":3})"},
        UsageCase{"nested_cached_count", R"({"params":{"usage":{"prompt_tokens_details":{"cached_tokens":4}}}})",
                  R"({"cached_prompt_tokens":4,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
        UsageCase{"zero_cached_left_out", R"({"params":{"usage":{"cachedInputTokens":0,"inputTokens":1}}})",
                  R"({"completion_tokens":0,"prompt_tokens":1,"total_tokens":1})"},
        UsageCase{"cost_from_text", R"({"params":{"usage":{"cost_usd":"0.5"}}})",
                  R"({"completion_tokens":0,"cost_usd":0.5,"prompt_tokens":0,"total_tokens":0})"},
        UsageCase{"bad_cost_text_passed_over", R"({"params":{"usage":{"cost_usd":"abc","cost":0.2}}})",
                  R"({"completion_tokens":0,"cost_usd":0.2,"prompt_tokens":0,"total_tokens":0})"},
        UsageCase{"non_finite_cost_is_null", R"({"params":{"usage":{"cost_usd":"nan"}}})",
                  R"({"completion_tokens":0,"cost_usd":null,"prompt_tokens":0,"total_tokens":0})"},
        UsageCase{"negative_cost_kept", R"({"params":{"usage":{"total_cost_usd":-1}}})",
                  R"({"completion_tokens":0,"cost_usd":-1.0,"prompt_tokens":0,"total_tokens":0})"},
        UsageCase{"node_that_is_a_number", R"({"params":{"usage":5}})",
                  R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
        UsageCase{"turn_usage_before_params_usage", R"({"params":{"turn":{"usage":{"inputTokens":1}},"usage":{"inputTokens":9}}})",
                  R"({"completion_tokens":0,"prompt_tokens":1,"total_tokens":1})"},
        UsageCase{"saturating_sum", R"({"params":{"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":2}}})",
                  R"({"completion_tokens":2,"prompt_tokens":18446744073709551615,"total_tokens":18446744073709551615})"},
        UsageCase{"no_usage_node", R"({"params":{"turn":{"id":"t"}}})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageFromMessages, TakesTheNewestMessageOfTheTurnThatCarriesUsage) {
  const std::vector<Json> messages = {
      parse(R"({"params":{"turnId":"t1","usage":{"inputTokens":1}}})"),
      parse(R"({"params":{"turnId":"t2","usage":{"inputTokens":2}}})"),
      parse(R"({"params":{"turnId":"t1","usage":{"inputTokens":3}}})"),
      parse(R"({"params":{"turnId":"t1"}})"),  // newest of t1, but without usage
      parse(R"({"result":{"turn":{"id":7}},"params":{"turnId":"t1","usage":{"inputTokens":4}}})"),
  };
  const auto usage = usage_from_messages(messages, "t1");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ((*usage)["prompt_tokens"], 3);
  EXPECT_FALSE(usage_from_messages(messages, "t3").has_value());
  EXPECT_FALSE(usage_from_messages(messages, "T1").has_value());
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
