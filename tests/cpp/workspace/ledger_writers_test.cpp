/*
 * Checks the writers that store a run's ledger records in SQLite, and the readers that rebuild a
 * stored record's text. The fixture opens a workspace database and starts one run, because ledger
 * rows refer to a run; the tests then write records and compare the raw columns, read with SQL,
 * with expected values. Order matters: an effect has to be stored before its reservation, and the
 * reservation before its commit. JSON members sit in columns of their own while the record text
 * holds references to them, and a read must put them back. Some tests change rows directly with
 * SQL, to pin a clock value or to damage a stored text.
 */
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "lifecycle_fixtures.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;  // NOLINT

// The base class supplies dir_, so its SetUp has to run before the database path is built from it.
// Run "run-1" is started here because the writers below name it as the parent of their rows;
// without it the foreign keys would refuse them.
class LedgerWritersTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The store is held in an optional because it can be opened only once dir_ is known, which is
    // later than the construction of the fixture's members. store() and db() dereference it
    // unchecked, so they may be used only after this line.
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
    start_run(store(), "run-1");
  }
  WorkspaceStore& store() { return *store_; }
  SqliteConnection& db() { return store_->connection(); }

  // The id is fixed, so repeated calls with other statuses write to one row, which is what the
  // three-write test needs. A test that wants separate rows sets materialization_id itself
  // afterwards.
  MaterializationRecord materialization(std::string_view status) {
    MaterializationRecord r;
    r.schema_version = "materialization.v1";
    r.materialization_id = "mat-1";
    r.candidate_id = "cand-1";
    r.status = status;
    return r;
  }
  // cache_hit follows from the reward so that a rewrite moves a second column as well: 0.25 and
  // 0.5 give false, since the comparison is strict, while 0.75 and 1.0 give true. The key is
  // fixed, so successive calls address one row.
  EvaluationCacheRecord cache_entry(double reward) {
    EvaluationCacheRecord r;
    r.schema_version = "evaluation_cache.v1";
    r.cache_key = "key-1";
    r.reward = reward;
    r.status = "completed";
    r.cache_hit = reward > 0.5;
    return r;
  }

  std::optional<WorkspaceStore> store_;
};

