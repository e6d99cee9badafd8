/*
 * Checks how one rollout is sent to the container and how its answer becomes a priced outcome.
 * Each dispatch test starts a fake container with scripted faults or a set number of "running"
 * answers, makes one dispatch, and then reads the fake's request log and the time slept, which
 * show retries, polls and resubmissions that the answer alone would hide. Synchronous dispatch
 * takes the answer of the POST itself; asynchronous dispatch submits, polls the state route and
 * fetches the final record. With asking switched on, a dispatch first looks for a rollout already
 * sent under the same id. The remaining tests cover status words, settings, cache requests and
 * cost rules without a process.
 */
#include "tavro_gepa/executor/rollout_dispatch.hpp"

#include <gtest/gtest.h>

#include "executor_fixture.hpp"

namespace tavro_gepa::executor_test {
namespace {

using namespace std::chrono_literals;
using test_support::parse;

// The default poll interval and timeout match those of the default configuration, which the
// settings test compares against. Asking before submitting is not set here; tests that want it
// switch it on afterwards.
RolloutDispatchSettings settings(std::string mode, std::chrono::milliseconds poll = 250ms,
                                 std::chrono::seconds timeout = 600s) {
  return RolloutDispatchSettings{.submission_mode = std::move(mode),
                                 .poll_interval = poll,
                                 .async_timeout = timeout};
}

// The client can be made only once the process has its URL, hence the optional. It is declared
// after `env`, with which it is made, and so is destroyed before it.
struct Peer {
  std::unique_ptr<FakeTaskContainerProcess> fake;
  FakeEnv env;
  std::optional<ContainerClient> client;
};

// Gives null when the fake does not start, so callers assert the pointer first. Living on the
// heap, `env` keeps the address it had when the client was made, even after the return.
std::unique_ptr<Peer> peer(std::vector<std::string> args = {}) {
  auto p = std::make_unique<Peer>();
  p->fake = start_fake(std::move(args));
  if (!p->fake) return nullptr;
  auto client = ContainerClient::for_url(p->fake->url(), p->env);
  EXPECT_TRUE(client);
  p->client.emplace(std::move(*client));
  return p;
}

// Lets a test compare texts without first checking for failure: an unexpected success reads as
// "ok" and does not touch an error that is not there.
std::string error_text(const Result<Json>& r) { return r ? "ok" : r.error().to_string(); }

TEST(RolloutStatus, VocabularyAndIds) {
  struct Case {
    const char* payload;
    std::string status;
    bool success, failure, active;
  };
  // Status words are trimmed and put in lower case. A `status` that is present but no string, such
  // as 5 or null, still hides `state` and gives an empty status, which is neither success, failure
  // nor active.
  const Case cases[] = {
      {R"({"status":" Completed "})", "completed", true, false, false},
      {R"({"state":"running"})", "running", false, false, true},
      {R"({"status":5,"state":"running"})", "", false, false, false},
      {R"({"status":null,"state":"running"})", "", false, false, false},
      {R"({"phase":"TIMED_OUT"})", "timed_out", false, true, false},
      {R"({"success_status":"queued"})", "queued", false, false, true},
      {R"([1])", "", false, false, false},
  };
  for (const auto& c : cases) {
    Json payload = parse(c.payload);
    EXPECT_EQ(rollout_status(payload), c.status) << c.payload;
    EXPECT_EQ(is_terminal_rollout_success(payload), c.success) << c.payload;
    EXPECT_EQ(is_terminal_rollout_failure(payload), c.failure) << c.payload;
    // Ended statuses are refused here as well, so "completed" and "timed_out" count as not active,
    // just like an empty status.
    EXPECT_EQ(ensure_active_rollout_status(payload, "label").has_value(), c.active) << c.payload;
  }
  // `detail` goes before `error`, and is trimmed.
  EXPECT_EQ(rollout_status_detail(parse(R"({"detail":" boom ","error":"x"})")), "boom");
  auto refused = ensure_active_rollout_status(parse(R"({"status":"weird","error":"e"})"), "async rollout r1");
  EXPECT_EQ(refused.error().to_string(),
            "container error: async rollout r1 returned unsupported non-terminal status \"weird\": e");
  EXPECT_EQ(*rollout_id_from_payload(parse(R"({"trace_correlation_id":" t-1 "})")), "t-1");
  // A blank `rollout_id` does not fall through to `trace_correlation_id`; the payload counts as
  // having no id.
  EXPECT_FALSE(rollout_id_from_payload(parse(R"({"rollout_id":" ","trace_correlation_id":"t"})")));
}

TEST(RolloutSettings, FromTheConfiguration) {
  auto config = TavroOptimizerConfig::defaults();
  EXPECT_EQ(rollout_dispatch_settings(config), settings("async"));
  config.gepa.rollout_submission_mode = "  ASYNC ";
  // Zeros are raised to the smallest unit, 1 ms and 1 s, so polling still pauses and has a
  // deadline ahead of it.
  config.gepa.rollout_poll_interval_ms = 0;
  config.gepa.rollout_async_timeout_seconds = 0;
  auto s = rollout_dispatch_settings(config);
  EXPECT_EQ(s.submission_mode, "async");
  EXPECT_EQ(s.poll_interval, 1ms);
  EXPECT_EQ(s.async_timeout, 1s);
  // The largest unsigned value does not fit the signed count of std::chrono::seconds, so the cap
  // has to be applied before the conversion.
  config.gepa.rollout_async_timeout_seconds = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(rollout_dispatch_settings(config).async_timeout, kMaxRolloutAsyncTimeout);
}

TEST(RolloutDispatch, SyncSendsTheRequestUnchanged) {
  auto p = peer();
  ASSERT_TRUE(p);
  Json request = rollout_request("t1");
  // A synchronous dispatch does not look at this field or replace it, while an asynchronous one
  // sets it to "async".
  request["submission_mode"] = "whatever";
  auto answer = dispatch_rollout_with_retries(*p->client, request, settings("sync"), p->env);
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ((*answer)["reward_info"]["outcome_reward"], 0.5);
  auto posts = p->fake->requests_of("/rollout");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], request);
  EXPECT_TRUE(p->fake->requests_of("/rollouts/{id}/state").empty());
}

