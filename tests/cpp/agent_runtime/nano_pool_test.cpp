// The session pool against the fake app-server: reuse, the turn limit, events, receipts,
// replay without any app-server, and what happens to children when things go wrong.
#include "tavro_optimizer_platform/agent_runtime/nano_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "fake_app_server_support.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::parse;

// A file that cannot be read counts as empty, so callers that need events must check for an empty
// list themselves. A line the parser refuses is reported as a test failure and left out, and
// reading goes on with the next line.
std::vector<NanoCodexEvent> read_events(const fs::path& path) {
  std::vector<NanoCodexEvent> out;
  const std::string text = read_file(path).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // The slice leaves out the line feed. The record tests pass lines that still have it, so the
    // parser has to take both forms.
    auto event = parse_event_line(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(event.has_value()) << event.error().to_string();
    if (event) out.push_back(std::move(*event));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> kinds_of(const std::vector<NanoCodexEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// GoogleTest builds a new fixture object for each test, so sessions, environment and proposer
// settings do not carry over from one test to the next.
class NanoPool : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    testing::set_fake_environment(env_);
    proposer_ = testing::fake_proposer({"--write-manifest"});
    proposer_.nano_codex.enabled = true;
    fs::create_directories(dir_ / "ws1");
    fs::create_directories(dir_ / "ws2");
  }
  void TearDown() override {
    // The children work in directories under dir_, so they are stopped before the base class tears
    // down.
    pool_.release_all();
    TempDirTest::TearDown();
  }

  // Round 2 gives request id "run-1-generation-002" and workspace id "generation_002", while run
  // id, role and static context stay the same, so successive rounds fall under one session key.
  // Some tests change proposer_ after building a request and expect the pool to see the change, so
  // the request must refer to the fixture's object and not hold a copy.
  NanoCodexTurnRequest request(int round, const fs::path& workspace) {
    // The cwd passed here differs from the workspace, which lets the first test see that the pool
    // replaces it. Records go below the workspace unless the proposer sets a record_dir.
    NanoCodexTurnRequest r{
        .identity = {"run-1-generation-00" + std::to_string(round), "run-1", "gepa_proposer",
                     std::to_string(round), "prompt", "cand_parent",
                     "generation_00" + std::to_string(round)},
        .artifact_paths = {"proposal/manifest.json"},
        .thread_start_params = parse(R"({"model":"gpt-test"})"),
        .turn_start_params = parse(R"({"model":"gpt-test","input":[],"cwd":"/elsewhere"})"),
        .workspace = workspace,
        .model = "gpt-test",
        .client_name = "tavro",
        .client_title = "Tavro optimizer",
        .client_version = "0.2.22",
        .proposer = proposer_,
        .turn_timeout = 20s,
        .stall_timeout = 10s,
        .static_context = parse(R"({"schema_version":"s","task_info":{"k":1.0}})"),
        .default_record_dir = workspace / ".nano_codex",
        .env = &env_};
    return r;
  }

  // A wrong count is reported without ending the test, so the empty map needs its own answer:
  // begin() of an empty map must not be dereferenced.
  pid_t pid_of_only_session() {
    EXPECT_EQ(pool_.sessions.size(), 1u);
    return pool_.sessions.empty() ? -1 : pool_.sessions.begin()->second.client.pid();
  }

  // Members are destroyed in reverse order, so pool_ goes first, while the environment and
  // proposer that its requests refer to still exist.
  FakeEnv env_;
  ProposerConfig proposer_;
  NanoCodexSessionPool pool_;
};

// The workspace is not part of the session key, so round 2 finds the child of round 1 although it
// runs in another directory.
TEST_F(NanoPool, SecondRoundReusesTheChildAndContinuesTheEventIds) {
  auto first = pool_.run(request(1, dir_ / "ws1"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const pid_t pid = pid_of_only_session();
  auto second = pool_.run(request(2, dir_ / "ws2"));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(pid_of_only_session(), pid);

  const NanoCodexTurnReceipt& a = first->receipt;
  const NanoCodexTurnReceipt& b = second->receipt;
  EXPECT_FALSE(a.session_reused);
  EXPECT_TRUE(b.session_reused);
  // A reused child has no start to measure, so the cold start is exactly zero and not merely
  // small.
  EXPECT_EQ(b.latency.cold_start_ms, 0u);
  EXPECT_EQ(a.session_id, b.session_id);
  // The id is a plain hash of run, role and context digest, with no time or random part. A
  // restarted session of the same key therefore gets the same id and the same events file name.
  EXPECT_EQ(a.session_id, stable_bytes_sha256("run-1:gepa_proposer:" + a.static_context_sha256));
  EXPECT_EQ(a.event_id_start, 1u);
  // The ids go on although round 2 writes to a new events file under ws2. If round 1 ended at 9,
  // the first line of that file would have id 10, so the count has to come from the session and
  // not from the file.
  EXPECT_EQ(b.event_id_start, a.event_id_end + 1);
  EXPECT_FALSE(a.static_context_cache_hit);  // each workspace has its own record root
  EXPECT_EQ(a.observed_tools, (std::vector<std::string>{"exec", "apply_patch"}));
  EXPECT_EQ(a.live_tool_calls, 2u);
  EXPECT_EQ(a.terminal_reason, "completed");
  EXPECT_EQ(a.mode, "live");
  EXPECT_EQ(a.outcome.thread_id, "thr_1");
  // The same thread id with a second turn id shows that round 2 continued the open thread instead
  // of starting its own.
  EXPECT_EQ(b.outcome.thread_id, "thr_1");
  EXPECT_EQ(b.outcome.turn_id, "turn_2");

  // The turn ran in its own workspace, whatever the params said.
  const Json& sent = second->outcome.sent_messages.front();
  EXPECT_EQ(sent["method"], "turn/start");
  EXPECT_EQ(sent["params"]["cwd"], (dir_ / "ws2").string());
  EXPECT_EQ(sent["params"]["threadId"], "thr_1");
  // One sent message means that thread/start was not repeated on the reused child.
  EXPECT_EQ(second->outcome.sent_messages.size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "ws2" / "proposal" / "manifest.json"));
  EXPECT_EQ(b.workspace_artifacts.at("proposal/manifest.json")["schema_version"],
            "gepa_workspace_proposal_v3");

  // The receipt on disk is the one returned, in the receipt format.
  const fs::path receipt_path =
      dir_ / "ws2" / ".nano_codex" / "turns" / "run-1-generation-002.json";
  EXPECT_EQ(second->receipt_path, receipt_path);
  EXPECT_EQ(*read_receipt(receipt_path), b);
  // Comparing the bytes as well catches a change of layout or member order, which comparing the
  // parsed receipts would miss.
  EXPECT_EQ(*read_file(receipt_path), receipt_text(b));
  EXPECT_EQ(*read_json(dir_ / "ws1" / ".nano_codex" / "static_context" /
                       (a.static_context_sha256 + ".json")),
            parse(R"({"schema_version":"s","task_info":{"k":1.0}})"));

  const auto events =
      read_events(dir_ / "ws2" / ".nano_codex" / "sessions" / (b.session_id + ".events.jsonl"));
  ASSERT_FALSE(events.empty());
  // The file under ws2 holds round 2 alone, so its first and last ids must be exactly the range
  // the receipt names.
  EXPECT_EQ(events.front().event_id, b.event_id_start);
  EXPECT_EQ(events.back().event_id, b.event_id_end);
  const auto kinds = kinds_of(events);
  EXPECT_EQ(kinds.front(), "turn_requested");
  EXPECT_EQ(kinds.back(), "turn_completed");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "protocol_received"),
            static_cast<std::ptrdiff_t>(second->outcome.received_messages.size()));
  // The two flags are independent: the session is reused, yet the context is a miss because the
  // record root of ws2 has no copy of it so far.
  EXPECT_EQ(events.front().payload,
            Json({{"allowed_tools", Json(proposer_.nano_codex.allowed_tools)},
                  {"session_reused", true},
                  {"static_context_cache_hit", false},
                  {"static_context_sha256", b.static_context_sha256}}));
  EXPECT_EQ(events.back().payload["observed_tools"], parse(R"(["exec","apply_patch"])"));
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_EQ(events[i].event_id, events[i - 1].event_id + 1);
}

