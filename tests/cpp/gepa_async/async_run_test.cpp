// Whole runs of the pipelined modes against the fake task container with a scripted proposer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "gepa_sync_kill.hpp"
#include "gepa_whole_run.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using namespace testing_support;


class AsyncRun : public WholeRun {
 protected:
  AsyncRun() : WholeRun("async") {}
};

struct ModeCase {
  const char* name;
  GepaPipelineMode mode;
  std::optional<std::uint64_t> chunk_size;
  bool speculative;
  std::uint64_t rollout_workers = 8;
};

TEST_F(AsyncRun, CompletesInEachModeWithTheResultFilesOfASerialRun) {
  const std::vector<ModeCase> cases = {
      {"pipelined", GepaPipelineMode::AsyncPipelined, std::nullopt, false},
      // Chunks of one row, one at a time: every group needs several chunks, and its members
      // finish one after the other (a full lane would finish the whole group at once).
      {"quorvane", GepaPipelineMode::Quorvane, 1, true, 1},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    config_.run.run_id = c.name;
    config_.gepa.pipeline.mode = c.mode;
    config_.gepa.rollout_chunk_size = c.chunk_size;
    config_.gepa.pipeline.workers.rollout = c.rollout_workers;
    config_.gepa.pipeline.speculative_completion.enabled = c.speculative;
    config_.gepa.pipeline.speculative_completion.alpha = 0.5;
    auto proposer = ScriptedProposer::by_generation(
        {Json::array({proposal(kBetter), proposal("Be terse.")}),
         Json::array({proposal("Answer in one word.")})});
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());
    EXPECT_NE(result->best_candidate.dump().find("Classify the sentiment"), std::string::npos)
        << result->best_candidate.dump();
    EXPECT_TRUE(result_files_complete(*result));

    // A completed run ticked again answers with its stored result, touching nothing.
    const auto lines = event_types(feed()).size();
    auto again = advance_gepa_config_once(config_, GepaExecutionOptions{}, false);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(again->terminal);
    EXPECT_EQ(again->message, std::string(pipeline_mode_name(c.mode)) + ": GEPA run already completed");
    ASSERT_TRUE(again->result);
    EXPECT_EQ(again->result->best_candidate, result->best_candidate);
    EXPECT_EQ(event_types(feed()).size(), lines);

    const auto types = event_types(feed());
    const auto started = std::count(types.begin(), types.end(), "rollout.chunk.started");
    EXPECT_GT(started, 0);
    EXPECT_EQ(started, std::count(types.begin(), types.end(), "rollout.chunk.finished"));
    EXPECT_EQ(types.back(), "gepa.run.finished");
    if (c.speculative) {
      // One-row chunks: the first member finishes its minibatch half-way through the group
      // and is released on its own; the rest of the group finishes without it.
      EXPECT_GE(std::count(types.begin(), types.end(), "pipeline.speculative_release.enqueued"), 1);
      EXPECT_GE(started, 8);
    }
    EXPECT_TRUE(nothing_left_open(run_directory()));
    // The lane steps stored the cache accesses they made, each once.
    EXPECT_GT(count_rows(run_directory() / "workspace.sqlite", "SELECT COUNT(*) FROM cache_accesses"), 0);
    EXPECT_TRUE(cache_accesses_numbered_on(run_directory()));
  }
}

// A prompt with every keyword of the fake's train rows: reward 1 on each row, so its
// candidate passes any minibatch; `n` makes each one another candidate.
Json perfect_proposal(int n) {
  return proposal(fmt::format(
      "sentiment positive negative summary concise extract total currency step reason #{}", n));
}

TEST_F(AsyncRun, EveryModeStopsTheLoopOnceAStopHolds) {
  struct Case {
    const char* name;
    GepaPipelineMode mode;
    bool threshold;  // else a train budget that holds one generation's candidate
    std::size_t max_rounds;
    Json stopped_by;
  };
  const Json threshold{{"kind", "score_threshold"}, {"metric", "train_score"}, {"value", 1.0}};
  const Json budget{{"kind", "max_rollouts"}, {"n", 14}};
  // The serial loop asks once: the first candidate reaches the threshold, or leaves 2 of 14
  // rollouts (seed 4, reference 2, minibatch 2, full train 4) against the 4 the next candidate's
  // minibatch and reference need. Quorvane may ask for the next round beside a minibatch or a
  // full train: before the threshold is reached, or with the seed as parent, whose reference on
  // the next minibatch may be known already; the 8 rollouts the seed and the first reference
  // leave hold four minibatches at most.
  const std::vector<Case> cases = {
      {"serial threshold", GepaPipelineMode::SyncSerial, true, 1, threshold},
      {"pipelined threshold", GepaPipelineMode::AsyncPipelined, true, 1, threshold},
      {"quorvane threshold", GepaPipelineMode::Quorvane, true, 2, threshold},
      {"serial budget", GepaPipelineMode::SyncSerial, false, 1, budget},
      {"pipelined budget", GepaPipelineMode::AsyncPipelined, false, 1, budget},
      {"quorvane budget", GepaPipelineMode::Quorvane, false, 4, budget},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.run.run_id = fmt::format("stop-{}", run++);
    config_.gepa.pipeline.mode = c.mode;
    config_.gepa.max_generations = 6;
    config_.gepa.score_threshold_value.reset();
    config_.gepa.score_threshold_metric.reset();
    config_.gepa.max_train_rollouts.reset();
    if (c.threshold) {
      config_.gepa.score_threshold_value = 1.0;
      config_.gepa.score_threshold_metric = "train_score";
    } else {
      config_.gepa.max_train_rollouts = 14;
    }
    std::atomic<int> asked{0};
    auto proposer = ScriptedProposer::make([&](const codex_app_server::CodexProposerInput&) {
      return Json::array({perfect_proposal(asked++)});
    });
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());
    EXPECT_GE(asked.load(), 1);
    EXPECT_LE(static_cast<std::size_t>(asked.load()), c.max_rounds);
    // A round whose candidate the budget could not measure shows as a deferral of its
    // minibatch or of the parent's reference; a full train that does not fit may be deferred.
    for (const Json& event : feed_events(feed())) {
      if (event.value("type", std::string()) != "candidate.deferred") continue;
      const std::string stage = event["fields"].value("stage", std::string());
      EXPECT_NE(stage, "candidate_minibatch") << event.dump();
      EXPECT_NE(stage, "parent_minibatch_reference") << event.dump();
    }
    auto manifest = read_file(result->manifest_path);
    ASSERT_TRUE(manifest);
    auto value = parse_json(*manifest);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["stopped_by"], c.stopped_by);
    EXPECT_TRUE(nothing_left_open(run_directory()));
  }
}

