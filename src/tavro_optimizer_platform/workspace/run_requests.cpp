/*
 * Keeps the queue of run requests in SQLite and moves a request between queued, leased, running,
 * paused, completed, failed and cancelled. A status change is one guarded UPDATE inside an
 * immediate transaction, which also writes a row to operations and, where a lease is taken,
 * renewed or dropped, brings resource_leases into line. Workers claim a request and then prove
 * ownership by lease id; run control moves requests by id alone. Claims and two of the lookups
 * first run recovery, which requeues requests with expired leases and cancels pauses that ran out.
 * Times are UTC text compared as strings, so deadlines and the current time must share one format.
 */
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/run_state/queue_audit.hpp"

namespace tavro_optimizer_platform::workspace {

using MaybeRequest = std::optional<WorkspaceRunRequestStatus>;

namespace {

// A deadline `?3` ("+N seconds") after `?2` (now). SQLite gives NULL past the year 9999, which
// would read as a lease that never expires, so the deadline stops at the last second instead.
constexpr std::string_view kDeadline = "COALESCE(datetime(?2, ?3), '9999-12-31 23:59:59')";
// Shared by the moves that take a request away from its worker. The three columns go to NULL
// together, so an old lease id no longer matches in a guard; leased_at is left as a record of the
// last claim.
constexpr std::string_view kClearLease =
    "lease_id = NULL, worker_id = NULL, lease_expires_at = NULL";
// The two statuses in which a worker owns the request.
constexpr std::string_view kHeld = "status IN ('leased', 'running')";
// Guard of the finishing moves: a finished request matches no row, so its first outcome stays.
// Queued and paused requests pass it, which lets run control finish work that no worker holds.
constexpr std::string_view kNotFinal = "status NOT IN ('completed', 'failed', 'cancelled')";

// Builds the modifier that kDeadline takes as ?3: 90 becomes "+90 seconds".
std::string seconds_modifier(std::uint64_t seconds) { return fmt::format("+{} seconds", seconds); }

// Shared by the lookup that finds no row and by move_without_lease when its update changes
// nothing.
OptimizerError request_missing(std::string_view request_id) {
  std::string text = "run request does not exist: ";
  text += request_id;
  return OptimizerError::config(std::move(text));
}

// Values handed in by callers become stored JSON text that our reader must read back, wrapped
// in one more object ({"error": ...}) in the operation rows.
Result<void> check_storable(const Json& value, std::string_view what) {
  // One level is kept back for the wrapping object that fail_move adds around an error, so a value
  // at the full depth is refused here instead of becoming unreadable once stored.
  if (json_nesting_within(value, kJsonMaxDepth - 1)) return {};
  return fail(OptimizerError::json(JsonError(fmt::format(
      "run request {} nests deeper than {} arrays and objects", what, kJsonMaxDepth - 1))));
}

// An absent value is bound as SQL NULL, not as empty text, which the COALESCE and IS NULL tests in
// the statements depend on.
Result<void> bind_optional(SqliteStatement& statement, int index,
                           const std::optional<std::string>& text) {
  return text ? statement.bind(index, *text) : statement.bind_null(index);
}

Result<void> bind_optional(SqliteStatement& statement, int index,
                           std::optional<std::string_view> text) {
  return text ? statement.bind(index, *text) : statement.bind_null(index);
}

// An immediate transaction takes the write lock at its start, so what is read inside it cannot be
// changed by another connection before the update that relies on it.
Result<SqliteTransaction> begin_immediate(WorkspaceStore& store) {
  return SqliteTransaction::begin(store.connection(), SqliteTransactionKind::Immediate);
}

// Sixteen random bytes become lower-case hex without hyphens after the "runreq_" prefix. The id
// holds no time, so it settles ties in the ORDER BY clauses consistently but says nothing about
// age.
std::string new_request_id(const Env& env) {
  std::array<std::uint8_t, 16> bytes{};
  env.random_bytes(bytes);
  // The version (4) and variant (RFC 4122) bits of a random UUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The mask keeps the low six random bits and 0x80 sets the top two to 10, so 0xFF becomes 0xBF
  // and 0x00 becomes 0x80.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string id = "runreq_";
  id += hex_lower(bytes);
  return id;
}

// A value that is no object, a missing key and a member of another type all give the same empty
// result, so callers can pass unchecked JSON.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Gives {"reason": "..."}, used both as operation metadata and as the stored error of a cancelled
// request.
JsonObject reason_object(std::string_view reason) {
  return JsonObject{{"reason", Json(std::string(reason))}};
}

// The conversion failure of one column, naming the request when its id reads.
OptimizerError column_failure(const SqliteStatement& row, const OptimizerError& cause) {
  std::string who = "stored run request";
  // If column 0 is itself the unreadable one, the message keeps its general wording instead of
  // failing a second time.
  if (auto id = row.column_text(0)) {
    who += ' ';
    who += quoted_value(*id);
  }
  const SqliteError* inner = as_sqlite_error(cause);
  // The code is SQLITE_MISMATCH whatever the cause was, because is_unreadable_row_error tells a
  // damaged row from a database failure by that code.
  return sqlite_error(SQLITE_MISMATCH,
                      fmt::format("{}: {}", who, inner ? inner->message : cause.to_string()));
}

// Columns of a row read in order, the first failure kept.
class RowReader {
 public:
  explicit RowReader(const SqliteStatement& row) : row_(row) {}

