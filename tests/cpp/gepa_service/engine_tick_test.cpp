// The scheduler driving the real engine step against the fake task container and the fake
// chat model: a whole run tick by tick, a stop that finishes a run with its best, and a worker
// that keeps its run open between ticks, against what may happen between two of them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "../../fakes/fake_task_container_process.hpp"
#include "tavro_gepa_service/read_api/state_projection.hpp"
#include "tavro_gepa_service/runs/service_cursors.hpp"
#include "tavro_gepa_service/scheduling/run_control.hpp"
#include "tavro_gepa_service/scheduling/scheduler.hpp"
#include "gepa_kill_support.hpp"
#include "gepa_whole_run.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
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

  TavroOptimizerConfig config(std::string run_id) { return config(std::move(run_id), dir_.path()); }
  TavroOptimizerConfig config(std::string run_id, const std::filesystem::path& root) {
    auto c = tavro_gepa::testing_support::two_generation_config(std::move(run_id), root / "runs",
                                                                 container_->url());
    c.proposer.backend = "chat_completions";
    c.proposer.provider = "openai";
    c.proposer.model = "fake-model";
    c.proposer.auth_mode = "api_key";
    c.proposer.api_key_env = "TICK_CHAT_KEY";
    c.proposer.base_url = chat_->url();
    return c;
  }

  platform::workspace::WorkspaceRunRequestStatus submit(const TavroOptimizerConfig& c) {
    return submit(c, db_);
  }
  platform::workspace::WorkspaceRunRequestStatus submit(const TavroOptimizerConfig& c,
                                                        const std::filesystem::path& db) {
    auto store = *platform::workspace::WorkspaceStore::open(db);
    auto submitted = RunRequestQueue(store).submit_run_config_with_identity(
        c, "test", 0, false, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(submitted) << submitted.error().to_string();
    return submitted->request;
  }

  platform::workspace::WorkspaceRunRequestStatus row(const std::string& id) { return row(id, db_); }
  platform::workspace::WorkspaceRunRequestStatus row(const std::string& id,
                                                     const std::filesystem::path& db) {
    auto store = *platform::workspace::WorkspaceStore::open_existing(db);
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

// What two runs of one run id are compared by: how the request ended, what its result says of
// the candidates it chose and measured, and every candidate of the final cursor with its
// rewards, in order.
Json run_end(const platform::workspace::WorkspaceRunRequestStatus& done) {
  Json end{{"status", done.status}, {"best_candidate_id", Json(done.best_candidate_id.value_or(""))}};
  const Json best = done.result.is_object() ? done.result.value("best_candidate", Json()) : Json();
  if (best.is_object())
    end["best_candidate"] = Json{{"id", best.value("candidate_id", "")},
                                 {"train", best.value("train_reward", Json())},
                                 {"heldout", best.value("heldout_reward", Json())}};
  for (const char* key : {"optimization_selected_candidate",
                          "heldout_measurements_by_candidate", "heldout_best_candidate",
                          "deployment_candidate", "improvement_verdict", "rollout_count_authority"})
    end[key] = done.result.is_object() && done.result.contains(key) ? done.result[key] : Json();
  auto store = platform::workspace::WorkspaceStore::open_existing(run_workspace_path(done));
  EXPECT_TRUE(store) << store.error().to_string();
  if (!store) return end;
  auto cursor = load_gepa_cursor(*store, done.run_id);
  EXPECT_TRUE(cursor && *cursor);
  if (!cursor || !*cursor) return end;
  end["phase"] = std::string(tavro_gepa::as_str((*cursor)->phase));
  end["generation"] = (*cursor)->generation;
  end["rollout_count"] = (*cursor)->rollout_count;
  Json candidates = Json::array();
  for (const Json& candidate : (*cursor)->candidates)
    candidates.push_back(Json{{"id", candidate.value("candidate_id", "")},
                              {"status", candidate.value("status", "")},
                              {"train", candidate.value("train_reward", Json())},
                              {"heldout", candidate.value("heldout_reward", Json())},
                              {"minibatch", candidate.value("minibatch_reward", Json())}});
  end["candidates"] = std::move(candidates);
  return end;
}

// How many of the run's newest cursors are stored as changes on one whole base: only a store
// kept open across steps adds to a chain; every opening stores the newest cursor whole.
std::uint64_t chain_length(const platform::workspace::WorkspaceRunRequestStatus& request);

std::optional<std::string> phase_of(const platform::workspace::WorkspaceRunRequestStatus& request) {
  auto phase = latest_cursor_phase(request);
  return phase ? *phase : std::nullopt;
}

std::optional<tavro_gepa::GepaCursor> newest_cursor(
    const platform::workspace::WorkspaceRunRequestStatus& request) {
  auto store = platform::workspace::WorkspaceStore::open_existing(run_workspace_path(request));
  EXPECT_TRUE(store);
  if (!store) return std::nullopt;
  auto cursor = load_gepa_cursor(*store, request.run_id);
  EXPECT_TRUE(cursor && *cursor);
  return cursor ? *cursor : std::nullopt;
}

std::uint64_t newest_sequence(const platform::workspace::WorkspaceRunRequestStatus& request) {
  const auto cursor = newest_cursor(request);
  return cursor ? cursor->checkpoint_sequence : 0;
}

std::uint64_t chain_length(const platform::workspace::WorkspaceRunRequestStatus& request) {
  auto store = platform::workspace::WorkspaceStore::open_existing(run_workspace_path(request));
  EXPECT_TRUE(store);
  if (!store) return 0;
  const auto base = store->checkpoint_changes_base(request.run_id, tavro_gepa::kGepaCursorCheckpointKind);
  EXPECT_TRUE(base);
  return base && *base ? newest_sequence(request) - **base : 0;
}

// One service database with its own output directory, so that runs of one run id can be set
// side by side.
struct Place {
  std::filesystem::path root;
  std::filesystem::path db;
  TickSettings settings() const {
    TickSettings settings;
    settings.db_path = db;
    return settings;
  }
};

class KeptRuns : public EngineTicks {
 protected:
  static constexpr const char* kRunId = "kept";

  Place place(const std::string& name) {
    Place p{dir_.path() / name, dir_.path() / name / "service.sqlite"};
    EXPECT_TRUE(platform::workspace::WorkspaceStore::open(p.db));
    return p;
  }

  // One tick of `worker` (with `kept`, or opening the run afresh without).
  platform::Result<GepaTickOutcome> tick(const Place& p, KeptRun* kept,
                                         const std::string& worker = "w-slot-01") {
    TickRequest request;
    request.worker_id = worker;
    request.kept_run = kept;
    return tick_next_unit_inner(p.settings(), request);
  }

  // Ticks until the request is final; the ticks it took. `longest_chain`, when given, gets the
  // longest chain of changes seen after a tick.
  int finish(const Place& p, const std::string& id, KeptRun* kept,
             const std::string& worker = "w-slot-01", std::uint64_t* longest_chain = nullptr) {
    for (int i = 0; i < 400; ++i) {
      auto outcome = tick(p, kept, worker);
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      if (!outcome) return i;
      const auto now = row(id, p.db);
      if (longest_chain && now.status == "running")
        *longest_chain = std::max(*longest_chain, chain_length(now));
      if (now.status == "completed" || now.status == "failed" || now.status == "cancelled")
        return i + 1;
    }
    return 400;
  }

  // Claimed, started, and engine ticks until the cursor reaches the proposer of generation
  // `generation`: the worker holds the run kept from the first engine tick on, and the steps
  // since have stored the cursor as changes on the opening's whole row.
  std::string into_the_run(const Place& p, KeptRun& kept, std::uint64_t max_generations = 2,
                           std::uint64_t generation = 1) {
    auto c = config(kRunId, p.root);
    c.gepa.max_generations = max_generations;
    const auto request = submit(c, p.db);
    for (int i = 0; i < 400; ++i) {
      EXPECT_TRUE(tick(p, &kept));
      const auto now = row(request.request_id, p.db);
      if (phase_of(now) == "proposer_waiting" && newest_cursor(now)->generation == generation)
        break;
    }
    EXPECT_TRUE(kept.holds());
    EXPECT_GE(chain_length(row(request.request_id, p.db)), 1u);
    return request.request_id;
  }

  // The same run opened afresh at every tick, once per test.
  const Json& fresh_end() {
    if (fresh_end_.is_null()) {
      const Place fresh = place("fresh");
      const auto request = submit(config(kRunId, fresh.root), fresh.db);
      finish(fresh, request.request_id, nullptr);
      fresh_end_ = run_end(row(request.request_id, fresh.db));
      EXPECT_EQ(fresh_end_["status"], "completed") << fresh_end_.dump();
    }
    return fresh_end_;
  }

  Json fresh_end_;
};

TEST_F(KeptRuns, AKeptRunIsSteppedWithoutReopeningAndEndsAsARunOpenedAtEveryTick) {
  const Place fresh = place("fresh");
  const auto fresh_request = submit(config(kRunId, fresh.root), fresh.db);
  std::uint64_t fresh_chain = 0;
  const int fresh_ticks = finish(fresh, fresh_request.request_id, nullptr, "w-slot-01", &fresh_chain);
  const Place kept_place = place("kept");
  const auto kept_request = submit(config(kRunId, kept_place.root), kept_place.db);
  KeptRun kept;
  std::uint64_t kept_chain = 0;
  const int kept_ticks = finish(kept_place, kept_request.request_id, &kept, "w-slot-01", &kept_chain);

  const Json expected = run_end(row(fresh_request.request_id, fresh.db));
  EXPECT_EQ(expected["status"], "completed") << expected.dump();
  EXPECT_EQ(run_end(row(kept_request.request_id, kept_place.db)), expected);
  EXPECT_EQ(kept_ticks, fresh_ticks);
  // Every tick of the fresh run opened the run (its newest cursor stored whole); the kept run
  // went on from one opening.
  EXPECT_LE(fresh_chain, 1u);
  EXPECT_GE(kept_chain, 10u);
  EXPECT_FALSE(kept.holds());
  // The run's end is a rest point: its newest cursor is stored whole.
  EXPECT_EQ(chain_length(row(kept_request.request_id, kept_place.db)), 0u);
}

// What may happen between two ticks of a worker that keeps its run: the next tick sees it and
// does not step the kept run, and the run still ends as one opened at every tick would.
struct BetweenTicks {
  const char* name;
  // Done between the two ticks, on the service database and the run's workspace.
  std::function<void(KeptRuns&, const Place&, const platform::workspace::WorkspaceRunRequestStatus&)>
      act;
  // Whether the worker still holds the request at the next tick (it opens the run afresh).
  bool still_held;
  // What brings the request back to a worker afterwards, if anything.
  std::function<void(KeptRuns&, const Place&)> then;
  // The worker that finishes the run.
  const char* finisher;
  // Whether the end is the fresh run's end.
  bool same_end;
};

void PrintTo(const BetweenTicks& c, std::ostream* out) { *out << c.name; }

// A cost no step of the fake run comes near: a cursor that holds it was restored from the
// other writer's checkpoint.
constexpr double kOtherWritersCost = 1000.0;

GepaServiceRuntime runtime_of(const Place& p) {
  GepaServiceRuntime runtime;
  runtime.config = GepaServiceConfig::make(p.db.string(), "127.0.0.1:0");
  return runtime;
}

void control(const Place& p, const char* verb) {
  auto done = control_run(runtime_of(p), "kept", verb, verb == std::string("pause")
                                                            ? std::optional<std::uint64_t>(600)
                                                            : std::nullopt);
  ASSERT_TRUE(done && *done) << (done ? "not found" : done.error().to_string());
}

void sql(const Place& p, const std::string& statement) {
  auto connection = platform::SqliteConnection::open(p.db);
  ASSERT_TRUE(connection);
  auto prepared = connection->prepare(statement);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(prepared->run());
}

const BetweenTicks kBetweenTicks[] = {
    {"pause_then_resume",
     [](KeptRuns&, const Place& p, const auto&) {
       control(p, "pause");
       control(p, "resume");
     },
     false, nullptr, "w-slot-01", true},
    {"pause",
     [](KeptRuns&, const Place& p, const auto&) { control(p, "pause"); }, false,
     [](KeptRuns&, const Place& p) { control(p, "resume"); }, "w-slot-01", true},
    {"stop", [](KeptRuns&, const Place& p, const auto&) { control(p, "stop"); }, true, nullptr,
     "w-slot-01", false},
    {"cancel", [](KeptRuns&, const Place& p, const auto&) { control(p, "cancel"); }, false,
     nullptr, nullptr, false},
    {"checkpoint_of_another_connection",
     [](KeptRuns&, const Place&, const platform::workspace::WorkspaceRunRequestStatus& request) {
       // The newest cursor written again above itself with a cost the kept state has not
       // seen, as another writer's step would.
       auto store = *platform::workspace::WorkspaceStore::open_existing(run_workspace_path(request));
       auto cursor = **load_gepa_cursor(store, request.run_id);
       cursor.checkpoint_sequence = *next_cursor_sequence(store, request.run_id);
       cursor.cost_usd += kOtherWritersCost;
       ASSERT_TRUE(persist_cursor_checkpoint(store, cursor, "running", "another writer"));
     },
     true, nullptr, "w-slot-01", true},
    {"lease_lost_to_another_worker",
     [](KeptRuns&, const Place& p, const auto&) {
       sql(p, "UPDATE run_requests SET lease_expires_at = '2000-01-01 00:00:00'");
     },
     false, nullptr, "w-slot-02", true},
};

class KeptRunBetweenTicks : public KeptRuns,
                            public ::testing::WithParamInterface<BetweenTicks> {};

TEST_P(KeptRunBetweenTicks, TheNextTickSeesItAndNeverStepsTheKeptRun) {
  const BetweenTicks& c = GetParam();
  const std::string name = c.name;
  const Place p = place("kept");
  KeptRun kept;
  // A stop must visibly cut the run short.
  const std::string id = name == "stop" ? into_the_run(p, kept, 50, 2) : into_the_run(p, kept);
  const auto before = row(id, p.db);
  const std::uint64_t generation = newest_cursor(before)->generation;
  c.act(*this, p, before);
  const auto acted = row(id, p.db);
  const std::uint64_t sequence = newest_sequence(acted);

  // The worker's next tick; for a lost lease, another worker claims the request first.
  if (name == "lease_lost_to_another_worker") {
    auto claimed = tick(p, nullptr, "w-slot-02");
    ASSERT_TRUE(claimed && claimed->run_request) << (claimed ? "" : claimed.error().to_string());
  }
  auto next = tick(p, &kept);
  ASSERT_TRUE(next) << next.error().to_string();
  const auto after = row(id, p.db);
  if (c.still_held) {
    // Stepped from what is stored now: above the newest cursor, and (another writer) with
    // what it stored.
    EXPECT_GT(newest_sequence(after), sequence);
    if (name == "checkpoint_of_another_connection") {
      EXPECT_GE(newest_cursor(after)->cost_usd, kOtherWritersCost);
    }
  } else {
    // Not this worker's any more: nothing stepped, nothing kept.
    EXPECT_FALSE(kept.holds());
    EXPECT_EQ(newest_sequence(after), sequence);
  }
  // A stopped run's generations are cut afresh at every tick, so nothing is kept for it.
  if (name == "stop") {
    EXPECT_FALSE(kept.holds());
  }

  if (c.then) c.then(*this, p);
  if (!c.finisher) return;
  KeptRun finisher;
  finish(p, id, std::string(c.finisher) == "w-slot-01" ? &kept : &finisher, c.finisher);
  const auto done = row(id, p.db);
  EXPECT_EQ(done.status, "completed") << done.error.dump();
  if (c.same_end) {
    EXPECT_EQ(run_end(done), fresh_end());
  }
  if (name == "stop") {
    EXPECT_EQ(done.result["stopped_by"], (Json{{"kind", "external_signal"}}));
    // Ended at the next generation's start; a kept state would have gone on to the 50th.
    EXPECT_LE(newest_cursor(done)->generation, generation + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptRunBetweenTicks, ::testing::ValuesIn(kBetweenTicks),
    [](const auto& info) { return std::string(info.param.name); });

// The cursor rows of the run in the workspace database `db` that its SQL condition `where`
// selects.
std::int64_t cursor_rows(const std::filesystem::path& db, const std::string& where) {
  return tavro_gepa::testing_support::count_rows(
      db, "SELECT COUNT(*) FROM checkpoints WHERE run_id = 'kept' AND checkpoint_kind = "
          "'gepa_cursor' AND " + where);
}

// The run's cursor rows as a run that stored its cursor whole at every step leaves them: one row
// per sequence number, the newest (`sequence`) whole and every other one compacted to its
// summary, and no changes.
::testing::AssertionResult cursor_rows_at_rest(const std::filesystem::path& db,
                                               std::uint64_t sequence) {
  const auto shared = tavro_gepa::testing_support::count_rows(
      db, "SELECT COUNT(*) FROM (SELECT sequence_number FROM checkpoints WHERE checkpoint_kind = "
          "'gepa_cursor' GROUP BY run_id, sequence_number HAVING COUNT(*) > 1)");
  if (shared != 0) return ::testing::AssertionFailure() << shared << " sequences have two rows";
  const auto whole = cursor_rows(db, "snapshot_json NOT LIKE '%checkpoint_summary.v1%'");
  const auto newest_whole = cursor_rows(db, "snapshot_json NOT LIKE '%checkpoint_summary.v1%' AND "
                                            "snapshot_json NOT LIKE '%checkpoint_changes.v1%' "
                                            "AND sequence_number = " + std::to_string(sequence));
  if (whole != 1 || newest_whole != 1)
    return ::testing::AssertionFailure() << whole << " rows are not compacted, and the newest ("
                                         << sequence << ") is " << (newest_whole ? "" : "not ")
                                         << "whole";
  const auto changes = tavro_gepa::testing_support::count_rows(
      db, "SELECT COUNT(*) FROM checkpoint_changes");
  if (changes != 0) return ::testing::AssertionFailure() << changes << " changes rows are left";
  return ::testing::AssertionSuccess();
}

// A pause that lands while a step runs the proposer job: the step stores its cursor, and the
// pause is carried out on that cursor once the step is over. One cursor row per sequence, and
// at rest the rows of a run stored whole at every step: every cursor but the newest compacted
// to its summary, no changes left. Resumed, the run ends as one that was never paused.
TEST_F(KeptRuns, APauseWhileAStepRunsTheProposerPausesTheCursorTheStepStores) {
  const std::vector<Json> rounds = {
      Json::array({tavro_gepa::testing_support::proposal(tavro_gepa::testing_support::kBetter)}),
      Json::array({tavro_gepa::testing_support::proposal("Answer in one word.")})};
  for (const auto mode : {platform::GepaPipelineMode::SyncSerial,
                          platform::GepaPipelineMode::AsyncPipelined,
                          platform::GepaPipelineMode::Quorvane}) {
    const std::string name(platform::pipeline_mode_name(mode));
    SCOPED_TRACE(name);
    auto c = config(kRunId, dir_.path() / ("never-paused-" + name));
    c.gepa.pipeline.mode = mode;
    Json expected;
    {
      auto proposer = tavro_gepa::ScriptedProposer::by_generation(rounds);
      tavro_gepa::ScopedProposerBackends backends(proposer->backends());
      const Place unpaused = place("never-paused-" + name);
      const auto request = submit(c, unpaused.db);
      KeptRun kept;
      finish(unpaused, request.request_id, &kept);
      expected = run_end(row(request.request_id, unpaused.db));
      ASSERT_EQ(expected["status"], "completed") << expected.dump();
    }

    const Place p = place("paused-" + name);
    c.run.output_dir = p.root / "runs";
    const auto request = submit(c, p.db);
    const auto db = p.root / "runs" / kRunId / "workspace.sqlite";
    int rounds_seen = 0;
    auto proposer = tavro_gepa::ScriptedProposer::make(
        [&](const tavro_gepa::codex_app_server::CodexProposerInput& input) {
          if (++rounds_seen == 1) control(p, "pause");
          // The rounds `by_generation` answers.
          if (input.generation == 0) return Json::array();
          return rounds[std::min<std::size_t>(input.generation, rounds.size()) - 1];
        });
    tavro_gepa::ScopedProposerBackends backends(proposer->backends());
    KeptRun kept;
    for (int i = 0; i < 400 && rounds_seen == 0; ++i) ASSERT_TRUE(tick(p, &kept));
    ASSERT_EQ(rounds_seen, 1);
    ASSERT_EQ(row(request.request_id, p.db).status, "paused");
    EXPECT_FALSE(kept.holds());

    const auto paused = newest_cursor(row(request.request_id, p.db));
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->phase, tavro_gepa::GepaCursorPhase::Paused);
    EXPECT_TRUE(cursor_rows_at_rest(db, paused->checkpoint_sequence));

    control(p, "resume");
    finish(p, request.request_id, &kept);
    EXPECT_EQ(run_end(row(request.request_id, p.db)), expected);
    EXPECT_TRUE(cursor_rows_at_rest(db, newest_sequence(row(request.request_id, p.db))));
  }
}

TEST_F(KeptRuns, AKeptRunIsRefusedWhileAnotherProcessHoldsItsDirectoryAndGoesOnAfter) {
  const Place p = place("kept");
  KeptRun kept;
  const std::string id = into_the_run(p, kept);
  const auto run_dir = p.root / "runs" / kRunId;
  const auto before = run_files(run_dir);
  {
    tavro_gepa::testing_support::RunDirectoryHeldElsewhere holder(run_dir);
    ASSERT_GT(holder.pid, 0);
    auto refused = tick(p, &kept);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("is in use by process " +
                                               std::to_string(holder.pid)),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(run_files(run_dir), before);
  }
  // Nothing was written meanwhile, so the kept run goes on, and ends as a fresh run.
  EXPECT_TRUE(kept.holds());
  finish(p, id, &kept);
  EXPECT_EQ(run_end(row(id, p.db)), fresh_end());
}

TEST_F(KeptRuns, TheStateProjectionMidRunIsTheCursorTheStoredChangesMake) {
  const Place p = place("kept");
  const auto request = submit(config(kRunId, p.root), p.db);
  KeptRun kept;
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(tick(p, &kept));
    const auto now = row(request.request_id, p.db);
    if (now.status == "completed" || now.status == "failed" || now.status == "cancelled") break;
    if (now.status != "running" || chain_length(now) == 0) continue;
    // As the run state route reads it, from the service database and the run's workspace.
    auto service = platform::workspace::WorkspaceStore::open_existing(p.db);
    ASSERT_TRUE(service);
    auto state = project_run_state(*service, now);
    ASSERT_TRUE(state) << state.error().to_string();
    auto rebuilt = tavro_gepa::GepaCursor::from_json(
        tavro_gepa::testing_support::cursor_from_changes(run_workspace_path(now), now.run_id));
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    const Json expected = rebuilt->to_json();
    ASSERT_EQ((*state)["cursor"], expected) << "tick " << i;
    EXPECT_EQ((*state)["phase"], expected["phase"]);
    EXPECT_EQ((*state)["checkpoint_sequence"], expected["checkpoint_sequence"]);
    EXPECT_EQ((*state)["rollout_count"], expected["rollout_count"]);
    EXPECT_EQ((*state)["candidate_count"], expected["candidates"].size());
    EXPECT_EQ((*state)["state_history"], expected["state_history"]);
    EXPECT_EQ((*state)["usage_ledger"], expected["usage_ledger"]);
    ++compared;
  }
  // The steps of the kept run after its opening stored its cursor as changes; its end stores
  // it whole.
  EXPECT_GE(compared, 10);
  EXPECT_EQ(row(request.request_id, p.db).status, "completed");
  EXPECT_EQ(chain_length(row(request.request_id, p.db)), 0u);
}

TEST_F(KeptRuns, AWorkerThatStopsStoresItsKeptRunAtRest) {
  const Place p = place("kept");
  KeptRun kept;
  const std::string id = into_the_run(p, kept);
  // The steps since the opening stored the cursor as changes; the release stores it whole.
  ASSERT_GE(chain_length(row(id, p.db)), 1u);
  const std::uint64_t sequence = newest_sequence(row(id, p.db));
  ASSERT_TRUE(release_kept_run(kept));
  EXPECT_FALSE(kept.holds());
  EXPECT_EQ(chain_length(row(id, p.db)), 0u);
  EXPECT_EQ(newest_sequence(row(id, p.db)), sequence);
  // A successor worker of another process opens it afresh and ends it as a fresh run.
  KeptRun successor;
  finish(p, id, &successor);
  EXPECT_EQ(run_end(row(id, p.db)), fresh_end());
}

}  // namespace
}  // namespace tavro_gepa_service
