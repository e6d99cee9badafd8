// The run registry: one JSON Lines file, "run_registry.jsonl" in the artifact root, shared by
// every run under that root and by every process that writes to it. Each line is one lifecycle
// event of one run ("started", "finished", "failed", "cancelled"); storage maintenance reads
// `run_id` and `status` of each line to infer a run's terminal status.
//
// Design note. Invariants:
//   1. At most one line per (run id, status) among the lines that read as entries: `append`
//      holds an exclusive advisory lock (flock) on the file over the scan and the write, so two
//      appenders, in one process or in several, cannot both write the same pair.
//   2. When `append` returns success having written, the line is on stable storage (synced).
//   3. Every line written starts on a line of its own and ends in "\n": a file left by a crash
//      without its final "\n" gets one before the next line.
//   4. A line that does not read (a torn last line, garbage) is skipped with a warning; it never
//      stops later appends. It is never rewritten: the file is only appended to.
//   5. A crash leaves the file as before the call, or with the new line complete, or with a
//      partial last line, which invariant 3 and 4 absorb.
// `append` makes every transition; nothing else writes the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/records/correlation.hpp"

namespace tavro_optimizer_platform::registry {

using artifacts::ArtifactPaths;

// One line of the registry. Written as compact JSON in declaration order; read keyed (unknown
// keys ignored; the optional fields absent when missing or null) or positional (17 to 19
// values).
struct RunRegistryEntry {
  std::string ts;
  std::string run_id;
  std::string status;
  std::string run_dir;
  std::string manifest_path;
  std::string event_feed_path;
  std::string normalized_event_feed_path;
  std::string cache_profile_path;
  std::string best_candidate_path;
  std::string candidate_registry_path;
  std::string frontier_path;
  std::string cache_mode;
  std::string cache_namespace;
  std::string proposer_backend;
  std::optional<std::string> best_candidate_id;
  std::optional<double> cost_usd;
  std::optional<Json> usage;
  std::optional<Json> storage;
  std::optional<CorrelationEnvelope> correlation;

  static constexpr std::size_t kPositionalRequired = 17;

  // An entry stamped with the current UTC time of `env`, the layout's paths, the run id, the
  // proposer backend and the correlation of `config`; cost, best candidate and storage absent.
  static RunRegistryEntry make(const ArtifactPaths& paths, const TavroOptimizerConfig& config,
                               CacheConfigMode cache_mode, std::string_view cache_namespace,
                               std::string_view status, std::optional<Json> usage,
                               const Env& env = Env::process());
  static RunRegistryEntry started(const ArtifactPaths& paths, const TavroOptimizerConfig& config,
                                  CacheConfigMode cache_mode, std::string_view cache_namespace,
                                  const Env& env = Env::process());
  static RunRegistryEntry finished(const ArtifactPaths& paths, const TavroOptimizerConfig& config,
                                   CacheConfigMode cache_mode, std::string_view cache_namespace,
                                   std::string best_candidate_id, std::optional<double> cost_usd,
                                   Json usage, std::optional<Json> storage,
                                   const Env& env = Env::process());
  static RunRegistryEntry failed(const ArtifactPaths& paths, const TavroOptimizerConfig& config,
                                 CacheConfigMode cache_mode, std::string_view cache_namespace,
                                 std::optional<double> cost_usd, Json usage,
                                 std::optional<Json> storage, const Env& env = Env::process());
  static RunRegistryEntry cancelled(const ArtifactPaths& paths, const TavroOptimizerConfig& config,
                                    CacheConfigMode cache_mode, std::string_view cache_namespace,
                                    std::optional<double> cost_usd, Json usage,
                                    std::optional<Json> storage, const Env& env = Env::process());

  // The line's text without its "\n".
  std::string to_line() const;
  // Reader errors are `Json`, positioned within `text`.
  static Result<RunRegistryEntry> from_json_text(std::string_view text);
  static Result<RunRegistryEntry> from_json(const Json& value);

  bool operator==(const RunRegistryEntry&) const = default;
  TAVRO_RECORD(RunRegistryEntry, TAVRO_FIELD(ts).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(status).required(), TAVRO_FIELD(run_dir).required(),
               TAVRO_FIELD(manifest_path).required(), TAVRO_FIELD(event_feed_path).required(),
               TAVRO_FIELD(normalized_event_feed_path).required(),
               TAVRO_FIELD(cache_profile_path).required(),
               TAVRO_FIELD(best_candidate_path).required(),
               TAVRO_FIELD(candidate_registry_path).required(),
               TAVRO_FIELD(frontier_path).required(), TAVRO_FIELD(cache_mode).required(),
               TAVRO_FIELD(cache_namespace).required(), TAVRO_FIELD(proposer_backend).required(),
               best_candidate_id, cost_usd, usage, TAVRO_FIELD(storage).omit_if_empty(),
               TAVRO_FIELD(correlation).omit_if_empty())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// The configured `cache.namespace`, or "gepa:" and the run id when it is not set.
std::string resolved_cache_namespace(const TavroOptimizerConfig& config);

// The JSON texts written one after another on one registry line. A part that cannot be
// delimited (a scalar, an unbalanced bracket) runs to the end of the line.
std::vector<std::string_view> split_line_values(std::string_view line);

struct RunRegistryOptions {
  // How long `append` waits for another holder of the lock before failing.
  std::chrono::milliseconds lock_timeout{30'000};
  const Env* env = nullptr;  // clocks for the wait; the process's when null
};

struct AppendOutcome {
  bool written = false;               // false when the (run id, status) was already there
  std::vector<std::string> warnings;  // one per line skipped because it does not read
};

// The registry file at `path`. Holds no state between calls; one instance may be used from
// several threads, and several processes may append to one file.
class RunRegistry {
 public:
  explicit RunRegistry(std::filesystem::path path, RunRegistryOptions options = {})
      : path_(std::move(path)), options_(options) {}

  const std::filesystem::path& path() const { return path_; }

  // Appends `entry` as one synced line unless an entry with the same run id and status (bytes
  // compared) is already in the file. Creates the parent directory and the file (mode 0644)
  // when missing. `Io` naming the parent, or naming the file (open, lock time-out, read,
  // write, sync).
  Result<AppendOutcome> append(const RunRegistryEntry& entry) const;

 private:
  std::filesystem::path path_;
  RunRegistryOptions options_;
};

}  // namespace tavro_optimizer_platform::registry