  std::string text() {
    const int column = next_++;
    auto value = row_.column_text(column);
    // The comma expression records the failure and then yields an empty placeholder, so reading
    // goes on and the column positions stay in step. The placeholder must not be used before
    // done() has been checked.
    if (!value) return keep(value.error()), std::string();
    return std::string(*value);
  }
  std::optional<std::string> optional_text() {
    // The type is looked at before next_ moves. A NULL advances the position here, while other
    // values leave that to text(), so the column is counted once on both paths.
    if (row_.column_type(next_) == SqliteType::Null) return ++next_, std::nullopt;
    return text();
  }
  std::int64_t integer() {
    auto value = row_.column_int64(next_++);
    // Zero is a placeholder here; done() reports the failure.
    if (!value) return keep(value.error()), 0;
    return *value;
  }
  std::optional<double> optional_real() {
    const int column = next_++;
    if (row_.column_type(column) == SqliteType::Null) return std::nullopt;
    auto value = row_.column_double(column);
    // An unreadable number and a NULL both come back empty, but the unreadable one is also kept as
    // a failure.
    if (!value) return keep(value.error()), std::nullopt;
    return *value;
  }
  // Absent, damaged or not text at all: null, never a failure.
  Json json() {
    const int column = next_++;
    // Numbers, blobs and NULL are answered here without asking for text, so they cannot raise a
    // conversion failure.
    if (row_.column_type(column) != SqliteType::Text) return Json();
    auto value = row_.column_text(column);
    return parse_json_or_null(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }

  // Must be called after the last column is read; it is the one place where a kept failure reaches
  // the caller.
  Result<void> done() const {
    if (failure_) return fail(column_failure(row_, *failure_));
    return {};
  }

 private:
  void keep(const OptimizerError& error) {
    // Later failures are dropped so that the message names the first column that went wrong.
    if (!failure_) failure_ = error;
  }
  // A reference to the caller's statement, so the reader must not outlive it, and the statement
  // must stay on the same row while columns are read.
  const SqliteStatement& row_;
  // Zero-based position of the next column; reads must follow the order of the SELECT list
  // exactly.
  int next_ = 0;
  std::optional<OptimizerError> failure_;
};

// The result columns taken from a result document.
struct ResultColumns {
  std::optional<std::string> workspace_db_path;
  std::optional<std::string> manifest_path;
  std::optional<std::string> best_candidate_id;
  std::optional<double> cost_usd;
  // The text null rather than an SQL NULL, so the column holds valid JSON even when the result has
  // no usage.
  std::string usage_json = "null";
  std::string result_json;
  // Left empty unless the document holds a whole number from 0 up to the signed 64-bit maximum,
  // since store_result then keeps the cursor already stored.
  std::optional<std::int64_t> terminal_cursor;
};

// Copies selected members into columns of their own and keeps the whole document as text beside
// them. A member that is missing or has the wrong type leaves its column empty and does not make
// the result fail.
ResultColumns result_columns(const Json& result) {
  ResultColumns out;
  // Done before the object check, so a result that is an array, a number or null is still stored
  // whole.
  out.result_json = stable_json(result);
  if (!result.is_object()) return out;
  out.workspace_db_path = string_member(result, "workspace_db_path");
  out.manifest_path = string_member(result, "manifest_path");
  // best_candidate may itself be null or a plain value; string_member then gives no id.
  if (auto best = result.find("best_candidate"); best != result.end())
    out.best_candidate_id = string_member(*best, "candidate_id");
  if (auto cost = result.find("cost_usd"); cost != result.end() && cost->is_number()) {
    const double value = cost->get<double>();
    // Infinity and NaN are left out, so the cost column holds a finite number or NULL.
    if (std::isfinite(value)) out.cost_usd = value;
  }
  if (auto usage = result.find("usage"); usage != result.end())
    out.usage_json = stable_json(*usage);
  if (auto cursor = result.find("optimizer_terminal_cursor"); cursor != result.end()) {
    // Unsigned values are handled first because they may exceed the signed column:
    // 9223372036854775807 is kept, and the next higher number is left out rather than wrapping to
    // a negative one.
    if (cursor->is_number_unsigned()) {
      const auto value = cursor->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out.terminal_cursor = static_cast<std::int64_t>(value);
    } else if (cursor->is_number_integer() && cursor->get<std::int64_t>() >= 0) {
      out.terminal_cursor = cursor->get<std::int64_t>();
    }
  }
  return out;
}

}  // namespace

// --- Row form -----------------------------------------------------------------------------------

Result<WorkspaceRunRequestStatus> run_request_from_row(const SqliteStatement& row) {
  // Reads 31 columns by position, 0 to 30, so the order below must match kRunRequestColumns. A
  // column added in one place and not the other shifts everything after it, and newest_with_key
  // also counts on the digest being column 31.
  RowReader read(row);
  WorkspaceRunRequestStatus r;
  r.request_id = read.text();
  r.run_id = read.text();
  r.status = read.text();
  r.config_path = read.text();
  r.container_url = read.text();
  r.cache_mode = read.text();
  r.cache_namespace = read.text();
  r.output_dir = read.text();
  r.run_dir = read.text();
  r.priority = read.integer();
  // SQLite has no boolean type; the flag is stored as 0 or 1, and a nonzero value reads as true.
  r.manual_step = read.integer() != 0;
  r.submitted_at = read.text();
  r.leased_at = read.optional_text();
  r.lease_expires_at = read.optional_text();
  r.pause_expires_at = read.optional_text();
  r.started_at = read.optional_text();
  r.finished_at = read.optional_text();
  r.updated_at = read.text();
  r.lease_id = read.optional_text();
  r.worker_id = read.optional_text();
  r.run_workspace_db_path = read.optional_text();
  r.result_manifest_path = read.optional_text();
  r.best_candidate_id = read.optional_text();
  r.cost_usd = read.optional_real();
  // Damaged JSON in these three columns reads as null, so a broken usage, result or error document
  // does not make the request itself unreadable.
  r.usage = read.json();
  r.result = read.json();
  r.error = read.json();
  r.campaign_id = read.optional_text();
  r.supersedes_request_id = read.optional_text();
  r.runtime_version = read.optional_text();
  r.runtime_digest = read.optional_text();
  // Checked before the row is returned, because after a failure some fields hold placeholders.
  TAVRO_TRY_VOID(read.done());
  return r;
}

// Extended SQLite codes carry the primary code in their low byte, so the mask makes the test work
// for both forms. Such errors concern one row, and fail_orphaned_run_requests uses this to warn
// and go on.
bool is_unreadable_row_error(const OptimizerError& error) {
  const SqliteError* e = as_sqlite_error(error);
  return e != nullptr && (e->code & 0xFF) == SQLITE_MISMATCH;
}

// Writes UTC in the same "YYYY-MM-DD HH:MM:SS" layout that SQLite's datetime() returns. The fields
// have fixed width, so comparing the texts in SQL compares the times.
std::string sqlite_datetime(Env::WallTime at) {
  // Floor rounds toward the past even before the epoch: half a second before it gives -1, where a
  // plain cast would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r returns null when the year does not fit its field; the epoch text then stands in, so
  // callers still get a well-formed time.
  if (gmtime_r(&t, &parts) == nullptr) return "1970-01-01 00:00:00";
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 are printed as 2000-01.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// --- Moves --------------------------------------------------------------------------------------

// What one status move writes. Its update takes ?1 = request id, ?2 = now, ?3 = `value` and
// ?4 = the lease id of a move under a lease.
namespace detail {
struct RunRequestMove {
  // What happens to the request's resource_leases rows: Keep leaves them alone, Rewrite records
  // them again with the new deadline, and Release marks the active ones released.
  enum class Leases { Keep, Rewrite, Release };

  // move_without_lease compares this with the row it reads back. The heartbeat leaves it empty
  // because it changes no status and goes through move_for_lease, which makes no such comparison.
  std::string_view status;  // the status after the move
  // A view, as are the guard and the operation type, so it must point at text that outlives the
  // move; the constants at namespace scope do.
  std::string_view set;     // the assignments besides updated_at
  // Appended after AND without parentheses, so a guard containing OR must bring its own, as
  // kLiveLease does.
  std::string_view guard;   // the condition besides the request id
  Leases leases = Leases::Keep;
  std::string_view operation_type;
  // Must be set exactly when the statement uses ?3, as the value is bound only if present: a
  // duration modifier for deadlines, or JSON text for the error column.
  std::optional<std::string> value;
  JsonObject metadata;
  // Makes the two move functions call after_failure once the move is committed.
  bool failure = false;

  // With the resume move this yields "UPDATE run_requests SET status = 'queued', ..., updated_at =
  // ?2 WHERE request_id = ?1 AND status = 'paused'". If the guard fails, no row changes, and the
  // callers learn that from changes().
  std::string sql() const {
    return fmt::format("UPDATE run_requests SET {}, updated_at = ?2 WHERE request_id = ?1 AND {}",
                       set, guard);
  }
};
}  // namespace detail

namespace {

using Move = detail::RunRequestMove;

// error_json is a piece of SQL, not JSON: either NULL or the placeholder ?3. With NULL, completing
// a request also wipes the lease_expired error that an earlier recovery may have left on it.
std::string finish_set(std::string_view status, std::string_view error_json) {
  return fmt::format(
      "status = '{}', finished_at = ?2, {}, pause_expires_at = NULL, error_json = {}", status,
      kClearLease, error_json);
}

// The finishing moves, shared by the lease holder's and run control's forms.
const std::string kCompleteSet = finish_set("completed", "NULL");
const std::string kFailSet = finish_set("failed", "?3");
const std::string kCancelSet = finish_set("cancelled", "?3");
// The deadline is not part of this guard, so a worker whose lease has just run out can still
// finish its request until recovery clears the lease id.
const std::string kHeldUnderLease = fmt::format("lease_id = ?4 AND {}", kHeld);
// Here ?3 is the length of the pause, not of a lease; the lease is dropped in the same update.
const std::string kPauseSet =
    fmt::format("status = 'paused', {}, pause_expires_at = {}", kClearLease, kDeadline);
const std::string kResumeSet =
    fmt::format("status = 'queued', {}, pause_expires_at = NULL", kClearLease);
// COALESCE keeps the first start time when a request was paused while running and is started again
// later. Recovery of an expired running request resets it to NULL, so that restart gets a new
// time.
const std::string kStartSet = fmt::format(
    "status = 'running', started_at = COALESCE(started_at, ?2), lease_expires_at = {}", kDeadline);
const std::string kRenewSet = fmt::format("lease_expires_at = {}", kDeadline);
// The lease must still be in the future: with a deadline of 12:00:00 a heartbeat at 11:59:59
// passes and one at 12:00:00 does not. A lease without a deadline passes.
const std::string kLiveLease = fmt::format(
    "lease_id = ?4 AND {} AND (lease_expires_at IS NULL OR lease_expires_at > ?2)", kHeld);

// The guard set here fits run control; under_lease replaces it for workers.
Move complete_move() {
  return Move{"completed",  kCompleteSet, kNotFinal, Move::Leases::Release, "complete_run_request",
              std::nullopt, {},           false};
}

// The error is stored twice: as the text of error_json and, wrapped as {"error": ...}, in the
// operation row. The public methods that pass a caller's error run check_storable first because of
// that extra level.
Move fail_move(const Json& error) {
  return Move{"failed",
              kFailSet,
              kNotFinal,
              Move::Leases::Release,
              "fail_run_request",
              stable_json(error),
              JsonObject{{"error", error}},
              true};
}

Move cancel_move(std::string_view reason) {
  JsonObject document = reason_object(reason);
  // Braced initializers are evaluated left to right, so the document is turned into text before it
  // is moved into the metadata. Swapping those two members would store an emptied object.
  return Move{"cancelled",
              kCancelSet,
              kNotFinal,
              Move::Leases::Release,
              "cancel_run_request",
              stable_json(Json(document)),
              std::move(document),
              false};
}

// Turns a run control move into a worker's move by exchanging its guard. A worker must hold the
// matching lease id on a leased or running request, so it cannot finish one that was paused or
// requeued in the meantime.
Move under_lease(Move move) {
  move.guard = kHeldUnderLease;
  return move;
}

}  // namespace

// An empty failed_attempt_spend is accepted; after_failure then skips the call.
RunRequestQueue::RunRequestQueue(WorkspaceStore& store, const Env& env,
                                 FailedAttemptSpend failed_attempt_spend)
    : store_(store), env_(env), failed_attempt_spend_(std::move(failed_attempt_spend)) {}

// The time comes from env_ and not from SQLite's own clock, and is cut to whole seconds.
std::string RunRequestQueue::now() const { return sqlite_datetime(env_.wall_now()); }

namespace {

// Parameters 3 and 4 are bound only when the move has them, because SQLite refuses an index higher
// than the statement uses.
Result<void> bind_move(SqliteStatement& statement, const Move& move, std::string_view request_id,
                       std::string_view now, std::optional<std::string_view> lease_id) {
  TAVRO_TRY_VOID(statement.bind(1, request_id));
  TAVRO_TRY_VOID(statement.bind(2, now));
  if (move.value) TAVRO_TRY_VOID(statement.bind(3, *move.value));
  if (lease_id) TAVRO_TRY_VOID(statement.bind(4, *lease_id));
  return {};
}

}  // namespace

// Runs a worker's move: guarded update, reread, bookkeeping, commit, and then the failure hook if
// the move asks for it. An empty result means the guard no longer matched, so the caller has lost
// the request and should stop work on it; real database errors come back as failures.
Result<MaybeRequest> RunRequestQueue::move_for_lease(const Move& move, std::string_view request_id,
                                                     std::string_view lease_id) {
  const std::string at = now();
  auto transaction = TAVRO_TRY(begin_immediate(store_));
  auto statement = TAVRO_TRY(store_.connection().prepare(move.sql()));
  TAVRO_TRY_VOID(bind_move(statement, move, request_id, at, lease_id));
  TAVRO_TRY_VOID(statement.run());
  // changes() reports on the latest write, so it must be read before the bookkeeping statements
  // run. This return comes before the commit.
  if (store_.connection().changes() == 0) return MaybeRequest();
  // Reread inside the transaction, so the operation and lease rows are built from the new status
  // and deadline.
  WorkspaceRunRequestStatus moved = TAVRO_TRY(run_request(request_id));
  // The lease id serves as the idempotency key of the operation row.
  const std::optional<std::string> key{std::string(lease_id)};
  if (move.leases == Move::Leases::Rewrite) {
    TAVRO_TRY_VOID(record_run_request_operation(move.operation_type, moved, key, move.metadata));
    // Needs the reread row, because the new deadline is copied from it into the resource lease
    // rows.
    TAVRO_TRY_VOID(record_resource_leases_for_request(moved));
  } else {
    // In the same transaction as the status change, so a finished request is not seen with
    // resources that still look active.
    if (move.leases == Move::Leases::Release)
      TAVRO_TRY_VOID(update_resource_leases_for_request(request_id));
    TAVRO_TRY_VOID(record_run_request_operation(move.operation_type, moved, key, move.metadata));
  }
  TAVRO_TRY_VOID(transaction.commit());
  // Runs after the commit, so an error from the hook reaches the caller while the request stays
  // failed.
  if (move.failure) return MaybeRequest(TAVRO_TRY(after_failure(std::move(moved))));
  return MaybeRequest(std::move(moved));
}

// Runs a move ordered by run control, which holds no lease. Unlike move_for_lease, it treats an
// update that changes nothing as an error.
Result<WorkspaceRunRequestStatus> RunRequestQueue::move_without_lease(const Move& move,
                                                                      std::string_view request_id) {
  const std::string at = now();
  auto transaction = TAVRO_TRY(begin_immediate(store_));
  auto statement = TAVRO_TRY(store_.connection().prepare(move.sql()));
  TAVRO_TRY_VOID(bind_move(statement, move, request_id, at, std::nullopt));
  TAVRO_TRY_VOID(statement.run());
  // No row changed, either because the id is unknown or because the guard rejects the current
  // status, such as cancelling a completed request. Both give the same error.
  if (store_.connection().changes() == 0) return fail(request_missing(request_id));
  WorkspaceRunRequestStatus moved = TAVRO_TRY(run_request(request_id));
  // Checks the stored status before the commit, so a row that did not end up where the move says
  // is reported and not committed.
  if (moved.status != move.status)
    return fail(OptimizerError::config(
        fmt::format("run request {} did not transition to {}", request_id, move.status)));
  if (move.leases == Move::Leases::Release)
    TAVRO_TRY_VOID(update_resource_leases_for_request(request_id));
  TAVRO_TRY_VOID(
      record_run_request_operation(move.operation_type, moved, std::nullopt, move.metadata));
  TAVRO_TRY_VOID(transaction.commit());
  if (move.failure) return after_failure(std::move(moved));
  return moved;
}

// Calls the spend hook, if there is one, for a request already committed as failed. The row is
// read again afterwards, since the hook gets the store and may have changed it.
Result<WorkspaceRunRequestStatus> RunRequestQueue::after_failure(WorkspaceRunRequestStatus failed) {
  if (!failed_attempt_spend_) return failed;
  TAVRO_TRY_VOID(failed_attempt_spend_(store_, failed));
  return run_request(failed.request_id);
}

// --- Submission and lookup ----------------------------------------------------------------------

namespace {

// The newest request holding the key, with its stored digest as the 32nd column.
Result<std::optional<RunRequestWithDigest>> newest_with_key(SqliteConnection& connection,
                                                            std::string_view key) {
  // submitted_at has a resolution of one second, so request_id settles the order between requests
  // of the same second and repeated lookups pick the same row.
  auto statement = TAVRO_TRY(connection.prepare(
      fmt::format("SELECT {}, request_body_sha256 FROM run_requests WHERE idempotency_key = ?1 "
                  "ORDER BY submitted_at DESC, request_id DESC LIMIT 1",
                  kRunRequestColumns)));
  TAVRO_TRY_VOID(statement.bind(1, key));
  if (!TAVRO_TRY(statement.step())) return std::optional<RunRequestWithDigest>();
  RunRequestWithDigest found{TAVRO_TRY(run_request_from_row(statement)), std::nullopt};
  // Zero-based column 31 comes right after the 31 that run_request_from_row reads. NULL means the
  // request was submitted without a digest, and the field stays empty.
  if (statement.column_type(31) != SqliteType::Null) {
    auto digest = statement.column_text(31);
    if (!digest) return fail(column_failure(statement, digest.error()));
    found.request_body_sha256 = std::string(*digest);
  }
  return std::optional<RunRequestWithDigest>(std::move(found));
}

}  // namespace

// Adds a queued request, or answers with the one that already holds the idempotency key. The
// config and metadata are checked and serialized before the transaction begins, so bad input fails
// without taking the write lock. Without a key, repeated calls each add a new request.
Result<SubmittedRunRequest> RunRequestQueue::submit_run_config_with_identity(
    const TavroOptimizerConfig& config, std::string_view config_path, std::int64_t priority,
    bool manual_step, const std::optional<Json>& metadata,
    const std::optional<std::string>& idempotency_key,
    const std::optional<std::string>& request_body_sha256) {
  const std::string& run_id = config.run.run_id;
  const std::filesystem::path run_dir = config.run.output_dir / run_id;
  // Without a configured namespace the run id supplies one: run id r7 gives "gepa:r7". Requests
  // that share a namespace are not claimed while another holds it under a live lease.
  const std::string cache_namespace =
      config.cache.namespace_.value_or(fmt::format("gepa:{}", run_id));
  const std::string request_id = new_request_id(env_);
  const std::string config_json = stable_json(TAVRO_TRY(config.serialize()));
  JsonObject operation_metadata;
  std::optional<std::string> campaign_id;
  std::optional<std::string> supersedes_request_id;
  // Metadata that is not an object is passed over without an error; the operation row then gets an
  // empty object.
  if (metadata && metadata->is_object()) {
    TAVRO_TRY_VOID(check_storable(*metadata, "metadata"));
    operation_metadata = metadata->get<JsonObject>();
    campaign_id = string_member(*metadata, "campaign_id");
    supersedes_request_id = string_member(*metadata, "supersedes_request_id");
  }
  // A missing URL is stored as empty text, which record_resource_leases_for_request later skips as
  // blank.
  const std::string container_url = config.container.url.value_or("");
  const std::string_view cache_mode = cache_mode_text(config.cache.mode);

  auto transaction = TAVRO_TRY(begin_immediate(store_));
  // The lookup happens under the write lock, so two submitters with the same key cannot both find
  // nothing and both insert.
  if (idempotency_key) {
    if (auto existing = TAVRO_TRY(newest_with_key(store_.connection(), *idempotency_key))) {
      // Both digests must be present and equal. If either is missing the outcome is Conflict, even
      // when both are, because the bodies cannot be shown to match. The status of the earlier
      // request plays no part, so a finished one is returned too.
      const bool same = existing->request_body_sha256 && request_body_sha256 &&
                        *existing->request_body_sha256 == *request_body_sha256;
      return SubmittedRunRequest{same ? SubmissionOutcome::Existing : SubmissionOutcome::Conflict,
                                 std::move(existing->request),
                                 std::move(existing->request_body_sha256)};
    }
  }
  // Read under the write lock and bound once as ?14, which fills both submitted_at and updated_at.
  const std::string at = now();
  auto insert = TAVRO_TRY(store_.connection().prepare(
      "INSERT INTO run_requests (request_id, run_id, status, config_path, config_json, "
      "container_url, cache_mode, cache_namespace, output_dir, run_dir, priority, manual_step, "
      "idempotency_key, request_body_sha256, submitted_at, updated_at, campaign_id, "
      "supersedes_request_id) VALUES (?1, ?2, 'queued', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13, ?14, ?14, ?15, ?16)"));
  TAVRO_TRY_VOID(insert.bind(1, request_id));
  TAVRO_TRY_VOID(insert.bind(2, run_id));
  TAVRO_TRY_VOID(insert.bind(3, config_path));
  TAVRO_TRY_VOID(insert.bind(4, config_json));
  TAVRO_TRY_VOID(insert.bind(5, container_url));
  TAVRO_TRY_VOID(insert.bind(6, cache_mode));
  TAVRO_TRY_VOID(insert.bind(7, cache_namespace));
  TAVRO_TRY_VOID(insert.bind(8, config.run.output_dir.string()));
  TAVRO_TRY_VOID(insert.bind(9, run_dir.string()));
  TAVRO_TRY_VOID(insert.bind(10, priority));
  TAVRO_TRY_VOID(insert.bind(11, std::int64_t{manual_step ? 1 : 0}));
  TAVRO_TRY_VOID(bind_optional(insert, 12, idempotency_key));
  TAVRO_TRY_VOID(bind_optional(insert, 13, request_body_sha256));
  TAVRO_TRY_VOID(insert.bind(14, at));
  TAVRO_TRY_VOID(bind_optional(insert, 15, campaign_id));
  TAVRO_TRY_VOID(bind_optional(insert, 16, supersedes_request_id));
  TAVRO_TRY_VOID(insert.run());
  // Read back from the table, so the caller gets the row as stored.
  WorkspaceRunRequestStatus queued = TAVRO_TRY(run_request(request_id));
  // The operation gets a key built from the run id and config path, not the caller's idempotency
  // key, which stays on the request row.
  TAVRO_TRY_VOID(record_run_request_operation("submit_run_request", queued,
                                              fmt::format("submit:{}:{}", run_id, config_path),
                                              operation_metadata));
  TAVRO_TRY_VOID(transaction.commit());
  return SubmittedRunRequest{SubmissionOutcome::Queued, std::move(queued), request_body_sha256};
}

Result<void> RunRequestQueue::record_run_request_operation(
    std::string_view operation_type, const WorkspaceRunRequestStatus& request,
    const std::optional<std::string>& idempotency_key, const JsonObject& metadata) {
  return write_operation(operation_type, request.request_id, request.run_id, idempotency_key,
                         metadata);
}

// Inserts the operation row or overwrites the one with the same operation_id. It opens no
// transaction; the methods in this code call it inside theirs, so the record and the change it
// describes are committed together. It takes bare ids, so recovery can record an operation without
// reading the full request row.
Result<void> RunRequestQueue::write_operation(std::string_view operation_type,
                                              std::string_view request_id, std::string_view run_id,
                                              const std::optional<std::string>& idempotency_key,
                                              const JsonObject& metadata) {
  // "completed" is the status of the operation itself, not of the run request.
  const auto record = operations::OperationRecord::run_request(
      operation_type, run_id, request_id, "completed", idempotency_key, metadata);
  const std::string metadata_json = stable_json(Json(record.metadata));
  const std::string operation_json = stable_json(record.serialize());
  auto statement = TAVRO_TRY(store_.connection().prepare(
      "INSERT INTO operations (operation_id, operation_type, subject_type, subject_id, run_id, "
      "idempotency_key, status, attempt, metadata_json, operation_json, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(operation_id) DO UPDATE SET operation_type = excluded.operation_type, "
      "subject_type = excluded.subject_type, subject_id = excluded.subject_id, "
      "run_id = excluded.run_id, idempotency_key = excluded.idempotency_key, "
      "status = excluded.status, attempt = excluded.attempt, "
      "metadata_json = excluded.metadata_json, operation_json = excluded.operation_json, "
      "updated_at = excluded.updated_at"));
  TAVRO_TRY_VOID(statement.bind(1, record.operation_id));
  TAVRO_TRY_VOID(statement.bind(2, record.operation_type));
  TAVRO_TRY_VOID(statement.bind(3, record.subject_type));
  TAVRO_TRY_VOID(statement.bind(4, record.subject_id));
  TAVRO_TRY_VOID(statement.bind(5, record.run_id));
  TAVRO_TRY_VOID(bind_optional(statement, 6, record.idempotency_key));
  TAVRO_TRY_VOID(statement.bind(7, record.status));
  TAVRO_TRY_VOID(statement.bind(8, static_cast<std::int64_t>(record.attempt)));
  TAVRO_TRY_VOID(statement.bind(9, metadata_json));
  TAVRO_TRY_VOID(statement.bind(10, operation_json));
  TAVRO_TRY_VOID(statement.bind(11, now()));
  return statement.run();
}

// A missing row is an empty result, while a row that cannot be read is an error, so callers can
// tell the two apart.
Result<MaybeRequest> RunRequestQueue::maybe_run_request(std::string_view request_id) {
  auto statement = TAVRO_TRY(store_.connection().prepare(
      fmt::format("SELECT {} FROM run_requests WHERE request_id = ?1", kRunRequestColumns)));
  TAVRO_TRY_VOID(statement.bind(1, request_id));
  if (!TAVRO_TRY(statement.step())) return MaybeRequest();
  return MaybeRequest(TAVRO_TRY(run_request_from_row(statement)));
}

// For callers that expect the row to exist; absence becomes an error here.
Result<WorkspaceRunRequestStatus> RunRequestQueue::run_request(std::string_view request_id) {
  auto found = TAVRO_TRY(maybe_run_request(request_id));
  if (!found) return fail(request_missing(request_id));
  return std::move(*found);
}

// Lists oldest first. A single unreadable row makes the whole call fail, and no recovery runs
// beforehand, so expired leases can still appear as held.
Result<std::vector<WorkspaceRunRequestStatus>> RunRequestQueue::run_requests() {
  auto statement = TAVRO_TRY(store_.connection().prepare(fmt::format(
      "SELECT {} FROM run_requests ORDER BY submitted_at, request_id", kRunRequestColumns)));
  std::vector<WorkspaceRunRequestStatus> out;
  while (TAVRO_TRY(statement.step())) out.push_back(TAVRO_TRY(run_request_from_row(statement)));
  return out;
}

Result<MaybeRequest> RunRequestQueue::run_request_by_run_id(std::string_view run_id) {
  // Recovery comes first so that the answer does not show a lease or pause that has already run
  // out. This lookup can therefore write, and it must not be called inside an open transaction
  // because recovery begins its own.
  TAVRO_TRY(recover_expired_run_requests());
  auto statement = TAVRO_TRY(
      store_.connection().prepare(fmt::format("SELECT {} FROM run_requests WHERE run_id = ?1 "
                                              "ORDER BY submitted_at DESC, request_id DESC LIMIT 1",
                                              kRunRequestColumns)));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  if (!TAVRO_TRY(statement.step())) return MaybeRequest();
  return MaybeRequest(TAVRO_TRY(run_request_from_row(statement)));
}

Result<std::optional<RunRequestWithDigest>> RunRequestQueue::run_request_by_idempotency_key(
    std::string_view idempotency_key) {
  // Recovery runs first here too, so the same rule about open transactions applies.
  TAVRO_TRY(recover_expired_run_requests());
  return newest_with_key(store_.connection(), idempotency_key);
}

// The config text is not among the columns of run_request_from_row, so it has its own query. An
// unknown id gives an SQLITE_DONE error here, not the missing-request error of run_request.
Result<TavroOptimizerConfig> RunRequestQueue::run_request_config(std::string_view request_id) {
  auto statement = TAVRO_TRY(
      store_.connection().prepare("SELECT config_json FROM run_requests WHERE request_id = ?1"));
  TAVRO_TRY_VOID(statement.bind(1, request_id));
  if (!TAVRO_TRY(statement.step()))
    return fail(sqlite_error(SQLITE_DONE, "query returned no rows"));
  auto text = statement.column_text(0);
  if (!text) return fail(column_failure(statement, text.error()));
  return TavroOptimizerConfig::deserialize(*text);
}

// Reads one column, so the status can be had even when other columns of the row would not convert.
// An unknown id gives an empty result.
Result<std::optional<std::string>> RunRequestQueue::run_request_status(
    std::string_view request_id) {
  auto statement = TAVRO_TRY(
      store_.connection().prepare("SELECT status FROM run_requests WHERE request_id = ?1"));
  TAVRO_TRY_VOID(statement.bind(1, request_id));
  if (!TAVRO_TRY(statement.step())) return std::optional<std::string>();
  auto status = statement.column_text(0);
  if (!status) return fail(column_failure(statement, status.error()));
  return std::optional<std::string>(std::string(*status));
}

// Paused requests are not counted, while leased ones whose deadline has passed are, until recovery
// requeues them.
Result<std::int64_t> RunRequestQueue::active_run_request_count() {
  auto statement = TAVRO_TRY(store_.connection().prepare(
      "SELECT COUNT(*) FROM run_requests WHERE status IN ('queued', 'leased', 'running')"));
  // COUNT(*) without GROUP BY yields exactly one row, even for an empty table, so the step's
  // answer needs no check.
  TAVRO_TRY(statement.step());
  return statement.column_int64(0);
}

Result<bool> RunRequestQueue::delete_run_request_by_run_id(std::string_view run_id) {
  // run_requests must stay last: changes() reports the latest statement, and the return value is
  // meant to say whether requests were deleted, not leases or operations.
  constexpr std::string_view kDeletes[] = {
      "DELETE FROM resource_leases WHERE run_id = ?1",
      "DELETE FROM operations WHERE run_id = ?1",
      "DELETE FROM run_requests WHERE run_id = ?1",
  };
  auto transaction = TAVRO_TRY(begin_immediate(store_));
  for (std::string_view sql : kDeletes) {
    auto statement = TAVRO_TRY(store_.connection().prepare(sql));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    TAVRO_TRY_VOID(statement.run());
  }
  const bool deleted = store_.connection().changes() > 0;
  TAVRO_TRY_VOID(transaction.commit());
  return deleted;
}

// --- Claims -------------------------------------------------------------------------------------

namespace {

// The next claimable request: the highest priority, oldest, smallest id among the queued ones
// whose non-empty cache namespace no other request holds under a live lease (?2 = now).
Result<std::optional<std::string>> next_claimable(SqliteConnection& connection, bool include_manual,
                                                  std::string_view now,
                                                  std::optional<std::string_view> only_request_id) {
  // Suppose A holds namespace "x" until 12:00:10. At 12:00:05 a queued B in "x" is passed over,
  // and C in "y" is chosen even with a lower priority. From 12:00:10 on A's lease no longer blocks
  // B. Empty namespaces block nobody.
  auto select = TAVRO_TRY(connection.prepare(
      "SELECT queued.request_id FROM run_requests AS queued "
      "WHERE queued.status = 'queued' AND (?1 OR queued.manual_step = 0) "
      "AND (?3 IS NULL OR queued.request_id = ?3) "
      "AND NOT EXISTS (SELECT 1 FROM run_requests AS active "
      "WHERE active.request_id != queued.request_id "
      "AND active.status IN ('leased', 'running') "
      "AND (active.lease_expires_at IS NULL OR active.lease_expires_at > ?2) "
      "AND active.cache_namespace != '' AND active.cache_namespace = queued.cache_namespace) "
      "ORDER BY queued.priority DESC, queued.submitted_at ASC, queued.request_id ASC LIMIT 1"));
  TAVRO_TRY_VOID(select.bind(1, std::int64_t{include_manual ? 1 : 0}));
  TAVRO_TRY_VOID(select.bind(2, now));
  TAVRO_TRY_VOID(bind_optional(select, 3, only_request_id));
  if (!TAVRO_TRY(select.step())) return std::optional<std::string>();
  auto id = select.column_text(0);
  if (!id) return fail(column_failure(select, id.error()));
  return std::optional<std::string>(std::string(*id));
}

}  // namespace

Result<MaybeRequest> RunRequestQueue::claim_next_run_request_matching(
    std::string_view lease_id, std::optional<std::string_view> worker_id,
    std::uint64_t lease_seconds, bool include_manual,
    std::optional<std::string_view> only_request_id) {
  // Requeues expired leases first, so their requests can be claimed by this very call. It has to
  // finish before the claim begins, since both open transactions and SQLite does not nest them.
  TAVRO_TRY(recover_expired_run_requests());
  return claim_in_transaction(lease_id, worker_id, lease_seconds, include_manual, only_request_id);
}

Result<MaybeRequest> RunRequestQueue::claim_next_run_request(
    std::string_view lease_id, std::optional<std::string_view> worker_id,
    std::uint64_t lease_seconds) {
  // True admits requests marked manual_step as well.
  return claim_next_run_request_matching(lease_id, worker_id, lease_seconds, true);
}

Result<MaybeRequest> RunRequestQueue::claim_next_auto_run_request(
    std::string_view lease_id, std::optional<std::string_view> worker_id,
    std::uint64_t lease_seconds) {
  // False leaves manual_step requests for claims that ask for them.
  return claim_next_run_request_matching(lease_id, worker_id, lease_seconds, false);
}

// Chooses a request and leases it. An empty result means nothing could be claimed, which is not an
// error. The request's resource leases and operation row are written before the same commit.
Result<MaybeRequest> RunRequestQueue::claim_in_transaction(
    std::string_view lease_id, std::optional<std::string_view> worker_id,
    std::uint64_t lease_seconds, bool include_manual,
    std::optional<std::string_view> only_request_id) {
  const std::string at = now();
  // A read first, without the write lock, so that claimers finding nothing (the usual case of
  // an idle worker tick) never hold it and starve the writers that move requests along.
  if (!TAVRO_TRY(next_claimable(store_.connection(), include_manual, at, only_request_id))) return MaybeRequest();
  // The selection and the lease share the write lock, so the namespace rule also holds between
  // claimers that would pick two different requests of one namespace.
  auto transaction = TAVRO_TRY(begin_immediate(store_));
  // Chosen again because the first answer was read without the lock and another claimer may have
  // taken that request since.
  const auto candidate = TAVRO_TRY(next_claimable(store_.connection(), include_manual, at, only_request_id));
  if (!candidate) return MaybeRequest();
  const std::string& request_id = *candidate;
  // The pin is written through COALESCE, so a request that was requeued and claimed again keeps
  // the runtime version and digest of its first claim.
  const auto [runtime_version, runtime_digest] = optimizer_runtime_pin();
  auto update = TAVRO_TRY(store_.connection().prepare(fmt::format(
      "UPDATE run_requests SET status = 'leased', lease_id = ?4, worker_id = ?5, "
      "leased_at = ?2, lease_expires_at = {}, pause_expires_at = NULL, updated_at = ?2, "
      "runtime_version = COALESCE(runtime_version, ?6), "
      "runtime_digest = COALESCE(runtime_digest, ?7) "
      "WHERE request_id = ?1 AND status = 'queued'",
      kDeadline)));
  TAVRO_TRY_VOID(update.bind(1, request_id));
  TAVRO_TRY_VOID(update.bind(2, at));
  TAVRO_TRY_VOID(update.bind(3, seconds_modifier(lease_seconds)));
  TAVRO_TRY_VOID(update.bind(4, lease_id));
  TAVRO_TRY_VOID(bind_optional(update, 5, worker_id));
  TAVRO_TRY_VOID(update.bind(6, runtime_version));
  TAVRO_TRY_VOID(update.bind(7, runtime_digest));
  TAVRO_TRY_VOID(update.run());
  if (store_.connection().changes() == 0) return MaybeRequest();
  WorkspaceRunRequestStatus leased = TAVRO_TRY(run_request(request_id));
  JsonObject metadata;
  // Without a worker id the metadata stays empty instead of holding a null.
  if (worker_id) metadata.emplace("worker_id", std::string(*worker_id));
  TAVRO_TRY_VOID(
      record_run_request_operation("claim_run_request", leased, std::string(lease_id), metadata));
  // Uses the row read after the update, since the lease id and deadline come from there.
  TAVRO_TRY_VOID(record_resource_leases_for_request(leased));
  TAVRO_TRY_VOID(transaction.commit());
  return MaybeRequest(std::move(leased));
}

// --- Moves under a lease ------------------------------------------------------------------------

Result<MaybeRequest> RunRequestQueue::mark_run_request_started_for_lease(
    std::string_view request_id, std::string_view lease_id, std::uint64_t lease_seconds) {
  // The guard admits 'leased' alone, so a second start under the same lease changes nothing and
  // returns empty. The deadline is counted afresh from now and replaces the one set by the claim.
  const Move move{"running",
                  kStartSet,
                  "lease_id = ?4 AND status = 'leased'",
                  Move::Leases::Rewrite,
                  "start_run_request",
                  seconds_modifier(lease_seconds),
                  {},
                  false};
  return move_for_lease(move, request_id, lease_id);
}

Result<MaybeRequest> RunRequestQueue::heartbeat_run_request(std::string_view request_id,
                                                            std::string_view lease_id,
                                                            std::uint64_t lease_seconds) {
  // The new deadline is now plus lease_seconds, not an extension of the old one: at 12:00:00 with
  // 60 seconds it becomes 12:01:00, even if 12:00:50 was stored. A lease past its deadline is not
  // revived, whether or not recovery has reached it.
  const Move move{"",
                  kRenewSet,
                  kLiveLease,
                  Move::Leases::Rewrite,
                  "heartbeat_run_request",
                  seconds_modifier(lease_seconds),
                  {},
                  false};
  return move_for_lease(move, request_id, lease_id);
}

Result<MaybeRequest> RunRequestQueue::mark_run_request_completed_for_lease(
    std::string_view request_id, std::string_view lease_id) {
  return move_for_lease(under_lease(complete_move()), request_id, lease_id);
}

Result<MaybeRequest> RunRequestQueue::mark_run_request_failed_for_lease(std::string_view request_id,
                                                                        std::string_view lease_id,
                                                                        const Json& error) {
  // Checked before the transaction begins, so an error value nested too deeply leaves the request
  // in its current status.
  TAVRO_TRY_VOID(check_storable(error, "error value"));
  return move_for_lease(under_lease(fail_move(error)), request_id, lease_id);
}

Result<MaybeRequest> RunRequestQueue::mark_run_request_cancelled_for_lease(
    std::string_view request_id, std::string_view lease_id, std::string_view reason) {
  return move_for_lease(under_lease(cancel_move(reason)), request_id, lease_id);
}

Result<bool> RunRequestQueue::record_run_request_result_for_lease(std::string_view request_id,
                                                                  std::string_view lease_id,
                                                                  const Json& result) {
  // Must come before the lease holder finishes the request: finishing clears the lease id, after
  // which this update matches nothing and returns false.
  return store_result(request_id, lease_id, result);
}

// --- Run control --------------------------------------------------------------------------------

Result<WorkspaceRunRequestStatus> RunRequestQueue::mark_run_request_paused(
    std::string_view request_id, std::string_view reason, std::uint64_t pause_seconds) {
  // 'paused' is in the guard too, so pausing again sets a new deadline and reason. A worker
  // holding the request loses its lease, and its next heartbeat returns empty. If nobody resumes
  // in time, recovery cancels the request.
  const Move move{"paused",
                  kPauseSet,
                  "status IN ('queued', 'leased', 'running', 'paused')",
                  Move::Leases::Release,
                  "pause_run_request",
                  seconds_modifier(pause_seconds),
                  reason_object(reason),
                  false};
  return move_without_lease(move, request_id);
}

Result<WorkspaceRunRequestStatus> RunRequestQueue::mark_run_request_resumed(
    std::string_view request_id) {
  // The pause already released the resource leases, so there are none to touch. The request goes
  // back to the queue and needs a new claim, under a new lease, before it can run again.
  const Move move{"queued",
                  kResumeSet,
                  "status = 'paused'",
                  Move::Leases::Keep,
                  "resume_run_request",
                  std::nullopt,
                  {},
                  false};
  return move_without_lease(move, request_id);
}

Result<WorkspaceRunRequestStatus> RunRequestQueue::mark_run_request_cancelled(
    std::string_view request_id, std::string_view reason) {
  // Works from queued, leased, running and paused; a finished request yields an error.
  return move_without_lease(cancel_move(reason), request_id);
}

Result<WorkspaceRunRequestStatus> RunRequestQueue::mark_run_request_completed(
    std::string_view request_id) {
  return move_without_lease(complete_move(), request_id);
}

Result<WorkspaceRunRequestStatus> RunRequestQueue::mark_run_request_failed(
    std::string_view request_id, const Json& error) {
  TAVRO_TRY_VOID(check_storable(error, "error value"));
  return move_without_lease(fail_move(error), request_id);
}

Result<void> RunRequestQueue::record_run_request_result(std::string_view request_id,
                                                        const Json& result) {
  // The flag saying whether a row was updated is dropped, so an unknown id is not reported here.
  TAVRO_TRY(store_result(request_id, std::nullopt, result));
  return {};
}

// Writes the result columns in a single UPDATE, so they change together without an explicit
// transaction. The status is not changed and no operation row is written.
Result<bool> RunRequestQueue::store_result(std::string_view request_id,
                                           const std::optional<std::string_view>& lease_id,
                                           const Json& result) {
  TAVRO_TRY_VOID(check_storable(result, "result document"));
  const ResultColumns columns = result_columns(result);
  // A later result replaces the earlier one in full: members it lacks set their columns to NULL.
  // The terminal cursor is the exception, as COALESCE keeps the stored value when the new document
  // has none.
  std::string sql =
      "UPDATE run_requests SET run_workspace_db_path = ?2, result_manifest_path = ?3, "
      "best_candidate_id = ?4, cost_usd = ?5, usage_json = ?6, result_json = ?7, "
      "optimizer_terminal_cursor = COALESCE(?8, optimizer_terminal_cursor), updated_at = ?9 "
      "WHERE request_id = ?1";
  // ?10 exists only in this form of the statement, so its bind below depends on the same
  // condition.
  if (lease_id) sql += fmt::format(" AND lease_id = ?10 AND {}", kHeld);
  auto statement = TAVRO_TRY(store_.connection().prepare(sql));
  TAVRO_TRY_VOID(statement.bind(1, request_id));
  TAVRO_TRY_VOID(bind_optional(statement, 2, columns.workspace_db_path));
  TAVRO_TRY_VOID(bind_optional(statement, 3, columns.manifest_path));
  TAVRO_TRY_VOID(bind_optional(statement, 4, columns.best_candidate_id));
  if (columns.cost_usd)
    TAVRO_TRY_VOID(statement.bind(5, *columns.cost_usd));
  else
    TAVRO_TRY_VOID(statement.bind_null(5));
  TAVRO_TRY_VOID(statement.bind(6, columns.usage_json));
  TAVRO_TRY_VOID(statement.bind(7, columns.result_json));
  if (columns.terminal_cursor)
    TAVRO_TRY_VOID(statement.bind(8, *columns.terminal_cursor));
  else
    TAVRO_TRY_VOID(statement.bind_null(8));
  TAVRO_TRY_VOID(statement.bind(9, now()));
  if (lease_id) TAVRO_TRY_VOID(statement.bind(10, *lease_id));
  TAVRO_TRY_VOID(statement.run());
  // False means no row matched: the id is unknown or, with a lease id given, the lease is no
  // longer held.
  return store_.connection().changes() > 0;
}

// --- Resource leases ----------------------------------------------------------------------------

Result<void> RunRequestQueue::record_resource_leases_for_request(
    const WorkspaceRunRequestStatus& request) {
  // Without a lease there is nothing to hold resources for, and the dereference of lease_id below
  // relies on this check.
  if (!request.lease_id) return {};
  // Points into the request's own strings, which outlive the list. Blank values are skipped, so a
  // request holds at most two resources and may hold none.
  std::vector<std::pair<std::string_view, const std::string*>> held;
  if (!is_blank(request.container_url)) held.emplace_back("container_url", &request.container_url);
  if (!is_blank(request.cache_namespace))
    held.emplace_back("cache_namespace", &request.cache_namespace);
  JsonObject metadata;
  if (request.worker_id) metadata.emplace("worker_id", *request.worker_id);
  for (const auto& [kind, id] : held) {
    // The deadline is copied from the request, so a renewal must pass the row as read after its
    // update; otherwise the old deadline would be written back.
    const auto record =
        resources::ResourceLeaseRecord::run_request(resources::ResourceLeaseRecordInput{
            *request.lease_id, std::string(kind), *id, request.run_id, request.request_id, "active",
            request.lease_expires_at, metadata});
    // A row with the same resource_lease_id is overwritten column by column, which sets it to
    // active again and gives it the new deadline.
    auto statement = TAVRO_TRY(store_.connection().prepare(
        "INSERT INTO resource_leases (resource_lease_id, lease_id, resource_kind, resource_id, "
        "subject_type, subject_id, run_id, status, lease_expires_at, metadata_json, lease_json, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT(resource_lease_id) DO UPDATE SET lease_id = excluded.lease_id, "
        "resource_kind = excluded.resource_kind, resource_id = excluded.resource_id, "
        "subject_type = excluded.subject_type, subject_id = excluded.subject_id, "
        "run_id = excluded.run_id, status = excluded.status, "
        "lease_expires_at = excluded.lease_expires_at, metadata_json = excluded.metadata_json, "
        "lease_json = excluded.lease_json, updated_at = excluded.updated_at"));
    TAVRO_TRY_VOID(statement.bind(1, record.resource_lease_id));
    TAVRO_TRY_VOID(statement.bind(2, record.lease_id));
    TAVRO_TRY_VOID(statement.bind(3, record.resource_kind));
    TAVRO_TRY_VOID(statement.bind(4, record.resource_id));
    TAVRO_TRY_VOID(statement.bind(5, record.subject_type));
    TAVRO_TRY_VOID(statement.bind(6, record.subject_id));
    TAVRO_TRY_VOID(statement.bind(7, record.run_id));
    TAVRO_TRY_VOID(statement.bind(8, record.status));
    TAVRO_TRY_VOID(bind_optional(statement, 9, record.lease_expires_at));
    TAVRO_TRY_VOID(statement.bind(10, stable_json(Json(record.metadata))));
    TAVRO_TRY_VOID(statement.bind(11, stable_json(record.serialize())));
    TAVRO_TRY_VOID(statement.bind(12, now()));
    TAVRO_TRY_VOID(statement.run());
  }
  return {};
}

// Used when a request leaves its worker by finishing or pausing; recovery of an expired lease
// writes "expired" instead.
Result<void> RunRequestQueue::update_resource_leases_for_request(std::string_view request_id) {
  return set_resource_lease_status(request_id, "released");
}

Result<void> RunRequestQueue::set_resource_lease_status(std::string_view request_id,
                                                        std::string_view status) {
  // Rows that are no longer active are left alone, so a lease marked expired keeps that status
  // when the request finishes later.
  auto statement = TAVRO_TRY(store_.connection().prepare(
      "UPDATE resource_leases SET status = ?2, updated_at = ?3 "
      "WHERE subject_type = 'run_request' AND subject_id = ?1 AND status = 'active'"));
  TAVRO_TRY_VOID(statement.bind(1, request_id));
  TAVRO_TRY_VOID(statement.bind(2, status));
  TAVRO_TRY_VOID(statement.bind(3, now()));
  return statement.run();
}

// --- Recovery -----------------------------------------------------------------------------------

namespace {

// The exact opposite of the deadline test in kLiveLease: at the second of the deadline a lease is
// expired and cannot be renewed. A NULL deadline does not expire.
constexpr std::string_view kLeaseExpired =
    "status IN ('leased', 'running') AND lease_expires_at IS NOT NULL AND lease_expires_at <= ?2";
// A pause ends at its deadline by the same rule: with 12:00:00 stored, it counts as over from
// 12:00:00 on.
constexpr std::string_view kPauseExpired =
    "status = 'paused' AND pause_expires_at IS NOT NULL AND pause_expires_at <= ?2";

// The ids of the rows matching `condition` (with ?2 = now) in `order`.
Result<std::vector<std::string>> find_ids(SqliteConnection& connection, std::string_view condition,
                                          std::string_view order, std::string_view now) {
  auto statement = TAVRO_TRY(connection.prepare(
      fmt::format("SELECT request_id FROM run_requests WHERE {} ORDER BY {}", condition, order)));
  // The conditions name ?2 so they also fit statements where ?1 is the request id; here ?1 is
  // simply not used.
  TAVRO_TRY_VOID(statement.bind(2, now));
  // The ids are gathered in full before returning, so no read is still open while recovery begins
  // its write transactions.
  std::vector<std::string> ids;
  while (TAVRO_TRY(statement.step())) {
    auto id = statement.column_text(0);
    if (!id) return fail(column_failure(statement, id.error()));
    ids.emplace_back(*id);
  }
  return ids;
}

// The (status, run id) of the request while it still matches `condition`, inside the caller's
// transaction.
Result<std::optional<std::pair<std::string, std::string>>> still_matching(
    SqliteConnection& connection, std::string_view request_id, std::string_view condition,
    std::string_view now) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  // The list of ids was read without the lock, so a lease may have been renewed or the request
  // moved since then. An empty result tells recovery to leave it alone.
  auto statement = TAVRO_TRY(connection.prepare(fmt::format(
      "SELECT status, run_id FROM run_requests WHERE request_id = ?1 AND {}", condition)));
  TAVRO_TRY_VOID(statement.bind(1, request_id));
  TAVRO_TRY_VOID(statement.bind(2, now));
  if (!TAVRO_TRY(statement.step())) return Found();
  auto status = statement.column_text(0);
  if (!status) return fail(column_failure(statement, status.error()));
  auto run_id = statement.column_text(1);
  if (!run_id) return fail(column_failure(statement, run_id.error()));
  return Found(std::pair(std::string(*status), std::string(*run_id)));
}

}  // namespace

// Requeues requests whose lease ran out, then cancels those whose pause ran out, and returns the
// changed rows in that order. A request is handled in its own transaction, so the write lock is
// held briefly and earlier recoveries stay committed if a later one fails.
Result<std::vector<WorkspaceRunRequestStatus>> RunRequestQueue::recover_expired_run_requests() {
  const std::string at = now();
  std::vector<WorkspaceRunRequestStatus> changed;
  SqliteConnection& connection = store_.connection();

  const auto leases =
      TAVRO_TRY(find_ids(connection, kLeaseExpired, "lease_expires_at, request_id", at));
  for (const std::string& id : leases) {
    auto transaction = TAVRO_TRY(begin_immediate(store_));
    const auto found = TAVRO_TRY(still_matching(connection, id, kLeaseExpired, at));
    if (!found) continue;
    const auto& [previous, run_id] = *found;
    // For a running request this is {"reason_code": "lease_expired", "recovered_from_status":
    // "running"}. It stays on the queued row until a later move overwrites error_json.
    const Json error{{"reason_code", "lease_expired"}, {"recovered_from_status", previous}};
    // SQLite evaluates the right-hand sides of SET against the old row, so the CASE still sees
    // 'running' although the same statement sets 'queued'. Only a running request loses its start
    // time; a leased one keeps what it had from before a pause.
    auto update = TAVRO_TRY(connection.prepare(
        fmt::format("UPDATE run_requests SET status = 'queued', {}, "
                    "started_at = CASE WHEN status = 'running' THEN NULL ELSE started_at END, "
                    "error_json = ?3, updated_at = ?2 WHERE request_id = ?1 AND {}",
                    kClearLease, kLeaseExpired)));
    TAVRO_TRY_VOID(update.bind(1, id));
    TAVRO_TRY_VOID(update.bind(2, at));
    TAVRO_TRY_VOID(update.bind(3, stable_json(error)));
    TAVRO_TRY_VOID(update.run());
    // Marked expired rather than released, which tells a lost worker from an orderly finish.
    TAVRO_TRY_VOID(set_resource_lease_status(id, "expired"));
    TAVRO_TRY_VOID(write_operation("recover_run_request", id, run_id, std::nullopt,
                                   JsonObject{{"recovered_from_status", previous}}));
    TAVRO_TRY_VOID(transaction.commit());
    // Read after the commit, so an unreadable row ends the call with an error, but its recovery is
    // already done.
    changed.push_back(TAVRO_TRY(run_request(id)));
  }

  // The first pass leaves its requests queued, so they cannot match the pause condition here.
  const auto pauses =
      TAVRO_TRY(find_ids(connection, kPauseExpired, "pause_expires_at, request_id", at));
  const JsonObject timeout = reason_object("pause_timeout");
  for (const std::string& id : pauses) {
    auto transaction = TAVRO_TRY(begin_immediate(store_));
    const auto found = TAVRO_TRY(still_matching(connection, id, kPauseExpired, at));
    if (!found) continue;
    // Does the work of a cancel move with the expiry condition as its guard, so a pause that was
    // extended or resumed in the meantime is not cancelled.
    auto update = TAVRO_TRY(connection.prepare(fmt::format(
        "UPDATE run_requests SET status = 'cancelled', finished_at = ?2, {}, "
        "pause_expires_at = NULL, error_json = ?3, updated_at = ?2 WHERE request_id = ?1 AND {}",
        kClearLease, kPauseExpired)));
    TAVRO_TRY_VOID(update.bind(1, id));
    TAVRO_TRY_VOID(update.bind(2, at));
    TAVRO_TRY_VOID(update.bind(3, stable_json(Json(timeout))));
    TAVRO_TRY_VOID(update.run());
    TAVRO_TRY_VOID(set_resource_lease_status(id, "released"));
    TAVRO_TRY_VOID(write_operation("cancel_run_request", id, found->second, std::nullopt, timeout));
    TAVRO_TRY_VOID(transaction.commit());
    changed.push_back(TAVRO_TRY(run_request(id)));
  }
  return changed;
}

// Fails every leased or running request with readable ids. Lease deadlines are not looked at, so a
// call while workers are alive fails their requests too. Rows that cannot be handled become
// warnings, so one damaged row does not keep the others from being failed.
Result<OrphanedRunRequests> RunRequestQueue::fail_orphaned_run_requests(const Json& error) {
  OrphanedRunRequests out;
  SqliteConnection& connection = store_.connection();
  std::vector<std::pair<std::string, std::string>> orphans;  // (request id, run id)
  {
    // The rowid is selected as well, so a row whose ids do not convert can still be named in a
    // warning. The surrounding block closes this statement before the writes begin.
    auto statement = TAVRO_TRY(connection.prepare(fmt::format(
        "SELECT rowid, request_id, run_id FROM run_requests WHERE {} ORDER BY request_id", kHeld)));
    while (TAVRO_TRY(statement.step())) {
      auto id = statement.column_text(1);
      auto run_id = statement.column_text(2);
      if (id && run_id) {
        orphans.emplace_back(std::string(*id), std::string(*run_id));
        continue;
      }
      const OptimizerError& cause = id ? run_id.error() : id.error();
      out.warnings.push_back(fmt::format("run request at row {} was left as it is: {}",
                                         statement.column_int64(0).value_or(-1),
                                         cause.to_string()));
    }
  }
  // Returns before the error value is checked, so an unsuitable one matters only when there is
  // something to fail.
  if (orphans.empty()) return out;
  TAVRO_TRY_VOID(check_storable(error, "error value"));

  // A copy that gains the cause and the list of run ids: orphans of runs r1 and r2 get
  // "leased_run_ids": ["r1", "r2"], the same list on both. An error that is not an object is
  // stored unchanged.
  Json document = error;
  if (document.is_object()) {
    Json run_ids = Json::array();
    for (const auto& orphan : orphans) run_ids.push_back(orphan.second);
    document["cause"] = "service_crash";
    document["leased_run_ids"] = std::move(run_ids);
  }
  // Built once for the whole batch. Its value, metadata and operation type are used, while the
  // statement below is written out with its own guard.
  const Move move = fail_move(document);
  for (const auto& [id, run_id] : orphans) {
    const std::string at = now();
    {
      auto transaction = TAVRO_TRY(begin_immediate(store_));
      // Guarded by kHeld, not by the move's wider condition, so a request that was paused or
      // requeued since the scan is left alone.
      auto update = TAVRO_TRY(connection.prepare(
          fmt::format("UPDATE run_requests SET {}, updated_at = ?2 WHERE request_id = ?1 AND {}",
                      kFailSet, kHeld)));
      TAVRO_TRY_VOID(bind_move(update, move, id, at, std::nullopt));
      TAVRO_TRY_VOID(update.run());
      // Leaves the block before the commit; nothing was changed, and the request appears in
      // neither list.
      if (connection.changes() == 0) continue;
      TAVRO_TRY_VOID(update_resource_leases_for_request(id));
      // Written from the ids found in the scan, so the failure is recorded even if other columns
      // of the row do not read.
      TAVRO_TRY_VOID(write_operation(move.operation_type, id, run_id, std::nullopt, move.metadata));
      TAVRO_TRY_VOID(transaction.commit());
    }
    auto failed = run_request(id);
    if (!failed) {
      // The failure is already committed. A damaged row costs a warning, whereas another database
      // error ends the call because it would probably affect the remaining requests too.
      if (!is_unreadable_row_error(failed.error())) return fail(std::move(failed.error()));
      out.warnings.push_back(fmt::format("run request {} was failed but does not read back: {}",
                                         quoted_value(id), failed.error().to_string()));
      continue;
    }
    // Gives up the local copy of the row, which is why the error path below has to read it again.
    auto spent = after_failure(std::move(*failed));
    if (!spent) {
      out.warnings.push_back(fmt::format("run request {} was failed without its spend: {}",
                                         quoted_value(id), spent.error().to_string()));
      // The request counts as failed even though its spend was not recorded, so it is listed with
      // whatever the row holds now.
      auto reread = TAVRO_TRY(run_request(id));
      out.failed.push_back(std::move(reread));
      continue;
    }
    out.failed.push_back(std::move(*spent));
  }
  return out;
}

}  // namespace tavro_optimizer_platform::workspace
