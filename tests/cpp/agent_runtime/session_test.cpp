/*
 * Runs whole codex turns against a fake app-server child and checks the outcome, the error texts,
 * and what is left on disk or still running. The TurnTest cases pick the fake's behaviour through
 * its command-line options, wrap the proposer in a request, and hand it to the local substrate or
 * to the dispatcher. The turn keeps a private home inside the workspace, which must be gone when
 * it ends, whether it succeeded, failed or was killed. The last two tests drive the hard-deadline
 * watchdog alone, against a sleeping process.
 */
#include "tavro_optimizer_platform/agent_runtime/session.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_app_server_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/local.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_proposer;
using test_support::parse;

// Gives each test its own directory, which is also the default workspace, and a fake environment
// in place of the real one.
class TurnTest : public test_support::TempDirTest {
 protected:
  // Neither set of params names a thread: the runtime adds the id itself once thread/start has
  // been answered, and refuses params that already hold one.
  CodexTurnRequest request(const ProposerConfig& proposer) {
    CodexTurnRequest r{.thread_start_params = parse(R"({"model":"gpt-test","instructions":"x"})"),
                       .turn_start_params = parse(R"({"model":"gpt-test","input":[]})"),
                       .protocol_observer = std::nullopt,
                       .run_id = "run-1",
                       .workspace = dir_,
                       .model = "gpt-test",
                       .client_name = "tavro",
                       .client_title = "Tavro optimizer",
                       .client_version = "0.2.22",
                       .proposer = proposer};
    // Wide limits for turns that should end by themselves; a test that wants a limit to be reached
    // sets a shorter one on its own copy.
    r.turn_timeout = 20s;
    r.stall_timeout = 10s;
    return r;
  }

  // The hard deadline is the turn timeout plus the margin, the first number of the timing. With
  // the defaults that is 20s + 60s = 80s, far beyond the other limits, so the watchdog stays out
  // of ordinary tests.
  Result<AgentTurnOutcome> run(const CodexTurnRequest& r, TurnWatchdogTiming timing = {60s, 50ms}) {
    return LocalCodexSubstrate{.env = &env_, .watchdog = timing}.run_codex_turn(r);
  }

  // A turn that succeeds by mistake is recorded as a failure here and yields an empty string,
  // because there would be no error to read.
  std::string error_of(const Result<AgentTurnOutcome>& outcome) {
    EXPECT_FALSE(outcome.has_value());
    return outcome ? std::string() : outcome.error().to_string();
  }

  // This override replaces the base version, so it has to call it, or the directory the tests rely
  // on would not be set up.
  void SetUp() override {
    TempDirTest::SetUp();
    testing::set_fake_environment(env_);
  }
  // The substrate gets a pointer to this, so it has to live as long as the run; as a fixture
  // member it does.
  FakeEnv env_;
};

// An answer carries no method, so it is listed as "<response>" to keep its place in the order.
std::vector<std::string> methods_of(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.value("method", std::string("<response>")));
  return out;
}

