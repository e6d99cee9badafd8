/*
 * Supplies the parts of a run's rendered state: active counts, queue breakdowns, evidence counts,
 * best candidate, frontier size and budget. Most come from counts kept in temporary tables, which
 * triggers adjust on each write of a counted table. A read goes through `keep_run_counts`, which
 * installs the triggers and counts the run afresh when its mark is missing or carries another data
 * version; `kept_counts` then loads the counts into a map that the builders share. The lease
 * breakdown, the frontier size and the budget are read from the database at each call instead.
 */
#include "tavro_optimizer_platform/workspace/read_models/rendered_states.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

// Starts from an object, so an empty map gives {} and not null.
Json breakdown_json(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

// The counts of the queue and evidence tables are kept per connection, in temporary tables that
// temporary triggers bring up to date at every write of a counted table, so rendering a
// transition reads what the counts hold instead of grouping every job, effect and reservation of
// the run and counting every evidence row (the evidence tables gain rows with every rollout, and
// every transition renders their counts). The temporary tables roll back with the transaction
// that wrote them. A run's counts are grouped from its rows again when another connection has
// committed since they were (the file's data version), or when the triggers are gone (a migration
// rebuilt a table). The run's candidates' train rewards and update times are kept beside the
// counts, by the same triggers and rule, for the best scored candidate: in the candidates table
// the reward lies behind the candidate's payload, so a scan of the run's rewards read every
// candidate's overflow pages at every transition.
struct CountedColumn {
  std::string_view table;
  std::string_view column;  // the grouping is "table.column"; "run_id" counts the run's rows
};
// The tables whose rows of a run the rendered evidence status counts, in its order.
constexpr std::string_view kEvidenceTables[] = {
    "artifact_refs", "trace_annotations", "evidence_frames", "verifier_jobs",
    "subagent_invocations", "invariant_violations", "manifests"};
// A table listed here must also stand in `kCountedTables`; otherwise its rows would be counted
// once and no trigger would keep the count up to date.
constexpr CountedColumn kCountedColumns[] = {
    {"optimizer_jobs", "status"},        {"optimizer_jobs", "kind"},
    {"rollout_jobs", "status"},          {"rollout_jobs", "evaluation_stage"},
    {"runtime_effects", "status"},       {"runtime_effects", "lane"},
    {"runtime_effects", "failure_class"}, {"runtime_effect_admissions", "status"},
    {"budget_reservations", "status"},   {"artifact_refs", "run_id"},
    {"trace_annotations", "run_id"},     {"evidence_frames", "run_id"},
    {"verifier_jobs", "run_id"},         {"subagent_invocations", "run_id"},
    {"invariant_violations", "run_id"},  {"manifests", "run_id"},
};
// Each table gets one set of triggers, however many of its columns are counted. It needs at least
// one entry in `kCountedColumns`, from which the trigger bodies are built.
constexpr std::string_view kCountedTables[] = {
    "optimizer_jobs", "rollout_jobs", "runtime_effects", "runtime_effect_admissions",
    "budget_reservations", "artifact_refs", "trace_annotations", "evidence_frames",
    "verifier_jobs", "subagent_invocations", "invariant_violations", "manifests"};
// A status that is not listed counts as open, so a new final status must be added here or its jobs
// keep the run looking busy.
constexpr std::string_view kFinishedJobStatuses[] = {"completed", "failed", "cancelled",
                                                     "expired"};
// Effects may end under either spelling of cancelled, or as rejected, which the job list does not
// have.
constexpr std::string_view kFinishedEffectStatuses[] = {"completed", "failed",   "cancelled",
                                                        "canceled",  "expired", "rejected"};

// Builds the temporary tables and, for each counted table, an insert, a delete and an update
// trigger. The candidates table gets triggers of its own, as its rewards are copied rather than
// counted.
std::string kept_counts_schema() {
  std::string sql =
      "CREATE TEMP TABLE kept_queue_count_runs (run_id TEXT PRIMARY KEY, data_version INTEGER "
      "NOT NULL);"
      "CREATE TEMP TABLE kept_queue_counts (run_id TEXT NOT NULL, grouping TEXT NOT NULL, key "
      "TEXT NOT NULL, count INTEGER NOT NULL, PRIMARY KEY (run_id, grouping, key)) WITHOUT "
      "ROWID;";
  // Statements inside a trigger name their tables unqualified; a temporary trigger finds the
  // temporary tables first.
  auto add = [](std::string_view row, std::string_view grouping, std::string_view column,
                std::string_view condition) {
    // A NULL value is not counted, the same rule as in the full count of `keep_run_counts`. The
    // first row of a value inserts a count of 1 and later ones add to it.
    return fmt::format(
        "INSERT INTO kept_queue_counts (run_id, grouping, key, count) SELECT {0}.run_id, '{1}', "
        "{0}.{2}, 1 WHERE {0}.{2} IS NOT NULL{3} ON CONFLICT (run_id, grouping, key) DO UPDATE "
        "SET count = count + 1;",
        row, grouping, column, condition);
  };
  // Needs no check that the run is kept: a run without counts has no row to match. A NULL old
  // value matches nothing either, which mirrors the adding side. A count may fall to 0 and its row
  // stays; `kept_counts` skips it.
  auto remove = [](std::string_view grouping, std::string_view column) {
    return fmt::format(
        "UPDATE kept_queue_counts SET count = count - 1 WHERE run_id = OLD.run_id AND grouping = "
        "'{0}' AND key = OLD.{1};",
        grouping, column);
  };
  // The update trigger cannot test this in a WHEN clause, because its old run may be kept when the
  // new one is not. The test therefore guards just the adding half.
  constexpr std::string_view kNewRunKept =
      " AND EXISTS (SELECT 1 FROM kept_queue_count_runs WHERE run_id = NEW.run_id)";
  // A table counted by several columns adds to all of its groupings in one statement: every
  // statement of a trigger is a program of its own, run once for each row written.
  auto add_all = [&](const std::vector<std::string>& groupings,
                     const std::vector<std::string_view>& columns, std::string_view condition) {
    if (groupings.size() == 1) return add("NEW", groupings[0], columns[0], condition);
    std::string rows;
    // Makes one (grouping, value) pair per counted column. A new optimizer job gives two, one for
    // "optimizer_jobs.status" and one for "optimizer_jobs.kind".
    for (std::size_t i = 0; i < groupings.size(); ++i)
      rows += fmt::format("{}SELECT '{}' AS g, NEW.{} AS k", i == 0 ? "" : " UNION ALL ",
                          groupings[i], columns[i]);
    // The WHERE is needed for the grammar too: after a SELECT with a FROM, SQLite could otherwise
    // take the ON of ON CONFLICT for a join condition.
    return fmt::format(
        "INSERT INTO kept_queue_counts (run_id, grouping, key, count) SELECT NEW.run_id, g, k, 1 "
        "FROM ({}) WHERE k IS NOT NULL{} ON CONFLICT (run_id, grouping, key) DO UPDATE SET "
        "count = count + 1;",
        rows, condition);
  };
  for (std::string_view table : kCountedTables) {
    // The column list starts with the run id, since moving a row to another run must move its
    // counts as well.
    std::string deleted, columns = "run_id";
    std::vector<std::string> groupings;
    std::vector<std::string_view> counted_columns;
    for (const CountedColumn& counted : kCountedColumns) {
      if (counted.table != table) continue;
      groupings.push_back(fmt::format("{}.{}", table, counted.column));
      counted_columns.push_back(counted.column);
      deleted += remove(groupings.back(), counted.column);
      // The run id is in the list already, so a table counted just by run keeps the list "run_id".
      if (counted.column != "run_id") columns += fmt::format(", {}", counted.column);
    }
    const std::string inserted = add_all(groupings, counted_columns, "");
    // An update takes the old values off and adds the new ones. A status going from "running" to
    // "completed" lowers the first count by 1 and raises the second, while an unchanged column
    // goes down and up again and ends where it was.
    const std::string updated = deleted + add_all(groupings, counted_columns, kNewRunKept);
    // UPDATE OF limits the update trigger to statements that set a counted column or the run id,
    // so other updates of these tables cost nothing here. The insert trigger tests the kept run in
    // WHEN, before its body runs.
    sql += fmt::format(
        "CREATE TEMP TRIGGER kept_queue_counts_{0}_insert AFTER INSERT ON main.{0} WHEN EXISTS "
        "(SELECT 1 FROM kept_queue_count_runs WHERE run_id = NEW.run_id) BEGIN {1} END;"
        "CREATE TEMP TRIGGER kept_queue_counts_{0}_delete AFTER DELETE ON main.{0} BEGIN {2} END;"
        "CREATE TEMP TRIGGER kept_queue_counts_{0}_update AFTER UPDATE OF {3} ON main.{0} BEGIN "
        "{4} END;",
        table, inserted, deleted, columns, updated);
  }
  // Copies reward and update time for each candidate of a kept run. The index by run and reward
  // serves both the search for the highest reward and the rows that hold it. The update trigger
  // deletes under the old key first, as the run or the candidate id may have changed.
  sql +=
      "CREATE TEMP TABLE kept_candidate_rewards (run_id TEXT NOT NULL, candidate_id TEXT NOT NULL, "
      "train_reward REAL, updated_at TEXT, PRIMARY KEY (run_id, candidate_id)) WITHOUT ROWID;"
      "CREATE INDEX temp.kept_candidate_rewards_by_reward ON kept_candidate_rewards (run_id, "
      "train_reward);"
      "CREATE TEMP TRIGGER kept_queue_counts_candidates_insert AFTER INSERT ON main.candidates "
      "WHEN EXISTS (SELECT 1 FROM kept_queue_count_runs WHERE run_id = NEW.run_id) BEGIN INSERT "
      "OR REPLACE INTO kept_candidate_rewards (run_id, candidate_id, train_reward, updated_at) "
      "VALUES (NEW.run_id, NEW.candidate_id, NEW.train_reward, NEW.updated_at); END;"
      "CREATE TEMP TRIGGER kept_queue_counts_candidates_delete AFTER DELETE ON main.candidates "
      "BEGIN DELETE FROM kept_candidate_rewards WHERE run_id = OLD.run_id AND candidate_id = "
      "OLD.candidate_id; END;"
      "CREATE TEMP TRIGGER kept_queue_counts_candidates_update AFTER UPDATE OF run_id, "
      "candidate_id, train_reward, updated_at ON main.candidates BEGIN DELETE FROM "
      "kept_candidate_rewards WHERE run_id = OLD.run_id AND candidate_id = OLD.candidate_id; "
      "INSERT OR REPLACE INTO kept_candidate_rewards (run_id, candidate_id, train_reward, "
      "updated_at) SELECT NEW.run_id, NEW.candidate_id, NEW.train_reward, NEW.updated_at WHERE "
      "EXISTS (SELECT 1 FROM kept_queue_count_runs WHERE run_id = NEW.run_id); END;";
  return sql;
}

std::string kept_counts_drop() {
  std::string sql;
  for (std::string_view table : kCountedTables)
    for (std::string_view event : {"insert", "delete", "update"})
      sql += fmt::format("DROP TRIGGER IF EXISTS temp.kept_queue_counts_{}_{};", table, event);
  // The candidates table is not in `kCountedTables`, so its three triggers are dropped separately.
  // Their names share the prefix of the others, which lets one check cover them all.
  for (std::string_view event : {"insert", "delete", "update"})
    sql += fmt::format("DROP TRIGGER IF EXISTS temp.kept_queue_counts_candidates_{};", event);
  // Dropping the rewards table drops its index with it.
  sql += "DROP TABLE IF EXISTS temp.kept_queue_counts; DROP TABLE IF EXISTS "
         "temp.kept_queue_count_runs; DROP TABLE IF EXISTS temp.kept_candidate_rewards;";
  return sql;
}

// Every read of the counts checks the triggers, so their texts are made once.
Result<void> install_kept_counts(SqliteConnection& db) {
  // Twelve counted tables and the candidates table, with three events each, give 39 triggers.
  constexpr auto kTriggers = static_cast<std::int64_t>((std::size(kCountedTables) + 1) * 3);
  static const std::string drop = kept_counts_drop();
  static const std::string schema = kept_counts_schema();
  // Whether the triggers were made just now is not passed on. Fresh temporary tables hold no
  // marked run, so `keep_run_counts` finds nothing for the run and counts it again.
  TAVRO_TRY_VOID(
      ensure_temp_triggers(db, "kept_queue_counts_", kTriggers, drop, schema));
  return {};
}

// The groupings of `kCountedColumns`, in their order.
const std::vector<std::string>& counted_groupings() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::string> groupings = [] {
    std::vector<std::string> out;
    for (const CountedColumn& counted : kCountedColumns)
      out.push_back(fmt::format("{}.{}", counted.table, counted.column));
    return out;
  }();
  return groupings;
}