TEST(RolloutDispatch, AsyncPollsUntilDoneAndFetchesTheRecord) {
  auto p = peer({"--async-polls", "2"});
  ASSERT_TRUE(p);
  auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1"), settings("async"), p->env);
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ((*answer)["status"], "completed");
  auto posts = p->fake->requests_of("/rollout");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["submission_mode"], "async");
  // Two "running" answers and then the one that ends the polling; the record itself is fetched
  // separately.
  EXPECT_EQ(p->fake->requests_of("/rollouts/{id}/state").size(), 3u);
  EXPECT_EQ(p->fake->requests_of("/rollouts/{id}").size(), 1u);
  // The first poll follows at once, then one pause per "running" answer.
  EXPECT_EQ(p->env.slept(), 500ms);
}

TEST(RolloutDispatch, AsyncDeadlineTerminatesTheRollout) {
  auto p = peer({"--async-polls", "1000"});
  ASSERT_TRUE(p);
  auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1"),
                                              settings("async", 250ms, 1s), p->env);
  ASSERT_FALSE(answer);
  // The timeout is a container error and is not retried: there is one terminate request, and its
  // reason differs from that of an abandoned dispatch.
  EXPECT_TRUE(answer.error().is<OptimizerError::Container>());
  EXPECT_EQ(answer.error().to_string(),
            "container error: async rollout rollout-000001 timed out after 1 seconds; terminate "
            "requested");
  // Four pauses of 250 ms make up the second, and the poll that falls exactly on the deadline is
  // still made, which gives five.
  EXPECT_EQ(p->fake->requests_of("/rollouts/{id}/state").size(), 5u);  // 0, .25, .5, .75, 1 s
  auto stops = p->fake->requests_of("/rollouts/{id}/terminate");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["body"]["reason"], "gepa_async_timeout");
  EXPECT_EQ(p->env.slept(), 1s);
}

TEST(RolloutDispatch, RolloutIdWithASlashIsOneEncodedSegment) {
  auto p = peer({"--async-polls", "0"});
  ASSERT_TRUE(p);
  auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1", "x", "a/../b"),
                                              settings("async"), p->env);
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ((*answer)["rollout_id"], "a/../b");
  auto polls = p->fake->requests_of("/rollouts/{id}/state");
  ASSERT_EQ(polls.size(), 1u);
  // The slashes are encoded, so the id stays a single path segment and its ".." cannot lead to
  // another route.
  EXPECT_EQ(polls[0]["path"], "/rollouts/a%2F..%2Fb/state");
}