// Three writes of each record with moving times and statuses; the table says which value each
// column holds afterwards: the first write's (sticky), a kept one, or the last write's.
TEST_F(LedgerWritersTest, StickyAndReplacedColumnsAfterThreeWrites) {
  // The second write is the one that carries a terminal time. The third has a later planned_at and
  // no terminal time, so the row afterwards shows both rules at once: planned_at stays at second 1
  // and terminal_at stays at second 2, while the status moves on.
  ASSERT_OK(record_runtime_effect(store(), effect("run-1", "effect-1", "planned",
                                                  "2026-01-01T00:00:01Z", std::nullopt)));
  ASSERT_OK(record_runtime_effect(store(), effect("run-1", "effect-1", "completed",
                                                  "2026-01-01T00:00:02Z",
                                                  "2026-01-01T00:00:02Z")));
  ASSERT_OK(record_runtime_effect(store(), effect("run-1", "effect-1", "retry_planned",
                                                  "2026-01-01T00:00:03Z", std::nullopt)));

  // The rollouts go down, 4 then 3 then 2, so that a stored 2 can come from replacement alone:
  // keeping the first or the greatest would leave 4, and adding them up would leave 9.
  ASSERT_OK(record_budget_reservation(
      store(), reservation("run-1", "effect-1", "reserved", "2026-01-01T00:00:01Z", 4)));
  ASSERT_OK(record_budget_reservation(
      store(), reservation("run-1", "effect-1", "committed", "2026-01-01T00:00:02Z", 3)));
  ASSERT_OK(record_budget_reservation(
      store(), reservation("run-1", "effect-1", "released", "2026-01-01T00:00:03Z", 2)));

  // created_at is the database clock; pin the first insert's value to see that it stays.
  ASSERT_OK(record_materialization(store(), "run-1", materialization("planned")));
  ASSERT_OK(record_evaluation_cache(store(), "run-1", cache_entry(0.25)));
  // The clock value is replaced by a text no clock can produce. If a later write refreshed
  // created_at, the marker would be gone, whereas two real times within one second could look the
  // same and hide it.
  exec(db(), "UPDATE materializations SET created_at = 'first-insert'");
  exec(db(), "UPDATE evaluation_cache SET created_at = 'first-insert'");
  ASSERT_OK(record_materialization(store(), "run-1", materialization("cached")));
  ASSERT_OK(record_materialization(store(), "run-1", materialization("completed")));
  ASSERT_OK(record_evaluation_cache(store(), "run-1", cache_entry(0.75)));
  ASSERT_OK(record_evaluation_cache(store(), "run-1", cache_entry(1.0)));

  struct Case {
    const char* sql;
    const char* expected;
  };
  // Each query gives one value per row of its table, and the expected list has one element. A
  // rewrite that inserted a second row would therefore fail the column checks as well as the
  // COUNT(*) checks at the end.
  const Case cases[] = {
      {"SELECT planned_at FROM runtime_effects", "2026-01-01T00:00:01Z"},   // first kept
      {"SELECT terminal_at FROM runtime_effects", "2026-01-01T00:00:02Z"},  // kept, none later
      {"SELECT status FROM runtime_effects", "retry_planned"},              // last write
      {"SELECT json_extract(record_json, '$.planned_at') FROM runtime_effects",
       "2026-01-01T00:00:03Z"},  // the record itself is stored as given
      {"SELECT reserved_at FROM budget_reservations", "2026-01-01T00:00:01Z"},
      {"SELECT status FROM budget_reservations", "released"},
      {"SELECT max_rollouts FROM budget_reservations", "2"},
      {"SELECT created_at FROM materializations", "first-insert"},
      {"SELECT status FROM materializations", "completed"},
      {"SELECT created_at FROM evaluation_cache", "first-insert"},
      {"SELECT reward FROM evaluation_cache", "1.0"},
      {"SELECT cache_hit FROM evaluation_cache", "1"},
      {"SELECT COUNT(*) FROM runtime_effects", "1"},
      {"SELECT COUNT(*) FROM budget_reservations", "1"},
      {"SELECT COUNT(*) FROM materializations", "1"},
      {"SELECT COUNT(*) FROM evaluation_cache", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column(db(), c.sql), std::vector<std::string>{c.expected}) << c.sql;
  }
}

// Each orphan is complete except for a parent that does not exist, so the refusal has to come from
// the schema. The second half then stores the same kinds of record in parent-first order and
// expects them to be accepted.
TEST_F(LedgerWritersTest, ParentRowsFirstOrTheForeignKeyRefusesAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<Result<void>(WorkspaceStore&)> write;
    const char* table;
  };
  const Case orphans[] = {
      {"effect of an unknown run",
       [](WorkspaceStore& s) {
         return record_runtime_effect(
             s, effect("run-unknown", "effect-1", "planned", "2026-01-01T00:00:01Z", {}));
       },
       "runtime_effects"},
      {"reservation before its effect",
       [](WorkspaceStore& s) {
         // Here the run exists and the effect does not, so the missing parent is the effect. This
         // case depends on running before "effect-1" is stored further down; after that the same
         // write would succeed.
         return record_budget_reservation(
             s, reservation("run-1", "effect-1", "reserved", "2026-01-01T00:00:01Z", 1));
       },
       "budget_reservations"},
      {"limits of an unknown run",
       [](WorkspaceStore& s) { return record_run_limits(s, run_limits("run-unknown")); },
       "run_limits"},
  };
  // Matching SQLite's own message tells a foreign key refusal from one made earlier by a check on
  // the record. The count then shows that the refused write left no row behind.
  for (const Case& c : orphans) {
    auto refused = c.write(store());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(error_text(refused).find("FOREIGN KEY constraint failed"), std::string::npos)
        << c.name << ": " << error_text(refused);
    EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM " + std::string(c.table)),
              std::vector<std::string>{"0"})
        << c.name;
  }

  // The order the engine writes in: effect, reservation, commit; a commit before its
  // reservation is refused too.
  ASSERT_OK(record_runtime_effect(
      store(), effect("run-1", "effect-1", "planned", "2026-01-01T00:00:01Z", {})));
  // The effect is stored by now, so the parent still missing is "reservation-1", the id that
  // commit() and reservation() both use. The same commit is accepted once that reservation has
  // been written.
  EXPECT_FALSE(record_budget_commit(store(), commit("run-1", "effect-1")));
  ASSERT_OK(record_budget_reservation(
      store(), reservation("run-1", "effect-1", "reserved", "2026-01-01T00:00:01Z", 1)));
  ASSERT_OK(record_budget_commit(store(), commit("run-1", "effect-1")));
  EXPECT_EQ(column(db(), "SELECT budget_commit_id FROM budget_commits"),
            std::vector<std::string>{"commit-1"});
}

