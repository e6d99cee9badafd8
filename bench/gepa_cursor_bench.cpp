// Run cursor figures: save (one checkpoint, the previous one compacted) and restore latency and
// stored snapshot bytes for 10, 100 and 1,000 candidates of three sensor frames each, and how
// each grows per tenfold step.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using platform::workspace::WorkspaceStore;
using Clock = std::chrono::steady_clock;

// For each size, measure fills a new workspace database with one run row, builds a cursor of
// synthetic candidates in memory, then alternates saving and restoring it for kRounds rounds. The
// medians and the size of the canonical text become one Figures row. main collects the rows in
// ascending size, because each growth figure divides a row by the one before it.
constexpr int kRounds = 15;

using bench::must;

// The 160-character trace gives each frame a fixed bulk, so stored bytes grow with the number of
// frames. Rewards for indexes 0 to 2 are 0, 0.25 and 0.5.
Json frame(std::size_t candidate, int index) {
  const std::string id = "frame-" + std::to_string(candidate) + "-" + std::to_string(index);
  return Json{{"sensor_frame_id", id},
              {"candidate_id", "cand-" + std::to_string(candidate)},
              {"example_id", "row-" + std::to_string(index)},
              {"evaluation_stage", "candidate_full_train"},
              {"reward", 0.25 * index},
              {"status", "completed"},
              {"usage", Json{{"prompt_tokens", 812}, {"completion_tokens", 96}}},
              {"metadata", Json{{"latency_ms", 1200 + index}, {"trace", std::string(160, 't')}}}};
}

// Candidates form a single chain: number 0 is the seed with a null parent, and each later one
// names its predecessor, so candidate 5 has parent cand-4. The 600-character prompt is the same
// size in each.
Json candidate(std::size_t n) {
  Json frames = Json::array();
  for (int i = 0; i < 3; ++i) frames.push_back(frame(n, i));
  return Json{{"candidate_id", "cand-" + std::to_string(n)},
              {"payload", Json{{"system_prompt", std::string(600, 'p')}}},
              {"lever_bundle", Json::object()},
              {"parent_id", n == 0 ? Json() : Json("cand-" + std::to_string(n - 1))},
              {"source", n == 0 ? "seed" : "proposer"},
              {"status", "full_train_evaluated"},
              {"train_reward", 0.5},
              {"train_scores", Json::array({0.25, 0.5, 0.75})},
              {"sensor_frames", std::move(frames)}};
}

// Works on its own copy, so the caller's order is kept. The samples must not be empty; with 15 of
// them index 7 is the exact middle.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct Figures {
  std::size_t candidates = 0;
  double save_ms = 0;
  double restore_ms = 0;
  std::size_t bytes = 0;
};

Figures measure(const std::filesystem::path& dir, std::size_t count) {
  // Each size gets its own database file, so rows stored for a smaller count cannot slow a larger
  // one.
  const auto path = dir / ("bench_" + std::to_string(count) + ".sqlite");
  WorkspaceStore store = must(WorkspaceStore::open(path));
  // The run row carries the same id, run-bench, that the cursor, the save request and the restore
  // use.
  must(store.connection().execute(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('run-bench', "
      "'running', '{}', 'off', 'ns', '/out', '/out/run', '/out/run/m.json', "
      "'2026-01-01T00:00:00Z', datetime('now'))"));
  tavro_gepa::GepaCursor cursor = tavro_gepa::GepaCursor::create("run-bench");
  for (std::size_t n = 0; n < count; ++n) cursor.candidates.push_back(candidate(n));
  tavro_gepa::GepaCursorSave save;
  save.run_id = "run-bench";
  save.phase = tavro_gepa::GepaCursorPhase::CandidateFullTrain;
  save.status = "running";
  save.reason = "bench";

  std::vector<double> saves, restores;
  // The candidate list stays the same through the rounds, so samples differ by stored history and
  // noise, not by cursor size.
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    must(tavro_gepa::save_gepa_cursor(store, cursor, save));
    saves.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    auto restored = must(tavro_gepa::restore_gepa_cursor(store, "run-bench"));
    restores.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Confirms that the restore returned the checkpoint just saved and not an older one. Unlike
    // assert, this also holds in builds with NDEBUG.
    if (restored.checkpoint_sequence != cursor.checkpoint_sequence) std::abort();
  }
  // The values follow the field order of Figures. The size is computed here, outside both timed
  // spans.
  return {count, median_ms(saves), median_ms(restores),
          platform::write_canonical(cursor.to_json()).size()};
}

}  // namespace

int main() {
  const std::filesystem::path dir = bench::make_temp_dir("tavro_cursor_bench");

  std::vector<Figures> rows;
  for (std::size_t count : {10u, 100u, 1000u}) rows.push_back(measure(dir, count));
  printf("%-11s %12s %12s %14s %14s %14s\n", "candidates", "save ms", "restore ms",
         "stored bytes", "save growth", "restore growth");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Figures& r = rows[i];
    // The smallest size has no predecessor to divide by, so its growth columns show dashes.
    if (i == 0) {
      printf("%-11zu %12.3f %12.3f %14zu %14s %14s\n", r.candidates, r.save_ms, r.restore_ms,
             r.bytes, "-", "-");
    } else {
      // Counts rise tenfold from row to row, so a ratio near 10x means linear cost and one near 1x
      // means cost independent of size.
      const Figures& p = rows[i - 1];
      printf("%-11zu %12.3f %12.3f %14zu %13.1fx %13.1fx\n", r.candidates, r.save_ms,
             r.restore_ms, r.bytes, r.save_ms / p.save_ms, r.restore_ms / p.restore_ms);
    }
  }
  // The byte ratio compares 1,000 candidates with 100, where fixed overhead weighs least.
  printf("(median of %d rounds; growth is per tenfold step in candidates, bytes grow %.1fx)\n",
         kRounds, static_cast<double>(rows[2].bytes) / static_cast<double>(rows[1].bytes));
  // With an error code, a failed cleanup does not throw after the figures are printed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
