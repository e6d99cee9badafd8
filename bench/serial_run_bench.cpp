// Engine cost of a whole serial run against the fake task container and a scripted proposer.
// Cases: peers answering at once on a 36 train / 24 heldout task set (two generations), a tiny
// and a large run to show the cost per rollout stays flat, a growth run of 100 generations whose
// every proposal is a new distinct candidate that is accepted and evaluated (the other cases
// stop adding evaluated candidates once the prompt covers every keyword), and the same 36/24
// run with rollouts at 50 ms and proposer calls at 500 ms, whose overhead over the peers' busy
// time is printed.
// Figures: engine wall and CPU time per rollout (the fake is a child process, so its CPU is not
// counted), syncs per engine step, SQLite page writes and bytes written per rollout, the run's
// workspace.sqlite bytes per rollout and its share of free pages at the end, and the peak RSS.
// Each case runs in a child process of its own, so its peak RSS is its own. Syncs and page
// writes are counted by wrapping fsync, fdatasync, syncfs and pwrite64 in this executable.
//
// Usage: bench_serial_run_bench [path/to/fake_task_container.py] [case...]
//   cases: small, 36x24, medium, large, latency, growth, chat130, chat1k, chat3k, chat10k
//   (default: all but chat10k, which runs for an hour or more); growth:N runs the growth
//   case for N generations (growth:30 is about 1,000 rollouts). A growth case run after 36x24
//   prints its CPU per rollout against the 36x24 case's, a chat case after chat1k against
//   chat1k's.
//   TAVRO_BENCH_TIMELINE=1 prints each engine step's start, length, CPU, syncs, the peers' busy
//   time in it, the rollouts the fake received during it and the first event it wrote, then the
//   wall time outside the peers by part (the opening, the steps that waited on a peer, the
//   others, the end), to see where the wall time goes (=all prints every event of a step).
//   TAVRO_BENCH_NO_FORK=1 runs the cases in this process (for a heap profiler; the peak RSS
//   printed is then the largest so far); TAVRO_BENCH_KEEP=1 keeps each run's directory
//   (otherwise they are removed once every case has run).
//   TAVRO_BENCH_FRAMES=1 prints the workspace log's frames per rollout by the table or index
//   that owns each page (dbstat, looked at every few steps), by quarter of the run, and the
//   log's copies into the file by owner (bench/frame_trace.hpp; it adds a reading connection).
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "fake_run_config.hpp"
#include "frame_trace.hpp"
#include "sync_counters.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

using bench::g_sync_nanoseconds;
using bench::g_syncs;

namespace {
std::atomic<std::uint64_t> g_page_writes{0};
std::atomic<std::uint64_t> g_page_bytes{0};
}  // namespace

// Counting wrapper: the executable's definition takes the place of libc's for SQLite too.
extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buffer,
                                                                   size_t count, off64_t offset) {
  static const auto next = bench::real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  g_page_writes.fetch_add(1, std::memory_order_relaxed);
  g_page_bytes.fetch_add(count, std::memory_order_relaxed);
  bench::FrameTrace::instance().note_write(fd, buffer, count, offset);
  return next(fd, buffer, count, offset);
}

using namespace tavro_optimizer_platform;
using bench::must;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

// The fake chat server beside the fake task container's script.
std::filesystem::path chat_script(const std::filesystem::path& container_script) {
  return container_script.parent_path() / "fake_chat_server.py";
}

// Bytes of every regular file under dir.
std::uint64_t tree_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  return total;
}

// Bytes of the named database file and its log under dir, wherever it lies.
std::uint64_t database_bytes(const std::filesystem::path& dir, const std::string& name) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (file == name || file == name + "-wal") total += entry.file_size(ec);
  }
  return total;
}

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "benchmark"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

struct Case {
  const char* name;
  int train_rows;
  int heldout_rows;
  int generations;
  double rollout_ms;
  int proposer_ms;
  // Every proposal that scores as well as its parent is accepted, so each generation evaluates
  // a new candidate on the whole sets.
  bool accept_equal = false;
  // The proposer is the chat-completions road against the fake chat server (its workspace
  // materialized, the request built, cached and sent, the answer read), every proposal a new
  // text; otherwise a scripted proposer answers in the engine's process.
  bool chat = false;
};

