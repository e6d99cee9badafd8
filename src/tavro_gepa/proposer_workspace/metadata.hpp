// The proposer metadata fact sheet and the parent candidate document of a proposer round.
#pragma once

#include <string>
#include <string_view>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"

namespace tavro_gepa {

// Built from the input, the round's rollout row count, its examples and its failure summary (of
// the examples only whether they are a list and its length are used). The policy section is
// copied with secret-like keys redacted and URL user information removed.
Json proposer_metadata_read_model(const CodexProposerInput& input, std::uint64_t rollout_row_count,
                                  const ExampleRows& examples, const Json& failure_summary);
// The same of an array of examples (none when it is not one).
Json proposer_metadata_read_model(const CodexProposerInput& input, std::uint64_t rollout_row_count,
                                  const Json& examples, const Json& failure_summary);
Json parent_candidate_read_model(const CandidateRecord& parent);

// "scheme://user:secret@host/path" without "user:secret@"; other texts unchanged.
std::string without_url_user_info(std::string_view text);

}  // namespace tavro_gepa
