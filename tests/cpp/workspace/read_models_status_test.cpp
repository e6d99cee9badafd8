// The workspace status document, the run invariant report and workspace health on fixture
// workspaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "read_models_fixture.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_status.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;

// A run whose every derived table agrees with its sources: one of everything, two candidates
// (the second a child of the first with the best train reward), one sensor frame.
void build_healthy_run(WorkspaceStore& store, std::string_view run) {
  const std::string r(run);
  // The run stays in a non-terminal state, so the rules for finished runs do not apply and rows
  // such as a manifest can be left out without a violation.
  add_run(store, run, "rollout_running");
  insert_row(store, "resolved_run_configs", {{"run_id", r}, {"resolved_config_id", "cfg"}});
  add_run_limits(store, limits_record(run));
  // The admission, reservation, commit and release below all copy this record's runtime_effect_id,
  // so the effect must be built first and its id is never typed by hand.
  const auto effect = effect_record(run, "c2", "completed");
  add_effect(store, effect);
  insert_row(store, "runtime_effect_admissions",
             {{"run_id", r}, {"admission_id", "adm"}, {"runtime_effect_id", effect.runtime_effect_id},
              {"status", "admitted"}});
  insert_row(store, "budget_reservations",
             {{"run_id", r}, {"budget_reservation_id", "res"},
              {"runtime_effect_id", effect.runtime_effect_id}, {"status", "committed"}});
  // Commit and release rows share the same shape except for the name of their key column, which is
  // chosen from the table name. Both point at reservation "res", so there is one commit and one
  // release for the one reservation.
  for (std::string_view table : {"budget_commits", "budget_releases"})
    insert_row(store, table,
               {{"run_id", r}, {table == "budget_commits" ? "budget_commit_id" : "budget_release_id", "b"},
                {"runtime_effect_id", effect.runtime_effect_id}, {"budget_reservation_id", "res"}});
  // The parent c1 goes in before c2, which names it as its parent.
  add_candidate(store, run, "c1", 0.5);
  add_candidate(store, run, "c2", 0.7, "c1");
  // Each candidate gets its own payload, decision and plan link, with ids such as "pc1", "ac1" and
  // "lc1". Adding a candidate to this fixture without these rows would leave the per-candidate
  // tables short of the candidates table.
  for (std::string_view c : {"c1", "c2"}) {
    const std::string id(c);
    insert_row(store, "candidate_payloads", {{"run_id", r}, {"candidate_payload_id", "p" + id}, {"candidate_id", id}});
    insert_row(store, "acceptance_decisions",
               {{"run_id", r}, {"acceptance_decision_id", "a" + id}, {"candidate_id", id}, {"decision", "accept"}});
    insert_row(store, "plan_links", {{"run_id", r}, {"plan_link_id", "l" + id}, {"relation", "parent"}});
  }
  // One delta is enough for two candidates, because c2 is the one with a parent.
  insert_row(store, "candidate_deltas",
             {{"run_id", r}, {"candidate_delta_id", "d"}, {"candidate_id", "c2"}, {"parent_candidate_id", "c1"},
              {"operation_kind", "rewrite"}});
  // The frontier holds c2, whose 0.7 beats the 0.5 of c1. The invariant test below counts one
  // train frontier candidate, so this table needs exactly one matching cell.
  insert_row(store, "frontier_cells", {{"run_id", r}, {"frontier_cell_id", "fc"}, {"candidate_id", "c2"}, {"status", "active"}});
  // total_accesses has to equal the number of cache_accesses rows written next, one "hit" and one
  // "miss". Change both together.
  insert_row(store, "cache_profiles", {{"run_id", r}, {"cache_profile_id", "cp"}, {"total_accesses", 2}});
  for (std::string_view a : {"hit", "miss"})
    insert_row(store, "cache_accesses",
               {{"run_id", r}, {"cache_access_id", std::string(a)}, {"action", std::string(a)}, {"boundary", "container"}});
  // Frame f1 is the hub of the evaluation rows: the seed reward, rollout, score, annotation,
  // verifier job and subagent invocation below all refer to it by id. A second frame would need
  // its own score and rollout to keep the run healthy.
  insert_frame(store, run, frame("f1", "c2", "t1", "e1", "full_train", 0.7));
  insert_row(store, "candidate_seed_rewards",
             {{"run_id", r}, {"candidate_id", "c2"}, {"seed_id", "t1"}, {"evaluation_stage", "full_train"},
              {"sensor_frame_id", "f1"}});
  // The materialization and the evaluation cache row are tied together by the shared cache_key
  // "k1".
  insert_row(store, "materializations", {{"run_id", r}, {"materialization_id", "m"}, {"cache_key", "k1"}});
  insert_row(store, "evaluation_cache", {{"run_id", r}, {"cache_key", "k1"}});
  insert_row(store, "rollout_jobs",
             {{"run_id", r}, {"job_id", "rj"}, {"candidate_id", "c2"}, {"status", "completed"},
              {"evaluation_stage", "full_train"}});
  // One rollout for the one frame, and one event for that rollout. A second rollout without an
  // event breaks two rules at once, as the invariant cases below show.
  insert_row(store, "rollouts", {{"run_id", r}, {"rollout_record_id", "ro"}, {"sensor_frame_id", "f1"}});
  insert_row(store, "rollout_events",
             {{"run_id", r}, {"rollout_event_id", "re"}, {"rollout_record_id", "ro"}, {"event_type", "observed"}});
  insert_row(store, "objective_sets", {{"run_id", r}, {"objective_set_id", "os"}});
  insert_row(store, "objectives", {{"run_id", r}, {"objective_id", "o"}});
  // This single score forms one score group, which the one score vector for c2 answers. Deleting
  // either side alone makes the two counts disagree.
  insert_row(store, "scores",
             {{"run_id", r}, {"score_id", "s"}, {"objective_id", "o"}, {"objective", "reward"},
              {"candidate_id", "c2"}, {"sensor_frame_id", "f1"}, {"split", "train"},
              {"evaluation_stage", "full_train"}});
  insert_row(store, "score_vectors",
             {{"run_id", r}, {"score_vector_id", "sv"}, {"objective_set_id", "os"}, {"candidate_id", "c2"}});
  insert_row(store, "trace_annotations", {{"run_id", r}, {"annotation_id", "ta"}, {"sensor_frame_id", "f1"}});
  insert_row(store, "evidence_frames", {{"run_id", r}, {"evidence_frame_id", "ef"}, {"kind", "trace"}});
  insert_row(store, "verifier_jobs", {{"run_id", r}, {"verifier_job_id", "vj"}, {"sensor_frame_id", "f1"}});
  insert_row(store, "subagent_invocations", {{"run_id", r}, {"invocation_id", "si"}, {"sensor_frame_id", "f1"}});
  // One ledger row matches the expected usage count of 1 that run_invariant_counts derives for
  // this run.
  insert_row(store, "usage_ledger", {{"run_id", r}, {"usage_ledger_id", "u"}, {"boundary", "container"}});
  add_transition(store, run, 1, "rollout_running");
  add_event(store, run, 1, "run.started");
  add_rendered_state(store, run, 1, "rollout_running");
}