TEST_F(NanoPool, SessionsAreTheSameOverTheWebSocketTransport) {
  proposer_.execution_mode = "ws";
  auto first = pool_.run(request(1, dir_ / "ws1"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const pid_t pid = pid_of_only_session();
  auto second = pool_.run(request(2, dir_ / "ws2"));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(pid_of_only_session(), pid);
  EXPECT_TRUE(second->receipt.session_reused);
  EXPECT_EQ(second->receipt.event_id_start, first->receipt.event_id_end + 1);
  EXPECT_TRUE(fs::exists(dir_ / "ws2" / "proposal" / "manifest.json"));
  const Json& argv = second->outcome.thread_response["result"]["fake"]["argv"];
  // The size is unsigned, so with a single argument size() - 2 would wrap round to a huge index;
  // the check has to end the test before that.
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--listen");
  // Released here and not left to TearDown, so that the end of the child can still be checked
  // within the test.
  pool_.release_all();
  EXPECT_TRUE(testing::process_gone(pid));
}

// With a limit of 2, rounds 1 and 2 share the first child and round 3 gets a second one.
TEST_F(NanoPool, TurnLimitStartsANewChildAndTheEventsFileGoesOn) {
  proposer_.nano_codex.max_turns_per_session = 2;
  proposer_.nano_codex.record_dir = dir_ / "records";
  std::vector<NanoCodexTurnReceipt> receipts;
  std::vector<pid_t> pids;
  for (int round = 1; round <= 3; ++round) {
    auto run = pool_.run(request(round, dir_ / "ws1"));
    // This must end the test on failure, because the checks below index three receipts and three
    // pids.
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    receipts.push_back(run->receipt);
    pids.push_back(pid_of_only_session());
  }
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);
  // The full session's child is stopped when its successor takes over; nothing has been released
  // by hand at this point.
  EXPECT_TRUE(testing::process_gone(pids[0]));
  EXPECT_FALSE(receipts[2].session_reused);
  // The rounds share one record root, so round 2 finds the context file that round 1 wrote.
  EXPECT_TRUE(receipts[1].static_context_cache_hit);
  // The new session of the same key writes the same file and continues its ids.
  EXPECT_EQ(receipts[2].session_id, receipts[0].session_id);
  EXPECT_EQ(receipts[2].event_id_start, receipts[1].event_id_end + 1);
  const auto events =
      read_events(dir_ / "records" / "sessions" / (receipts[0].session_id + ".events.jsonl"));
  // Ids start at 1 and have no gaps across the change of child, so the number of lines equals the
  // last id.
  ASSERT_EQ(events.size(), receipts[2].event_id_end);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].event_id, i + 1);
}

