/*
 * Exercises ContainerClient from construction to error reporting. The first tests need no server:
 * they check the URL, timeout and header rules, the path encoding, and how a status and body
 * become a Result. The later ones go over HTTP, usually to a fake container that the test starts
 * with its faults given as arguments. The fake logs the requests it receives and TestEnv records
 * the sleeps between attempts, so retry behaviour is judged from both logs together. Where a test
 * reads the request log by index, the order of its client calls must not change.
 */
#include "tavro_optimizer_platform/container/container_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "tavro_optimizer_platform/records/sensors.hpp"
#include "test_env.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

using namespace std::chrono_literals;
using test_support::fault;
using test_support::start_fake;
using test_support::TestEnv;

// Returns the Result unopened so that construction errors can be tested too. Callers create env
// before the client, which means it is destroyed after it; the client goes on reading variables
// through it on later calls.
Result<ContainerClient> make_client(const std::string& url, const Env& env,
                                    std::map<std::string, std::string> headers = {},
                                    std::optional<std::string> bearer = std::nullopt,
                                    std::optional<double> timeout = std::nullopt) {
  return ContainerClient::with_headers_bearer_env_and_timeout(url, headers, bearer, timeout, env);
}

std::string error_text(const OptimizerError& e) { return e.to_string(); }

// ---------------------------------------------------------------------------------------------
// Construction and header rules

TEST(ContainerClientConstruction, RejectsEmptyUrlsAndBadTimeouts) {
  TestEnv env;
  // Trailing slashes are stripped before the check for emptiness, so a URL made only of slashes is
  // refused with the same message as an empty one.
  for (std::string url : {"", "/", "///"}) {
    auto client = make_client(url, env);
    ASSERT_FALSE(client.has_value()) << url;
    EXPECT_EQ(error_text(client.error()), "configuration error: container url is required");
  }
  // Zero, negative, NaN and infinite values fail the rule as worded. 1e300 is finite and positive,
  // yet it must be refused with the same message, so the accepted range also has an upper end.
  for (double t : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    auto client = make_client("http://h", env, {}, std::nullopt, t);
    ASSERT_FALSE(client.has_value()) << t;
    EXPECT_EQ(error_text(client.error()),
              "configuration error: container HTTP timeout must be a finite positive number");
  }
  // All three trailing slashes go while the path `/base` stays, so a route such as `/metadata` can
  // be appended without doubling the slash. A timeout below one second is valid.
  auto client = make_client("http://h:1/base///", env, {}, std::nullopt, 0.5);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->base_url(), "http://h:1/base");
}

TEST(ContainerClientConstruction, HeaderAndBearerRules) {
  TestEnv env;
  env.set("TOKEN_PADDED", "  tok-1  ");
  env.set("TOKEN_BLANK", " \t ");
  env.set("TOKEN_CONTROL", "a\x01b");
  env.unset("TOKEN_UNSET");
  // One row per rule. Header names are lowered, and of two that differ only in case the later in
  // map order wins: `X-Token` sorts before `x-token`, so `lower` is kept. An explicit
  // Authorization header takes precedence, and the unset bearer variable beside it is then no
  // error. A blank variable name means no bearer at all. Both the name and the token are trimmed,
  // and a token that is blank after trimming counts as missing.
  struct Case {
    std::map<std::string, std::string> headers;
    std::optional<std::string> bearer;
    std::string error;  // empty when construction succeeds
    // The complete header set with lowered names. Rows that expect an error leave it empty, and it
    // is not read for them.
    HttpHeaders expected;
  } cases[] = {
      {{{"X-Token", "upper"}, {"x-token", "lower"}}, {}, "", {{"x-token", "lower"}}},
      {{{"Authorization", "Basic abc"}}, "TOKEN_UNSET", "", {{"authorization", "Basic abc"}}},
      {{}, "   ", "", {}},
      {{}, " TOKEN_PADDED ", "", {{"authorization", "Bearer tok-1"}}},
      {{{"X-Empty", ""}}, {}, "", {{"x-empty", ""}}},
      {{{"bad name", "v"}}, {},
       "configuration error: container.headers contains invalid header name \"bad name\": "
       "invalid HTTP header name", {}},
      {{{"X-Key", "secret\nvalue"}}, {},
       "configuration error: container.headers contains invalid value for header \"X-Key\": "
       "failed to parse header value", {}},
      {{}, "TOKEN_UNSET",
       "configuration error: container.auth_bearer_env references missing environment variable "
       "\"TOKEN_UNSET\"", {}},
      {{}, "TOKEN_BLANK",
       "configuration error: container.auth_bearer_env references missing environment variable "
       "\"TOKEN_BLANK\"", {}},
      {{}, "TOKEN_CONTROL",
       "configuration error: container.auth_bearer_env \"TOKEN_CONTROL\" produced invalid bearer "
       "header: failed to parse header value", {}},
  };
  for (const auto& c : cases) {
    auto client = make_client("http://127.0.0.1:1", env, c.headers, c.bearer);
    if (!c.error.empty()) {
      ASSERT_FALSE(client.has_value()) << c.error;
      EXPECT_EQ(error_text(client.error()), c.error);
      continue;
    }
    ASSERT_TRUE(client.has_value()) << error_text(client.error());
    // Comparing the whole set also catches a header that should not be there. headers() gives a
    // Result because building it can fail on the bearer variable.
    EXPECT_EQ(client->headers().value(), c.expected);
  }
}

