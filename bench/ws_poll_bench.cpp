// The event stream's poll pass over a 50,000-line feed: the first pass of a subscriber (the
// whole feed projected once), and a steady pass (one line appended, then every subscriber's
// feed polled) with 1, 10 and 50 subscribers, each holding its own feed reader as the
// connections do. Figures are per pass, in milliseconds.
//
// Usage: bench_ws_poll_bench [feed lines, default 50000]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavro_gepa_service/event_projection.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace service = tavro_gepa_service;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string feed_line(std::size_t i) {
  return "{\"type\":\"candidate.scored\",\"ts\":\"2026-01-01T00:00:00Z\",\"sequence_number\":" +
         std::to_string(i + 1) + ",\"fields\":{\"candidate_id\":\"cand-" + std::to_string(i) +
         "\",\"score\":0.5,\"artifact_path\":\"/tmp/"
         "a\",\"usage\":{\"tokens\":12}},\"lane\":\"run\"}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000;
  const auto dir =
      std::filesystem::temp_directory_path() / ("ws_poll_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto feed_path = dir / "events.jsonl";
  {
    std::ofstream out(feed_path, std::ios::binary);
    for (std::size_t i = 0; i < lines; ++i) out << feed_line(i);
  }
  std::printf("feed: %zu lines, %ju bytes\n", lines,
              static_cast<std::uintmax_t>(std::filesystem::file_size(feed_path)));
  std::size_t next = lines;
  for (const std::size_t subscribers : {1u, 10u, 50u}) {
    std::vector<service::RunEventFeed> feeds;
    feeds.reserve(subscribers);
    for (std::size_t i = 0; i < subscribers; ++i) feeds.emplace_back(feed_path);
    std::deque<service::ProjectedRunEvent> fresh;
    auto start = Clock::now();
    for (auto& feed : feeds) {
      fresh.clear();
      bench::must(feed.poll(fresh));
    }
    const double first = ms_since(start);
    constexpr int kPasses = 200;
    start = Clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
      std::ofstream(feed_path, std::ios::binary | std::ios::app) << feed_line(next++);
      for (auto& feed : feeds) {
        fresh.clear();
        bench::must(feed.poll(fresh));
        if (fresh.size() != 1) std::abort();
      }
    }
    const double steady = ms_since(start) / kPasses;
    std::printf("%2zu subscribers: first pass %8.2f ms (%.2f ms each), steady pass %.3f ms\n",
                subscribers, first, first / static_cast<double>(subscribers), steady);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