TEST_F(AsyncRun, ResumesAfterAKillDuringTheSeedAProposerAndAMinibatchChunk) {
  // Slow peers keep each job running long enough to be killed in the middle of it.
  auto slow = fakes::FakeTaskContainerProcess::start(kFakeScript, {"--latency-ms", "60"});
  ASSERT_TRUE(slow) << slow.error();
  config_.container.url = (*slow)->url();
  config_.gepa.pipeline.mode = GepaPipelineMode::Quorvane;
  const std::vector<Json> rounds = {Json::array({proposal(kBetter), proposal("Be terse.")}),
                                    Json::array({proposal("Answer in one word.")})};
  const std::string running =
      "SELECT COUNT(*) FROM optimizer_jobs WHERE status IN ('leased', 'running') AND ";
  const std::vector<std::pair<std::string, std::string>> kill_points = {
      {"seed", running + "kind = 'rollout' AND payload_json LIKE '%\"seed_full_train\"%'"},
      {"proposer", running + "kind = 'proposer'"},
      {"minibatch", running + "kind = 'rollout' AND payload_json LIKE '%\"candidate_minibatch\"%'"}};

  for (const auto& [name, query] : kill_points) {
    SCOPED_TRACE(name);
    config_.run.run_id = "killed-" + name;
    auto result = kill_and_resume(config_, rounds, [&] {
      return killed_when(config_, rounds, query, std::chrono::milliseconds(400));
    });
    ASSERT_TRUE(result);
    EXPECT_NE(result->best_candidate.dump().find("Classify the sentiment"), std::string::npos);
  }
}

// One-row chunks on four rollout workers: every evaluation needs several chunks at once.
void use_one_row_chunks_on_four_workers(TavroOptimizerConfig& config) {
  config.gepa.rollout_chunk_size = 1;
  config.gepa.pipeline.workers.rollout = 4;
  config.gepa.rollout_submission_mode = "sync";
  config.cache.mode = CacheConfigMode::Off;
}

TEST_F(AsyncRun, ALaneWithSeveralLeasedChunksRunsThemAtOnce) {
  use_one_row_chunks_on_four_workers(config_);
  for (const GepaPipelineMode mode : {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane}) {
    const std::string name(pipeline_mode_name(mode));
    SCOPED_TRACE(name);
    // The container holds its first rollouts until four are in flight at once; chunks run one
    // after another would hold them until its fail-safe timeout opened the barrier instead.
    auto fake = fakes::FakeTaskContainerProcess::start(kFakeScript, {"--rollout-barrier", "4"});
    ASSERT_TRUE(fake) << fake.error();
    config_.container.url = (*fake)->url();
    config_.run.run_id = "at-once-" + name;
    config_.gepa.pipeline.mode = mode;
    auto proposer = ScriptedProposer::by_generation(
        {Json::array({proposal(kBetter), proposal("Be terse.")}),
         Json::array({proposal("Answer in one word.")})});
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());

    const Json stats = (*fake)->stats();
    EXPECT_EQ(stats.value("barrier_opened_by", Json()), Json("count")) << stats.dump();
    EXPECT_GE(stats.value("max_rollouts_in_flight", 0), 4) << stats.dump();
    const auto events = feed_events(feed());
    std::int64_t most = 0;
    for (const Json& event : events)
      if (event.value("type", std::string()) == "rollout.chunk.started")
        most = std::max<std::int64_t>(most, event["fields"].value("active_rollout_workers", 0));
    EXPECT_EQ(most, 4);
    // Each job ended once and each chunk was folded once, whatever order they came back in.
    for (const auto& [job, count] : count_by_field(events, "runtime.job.completed", "job_id"))
      EXPECT_EQ(count, 1) << job;
    const auto started = count_by_field(events, "rollout.chunk.started", "chunk_id");
    EXPECT_EQ(count_by_field(events, "rollout.chunk.finished", "chunk_id"), started);
    for (const auto& [chunk, count] : started) EXPECT_EQ(count, 1) << chunk;
    EXPECT_TRUE(nothing_left_open(run_directory()));
  }
}

TEST_F(AsyncRun, TheHeldoutPhaseSendsItsRowsThroughTheLaneAtOnce) {
  use_one_row_chunks_on_four_workers(config_);
  for (const GepaPipelineMode mode : {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane}) {
    const std::string name(pipeline_mode_name(mode));
    SCOPED_TRACE(name);
    // Only heldout rollouts wait at the barrier: one serial batch after another would hold the
    // first until the fail-safe timeout opened it.
    auto fake = fakes::FakeTaskContainerProcess::start(
        kFakeScript, {"--rollout-barrier", "4", "--rollout-barrier-split", "heldout"});
    ASSERT_TRUE(fake) << fake.error();
    config_.container.url = (*fake)->url();
    config_.run.run_id = "heldout-at-once-" + name;
    config_.gepa.pipeline.mode = mode;
    auto proposer = ScriptedProposer::by_generation(
        {Json::array({proposal(kBetter), proposal("Be terse.")}),
         Json::array({proposal("Answer in one word.")})});
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());
    EXPECT_EQ((*fake)->stats().value("barrier_opened_by", Json()), Json("count"))
        << (*fake)->stats().dump();

    const auto events = feed_events(feed());
    std::int64_t most = 0;
    std::size_t heldout_chunks = 0, first_heldout_chunk = events.size(), last_fold = 0;
    std::vector<std::size_t> scored;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string type = events[i].value("type", std::string());
      const Json& fields = events[i]["fields"];
      const bool heldout = fields.is_object() && fields.value("stage", std::string()) == "heldout";
      if (type == "rollout.chunk.started" && heldout) {
        ++heldout_chunks;
        first_heldout_chunk = std::min(first_heldout_chunk, i);
        most = std::max<std::int64_t>(most, fields.value("active_rollout_workers", 0));
      }
      if (type == "rollout.chunk.finished" && heldout) last_fold = i;
      if (type == "heldout.completed") scored.push_back(i);
    }
    EXPECT_EQ(most, 4);
    // Every heldout row was a chunk of its own, each candidate was scored once, after the last
    // of its rows came back, and no proposer started beside them.
    ASSERT_FALSE(scored.empty());
    EXPECT_EQ(heldout_chunks, scored.size() * config_.taskset.heldout_ids.size());
    EXPECT_GT(scored.front(), last_fold);
    for (std::size_t i = first_heldout_chunk; i < events.size(); ++i)
      EXPECT_NE(events[i].value("type", std::string()), "proposer.started") << i;
    for (const auto& [chunk, count] : count_by_field(events, "rollout.chunk.finished", "chunk_id"))
      EXPECT_EQ(count, 1) << chunk;
    EXPECT_EQ(events.back().value("type", std::string()), "gepa.run.finished");
    EXPECT_TRUE(result->best_candidate.value("heldout_reward", Json()).is_number());
  }
}