// Blank covers more than the empty string: the ids tried are two spaces, an empty text, a tab and
// a single space. The expected message comes from the check on the record and names the field; a
// statement that had reached SQLite would report a database error instead.
TEST_F(LedgerWritersTest, BlankIdsAreRefusedBeforeTheStatement) {
  auto blank_effect = effect("run-1", "  ", "planned", "2026-01-01T00:00:01Z", {});
  auto blank_run_limits = run_limits("run-1");
  blank_run_limits.run_id = "";
  // Its other fields keep their defaults, and the error still names the id, so the blank id is
  // what gets reported for a record that is otherwise unfilled.
  ObjectiveSetRecord blank_set;
  blank_set.objective_set_id = "\t";

  EXPECT_EQ(error_text(record_runtime_effect(store(), blank_effect)),
            "configuration error: runtime effect record missing runtime_effect_id");
  EXPECT_EQ(error_text(record_run_limits(store(), blank_run_limits)),
            "configuration error: run limits record missing run_id");
  EXPECT_EQ(error_text(record_objective_set(store(), "run-1", blank_set)),
            "configuration error: objective set record missing objective_set_id");
  // The run id is an argument here and not a member of the record, and it is checked in the same
  // way. The cache entry itself has a key and a status, so the argument is the one blank value.
  EXPECT_EQ(error_text(record_evaluation_cache(store(), " ", cache_entry(1.0))),
            "configuration error: evaluation cache record missing run_id");
  // Adding the four counts lets one comparison cover the four tables: counts cannot be negative,
  // so a sum of 0 means that each of them is empty.
  EXPECT_EQ(column(db(), "SELECT (SELECT COUNT(*) FROM runtime_effects) + "
                         "(SELECT COUNT(*) FROM run_limits) + (SELECT COUNT(*) FROM "
                         "objective_sets) + (SELECT COUNT(*) FROM evaluation_cache)"),
            std::vector<std::string>{"0"});
}

TEST_F(LedgerWritersTest, ColumnsFollowTheRecordAndItsJson) {
  auto limits = run_limits("run-1");
  limits.hard_limit = true;
  limits.max_cost_usd = 2.5;
  // The metadata goes both into a column of its own and into the record. The expected column text
  // has no spaces, which is the canonical layout.
  limits.metadata = JsonObject{{"source", "config"}};
  ASSERT_OK(record_run_limits(store(), limits));

  runtime_records::ContainerContractSnapshotRecord snapshot;
  snapshot.schema_version = "container_contract_snapshot.v1";
  snapshot.contract_snapshot_id = "contract-1";
  snapshot.run_id = "run-1";
  // The members are given as b, a and expected back as a, b: the column holds the canonical text,
  // whose keys are sorted, and not the order in which the value was written down.
  snapshot.metadata_response = Json{{"b", 1}, {"a", 2}};
  snapshot.recorded_at = "2026-01-01T00:00:00Z";
  ASSERT_OK(record_container_contract_snapshot(store(), snapshot));

  // max_time_seconds is not set by run_limits(), so its column is an SQL null, which rows() shows
  // as NULL. hard_limit shows as 1 because SQLite has no separate boolean type.
  EXPECT_EQ(rows(db(), "SELECT hard_limit, max_cost_usd, max_time_seconds, metadata_json, "
                       "record_json = (SELECT record_json FROM run_limits) FROM run_limits"),
            (Rows{{"1", "2.5", "NULL", R"({"source":"config"})", "1"}}));
  EXPECT_EQ(rows(db(), "SELECT metadata_response_json, health_response_json, recorded_at "
                       "FROM container_contract_snapshots"),
            (Rows{{R"({"a":2,"b":1})", "NULL", "2026-01-01T00:00:00Z"}}));
  // json_extract turns a JSON true into the integer 1, so this shows that the flag reached the
  // record text as well as the column.
  EXPECT_EQ(column(db(), "SELECT json_extract(record_json, '$.hard_limit') FROM run_limits"),
            std::vector<std::string>{"1"});
}

