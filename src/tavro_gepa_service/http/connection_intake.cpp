#include "tavro_gepa_service/http/connection_intake.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "tavro_gepa_service/http/http_response.hpp"

namespace tavro_gepa_service {

using platform::OptimizerError;
using platform::Result;
using platform::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// After an answer written in place of reading the head, the client may still be sending; a
// close with unread bytes would reset the connection under the answer, so what it sends is
// read and dropped for a short while first.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr std::size_t kDrainBytes = 1 << 20;
// Accepts in one pass, so reading the sockets already held is not starved by a flood.
constexpr int kAcceptsPerPass = 256;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kWarningInterval = std::chrono::seconds(1);

// Accept failures the service outlives: the peer gave up, or descriptors or memory ran out for
// a moment under a flood of connections.
bool is_transient_accept_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Writes what the socket takes at once: a refusal is small and the socket's buffer is empty,
// so all of it, unless the peer is already gone.
void send_now(int fd, const HttpResponse& response) {
  const std::string text = response_head(response) + response.body;
  std::string_view left(text);
  while (!left.empty()) {
    const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads and drops what has already arrived, so the close that follows is not a reset.
void drop_arrived(int fd) {
  char sink[16384];
  for (std::size_t dropped = 0; dropped < kDrainBytes;) {
    const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    dropped += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::size_t waiting_bound_for(std::size_t wanted, std::uint64_t descriptor_limit) {
  const std::uint64_t half = descriptor_limit / 2;
  const std::uint64_t fitted = std::max<std::uint64_t>(half, 8);
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, fitted));
}

struct ConnectionIntake::State {
  struct Waiting {
    UniqueFd fd;
    std::string bytes;
    HeadScanner scanner;
    std::uint64_t serial;
    // The answer is written; what the client still sends is read and dropped.
    bool draining = false;
    std::size_t drained = 0;
  };
  // When a waiting connection is due; a later serial of the same descriptor makes it stale.
  struct Due {
    Clock::time_point at;
    int fd;
    std::uint64_t serial;
  };
  struct Queued {
    ArrivedConnection connection;
    Clock::time_point due;
  };

  int listener;
  IntakeLimits limits;
  std::size_t waiting_bound;
  UniqueFd epoll;
  UniqueFd wakeup;
  // A descriptor kept spare, so a connection can still be accepted and closed when the process
  // is out of them: the client then sees its connection closed instead of no answer at all.
  UniqueFd spare;
  std::unordered_map<int, Waiting> waiting;
  // In the order of their times, as each queue's connections share one length of time.
  std::deque<Due> head_due;
  std::deque<Due> drain_due;
  std::deque<Queued> queued;
  std::uint64_t next_serial = 1;
  bool accepting = true;
  Clock::time_point resume_accepting{};
  Clock::time_point last_warning = Clock::time_point::min();

  void warn(const OptimizerError& error, Clock::time_point now) {
    // Under a flood every accept may fail alike: one line a second says it.
    if (last_warning != Clock::time_point::min() && now - last_warning < kWarningInterval) return;
    last_warning = now;
    std::fprintf(stderr, "gepa service: %s; retrying\n", error.to_string().c_str());
  }

  void set_accepting(bool on, Clock::time_point now) {
    if (accepting == on) return;
    epoll_event event{};
    event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    event.data.fd = listener;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listener, &event);
    accepting = on;
    if (!on) resume_accepting = now + kAcceptPause;
  }

  bool watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  HttpResponse busy() const {
    HttpResponse response = error_response(
        503, "service_busy",
        "the service holds as many connections as it serves at once; try again shortly");
    response.retry_after_seconds = limits.retry_after_seconds;
    return response;
  }

  HttpResponse head_too_large() const {
    return error_response(431, "request_too_large",
                          "request head is over the limit of " +
                              std::to_string(limits.max_head_bytes) + " bytes");
  }

  // Answers and closes the connection. With `drain`, and room for it, what the client still
  // sends is read for a short while first; otherwise only what has already arrived.
  void refuse(UniqueFd fd, const HttpResponse& response, bool drain, Clock::time_point now) {
    send_now(fd.get(), response);
    ::shutdown(fd.get(), SHUT_WR);
    if (drain && waiting.size() < waiting_bound && watch(fd.get())) {
      const int number = fd.get();
      const std::uint64_t serial = next_serial++;
      Waiting entry{std::move(fd), {}, HeadScanner(0), serial, true, 0};
      waiting.insert_or_assign(number, std::move(entry));
      drain_due.push_back({now + kDrainTime, number, serial});
      return;
    }
    drop_arrived(fd.get());
  }

  void forget(int fd) {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    waiting.erase(fd);
  }

  void hand_on(std::unordered_map<int, Waiting>::iterator at, Clock::time_point now) {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, at->first, nullptr);
    ArrivedConnection arrived{std::move(at->second.fd), std::move(at->second.bytes)};
    waiting.erase(at);
    if (queued.size() >= limits.max_queued) {
      refuse(std::move(arrived.fd), busy(), true, now);
      return;
    }
    queued.push_back({std::move(arrived), now + limits.head_timeout});
  }

  // Closes the connection held longest of those whose answer is written, else of those whose
  // head has not come; false when none is held.
  bool shed_longest_held() {
    for (auto* dues : {&drain_due, &head_due})
      for (const Due& due : *dues) {
        const auto at = waiting.find(due.fd);
        if (at == waiting.end() || at->second.serial != due.serial ||
            at->second.draining != (dues == &drain_due))
          continue;
        forget(due.fd);
        return true;
      }
    return false;
  }

  // Out of descriptors: the spare one makes room to take the next connection and close it.
  // Another of the process's threads may have taken the spare's place when it was last given
  // up (a database file that failed to open can stay open in its library); then a connection
  // held waiting is closed in its stead, so that clients are told their connection ended rather
  // than all left waiting.
  void refuse_for_want_of_descriptors(const OptimizerError& error, Clock::time_point now) {
    warn(error, now);
    if (!spare && !shed_longest_held()) {
      set_accepting(false, now);
      return;
    }
    spare.reset();
    UniqueFd taken(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (taken) {
      drop_arrived(taken.get());
      taken.reset();
    }
    spare.reset(::eventfd(0, EFD_CLOEXEC));
    // With no spare, or nothing taken, accepting waits until descriptors may be free again.
    if (!spare || !taken) set_accepting(false, now);
  }

  Result<void> accept_ready(Clock::time_point now) {
    for (int pass = 0; pass < kAcceptsPerPass; ++pass) {
      UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return {};
        if (error == EINTR) continue;
        const OptimizerError failure = platform::errno_io("gepa service accept", error);
        if (!is_transient_accept_error(error)) return platform::fail(failure);
        if (error == EMFILE || error == ENFILE) {
          refuse_for_want_of_descriptors(failure, now);
          continue;
        }
        warn(failure, now);
        if (error == ENOBUFS || error == ENOMEM) {
          set_accepting(false, now);
          return {};
        }
        continue;
      }
      if (waiting.size() >= waiting_bound) {
        refuse(std::move(fd), busy(), false, now);
        continue;
      }
      if (!watch(fd.get())) continue;  // closed: epoll is short of memory
      const int number = fd.get();
      const std::uint64_t serial = next_serial++;
      Waiting entry{std::move(fd), {}, HeadScanner(limits.max_head_bytes), serial};
      waiting.insert_or_assign(number, std::move(entry));
      head_due.push_back({now + limits.head_timeout, number, serial});
    }
    return {};
  }

  void read_ready(int fd, Clock::time_point now) {
    auto at = waiting.find(fd);
    if (at == waiting.end()) return;
    Waiting& entry = at->second;
    char piece[16384];
    while (true) {
      const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) forget(fd);
        return;
      }
      if (got == 0) {
        // The end of the stream ends the head as well: the reader decides what it says. A
        // connection that sent nothing gets no answer.
        if (entry.draining || entry.bytes.empty())
          forget(fd);
        else
          hand_on(at, now);
        return;
      }
      const std::string_view bytes(piece, static_cast<std::size_t>(got));
      if (entry.draining) {
        entry.drained += bytes.size();
        if (entry.drained < kDrainBytes) continue;
        forget(fd);
        return;
      }
      entry.bytes.append(bytes);
      switch (entry.scanner.feed(bytes)) {
        case HeadScanner::State::Partial:
          continue;
        case HeadScanner::State::Complete:
          hand_on(at, now);
          return;
        case HeadScanner::State::TooLarge: {
          UniqueFd held = std::move(entry.fd);
          forget(fd);
          refuse(std::move(held), head_too_large(), true, now);
          return;
        }
      }
    }
  }

  void expire(Clock::time_point now) {
    const auto close_due = [&](std::deque<Due>& dues, bool draining) {
      while (!dues.empty() && dues.front().at <= now) {
        const Due due = dues.front();
        dues.pop_front();
        const auto at = waiting.find(due.fd);
        if (at != waiting.end() && at->second.serial == due.serial &&
            at->second.draining == draining)
          forget(due.fd);
      }
    };
    // A head not whole by its time is closed without an answer, as a stalled read is.
    close_due(head_due, false);
    close_due(drain_due, true);
    while (!queued.empty() && queued.front().due <= now) {
      UniqueFd fd = std::move(queued.front().connection.fd);
      queued.pop_front();
      refuse(std::move(fd), busy(), true, now);
    }
    if (!accepting && now >= resume_accepting) set_accepting(true, now);
    if (!spare) spare.reset(::eventfd(0, EFD_CLOEXEC));
  }

  Clock::time_point next_due(Clock::time_point until) const {
    if (!head_due.empty()) until = std::min(until, head_due.front().at);
    if (!drain_due.empty()) until = std::min(until, drain_due.front().at);
    if (!queued.empty()) until = std::min(until, queued.front().due);
    if (!accepting) until = std::min(until, resume_accepting);
    return until;
  }
};