// A replay has to arrive at the digest of the live run it repeats, so the mode and the record
// places must stay out of the digest. Settings that do enter it, such as the turn limit and the
// model, separate sessions and recordings.
TEST_F(NanoPool, ChangedSettingsMakeAnotherKeyButRecordPlacesDoNot) {
  auto digest = [&](const NanoCodexTurnRequest& r) { return *static_context_digest(r); };
  const std::string base = digest(request(1, dir_ / "ws1"));
  auto changed = request(1, dir_ / "ws1");
  changed.client_title = "other title";
  proposer_.nano_codex.mode = "replay";
  proposer_.nano_codex.record_dir = "/r";
  proposer_.nano_codex.replay_dir = "/p";
  EXPECT_EQ(digest(changed), base);
  proposer_.nano_codex.max_turns_per_session = 3;
  EXPECT_NE(digest(request(1, dir_ / "ws1")), base);
  // Going back to 16, the limit the fixture began with, restores the first digest even though
  // mode, record_dir and replay_dir are still changed.
  proposer_.nano_codex.max_turns_per_session = 16;
  EXPECT_EQ(digest(request(1, dir_ / "ws1")), base);
  auto other_context = request(1, dir_ / "ws1");
  other_context.static_context["task_info"]["k"] = 1;  // 1 and 1.0 are written differently
  EXPECT_NE(digest(other_context), base);
  auto other_model = request(1, dir_ / "ws1");
  other_model.model = "gpt-other";
  EXPECT_NE(digest(other_model), base);
  // Outer blanks go, letters become lower case and a hyphen becomes an underscore. "RE-play" thus
  // ends as "re_play", which is not the "replay" mode.
  EXPECT_EQ(normalize_mode("  RE-play "), "re_play");
  EXPECT_EQ(normalize_mode(" Replay\t"), "replay");
}