TEST(RolloutDispatch, TransportRetriesAfterADroppedConnection) {
  auto p = peer(fault({{"route", "/rollout"}, {"kind", "drop"}, {"count", 1}}));
  ASSERT_TRUE(p);
  auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1"), settings("sync"), p->env);
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(p->fake->requests_of("/rollout").size(), 2u);
  // The first retry waits 200 ms.
  EXPECT_EQ(p->env.slept(), 200ms);
}

TEST(RolloutDispatch, TransportFailureEveryTimeGivesThreeAttempts) {
  auto p = peer(fault({{"route", "/rollout"}, {"kind", "drop"}}));
  ASSERT_TRUE(p);
  auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1"), settings("sync"), p->env);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<OptimizerError::Http>()) << answer.error().to_string();
  EXPECT_EQ(p->fake->requests_of("/rollout").size(), 3u);
  // Three attempts have two pauses between them, and the second is twice the first: 200 + 400 ms.
  EXPECT_EQ(p->env.slept(), 600ms);
}

TEST(RolloutDispatch, ServerErrorIsOneAttempt) {
  auto p = peer(fault({{"route", "/rollout"}, {"kind", "status"}, {"status", 500}}));
  ASSERT_TRUE(p);
  auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1"), settings("async"), p->env);
  ASSERT_FALSE(answer);
  // A status the container did send is not retried, unlike a dropped connection, and the error
  // keeps its code for the caller.
  const auto* status = answer.error().get_if<OptimizerError::ContainerHttpStatus>();
  ASSERT_NE(status, nullptr) << answer.error().to_string();
  EXPECT_EQ(status->status_code, 500);
  EXPECT_EQ(p->fake->requests_of("/rollout").size(), 1u);
}

TEST(RolloutDispatch, AsyncRetryResumesTheStartedRolloutInsteadOfResubmitting) {
  // Four dropped polls use up the client's own attempts; the dispatch's retry polls the same
  // rollout again.
  auto p = peer(fault({{"route", "/rollouts/{id}/state"}, {"kind", "drop"}, {"count", 4}}));
  ASSERT_TRUE(p);
  auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1"), settings("async"), p->env);
  ASSERT_TRUE(answer) << error_text(answer);
  // A single POST shows that the retry kept the id from the first submission; sending again would
  // have started a second rollout.
  EXPECT_EQ(p->fake->requests_of("/rollout").size(), 1u);
  EXPECT_EQ((*answer)["rollout_id"], "rollout-000001");
}

TEST(RolloutDispatch, ARolloutAnEarlierProcessSubmittedIsAskedForBeforeItIsSentAgain) {
  // An earlier process submitted "r-1" (first dispatch, asynchronous) and died; this dispatch,
  // asking first, follows what the container holds of it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool submitted_before;
    std::size_t posts;  // POST /rollout of this dispatch
    std::size_t polls;  // GET /rollouts/r-1/state of this dispatch
  };
  // The poll counts include the asking itself. "running" takes three active answers and the final
  // one; "unknown" takes the asking that finds nothing and one poll after the submission.
  const std::vector<Case> cases = {
      // Ended well: read, not sent again.
      {"completed", {"--async-polls", "0"}, true, 0, 1},
      // Still running: polled to its end from the first answer on.
      {"running", {"--async-polls", "3"}, true, 0, 4},
      // Not held: sent, then polled as any submission.
      {"unknown", {"--async-polls", "0"}, false, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = peer(c.args);
    ASSERT_TRUE(p);
    const Json request = rollout_request("t1", "sentiment", "r-1");
    if (c.submitted_before) {
      // Sent straight through the client, so that the container holds the rollout without this
      // dispatch knowing of it.
      Json submission = request;
      submission["submission_mode"] = "async";
      ASSERT_TRUE(p->client->rollout(submission));
    }
    // Taken before the dispatch, so the difference below counts only its own submissions. The
    // set-up sends nothing but these POSTs, so the same number is also the index of the dispatch's
    // first request in the full log.
    const std::size_t posts = p->fake->requests_of("/rollout").size();
    RolloutDispatchSettings asking = settings("async", 1ms);
    asking.ask_before_submitting = true;
    auto answer = dispatch_rollout_with_retries(*p->client, request, asking, p->env);
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ((*answer)["rollout_id"], "r-1");
    EXPECT_EQ((*answer)["status"], "completed");
    EXPECT_EQ(p->fake->requests_of("/rollout").size() - posts, c.posts);
    EXPECT_EQ(p->fake->requests_of("/rollouts/{id}/state").size(), c.polls);
    EXPECT_EQ(p->fake->requests_of("/rollouts/{id}").size(), 1u);
    // The first request of this dispatch asks for the rollout.
    const Json all = p->fake->requests();
    ASSERT_GT(all.size(), posts);
    EXPECT_EQ(all[posts]["route"], "/rollouts/{id}/state");
  }
}