// A set drops the order and any repeats, so comparing it with an expected set checks exactly which
// rules fired: a missing rule and an extra one both fail the test.
std::set<std::string> violation_ids(const InvariantReport& report) {
  std::set<std::string> ids;
  for (const auto& v : report.violations) ids.insert(v.invariant_id);
  return ids;
}

// Tests get a database path inside their temporary directory and open the store themselves, since
// some need to close and reopen it. no_queue_ is left default-constructed, so passing it to status
// supplies no recovery callback.
class ReadModelsStatusTest : public test_support::TempDirTest {
 protected:
  std::filesystem::path db() const { return dir_ / "workspace.sqlite"; }
  FakeEnv env_;
  RunRequestRecovery no_queue_;
};

TEST_F(ReadModelsStatusTest, FreshWorkspaceHasOnlyTheWorkspaceHealthRecords) {
  auto store = open_store(db());
  // status refreshes the health rows before it reads them. That is why a database nobody has
  // written to still reports one fresh projection and one passing report, both stored under the
  // workspace's own run id.
  auto doc = status(store, no_queue_, env_);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->schema_version, "tavro_optimizers.workspace.v1");
  EXPECT_EQ(doc->db_path, db().string());
  EXPECT_TRUE(doc->runs.empty());
  EXPECT_TRUE(doc->run_requests.empty());
  EXPECT_TRUE(doc->run_requests_by_status.empty());
  EXPECT_TRUE(doc->invariant_violations_by_severity.empty());
  EXPECT_EQ(doc->projection_freshness_by_status, (Breakdown{{"fresh", 1}}));
  EXPECT_EQ(doc->invariant_reports_by_status, (Breakdown{{"pass", 1}}));
  ASSERT_EQ(doc->workspace_projection_freshness.size(), 1u);
  EXPECT_EQ(doc->workspace_projection_freshness[0].projection_name, "run_request_submit_operations");
  ASSERT_TRUE(doc->workspace_invariant_report);
  EXPECT_EQ(doc->workspace_invariant_report->status, "pass");
  EXPECT_EQ(doc->workspace_invariant_report->summary,
            test_support::parse(R"({"run_requests":0,"submit_operations":0})"));
}

