/*
 * Drives WorkspaceStore against real SQLite files in a temporary directory and checks the outcome
 * through SQL, so that both the store's answers and the state it leaves on disk are pinned.
 * Depending on the test, the file is new, built from an SQL fixture, or altered through a raw
 * connection before the store opens it. The two name lists at the top serve the new and the
 * migrated database alike, which must end up with the same tables and indexes. Scopes close a
 * store or connection where the next step needs the file released, and a CommitWatcher created
 * after the setup tells whether later openings wrote anything.
 */
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"
#include "workspace_fixtures.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;  // NOLINT
using test_support::TempDirTest;

// Must stay in SQLite's byte order, because it is compared element by element with a query sorted
// by name. An underscore sorts before a lowercase letter, so "candidate_seed_rewards" comes before
// "candidates".
const std::vector<std::string> kTables = {
    "acceptance_decisions",
    "artifact_refs",
    "budget_commits",
    "budget_releases",
    "budget_reservations",
    "cache_accesses",
    "cache_profiles",
    "candidate_deltas",
    "candidate_payloads",
    "candidate_seed_rewards",
    "candidates",
    "checkpoints",
    "container_contract_snapshots",
    "evaluation_cache",
    "event_stream_events",
    "evidence_frames",
    "frontier_cells",
    "invariant_reports",
    "invariant_violations",
    "manifests",
    "materializations",
    "objective_sets",
    "objectives",
    "operations",
    "optimization_runs",
    "optimizer_jobs",
    "optimizer_state_history",
    "pareto_comparisons",
    "plan_links",
    "projection_freshness",
    "prompt_program_snapshots",
    "rendered_optimizer_states",
    "resolved_run_configs",
    "resource_leases",
    "rollout_events",
    "rollout_jobs",
    "rollouts",
    "run_limits",
    "run_phase_timings",
    "run_requests",
    "runtime_effect_admissions",
    "runtime_effects",
    "score_vectors",
    "scores",
    "sensor_frames",
    "stopper_states",
    "subagent_invocations",
    "taskset_snapshots",
    "trace_annotations",
    "usage_ledger",
    "verifier_jobs",
    "workspace_metadata",
};

// Sorted like the table list. Indexes that SQLite makes by itself for keys are not listed, as
// their names start with "sqlite" and names_of filters those out.
const std::vector<std::string> kIndexes = {
    "idx_acceptance_decisions_run_decision",
    "idx_budget_commits_run_reservation",
    "idx_budget_releases_run_reservation",
    "idx_budget_reservations_run_status",
    "idx_cache_accesses_run_action",
    "idx_cache_accesses_run_boundary",
    "idx_cache_profiles_run_mode",
    "idx_candidate_deltas_run_parent",
    "idx_candidate_payloads_run_candidate",
    "idx_candidate_seed_rewards_run_candidate",
    "idx_candidate_seed_rewards_run_seed",
    "idx_candidates_run_status",
    "idx_checkpoints_run_kind",
    "idx_checkpoints_run_sequence",
    "idx_checkpoints_run_status",
    "idx_container_contract_snapshots_run_kind",
    "idx_evaluation_cache_run_candidate_example",
    "idx_evaluation_cache_run_materializer",
    "idx_evaluation_cache_run_status",
    "idx_event_stream_events_run_type",
    "idx_evidence_frames_run_kind",
    "idx_frontier_cells_run_status",
    "idx_invariant_reports_run_status",
    "idx_invariant_violations_run_severity",
    "idx_materializations_run_cache_key",
    "idx_materializations_run_candidate",
    "idx_materializations_run_status",
    "idx_objective_sets_run_hash",
    "idx_operations_run_status",
    "idx_operations_subject",
    "idx_optimizer_jobs_run_kind_status",
    "idx_optimizer_jobs_run_lease",
    "idx_optimizer_jobs_run_retry",
    "idx_optimizer_jobs_run_sensor",
    "idx_pareto_comparisons_run_candidates",
    "idx_pareto_comparisons_run_result",
    "idx_plan_links_run_relation",
    "idx_projection_freshness_run_status",
    "idx_prompt_program_snapshots_run_program",
    "idx_rendered_optimizer_states_run_phase",
    "idx_rendered_optimizer_states_run_sequence",
    "idx_resolved_run_configs_run_algorithm",
    "idx_resource_leases_kind_status",
    "idx_resource_leases_run_status",
    "idx_resource_leases_subject",
    "idx_rollout_events_run_kind",
    "idx_rollout_events_run_type",
    "idx_rollout_jobs_run_status",
    "idx_rollouts_run_stage",
    "idx_rollouts_run_status",
    "idx_run_limits_run_policy",
    "idx_run_phase_timings_run_effect",
    "idx_run_phase_timings_run_lane",
    "idx_run_phase_timings_run_started",
    "idx_run_requests_idempotency_key",
    "idx_run_requests_run_id",
    "idx_run_requests_status_priority",
    "idx_runtime_effect_admissions_run_effect",
    "idx_runtime_effect_admissions_run_status",
    "idx_runtime_effects_run_lane",
    "idx_runtime_effects_run_status",
    "idx_runtime_effects_run_subject",
    "idx_score_vectors_run_candidate",
    "idx_score_vectors_run_objective_set",
    "idx_scores_run_objective",
    "idx_scores_run_stage",
    "idx_sensor_frames_run_candidate",
    "idx_stopper_states_run_sequence",
    "idx_stopper_states_run_status",
    "idx_subagent_invocations_run_status",
    "idx_taskset_snapshots_run_split",
    "idx_trace_annotations_run_status",
    "idx_usage_ledger_run_boundary",
    "idx_usage_ledger_run_source",
    "idx_verifier_jobs_run_status",
};

