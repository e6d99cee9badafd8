/*
 * Runs CodexAppServerClient against a scripted fake app-server process, then checks the message
 * rules as plain functions without any process. The client tests share one path: options choose
 * the fake's scenario, requests go out, a wait picks the matching response or turn event, and the
 * recorded messages are inspected. Request ids count up from 1 in the order of sending, so the
 * literal ids in later waits depend on that order. Many error texts are compared whole, so
 * rewording a client message breaks tests here.
 */
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_app_server_support.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::parse;

class ClientTest : public test_support::TempDirTest {
 protected:
  // Starts a stdio client over the fake with an environment map that holds PATH and nothing else.
  // A given auth_home becomes the private home that terminate() is expected to remove.
  CodexAppServerClient start(std::vector<std::string> options,
                             std::optional<fs::path> auth_home = std::nullopt) {
    EnvironmentMap env;
    if (const char* path = ::getenv("PATH")) env["PATH"] = path;
    auto client = CodexAppServerClient::start_process(testing::fake_command(std::move(options)),
                                                      dir_, "codex app-server model=m", "stdio",
                                                      std::move(auth_home), std::nullopt, env);
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return std::move(*client);
  }
};

TEST_F(ClientTest, MessagesBeforeTheResponseAreReplayedToTheNextRead) {
  auto client = start({"--notify-early"});
  auto id = client.send_request("initialize", Json::object());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 1u);
  // The first duration limits the whole wait and the second the silence between messages. The
  // notification that comes ahead of the response must be set aside for read_next, not dropped.
  auto response = client.wait_for_response(*id, 10s, 10s);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ((*response)["result"]["userAgent"], "fake-app-server/1.0");
  auto early = client.read_next(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ((*early)["method"], "codex/event/session_configured");
  EXPECT_EQ(client.received_messages().size(), 2u);  // the replayed one is not recorded twice

  // A restored batch goes in front of what is already waiting and keeps its own order. Restoring
  // 3, 4 and then 1, 2 must therefore read back as 1, 2, 3, 4; adding at the back would give 3, 4,
  // 1, 2.
  client.restore_deferred({parse(R"({"n":3})"), parse(R"({"n":4})")});
  client.restore_deferred({parse(R"({"n":1})"), parse(R"({"n":2})")});
  for (int n = 1; n <= 4; ++n) {
    auto m = client.read_next(std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)["n"], n);
  }
  EXPECT_TRUE(client.terminate().has_value());
}

TEST_F(ClientTest, TimeoutNamesTheStderrTailAndTheLastEightMessagesNewestFirst) {
  // With no deltas and the silent scenario nothing follows turn/started, so the received list is
  // exactly the three responses and that one event, and the tail can be compared word for word.
  auto client = start({"--stderr-lines", "1", "--scenario", "silent", "--deltas", "0"});
  EXPECT_EQ(client.diagnostic_tail_suffix(), "");
  ASSERT_TRUE(client.send_request("initialize", Json::object()).has_value());
  ASSERT_TRUE(client.wait_for_response(1, 10s, 10s).has_value());
  ASSERT_TRUE(client.send_request("thread/start", Json::object()).has_value());
  ASSERT_TRUE(client.wait_for_response(2, 10s, 10s).has_value());
  ASSERT_TRUE(client.send_request("turn/start", Json{{"threadId", "thr_1"}}).has_value());
  auto turn = client.wait_for_turn_started(3, 10s, 10s);
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(*turn, "turn_1");

  // No request has id 99, so nothing can answer it. The 300ms limit on the whole wait ends long
  // before the 10s stall limit, which selects the timed-out wording over the stalled one.
  auto waited = client.wait_for_response(99, 300ms, 10s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().to_string(),
            "proposer error: codex app-server timed out waiting for response; stderr_tail=fake "
            "stderr line 1; received_tail=turn/started[turn=turn_1] <- response#3 <- response#2 <- "
            "response#1");
  EXPECT_TRUE(client.terminate().has_value());
}

TEST_F(ClientTest, ReceivedTailNamesOnlyTheLastEight) {
  auto client = start({"--deltas", "6"});
  ASSERT_TRUE(client.send_request("turn/start", Json{{"threadId", "thr_1"}}).has_value());
  auto turn = client.wait_for_turn_started(1, 10s, 10s);
  ASSERT_TRUE(turn.has_value());
  auto end = client.wait_for_turn_with_observer(*turn, 10s, 10s);
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  ASSERT_GT(client.received_messages().size(), 9u);
  const std::string suffix = client.diagnostic_tail_suffix();
  EXPECT_TRUE(suffix.starts_with("; received_tail=turn/completed[turn=turn_1] <- "
                                 "thread/tokenUsage/updated[turn=turn_1] <- "
                                 "item/agentMessage/delta[turn=turn_1]"))
      << suffix;
  // Entries are joined by arrows, so eight entries show seven. Without the limit, ten or more
  // messages would show at least nine.
  std::size_t arrows = 0;
  for (std::size_t at = suffix.find(" <- "); at != std::string::npos; at = suffix.find(" <- ", at + 1))
    ++arrows;
  EXPECT_EQ(arrows, 7u);
  EXPECT_TRUE(client.terminate().has_value());
}