// A record's text as its row stores it: each member with a column of its own as the reference
// to that column.
std::string stored_record_json(const std::string& record_text,
                               std::initializer_list<std::pair<const char*, const char*>> columns) {
  // Parsing and rewriting puts the references at their canonical places in the text. For the pair
  // metadata and metadata_json, the member's value is replaced by {"row_column":"metadata_json"}.
  // The .value() call relies on the record text being valid JSON.
  Json whole = parse_json(record_text).value();
  for (const auto& [member, column] : columns) whole[member] = Json{{"row_column", column}};
  return write_canonical(whole);
}

// The pairs must follow the writer's own choice of columns. A JSON member that gains or loses a
// column has to be added or removed here too, or the expected record text no longer matches the
// stored one.
std::string stored_cache_record_json(const EvaluationCacheRecord& c) {
  return stored_record_json(record_json(c), {{"actionable_side_info", "actionable_side_info_json"},
                                             {"cache_key_fields", "cache_key_fields_json"},
                                             {"metadata", "metadata_json"},
                                             {"objective_scores", "objective_scores_json"},
                                             {"rollout_payload", "rollout_payload_json"},
                                             {"usage", "usage_json"}});
}

std::string stored_materialization_record_json(const MaterializationRecord& m) {
  return stored_record_json(materialization_record_json(m),
                            {{"candidate_payload", "candidate_payload_json"},
                             {"metadata", "metadata_json"},
                             {"request", "request_json"},
                             {"task", "task_json"}});
}

