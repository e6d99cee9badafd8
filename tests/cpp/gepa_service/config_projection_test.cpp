/*
 * Checks `project_run_config`, which turns an optimizer configuration into JSON shaped like a run
 * request. The first three tests start from a default configuration, change a few fields and
 * compare the projected part. The last one takes the full path: a request body is parsed, mapped
 * to a configuration and projected again, and the outcome is held against the body.
 */
#include "tavro_gepa_service/read_api/config_projection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gepa_service/request_fixture.hpp"
#include "tavro_gepa_service/admission/run_request_config.hpp"

namespace tavro_gepa_service {
namespace {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::TavroOptimizerConfig;
using testing::error_text;
using testing::valid_request;

TEST(ConfigProjection, StopConditionsAndBudgets) {
  // The first three members go into the configuration; the two JSON members are what must come out
  // as the rollout stop condition and as the advanced budgets.
  struct Case {
    std::uint64_t total;
    std::optional<std::uint64_t> train, heldout;
    Json max_rollouts;
    Json budgets;
  };
  // With no split, the total is projected alone and both budgets are null. With both parts set, n
  // is 80 + 20 = 100. With only the train part set, the held-out part takes the whole total of
  // 200, so n becomes 80 + 200 = 280 and exceeds the configured total.
  const std::vector<Case> cases = {
      {256,
       std::nullopt,
       std::nullopt,
       {{"kind", "max_rollouts"}, {"n", 256}},
       {{"max_heldout_rollouts", nullptr}, {"max_train_rollouts", nullptr}}},
      {100,
       80,
       20,
       {{"heldout", 20}, {"kind", "max_rollouts"}, {"n", 100}, {"train", 80}},
       {{"max_heldout_rollouts", 20}, {"max_train_rollouts", 80}}},
      {200,
       80,
       std::nullopt,
       {{"heldout", 200}, {"kind", "max_rollouts"}, {"n", 280}, {"train", 80}},
       {{"max_heldout_rollouts", 200}, {"max_train_rollouts", 80}}},
  };
  for (const auto& c : cases) {
    TavroOptimizerConfig config;
    config.gepa.max_total_rollouts = c.total;
    config.gepa.max_train_rollouts = c.train;
    config.gepa.max_heldout_rollouts = c.heldout;
    const Json projected = project_run_config(config, false);
    // The generation limit of 2 is not set by the cases; it comes from the default configuration
    // and follows the rollout condition.
    EXPECT_EQ(projected["stop_conditions"],
              (Json{c.max_rollouts, {{"kind", "max_generations"}, {"n", 2}}}));
    EXPECT_EQ(projected["advanced"]["budgets"], c.budgets);
  }

  // Optional limits add conditions only when set. They follow the two seen above, so the indexes 2
  // to 5 rest on a fixed order.
  TavroOptimizerConfig config;
  config.gepa.max_time_seconds = 30;
  config.gepa.max_cost_usd = 0.5;
  config.gepa.no_improvement_generations = 3;
  config.gepa.score_threshold_value = -1.0;
  config.gepa.score_threshold_metric = "train_score";
  const Json conditions = project_run_config(config, false)["stop_conditions"];
  // Stops the test here on a wrong count, since the checks below index into the array.
  ASSERT_EQ(conditions.size(), 6u);
  EXPECT_EQ(conditions[2], (Json{{"kind", "max_wall_seconds"}, {"n", 30}}));
  EXPECT_EQ(conditions[3], (Json{{"kind", "max_cost_usd"}, {"value", 0.5}}));
  // No metric was configured for this condition, so it names the held-out score.
  EXPECT_EQ(conditions[4],
            (Json{{"generations", 3}, {"kind", "no_improvement"}, {"metric", "heldout_score"}}));
  // Compared as canonical text, which also pins that the number is written as -1.0 and not as -1.
  // A negative threshold is a real value and must not be taken for an unset one.
  EXPECT_EQ(tavro_optimizer_platform::write_canonical(conditions[5]),
            R"({"kind":"score_threshold","metric":"train_score","value":-1.0})");
}

TEST(ConfigProjection, CredentialsShowOnlyVariableNames) {
  struct Case {
    Json credential_env_var;  // null: not in the map
    std::optional<std::string> api_key_env;
    std::string expected;
  };
  // A string in the policy map wins over the field. A value there that is not a string, such as 7,
  // is passed over for the field, and with neither set the default name is used.
  const std::vector<Case> cases = {{"FROM_MAP", "FROM_FIELD", "FROM_MAP"},
                                   {7, "FROM_FIELD", "FROM_FIELD"},
                                   {nullptr, std::nullopt, "OPENAI_API_KEY"}};
  for (const auto& c : cases) {
    TavroOptimizerConfig config;
    // Storing a null would put the key into the map, which is a different case from the key being
    // absent.
    if (!c.credential_env_var.is_null())
      config.policy.config["credential_env_var"] = c.credential_env_var;
    config.policy.api_key_env = c.api_key_env;
    const Json policy = project_run_config(config, false)["policy"];
    // The object is compared whole, so an extra member beside the variable name and the resolver
    // fails the test.
    EXPECT_EQ(policy["credentials"], (Json{{"env_var", c.expected}, {"resolver", "env"}}));
  }
}

TEST(ConfigProjection, PipelineModeAndFreeJson) {
  TavroOptimizerConfig config;
  // With no mode configured the projection still names the effective one, and `mode_specified`
  // tells that it was not chosen.
  Json advanced = project_run_config(config, true)["advanced"];
  EXPECT_EQ(advanced["pipeline"]["mode"], "sync_serial");
  EXPECT_EQ(advanced["pipeline"]["mode_specified"], false);
  EXPECT_EQ(advanced["timeouts"], (Json{{"container_http_seconds", nullptr},
                                        {"rollout_http_retries", nullptr},
                                        {"rollout_seconds", 600}}));
  EXPECT_TRUE(advanced["policy_io"].is_null());

  // The same mode as the default, now set explicitly: only `mode_specified` may tell the two
  // apart.
  config.gepa.pipeline.mode = tavro_optimizer_platform::GepaPipelineMode::SyncSerial;
  config.policy.config["policy_io"] = Json{{"api_key", "sk-secret"}, {"concurrency", 8}};
  advanced = project_run_config(config, true)["advanced"];
  EXPECT_EQ(advanced["pipeline"]["mode_specified"], true);
  // The value under `api_key` is replaced while the key itself and the harmless neighbour stay as
  // they were.
  EXPECT_EQ(advanced["policy_io"], (Json{{"api_key", "<redacted>"}, {"concurrency", 8}}));
}

// What a request says comes back in the request's shape: the projection of the mapped
// configuration agrees with the body on every member the body set.
TEST(ConfigProjection, RoundTripsTheMappedRequest) {
  AdmissionSettings settings;
  settings.run_root = "/srv/runs";
  settings.allowed_credential_env = provider_key_env_vars();
  Json body = valid_request();
  body["manual_step"] = true;
  body["policy"]["max_tokens"] = 64;
  // The rollout condition leaves out its held-out part and the last condition its metric, so that
  // the round trip has to fill in both.
  body["stop_conditions"] = Json::array({Json{{"kind", "max_rollouts"}, {"n", 50}, {"train", 40}},
                                         Json{{"kind", "max_generations"}, {"n", 3}},
                                         Json{{"kind", "no_improvement"}, {"generations", 2}}});
  body["advanced"] = {{"pipeline", {{"mode", "async_pipelined"}, {"rollout_workers", 4}}},
                      {"timeouts", {{"container_http_seconds", 15}}},
                      {"policy_io", {{"concurrency", 2}}},
                      {"proposer_io", {{"timeout_seconds", 45}}}};
  auto request = tavro_optimizer_platform::record::from_json<GepaServiceRunRequest>(body);
  ASSERT_TRUE(request) << error_text(request);
  tavro_optimizer_platform::PromptProgram program;
  auto config = run_request_to_optimizer_config(*request, TavroOptimizerConfig::defaults(), program,
                                                settings);
  ASSERT_TRUE(config) << error_text(config);
  // The manual step flag is handed over from the request as its own argument, beside the
  // configuration.
  const Json p = project_run_config(*config, request->manual_step);

  EXPECT_EQ(p["container_url"], body["container_url"]);
  EXPECT_EQ(p["manual_step"], true);
  EXPECT_EQ(p["taskset"], body["taskset"]);
  EXPECT_EQ(p["policy"], (Json{{"api_family", "chat_completions"},
                               {"base_url", body["policy"]["base_url"]},
                               {"credentials", body["policy"]["credentials"]},
                               {"disable_reasoning", "auto"},
                               {"max_tokens", 64},
                               {"model", "policy-model"},
                               {"provider", "openai"}}));
  EXPECT_EQ(p["proposer"], (Json{{"api_family", "chat_completions"},
                                 {"credentials", body["proposer"]["credentials"]},
                                 {"model", "proposer-model"},
                                 {"provider", "openai"}}));
  // The held-out part comes back as 50 - 40 = 10. Were it left unset in a configuration with a
  // total of 50, the rule for a lone train part would give n as 40 + 50 = 90.
  EXPECT_EQ(p["stop_conditions"],
            (Json{{{"heldout", 10}, {"kind", "max_rollouts"}, {"n", 50}, {"train", 40}},
                  {{"kind", "max_generations"}, {"n", 3}},
                  {{"generations", 2}, {"kind", "no_improvement"}, {"metric", "heldout_score"}}}));
  EXPECT_EQ(p["advanced"]["pipeline"]["mode"], "async_pipelined");
  EXPECT_EQ(p["advanced"]["pipeline"]["rollout_workers"], 4);
  EXPECT_EQ(p["advanced"]["timeouts"]["container_http_seconds"], 15);
  EXPECT_EQ(p["advanced"]["policy_io"], body["advanced"]["policy_io"]);
  EXPECT_EQ(p["advanced"]["proposer_io"], (Json{{"timeout_seconds", 45}}));
  EXPECT_EQ(p["leakage"].size(), 2u);
  EXPECT_TRUE(p["resolved_pipeline"].is_object());
  // The checks above touch nine top-level members; the exact count makes the test fail when one is
  // added or dropped.
  EXPECT_EQ(p.size(), 10u);
}

}  // namespace
}  // namespace tavro_gepa_service
