// Turn latency on the fake app-server: a fresh child per turn (the one-turn protocol) against
// pooled turns on one session (the first one pays the cold start, the rest reuse it). Run from
// the repository root, or name the fake with TAVRO_FAKE_APP_SERVER. Prints its figures;
// asserts nothing.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/local.hpp"
#include "tavro_optimizer_platform/agent_runtime/nano_pool.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace fs = std::filesystem;
namespace platform = tavro_optimizer_platform;
namespace agent = tavro_optimizer_platform::agent_runtime;
namespace nano = tavro_optimizer_platform::agent_runtime::nano;
using Clock = std::chrono::steady_clock;

namespace {

// Both sides are averaged over this many turns. The pooled loop runs one turn more, because its
// turn 0 is the cold one and is reported separately.
constexpr int kTurns = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's vector in its own order. They must
// not be empty, since the mean divides by their count and the minimum reads the front. For an even
// count the median is the upper of the two middle values: index 10 for 20 samples.
void print(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double s : samples) total += s;
  std::printf("%-28s turns=%-3zu mean=%8.2f ms  median=%8.2f ms  min=%8.2f ms\n", name,
              samples.size(), total / static_cast<double>(samples.size()),
              samples[samples.size() / 2], samples.front());
}

}  // namespace

int main() {
  const char* named = ::getenv("TAVRO_FAKE_APP_SERVER");
  const fs::path fake = named ? fs::path(named) : fs::path("tests/fakes/fake_app_server.py");
  // A missing fake ends the run with exit code 0, so no figures are printed but the caller sees no
  // failure.
  if (!fs::exists(fake)) {
    std::printf("nano_pool_bench: %s not found; run from the repository root\n", fake.c_str());
    return 0;
  }
  ::setenv("OPENAI_API_KEY", "sk-bench-0123456789", 1);
  // The process id keeps two benchmarks running at once out of each other's files.
  const fs::path root =
      fs::temp_directory_path() / ("tavro_nano_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);

  platform::ProposerConfig proposer;
  proposer.auth_mode = "api_key";
  // The path is made absolute so that the command still finds the script if the child starts in
  // another directory.
  proposer.command = {"python3", fs::absolute(fake).string(), "app-server", "--write-manifest"};
  proposer.nano_codex.enabled = true;
  // This equals the 21 turns of the pooled loop below, so the limit leaves room for all of them on
  // one session.
  proposer.nano_codex.max_turns_per_session = kTurns + 1;
  const platform::Json thread_params = {{"model", "gpt-bench"}};
  const platform::Json turn_params = {{"model", "gpt-bench"}, {"input", platform::Json::array()}};

  std::vector<double> fresh;
  for (int i = 0; i < kTurns; ++i) {
    // Each turn gets its own workspace, created before the clock starts so that directory work
    // stays out of the sample.
    const fs::path ws = root / ("fresh_" + std::to_string(i));
    fs::create_directories(ws);
    agent::CodexTurnRequest request{.thread_start_params = thread_params,
                                    .turn_start_params = turn_params,
                                    .protocol_observer = std::nullopt,
                                    .run_id = "bench",
                                    .workspace = ws,
                                    .model = "gpt-bench",
                                    .client_name = "tavro",
                                    .client_title = "Tavro",
                                    .client_version = "0.2.22",
                                    .proposer = proposer};
    const auto start = Clock::now();
    // The substrate is a temporary, destroyed at the end of this statement, so building and
    // tearing it down both count in the sample.
    bench::must(agent::LocalCodexSubstrate{}.run_codex_turn(request));
    fresh.push_back(ms_since(start));
  }

  // Declared outside the loop: a pool made anew for each turn would have no session to reuse.
  nano::NanoCodexSessionPool pool;
  std::vector<double> reused;
  double cold = 0;
  std::uint64_t cold_start_ms = 0;
  for (int i = 0; i < kTurns + 1; ++i) {
    const fs::path ws = root / ("pooled_" + std::to_string(i));
    fs::create_directories(ws);
    // The request is rebuilt each time because the call below moves from it. Only the identity and
    // the workspace change with the turn; the model, parameters and proposer settings stay the
    // same.
    nano::NanoCodexTurnRequest request{
        .identity = {"bench-" + std::to_string(i), "bench", "gepa_proposer", std::to_string(i),
                     "prompt", "", "ws_" + std::to_string(i)},
        .artifact_paths = {"proposal/manifest.json"},
        .thread_start_params = thread_params,
        .turn_start_params = turn_params,
        .workspace = ws,
        .model = "gpt-bench",
        .client_name = "tavro",
        .client_title = "Tavro",
        .client_version = "0.2.22",
        .proposer = proposer,
        .static_context = {{"schema_version", "bench"}},
        .default_record_dir = root / "records"};
    const auto start = Clock::now();
    const nano::NanoCodexExecution execution = bench::must(pool.run(std::move(request)));
    const double elapsed = ms_since(start);
    // Turn 0 is kept out of the reused samples, as its start-up cost would raise their mean.
    if (i == 0) {
      cold = elapsed;
      cold_start_ms = execution.receipt.latency.cold_start_ms;
    } else {
      reused.push_back(elapsed);
    }
  }
  // The sessions are released before the directory that holds their workspaces and records is
  // removed.
  pool.release_all();

  print("fresh child per turn", fresh);
  print("pooled, reused session", reused);
  std::printf("%-28s %8.2f ms (receipt cold_start_ms=%llu)\n", "pooled, first (cold) turn", cold,
              static_cast<unsigned long long>(cold_start_ms));
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw and the exit code stays 0.
  fs::remove_all(root, ec);
  return 0;
}