// The id must stay one path segment, so `/` becomes %2F. `.` and `..` are encoded although dots
// are otherwise kept, because as bare segments they mean the current and the parent path; `...`
// has no such meaning. Other text is encoded byte by byte in UTF-8, which turns `é` into %C3%A9.
TEST(ContainerClientPaths, RolloutIdsAreOnePercentEncodedSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"r-1.a_b~", "r-1.a_b~"}, {"a/b c", "a%2Fb%20c"}, {".", "%2E"},
      {"..", "%2E%2E"},         {"...", "..."},         {"caf\xC3\xA9?#%", "caf%C3%A9%3F%23%25"},
  };
  for (const auto& [id, encoded] : cases) EXPECT_EQ(encode_path_segment(id), encoded) << id;
}

TEST(ContainerClientStatus, StatusesAndBodies) {
  // Builds 1200 characters that alternate between two bytes and one. The body is cut to 1000
  // characters, not bytes, so no character is split.
  std::string long_text;
  for (int i = 0; i < 1200; ++i) long_text += (i % 2 == 0) ? "\xC3\xBC" : "x";
  auto failed = json_from_status_body("/task_info", 503, long_text);
  ASSERT_FALSE(failed.has_value());
  const auto* status = failed.error().get_if<OptimizerError::ContainerHttpStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->path, "/task_info");
  EXPECT_EQ(status->status_code, 503);
  EXPECT_EQ(status->body.size(), 1500u);  // 500 two-byte and 500 one-byte characters
  // A blank body under a success status reads as an empty object. 299 and 199 test the two edges
  // of the success range: the first is parsed, the second is an error even though its body is
  // valid JSON.
  EXPECT_EQ(json_from_status_body("/x", 204, " \n").value(), Json::object());
  EXPECT_EQ(json_from_status_body("/x", 299, " [1] ").value(), Json::array({1}));
  EXPECT_TRUE(json_from_status_body("/x", 199, "{}").error().is<OptimizerError::ContainerHttpStatus>());
  // The whole body must be one JSON value, so a second object after the first is a parse error and
  // not ignored.
  auto trailing = json_from_status_body("/x", 200, "{} {}");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().is<OptimizerError::Json>());
}

// ---------------------------------------------------------------------------------------------
// Against the fake container

class ContainerClientFakeTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so variables and recorded sleeps do not
  // carry over. As a member it also outlives the clients that the test bodies create.
  TestEnv env_;
};