TEST_F(TurnTest, FullTurnStreamsDeltasReportsUsageAndLeavesAProposal) {
  // The fake builds its proposal from these two files: the classifier text and the example id
  // written here are looked for in the manifest at the end.
  ASSERT_TRUE(write_file_atomic(dir_ / "state" / "parent_payload.json",
                                R"({"classifier":"Label the ticket."})")
                  .has_value());
  ASSERT_TRUE(write_file_atomic(dir_ / "state" / "proposer_examples.json",
                                R"([{"example_id":"ex_1","reward":0}])")
                  .has_value());
  const ProposerConfig proposer = fake_proposer({"--write-manifest", "--stderr-lines", "2"});
  auto outcome = run(request(proposer));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();

  EXPECT_EQ(outcome->thread_id, "thr_1");
  EXPECT_EQ(outcome->turn_id, "turn_1");
  // A local child yields no supervisor receipt, and a clean stop leaves no warning.
  EXPECT_FALSE(outcome->supervisor_receipt.has_value());
  EXPECT_FALSE(outcome->shutdown_warning.has_value());
  ASSERT_TRUE(outcome->usage.has_value());
  // The total is 1200 + 300 = 1500: the 200 cached tokens are part of the prompt count and are not
  // added again.
  EXPECT_EQ(write_canonical(*outcome->usage),
            R"({"cached_prompt_tokens":200,"completion_tokens":300,"prompt_tokens":1200,"total_tokens":1500})");
  EXPECT_EQ(outcome->final_turn["method"], "turn/completed");

  // The order is the protocol's handshake: nothing but initialize may go out before it is
  // answered, and turn/start needs the thread id from the answer to thread/start.
  EXPECT_EQ(methods_of(outcome->sent_messages),
            (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start"}));
  // Only requests take an id. The "initialized" notification takes none, so thread/start is 2 and
  // turn/start, the fourth message, is 3.
  EXPECT_EQ(outcome->sent_messages[0]["id"], 1);
  EXPECT_EQ(outcome->sent_messages[0]["params"]["clientInfo"]["title"], "Tavro optimizer");
  EXPECT_TRUE(outcome->sent_messages[1]["params"].is_null());
  EXPECT_EQ(outcome->sent_messages[3]["id"], 3);
  // This id was not in the request's params; it was taken from the thread/start answer.
  EXPECT_EQ(outcome->sent_messages[3]["params"]["threadId"], "thr_1");

  // Joining the deltas in the order received shows that none was lost, repeated or moved.
  std::string streamed;
  for (const auto& m : outcome->received_messages)
    if (m.value("method", "") == "item/agentMessage/delta") streamed += m["params"]["delta"];
  EXPECT_EQ(streamed, "chunk 1 chunk 2 chunk 3 ");

  // The child saw its private home and the key; the home is gone once the turn has ended.
  const Json& seen = outcome->thread_response["result"]["fake"];
  EXPECT_EQ(seen["codex_home"], (dir_ / ".codex_api_key_home").string());
  EXPECT_EQ(seen["codex_home_files"], parse(R"(["auth.json","config.toml"])"));
  EXPECT_EQ(seen["has_openai_api_key"], true);
  EXPECT_EQ(seen["cwd"], dir_.string());
  EXPECT_FALSE(fs::exists(dir_ / ".codex_api_key_home"));
  // The key may reach the child through its environment and home, but must not travel in a
  // protocol message.
  for (const auto& m : outcome->sent_messages)
    EXPECT_EQ(write_canonical(m).find(testing::kTestApiKey), std::string::npos);

  auto manifest = read_file(dir_ / "proposal" / "manifest.json");
  ASSERT_TRUE(manifest.has_value());
  const Json value = parse(*manifest);
  EXPECT_EQ(value["schema_version"], "gepa_workspace_proposal_v3");
  EXPECT_EQ(value["evidence"]["example_ids_used"], parse(R"(["ex_1"])"));
  const std::string improved = value["proposals"][0]["proposed_payload"]["classifier"];
  // The proposed text has to keep the parent's wording and add to it; the size check below rules
  // out an unchanged text.
  EXPECT_TRUE(improved.starts_with("Label the ticket. ")) << improved;
  EXPECT_GT(improved.size(), std::string("Label the ticket. ").size());
}

// With no usage reported anywhere the turn still succeeds, and the usage is unset, so a caller can
// tell "unknown" from zero tokens.
TEST_F(TurnTest, UsageFallsBackToTheFinalTurnOrIsAbsent) {
  for (const auto& [shape, has_usage] : {std::pair{"in-turn", true}, std::pair{"none", false}}) {
    const ProposerConfig proposer = fake_proposer({"--usage", shape});
    auto outcome = run(request(proposer));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->usage.has_value(), has_usage) << shape;
    if (has_usage) {
      EXPECT_EQ((*outcome->usage)["prompt_tokens"], 1200);
    }
  }
}

// The cases share one workspace and run in turn, so a home left behind by one would also be in the
// way of the next.
TEST_F(TurnTest, ProtocolFailuresCarryTheirTextsAndStillStopTheChild) {
  struct Case {
    std::vector<std::string> options;
    std::string starts_with;
  };
  // Only the start of each text is compared, because several go on with the message that was
  // received. The first case shows that the child's last stderr lines are put into the error when
  // its stdout closes.
  const std::vector<Case> cases = {
      {{"--scenario", "exit-after-initialize"},
       "proposer error: codex app-server stdout closed; stderr_tail=fake app-server: exiting "
       "early on purpose"},
      {{"--scenario", "malformed-after-initialize"}, "json error: "},
      {{"--scenario", "turn-failed"},
       "proposer error: codex app-server turn did not complete: {\"jsonrpc\":\"2.0\",\"method\":"
       "\"turn/completed\""},
      {{"--scenario", "turn-interrupted"},
       "proposer error: codex app-server turn did not complete: {\"jsonrpc\":\"2.0\",\"method\":"
       "\"turn/interrupted\""},
      {{"--scenario", "thread-no-id"},
       "proposer error: codex app-server thread/start response missing thread id: {\"id\":2,"},
      {{"--scenario", "turn-start-error"},
       "proposer error: codex app-server turn/start request failed: "
       "{\"code\":-32600,\"message\":\"turn rejected by the fake\"}"},
  };
  for (const auto& c : cases) {
    const ProposerConfig proposer = fake_proposer(c.options);
    const std::string error = error_of(run(request(proposer)));
    EXPECT_TRUE(error.starts_with(c.starts_with)) << error;
    // These texts quote stderr and received JSON, so they are a place where the key could slip
    // out.
    EXPECT_EQ(error.find(testing::kTestApiKey), std::string::npos);
    // The second option is the scenario's name, so each case must begin with "--scenario" for this
    // label to make sense.
    EXPECT_FALSE(fs::exists(dir_ / ".codex_api_key_home")) << c.options[1];
  }
}

// The fake goes silent after turn/started. The 5s stall window is shorter than the 20s turn
// timeout, so the stall is what gets reported.
TEST_F(TurnTest, SilenceLongerThanTheStallWindowEndsTheTurn) {
  const ProposerConfig proposer = fake_proposer({"--scenario", "stall-after-turn-started"});
  auto r = request(proposer);
  // The window holds for every read, the first answer's too: it must outlast the fake's start
  // on a loaded machine.
  r.stall_timeout = 5s;
  // The tail runs from newest to oldest: turn/started, then the answers to requests 3, 2 and 1.
  // The methods that would have ended the wait are joined with bars.
  EXPECT_EQ(error_of(run(r)),
            "proposer error: codex app-server stalled: no JSON-RPC progress for 5s while waiting "
            "for turn/completed|turn/failed|turn/interrupted; received_tail=turn/started[turn="
            "turn_1] <- response#3 <- response#2 <- response#1");
}

TEST_F(TurnTest, ThreadIdInTurnParamsFailsBeforeTurnStartIsSent) {
  // A failed run returns no list of sent messages, so the fake's own log shows what reached it.
  const fs::path log = dir_ / "received.jsonl";
  const ProposerConfig proposer = fake_proposer({"--log", log.string()});
  auto r = request(proposer);
  r.turn_start_params = parse(R"({"threadId":"mine"})");
  EXPECT_EQ(error_of(run(r)),
            "proposer error: codex turn/start params must not set threadId before platform "
            "runtime binding");
  auto text = read_file(log);
  ASSERT_TRUE(text.has_value());
  // The params are refused only after the thread has been started, so thread/start is in the log
  // and turn/start is not.
  EXPECT_NE(text->find("thread/start"), std::string::npos);
  EXPECT_EQ(text->find("turn/start"), std::string::npos);
}

TEST(TurnStartParams, AddsTheThreadIdToAnObjectOnly) {
  auto added = turn_start_params_with_thread_id(parse(R"({"model":"m"})"), "thr_9");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(write_canonical(*added), R"({"model":"m","threadId":"thr_9"})");
  auto array = turn_start_params_with_thread_id(parse("[1,2]"), "thr_9");
  // An array has no place for a threadId, so it is refused and quoted in the error instead of
  // being replaced.
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().to_string(),
            "proposer error: codex turn/start params must be an object; got [1,2]");
}

