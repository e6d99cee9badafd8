// Whole runs against the fake task container with a scripted proposer: the configuration they
// start from, the feeds they write, and the kill, resume and check of a run killed midway.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../fakes/fake_task_container_process.hpp"
#include "gepa_kill_support.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "test_support.hpp"

namespace tavro_gepa::testing_support {

inline const std::string kFakeScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_task_container.py";

// The seed prompt of the whole-run fixtures, and a proposal the fake container scores higher.
inline constexpr const char* kSeed = "You are a helpful assistant.";
inline const std::string kBetter =
    std::string(kSeed) + " Classify the sentiment as positive or negative; give a concise summary.";

inline tavro_optimizer_platform::Json proposal(std::string text) {
  return tavro_optimizer_platform::Json{{"proposal_type", "parent_variation"},
                                        {"rationale", "scripted"},
                                        {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

// Two generations over four train and two heldout rows of the fake task container at `url`,
// with the policy off.
inline tavro_optimizer_platform::TavroOptimizerConfig two_generation_config(
    std::string run_id, std::filesystem::path output_dir, std::string url) {
  auto c = tavro_optimizer_platform::TavroOptimizerConfig::defaults();
  c.run.run_id = std::move(run_id);
  c.run.output_dir = std::move(output_dir);
  c.container.url = std::move(url);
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
  return c;
}

// A two-generation run of run id `run_id` over four train and two heldout rows of the fake
// task container, with the policy off.
class WholeRun : public ::testing::Test {
 protected:
  explicit WholeRun(std::string run_id) : run_id_(std::move(run_id)) {}

  void SetUp() override {
    ::setenv("GEPA_HOME", (dir_.path() / "home").c_str(), 1);
    auto fake = tavro_optimizer_platform::fakes::FakeTaskContainerProcess::start(kFakeScript, {});
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    config_ = two_generation_config(run_id_, dir_.path() / "runs", fake_->url());
  }

  std::filesystem::path run_directory() const { return config_.run.output_dir / config_.run.run_id; }
  std::filesystem::path feed() const { return run_directory() / "events.jsonl"; }

  std::string run_id_;
  tavro_optimizer_platform::test_support::TempDir dir_;
  std::unique_ptr<tavro_optimizer_platform::fakes::FakeTaskContainerProcess> fake_;
  tavro_optimizer_platform::TavroOptimizerConfig config_;
};

// The events of a feed, one value a line (lines that do not read are left out).
inline std::vector<tavro_optimizer_platform::Json> feed_events(const std::filesystem::path& feed) {
  std::ifstream in(feed);
  std::vector<tavro_optimizer_platform::Json> events;
  for (std::string line; std::getline(in, line);)
    if (auto value = tavro_optimizer_platform::parse_json(line); value && value->is_object())
      events.push_back(*value);
  return events;
}

inline std::vector<std::string> event_types(const std::filesystem::path& feed) {
  std::vector<std::string> types;
  for (const auto& event : feed_events(feed)) types.push_back(event.value("type", std::string()));
  return types;
}

// The last lines of a feed, for a failure message.
inline std::string feed_tail(const std::filesystem::path& feed) {
  const auto events = feed_events(feed);
  std::string tail;
  for (std::size_t i = events.size() > 12 ? events.size() - 12 : 0; i < events.size(); ++i)
    tail += events[i].dump().substr(0, 400) + "\n";
  return tail;
}

inline std::vector<std::int64_t> sequence_numbers(const std::filesystem::path& feed) {
  std::vector<std::int64_t> numbers;
  for (const auto& event : feed_events(feed))
    numbers.push_back(event.value("sequence_number", std::int64_t{-1}));
  return numbers;
}

// How many times each value of `field` appears among the events of `type`.
inline std::map<std::string, int> count_by_field(
    const std::vector<tavro_optimizer_platform::Json>& events, std::string_view type,
    std::string_view field) {
  std::map<std::string, int> counts;
  for (const auto& event : events) {
    if (event.value("type", std::string()) != type) continue;
    const auto& fields = event["fields"];
    if (fields.contains(field) && fields[field].is_string())
      counts[fields[field].get<std::string>()] += 1;
  }
  return counts;
}

// A feed line as two runs of one schedule write it alike, whichever order their workers'
// answers came back in: its type and message, and what it is about (the candidate, stage,
// row, generation, chunk, job or rollout it names), less its number, time and running figures.
// Ids made from the run id are told apart by what they name.
inline std::string comparable(const tavro_optimizer_platform::Json& event,
                              const std::string& run_id) {
  using tavro_optimizer_platform::Json;
  const Json fields = event.value("fields", Json::object());
  Json about = Json::object();
  if (fields.is_object())
    for (const char* key : {"candidate_id", "stage", "example_id", "generation", "proposal_index",
                            "chunk_id", "job_id", "rollout_id", "from", "to", "trigger"})
      if (fields.contains(key)) about[key] = fields[key];
  std::string text = about.dump();
  for (std::size_t at = text.find(run_id); !run_id.empty() && at != std::string::npos;
       at = text.find(run_id, at))
    text.replace(at, run_id.size(), "RUN");
  return event.value("type", std::string()) + " " + event.value("message", std::string()) + " " +
         tavro_optimizer_platform::test_support::replace_hex_runs(text, 16, "#");
}

inline std::map<std::string, int> comparable_lines(const std::filesystem::path& feed,
                                            const std::string& run_id) {
  std::map<std::string, int> lines;
  for (const tavro_optimizer_platform::Json& event : feed_events(feed)) {
    // The limit estimate forecasts from the timings it has seen, so its lines follow the
    // clock; a state transition carries the time it was made at, and is checked with the
    // lines that do; a resume announces itself, which an unbroken run never does.
    const std::string type = event.value("type", std::string());
    if (type != "optimizer.limit.estimate_updated" && type != "optimizer.state.transitioned" &&
        type != "gepa.run.resumed")
      lines[comparable(event, run_id)] += 1;
  }
  return lines;
}

// Every line of `resumed` that the unbroken run's feed holds fewer times, with both counts.
inline std::vector<std::string> lines_beyond(const std::filesystem::path& unbroken,
                                      const std::filesystem::path& resumed) {
  const auto expected = comparable_lines(unbroken, unbroken.parent_path().filename().string());
  std::vector<std::string> extra;
  for (const auto& [line, count] :
       comparable_lines(resumed, resumed.parent_path().filename().string())) {
    const auto found = expected.find(line);
    const int wanted = found == expected.end() ? 0 : found->second;
    if (count > wanted)
      extra.push_back(std::to_string(count) + " against " + std::to_string(wanted) + ": " +
                      line.substr(0, 300));
  }
  return extra;
}

// Both feeds of the run numbered 1, 2, ... line by line, with as many lines as each other.
inline ::testing::AssertionResult gapless_feeds(const std::filesystem::path& run_dir) {
  const auto numbers = sequence_numbers(run_dir / "events.jsonl");
  const auto optimizer = sequence_numbers(run_dir / "events.optimizer.jsonl");
  if (numbers.empty()) return ::testing::AssertionFailure() << "events.jsonl is empty";
  if (optimizer.size() != numbers.size())
    return ::testing::AssertionFailure() << "events.jsonl has " << numbers.size()
                                         << " lines, events.optimizer.jsonl " << optimizer.size();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto expected = static_cast<std::int64_t>(i + 1);
    if (numbers[i] != expected || optimizer[i] != expected)
      return ::testing::AssertionFailure() << "line " << i + 1 << " is numbered " << numbers[i]
                                           << " and " << optimizer[i] << " in the two feeds";
  }
  return ::testing::AssertionSuccess();
}

// Every file the result of a finished run names is there, and its manifest reads back as the
// result.
inline ::testing::AssertionResult result_files_complete(
    const tavro_optimizer_platform::artifacts::GepaRunResult& result) {
  for (const std::string& path :
       {result.manifest_path, result.event_feed_path, result.normalized_event_feed_path,
        result.candidate_registry_path, result.frontier_path, result.score_chart_path,
        result.storage_report_path, result.workspace_db_path})
    if (!std::filesystem::exists(path)) return ::testing::AssertionFailure() << path << " is missing";
  auto manifest = tavro_optimizer_platform::read_file(result.manifest_path);
  if (!manifest) return ::testing::AssertionFailure() << manifest.error().to_string();
  auto read_back = tavro_optimizer_platform::artifacts::GepaRunResult::from_json_text(*manifest);
  if (!read_back) return ::testing::AssertionFailure() << read_back.error().to_string();
  if (read_back->best_candidate != result.best_candidate)
    return ::testing::AssertionFailure() << "the manifest names another best candidate: "
                                         << read_back->best_candidate.dump();
  return ::testing::AssertionSuccess();
}

// A run of `config` answered by a fresh scripted proposer over `rounds`.
inline tavro_optimizer_platform::Result<tavro_optimizer_platform::artifacts::GepaRunResult>
run_scripted(const tavro_optimizer_platform::TavroOptimizerConfig& config,
             const std::vector<tavro_optimizer_platform::Json>& rounds,
             std::chrono::milliseconds proposer_latency = {}, GepaExecutionOptions options = {}) {
  auto proposer = ScriptedProposer::by_generation(rounds, proposer_latency);
  ScopedProposerBackends backends(proposer->backends());
  return execute_gepa_with_options(config, std::move(options));
}

// Runs `config` in a forked child that `arm` has set to kill itself at some point of the run;
// true when the child died of SIGKILL.
inline bool killed_itself(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                          const std::vector<tavro_optimizer_platform::Json>& rounds,
                          const std::function<void()>& arm, GepaExecutionOptions options = {}) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    arm();
    ::_exit(run_scripted(config, rounds, {}, std::move(options)) ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs `config` in a forked child, its proposer answering after `proposer_latency`, and kills
// it as soon as `query` counts a row of its workspace; true when the child died of that kill.
inline bool killed_when(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                        const std::vector<tavro_optimizer_platform::Json>& rounds,
                        const std::string& query,
                        std::chrono::milliseconds proposer_latency = {}) {
  return run_killed_when(
      [&] { return run_scripted(config, rounds, proposer_latency).has_value(); },
      config.run.output_dir / config.run.run_id / "workspace.sqlite", query);
}

// No job, budget reservation or runtime effect of the run's workspace left open.
inline ::testing::AssertionResult nothing_left_open(const std::filesystem::path& run_dir) {
  const auto db = run_dir / "workspace.sqlite";
  const std::pair<const char*, const char*> open[] = {
      {"optimizer_jobs", "status IN ('pending', 'leased', 'running', 'retry_scheduled')"},
      {"budget_reservations", "status NOT IN ('committed', 'released')"},
      {"runtime_effects", "status NOT IN ('completed', 'failed', 'cancelled', 'rejected')"}};
  for (const auto& [table, where] : open) {
    const auto rows = count_rows(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + where);
    if (rows != 0) return ::testing::AssertionFailure() << rows << " rows of " << table << " left open";
  }
  return ::testing::AssertionSuccess();
}

// The request cache's accesses the run's workspace holds are numbered 1 to N, each once: every
// process stored those of its committed steps, and the next numbered on after them.
inline ::testing::AssertionResult cache_accesses_numbered_on(const std::filesystem::path& run_dir) {
  const auto db = run_dir / "workspace.sqlite";
  const auto count = count_rows(db, "SELECT COUNT(*) FROM cache_accesses");
  const auto highest = count_rows(db, "SELECT COALESCE(MAX(sequence_number), 0) FROM cache_accesses");
  const auto distinct = count_rows(db, "SELECT COUNT(DISTINCT sequence_number) FROM cache_accesses");
  if (count == highest && distinct == count) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << count << " cache accesses stored, numbered up to "
                                       << highest << " with " << distinct << " numbers";
}

// What a run resumed to its end after a kill must show, whatever the kill's moment: both feeds
// numbered without a gap or a repeat, the run's end as the last event, each job completed once
// and each rollout chunk started and finished once on the feed, the cache accesses numbered
// without a gap or a repeat, and nothing of the workspace left open.
inline ::testing::AssertionResult resumed_cleanly(const std::filesystem::path& run_dir) {
  if (auto gapless = gapless_feeds(run_dir); !gapless) return gapless;
  if (auto numbered = cache_accesses_numbered_on(run_dir); !numbered) return numbered;
  const auto events = feed_events(run_dir / "events.jsonl");
  if (events.back().value("type", std::string()) != "gepa.run.finished")
    return ::testing::AssertionFailure() << "the feed ends with " << events.back().dump();
  const std::pair<std::string_view, std::string_view> once_each[] = {
      {"runtime.job.completed", "job_id"},
      {"rollout.chunk.started", "chunk_id"},
      {"rollout.chunk.finished", "chunk_id"}};
  for (const auto& [type, key] : once_each)
    for (const auto& [id, count] : count_by_field(events, type, key))
      if (count != 1)
        return ::testing::AssertionFailure()
               << "the feed has " << count << " " << type << " lines of " << id;
  return nothing_left_open(run_dir);
}

// Kills a run of `config` with `kill` (true when the run died of it), lets `at_kill` look at
// what the kill left, then resumes the run to its end with a proposer answering `rounds` at
// once and checks that it resumed cleanly. The resumed run's result; none after a fatal failure
// it reported.
inline std::optional<tavro_optimizer_platform::artifacts::GepaRunResult> kill_and_resume(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const std::vector<tavro_optimizer_platform::Json>& rounds, const std::function<bool()>& kill,
    const std::function<void()>& at_kill = {}) {
  const auto run_dir = config.run.output_dir / config.run.run_id;
  if (!kill()) {
    ADD_FAILURE() << "the run ended before the kill point";
    return std::nullopt;
  }
  if (at_kill) at_kill();
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  auto result = run_scripted(config, rounds);
  if (!result) {
    ADD_FAILURE() << result.error().to_string() << "\n" << feed_tail(run_dir / "events.jsonl");
    return std::nullopt;
  }
  EXPECT_TRUE(resumed_cleanly(run_dir));
  return std::move(*result);
}

}  // namespace tavro_gepa::testing_support