// Any type other than "table" selects the indexes.
std::vector<std::string> names_of(SqliteConnection& connection, std::string_view type) {
  return column(connection, type == "table"
                                ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                  "NOT LIKE 'sqlite%' ORDER BY name"
                                : "SELECT name FROM sqlite_master WHERE type = 'index' AND name "
                                  "NOT LIKE 'sqlite%' ORDER BY name");
}

// name -> (declared type, notnull, default) of a table's columns, in order.
Rows table_info(SqliteConnection& connection, std::string_view table) {
  // The table name is joined into the SQL text, so callers pass plain names from the schema. A
  // missing default becomes the text "NULL", which is also what rows() would print for it.
  return rows(connection,
              "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL') FROM "
              "pragma_table_info('" +
                  std::string(table) + "')");
}

// Gives one string to compare before and after an operation. It covers the schema and the metadata
// rows, not the contents of other tables.
std::string schema_dump(const std::filesystem::path& path) {
  // Opened read-only so that taking the dump cannot itself change what is being compared.
  auto connection = raw(path, SqliteOpenMode::ReadOnly);
  std::string out;
  // The sql column is NULL for indexes SQLite creates by itself, hence the COALESCE. Ordering by
  // name makes two dumps comparable whatever order the objects were created in.
  for (auto& row : rows(connection,
                        "SELECT type, name, COALESCE(sql, '') FROM sqlite_master "
                        "ORDER BY name"))
    out += row[0] + " " + row[1] + " " + row[2] + "\n";
  for (auto& row : rows(connection, "SELECT key, value FROM workspace_metadata ORDER BY key"))
    out += row[0] + "=" + row[1] + "\n";
  return out;
}

// Runs a fixture script over a raw connection, so none of the store's own setup or migration
// touches the file. The connection closes on return, before the test opens the store.
void load_fixture(const std::filesystem::path& path, std::string_view name) {
  auto sql = read_file(std::filesystem::path(TAVRO_SOURCE_DIR) / "tests/fixtures/workspace" / name);
  ASSERT_TRUE(sql) << sql.error().to_string();
  auto connection = raw(path);
  exec(connection, *sql);
}

class WorkspaceStoreTest : public TempDirTest {
 protected:
  // Names the file without creating it. Whether it exists depends on what the test has opened or
  // loaded so far.
  std::filesystem::path db() const { return dir_ / "workspace.sqlite"; }
};

TEST_F(WorkspaceStoreTest, FreshDatabaseHasEveryTableIndexAndTheMetadata) {
  auto store = open_store(db());
  EXPECT_EQ(names_of(store.connection(), "table"), kTables);
  EXPECT_EQ(names_of(store.connection(), "index"), kIndexes);
  // The sizes are checked apart from the names, so adding a table or index means changing the
  // count here as well as the list.
  EXPECT_EQ(kTables.size(), 52u);
  EXPECT_EQ(kIndexes.size(), 75u);
  const Rows metadata =
      rows(store.connection(), "SELECT key, value FROM workspace_metadata ORDER BY key");
  ASSERT_EQ(metadata.size(), 2u);
  // The backfill marker is present even though a new database has no frames to backfill. Its value
  // is left unchecked.
  EXPECT_EQ(metadata[0][0], std::string(kSeedRewardBackfillKey));
  EXPECT_EQ(metadata[1],
            (std::vector<std::string>{"schema_version", "tavro_optimizers.workspace.v1"}));
  // The journal mode is stored in the file, while foreign key enforcement belongs to the
  // connection and has to be switched on at each opening.
  EXPECT_EQ(column(store.connection(), "PRAGMA journal_mode").at(0), "wal");
  EXPECT_EQ(column(store.connection(), "PRAGMA foreign_keys").at(0), "1");
}

// A compacted cursor frees megabytes a step; zeroing the freed pages would write them all to
// the log again.
TEST_F(WorkspaceStoreTest, FreeingALargeRowWritesFewPages) {
  auto store = open_store(db());
  auto& c = store.connection();
  ASSERT_TRUE(c.execute("CREATE TABLE scratch (body BLOB)"));
  // A body of 2,000,000 bytes spreads over a long chain of pages, all of which the DELETE below
  // frees at once.
  ASSERT_TRUE(c.execute("INSERT INTO scratch VALUES (zeroblob(2000000))"));
  std::filesystem::path log = db();
  // Appending with += adds to the file name itself. The /= operator would make "-wal" a path
  // component below the database.
  log += "-wal";
  // Measured after the insert, so the difference covers the DELETE alone. The sizes are unsigned:
  // a log that shrank in between would wrap to a huge number and fail the check.
  const auto before = std::filesystem::file_size(log);
  ASSERT_TRUE(c.execute("DELETE FROM scratch"));
  const auto written = std::filesystem::file_size(log) - before;
  // The limit is 65,536 bytes, about a thirtieth of the deleted body, which leaves room for
  // bookkeeping pages but not for the body's own pages.
  EXPECT_LT(written, 64u * 1024u) << "the freed pages were written again";
}

