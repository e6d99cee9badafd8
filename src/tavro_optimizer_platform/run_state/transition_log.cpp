/*
 * Stores state changes as numbered rows in a SQLite file, reads them back and counts over them.
 * Writes go through one shared connection behind a lock that refuses further work once the
 * connection is marked broken. A sink logs a move as given, or first checks it against the
 * entity's last logged state in one transaction. A log step groups rows: it is begun, may be
 * suspended and resumed, and is committed, and its segments leave marks that let a later step cut
 * the log back. The counting functions work on rows already in memory.
 */
#include "tavro_optimizer_platform/run_state/transition_log.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::fsm {

namespace {

// Each statement has IF NOT EXISTS, so `open` can run the text on a new file and an old one alike.
// `seq` is an INTEGER PRIMARY KEY and thus the rowid: SQLite gives a new row the highest number
// plus one, so numbers freed by a cut at the end are used again. `after_seq` is the highest row
// number before the marked segment began.
constexpr std::string_view kSchemaSql =
    "CREATE TABLE IF NOT EXISTS transitions ("
    "seq INTEGER PRIMARY KEY, "
    "ts_unix_ms INTEGER NOT NULL, "
    "entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, "
    "from_state TEXT, "
    "to_state TEXT NOT NULL, "
    "trigger TEXT NOT NULL, "
    "generation INTEGER, "
    "parent_id TEXT, "
    "metadata TEXT NOT NULL DEFAULT '{}');\n"
    "CREATE INDEX IF NOT EXISTS ix_transitions_entity "
    "ON transitions(entity_type, entity_id, seq);\n"
    "CREATE INDEX IF NOT EXISTS ix_transitions_time ON transitions(entity_type, ts_unix_ms);\n"
    "CREATE INDEX IF NOT EXISTS ix_transitions_state "
    "ON transitions(entity_type, to_state, seq);\n"
    "CREATE TABLE IF NOT EXISTS step_commits ("
    "step INTEGER PRIMARY KEY, "
    "after_seq INTEGER NOT NULL);\n";

// `seq` is left out so that SQLite assigns it. The parameter numbers are tied to the bind calls in
// `insert_row`; change the two together.
constexpr std::string_view kInsertSql =
    "INSERT INTO transitions (ts_unix_ms, entity_type, entity_id, from_state, to_state, "
    "trigger, generation, parent_id, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The index on (entity_type, entity_id, seq) lets SQLite find the newest row of an entity without
// scanning the log.
constexpr std::string_view kLatestSql =
    "SELECT to_state FROM transitions WHERE entity_type = ?1 AND entity_id = ?2 "
    "ORDER BY seq DESC LIMIT 1";

constexpr std::string_view kSelectAllSql =
    "SELECT seq, ts_unix_ms, entity_type, entity_id, from_state, to_state, trigger, "
    "generation, parent_id, metadata FROM transitions ORDER BY seq ASC";

// Stands in as the old state when a move is refused for an entity that has no row yet.
constexpr std::string_view kMissingState = "<missing>";

// The one integer an aggregate query gives; none for NULL (no rows to aggregate).
Result<std::optional<std::int64_t>> single_int(SqliteConnection& connection, std::string_view sql,
                                               std::optional<std::int64_t> parameter = std::nullopt) {
  SqliteStatement statement = TAVRO_TRY(connection.prepare(sql));
  if (parameter) TAVRO_TRY_VOID(statement.bind(1, *parameter));
  // MAX or MIN over no rows still yields one row, holding NULL, so testing `step` alone would not
  // notice an empty result.
  if (!TAVRO_TRY(statement.step()) || statement.column_type(0) == SqliteType::Null)
    return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TAVRO_TRY(statement.column_int64(0)));
}

// An empty log gives 0. SQLite numbers rows from 1 here, so "seq > 0" then covers whatever is
// logged next.
Result<std::int64_t> last_seq(SqliteConnection& connection) {
  return TAVRO_TRY(single_int(connection, "SELECT MAX(seq) FROM transitions")).value_or(0);
}

