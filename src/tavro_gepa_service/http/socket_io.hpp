// The service's POSIX sockets: the listener, and reads of an accepted connection with a
// deadline that also end when the service stops. Every descriptor is close-on-exec.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_gepa_service {

// "a.b.c.d:port" or "[v6]:port"; none for another family.
std::optional<std::string> format_socket_address(const sockaddr_storage& address);
// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool is_loopback_address(const sockaddr_storage& address);

class TcpListener {
 public:
  // Resolves "host:port" (a bracketed IPv6 host included) and binds the first address that
  // takes. `Io` "gepa service bind {addr}" with the system's (or resolver's) error.
  static platform::Result<TcpListener> bind(std::string_view bind_addr);

  // The bound address in socket-address text, or none when it cannot be read.
  std::optional<std::string> local_address() const;
  bool is_loopback() const;
  // Whether a connection is waiting, after at most `timeout`.
  bool wait_for_connection(std::chrono::milliseconds timeout) const;
  // The next connection, close-on-exec and non-blocking (see `set_blocking`); `Io` EAGAIN
  // when none is waiting (the listener never blocks, so a connection reset before the accept
  // cannot hang the loop).
  platform::Result<platform::UniqueFd> accept() const;
  int fd() const { return fd_.get(); }

 private:
  explicit TcpListener(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// Makes the socket's reads and writes wait (false: return EAGAIN at once). `Io` on failure.
platform::Result<void> set_blocking(int fd, bool blocking);

// Reads from a connected socket. A read waits at most until the deadline and at most `idle`
// for each piece; a time-out is `Io` ETIMEDOUT, a stop request `Io` ECANCELED. Bytes already
// taken from the socket (`already_read`) come first.
class SocketSource : public ByteSource {
 public:
  using Clock = std::chrono::steady_clock;

  SocketSource(int fd, std::stop_token stop, std::string already_read = {})
      : fd_(fd), stop_(std::move(stop)), already_read_(std::move(already_read)) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  void clear_deadline() { deadline_.reset(); }
  void set_idle_timeout(std::chrono::milliseconds idle) { idle_ = idle; }

  platform::Result<std::size_t> read_some(std::span<char> out) override;

 private:
  int fd_;
  std::stop_token stop_;
  std::string already_read_;
  std::size_t already_taken_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds idle_{10'000};
};

}  // namespace tavro_gepa_service