// Jobs run inside the steps, one per step, so the order of the chunk events follows the steps
// alone: a step that folds a chunk while its group still has rows to send leases the next chunk
// before any other chunk of the group is folded.
TEST_F(AsyncRun, AFoldThatFreesALaneSlotLeasesTheNextChunkInTheSameStep) {
  use_one_row_chunks_on_four_workers(config_);
  config_.taskset.train_ids.clear();
  for (int row = 1; row <= 8; ++row) config_.taskset.train_ids.push_back(fmt::format("train-{:02}", row));
  config_.gepa.task_pools.pareto = config_.gepa.task_pools.minibatch =
      config_.gepa.task_pools.reflection = config_.taskset.train_ids;
  GepaDriverServices in_step = engine_driver_services();
  in_step.open_off_step_work = nullptr;
  // One generation proposes nothing (the script's first round answers the second); with two,
  // the proposal's full-train group comes last, when no proposal waits and no proposer may
  // start: in quorvane too the rollout scheduler is then the first with anything to do. With
  // three, a proposer round is left by the generations but not by the in-flight limit of one
  // candidate, which the full-train group holds.
  struct Case {
    std::uint64_t generations;
    std::uint64_t in_flight;
  };
  for (const Case c : {Case{1, 10}, Case{2, 10}, Case{3, 1}})
  for (const GepaPipelineMode mode : {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane}) {
    const std::string name =
        fmt::format("{}-{}-{}", pipeline_mode_name(mode), c.generations, c.in_flight);
    SCOPED_TRACE(name);
    const std::uint64_t generations = c.generations;
    config_.gepa.max_generations = generations;
    config_.gepa.pipeline.max_in_flight_candidates = c.in_flight;
    auto fake = fakes::FakeTaskContainerProcess::start(kFakeScript, {"--train-rows", "8"});
    ASSERT_TRUE(fake) << fake.error();
    config_.container.url = (*fake)->url();
    config_.run.run_id = "refill-" + name;
    config_.gepa.pipeline.mode = mode;
    auto proposer = ScriptedProposer::by_generation({Json::array({proposal(kBetter)})});
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa_with_options(config_, GepaExecutionOptions{}, in_step);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());

    // The seed's eight rows are one group, larger than the lane; so is the candidate's
    // full-train group, and the heldout group (two rows of each candidate scored) when it
    // holds more than two candidates.
    const auto events = feed_events(feed());
    std::vector<std::string> stages = {"seed_full_train", "heldout"};
    if (generations >= 2) stages.insert(stages.begin() + 1, "candidate_full_train");
    for (const std::string& stage : stages) {
      SCOPED_TRACE(stage);
      std::size_t started = 0, finished = 0;
      std::int64_t total = 0;
      bool slot_left_empty = false;
      for (const Json& event : events) {
        const std::string type = event.value("type", std::string());
        const Json& fields = event["fields"];
        if (!fields.is_object() || fields.value("stage", std::string()) != stage) continue;
        if (type == "rollout.chunk.started") {
          ++started;
          slot_left_empty = false;
          total = fields.value("total_rows", std::int64_t{0});
          EXPECT_LE(fields.value("active_rollout_workers", 0), 4);
        } else if (type == "rollout.chunk.finished") {
          EXPECT_FALSE(slot_left_empty) << "chunk " << finished << " was folded beside an empty slot";
          ++finished;
          slot_left_empty = static_cast<std::int64_t>(started) < total;
        }
      }
      if (stage != "heldout") {
        EXPECT_EQ(total, 8);
      }
      EXPECT_EQ(static_cast<std::int64_t>(started), total);
      EXPECT_EQ(finished, started);
    }
    EXPECT_EQ(events.back().value("type", std::string()), "gepa.run.finished");
  }
}

