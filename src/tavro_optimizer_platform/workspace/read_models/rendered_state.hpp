// The rendered optimizer state of a run after one state transition: a denormalised snapshot of
// its phase, what it waits for, its best candidate, queues, budget and evidence, read from the
// run's workspace database. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"
#include "tavro_optimizer_platform/workspace/read_models/rendered_states.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// What a rendered state reads of the run's database besides its transition: the same for every
// transition rendered while those tables do not change, as when a whole history is written.
struct RenderedRunFacts {
  RenderedActiveCounts active;
  // The run's best candidate for a transition whose details name none.
  std::optional<std::string> best_candidate_id;
  std::uint64_t frontier_size = 0;
  Json queues;
  Json budget;
  Json evidence;
};
// Its budget status is the run's ledger snapshot, so a run without a run-limits record cannot be
// rendered: the invariant error "run_id={} has no run_limits record before runtime effect
// admission".
Result<RenderedRunFacts> rendered_run_facts(WorkspaceStore& store, std::string_view run_id,
                                            const Env& env = Env::process());

// The rendered state of `transition`, stored as number `sequence_number`, from the run's facts
// as they stand now.
Result<runtime_records::RenderedOptimizerStateRecord> rendered_optimizer_state_for_transition(
    WorkspaceStore& store, std::uint64_t sequence_number,
    const state_machine::OptimizerTransition& transition, const Env& env = Env::process());
// The same from facts read before.
Result<runtime_records::RenderedOptimizerStateRecord> rendered_optimizer_state_for_transition(
    const RenderedRunFacts& facts, std::uint64_t sequence_number,
    const state_machine::OptimizerTransition& transition, const Env& env = Env::process());

}  // namespace tavro_optimizer_platform::workspace