TEST_F(NanoPool, ReplayWithoutAnyAppServerReproducesTheRecordedManifest) {
  proposer_.nano_codex.record_dir = dir_ / "live";
  auto live = pool_.run(request(1, dir_ / "ws1"));
  ASSERT_TRUE(live.has_value()) << live.error().to_string();
  // Stores 9 ms in the live receipt after the turn, so that the replayed receipt below can be seen
  // to take this value from the recording.
  ASSERT_TRUE(record_manifest_validation(live->receipt_path, 9).has_value());
  pool_.release_all();
  const Json manifest = parse(*read_file(dir_ / "ws1" / "proposal" / "manifest.json"));

  // Only the record places change, and no app-server could be launched: the PATH has no
  // python.
  proposer_.nano_codex.mode = " Replay ";
  // The recording is read from replay_dir and the new receipt goes to record_dir. Keeping them
  // apart leaves the live receipt as it was for the later checks.
  proposer_.nano_codex.replay_dir = dir_ / "live";
  proposer_.nano_codex.record_dir = dir_ / "replayed";
  env_.set_env("PATH", "/nonexistent");
  auto replayed = pool_.run(request(1, dir_ / "ws2"));
  ASSERT_TRUE(replayed.has_value()) << replayed.error().to_string();
  EXPECT_TRUE(pool_.sessions.empty());
  EXPECT_EQ(parse(*read_file(dir_ / "ws2" / "proposal" / "manifest.json")), manifest);
  const NanoCodexTurnReceipt& r = replayed->receipt;
  EXPECT_EQ(r.mode, "replay");
  EXPECT_EQ(r.terminal_reason, "replayed");
  // Nothing ran, so the live counters are zero, while the observed tools and the event range still
  // describe the recorded turn.
  EXPECT_EQ(r.live_model_calls, 0u);
  EXPECT_EQ(r.live_tool_calls, 0u);
  EXPECT_EQ(r.observed_tools, live->receipt.observed_tools);
  EXPECT_EQ(r.event_id_end, live->receipt.event_id_end);
  // The other latencies would measure work that a replay does not do, so they stay at zero and the
  // recorded validation time alone is carried over.
  EXPECT_EQ(r.latency, (NanoCodexLatency{.manifest_validation_ms = 9}));
  EXPECT_EQ(replayed->outcome.received_messages, live->outcome.received_messages);
  EXPECT_EQ(*read_receipt(dir_ / "replayed" / "turns" / "run-1-generation-001.json"), r);
  // The receipt names the event range of the recording, but replaying adds no events of its own,
  // so no events file appears.
  EXPECT_FALSE(fs::exists(dir_ / "replayed" / "sessions" / (r.session_id + ".events.jsonl")));

  // Any other setting is another digest.
  auto other_settings = request(1, dir_ / "ws2");
  // The client version is part of the digest, unlike the client title in the digest test above.
  other_settings.client_version = "9.9.9";
  auto refused = pool_.run(std::move(other_settings));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("zovu-Dizur replay static context mismatch for "),
            std::string::npos);

  auto other = request(1, dir_ / "ws2");
  // The request id is unchanged, so the same recording is found; the differing parent is then
  // caught against the identity stored in it.
  other.identity.parent_candidate_id = "cand_other";
  auto mismatch = pool_.run(std::move(other));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(),
            "optimizer invariant violated: zovu-Dizur replay identity mismatch for " +
                (dir_ / "live" / "turns" / "run-1-generation-001.json").string());

  // A torn recording is the reader's error.
  const fs::path recorded = dir_ / "live" / "turns" / "run-1-generation-001.json";
  const std::string text = *read_file(recorded);
  // A third of the text is an unfinished JSON document, so the failure is a parse error and not
  // one of the mismatches above.
  ASSERT_TRUE(write_file_atomic(recorded, text.substr(0, text.size() / 3)).has_value());
  auto torn = pool_.run(request(1, dir_ / "ws2"));
  ASSERT_FALSE(torn.has_value());
  EXPECT_TRUE(torn.error().is<OptimizerError::Json>()) << torn.error().to_string();
  // record_dir is still set and even holds a receipt for this request from the replay above, but
  // it does not stand in for the missing replay_dir.
  proposer_.nano_codex.replay_dir.reset();
  EXPECT_EQ(pool_.run(request(1, dir_ / "ws2")).error().to_string(),
            "configuration error: zovu-Dizur replay requested without a replay_dir");
}