TEST_F(AsyncRun, InQuorvaneTheParentReferencesOfAGenerationGoOutTogether) {
  // Eight proposals drawing four of eight rows each: the seed, their parent, has no reference
  // scores yet and the proposals draw more than one minibatch, so the generation needs several
  // references. The serial run starts each once the one before is back; a proposal that
  // repeats the one before it is skipped as a duplicate and asks for none.
  use_one_row_chunks_on_four_workers(config_);
  config_.gepa.pipeline.workers.rollout = 8;
  config_.taskset.train_ids.clear();
  for (int row = 1; row <= 8; ++row) config_.taskset.train_ids.push_back(fmt::format("train-{:02}", row));
  config_.gepa.task_pools.pareto = config_.gepa.task_pools.minibatch =
      config_.gepa.task_pools.reflection = config_.taskset.train_ids;
  config_.gepa.minibatch_size = 4;
  config_.gepa.max_generations = 2;
  auto fake = fakes::FakeTaskContainerProcess::start(kFakeScript, {"--train-rows", "8"});
  ASSERT_TRUE(fake) << fake.error();
  config_.container.url = (*fake)->url();

  struct Case {
    const char* name;
    int repeat;  // proposal p says what proposal p - p % repeat says
  };
  for (const Case c : {Case{"distinct", 1}, Case{"pairs", 2}}) {
    SCOPED_TRACE(c.name);
    Json round = Json::array();
    for (int p = 0; p < 8; ++p)
      round.push_back(proposal(fmt::format("Classify the sentiment, variant {}.", p - p % c.repeat)));
    std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> references;
    std::map<std::string, Json> best;
    std::int64_t beside_first = 0;
    for (const std::optional<GepaPipelineMode> mode :
         {std::optional<GepaPipelineMode>(), std::optional(GepaPipelineMode::Quorvane)}) {
      const std::string name = mode ? std::string(pipeline_mode_name(*mode)) : "serial";
      SCOPED_TRACE(name);
      config_.run.run_id = fmt::format("references-{}-{}", c.name, name);
      config_.gepa.pipeline.mode = mode;
      auto proposer = ScriptedProposer::by_generation({round});
      ScopedProposerBackends backends(proposer->backends());
      auto result = execute_gepa(config_);
      ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());
      // The best candidate as a user compares runs: its prompt and its rewards.
      for (const char* key : {"payload", "train_reward", "heldout_reward"})
        best[name][key] = result->best_candidate.value(key, Json());
      // Reference chunks leased before the first reference is back: more than its rows when a
      // later reference went out beside it.
      beside_first = 0;
      bool first_back = false;
      for (const Json& event : feed_events(feed())) {
        const std::string type = event.value("type", std::string());
        const Json& fields = event["fields"];
        if (type == "parent_minibatch_reference.completed") {
          first_back = true;
          references[name].emplace_back(fields.value("proposal_index", std::int64_t{-1}),
                                        fields.value("row_count", std::int64_t{0}));
        } else if (type == "rollout.chunk.started" && !first_back &&
                   fields.value("stage", std::string()) == "parent_minibatch_reference") {
          ++beside_first;
        }
      }
      std::sort(references[name].begin(), references[name].end());
      EXPECT_TRUE(nothing_left_open(run_directory()));
    }
    ASSERT_GE(references["serial"].size(), 2u) << "the fixture needs several references";
    EXPECT_GT(beside_first, 4) << "the later references waited for the first";
    EXPECT_EQ(references["quorvane"], references["serial"]);
    EXPECT_EQ(best["quorvane"], best["serial"]);
  }
}

// How many lines of `type` the event feed at `feed` holds.
std::size_t lines_of(const std::filesystem::path& feed, std::string_view type) {
  std::size_t count = 0;
  for (const Json& event : feed_events(feed))
    if (event.value("type", std::string()) == type) ++count;
  return count;
}

TEST_F(AsyncRun, InQuorvaneAProposerRoundRunsBesideTheRolloutsOfEarlierProposals) {
  use_one_row_chunks_on_four_workers(config_);
  config_.taskset.train_ids.clear();
  for (int row = 1; row <= 8; ++row) config_.taskset.train_ids.push_back(fmt::format("train-{:02}", row));
  config_.gepa.task_pools.pareto = config_.gepa.task_pools.minibatch =
      config_.gepa.task_pools.reflection = config_.taskset.train_ids;
  config_.gepa.max_generations = 3;
  config_.gepa.pipeline.mode = GepaPipelineMode::Quorvane;
  auto fake = fakes::FakeTaskContainerProcess::start(
      kFakeScript, {"--train-rows", "8", "--rollout-latency-ms", "40"});
  ASSERT_TRUE(fake) << fake.error();
  config_.container.url = (*fake)->url();
  config_.run.run_id = "proposer-beside-rollouts";
  // From the second round on, each round answers once a chunk was leased after it began (the
  // lane goes on without it), or at a fail-safe when none comes. Rounds are taken by the order
  // they are asked in, whatever generation the schedule gives them.
  const std::vector<Json> rounds = {Json::array({proposal(kBetter), proposal("Be terse.")}),
                                    Json::array({proposal("Answer in one word.")}),
                                    Json::array({proposal("Answer briefly.")})};
  std::atomic<int> asked{0};
  std::atomic<int> beside{0};
  auto proposer = ScriptedProposer::make([&](const codex_app_server::CodexProposerInput&) {
    const int call = asked++;
    if (call >= 1) {
      // The fail-safe is a time, not a count of polls: a poll reads the whole feed, which a
      // sanitized build reads slowly.
      const std::size_t leased = lines_of(feed(), "rollout.chunk.started");
      const auto fail_safe = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < fail_safe) {
        if (lines_of(feed(), "rollout.chunk.started") > leased) {
          beside += 1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return rounds[std::min<std::size_t>(static_cast<std::size_t>(call), rounds.size() - 1)];
  });
  ScopedProposerBackends backends(proposer->backends());
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());
  EXPECT_GE(beside.load(), 1) << "no chunk was leased while a proposer round was out";
  EXPECT_TRUE(nothing_left_open(run_directory()));
}

// The rows of `db` that `sql` selects, each as its columns' texts joined by tabs.
std::vector<std::string> text_rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  auto connection = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly});
  EXPECT_TRUE(connection) << db;
  if (!connection) return rows;
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement) << sql;
  if (!statement) return rows;
  while (statement->step().value_or(false)) {
    std::string row;
    for (int column = 0; column < statement->column_count(); ++column)
      row.append(column > 0 ? "\t" : "").append(statement->column_text(column).value_or(""));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The planner's bound on the candidate texts it holds (none past the round that stored them,
// a few hundred bytes, the default), and the run state's on the frames' whole metadata, the
// candidates' and the evaluation in progress's (none held past the save that found them, the
// default), change nothing a run does: serial and in each pipelined
// mode (where the proposer round runs beside the steps and is handed what the planner let go
// of, read back, before it leaves the step), with the request cache off and on (on, the
// normalised texts are let go of too, and the round's cache store is given only those the
// cache does not hold yet), the same run stores as many jobs of each kind, candidate objects
// and cached requests and objects, every reference of its rows resolves, and it ends with the
// same best candidate. (Two runs differ in their rollouts' times, which the rows hold; the
// plan's bytes are compared with a bound in the proposer request tests.)
TEST_F(AsyncRun, TheBoundOnThePlannersCandidateTextsChangesNothingARunDoes) {
  config_.gepa.max_generations = 3;
  const std::vector<Json> rounds = {Json::array({proposal(kBetter), proposal("Be terse.")}),
                                    Json::array({proposal("Answer in one word.")}),
                                    Json::array({proposal("Answer briefly.")})};
  const std::string jobs =
      "SELECT kind, status, COUNT(*) FROM optimizer_jobs GROUP BY kind, status ORDER BY 1, 2";
  const std::string objects = "SELECT COUNT(*) FROM candidate_objects";
  const std::string cached =
      "SELECT (SELECT COUNT(*) FROM request_response_cache WHERE namespace LIKE '%proposer%'), "
      "(SELECT COUNT(*) FROM request_cache_objects)";
  for (const CacheConfigMode cache : {CacheConfigMode::Off, CacheConfigMode::Readwrite})
    for (const std::optional<GepaPipelineMode> mode :
         {std::optional<GepaPipelineMode>(), std::optional(GepaPipelineMode::AsyncPipelined),
          std::optional(GepaPipelineMode::Quorvane)}) {
      const std::string name = fmt::format(
          "{}-{}", mode ? std::string(pipeline_mode_name(*mode)) : "serial",
          cache == CacheConfigMode::Off ? "uncached" : "cached");
      SCOPED_TRACE(name);
      config_.cache.mode = cache;
      config_.gepa.pipeline.mode = mode;
      config_.gepa.pipeline.workers.rollout = 1;
      std::optional<std::vector<std::string>> first_jobs, first_objects, first_cached;
      std::optional<Json> first_best;
      const std::size_t frames = held_frame_metadata_bytes();
      const std::pair<std::size_t, std::size_t> bounds[] = {
          {kProposerTextKeepBytes, frames}, {0, frames}, {600, frames},
          {kProposerTextKeepBytes, 0},      {0, 0}};
      for (const auto& [bound, frame_bound] : bounds) {
        SCOPED_TRACE(fmt::format("{} {}", bound, frame_bound));
        config_.run.run_id = fmt::format("bound-{}-{}-{}", name, bound, frame_bound);
        const std::size_t kept = std::exchange(proposer_text_keep_bytes(), bound);
        held_frame_metadata_bytes() = frame_bound;
        const std::size_t evaluation_frames =
            std::exchange(held_evaluation_frame_metadata_bytes(), frame_bound);
        auto result = run_scripted(config_, rounds);
        proposer_text_keep_bytes() = kept;
        held_frame_metadata_bytes() = frames;
        held_evaluation_frame_metadata_bytes() = evaluation_frames;
        ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());
        const auto db = run_directory() / "workspace.sqlite";
        EXPECT_GE(count_rows(db, "SELECT COUNT(*) FROM optimizer_jobs WHERE lower(kind) = "
                                 "'proposer'"),
                  3);
        {
          auto store = workspace::WorkspaceStore::open_read_only(db);
          ASSERT_TRUE(store) << store.error().to_string();
          auto faults = store->candidate_object_faults(config_.run.run_id);
          ASSERT_TRUE(faults) << faults.error().to_string();
          EXPECT_TRUE(faults->empty()) << faults->front().message;
        }
        std::vector<std::string> cached_rows;
        if (cache == CacheConfigMode::Readwrite) {
          const auto cache_db = run_directory() / "request_cache.sqlite";
          cached_rows = text_rows(cache_db, cached);
          // Every stored request reads back whole: each object it names is there.
          auto opened = RequestCache::open_with_max_bytes(cache_db, CacheConfigMode::Readonly, 0);
          ASSERT_TRUE(opened) << opened.error().to_string();
          for (const std::string& row :
               text_rows(cache_db, "SELECT namespace, cache_key FROM request_response_cache")) {
            const std::size_t tab = row.find('\t');
            auto entry = opened->get_entry_or_miss(row.substr(0, tab), row.substr(tab + 1));
            EXPECT_TRUE(entry && *entry) << row << ": "
                                         << (entry ? "missing" : entry.error().to_string());
          }
        }
        EXPECT_TRUE(nothing_left_open(run_directory()));
        if (!first_jobs) {
          first_jobs = text_rows(db, jobs);
          first_objects = text_rows(db, objects);
          first_cached = cached_rows;
          first_best = result->best_candidate;
          continue;
        }
        EXPECT_EQ(text_rows(db, jobs), *first_jobs);
        EXPECT_EQ(text_rows(db, objects), *first_objects);
        EXPECT_EQ(cached_rows, *first_cached);
        EXPECT_EQ(result->best_candidate.value("payload", result->best_candidate),
                  first_best->value("payload", *first_best));
      }
    }
}

