// The scheduler driving the real engine step against the fake task container and the fake
// chat model: a whole run tick by tick, and a stop that finishes a run with its best.
#include <gtest/gtest.h>

#include <map>

#include "../../fakes/fake_task_container_process.hpp"
#include "tavro_gepa_service/runs/service_cursors.hpp"
#include "tavro_gepa_service/scheduling/run_control.hpp"
#include "tavro_gepa_service/scheduling/scheduler.hpp"
#include "gepa_kill_support.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::TavroOptimizerConfig;
using platform::workspace::RunRequestQueue;

TickRequest slot01() {
  TickRequest request;
  request.worker_id = "w-slot-01";
  return request;
}

class EngineTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GEPA_HOME", (dir_.path() / "home").c_str(), 1);
    auto container = platform::fakes::FakeTaskContainerProcess::start(
        TAVRO_SOURCE_DIR "/tests/fakes/fake_task_container.py");
    ASSERT_TRUE(container) << container.error();
    container_ = std::move(*container);
    auto chat = platform::fakes::FakeTaskContainerProcess::start(
        TAVRO_SOURCE_DIR "/tests/fakes/fake_chat_server.py", {"--key", "tick-chat-key"});
    ASSERT_TRUE(chat) << chat.error();
    chat_ = std::move(*chat);
    ::setenv("TICK_CHAT_KEY", "tick-chat-key", 1);
    db_ = dir_.path() / "service.sqlite";
    ASSERT_TRUE(platform::workspace::WorkspaceStore::open(db_));
  }

  TavroOptimizerConfig config(std::string run_id) {
    auto c = TavroOptimizerConfig::defaults();
    c.run.run_id = std::move(run_id);
    c.run.output_dir = dir_.path() / "runs";
    c.container.url = container_->url();
    c.candidate.target_modules = {"system_prompt"};
    c.taskset.train_ids = {"train-01", "train-02", "train-03", "train-04"};
    c.taskset.heldout_ids = {"heldout-01", "heldout-02"};
    c.gepa.task_pools = {.pareto = c.taskset.train_ids,
                         .minibatch = c.taskset.train_ids,
                         .reflection = c.taskset.train_ids,
                         .heldout = c.taskset.heldout_ids};
    c.gepa.max_generations = 2;
    c.gepa.minibatch_size = 2;
    c.policy.enabled = false;
    c.taskset.train_split = "train";
    c.taskset.heldout_split = "heldout";
    c.proposer.backend = "chat_completions";
    c.proposer.provider = "openai";
    c.proposer.model = "fake-model";
    c.proposer.auth_mode = "api_key";
    c.proposer.api_key_env = "TICK_CHAT_KEY";
    c.proposer.base_url = chat_->url();
    return c;
  }

  platform::workspace::WorkspaceRunRequestStatus submit(const TavroOptimizerConfig& c) {
    auto store = *platform::workspace::WorkspaceStore::open_existing(db_);
    auto submitted = RunRequestQueue(store).submit_run_config_with_identity(
        c, "test", 0, false, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(submitted) << submitted.error().to_string();
    return submitted->request;
  }

  platform::workspace::WorkspaceRunRequestStatus row(const std::string& id) {
    auto store = *platform::workspace::WorkspaceStore::open_existing(db_);
    return *RunRequestQueue(store).run_request(id);
  }

  // Ticks slot 01 until the request is final; the number of ticks it took.
  int run_to_end(const std::string& id, const TickSettings& settings, int limit = 400) {
    for (int i = 0; i < limit; ++i) {
      auto outcome = tick_next_unit_inner(settings, slot01());
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      if (!outcome) return i;
      const auto status = row(id).status;
      if (status == "completed" || status == "failed" || status == "cancelled") return i + 1;
    }
    return limit;
  }

  platform::test_support::TempDir dir_;
  std::unique_ptr<platform::fakes::FakeTaskContainerProcess> container_;
  std::unique_ptr<platform::fakes::FakeTaskContainerProcess> chat_;
  std::filesystem::path db_;
};

