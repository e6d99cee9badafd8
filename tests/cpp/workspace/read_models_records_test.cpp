// Single-run record reads, checkpoint histories, the budget ledger snapshot beside the limits
// records, the rendered-state parts and campaign usage.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>


#include "read_models_fixture.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/read_models/campaign_usage.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/read_models/rendered_states.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;
using checkpoints::CheckpointRecord;

// Each test starts from a fresh store that holds the single run "r". The store sits in an optional
// because it can be opened only inside SetUp, once the base fixture has run.
class ReadModelsRecordsTest : public test_support::TempDirTest {
 protected:
  // The base SetUp must come first, since the store's path is built from its directory. The run is
  // added last because the tests attach their records to it.
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
    add_run(store(), "r");
  }
  // This dereferences without a check, so it may be called only after SetUp has filled store_.
  WorkspaceStore& store() { return *store_; }
  std::optional<WorkspaceStore> store_;
  FakeEnv env_;
};

// The expectation doesn't stop the test. When a call unexpectedly succeeds, the failure is
// recorded and an empty string comes back, because there is no error to read; the caller's search
// for its message then fails too.
std::string error_text(const auto& result) {
  EXPECT_FALSE(result);
  return result ? std::string() : result.error().to_string();
}

// --- Single-run reads ---------------------------------------------------------------------------

TEST_F(ReadModelsRecordsTest, MissingRowsGiveNoneOrTheInvariantErrors) {
  // The star unwraps the read's result, so these two lines test the optional inside it: a missing
  // row is a successful read of nothing, not an error.
  EXPECT_FALSE(*run_manifest(store(), "r"));
  EXPECT_FALSE(*latest_run_limits(store(), "r"));
  EXPECT_TRUE(event_stream_history(store(), "r")->empty());
  const auto effect = runtime_effect(store(), "r", "effect_x");
  EXPECT_TRUE(effect.error().is<OptimizerError::Invariant>());
  ASSERT_FALSE(effect);
  // The invariant's own text is compared whole. The checks below go through to_string and look
  // only for the message within it, so they allow for words around it.
  EXPECT_EQ(effect.error().get_if<OptimizerError::Invariant>()->text,
            "runtime effect does not exist run_id=r runtime_effect_id=effect_x");
  EXPECT_NE(error_text(budget_reservation(store(), "r", "res_x"))
                .find("budget reservation does not exist run_id=r budget_reservation_id=res_x"),
            std::string::npos);
  EXPECT_NE(error_text(required_run_limits(store(), "r"))
                .find("run_id=r has no run_limits record before runtime effect admission"),
            std::string::npos);
}

TEST_F(ReadModelsRecordsTest, StoredRecordsReadBack) {
  insert_row(store(), "manifests", {{"run_id", "r"}, {"manifest_json", "{\"best\":\"c\"}"}});
  // Two stars: the first unwraps the result, the second the optional row.
  EXPECT_EQ(**run_manifest(store(), "r"), test_support::parse(R"({"best":"c"})"));

  const auto effect = effect_record("r", "s", "running");
  add_effect(store(), effect);
  auto read = runtime_effect(store(), "r", effect.runtime_effect_id);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->subject_id, "s");

  // Both rows get the same creation time, so only the id can decide which is latest. The appended
  // "z" makes the second id the greater one, and that row goes in first so that insertion order
  // can't give the expected answer. The limit of 7 marks it in the later reads.
  auto first = limits_record("r");
  auto second = first;
  second.run_limits_id = first.run_limits_id + "z";
  second.max_total_rollouts = 7;
  add_run_limits(store(), second, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*latest_run_limits(store(), "r"))->max_total_rollouts, 7u) << "the only row";
  add_run_limits(store(), first, "2026-01-01T00:00:00Z");
  // The row added last isn't the latest here: at equal times the greater run_limits_id wins.
  EXPECT_EQ((*latest_run_limits(store(), "r"))->run_limits_id, second.run_limits_id);
  EXPECT_EQ(required_run_limits(store(), "r")->max_total_rollouts, 7u);

  // Events go in as 3, 1, 2, so reading them back as 1, 2, 3 shows that the history sorts by
  // sequence number and not by arrival.
  for (std::uint64_t seq : {3, 1, 2}) add_event(store(), "r", seq, "e" + std::to_string(seq));
  std::vector<std::uint64_t> order;
  auto history = event_stream_history(store(), "r");
  ASSERT_TRUE(history);
  for (const auto& e : *history) order.push_back(e.sequence_number);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3}));
}