TEST_F(AsyncRun, AKillWhileSeveralChunksAreOutResumesToTheSameBestCandidate) {
  use_one_row_chunks_on_four_workers(config_);
  auto slow = fakes::FakeTaskContainerProcess::start(kFakeScript, {"--rollout-latency-ms", "150"});
  ASSERT_TRUE(slow) << slow.error();
  config_.container.url = (*slow)->url();
  const std::vector<Json> rounds = {Json::array({proposal(kBetter), proposal("Be terse.")}),
                                    Json::array({proposal("Answer in one word.")})};
  // Three rollout jobs running at once: the kill lands while their rollouts are out, in the
  // generations and in the heldout phase.
  const std::string several_out =
      "SELECT COUNT(*) >= 3 FROM optimizer_jobs WHERE status = 'running' AND kind = 'rollout'";
  const std::vector<std::pair<std::string, std::string>> kill_points = {
      {"train", several_out},
      {"heldout", several_out + " AND payload_json LIKE '%\"stage\":\"heldout\"%'"}};
  for (const GepaPipelineMode mode : {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane}) {
    const std::string name(pipeline_mode_name(mode));
    SCOPED_TRACE(name);
    config_.gepa.pipeline.mode = mode;
    config_.run.run_id = "whole-" + name;
    Json expected;
    {
      auto whole = run_scripted(config_, rounds);
      ASSERT_TRUE(whole) << whole.error().to_string();
      expected = whole->best_candidate;
    }
    for (const auto& [point, query] : kill_points) {
      SCOPED_TRACE(point);
      config_.run.run_id = "killed-out-" + point + "-" + name;
      // Killed once several chunks are out; resumed to the same candidate with the same
      // rewards (the order its rows came back in may differ); each chunk folded once is
      // checked with the rest of the resume.
      auto result = kill_and_resume(config_, rounds,
                                    [&] { return killed_when(config_, rounds, query); });
      ASSERT_TRUE(result);
      for (const char* key : {"candidate_id", "payload", "train_reward", "heldout_reward"})
        EXPECT_EQ(result->best_candidate.value(key, Json()), expected.value(key, Json())) << key;
    }
  }
}

