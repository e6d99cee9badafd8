// The service's request reader over arbitrary bytes, delivered in pieces whose size the first
// byte picks (so buffer boundaries fall everywhere), with small limits so the bounds are hit.
// Whatever the bytes, a read either fails or gives a request that keeps the reader's rules, and
// the head scanner, fed the same pieces, ends the head where the reader does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace service = tavro_gepa_service;
using tavro_fuzz::check;

namespace {

class PieceSource : public service::ByteSource {
 public:
  PieceSource(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  tavro_optimizer_platform::Result<std::size_t> read_some(std::span<char> out) override {
    const std::size_t take = std::min({out.size(), piece_, bytes_.size()});
    std::copy_n(bytes_.data(), take, out.data());
    bytes_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

// The head the reader gives for `bytes` alone, as if the stream ended there.
tavro_optimizer_platform::Result<service::HttpRequest> head_of(
    std::string_view bytes, std::size_t piece, const service::RequestLimits& limits) {
  PieceSource source(bytes, piece);
  service::BufferedReader reader(source);
  return service::read_request_head(reader, limits);
}

// The scanner's verdict on the bytes fed in pieces, against what the reader makes of them.
void check_scanner(std::string_view bytes, std::size_t piece,
                   const service::RequestLimits& limits) {
  service::HeadScanner scanner(limits.max_head_bytes);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (scanner.state() != service::HeadScanner::State::Partial) break;
    scanner.feed(bytes.substr(at, piece));
  }
  const auto whole = head_of(bytes, piece, limits);
  switch (scanner.state()) {
    case service::HeadScanner::State::Partial:
      check(bytes.size() <= limits.max_head_bytes, "head over the limit left partial");
      return;
    case service::HeadScanner::State::TooLarge:
      check(bytes.size() > limits.max_head_bytes, "head within the limit called too large");
      check(!whole, "reader took a head the scanner called too large");
      return;
    case service::HeadScanner::State::Complete: {
      check(scanner.head_size() <= limits.max_head_bytes, "head over the limit completed");
      // The head alone reads as it does with the rest of the stream behind it.
      const auto alone = head_of(bytes.substr(0, scanner.head_size()), piece, limits);
      check(alone.has_value() == whole.has_value(), "head alone read differently");
      if (alone && whole)
        check(alone->method == whole->method && alone->path == whole->path &&
                  alone->headers == whole->headers,
              "head alone gave another request");
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  service::RequestLimits limits;
  limits.max_head_bytes = 1024;
  limits.max_body_bytes = 512;
  check_scanner(bytes, piece, limits);
  PieceSource source(bytes, piece);
  service::BufferedReader reader(source);

  auto read = service::read_http_request(reader, limits);
  if (!read) return 0;
  const service::HttpRequest& request = read->request;
  check(!request.method.empty() && !request.path.empty(), "empty method or path accepted");
  check(tavro_optimizer_platform::is_valid_utf8(request.method) &&
            tavro_optimizer_platform::is_valid_utf8(request.path),
        "request line is not UTF-8");
  std::size_t head = request.method.size() + request.path.size();
  for (const auto& [name, value] : request.headers) {
    head += name.size() + value.size();
    check(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
          "header name not lower-cased", name);
    check(value.find('\n') == std::string::npos, "header value holds a line end", value);
  }
  check(head <= limits.max_head_bytes, "head over its limit kept");
  const std::uint64_t announced = service::request_body_length(request);
  if (read->refused_body_length) {
    check(*read->refused_body_length == announced && announced > limits.max_body_bytes,
          "refused a body within the limit");
    check(request.body.empty(), "refused body was read");
  } else {
    check(request.body.size() == announced, "body length differs from Content-Length");
  }

  const auto target = service::split_path_query(request.path);
  check(request.path.starts_with(target.route_path), "route path is not a prefix of the target");
  for (const std::string& segment : service::path_segments(target.route_path))
    check(!segment.empty() && segment.find('/') == std::string::npos, "bad segment", segment);
  return 0;
}
