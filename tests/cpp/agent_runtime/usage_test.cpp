/*
 * Checks how token usage is read from JSON messages into one object with prompt, completion and
 * total counts, plus a cached count and a cost where the message gives them. A single message is
 * read by usage_from_message, a list is searched for one turn by usage_from_messages, and
 * turn_usage works out a turn's share from the messages before and during it. The tables drive
 * parameterized tests that compare written JSON text, and each case builds its own input, so no
 * case depends on another.
 */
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
    // The streamed dereference runs only when the expectation fails, which is just when there is a
    // value to print.
    EXPECT_FALSE(usage.has_value()) << *usage;
  } else {
    ASSERT_TRUE(usage.has_value());
    // Both sides go through the same writer, so spacing in a table row has no influence on the
    // result.
    EXPECT_EQ(write_canonical(*usage), write_canonical(parse(c.expected)));
  }
}

// The total is the larger of the reported one and prompt plus completion: 4 + 4 = 8 replaces a
// reported 3 but yields to a reported 20. A count must be a non-negative integer; anything else is
// passed over for the next alias, so "x" under prompt_tokens lets promptTokens supply 6, and with
// no usable alias the count is 0. The sum stops at the 64-bit maximum, where 18446744073709551615
// + 2 would otherwise wrap to 1. A cached count of 0 is left out, while the three main counts are
// written even when 0.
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

// The search for t1 must step over two later messages to reach the 3. The fourth names t1 but has
// no usage, and the fifth has usage 4 and params.turnId t1, yet its result.turn.id of 7 takes
// precedence and keeps it out of the turn.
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
  // Turn ids are matched with their letter case.
  EXPECT_FALSE(usage_from_messages(messages, "T1").has_value());
}


// A null last or total leaves that member out altogether, which is how a case tests totals alone
// or last alone. The breakdown texts may be of the wrong JSON type, so that error cases can use
// this helper too.
Json token_usage(const char* turn, const char* last, const char* total) {
  Json usage = Json::object();
  if (last) usage["last"] = parse(last);
  if (total) usage["total"] = parse(total);
  // The nested braces become JSON objects because each inner list is a pair that starts with a
  // string; a list of another form would turn into an array.
  return Json{{"method", "thread/tokenUsage/updated"},
              {"params", {{"threadId", "th"}, {"turnId", turn}, {"tokenUsage", usage}}}};
}

struct TurnUsageCase {
  const char* name;
  // Messages from ahead of the turn; a total found here is the baseline taken off the turn's own
  // total.
  std::vector<Json> before;
  std::vector<Json> during;
  const char* expected;  // the usage, "" for none, or "error: " and a part of the message
};

class TurnUsage : public ::testing::TestWithParam<TurnUsageCase> {};

// turn_usage returns a result around an optional, so there are three outcomes to tell apart: a
// malformed notification is an error, no usage at all is a success with an empty optional, and
// otherwise the usage is compared as text.
TEST_P(TurnUsage, IsTheTurnsShareOfTheThreadsRunningTotal) {
  const auto& c = GetParam();
  // The closing message carries no usage itself, so each expected number has to come from before
  // or during.
  const Json final_turn = parse(R"({"method":"turn/completed","params":{"turn":{"id":"t1"}}})");
  const auto usage = turn_usage(c.before, c.during, "t1", final_turn);
  const std::string_view expected = c.expected;
  if (expected.starts_with("error: ")) {
    ASSERT_FALSE(usage.has_value()) << write_canonical(**usage);
    // Seven characters are cut off, the length of "error: ", and the rest may stand anywhere in
    // the message, so a row can leave out the common beginning.
    EXPECT_NE(usage.error().to_string().find(expected.substr(7)), std::string::npos)
        << usage.error().to_string();
    return;
  }
  ASSERT_TRUE(usage.has_value()) << usage.error().to_string();
  if (expected.empty()) {
    EXPECT_FALSE(usage->has_value());
  } else {
    ASSERT_TRUE(usage->has_value());
    EXPECT_EQ(write_canonical(**usage), write_canonical(parse(c.expected)));
  }
}