TEST_F(ReadModelsStatusTest, CountsAndBreakdownsOfAHealthyRun) {
  auto store = open_store(db());
  build_healthy_run(store, "run-a");
  auto doc = status(store, no_queue_, env_);
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->runs.size(), 1u);
  const WorkspaceRunStatus& run = doc->runs[0];
  EXPECT_EQ(run.state, "rollout_running");
  EXPECT_EQ(run.candidates_rows, 2u);
  EXPECT_EQ(run.sensor_frames_rows, 1u);
  EXPECT_EQ(run.cache_accesses_rows, 2u);
  // A run in a non-terminal state has 26 freshness records. A completed run has 34, as the
  // freshness tests below check, so a new projection rule changes these totals.
  EXPECT_EQ(run.projection_freshness_rows, 26u);
  EXPECT_EQ(run.invariant_reports_rows, 1u);
  EXPECT_EQ(run.manifests_rows, 0u);
  EXPECT_FALSE(run.has_manifest);
  EXPECT_EQ(run.budget_release_count, 1u);
  // The status comes from the candidate rows that add_candidate writes, and both of them count
  // under the same key.
  EXPECT_EQ(run.candidates_by_status, (Breakdown{{"accepted", 2}}));
  EXPECT_EQ(run.cache_accesses_by_action, (Breakdown{{"hit", 1}, {"miss", 1}}));
  EXPECT_EQ(run.cache_accesses_by_boundary, (Breakdown{{"container", 2}}));
  EXPECT_EQ(run.scores_by_objective, (Breakdown{{"reward", 1}}));
  EXPECT_EQ(run.runtime_effects_by_status, (Breakdown{{"completed", 1}}));
  // An effect without a failure class adds no key at all, not an empty one.
  EXPECT_TRUE(run.runtime_effects_by_failure_class.empty());
  EXPECT_EQ(run.rendered_optimizer_states_by_run_phase, (Breakdown{{"rollout_running", 1}}));
  ASSERT_TRUE(run.invariant_report);
  // On failure the streamed number tells how many different rules fired.
  EXPECT_EQ(run.invariant_report->status, "pass") << violation_ids(*run.invariant_report).size();
  EXPECT_TRUE(run.invariant_violations_by_severity.empty());
  ASSERT_TRUE(run.latest_transition);
  EXPECT_EQ(run.latest_transition->to_state, "rollout_running");
  EXPECT_EQ(run.projection_freshness_records.size(), 26u);
  ASSERT_TRUE(run.budget_status.is_object());
  EXPECT_EQ(run.budget_status.at("run_id"), "run-a");
  // The fixture's one commit has no cost, so the spent cost is unknown.
  EXPECT_TRUE(run.budget_status.at("spent_cost_usd").is_null());
  EXPECT_EQ(run.budget_status.at("status"), "unknown_cost");
  // The document totals include the workspace's own records: 26 for the run plus 1 for the
  // workspace gives 27, and 1 + 1 reports gives 2.
  EXPECT_EQ(doc->projection_freshness_by_status, (Breakdown{{"fresh", 27}}));
  EXPECT_EQ(doc->invariant_reports_by_status, (Breakdown{{"pass", 2}}));
}

