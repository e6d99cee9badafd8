/*
 * Sends run requests to create_run_response and checks the answer, the rows left in the store and
 * the calls to wake workers. One fake task container serves the whole suite, while each test gets
 * its own directory, database and stub agent tools. Tests usually take the body of a valid
 * request, change one thing, submit it and then open the store again to count rows. The PATH that
 * admission sees comes from PathEnv, so the tools installed on the machine do not decide the
 * outcome.
 */
#include "tavro_gepa_service/admission/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../fakes/fake_task_container_process.hpp"
#include "gepa_service/request_fixture.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace fs = std::filesystem;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::write_canonical;
using tavro_optimizer_platform::workspace::RunRequestQueue;
using tavro_optimizer_platform::workspace::WorkspaceStore;
using testing::error_text;
using testing::valid_request;

// TAVRO_SOURCE_DIR must be a string literal set by the build, because it is joined to the path
// while compiling.
const std::string kFakeScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_task_container.py";

// The process itself, but for the PATH it reports: the agent's command is looked up there.
class PathEnv final : public tavro_optimizer_platform::Env {
 public:
  using Env = tavro_optimizer_platform::Env;
  WallTime wall_now() const override { return Env::process().wall_now(); }
  MonotonicTime monotonic_now() const override { return Env::process().monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { Env::process().sleep_for(d); }
  // Variables other than PATH come from the real process, so the surroundings of the test run
  // still show through for those.
  std::optional<std::string> get_env(std::string_view name) const override {
    if (name == "PATH") return path;
    return Env::process().get_env(name);
  }
  tavro_optimizer_platform::Result<fs::path> current_dir() const override {
    return Env::process().current_dir();
  }
  void random_bytes(std::span<std::uint8_t> out) const override {
    Env::process().random_bytes(out);
  }

  // No value means that PATH is unset, which is a different case from a PATH naming a missing
  // directory.
  std::optional<std::string> path;
};

// The default script exits with 1, so admission with this stub does not depend on the command
// succeeding. A failed ASSERT here leaves only this helper; the calling test goes on.
void write_executable(const fs::path& path, std::string_view script = "#!/bin/sh\nexit 1\n") {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(tavro_optimizer_platform::write_file_atomic(path, script, 0755));
}

class Admission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fake = tavro_optimizer_platform::fakes::FakeTaskContainerProcess::start(kFakeScript);
    ASSERT_TRUE(fake) << fake.error();
    // The suite owns the process through a plain static pointer from here on, and
    // TearDownTestSuite deletes it. If the start fails, the pointer stays null, which delete
    // accepts.
    fake_ = std::move(*fake).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    dir_ = tavro_optimizer_platform::test_support::make_temp_dir("admission");
    context_.db_path = dir_ / "service.sqlite";
    context_.settings.run_root = dir_ / "runs";
    // Limits the credential variables to those of the known providers; the "env var" case below
    // relies on DATABASE_PASSWORD not being among them.
    context_.settings.allowed_credential_env = provider_key_env_vars();
    // Only counts the calls, as no workers run in these tests. The counter is atomic because the
    // concurrent test submits from many threads.
    context_.wake_workers = [this] { ++wakes_; };
    write_executable(dir_ / "bin" / "codex");
    // The agent's sandbox on Linux, which admission runs once with a trivial command.
    write_executable(dir_ / "bin" / "bwrap", "#!/bin/sh\nexit 0\n");
    env_.path = (dir_ / "bin").string();
    // The context keeps a pointer to the member, so a test can change env_.path between two
    // requests and the next one sees it.
    context_.env = &env_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The same request gives the same bytes each time, which a replay needs because keys are tied to
  // the exact body.
  std::string body(Json request) const { return write_canonical(request); }
  std::string body() const { return body(valid_request(fake_->url())); }

  // Opens the database file anew, so it counts what was really stored and not what some open
  // handle remembers.
  std::size_t queued() const {
    auto store = WorkspaceStore::open(context_.db_path);
    EXPECT_TRUE(store);
    RunRequestQueue queue(*store);
    auto rows = queue.run_requests();
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }
  // Counted apart from the queue, because a run row left without a queue entry would not show in
  // queued().
  std::uint64_t run_rows() const {
    auto store = WorkspaceStore::open(context_.db_path);
    return *store->scalar_count("SELECT COUNT(*) FROM optimization_runs");
  }
  std::uint64_t resolved_config_rows() const {
    auto store = WorkspaceStore::open(context_.db_path);
    return *store->scalar_count("SELECT COUNT(*) FROM resolved_run_configs");
  }