// Brings the run's kept counts up to date: counted again from its rows unless counted on this
// connection since the last commit of another one.
Result<void> keep_run_counts(WorkspaceStore& store, std::string_view run_id) {
  SqliteConnection& db = store.connection();
  TAVRO_TRY_VOID(install_kept_counts(db));
  // Read before the rows are counted: if another connection commits in between, the mark carries
  // the older version and the next call counts again.
  const std::int64_t version = TAVRO_TRY(store.data_version());
  {
    auto kept = TAVRO_TRY(
        db.prepare("SELECT data_version FROM temp.kept_queue_count_runs WHERE run_id = ?1"));
    TAVRO_TRY_VOID(kept.bind(1, run_id));
    // The mark is current, so the triggers have already applied this connection's own writes and
    // nothing needs counting.
    if (TAVRO_TRY(kept.step()) && TAVRO_TRY(kept.column_int64(0)) == version) return {};
  }
  // The old rows must go first. The inserts that follow have no conflict clause, so a row left
  // from an earlier count would fail on the primary key.
  for (std::string_view sql :
       {"DELETE FROM temp.kept_queue_counts WHERE run_id = ?1",
        "DELETE FROM temp.kept_candidate_rewards WHERE run_id = ?1",
        "INSERT INTO temp.kept_candidate_rewards (run_id, candidate_id, train_reward, updated_at) "
        "SELECT run_id, candidate_id, train_reward, updated_at FROM main.candidates WHERE run_id "
        "= ?1"}) {
    auto statement = TAVRO_TRY(db.prepare(sql));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    TAVRO_TRY_VOID(statement.run());
  }
  for (const CountedColumn& counted : kCountedColumns) {
    // One grouped query per counted column. For a table counted by run, the key is the run id
    // itself: four manifests give one row of grouping "manifests.run_id" with count 4, and no
    // manifests give no row.
    auto count = TAVRO_TRY(db.prepare(fmt::format(
        "INSERT INTO temp.kept_queue_counts (run_id, grouping, key, count) SELECT ?1, '{0}.{1}', "
        "{1}, COUNT(*) FROM main.{0} WHERE run_id = ?1 AND {1} IS NOT NULL GROUP BY {1}",
        counted.table, counted.column)));
    TAVRO_TRY_VOID(count.bind(1, run_id));
    TAVRO_TRY_VOID(count.run());
  }
  // Marked last, so a failure above leaves the run unmarked or with its old version, and the next
  // call starts the count over.
  auto mark = TAVRO_TRY(db.prepare(
      "INSERT INTO temp.kept_queue_count_runs (run_id, data_version) VALUES (?1, ?2) ON CONFLICT "
      "(run_id) DO UPDATE SET data_version = excluded.data_version"));
  TAVRO_TRY_VOID(mark.bind(1, run_id));
  TAVRO_TRY_VOID(mark.bind(2, version));
  return mark.run();
}