// The parent is stuck in a write to a child that has stopped reading, so a timeout on reads could
// not end the turn. Only killing the child breaks the pipe and frees the writer.
TEST_F(TurnTest, HardDeadlineKillsAWedgedChildAndItsGroup) {
  const fs::path grandchild_file = dir_ / "grandchild.pid";
  const ProposerConfig proposer =
      fake_proposer({"--scenario", "wedge-stdin", "--grandchild", grandchild_file.string()});
  auto r = request(proposer);
  // The fake must answer "initialize" and start its grandchild before the deadline, on a loaded
  // machine too.
  r.turn_timeout = 4s;
  // Larger than the pipe and the fake's read buffer: the write blocks while the fake sleeps.
  r.thread_start_params = Json{{"instructions", std::string(4 << 20, 'x')}};
  ::setenv("TAVRO_OPTIMIZERS_TERMINAL", "1", 1);  // the operator's line comes with progress
  ::testing::internal::CaptureStderr();
  // 4s of turn timeout and 1s of margin give the 5s named in both the error and the operator's
  // line.
  auto outcome = run(r, TurnWatchdogTiming{.margin = 1s, .tick = 50ms});
  // Taken before the first check, so that the capture has ended and failure messages are not
  // swallowed by it.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL");

  const std::string error = error_of(outcome);
  // The compared text stops just before the pid, which differs from run to run.
  EXPECT_TRUE(error.starts_with("proposer error: codex app-server turn for model gpt-test "
                                "exceeded the hard deadline of 5s; the app-server child (pid "))
      << error;
  EXPECT_NE(error.find("was SIGKILLed to unblock the wedged turn"), std::string::npos);
  EXPECT_NE(diagnostics.find("[codex.turn] HARD DEADLINE model=gpt-test pid="), std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find("exceeded 5s; sending SIGKILL"), std::string::npos);
  const pid_t grandchild = testing::read_pid_file(grandchild_file);
  // A pid of 0 or below would not name a single process, so the next check would mean nothing.
  ASSERT_GT(grandchild, 0);
  // The grandchild was never signalled by name; that it is gone shows the kill reached the whole
  // process group.
  EXPECT_TRUE(testing::process_gone(grandchild));
  EXPECT_FALSE(fs::exists(dir_ / ".codex_api_key_home"));
}

