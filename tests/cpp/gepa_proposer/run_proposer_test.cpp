/*
 * Drives run_proposer from a backend name in the config to the response JSON or the error. The
 * first tests replace the backends with scripted or failing functions, and the later ones let the
 * real app-server road talk to a fake agent script started with python3. The fixture builds one
 * config, program and parent candidate, and each test changes the config or environment it needs
 * before the call. A null backends pointer leaves the choice to a live scoped override, or else to
 * the real roads.
 */
#include "tavro_gepa/proposer/run_proposer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;

// Adjacent string literals are joined here, so the build must define TAVRO_SOURCE_DIR as a quoted
// string.
constexpr const char* kFakeScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py";

class RunProposer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::test_support::make_temp_dir("run_proposer");
    config_.run.run_id = "r1";
    config_.candidate.target_modules = {"system_prompt"};
    config_.proposer.provider = "deepseek";
    parent_.candidate_id = "gepa_parent";
    parent_.payload.fields["system_prompt"] = "Label the ticket.";
    // The parent is copied here, after its payload is set; a test that changes parent_ later must
    // refill this list too.
    candidates_ = {parent_};
    platform::PromptModule module;
    module.module_id = "m";
    module.is_mutable = true;
    // This is the same key as in target_modules and in the parent's payload; module_id differs on
    // purpose from all three uses.
    module.candidate_field = "system_prompt";
    program_.modules.push_back(module);
  }
  // The generation is fixed at 3 and dir_ itself is the workspace. Pools left out are sent as a
  // null Json, which a backend then sees as an empty object.
  platform::Result<Json> run(const ProposerBackends* backends, Json pools = Json()) {
    return run_proposer(config_, program_, parent_, candidates_, 3, std::move(pools),
                        dir_.string(), backends);
  }
  // The app-server road against the fake agent, given `extra` words after its own.
  void use_fake_app_server(const std::vector<std::string>& extra = {}) {
    ::setenv("OPENAI_API_KEY", "sk-test-secret-0123456789", 1);
    config_.proposer.backend = "codex_app_server";
    config_.proposer.auth_mode = "api_key";
    config_.proposer.model = "deepseek-chat";
    config_.proposer.timeout_seconds = 20;
    config_.proposer.command = {"python3", kFakeScript, "app-server", "--write-manifest"};
    config_.proposer.command.insert(config_.proposer.command.end(), extra.begin(), extra.end());
  }
  std::filesystem::path dir_;
  platform::TavroOptimizerConfig config_;
  platform::PromptProgram program_;
  CandidateRecord parent_;
  std::vector<CandidateRecord> candidates_;
};

TEST_F(RunProposer, BackendTable) {
  auto scripted = ScriptedProposer::make([](const auto&) { return parse(R"([{"content":"x"}])"); });
  const ProposerBackends backends = scripted->backends();
  // An empty config_error means the call must succeed; otherwise it holds the whole error text.
  struct Case {
    const char* backend;
    std::optional<std::string> config_error;
  };
  // Names are matched exactly: neither capitals nor a leading space are forgiven.
  // local_process_json gets a message of its own, and a quote inside a name is escaped in the
  // text.
  const Case cases[] = {
      {"codex_app_server", std::nullopt},
      {"chat_completions", std::nullopt},
      {"deepseek_chat", std::nullopt},
      {"local_process_json",
       "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
       "codex_app_server workspace-backed proposing"},
      {"Codex_App_Server",
       "unsupported proposer.backend \"Codex_App_Server\"; expected codex_app_server, "
       "chat_completions, or deepseek_chat"},
      {" codex_app_server",
       "unsupported proposer.backend \" codex_app_server\"; expected codex_app_server, "
       "chat_completions, or deepseek_chat"},
      {"a\"b",
       "unsupported proposer.backend \"a\\\"b\"; expected codex_app_server, chat_completions, "
       "or deepseek_chat"},
  };
  for (const Case& c : cases) {
    config_.proposer.backend = c.backend;
    testing::internal::CaptureStderr();
    auto response = run(&backends);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.backend;
    if (c.config_error) {
      ASSERT_FALSE(response) << c.backend;
      EXPECT_EQ(response.error().get_if<platform::OptimizerError::Config>()->text, *c.config_error);
      continue;
    }
    ASSERT_TRUE(response) << c.backend;
    EXPECT_EQ(response->at("proposals"), parse(R"([{"content":"x"}])"));
    // The response repeats the configured name, so deepseek_chat stays deepseek_chat here although
    // its failure line speaks of chat_completions.
    EXPECT_EQ(response->at("backend"), c.backend);
  }
  // Only the three roads reached the script, each with an empty pools document.
  ASSERT_EQ(scripted->calls().size(), 3u);
  EXPECT_EQ(scripted->calls()[0].task_pool_rows, Json::object());
  EXPECT_EQ(scripted->calls()[0].generation, 3u);
  EXPECT_EQ(scripted->calls()[0].parent_candidate_id, "gepa_parent");
}

