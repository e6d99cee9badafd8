/*
 * Records where each run lives and finds it again by run id. An append first builds its line in
 * memory, then opens the index, takes the lock, scans the whole file for the same run and writes
 * only if the scan found none. A lookup reads the file without the lock and keeps the last
 * acceptable line. Both go through the same line-by-line parser, so a damaged line hides only
 * itself.
 */
#include "tavro_gepa/run/run_index.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tavro_gepa/state/ids.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

namespace {

namespace fs = std::filesystem;
using tavro_optimizer_platform::artifacts::ArtifactPaths;
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::TavroOptimizerConfig;
using tavro_optimizer_platform::UniqueFd;

// `error_number` is an errno value, so callers pass errno straight after the failed call, before
// another call can change it.
OptimizerError index_io_error(const fs::path& path, int error_number) {
  return OptimizerError::io(path, std::error_code(error_number, std::generic_category()));
}

// The whole file from its start through `fd`.
Result<std::string> read_all_from_start(int fd, const fs::path& path) {
  // Reading moves the descriptor's offset, which is why the append seeks to the end again before
  // it writes.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(index_io_error(path, errno));
  return tavro_optimizer_platform::read_to_end(fd, path);
}

// Each line without its "\n" or "\r\n" ending, parsed; lines that do not parse are skipped.
template <typename Visit>
void for_each_json_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    // With no line feed left, `end` is npos: `substr` takes the whole rest and `text` becomes
    // empty, ending the loop. "a\r\n\nb" yields "a", "" and "b"; the empty line fails to parse and
    // is skipped.
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = tavro_optimizer_platform::parse_json(line);
    if (value && value->is_object()) visit(*value);
  }
}

// A missing member, a null and a non-string all give nullopt, which compares unequal to every
// string, even an empty one.
std::optional<std::string> string_member(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

fs::path gepa_home_dir(const tavro_optimizer_platform::Env& env) {
  if (auto home = env.get_env("GEPA_HOME")) return fs::path(*home);
  if (auto home = env.get_env("HOME")) return fs::path(*home) / ".gepa";
  auto cwd = env.current_dir();
  return (cwd ? *cwd : fs::path(".")) / ".gepa";
}

Result<void> append_global_gepa_run_index(const ArtifactPaths& paths,
                                          const TavroOptimizerConfig& config,
                                          const std::optional<std::string>& owning_service_url,
                                          const tavro_optimizer_platform::Env& env) {
  fs::path home = gepa_home_dir(env);
  TAVRO_TRY_VOID(tavro_optimizer_platform::make_directories(home));

  // This one string is both stored and compared in the duplicate check, so the two must keep the
  // same spelling of the directory.
  std::string run_dir = absolute_path(paths.run_dir, env).string();
  Json entry = Json::object();
  entry["event_feed_path"] = absolute_path(paths.event_feed_path, env).string();
  // The null written here reads back as nullopt through `string_member`.
  entry["owning_service_url"] = owning_service_url ? Json(*owning_service_url) : Json(nullptr);
  entry["pid"] = static_cast<std::int64_t>(::getpid());
  entry["run_dir"] = run_dir;
  entry["run_id"] = config.run.run_id;
  entry["run_registry_path"] = absolute_path(paths.run_registry_path, env).string();
  entry["schema"] = std::string(kGepaRunIndexSchema);
  entry["started_at"] = rfc3339_now(env);
  std::string line;
  // Serializing before the index is opened means an entry that cannot be written leaves the file
  // untouched and unlocked.
  try {
    line = tavro_optimizer_platform::write_canonical(entry);
  } catch (const std::exception& error) {
    std::string message = "global run index entry: ";
    message.append(error.what());
    return fail(OptimizerError::json(tavro_optimizer_platform::JsonError(std::move(message))));
  }
  line.push_back('\n');

  fs::path index_path = home / kGepaRunIndexFileName;
  UniqueFd fd = TAVRO_TRY(tavro_optimizer_platform::open_file(
      index_path, tavro_optimizer_platform::OpenMode::ReadWrite, 0644));
  // Released when `fd` closes.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait for the lock; only that case is retried.
    if (errno != EINTR) return fail(index_io_error(index_path, errno));
  }
  // The read must come after the lock: otherwise another process could append the same pair
  // between this check and the write.
  std::string text = TAVRO_TRY(read_all_from_start(fd.get(), index_path));
  bool present = false;
  // A run id reused in another output directory is another run: the pair is the identity.
  for_each_json_line(text, [&](const Json& value) {
    if (string_member(value, "run_id") == config.run.run_id &&
        string_member(value, "run_dir") == run_dir) {
      present = true;
    }
  });
  // Finding the run already listed is success, and the existing line keeps its first pid, start
  // time and service URL.
  if (present) return {};
  // A torn tail (no final line feed) must not swallow the new line.
  if (!text.empty() && text.back() != '\n') line.insert(line.begin(), '\n');
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return fail(index_io_error(index_path, errno));
  TAVRO_TRY_VOID(tavro_optimizer_platform::write_all(fd.get(), line, index_path));
  // The size includes the line feed put in front after a torn tail, so it matches the bytes
  // written.
  tavro_optimizer_platform::count_written_bytes(index_path, static_cast<std::int64_t>(line.size()));
  TAVRO_TRY_VOID(tavro_optimizer_platform::sync_appended(fd.get(), index_path, text.empty()));
  return {};
}

Result<std::optional<GepaRunIndexEntry>> find_global_gepa_run_index_entry(
    const fs::path& home, std::string_view run_id) {
  auto text = tavro_optimizer_platform::read_file(home / kGepaRunIndexFileName);
  if (!text) {
    // No index file simply means no run is found; other read errors go to the caller.
    if (tavro_optimizer_platform::is_not_found(text.error())) return std::nullopt;
    return std::unexpected(text.error());
  }
  std::optional<GepaRunIndexEntry> latest;
  for_each_json_line(*text, [&](const Json& value) {
    if (string_member(value, "schema") != kGepaRunIndexSchema) return;
    if (string_member(value, "run_id") != run_id) return;
    auto run_dir = string_member(value, "run_dir");
    auto feed = string_member(value, "event_feed_path");
    auto registry = string_member(value, "run_registry_path");
    // A rejected line returns before `latest` is touched, so an earlier good line for the run
    // still stands.
    if (!run_dir || !feed || !registry) return;
    // The paths are compared element by element without touching the disk: "/r/a//events.jsonl"
    // matches run directory "/r/a", but "/r/b/../a/events.jsonl" does not.
    if (fs::path(*feed) != fs::path(*run_dir) / "events.jsonl") return;
    GepaRunIndexEntry entry{.run_id = std::string(run_id),
                            .run_dir = *run_dir,
                            .event_feed_path = *feed,
                            .run_registry_path = *registry,
                            .owning_service_url = string_member(value, "owning_service_url"),
                            .pid = 0,
                            .started_at = string_member(value, "started_at").value_or("")};
    // A missing or non-integer pid, such as 12.0, leaves 0 and does not reject the line.
    if (auto pid = value.find("pid"); pid != value.end() && pid->is_number_integer()) {
      entry.pid = pid->get<std::int64_t>();
    }
    // Position in the file decides which line is latest; `started_at` is not compared.
    latest = std::move(entry);
  });
  return latest;
}

}  // namespace tavro_gepa
