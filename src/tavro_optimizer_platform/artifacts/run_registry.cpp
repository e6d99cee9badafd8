/*
 * Appends run lifecycle events to a shared JSON Lines file, at most one for each pair of run id
 * and status. The entry builders gather paths, configuration and time into a record, and `to_line`
 * gives its text. `append` takes the file lock, scans the existing lines through a second
 * descriptor, and writes and syncs only when the pair is not found. The scan splits each line into
 * JSON values and turns unreadable ones into warnings. Lock, scan and write must stay in this
 * order, or two appenders could both miss the pair and both write it.
 */
#include "tavro_optimizer_platform/artifacts/run_registry.hpp"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tavro_optimizer_platform/artifacts/positional_minimum.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_optimizer_platform::registry {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBuffer = 8192;

// The wait for the registry lock ran out; not an operating-system error, so it has its own
// category for the `Io` error's text.
class LockTimeoutCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "registry_lock"; }
  std::string message(int) const override { return "timed out waiting for the registry lock"; }
};

std::error_code lock_timeout_error() {
  // Error codes point to their category and categories compare by address, so one static object
  // serves all of them. The value 1 is nonzero because zero would read as success.
  static const LockTimeoutCategory category;
  return std::error_code(1, category);
}

// Exactly the four blanks JSON allows; `isspace` would also accept vertical tab and form feed and
// depends on the locale.
bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_json_blanks(std::string_view text) {
  while (!text.empty() && is_json_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Waits for the exclusive lock with growing pauses, up to the time-out.
Result<void> lock_exclusive(int fd, const fs::path& path, const RunRegistryOptions& options) {
  const Env& env = options.env ? *options.env : Env::process();
  // A monotonic clock, so setting the wall clock neither shortens nor extends the wait.
  const auto deadline = env.monotonic_now() + options.lock_timeout;
  std::chrono::microseconds pause{200};
  for (;;) {
    // A blocking `flock` has no time-out, so the lock is polled: LOCK_NB returns at once with
    // EWOULDBLOCK while another holder has it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(errno_io(path));
    // Tested after an attempt, so even a zero time-out tries the lock once.
    if (env.monotonic_now() >= deadline) return fail(OptimizerError::io(path, lock_timeout_error()));
    env.sleep_for(pause);
    // The pauses run 200, 400, 800, 1600 and 3200 microseconds, then stay at 5000.
    pause = std::min(pause * 2, std::chrono::microseconds{5'000});
  }
}

struct Scan {
  bool found = false;
  bool ends_in_line_feed = true;  // also for an empty file
  std::vector<std::string> warnings;
};

// Reads the lines of `fd` from the start until one holds an entry with the run id and status
// of `entry`. Lines that do not read are noted and passed over.
Result<Scan> scan_for(int fd, const fs::path& path, const RunRegistryEntry& entry) {
  Scan scan;
  std::string line;
  std::uint64_t line_number = 0;
  auto check_line = [&](std::string_view text) {
    // Blank lines count too, so the number in a warning is the line's place in the file.
    ++line_number;
    const std::string_view content = trim_json_blanks(text);
    if (content.empty()) return;
    for (std::string_view part : split_line_values(content)) {
      auto read = RunRegistryEntry::from_json_text(part);
      if (!read) {
        scan.warnings.push_back(fmt::format("{} line {} skipped: {}", display_path(path),
                                            line_number, read.error().to_string()));
        // Only this part is passed over; a readable entry elsewhere on the same line can still
        // match.
        continue;
      }
      if (read->run_id == entry.run_id && read->status == entry.status) scan.found = true;
    }
  };
  std::array<char, kReadBuffer> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_io(path));
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    // Each chunk overwrites this, so after a full scan it describes the file's last byte. The
    // early return below may leave it describing a middle chunk, which does no harm: `append`
    // writes nothing once the pair is found.
    scan.ends_in_line_feed = chunk.back() == '\n';
    // `line` carries the start of a line across reads. With "{a" held and the chunk "b}\n{c", the
    // text "{ab}" is checked and "{c" is kept for the next read.
    for (std::size_t feed; (feed = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, feed));
      check_line(line);
      line.clear();
      if (scan.found) return scan;
      chunk.remove_prefix(feed + 1);
    }
    line.append(chunk);
  }
  // The last line may lack its "\n" after a crash and still hold a complete entry, so it is
  // checked as well.
  if (!line.empty()) check_line(line);
  return scan;
}

}  // namespace