TEST_F(ContainerClientFakeTest, EveryRouteAndItsEncoding) {
  // With one asynchronous poll configured, the first state request answers `running` and the
  // second `completed`, as checked further down.
  auto fake = start_fake({"--async-polls", "1"});
  ASSERT_TRUE(fake);
  // The extra slashes must not show up in the logged paths at the end.
  auto client = make_client(fake->url() + "///", env_);
  ASSERT_TRUE(client.has_value());

  auto metadata = client->verify_gepa_contract();
  ASSERT_TRUE(metadata.has_value()) << error_text(metadata.error());
  EXPECT_EQ(metadata->resolved_gepa_contract()->version, kGepaContractVersion);
  auto program = client->program_typed();
  ASSERT_TRUE(program.has_value()) << error_text(program.error());
  EXPECT_EQ(program->seed_candidate.fields.at("system_prompt"), "You are a helpful assistant.");
  auto taskset = client->taskset_typed();
  ASSERT_TRUE(taskset.has_value()) << error_text(taskset.error());
  EXPECT_EQ(taskset->splits.at("heldout")["count"], 2);
  // Kept in a variable because the logged body is later compared with the JSON form of this same
  // record.
  const auto request = TasksetTasksRequest::make("train", {"train-01", "train-03"}, Json::object());
  auto tasks = client->taskset_tasks_typed(request);
  ASSERT_TRUE(tasks.has_value()) << error_text(tasks.error());
  ASSERT_EQ(tasks->tasks.size(), 2u);
  EXPECT_EQ(client->task_info().value()["task"], "keyword coverage");
  EXPECT_EQ(client->get("/health").value()["status"], "ok");

  // Synchronous: a prompt that names the task's keywords scores higher than the seed prompt.
  const Json row = tasks->tasks[0];
  // The full task row is embedded in each request, so what differs between the calls is the id,
  // the prompt and the submission mode.
  auto rollout_request = [&](const std::string& id, const std::string& prompt, bool async) {
    return Json{{"rollout_id", id},
                {"submission_mode", async ? "async" : "sync"},
                {"candidate", {{"system_prompt", prompt}}},
                {"task", row},
                {"metadata", {{"candidate_id", "c-" + id}}}};
  };
  auto seed = client->rollout_typed(rollout_request("r-seed", "You are a helpful assistant.", false));
  auto better = client->rollout_typed(
      rollout_request("r-better", "Judge the sentiment: positive or negative.", false));
  ASSERT_TRUE(seed.has_value() && better.has_value());
  EXPECT_EQ(seed->outcome_reward().value(), 0.0);
  EXPECT_EQ(better->outcome_reward().value(), 1.0);

  // Asynchronous, with an id that needs encoding.
  const std::string id = "run 1/cand.2";
  // Read as raw JSON, because what comes back at submission is a queue status and not yet a result
  // with a reward.
  auto submitted = client->rollout(rollout_request(id, "sentiment", true));
  ASSERT_TRUE(submitted.has_value());
  EXPECT_EQ((*submitted)["status"], "queued");
  // These two calls cannot be merged or reordered, since each one uses up a poll in the fake.
  EXPECT_EQ(client->rollout_state(id).value()["status"], "running");
  EXPECT_EQ(client->rollout_state(id).value()["status"], "completed");
  auto record = client->rollout_record(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["rollout_id"], id);
  // Terminating a rollout that has already finished leaves its status at `completed`.
  EXPECT_EQ(client->rollout_terminate(id, "gepa_async_timeout").value()["status"], "completed");
  // An empty id is refused before anything is sent; the request list below has no entry for it.
  EXPECT_EQ(error_text(client->rollout_state("").error()),
            "container error: rollout id must not be empty");

  // What went over the wire.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : fake->requests()) seen.emplace_back(r["method"], r["path"]);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/metadata"},
      {"GET", "/program"},
      {"GET", "/taskset"},
      {"POST", "/taskset/tasks"},
      {"GET", "/task_info"},
      {"GET", "/health"},
      {"POST", "/rollout"},
      {"POST", "/rollout"},
      {"POST", "/rollout"},
      {"GET", "/rollouts/run%201%2Fcand.2/state"},
      {"GET", "/rollouts/run%201%2Fcand.2/state"},
      {"GET", "/rollouts/run%201%2Fcand.2"},
      {"POST", "/rollouts/run%201%2Fcand.2/terminate"},
  };
  // Equality of the full list also rules out extra requests, such as a hidden retry. The indexes
  // used next follow from it: 3 is the task query, 12 the terminate call and 0 a GET, which has no
  // body and so no content type.
  EXPECT_EQ(seen, expected);
  const Json requests = fake->requests();
  EXPECT_EQ(requests[3]["body"], record::to_json(request));
  EXPECT_EQ(requests[3]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[12]["body"], Json({{"reason", "gepa_async_timeout"}}));
  EXPECT_FALSE(requests[0]["headers"].contains("content-type"));
}

