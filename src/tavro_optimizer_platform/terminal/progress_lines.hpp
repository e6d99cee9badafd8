// Builders of the longer progress lines: rollout progress and chunks, runtime-job completions,
// the proposer-started and candidate-rollouts lines, the frontier update, the per-role usage
// line, and the token count of a runtime job. Pure functions of the fields (and of the detail
// switch "rollout"); a result may hold embedded line breaks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::event_visualization {

// The larger of the fields' "total_tokens" and the usage total (the usage's own total or its
// input plus output, whichever is larger).
std::uint64_t tokens_from_runtime_fields(const Json& fields);

std::string terminal_rollout_progress_line(const Json& fields, bool chunk_finished,
                                           const Env& env = Env::process());
std::string terminal_runtime_job_completed_line(const Json& fields,
                                                const Env& env = Env::process());
std::string terminal_proposer_started_line(const Json& fields);
std::string terminal_candidate_rollouts_started_line(const Json& fields, std::string_view label);
std::string terminal_frontier_update_line(const Json& fields, const Env& env = Env::process());
// Appends "\n  usage <label>: ..." for a present summary; nothing for none.
void append_runtime_summary_line(std::string& line, std::string_view label, const Json* summary);

}  // namespace tavro_optimizer_platform::event_visualization
