// A proposer that returns the proposals it was given, for tests and benchmarks: no agent, no
// network, a response of the same shape as a real round's. What each input named is kept so a
// test can check what a proposer would have seen; the candidates are kept by id, since keeping
// every round's candidates whole grows with the square of a long run's length.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro_gepa/proposer/run_proposer.hpp"

namespace tavro_gepa {

// What the scripted proposer saw of one round.
struct ScriptedProposerCall {
  std::uint64_t generation = 0;
  std::string parent_candidate_id;
  std::string workspace_dir;
  Json task_pool_rows;
  std::vector<std::string> candidate_ids;  // registry order
};

// Thread-safe; the roads it hands out share it, so it may be dropped before them.
class ScriptedProposer : public std::enable_shared_from_this<ScriptedProposer> {
 public:
  // The proposals (a JSON array of proposal objects) of the round for `input`.
  using Script = std::function<Json(const codex_app_server::CodexProposerInput& input)>;

  // `latency` is slept (through the process clock) once per round before answering.
  static std::shared_ptr<ScriptedProposer> make(Script script,
                                                std::chrono::milliseconds latency = {});
  // Generation g answers `rounds[g - 1]` (the last one beyond the end, none before the first).
  static std::shared_ptr<ScriptedProposer> by_generation(std::vector<Json> rounds,
                                                         std::chrono::milliseconds latency = {});

  // Both roads answer from the script.
  ProposerBackends backends();
  std::vector<ScriptedProposerCall> calls() const;

  // The response object of one round with `proposals`.
  static Json response_for(const codex_app_server::CodexProposerInput& input, Json proposals);

 private:
  ScriptedProposer(Script script, std::chrono::milliseconds latency)
      : script_(std::move(script)), latency_(latency) {}
  tavro_optimizer_platform::Result<Json> answer(codex_app_server::CodexProposerInput input);

  Script script_;
  std::chrono::milliseconds latency_;
  mutable std::mutex mutex_;
  std::vector<ScriptedProposerCall> calls_;  // guarded by mutex_
};

}  // namespace tavro_gepa
