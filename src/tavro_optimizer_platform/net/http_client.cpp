/*
 * Sends one HTTP request at a time through libcurl and turns the outcome into a response or a
 * classified failure. `send` checks the request, configures a fresh handle and drives it in its
 * own loop, so that it can apply separate limits to the head, the body and the whole exchange. The
 * callbacks fill a `Transfer` on `send`'s stack, and the moment the head ends, noted there, starts
 * the body's clock. The kind given to a failure matters beyond its text: `retryable` and
 * `request_may_have_been_sent` decide from it alone. The remaining functions check header names
 * and values, read a retry delay and word a status code.
 */
#include "tavro_optimizer_platform/net/http_client.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/version.hpp"

namespace tavro_optimizer_platform {

namespace {

using Clock = std::chrono::steady_clock;


bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'Q' (0x51) becomes 'q' (0x71). No byte
  // other than a letter lands in that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // The empty text is refused explicitly, since `all_of` is true for it.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

const CURLcode& global_init_result() {
  // A function-local static is initialised once even when threads arrive together, and its result
  // is kept, so a failed start is reported by every later `create` as well.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks gather while one transfer runs.
struct Transfer {
  HttpResponse response;
  std::uint64_t max_body_bytes = 0;
  bool body_too_large = false;
  // Set by `on_header` at the blank line ending a final head; `send` adds the body time limit to
  // it. While empty, the head's limit applies.
  std::optional<Clock::time_point> head_done_at;
};

// libcurl hands over one complete header line per call. Every path returns the full length, since
// any other count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) head before it is forgotten.
    transfer.response.headers.clear();
    const auto space = line.find(' ');
    unsigned status = 0;
    // For "HTTP/1.1 200 OK" the digits after the first space build 2, 20, 200 and stop at the next
    // space. A line without a space starts at its end and leaves 0. The cap at 999 keeps long
    // digit runs within 16 bits.
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      status = std::min(status * 10 + static_cast<unsigned>(line[i] - '0'), 999u);
    transfer.response.status = static_cast<std::uint16_t>(status);
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx head does not count, or the body's clock would start
    // before the real answer.
    if (transfer.response.status >= 200) transfer.head_done_at = Clock::now();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  // Keys are stored in lower case, which is what lets `http_retry_after` find "retry-after"
  // however the server spelt it.
  std::string name = ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  // A repeated field is joined to the first in order of arrival: values "a" and "b" become "a, b".
  auto [it, inserted] = transfer.response.headers.try_emplace(std::move(name), value);
  if (!inserted) it->second.append(", ").append(value);
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the stored body never passes the limit: with a limit of 10 and 8
  // bytes held, a piece of 3 is refused whole. The bytes counted are those after content decoding,
  // so a small compressed answer can still be too large.
  if (transfer.response.body.size() + n > transfer.max_body_bytes) {
    transfer.body_too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  transfer.response.body.append(data, n);
  return n;
}

// CURLE_WRITE_ERROR, which `on_body` provokes, falls to `Other` here; `send` corrects it from
// `body_too_large`. A code moved to `Connect` or `InvalidRequest` would tell callers that the
// request was not sent.
HttpFailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpFailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_UPLOAD_FAILED:
      return HttpFailureKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpFailureKind::Receive;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailureKind::BodyTooLarge;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpFailureKind::InvalidRequest;
    default:
      return HttpFailureKind::Other;
  }
}

std::string seconds_text(std::chrono::nanoseconds d) {
  return plain_decimal(std::chrono::duration<double>(d).count());
}

// libcurl leaves this time at 0 until the connection is made, which tells a time-out while
// connecting from one after it.
bool connected(CURL* easy) {
  curl_off_t connect_time = 0;
  return curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
         connect_time > 0;
}

HttpFailure failure(HttpFailureKind kind, std::string message) {
  return HttpFailure{kind, std::move(message)};
}

}  // namespace

// Accepts both forms of the field, a count of seconds and a date. A field that is absent, blank or
// unreadable gives no value, a date already reached gives 0, and longer waits are cut to the
// ceiling.
std::optional<std::chrono::seconds> http_retry_after(const HttpHeaders& headers,
                                                     std::chrono::system_clock::time_point now) {
  const auto found = headers.find("retry-after");
  if (found == headers.end()) return std::nullopt;
  const std::string_view value = trim_white_space(found->second);
  if (value.empty()) return std::nullopt;
  constexpr std::uint64_t kCeiling = kHttpRetryAfterCeiling.count();
  if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so `seconds` is below the ceiling before every multiplication
      // however long the number is.
      if (seconds >= kCeiling) return kHttpRetryAfterCeiling;
    }
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
  }
  // curl_getdate reads C text, and a view need not end in a NUL.
  const std::string date(value);
  const time_t at = curl_getdate(date.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // In whole seconds: a date past 2262 or centuries back does not fit in the clock's
  // nanoseconds. `now` rounded down, so a date within its second asks for that second.
  const std::int64_t from =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (static_cast<std::int64_t>(at) <= from) return std::chrono::seconds(0);
  // Both fit in 64 signed bits and `at` is the later, so the unsigned difference is exact.
  const std::uint64_t wait = static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(from);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(wait, kCeiling)));
}