TEST_F(TurnTest, ChatgptTurnCopiesTheRefreshedSignInBack) {
  // The host home and the workspace are kept in separate directories, so a file found in one
  // cannot have been mistaken for the other's.
  const fs::path host = dir_ / "host_home";
  ASSERT_TRUE(write_file_atomic(host / "auth.json", R"({"tokens":{"access_token":"old"}})", 0600)
                  .has_value());
  fs::create_directories(dir_ / "ws");
  ProposerConfig proposer = fake_proposer({"--refresh-auth"});
  proposer.auth_mode = "chatgpt";
  proposer.model = "gpt-5.5";
  proposer.codex_home = host;
  auto r = request(proposer);
  r.workspace = dir_ / "ws";
  auto outcome = run(r);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  // Unlike the full turn above, a chatgpt turn signs in with the copied file and the child sees no
  // API key.
  EXPECT_EQ(outcome->thread_response["result"]["fake"]["has_openai_api_key"], false);
  auto host_auth = read_file(host / "auth.json");
  ASSERT_TRUE(host_auth.has_value());
  // The host file began with the token "old". The fake changed only what the child was given, so
  // its marker here proves the copy back, which has to happen before the private home is removed.
  EXPECT_NE(host_auth->find("refreshed-by-fake"), std::string::npos);
  // The private home has another name in this mode, and is removed just the same.
  EXPECT_FALSE(fs::exists(dir_ / "ws" / ".codex_home"));
}