// A step that finds the log long copies it into the file and, when the copy took the whole log,
// syncs the file then, so that the step's writes start the log over. With a reader holding an
// older state the copy stops short: the file is left for the step's own sync to cover, or, when
// its owner does not sync it, synced at the step's commit. Either way nothing is lost.
TEST_F(WorkspaceStoreTest, AStepCopiesALongLogAndSyncsTheFileAtOnceOrLeavesItToTheStepsSync) {
  // The log's header salt, which changes each time SQLite starts the log over.
  auto salt = [&] {
    // Read straight from the file, since SQL does not expose the salt. The header is 32 bytes long
    // and its two 4-byte salt values start at offset 16.
    std::ifstream in(db().string() + "-wal", std::ios::binary);
    std::string header(32, '\0');
    in.read(header.data(), 32);
    return header.substr(16, 8);
  };
  for (const bool reader_open : {false, true}) {
    SCOPED_TRACE(reader_open ? "a reader holds an older state" : "no reader");
    // Both passes use the same path, so the second must start from nothing. The log and
    // shared-memory files go too, because a leftover log belongs to the database just removed.
    std::filesystem::remove(db());
    std::filesystem::remove(db().string() + "-wal");
    std::filesystem::remove(db().string() + "-shm");
    {
      // The inner scope closes the store, and the reader if there is one, before the final count
      // is taken from a new opening.
      auto store = open_store(db());
      ASSERT_TRUE(store.connection().execute("CREATE TABLE scratch (body BLOB)"));
      std::optional<SqliteConnection> reader;
      if (reader_open) {
        auto opened = SqliteConnection::open(db());
        ASSERT_TRUE(opened);
        reader = std::move(*opened);
        // A plain BEGIN takes no snapshot yet. The SELECT below is the first read and fixes the
        // reader's state at an empty table, so it must come before the steps write.
        ASSERT_TRUE(reader->execute("BEGIN"));
        EXPECT_EQ(column(*reader, "SELECT count(*) FROM scratch").at(0), "0");
      }
      // Even steps write a large row and odd steps only begin and commit. Step 0 makes the log
      // long, step 1 copies it, step 2 writes again, and step 3 finds the log long once more.
      for (int step = 0; step < 4; ++step) {
        ASSERT_TRUE(store.begin_step());
        if (step % 2 == 0) {
          // A null pointer means no file is waiting for a sync. In step 2 with a reader the log is
          // still long, but the part the reader allows was already copied in step 1.
          EXPECT_EQ(store.unsynced_file(), nullptr);
          // Taken after begin_step and before the insert, so a change can be put down to this
          // step's own write.
          const std::string before = salt();
          // Past the copy's threshold, in a step: left for the next step to copy.
          ASSERT_TRUE(
              store.connection().execute("INSERT INTO scratch VALUES (zeroblob(68000000))"));
          // The step after the first copy's writes over the log from its start.
          EXPECT_EQ(salt() != before, step == 2 && !reader_open);
        } else if (reader_open && step == 1) {
          // Its owner leaves the sync to the commit.
          ASSERT_NE(store.unsynced_file(), nullptr);
          // With the reader open, step 1 could copy just the part of the log up to the reader's
          // state. That leaves the file changed but unsynced, and the step reports its path.
          EXPECT_EQ(*store.unsynced_file(), db());
        } else if (reader_open) {
          EXPECT_EQ(store.unsynced_file(), nullptr) << "nothing past the reader's state copied";
        } else {
          EXPECT_EQ(store.unsynced_file(), nullptr) << "synced at the copy";
        }
        ASSERT_TRUE(store.commit_step());
        // The commit leaves nothing pending. In step 1 with a reader the test did no sync of its
        // own, so this shows the commit taking care of it.
        EXPECT_EQ(store.unsynced_file(), nullptr);
      }
      if (reader) {
        // Ends the read transaction explicitly, before the reader and then the store are destroyed
        // in reverse order of declaration.
        ASSERT_TRUE(reader->execute("COMMIT"));
      }
    }
    auto store = open_store(db());
    // Steps 0 and 2 inserted one row each, so a count of 2 from a new opening shows that both
    // survived the copying, with and without a reader.
    EXPECT_EQ(column(store.connection(), "SELECT count(*) FROM scratch").at(0), "2");
  }
}

// The SQLite temporary files this process holds open (unlinked as they are made, so only
// their descriptors show them).
int open_temporary_files() {
  int count = 0;
  std::error_code ec;
  // Lists this process's descriptors through Linux's /proc. With the error_code overload, a
  // directory that cannot be opened gives an empty loop and a count of 0 instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The link of an unlinked file reads like "/tmp/etilqs_x (deleted)", so the name is matched by
    // its prefix, which is the one SQLite gives its temporary files. A link that cannot be read is
    // skipped.
    if (!ec && target.filename().string().starts_with("etilqs_")) ++count;
  }
  return count;
}