std::string_view http_user_agent() {
  // Static, so the returned view stays valid after the call.
  static const std::string agent = "tavro-optimizers/" + std::string(kPackageVersion);
  return agent;
}

std::expected<std::string, std::string> http_header_name(std::string_view name) {
  if (!is_token(name)) return std::unexpected(std::string("invalid HTTP header name"));
  // Lower case matches the keys under which `on_header` stores response fields.
  return ascii_lower(name);
}

// CR and LF are refused with the other control characters, so a value cannot end its line and
// begin another header. Tabs, bytes from 0x80 up and the empty value pass.
bool is_valid_http_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Says only that another attempt could succeed, not that the first had no effect. A `Timeout` is
// retryable and yet may have been sent, so a request that must not run twice needs
// `request_may_have_been_sent` checked too.
bool HttpFailure::retryable() const {
  switch (kind) {
    case HttpFailureKind::Connect:
    case HttpFailureKind::Timeout:
    case HttpFailureKind::Send:
    case HttpFailureKind::Receive:
      return true;
    default:
      return false;
  }
}

// Errs towards true: every kind except the two that arise before sending counts as possibly sent,
// `Other` included.
bool HttpFailure::request_may_have_been_sent() const {
  return kind != HttpFailureKind::Connect && kind != HttpFailureKind::InvalidRequest;
}

OptimizerError HttpFailure::error() const { return OptimizerError::Http{HttpError{message, {}}}; }

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (global_init_result() != CURLE_OK)
    return fail(OptimizerError::Http{
        HttpError{fmt::format("libcurl initialisation failed: {}",
                              curl_easy_strerror(global_init_result())),
                  {}}});
  // A limit of zero would put the deadline at the start itself, and `send` would give up on its
  // first pass.
  if (options.head_timeout <= std::chrono::nanoseconds::zero() ||
      options.body_timeout <= std::chrono::nanoseconds::zero() ||
      (options.total_timeout && *options.total_timeout <= std::chrono::nanoseconds::zero()))
    return fail(OptimizerError::Http{HttpError{"HTTP time limits must be positive", {}}});
  return HttpClient(options);
}

