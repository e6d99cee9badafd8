/*
 * Checks the budget arithmetic for the heldout stage, which works on the configuration alone
 * without opening a run. The need is two passes over the heldout pool, and it is compared with
 * what the rollout caps leave. Falling short of two passes yields a warning with advice, while an
 * explicit heldout cap below one pass is refused outright.
 */
#include "tavro_gepa/generation/heldout_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_gepa {
namespace {

using tavro_optimizer_platform::TavroOptimizerConfig;

// Only the pool sizes matter to the figures; the ids are just kept distinct.
TavroOptimizerConfig with_pools(std::size_t pareto, std::size_t heldout) {
  auto config = TavroOptimizerConfig::defaults();
  for (std::size_t i = 0; i < pareto; ++i) config.gepa.task_pools.pareto.push_back("t" + std::to_string(i));
  for (std::size_t i = 0; i < heldout; ++i) config.gepa.task_pools.heldout.push_back("h" + std::to_string(i));
  return config;
}

TEST(HeldoutBudgetTest, TheCapsAgainstTwoPassesOverTheHeldoutPool) {
  struct Case {
    std::size_t heldout;
    std::uint64_t total;
    // A heldout cap gives the available figure directly. Without one, a train cap leaves the whole
    // total, 40 in the fourth case. With neither, the seed's pass over the 4 pareto tasks comes
    // off first: 52 leaves 48, exactly 2 x 24, and 51 leaves 47, which warns.
    std::optional<std::uint64_t> train, heldout_cap;
    std::uint64_t available;
    bool warns;
  };
  const std::vector<Case> cases = {
      {24, 256, 200, 40, 40, true},                    // the cap of one pass and a half
      {24, 256, 200, 48, 48, false},                   // exactly two passes
      {2, 256, 200, 40, 40, false},
      {24, 40, 200, std::nullopt, 40, true},           // no heldout cap: the total
      {24, 52, std::nullopt, std::nullopt, 48, false}, // no cap: the total after the seed's pass
      {24, 51, std::nullopt, std::nullopt, 47, true},
      {0, 1, 1, 1, 1, false},                          // no heldout pool, nothing to cover
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.heldout << " " << c.total << " " << c.available);
    auto config = with_pools(4, c.heldout);
    config.gepa.max_total_rollouts = c.total;
    config.gepa.max_train_rollouts = c.train;
    config.gepa.max_heldout_rollouts = c.heldout_cap;
    const HeldoutBudgetFigures figures = heldout_budget_figures(config);
    EXPECT_EQ(figures.needed, 2 * c.heldout);
    EXPECT_EQ(figures.available, c.available);
    EXPECT_EQ(heldout_budget_warning(config).has_value(), c.warns);
  }
}

TEST(HeldoutBudgetTest, TheWarningAndTheAdviceNameTheKeyAndTheFigures) {
  auto config = with_pools(4, 24);
  config.gepa.max_train_rollouts = 200;
  config.gepa.max_heldout_rollouts = 40;
  // Dereferencing is valid because a cap of 40 is below the 48 needed for 24 tasks, so a warning
  // exists.
  EXPECT_EQ(*heldout_budget_warning(config),
            "the heldout stage needs 48 rollouts for an improved candidate (2 x 24 heldout tasks) "
            "but the rollout caps leave it at most 40: an improved run would fail at its end; "
            "raise gepa.max_heldout_rollouts to at least 48");
  EXPECT_EQ(heldout_budget_advice(config, 48, 40),
            "needed 48 heldout rollouts, 40 available; raise gepa.max_heldout_rollouts to at "
            "least 48");
  // Without a cap there is nothing to raise, so the advice says "set". Both figures are passed in,
  // not derived from the configuration, which is why 40 stays.
  config.gepa.max_heldout_rollouts.reset();
  EXPECT_EQ(heldout_budget_advice(config, 48, 40),
            "needed 48 heldout rollouts, 40 available; set gepa.max_heldout_rollouts to at least "
            "48");
}

TEST(HeldoutBudgetTest, OnlyAHeldoutCapBelowOnePassIsRefused) {
  // Below one pass no run can finish its heldout stage; between one and two passes a run
  // without an improved candidate still can, so that is only warned about.
  struct Case {
    // The boundary is one pass of 24: 23 is refused and 24 is not. A total of 10 is below a pass
    // as well, but without an explicit heldout cap it is not refused.
    std::optional<std::uint64_t> heldout_cap;
    std::uint64_t total;
    bool refused;
  };
  for (const Case& c : {Case{23, 256, true}, Case{24, 256, false}, Case{40, 256, false},
                        Case{std::nullopt, 10, false}}) {
    SCOPED_TRACE(c.heldout_cap.value_or(0));
    auto config = with_pools(4, 24);
    config.gepa.max_total_rollouts = c.total;
    config.gepa.max_heldout_rollouts = c.heldout_cap;
    // The key is repeated word for word at the start of the message, so a caller can name the
    // setting as its user wrote it.
    const auto refusal = heldout_cap_refusal(config, "advanced.budgets.max_heldout_rollouts");
    ASSERT_EQ(refusal.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(*refusal,
                "advanced.budgets.max_heldout_rollouts is 23, below one pass over the 24 heldout "
                "tasks; the heldout stage needs 48 for an improved candidate");
    }
  }
}

}  // namespace
}  // namespace tavro_gepa