// A client that knows the container's trace route, as a verified contract that advertises one
// leaves it.
ContainerClient tracing(const ContainerClient& client) {
  // Works on a copy, so the client passed in stays without the route, as the "no trace route" case
  // needs.
  return ContainerClient(client).with_trace_route("/rollouts/{rollout_id}");
}

// How many times the container was sent rollout `id` (POST /rollout).
std::size_t posts_of(const FakeTaskContainerProcess& fake, const std::string& id) {
  return fake.rollout_requests()[id].value("/rollout", std::size_t{0});
}

TEST(RolloutDispatch, ASyncRolloutAnEarlierProcessSentIsAskedForWhereTheContainerServesItById) {
  // An earlier process sent "r-1" synchronously and died before its answer was stored.
  struct Case {
    const char* name;
    bool trace_route;  // the contract advertised one
    bool forgotten;    // the container no longer holds the rollout
    bool submitted_async;  // the earlier process sent it asynchronously; it is still running
    std::size_t posts;   // POST /rollout of this dispatch
    std::size_t states;  // GET /rollouts/r-1/state of this dispatch
  };
  // A rollout sent synchronously can be asked for only where a trace route is known; without one
  // it is sent again at once, with no state request. One found still running is followed to its
  // end even in synchronous mode: two "running" answers and the last one make three.
  const std::vector<Case> cases = {
      {"held", true, false, false, 0, 1},
      {"not held", true, true, false, 1, 1},
      {"still running", true, false, true, 0, 3},
      {"no trace route", false, false, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = peer({"--async-polls", "2"});
    ASSERT_TRUE(p);
    const ContainerClient client = c.trace_route ? tracing(*p->client) : *p->client;
    const Json request = rollout_request("t1", "sentiment", "r-1");
    Json earlier = request;
    if (c.submitted_async) earlier["submission_mode"] = "async";
    ASSERT_TRUE(p->client->rollout(earlier));
    if (c.forgotten) {
      ASSERT_TRUE(p->fake->forget());
    }
    // Counted after the whole set-up, forgetting included, so that it is the index of this
    // dispatch's first request.
    const std::size_t before = p->fake->requests().size();
    RolloutDispatchSettings asking = settings("sync", 1ms);
    asking.ask_before_submitting = true;
    std::vector<RolloutLookupWarning> warnings;
    auto answer = dispatch_rollout_with_retries(client, request, asking, p->env, {}, &warnings);
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ((*answer)["rollout_id"], "r-1");
    EXPECT_EQ((*answer)["reward_info"]["outcome_reward"], 0.5);
    // Not holding the rollout is a proper answer to the asking, so that case gives no warning
    // either.
    EXPECT_TRUE(warnings.empty());
    const Json counts = p->fake->rollout_requests()["r-1"];
    // The one added is the earlier process's own request.
    EXPECT_EQ(counts.value("/rollout", std::size_t{0}), 1 + c.posts);
    EXPECT_EQ(counts.value("/rollouts/{id}/state", std::size_t{0}), c.states);
    if (c.states > 0) {
      const Json all = p->fake->requests();
      ASSERT_GT(all.size(), before);
      EXPECT_EQ(all[before]["route"], "/rollouts/{id}/state");
    }
  }
}

TEST(RolloutDispatch, AnAnswerToTheAskingThatIsNoRolloutRecordSendsTheRolloutAgainWithAWarning) {
  struct Case {
    const char* name;
    Json fault;
    const char* route;   // the route the warning names
    const char* reason;  // a part of its reason
  };
  // The count of one spends the fault on the asking. The rollout sent again in asynchronous mode
  // uses the same routes and would otherwise meet the same bad answer.
  const auto on = [](const char* route, Json how) {
    how["route"] = route;
    how["count"] = 1;
    return how;
  };
  // The first five cases break the state answer and the last five the record read after a good
  // state, so the route in the warning tells which step was refused. "{rollout_id}" in a value is
  // replaced by the id asked for; without that, these cases would be refused for naming another
  // rollout and not for their status or reward.
  const std::vector<Case> cases = {
      {"state of another rollout",
       on("/rollouts/{id}/state",
          {{"kind", "json"}, {"value", {{"rollout_id", "r-9"}, {"status", "completed"}}}}),
       "/rollouts/r-1/state", "names another rollout \"r-9\""},
      {"state neither terminal nor active",
       on("/rollouts/{id}/state",
          {{"kind", "json"}, {"value", {{"rollout_id", "{rollout_id}"}, {"status", "weird"}}}}),
       "/rollouts/r-1/state", "unsupported non-terminal status \"weird\""},
      {"state that is no object", on("/rollouts/{id}/state", {{"kind", "array"}}),
       "/rollouts/r-1/state", "not a JSON object"},
      {"state that does not read", on("/rollouts/{id}/state", {{"kind", "not_json"}}),
       "/rollouts/r-1/state", "is not JSON"},
      {"state route failing", on("/rollouts/{id}/state", {{"kind", "status"}, {"status", 500}}),
       "/rollouts/r-1/state", "500"},
      {"record of another rollout",
       on("/rollouts/{id}",
          {{"kind", "json"},
           {"value", {{"rollout_id", "r-9"}, {"status", "completed"}, {"reward", 1.0}}}}),
       "/rollouts/r-1", "names another rollout \"r-9\""},
      {"record not ended",
       on("/rollouts/{id}",
          {{"kind", "json"}, {"value", {{"rollout_id", "{rollout_id}"}, {"status", "running"}}}}),
       "/rollouts/r-1", "status \"running\""},
      {"record without reward",
       on("/rollouts/{id}",
          {{"kind", "json"}, {"value", {{"rollout_id", "{rollout_id}"}, {"status", "completed"}}}}),
       "/rollouts/r-1", "numeric reward"},
      {"record that does not read", on("/rollouts/{id}", {{"kind", "not_json"}}),
       "/rollouts/r-1", "is not JSON"},
      {"record that is no object", on("/rollouts/{id}", {{"kind", "array"}}), "/rollouts/r-1",
       "not a JSON object"},
  };
  for (const char* mode : {"sync", "async"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.name);
      // With no "running" answers the earlier rollout has ended by the first state request, so the
      // asking gets as far as the record.
      auto p = peer({"--async-polls", "0", "--fault", write_canonical(c.fault)});
      ASSERT_TRUE(p);
      const ContainerClient client = tracing(*p->client);
      const Json request = rollout_request("t1", "sentiment", "r-1");
      Json earlier = request;
      earlier["submission_mode"] = mode;
      ASSERT_TRUE(p->client->rollout(earlier));
      RolloutDispatchSettings asking = settings(mode, 1ms);
      asking.ask_before_submitting = true;
      std::vector<RolloutLookupWarning> warnings;
      auto answer = dispatch_rollout_with_retries(client, request, asking, p->env, {}, &warnings);
      // The answer of the rollout sent again, never one made of what the asking got.
      ASSERT_TRUE(answer) << error_text(answer);
      EXPECT_EQ((*answer)["rollout_id"], "r-1");
      EXPECT_EQ((*answer)["reward_info"]["outcome_reward"], 0.5);
      // The earlier request and exactly one more: whatever is wrong with the answer, the asking
      // leads to one new submission and not to an error of the dispatch, even for a 500 from the
      // state route.
      EXPECT_EQ(posts_of(*p->fake, "r-1"), 2u);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rollout_id, "r-1");
      EXPECT_EQ(warnings[0].route, c.route);
      EXPECT_NE(warnings[0].reason.find(c.reason), std::string::npos) << warnings[0].reason;
    }
  }
}