// A statement that changes more than 64 kB of existing pages inside a step keeps their old
// content for its own rollback; on a file, that journal would stay open for the rest of the
// step and take every later statement's pages too.
TEST_F(WorkspaceStoreTest, AStepsStatementJournalsStayOutOfTemporaryFiles) {
  auto store = open_store(db());
  auto& c = store.connection();
  ASSERT_TRUE(c.execute("CREATE TABLE scratch (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
  // Builds 100 rows of 3000 characters, about 300,000 bytes in all, so that one UPDATE over the
  // table goes well past 64 kB of existing pages.
  ASSERT_TRUE(c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 100) INSERT INTO scratch SELECT i, printf('%3000d', i) FROM n"));
  // A baseline rather than an assumed zero, since other connections in the process may hold
  // temporary files of their own.
  const int before = open_temporary_files();
  ASSERT_TRUE(store.begin_step());
  ASSERT_TRUE(c.execute("UPDATE scratch SET body = body || 'z'"));
  // Checked before the commit, because a statement journal on a file would be closed by the time
  // the step has ended.
  EXPECT_EQ(open_temporary_files(), before);
  ASSERT_TRUE(store.commit_step());
  // The bodies were spaces and digits, so a trailing 'z' can come only from the UPDATE. All 100
  // rows must have it after the commit.
  EXPECT_EQ(column(c, "SELECT count(*) FROM scratch WHERE body LIKE '%z'").at(0), "100");
}

// The recorded list is replaced as a whole, kept separately for each run, and refused when its
// stored text is malformed.
TEST_F(WorkspaceStoreTest, UnrepeatedEventLinesAreRecordedInAStepAndReadBack) {
  auto store = open_store(db());
  // None recorded, then a list, then none again; each read by a later opening too.
  const std::vector<std::vector<std::uint64_t>> lists = {{}, {3, 17, 18}, {0}, {}};
  // A run with nothing recorded reads as an empty list, not as an error.
  EXPECT_EQ(store.unrepeated_event_lines("run-a").value(), std::vector<std::uint64_t>{});
  // Recording demands an open step, so that the list is committed together with the rest of that
  // step's writes.
  EXPECT_FALSE(store.record_unrepeated_event_lines("run-a", lists[1]));  // outside a step
  // The order matters: the last, empty list follows {0}, so it passes only if recording an empty
  // list clears the earlier one.
  for (const auto& lines : lists) {
    ASSERT_TRUE(store.begin_step());
    ASSERT_TRUE(store.record_unrepeated_event_lines("run-a", lines));
    ASSERT_TRUE(store.commit_step());
    // Reads through a second store while the first is still open, which shows the list was
    // committed to the file and not merely held in memory.
    EXPECT_EQ(open_store(db()).unrepeated_event_lines("run-a").value(), lines);
    // Another run's list stays empty throughout, so the stored key must include the run id.
    EXPECT_EQ(store.unrepeated_event_lines("run-b").value(), std::vector<std::uint64_t>{});
  }
  // The stored form is strict: decimal numbers with a single space between them. A stray letter, a
  // double space, a sign and a trailing space must each be refused instead of being read as a
  // shorter list.
  for (const char* bad : {"3 x", "3  4", "-1", "4 "}) {
    SCOPED_TRACE(bad);
    // Written past the store's own recording method, which would not produce such text.
    ASSERT_TRUE(store.connection().execute(
        std::string("INSERT OR REPLACE INTO workspace_metadata (key, value) VALUES "
                    "('unrepeated_event_lines:run-a', '") + bad + "')"));
    auto read = store.unrepeated_event_lines("run-a");
    ASSERT_FALSE(read);
    // The error has to quote the stored text, so that a damaged entry can be found from the
    // message.
    EXPECT_NE(read.error().to_string().find(bad), std::string::npos) << read.error().to_string();
  }
}

TEST_F(WorkspaceStoreTest, TablesAreDeclaredColumnByColumn) {
  auto store = open_store(db());
  // One table of each group, checked against its declaration in full.
  EXPECT_EQ(table_info(store.connection(), "optimizer_jobs"),
            (Rows{{"run_id", "TEXT", "1", "NULL"},
                  {"job_id", "TEXT", "1", "NULL"},
                  {"kind", "TEXT", "1", "NULL"},
                  {"status", "TEXT", "1", "NULL"},
                  {"candidate_id", "TEXT", "0", "NULL"},
                  {"sensor_frame_id", "TEXT", "0", "NULL"},
                  {"attempt", "INTEGER", "1", "1"},
                  {"lease_id", "TEXT", "0", "NULL"},
                  {"worker_id", "TEXT", "0", "NULL"},
                  {"leased_at", "TEXT", "0", "NULL"},
                  {"lease_expires_at", "TEXT", "0", "NULL"},
                  {"heartbeat_at", "TEXT", "0", "NULL"},
                  {"next_retry_at", "TEXT", "0", "NULL"},
                  {"retry_policy_json", "TEXT", "1", "NULL"},
                  {"failure_json", "TEXT", "0", "NULL"},
                  {"payload_json", "TEXT", "1", "NULL"},
                  {"updated_at", "TEXT", "1", "NULL"}}));
  // The key column reports notnull 0, meaning that its declaration carries no explicit NOT NULL.
  // Adding one would change this expectation.
  EXPECT_EQ(table_info(store.connection(), "workspace_metadata"),
            (Rows{{"key", "TEXT", "0", "NULL"}, {"value", "TEXT", "1", "NULL"}}));
  EXPECT_EQ(table_info(store.connection(), "manifests"),
            (Rows{{"run_id", "TEXT", "0", "NULL"},
                  {"manifest_path", "TEXT", "1", "NULL"},
                  {"best_candidate_id", "TEXT", "1", "NULL"},
                  {"cost_usd", "REAL", "0", "NULL"},
                  {"usage_json", "TEXT", "1", "NULL"},
                  {"manifest_json", "TEXT", "1", "NULL"},
                  {"updated_at", "TEXT", "1", "NULL"}}));
  // The two columns declared without the defaults their migrations give.
  EXPECT_EQ(table_info(store.connection(), "sensor_frames")[5],
            (std::vector<std::string>{"task_id", "TEXT", "1", "NULL"}));
  // Positions count from zero, so [9] is the tenth column. A column declared ahead of it would
  // shift the check.
  EXPECT_EQ(table_info(store.connection(), "budget_commits")[9],
            (std::vector<std::string>{"wall_seconds", "INTEGER", "1", "NULL"}));
  // Every foreign key cascades; 52 are declared.
  std::size_t foreign_keys = 0;
  for (const auto& table : kTables) {
    for (auto& fk :
         rows(store.connection(),
              "SELECT DISTINCT id, on_delete FROM pragma_foreign_key_list('" + table + "')")) {
      // A key without cascade would make deleting a run fail or leave rows behind, so the table's
      // name is added to the message.
      EXPECT_EQ(fk[1], "CASCADE") << table;
      ++foreign_keys;
    }
  }
  EXPECT_EQ(foreign_keys, 52u);
}

TEST_F(WorkspaceStoreTest, DeletingARunCascadesButKeepsQueueAndHealthRows) {
  auto store = open_store(db());
  // Parents go in first: the run, then its candidate, then the frame that refers to both by id.
  insert_run(store, "run-1");
  insert_candidate(store, "run-1", "cand-1");
  insert_frame(store, "run-1", frame("frame-1", "cand-1", "task-1", "ex-1", "minibatch", 0.5));
  // The invariant report is filed under '__workspace__', for which no run exists. The insert
  // succeeds with foreign keys enforced, so that column cannot refer to the runs table.
  exec(store.connection(),
       "INSERT INTO run_requests (request_id, run_id, status, config_path, config_json, "
       "container_url, cache_mode, cache_namespace, output_dir, run_dir, submitted_at, "
       "updated_at) VALUES ('req-1', 'run-1', 'queued', 'c', '{}', 'u', 'off', 'n', 'o', 'r', "
       "'t', 't');"
       "INSERT INTO invariant_reports VALUES ('__workspace__', 'rep-1', 'ok', 0, 't', '{}', '{}', "
       "'t');");
  // The seed reward is derived from the frame stored above, so it gets a frame with the same ids
  // and reward.
  ASSERT_TRUE(upsert_candidate_seed_reward_conn(
      store.connection(), "run-1", frame("frame-1", "cand-1", "task-1", "ex-1", "minibatch", 0.5)));
  // Deletes the run row alone. Whatever disappears from the other tables does so through the
  // foreign keys.
  exec(store.connection(), "DELETE FROM optimization_runs WHERE run_id = 'run-1'");
  for (std::string_view table : {"candidates", "sensor_frames", "candidate_seed_rewards"})
    EXPECT_EQ(*store.count_where(table, "run-1"), 0u) << table;
  // The queued request outlives the run it names, although both carry the id "run-1".
  EXPECT_EQ(*store.count_where("run_requests", "run-1"), 1u);
  EXPECT_EQ(*store.count_where("invariant_reports", "__workspace__"), 1u);

  // A derived row needs what it derives from.
  auto orphan = store.connection().execute(
      "INSERT INTO optimizer_state_history VALUES ('no-run', 1, 'a', 'b', 't', 'm', 't', '{}')");
  ASSERT_FALSE(orphan);
  // The message is checked so that a refusal for some other reason, such as a wrong number of
  // values, does not pass for foreign key enforcement.
  EXPECT_NE(orphan.error().to_string().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(WorkspaceStoreTest, OpenCreatesParentsAndOpenExistingCreatesNothing) {
  const auto nested = dir_ / "a" / "b" / "c" / "workspace.sqlite";
  // Runs before anything has created the directories, so the later checks can tell whether a
  // refused opening left a trace.
  auto missing = WorkspaceStore::open_existing(nested);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "configuration error: workspace database does not exist: " + nested.string());
  // Tests the topmost missing directory, which catches a partly created path as well as a created
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  auto read_only = WorkspaceStore::open_read_only(nested);
  ASSERT_FALSE(read_only);
  EXPECT_TRUE(read_only.error().is<OptimizerError::Config>());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));

  // The store is a temporary and closes at the end of this statement, so open_existing below meets
  // a finished, closed database.
  ASSERT_TRUE(WorkspaceStore::open(nested));
  EXPECT_TRUE(std::filesystem::is_regular_file(nested));
  auto existing = WorkspaceStore::open_existing(nested);
  ASSERT_TRUE(existing) << existing.error().to_string();
  EXPECT_EQ(existing->path(), nested);
}

TEST_F(WorkspaceStoreTest, SecondOpenCommitsNothing) {
  {
    // Creates the schema and closes the store, so that the openings below find a complete and
    // current file.
    auto first = open_store(db());
  }
  // Created after the first store has closed, so the commits that built the schema are already
  // part of its starting value.
  CommitWatcher watcher(db());
  {
    auto second = open_store(db());
  }
  {
    ASSERT_TRUE(WorkspaceStore::open_existing(db()));
  }
  // An opening that rewrote even an unchanged metadata value would commit and be seen here. A
  // current file must therefore be recognised by reading alone.
  EXPECT_FALSE(watcher.saw_commit());
}

TEST_F(WorkspaceStoreTest, OtherSchemaVersionIsRewrittenToOurs) {
  {
    auto store = open_store(db());
  }
  {
    // Edited over a raw connection, which closes before the store opens the file and sees the
    // other version.
    auto connection = raw(db());
    exec(connection,
         "UPDATE workspace_metadata SET value = 'tavro_optimizers.workspace.v0' "
         "WHERE key = 'schema_version'");
  }
  auto store = open_store(db());
  EXPECT_EQ(column(store.connection(),
                   "SELECT value FROM workspace_metadata WHERE key = 'schema_version'"),
            (std::vector<std::string>{"tavro_optimizers.workspace.v1"}));
}

TEST_F(WorkspaceStoreTest, OlderShapeIsMigratedRebuiltAndIndexed) {
  // The script lays out the old tables with a few rows in them, so the opening has to carry data
  // over as well as change the schema.
  load_fixture(db(), "older_shape.sql");
  auto store = open_store(db());
  auto& c = store.connection();
  EXPECT_EQ(names_of(c, "table"), kTables);  // no *_nonnull_cost table is left
  // Rebuilding a table by copying and renaming drops its indexes, so the full list shows that they
  // were created again afterwards.
  EXPECT_EQ(names_of(c, "index"), kIndexes);
  EXPECT_EQ(column(c, "SELECT value FROM workspace_metadata WHERE key = 'schema_version'"),
            (std::vector<std::string>{"tavro_optimizers.workspace.v1"}));
  EXPECT_EQ(column(c, "PRAGMA journal_mode").at(0), "wal");

  // Migrated columns come last, with their defaults in the old rows.
  const Rows requests = table_info(c, "run_requests");
  // Found by position, because appended columns keep the order in which the migrations added them.
  EXPECT_EQ(requests[20], (std::vector<std::string>{"manual_step", "INTEGER", "1", "0"}));
  EXPECT_EQ(requests.back(), (std::vector<std::string>{"runtime_digest", "TEXT", "0", "NULL"}));
  EXPECT_EQ(rows(c, "SELECT priority, manual_step, idempotency_key FROM run_requests"),
            (Rows{{"3", "0", "NULL"}}));
  // Rows written before the column existed take the migration's default, here empty text, since a
  // NOT NULL column cannot be added to existing rows without one.
  EXPECT_EQ(column(c, "SELECT task_id FROM sensor_frames"), (std::vector<std::string>{""}));
  EXPECT_EQ(column(c, "SELECT resolved_config_digest FROM resolved_run_configs"),
            (std::vector<std::string>{""}));
  EXPECT_EQ(rows(c, "SELECT kind, payload_json, trace_ref FROM rollout_events"),
            (Rows{{"", "{}", "NULL"}}));
  EXPECT_EQ(rows(c,
                 "SELECT worker_id, leased_at, lease_expires_at, heartbeat_at, next_retry_at "
                 "FROM optimizer_jobs"),
            (Rows{{"NULL", "NULL", "NULL", "NULL", "NULL"}}));

  // Rebuilt under the current declaration: nullable cost, rows kept column by column
  // (wall_seconds had been appended by its migration before the copy).
  for (std::string_view table : {"budget_commits", "usage_ledger", "manifests"}) {
    // This asks about the table's cost_usd column. True would mean the old NOT NULL declaration is
    // still in place.
    auto not_null = store.column_is_not_null(table);
    ASSERT_TRUE(not_null);
    EXPECT_FALSE(*not_null) << table;
  }
  // The declared default is gone after the rebuild, while the old rows keep the 0 it gave them, as
  // the next check shows.
  EXPECT_EQ(table_info(c, "budget_commits")[9],
            (std::vector<std::string>{"wall_seconds", "INTEGER", "1", "NULL"}));
  // Every copied column has its own value in commit-1, such as 10, 20 and 30 for the three token
  // counts, so a copy that swapped two of them would show up.
  EXPECT_EQ(rows(c,
                 "SELECT budget_commit_id, cost_usd, prompt_tokens, completion_tokens, "
                 "total_tokens, rollout_count, wall_seconds, metadata_json, record_json, "
                 "committed_at FROM budget_commits ORDER BY budget_commit_id"),
            (Rows{{"commit-1", "0.25", "10", "20", "30", "2", "0", "{\"a\":1}", "{\"commit\":1}",
                   "2025-01-01T00:00:01Z"},
                  {"commit-2", "0.5", "1", "2", "3", "1", "0", "{}", "{\"commit\":2}",
                   "2025-01-01T00:00:02Z"}}));
  EXPECT_EQ(rows(c, "SELECT cost_usd, total_tokens FROM usage_ledger"), (Rows{{"0.125", "11"}}));
  EXPECT_EQ(rows(c, "SELECT cost_usd, manifest_json FROM manifests"),
            (Rows{{"1.5", "{\"manifest\":true}"}}));
  // Proves the change by use: the old declaration would refuse a NULL cost.
  exec(c, "UPDATE budget_commits SET cost_usd = NULL WHERE budget_commit_id = 'commit-2'");

  // The old job row reads, its "canceled" written back as "cancelled".
  auto job = store.optimizer_job("run-old", "job-1");
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_EQ(job->status, jobs::OptimizerJobStatus::Cancelled);
  EXPECT_EQ(job->attempt, 2u);
  // Reading alone leaves the row as it was. The new spelling reaches the table when the job is
  // recorded again, which the next check reads back directly.
  ASSERT_TRUE(store.record_optimizer_job(*job));
  EXPECT_EQ(column(c, "SELECT status FROM optimizer_jobs"),
            (std::vector<std::string>{"cancelled"}));

  // The frame stored before seed rewards existed got its row from the backfill.
  EXPECT_EQ(rows(c,
                 "SELECT candidate_id, seed_id, evaluation_stage, reward FROM "
                 "candidate_seed_rewards"),
            (Rows{{"cand-1", "task-1", "minibatch", "0.75"}}));

  // Nothing is left to do on the next open.
  CommitWatcher watcher(db());
  {
    auto again = open_store(db());
  }
  // The migrations, rebuilds and backfill must each detect that they are done. One that ran again
  // would commit and be noticed here.
  EXPECT_FALSE(watcher.saw_commit());
}

TEST_F(WorkspaceStoreTest, FailedMigrationLeavesTheFileAsItWas) {
  load_fixture(db(), "older_shape_unmigratable.sql");
  // Taken before the store touches the file, as the reference for the comparison after the failed
  // opening.
  const std::string before = schema_dump(db());
  auto store = WorkspaceStore::open(db());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is<OptimizerError::Sqlite>()) << store.error().to_string();
  // The message must name the column at fault, which ties the failure to the fixture's
  // unmigratable part and not to an earlier problem.
  EXPECT_NE(store.error().to_string().find("metadata_json"), std::string::npos)
      << store.error().to_string();
  // All schema changes have to be undone together, including those that succeeded before the
  // failing one.
  EXPECT_EQ(schema_dump(db()), before);
  auto connection = raw(db(), SqliteOpenMode::ReadOnly);
  // The switch to WAL is recorded in the file and is not undone by a rollback, so a refused
  // opening must not have made it.
  EXPECT_EQ(column(connection, "PRAGMA journal_mode").at(0), "delete");
}