  static tavro_optimizer_platform::fakes::FakeTaskContainerProcess* fake_;
  fs::path dir_;
  PathEnv env_;
  AdmissionContext context_;
  std::atomic<int> wakes_{0};
};

tavro_optimizer_platform::fakes::FakeTaskContainerProcess* Admission::fake_ = nullptr;

TEST_F(Admission, NewRunThenReplayThenConflict) {
  auto first = create_run_response(context_, std::string("key-1"), body());
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body["status"], "queued");
  EXPECT_EQ(first->body["config"]["container_url"], fake_->url());
  EXPECT_EQ(wakes_, 1);

  auto again = create_run_response(context_, std::string("key-1"), body());
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body["run_id"], first->body["run_id"]);
  EXPECT_EQ(wakes_, 1) << "a replay wakes no worker";

  // Same members, one blank more: another body under the same key.
  std::string changed = body();
  // Position 1 lies just behind the opening brace, so the text still parses to the same JSON. The
  // conflict shows that the body is compared as text and not by its members.
  changed.insert(1, " ");
  auto conflict = create_run_response(context_, std::string("key-1"), changed);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(error_text(conflict),
            "idempotency_conflict: key \"key-1\" was already used with a different body");

  // The key is already in use, yet the answer is a JSON error and not a conflict: a body that
  // cannot be parsed is refused before the key matters.
  auto malformed = create_run_response(context_, std::string("key-1"), "{");
  EXPECT_EQ(malformed.error().error_code(), "tavro_optimizer_json_error");

  // Without a key nothing can be replayed, so the same body creates a second run. The queue then
  // holds 2 entries: this run and the one of key-1. The replay, the conflict and the malformed
  // body added none.
  auto unkeyed = create_run_response(context_, std::nullopt, body());
  ASSERT_TRUE(unkeyed) << error_text(unkeyed);
  EXPECT_EQ(unkeyed->status, 201);
  EXPECT_NE(unkeyed->body["run_id"], first->body["run_id"]);
  EXPECT_EQ(queued(), 2u);

  // An empty key is still a key, unlike a missing one: the first use creates a run with 201 and
  // the second replays it with 200.
  auto empty_key = create_run_response(context_, std::string(""), body());
  ASSERT_TRUE(empty_key);
  EXPECT_EQ(empty_key->status, 201);
  EXPECT_EQ(create_run_response(context_, std::string(""), body())->status, 200);
}

TEST_F(Admission, AKeyStoredWithoutDigestConflictsWithAnyBody) {
  auto store = WorkspaceStore::open(context_.db_path);
  ASSERT_TRUE(store);
  RunRequestQueue queue(*store);
  // Stores a request under the key "old" with no digest of its body. Nothing can then prove that a
  // later body is the same, so the key is refused instead of replayed.
  ASSERT_TRUE(queue.submit_run_config_with_identity(
      tavro_optimizer_platform::TavroOptimizerConfig{}, "test", 0, true, Json::object(),
      std::string("old"), std::nullopt));
  EXPECT_EQ(error_text(create_run_response(context_, std::string("old"), body())),
            "idempotency_conflict: key \"old\" was already used with a different body");
  // A key holding a quote and a tab is accepted like a plain one; "<no error>" is what error_text
  // gives for a success.
  EXPECT_EQ(error_text(create_run_response(context_, std::string("a\"\tb"), body())), "<no error>");
}

TEST_F(Admission, ManualStepRunsWakeNoWorker) {
  Json request = valid_request(fake_->url());
  request["manual_step"] = true;
  // The run is stored and answered with 201 like others; only the wake-up is left out.
  auto admitted = create_run_response(context_, std::nullopt, body(request));
  ASSERT_TRUE(admitted) << error_text(admitted);
  EXPECT_EQ(admitted->status, 201);
  EXPECT_EQ(admitted->body["config"]["manual_step"], true);
  EXPECT_EQ(wakes_, 0);
}