// Each call makes its own easy and multi handles, so no connection or option carries over to the
// next. All checks of the request come before any network activity.
HttpResult HttpClient::send(const HttpRequest& request) const {
  // The method is written into the request line, so spaces and line breaks must not get in.
  if (!is_token(request.method))
    return std::unexpected(failure(HttpFailureKind::InvalidRequest, "invalid HTTP method"));
  // libcurl reads the URL as C text: a NUL would send the request to the URL cut short.
  if (std::ranges::any_of(request.url, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
      }))
    return std::unexpected(failure(HttpFailureKind::InvalidRequest,
                                   "URL contains a NUL or other control character"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi)
    return std::unexpected(failure(HttpFailureKind::Other, "cannot create a libcurl handle"));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  auto add_header = [&](const std::string& line) -> bool {
    // libcurl copies the line and returns the head of the list. That pointer is new only for the
    // first line, so ownership is taken once; on failure the old list is untouched and still
    // owned.
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) return false;
    if (!header_list) header_list.reset(head);
    return true;
  };
  // These record what the caller supplied, in any letter case, so that the defaults below neither
  // duplicate nor override it.
  bool has_content_type = false;
  bool has_expect = false;
  bool has_user_agent = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_valid_http_header_value(value))
      return std::unexpected(
          failure(HttpFailureKind::InvalidRequest, "invalid header " + quoted_value(name)));
    const std::string lower = ascii_lower(name);
    has_content_type = has_content_type || lower == "content-type";
    has_expect = has_expect || lower == "expect";
    has_user_agent = has_user_agent || lower == "user-agent";
    // libcurl reads "name:" as "drop the header"; "name;" sends it with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected(failure(HttpFailureKind::Other, "out of memory"));
  }
  // No "Expect: 100-continue" round trip, and no form content type unless one was asked for.
  if (!has_expect && !add_header("Expect:"))
    return std::unexpected(failure(HttpFailureKind::Other, "out of memory"));
  if (request.body && !has_content_type && !add_header("Content-Type:"))
    return std::unexpected(failure(HttpFailureKind::Other, "out of memory"));
  if (!has_user_agent && !add_header("User-Agent: " + std::string(http_user_agent())))
    return std::unexpected(failure(HttpFailureKind::Other, "out of memory"));

  // libcurl keeps pointers to this object, to `error_text` and to the header list, so all of them
  // must live until the handle is done.
  Transfer transfer;
  transfer.max_body_bytes = options_.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  // Any other scheme fails as an unsupported protocol, which `kind_of` reports as
  // `InvalidRequest`.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // A redirect comes back to the caller as an ordinary 3xx response with its headers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Offers every content coding this libcurl decodes, and decodes the answer: some gateways
  // compress whether asked or not.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Stops early when the server declares too large a size; `on_body` catches bodies of undeclared
  // size and those that grow when decoded. The value is clamped because libcurl's size type is
  // signed.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(options_.max_body_bytes,
                                                                   LLONG_MAX)));
  // A GET with a body goes to the last branch, which sends it as a POST renamed to "GET". HEAD
  // ignores a body, since NOBODY sends none.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body contain NUL bytes; without it libcurl would measure the data
    // as C text.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl does not copy this data, so the pointer goes to the request's own body and not to
    // the local `body`, which ends with this block. An absent body passes "" because with no data
    // pointer libcurl would ask its read callback for the body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return std::unexpected(failure(HttpFailureKind::Other, "cannot start the transfer"));
  const Clock::time_point started = Clock::now();
  const Clock::time_point head_deadline = started + options_.head_timeout;
  const Clock::time_point total_deadline =
      options_.total_timeout ? started + *options_.total_timeout : Clock::time_point::max();
  std::optional<Clock::time_point> body_deadline;
  for (;;) {
    int running = 0;
    // From here on, each exit first detaches the easy handle, as libcurl requires before either
    // handle is cleaned up.
    if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return std::unexpected(failure(HttpFailureKind::Other, curl_multi_strerror(mc)));
    }
    // Fixed once, from the time the head ended, so later passes and slow pieces of the body do not
    // extend it.
    if (transfer.head_done_at && !body_deadline)
      body_deadline = *transfer.head_done_at + options_.body_timeout;
    // Tested before the deadlines, so a transfer that finished in this pass is never reported as
    // timed out.
    if (running == 0) break;
    const Clock::time_point now = Clock::now();
    // With limits of 10 s for the head, 60 s for the body and 30 s in total, the first deadline is
    // 10 s. A head complete at 5 s moves the body's deadline to 65 s, and the total of 30 s then
    // comes first.
    Clock::time_point deadline = body_deadline.value_or(head_deadline);
    const bool total_first = total_deadline < deadline;
    if (total_first) deadline = total_deadline;
    if (now >= deadline) {
      const bool was_connected = connected(h);
      curl_multi_remove_handle(multi.get(), h);
      const auto head_limit = total_first ? *options_.total_timeout : options_.head_timeout;
      // Reported as `Connect` and not `Timeout`, since nothing was sent and a retry cannot repeat
      // any effect.
      if (!was_connected)
        return std::unexpected(
            failure(HttpFailureKind::Connect,
                    fmt::format("no connection within {} seconds", seconds_text(head_limit))));
      if (!body_deadline)
        return std::unexpected(
            failure(HttpFailureKind::Timeout,
                    fmt::format("no response within {} seconds", seconds_text(head_limit))));
      const auto body_limit = total_first ? *options_.total_timeout : options_.body_timeout;
      return std::unexpected(failure(
          HttpFailureKind::Timeout,
          fmt::format("response body not complete within {} seconds", seconds_text(body_limit))));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // At least 1 ms keeps the loop from spinning just before a deadline. At most a second keeps
    // the value within an int even for a very distant deadline.
    const int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
        mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return std::unexpected(failure(HttpFailureKind::Other, curl_multi_strerror(mc)));
    }
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    // The result is copied out here because the message does not survive the removal of the
    // handle.
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) code = message->data.result;
  }
  const bool was_connected = connected(h);
  curl_multi_remove_handle(multi.get(), h);
  // Only the transport is judged: a 404 or 500 is a complete response and is returned as one.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 999L));
    return std::move(transfer.response);
  }
  // The buffer holds the more specific message when libcurl wrote one; otherwise the general text
  // of the code is used.
  std::string text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
  HttpFailureKind kind = kind_of(code);
  // Stopping in `on_body` surfaces as a write error, so the flag and not the code tells that the
  // size was the cause.
  if (transfer.body_too_large) kind = HttpFailureKind::BodyTooLarge;
  if (kind == HttpFailureKind::BodyTooLarge)
    text = fmt::format("response body larger than {} bytes", options_.max_body_bytes);
  // The same rule as in the loop, for a time-out that libcurl raised itself before any connection
  // was made.
  if (kind == HttpFailureKind::Timeout && !was_connected) kind = HttpFailureKind::Connect;
  return std::unexpected(failure(kind, std::move(text)));
}

std::string http_status_text(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
      {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(status);
  // A code outside the table keeps its number: 404 gives "404 Not Found", 299 gives "299 <unknown
  // status code>".
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return text.append(" ").append(phrase);
  return text.append(" <unknown status code>");
}

}  // namespace tavro_optimizer_platform