// One failure is run through both roads with progress off and on, so the stderr text can be
// compared whole, including that it is a single line.
TEST_F(RunProposer, FailureLines) {
  ProposerBackends failing{
      .app_server = [](auto) -> platform::Result<Json> {
        return platform::fail(platform::OptimizerError::Proposer{"agent gave up"});
      },
      .chat = nullptr};
  // Both roads share one failing function, so the two printed lines can differ only in the label
  // that run_proposer puts before the error.
  failing.chat = failing.app_server;
  config_.proposer.backend = "codex_app_server";
  // While progress is off nothing is printed: the error says it all.
  ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL");
  testing::internal::CaptureStderr();
  auto response = run(&failing);
  std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  EXPECT_EQ(lines, "");
  ::setenv("TAVRO_OPTIMIZERS_TERMINAL", "1", 1);
  // A failed ASSERT returns from the test at once; the destructor still unsets the variable, so
  // later tests in this process start with progress off.
  struct ProgressOff {
    ~ProgressOff() { ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL"); }
  } progress_off;
  testing::internal::CaptureStderr();
  response = run(&failing);
  lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  EXPECT_EQ(lines, "[gepa-proposer] codex_app_server proposer failed: " +
                       response.error().to_string() + "\n");
  config_.proposer.backend = "deepseek_chat";
  testing::internal::CaptureStderr();
  response = run(&failing);
  lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "[gepa-proposer] chat_completions proposer (deepseek) failed: " +
                       response.error().to_string() + "\n");

  // The real chat road without a key fails through the same line.
  ::unsetenv("DEEPSEEK_API_KEY");
  // The key is unset before this call, so the result does not depend on the environment the tests
  // are started from.
  const ProposerBackends defaults = default_proposer_backends();
  testing::internal::CaptureStderr();
  response = run(&defaults);
  lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  EXPECT_EQ(lines, "[gepa-proposer] chat_completions proposer (deepseek) failed: " +
                       response.error().to_string() + "\n");
}

TEST_F(RunProposer, ScopedOverrideAndPools) {
  auto scripted = ScriptedProposer::by_generation({parse("[]"), parse(R"([{"a":"b"}])")});
  {
    // The override lasts until the closing brace, and the null pointer passed to run is what lets
    // it take effect.
    ScopedProposerBackends scope(scripted->backends());
    auto response = run(nullptr, parse(R"({"schema_version":"gepa_task_pools.v1"})"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->at("proposals"), parse(R"([{"a":"b"}])"));  // generation 3: the last
  }
  // The script object outlives the override, so its recorded calls can still be read here.
  ASSERT_EQ(scripted->calls().size(), 1u);
  EXPECT_EQ(scripted->calls()[0].task_pool_rows.at("schema_version"), "gepa_task_pools.v1");
  EXPECT_EQ(scripted->calls()[0].candidate_ids, std::vector<std::string>{parent_.candidate_id});
}

TEST_F(RunProposer, AppServerRoadAgainstTheFake) {
  use_fake_app_server();
  auto response = run(nullptr);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->at("backend"), "codex_app_server");
  ASSERT_EQ(response->at("proposals").size(), 1u);
  // Only the sign of the cost is checked, which leaves the fake free to report other token counts.
  EXPECT_GT(response->at("usage").at("cost_usd").get<double>(), 0.0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state" / "parent_payload.json"));
}


// The agent is a child process writing into the round's workspace itself, past the file layer:
// what it leaves there still counts against the disk budget of a directory holding the
// workspace, and the next event refuses with the hard limit naming that directory.
TEST_F(RunProposer, WhatTheAgentWritesIntoItsWorkspaceCountsAgainstTheDiskBudget) {
  // 3 MiB is 3145728 bytes, above both limits of 1 and 2 MiB set below, so this one file is enough
  // to cross the hard limit.
  constexpr std::uint64_t kScratch = 3 * 1024 * 1024;
  use_fake_app_server({"--scratch-bytes", std::to_string(kScratch)});
  const std::filesystem::path root = dir_ / "runs";
  const double mib = 1.0 / 1024.0;  // one MiB in GB
  auto budget = platform::DiskBudget::make({true, 1 * mib, 2 * mib, root}, root);
  ASSERT_TRUE(budget) << budget.error().to_string();
  auto events = platform::EventWriter::open(root / "r1" / "events.jsonl", false, "r1",
                                            platform::OptimizerAlgorithm::Gepa);
  ASSERT_TRUE(events) << events.error().to_string();
  platform::EventWriter writer = std::move(*events).with_disk_budget(*budget);
  // This event must pass: it shows that the budget still had room, so the later refusal comes from
  // what was written in between.
  ASSERT_TRUE(writer.emit("test.before", "", Json::object()));
  const std::filesystem::path workspace = root / "r1" / "proposer_workspaces" / "generation_003";
  // Called directly because the fixture's helper would use dir_ as the workspace, which lies above
  // the budget's root and not inside it.
  auto response = run_proposer(config_, program_, parent_, candidates_, 3, Json(),
                               workspace.string(), nullptr);
  ASSERT_TRUE(response) << response.error().to_string();
  ASSERT_EQ(std::filesystem::file_size(workspace / "scratch" / "notes.txt"), kScratch);
  // The budget's own figure is compared with a fresh measurement of the tree, so the agent's bytes
  // have to be in it before the next event is tried.
  EXPECT_EQ(budget->evaluate()->used_bytes, *platform::directory_size_bytes(root));
  auto refused = writer.emit("test.after", "", Json::object());
  ASSERT_FALSE(refused);
  const auto* exceeded = refused.error().get_if<platform::OptimizerError::DiskBudgetExceeded>();
  ASSERT_NE(exceeded, nullptr) << refused.error().to_string();
  EXPECT_EQ(exceeded->limit_kind, "hard");
  EXPECT_EQ(refused.error().to_string(),
            "disk budget hard limit exceeded path=" + platform::display_path(root) +
                " used_bytes=" + std::to_string(*platform::directory_size_bytes(root)) +
                " limit_bytes=" + std::to_string(budget->hard_bytes()));
  // Two emits, a proposer round and an evaluate still add up to one walk, so the usage is not
  // measured from scratch at each check.
  EXPECT_EQ(budget->walks(), 1u);
}

}  // namespace
}  // namespace tavro_gepa