OptimizerError poisoned() {
  return OptimizerError::Invariant{"transition log mutex poisoned"};
}

std::int64_t now_unix_ms(const Env& env) {
  using namespace std::chrono;
  const auto since = env.wall_now().time_since_epoch();
  // A wall clock set before 1970 is logged as 0 rather than as a negative time.
  if (since.count() < 0) return 0;
  const auto ms = duration_cast<milliseconds>(since).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

// Compact sorted text; a string that is not UTF-8 would make the whole log unreadable later,
// so it is refused here.
Result<std::string> metadata_text(const Json& metadata) {
  std::string text = write_canonical(metadata);
  if (!is_valid_utf8(text))
    return fail(OptimizerError::json(JsonError("metadata holds text that is not valid UTF-8")));
  return text;
}

// An absent text is stored as NULL, not as an empty string, so `read_run_dir` can tell the two
// apart.
Result<void> bind_optional(SqliteStatement& statement, int index,
                           const std::optional<std::string_view>& text) {
  return text ? statement.bind(index, *text) : statement.bind_null(index);
}

Result<void> bind_optional(SqliteStatement& statement, int index,
                           const std::optional<std::int64_t>& value) {
  return value ? statement.bind(index, *value) : statement.bind_null(index);
}

// The insert and its row id, on a connection whose lock the caller holds.
Result<std::int64_t> insert_row(SqliteConnection& connection, const NewTransitionRow& row,
                                std::int64_t ts, std::string_view metadata) {
  SqliteStatement insert = TAVRO_TRY(connection.prepare(kInsertSql));
  TAVRO_TRY_VOID(insert.bind(1, ts));
  TAVRO_TRY_VOID(insert.bind(2, row.entity_type));
  TAVRO_TRY_VOID(insert.bind(3, row.entity_id));
  TAVRO_TRY_VOID(bind_optional(insert, 4, row.from_state));
  TAVRO_TRY_VOID(insert.bind(5, row.to_state));
  TAVRO_TRY_VOID(insert.bind(6, row.trigger));
  TAVRO_TRY_VOID(bind_optional(insert, 7, row.generation));
  TAVRO_TRY_VOID(bind_optional(insert, 8, row.parent_id));
  TAVRO_TRY_VOID(insert.bind(9, metadata));
  TAVRO_TRY_VOID(insert.run());
  // SQLite keeps this value per connection and replaces it on the next insert, so it has to be
  // read before the caller lets go of the lock.
  return connection.last_insert_rowid();
}

// No value means the entity has no row yet, which `check_move` treats differently from any named
// state.
Result<std::optional<std::string>> select_latest(SqliteConnection& connection,
                                                 std::string_view entity_type,
                                                 std::string_view entity_id) {
  SqliteStatement latest = TAVRO_TRY(connection.prepare(kLatestSql));
  TAVRO_TRY_VOID(latest.bind(1, entity_type));
  TAVRO_TRY_VOID(latest.bind(2, entity_id));
  if (!TAVRO_TRY(latest.step())) return std::optional<std::string>();
  return std::optional<std::string>(std::string(TAVRO_TRY(latest.column_text(0))));
}

// Builds the caller's row from the input instead of reading it back from the database. The
// optional texts are copied into strings, so the result doesn't depend on the storage behind
// `row`.
TransitionRow logged_row(const NewTransitionRow& row, std::int64_t seq, std::int64_t ts) {
  TransitionRow out;
  out.seq = seq;
  out.ts_unix_ms = ts;
  out.entity_type = row.entity_type;
  out.entity_id = row.entity_id;
  if (row.from_state) out.from_state = std::string(*row.from_state);
  out.to_state = row.to_state;
  out.trigger = row.trigger;
  out.generation = row.generation;
  if (row.parent_id) out.parent_id = std::string(*row.parent_id);
  out.metadata = row.metadata;
  return out;
}

OptimizerError refused(std::string_view from, std::string_view to, std::string_view trigger) {
  return OptimizerError::StateTransition{std::string(from), std::string(to), std::string(trigger)};
}

// The decision of a move of `machine`: none when accepted, else its error.
std::optional<OptimizerError> check_move(const EntityMachineTable& machine,
                                         const std::optional<std::string>& logged,
                                         std::string_view entity_id, std::uint8_t to,
                                         std::uint8_t trigger) {
  const std::string_view to_name = machine.state_name(to);
  const std::string_view trigger_name = machine.trigger_name(trigger);
  if (!logged) {
    // The first row of an entity must put it in the initial state; the trigger is not checked for
    // it.
    if (to == EntityMachineTable::kInitialState) return std::nullopt;
    return refused(kMissingState, to_name, trigger_name);
  }
  const auto current = machine.state_from_name(*logged);
  // A logged name that the machine doesn't know is an invariant error, not a refused move: no
  // decision can be made from a state without a number.
  if (!current) {
    std::string text = "transition log contains unknown ";
    text.append(machine.entity_type);
    text.append(" state ");
    text.append(quoted_value(*logged));
    text.append(" for entity ");
    text.append(entity_id);
    return OptimizerError::Invariant{std::move(text)};
  }
  // Comes before the same-state test below, so repeating a terminal state is refused as well.
  if (machine.is_terminal(*current)) return refused(*logged, to_name, trigger_name);
  // A move to the current state is accepted under any trigger and logged as a further row. The
  // run's own state machine differs here: its `allows` refuses such a move.
  if (*current == to || machine.allows(*current, to, trigger)) return std::nullopt;
  return refused(*logged, to_name, trigger_name);
}

}  // namespace