ConnectionIntake::ConnectionIntake(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConnectionIntake::ConnectionIntake(ConnectionIntake&&) noexcept = default;
ConnectionIntake& ConnectionIntake::operator=(ConnectionIntake&&) noexcept = default;
ConnectionIntake::~ConnectionIntake() = default;

Result<ConnectionIntake> ConnectionIntake::open(const TcpListener& listener, IntakeLimits limits) {
  auto state = std::make_unique<State>();
  state->listener = listener.fd();
  state->limits = limits;
  rlimit descriptors{};
  const std::uint64_t descriptor_limit =
      ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
          ? static_cast<std::uint64_t>(descriptors.rlim_cur)
          : UINT64_MAX;
  state->waiting_bound = waiting_bound_for(limits.max_waiting, descriptor_limit);
  state->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  state->wakeup.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->spare.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->epoll || !state->wakeup)
    return platform::fail(platform::errno_io("gepa service intake"));
  for (const int fd : {state->listener, state->wakeup.get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(state->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0)
      return platform::fail(platform::errno_io("gepa service intake"));
  }
  return ConnectionIntake(std::move(state));
}

Result<void> ConnectionIntake::poll(std::chrono::milliseconds timeout) {
  State& state = *state_;
  const auto start = Clock::now();
  const auto until = state.next_due(start + timeout);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(until - start, Clock::duration::zero()));
  epoll_event events[256];
  const int ready = ::epoll_wait(state.epoll.get(), events, 256, static_cast<int>(wait.count()));
  if (ready < 0 && errno != EINTR)
    return platform::fail(platform::errno_io("gepa service intake"));
  const auto now = Clock::now();
  for (int i = 0; i < ready; ++i) {
    const int fd = events[i].data.fd;
    if (fd == state.listener) {
      TAVRO_TRY_VOID(state.accept_ready(now));
    } else if (fd == state.wakeup.get()) {
      std::uint64_t count = 0;
      (void)::read(fd, &count, sizeof count);
    } else {
      state.read_ready(fd, now);
    }
  }
  state.expire(now);
  return {};
}

std::optional<ArrivedConnection> ConnectionIntake::take_arrived() {
  if (state_->queued.empty()) return std::nullopt;
  ArrivedConnection arrived = std::move(state_->queued.front().connection);
  state_->queued.pop_front();
  return arrived;
}

void ConnectionIntake::wake() const {
  const std::uint64_t one = 1;
  (void)::write(state_->wakeup.get(), &one, sizeof one);
}

std::size_t ConnectionIntake::waiting() const { return state_->waiting.size(); }
std::size_t ConnectionIntake::queued() const { return state_->queued.size(); }
std::size_t ConnectionIntake::waiting_bound() const { return state_->waiting_bound; }

}  // namespace tavro_gepa_service
