// Candidate seed rewards: the reward of one candidate on one seed (the task of a rollout) at
// one evaluation stage, one row of `candidate_seed_rewards` derived from one sensor frame.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform::workspace {

inline constexpr std::string_view kCandidateSeedRewardSchema = "candidate_seed_reward.v1";

// The seed reward record of a frame ("seed_id" and "task_id" are both the frame's task id; a
// non-finite reward is null). Reads nothing else. The writers below store its canonical text
// written straight from the frame, without this value.
Result<Json> candidate_seed_reward_record(std::string_view run_id, const SensorFrame& frame);

// The members of the record its row keeps in columns of their own, with those columns, in the
// order `stored_candidate_seed_reward_record` takes their texts. The row's record text
// `reward_json` holds the reference to each column in its member's place (invariant 16 of
// workspace_store.hpp).
inline constexpr std::array<RowColumn, 4> kSeedRewardColumnMembers = {{
    {"actionable_side_info", "actionable_side_info_json"},
    {"metadata", "metadata_json"},
    {"objective_scores", "objective_scores_json"},
    {"usage", "usage_json"},
}};

// The record a row stores, from its record text and the texts of the columns of
// `kSeedRewardColumnMembers` in their order, each put back where the text refers to it (a text
// stored whole reads as it stands). A text or a column that does not read is the `Json` error.
Result<Json> stored_candidate_seed_reward_record(
    std::string_view record_text,
    std::span<const std::string_view, kSeedRewardColumnMembers.size()> column_texts);

// Writes the frame's row: a new row, or on the key (run, candidate, stage, seed) every other
// column replaced (a row that holds the same record already is left unwritten). Runs inside
// whatever transaction `connection` is in.
Result<void> upsert_candidate_seed_reward_conn(SqliteConnection& connection,
                                               std::string_view run_id, const SensorFrame& frame);

class PreparedStatements;
// The same through a statement kept in `statements`, for a writer storing many frames.
Result<void> upsert_candidate_seed_reward_tx(PreparedStatements& statements,
                                             std::string_view run_id, const SensorFrame& frame);
// The same with `metadata_text`, the canonical text of the frame's metadata, as the writer made
// it for the frame's other rows (it is not written again).
Result<void> upsert_candidate_seed_reward_tx(PreparedStatements& statements,
                                             std::string_view run_id, const SensorFrame& frame,
                                             std::string_view metadata_text);

// The same for a frame stored before whose metadata alone has changed since (`metadata_text`
// its canonical text): the same row as the upsert leaves, written as an update of the columns
// that carry the metadata when the stored row's others hold the frame's values already.
Result<void> upsert_candidate_seed_reward_metadata_tx(PreparedStatements& statements,
                                                      std::string_view run_id,
                                                      const SensorFrame& frame,
                                                      std::string_view metadata_text);

enum class SeedRewardConflict { Replace, KeepExisting };
// The row write itself; true when a row was inserted or replaced (false: an existing row was
// kept, or held the same record already).
Result<bool> write_candidate_seed_reward(SqliteConnection& connection, std::string_view run_id,
                                         const SensorFrame& frame, SeedRewardConflict on_conflict);

}  // namespace tavro_optimizer_platform::workspace