TEST_F(ContainerClientFakeTest, AFakeRolloutBuildsASensorFrame) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  auto client = make_client(fake->url(), env_).value();
  // Asks for a single task by id, so at(0) is the row for `heldout-02`. That same row goes into
  // the request and then into the frame.
  const Json row = client.taskset_tasks_typed(TasksetTasksRequest::make("heldout", {"heldout-02"}, {}))
                       .value()
                       .tasks.at(0);
  const Json request = {{"candidate", {{"system_prompt", "Be concise."}}}, {"task", row}};
  const Json answer = client.rollout(request).value();
  auto frame = SensorFrame::from_rollout_response("cand-1", row, "heldout", answer);
  ASSERT_TRUE(frame.has_value()) << error_text(frame.error());
  EXPECT_EQ(frame->task_id, "heldout-02");
  // The reward of 0.5 lies between the 0.0 and 1.0 seen in the route test, so a partial score has
  // to come through unrounded.
  EXPECT_DOUBLE_EQ(frame->reward, 0.5);
  EXPECT_TRUE(frame->trace_digest.has_value());
}

// One client is used throughout while the variable changes under it. The padded token is trimmed
// and accepted, its replacement is sent and refused with 401, and after the variable is unset the
// call fails before reaching the network. A client that stored the token at construction would
// pass the first step and fail the second.
TEST_F(ContainerClientFakeTest, HeadersAndTheBearerVariableAreReadOnEveryCall) {
  auto fake = start_fake({"--token", "tok-1"});
  ASSERT_TRUE(fake);
  env_.set("FAKE_TOKEN", " tok-1 ");
  auto client = make_client(fake->url(), env_, {{"X-Run", "run-7"}}, "FAKE_TOKEN");
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->get("/health").has_value());

  env_.set("FAKE_TOKEN", "tok-2");
  auto refused = client->get("/health");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get_if<OptimizerError::ContainerHttpStatus>()->status_code, 401);

  env_.unset("FAKE_TOKEN");
  auto missing = client->get("/health");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_text(missing.error()),
            "configuration error: container.auth_bearer_env references missing environment "
            "variable \"FAKE_TOKEN\"");

  const Json requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);  // nothing was sent without a token
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer tok-2");
  EXPECT_EQ(requests[0]["headers"]["x-run"], "run-7");
}

TEST_F(ContainerClientFakeTest, ARefusedPortGetsFourAttemptsWithDoublingSleeps) {
  const std::string url = "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
  auto client = make_client(url, env_).value();
  // A refused connection means that no request was delivered, so even a POST can be repeated
  // without running twice. Each round has its own TestEnv, which starts the sleep log empty.
  for (bool post : {false, true}) {
    TestEnv env;
    auto c = make_client(url, env).value();
    auto answer = post ? c.post("/rollout", Json::object()) : c.get("/metadata");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().is<OptimizerError::Http>());
    // Three sleeps stand for four attempts, as there is none after the last failure.
    EXPECT_EQ(env.sleeps(), (std::vector<std::chrono::nanoseconds>{250ms, 500ms, 1000ms}));
  }
}

TEST_F(ContainerClientFakeTest, GetsAreRetriedAfterTransportFaults) {
  // The drop fault hits `/metadata` twice, so the third request succeeds. The slow body takes 3
  // seconds against a client timeout of 0.3, so `/program` fails once and succeeds on the second
  // request.
  auto fake = start_fake({"--fault", fault("/metadata", "drop", "\"count\": 2"), "--fault",
                          fault("/program", "slow_body", "\"seconds\": 3, \"count\": 1")});
  ASSERT_TRUE(fake);
  auto client = make_client(fake->url(), env_, {}, std::nullopt, 0.3).value();
  ASSERT_TRUE(client.verify_gepa_contract().has_value());
  EXPECT_EQ(fake->requests_of("/metadata").size(), 3u);
  ASSERT_TRUE(client.get("/program").has_value());
  EXPECT_EQ(fake->requests_of("/program").size(), 2u);
  // The delay starts again at 250 ms for each call: 250 and 500 belong to `/metadata`, the last
  // 250 to `/program`.
  EXPECT_EQ(env_.sleeps(), (std::vector<std::chrono::nanoseconds>{250ms, 500ms, 250ms}));
}