// Three kinds of damage are covered: text that isn't JSON, an object without the record's fields,
// and an array where a record is expected. In each case the error must name the table and the key
// of the row.
TEST_F(ReadModelsRecordsTest, MalformedStoredRecordsNameTheirRow) {
  insert_row(store(), "manifests", {{"run_id", "r"}, {"manifest_json", "{oops"}});
  const auto effect = effect_record("r", "s", "running");
  add_effect(store(), effect);
  // The record is stored properly first and damaged afterwards through plain SQL, which leaves the
  // key columns intact for the lookup and for the error message.
  exec(store().connection(), "UPDATE runtime_effects SET record_json = '{}'");
  const std::string manifest = error_text(run_manifest(store(), "r"));
  EXPECT_NE(manifest.find("stored manifests row run_id=\"r\" does not read"), std::string::npos) << manifest;
  add_run_limits(store(), limits_record("r"), "2026-01-01T00:00:00Z");
  exec(store().connection(), "UPDATE run_limits SET record_json = '[]'");
  const std::string limits = error_text(latest_run_limits(store(), "r"));
  // The expected text stops at the opening quote of the id, so the id's value isn't checked here.
  EXPECT_NE(limits.find("stored run_limits row run_id=\"r\" run_limits_id=\""), std::string::npos)
      << limits;
  const std::string read = error_text(runtime_effect(store(), "r", effect.runtime_effect_id));
  EXPECT_NE(read.find("stored runtime_effects row run_id=\"r\" runtime_effect_id=\"" +
                      effect.runtime_effect_id + "\""),
            std::string::npos)
      << read;
}

// --- Checkpoint histories -----------------------------------------------------------------------

CheckpointRecord checkpoint(std::uint64_t seq, std::string kind, std::string created_at,
                            std::optional<std::uint64_t> generation = 1) {
  // The candidate count follows from the sequence number, so a summary can be matched to its
  // checkpoint: sequence 3 gives 6. The generation is 1 unless the caller passes another value or
  // none.
  checkpoints::CheckpointRecordInput input;
  input.sequence_number = seq;
  input.checkpoint_kind = std::move(kind);
  input.status = "recorded";
  input.run_state = "ready";
  input.generation = generation;
  input.candidate_count = seq * 2;
  input.cost_usd = 0.5;
  auto record = CheckpointRecord::from_input(std::move(input));
  // The time is set on the finished record, replacing whatever from_input left there, so that the
  // order of ties is under the test's control.
  record.created_at = std::move(created_at);
  return record;
}

TEST_F(ReadModelsRecordsTest, HistoriesOldestFirstOptionallyOfOneKind) {
  // The times run against the sequence numbers, apart from the first two: sequence 3 is the
  // earliest at second 01. Sorting by time alone would put "terminal" first and fail the check
  // below.
  ASSERT_TRUE(store().record_checkpoint("r", checkpoint(2, "gepa_cursor", "2026-01-01T00:00:09Z")));
  ASSERT_TRUE(store().record_checkpoint("r", checkpoint(1, "run_start", "2026-01-01T00:00:05Z", std::nullopt)));
  ASSERT_TRUE(store().record_checkpoint("r", checkpoint(3, "terminal", "2026-01-01T00:00:01Z")));
  // Same sequence number as the cursor, created earlier: it comes first.
  auto tie = checkpoint(2, "gepa_cursor", "2026-01-01T00:00:02Z");
  // The status is part of what the id is made from, so a changed status needs a recomputed id.
  // That gives the tie an id of its own beside the other cursor checkpoint with sequence number 2.
  tie.status = "other";
  tie.checkpoint_id = CheckpointRecord::id_for(2, "gepa_cursor", "other");
  ASSERT_TRUE(store().record_checkpoint("r", tie));

  auto all = checkpoint_history(store(), "r");
  ASSERT_TRUE(all) << all.error().to_string();
  std::vector<std::string> kinds;
  // Characters 17 and 18 of the timestamp are the seconds, so each entry reads like
  // "gepa_cursor@02" and tells the two cursor checkpoints apart.
  for (const auto& c : *all) kinds.push_back(c.checkpoint_kind + "@" + c.created_at.substr(17, 2));
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_start@05", "gepa_cursor@02", "gepa_cursor@09", "terminal@01"}));
  EXPECT_EQ(checkpoint_history(store(), "r", "gepa_cursor")->size(), 2u);

  auto summaries = checkpoint_summary_history(store(), "r");
  ASSERT_TRUE(summaries) << summaries.error().to_string();
  ASSERT_EQ(summaries->size(), 4u);
  // The summaries come in the same order as the full records. Entry 0 is "run_start", stored
  // without a generation, which must stay absent and not turn into 0 or 1.
  EXPECT_FALSE((*summaries)[0].generation);
  EXPECT_EQ((*summaries)[1].generation, 1u);
  // Entry 3 is the checkpoint with sequence number 3, so its count is 3 * 2 = 6.
  EXPECT_EQ((*summaries)[3].candidate_count, 6u);
  EXPECT_EQ((*summaries)[3].cost_usd, 0.5);
  EXPECT_EQ((*summaries)[3].checkpoint_id, (*all)[3].checkpoint_id);
  EXPECT_EQ(checkpoint_summary_history(store(), "r", "terminal")->size(), 1u);
  EXPECT_TRUE(checkpoint_history(store(), "other")->empty());

  // One unreadable body fails the whole full history, even though the other three rows still read.
  // The summary history still succeeds after the same damage, so it must not depend on that body
  // being a valid record.
  exec(store().connection(), "UPDATE checkpoints SET checkpoint_json = '[]' WHERE checkpoint_kind = 'terminal'");
  const std::string broken = error_text(checkpoint_history(store(), "r"));
  EXPECT_NE(broken.find("stored checkpoints row run_id=\"r\" checkpoint_id="), std::string::npos) << broken;
  EXPECT_TRUE(checkpoint_summary_history(store(), "r"));
}