// With a total before the turn the share is the difference: 1000 - 400 = 600 prompt, 50 - 30 = 20
// completion, 1050 - 430 = 620 in all. Without totals the last counts of the turn are added, 5 + 7
// = 12 and 1 + 2 = 3, and the 900 of t2 stays out. Here a count given as text is an error, unlike
// in usage_from_message, where it is passed over; members that are not read may have any type.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnUsage,
    ::testing::Values(
        // One notification per model request: the newest total, not the newest last.
        TurnUsageCase{"newest_total_of_a_fresh_thread", {},
                      {token_usage("t1", R"({"inputTokens":100,"cachedInputTokens":40,"outputTokens":10,"reasoningOutputTokens":0,"totalTokens":110})",
                                   R"({"inputTokens":100,"cachedInputTokens":40,"outputTokens":10,"reasoningOutputTokens":0,"totalTokens":110})"),
                       token_usage("t1", R"({"inputTokens":300,"cachedInputTokens":60,"outputTokens":20,"reasoningOutputTokens":5,"totalTokens":320})",
                                   R"({"inputTokens":400,"cachedInputTokens":100,"outputTokens":30,"reasoningOutputTokens":5,"totalTokens":430})")},
                      R"({"cached_prompt_tokens":100,"completion_tokens":30,"prompt_tokens":400,"total_tokens":430})"},
        TurnUsageCase{"total_before_the_turn_taken_away",
                      {token_usage("t0", nullptr, R"({"inputTokens":400,"outputTokens":30,"totalTokens":430})")},
                      {token_usage("t1", nullptr, R"({"inputTokens":1000,"outputTokens":50,"totalTokens":1050})")},
                      R"({"completion_tokens":20,"prompt_tokens":600,"total_tokens":620})"},
        TurnUsageCase{"sum_of_last_without_totals", {},
                      {token_usage("t1", R"({"inputTokens":5,"outputTokens":1})", nullptr),
                       token_usage("t2", R"({"inputTokens":900})", nullptr),
                       token_usage("t1", R"({"inputTokens":7,"outputTokens":2})", nullptr)},
                      R"({"completion_tokens":3,"prompt_tokens":12,"total_tokens":15})"},
        TurnUsageCase{"other_shapes_still_read", {},
                      {parse(R"({"params":{"turnId":"t1","usage":{"inputTokens":3}}})")},
                      R"({"completion_tokens":0,"prompt_tokens":3,"total_tokens":3})"},
        TurnUsageCase{"none_anywhere", {}, {parse(R"({"method":"item/started","params":{}})")}, ""},
        TurnUsageCase{"usage_not_an_object", {},
                      {parse(R"({"method":"thread/tokenUsage/updated","params":{"turnId":"t1","tokenUsage":7}})")},
                      "error: codex app-server thread/tokenUsage/updated has params.tokenUsage that is not an object"},
        TurnUsageCase{"members_it_does_not_read_left_alone", {},
                      {token_usage("t1", nullptr, R"({"inputTokens":4,"details":{"audio":1},"note":"x"})")},
                      R"({"completion_tokens":0,"prompt_tokens":4,"total_tokens":4})"},
        TurnUsageCase{"count_given_as_text", {},
                      {token_usage("t1", nullptr, R"({"inputTokens":"9"})")},
                      "error: has params.tokenUsage.total.inputTokens that is not a count"},
        TurnUsageCase{"breakdown_not_an_object", {},
                      {token_usage("t1", "[1]", nullptr)},
                      "error: has params.tokenUsage.last that is not an object"},
        TurnUsageCase{"missing_turn_id", {},
                      {parse(R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{}}})")},
                      "error: has params.turnId that is not a text"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