TEST(RolloutDispatch, ARolloutThatEndedInFailureIsSentAgain) {
  // The container holds the rollout as terminated: a new attempt is wanted.
  auto p = peer({"--async-polls", "5"});
  ASSERT_TRUE(p);
  const Json request = rollout_request("t1", "sentiment", "r-1");
  Json submission = request;
  submission["submission_mode"] = "async";
  ASSERT_TRUE(p->client->rollout(submission));
  ASSERT_TRUE(p->client->rollout_terminate("r-1", "test"));
  RolloutDispatchSettings asking = settings("async", 1ms);
  asking.ask_before_submitting = true;
  auto answer = dispatch_rollout_with_retries(*p->client, request, asking, p->env);
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ((*answer)["status"], "completed");
  EXPECT_EQ(p->fake->requests_of("/rollout").size(), 2u);
  // The log holds the submission at 0 and the terminate at 1, so index 2 is the dispatch's first
  // request: it asks, and sends again only after learning of the failure.
  EXPECT_EQ(p->fake->requests()[2]["route"], "/rollouts/{id}/state");
}

TEST(RolloutDispatch, AbandonedAsyncRolloutIsAskedToStop) {
  // Without a count the fault drops every poll, so the client's attempts and the dispatch's
  // retries all run out.
  auto p = peer(fault({{"route", "/rollouts/{id}/state"}, {"kind", "drop"}}));
  ASSERT_TRUE(p);
  auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1"), settings("async"), p->env);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<OptimizerError::Http>());
  EXPECT_EQ(p->fake->requests_of("/rollout").size(), 1u);
  // The rollout was accepted and may still be running, so giving up on it must include one request
  // to stop it.
  auto stops = p->fake->requests_of("/rollouts/{id}/terminate");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["body"]["reason"], "gepa_dispatch_abandoned");
}