// --- Budget ledger snapshot ---------------------------------------------------------------------

TEST_F(ReadModelsRecordsTest, LedgerSnapshotAgreesWithTheLimitsRecords) {
  const RunLimitsRecord limits = limits_record("r", 2.0);
  add_run_limits(store(), limits);
  SqliteConnection& db = store().connection();
  // Sets up one effect, one committed reservation and one commit for each cost, replacing the
  // previous set; an empty cost stands for a commit whose cost isn't known. The assertions inside
  // return from the lambda only, so the test itself goes on after a failure.
  auto with_costs = [&](std::vector<std::optional<double>> costs) {
    exec(db, "DELETE FROM runtime_effects");
    int i = 0;
    for (auto cost : costs) {
      const auto effect = effect_record("r", "e" + std::to_string(i++), "completed");
      add_effect(store(), effect);
      // Each reservation is estimated at 1.0 USD and one rollout, which makes the reserved totals
      // below equal to the number of open reservations.
      auto reservation = BudgetReservationRecord::from_input(
          {.estimate = {.max_cost_usd = 1.0, .max_rollouts = 1}, .run_id = "r",
           .runtime_effect_id = effect.runtime_effect_id, .status = "committed"});
      ASSERT_TRUE(record_budget_reservation(db, reservation));
      ASSERT_TRUE(record_budget_commit(
          db, BudgetCommitRecord::from_input({.cost_usd = cost, .run_id = "r",
                                              .runtime_effect_id = effect.runtime_effect_id,
                                              .budget_reservation_id = reservation.budget_reservation_id,
                                              .prompt_tokens = 10, .rollout_count = 1})));
    }
  };
  // Takes the snapshot by two routes: the read model, which finds the limits in the store by run
  // id, and the ledger function, which is handed the limits record directly. Both must agree on
  // each call, so the checks below test the two at once. A failed read gives a default snapshot
  // after the failure is recorded.
  auto snapshot = [&] {
    auto s = budget_ledger_snapshot(store(), "r", env_);
    EXPECT_TRUE(s) << s.error().to_string();
    auto expected = tavro_optimizer_platform::budget_ledger_snapshot(db, limits, env_);
    EXPECT_TRUE(expected);
    if (s && expected) {
      EXPECT_EQ(*s, *expected);
    }
    return s ? *s : BudgetLedgerSnapshot{};
  };
  // With no commits the spent cost is a known zero, which differs from the absent value checked
  // further down.
  EXPECT_EQ(snapshot().spent_cost_usd, 0.0);
  with_costs({0.25, 0.5});
  // 0.25 + 0.5 is exact in binary floating point, so plain equality is enough. The two commits of
  // 10 prompt tokens each give the 20 below.
  EXPECT_EQ(snapshot().spent_cost_usd, 0.75);
  EXPECT_EQ(snapshot().spent_prompt_tokens, 20u);
  // Both reservations are already committed, so neither is still held.
  EXPECT_EQ(snapshot().reserved_rollouts, 0u);
  with_costs({0.25, std::nullopt});
  // One commit without a cost makes the whole sum unknown. Reporting 0.25 would understate the
  // spending.
  EXPECT_FALSE(snapshot().spent_cost_usd);
  EXPECT_EQ(snapshot().status, "unknown_cost");
  // Only open reservations count as reserved.
  exec(db, "UPDATE budget_reservations SET status = 'leased' WHERE rowid = (SELECT MIN(rowid) FROM budget_reservations)");
  // Just the oldest reservation is reopened, so one rollout is held while the other reservation
  // stays committed.
  EXPECT_EQ(snapshot().reserved_rollouts, 1u);
  exec(db, "UPDATE budget_reservations SET status = 'running'");
  // "running" counts as open, just as "leased" does: two reservations of one rollout and 1.0 USD
  // each give 2 rollouts and 2.0 USD.
  EXPECT_EQ(snapshot().reserved_rollouts, 2u);
  EXPECT_EQ(snapshot().reserved_cost_usd, 2.0);
  exec(db, "UPDATE budget_reservations SET status = 'released'");
  EXPECT_EQ(snapshot().reserved_rollouts, 0u);

  // The limits are looked up before a snapshot can be made, so a run without them fails with the
  // same message as required_run_limits.
  EXPECT_NE(error_text(budget_ledger_snapshot(store(), "no-limits", env_))
                .find("run_id=no-limits has no run_limits record before runtime effect admission"),
            std::string::npos);
  auto status = rendered_budget_status(store(), "r", env_);
  ASSERT_TRUE(status);
  // The rendered status is the ledger snapshot as JSON, with nothing added or left out.
  EXPECT_EQ(*status, record::to_json(snapshot()));
}