TEST_F(AsyncRun, ARolloutJobEndedByAStepKilledBeforeItsCommitIsOnTheFeedOnce) {
  use_one_row_chunks_on_four_workers(config_);
  const std::vector<Json> rounds = {Json::array({proposal(kBetter), proposal("Be terse.")}),
                                    Json::array({proposal("Answer in one word.")})};
  for (const GepaPipelineMode mode : {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane}) {
    const std::string name(pipeline_mode_name(mode));
    SCOPED_TRACE(name);
    config_.gepa.pipeline.mode = mode;
    config_.run.run_id = "ended-" + name;
    const auto run_dir = run_directory();
    // The kill lands at the sync of the step that ended the pool's first job: its completion
    // is on the feed, the job's end is not in the workspace. The next process runs the job
    // again on its workers and ends it in a later step.
    std::map<std::string, int> lost;
    auto result = kill_and_resume(
        config_, rounds,
        [&] {
          return killed_itself(config_, rounds, [&] {
            g_kill_at_completion_sync = {.feed = run_dir / "events.jsonl",
                                          .kind = "rollout_batch",
                                          .type = "runtime.job.completed",
                                          .message = "",
                                          .at_rename = false};
          });
        },
        [&] {
          lost = count_by_field(feed_events(run_dir / "events.jsonl"), "runtime.job.completed",
                                "job_id");
          ASSERT_FALSE(lost.empty());
        });
    ASSERT_TRUE(result);

    // Each job completed once and each chunk folded once are checked with the rest of the
    // resume; the lost jobs are among them.
    const auto events = feed_events(run_dir / "events.jsonl");
    const auto completions = count_by_field(events, "runtime.job.completed", "job_id");
    for (const auto& [job, count] : lost) EXPECT_TRUE(completions.contains(job)) << job;
    for (const auto& [job, count] : count_by_field(events, "runtime.throughput.warning", "job_id"))
      EXPECT_EQ(count, 1) << job;
  }
}

// A step that took in a proposer's answer, killed before its commit: the next process ends the
// proposer job again in a later step, with the round's other wall time, and writes none of the
// lines the lost step wrote again.
TEST_F(AsyncRun, AProposerAnswerTakenInByAStepKilledBeforeItsCommitIsOnTheFeedOnce) {
  const std::vector<Json> rounds = {Json::array({proposal(kBetter), proposal("Be terse.")}),
                                    Json::array({proposal("Answer in one word.")})};
  for (const GepaPipelineMode mode :
       {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane}) {
    for (const char* submission : {"async", "sync"}) {
      const std::string name = std::string(pipeline_mode_name(mode)) + "-" + submission;
      SCOPED_TRACE(name);
      config_.gepa.pipeline.mode = mode;
      config_.gepa.rollout_submission_mode = submission;
      config_.run.run_id = "unbroken-" + name;
      ASSERT_TRUE(run_scripted(config_, rounds));
      const auto unbroken = run_directory() / "events.jsonl";

      config_.run.run_id = "proposer-" + name;
      const auto run_dir = run_directory();
      const auto feed = run_dir / "events.jsonl";
      auto result = kill_and_resume(
          config_, rounds,
          [&] {
            return killed_itself(config_, rounds, [&] {
              g_kill_at_completion_sync = {.feed = feed,
                                            .kind = "",
                                            .type = "proposer.completed",
                                            .message = "",
                                            .at_rename = false};
            });
          },
          [&] {
            // The lost step's line is on the feed; the workspace never saw the job end.
            ASSERT_EQ(lines_of(feed, "proposer.completed"), 1u);
            EXPECT_EQ(count_rows(run_dir / "workspace.sqlite",
                                 "SELECT COUNT(*) FROM optimizer_jobs WHERE kind = 'proposer' AND "
                                 "status = 'completed'"),
                      0);
          });
      ASSERT_TRUE(result);
      for (const std::string& line : lines_beyond(unbroken, feed)) ADD_FAILURE() << line;
    }
  }
}

TEST_F(AsyncRun, ReflectivePolicyHandsStaleWorkToTheReviewer) {
  ::setenv("OPENAI_API_KEY", "sk-async-reviewer", 1);
  config_.gepa.pipeline.mode = GepaPipelineMode::Quorvane;
  config_.gepa.pipeline.staleness_policy = GepaStalenessPolicy::Reflective;
  config_.gepa.max_generations = 3;
  // Answered at once rather than polled: a poll that runs late under load must not change
  // which candidates are accepted, and so which work turns stale.
  config_.gepa.rollout_submission_mode = "sync";
  config_.proposer.backend = "codex_app_server";
  config_.proposer.auth_mode = "api_key";
  config_.proposer.provider = "deepseek";
  config_.proposer.model = "deepseek-chat";
  config_.proposer.timeout_seconds = 20;
  struct Case {
    const char* name;
    std::string verdict;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"patch",
       R"({"verdict": "patch", "reason": "rebased", "patched_payload": {"system_prompt": ")" +
           kBetter + R"( Mention the sentiment."}})",
       "pipeline.stale_item.patched"},
      {"discard", R"({"verdict": "discard", "reason": "superseded"})", "pipeline.stale_item.discarded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.run.run_id = std::string("review-") + c.name;
    // Each run on its own: a request cache shared with the other would change its course.
    config_.run.output_dir = dir_.path() / c.name;
    ::setenv("GEPA_HOME", (dir_.path() / c.name / "home").c_str(), 1);
    config_.proposer.command = {"python3", TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py",
                                "app-server", "--verdict", c.verdict};
    // The second generation's round runs beside the first's evaluation and answers once the
    // first candidate is accepted, so its proposal is evaluated against a pool that changed
    // after it was asked for, however the steps and the round are scheduled (a fail-safe
    // bounds the wait).
    auto proposer = ScriptedProposer::make([&](const codex_app_server::CodexProposerInput& input) {
      if (input.generation == 0) return Json::array();
      if (input.generation == 1) return Json::array({proposal(kBetter)});
      const auto fail_safe = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (lines_of(feed(), "candidate.accepted") == 0 &&
             std::chrono::steady_clock::now() < fail_safe)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Json::array({proposal("Answer in one word.")});
    });
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());
    const auto types = event_types(feed());
    EXPECT_EQ(std::count(types.begin(), types.end(), c.event), 1) << feed_tail(feed());
    const auto reviews = config_.run.output_dir / config_.run.run_id / "staleness_reviews";
    ASSERT_TRUE(std::filesystem::exists(reviews));
    EXPECT_FALSE(std::filesystem::is_empty(reviews));
    if (std::string(c.name) == "patch") {
      auto registry = parse_json(*read_file(result->candidate_registry_path));
      ASSERT_TRUE(registry && registry->is_array());
      std::set<std::string> sources;
      for (const Json& candidate : *registry) sources.insert(candidate.value("source", ""));
      EXPECT_TRUE(sources.contains("reflective_staleness_patch")) << registry->dump().substr(0, 2000);
    }
  }
}