TEST_F(ReadModelsStatusTest, BreakdownEdgeCases) {
  auto store = open_store(db());
  add_run(store, "r");
  // Lease states: the first rule that applies wins.
  const Columns jobs[] = {
      {{"job_id", "done"}, {"status", "completed"}, {"lease_id", "l1"}},
      {{"job_id", "free"}, {"status", "pending"}},
      {{"job_id", "held"}, {"status", "leased"}, {"lease_id", "l2"}},
      {{"job_id", "late"}, {"status", "leased"}, {"lease_id", "l3"}},
  };
  // Each job is taken by value because the array is const and two shared columns are appended
  // before the insert.
  for (Columns job : jobs) {
    job.push_back({"run_id", "r"});
    job.push_back({"kind", "Proposer"});
    insert_row(store, "optimizer_jobs", job);
  }
  // SQLite's current UTC time is used as the expiry, so the lease counts as expired without the
  // test having to wait.
  exec(store.connection(), "UPDATE optimizer_jobs SET lease_expires_at = datetime('now') WHERE job_id = 'late'");
  add_effect(store, effect_record("r", "a", "failed", "Container"));
  add_effect(store, effect_record("r", "b", "running"));
  // This fifth job has no lease, and its lower-case kind gives the byte-order check below a second
  // key.
  insert_row(store, "optimizer_jobs", {{"run_id", "r"}, {"job_id", "x"}, {"kind", "annotate"}, {"status", "pending"}});

  // read_workspace_status is called directly, so neither queue recovery nor a health refresh runs
  // first and the rows are read as stored.
  auto doc = read_workspace_status(store, env_);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const WorkspaceRunStatus& run = doc->runs.at(0);
  // "done" still carries lease l1 but counts as terminal, because its completed status is looked
  // at before its lease. "free" and "x" are the two unleased jobs, so the five jobs add up as 1 +
  // 1 + 1 + 2.
  EXPECT_EQ(run.optimizer_jobs_by_lease_state,
            (Breakdown{{"lease_active", 1}, {"lease_expired", 1}, {"terminal", 1}, {"unleased", 2}}));
  // Byte order: upper case before lower case.
  EXPECT_EQ(std::vector<std::string>({"Proposer", "annotate"}),
            [&] {
              // The keys are collected in iteration order, which is what the document exposes. "P"
              // is byte 80 and "a" is byte 97, so "Proposer" comes first, while an order that
              // ignores case would put "annotate" first.
              std::vector<std::string> keys;
              for (const auto& [k, v] : run.optimizer_jobs_by_kind) keys.push_back(k);
              return keys;
            }());
  EXPECT_EQ(run.runtime_effects_rows, 2u);
  EXPECT_EQ(run.runtime_effects_by_status, (Breakdown{{"failed", 1}, {"running", 1}}));
  // Two effects exist but one is counted here: "b" is still running and has no failure class.
  EXPECT_EQ(run.runtime_effects_by_failure_class, (Breakdown{{"Container", 1}}));
  // No run limits in this database: the document is still built.
  EXPECT_TRUE(run.budget_status.is_null());
}

TEST_F(ReadModelsStatusTest, RunOrderUsageAndSchemaVersion) {
  auto store = open_store(db());
  // Runs are stored as b, a, c. The earlier time puts c first, and a and b share a time, so the id
  // decides between them. The expected order is c, a, b.
  add_run(store, "b", "ready", "2026-01-02T00:00:00Z");
  add_run(store, "a", "ready", "2026-01-02T00:00:00Z");
  add_run(store, "c", "ready", "2026-01-01T00:00:00Z");
  // Unreadable usage text turns into a null value and does not fail the document, unlike an
  // unreadable report row, which does.
  exec(store.connection(), "UPDATE optimization_runs SET usage_json = 'not json' WHERE run_id = 'a'");
  exec(store.connection(), "UPDATE optimization_runs SET usage_json = '{\"t\":1}' WHERE run_id = 'b'");
  // A newly opened store has this row, so it is deleted afterwards to reach the "unknown"
  // fallback.
  exec(store.connection(), "DELETE FROM workspace_metadata WHERE key = 'schema_version'");
  auto doc = read_workspace_status(store, env_);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->schema_version, "unknown");
  std::vector<std::string> order;
  for (const auto& run : doc->runs) order.push_back(run.run_id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  // Index 1 is run a with the broken text, index 0 is run c with the usage add_run stored, and
  // index 2 is run b with valid JSON. The indexes depend on the order checked just above.
  EXPECT_TRUE(doc->runs[1].usage.is_null());
  EXPECT_TRUE(doc->runs[0].usage.is_null());
  EXPECT_EQ(doc->runs[2].usage, test_support::parse(R"({"t":1})"));
  EXPECT_FALSE(doc->runs[0].latest_transition);
  EXPECT_FALSE(doc->runs[0].latest_rendered_state);
}

