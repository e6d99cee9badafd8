#include "tavro_gepa_service/http/http_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavro_gepa_service {
namespace {

using platform::OptimizerError;

// Hands out the bytes in pieces of at most `piece` bytes, as a socket might.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string bytes, std::size_t piece = 1 << 20)
      : bytes_(std::move(bytes)), piece_(piece) {}
  platform::Result<std::size_t> read_some(std::span<char> out) override {
    const std::size_t take = std::min({out.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, take, out.data());
    at_ += take;
    return take;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

platform::Result<ReadRequest> read(std::string bytes, std::size_t piece = 1 << 20,
                                   RequestLimits limits = {}) {
  StringSource source(std::move(bytes), piece);
  BufferedReader reader(source);
  return read_http_request(reader, limits);
}

// "io:{path}" or "config:{message}" for a failed read.
std::string failure(const platform::Result<ReadRequest>& result) {
  if (result) return "ok";
  if (const auto* io = result.error().get_if<OptimizerError::Io>())
    return "io:" + io->path.string();
  if (const auto* config = result.error().get_if<OptimizerError::Config>())
    return "config:" + config->text;
  return result.error().to_string();
}

TEST(HttpRequestTest, ReadsLineHeadersAndBodyAcrossPieceSizes) {
  const std::string wire =
      "POST /runs?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type:  application/json \r\n"
      "Idempotency-Key: a\r\nnot a header\r\nIDEMPOTENCY-KEY: b\r\nContent-Length: +3\r\n\r\n"
      "abcEXTRA";
  for (std::size_t piece : {1u, 2u, 7u, 8192u}) {
    auto got = read(wire, piece);
    ASSERT_TRUE(got) << failure(got);
    const HttpRequest& r = got->request;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/runs?x=1");
    EXPECT_EQ(r.body, "abc");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("idempotency-key"), "b");
    EXPECT_EQ(r.headers.size(), 4u);
    EXPECT_FALSE(got->refused_body_length);
  }
}

TEST(HttpRequestTest, MalformedAndCutRequestsGetNoRequest) {
  const std::string big_header = "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  struct Case {
    std::string wire;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "config:malformed HTTP request line"},
      {"GET\r\n\r\n", "config:malformed HTTP request line"},
      {"   \r\n", "config:malformed HTTP request line"},
      {"GET /\xff HTTP/1.1\r\n\r\n", "io:gepa service request"},
      {"GET / HTTP/1.1\r\nX: \xc3\x28\r\n\r\n", "io:gepa service headers"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "io:gepa service body"},
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "io:gepa service request"},
      {big_header, "io:gepa service headers"},
      // Only a request line and a cut-off header: the headers end at the end of the stream.
      {"GET /health HTTP/1.1\r\nHost: x", "ok"},
      // Runs of blanks separate; the version is ignored; a tab is white space too.
      {"  GET \t /health  ", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(read(c.wire, 5)), c.expected) << c.wire.substr(0, 60);
  }
}