// The pool does not retry by itself. The failing turn drops the session, and the caller's next
// request for the key then starts a new child.
TEST_F(NanoPool, AKeyWhoseChildDiedFailsOnceAndThenStartsAfresh) {
  ASSERT_TRUE(pool_.run(request(1, dir_ / "ws1")).has_value());
  const pid_t pid = pid_of_only_session();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The child must be gone before the next turn is sent, or that turn could still reach it and
  // succeed.
  ASSERT_TRUE(testing::process_gone(pid));
  auto failed = pool_.run(request(2, dir_ / "ws1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<OptimizerError::Proposer>()) << failed.error().to_string();
  EXPECT_TRUE(pool_.sessions.empty());
  EXPECT_FALSE(fs::exists(dir_ / "ws1" / ".codex_api_key_home"));
  auto again = pool_.run(request(2, dir_ / "ws1"));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_FALSE(again->receipt.session_reused);
  EXPECT_NE(pid_of_only_session(), pid);
}

TEST_F(NanoPool, FailedStartsAndTurnsLeaveNoChildBehind) {
  // The names of the files in this directory are read as pids at the end, so children can be
  // checked even after the pool has dropped them.
  const fs::path pids = dir_ / "pids";
  fs::create_directories(pids);
  struct Case {
    const char* scenario;
    // Empty keeps the tool list that fake_proposer gives.
    std::vector<std::string> allowed;
    const char* message_part;
    std::vector<std::string> kinds;  // of the events file; empty when the start failed
  };
  // The first case fails before there is a session to log for. In the third the turn runs, but a
  // tool it used is not allowed, so neither its messages nor a turn_completed event reach the
  // file.
  const Case cases[] = {
      {"thread-no-id", {}, "zovu-Dizur thread/start response missing thread id: ", {}},
      {"turn-failed", {}, "turn did not complete", {"turn_requested"}},
      {"complete",
       {"read", "apply_patch"},
       "zovu-Dizur observed tool \"exec\" outside the configured bounded tool set",
       {"turn_requested"}},
  };
  for (const auto& c : cases) {
    // This replaces the whole proposer, so enabled has to be set again or the request check would
    // refuse the run.
    proposer_ = testing::fake_proposer(
        {"--write-manifest", "--scenario", c.scenario, "--pid-dir", pids.string()});
    proposer_.nano_codex.enabled = true;
    if (!c.allowed.empty()) proposer_.nano_codex.allowed_tools = c.allowed;
    const fs::path ws = dir_ / c.scenario;
    fs::create_directories(ws);
    auto run = pool_.run(request(1, ws));
    ASSERT_FALSE(run.has_value()) << c.scenario;
    EXPECT_NE(run.error().to_string().find(c.message_part), std::string::npos)
        << run.error().to_string();
    EXPECT_TRUE(pool_.sessions.empty()) << c.scenario;
    EXPECT_FALSE(fs::exists(ws / ".codex_api_key_home")) << c.scenario;
    EXPECT_FALSE(fs::exists(ws / ".nano_codex" / "turns" / "run-1-generation-001.json"));
    std::vector<std::string> kinds;
    // This iterator throws when the directory is missing, so sessions must exist even after a
    // failed start, when it holds no file.
    for (const auto& entry : fs::directory_iterator(ws / ".nano_codex" / "sessions"))
      kinds = kinds_of(read_events(entry.path()));
    EXPECT_EQ(kinds, c.kinds) << c.scenario;
  }
  for (const auto& entry : fs::directory_iterator(pids))
    EXPECT_TRUE(testing::process_gone(std::stoi(entry.path().filename().string())));
}

TEST_F(NanoPool, TimedOutTurnIsInterruptedAndLogged) {
  proposer_ = testing::fake_proposer({"--scenario", "stall-after-turn-started"});
  proposer_.nano_codex.enabled = true;
  auto r = request(1, dir_ / "ws1");
  // Far shorter than the stall window below, so the limit on the whole turn is the one that ends
  // it.
  r.turn_timeout = 300ms;
  // The wedged fake never answers the interrupt either; the window also holds for the fake's
  // first answers, so it must outlast the fake's start on a loaded machine.
  r.stall_timeout = 5s;
  auto run = pool_.run(std::move(r));
  ASSERT_FALSE(run.has_value());
  const std::string error = run.error().to_string();
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  std::vector<NanoCodexEvent> events;
  for (const auto& entry : fs::directory_iterator(dir_ / "ws1" / ".nano_codex" / "sessions"))
    events = read_events(entry.path());
  EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"turn_requested", "turn_interrupted"}));
  // The log carries the same error text the caller gets. The turn id is known because the fake had
  // already reported the turn as started.
  EXPECT_EQ(events.back().payload, Json({{"error", error}, {"turn_id", "turn_1"}}));
}