TEST_F(EngineTicks, AWholeRunTickByTickReachesCompletedWithItsResultFiles) {
  const auto request = submit(config("whole"));
  TickSettings settings;
  settings.db_path = db_;
  settings.service_url = "http://127.0.0.1:1";
  run_to_end(request.request_id, settings);
  const auto done = row(request.request_id);
  ASSERT_EQ(done.status, "completed") << done.error.dump();
  ASSERT_TRUE(done.result_manifest_path);
  EXPECT_TRUE(std::filesystem::exists(*done.result_manifest_path));
  EXPECT_TRUE(done.best_candidate_id);
  EXPECT_TRUE(done.result["stopped_by"].is_object()) << done.result.dump();
  EXPECT_EQ(*latest_cursor_phase(done), "completed");
}

TEST_F(EngineTicks, AStoppedRunEndsWithAManifestAndItsBestCandidate) {
  auto c = config("stopped");
  c.gepa.max_generations = 50;
  const auto request = submit(c);
  TickSettings settings;
  settings.db_path = db_;
  // Into the first generation, then stop.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(tick_next_unit_inner(settings, slot01()));
    auto phase = latest_cursor_phase(row(request.request_id));
    if (phase && *phase && **phase == "proposer_waiting") break;
  }
  GepaServiceRuntime runtime;
  runtime.config = GepaServiceConfig::make(db_.string(), "127.0.0.1:0");
  ASSERT_TRUE(control_run(runtime, "stopped", "stop"));
  run_to_end(request.request_id, settings);
  const auto done = row(request.request_id);
  ASSERT_EQ(done.status, "completed") << done.error.dump();
  ASSERT_TRUE(done.result_manifest_path);
  EXPECT_TRUE(std::filesystem::exists(*done.result_manifest_path));
  EXPECT_TRUE(done.best_candidate_id);
  EXPECT_EQ(done.result["stopped_by"], (Json{{"kind", "external_signal"}}));
  EXPECT_EQ(*latest_cursor_phase(done), "completed");
}

// Every file of a run directory but its lock file, with its bytes.
std::map<std::string, std::string> run_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != "run.lock")
      files[entry.path().string()] = platform::read_file(entry.path()).value_or("<unreadable>");
  return files;
}

TEST_F(EngineTicks, ATickOfARunDirectoryAnotherWriterHoldsFailsAtOnceAndChangesNothing) {
  const auto request = submit(config("held"));
  TickSettings settings;
  settings.db_path = db_;
  // Started and a few steps in.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(tick_next_unit_inner(settings, slot01()));
  const auto before_row = row(request.request_id);
  ASSERT_EQ(before_row.status, "running");
  const auto run_dir = dir_.path() / "runs" / "held";
  const auto before = run_files(run_dir);
  {
    tavro_gepa::testing_support::RunDirectoryHeldElsewhere holder(run_dir);
    ASSERT_GT(holder.pid, 0);
    auto refused = tick_next_unit_inner(settings, slot01());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("is in use by process " +
                                               std::to_string(holder.pid)),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(run_files(run_dir), before);
    EXPECT_EQ(row(request.request_id).status, "running");

    // A control call that writes the cursor is one more writer: refused before the row or
    // the cursor changes.
    GepaServiceRuntime runtime;
    runtime.config = GepaServiceConfig::make(db_.string(), "127.0.0.1:0");
    auto paused = control_run(runtime, "held", "pause", 60);
    ASSERT_FALSE(paused);
    EXPECT_NE(paused.error().to_string().find("is in use by process " + std::to_string(holder.pid)),
              std::string::npos)
        << paused.error().to_string();
    EXPECT_EQ(run_files(run_dir), before);
    EXPECT_EQ(row(request.request_id).status, "running");
  }
  run_to_end(request.request_id, settings);
  EXPECT_EQ(row(request.request_id).status, "completed") << row(request.request_id).error.dump();
}

}  // namespace
}  // namespace tavro_gepa_service