// The JSON columns of a materialization and a cache entry, and the record's text around them,
// are the canonical texts of the record's values, whatever those hold: keys out of order,
// escapes, non-ASCII text, numbers at the edges of their layout, empty and nested values, a
// value that looks like a reference to a column. The record text refers to the columns that
// hold its members, and reads back whole.
TEST_F(LedgerWritersTest, JsonColumnsAndRecordTextAreTheCanonicalTexts) {
  // The values aim at places where a text can change on its way through: no value, empty
  // containers, negative zero, the smallest positive double, the ends of the signed and unsigned
  // 64-bit ranges, and control characters. The last one has the shape of a column reference, yet
  // it is plain data and must come back as data.
  const Json values[] = {
      Json(),
      Json::object(),
      Json::array(),
      Json{{"zeta", 1}, {"alpha", Json::array({3, 2.5, -0.0, 1e300, 5e-324})}},
      Json{{"text", "quote \" slash \\ tab \t nl \n \x01 \u00e9 \u4e2d \U0001f600"},
           {"nested", {{"b", {{"d", nullptr}, {"c", true}}}, {"a", "x"}}},
           {"big", std::numeric_limits<std::int64_t>::min()},
           {"unsigned", std::numeric_limits<std::uint64_t>::max()}},
      Json{{"row_column", "actionable_side_info_json"}},
  };
  int n = 0;
  for (const Json& value : values) {
    ++n;
    const std::string id = "mat-" + std::to_string(n);
    MaterializationRecord m = materialization("completed");
    m.materialization_id = id;
    // The value is placed at several depths: as a whole member here, then inside an object, inside
    // an array, and in the metadata beside another key. A reference look-alike thus appears both
    // at the top of a column and nested within one.
    m.request = value;
    m.candidate_payload = Json{{"system_prompt", value}};
    m.task = Json::array({value, "row"});
    m.metadata = JsonObject{{"z", value}, {"a", Json(n)}};
    ASSERT_OK(record_materialization(store(), "run-1", m));

    EvaluationCacheRecord c = cache_entry(0.5);
    c.cache_key = "key-" + std::to_string(n);
    c.cache_key_fields = Json{{"fields", Json::array({"b", "a"})}, {"schema_version", value}};
    c.objective_scores = Json::array({value});
    c.actionable_side_info = value;
    c.usage = Json{{"total_tokens", n}, {"detail", value}};
    c.rollout_payload = Json{{"trace", value}, {"reward", 0.5}};
    c.metadata = JsonObject{{"m", value}};
    ASSERT_OK(record_evaluation_cache(store(), "run-1", c));

    // This looks at the stored form, where record_json holds references. The reader is checked
    // next against the full record text, so a fault in writing and a fault in reading show up
    // separately.
    EXPECT_EQ(rows(db(), "SELECT request_json, candidate_payload_json, task_json, metadata_json, "
                         "record_json FROM materializations WHERE materialization_id = '" +
                             id + "'"),
              (Rows{{write_canonical(m.request), write_canonical(m.candidate_payload),
                     write_canonical(m.task), write_canonical(Json(m.metadata)),
                     stored_materialization_record_json(m)}}))
        << value.dump();
    EXPECT_EQ(materialization_record_text(store(), "run-1", id).value(),
              std::optional<std::string>(materialization_record_json(m)))
        << value.dump();
    EXPECT_EQ(rows(db(), "SELECT cache_key_fields_json, objective_scores_json, "
                         "actionable_side_info_json, usage_json, rollout_payload_json, "
                         "metadata_json, record_json FROM evaluation_cache WHERE cache_key = '" +
                             c.cache_key + "'"),
              (Rows{{write_canonical(c.cache_key_fields), write_canonical(c.objective_scores),
                     write_canonical(c.actionable_side_info), write_canonical(c.usage),
                     write_canonical(c.rollout_payload), write_canonical(Json(c.metadata)),
                     stored_cache_record_json(c)}}))
        << value.dump();
    EXPECT_EQ(evaluation_cache_record_text(store(), "run-1", c.cache_key).value(),
              std::optional<std::string>(record_json(c)))
        << value.dump();

    // The payload given beside the record: the row of the record holding it.
    EvaluationCacheRecord holding = c;
    // The changed key gives this write a row of its own, so it cannot pass by finding the row
    // written just above for the same value.
    holding.cache_key += "-beside";
    EvaluationCacheRecord without = holding;
    // The record's own payload is a decoy. It has to lose to the payload passed as the extra
    // argument, so finding "not" or "written" in the row or in the text read back would mean that
    // the wrong one was stored.
    without.rollout_payload = Json{{"not", "written"}};
    ASSERT_OK(record_evaluation_cache(store(), "run-1", without, c.rollout_payload));
    EXPECT_EQ(rows(db(), "SELECT rollout_payload_json, record_json FROM evaluation_cache "
                         "WHERE cache_key = '" + holding.cache_key + "'"),
              (Rows{{write_canonical(c.rollout_payload), stored_cache_record_json(holding)}}))
        << value.dump();
    EXPECT_EQ(evaluation_cache_record_text(store(), "run-1", holding.cache_key).value(),
              std::optional<std::string>(record_json(holding)))
        << value.dump();
  }
  // A missing row is a successful read with no text. Calling .value() on the result first shows
  // that it is not reported as an error.
  EXPECT_EQ(evaluation_cache_record_text(store(), "run-1", "no-such-key").value(), std::nullopt);
  EXPECT_EQ(materialization_record_text(store(), "run-1", "no-such-id").value(), std::nullopt);

  // A row stored whole, as an older file holds it, reads as it stands.
  EvaluationCacheRecord whole = cache_entry(0.25);
  whole.cache_key = "key-whole";
  ASSERT_OK(record_evaluation_cache(store(), "run-1", whole));
  // The full text replaces the one with references, so the reader meets a record with nothing to
  // fill in. The text can be put between single quotes as it is because this record contains no
  // apostrophe.
  exec(db(), "UPDATE evaluation_cache SET record_json = '" + record_json(whole) +
                 "' WHERE cache_key = 'key-whole'");
  EXPECT_EQ(evaluation_cache_record_text(store(), "run-1", "key-whole").value(),
            std::optional<std::string>(record_json(whole)));
}