// --- connection lock -------------------------------------------------------------------------

TransitionLogConnection::Holder::Holder(TransitionLogConnection* owner,
                                        std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

// More exceptions in flight than when the lock was taken means one was thrown while it was held,
// so the connection may have been left halfway through its work. Comparing counts, not testing for
// any exception, keeps a holder created during an earlier unwinding from being blamed for it. A
// moved-from holder owns no lock and marks nothing. The flag is set before the mutex is released,
// since members are destroyed after this body.
TransitionLogConnection::Holder::~Holder() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) owner_->broken_ = true;
}

Result<TransitionLogConnection::Holder> TransitionLogConnection::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Read after the mutex is taken, because holders set the flag while they own it. The early
  // return releases the mutex again.
  if (broken_) return fail(poisoned());
  return Holder(this, std::move(lock));
}

Result<void> TransitionLogConnection::copy_log_before_close() {
  auto held = TAVRO_TRY(lock());
  return held.connection().log_copies()->copy_before_close();
}

Result<std::optional<std::filesystem::path>> TransitionLogConnection::unsynced_file() {
  auto held = TAVRO_TRY(lock());
  const auto* file = held.connection().log_copies()->unsynced_file();
  if (file == nullptr) return std::nullopt;
  // Returns a copy of the path, so the caller needs no pointer into state that the lock protects.
  return *file;
}

Result<void> TransitionLogConnection::file_synced() {
  auto held = TAVRO_TRY(lock());
  held.connection().log_copies()->file_synced();
  return {};
}

// --- sink ------------------------------------------------------------------------------------

Result<TransitionRow> TransitionSink::record(NewTransitionRow row) const {
  // The metadata is checked and the clock read before locking, so refused metadata never reaches
  // the connection and other writers wait only for the insert.
  const std::string metadata = TAVRO_TRY(metadata_text(row.metadata));
  const std::int64_t ts = row.ts_unix_ms ? *row.ts_unix_ms : now_unix_ms(connection_->env());
  std::int64_t seq = 0;
  {
    // The block ends the lock right after the insert; the returned row needs no connection.
    auto held = TAVRO_TRY(connection_->lock());
    seq = TAVRO_TRY(insert_row(held.connection(), row, ts, metadata));
  }
  return logged_row(row, seq, ts);
}

