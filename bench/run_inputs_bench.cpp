// Minibatch draw figures: one draw of 8 and of 64 rows from a 10,000-row pool for each of the
// four samplers (the keyed samplers hash every row once per draw), median of the rounds.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tavro_gepa/runtime/rollout_rows.hpp"

namespace {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using Clock = std::chrono::steady_clock;

// Odd, so the sorted times have one true middle: index 21 / 2 = 10, with ten draws on each side.
constexpr int kRounds = 21;
constexpr std::size_t kPool = 10'000;

// Takes its own copy, so sorting leaves the caller's order alone. The vector must not be empty,
// since the middle element is read unchecked.
double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::vector<Json> pool;
  pool.reserve(kPool);
  const char* levels[] = {"easy", "medium", "hard"};
  for (std::size_t i = 0; i < kPool; ++i) {
    // The difficulty cycles with the index, so the strata are nearly equal: 3,334 easy rows and
    // 3,333 each of medium and hard.
    pool.push_back(Json{{"task_id", "task-" + std::to_string(i)},
                        {"question", "What is item " + std::to_string(i) + "?"},
                        {"metadata", {{"difficulty", levels[i % 3]}}}});
  }
  printf("minibatch draw from a %zu-row pool (median of %d draws)\n", kPool, kRounds);
  printf("%-16s %8s %12s\n", "sampler", "size", "ms/draw");
  for (const char* name : {"seeded_shuffle", "epoch_shuffled", "ordered_epoch", "stratified"}) {
    for (std::uint64_t size : {8u, 64u}) {
      platform::GepaBatchSamplerConfig sampler{.name = name, .epoch_width = {}, .field = {}};
      std::vector<double> times;
      std::size_t drawn = 0;
      for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        // The round number is passed in as the part that changes between draws; the pool, sampler,
        // size and other numbers stay fixed.
        auto rows = tavro_gepa::minibatch_rows(pool, sampler, size, 3,
                                               static_cast<std::uint64_t>(round), 4);
        // The clock is read while `rows` is still alive, so freeing the drawn rows is not counted.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        drawn += rows.size();
      }
      printf("%-16s %8llu %12.3f\n", name, static_cast<unsigned long long>(size),
             median_ms(times));
      // Every draw must return the full size, or the run fails: 21 draws of 8 rows must add up to
      // 168.
      if (drawn != size * kRounds) return 1;
    }
  }
  return 0;
}