// Once a POST has been sent, the client cannot tell whether the container acted on it, and
// repeating it could start the same rollout twice. A dropped connection and a timeout therefore
// both end the call after one request and without a sleep.
TEST_F(ContainerClientFakeTest, APostThatWasSentIsNotRetried) {
  auto fake = start_fake({"--fault", fault("/rollout", "drop", "\"count\": 1"), "--fault",
                          fault("/taskset/tasks", "delay", "\"seconds\": 3, \"count\": 1")});
  ASSERT_TRUE(fake);
  auto client = make_client(fake->url(), env_, {}, std::nullopt, 0.3).value();
  auto dropped = client.rollout(Json{{"task_id", "train-01"}});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().is<OptimizerError::Http>());
  EXPECT_NE(error_text(dropped.error()).find("POST /rollout: "), std::string::npos);
  auto timed_out = client.taskset_tasks_typed(TasksetTasksRequest::make("train", {}, {}));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(error_text(timed_out.error()).find("no response within 0.3 seconds"),
            std::string::npos);
  EXPECT_EQ(fake->requests_of("/rollout").size(), 1u);
  EXPECT_EQ(fake->requests_of("/taskset/tasks").size(), 1u);
  EXPECT_TRUE(env_.sleeps().empty());
}

// An HTTP status is an answer, not a transport fault, so even a 500 is reported at once. A
// redirect is treated the same way, as a status error with code 302.
TEST_F(ContainerClientFakeTest, StatusErrorsCarryAnExcerptAndAreNotRetried) {
  auto fake = start_fake({"--fault", fault("/task_info", "status", "\"status\": 500, \"body_chars\": 5000"),
                          "--fault", fault("/metadata", "redirect")});
  ASSERT_TRUE(fake);
  auto client = make_client(fake->url(), env_).value();
  auto failed = client.task_info();
  ASSERT_FALSE(failed.has_value());
  const auto* status = failed.error().get_if<OptimizerError::ContainerHttpStatus>();
  ASSERT_NE(status, nullptr);
  std::string expected;
  // Rebuilds the first 1000 of the fake's 5000 characters, with every tenth one two bytes wide.
  // The excerpt is thus 1100 bytes long.
  for (int i = 0; i < 1000; ++i) expected += (i % 10 == 0) ? "\xC3\xBC" : "x";
  EXPECT_EQ(status->path, "/task_info");
  EXPECT_EQ(status->status_code, 500);
  EXPECT_EQ(status->body, expected);
  EXPECT_EQ(error_text(failed.error()),
            "container request /task_info failed with status 500: " + expected);

  auto redirected = client.verify_gepa_contract();
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().get_if<OptimizerError::ContainerHttpStatus>()->status_code, 302);

  EXPECT_EQ(fake->requests_of("/task_info").size(), 1u);
  EXPECT_EQ(fake->requests_of("/metadata").size(), 1u);
  EXPECT_TRUE(fake->requests_of("/health").empty());  // the Location was not followed
  EXPECT_TRUE(env_.sleeps().empty());
}

