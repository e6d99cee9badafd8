// Emit rate and latency of the event writer (two synced appends per event) into a temporary
// directory, and the time to resume feeds of 10,000 and 100,000 event lines. Prints its
// figures; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"

namespace fs = std::filesystem;
using namespace tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

// Two measurements share one temporary directory. The first appends events one at a time through a
// fresh writer and reduces the samples to percentiles; the second writes a finished feed by hand
// and times only the open that reads it back. Each library call goes through check, so a failure
// ends the process with exit status 1 instead of yielding a figure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "event_writer_bench: %s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value so the value can be moved out, which also suits types that cannot be
// copied. For a void result there is nothing to dereference, so that branch is compiled away.
template <typename T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Varies the payload by index: event 499 gives cand_6, generation 9 and score 0.25 + 99/400 =
// 0.4975.
Json event_fields(int i) {
  return Json{{"candidate_id", "cand_" + std::to_string(i % 17)},
              {"generation", i / 50},
              {"score", 0.25 + (i % 100) / 400.0},
              {"task_ids", Json::array({"t1", "t2", "t3"})}};
}

void bench_emit(const fs::path& dir) {
  EventWriter writer = check(EventWriter::open(dir / "events.jsonl", false, "bench_run",
                                               OptimizerAlgorithm::Gepa),
                             "open");
  constexpr int kEvents = 500;
  std::vector<double> us;
  us.reserve(kEvents);
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    // The sample starts before event_fields runs, so building the JSON counts towards each
    // latency.
    const auto t0 = Clock::now();
    check(writer.emit("candidate.evaluated", "Candidate evaluated", event_fields(i)), "emit");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Sorting comes after elapsed is taken and puts the samples in order for the percentiles: of
  // 500, p50 is index 250 and p99 is index 495.
  std::sort(us.begin(), us.end());
  std::printf("emit: %d events in %.3f s = %.0f events/s; p50=%.1f us p99=%.1f us max=%.1f us\n",
              kEvents, elapsed, kEvents / elapsed, us[us.size() / 2], us[us.size() * 99 / 100],
              us.back());
}

void bench_resume(const fs::path& dir, int lines) {
  const fs::path feed = dir / ("events_" + std::to_string(lines) + ".jsonl");
  {
    // The inner block closes the stream, flushing its buffer, before the feed is opened for
    // resuming.
    std::ofstream out(feed, std::ios::binary);
    for (int i = 1; i <= lines; ++i) {
      Json line = {{"fields", event_fields(i)}, {"lane", "run"},
                   {"message", "Candidate evaluated"}, {"sequence_number", i},
                   {"ts", "2024-05-01T10:00:00.123456Z"}, {"type", "candidate.evaluated"}};
      out << write_canonical(line) << '\n';
    }
  }
  const auto start = Clock::now();
  EventWriter writer =
      check(EventWriter::open(feed, true, "bench_run", OptimizerAlgorithm::Gepa), "resume");
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // A short count would mean the time covers fewer lines than the figures claim.
  if (writer.records().size() != static_cast<std::size_t>(lines)) die("record count");
  std::printf("resume open: %d lines (%.1f MB) in %.3f s (%.2f us/line)\n", lines,
              static_cast<double>(fs::file_size(feed)) / 1e6, elapsed, elapsed * 1e6 / lines);
}

}  // namespace

int main() {
  // The process id keeps simultaneous runs apart; remove_all clears what an earlier process with
  // the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("event_writer_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  bench_emit(root / "emit");
  bench_resume(root, 10000);
  bench_resume(root, 100000);
  fs::remove_all(root);
  return 0;
}
