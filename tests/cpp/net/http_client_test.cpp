/*
 * Runs the HTTP client against a fake container process and checks what comes back: the answer
 * itself, or the kind, wording and retry advice of a failure. Tests that need a server start their
 * own through start_fake, pass it fault descriptions built by fault, and send requests through a
 * client whose time and size limits suit the case. What the fake recorded is then used as evidence
 * of what really went over the wire. The header rules, the Retry-After arithmetic and the option
 * checks run without a server.
 */
#include "tavro_optimizer_platform/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../fakes/fake_task_container_process.hpp"

namespace tavro_optimizer_platform {
namespace {

using fakes::FakeTaskContainerProcess;
using namespace std::chrono_literals;

// TAVRO_SOURCE_DIR has to expand to a string literal, because it is joined to the path by literal
// concatenation.
const std::string kScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_task_container.py";

// A failed start is recorded as a non-fatal failure and gives null, as gtest's ASSERT macros
// cannot be used in a function that returns a value. Callers must therefore assert on the pointer
// before using it.
std::unique_ptr<FakeTaskContainerProcess> start_fake(std::vector<std::string> args = {}) {
  auto fake = FakeTaskContainerProcess::start(kScript, std::move(args));
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful start.
  EXPECT_TRUE(fake.has_value()) << fake.error();
  return fake ? std::move(*fake) : nullptr;
}

// Builds one JSON object by joining text, with no escaping, so route and kind must not contain
// quotes or backslashes. `more` is raw JSON members: fault("/health", "slow_body", "\"seconds\":
// 30") gives {"route": "/health", "kind": "slow_body", "seconds": 30}.
std::string fault(std::string_view route, std::string_view kind, std::string_view more = "") {
  std::string text = "{\"route\": \"" + std::string(route) + "\", \"kind\": \"" + std::string(kind) + "\"";
  if (!more.empty()) text += ", " + std::string(more);
  return text + "}";
}

// Applies one timeout to both the head and the body; the default body cap is 64 MiB. The created
// client is dereferenced directly, so the timeout must be one that create accepts, which means
// above zero.
HttpClient client(std::chrono::nanoseconds timeout = 5s, std::uint64_t max_body = 64u << 20) {
  return *HttpClient::create({.head_timeout = timeout, .body_timeout = timeout,
                              .max_body_bytes = max_body});
}

TEST(HttpHeaderRules, NamesAreTokensFoldedToLowerCase) {
  EXPECT_EQ(http_header_name("X-Api-Key").value(), "x-api-key");
  // Covers an empty name, a space, the colon that ends a name on the wire, non-ASCII bytes and a
  // line break.
  for (std::string_view bad : {"", "bad name", "a:b", "caf\xC3\xA9", "x\r\n"})
    EXPECT_EQ(http_header_name(bad).error(), "invalid HTTP header name") << bad;
  EXPECT_TRUE(is_valid_http_header_value(""));
  // An empty value, a tab and bytes from 0x80 up are allowed; the control bytes 0x1F and 0x7F are
  // refused below.
  EXPECT_TRUE(is_valid_http_header_value("a\tb ~ \x80\xFF"));
  // The explicit length of 3 keeps the NUL inside the view; built from the pointer alone it would
  // end after "a".
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\0b", 3),
                               std::string_view("a\rb"), std::string_view("\x7F"),
                               std::string_view("\x1F")})
    EXPECT_FALSE(is_valid_http_header_value(bad));
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  HttpRequest request{.method = "POST",
                      .url = fake->url() + "/taskset/tasks",
                      .headers = {{"content-type", "application/json"}, {"x-empty", ""}},
                      .body = R"({"split":"train","task_ids":["train-02"]})"};
  auto answer = client().send(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.at("content-type"), "application/json");
  EXPECT_EQ(parse_json(answer->body).value()["tasks"][0]["task_id"], "train-02");

  // The remaining checks read the request as the fake received it, not as the client was asked to
  // send it.
  const Json seen = fake->requests().at(0);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  // An empty value must still arrive as a header. libcurl takes a header line with nothing after
  // the colon as a request to leave that header out, so this case needs its own handling.
  EXPECT_EQ(seen["headers"]["x-empty"], "");
  // An Expect header would ask the server for a go-ahead before the body is sent, so none may be
  // added.
  EXPECT_FALSE(seen["headers"].contains("expect"));
  EXPECT_EQ(seen["body"]["task_ids"][0], "train-02");
}