// The peers' share of the critical path: the time the fake spent in at least one rollout (each
// POST /rollout holds it for its latency from its arrival; overlapping rollouts count once) and
// the proposer rounds, read back from the run's job telemetry.
double peer_seconds(const Case& c, const std::vector<Json>& rollouts,
                    const std::filesystem::path& feed) {
  std::vector<double> arrivals;
  for (const Json& request : rollouts)
    arrivals.push_back(request["received_monotonic"].get<double>());
  std::sort(arrivals.begin(), arrivals.end());
  double total = 0.0;
  double busy_until = -1.0;
  for (double at : arrivals) {
    const double end = at + c.rollout_ms / 1000.0;
    total += end - std::max(at, busy_until);
    busy_until = end;
  }
  std::ifstream in(feed);
  for (std::string line; std::getline(in, line);) {
    auto event = parse_json(line);
    if (event && (*event)["type"] == "runtime.job.completed" &&
        (*event)["fields"].value("runtime_kind", "") == "proposer")
      total += c.proposer_ms / 1000.0;
  }
  return total;
}

// CPU seconds (user and system) this process has used so far, all its threads included.
double timeval_seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return timeval_seconds(usage.ru_utime) + timeval_seconds(usage.ru_stime);
}

// Of `cpu_seconds`, the time spent in the kernel: the engine's system calls and the writing out
// of dirty pages they start (a sync writes out what the kernel's own threads have not yet).
double kernel_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return timeval_seconds(usage.ru_stime);
}

// Bytes this process handed to write calls of any kind ("wchar" of /proc/self/io).
std::uint64_t bytes_written() {
  std::ifstream in("/proc/self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

struct DatabaseSize {
  std::uint64_t file_bytes = 0;
  std::int64_t pages = 0;
  std::int64_t free_pages = 0;
};

// The finished run's workspace database: its file (and log) bytes and its free-page share.
DatabaseSize database_size(const std::filesystem::path& dir) {
  DatabaseSize out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.path().filename() != "workspace.sqlite") continue;
    for (const char* suffix : {"", "-wal"}) {
      const auto size = std::filesystem::file_size(entry.path().string() + suffix, ec);
      if (!ec) out.file_bytes += size;
    }
    auto connection = must(SqliteConnection::open(entry.path()));
    auto scalar = [&](std::string_view sql) {
      auto statement = must(connection.prepare(sql));
      return must(statement.step()) ? statement.column_int64(0).value_or(0) : 0;
    };
    out.pages = scalar("PRAGMA page_count");
    out.free_pages = scalar("PRAGMA freelist_count");
    break;
  }
  return out;
}

// The peak resident set of this process so far, in MB.
double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// When a step started, on the monotonic clock (the fake's rollout arrivals use the same one)
// and on the wall clock (the feed's event stamps).
struct StepMark {
  double monotonic = 0.0;
  double wall = 0.0;
  double cpu = 0.0;
  std::uint64_t syncs = 0;
  double sync_seconds = 0.0;
  static StepMark now();
};

// Seconds since the epoch of a feed stamp ("2026-12-17T07:26:30.977064575Z"), or -1.
double stamp_seconds(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return -1.0;
  double fraction = 0.0;
  if (*rest == '.') fraction = std::atof(rest);
  return double(::timegm(&tm)) + fraction;
}

StepMark StepMark::now() {
  using namespace std::chrono;
  return {duration<double>(steady_clock::now().time_since_epoch()).count(),
          duration<double>(system_clock::now().time_since_epoch()).count(), cpu_seconds(),
          g_syncs.load(), double(g_sync_nanoseconds.load()) / 1e9};
}

// The peers' busy time inside [begin, end) on the monotonic clock: the rollouts' time in the
// fake (overlapping ones once), clipped to the interval.
double rollout_seconds_within(const std::vector<double>& sorted_arrivals, double rollout_seconds,
                              double begin, double end) {
  double total = 0.0;
  double busy_until = begin;
  for (double at : sorted_arrivals) {
    const double from = std::max(at, busy_until);
    const double to = std::min(at + rollout_seconds, end);
    if (to > from) total += to - from;
    busy_until = std::max(busy_until, at + rollout_seconds);
  }
  return total;
}