TEST_F(ReadModelsStatusTest, RecoveryAndRefreshRunOnlyOnAReadWriteStore) {
  {
    // The inner scope closes this store before the same file is opened again.
    auto store = open_store(db());
    add_run(store, "r");
  }
  int recovered = 0;
  RunRequestRecovery recover = [&](WorkspaceStore&) -> Result<void> {
    ++recovered;
    return {};
  };
  {
    auto store = open_store(db());
    // This call on a writable store runs the recovery once and also stores the 26 freshness rows
    // that the read-only part reads later.
    ASSERT_TRUE(status(store, recover, env_));
    EXPECT_EQ(recovered, 1);
  }
  auto read_only = WorkspaceStore::open_read_only(db());
  ASSERT_TRUE(read_only) << read_only.error().to_string();
  // The watcher starts after the writable stores are closed, so a commit it sees can come from
  // nothing but the read-only calls below.
  CommitWatcher watcher(db());
  auto doc = status(*read_only, recover, env_);
  ASSERT_TRUE(doc) << doc.error().to_string();
  // The count is still 1: on a read-only store status skips the callback as well as the refresh.
  EXPECT_EQ(recovered, 1);
  EXPECT_FALSE(watcher.saw_commit());
  // The health rows of the last refresh are read back as they are.
  EXPECT_EQ(doc->runs.at(0).projection_freshness_records.size(), 26u);
  auto current = current_optimizer_state(*read_only, "r", recover, env_);
  ASSERT_TRUE(current);
  ASSERT_TRUE(*current);
  EXPECT_EQ((*current)->run_id, "r");
  // An unknown run is a successful result holding an empty optional. Callers have to check both
  // levels, as the result says whether the read worked and the optional whether the run exists.
  auto missing = current_optimizer_state(*read_only, "nope", recover, env_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(watcher.saw_commit());
  // Called directly, the refresh reports an error on a read-only store. status therefore has to
  // skip it there, or no read-only caller could get a document.
  EXPECT_FALSE(refresh_workspace_health(*read_only, env_));
}

TEST_F(ReadModelsStatusTest, FailedRecoveryEndsStatusBeforeTheRefresh) {
  auto store = open_store(db());
  RunRequestRecovery failing = [](WorkspaceStore&) -> Result<void> {
    return fail(OptimizerError::Invariant{"queue broken"});
  };
  auto doc = status(store, failing, env_);
  ASSERT_FALSE(doc);
  // The text is searched and not compared whole, so the error may carry more words around the
  // callback's message.
  EXPECT_EQ(doc.error().to_string().find("queue broken") != std::string::npos, true);
  // A completed refresh stores at least the workspace's own report, even with no runs. A count of
  // 0 therefore shows that status returned before refreshing. The column helper gives values as
  // text, hence "0".
  EXPECT_EQ(column(store.connection(), "SELECT COUNT(*) FROM invariant_reports").at(0), "0");
}

TEST_F(ReadModelsStatusTest, AnUnreadableRowFailsOnlyTheReadsThatNeedIt) {
  auto store = open_store(db());
  build_healthy_run(store, "run-a");
  // This first call creates the derived rows, so that there is a stored report to damage.
  ASSERT_TRUE(status(store, no_queue_, env_));
  exec(store.connection(), "UPDATE invariant_reports SET report_json = '{' WHERE run_id = 'run-a'");
  // The plain reader has to be used here, because status would rewrite the damaged report before
  // reading it.
  auto doc = read_workspace_status(store, env_);
  ASSERT_FALSE(doc);
  ASSERT_TRUE(doc.error().is<OptimizerError::Json>());
  EXPECT_NE(doc.error().to_string().find("stored invariant_reports row run_id=\"run-a\" report_id="),
            std::string::npos)
      << doc.error().to_string();
  // The workspace-level report and the freshness rows still read.
  EXPECT_TRUE(invariant_report_for_run(store, std::string(kWorkspaceRunId)));
  // Freshness rows live in a table of their own, so the damaged report does not affect them.
  auto fresh = projection_freshness_for_run(store, "run-a");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 26u);
  // The next refresh rewrites the derived row.
  EXPECT_TRUE(status(store, no_queue_, env_));
}