// The run's kept counts by grouping ("table.column") and column value, as grouping the run's
// rows by the column gives them (rows whose column is NULL not counted).
using KeptCounts = std::map<std::string, std::map<std::string, std::uint64_t>, std::less<>>;
Result<KeptCounts> kept_counts(WorkspaceStore& store, std::string_view run_id) {
  TAVRO_TRY_VOID(keep_run_counts(store, run_id));
  // A count that the triggers brought down to 0 is left out, because grouping the rows themselves
  // would not show that value.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT grouping, key, count FROM temp.kept_queue_counts WHERE run_id = ?1 AND count > 0"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  KeptCounts counts;
  // Gives each grouping an entry, if an empty one, so a run without rows yields the same set of
  // groupings as a full one.
  for (const std::string& grouping : counted_groupings()) counts[grouping];
  while (TAVRO_TRY(select.step()))
    counts[std::string(TAVRO_TRY(select.column_text(0)))].emplace(
        std::string(TAVRO_TRY(select.column_text(1))),
        static_cast<std::uint64_t>(TAVRO_TRY(select.column_int64(2))));
  return counts;
}

// Optimizer jobs by lease state: the finished ones from the kept counts, the others read by
// status through the (run_id, status, ...) index, so the cost is what is still open.
Result<std::map<std::string, std::uint64_t>> lease_counts(
    WorkspaceStore& store, std::string_view run_id,
    const std::map<std::string, std::uint64_t>& by_status) {
  // With 5 completed, 2 failed and 3 running jobs, "terminal" becomes 7 without a query, and one
  // query splits the 3 running ones by lease.
  std::map<std::string, std::uint64_t> out;
  for (const auto& [status, count] : by_status) {
    if (std::find(std::begin(kFinishedJobStatuses), std::end(kFinishedJobStatuses), status) !=
        std::end(kFinishedJobStatuses)) {
      out["terminal"] = saturating_add(out["terminal"], count);
      continue;
    }
    // Whether a lease has expired depends on the clock and can change without any write, so no
    // trigger could keep this count. A lease without an expiry time counts as active.
    auto select = TAVRO_TRY(store.connection().prepare(
        "SELECT CASE WHEN lease_id IS NULL THEN 'unleased' WHEN lease_expires_at IS NOT NULL AND "
        "lease_expires_at <= datetime('now') THEN 'lease_expired' ELSE 'lease_active' END AS "
        "lease_state, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 AND status = ?2 GROUP BY "
        "lease_state"));
    TAVRO_TRY_VOID(select.bind(1, run_id));
    TAVRO_TRY_VOID(select.bind(2, status));
    while (TAVRO_TRY(select.step())) {
      const std::int64_t rows = TAVRO_TRY(select.column_int64(1));
      // Several open statuses can share a lease state, so their rows are added up and not
      // assigned.
      std::uint64_t& total = out[std::string(TAVRO_TRY(select.column_text(0)))];
      total = saturating_add(total, rows < 0 ? 0 : static_cast<std::uint64_t>(rows));
    }
  }
  return out;
}

}  // namespace

