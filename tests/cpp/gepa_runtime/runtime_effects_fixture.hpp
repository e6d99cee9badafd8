// A run's workspace database with its run row and limits, for the runtime effect tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa/runtime/effect_planning.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "test_support.hpp"

namespace tavro_gepa::testing {

namespace platform = tavro_optimizer_platform;
using platform::RunLimitsRecord;

// Shared by the run row, the limits, the plans and the ledger reads, which all have to name the
// same run to find each other's records.
inline constexpr std::string_view kRunId = "run-fx";

// An empty field means that the run has no maximum of that sort, which is not the same as a
// maximum of 0.
struct Limits {
  std::optional<std::uint64_t> rollouts = std::nullopt;
  std::optional<double> cost = std::nullopt;
  std::optional<std::uint64_t> total_tokens = std::nullopt;
};

// Gives each test its own database file and a clock that moves only when told to. The tests first
// call set_limits, then pass a rollout_plan to queue, and afterwards read the stored records
// through store, ledger or count.
class RuntimeEffectsTest : public platform::test_support::TempDirTest {
 protected:
  void SetUp() override {
    // Has to run first, because the database path below is built from dir_.
    TempDirTest::SetUp();
    // 2026-01-02T03:04:05Z.
    env_.set_wall(platform::Env::WallTime(std::chrono::seconds(1767323045)));
    auto opened = platform::workspace::WorkspaceStore::open(dir_ / "workspace.sqlite");
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_.emplace(std::move(*opened));
    // The updated_at value comes from SQLite's own clock and not from env_, so it can't be
    // compared with the fixed time set above.
    auto statement = store().connection().prepare(
        "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
        "output_dir, run_dir, manifest_path, started_at, updated_at) "
        "VALUES (?1, 'running', '{}', 'off', 'ns', '/out', '/out/run', '/out/run/m.json', "
        "'2026-01-01T00:00:00Z', datetime('now'))");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(1, kRunId));
    ASSERT_TRUE(statement->run());
  }

  // A failed assertion in here returns from this helper only; the calling test is marked as failed
  // but runs on.
  void set_limits(Limits limits) {
    const JsonObject metadata;
    auto record = RunLimitsRecord::from_input({.max_total_rollouts = limits.rollouts,
                                               .max_cost_usd = limits.cost,
                                               .max_total_tokens = limits.total_tokens,
                                               .run_id = kRunId,
                                               .stop_policy = "graceful_finish_generation",
                                               .metadata = metadata,
                                               .hard_limit = true},
                                              env_);
    auto stored = platform::workspace::record_run_limits(store(), record);
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  // A batch of `rollouts` rollouts of one candidate, each estimated at 0.1 USD and 30 s.
  RuntimeEffectPlan rollout_plan(std::string subject, std::uint64_t rollouts = 2) {
    RuntimeEffectPlan plan;
    // The default of two rollouts adds up to 0.2 USD and 60 seconds, the amounts that the
    // completion tests expect to see committed.
    plan.budget_estimate.max_cost_usd = 0.1 * static_cast<double>(rollouts);
    plan.budget_estimate.max_rollouts = rollouts;
    plan.budget_estimate.max_wall_seconds = 30 * rollouts;
    RuntimeRolloutBatchDispatch batch{.cache_namespace = "gepa:run-fx:container.rollout",
                                      .cache_profile = "rollout_request",
                                      .rollouts = {}};
    // The examples are named ex0, ex1 and so on. The run of 200 p's is long and easy to search
    // for, so a test can tell whether a stored payload still holds the prompt.
    for (std::uint64_t i = 0; i < rollouts; ++i)
      batch.rollouts.push_back({.cache_metadata = {},
                                .request = Json{{"prompt", std::string(200, 'p')}},
                                .candidate_id = "gepa_aaaaaaaaaaaa",
                                .stage = "candidate_minibatch",
                                .example_id = "ex" + std::to_string(i),
                                .task_id = "task"});
    plan.dispatch_payload = RuntimeEffectDispatchPayload{
        .schema_version = std::string(kGepaRuntimeJobSchema),
        .dispatch = RuntimeEffectDispatchKind{std::move(batch)}};
    // Built before subject is moved into the plan further down; the idempotency key, set after the
    // move, reads plan.subject_id instead. Different subjects therefore give different keys within
    // the run.
    plan.cache_key = "cache-" + subject;
    plan.effect_payload = Json{{"candidate_ids", Json::array({"gepa_aaaaaaaaaaaa"})},
                               {"stages", Json::array({"candidate_minibatch"})},
                               {"generation", 2},
                               {"rollout_count", rollouts}};
    plan.run_id = std::string(kRunId);
    plan.effect_kind = "container_rollout";
    plan.lane = "rollout";
    plan.subject_type = "candidate_examples";
    plan.subject_id = std::move(subject);
    plan.idempotency_key = "idem-" + plan.subject_id;
    plan.candidate_id = "gepa_aaaaaaaaaaaa";
    plan.metadata = JsonObject{{"generation", 2}};
    plan.job_kind = OptimizerJobKind::Rollout;
    return plan;
  }

  QueuedRuntimeEffect queue(RuntimeEffectPlan plan) {
    auto queued = record_runtime_effect_planned(store(), std::move(plan), env_);
    EXPECT_TRUE(queued) << queued.error().to_string();
    // The check above doesn't stop the function, and there is no effect to return after a failure,
    // so the whole test program ends here.
    if (!queued) std::abort();
    return std::move(*queued);
  }

  platform::BudgetLedgerSnapshot ledger() {
    auto snapshot = platform::workspace::budget_ledger_snapshot(store(), kRunId, env_);
    EXPECT_TRUE(snapshot) << snapshot.error().to_string();
    // After a failed read the caller gets a default snapshot, with the failure already recorded by
    // the check above.
    return snapshot ? *snapshot : platform::BudgetLedgerSnapshot{};
  }

  std::int64_t count(std::string_view sql) {
    auto statement = store().connection().prepare(sql);
    EXPECT_TRUE(statement);
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    return *statement->column_int64(0);
  }

  // Every row count of the effect's records, in a fixed order.
  std::string table_counts() {
    // Two equal strings show that no rows were added or removed. A changed status leaves the
    // counts as they were, so tests that rule out updates have to read the status as well.
    std::string out;
    for (std::string_view sql :
         {"SELECT COUNT(*) FROM runtime_effects", "SELECT COUNT(*) FROM runtime_effect_admissions",
          "SELECT COUNT(*) FROM budget_reservations", "SELECT COUNT(*) FROM optimizer_jobs",
          "SELECT COUNT(*) FROM budget_commits", "SELECT COUNT(*) FROM budget_releases"})
      out += std::to_string(count(sql)) + " ";
    return out;
  }

  platform::workspace::WorkspaceStore& store() { return *store_; }

  platform::FakeEnv env_;
  // Empty until SetUp has opened the database; store() dereferences it without a check.
  std::optional<platform::workspace::WorkspaceStore> store_;
};

}  // namespace tavro_gepa::testing