TEST(HttpRequestTest, ContentLengthVariants) {
  struct Case {
    std::string value;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"3", 3},
      {"+3", 3},
      {"003", 3},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-3", 0},
      {"3 ", 0},
      {"0x10", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;

  // A missing or unreadable length reads no body; extra bytes stay unread.
  auto none = read("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->request.body, "");
}

TEST(HttpRequestTest, BodyOverTheLimitIsRefusedUnread) {
  auto huge = read("POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nab");
  ASSERT_TRUE(huge) << failure(huge);
  EXPECT_EQ(huge->refused_body_length, UINT64_MAX);
  EXPECT_EQ(huge->request.body, "");

  RequestLimits small;
  small.max_body_bytes = 4;
  EXPECT_EQ(
      read("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", 3, small)->refused_body_length, 5u);
  EXPECT_EQ(read("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 3, small)->request.body,
            "abcd");
}

TEST(HttpRequestTest, ReaderKeepsBytesAfterTheBodyForTheNextLayer) {
  StringSource source("GET /runs/r1/ws HTTP/1.1\r\n\r\nFRAME", 4096);
  BufferedReader reader(source);
  ASSERT_TRUE(read_http_request(reader));
  EXPECT_EQ(reader.buffered(), "FRAME");
  char out[16];
  EXPECT_EQ(*reader.read_some(out), 5u);
  EXPECT_EQ(*reader.read_some(out), 0u);
}

// The scanner ends a head where the reader does, whichever pieces the bytes come in, and
// never takes a byte past the limit.
TEST(HttpRequestTest, HeadScannerEndsTheHeadWhereTheReaderDoes) {
  using State = HeadScanner::State;
  struct Case {
    std::string bytes;
    std::size_t limit;
    State state;
    std::size_t head_size;  // with Complete
  };
  const std::string get = "GET /health HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {get + "Host: a\r\n\r\nbody", 64, State::Complete, get.size() + 11},
      {get + "\n", 64, State::Complete, get.size() + 1},
      // Every trailing '\r' is stripped from a header line, so this one is blank too.
      {get + "\r\r\n", 64, State::Complete, get.size() + 3},
      {get + "X: \r\r\n", 64, State::Partial, 0},
      {get + "Host: a\r\n", 64, State::Partial, 0},
      // A blank request line ends at once; the reader refuses it.
      {"\r\nHost: a\r\n\r\n", 64, State::Complete, 2},
      // Exactly at the limit, final line end included, and one byte over it.
      {get + "\r\n", get.size() + 2, State::Complete, get.size() + 2},
      {get + "\r\n", get.size() + 1, State::TooLarge, 0},
      {std::string(100, 'a'), 64, State::TooLarge, 0},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      HeadScanner scanner(c.limit);
      for (std::size_t at = 0; at < c.bytes.size(); at += piece)
        scanner.feed(std::string_view(c.bytes).substr(at, piece));
      ASSERT_EQ(scanner.state(), c.state) << c.bytes << " in pieces of " << piece;
      if (c.state == State::Complete) {
        EXPECT_EQ(scanner.head_size(), c.head_size) << c.bytes;
      }
    }
    // The reader agrees: what the scanner calls too large it refuses, and a complete head
    // reads alone as it does with the rest behind it.
    RequestLimits limits;
    limits.max_head_bytes = c.limit;
    auto whole = read(c.bytes, 1 << 20, limits);
    if (c.state == State::TooLarge) {
      EXPECT_TRUE(failure(whole).starts_with("io:")) << c.bytes;
    }
    if (c.state == State::Complete) {
      auto alone = read(c.bytes.substr(0, c.head_size), 1 << 20, limits);
      ASSERT_EQ(failure(alone), failure(whole)) << c.bytes;
      if (alone) {
        EXPECT_EQ(alone->request.headers, whole->request.headers);
      }
    }
  }
}

TEST(HttpRequestTest, QueryAndSegmentSplitting) {
  const auto q = split_path_query("/runs?status=queued&&limit=5&x&limit=6&a=b=c&=v");
  EXPECT_EQ(q.route_path, "/runs");
  EXPECT_EQ(q.query,
            (QueryMap{{"status", "queued"}, {"limit", "6"}, {"x", ""}, {"a", "b=c"}, {"", "v"}}));
  const auto escaped = split_path_query("/runs?since=2024-01-01T00%3A00%3A00Z&q=a+b");
  EXPECT_EQ(escaped.query.at("since"), "2024-01-01T00%3A00%3A00Z");
  EXPECT_EQ(escaped.query.at("q"), "a+b");
  EXPECT_EQ(split_path_query("/a?").query, QueryMap{});
  EXPECT_EQ(split_path_query("/a?b?c").query, (QueryMap{{"b?c", ""}}));

  using Segments = std::vector<std::string>;
  EXPECT_EQ(path_segments("/runs/"), Segments{"runs"});
  EXPECT_EQ(path_segments("runs"), Segments{"runs"});
  EXPECT_EQ(path_segments("//runs//"), Segments{"runs"});
  EXPECT_EQ(path_segments("/runs//r1/"), (Segments{"runs", "r1"}));
  EXPECT_EQ(path_segments("/"), Segments{});
  EXPECT_EQ(path_segments(""), Segments{});
}

}  // namespace
}  // namespace tavro_gepa_service