TEST_F(Admission, RefusedRequestsQueueNothing) {
  // Each change edits a fresh valid request in place, so one fault at a time is tested. An empty
  // message means that the text is not compared in full.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"provider", [](Json& r) { r["policy"]["provider"] = "azure"; },
       "policy.provider must be one of openai, openrouter, anthropic, groq, together, fireworks; "
       "got \"azure\""},
      {"pools", [](Json& r) { r["task_pools"]["heldout"] = {"train-01"}; },
       "task_pools.heldout must be disjoint from pareto/minibatch/reflection; overlaps: "
       "{\"train-01\"}"},
      {"env var", [](Json& r) { r["policy"]["credentials"]["env_var"] = "DATABASE_PASSWORD"; },
       "policy.credentials.env_var names \"DATABASE_PASSWORD\", which is not a credential "
       "variable this service allows; start the service with TAVRO_GEPA_SERVICE_ALLOWED_ENV "
       "naming it to allow it"},
      {"output dir", [](Json& r) { r["output_dir"] = "/etc"; }, ""},
      {"budget",
       [](Json& r) {
         // One rollout in total, with one reserved for heldout, leaves 1 - 1 = 0 for training.
         r["stop_conditions"] = {{{"kind", "max_rollouts"}, {"n", 1}}};
       },
       "max_rollouts total 1 is too small to reserve 1 heldout rollouts and still run training"},
      {"correlation",
       [](Json& r) {
         // The other correlation members are filled in, down to digests of 64 characters after
         // "sha256:", so that the empty experiment_id is what gets reported.
         r["correlation"] = {{"experiment_id", ""},
                             {"arm_id", "a"},
                             {"block_id", "b"},
                             {"replicate", 0},
                             {"trial_id", "t"},
                             {"plan_digest", "sha256:" + std::string(64, 'a')},
                             {"subject",
                              {{"subject_kind", "k"},
                               {"subject_id", "i"},
                               {"subject_content_digest", "sha256:" + std::string(64, 'b')}}}};
       },
       "correlation.experiment_id must be a non-empty string"},
      {"unreachable container", [](Json& r) { r["container_url"] = "http://127.0.0.1:1"; }, ""},
  };
  for (const auto& c : cases) {
    Json request = valid_request(fake_->url());
    c.change(request);
    // Each case has its own key, so none can be answered as a replay of, or a conflict with,
    // another.
    auto refused = create_run_response(context_, std::string("k-") + c.name, body(request));
    ASSERT_FALSE(refused) << c.name;
    if (c.name == "output dir") {
      // Only the start of this message is compared, which keeps the changing temporary directory
      // out of the expectation.
      EXPECT_TRUE(error_text(refused).starts_with("output_dir must lie inside"))
          << error_text(refused);
    } else if (!c.message.empty()) {
      EXPECT_EQ(error_text(refused), c.message) << c.name;
    }
  }
  // Counted once after the whole table, so a single case that stores or wakes something fails the
  // test.
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(run_rows(), 0u);
  EXPECT_EQ(wakes_, 0);
}

// A URL holding a NUL would reach the container cut short at it: every URL field is refused,
// by name, before anything is contacted or stored.
TEST_F(Admission, ControlCharactersInUrlsAreRefusedBeforeTheContainerIsContacted) {
  // Built from a count and a character, because a string made from the literal "\0" would end at
  // the NUL and be empty.
  const std::string nul(1, '\0');
  // In the first case the part before the NUL is the address of the running fake container. A
  // request sent to the shortened URL would therefore arrive and be counted. The other cases cover
  // a line break, a NUL at the very end and DEL, which lies above the printable characters.
  const std::pair<std::function<void(Json&)>, std::string> cases[] = {
      {[&](Json& r) { r["container_url"] = fake_->url() + nul + ".attacker.invalid/x"; },
       "container_url"},
      {[](Json& r) { r["policy"]["base_url"] = "http://127.0.0.1:1/v1\r\nx"; }, "policy.base_url"},
      {[&](Json& r) { r["policy"]["inference_url"] = "http://127.0.0.1:1" + nul; },
       "policy.inference_url"},
      {[](Json& r) { r["proposer"]["base_url"] = "http://127.0.0.1:1/\x7f"; }, "proposer.base_url"},
  };
  // Entries for /__requests are left out, so asking for the log cannot change the count.
  auto contacts = [] {
    std::size_t n = 0;
    for (const Json& r : fake_->requests()) n += r.value("path", "") != "/__requests";
    return n;
  };
  // The container is shared by the suite and may already have logged requests of earlier tests, so
  // the count is compared with this value and not with zero.
  const std::size_t before = contacts();
  for (const auto& [change, field] : cases) {
    Json request = valid_request(fake_->url());
    change(request);
    auto refused = create_run_response(context_, std::nullopt, body(request));
    ASSERT_FALSE(refused) << field;
    EXPECT_EQ(error_text(refused), field + " must not contain NUL or other control characters");
  }
  EXPECT_EQ(contacts(), before);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Admission, ForbiddenEnvironmentRefusesEvenReplays) {
  // Stores a run under "k" first, so the same request would be a replay if the environment were
  // not checked before the key is looked up.
  ASSERT_TRUE(create_run_response(context_, std::string("k"), body()));
  tavro_optimizer_platform::FakeEnv env;
  env.set_env("TAVRO_OPTIMIZERS_TERMINAL", "1");
  // Points to a local object, which is enough because the last request is made before it goes out
  // of scope.
  context_.env = &env;
  EXPECT_EQ(error_text(create_run_response(context_, std::string("k"), body())),
            "invalid_config: the service environment carries run-config overrides "
            "(TAVRO_OPTIMIZERS_TERMINAL); a run's config is sealed at admission. Unset them and "
            "restart the service.");
}

