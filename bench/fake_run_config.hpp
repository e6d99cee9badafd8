// The run configuration the whole-run benchmarks share: a run against the fake task container,
// one prompt module, every pool the train rows, the budget and the cache out of the way.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/config/config.hpp"

namespace bench {

// "train-01", "train-02", ...: the ids the fake task container gives its rows.
inline std::vector<std::string> task_ids(const char* split, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%s-%02d", split, i);
    out.push_back(id);
  }
  return out;
}

// The generations end such a run, not its rollout budget; rollouts are answered in the request
// (no polling), so the fake's latency is the whole rollout.
inline tavro_optimizer_platform::TavroOptimizerConfig fake_container_run_config(
    std::string run_id, const std::filesystem::path& output_dir, std::string url, int train_rows,
    int heldout_rows, std::uint64_t generations) {
  namespace platform = tavro_optimizer_platform;
  platform::TavroOptimizerConfig config = platform::TavroOptimizerConfig::defaults();
  config.run.run_id = std::move(run_id);
  config.run.output_dir = output_dir;
  config.container.url = std::move(url);
  config.candidate.target_modules = {"system_prompt"};
  config.taskset.train_split = "train";
  config.taskset.heldout_split = "heldout";
  config.taskset.train_ids = task_ids("train", train_rows);
  config.taskset.heldout_ids = task_ids("heldout", heldout_rows);
  config.gepa.task_pools = {.pareto = config.taskset.train_ids,
                            .minibatch = config.taskset.train_ids,
                            .reflection = config.taskset.train_ids,
                            .heldout = config.taskset.heldout_ids};
  config.gepa.max_generations = generations;
  config.gepa.max_total_rollouts = 1'000'000;
  config.gepa.minibatch_size = 2;
  config.policy.enabled = false;
  config.cache.mode = platform::CacheConfigMode::Off;
  config.gepa.rollout_submission_mode = "sync";
  return config;
}

}  // namespace bench
