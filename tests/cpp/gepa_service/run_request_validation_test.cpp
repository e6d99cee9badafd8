/*
 * Pins down the checks that admit a run request and the check of the service's own environment.
 * Each test calls a validator directly with small literal inputs and compares the whole error
 * text, so a changed word or a changed order of rules fails here. The validators either pass or
 * return an error whose message starts from the field path or rule concerned. No test keeps state
 * for another.
 */
#include "tavro_gepa_service/admission/run_request_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gepa_service/request_fixture.hpp"

namespace tavro_gepa_service {
namespace {

using tavro_optimizer_platform::GepaTaskPoolsConfig;
using testing::error_text;
using Ids = std::vector<std::string>;

TEST(ServiceEnvironment, ForbiddenPrefixesSortedAndNamed) {
  const Ids names = {"TAVRO_OPTIMIZERS_TERMINAL",
                     "PATH",
                     "GEPA_PLATFORM_X",
                     "tavro_optimizers_x",
                     "GEPA_PLATFORM_",
                     "XTAVRO_OPTIMIZERS_Y",
                     "GEPA_PLATFORM_X"};
  // The list comes back sorted and without duplicates: GEPA_PLATFORM_X goes in twice and comes out
  // once. The bare prefix matches, while the lower-case name and the one with a leading X do not.
  EXPECT_EQ(forbidden_runtime_env_vars_in(names),
            (Ids{"GEPA_PLATFORM_", "GEPA_PLATFORM_X", "TAVRO_OPTIMIZERS_TERMINAL"}));

  tavro_optimizer_platform::FakeEnv env;
  env.set_env("HOME", "/h");
  EXPECT_TRUE(check_service_environment(env));
  env.set_env("TAVRO_OPTIMIZERS_Y", "1");
  // Set after TAVRO_OPTIMIZERS_Y yet listed before it, since the message uses the sorted order.
  env.set_env("GEPA_PLATFORM_X", "1");
  EXPECT_EQ(error_text(check_service_environment(env)),
            "invalid_config: the service environment carries run-config overrides "
            "(GEPA_PLATFORM_X, TAVRO_OPTIMIZERS_Y); a run's config is sealed at admission. Unset "
            "them and restart the service.");
}

TEST(ProviderAndApiFamily, NormalisedVocabularies) {
  // Surrounding spaces and letter case are ignored for matching.
  for (const char* ok : {" OpenAI ", "openrouter", "Anthropic", "GROQ", "together", "fireworks"})
    EXPECT_TRUE(validate_provider("policy.provider", ok)) << ok;
  EXPECT_EQ(error_text(validate_provider("proposer.provider", "azure")),
            "proposer.provider must be one of openai, openrouter, anthropic, groq, together, "
            "fireworks; got \"azure\"");
  EXPECT_EQ(error_text(validate_provider("policy.provider", "")),
            "policy.provider must be one of openai, openrouter, anthropic, groq, together, "
            "fireworks; got \"\"");
  // Hyphen and dot count as the underscore of chat_completions.
  for (const char* ok : {"Chat-Completions", "chat.completions", " responses"})
    EXPECT_TRUE(validate_api_family("policy.api_family", ok)) << ok;
  EXPECT_EQ(error_text(validate_api_family("policy.api_family", "completions")),
            "policy.api_family must be chat_completions or responses; got \"completions\"");
}

TEST(Taskset, BothSplitsNonEmptyTrainFirst) {
  // With both splits empty, the train list is the one reported.
  EXPECT_EQ(error_text(validate_taskset({}, {})), "taskset.train_ids must be non-empty");
  EXPECT_EQ(error_text(validate_taskset(Ids{"a"}, {})), "taskset.heldout_ids must be non-empty");
  // Two equal blank ids pass, because this check looks at whether a list has entries and not at
  // what they hold.
  EXPECT_TRUE(validate_taskset(Ids{" ", " "}, Ids{"h"}));
}

TEST(TaskPools, RulesInTheirOrder) {
  const Ids train = {"a", "b", "c", "x"};
  const Ids heldout = {"h", "y", "unused"};
  // Pools may share ids on the training side ("b" here) and need not use up the taskset: "x" and
  // "unused" stay out.
  const GepaTaskPoolsConfig good{{"a"}, {"b"}, {"b", "c"}, {"h"}};
  struct Case {
    std::string name;
    GepaTaskPoolsConfig pools;
    std::string message;
  };
  // Several cases break more than one rule, and the message shows which comes first. In
  // "disjoint", "y" is also no train id, yet the overlap is reported. Lists of ids in messages are
  // sorted and free of duplicates, so "b", "a", "a" gives "a", "b".
  const std::vector<Case> cases = {
      {"empty pareto first", {{}, {}, {}, {}}, "task_pools.pareto must be non-empty"},
      {"blank reflection id",
       {{"a"}, {"b"}, {"b", "  "}, {}},
       "task_pools.reflection entries must be non-empty"},
      {"empty heldout last", {{"a"}, {"b"}, {"b"}, {}}, "task_pools.heldout must be non-empty"},
      {"subset",
       {{"a"}, {"b", "a", "a"}, {"c"}, {"h"}},
       "task_pools.minibatch must be a subset of task_pools.reflection; missing from reflection: "
       "[\"a\", \"b\"]"},
      {"disjoint",
       {{"x"}, {"b"}, {"b", "y"}, {"y", "x", "h"}},
       "task_pools.heldout must be disjoint from pareto/minibatch/reflection; overlaps: {\"x\", "
       "\"y\"}"},
      {"train membership",
       {{"A"}, {"b"}, {"b", " c"}, {"h"}},
       "task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; unknown: "
       "[\" c\", \"A\"]"},
      {"heldout membership",
       {{"a"}, {"b"}, {"b"}, {"H", "h"}},
       "task_pools.heldout ids must come from taskset.heldout_ids; unknown: [\"H\"]"},
  };
  EXPECT_TRUE(validate_request_task_pools(good, train, heldout));
  for (const auto& c : cases)
    EXPECT_EQ(error_text(validate_request_task_pools(c.pools, train, heldout)), c.message)
        << c.name;
}

TEST(RequiredEnvVar, TrimmedOrRequired) {
  EXPECT_EQ(*required_env_var({"env", " OPENAI_API_KEY "}, "policy.credentials.env_var"),
            "OPENAI_API_KEY");
  // A missing name and a blank one give the same error.
  for (auto blank : {std::optional<std::string>(), std::optional<std::string>("  ")})
    EXPECT_EQ(error_text(required_env_var({"env", blank}, "policy.credentials.env_var")),
              "policy.credentials.env_var is required when resolver=env");
}

}  // namespace
}  // namespace tavro_gepa_service