TEST(RolloutDispatch, BadAnswersGetTheirErrors) {
  struct Case {
    std::string name;
    Json fault;
    std::string mode;
    std::string want;
  };
  // The full texts are compared. An empty body reads as an empty status with no detail, so its
  // message ends right after the colon. The last two cases are decided by the mode alone, and
  // their fault on /health has no part in the expected error.
  const std::vector<Case> cases = {
      {"empty submission body", {{"route", "/rollout"}, {"kind", "empty"}}, "async",
       "container error: async rollout submission returned unsupported non-terminal status \"\": "},
      {"failed submission",
       {{"route", "/rollout"}, {"kind", "json"}, {"value", {{"status", "FAILED"}, {"detail", "no"}}}},
       "async", "container error: async rollout submission finished with status \"failed\": no"},
      {"accepted without id",
       {{"route", "/rollout"}, {"kind", "json"}, {"value", {{"status", "queued"}}}}, "async",
       "container error: async /rollout response must include rollout_id"},
      {"final record of another rollout",
       {{"route", "/rollouts/{id}"}, {"kind", "json"},
        {"value", {{"rollout_id", "rollout-999"}, {"status", "completed"}, {"reward", 1.0}}}},
       "async",
       "container error: async rollout rollout-000001 final record names another rollout "
       "\"rollout-999\""},
      {"state of another rollout",
       {{"route", "/rollouts/{id}/state"}, {"kind", "json"},
        {"value", {{"rollout_id", "rollout-7"}, {"status", "running"}}}},
       "async",
       "container error: async rollout rollout-000001 state answer names another rollout "
       "\"rollout-7\""},
      {"sync answer without reward",
       {{"route", "/rollout"}, {"kind", "json"}, {"value", {{"rollout_id", "r"}}}}, "sync",
       "container error: rollout response must include numeric reward_info.outcome_reward, "
       "reward_info.score, summary.outcome_reward, or reward"},
      {"unsupported mode", {{"route", "/health"}, {"kind", "empty"}}, "batch",
       "configuration error: unsupported GEPA rollout submission mode \"batch\""},
      {"blank mode", {{"route", "/health"}, {"kind", "empty"}}, "",
       "configuration error: unsupported GEPA rollout submission mode \"\""},
  };
  for (const auto& c : cases) {
    // No "running" answers, so the case with a foreign final record passes its single poll and
    // reaches the record.
    auto p = peer({"--async-polls", "0", "--fault", write_canonical(c.fault)});
    ASSERT_TRUE(p);
    auto answer = dispatch_rollout_with_retries(*p->client, rollout_request("t1"), settings(c.mode), p->env);
    EXPECT_EQ(error_text(answer), c.want) << c.name;
  }
}

