// Whole runs of the serial engine against the fake task container with a scripted proposer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../fakes/fake_task_container_process.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;

const std::string kFakeScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_task_container.py";
constexpr const char* kSeed = "You are a helpful assistant.";

std::vector<std::string> event_types(const std::filesystem::path& feed) {
  std::ifstream in(feed);
  std::vector<std::string> types;
  for (std::string line; std::getline(in, line);) {
    auto value = parse_json(line);
    if (value && value->contains("type")) types.push_back((*value)["type"].get<std::string>());
  }
  return types;
}

std::size_t lines_with(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
  return count;
}

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "scripted"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

class SerialRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GEPA_HOME", (dir_.path() / "home").c_str(), 1);
    auto fake = fakes::FakeTaskContainerProcess::start(kFakeScript, {});
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    config_ = TavroOptimizerConfig::defaults();
    config_.run.run_id = "serial";
    config_.run.output_dir = dir_.path() / "runs";
    config_.container.url = fake_->url();
    config_.candidate.target_modules = {"system_prompt"};
    config_.taskset.train_ids = {"train-01", "train-02", "train-03", "train-04"};
    config_.taskset.heldout_ids = {"heldout-01", "heldout-02"};
    config_.gepa.task_pools = {.pareto = config_.taskset.train_ids,
                               .minibatch = config_.taskset.train_ids,
                               .reflection = config_.taskset.train_ids,
                               .heldout = config_.taskset.heldout_ids};
    config_.gepa.max_generations = 2;
    config_.gepa.minibatch_size = 2;
    config_.policy.enabled = false;
    config_.taskset.train_split = "train";
    config_.taskset.heldout_split = "heldout";
  }

  test_support::TempDir dir_;
  std::unique_ptr<fakes::FakeTaskContainerProcess> fake_;
  TavroOptimizerConfig config_;
};

TEST_F(SerialRun, ImprovesOnTheSeedAndCompletes) {
  auto proposer = ScriptedProposer::by_generation(
      {Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                  "negative; give a concise summary.")}),
       Json::array({proposal("Be terse.")})});
  ScopedProposerBackends backends(proposer->backends());
  auto result = execute_gepa(config_);
  const auto feed = config_.run.output_dir / "serial" / "events.jsonl";
  const auto types = event_types(feed);
  std::string tail;
  for (std::size_t i = types.size() > 15 ? types.size() - 15 : 0; i < types.size(); ++i)
    tail += types[i] + "\n";
  std::string failed;
  {
    std::ifstream in(feed);
    for (std::string line; std::getline(in, line);)
      if (line.find("attempt.failed") != std::string::npos) {
        failed = line;
        break;
      }
  }
  ASSERT_TRUE(result) << result.error().to_string() << "\nlast events:\n" << tail << failed;
  // The better proposal of generation 1 is accepted and delivered; the worse one is not.
  const std::string best = result->best_candidate.dump();
  EXPECT_NE(best.find("Classify the sentiment as positive or negative"), std::string::npos) << best;
  EXPECT_EQ(best.find("Be terse."), std::string::npos) << best;
  EXPECT_EQ(proposer->calls().size(), 2u);

  // Every result file is there, the manifest reads back as the result, the registry has one
  // started and one finished line, and the feed holds the job telemetry in order.
  for (const std::string& path :
       {result->manifest_path, result->event_feed_path, result->normalized_event_feed_path,
        result->candidate_registry_path, result->frontier_path, result->score_chart_path,
        result->storage_report_path, result->workspace_db_path})
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  auto manifest = read_file(result->manifest_path);
  ASSERT_TRUE(manifest);
  auto read_back = artifacts::GepaRunResult::from_json_text(*manifest);
  ASSERT_TRUE(read_back) << read_back.error().to_string();
  EXPECT_EQ(read_back->best_candidate, result->best_candidate);
  EXPECT_EQ(lines_with(result->run_registry_path, "\"started\""), 1u);
  EXPECT_EQ(lines_with(result->run_registry_path, "\"finished\""), 1u);
  const auto first_job = std::find(types.begin(), types.end(), "runtime.job.completed");
  ASSERT_NE(first_job, types.end());
  EXPECT_LT(std::find(types.begin(), types.end(), "gepa.run.started"), first_job);
  EXPECT_EQ(types.back(), "gepa.run.finished");
}

TEST_F(SerialRun, TwoIdenticalRunsWriteTheSameNormalizedFeed) {
  std::vector<std::string> feeds;
  const auto root = config_.run.output_dir;
  for (const char* output : {"first", "second"}) {
    auto proposer = ScriptedProposer::by_generation(
        {Json::array({proposal(std::string(kSeed) + " Mention the sentiment.")})});
    ScopedProposerBackends backends(proposer->backends());
    config_.run.output_dir = root / output;
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string();
    feeds.push_back(*read_file(result->normalized_event_feed_path));
  }
  EXPECT_EQ(feeds[0], feeds[1]);


}

TEST_F(SerialRun, ImprovesWithTheChatCompletionsProposer) {
  auto chat = fakes::FakeTaskContainerProcess::start(
      TAVRO_SOURCE_DIR "/tests/fakes/fake_chat_server.py", {"--key", "serial-chat-key"});
  ASSERT_TRUE(chat) << chat.error();
  ::setenv("SERIAL_CHAT_KEY", "serial-chat-key", 1);
  config_.run.run_id = "chat";
  config_.proposer.backend = "chat_completions";
  config_.proposer.provider = "openai";
  config_.proposer.model = "fake-model";
  config_.proposer.auth_mode = "api_key";
  config_.proposer.api_key_env = "SERIAL_CHAT_KEY";
  config_.proposer.base_url = (*chat)->url();
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->improvement_verdict);
  EXPECT_EQ(*result->improvement_verdict, "improvement_demonstrated");
  EXPECT_NE(result->best_candidate.dump().find("Always address"), std::string::npos);
}

TEST_F(SerialRun, AcceptsACandidateFromTheAppServerAgent) {
  ::setenv("OPENAI_API_KEY", "sk-serial-app-server", 1);
  config_.run.run_id = "agent";
  config_.proposer.backend = "codex_app_server";
  config_.proposer.command = {"python3", TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py",
                              "app-server", "--write-manifest", "--sentence",
                              "Classify the sentiment as positive or negative; be concise."};
  config_.proposer.auth_mode = "api_key";
  config_.proposer.provider = "deepseek";
  config_.proposer.model = "deepseek-chat";
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto types = event_types(config_.run.output_dir / "agent" / "events.jsonl");
  EXPECT_EQ(std::count(types.begin(), types.end(), "proposer.completed"), 2);
  ASSERT_TRUE(result->improvement_verdict);
  EXPECT_EQ(*result->improvement_verdict, "improvement_demonstrated");
  EXPECT_NE(result->best_candidate.dump().find("Classify the sentiment as positive or negative"),
            std::string::npos);
}

}  // namespace
}  // namespace tavro_gepa