TEST(HttpClient, ARedirectIsReturnedNotFollowed) {
  auto fake = start_fake({"--fault", fault("/metadata", "redirect")});
  ASSERT_TRUE(fake);
  auto answer = client().send({.url = fake->url() + "/metadata"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->headers.at("location"), "/health");
  // A single recorded request proves that the client did not go on to /health.
  EXPECT_EQ(fake->requests().size(), 1u);
}

TEST(HttpClient, TransportFaultsAreClassified) {
  // The pauses are far longer than the short limits, and the limits a case must not meet are
  // far longer than a loaded machine's slow fake needs.
  auto fake = start_fake({"--fault", fault("/metadata", "drop"), "--fault",
                          fault("/program", "truncated"), "--fault", fault("/taskset", "huge"),
                          "--fault", fault("/task_info", "delay", "\"seconds\": 30"), "--fault",
                          fault("/health", "slow_body", "\"seconds\": 30")});
  ASSERT_TRUE(fake);
  // Each client has at most one short limit, so a timeout in a case can only come from the limit
  // under test. The 1 MiB cap is what the huge answer runs into.
  const HttpClient patient = *HttpClient::create(
      {.head_timeout = 60s, .body_timeout = 60s, .max_body_bytes = 1u << 20});
  const HttpClient short_head = *HttpClient::create(
      {.head_timeout = 300ms, .body_timeout = 60s, .max_body_bytes = 1u << 20});
  const HttpClient short_body = *HttpClient::create(
      {.head_timeout = 60s, .body_timeout = 300ms, .max_body_bytes = 1u << 20});
  // An empty message_part matches any message, since find("") returns 0; it is used where only the
  // failure kind is fixed.
  struct Case {
    std::string path;
    const HttpClient* http;
    HttpFailureKind kind;
    std::string message_part;
  } cases[] = {
      {"/metadata", &patient, HttpFailureKind::Receive, ""},
      {"/program", &patient, HttpFailureKind::Receive, ""},
      {"/taskset", &patient, HttpFailureKind::BodyTooLarge, "larger than"},
      {"/task_info", &short_head, HttpFailureKind::Timeout, "no response within 0.3 seconds"},
      {"/health", &short_body, HttpFailureKind::Timeout,
       "response body not complete within 0.3 seconds"},
  };
  for (const auto& c : cases) {
    auto answer = c.http->send({.url = fake->url() + c.path});
    ASSERT_FALSE(answer.has_value()) << c.path;
    EXPECT_EQ(answer.error().kind, c.kind) << c.path << ": " << answer.error().message;
    EXPECT_NE(answer.error().message.find(c.message_part), std::string::npos)
        << answer.error().message;
    // In all five cases the connection was made before the failure, so the server may already have
    // acted on the request and a caller must not assume otherwise.
    EXPECT_TRUE(answer.error().request_may_have_been_sent()) << c.path;
  }
}

TEST(HttpClient, ABodyAboveTheLimitIsRefusedWhileItStreams) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  // The ordinary /metadata answer is longer than 100 bytes, so the cap is reached without a fault.
  // Sending again would meet the same cap, hence not retryable.
  auto answer = client(5s, 100).send({.url = fake->url() + "/metadata"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpFailureKind::BodyTooLarge);
  EXPECT_FALSE(answer.error().retryable());
}

TEST(HttpClient, ARefusedConnectionWasNeverSent) {
  // Nothing listens on this port, so the connection is refused before any byte of the request
  // leaves. That is why even a POST may be retried here.
  const int port = fakes::unused_loopback_port();
  auto answer = client().send({.method = "POST",
                               .url = "http://127.0.0.1:" + std::to_string(port) + "/rollout",
                               .body = "{}"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpFailureKind::Connect);
  EXPECT_TRUE(answer.error().retryable());
  EXPECT_FALSE(answer.error().request_may_have_been_sent());
  EXPECT_TRUE(answer.error().error().is<OptimizerError::Http>());
}

TEST(HttpClient, RequestsThatCannotBeBuiltAreNotRetryable) {
  const HttpRequest cases[] = {
      {.url = "not a url at all"},
      {.url = "file:///etc/passwd"},
      {.url = "http://127.0.0.1:1/", .headers = {{"x-bad", "a\r\nInjected: 1"}}},
      {.method = "GE T", .url = "http://127.0.0.1:1/"},
      // libcurl would contact the URL cut at the NUL.
      {.url = std::string("http://127.0.0.1:1") + '\0' + ".attacker.invalid/x"},
      {.url = "http://127.0.0.1:1/a\nb"},
      {.url = "http://127.0.0.1:1/\x7f"},
  };
  for (const auto& request : cases) {
    auto answer = client().send(request);
    ASSERT_FALSE(answer.has_value()) << request.url;
    // A request that got as far as the network would fail with another kind, so InvalidRequest
    // shows that it was refused beforehand.
    EXPECT_EQ(answer.error().kind, HttpFailureKind::InvalidRequest)
        << request.url << ": " << answer.error().message;
    EXPECT_FALSE(answer.error().retryable());
  }
}

TEST(HttpClient, OneClientServesManyThreads) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  const HttpClient http = client();
  // Threads only count successes, and the single check is made after they finish: 8 threads times
  // 5 requests gives 40.
  std::atomic<int> ok = 0;
  {
    // The inner scope matters: jthread joins in its destructor, so the closing brace waits for
    // every thread before ok is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto answer = http.send({.url = fake->url() + "/health"});
          if (answer && answer->status == 200) ++ok;
        }
      });
  }
  EXPECT_EQ(ok.load(), 40);
}