RunRegistryEntry RunRegistryEntry::make(const ArtifactPaths& paths,
                                        const TavroOptimizerConfig& config,
                                        CacheConfigMode cache_mode,
                                        std::string_view cache_namespace, std::string_view status,
                                        std::optional<Json> usage, const Env& env) {
  RunRegistryEntry entry;
  entry.ts = now_rfc3339(env);
  entry.run_id = config.run.run_id;
  entry.status = std::string(status);
  entry.run_dir = display_path(paths.run_dir);
  entry.manifest_path = display_path(paths.manifest_path);
  entry.event_feed_path = display_path(paths.event_feed_path);
  entry.normalized_event_feed_path = display_path(paths.normalized_event_feed_path);
  entry.cache_profile_path = display_path(paths.cache_profile_path);
  entry.best_candidate_path = display_path(paths.best_candidate_path);
  entry.candidate_registry_path = display_path(paths.candidate_registry_path);
  entry.frontier_path = display_path(paths.frontier_path);
  entry.cache_mode = std::string(cache_mode_text(cache_mode));
  entry.cache_namespace = std::string(cache_namespace);
  entry.proposer_backend = config.proposer.backend;
  entry.correlation = config.run.correlation;
  entry.usage = std::move(usage);
  return entry;
}

RunRegistryEntry RunRegistryEntry::started(const ArtifactPaths& paths,
                                           const TavroOptimizerConfig& config,
                                           CacheConfigMode cache_mode,
                                           std::string_view cache_namespace, const Env& env) {
  // No usage exists yet at the start, so the field stays absent; the three terminal builders take
  // one.
  return make(paths, config, cache_mode, cache_namespace, "started", std::nullopt, env);
}

RunRegistryEntry RunRegistryEntry::finished(const ArtifactPaths& paths,
                                            const TavroOptimizerConfig& config,
                                            CacheConfigMode cache_mode,
                                            std::string_view cache_namespace,
                                            std::string best_candidate_id,
                                            std::optional<double> cost_usd, Json usage,
                                            std::optional<Json> storage, const Env& env) {
  RunRegistryEntry entry =
      make(paths, config, cache_mode, cache_namespace, "finished", std::move(usage), env);
  entry.best_candidate_id = std::move(best_candidate_id);
  entry.cost_usd = cost_usd;
  entry.storage = std::move(storage);
  return entry;
}

RunRegistryEntry RunRegistryEntry::failed(const ArtifactPaths& paths,
                                          const TavroOptimizerConfig& config,
                                          CacheConfigMode cache_mode,
                                          std::string_view cache_namespace,
                                          std::optional<double> cost_usd, Json usage,
                                          std::optional<Json> storage, const Env& env) {
  RunRegistryEntry entry =
      make(paths, config, cache_mode, cache_namespace, "failed", std::move(usage), env);
  entry.cost_usd = cost_usd;
  entry.storage = std::move(storage);
  return entry;
}

RunRegistryEntry RunRegistryEntry::cancelled(const ArtifactPaths& paths,
                                             const TavroOptimizerConfig& config,
                                             CacheConfigMode cache_mode,
                                             std::string_view cache_namespace,
                                             std::optional<double> cost_usd, Json usage,
                                             std::optional<Json> storage, const Env& env) {
  RunRegistryEntry entry = failed(paths, config, cache_mode, cache_namespace, cost_usd,
                                  std::move(usage), std::move(storage), env);
  // The status is the only difference from a failed entry, so both kinds carry the same fields.
  entry.status = "cancelled";
  return entry;
}