TEST_F(WorkspaceStoreTest, NonDatabaseAndForeignDatabaseAreRefusedUntouched) {
  const auto text_file = dir_ / "notes.sqlite";
  // Filled with 'x' throughout, so the file lacks the header SQLite requires and is refused on
  // content, not for being empty.
  const std::string junk(4096, 'x');
  ASSERT_TRUE(write_file_atomic(text_file, junk));
  auto refused = WorkspaceStore::open(text_file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OptimizerError::Sqlite>());
  EXPECT_NE(refused.error().to_string().find(text_file.string()), std::string::npos);
  EXPECT_NE(refused.error().to_string().find("not a database"), std::string::npos);
  // Compares the bytes, so a refusal that had first written anything into the file would fail.
  EXPECT_EQ(*read_file(text_file), junk);

  const auto foreign = dir_ / "other.sqlite";
  {
    auto connection = raw(foreign);
    // A valid SQLite database with a table of its own. What marks it as foreign is the lack of
    // workspace_metadata.
    exec(connection,
         "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT);"
         "INSERT INTO accounts VALUES (1, 'a');");
  }
  // Read as raw bytes after the connection has closed, which is stricter than comparing the
  // schema.
  const std::string before = *read_file(foreign);
  // The three functions share one signature, so a single loop can require the same refusal and
  // message from each, including the two that open for writing.
  for (auto* open :
       {&WorkspaceStore::open, &WorkspaceStore::open_existing, &WorkspaceStore::open_read_only}) {
    auto opened = open(foreign);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(),
              "configuration error: not a workspace database: " + foreign.string() +
                  " holds tables but no workspace_metadata");
  }
  EXPECT_EQ(*read_file(foreign), before);
  // A log file would mean that the journal mode had been changed before the database was
  // recognised as foreign.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.sqlite-wal"));
}