TEST_F(ClientTest, ObserverSeesEveryMessageAndItsErrorEndsTheWait) {
  auto client = start({});
  ASSERT_TRUE(client.send_request("turn/start", Json{{"threadId", "thr_1"}}).has_value());
  auto turn = client.wait_for_turn_started(1, 10s, 10s);
  ASSERT_TRUE(turn.has_value());
  int seen = 0;
  // An error returned from the observer ends the wait and comes back unchanged, with no received
  // tail added to its text. The count rises before the refusal, so it includes the refused delta.
  MessageObserver observer = [&](const Json& m) -> Result<void> {
    ++seen;
    if (m.value("method", "") == "item/agentMessage/delta")
      return fail(OptimizerError::Proposer{"observer refused a delta"});
    return {};
  };
  auto end = client.wait_for_turn_with_observer(*turn, 10s, 10s, &observer);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().to_string(), "proposer error: observer refused a delta");
  EXPECT_GE(seen, 2);
  EXPECT_TRUE(client.terminate().has_value());
}

// A request of the server's own is refused at once over either transport, and is not taken
// for the answer to the client's request of the same id (it names no turn, so taking it would
// fail the turn's start). The fake holds the turn until the refusal arrives, so a client that
// left it unanswered would stall here.
class ServerRequestTest : public ClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerRequestTest, IsAnsweredMethodNotFoundAtOnce) {
  EnvironmentMap env;
  if (const char* path = ::getenv("PATH")) env["PATH"] = path;
  auto client = CodexAppServerClient::start_process(
      testing::fake_command({"--scenario", "server-request"}), dir_, "codex app-server model=m",
      GetParam(), std::nullopt, std::nullopt, env);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  ASSERT_TRUE(client->send_request("turn/start", Json{{"threadId", "thr_1"}}).has_value());
  auto turn = client->wait_for_turn_started(1, 10s, 10s);
  ASSERT_TRUE(turn.has_value()) << turn.error().to_string();
  EXPECT_EQ(*turn, "turn_1");
  // The stall limit is cut to 3s, so a turn held back by an unanswered server request fails soon
  // and not after the full 10s.
  auto end = client->wait_for_turn_with_observer(*turn, 10s, 3s, nullptr);
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  const Json refusal = parse(R"({"jsonrpc":"2.0","id":1,)"
                             R"("error":{"code":-32601,"message":"method not found"}})");
  EXPECT_EQ((*end)["params"]["turn"]["serverRequestAnswer"], refusal);
  // The list holds answers as well as requests: the turn/start first, then the refusal. A count of
  // two also shows that the refusal went out once.
  ASSERT_EQ(client->sent_messages().size(), 2u);
  EXPECT_EQ(client->sent_messages()[1], refusal);
  EXPECT_TRUE(client->terminate().has_value());
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerRequestTest, ::testing::Values("stdio", "ws"));

TEST_F(ClientTest, TerminateOfAnExitedChildStillRemovesThePrivateHome) {
  const fs::path home = dir_ / "private_home";
  fs::create_directories(home / "tmp");
  auto client = start({"--scenario", "exit-after-initialize"}, home);
  const pid_t pid = client.pid();
  ASSERT_TRUE(client.send_request("initialize", Json::object()).has_value());
  ASSERT_TRUE(client.wait_for_response(1, 10s, 10s).has_value());
  // The child has exited by itself, so the read meets the closed stdout. The terminate() that
  // follows deals with a child already gone and must still succeed and clear the home.
  auto closed = client.read_next(std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().to_string().starts_with("proposer error: codex app-server stdout closed"));
  EXPECT_TRUE(client.terminate().has_value());
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_TRUE(client.cleanup_auth_home().has_value());  // a second removal is a no-op
}

