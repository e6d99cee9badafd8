// What a commit saw of a run's two event feeds, kept with the commit so that a resume can tell
// its feeds are those (the event writer's design note, 10).
#pragma once

#include <cstdint>
#include <string>

namespace tavro_optimizer_platform {

// The lines both feeds held, and each feed's length and lower-case hex SHA-256 up to the end
// of the last of them.
struct FeedCommitCheck {
  std::uint64_t lines = 0;
  std::uint64_t event_bytes = 0;
  std::string event_sha256;
  std::uint64_t optimizer_bytes = 0;
  std::string optimizer_sha256;

  bool operator==(const FeedCommitCheck&) const = default;
};

}  // namespace tavro_optimizer_platform