Result<std::optional<std::string>> TransitionSink::latest_state(std::string_view entity_type,
                                                                std::string_view entity_id) const {
  auto held = TAVRO_TRY(connection_->lock());
  return select_latest(held.connection(), entity_type, entity_id);
}

Result<TransitionRow> TransitionSink::transition_in_table(
    const EntityMachineTable& machine, std::optional<std::int64_t> ts_unix_ms,
    std::string_view entity_id, std::uint8_t to, std::uint8_t trigger,
    std::optional<std::int64_t> generation, std::optional<std::string_view> parent_id,
    Json metadata) const {
  const std::string metadata_json = TAVRO_TRY(metadata_text(metadata));
  const std::int64_t ts = ts_unix_ms ? *ts_unix_ms : now_unix_ms(connection_->env());

  auto held = TAVRO_TRY(connection_->lock());
  SqliteConnection& connection = held.connection();
  // An immediate transaction takes SQLite's write lock at its start, so no other connection can
  // log a row between reading the latest state and inserting the new one. It is declared after
  // `held`, so it is also destroyed first, while the mutex is still owned.
  auto transaction = TAVRO_TRY(SqliteTransaction::begin(connection, SqliteTransactionKind::Immediate));
  // Ends the transaction without its insert; a connection left inside it is not trusted again.
  auto abandon = [&](OptimizerError error) -> Result<TransitionRow> {
    if (!transaction.rollback()) held.mark_broken();
    return fail(std::move(error));
  };

  auto logged = select_latest(connection, machine.entity_type, entity_id);
  if (!logged) return abandon(std::move(logged.error()));
  if (auto refusal = check_move(machine, *logged, entity_id, to, trigger))
    return abandon(std::move(*refusal));

  // The old state is a view into `logged`, which therefore has to live until `logged_row` has
  // copied it. Moving `metadata` is fine at this point because its text was made at the top.
  NewTransitionRow row{ts_unix_ms,
                       machine.entity_type,
                       entity_id,
                       *logged ? std::optional<std::string_view>(**logged) : std::nullopt,
                       machine.state_name(to),
                       machine.trigger_name(trigger),
                       generation,
                       parent_id,
                       std::move(metadata)};
  auto seq = insert_row(connection, row, ts, metadata_json);
  if (!seq) return abandon(std::move(seq.error()));
  // A failed COMMIT may leave the transaction open; `abandon` closes it.
  if (auto committed = transaction.commit(); !committed) return abandon(std::move(committed.error()));
  return logged_row(row, *seq, ts);
}

// --- log -------------------------------------------------------------------------------------

TransitionLogConnection::TransitionLogConnection(SqliteConnection connection,
                                                 const std::filesystem::path& path,
                                                 const Env& env)
    : connection_(std::move(connection)), env_(&env) {
  // A step logs a few pages and copies an overdue log with the step's own sync, so a copy
  // every 1,024 pages costs no sync of its own. The log file keeps the size it grew to, and the
  // run's end holds it beside the files until its close: at 8,192 pages a 1,000-rollout run's
  // log never got copied and held 11 MB there.
  connection_.defer_log_copies(path, 1024);
}