TEST_F(ClientTest, DroppingARunningClientKillsItsChild) {
  // Leaving the inner scope is the only thing that ends the child here, as terminate() is not
  // called. The pid is copied out because the client is gone when it is checked.
  pid_t pid = -1;
  {
    auto client = start({"--scenario", "silent"});
    pid = client.pid();
  }
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(ClientTest, StartProcessRefusals) {
  const EnvironmentMap env = {{"PATH", "/usr/bin:/bin"}};
  auto mode = CodexAppServerClient::start_process({"true"}, dir_, "L", "carrier pigeon",
                                                  std::nullopt, std::nullopt, env);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().to_string(),
            "proposer error: unsupported codex app-server execution mode \"carrier pigeon\"");
  auto empty = CodexAppServerClient::start_process({}, dir_, "L", "stdio", std::nullopt,
                                                   std::nullopt, env);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "proposer error: codex app-server command must not be empty");
  // This mode passes the mode check, and the failed program lookup is returned by start_process
  // itself, not met at the first read.
  auto missing = CodexAppServerClient::start_process({"no-such-program-here", "x"}, dir_,
                                                     "codex app-server model=m", "local_process",
                                                     std::nullopt, std::nullopt, env);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "proposer error: failed to start codex app-server model=m command "
            "[\"no-such-program-here\", \"x\"]: No such file or directory (os error 2)");
}

TEST(ReadWindow, StallTimeoutAndReadErrorAreToldApart) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The whole wait ends at t0+60s and the stall limit is 5s. The current time is an argument, so
  // the cases need no sleeping.
  const JsonRpcReadWindow window{t0 + 60s, 5s};
  const OptimizerError read_error = OptimizerError::Proposer{"codex app-server stdout closed"};
  auto text = [&](Env::MonotonicTime read_deadline, Env::MonotonicTime now) {
    return window.map_read_error("codex app-server", "turn/started", "; x", read_deadline,
                                 read_error, now).to_string();
  };
  // The read deadline is reached 55s before the end of the whole wait, so this is a stall.
  EXPECT_EQ(text(t0 + 5s, t0 + 5s),
            "proposer error: codex app-server stalled: no JSON-RPC progress for 5s while waiting "
            "for turn/started; x");
  // At 1s the read deadline of 5s has not passed, so no limit is to blame and the read's own error
  // comes back without the suffix.
  EXPECT_EQ(text(t0 + 5s, t0 + 1s), "proposer error: codex app-server stdout closed");
  // Here the read deadline is the end of the whole wait, so reaching it counts as a timeout, not a
  // stall.
  EXPECT_EQ(text(t0 + 60s, t0 + 60s),
            "proposer error: codex app-server timed out waiting for response; x");
}

TEST(MessageRules, ResponsesIdsSummariesAndTurnEnds) {
  // An answer needs an integer id equal to the request's and no method. The string "1", the float
  // 1.0 and -1 are refused, and an id together with a method is a request from the server.
  EXPECT_TRUE(answers_request(parse(R"({"id":1,"result":{}})"), 1));
  EXPECT_FALSE(answers_request(parse(R"({"id":"1","result":{}})"), 1));
  EXPECT_FALSE(answers_request(parse(R"({"id":-1,"result":{}})"), 1));
  EXPECT_FALSE(answers_request(parse(R"({"id":1,"method":"item/tool/call"})"), 1));
  EXPECT_FALSE(answers_request(parse(R"({"id":1.0,"result":{}})"), 1));

  EXPECT_EQ(message_summary(parse(R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})")),
            "turn/started[turn=t1]");
  // An empty turn id is left out of the summary. Further down, a negative id does not count as a
  // response, so that message falls back to the plain word.
  EXPECT_EQ(message_summary(parse(R"({"method":"x","params":{"turnId":""}})")), "x");
  EXPECT_EQ(message_summary(parse(R"({"id":3,"error":{}})")), "response#3:error");
  EXPECT_EQ(message_summary(parse(R"({"id":-3})")), "message");

  EXPECT_EQ(extract_thread_id(parse(R"({"result":{"thread":{"id":"a"}},"params":{"threadId":"b"}})")), "a");
  // A threadId under result decides even when it has the wrong type: the number 5 gives nullopt,
  // and "b" under params is not tried.
  EXPECT_EQ(extract_thread_id(parse(R"({"result":{"threadId":5},"params":{"threadId":"b"}})")), std::nullopt);
  EXPECT_EQ(extract_turn_id(parse(R"({"params":{"turnId":"t"}})")), "t");

  // A missing status, or one that is not a string, passes; the string failed is refused, with the
  // whole message in the error.
  EXPECT_TRUE(ensure_turn_completed(parse(R"({"method":"turn/completed","params":{}})")).has_value());
  EXPECT_TRUE(ensure_turn_completed(parse(R"({"method":"turn/completed","params":{"turn":{"status":3}}})")).has_value());
  auto failed = ensure_turn_completed(parse(R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "proposer error: codex app-server turn did not complete: "
            "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"failed\"}}}");
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
