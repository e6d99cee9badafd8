/*
 * Turns address text into a listening TCP socket, and connected sockets into a byte source with
 * time limits. `bind` splits the text, resolves it and tries the results in order until one
 * listens; a caller then polls with `wait_for_connection` and takes connections with `accept`.
 * `SocketSource::read_some` first hands out bytes read earlier, then polls the descriptor in short
 * slices, checking the stop token and the clock between them. Failures travel as `Io` errors
 * holding an errno value or a resolver code.
 */
#include "tavro_gepa_service/http/socket_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavro_gepa_service {

using platform::OptimizerError;
using platform::Result;
using platform::UniqueFd;

namespace {

// The resolver's own error texts, so a failed lookup says why.
class ResolverCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

// An `error_code` keeps only a pointer to its category, so the category must outlive every code
// made from it; the function-local static gives one object with one address for comparisons.
const std::error_category& resolver_category() {
  static const ResolverCategory category;
  return category;
}

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Host and port of "host:port" / "[v6]:port"; none when it has no port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view addr) {
  // The last colon separates the port, so colons inside a bracketed host stay with it:
  // "[::1]:8080" gives "[::1]" and "8080", and the brackets come off below.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // A bare IPv6 host is ambiguous, since the last group of "::1:80" could be a port or part of
    // the address, so it must come in brackets.
    return std::nullopt;
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

std::optional<std::string> format_socket_address(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::nullopt;
    return fmt::format("{}:{}", text, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::nullopt;
    // A scoped address means little without its interface, so the numeric index is kept, as in
    // "[fe80::1%2]:8080".
    if (v6.sin6_scope_id != 0)
      return fmt::format("[{}%{}]:{}", text, v6.sin6_scope_id, ntohs(v6.sin6_port));
    return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

bool is_loopback_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
    // A mapped address holds its IPv4 octets in bytes 12 to 15, so byte 12 is the one to compare
    // with 127.
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

Result<TcpListener> TcpListener::bind(std::string_view bind_addr) {
  const std::string what = "gepa service bind " + std::string(bind_addr);
  const auto parts = split_host_port(bind_addr);
  if (!parts)
    return platform::fail(
        OptimizerError::io(what, std::make_error_code(std::errc::invalid_argument)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int looked_up = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
  if (looked_up != 0) {
    // EAI_SYSTEM means the real cause is in errno; other codes are the resolver's own numbers and
    // need its category to get the right text.
    const std::error_code error =
        looked_up == EAI_SYSTEM ? last_error() : std::error_code(looked_up, resolver_category());
    return platform::fail(OptimizerError::io(what, error));
  }
  // Stands only if the resolver's list is empty; each failed candidate overwrites it, so the
  // caller sees the last failure.
  std::error_code error = std::make_error_code(std::errc::address_not_available);
  for (const addrinfo* at = found; at; at = at->ai_next) {
    UniqueFd fd(
        ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol));
    if (!fd) {
      error = last_error();
      continue;
    }
    // Lets a restarted service bind its port again while connections of the previous process are
    // still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd.get(), 1024) != 0) {
      error = last_error();
      continue;
    }
    ::freeaddrinfo(found);
    return TcpListener(std::move(fd));
  }
  ::freeaddrinfo(found);
  return platform::fail(OptimizerError::io(what, error));
}

std::optional<std::string> TcpListener::local_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Asks the kernel instead of repeating the requested text, so a bind to port 0 reports the port
  // really assigned.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::nullopt;
  return format_socket_address(address);
}

bool TcpListener::is_loopback() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // An address that cannot be read counts as not loopback.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return is_loopback_address(address);
}

bool TcpListener::wait_for_connection(std::chrono::milliseconds timeout) const {
  pollfd entry{fd_.get(), POLLIN, 0};
  // A failed poll, an interrupted one included, reads the same as no connection waiting.
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

Result<UniqueFd> TcpListener::accept() const {
  // Setting both flags in the accept itself leaves no moment in which a process started by another
  // thread could inherit the descriptor.
  UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) return platform::fail(OptimizerError::io("gepa service accept", last_error()));
  return fd;
}

Result<void> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return platform::fail(OptimizerError::io("gepa service socket", last_error()));
  // Only the O_NONBLOCK bit changes; the other status flags are written back as read, and the
  // second call is skipped when nothing differs.
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0)
    return platform::fail(OptimizerError::io("gepa service socket", last_error()));
  return {};
}

Result<std::size_t> SocketSource::read_some(std::span<char> out) {
  // Held bytes go out without a look at the clock or the stop token. With 10 held and room for 4,
  // three calls return 4, 4 and 2.
  if (already_taken_ < already_read_.size()) {
    const std::size_t take = std::min(out.size(), already_read_.size() - already_taken_);
    std::memcpy(out.data(), already_read_.data() + already_taken_, take);
    already_taken_ += take;
    if (already_taken_ == already_read_.size()) {
      // Swapping with an empty string gives the memory back, which `clear` need not do; with the
      // count at 0 later calls go to the socket.
      std::string().swap(already_read_);
      already_taken_ = 0;
    }
    return take;
  }
  // Waits in short slices so a stop request ends a stalled read promptly.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // The idle limit starts anew with each call, while the deadline stays fixed across calls. With
  // 10 s idle and a deadline 3 s away, this read ends after 3 s.
  const auto idle_end = Clock::now() + idle_;
  const auto end = deadline_ ? std::min(*deadline_, idle_end) : idle_end;
  while (true) {
    if (stop_.stop_requested())
      return platform::fail(
          OptimizerError::io("", std::make_error_code(std::errc::operation_canceled)));
    const auto now = Clock::now();
    if (now >= end)
      return platform::fail(OptimizerError::io("", std::make_error_code(std::errc::timed_out)));
    const auto wait = std::min<Clock::duration>(end - now, kSlice);
    pollfd entry{fd_, POLLIN, 0};
    // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return at once and the
    // loop spin until the end.
    const int ready = ::poll(
        &entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) return platform::fail(OptimizerError::io("", last_error()));
    // An elapsed slice or an interrupting signal is no result yet; going round checks the stop
    // token and the time again.
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd_, out.data(), out.size(), 0);
    // Zero is passed on as the end of the stream, not as an error.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return platform::fail(OptimizerError::io("", last_error()));
  }
}

}  // namespace tavro_gepa_service
