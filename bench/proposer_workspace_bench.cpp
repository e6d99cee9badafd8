// Time to materialize one proposer workspace for a run of 200 candidates with 2,000 visible
// sensor frames (10 each, with stored traces), and of the examples read model and the failure
// summary alone (a round reads every example of the run for it). Prints its figures; asserts
// nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"

namespace fs = std::filesystem;
namespace platform = tavro_optimizer_platform;
using tavro_gepa::CandidateRecord;
using tavro_gepa::SensorFrame;
using Clock = std::chrono::steady_clock;

namespace {

// Everything is computed from the two loop counters with no random input, so each run of the
// benchmark works on the same data.
std::vector<CandidateRecord> make_candidates() {
  std::vector<CandidateRecord> out;
  for (int c = 0; c < 200; ++c) {
    CandidateRecord record;
    record.candidate_id = "cand_" + std::to_string(c);
    // Candidate 0 is the root without a parent and all others descend from it directly. It is also
    // the parent that main names in the input.
    if (c > 0) record.parent_id = "cand_0";
    record.source = c == 0 ? "seed" : "reflector:parent_variation";
    record.status = "registered";
    record.payload.fields["system_prompt"] = "Classify the ticket. Variant " + std::to_string(c);
    for (int f = 0; f < 10; ++f) {
      SensorFrame frame;
      frame.schema_version = "sensor_frame.v1";
      frame.sensor_frame_id = record.candidate_id + "_sf_" + std::to_string(f);
      frame.candidate_id = record.candidate_id;
      // Neighbouring candidates share examples: candidate 0 takes ex_0 to ex_9 and candidate 1
      // takes ex_7 to ex_16. The 2,000 frames fall on 300 ids, so each example has frames from
      // several candidates.
      frame.example_id = "ex_" + std::to_string((c * 7 + f) % 300);
      frame.task_id = "task_" + frame.example_id;
      frame.split = "train";
      frame.evaluation_stage = f % 2 ? "candidate_minibatch" : "seed_full_train";
      // About a third of the frames get full reward. For candidate 0 these are frames 0, 3, 6 and
      // 9.
      frame.reward = (c + f) % 3 == 0 ? 1.0 : 0.25;
      frame.status = "completed";
      frame.usage = platform::Json{{"model", "pm"}, {"total_tokens", 100}};
      // The expected label differs from the prediction in frames 0, 4 and 8 of each candidate, so
      // the stored traces hold both matches and mismatches.
      frame.metadata = platform::JsonObject{{"rollout_trace", platform::Json{
          {"task_payload", {{"example", {{"text", "ticket text number " + frame.example_id}}}}},
          {"summary", {{"expected", f % 4 ? "billing" : "account"}, {"prediction", "billing"}}}}}};
      record.sensor_frames.push_back(std::move(frame));
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("proposer_workspace_bench_" +
                                                     std::to_string(::getpid()));
  platform::TavroOptimizerConfig config;
  config.run.run_id = "bench_run";
  config.candidate.target_modules = {"system_prompt"};
  config.gepa.proposals_per_generation = 4;
  platform::PromptProgram program;
  program.program_id = "bench_program";
  // The input below keeps a pointer to the first element, so this vector must outlive it and must
  // not be resized.
  const std::vector<CandidateRecord> candidates = make_candidates();
  tavro_gepa::codex_app_server::CodexProposerInput input{
      .workspace_dir = root / "run" / "proposer_workspaces" / "generation_001",
      .config = config,
      .program = program,
      .parent_candidate_id = "cand_0",
      .generation = 1,
      .task_pool_rows = platform::Json::object(),
      .parent = &candidates[0],
      .candidates = candidates};

  constexpr int kRounds = 5;
  // The best time of the rounds is kept, as other load on the machine can only add to a
  // measurement. The huge start values make the first round replace them.
  double best_examples = 1e18, best_summary = 1e18, best_materialize = 1e18;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    // The rows are kept and passed to the summary below, so that reading the examples is not
    // counted again in its figure.
    const platform::Json rows = tavro_gepa::proposer_examples_read_model(input);
    best_examples = std::min(best_examples, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    // Ten calls are timed together and the total is divided by ten, which evens out clock noise on
    // a short call.
    for (int k = 0; k < 10; ++k) {
      const platform::Json summary = tavro_gepa::proposer_failure_summary_read_model(input, rows);
      // An empty summary ends the benchmark with exit code 1, so a time for no work is never
      // printed.
      if (summary.empty()) return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    best_summary = std::min(best_summary, ms / 10);
    start = Clock::now();
    // Each round gets the same workspace directory and nothing is deleted between rounds, so later
    // rounds find what the first one wrote.
    auto done = tavro_gepa::materialize_workspace(input);
    best_materialize = std::min(best_materialize, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The check comes after the clock is read, so it adds nothing to the figure. A failure returns
    // before any figures are printed and leaves the directory in place.
    if (!done) {
      std::fprintf(stderr, "materialize failed: %s\n", done.error().to_string().c_str());
      return 1;
    }
  }
  std::printf("proposer workspace, 200 candidates x 10 frames (best of %d):\n", kRounds);
  std::printf("  proposer_examples_read_model: %8.2f ms\n", best_examples);
  std::printf("  failure summary:              %8.2f ms\n", best_summary);
  std::printf("  materialize_workspace:        %8.2f ms\n", best_materialize);
  std::error_code ec;
  // The error code is ignored on purpose of the exit status: a failed clean-up neither throws nor
  // changes the result.
  fs::remove_all(root, ec);
  return 0;
}
