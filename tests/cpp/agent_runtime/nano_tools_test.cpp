// Which tools a pooled turn used, and the allow-list check.
#include "tavro_optimizer_platform/agent_runtime/nano_tools.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {
namespace {

using test_support::parse;
using Tools = std::vector<std::string>;

// The type goes under params.item of an item/started message, the only place from which the test
// below expects a type to be mapped to a tool name.
Json started(std::string_view type) {
  return Json{{"method", "item/started"},
              {"params", {{"item", {{"type", std::string(type)}, {"id", "i1"}}}}}};
}

// Types are trimmed, lower-cased and have dashes turned into underscores before they are matched,
// so " Apply-Patch " gives apply_patch. Word boundaries in camel case are not split: webSearch
// becomes websearch, while web-search becomes web_search. A web search is listed twice because the
// started item and the walk over "type" values each report it, and repeats are kept. "reader"
// yields nothing, so a name that merely begins with "read" is not enough.
TEST(NanoToolPolicy, StartedItemTypesMapToToolNames) {
  struct Case {
    std::string type;
    Tools tools;
  };
  const Case cases[] = {
      {"commandExecution", {"exec"}},
      {"exec_command_begin", {"exec"}},
      {"exec", {"exec"}},
      {"localShellCall", {"exec"}},
      {"fileChange", {"apply_patch"}},
      {" Apply-Patch ", {"apply_patch"}},
      {"read_file", {"read"}},
      {"READ", {"read"}},
      {"read_file_search", {"read"}},  // the read row comes first
      {"grep", {"search"}},
      {"fileSearch", {"search"}},
      {"webSearch", {"unsupported:websearch", "unsupported:websearch"}},
      {"web-search", {"unsupported:web_search", "unsupported:web_search"}},
      // Not a started tool, but every "type" naming an MCP tool or a tool call is caught.
      {"mcpToolCall", {"unsupported:mcptoolcall"}},
      {"dynamic_tool_call", {"unsupported:dynamic_tool_call"}},
      {"agentMessage", {}},
      {"reasoning", {}},
      {"reader", {}},
  };
  // Each case is a list of one message, so the result cannot be mixed with entries from another
  // case.
  for (const auto& c : cases) {
    EXPECT_EQ(observed_tools({started(c.type)}), c.tools) << c.type;
  }
}

// The first three messages add nothing: one has the wrong method, one a type that is not a string,
// one no method at all. Running a command in them would otherwise count as exec.
TEST(NanoToolPolicy, OnlyStartedItemsAreClassifiedButEveryMessageIsWalked) {
  const std::vector<Json> messages = {
      parse(R"({"method":"item/completed","params":{"item":{"type":"commandExecution"}}})"),
      parse(R"({"method":"item/started","params":{"item":{"type":7}}})"),
      parse(R"({"params":{"item":{"type":"commandExecution"}}})"),
      started("commandExecution"),
      started("commandExecution"),
      // Walked depth first in key order: "a" before "z", nested before later members.
      parse(
          R"({"method":"x","z":{"type":"mcp_b"},"a":[{"type":"mcp_a"},{"kind":{"type":"ToolCall"}}]})"),
      parse(R"({"method":"item/completed","params":{"item":{"type":"mcpToolCall"}}})"),
  };
  // The two exec entries come from two equal started messages, which shows that uses are counted
  // as they occur. ToolCall is found although it sits one level deeper, and is reported in lower
  // case.
  EXPECT_EQ(observed_tools(messages),
            (Tools{"exec", "exec", "unsupported:mcp_a", "unsupported:toolcall", "unsupported:mcp_b",
                   "unsupported:mcptoolcall"}));
  EXPECT_TRUE(observed_tools({}).empty());
}

TEST(NanoToolPolicy, AllowListIsExactAndNamesTheFirstOffender) {
  // The configured set comes first in the call and the observed tools second.
  const Tools defaults = {"search", "read", "apply_patch", "exec"};
  EXPECT_TRUE(validate_observed_tools(defaults, {}).has_value());
  EXPECT_TRUE(validate_observed_tools({"read"}, {}).has_value());
  // Order and repetition of the observed tools do not matter.
  EXPECT_TRUE(validate_observed_tools(defaults, {"exec", "read", "exec"}).has_value());

  // "read" passes, "unsupported:websearch" is the first outsider and ends the check, so "x" is not
  // named in the message.
  auto refused = validate_observed_tools(defaults, {"read", "unsupported:websearch", "x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<OptimizerError::Proposer>());
  EXPECT_EQ(refused.error().to_string(),
            "proposer error: zovu-Dizur observed tool \"unsupported:websearch\" outside the "
            "configured bounded tool set; no fallback is permitted");
  // A configured spelling is never normalised here.
  EXPECT_FALSE(validate_observed_tools({"Exec", "apply-patch"}, {"exec"}).has_value());
  // The configured "apply-patch" does not cover the observed "apply_patch", although the same
  // spelling as an item type would have been folded to it.
  EXPECT_FALSE(validate_observed_tools({"Exec", "apply-patch"}, {"apply_patch"}).has_value());
  // The name a"b\c is printed with its quote and backslash escaped, so the quoted text in the
  // message still has clear ends.
  auto quoted = validate_observed_tools({"read"}, {"unsupported:a\"b\\c"});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_NE(quoted.error().to_string().find(R"("unsupported:a\"b\\c")"), std::string::npos);
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime::nano
