// A run context on a temporary directory, step resources with small pools and candidate
// builders, shared by the proposer-side generation tests.
#pragma once

#include <string>
#include <vector>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "test_support.hpp"

namespace tavro_gepa::generation_test {

namespace platform = tavro_optimizer_platform;
using platform::Json;

// The one `field` names both the module's candidate field and the key of the seed text, so the
// seed has a value for the mutable module whatever name is passed. The default equals the target
// module that RunFixture configures.
inline platform::PromptProgram one_module_program(std::string field = "system_prompt") {
  platform::PromptProgram program;
  program.version = "v1";
  program.program_id = "prog";
  platform::PromptModule module;
  module.module_id = "main";
  module.is_mutable = true;
  module.candidate_field = field;
  program.modules.push_back(module);
  program.seed_candidate.fields[field] = "seed text";
  return program;
}

inline CandidateRecord candidate(std::string id, std::map<std::string, std::string> payload,
                                 std::string source = "seed", std::string status = "registered") {
  CandidateRecord c;
  c.candidate_id = std::move(id);
  c.payload.fields = std::move(payload);
  // Reads c.candidate_id and c.payload, so both must be set before this call.
  c.lever_bundle = platform::LeverBundle::from_prompt_payload(c.candidate_id, std::nullopt,
                                                              c.payload);
  c.source = std::move(source);
  c.status = std::move(status);
  return c;
}

// context_ is declared last and so destroyed first, while the directory, environment and
// configuration it was opened with still exist.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    config_ = platform::TavroOptimizerConfig::defaults();
    config_.run.run_id = "r1";
    config_.run.output_dir = dir_.path() / "runs";
    config_.candidate.target_modules = {"system_prompt"};
  }
  // Opens the context on the first call and returns the same one afterwards, so a test has to
  // change config_ before that call for the opening to see it.
  GepaRunContext& context() {
    if (!context_) {
      auto opened = open_gepa_run_context(config_, {}, env_);
      EXPECT_TRUE(opened) << opened.error().to_string();
      context_.emplace(std::move(*opened));
    }
    return *context_;
  }
  // The minibatch row repeats the first train row, while the heldout row shares neither id nor
  // text with them. Finding its text in an output therefore shows that heldout data got there.
  GepaStepResources resources() {
    auto client = platform::ContainerClient::for_url("http://127.0.0.1:1", env_);
    EXPECT_TRUE(client);
    return GepaStepResources{
        .container_client = std::move(*client),
        .prompt_program = one_module_program(),
        .objective_set = {},
        .train_rows = {Json::parse(R"({"task_id":"t1","text":"first train row"})"),
                       Json::parse(R"({"task_id":"t2","text":"second train row"})")},
        .minibatch_rows = {Json::parse(R"({"task_id":"t1","text":"first train row"})")},
        .reflection_rows = {},
        .heldout_rows = {Json::parse(R"({"task_id":"h1","text":"HELDOUT SECRET ROW"})")},
        .rollout_task_id = "task-1"};
  }

  platform::test_support::TempDir dir_;
  platform::FakeEnv env_;
  platform::TavroOptimizerConfig config_;
  std::optional<GepaRunContext> context_;
};

}  // namespace tavro_gepa::generation_test
