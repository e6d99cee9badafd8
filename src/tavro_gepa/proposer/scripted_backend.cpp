/*
 * Stands in for both roads by logging what each round's input named, waiting if asked, and
 * wrapping the script's array in a response object. One shared instance serves the roads it hands
 * out, and its call log is the only member written after construction, so the mutex covers that
 * alone. Data goes from the input to the log, then through the script into the proposals of the
 * response and of its manifest.
 */
#include "tavro_gepa/proposer/scripted_backend.hpp"

#include "tavro_optimizer_platform/base/env.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;

std::shared_ptr<ScriptedProposer> ScriptedProposer::make(Script script,
                                                         std::chrono::milliseconds latency) {
  // std::make_shared cannot reach the private constructor, hence the plain `new`. The shared
  // ownership is what lets `backends` call shared_from_this.
  return std::shared_ptr<ScriptedProposer>(new ScriptedProposer(std::move(script), latency));
}

std::shared_ptr<ScriptedProposer> ScriptedProposer::by_generation(
    std::vector<Json> rounds, std::chrono::milliseconds latency) {
  return make(
      [rounds = std::move(rounds)](const codex_app_server::CodexProposerInput& input) {
        // Generation 0 must leave here, since the index below would wrap around. With 3 rounds,
        // generation 2 gives min(2, 3) - 1 = 1, and generation 7 gives min(7, 3) - 1 = 2, the last
        // one.
        if (rounds.empty() || input.generation == 0) return Json::array();
        return rounds[std::min<std::size_t>(input.generation, rounds.size()) - 1];
      },
      latency);
}

ProposerBackends ScriptedProposer::backends() {
  auto self = shared_from_this();
  ProposerRoad road = [self](codex_app_server::CodexProposerInput input) {
    return self->answer(std::move(input));
  };
  return ProposerBackends{.app_server = road, .chat = road};
}

// Copies the log under the lock, so the caller can walk through it while other rounds are still
// adding to it.
std::vector<ScriptedProposerCall> ScriptedProposer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

platform::Result<Json> ScriptedProposer::answer(codex_app_server::CodexProposerInput input) {
  std::vector<std::string> candidate_ids;
  candidate_ids.reserve(input.candidates.size());
  for (const CandidateRecord& candidate : input.candidates)
    candidate_ids.push_back(candidate.candidate_id);
  {
    std::lock_guard lock(mutex_);
    // Logged before the wait and the script, so a round still in progress is already visible.
    // Entries follow the order in which rounds took the lock, which need not be generation order.
    calls_.push_back({.generation = input.generation,
                      .parent_candidate_id = input.parent_candidate_id,
                      .workspace_dir = input.workspace_dir.string(),
                      .task_pool_rows = input.task_pool_rows,
                      .candidate_ids = std::move(candidate_ids)});
  }
  if (latency_.count() > 0) platform::Env::process().sleep_for(latency_);
  // The mutex is free by now, so the script may call `calls` itself, and rounds on several threads
  // can be inside it at once.
  Json proposals = script_(input);
  // A script that returns null or an object counts as having no proposals, not as a failed round.
  if (!proposals.is_array()) proposals = Json::array();
  return response_for(input, std::move(proposals));
}

Json ScriptedProposer::response_for(const codex_app_server::CodexProposerInput& input,
                                    Json proposals) {
  const auto& proposer = input.config.proposer;
  const std::string workspace = input.workspace_dir.string();
  // Copies `proposals`, so it has to be built before the move into the response below.
  Json manifest{{"schema_version", "gepa_workspace_proposal_v3"},
                {"proposals", proposals},
                {"evidence", Json::object()}};
  return Json{{"backend", proposer.backend},
              {"runtime_substrate",
               std::string(platform::execution_substrate_name(proposer.runtime_substrate))},
              {"workspace", workspace},
              {"provider", proposer.provider},
              {"model", proposer.model ? Json(*proposer.model) : Json()},
              {"proposals", std::move(proposals)},
              {"usage", Json{{"prompt_tokens", 100},
                             {"completion_tokens", 20},
                             {"total_tokens", 120},
                             {"cost_usd", 0.001}}},
              {"evidence_warnings", Json::array()},
              {"manifest", std::move(manifest)},
              {"proposer_stream_chunks",
               Json::array({Json{{"channel", "agent"}, {"text", "scripted proposals"}}})}};
}

}  // namespace tavro_gepa
