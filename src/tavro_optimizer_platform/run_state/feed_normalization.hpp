// Tools for finished event feeds: a normalised copy in which everything that differs between
// two otherwise equal runs is removed or replaced (times, run ids, run-directory paths,
// durations, costs, record ids, secrets), a byte-exact comparison of two normalised feeds, and
// the replay of a feed as the terminal text the run would have printed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {

inline constexpr std::string_view kArtifactRootPlaceholder = "{ARTIFACT_ROOT}";
inline constexpr std::string_view kNormalizedEventFeedFileName = "events.normalized.jsonl";
// The feed readers below read a feed this many bytes at a time and hold at most a chunk and its
// longest line, never the whole feed.
inline constexpr std::size_t kEventFeedReadChunk = 65536;

// The value with every "ts" and "at" member dropped, every occurrence of `artifact_root` in a
// string replaced by "{ARTIFACT_ROOT}" (nothing is replaced for an empty root), and every
// object passed through the "generic" cache normalisation (secrets redacted, volatile keys
// dropped). Arrays and objects nested deeper than the JSON reader allows are replaced by
// `kJsonNestingMarker`.
Json normalize_event_value(Json value, std::string_view artifact_root);

// Writes the normalised feed of `input` to `output`: one compact sorted line per event line,
// in order, blank lines dropped, one final line feed (so an empty feed gives "\n"). The output
// is replaced atomically and only when every line was read and normalised; on failure (I/O
// error naming the path at fault, or the JSON error positioned at the input line) it keeps its
// previous content.
Result<void> normalize_event_feed(const std::filesystem::path& input,
                                  const std::filesystem::path& output,
                                  const std::filesystem::path& artifact_root);

// Nothing when both files hold the same bytes; `EventCompare` ("{left} differs from {right}")
// when they differ; an I/O error naming a file that cannot be read or is not UTF-8 (the left
// one is read first). Nothing is normalised here.
Result<void> compare_normalized_event_feeds(std::string_view left, std::string_view right);

// The terminal lines of a feed's events, each followed by a line feed (empty when no event has
// one), with colour and detail as `env` says; no running summaries. Prints nothing. Fails with
// the I/O error of the path or the JSON error of a line.
Result<std::string> replay_event_feed(std::string_view path, const Env& env = Env::process());

}  // namespace tavro_optimizer_platform
