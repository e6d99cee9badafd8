// Taking a finished proposer job into the run: usage and cost charged, a usage ledger entry,
// the workspace recorded as evidence, the streamed text replayed as events, the proposals
// queued and the run moved on to rollout queueing.
//
// Invariants:
//  1. Only the in-memory run state changes; the caller persists it after a successful call, so
//     a failed call leaves the stored cursor as it was before (its records written to the
//     workspace store, being upserts keyed by content, are found again by the retry).
//  2. The run machine moves only from "proposing": a resumed consumption after a crash that
//     already moved it makes no transition and no error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/state/proposed_candidate.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/stages/stage_services.hpp"

namespace tavro_gepa {

// The stored outcome of one completed proposer job, as the runtime-job consumer hands it over.
struct ProposerOutcomeInput {
  std::string job_id;
  Json response;
  std::vector<ProposedCandidate> proposals;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::string backend;
  std::optional<std::string> workspace;
};

// The steps in order; the first error is returned at once (invariant 1).
tavro_optimizer_platform::Result<void> consume_proposer_outcome(
    GepaRunContext& context, GepaRunState& state, ProposerOutcomeInput outcome,
    const StageServices& services = engine_stage_services());

// The workspace files as artifact references, the "gepa_proposer_output" evidence frame and
// the plan links between job, artifacts and frame, stored in the workspace store.
tavro_optimizer_platform::Result<void> record_proposer_workspace_evidence(
    GepaRunContext& context, std::string_view job_id, std::uint64_t generation,
    std::string_view parent_candidate_id, const std::vector<ProposedCandidate>& proposals,
    const Json& response, const std::optional<std::string>& workspace);

}  // namespace tavro_gepa