TEST_F(Admission, AnAgentCommandThatCannotBeStartedHereIsRefused) {
  write_executable(dir_ / "other" / "codex");
  // Takes away the execute bits and leaves the file in place, so "other" holds a codex that exists
  // but cannot be started.
  fs::permissions(dir_ / "other" / "codex", fs::perms::owner_read | fs::perms::owner_write);
  write_executable(dir_ / "codex_only" / "codex");
  const std::string not_found =
      "proposer app-server command [\"codex\", \"app-server\"] cannot be started: "
      "\"codex\" is not found on the PATH";
  struct Case {
    std::optional<std::string> path;
    bool admitted;
    std::string error_part;
  };
  // In the last case the search passes over the codex in "other" that cannot be executed and goes
  // on to "bin", which also holds bwrap. A lookup that stopped at the first file of that name
  // would refuse it.
  const std::vector<Case> cases = {
      {std::nullopt, false, not_found},
      {(dir_ / "missing").string(), false, not_found},
      {(dir_ / "other").string(), false, not_found},  // there, but not executable
      // The agent's sandbox: no bwrap beside it.
      {(dir_ / "codex_only").string(), false, "needs bubblewrap: \"bwrap\" is not found"},
      {(dir_ / "other").string() + ":" + (dir_ / "bin").string(), true, ""},
  };
  for (const Case& c : cases) {
    env_.path = c.path;
    // Sent without a key, so each PATH gets a decision of its own and no answer is replayed.
    auto answer = create_run_response(context_, std::nullopt, body());
    if (c.admitted) {
      EXPECT_TRUE(answer) << error_text(answer);
      continue;
    }
    ASSERT_FALSE(answer) << c.path.value_or("no PATH");
    EXPECT_EQ(answer.error().error_code(), "tavro_optimizer_config_error");
    EXPECT_NE(error_text(answer).find(c.error_part), std::string::npos) << error_text(answer);
  }
  // One of the five cases is admitted, and the four refusals leave neither a queue entry nor a run
  // row.
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(run_rows(), 1u);
}

// Twenty first requests with one key at the same moment: one run, nineteen replays of it, and
// no run rows left behind by the losers.
TEST_F(Admission, ConcurrentFirstRequestsWithOneKeyCreateOneRun) {
  constexpr int kClients = 20;
  // Each slot starts out as an error, so a thread that left no answer would fail the check below.
  // The vector has its full size before the threads start, and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<tavro_optimizer_platform::Result<AdmissionResponse>> answers(
      kClients,
      tavro_optimizer_platform::fail(tavro_optimizer_platform::OptimizerError::config("")));
  // Built once and only read by the threads, so all clients send identical bytes and none can run
  // into a conflict.
  const std::string text = body();
  ASSERT_TRUE(WorkspaceStore::open(context_.db_path));  // the running service created it
  std::atomic<int> ready{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all clients before
    // the answers are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        // Each thread reports in and then waits for the count to reach 20, so the requests overlap
        // instead of running one after another as the threads start.
        ++ready;
        while (ready < kClients) std::this_thread::yield();
        answers[i] = create_run_response(context_, std::string("same-key"), text);
      });
  }
  int created = 0, replayed = 0;
  std::set<std::string> run_ids;
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << error_text(a);
    (a->status == 201 ? created : replayed) += 1;
    // A set, so twenty answers that name the same run leave one entry.
    run_ids.insert(a->body["run_id"].get<std::string>());
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(replayed, kClients - 1);
  EXPECT_EQ(run_ids.size(), 1u);
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(run_rows(), 1u);
  // The resolved config is counted too, since a losing request could leave one behind even when
  // the queue and the run table look right.
  EXPECT_EQ(resolved_config_rows(), 1u);
}

}  // namespace
}  // namespace tavro_gepa_service