// A cache entry whose answer holds its side information, objective scores and usage as members
// keeps a long one there alone: its column holds null, the record text refers to the answer's
// member, and the record reads back whole. A short one keeps its column. An answer that has lost
// the member is a Json error, not a record read without it.
TEST_F(LedgerWritersTest, ACacheEntryKeepsTheAnswersLongMembersInTheAnswerAlone) {
  // The lengths fall on both sides of the rule for moving a member. The usage is 19 characters of
  // canonical JSON and keeps its column, while the objective scores, at 151, and the advice, at
  // over 300, are left to the answer.
  EvaluationCacheRecord c = cache_entry(0.5);
  c.cache_key = "key-answer";
  c.actionable_side_info = Json{{"advice", std::string(300, 'a')}};
  c.objective_scores = Json::array({Json{{"name", "accuracy"}, {"note", std::string(120, 's')}}});
  c.usage = Json{{"total_tokens", 12}};
  // The members of the answer equal the record's own values. That equality is what lets a column
  // give up its copy, since the value can be taken from the answer again without loss.
  c.rollout_payload = Json{{"actionable_side_info", c.actionable_side_info},
                           {"objective_scores", c.objective_scores},
                           {"usage", c.usage},
                           {"reward", 0.5}};
  ASSERT_OK(record_evaluation_cache(store(), "run-1", c));
  // The expected text starts from the ordinary form, in which each member refers to its own
  // column. Two references are then replaced by ones that name the answer's column and the member
  // within it; usage and the others keep the ordinary form.
  Json stored = parse_json(stored_cache_record_json(c)).value();
  stored["actionable_side_info"] =
      Json{{"member", "actionable_side_info"}, {"row_column", "rollout_payload_json"}};
  stored["objective_scores"] =
      Json{{"member", "objective_scores"}, {"row_column", "rollout_payload_json"}};
  // The emptied columns hold the JSON text null in lower case. An SQL null would be shown as NULL,
  // so this also fixes which of the two the writer uses.
  EXPECT_EQ(rows(db(), "SELECT actionable_side_info_json, objective_scores_json, usage_json, "
                       "rollout_payload_json, record_json FROM evaluation_cache WHERE "
                       "cache_key = 'key-answer'"),
            (Rows{{"null", "null", write_canonical(c.usage), write_canonical(c.rollout_payload),
                   write_canonical(stored)}}));
  EXPECT_EQ(evaluation_cache_record_text(store(), "run-1", c.cache_key).value(),
            std::optional<std::string>(record_json(c)));

  // The answer stays valid JSON but loses the members that the record text points to. The reader
  // must then fail and name the first one it cannot find, as the column beside it holds only null.
  exec(db(), "UPDATE evaluation_cache SET rollout_payload_json = '{\"reward\":0.5}' WHERE "
             "cache_key = 'key-answer'");
  const auto damaged = evaluation_cache_record_text(store(), "run-1", c.cache_key);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().to_string().find("no member \"actionable_side_info\""),
            std::string::npos)
      << damaged.error().to_string();
}

TEST_F(LedgerWritersTest, TheObjectiveSetStoredLastIsTheLatest) {
  ObjectiveSetRecord first;
  first.schema_version = "objective_set.v1";
  first.objective_set_id = "objset_b";
  first.selection_objective = "score";
  // The ids run against the order of writing: objset_b is stored first and objset_a second.
  // Ordering by id alone and ordering by time therefore give different answers, and the test can
  // tell which one decided.
  ObjectiveSetRecord second = first;
  second.objective_set_id = "objset_a";
  ASSERT_OK(record_objective_set(store(), "run-1", first));
  ASSERT_OK(record_objective_set(store(), "run-1", second));
  // With both times made equal the id breaks the tie, and objset_b comes first. Storing objset_a
  // again moves its updated_at off the pinned value, so time decides and objset_a is the latest.
  exec(db(), "UPDATE objective_sets SET updated_at = '2026-01-01 00:00:00'");
  // Equal times: the greater id; storing one again makes it the newest.
  const char* latest =
      "SELECT objective_set_id FROM objective_sets WHERE run_id = 'run-1' "
      "ORDER BY updated_at DESC, objective_set_id DESC LIMIT 1";
  EXPECT_EQ(column(db(), latest), std::vector<std::string>{"objset_b"});
  ASSERT_OK(record_objective_set(store(), "run-1", second));
  EXPECT_EQ(column(db(), latest), std::vector<std::string>{"objset_a"});
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
