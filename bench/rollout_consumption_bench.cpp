// Rollout consumption figures: folding a 128-rollout batch into one evaluation (scores, frames,
// trace files, materialization and evaluation-cache rows, child rollout events): wall time per
// batch and per rollout, and the bytes the run directory grew by.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/runtime/rollout_consumption.hpp"

namespace {

namespace platform = tavro_optimizer_platform;
using namespace tavro_gepa;
using Clock = std::chrono::steady_clock;

// Each round consumes a full batch in a run of its own, and main keeps the fastest of the five.
constexpr int kRollouts = 128;
constexpr int kRounds = 5;

using bench::must;

// Adds up file lengths over the whole tree, not the disk blocks they occupy. Directories add
// nothing themselves.
std::uintmax_t directory_bytes(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// Builds a completed rollout answer with a trace of 20 events, each carrying 200 characters of
// text, so at least 4,000 bytes of trace per rollout. Event types alternate and the call sites
// cycle through three names. The reward repeats every ten rollouts: rollout 127 gets 0.7.
Json response_for(int i) {
  Json history = Json::array();
  for (int e = 0; e < 20; ++e)
    history.push_back(Json{{"type", e % 2 ? "tool_call" : "llm_request"},
                           {"call_site_id", "site-" + std::to_string(e % 3)},
                           {"text", std::string(200, 'x')}});
  const std::string id = "t" + std::to_string(i);
  return Json{{"rollout_id", "r-" + id},
              {"task_id", id},
              {"status", "completed"},
              {"reward_info", {{"outcome_reward", (i % 10) / 10.0}}},
              {"usage", {{"prompt_tokens", 400}, {"completion_tokens", 80}}},
              {"trace", {{"event_history", std::move(history)}}},
              {"stream", {{"id", "s-" + id}, {"reward", {{"url", "http://127.0.0.1:9/r"}}}}}};
}

struct Round {
  double seconds = 0;
  std::uintmax_t bytes = 0;
};

// Prepares a run, its state and all inputs first, then times only the consumption loop. The round
// number in the run id keeps the rounds apart, although they share one root, so no round continues
// the state of an earlier one.
Round run_round(const std::filesystem::path& root, int round) {
  platform::FakeEnv env;
  env.set_env("GEPA_HOME", (root / "home").string());
  auto config = platform::TavroOptimizerConfig::defaults();
  config.run.run_id = "run-bench-" + std::to_string(round);
  config.run.output_dir = root / "runs";
  auto context = must(open_gepa_run_context(config, {}, env));
  auto state = must(restore_gepa_run_state(context));
  CandidateRecord candidate;
  candidate.candidate_id = "gepa_aaaaaaaaaaaa";
  candidate.payload.fields = {{"system", "Answer with one word."}};
  candidate.source = "seed";
  candidate.status = "registered";
  // Leaves exactly one candidate in the state, which is the one that candidate_index 0 of the
  // evaluation below refers to.
  state.candidates = {candidate};

  // The resources take a client, but the rollout answers are built in memory below, so no
  // container is started for this benchmark.
  auto client = must(platform::ContainerClient::for_url("http://127.0.0.1:1", env));
  GepaStepResources resources{.container_client = std::move(client),
                              .prompt_program = {},
                              .objective_set = platform::ObjectiveSetRecord::from_specs(
                                  "accuracy", "per_example", {}, {}),
                              .train_rows = {},
                              .minibatch_rows = {},
                              .reflection_rows = {},
                              .heldout_rows = {},
                              .rollout_task_id = "task-1"};
  GepaActiveEvaluation evaluation;
  evaluation.stage = "candidate_full_train";
  evaluation.candidate_index = 0;
  std::vector<Json> responses;
  for (int i = 0; i < kRollouts; ++i) {
    // The same id ties together the training row, the evaluation's row list, the response's
    // task_id and the example_id passed to the consumer. A change to its form has to be made in
    // all four places.
    const std::string id = "t" + std::to_string(i);
    resources.train_rows.push_back(Json{{"task_id", id}, {"question", std::string(300, 'q')}});
    evaluation.row_ids.push_back(id);
    // Responses are built ahead of the loop so that making their JSON is not part of the measured
    // time.
    responses.push_back(response_for(i));
  }
  // Copies the evaluation into the state, so it has to follow the loop that fills row_ids. Rows
  // added to the local object afterwards would not reach the state.
  state.active_evaluation = evaluation;

  // Taken after the run has been opened, so the files written by opening it are not charged to the
  // batch.
  const std::uintmax_t before = directory_bytes(context.artifact_paths.run_dir);
  const auto start = Clock::now();
  for (int i = 0; i < kRollouts; ++i) {
    const std::string example = "t" + std::to_string(i);
    const std::string key = "cache-" + example;
    // Rollouts are folded one after another into the same state, in row order. The reward repeats
    // the formula of response_for, and the token counts match its usage: 400 prompt and 80
    // completion tokens, 480 in total. Each rollout has its own cache key and is marked as not
    // coming from the cache.
    must(consume_rollout_outcome(context, state, resources,
                                 {.candidate_id = std::nullopt,
                                  .response = responses[i],
                                  .usage = UsageTotals{400, 80, 480, 1, 0},
                                  .cache_key = key,
                                  .reward = (i % 10) / 10.0,
                                  .cost_usd = 0.001,
                                  .cache_hit = false,
                                  .stage = "candidate_full_train",
                                  .example_id = example}));
  }
  // The clock is read before the second directory walk, which would otherwise count as consumption
  // time.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, directory_bytes(context.artifact_paths.run_dir) - before};
}

}  // namespace

int main() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string. The
  // returned pointer refers to that same buffer.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tavro_rollout_consumption_bench_XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  if (!made) {
    perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(made);
  std::vector<Round> rounds;
  for (int round = 0; round < kRounds; ++round) rounds.push_back(run_round(dir, round));
  // The minimum is reported because disturbances from the rest of the machine can only add time. A
  // best round of 0.256 s prints as 256.0 ms, or 2.00 ms per rollout.
  double best = rounds[0].seconds;
  for (const Round& r : rounds) best = std::min(best, r.seconds);
  printf("consume %d-rollout batch: best %.1f ms over %d rounds (%.2f ms per rollout)\n", kRollouts,
         best * 1e3, kRounds, best * 1e3 / kRollouts);
  // The bytes are those of the first round alone, not an average over the rounds. The share per
  // rollout is an integer division and drops the remainder.
  printf("bytes written per batch: %ju (%ju per rollout)\n", rounds[0].bytes,
         rounds[0].bytes / kRollouts);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