TEST_F(TurnTest, RunTurnDispatchesOnTheSubstrate) {
  ProposerConfig proposer = fake_proposer();
  // The missing section makes each substrate fail at once, and its error tells which one was
  // chosen, so neither Docker nor Daytona is needed to run this.
  proposer.runtime_substrate = ExecutionSubstrate::Docker;
  // The Docker substrate's own check, before it runs anything.
  EXPECT_EQ(error_of(run_turn(request(proposer))),
            "configuration error: proposer.runtime_substrate = \"docker\" requires "
            "[proposer.docker]");
  // So does the Daytona substrate's.
  proposer.runtime_substrate = ExecutionSubstrate::Daytona;
  EXPECT_EQ(error_of(run_turn(request(proposer))),
            "configuration error: proposer.runtime_substrate = \"daytona\" requires "
            "[proposer.daytona]");
}

TEST(HardDeadlineWatchdog, FiresOnceTheCountOfTicksReachesTheDeadline) {
  // The operator's line is printed while progress is, and nothing is printed without it.
  for (const bool progress : {true, false}) {
    SCOPED_TRACE(progress ? "progress on" : "progress off");
    ChildSpec spec;
    spec.argv = {"sleep", "30"};
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child.has_value());
    auto flags = std::make_shared<TurnWatchdogFlags>();
    if (progress) ::setenv("TAVRO_OPTIMIZERS_TERMINAL", "1", 1);
    ::testing::internal::CaptureStderr();
    // With ticks of 50ms, the 200ms deadline is reached after four of them.
    auto watchdog =
        spawn_turn_hard_deadline_watchdog(child->signaller(), "m", 200ms, flags, 50ms);
    ASSERT_TRUE(watchdog.has_value());
    // The wait is longer than the 30s sleep, so this passes even if no kill comes; the flag
    // checked below is what proves the watchdog fired.
    EXPECT_TRUE(child->wait_for(60s));
    // The line is printed by the watchdog's thread, so it has to end before the captured text is
    // read.
    watchdog->join();
    const std::string line = ::testing::internal::GetCapturedStderr();
    ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL");
    EXPECT_TRUE(flags->deadline_fired.load());
    // The deadline is shown in whole seconds, so 200ms appears as 0s.
    EXPECT_EQ(line, !progress ? std::string()
                              : "[codex.turn] HARD DEADLINE model=m pid=" +
                                    std::to_string(child->pid()) +
                                    " exceeded 0s; sending SIGKILL to unblock the wedged codex "
                                    "turn (in-doubt)\n");
  }
}

// Deadline and tick are both an hour, so the test can end in time only if the stop request
// interrupts the wait.
TEST(HardDeadlineWatchdog, AFinishedTurnStopsItAtOnceWithoutAKill) {
  ChildSpec spec;
  spec.argv = {"sleep", "30"};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  auto flags = std::make_shared<TurnWatchdogFlags>();
  auto watchdog = spawn_turn_hard_deadline_watchdog(child->signaller(), "m", 3600s, flags, 3600s);
  ASSERT_TRUE(watchdog.has_value());
  // Set before the wake-up, so that the turn already counts as finished when the watchdog looks
  // again.
  flags->turn_finished.store(true);
  watchdog->request_stop();
  watchdog->join();  // returns without waiting out the hour-long tick
  EXPECT_FALSE(flags->deadline_fired.load());
  // The sleep is still running, so no signal ended it.
  EXPECT_FALSE(child->try_wait());
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