TEST_F(ContainerClientFakeTest, BadAnswersGetTheirErrorWithTheRoutePath) {
  const std::string blank_id = R"({"rollout_id": "  ", "reward": 1})";
  // Json(...).dump() quotes and escapes the inner document, which lets it stand as a string value
  // inside the JSON of the fault. Its rollout_id holds only blanks and must count as absent.
  const std::string blank_body = "\"body\": " + Json(blank_id).dump() + ", \"status\": 200";
  auto fake = start_fake({"--fault", fault("/task_info", "not_json"),
                          "--fault", fault("/program", "html"),
                          "--fault", fault("/taskset", "array"),
                          "--fault", fault("/metadata", "empty"),
                          "--fault", fault("/health", "truncated"),
                          "--fault", fault("/rollouts/{id}", "huge"),
                          "--fault", fault("/rollout", "status", blank_body)});
  ASSERT_TRUE(fake);
  auto client = make_client(fake->url(), env_).value();
  // All calls share one signature through lambdas without captures, which convert to a plain
  // function pointer. Typed calls discard their value and return an empty Json, since these rows
  // care only about the error that TAVRO_TRY passes on.
  struct Case {
    std::string route;
    Result<Json> (*call)(const ContainerClient&);
    // The middle part of the error code: `json` gives `tavro_optimizer_json_error`. It separates
    // unreadable content, a broken transfer (`http`) and well-formed JSON that breaks a rule of
    // the container (`container`).
    std::string kind;
    std::string part;
  } cases[] = {
      {"/task_info", [](const ContainerClient& c) { return c.task_info(); }, "json",
       "response to /task_info is not JSON"},
      {"/program",
       [](const ContainerClient& c) -> Result<Json> {
         TAVRO_TRY(c.program_typed());
         return Json();
       },
       "json", "response to /program is not JSON"},
      {"/taskset",
       [](const ContainerClient& c) -> Result<Json> {
         TAVRO_TRY(c.taskset_typed());
         return Json();
       },
       "json", "TasksetResponse"},
      {"/metadata",
       [](const ContainerClient& c) -> Result<Json> {
         TAVRO_TRY(c.verify_gepa_contract());
         return Json();
       },
       "container", "container metadata must advertise metadata.optimizer_contracts.gepa"},
      {"/health", [](const ContainerClient& c) { return c.get("/health"); }, "http",
       "GET /health: "},
      {"/rollouts/{id}", [](const ContainerClient& c) { return c.rollout_record("r1"); }, "http",
       "GET /rollouts/r1: response body larger than"},
      {"/rollout",
       [](const ContainerClient& c) -> Result<Json> {
         TAVRO_TRY(c.rollout_typed(Json::object()));
         return Json();
       },
       "container", "/rollout response must include rollout_id"},
  };
  for (const auto& c : cases) {
    auto answer = c.call(client);
    ASSERT_FALSE(answer.has_value()) << c.route;
    const std::string code(answer.error().error_code());
    EXPECT_EQ(code, "tavro_optimizer_" + c.kind + "_error") << c.route << ": " << error_text(answer.error());
    EXPECT_NE(error_text(answer.error()).find(c.part), std::string::npos)
        << c.route << ": " << error_text(answer.error());
  }
  // An array answer is an error for a typed route only.
  auto fake_array = start_fake({"--fault", fault("/task_info", "array")});
  ASSERT_TRUE(fake_array);
  EXPECT_EQ(make_client(fake_array->url(), env_)->task_info().value(), Json::array({1, 2, 3}));
  // The truncated body was read four times; the huge one once.
  EXPECT_EQ(fake->requests_of("/health").size(), 4u);
  // A body over the size limit is an `http` error like the truncated one, but it is not fetched
  // again.
  EXPECT_EQ(fake->requests_of("/rollouts/{id}").size(), 1u);
}

TEST_F(ContainerClientFakeTest, OneClientIsUsedFromManyThreads) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  // Const, so the threads can call only const methods on the one shared client.
  const auto client = make_client(fake->url(), env_).value();
  // Successes are counted and checked once after the threads have ended. The counter is atomic
  // because all eight of them raise it.
  std::atomic<int> ok = 0;
  {
    // The inner block ends before the count is read, and jthread joins in its destructor, so every
    // request has finished by then. It also keeps the variables captured by reference alive for as
    // long as a thread runs. `t` is captured by value because the loop changes it while earlier
    // threads are still running.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Thread and loop numbers together make each rollout id unique, for example `t3-7`, so
          // no two requests share one.
          const Json request = {{"rollout_id", "t" + std::to_string(t) + "-" + std::to_string(i)},
                                {"task_id", "train-02"},
                                {"candidate", {{"p", "a concise summary"}}}};
          auto answer = client.rollout_typed(request);
          if (answer && answer->outcome_reward().value() == 1.0) ++ok;
        }
      });
  }
  // Eight threads with ten calls each give 80. The fake must have logged 80 as well, which shows
  // that none was lost or sent twice.
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(fake->requests_of("/rollout").size(), 80u);
}

}  // namespace
}  // namespace tavro_optimizer_platform