TEST(RolloutDispatch, AsyncRequestMustBeAnObject) {
  auto p = peer();
  ASSERT_TRUE(p);
  // An array has no place for the submission mode field, so this is reported as a broken invariant
  // and not as a container error.
  auto answer = dispatch_rollout_with_retries(*p->client, Json::array(), settings("async"), p->env);
  EXPECT_EQ(error_text(answer), "optimizer invariant violated: GEPA rollout request must be a JSON object");
}

TEST(RolloutCacheRequest, DropsOnlyTheSubmissionMode) {
  Json request = {{"submission_mode", "async"}, {"task_id", "t"}};
  // Leaving the mode out gives a synchronous and an asynchronous run of the same task one cache
  // entry.
  EXPECT_EQ(rollout_cache_request(request), Json({{"task_id", "t"}}));
  // The caller's request must keep its mode, since it is still to be sent; only the returned copy
  // loses it.
  EXPECT_EQ(request.size(), 2u);
  EXPECT_EQ(rollout_cache_request(Json("text")), Json("text"));
}

Json answer_with_usage(const Json& usage) {
  return {{"rollout_id", "r1"}, {"reward_info", {{"outcome_reward", 0.75}}}, {"usage", usage}};
}

TEST(RolloutOutcome, StaticPriceEstimate) {
  auto outcome = rollout_outcome_from_value(
      "c", answer_with_usage({{"prompt_tokens", 1000}, {"completion_tokens", 500}}), "key", false,
      "minibatch", "e", "OpenAI", " gpt-4o-mini ");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // 1000 prompt tokens at 0.15 per million give 0.00015 and 500 completion tokens at 0.6 give
  // 0.0003. Provider and model are matched despite the capitals and the blanks around them.
  EXPECT_DOUBLE_EQ(outcome->cost_usd, 0.00045);
  EXPECT_EQ(outcome->provider_cost_usd, outcome->cost_usd);
  EXPECT_EQ(outcome->usage.total_tokens, 1500u);
  EXPECT_EQ(outcome->usage.rollout_calls, 1u);
  // The estimate is also written into the response's usage, with its source and prices, so that it
  // can be told from a cost the container reported.
  const Json& usage = outcome->response["usage"];
  EXPECT_EQ(usage["cost_source"], "openai_gpt_4o_mini_static_price");
  EXPECT_EQ(usage["cost_pricing"], Json({{"input_usd_per_million", 0.15}, {"output_usd_per_million", 0.6}}));
  EXPECT_EQ(outcome->reward, 0.75);
  // The function sees only the answer and not how long it took, so the wall time stays empty here.
  EXPECT_FALSE(outcome->dispatch_wall_seconds);
}

TEST(RolloutOutcome, ADisabledPolicySectionPricesNothing) {
  tavro_optimizer_platform::PolicyConfig policy;
  policy.provider = "openai";
  policy.model = "gpt-4.1-nano";
  for (const bool enabled : {true, false}) {
    policy.enabled = enabled;
    // Only the provider passes through the helper. When the section is disabled, what it returns
    // matches no static price, so the cost stays unknown and no `cost_usd` is written into the
    // response, though the model has a price.
    auto outcome = rollout_outcome_from_value(
        "c", answer_with_usage({{"prompt_tokens", 1000000}}), "k", false, "s", "e",
        priced_policy_provider(policy), policy.model);
    ASSERT_TRUE(outcome) << enabled;
    EXPECT_EQ(outcome->provider_cost_usd.has_value(), enabled);
    EXPECT_EQ(outcome->response["usage"].contains("cost_usd"), enabled);
  }
}