Result<TransitionLog> TransitionLog::open(const std::filesystem::path& run_dir, const Env& env) {
  std::filesystem::path path = run_dir / kTransitionLogFileName;
  TAVRO_TRY_VOID(make_directories(path.parent_path()));
  const bool created =
      TAVRO_TRY(create_database_whole(path, [](SqliteConnection& building) -> Result<void> {
        TAVRO_TRY_VOID(building.execute("PRAGMA journal_mode = WAL"));
        return building.execute(kSchemaSql);
      }));
  // The busy timeout lets a statement wait up to 5 seconds for another connection's lock before it
  // fails.
  SqliteConnection connection = TAVRO_TRY(SqliteConnection::open(
      path, SqliteOpenOptions{.mode = SqliteOpenMode::ReadWriteCreate,
                              .busy_timeout = std::chrono::milliseconds(5000)}));
  // SQLite remembers WAL mode in the file, but `synchronous` and `foreign_keys` belong to the
  // connection and have to be set at each open.
  TAVRO_TRY_VOID(connection.execute(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
  // Needed for a file that already existed: tables or indexes it lacks are added, and those it has
  // are left alone.
  TAVRO_TRY_VOID(connection.execute(kSchemaSql));
  // Step numbers go on from the highest mark in the file. Without marks this is 0, so the first
  // segment becomes step 1.
  const std::int64_t last_step =
      TAVRO_TRY(single_int(connection, "SELECT MAX(step) FROM step_commits")).value_or(0);
  auto shared = std::make_shared<TransitionLogConnection>(std::move(connection), path, env);
  TransitionLog log(std::move(path), std::move(shared));
  log.last_step_ = last_step;
  log.created_ = created;
  return log;
}

Result<void> TransitionLog::begin_step(bool new_log) {
  if (step_) return fail(OptimizerError::Invariant{"a transition log step is already open"});
  auto held = TAVRO_TRY(connection_->lock());
  step_ = std::make_unique<SqliteStepTransaction>(
      TAVRO_TRY(SqliteStepTransaction::begin(held.connection(), path_, new_log)));
  auto after = last_seq(held.connection());
  // The new step is dropped here, while the lock is still held, so a failed begin leaves no step
  // open and can be tried again.
  if (!after) {
    step_.reset();
    return fail(std::move(after.error()));
  }
  // Both start at the highest row, but they serve different ends: `segment_after_` moves on at
  // each resume and goes into the mark, while `step_after_` stays put so that `commit_step` can
  // tell whether rows were added.
  segment_after_ = *after;
  step_after_ = *after;
  segment_open_ = true;
  return {};
}

// The mark of the open part of the step, written in its transaction.
Result<void> TransitionLog::mark_segment(SqliteConnection& connection) {
  SqliteStatement mark = TAVRO_TRY(
      connection.prepare("INSERT INTO step_commits (step, after_seq) VALUES (?1, ?2)"));
  // With `last_step_` at 4 and 120 rows before the segment, the mark is (5, 120), and the
  // segment's rows begin at 121. The counter itself is raised by the callers after their suspend
  // or commit succeeds, so a failure uses up no number.
  TAVRO_TRY_VOID(mark.bind(1, last_step_ + 1));
  TAVRO_TRY_VOID(mark.bind(2, segment_after_));
  return mark.run();
}

Result<void> TransitionLog::suspend_step() {
  // Without a step, or when it is already suspended, there is nothing to mark and the call
  // succeeds.
  if (!step_ || !segment_open_) return {};
  auto held = TAVRO_TRY(connection_->lock());
  // The mark has to go in before the suspend so that it belongs to the same segment as the rows it
  // describes.
  TAVRO_TRY_VOID(mark_segment(held.connection()));
  TAVRO_TRY_VOID(step_->suspend());
  segment_open_ = false;
  ++last_step_;
  return {};
}

Result<void> TransitionLog::resume_step() {
  if (!step_ || segment_open_) return {};
  auto held = TAVRO_TRY(connection_->lock());
  TAVRO_TRY_VOID(step_->resume());
  // Read again because rows may have been logged since the suspend. If the segment ended at row
  // 130 and two more followed, the new one starts after 132.
  segment_after_ = TAVRO_TRY(last_seq(held.connection()));
  segment_open_ = true;
  return {};
}

Result<void> TransitionLog::commit_step() {
  if (!step_) return fail(OptimizerError::Invariant{"no transition log step is open"});
  auto held = TAVRO_TRY(connection_->lock());
  auto step = std::move(step_);  // dropped on failure: rolled back while the lock is held
  // A suspended step already marked its last segment, so committing it writes no second mark and
  // takes no new number. The flag is cleared at once, so it is down on the failure paths too.
  const bool segment = std::exchange(segment_open_, false);
  if (segment) TAVRO_TRY_VOID(mark_segment(held.connection()));
  // Measured from the start of the whole step, so rows of earlier segments count as well. The
  // marks go to another table and don't affect the answer.
  const bool wrote_rows = TAVRO_TRY(last_seq(held.connection())) > step_after_;
  const bool started_log = step->starts_log();
  TAVRO_TRY_VOID(step->commit(/*sync=*/false));
  if (segment) ++last_step_;
  step_wrote_rows_ = wrote_rows;
  step_started_log_ = started_log;
  return {};
}

Result<void> TransitionLog::keep_steps_through(std::int64_t step) {
  // The cut has to run inside an open segment, so that the deletions belong to the step and are
  // dropped if it is abandoned.
  if (!step_ || !segment_open_)
    return fail(OptimizerError::Invariant{"no transition log step is open"});
  auto held = TAVRO_TRY(connection_->lock());
  SqliteConnection& connection = held.connection();
  // Takes the earliest start among the segments to be dropped. With marks (4, 100), (5, 120) and
  // (6, 135), keeping through 4 gives 120: rows from 121 on go, and so do marks 5 and 6. No value
  // means that no later segment was marked, and nothing is deleted.
  const auto lost_after = TAVRO_TRY(
      single_int(connection, "SELECT MIN(after_seq) FROM step_commits WHERE step > ?1", step));
  if (lost_after) {
    SqliteStatement cut = TAVRO_TRY(connection.prepare("DELETE FROM transitions WHERE seq > ?1"));
    TAVRO_TRY_VOID(cut.bind(1, *lost_after));
    TAVRO_TRY_VOID(cut.run());
    SqliteStatement marks = TAVRO_TRY(connection.prepare("DELETE FROM step_commits WHERE step > ?1"));
    TAVRO_TRY_VOID(marks.bind(1, step));
    TAVRO_TRY_VOID(marks.run());
  }
  // Set even when nothing was cut, so the open segment will be marked as `step` + 1.
  last_step_ = step;
  // Both starting points must follow the cut. If the step began at row 150, the log was cut to 120
  // and then grew to 130, the old start would make `commit_step` report that no rows were written.
  segment_after_ = step_after_ = TAVRO_TRY(last_seq(connection));
  return {};
}

void TransitionLog::abandon_step() {
  if (!step_) return;
  // A broken lock is released at once; the rollback runs all the same.
  auto held = connection_->lock();
  step_.reset();
  segment_open_ = false;
}

Result<std::vector<TransitionRow>> TransitionLog::read_run_dir(const std::filesystem::path& run_dir) {
  const std::filesystem::path path = run_dir / kTransitionLogFileName;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // A run directory without a log file reads as an empty log; other errors from the check are
  // returned.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<TransitionRow>();
  if (ec) return fail(OptimizerError::io(path, ec));

  // Opens a connection of its own, read-only, so reading takes no part in the writer's lock and
  // can't change the log.
  SqliteConnection connection = TAVRO_TRY(
      SqliteConnection::open(path, SqliteOpenOptions{.mode = SqliteOpenMode::ReadOnly}));
  SqliteStatement select = TAVRO_TRY(connection.prepare(kSelectAllSql));
  std::vector<TransitionRow> rows;
  // The column numbers follow the order in `kSelectAllSql`. The first row that can't be read ends
  // the call with its error, and the rows gathered so far are dropped.
  while (TAVRO_TRY(select.step())) {
    TransitionRow row;
    row.seq = TAVRO_TRY(select.column_int64(0));
    row.ts_unix_ms = TAVRO_TRY(select.column_int64(1));
    row.entity_type = TAVRO_TRY(select.column_text(2));
    row.entity_id = TAVRO_TRY(select.column_text(3));
    if (select.column_type(4) != SqliteType::Null)
      row.from_state = std::string(TAVRO_TRY(select.column_text(4)));
    row.to_state = TAVRO_TRY(select.column_text(5));
    row.trigger = TAVRO_TRY(select.column_text(6));
    if (select.column_type(7) != SqliteType::Null) row.generation = TAVRO_TRY(select.column_int64(7));
    if (select.column_type(8) != SqliteType::Null)
      row.parent_id = std::string(TAVRO_TRY(select.column_text(8)));
    // Metadata that doesn't parse fails the read of the whole log, which is why `metadata_text`
    // refuses bad text before it is stored.
    row.metadata = TAVRO_TRY(parse_json(TAVRO_TRY(select.column_text(9))));
    rows.push_back(std::move(row));
  }
  return rows;
}

// --- counting --------------------------------------------------------------------------------

namespace {

// Counts an entity once however many of its rows pass `keep`. Ids are compared without their type,
// so `keep` must settle on one entity type, or equal ids of two types would merge. The set holds
// views into `rows`, which outlive it.
template <typename Keep>
std::size_t distinct_ids(std::span<const TransitionRow> rows, Keep keep) {
  std::set<std::string_view> ids;
  for (const TransitionRow& row : rows)
    if (keep(row)) ids.insert(row.entity_id);
  return ids.size();
}

}  // namespace

std::size_t distinct_entity_type_count(std::span<const TransitionRow> rows,
                                       std::string_view entity_type) {
  return distinct_ids(rows, [&](const TransitionRow& r) { return r.entity_type == entity_type; });
}

std::size_t distinct_entity_count_any(std::span<const TransitionRow> rows,
                                      std::string_view entity_type,
                                      std::span<const std::string_view> states,
                                      bool parent_required) {
  return distinct_ids(rows, [&](const TransitionRow& r) {
    // The conditions must hold on the same row: an entity that reached a listed state on one row
    // and has a parent only on another is not counted when a parent is required. An empty `states`
    // gives 0.
    return r.entity_type == entity_type &&
           std::find(states.begin(), states.end(), r.to_state) != states.end() &&
           (!parent_required || r.parent_id.has_value());
  });
}

std::size_t distinct_generated_entity_count(std::span<const TransitionRow> rows,
                                            std::string_view entity_type, std::string_view state) {
  return distinct_ids(rows, [&](const TransitionRow& r) {
    return r.entity_type == entity_type && r.to_state == state && r.parent_id.has_value();
  });
}

std::size_t distinct_generated_candidate_count(std::span<const TransitionRow> rows) {
  return distinct_ids(rows, [](const TransitionRow& r) {
    // Goes by the trigger, not the state reached, so a candidate counts from its registration
    // whatever became of it later.
    return r.entity_type == "candidate" && r.trigger == "registered" && r.parent_id.has_value();
  });
}

// Expects the rows oldest first, as `read_run_dir` returns them, and takes "run" rows together
// without comparing their ids. Run rows at 1000, 2000 and 4500 ms, the last one "completed", give
// 3.5 seconds.
double run_duration_seconds(std::span<const TransitionRow> rows) {
  const TransitionRow* first = nullptr;
  const TransitionRow* end = nullptr;
  for (const TransitionRow& row : rows) {
    if (row.entity_type != "run") continue;
    if (first == nullptr) first = &row;
    end = &row;
    // The first terminal row closes the span, so later run rows don't lengthen it. A run without
    // one is measured up to its last row so far.
    if (row.to_state == "failed" || row.to_state == "completed" || row.to_state == "cancelled")
      break;
  }
  if (first == nullptr) return 0.0;
  std::int64_t difference = 0;
  // Timestamps can be any 64-bit values, as callers may supply their own. A difference too large
  // to hold becomes the maximum when the end is later, and 0 when it is earlier.
  if (__builtin_sub_overflow(end->ts_unix_ms, first->ts_unix_ms, &difference))
    difference = end->ts_unix_ms > first->ts_unix_ms ? std::numeric_limits<std::int64_t>::max() : 0;
  // The wall clock may have been set back during the run; the duration is then 0, not negative.
  if (difference < 0) return 0.0;
  return static_cast<double>(difference) / 1000.0;
}

}  // namespace tavro_optimizer_platform::fsm