// The first match wins. A final state reports "none" even with work still open, a paused run
// reports the pause whatever is active, and jobs come before effects: 2 jobs and 3 effects give
// "waiting_for_jobs".
std::string_view rendered_block_status(std::string_view run_state, std::uint64_t active_effects,
                                       std::uint64_t active_jobs) {
  if (run_state == "completed" || run_state == "cancelled" || run_state == "failed") return "none";
  if (run_state == "paused") return "operator_pause";
  if (active_jobs > 0) return "waiting_for_jobs";
  if (active_effects > 0) return "waiting_for_effects";
  return "none";
}

// "completed" is the one state that gets a new word, "success". A state that is not final, paused
// included, gives no value.
std::optional<std::string_view> rendered_terminal_status(std::string_view run_state) {
  if (run_state == "completed") return "success";
  if (run_state == "failed") return "failed";
  if (run_state == "cancelled") return "cancelled";
  return std::nullopt;
}

namespace {

// Sums the counts of the statuses outside the finished list: effects of 4 completed, 1 rejected
// and 2 running give 2. The map is not const because looking up a grouping with [] may add an
// empty entry.
RenderedActiveCounts active_counts_of(KeptCounts& counts) {
  auto open = [](const std::map<std::string, std::uint64_t>& by_status,
                 std::span<const std::string_view> finished) {
    std::uint64_t total = 0;
    for (const auto& [status, count] : by_status)
      if (std::find(finished.begin(), finished.end(), status) == finished.end())
        total = saturating_add(total, count);
    return total;
  };
  RenderedActiveCounts out;
  out.effects = open(counts["runtime_effects.status"], kFinishedEffectStatuses);
  const std::uint64_t optimizer_jobs = open(counts["optimizer_jobs.status"], kFinishedJobStatuses);
  const std::uint64_t rollout_jobs = open(counts["rollout_jobs.status"], kFinishedJobStatuses);
  // Optimizer jobs and rollout jobs are reported as one number, which also decides the block
  // status.
  out.jobs = saturating_add(optimizer_jobs, rollout_jobs);
  return out;
}

// Lays out the queue breakdown from the kept counts; the lease breakdown alone asks the database
// again. `active` comes from the caller, so the totals here equal the ones reported beside them.
Result<Json> queue_counts_of(WorkspaceStore& store, std::string_view run_id, KeptCounts& counts,
                             const RenderedActiveCounts& active) {
  auto kept = [&](std::string_view grouping) {
    return breakdown_json(counts[std::string(grouping)]);
  };
  Json out = Json::object();
  // The reference points at the new object inside `out`. Each section is filled before the next
  // key is added, so none of these references is used after `out` grows.
  Json& jobs = out["optimizer_jobs"] = Json::object();
  const auto& job_statuses = counts["optimizer_jobs.status"];
  jobs["by_status"] = breakdown_json(job_statuses);
  jobs["by_kind"] = kept("optimizer_jobs.kind");
  jobs["by_lease"] = breakdown_json(TAVRO_TRY(lease_counts(store, run_id, job_statuses)));
  Json& rollouts = out["rollout_jobs"] = Json::object();
  rollouts["by_status"] = kept("rollout_jobs.status");
  rollouts["by_stage"] = kept("rollout_jobs.evaluation_stage");
  Json& effects = out["runtime_effects"] = Json::object();
  effects["by_status"] = kept("runtime_effects.status");
  effects["by_lane"] = kept("runtime_effects.lane");
  // Effects whose failure class is NULL are not in these counts, so the sum can be lower than the
  // number of effects.
  effects["failures_by_class"] = kept("runtime_effects.failure_class");
  effects["admissions_by_status"] = kept("runtime_effect_admissions.status");
  Json& reservations = out["budget_reservations"] = Json::object();
  reservations["by_status"] = kept("budget_reservations.status");
  out["active_effect_count"] = active.effects;
  out["active_job_count"] = active.jobs;
  return out;
}

// Each of these groupings has the run id as its single key. A missing key means no rows and is
// written as 0, so the tables all appear in the result.
Json evidence_status_of(KeptCounts& counts, std::string_view run_id) {
  Json out = Json::object();
  for (std::string_view table : kEvidenceTables) {
    const auto& rows = counts[fmt::format("{}.run_id", table)];
    const auto found = rows.find(std::string(run_id));
    out[std::string(table)] = found == rows.end() ? std::uint64_t{0} : found->second;
  }
  return out;
}

}  // namespace