TEST(RolloutOutcome, CostAndTokenRules) {
  struct Case {
    std::string name;
    Json usage;
    std::string provider, model;
    double cost;
    bool provider_cost;
    std::uint64_t total;
  };
  // A positive reported cost stands, while zero gives way to the static price where one exists.
  // Model names must match in full, so the dated name has no price, and its cost of -1 does not
  // count either. The total is the larger of the reported total and the sum of the parts: 40 + 20
  // = 60 beats 10 but yields to 100.
  const std::vector<Case> cases = {
      {"reported cost stands", {{"prompt_tokens", 1000}, {"completion_tokens", 500}, {"cost_usd", 0.01}},
       "openai", "gpt-4o-mini", 0.01, true, 1500},
      {"zero cost is estimated", {{"prompt_tokens", 1000}, {"completion_tokens", 500}, {"cost_usd", 0}},
       "openai", "gpt-4o-mini", 0.00045, true, 1500},
      {"dated model", {{"prompt_tokens", 1000}, {"cost_usd", -1}}, "openai", "gpt-4o-mini-2024-07-18",
       0.0, false, 1000},
      {"other provider", {{"input_tokens", 1000}}, "anthropic", "gpt-4o-mini", 0.0, false, 1000},
      {"nano", {{"prompt_tokens", 1000000}}, "openai", "gpt-4.1-nano", 0.1, true, 1000000},
      {"smaller reported total", {{"prompt_tokens", 40}, {"completion_tokens", 20}, {"total_tokens", 10}},
       "x", "y", 0.0, false, 60},
      {"larger reported total", {{"prompt_tokens", 40}, {"completion_tokens", 20}, {"totalTokens", 100}},
       "x", "y", 0.0, false, 100},
  };
  for (const auto& c : cases) {
    auto outcome = rollout_outcome_from_value("c", answer_with_usage(c.usage), "k", false, "s", "e",
                                              c.provider, c.model);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_NEAR(outcome->cost_usd, c.cost, 1e-12) << c.name;
    EXPECT_EQ(outcome->provider_cost_usd.has_value(), c.provider_cost) << c.name;
    EXPECT_EQ(outcome->usage.total_tokens, c.total) << c.name;
  }
  // The configured estimate of one rollout prices what neither the container nor a static price
  // does, and nothing else.
  struct Estimated {
    std::string name;
    Json usage;
    std::string provider;
    double cost;
  };
  // The estimate of 0.002 is a flat amount per rollout, whatever its tokens. It fills in for a
  // missing or negative cost, but a reported zero stands here because no static price applies. For
  // the priced model, a million prompt tokens at 0.15 win over it.
  const std::vector<Estimated> estimated = {
      {"nothing reported", {{"prompt_tokens", 1000}}, "", 0.002},
      {"a cost that does not count", {{"prompt_tokens", 1000}, {"cost_usd", -1}}, "", 0.002},
      {"a reported zero stands", {{"prompt_tokens", 1000}, {"cost_usd", 0}}, "", 0.0},
      {"a reported cost stands", {{"prompt_tokens", 1000}, {"cost_usd", 0.5}}, "", 0.5},
      {"a static price comes first", {{"prompt_tokens", 1000000}}, "openai", 0.15},
  };
  for (const auto& c : estimated) {
    auto outcome = rollout_outcome_from_value("c", answer_with_usage(c.usage), "k", false, "s", "e",
                                              c.provider, "gpt-4o-mini", 0.002);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_NEAR(outcome->cost_usd, c.cost, 1e-12) << c.name;
    // Once an estimate is configured, the provider cost is present in all of these cases, even
    // when it is zero.
    EXPECT_EQ(outcome->provider_cost_usd, std::optional<double>(outcome->cost_usd)) << c.name;
  }
  // An answer without usage still counts as one rollout call with no tokens, also when it comes
  // from the cache. A whole number as a top-level reward is accepted.
  auto bare = rollout_outcome_from_value("c", Json{{"rollout_id", "r"}, {"reward", 1}}, "k", true,
                                         "s", "e", "openai", "gpt-4o-mini");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->usage, (UsageTotals{0, 0, 0, 1, 0}));
  // The id is required even for a cached answer. The batch turns this same error into a failure
  // record.
  auto no_id = rollout_outcome_from_value("c", Json{{"reward", 1}}, "k", true, "s", "e", "", "");
  EXPECT_EQ(no_id.error().to_string(), "container error: /rollout response must include rollout_id");
}

}  // namespace
}  // namespace tavro_gepa::executor_test
