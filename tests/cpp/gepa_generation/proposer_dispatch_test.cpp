/*
 * Checks that starting a proposer round logs three moves, requested, dispatched and generating,
 * and that a repeated start adds only those still missing. Results are read back from the run
 * directory's transition log, filtered to one round.
 */
#include "tavro_gepa/generation/proposer_dispatch.hpp"

#include <gtest/gtest.h>

#include "generation_fixtures.hpp"
#include "tavro_gepa/generation/entity_machines.hpp"

namespace tavro_gepa {
namespace {

using namespace generation_test;
using platform::test_support::parse;

class ProposerRoundStart : public RunFixture {
 protected:
  std::vector<platform::fsm::TransitionRow> rows(std::string_view id) {
    auto all = platform::fsm::TransitionLog::read_run_dir(context().artifact_paths.run_dir);
    EXPECT_TRUE(all);
    std::vector<platform::fsm::TransitionRow> out;
    for (auto& row : *all) {
      if (row.entity_type == "proposer_round" && row.entity_id == id) out.push_back(row);
    }
    return out;
  }
};

TEST_F(ProposerRoundStart, ThreeMovesWithCappedGeneration) {
  auto& ctx = context();
  const Json details = parse(R"({"job_id": "effect:1"})");
  // The log's generation is signed, so UINT64_MAX is capped at INT64_MAX instead of wrapping to a
  // negative number.
  ASSERT_TRUE(record_proposer_round_started(ctx, "effect:1", UINT64_MAX, "gepa_p", details));
  auto logged = rows("effect:1");
  ASSERT_EQ(logged.size(), 3u);
  const char* states[] = {"requested", "dispatched", "generating"};
  const char* triggers[] = {"requested", "dispatched", "generation_started"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(logged[i].to_state, states[i]);
    EXPECT_EQ(logged[i].trigger, triggers[i]);
    EXPECT_EQ(logged[i].generation, INT64_MAX);
    EXPECT_EQ(logged[i].parent_id, "gepa_p");
  }
  // The same step again after a crash: nothing refused, nothing logged twice.
  ASSERT_TRUE(record_proposer_round_started(ctx, "effect:1", 2, "gepa_p", details));
  EXPECT_EQ(rows("effect:1").size(), 3u);
}

TEST_F(ProposerRoundStart, ResumesAfterAPartialStart) {
  auto& ctx = context();
  // Logs just the first move by hand, as if a start had stopped midway. The call below must add
  // the other two, for 3 rows; logging the request again would give 4.
  ASSERT_TRUE(machines::transition_proposer_round(
      ctx.transition_log.sink(), "job", machines::ProposerRoundState::Requested,
      machines::ProposerRoundTrigger::Requested, 1, "gepa_p", Json::object()));
  ASSERT_TRUE(record_proposer_round_started(ctx, "job", 1, "gepa_p", Json::object()));
  auto logged = rows("job");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged.back().to_state, "generating");
}

}  // namespace
}  // namespace tavro_gepa
