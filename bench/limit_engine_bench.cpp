// Time of one limit snapshot (input assembly and snapshot) for a run with 6 limits and 10,000
// commits, plus open reservations and phase timings. Prints its figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"

using namespace tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

// All inputs are built in memory before any clock starts: limits, commits, open reservations,
// timing samples and a ledger whose totals agree with those records. Each repeat then times two
// stages apart, assembling the engine input and computing the snapshot from it. The medians and
// best times of both stages are printed at the end.
constexpr int kCommits = 10'000;
constexpr int kReservations = 100;
constexpr int kTimings = 1'000;
// An odd count gives the sorted samples a true middle, index 2.
constexpr int kRepeats = 5;

// Turns an offset from one fixed start into a timestamp, so at(90) is 10:01:30 on that day. Fixed
// times keep the workload identical between runs.
std::string at(std::int64_t seconds) {
  return *format_rfc3339_instant(*add_whole_seconds(*parse_rfc3339("2024-05-01T10:00:00Z"), seconds));
}

}  // namespace

int main() {
  const JsonObject metadata{{"algorithm_id", "gepa"}};
  const RunLimitsRecord limits = RunLimitsRecord::from_input(
      {.max_total_rollouts = 100'000, .max_cost_usd = 500.0, .max_time_seconds = 86'400,
       .max_prompt_tokens = 100'000'000, .max_completion_tokens = 20'000'000,
       .max_total_tokens = 120'000'000, .run_id = "bench_run",
       .stop_policy = "graceful_finish_generation", .metadata = metadata, .hard_limit = true});

  std::vector<BudgetCommitRecord> commits;
  for (int i = 0; i < kCommits; ++i) {
    BudgetCommitRecord c = BudgetCommitRecord::from_input(
        {.cost_usd = 0.01, .run_id = "bench_run", .runtime_effect_id = "e" + std::to_string(i),
         .budget_reservation_id = "r" + std::to_string(i), .prompt_tokens = 3000,
         .completion_tokens = 500, .total_tokens = 3500, .rollout_count = 4, .wall_seconds = 30});
    // The i % 7 term makes the times slightly out of order: commit 6 lands at 24 s and commit 7 at
    // 21 s.
    c.committed_at = at(i * 3 + (i % 7));
    commits.push_back(std::move(c));
  }
  RuntimeEffectBudgetEstimate e;
  e.max_cost_usd = 0.04;
  e.max_prompt_tokens = 4000;
  e.max_completion_tokens = 800;
  e.max_rollouts = 4;
  e.max_wall_seconds = 120;
  std::vector<BudgetReservationRecord> reservations;
  for (int i = 0; i < kReservations; ++i) {
    BudgetReservationRecord r = BudgetReservationRecord::from_input(
        {.estimate = e, .run_id = "bench_run", .runtime_effect_id = "open" + std::to_string(i),
         .status = "reserved"});
    // Reservations start at 30,000 s, where the last commit falls, and follow one second apart.
    r.updated_at = at(kCommits * 3 + i);
    reservations.push_back(std::move(r));
  }
  std::vector<LimitTimingSample> timings;
  for (int i = 0; i < kTimings; ++i) {
    // The 25.0 equals the gap between the first two instants; sample 2 has 60, 85 and 86 s.
    timings.push_back({"t" + std::to_string(i), at(i * 30), at(i * 30 + 25), at(i * 30 + 26), 25.0});
  }
  // These totals must match the records above. Spent is 10,000 commits: 10,000 × 0.01 = 100.0 in
  // cost and 10,000 × 3000 = 30,000,000 prompt tokens. Reserved is 100 reservations: 100 × 0.04 =
  // 4.0 and 100 × 4000 = 400,000.
  const BudgetLedgerSnapshot ledger = BudgetLedgerSnapshot::from_totals(
      "bench_run", limits, {100.0, 30'000'000, 5'000'000, 35'000'000, 40'000, 300'000},
      {4.0, 400'000, 80'000, 480'000, 400, 12'000});
  // At 31,000 s, now lies after every record and still within the 86,400 s time limit.
  const std::string now = at(kCommits * 3 + 1000);

  std::vector<double> input_ms, snapshot_ms;
  std::size_t events = 0;
  for (int r = 0; r < kRepeats; ++r) {
    const auto t0 = Clock::now();
    // The input is rebuilt in each repeat because the engine takes it by move.
    LimitEngineInput input = budget_limit_engine_input("bench_run", limits, ledger, reservations,
                                                       commits, {}, timings, now);
    const auto t1 = Clock::now();
    // This span covers constructing the engine as well as taking the snapshot.
    const LimitSnapshot snapshot = LimitEngine(std::move(input)).snapshot();
    const auto t2 = Clock::now();
    events = snapshot.events.size();
    input_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    snapshot_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(input_ms.begin(), input_ms.end());
  std::sort(snapshot_ms.begin(), snapshot_ms.end());
  std::printf("6 limits, %d commits, %d open reservations, %d timings: %zu events\n", kCommits,
              kReservations, kTimings, events);
  std::printf("input assembly   median %8.2f ms  best %8.2f ms\n", input_ms[kRepeats / 2],
              input_ms.front());
  std::printf("snapshot         median %8.2f ms  best %8.2f ms\n", snapshot_ms[kRepeats / 2],
              snapshot_ms.front());
  return 0;
}