std::string RunRegistryEntry::to_line() const { return record::to_ordered_text(*this); }

Result<RunRegistryEntry> RunRegistryEntry::from_json_text(std::string_view text) {
  // Of the 19 fields, the 14 required ones and the next three are always written, which makes the
  // minimum of 17. `storage` and `correlation` are left out when empty and may be missing from the
  // end.
  return artifacts::detail::read_text_with_minimum<RunRegistryEntry>(text, kPositionalRequired);
}

Result<RunRegistryEntry> RunRegistryEntry::from_json(const Json& value) {
  return artifacts::detail::read_json_with_minimum<RunRegistryEntry>(value, kPositionalRequired);
}

std::string resolved_cache_namespace(const TavroOptimizerConfig& config) {
  if (config.cache.namespace_) return *config.cache.namespace_;
  std::string out = "gepa:";
  out += config.run.run_id;
  return out;
}

// Cuts a line by bracket depth without parsing it: `{"a":1} {"b":2}` gives two parts. The parts
// are views into `line` and must not outlive its text.
std::vector<std::string_view> split_line_values(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && is_json_blank(line[i])) ++i;
    if (i == line.size()) return parts;
    const std::size_t start = i;
    std::size_t end = std::string_view::npos;
    if (line[i] == '{' || line[i] == '[') {
      // Both bracket kinds share one counter, so a mismatch such as "{]" counts as closed here and
      // is left for the JSON reader to reject.
      std::size_t depth = 0;
      bool in_string = false;
      bool escaped = false;
      for (; i < line.size() && end == std::string_view::npos; ++i) {
        const char c = line[i];
        // Brackets inside a string do not count, and a backslash shields the next character, so an
        // escaped quote does not end the string.
        if (in_string) {
          if (escaped) escaped = false;
          else if (c == '\\') escaped = true;
          else if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          end = i + 1;
        }
      }
    }
    // No closing bracket was found, or the value is a scalar, so the rest stays one part. In
    // `{"a":1{"b":2}` the depth ends at 1, and the second object is not split off.
    if (end == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, end - start));
    i = end;
  }
}

Result<AppendOutcome> RunRegistry::append(const RunRegistryEntry& entry) const {
  if (path_.has_parent_path()) TAVRO_TRY_VOID(make_directories(path_.parent_path()));
  // Opening for append comes first: it creates a missing file, which the open for reading below
  // relies on.
  UniqueFd writer = TAVRO_TRY(open_file(path_, OpenMode::Append, 0644));
  // `flock` belongs to the open file description, and every call opens its own, so threads of one
  // process exclude each other just as separate processes do.
  TAVRO_TRY_VOID(lock_exclusive(writer.get(), path_, options_));
  // The lock goes with `writer`: closing it on any return below releases it.
  UniqueFd reader = TAVRO_TRY(open_file(path_, OpenMode::Read));
  Scan scan = TAVRO_TRY(scan_for(reader.get(), path_, entry));
  AppendOutcome outcome{.written = false, .warnings = std::move(scan.warnings)};
  // Already recorded is a success with `written` false, which makes a repeated append harmless;
  // the warnings are still handed back.
  if (scan.found) return outcome;
  // After a torn last line, the new entry starts with "\n" so that it does not merge with the
  // fragment. An empty file needs none.
  std::string line = scan.ends_in_line_feed ? "" : "\n";
  line += entry.to_line();
  line.push_back('\n');
  TAVRO_TRY_VOID(write_all(writer.get(), line, path_));
  count_written_bytes(path_, static_cast<std::int64_t>(line.size()));
  // Synced while the lock is still held and before `written` is set, so success is reported only
  // for a line on stable storage.
  TAVRO_TRY_VOID(sync_appended(writer.get(), path_));
  outcome.written = true;
  return outcome;
}

}  // namespace tavro_optimizer_platform::registry