// Each step's row, then where the wall time outside the peers went: the opening, the steps that
// waited on a peer (their wall less the peers' time in them), the other steps and the end (each
// split into the engine's CPU, its syncs' wall time and the rest), so that a change shows which
// part of the overhead it moved. The CPU counts every thread of the process, the rollout
// workers' and a copy thread's included, so in a step that waits part of it overlaps the peers.
void print_timeline(const Case& c, const StepMark& start, const std::vector<StepMark>& marks,
                    const StepMark& finish, const std::vector<Json>& rollouts,
                    const std::filesystem::path& feed) {
  if (marks.empty()) return;
  struct FeedEvent {
    double at;  // wall stamp
    std::string type;
    bool proposer_completed;
  };
  std::vector<FeedEvent> events;
  std::ifstream in(feed);
  for (std::string line; std::getline(in, line);) {
    auto event = parse_json(line);
    if (!event || !event->contains("ts") || !(*event)["ts"].is_string()) continue;
    const std::string type = (*event)["type"].get<std::string>();
    const bool proposer = type == "runtime.job.completed" && (*event)["fields"].is_object() &&
                          (*event)["fields"].value("runtime_kind", "") == "proposer";
    events.push_back({stamp_seconds((*event)["ts"].get<std::string>()), type, proposer});
  }
  std::vector<double> arrivals;
  for (const Json& r : rollouts) arrivals.push_back(r["received_monotonic"].get<double>());
  std::sort(arrivals.begin(), arrivals.end());
  std::printf("  timeline (ms from the first step, at %.6f s on the monotonic clock): start, "
              "length, cpu, syncs and their ms, peers busy, rollouts received, first event (the "
              "last row is the end, to the run's return)\n",
              marks.front().monotonic);
  struct Part {
    int steps = 0;
    double wall = 0.0, peers = 0.0, cpu = 0.0, syncs = 0.0, sync_seconds = 0.0;
    void add(double w, double p, double c, double n, double s) {
      ++steps, wall += w, peers += p, cpu += c, syncs += n, sync_seconds += s;
    }
  };
  Part waited, others, end;
  const double origin = marks.front().monotonic;
  const bool all = std::string_view(std::getenv("TAVRO_BENCH_TIMELINE")) == "all";
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const StepMark& next = i + 1 < marks.size() ? marks[i + 1] : finish;
    const double begin = marks[i].monotonic;
    int received = 0;
    for (double at : arrivals)
      if (at >= begin && at < next.monotonic) ++received;
    std::string first;
    bool proposer = false;
    for (const FeedEvent& event : events)
      if (event.at >= marks[i].wall && event.at < next.wall) {
        proposer = proposer || event.proposer_completed;
        if (!all && !first.empty()) continue;
        if (!first.empty()) first += ' ';
        first += event.type;
      }
    const double wall = next.monotonic - begin;
    const double cpu = next.cpu - marks[i].cpu;
    const double syncs = double(next.syncs - marks[i].syncs);
    const double sync_seconds = next.sync_seconds - marks[i].sync_seconds;
    const double peers =
        rollout_seconds_within(arrivals, c.rollout_ms / 1000.0, begin, next.monotonic) +
        (proposer ? c.proposer_ms / 1000.0 : 0.0);
    (i + 1 == marks.size() ? end : peers > 0.0 ? waited : others)
        .add(wall, peers, cpu, syncs, sync_seconds);
    std::printf("    %4zu %8.1f %7.1f %6.1f %2.0f %5.1f %6.1f %3d %s\n", i,
                1000.0 * (begin - origin), 1000.0 * wall, 1000.0 * cpu, syncs,
                1000.0 * sync_seconds, 1000.0 * peers, received, first.c_str());
  }
  Part opening;
  opening.add(marks.front().monotonic - start.monotonic, 0.0, marks.front().cpu - start.cpu,
              double(marks.front().syncs - start.syncs),
              marks.front().sync_seconds - start.sync_seconds);
  std::printf("  the wall time outside the peers (ms): part, steps, wall less the peers, of it "
              "cpu, syncs (their count), the rest\n");
  const std::pair<const char*, const Part*> parts[] = {
      {"the opening", &opening}, {"steps that waited", &waited}, {"other steps", &others},
      {"the end", &end}};
  for (const auto& [name, part] : parts) {
    const double outside = part->wall - part->peers;
    std::printf("    %-18s %3d %8.1f %8.1f %8.1f (%3.0f) %8.1f\n", name, part->steps,
                1000.0 * outside, 1000.0 * part->cpu, 1000.0 * part->sync_seconds, part->syncs,
                1000.0 * (outside - part->cpu - part->sync_seconds));
  }
}