Result<RenderedActiveCounts> rendered_active_counts(WorkspaceStore& store,
                                                    std::string_view run_id) {
  KeptCounts counts = TAVRO_TRY(kept_counts(store, run_id));
  return active_counts_of(counts);
}

// Looks in three places in turn: a text in the details, the run's stored id unless it is blank,
// then the best scored candidate. None of them leaves the result empty, which is not an error.
Result<std::optional<std::string>> rendered_best_candidate_id(WorkspaceStore& store,
                                                              std::string_view run_id,
                                                              const JsonObject& details) {
  std::optional<std::string> stored;
  {
    auto select = TAVRO_TRY(store.connection().prepare(
        "SELECT best_candidate_id FROM optimization_runs WHERE run_id = ?1"));
    TAVRO_TRY_VOID(select.bind(1, run_id));
    if (TAVRO_TRY(select.step())) stored = TAVRO_TRY(stored_rows::optional_text(select, 0));
  }
  // A text in the details is returned as it is, even a blank one; the blank check applies to the
  // stored id alone.
  if (auto it = details.find("best_candidate_id"); it != details.end() && it->second.is_string())
    return std::optional<std::string>(it->second.get<std::string>());
  if (stored && !is_blank(*stored)) return stored;
  // Only now: the highest train reward, then its ties by update time and id, from the kept
  // rewards (only the rows that hold the highest reward are sorted).
  TAVRO_TRY_VOID(keep_run_counts(store, run_id));
  std::optional<std::string> best_scored;
  // MAX skips NULL rewards, and with no scored candidate it is NULL, which equals nothing, so no
  // row comes back. With rewards 0.8, 0.9 and 0.9, the two at 0.9 remain and the one updated last
  // wins, or the greater id if the times are equal.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT candidate_id FROM temp.kept_candidate_rewards WHERE run_id = ?1 AND train_reward = "
      "(SELECT MAX(train_reward) FROM temp.kept_candidate_rewards WHERE run_id = ?1) "
      "ORDER BY updated_at DESC, candidate_id DESC LIMIT 1"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  if (TAVRO_TRY(select.step())) best_scored = std::string(TAVRO_TRY(select.column_text(0)));
  return best_scored;
}

