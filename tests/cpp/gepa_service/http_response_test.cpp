/*
 * Checks how HTTP answers are built, sent and cleared of local paths. Builders such as
 * json_response, error_response and optimizer_error_response return an HttpResponse value;
 * response_head turns its status, type and body size into exact bytes, and write_response sends
 * head and body over a socket, here one end of a socket pair. The error builders share one JSON
 * envelope with code, detail and message, so those tests parse the body back instead of comparing
 * text. ClientPaths stands apart from this path: it takes finished JSON text and rewrites paths
 * under the home directory.
 */
#include "tavro_gepa_service/http/http_response.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavro_gepa_service {
namespace {

using platform::OptimizerError;

TEST(HttpResponseTest, HeadIsByteExactWithTheReasonTable) {
  EXPECT_EQ(response_head({201, "application/json", "{}"}),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(response_head({204, "application/json", ""}),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // The wait is set on the finished response, and its header then goes between Content-Length and
  // Connection. The 201 and 204 heads above show that no Retry-After line appears when it is
  // unset.
  HttpResponse busy = error_response(503, "service_busy", "try again");
  busy.retry_after_seconds = 1;
  EXPECT_EQ(response_head(busy),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
                std::to_string(busy.body.size()) +
                "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n");
  // The last two entries pin the fallback: 502 and 418 have no phrase of their own and get the one
  // for 500.
  const std::vector<std::pair<std::uint16_t, std::string>> reasons = {
      {200, "OK"},
      {202, "Accepted"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {413, "Content Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {431, "Request Header Fields Too Large"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {500, "Internal Server Error"},
      {502, "Internal Server Error"},
      {418, "Internal Server Error"},
  };
  for (const auto& [status, reason] : reasons) EXPECT_EQ(reason_phrase(status), reason) << status;
}

// The body is 3 MiB, normally far more than a local socket buffers at once, so the writer has to
// carry on after partial sends until all bytes are out.
TEST(HttpResponseTest, WriteSendsHeadAndLargeBodyWhole) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string body(3 << 20, 'x');
  // A letter every 4093 bytes breaks up the run of 'x', so a chunk that is lost, repeated or moved
  // can change the comparison, not just the length.
  for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
  const HttpResponse response{200, "application/octet-stream", body};
  std::string received;
  // The reader must run while the response is being written. With nobody draining the other end, a
  // blocking write would stall once the socket buffer is full.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got;
    // This loop ends when read returns 0, which needs the writing end closed. Closing pair[0]
    // therefore has to come before the join, or the test hangs.
    while ((got = ::read(pair[1], buffer, sizeof buffer)) > 0)
      received.append(buffer, static_cast<std::size_t>(got));
  });
  EXPECT_TRUE(write_response(pair[0], response));
  ::close(pair[0]);
  // Only after the join may this thread look at `received`; until then the reader may still be
  // appending to it.
  reader.join();
  ::close(pair[1]);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of body.
  EXPECT_TRUE(received == response_head(response) + body);

  // A closed peer is the response error, not a signal that kills the process.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  const auto failed = write_response(pair[0], response);
  ::close(pair[0]);
  ASSERT_FALSE(failed);
  // The path here is a fixed label naming the response, not a file on disk.
  EXPECT_EQ(failed.error().get_if<OptimizerError::Io>()->path, "gepa service response");
}

// Keys go in as b, a, c and come out sorted; indentation is two spaces, and empty arrays and
// objects stay on one line.
TEST(HttpResponseTest, JsonBodiesArePrettySortedWithoutFinalNewline) {
  const HttpResponse r =
      json_response(200, Json{{"b", 1}, {"a", Json::array()}, {"c", Json::object()}});
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}");
}

TEST(HttpResponseTest, EnvelopeAlwaysCarriesDetail) {
  EXPECT_EQ(error_response(409, "not_terminal", "run r1 is not terminal").body,
            "{\n  \"error\": {\n    \"code\": \"not_terminal\",\n    \"detail\": null,\n"
            "    \"message\": \"run r1 is not terminal\"\n  }\n}");
  // The id holds a quote and a line break. parse_json removes the escaping of the body, so the
  // backslashes still expected in the message belong to the message itself: the id is quoted and
  // escaped once more inside it.
  const HttpResponse missing = run_not_found_response("a\"b\n");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(platform::parse_json(missing.body)->at("error").at("message"),
            "no Run with id \"a\\\"b\\n\"");
  EXPECT_EQ(platform::parse_json(route_not_found_response("PUT", "/runs").body)->at("error"),
            (Json{{"code", "route_not_found"},
                  {"detail", nullptr},
                  {"message", "route not found: PUT /runs"}}));
}

// An empty `message` in a case stands for the error's own to_string text; the loop fills it in.
TEST(HttpResponseTest, ErrorMappingTable) {
  struct Case {
    OptimizerError error;
    std::uint16_t status;
    std::string code;
    std::string message;
  };
  const Json peer = {{"pid", 7}};
  // The conflict is recognised by its prefix including the colon. "idempotency_conflict:" gives
  // 409 with the bare text, while the same word without the colon is an ordinary config error:
  // 422, with "configuration error: " in front.
  const std::vector<Case> cases = {
      {OptimizerError::config("idempotency_conflict:"), 409, "idempotency_conflict",
       "idempotency_conflict:"},
      {OptimizerError::config("idempotency_conflict: key k was already used with a different body"),
       409, "idempotency_conflict",
       "idempotency_conflict: key k was already used with a different body"},
      {OptimizerError::config("idempotency_conflict"), 422, "invalid_config",
       "configuration error: idempotency_conflict"},
      {OptimizerError::container("bad"), 422, "invalid_config", ""},
      {OptimizerError::json(platform::JsonError("x")), 422, "invalid_config", ""},
      {OptimizerError::TomlDecode{{"t"}}, 422, "invalid_config", ""},
      {OptimizerError::Http{{"h", std::nullopt}}, 422, "invalid_config", ""},
      {OptimizerError::Cancelled{"req"}, 409, "invalid_transition",
       "optimizer run cancelled request_id=req"},
      {OptimizerError::StateTransition{"a", "b", "c"}, 409, "invalid_transition", ""},
      {OptimizerError::AlreadyRunning{7, "http://x", "/db", "", peer}, 409, "already_running", ""},
      {OptimizerError::Sqlite{{1, "boom"}}, 500, "internal", "sqlite error: boom"},
      {OptimizerError::io("p", std::make_error_code(std::errc::io_error)), 500, "internal", ""},
      {OptimizerError::Invariant{"i"}, 500, "internal", ""},
      {OptimizerError::ContainerHttpStatus{"/x", 502, ""}, 500, "internal", ""},
  };
  for (const Case& c : cases) {
    const HttpResponse r = optimizer_error_response(c.error);
    const Json body = *platform::parse_json(r.body);
    EXPECT_EQ(r.status, c.status) << c.error.debug_string();
    EXPECT_EQ(body["error"]["code"], c.code) << c.error.debug_string();
    EXPECT_EQ(body["error"]["message"], c.message.empty() ? c.error.to_string() : c.message);
    // Only AlreadyRunning brings a detail, the peer's JSON; for the other errors the field must be
    // null, which is what Json() is.
    EXPECT_EQ(body["error"]["detail"],
              c.error.is<OptimizerError::AlreadyRunning>() ? peer : Json());
  }
}

TEST(HttpResponseTest, ResultResponseTurnsRunNotFoundIntoTheRunsAnswer) {
  EXPECT_EQ(result_response(Json{{"k", 1}}).status, 200);
  // The prefix is stripped repeatedly and blanks around the rest are trimmed, so "run not
  // found:run not found:  r7  " yields the id r7. Without the colon, as in the 422 check below,
  // the text is not taken as a missing run.
  const HttpResponse missing =
      result_response(platform::fail(OptimizerError::config("run not found:run not found:  r7  ")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(platform::parse_json(missing.body)->at("error").at("message"), "no Run with id \"r7\"");
  EXPECT_EQ(result_response(platform::fail(OptimizerError::config("run not found"))).status, 422);
  EXPECT_EQ(result_response(platform::fail(OptimizerError::Sqlite{{1, "x"}})).status, 500);
}

namespace fs = std::filesystem;

TEST(ClientPaths, PathsUnderTheHomeBecomeRelativeToIt) {
  const ClientPaths paths("/srv/gepa home/");
  struct Case {
    std::string text, expected;
  };
  // The home followed by a slash is cut out, and the home alone becomes ".". A match must start
  // and end at a path boundary: "/srv/gepa home2/x" goes on with another character, and
  // "/x/srv/gepa home/y" has the home only in its middle, so both stay. The trailing slash given
  // to the constructor makes no difference.
  const std::vector<Case> cases = {
      {R"({"workspace":"/srv/gepa home/runs/r1/proposer_workspaces/generation_001"})",
       R"({"workspace":"runs/r1/proposer_workspaces/generation_001"})"},
      {R"({"run_dir":"/srv/gepa home/runs/r1"})", R"({"run_dir":"runs/r1"})"},
      {R"({"home":"/srv/gepa home"})", R"({"home":"."})"},
      {R"x({"message":"io error at /srv/gepa home/runs/r1/x.json: gone (/srv/gepa home/a)"})x",
       R"x({"message":"io error at runs/r1/x.json: gone (a)"})x"},
      {"{\n  \"a\": [\n    \"/srv/gepa home/b\",\n    \"/srv/gepa home/c\"\n  ]\n}",
       "{\n  \"a\": [\n    \"b\",\n    \"c\"\n  ]\n}"},
      // Other directories that merely share a prefix with the home.
      {R"({"a":"/srv/gepa home2/x","b":"/x/srv/gepa home/y","c":"/srv/gepa homes"})",
       R"({"a":"/srv/gepa home2/x","b":"/x/srv/gepa home/y","c":"/srv/gepa homes"})"},
      {R"({"a":"/tmp/other/runs/r1"})", R"({"a":"/tmp/other/runs/r1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(paths.in_json_text(c.text), c.expected) << c.text;
}

// In the JSON text the quote is written as \", so a search for the raw home would find nothing;
// the home has to be escaped the same way first.
TEST(ClientPaths, HomesThatJsonEscapesAreFoundInTheirEscapedForm) {
  const ClientPaths paths("/srv/a\"b");
  const std::string text = tavro_optimizer_platform::write_canonical(
      tavro_optimizer_platform::Json{{"p", "/srv/a\"b/runs/r1"}});
  EXPECT_EQ(paths.in_json_text(text), R"({"p":"runs/r1"})");
}

TEST(ClientPaths, TheCanonicalHomeIsRewrittenToo) {
  const fs::path root = fs::temp_directory_path() / ("client_paths_" + std::to_string(::getpid()));
  // Clears what an earlier process with the same pid may have left; an existing link would make
  // create_directory_symlink throw.
  fs::remove_all(root);
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  const ClientPaths paths(root / "link");
  // The temporary directory may itself lie behind a link, so the resolved path is asked for
  // instead of being built from `root`.
  const fs::path canonical = fs::canonical(root / "real");
  const std::string text = tavro_optimizer_platform::write_canonical(tavro_optimizer_platform::Json{
      {"a", (root / "link" / "runs" / "r1").string()}, {"b", (canonical / "x").string()}});
  EXPECT_EQ(paths.in_json_text(text), R"({"a":"runs/r1","b":"x"})");
  fs::remove_all(root);
}

// A home of "/" would otherwise match the start of "/srv/x", and a relative "gepa" the start of
// "gepa/x"; both must leave the text alone.
TEST(ClientPaths, NoHomeAndARelativeHomeRewriteNothing) {
  const std::string text = R"({"a":"/srv/x","b":"gepa/x"})";
  EXPECT_EQ(ClientPaths().in_json_text(text), text);
  EXPECT_EQ(ClientPaths("gepa").in_json_text(text), text);
  EXPECT_EQ(ClientPaths("/").in_json_text(text), text);
}

}  // namespace
}  // namespace tavro_gepa_service