TEST_F(ReadModelsStatusTest, LatestTransitionParsesDetailsOrGivesNull) {
  auto store = open_store(db());
  add_run(store, "r");
  // Transitions are stored out of order, and 10 is used because a text comparison would place it
  // before 2. The latest one has to be found by number.
  add_transition(store, "r", 2, "proposing", "{\"generation\":3}");
  add_transition(store, "r", 1, "initializing");
  add_transition(store, "r", 10, "rollout_running", "broken");
  auto latest = latest_transition(store, "r");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->sequence_number, 10u);
  EXPECT_EQ((*latest)->to_state, "rollout_running");
  // The details text "broken" is not JSON. The transition is still returned, with null details.
  EXPECT_TRUE((*latest)->details.is_null());
  auto none = latest_transition(store, "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// --- Invariant report --------------------------------------------------------------------------

TEST_F(ReadModelsStatusTest, HealthyRunPassesAndHandBrokenRunsFailWithTheirRules) {
  auto store = open_store(db());
  build_healthy_run(store, "run-a");
  // Checking takes two steps: run_invariant_counts reads the database into plain numbers, and
  // build_run_invariant_report judges those numbers without a store. The cases below change the
  // database and repeat both steps.
  auto counts = run_invariant_counts(store, "run-a");
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(counts->train_frontier_candidates, 1u);
  EXPECT_EQ(counts->usage_ledger_expected, 1u);
  EXPECT_EQ(counts->cache_profile_access_total, 2u);
  const auto healthy = build_run_invariant_report("run-a", "rollout_running", std::nullopt, *counts, "t");
  EXPECT_EQ(healthy.status, "pass") << healthy.violations.size();

  // fired is the complete set of rules expected to fail after breakage is run on the healthy rows.
  struct Case {
    const char* name;
    const char* breakage;
    std::set<std::string> fired;
  };
  // Deleting the score leaves 1 frame with no score and 1 vector with no score group. Copying the
  // rollout as "ro2" gives 2 rollouts for 1 frame, and the copy has no event. Removing the
  // objective set leaves 1 score without a set and 1 score group without a vector.
  const Case cases[] = {
      {"missing score row", "DELETE FROM scores",
       {"scores_cover_sensor_frames", "score_vectors_match_score_groups"}},
      {"rollout count mismatch",
       "INSERT INTO rollouts (run_id, rollout_record_id, candidate_id, sensor_frame_id, example_id, "
       "task_id, split, evaluation_stage, status, reward, event_count, usage_json, metadata_json, "
       "rollout_json, updated_at) SELECT run_id, 'ro2', candidate_id, sensor_frame_id, example_id, "
       "task_id, split, evaluation_stage, status, reward, event_count, usage_json, metadata_json, "
       "rollout_json, updated_at FROM rollouts",
       {"rollouts_match_sensor_frames", "rollout_events_cover_rollouts"}},
      {"no objectives", "DELETE FROM score_vectors; DELETE FROM objective_sets",
       {"scores_have_objective_set", "score_vectors_match_score_groups"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case breaks the rows inside a savepoint, so the next one starts from the healthy run
    // again.
    ASSERT_TRUE(store.connection().execute("SAVEPOINT broken"));
    exec(store.connection(), c.breakage);
    auto broken = run_invariant_counts(store, "run-a");
    ASSERT_TRUE(broken);
    const auto report = build_run_invariant_report("run-a", "rollout_running", std::nullopt, *broken, "t");
    EXPECT_EQ(report.status, "fail");
    EXPECT_EQ(violation_ids(report), c.fired);
    // ROLLBACK TO undoes the changes but keeps the savepoint open. RELEASE is needed to close it,
    // or the savepoints would pile up from case to case.
    ASSERT_TRUE(store.connection().execute("ROLLBACK TO broken; RELEASE broken"));
  }
}

TEST(ReadModelsInvariantReport, CountRuleMessagesAndTerminalRules) {
  // No database is involved: the counts are filled in by hand. Everything left alone stays at its
  // default, which the non-terminal rules accept except for the missing resolved config and run
  // limits.
  RunInvariantCounts counts;
  counts.runtime_effects = 4;
  counts.runtime_effect_admissions = 3;
  auto report = build_run_invariant_report("r", "rollout_running", std::nullopt, counts, "t");
  // The order is fixed as well as the number: the two missing single rows come first, then the
  // mismatch of 3 admissions against 4 effects.
  ASSERT_EQ(report.violations.size(), 3u);
  EXPECT_EQ(report.violations[0].invariant_id, "run_has_resolved_config");
  // source_count is the number of rows required, which is 1 for a rule that wants a single row per
  // run.
  EXPECT_EQ(report.violations[0].details.at("source_count"), 1);
  EXPECT_EQ(report.violations[1].invariant_id, "run_has_run_limits");
  EXPECT_EQ(report.violations[2].message,
            "workspace invariant runtime_effect_admissions_match_runtime_effects failed: "
            "runtime_effect_admissions count 3 must equal runtime_effects count 4");
  // For a run that has not ended, the lease count is left out of the summary.
  EXPECT_FALSE(report.summary.at("runtime").contains("active_resource_leases"));
  EXPECT_EQ(report.summary.at("state"), "rollout_running");

  // These counts satisfy the rules for a finished run except in two places: 1 taskset snapshot
  // where 2 are needed, and 2 leases still active where none may be.
  RunInvariantCounts base;
  base.resolved_run_configs = base.run_limits = 1;
  base.container_contract_snapshots = base.prompt_program_snapshots = base.objective_sets = 1;
  base.cache_profiles = base.event_stream_events = base.usage_ledger = base.stopper_states = 1;
  base.checkpoints = base.manifests = 1;
  base.taskset_snapshots = 1;
  base.active_resource_leases = 2;
  base.usage_ledger_expected = 1;
  base.state_transitions = 1;
  base.rendered_optimizer_states = 1;
  struct Case {
    std::string state;
    std::optional<std::string_view> best;
    std::set<std::string> fired;
  };
  // A blank best candidate counts as missing, and that rule applies to "completed" but not to
  // "cancelled". State names are matched by exact case, so "Completed" is not a terminal state and
  // nothing fires for it.
  const Case cases[] = {
      {"failed", "c", {"terminal_run_has_taskset_snapshots", "terminal_run_releases_resource_leases"}},
      {"completed", "  ", {"terminal_run_has_taskset_snapshots", "completed_run_has_best_candidate",
                          "terminal_run_releases_resource_leases"}},
      {"cancelled", std::nullopt, {"terminal_run_has_taskset_snapshots", "terminal_run_releases_resource_leases"}},
      {"Completed", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const auto r = build_run_invariant_report("r", c.state, c.best, base, "t");
    EXPECT_EQ(violation_ids(r), c.fired);
    // The details are checked in the cases where the rule fired. The last case has no violations,
    // so the loop body does not run for it.
    for (const auto& v : r.violations)
      if (v.invariant_id == "terminal_run_has_taskset_snapshots") {
        EXPECT_EQ(v.details.at("taskset_snapshots"), 1);
        EXPECT_EQ(v.subject_type, "optimization_runs");
        EXPECT_EQ(v.subject_id, "r");
      }
  }
}

TEST_F(ReadModelsStatusTest, StoringAReportTwiceKeepsOneRowPerViolation) {
  auto store = open_store(db());
  add_run(store, "r");
  // Default counts on a ready run break two rules, the missing resolved config and the missing run
  // limits. That is the 2 expected in the violations table.
  const auto report = build_run_invariant_report("r", "ready", std::nullopt, RunInvariantCounts{}, "t1");
  ASSERT_TRUE(upsert_invariant_report(store, report));
  ASSERT_TRUE(upsert_invariant_report(store, report));
  EXPECT_EQ(column(store.connection(), "SELECT COUNT(*) FROM invariant_reports").at(0), "1");
  EXPECT_EQ(column(store.connection(), "SELECT COUNT(*) FROM invariant_violations").at(0), "2");
  RunInvariantCounts fixed;
  fixed.resolved_run_configs = fixed.run_limits = 1;
  // Storing a passing report for the same run has to remove the old violation rows, not just
  // replace the report. Otherwise the table would still list 2 problems under a report that says
  // "pass".
  ASSERT_TRUE(upsert_invariant_report(store, build_run_invariant_report("r", "ready", std::nullopt, fixed, "t2")));
  EXPECT_EQ(column(store.connection(), "SELECT COUNT(*) FROM invariant_violations").at(0), "0");
  auto read = invariant_report_for_run(store, "r");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, "pass");
  // The newer check time shows that the row was replaced, not kept from the first store.
  EXPECT_EQ((*read)->checked_at, "t2");
  auto none = invariant_report_for_run(store, "unknown");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// --- Workspace health ---------------------------------------------------------------------------

TEST(ReadModelsFreshness, RunRecordsByStateAndRule) {
  RunInvariantCounts counts;
  // Having 12 scores for 10 frames is fresh, because this rule asks for at least one score per
  // frame and a surplus is allowed.
  counts.sensor_frames = 10;
  counts.scores = 12;
  counts.score_vectors = 1;
  auto running = run_projection_freshness_records("r", "rollout_running", counts, "t");
  EXPECT_EQ(running.size(), 26u);
  // The record is returned by value, since some calls below pass a temporary vector. The name has
  // to exist in the list, because the search result is dereferenced without a check.
  auto find = [](const std::vector<ProjectionFreshnessRecord>& records, std::string_view name) {
    return *std::find_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.projection_name == name; });
  };
  EXPECT_EQ(find(running, "scores_from_sensor_frames").status, "fresh");
  const auto pareto = find(running, "pareto_comparisons_from_score_vectors");
  // One score vector exists, yet the source count is 0: it comes from pareto_comparisons_expected,
  // which is still 0 here.
  EXPECT_EQ(pareto.source_count, 0u);
  EXPECT_EQ(pareto.status, "fresh");
  // Counted by the full-train candidate pairs, not by every vector of every stage.
  counts.score_vectors = 8;
  counts.pareto_comparisons = 2;
  counts.pareto_comparisons_expected = 2;
  EXPECT_EQ(find(run_projection_freshness_records("r", "completed", counts, "t"),
                 "pareto_comparisons_from_score_vectors")
                .status,
            "fresh");
  // With 6 comparisons expected and 2 present, the lag is 4.
  counts.pareto_comparisons_expected = 6;
  const auto behind = find(run_projection_freshness_records("r", "completed", counts, "t"),
                           "pareto_comparisons_from_score_vectors");
  EXPECT_EQ(behind.status, "stale");
  EXPECT_EQ(behind.lag_count, 4u);
  // Now 8 scores face 10 frames, so the projection is stale with a lag of 2.
  counts.scores = 8;
  const auto stale = find(run_projection_freshness_records("r", "ready", counts, "t"),
                          "scores_from_sensor_frames");
  EXPECT_EQ(stale.status, "stale");
  EXPECT_EQ(stale.lag_count, 2u);
  // A finished run needs exactly one cache profile, so a surplus is stale too: 2 present against 1
  // wanted gives a lag of 1.
  counts.cache_profiles = 2;
  auto done = run_projection_freshness_records("r", "completed", counts, "t");
  // The terminal state adds 8 records to the 26 of a running run.
  EXPECT_EQ(done.size(), 34u);
  const auto profile = find(done, "cache_profile_from_terminal_run");
  EXPECT_EQ(profile.status, "stale");
  EXPECT_EQ(profile.lag_count, 1u);
  EXPECT_EQ(find(done, "taskset_snapshots_from_terminal_run").source_count, 2u);
}

TEST_F(ReadModelsStatusTest, RefreshStoresFreshnessRowsSortedAndQueueChecks) {
  auto store = open_store(db());
  add_run(store, "r", "rollout_running");
  // Three requests are stored, and q1 is marked leased without a lease row of its own. That is the
  // one counted under active_without_lease.
  for (std::string_view id : {"q1", "q2", "q3"})
    insert_row(store, "run_requests",
               {{"request_id", std::string(id)}, {"run_id", "r"},
                {"status", id == "q1" ? "leased" : "queued"}, {"submitted_at", std::string(id)}});
  // Two submit operations for three requests leave the workspace projection one behind, hence
  // "stale" with a lag of 1.
  for (std::string_view id : {"o1", "o2"})
    insert_row(store, "operations",
               {{"operation_id", std::string(id)}, {"operation_type", "submit_run_request"},
                {"run_id", "r"}, {"status", "completed"}});
  // This active lease names a request that does not exist, so it breaks the second queue rule. It
  // does not count as a lease for q1 either, because the subject id differs.
  insert_row(store, "resource_leases",
             {{"resource_lease_id", "rl"}, {"subject_type", "run_request"}, {"subject_id", "gone"},
              {"run_id", "r"}, {"status", "active"}});
  ASSERT_TRUE(refresh_workspace_health(store, env_));
  auto workspace = projection_freshness_for_run(store, std::string(kWorkspaceRunId));
  ASSERT_TRUE(workspace);
  ASSERT_EQ(workspace->size(), 1u);
  EXPECT_EQ((*workspace)[0].status, "stale");
  EXPECT_EQ((*workspace)[0].lag_count, 1u);
  auto report = invariant_report_for_run(store, std::string(kWorkspaceRunId));
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->status, "fail");
  EXPECT_EQ(violation_ids(**report),
            (std::set<std::string>{"active_requests_have_lease", "active_leases_point_to_active_requests"}));
  EXPECT_EQ((*report)->violations[0].details, test_support::parse(R"({"active_without_lease":1})"));

  auto records = projection_freshness_for_run(store, "r");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 26u);
  // The rows come back sorted by projection name, whatever order the refresh stored them in.
  EXPECT_TRUE(std::is_sorted(records->begin(), records->end(), [](const auto& a, const auto& b) {
    return a.projection_name < b.projection_name;
  }));
  exec(store.connection(), "UPDATE optimization_runs SET state = 'completed'");
  ASSERT_TRUE(refresh_workspace_health(store, env_));
  EXPECT_EQ(projection_freshness_for_run(store, "r")->size(), 34u);
  // Moving back to a non-terminal state has to delete the 8 records that exist just for finished
  // runs. A refresh that only inserted and updated would still show 34 here.
  exec(store.connection(), "UPDATE optimization_runs SET state = 'paused'");
  ASSERT_TRUE(refresh_workspace_health(store, env_));
  EXPECT_EQ(projection_freshness_for_run(store, "r")->size(), 26u);
  // A run without records gives an empty list, not an error.
  EXPECT_TRUE(projection_freshness_for_run(store, "unknown")->empty());
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