TEST_F(NanoPool, RequestChecksComeFirstAndTouchNothing) {
  struct Case {
    // Some edits change the request and some the fixture's proposer_, which the finished request
    // still refers to.
    std::function<void(NanoCodexTurnRequest&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[&](auto&) { proposer_.nano_codex.enabled = false; },
       "configuration error: zovu-Dizur request requires proposer.nano_codex.enabled = true"},
      {[&](auto&) { proposer_.runtime_substrate = ExecutionSubstrate::Docker; },
       "configuration error: zovu-Dizur supports only the explicit local substrate; fallback is "
       "forbidden"},
      {[](auto& r) { r.identity.round = "   "; },
       "configuration error: zovu-Dizur identity field round must be non-empty"},
      {[](auto& r) { r.identity.request_id = ""; },
       "configuration error: zovu-Dizur identity field request_id must be non-empty"},
      {[](auto& r) {
         r.artifact_paths = {"ok.json", "/abs"};
       },
       "configuration error: zovu-Dizur replay artifact path must be a non-empty relative path "
       "without traversal: /abs"},
  };
  const ProposerConfig base = proposer_;
  for (const auto& c : cases) {
    // Without this, an earlier edit such as enabled = false would stay in force and hide the
    // message of the next case.
    proposer_ = base;
    auto r = request(1, dir_ / "ws1");
    c.edit(r);
    auto run = pool_.run(std::move(r));
    ASSERT_FALSE(run.has_value()) << c.message;
    EXPECT_EQ(run.error().to_string(), c.message);
    // The cases share ws1, so a single check that came too late would leave a directory behind and
    // show up here.
    EXPECT_FALSE(fs::exists(dir_ / "ws1" / ".nano_codex"));
  }
  proposer_ = base;
  // An empty parent is allowed, unlike an empty round or request_id.
  auto empty_parent = request(1, dir_ / "ws1");
  empty_parent.identity.parent_candidate_id = "";
  EXPECT_TRUE(pool_.run(std::move(empty_parent)).has_value());
}

TEST_F(NanoPool, EditedStaticContextIsACollision) {
  auto first = pool_.run(request(1, dir_ / "ws1"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const fs::path file = dir_ / "ws1" / ".nano_codex" / "static_context" /
                        (first->receipt.static_context_sha256 + ".json");
  // The file is named after the digest of its content, so other content under that name breaks the
  // rule. Round 2 uses the same record root and must refuse the file even though its session is
  // alive.
  ASSERT_TRUE(write_file_atomic(file, "{\"edited\":true}\n").has_value());
  auto second = pool_.run(request(2, dir_ / "ws1"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(),
            "optimizer invariant violated: zovu-Dizur static context digest collision at " +
                file.string());
}

TEST_F(NanoPool, ReleasingARunStopsItsChildrenAndRemovesTheirSignIn) {
  ASSERT_TRUE(pool_.run(request(1, dir_ / "ws1")).has_value());
  const pid_t pid = pid_of_only_session();
  // The sign-in directory has to be there first, or its absence after the release would prove
  // nothing.
  EXPECT_TRUE(fs::exists(dir_ / "ws1" / ".codex_api_key_home"));
  // The return value counts the sessions released, and a run without sessions gives 0 and is no
  // error.
  EXPECT_EQ(pool_.release_run("run-2"), 0u);
  EXPECT_EQ(pool_.release_run("run-1"), 1u);
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(fs::exists(dir_ / "ws1" / ".codex_api_key_home"));

  NanoCodexSharedPool shared;
  ASSERT_TRUE(shared.run(request(2, dir_ / "ws1")).has_value());
  pid_t shared_pid = -1;
  // Just the pid is taken out of the callback, so no reference into the shared pool outlives it.
  shared.inspect(
      [&](const NanoCodexSessionPool& p) { shared_pid = p.sessions.begin()->second.client.pid(); });
  shared.release_all_at_exit();
  EXPECT_EQ(shared.session_count(), 0u);
  EXPECT_TRUE(testing::process_gone(shared_pid));
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime::nano