TEST_F(WorkspaceStoreTest, ReadOnlyOpenReadsACurrentFileAndRefusesAnOutdatedOne) {
  {
    auto store = open_store(db());
    // The store closes with this scope, so the row is committed before the watcher takes its
    // starting value.
    insert_run(store, "run-1");
  }
  CommitWatcher watcher(db());
  auto reader = WorkspaceStore::open_read_only(db());
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_TRUE(reader->read_only());
  EXPECT_EQ(*reader->count_where("optimization_runs", "run-1"), 1u);
  // The write goes through the raw connection, which shows that the connection itself refuses it
  // and not merely the store's methods.
  auto write = reader->connection().execute("DELETE FROM optimization_runs");
  ASSERT_FALSE(write);
  EXPECT_FALSE(watcher.saw_commit());

  const auto old = dir_ / "old.sqlite";
  load_fixture(old, "older_shape.sql");
  const std::string before = schema_dump(old);
  auto refused = WorkspaceStore::open_read_only(old);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OptimizerError::Config>());
  // A read-only opening cannot migrate, so the message has to tell the user what will: one opening
  // with write access.
  EXPECT_NE(refused.error().to_string().find("must be opened read-write once"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(schema_dump(old), before);
}

TEST_F(WorkspaceStoreTest, MigrationHelpersTakeOnlyTheSchemasNames) {
  auto store = open_store(db());
  // Identifiers cannot be bound as parameters and have to be joined into the SQL text, so the
  // helpers accept known table names and reject the rest before running anything.
  auto unknown = store.ensure_column("accounts; DROP TABLE checkpoints", "x", "TEXT");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<OptimizerError::Invariant>());
  // The column name and the type are checked too, as either could otherwise carry extra SQL into
  // the statement.
  EXPECT_FALSE(store.ensure_column("checkpoints", "x TEXT, y", "TEXT"));
  EXPECT_FALSE(store.ensure_column("checkpoints", "extra", "TEXT DEFAULT (1); DROP"));
  EXPECT_FALSE(store.column_is_not_null("no_such_table"));
  // The table exists in every SQLite database but is not part of the workspace schema, so it is
  // refused like an unknown name.
  EXPECT_FALSE(store.count_where("sqlite_master", "r"));
  EXPECT_EQ(*store.column_is_not_null("checkpoints"), true);     // a checkpoint's cost is required
  EXPECT_EQ(*store.column_is_not_null("artifact_refs"), false);  // no cost_usd at all

  ASSERT_TRUE(store.ensure_column("checkpoints", "extra_note", "TEXT"));
  // SQLite refuses to add a column twice, so the second call succeeds only because the helper
  // looks for the column first.
  ASSERT_TRUE(store.ensure_column("checkpoints", "extra_note", "TEXT"));  // present: nothing
  EXPECT_EQ(table_info(store.connection(), "checkpoints").back()[0], "extra_note");
}