// --- Rendered state parts -----------------------------------------------------------------------

TEST(ReadModelsRendered, BlockAndTerminalStatus) {
  struct Case {
    const char* state;
    std::uint64_t effects, jobs;
    const char* block;
    std::optional<std::string_view> terminal;
  };
  // The rows fix the precedence. "paused" wins over 3 active jobs, and jobs win over effects when
  // both are active. A finished state is never blocked, even with 4 effects and 4 jobs still
  // counted, and only finished states have a terminal status.
  const Case cases[] = {
      {"paused", 0, 3, "operator_pause", std::nullopt},
      {"rollout_running", 2, 0, "waiting_for_effects", std::nullopt},
      {"rollout_running", 2, 1, "waiting_for_jobs", std::nullopt},
      {"ready", 0, 0, "none", std::nullopt},
      {"completed", 4, 4, "none", "success"},
      {"failed", 0, 1, "none", "failed"},
      {"cancelled", 1, 0, "none", "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(rendered_block_status(c.state, c.effects, c.jobs), c.block);
    EXPECT_EQ(rendered_terminal_status(c.state), c.terminal);
  }
}

TEST_F(ReadModelsRecordsTest, ActiveCountsFrontierAndBestCandidate) {
  // Both spellings, "canceled" and "cancelled", count as finished. That leaves "running" and
  // "planned", hence 2 active effects.
  for (auto [subject, status] : {std::pair{"a", "running"}, std::pair{"b", "canceled"},
                                 std::pair{"c", "cancelled"}, std::pair{"d", "planned"}})
    add_effect(store(), effect_record("r", subject, status));
  // The leased job is active and the expired one is not, which gives 1 active job.
  insert_row(store(), "optimizer_jobs", {{"run_id", "r"}, {"job_id", "j1"}, {"kind", "k"}, {"status", "leased"}});
  insert_row(store(), "optimizer_jobs", {{"run_id", "r"}, {"job_id", "j2"}, {"kind", "k"}, {"status", "expired"}});
  auto active = rendered_active_counts(store(), "r");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->effects, 2u);
  EXPECT_EQ(active->jobs, 1u);
  auto queues = rendered_queue_counts(store(), "r", *active);
  ASSERT_TRUE(queues);
  // The job with status "leased" lands under "unleased", so this grouping doesn't simply repeat
  // the status column; the row was inserted without any lease details. The expired job is the
  // terminal one.
  EXPECT_EQ(queues->at("optimizer_jobs").at("by_lease"), test_support::parse(R"({"terminal":1,"unleased":1})"));
  EXPECT_EQ(queues->at("active_job_count"), 1);

  // The size comes from one of two sources. While the run has no frontier cells, its scored
  // candidates are counted: 3 of the 4 added below, as "none" has no reward. Once cells exist, the
  // active ones are counted instead, so the result drops to 1 and the removed cell is ignored.
  EXPECT_EQ(*frontier_size(store(), "r"), 0u);
  add_candidate(store(), "r", "low", 0.2, Value::null(), "2026-01-01T00:00:09Z");
  add_candidate(store(), "r", "old", 0.9, Value::null(), "2026-01-01T00:00:01Z");
  add_candidate(store(), "r", "new", 0.9, Value::null(), "2026-01-01T00:00:05Z");
  add_candidate(store(), "r", "none");
  EXPECT_EQ(*frontier_size(store(), "r"), 3u);
  insert_row(store(), "frontier_cells", {{"run_id", "r"}, {"frontier_cell_id", "f1"}, {"candidate_id", "new"}, {"status", "active"}});
  insert_row(store(), "frontier_cells", {{"run_id", "r"}, {"frontier_cell_id", "f2"}, {"candidate_id", "old"}, {"status", "removed"}});
  EXPECT_EQ(*frontier_size(store(), "r"), 1u);

  struct Case {
    const char* details;
    const char* stored;  // optimization_runs.best_candidate_id, null for NULL
    std::optional<std::string> best;
  };
  // The sources are tried in order. A string in the details wins even when it is empty; the number
  // 7 isn't a string, so the stored id is used. A stored id that is blank or NULL gives way to the
  // best scored candidate, "new", which ties with "old" at 0.9 but was updated later.
  const Case cases[] = {
      {R"({"best_candidate_id":""})", "stored", ""},
      {R"({"best_candidate_id":7})", "stored", "stored"},
      {R"({})", "   ", "new"},
      {R"({})", nullptr, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    auto update = store().connection().prepare("UPDATE optimization_runs SET best_candidate_id = ?1");
    ASSERT_TRUE(update);
    // A null pointer needs its own call, so that the column becomes NULL and not a text value.
    ASSERT_TRUE(c.stored ? update->bind(1, c.stored) : update->bind_null(1));
    ASSERT_TRUE(update->run());
    auto best = rendered_best_candidate_id(store(), "r", test_support::parse(c.details).get<JsonObject>());
    ASSERT_TRUE(best) << best.error().to_string();
    EXPECT_EQ(*best, c.best);
  }
  // An unknown run gives no candidate and no error.
  EXPECT_FALSE(*rendered_best_candidate_id(store(), "unknown-run", {}));
  auto evidence = rendered_evidence_status(store(), "r");
  ASSERT_TRUE(evidence);
  // The tables are listed even when they hold no rows for the run, so a reader finds a 0 and not a
  // missing key.
  EXPECT_EQ(evidence->size(), 7u);
  EXPECT_EQ(evidence->at("manifests"), 0);
}

// The best scored candidate against the whole sort of the run's scored candidates, as rows come
// in: ties of reward broken by the latest update, ties of both by the greatest id, negative and
// unscored rows, and a candidate whose record spills over many pages.
TEST_F(ReadModelsRecordsTest, TheBestScoredCandidateIsTheFirstOfTheWholeSort) {
  struct Row {
    const char* id;
    Value train_reward;
    const char* updated_at;
  };
  // The order of the rows matters, as the best is checked after each insert. It goes from none to
  // "negative", then "b", which holds against "a", then "later", "earlier-best" and finally "z",
  // which ties on reward and time and wins by its greater id.
  const Row rows_in[] = {
      {"unscored", Value::null(), "2026-01-01T00:00:09Z"},
      {"negative", Value(-0.5), "2026-01-01T00:00:01Z"},
      {"b", Value(0.5), "2026-01-01T00:00:02Z"},
      {"a", Value(0.5), "2026-01-01T00:00:02Z"},  // same reward and time: "b" stays first
      {"later", Value(0.5), "2026-01-01T00:00:03Z"},
      {"earlier-best", Value(0.75), "2026-01-01T00:00:00Z"},
      {"z", Value(0.75), "2026-01-01T00:00:00Z"},
  };
  // The other run's reward of 9.0 beats all those of "r", so a read that forgot to filter by run
  // would return "elsewhere".
  add_run(store(), "other");
  add_candidate(store(), "other", "elsewhere", 9.0);
  EXPECT_FALSE(*rendered_best_candidate_id(store(), "r", {}));
  for (const Row& row : rows_in) {
    SCOPED_TRACE(row.id);
    add_candidate(store(), "r", row.id, row.train_reward, Value::null(), row.updated_at);
    // The expected answer comes from a plain sort over the table, run afresh each turn, and so
    // doesn't depend on any kept state.
    const std::vector<std::string> sorted = column(
        store().connection(),
        "SELECT candidate_id FROM candidates WHERE run_id = 'r' AND train_reward IS NOT NULL "
        "ORDER BY train_reward DESC, updated_at DESC, candidate_id DESC LIMIT 1");
    auto best = rendered_best_candidate_id(store(), "r", {});
    ASSERT_TRUE(best) << best.error().to_string();
    EXPECT_EQ(*best, sorted.empty() ? std::nullopt : std::optional<std::string>(sorted.front()));
  }
  // The record becomes 200000 times the letter x, which isn't JSON either, so finding the best
  // candidate must not involve parsing it.
  exec(store().connection(),
       "UPDATE candidates SET record_json = printf('%.*c', 200000, 'x') WHERE candidate_id = 'z'");
  EXPECT_EQ(*rendered_best_candidate_id(store(), "r", {}), "z");

  // The kept rewards follow every kind of write, on this connection and others.
  const std::filesystem::path path = dir_ / "workspace.sqlite";
  // Temporary tables and triggers belong to one SQLite connection, so this second connection has
  // to keep its own state and learn of writes made elsewhere.
  WorkspaceStore other = open_store(path);
  // Wraps a statement so that it runs later, when the loop reaches it. The text is captured by
  // copy because the closure outlives this call.
  auto sql = [this](std::string text) { return [this, text] { exec(store().connection(), text); }; };
  struct Write {
    std::string what;
    std::function<void()> run;
  };
  // The writes build on each other, so their order matters. The best goes from "earlier-best"
  // (0.75, unchanged by the moved time) to "negative" (2.0), then "b" (3.0), back to "negative"
  // once "b" is deleted, then "unscored" (5.0), "earlier-best" (6.0) and finally none. The
  // replaced row is a case of its own because SQLite fires delete triggers for a replace only when
  // recursive triggers are on.
  const std::vector<Write> writes = {
      {"the best reward lowered", sql("UPDATE candidates SET train_reward = 0.1 WHERE candidate_id = 'z'")},
      {"a tie's update time moved",
       sql("UPDATE candidates SET updated_at = '2026-01-01T00:00:04Z' WHERE candidate_id = 'a'")},
      {"an upsert of a stored row",
       sql("INSERT INTO candidates SELECT * FROM candidates WHERE run_id = 'r' AND candidate_id = "
           "'negative' ON CONFLICT (run_id, candidate_id) DO UPDATE SET train_reward = 2.0")},
      {"a row replaced",
       sql("INSERT OR REPLACE INTO candidates SELECT run_id, candidate_id, parent_id, source, "
           "status, payload_json, lever_bundle_json, minibatch_reward, 3.0, heldout_reward, "
           "record_json, updated_at FROM candidates WHERE run_id = 'r' AND candidate_id = 'b'")},
      {"a transaction rolled back",
       [&] {
         exec(store().connection(), "BEGIN");
         exec(store().connection(), "UPDATE candidates SET train_reward = 9.0 WHERE candidate_id = 'later'");
         // Reading inside the transaction makes the kept rewards take in the uncommitted 9.0. The
         // rollback must then undo that as well, or "later" would stay the best.
         EXPECT_EQ(*rendered_best_candidate_id(store(), "r", {}), "later");
         exec(store().connection(), "ROLLBACK");
       }},
      {"the best deleted", sql("DELETE FROM candidates WHERE run_id = 'r' AND candidate_id = 'b'")},
      {"another connection's commit",
       [&] { exec(other.connection(), "UPDATE candidates SET train_reward = 5.0 WHERE candidate_id = 'unscored'"); }},
      {"a trigger gone",
       [&] {
         // Without its trigger the next update goes unrecorded. The read must notice the loss and
         // rebuild, or it would still answer "unscored" with 5.0 when "earlier-best" now has 6.0.
         exec(store().connection(), "DROP TRIGGER temp.kept_queue_counts_candidates_update");
         exec(store().connection(), "UPDATE candidates SET train_reward = 6.0 WHERE candidate_id = 'earlier-best'");
       }},
      {"every reward cleared", sql("UPDATE candidates SET train_reward = NULL WHERE run_id = 'r'")},
      {"the run deleted with its rows", sql("DELETE FROM optimization_runs WHERE run_id = 'r'")},
  };
  for (const Write& write : writes) {
    write.run();
    const std::vector<std::string> sorted = column(
        store().connection(),
        "SELECT candidate_id FROM candidates WHERE run_id = 'r' AND train_reward IS NOT NULL "
        "ORDER BY train_reward DESC, updated_at DESC, candidate_id DESC LIMIT 1");
    const std::optional<std::string> expected =
        sorted.empty() ? std::nullopt : std::optional<std::string>(sorted.front());
    // Opened anew after each write, this connection has nothing kept from earlier turns, while the
    // other two carry their state along.
    WorkspaceStore fresh = open_store(path);
    for (WorkspaceStore* reader : {&store(), &fresh, &other}) {
      auto best = rendered_best_candidate_id(*reader, "r", {});
      ASSERT_TRUE(best) << best.error().to_string();
      EXPECT_EQ(*best, expected) << write.what;
    }
    EXPECT_EQ(*rendered_best_candidate_id(store(), "other", {}), "elsewhere") << write.what;
    // Turns each row into one line of text so that two tables can be compared as lists. The
    // missing reward is replaced by a word because joining with NULL would make the whole line
    // NULL.
    auto rows = [this](std::string_view from) {
      return column(store().connection(),
                    fmt::format("SELECT run_id || '|' || candidate_id || '|' || "
                                "ifnull(train_reward, 'null') || '|' || updated_at FROM {} "
                                "ORDER BY 1",
                                from));
    };
    // Comparing whole tables catches a stale kept row that doesn't happen to change the best
    // candidate. Only runs listed as kept are compared, as the others need no kept rows.
    EXPECT_EQ(rows("temp.kept_candidate_rewards"),
              rows("candidates WHERE run_id IN (SELECT run_id FROM temp.kept_queue_count_runs)"))
        << write.what;
  }
}

// The run's evidence row counts of every table, counted.
Json counted_evidence(WorkspaceStore& store, std::string_view run_id) {
  // Counts each table directly, giving an object of the same shape as the rendered status so that
  // the two compare whole. A failed count is recorded as a failure and entered as 0.
  Json out = Json::object();
  for (const char* table : {"artifact_refs", "trace_annotations", "evidence_frames",
                            "verifier_jobs", "subagent_invocations", "invariant_violations",
                            "manifests"}) {
    auto count = store.count_where(table, run_id);
    EXPECT_TRUE(count) << count.error().to_string();
    out[table] = count ? *count : 0;
  }
  return out;
}

TEST_F(ReadModelsRecordsTest, KeptEvidenceCountsEqualTheCountedRowsAfterEveryKindOfWrite) {
  // Rows name the frame, candidate and report "x" wherever the fixture fills a column in.
  add_run(store(), "r2");
  // These parent rows come first because the evidence rows added later refer to "x". Deleting them
  // further down also tests removals that reach the evidence tables indirectly.
  for (const char* run : {"r", "r2"}) {
    add_candidate(store(), run, "x");
    insert_row(store(), "sensor_frames", {{"run_id", run}, {"sensor_frame_id", "x"}});
    insert_row(store(), "invariant_reports", {{"run_id", run}, {"report_id", "x"}});
  }
  const std::filesystem::path path = dir_ / "workspace.sqlite";
  WorkspaceStore other = open_store(path);  // another connection to the same file
  // Adds one row to six of the seven counted tables. The manifest is inserted separately below,
  // once for "r", and "r2" never gets one.
  auto every_table = [this](std::string_view run, std::string_view id) {
    insert_row(store(), "artifact_refs", {{"run_id", run}, {"path", id}});
    insert_row(store(), "trace_annotations", {{"run_id", run}, {"annotation_id", id}});
    insert_row(store(), "evidence_frames", {{"run_id", run}, {"evidence_frame_id", id}});
    insert_row(store(), "verifier_jobs", {{"run_id", run}, {"verifier_job_id", id}});
    insert_row(store(), "subagent_invocations", {{"run_id", run}, {"invocation_id", id}});
    insert_row(store(), "invariant_violations", {{"run_id", run}, {"violation_id", id}});
  };
  auto sql = [this](std::string text) { return [this, text] { exec(store().connection(), text); }; };
  struct Write {
    std::string what;
    std::function<void()> run;
  };
  // The writes add up from one entry to the next. For "r", artifact_refs goes 1, 2, back to 2
  // after the rollback, 1 after the delete and 2 after the other connection's insert.
  const std::vector<Write> writes = {
      {"a row of every table", [&] { every_table("r", "1"); }},
      {"more rows, of both runs",
       [&] {
         every_table("r", "2");
         every_table("r2", "1");
         insert_row(store(), "manifests", {{"run_id", "r"}});
       }},
      {"an upsert of a stored row",
       sql("INSERT INTO evidence_frames SELECT * FROM evidence_frames WHERE run_id = 'r' AND "
           "evidence_frame_id = '1' ON CONFLICT (run_id, evidence_frame_id) DO UPDATE SET "
           "summary = 'again'")},
      {"a transaction rolled back",
       [&] {
         exec(store().connection(), "BEGIN");
         every_table("r", "9");
         // The counts must include the transaction's own uncommitted rows. One change comes before
         // this read and one after it, so the rollback has to restore the kept counts from both.
         EXPECT_EQ(*rendered_evidence_status(store(), "r"), counted_evidence(store(), "r"));
         exec(store().connection(), "DELETE FROM manifests");
         exec(store().connection(), "ROLLBACK");
       }},
      {"a row deleted", sql("DELETE FROM artifact_refs WHERE run_id = 'r' AND path = '2'")},
      {"a frame deleted with what derives from it",
       sql("DELETE FROM sensor_frames WHERE run_id = 'r'")},
      {"a report deleted with its violations",
       sql("DELETE FROM invariant_reports WHERE run_id = 'r2'")},
      {"another connection's commit",
       [&] {
         exec(other.connection(),
              "INSERT INTO artifact_refs (run_id, path, kind, sha256, bytes, retention) SELECT "
              "run_id, 'by-other', kind, sha256, bytes, retention FROM artifact_refs WHERE "
              "run_id = 'r' LIMIT 1");
       }},
      {"a counting trigger gone",
       [&] {
         // With the trigger gone, the next insert isn't counted as it happens. A stale count would
         // stay at 2 frames where the table holds 3.
         exec(store().connection(), "DROP TRIGGER temp.kept_queue_counts_evidence_frames_insert");
         insert_row(store(), "evidence_frames", {{"run_id", "r"}, {"evidence_frame_id", "3"}});
       }},
      {"a run deleted with its rows", sql("DELETE FROM optimization_runs WHERE run_id = 'r2'")},
  };
  for (const Write& write : writes) {
    write.run();
    for (const char* run : {"r", "r2"}) {
      // Counted first, straight from the tables, and then used as the reference for the four reads
      // below.
      const Json expected = counted_evidence(store(), run);
      auto kept = rendered_evidence_status(store(), run);
      ASSERT_TRUE(kept) << kept.error().to_string();
      EXPECT_EQ(*kept, expected) << write.what << ", " << run;
      // The combined read has its own path to the evidence counts, so it is checked beside the
      // separate one.
      auto together = rendered_counts(store(), run);
      ASSERT_TRUE(together) << together.error().to_string();
      EXPECT_EQ(together->evidence, expected) << write.what << ", together, " << run;
      // A connection that has kept nothing yet, as a fresh process opens.
      WorkspaceStore fresh = open_store(path);
      EXPECT_EQ(*rendered_evidence_status(fresh, run), expected) << write.what << ", fresh, " << run;
      EXPECT_EQ(*rendered_evidence_status(other, run), expected) << write.what << ", other, " << run;
    }
  }
  // Fixed numbers guard against two sides that agree but are both wrong. Frames "1", "2" and "3"
  // remain after the deletes, while the annotations of "r" went with its sensor frame.
  EXPECT_EQ(counted_evidence(store(), "r")["evidence_frames"], 3);
  EXPECT_EQ(counted_evidence(store(), "r")["trace_annotations"], 0);
}

TEST_F(ReadModelsRecordsTest, LatestRenderedStateByHighestSequence) {
  EXPECT_FALSE(*latest_rendered_state(store(), "r"));
  // Sequence 10 is neither the first nor the last inserted, and as text it would sort below both 2
  // and 9, so only a numeric comparison finds "evaluating".
  add_rendered_state(store(), "r", 2, "proposing");
  add_rendered_state(store(), "r", 10, "evaluating");
  add_rendered_state(store(), "r", 9, "paused");
  auto latest = latest_rendered_state(store(), "r");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->run_phase, "evaluating");
  // This test adds no limits for "r", so the rendered budget status is an error and not an empty
  // object.
  EXPECT_NE(error_text(rendered_budget_status(store(), "r", env_)).find("has no run_limits record"),
            std::string::npos);
}

