// Throughput of building sensor frames from rollout responses of two sizes, and how many bytes
// of canonical JSON a frame holds for each byte of the body it came from (the frame keeps the
// body, the trace, turns and events inside its rollout trace payload), with and without the
// cost of freeing the frame.
#include <benchmark/benchmark.h>

#include <string>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tp = tavro_optimizer_platform;

namespace {

// A response shaped like a real container's: a trace whose event history mixes model requests
// and tool calls, the same events mirrored at the top level, turns with tool calls, and a
// substitution record now and then; grown until its canonical text reaches `target_bytes`.
tp::Json make_body(std::size_t target_bytes) {
  tp::Json body = {
      {"rollout_id", "r-bench"},
      {"status", "completed"},
      {"reward_info", {{"outcome_reward", 0.5}, {"details", {{"objective", "bench"}}}}},
      {"summary", {{"outcome_reward", 0.5}}},
      {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 200}}},
      {"metadata", {{"candidate", {{"candidate_id", "c1"}}}}},
      {"trace", {{"event_history", tp::Json::array()}}},
      {"events", tp::Json::array()},
      {"turns", tp::Json::array()},
  };
  std::size_t bytes = tp::write_canonical(body).size();
  for (std::size_t i = 0; bytes < target_bytes; ++i) {
    const std::string n = std::to_string(i);
    tp::Json event = i % 3 == 0
        ? tp::Json{{"type", "tool_call"}, {"call_site_id", "site-" + std::to_string(i % 7)},
                   {"tool_call", {{"id", "call-" + n}, {"name", "search"},
                                  {"arguments", {{"query", "item number " + n}}}}}}
        : tp::Json{{"type", "llm_request"}, {"call_site_id", "site-" + std::to_string(i % 7)},
                   {"llm_request", {{"model", "m"}, {"prompt", std::string(120, 'p')}}},
                   {"created_at", 1700000000 + i}};
    bytes += 2 * (tp::write_canonical(event).size() + 1);
    body["trace"]["event_history"].push_back(event);
    body["events"].push_back(event);
    if (i % 10 == 0) {
      tp::Json substitution = {{"kind", "substitution"}, {"attempted", 2}, {"applied", 1},
                               {"warnings", {"slot " + n + " unfilled"}}, {"at", i}};
      tp::Json turn = {{"role", "assistant"},
                       {"tool_calls", {{{"id", "turn-call-" + n}, {"name", "fetch"}}}}};
      bytes += tp::write_canonical(substitution).size() + tp::write_canonical(turn).size() + 2;
      body["events"].push_back(std::move(substitution));
      body["turns"].push_back(std::move(turn));
    }
  }
  return body;
}

void BM_FromRolloutResponse(benchmark::State& state) {
  const tp::Json body = make_body(static_cast<std::size_t>(state.range(0)));
  const tp::Json row = {{"task_id", "t1"}, {"split", "train"}};
  const std::size_t body_bytes = tp::write_canonical(body).size();
  std::size_t frame_bytes = 0;
  for (auto _ : state) {
    auto frame = tp::SensorFrame::from_rollout_response("c1", row, "minibatch", body);
    if (!frame) {
      state.SkipWithError(frame.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame);
    if (frame_bytes == 0) frame_bytes = tp::write_canonical(tp::record::write(*frame)).size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes));
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.counters["frame_per_body"] =
      static_cast<double>(frame_bytes) / static_cast<double>(body_bytes);
}

// The building alone: the frame is kept (as the rollout consumer keeps it while it stores the
// frame) and freed outside the timed part. With nlohmann's values, freeing a frame of small
// nodes costs about as much as building it; the figure above includes it.
void BM_FromRolloutResponseBuildOnly(benchmark::State& state) {
  const tp::Json body = make_body(static_cast<std::size_t>(state.range(0)));
  const tp::Json row = {{"task_id", "t1"}, {"split", "train"}};
  const std::size_t body_bytes = tp::write_canonical(body).size();
  for (auto _ : state) {
    auto frame = tp::SensorFrame::from_rollout_response("c1", row, "minibatch", body);
    if (!frame) {
      state.SkipWithError(frame.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame);
    state.PauseTiming();
    frame = tp::SensorFrame{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes));
}

BENCHMARK(BM_FromRolloutResponse)
    ->Arg(10 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromRolloutResponseBuildOnly)
    ->Arg(10 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