TEST_F(AsyncRun, FailingOrGarbledRolloutsAreRetriedDegradedOrEndTheRunWithNothingLeftOpen) {
  struct Case {
    const char* name;
    std::string fault;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"unavailable", R"({"route": "/rollout", "kind": "status", "status": 503, "count": 1})", true},
      {"garbled", R"({"route": "/rollout", "kind": "not_json", "count": 1})", true},
      // Every rollout fails: the failure-rate breaker ends the run failed.
      {"broken", R"({"route": "/rollout", "kind": "status", "status": 500})", false},
  };
  config_.gepa.pipeline.mode = GepaPipelineMode::AsyncPipelined;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto faulty = fakes::FakeTaskContainerProcess::start(kFakeScript, {"--fault", c.fault});
    ASSERT_TRUE(faulty) << faulty.error();
    config_.container.url = (*faulty)->url();
    config_.run.run_id = std::string("faulty-") + c.name;
    auto proposer = ScriptedProposer::by_generation({Json::array({proposal(kBetter)})});
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa(config_);
    EXPECT_EQ(result.has_value(), c.completes)
        << (result ? std::string("completed") : result.error().to_string()) << "\n"
        << feed_tail(feed());
    const auto types = event_types(feed());
    EXPECT_EQ(types.back(), c.completes ? "gepa.run.finished" : "gepa.run.failed");
    EXPECT_TRUE(nothing_left_open(run_directory()));
    EXPECT_TRUE(std::filesystem::exists(config_.run.output_dir / config_.run.run_id /
                                        "result_manifest.json"));
  }
}

// Speculative completion releases finished members of a minibatch group early, so one
// generation can send two full-train groups down the rollout lane at once: each must keep its
// own partial, every rollout job is leased once, and no evaluation is started over.
// Each partial's evaluation as this process holds it: its kept typed form, else its JSON.
std::map<std::string, GepaActiveEvaluation> held_evaluations(const GepaRunState& state) {
  std::map<std::string, GepaActiveEvaluation> held;
  for (const auto& [id, partial] : state.cursor.pipeline_state.candidate_partials) {
    if (auto kept = state.kept_partial_evaluations.find(id);
        kept != state.kept_partial_evaluations.end()) {
      held.emplace(id, kept->second.evaluation);
    } else if (partial.active_evaluation && !partial.active_evaluation->is_null()) {
      auto read = record::from_json<GepaActiveEvaluation>(*partial.active_evaluation);
      EXPECT_TRUE(read) << id;
      if (read) held.emplace(id, std::move(*read));
    }
  }
  return held;
}

std::size_t chunk_count(const GepaAsyncPipelineCursorState& pipeline) {
  std::size_t count = 0;
  for (const auto& [id, partial] : pipeline.candidate_partials) count += partial.rollout_chunks.size();
  return count;
}

std::size_t done_rows(const GepaActiveEvaluation& evaluation) {
  std::size_t done = evaluation.scores.size() + evaluation.failed_attempts.size();
  for (const auto& member : evaluation.candidate_evaluations)
    done += member.scores.size() + member.failed_attempts.size();
  return done;
}

TEST_F(AsyncRun, EveryStepStoresTheEvaluationsItKeepsInMemory) {
  use_one_row_chunks_on_four_workers(config_);
  // Two workers for groups of four rows: every group folds a wave that leaves it unfinished,
  // however fast the container answers (a fold that finishes a group evaluates it at once).
  const std::vector<ModeCase> cases = {
      {"pipelined", GepaPipelineMode::AsyncPipelined, 1, false, 2},
      {"quorvane-speculative", GepaPipelineMode::Quorvane, 1, true, 2}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    config_.gepa.pipeline.workers.rollout = c.rollout_workers;
    config_.run.run_id = std::string("kept-") + c.name;
    config_.gepa.pipeline.mode = c.mode;
    config_.gepa.pipeline.speculative_completion.enabled = c.speculative;
    config_.gepa.pipeline.speculative_completion.alpha = 0.5;
    std::set<std::string> kinds;
    std::size_t compared = 0;
    GepaDriverServices services = engine_driver_services();
    services.advance_async = [&, inner = services.advance_async](
                                 GepaRunContext& context, GepaRunState& state, bool tick,
                                 const GepaExecutionOptions& options,
                                 const GepaPipelineRuntimePlan& plan) -> Result<GepaAdvanceOutcome> {
      const auto before = held_evaluations(state);
      const std::size_t chunks_before = chunk_count(state.cursor.pipeline_state);
      auto outcome = inner(context, state, tick, options, plan);
      if (!outcome || outcome->terminal) return outcome;
      // What a fresh process would read back must be what this one goes on with.
      auto stored = restore_gepa_cursor(context.workspace, context.run_id());
      EXPECT_TRUE(stored) << stored.error().to_string();
      if (!stored) return outcome;
      const auto& partials = state.cursor.pipeline_state.candidate_partials;
      const auto& stored_partials = stored->pipeline_state.candidate_partials;
      EXPECT_EQ(stored_partials.size(), partials.size()) << outcome->message;
      const auto held = held_evaluations(state);
      for (const auto& [id, evaluation] : held) {
        auto it = stored_partials.find(id);
        EXPECT_NE(it, stored_partials.end()) << id << " after " << outcome->message;
        if (it == stored_partials.end()) continue;
        EXPECT_TRUE(it->second.active_evaluation) << id;
        if (!it->second.active_evaluation) continue;
        auto read = record::from_json<GepaActiveEvaluation>(*it->second.active_evaluation);
        EXPECT_TRUE(read) << id;
        if (!read) continue;
        EXPECT_EQ(*read, evaluation) << id << " after " << outcome->message;
        ++compared;
        auto was = before.find(id);
        if (was == before.end()) kinds.insert("parked");
        else if (done_rows(evaluation) > done_rows(was->second)) kinds.insert("folded");
      }
      for (const auto& [id, evaluation] : before)
        if (!held.contains(id)) kinds.insert("finished");
      if (chunk_count(state.cursor.pipeline_state) > chunks_before) kinds.insert("leased");
      return outcome;
    };
    auto proposer = ScriptedProposer::by_generation(
        {Json::array({proposal(kBetter), proposal("Be terse.")}),
         Json::array({proposal("Answer in one word.")})},
        std::chrono::milliseconds(0));
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa_with_options(config_, GepaExecutionOptions{}, services);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());
    EXPECT_GT(compared, 0u);
    EXPECT_EQ(kinds, (std::set<std::string>{"finished", "folded", "leased", "parked"}));
  }
}