// Counts the frontier cells that are not removed. A run with none of them, either because it has
// no cells or because all are removed, falls back to the number of its candidates with a train
// reward.
Result<std::uint64_t> frontier_size(WorkspaceStore& store, std::string_view run_id) {
  const std::uint64_t cells = TAVRO_TRY(store.count_run_query(
      "SELECT COUNT(*) FROM frontier_cells WHERE run_id = ?1 AND status != 'removed'", run_id));
  if (cells > 0) return cells;
  return store.count_run_query(
      "SELECT COUNT(*) FROM candidates WHERE run_id = ?1 AND train_reward IS NOT NULL", run_id);
}

// The numbers in `active` are written as given and not derived again, so the caller should take
// them from the same state of the run.
Result<Json> rendered_queue_counts(WorkspaceStore& store, std::string_view run_id,
                                   const RenderedActiveCounts& active) {
  KeptCounts counts = TAVRO_TRY(kept_counts(store, run_id));
  return queue_counts_of(store, run_id, counts, active);
}

Result<Json> rendered_evidence_status(WorkspaceStore& store, std::string_view run_id) {
  KeptCounts counts = TAVRO_TRY(kept_counts(store, run_id));
  return evidence_status_of(counts, run_id);
}

// Loads the kept counts once for all three parts. Calling the separate functions would check the
// triggers and load the counts each time, and a write between the calls could make the parts
// disagree.
Result<RenderedCounts> rendered_counts(WorkspaceStore& store, std::string_view run_id) {
  KeptCounts counts = TAVRO_TRY(kept_counts(store, run_id));
  RenderedCounts out;
  out.active = active_counts_of(counts);
  // Needs `out.active` filled first, since the queue breakdown repeats those two totals.
  out.queues = TAVRO_TRY(queue_counts_of(store, run_id, counts, out.active));
  out.evidence = evidence_status_of(counts, run_id);
  return out;
}