TEST(HttpRetryAfter, SecondsOrAnHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* value;  // nullptr: no header
    std::optional<std::chrono::seconds> want;
  };
  // With now at 08:49:37, the date 08:50:07 is 30 seconds ahead. A past date gives 0 s, while a
  // negative number is malformed and gives no value. 4294967295 is still returned as it stands;
  // 4294967296 gives the ceiling.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"30", 30s},
      {" 7 ", 7s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      // Past the ceiling, by number or by date (2300 is beyond what the clock's nanoseconds
      // hold), the ceiling.
      {"9300000000", kHttpRetryAfterCeiling},
      {"4294967296", kHttpRetryAfterCeiling},
      {"4294967295", 4294967295s},
      {"99999999999999999999999999999", kHttpRetryAfterCeiling},
      {"Sat, 01 Jan 2300 00:00:00 GMT", kHttpRetryAfterCeiling},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kHttpRetryAfterCeiling},
  };
  for (const Case& c : cases) {
    HttpHeaders headers;
    // A null value leaves the header out, whereas "" sets it to an empty string; both must give no
    // value.
    if (c.value) headers["retry-after"] = c.value;
    EXPECT_EQ(http_retry_after(headers, now), c.want) << (c.value ? c.value : "(none)");
  }
}

TEST(HttpRetryAfter, DatesAtTheEndsOfTheClockNeverOverflow) {
  using Clock = std::chrono::system_clock;
  // This date lies beyond the last instant a 64-bit nanosecond clock can hold, so the wait cannot
  // be found by converting the date to the clock's own type first.
  const HttpHeaders late{{"retry-after", "Sat, 12 Apr 2262 00:00:00 GMT"}};
  // 2262-04-11 23:46:40, 800 seconds before that date and less than a day before the last
  // instant the clock holds.
  EXPECT_EQ(http_retry_after(late, Clock::from_time_t(9223372000)), 800s);
  // The last instant: 2262-04-11 23:47:16 and a fraction, which asks for the rest of 764 s.
  EXPECT_EQ(http_retry_after(late, Clock::time_point::max()), 764s);
  // The clock's first instant is about 9.2 billion seconds before 1970, so the distance is about
  // 18.4 billion seconds, which does not fit in 64-bit nanoseconds.
  EXPECT_EQ(http_retry_after(late, Clock::time_point::min()), kHttpRetryAfterCeiling);
  const HttpHeaders early{{"retry-after", "Thu, 01 Jan 1970 00:00:01 GMT"}};
  EXPECT_EQ(http_retry_after(early, Clock::time_point::max()), 0s);
  // Even one second after 1970 is about 9.2 billion seconds away from the first instant, well
  // above the ceiling.
  EXPECT_EQ(http_retry_after(early, Clock::time_point::min()), kHttpRetryAfterCeiling);
}

TEST(HttpClient, NamesItselfUnlessTheRequestDoes) {
  EXPECT_TRUE(http_user_agent().starts_with("tavro-optimizers/"));
  // Something must follow the slash; the bare prefix is not enough.
  EXPECT_GT(http_user_agent().size(), std::string_view("tavro-optimizers/").size());
}

TEST(HttpClientOptions, TimeLimitsMustBePositive) {
  // Only one limit is set in each call, so the refusal is due to that limit: zero for the head, a
  // negative value for the body.
  EXPECT_FALSE(HttpClient::create({.head_timeout = 0s}).has_value());
  EXPECT_FALSE(HttpClient::create({.body_timeout = -1s}).has_value());
}

}  // namespace
}  // namespace tavro_optimizer_platform