// A case's run directory, named for the process and the case so that no case reuses another's.
std::filesystem::path case_directory(pid_t process, const Case& c) {
  return std::filesystem::temp_directory_path() /
         ("tavro_serial_run_bench-" + std::to_string(process) + "-" + c.name);
}

// Returns the engine CPU per rollout in ms. The run directory is left for `main` to remove once
// every case has run: on a file system without a journal, creating a file soon after thousands
// were deleted scans past each of them, so removing one case's directory would slow the next
// case's file creations by a cost that is the benchmark's, not the engine's.
double run_case(const std::filesystem::path& script, const Case& c) {
  char latency[32];
  std::snprintf(latency, sizeof latency, "%g", c.rollout_ms);
  auto fake = fakes::FakeTaskContainerProcess::start(
      script, {"--rollout-latency-ms", latency, "--train-rows", std::to_string(c.train_rows),
               "--heldout-rows", std::to_string(c.heldout_rows)});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    std::exit(1);
  }
  const auto dir = case_directory(::getpid(), c);
  std::filesystem::remove_all(dir);
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  TavroOptimizerConfig config = bench::fake_container_run_config(
      "bench", dir / "runs", (*fake)->url(), c.train_rows, c.heldout_rows,
      static_cast<std::uint64_t>(c.generations));
  if (c.accept_equal) config.gepa.minibatch_acceptance_criterion = "improvement_or_equal";

  std::unique_ptr<fakes::FakeTaskContainerProcess> chat;
  if (c.chat) {
    auto started = fakes::FakeTaskContainerProcess::start(
        chat_script(script), {"--key", "bench-chat-key", "--distinct-proposals"});
    if (!started) {
      std::fprintf(stderr, "fake chat server: %s\n", started.error().c_str());
      std::exit(1);
    }
    chat = std::move(*started);
    ::setenv("BENCH_CHAT_KEY", "bench-chat-key", 1);
    config.proposer.backend = "chat_completions";
    config.proposer.provider = "openai";
    config.proposer.model = "fake-model";
    config.proposer.auth_mode = "api_key";
    config.proposer.api_key_env = "BENCH_CHAT_KEY";
    config.proposer.base_url = chat->url();
    config.cache.mode = CacheConfigMode::Readwrite;
  }

  // Each generation's proposal covers more of the fake's keywords, so it is accepted and
  // evaluated on the whole train and heldout sets.
  static const char* kKeywords[] = {"sentiment positive negative", "summary concise",
                                    "extract total currency", "step reason", "topic classify"};
  std::vector<Json> rounds;
  std::string text = "You are a helpful assistant.";
  for (int g = 0; g < c.generations; ++g) {
    text += std::string(" ") + kKeywords[g % 5] + " v" + std::to_string(g);
    rounds.push_back(Json::array({proposal(text)}));
  }
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(
      std::move(rounds), std::chrono::milliseconds(c.proposer_ms));
  std::optional<tavro_gepa::ScopedProposerBackends> backends;
  if (!c.chat) backends.emplace(proposer->backends());

  std::uint64_t steps = 0;
  std::uint64_t syncs_before_steps = 0;  // the run's opening: workspace creation, snapshots
  std::vector<StepMark> marks;
  const bool timeline = std::getenv("TAVRO_BENCH_TIMELINE") != nullptr;
  tavro_gepa::GepaExecutionOptions options;
  options.interrupted = [&steps, &syncs_before_steps, &marks, &dir] {
    if (steps++ == 0) syncs_before_steps = g_syncs;
    marks.push_back(StepMark::now());
    bench::FrameTrace::instance().between_steps(dir / "runs", steps);
    return false;
  };
  const std::uint64_t syncs0 = g_syncs, pages0 = g_page_writes, page_bytes0 = g_page_bytes;
  const std::uint64_t sync_ns0 = g_sync_nanoseconds;
  const std::uint64_t written0 = bytes_written();
  const StepMark start_mark = StepMark::now();
  const double cpu_start = cpu_seconds();
  const double kernel_start = kernel_cpu_seconds();
  const auto start = Clock::now();
  auto result = must(tavro_gepa::execute_gepa_with_options(config, std::move(options)));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const StepMark end_mark = StepMark::now();
  const double cpu = cpu_seconds() - cpu_start;
  const double kernel_cpu = kernel_cpu_seconds() - kernel_start;
  const double syncs = double(g_syncs - syncs0);
  const double sync_seconds = double(g_sync_nanoseconds - sync_ns0) / 1e9;
  const double pages = double(g_page_writes - pages0);
  const double page_bytes = double(g_page_bytes - page_bytes0);
  const double written = double(bytes_written() - written0);
  const auto rollouts = (*fake)->requests_of("/rollout");
  const double n = std::max<double>(1.0, double(rollouts.size()));
  const double peers = peer_seconds(c, rollouts, result.event_feed_path);

  std::printf("%s: %d train / %d heldout rows, %d generations, rollouts at %g ms, proposer at %d "
              "ms%s\n",
              c.name, c.train_rows, c.heldout_rows, c.generations, c.rollout_ms, c.proposer_ms,
              c.chat ? ", chat-completions proposer" : "");
  std::printf("  rollouts %zu, engine steps %llu, wall %.3f s, cpu %.3f s, peers busy %.3f s\n",
              rollouts.size(), static_cast<unsigned long long>(steps), wall, cpu, peers);
  std::printf("  engine time per rollout   wall %.3f ms, cpu %.3f ms (goal: at most 5 ms from "
              "1,000 rollouts on, 2 ms at best)\n",
              1000.0 * (wall - peers) / n, 1000.0 * cpu / n);
  std::printf("  of the cpu in the kernel  %.3f ms a rollout (system calls and the page writing "
              "they start)\n",
              1000.0 * kernel_cpu / n);
  const double opening_syncs = double(syncs_before_steps - syncs0);
  std::printf("  syncs per step            %.2f (%.0f in all, %.0f of them before the first step; "
              "goal: at most 2)\n",
              (syncs - opening_syncs) / double(std::max<std::uint64_t>(1, steps)), syncs,
              opening_syncs);
  std::printf("  wall time in syncs        %.3f s (%.1f ms a sync)\n", sync_seconds,
              syncs > 0 ? 1000.0 * sync_seconds / syncs : 0.0);
  std::printf("  page writes per rollout   %.1f (%.0f bytes)\n", pages / n, page_bytes / n);
  std::printf("  bytes written per rollout %.0f (all write calls, sockets included)\n",
              written / n);
  const DatabaseSize database = database_size(dir);
  std::printf("  workspace.sqlite          %.0f bytes per rollout (%.1f MB), free pages %.1f%% "
              "(goal: at most 150 kB per rollout, 10%% free)\n",
              double(database.file_bytes) / n, double(database.file_bytes) / 1e6,
              database.pages > 0 ? 100.0 * double(database.free_pages) / double(database.pages)
                                 : 0.0);
  const std::uint64_t cache_bytes = database_bytes(dir, "request_cache.sqlite");
  std::printf("  request cache             %.0f bytes per rollout (%.1f MB)\n",
              double(cache_bytes) / n, double(cache_bytes) / 1e6);
  std::printf("  run directory             %.1f MB (%.0f bytes per rollout)\n",
              double(tree_bytes(dir / "runs")) / 1e6, double(tree_bytes(dir / "runs")) / n);
  std::printf("  peak RSS                  %.1f MB (goal: at most 300 MB at 10,000 rollouts)\n",
              peak_rss_mb());
  if (!marks.empty())
    std::printf("  the run's opening (before the first step) wall %.1f ms, cpu %.1f ms; its end "
                "(from the last step's start) wall %.1f ms, cpu %.1f ms\n",
                1000.0 * (marks.front().monotonic - start_mark.monotonic),
                1000.0 * (marks.front().cpu - start_mark.cpu),
                1000.0 * (end_mark.monotonic - marks.back().monotonic),
                1000.0 * (end_mark.cpu - marks.back().cpu));
  if (c.rollout_ms > 0)
    std::printf("  overhead over the peers   %.1f%% (goal: at most 25%%)\n",
                peers > 0 ? 100.0 * (wall - peers) / peers : 0.0);
  bench::FrameTrace::instance().finish(dir / "runs", n);
  if (timeline)
    print_timeline(c, start_mark, marks, end_mark, rollouts,
                   std::filesystem::path(result.event_feed_path).parent_path() / "events.jsonl");
  std::fflush(stdout);
  if (std::getenv("TAVRO_BENCH_KEEP")) std::printf("  kept %s\n", dir.c_str());
  return 1000.0 * cpu / n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path script =
      argc > 1 && std::string(argv[1]).ends_with(".py") ? argv[1] : default_script();
  std::set<std::string> wanted;
  int growth_generations = 100;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.ends_with(".py")) continue;
    if (arg.starts_with("growth:")) {
      growth_generations = std::max(1, std::atoi(arg.c_str() + 7));
      arg = "growth";
    }
    wanted.insert(arg);
  }
  const Case cases[] = {
      {"small", 4, 2, 2, 0, 0},
      {"36x24", 36, 24, 2, 0, 0},
      {"large", 36, 24, 30, 0, 0},
      {"medium", 36, 24, 10, 0, 0},
      {"latency", 36, 24, 2, 50, 500},
      {"growth", 18, 12, growth_generations, 0, 0, true},
      {"chat130", 18, 12, 3, 0, 0, true, true},
      {"chat1k", 18, 12, 35, 0, 0, true, true},
      {"chat3k", 18, 12, 107, 0, 0, true, true},
      {"chat10k", 18, 12, 360, 0, 0, true, true},
  };
  std::fflush(stdout);
  double small_cpu = 0.0;  // of the 36x24 case, per rollout
  double chat_cpu = 0.0;   // of the chat1k case, per rollout
  std::vector<std::filesystem::path> directories;
  const auto remove_directories = [&] {
    if (std::getenv("TAVRO_BENCH_KEEP")) return;
    for (const auto& dir : directories) std::filesystem::remove_all(dir);
  };
  for (const Case& c : cases) {
    if (!wanted.empty() && !wanted.contains(c.name)) continue;
    // The longest case runs for an hour or more, so only when named.
    if (wanted.empty() && std::string_view(c.name) == "chat10k") continue;
    // A heap profiler follows this process only, so it can ask for the cases in it.
    if (std::getenv("TAVRO_BENCH_NO_FORK")) {
      directories.push_back(case_directory(::getpid(), c));
      const double cpu = run_case(script, c);
      if (std::string_view(c.name) == "36x24") small_cpu = cpu;
      continue;
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const double cpu = run_case(script, c);
      std::fflush(stdout);
      if (::write(pipe_fds[1], &cpu, sizeof cpu) != sizeof cpu) ::_exit(1);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    directories.push_back(case_directory(child, c));
    double cpu = 0.0;
    const bool read_cpu = ::read(pipe_fds[0], &cpu, sizeof cpu) == sizeof cpu;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read_cpu) {
      remove_directories();
      return 1;
    }
    if (std::string_view(c.name) == "36x24") small_cpu = cpu;
    if (std::string_view(c.name) == "chat1k") chat_cpu = cpu;
    if (c.chat && std::string_view(c.name) != "chat1k" && chat_cpu > 0)
      std::printf("  cpu per rollout against chat1k %.2f times (goal: at most 1.3 at 10,000 "
                  "rollouts)\n",
                  cpu / chat_cpu);
    if (std::string_view(c.name) == "growth" && small_cpu > 0)
      std::printf("  cpu per rollout against 36x24 %.2f times (goal: at most 1.3)\n",
                  cpu / small_cpu);
    std::fflush(stdout);
  }
  remove_directories();
  return 0;
}