TEST_F(WorkspaceStoreTest, CountingOperations) {
  auto store = open_store(db());
  insert_run(store, "run-1");
  // Checked before and after the insert, so an answer that ignored the table would fail one of the
  // two.
  EXPECT_EQ(*store.has_manifest("run-1"), false);
  exec(store.connection(),
       "INSERT INTO manifests VALUES ('run-1', 'm', 'c', NULL, '{}', '{}', 't')");
  EXPECT_EQ(*store.has_manifest("run-1"), true);
  EXPECT_EQ(*store.count_where("manifests", "run-1"), 1u);
  // The run id is bound as ?1. Run "run-2" has no manifest, so the row of "run-1" must not be
  // counted.
  EXPECT_EQ(*store.count_run_query("SELECT COUNT(*) FROM manifests WHERE run_id = ?1", "run-2"),
            0u);
  // The result is unsigned, so a negative value is raised to 0. Converted directly, -5 would
  // become a number near 2 to the power of 64.
  EXPECT_EQ(*store.scalar_count("SELECT -5"), 0u);
  EXPECT_EQ(*store.scalar_count("SELECT COUNT(*) FROM optimization_runs"), 1u);

  auto empty = store.group_counts(
      "SELECT status, COUNT(*) FROM checkpoints WHERE run_id = ?1 GROUP BY status", "run-1");
  ASSERT_TRUE(empty);
  // Grouping no rows gives an empty map and a successful result, not an error.
  EXPECT_TRUE(empty->empty());
  // The key 'a' comes twice, with 1 and then 3. The later row replaces the earlier one, so the map
  // holds 3 and not the sum 4.
  auto later_wins =
      store.global_group_counts("SELECT 'a', 1 UNION ALL SELECT 'b', 2 UNION ALL SELECT 'a', 3");
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(*later_wins, (std::map<std::string, std::uint64_t>{{"a", 3}, {"b", 2}}));

  // Faults of the statement are SQLite errors.
  struct Case {
    // Holds the finished result, so the queries run while the array below is being built and the
    // loop only inspects the outcomes.
    Result<std::uint64_t> result;
    std::string_view message;
  };
  Case cases[] = {
      {store.scalar_count("SELECT 1 WHERE 0"), "query returned no rows"},
      {store.scalar_count("SELECT COUNT(*) FROM manifests WHERE run_id = ?1"),
       "statement takes 1 parameters but 0 were supplied"},
      {store.count_run_query("SELECT COUNT(*) FROM manifests WHERE run_id = ?1 AND 1 = ?2", "r"),
       "statement takes 2 parameters but 1 were supplied"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_TRUE(c.result.error().is<OptimizerError::Sqlite>());
    // The texts report how many parameters were expected and how many supplied, so a binding
    // mismatch is caught before it can be taken for a count of 0.
    EXPECT_NE(c.result.error().to_string().find(c.message), std::string::npos)
        << c.result.error().to_string();
  }
  // A NULL cannot serve as a text key, so it is reported as an error instead of being filed under
  // an empty name.
  auto null_key = store.global_group_counts("SELECT NULL, 1");
  ASSERT_FALSE(null_key);
  EXPECT_TRUE(null_key.error().is<OptimizerError::Sqlite>());
}

TEST(WorkspaceFreeFunctions, RuntimePinAndLenientJson) {
  // Both halves are compared as literals, so a change of the pinned runtime has to be repeated
  // here.
  EXPECT_EQ(optimizer_runtime_pin(),
            (std::pair<std::string, std::string>{
                "0.2.22", "df2ce6ffca32cfcac6bb7fcae88a57c612c2adf052a32f1741387fcc89712a6f"}));
  // Absent, empty and cut-off text all give null, so a caller cannot tell them apart by the
  // result.
  EXPECT_TRUE(parse_json_or_null(std::nullopt).is_null());
  EXPECT_TRUE(parse_json_or_null("").is_null());
  EXPECT_TRUE(parse_json_or_null("{\"a\":").is_null());
  // The whole text has to be one value. A valid array followed by a second one gives null, not the
  // first array.
  EXPECT_TRUE(parse_json_or_null("[1,2] [3]").is_null());
  EXPECT_EQ(parse_json_or_null("[1,2]"), Json::array({1, 2}));
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
