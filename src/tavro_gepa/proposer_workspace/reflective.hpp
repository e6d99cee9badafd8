// The reflective frames (one GEPA reflective-dataset entry per visible rollout, at most 80 by
// frame id) and the reflector input (sampled wins and losses with the fixed instructions).
#pragma once

#include <string>
#include <string_view>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/leak_guard.hpp"

namespace tavro_gepa {

Json reflective_adapter_spec();
Json reflective_frame_value(const CodexProposerInput& input, const CandidateRecord& candidate,
                            const SensorFrame& frame);
// The same of the frame's trace (`frame_rollout_trace`).
Json reflective_frame_value(const CodexProposerInput& input, const CandidateRecord& candidate,
                            const SensorFrame& frame, const Json& trace);
// The "frame_id" of `reflective_frame_value(input, candidate, frame)`, made without it.
std::string reflective_frame_id(const CandidateRecord& candidate, const SensorFrame& frame);
Json reflective_frames_read_model(const CodexProposerInput& input);
// `write_pretty(reflective_frames_read_model(input))`; a round with a keep writes the kept
// frames' kept texts and knows whether the whole passes the leak guard from theirs.
GuardedText reflective_frames_text(const CodexProposerInput& input);

// `best_practices` is the resolved prompting best-practices text of the round.
Json reflector_input_read_model(const CodexProposerInput& input, std::string_view best_practices);

}  // namespace tavro_gepa
