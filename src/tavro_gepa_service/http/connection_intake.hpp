// The intake of connections: one thread accepts them and reads their request heads through
// epoll, so a connection that sends nothing, or its head a byte at a time, holds a socket and a
// few bytes but no thread. Only a connection whose head has arrived is handed on, to be served
// by a worker. Connections are bounded by count and by time; past a bound a client is refused
// at once (503 with Retry-After, or a closed connection when descriptors run out) instead of
// waiting in the listen backlog for an answer that never comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/http/socket_io.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_gepa_service {

struct IntakeLimits {
  // Connections whose head is still coming, or whose refusal is being drained. Each holds a
  // descriptor, so the bound is lowered to fit under the process's descriptor limit (see
  // `waiting_bound_for`).
  std::size_t max_waiting = 2048;
  // Connections whose head has arrived and that wait for a worker to be free.
  std::size_t max_queued = 128;
  std::size_t max_head_bytes = RequestLimits{}.max_head_bytes;
  // The whole head must arrive within this time of the accept (a connection that misses it is
  // closed without an answer, as a stalled read is); a head that arrived waits at most this
  // long for a worker before it is refused.
  std::chrono::milliseconds head_timeout{10'000};
  // What a refused client is told to wait before it tries again.
  std::uint32_t retry_after_seconds = 1;
};

// The bound on waiting connections that leaves room under a descriptor limit of
// `descriptor_limit` for the rest of the service (its database, files, workers and the sockets
// it serves): half the limit, never below 8, never above `wanted`.
std::size_t waiting_bound_for(std::size_t wanted, std::uint64_t descriptor_limit);

// A connection whose head has arrived.
struct ArrivedConnection {
  platform::UniqueFd fd;
  // What was read from it: the head, and whatever followed it in the same reads.
  std::string bytes;
};

class ConnectionIntake {
 public:
  // Watches `listener`, which must outlive the intake. The waiting bound is fitted under the
  // process's descriptor limit. `Io` "gepa service intake" when epoll cannot be set up.
  static platform::Result<ConnectionIntake> open(const TcpListener& listener,
                                                 IntakeLimits limits);
  ConnectionIntake(ConnectionIntake&&) noexcept;
  ConnectionIntake& operator=(ConnectionIntake&&) noexcept;
  ~ConnectionIntake();

  // Waits at most `timeout` for the sockets, then accepts, reads, hands on and refuses what is
  // due. An error only when the listener itself failed; failed accepts that the service
  // outlives (a peer that gave up, descriptors or memory short for a moment) are logged.
  platform::Result<void> poll(std::chrono::milliseconds timeout);
  // The oldest connection whose head has arrived, taken off the intake.
  std::optional<ArrivedConnection> take_arrived();
  // Ends a `poll` in progress (or the next one) early. Any thread may call it.
  void wake() const;

  // Connections held now: heads still coming (and refusals draining), and heads that arrived
  // and wait for a worker.
  std::size_t waiting() const;
  std::size_t queued() const;
  // The waiting bound in force.
  std::size_t waiting_bound() const;

 private:
  struct State;
  explicit ConnectionIntake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavro_gepa_service