TEST_F(AsyncRun, SpeculativeFullTrainGroupsOfOneGenerationKeepTheirOwnWork) {
  struct Case {
    const char* name;
    int proposals;
    int train_rows;
    std::optional<std::uint64_t> chunk_size;
  };
  // One-row chunks with three proposals; the issue's two proposals over 36 rows in chunks of up
  // to eight.
  const std::vector<Case> cases = {{"three-proposals", 3, 8, 1},
                                   {"two-proposals", 2, 36, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = fakes::FakeTaskContainerProcess::start(
        kFakeScript, {"--rollout-latency-ms", "50", "--train-rows", std::to_string(c.train_rows)});
    ASSERT_TRUE(fake) << fake.error();
    config_.container.url = (*fake)->url();
    config_.run.run_id = std::string("speculative-") + c.name;
    config_.taskset.train_ids.clear();
    for (int row = 1; row <= c.train_rows; ++row)
      config_.taskset.train_ids.push_back(fmt::format("train-{:02}", row));
    config_.gepa.task_pools.pareto = config_.taskset.train_ids;
    config_.gepa.task_pools.minibatch = config_.taskset.train_ids;
    config_.gepa.task_pools.reflection = config_.taskset.train_ids;
    config_.gepa.minibatch_size = 2;
    config_.gepa.rollout_chunk_size = c.chunk_size;
    config_.gepa.rollout_submission_mode = "sync";
    config_.cache.mode = CacheConfigMode::Off;
    config_.gepa.pipeline.mode = GepaPipelineMode::Quorvane;
    config_.gepa.pipeline.workers.rollout = 8;
    config_.gepa.pipeline.speculative_completion.enabled = true;
    config_.gepa.pipeline.speculative_completion.alpha = 0.5;
    Json round = Json::array({proposal(kBetter)});
    for (int p = 1; p < c.proposals; ++p)
      round.push_back(proposal(kBetter + " Variant " + std::to_string(p) + "."));
    auto proposer = ScriptedProposer::by_generation(
        {round, Json::array({proposal("Answer in one word.")})}, std::chrono::milliseconds(0));
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed());

    const auto events = feed_events(feed());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "gepa.run.finished");
    // A chunk id names the stage, the candidates and the rows: an evaluation started over
    // from its first row would send the same chunk again.
    std::map<std::string, int> jobs;
    std::map<std::string, int> chunks;
    for (const Json& event : events) {
      if (event["type"] != "rollout.chunk.started") continue;
      const Json& data = event["fields"];
      ASSERT_TRUE(data.contains("job_id") && data["job_id"].is_string()) << event.dump();
      ASSERT_TRUE(data.contains("chunk_id") && data["chunk_id"].is_string()) << event.dump();
      jobs[data["job_id"].get<std::string>()] += 1;
      chunks[data["chunk_id"].get<std::string>()] += 1;
    }
    ASSERT_FALSE(jobs.empty());
    for (const auto& [job, count] : jobs) EXPECT_EQ(count, 1) << "job " << job << " leased again";
    for (const auto& [chunk, count] : chunks) EXPECT_EQ(count, 1) << "chunk " << chunk << " sent again";
    EXPECT_GE(std::count_if(events.begin(), events.end(),
                            [](const Json& e) {
                              return e["type"] == "pipeline.speculative_release.enqueued";
                            }),
              1);
    EXPECT_TRUE(nothing_left_open(run_directory()));
  }
}

TEST_F(AsyncRun, ALaneJobHeldByALiveWorkerEndsADirectRunButNotAServiceStep) {
  auto slow = fakes::FakeTaskContainerProcess::start(kFakeScript, {"--latency-ms", "60"});
  ASSERT_TRUE(slow) << slow.error();
  config_.container.url = (*slow)->url();
  config_.gepa.pipeline.mode = GepaPipelineMode::AsyncPipelined;
  config_.run.run_id = "held";
  const auto db = run_directory() / "workspace.sqlite";
  const std::string held =
      "SELECT COUNT(*) FROM optimizer_jobs WHERE status IN ('leased', 'running') AND kind = 'rollout'";
  ASSERT_TRUE(killed_when(config_, {Json::array({proposal(kBetter)})}, held));
  {
    // Another worker, still within its lease, holds the job.
    auto connection = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadWrite});
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(
        "UPDATE optimizer_jobs SET worker_id = 'other-worker', "
        "lease_expires_at = '2999-01-01T00:00:00Z' WHERE status IN ('leased', 'running')"));
  }
  auto proposer = ScriptedProposer::by_generation({Json::array({proposal(kBetter)})});
  ScopedProposerBackends backends(proposer->backends());
  auto service_step = advance_gepa_config_once(config_, GepaExecutionOptions{}, true);
  ASSERT_TRUE(service_step) << service_step.error().to_string();
  EXPECT_FALSE(service_step->terminal) << service_step->message;

  auto result = execute_gepa(config_);
  ASSERT_FALSE(result);
  const auto events = feed_events(feed());
  const auto failed = std::find_if(events.begin(), events.end(), [](const Json& e) {
    return e["type"] == "gepa.run.failed";
  });
  ASSERT_NE(failed, events.end()) << feed_tail(feed());
  EXPECT_NE(failed->dump().find("is already running; direct GEPA run-loop cannot complete"),
            std::string::npos)
      << failed->dump();
  EXPECT_NE(failed->dump().find("worker=Some(\\\"other-worker\\\")"), std::string::npos)
      << failed->dump();
}

}  // namespace
}  // namespace tavro_gepa
