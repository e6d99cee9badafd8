// The flat per-rollout evidence of a proposer round: the rollout rows and the proposer examples,
// with the visibility rule and the rollout trace lookup the other read models share. Every
// function here is a pure function of its input (apart from reading trace files) and never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"

namespace tavro_gepa {

using codex_app_server::CodexProposerInput;

// Whether the proposer may see the frame: never a heldout stage or split, only the four
// training stages, and only tasks of the reflection pool when the pool names any.
bool proposer_visible_frame(const CodexProposerInput& input, const SensorFrame& frame);

// The frame's stored trace, or, when that lacks the example and the summary texts, the file
// "<run dir>/rollout_traces/<frame id>.json" two levels above the workspace. Unreadable,
// oversized or malformed files and ids that are not a plain file name fall back to the stored
// trace (null when none).
Json frame_rollout_trace(const std::filesystem::path& workspace_dir, const SensorFrame& frame);

Json proposer_score_only_row(const CodexProposerInput& input, const CandidateRecord& record,
                             const RolloutScore& score, std::string_view stage);
// Train scores when there are any, else minibatch scores, filtered by the reflection pool.
Json proposer_score_only_rows(const CodexProposerInput& input, const CandidateRecord& record);

// One row per visible frame, or the record's score-only rows when it has none; registry order.
Json rollouts_read_model(const CodexProposerInput& input);
// The same without a copy: a round with a keep shares the rows it put together once (see
// `ProposerEvidenceKeep::round_rows`).
std::shared_ptr<const Json> shared_rollouts_read_model(const CodexProposerInput& input);
// How many rows `rollouts_read_model` holds; a round with a keep counts them without putting
// them together.
std::uint64_t rollout_row_count(const CodexProposerInput& input);
Json proposer_rollout_row(const CodexProposerInput& input, const CandidateRecord& record,
                          const SensorFrame& frame);

Json proposer_example_row(const CodexProposerInput& input, const CandidateRecord& record,
                          const SensorFrame& frame);
// The thirteen keys the reflector input and the failure summary copy (null where absent).
Json proposer_example_compact(const Json& row);
using ProposerExampleSortKey = std::tuple<std::string, std::string, std::int64_t, std::string>;
// (candidate id, stage, seed, example id).
ProposerExampleSortKey proposer_example_sort_key(const Json& row);
// The example rows (and score-only rows), stably sorted by `proposer_example_sort_key`.
Json proposer_examples_read_model(const CodexProposerInput& input);
// The same without a copy, as `shared_rollouts_read_model`.
std::shared_ptr<const Json> shared_examples_read_model(const CodexProposerInput& input);

// Shared small readers of outside JSON.
namespace workspace_json {
const Json* member(const Json& value, std::string_view key);
const Json* member_at(const Json& value, std::initializer_list<std::string_view> keys);
std::string text_or(const Json* value, std::string_view fallback);
// A signed seed when the value is an integer that fits, else 0.
std::int64_t seed_of(const Json* value);
// The number as a double when it is one.
std::optional<double> number_of(const Json* value);
// The path without its last component; none for the empty path and a bare root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
}  // namespace workspace_json

}  // namespace tavro_gepa