// --- Campaign usage -----------------------------------------------------------------------------

TEST_F(ReadModelsRecordsTest, CampaignUsageRollsUpTerminalRequests) {
  struct Request {
    const char* id;
    const char* status;
    const char* submitted_at;
    Value cost;
    Value usage;
  };
  // "q4" is still running, so its 9.0 must stay out of the totals, which come to 0.5 + 0.25 + 1.0
  // = 1.75. "q1" and "q3" share a submission time and are stored in reverse id order, so the
  // expected q2, q1, q3 needs the request id as tie-breaker.
  const Request requests[] = {
      {"q3", "failed", "2026-01-01T00:00:02Z", 0.5, "{\"t\":1}"},
      {"q2", "completed", "2026-01-01T00:00:01Z", 0.25, "not json"},
      {"q1", "cancelled", "2026-01-01T00:00:02Z", 1.0, Value::null()},
      {"q4", "running", "2026-01-01T00:00:00Z", 9.0, Value::null()},
  };
  for (const Request& q : requests)
    insert_row(store(), "run_requests",
               {{"request_id", q.id}, {"run_id", std::string("run-") + q.id}, {"status", q.status},
                {"submitted_at", q.submitted_at}, {"campaign_id", "camp"}, {"cost_usd", q.cost},
                {"usage_json", q.usage}});
  auto usage = campaign_usage(store(), "camp");
  ASSERT_TRUE(usage) << usage.error().to_string();
  // The terminal count includes the failed and the cancelled run as well as the completed one.
  EXPECT_EQ(usage->at("terminal_run_count"), 3);
  EXPECT_EQ(usage->at("failed_run_count"), 1);
  EXPECT_EQ(usage->at("cancelled_run_count"), 1);
  EXPECT_EQ(usage->at("cost_usd"), 1.75);
  std::vector<std::string> order;
  for (const Json& run : usage->at("runs")) order.push_back(run.at("request_id"));
  EXPECT_EQ(order, (std::vector<std::string>{"q2", "q1", "q3"}));
  // Usage text that doesn't parse becomes null for that run and doesn't fail the whole rollup.
  EXPECT_TRUE(usage->at("runs")[0].at("usage").is_null());
  EXPECT_EQ(usage->at("runs")[2].at("usage"), test_support::parse(R"({"t":1})"));

  // One terminal run without a cost makes the campaign total unknown, while the costs of the
  // single runs are still reported.
  exec(store().connection(), "UPDATE run_requests SET cost_usd = NULL WHERE request_id = 'q1'");
  usage = campaign_usage(store(), "camp");
  EXPECT_TRUE(usage->at("cost_usd").is_null());
  EXPECT_EQ(usage->at("runs")[0].at("cost_usd"), 0.25);
  // An unknown campaign still gives the full object: zero counts, an empty list of runs and a null
  // cost, not 0.
  EXPECT_EQ(*campaign_usage(store(), "unknown"),
            test_support::parse(R"({"campaign_id":"unknown","cancelled_run_count":0,"cost_usd":null,)"
                                R"("failed_run_count":0,"runs":[],"terminal_run_count":0})"));
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
