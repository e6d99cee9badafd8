// Candidate seed rewards: the reward of one candidate on one seed (the task of a rollout) at
// one evaluation stage, one row of `candidate_seed_rewards` derived from one sensor frame.
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform::workspace {

inline constexpr std::string_view kCandidateSeedRewardSchema = "candidate_seed_reward.v1";

// The seed reward record of a frame ("seed_id" and "task_id" are both the frame's task id; a
// non-finite reward is null). Reads nothing else. The writers below store its canonical text
// written straight from the frame, without this value.
Result<Json> candidate_seed_reward_record(std::string_view run_id, const SensorFrame& frame);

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