// Turns the run's budget ledger snapshot into JSON. If the snapshot cannot be made, its error is
// returned and no partial status is given.
Result<Json> rendered_budget_status(WorkspaceStore& store, std::string_view run_id,
                                    const Env& env) {
  const BudgetLedgerSnapshot snapshot = TAVRO_TRY(budget_ledger_snapshot(store, run_id, env));
  return record::to_json(snapshot);
}

// The latest state is the one with the highest sequence number, whatever time it was stored. A run
// without states gives an empty optional, while a stored record that does not decode is an error.
Result<std::optional<RenderedOptimizerStateRecord>> latest_rendered_state(
    WorkspaceStore& store, std::string_view run_id) {
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT record_json, run_id, rendered_state_id FROM rendered_optimizer_states "
      "WHERE run_id = ?1 ORDER BY sequence_number DESC LIMIT 1"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  if (!TAVRO_TRY(select.step())) return std::optional<RenderedOptimizerStateRecord>();
  return std::optional<RenderedOptimizerStateRecord>(TAVRO_TRY(stored_rows::decode_row(
      select, "rendered_optimizer_states", {"run_id", "rendered_state_id"},
      [](std::string_view text) { return RenderedOptimizerStateRecord::deserialize(text); })));
}

}  // namespace tavro_optimizer_platform::workspace
