/*
 * Stores optimizer jobs as rows keyed by run and job id and moves them between statuses with
 * UPDATEs whose WHERE clause tests the status and, for a held job, its lease or worker. A claim
 * first recovers expired leases, then takes the row; the holder renews, rewrites or gives it up by
 * naming its lease, and a guard that matches nothing yields none or false instead of an error.
 * Large parts of a payload are kept in other rows and stand in the text as references: writers
 * take them out, and readers that hand out the payload put them back before parsing it.
 */
#include "tavro_optimizer_platform/workspace/optimizer_jobs.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

#include "tavro_optimizer_platform/base/object_references.hpp"

namespace tavro_optimizer_platform::workspace {

using jobs::OptimizerJob;
using jobs::OptimizerJobStatus;
using jobs::RetryPolicy;

namespace {

using MaybeJob = std::optional<OptimizerJob>;

// The statuses in which a job belongs to a holder. The guards built on this list test status and
// lease id, not the expiry time, so a holder whose lease has run out can still write or renew
// until `recover_expired_optimizer_jobs` takes the row from it.
constexpr std::string_view kHolding = "('leased', 'running', 'annotating', 'verifying')";
// A scheduled retry becomes claimable once its time has come, or at once when it has none. The
// comparison is between texts: it follows time order because the stored values come from SQLite's
// datetime(), whose fixed-width form sorts as time does. The outer parentheses keep the OR
// together when the condition is ANDed into a WHERE clause.
constexpr std::string_view kClaimable =
    "(status = 'pending' OR (status = 'retry_scheduled' AND "
    "(next_retry_at IS NULL OR next_retry_at <= datetime('now'))))";
// A lease without an expiry time does not expire. The bound is inclusive: a lease ending at
// 12:00:30 counts as expired from 12:00:30 on.
constexpr std::string_view kExpired =
    "lease_expires_at IS NOT NULL AND lease_expires_at <= datetime('now')";

// A datetime() modifier: 30 gives "+30 seconds". It is bound as a parameter, so SQLite adds it to
// its own clock and no time is computed on this side.
std::string seconds_modifier(std::uint64_t seconds) { return fmt::format("+{} seconds", seconds); }

OptimizerError job_missing(std::string_view run_id, std::string_view job_id) {
  return OptimizerError::config(
      fmt::format("optimizer job does not exist run_id={} job_id={}", run_id, job_id));
}

std::string failure_text(const FailurePayload& failure) {
  return record::canonical_text(failure);
}

// An absent value becomes SQL NULL and not an empty text, which `optional_column` would read back
// as a present value.
Result<void> bind_optional(SqliteStatement& statement, int index,
                           const std::optional<std::string>& text) {
  return text ? statement.bind(index, *text) : statement.bind_null(index);
}

Result<std::optional<std::string>> optional_column(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<std::string>();
  return std::optional<std::string>(TAVRO_TRY(row.column_text(column)));
}

// Clamps what the 64-bit column holds into the record's 32 bits instead of letting it wrap: -3
// reads as 0, and 5000000000 reads as 4294967295.
std::uint32_t attempt_from(std::int64_t stored) {
  if (stored < 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(stored, std::numeric_limits<std::uint32_t>::max()));
}

// What every reference to an evaluation cache row's payload starts with (invariant 17).
constexpr std::string_view kEvaluationPayloadReferencePrefix = "{\"evaluation_cache_payload\":\"";

// A plain substring search that lets the readers skip the scanning and the extra queries when a
// text has nothing to put back. A hit only means that a closer look is needed; the functions below
// decide what is really a reference.
bool holds_references(std::string_view text) {
  return text.find(kObjectReferencePrefix) != std::string_view::npos ||
         text.find(kEvaluationPayloadReferencePrefix) != std::string_view::npos;
}

// A cache key written into a reference unescaped: the keys the evaluation cache makes are hex.
bool plain_key(std::string_view key) {
  // None of the accepted characters needs escaping in a JSON string, so the same bytes serve as
  // the key in the database and as the text between the quotes. An empty key is refused, as it
  // would name no row.
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '_' || c == '-' || c == ':' || c == '.';
  });
}

// For the key "a1f" this gives {"evaluation_cache_payload":"a1f"}. `referenced_cache_key` takes
// exactly this layout apart again, so the two have to change together.
std::string evaluation_payload_reference(std::string_view cache_key) {
  std::string out(kEvaluationPayloadReferencePrefix);
  out.append(cache_key).append("\"}");
  return out;
}

// The cache key `response` names when it is a reference, else none.
std::optional<std::string_view> referenced_cache_key(std::string_view response) {
  // The value has to be the reference and nothing else. A real response that merely starts with
  // such a member has further text behind it, which leaves characters in the key that `plain_key`
  // refuses, so it is kept as a response.
  if (!response.starts_with(kEvaluationPayloadReferencePrefix) || !response.ends_with("\"}"))
    return std::nullopt;
  // Drops the prefix in front and the two closing characters "} behind, so that
  // {"evaluation_cache_payload":"a1f"} gives a1f. The result is a view into `response` and lives
  // only as long as that text.
  const std::string_view key = response.substr(
      kEvaluationPayloadReferencePrefix.size(),
      response.size() - kEvaluationPayloadReferencePrefix.size() - 2);
  if (!plain_key(key)) return std::nullopt;
  return key;
}

// One rollout of a stored outcome as its payload's text holds it: the text of its "response"
// and of its "cache_key" (a JSON string), both views into the payload.
struct StoredResponse {
  // Raw JSON text as it stands in the payload, quotes and spacing included. The callers compute
  // offsets from its data pointer, so the payload must be neither changed nor moved while these
  // views are in use.
  std::string_view response;
  std::string_view cache_key;
};

// The rollouts of the stored outcome in a rollout job's payload `text`, in their order; none
// when the text holds no outcome of rollouts or the scan cannot read it plainly.
std::optional<std::vector<StoredResponse>> stored_responses(std::string_view text) {
  // Works on the raw text and builds no JSON tree, because the callers splice the original bytes
  // and need to know where each response starts and ends. The path is runtime_outcome, then its
  // kind, which tells whether the outcome is one rollout or a batch of them.
  const TopLevelMember outcome = top_level_member(text, "runtime_outcome");
  if (outcome.kind != TopLevelMember::Kind::Found) return std::nullopt;
  const TopLevelMember kind = top_level_member(outcome.value, "kind");
  if (kind.kind != TopLevelMember::Kind::Found) return std::nullopt;
  // Both members are required. One rollout that lacks either makes the whole function answer none,
  // so a caller works on the complete list of rollouts or leaves the payload as it is.
  auto one = [](std::string_view item) -> std::optional<StoredResponse> {
    const TopLevelMember response = top_level_member(item, "response");
    const TopLevelMember key = top_level_member(item, "cache_key");
    if (response.kind != TopLevelMember::Kind::Found || key.kind != TopLevelMember::Kind::Found)
      return std::nullopt;
    return StoredResponse{response.value, key.value};
  };
  std::vector<StoredResponse> out;
  // The member's value is compared as raw JSON, so the quotes are part of it. For this kind the
  // outcome object itself carries "response" and "cache_key"; for a batch they sit in each element
  // of "outcomes".
  if (kind.value == "\"rollout\"") {
    auto single = one(outcome.value);
    if (!single) return std::nullopt;
    out.push_back(*single);
    return out;
  }
  if (kind.value != "\"rollout_batch\"") return std::nullopt;
  const TopLevelMember outcomes = top_level_member(outcome.value, "outcomes");
  if (outcomes.kind != TopLevelMember::Kind::Found) return std::nullopt;
  auto items = top_level_items(outcomes.value);
  if (!items) return std::nullopt;
  out.reserve(items->size());
  for (const std::string_view item : *items) {
    auto stored = one(item);
    if (!stored) return std::nullopt;
    out.push_back(*stored);
  }
  return out;
}

// Reported as database corruption, since a reference is written only in place of a response that a
// cache row was seen to hold. Without that row the response cannot be restored, and the job is
// refused rather than handed out with a reference in it.
OptimizerError evaluation_payload_missing(std::string_view run_id, std::string_view job_id,
                                          std::string_view cache_key) {
  return OptimizerError::Sqlite{SqliteError{
      .code = SQLITE_CORRUPT,
      .message = fmt::format(
          "optimizer job {} of run_id={} refers to the evaluation cache row {}, which is missing",
          quoted_value(job_id), quoted_value(run_id), quoted_value(cache_key))}};
}

// `text` (a job's payload) with each response its stored outcome refers to the evaluation
// cache for put back (invariant 17).
Result<std::string> put_back_outcome_responses(SqliteConnection& connection,
                                               std::string_view run_id, std::string_view job_id,
                                               std::string text) {
  // The cheap search comes first, as a payload without the prefix can be returned untouched. The
  // same happens when the prefix occurs but the text holds no readable outcome of rollouts.
  if (text.find(kEvaluationPayloadReferencePrefix) == std::string::npos) return text;
  const auto responses = stored_responses(text);
  if (!responses) return text;
  // Prepared at the first reference and reset for the following ones, so a batch of many rollouts
  // compiles the query once and an outcome without references compiles none.
  std::optional<SqliteStatement> select;
  std::string out;
  // Where the part of `text` not yet copied begins. Each round copies from here up to the
  // response, appends the stored payload and moves past the reference. With a reference of 36
  // bytes at offset 100, bytes 0 to 99 are copied, then the payload, and `from` becomes 136. This
  // relies on the rollouts being in text order.
  std::size_t from = 0;
  for (const StoredResponse& stored : *responses) {
    const auto key = referenced_cache_key(stored.response);
    if (!key) continue;
    if (!select)
      select = TAVRO_TRY(connection.prepare(
          "SELECT rollout_payload_json FROM evaluation_cache WHERE run_id = ?1 AND cache_key = ?2"));
    else
      TAVRO_TRY_VOID(select->reset());
    TAVRO_TRY_VOID(select->bind(1, run_id));
    TAVRO_TRY_VOID(select->bind(2, *key));
    // Without a row there is no text to put in. The error leaves the function at once, so no
    // half-restored payload is returned.
    if (!TAVRO_TRY(select->step())) return fail(evaluation_payload_missing(run_id, job_id, *key));
    // The view points into `text`, so the pointer difference is its offset. This holds because
    // `text` is not modified inside the loop; the result grows in a separate string.
    const auto at = static_cast<std::size_t>(stored.response.data() - text.data());
    if (out.empty()) out.reserve(text.size() * 8);
    out.append(text, from, at - from);
    out.append(TAVRO_TRY(select->column_text(0)));
    from = at + stored.response.size();
  }
  // A response is a member of an object and cannot start at offset 0, so 0 here means that no
  // reference was replaced and `out` is still empty.
  if (from == 0) return text;
  out.append(text, from);
  return out;
}

// `text` of job `job_id` with the candidate objects its references at `paths` name put back
// (invariants 13 and 14), and its outcome's responses (invariant 17).
Result<std::string> whole_job_text(SqliteConnection& connection, std::string_view run_id,
                                   std::string_view job_id, std::string text,
                                   std::span<const std::span<const std::string_view>> paths) {
  // `text` may be a whole payload or one member cut from it, with `paths` relative to whichever it
  // is. The responses go back first; the test after that looks at the restored text, so candidate
  // references that came in with a response are seen by it too.
  if (!holds_references(text)) return text;
  text = TAVRO_TRY(put_back_outcome_responses(connection, run_id, job_id, std::move(text)));
  if (text.find(kObjectReferencePrefix) == std::string::npos) return text;
  const std::string row = fmt::format("optimizer job {}", quoted_value(job_id));
  // Each path works on the result of the one before, since replacing an object changes the text
  // and the offsets behind it.
  for (const auto path : paths)
    text = TAVRO_TRY(rebuild_candidate_objects_on(connection, run_id, row, std::move(text), path));
  return text;
}

// The row's job with its payload whole: `payload`, or the row's column, with the candidate
// objects its references name put back.
Result<OptimizerJob> whole_job_from_row(SqliteConnection& connection, const SqliteStatement& row,
                                        std::optional<std::string_view> payload = std::nullopt) {
  // A given payload takes the place of column 14, which is then not looked at. A column that is
  // not text leaves this view empty, which holds no references, so the row goes on to
  // `optimizer_job_from_row` and the conversion error is made there.
  std::string_view text = payload ? *payload : std::string_view();
  if (!payload && row.column_type(14) == SqliteType::Text) {
    auto column = row.column_text(14);
    if (column) text = *column;
  }
  // The usual case: without references the row is parsed from where it stands and the payload is
  // not copied for a rewrite.
  if (!holds_references(text)) return optimizer_job_from_row(row, payload);
  // The run and job ids are needed to look the references up. If either cannot be read, the plain
  // reader is called for the error it builds, which names the column.
  auto run_id = row.column_text(1);
  auto job_id = row.column_text(0);
  if (!run_id || !job_id) return optimizer_job_from_row(row, payload);
  const std::string whole =
      TAVRO_TRY(whole_job_text(connection, *run_id, *job_id, std::string(text), kJobObjectPaths));
  return optimizer_job_from_row(row, std::string_view(whole));
}

// The payload text to store: the candidate objects of a proposer job's request and of a
// completed one's summary kept apart; none when that is `text` as it is, so that a payload
// with nothing to keep apart, megabytes late in a long run, is not copied to be stored.
Result<std::optional<std::string>> job_payload_to_store(SqliteConnection& connection,
                                                        std::string_view run_id,
                                                        std::string_view text) {
  // One scan finds whether any path starts in the text at all: a rollout job's payload, tens of
  // kilobytes of answers, holds none, and is then not scanned again for each path.
  std::array<std::string_view, std::size(kJobObjectPaths)> first_keys;
  // The first step of each path is a top-level member of the payload, and these names are what the
  // single scan looks for.
  for (std::size_t i = 0; i < first_keys.size(); ++i) first_keys[i] = kJobObjectPaths[i].front();
  std::array<TopLevelMember, first_keys.size()> first;
  top_level_members(text, first_keys, first);
  if (std::ranges::none_of(first, [](const TopLevelMember& m) {
        return m.kind == TopLevelMember::Kind::Found;
      }))
    return std::optional<std::string>();
  std::optional<std::string> stored;
  for (const auto path : kJobObjectPaths) {
    // A later path has to see what the earlier one wrote. Starting from the original `text` again
    // would bring back the objects that were already taken out.
    const std::string_view now = stored ? std::string_view(*stored) : text;
    if (top_level_member(now, path.front()).kind != TopLevelMember::Kind::Found) continue;
    stored = TAVRO_TRY(store_candidate_objects_on(connection, run_id, now, path));
  }
  return stored;
}

// Steps a guarded UPDATE ... RETURNING once: the moved job, or none when the guard matched no
// row. The statement is run to its end so the change is complete before the row is used.
Result<MaybeJob> moved_job(SqliteConnection& connection, SqliteStatement& statement) {
  // The guard found no row: the job does not exist, has moved on, or is held under another lease.
  // That is an answer to the caller and not an error, so it comes back as none.
  if (!TAVRO_TRY(statement.step())) return MaybeJob();
  // The job is built while the statement still stands on its row, because the column views end
  // when it moves on. A read error is held back until the statement has run out; with no
  // transaction open, the move then stands although the caller gets the error.
  auto job = whole_job_from_row(connection, statement);
  TAVRO_TRY_VOID(statement.run());
  if (!job) return fail(std::move(job.error()));
  return MaybeJob(std::move(*job));
}

// As `moved_job`, with the payload's member `key` cut from the stored text before it is
// parsed: null stands in its place and its text goes to `member_text`.
Result<MaybeJob> moved_job_holding_member(SqliteConnection& connection,
                                          SqliteStatement& statement, std::string_view key,
                                          std::optional<std::string>& member_text) {
  // Cleared first, so that a caller's old value cannot be taken for this row's member when no row
  // moves or the member is absent.
  member_text.reset();
  if (!TAVRO_TRY(statement.step())) return MaybeJob();
  std::optional<std::string> lean;
  if (auto payload = statement.column_text(14)) {
    const TopLevelMember member = top_level_member(*payload, key);
    // With the key "request" and the payload {"request":{"a":1},"n":2}, `lean` becomes
    // {"request":null,"n":2} and `member_text` becomes {"a":1}. The large member is thus not
    // parsed, and the key stays in the payload to show that it was there.
    if (member.kind == TopLevelMember::Kind::Found) {
      const auto at = static_cast<std::size_t>(member.value.data() - payload->data());
      constexpr std::string_view kNull = "null";
      lean.emplace();
      lean->reserve(payload->size() - member.value.size() + kNull.size());
      lean->append(payload->substr(0, at));
      lean->append(kNull);
      lean->append(payload->substr(at + member.value.size()));
      member_text.emplace(member.value);
    }
  }
  auto job = lean ? whole_job_from_row(connection, statement, *lean)
                  : whole_job_from_row(connection, statement);
  // The member's own references, at the paths below it.
  std::vector<std::span<const std::string_view>> inner;
  // A path such as request, then candidates, is relative to the payload. The cut text starts one
  // level lower, so the first step is dropped; a path that starts with another member does not
  // concern this text.
  for (const auto path : kJobObjectPaths)
    if (path.front() == key) inner.push_back(path.subspan(1));
  // Done before the statement runs on, and a failure is stored in `job` instead of being returned,
  // so that the statement is still brought to its end below.
  if (job && member_text && !inner.empty()) {
    auto whole =
        whole_job_text(connection, job->run_id, job->job_id, std::move(*member_text), inner);
    if (whole)
      *member_text = std::move(*whole);
    else
      job = fail(std::move(whole.error()));
  }
  TAVRO_TRY_VOID(statement.run());
  // Job and member text belong together: when the job cannot be delivered, the text is withdrawn
  // as well.
  if (!job) {
    member_text.reset();
    return fail(std::move(job.error()));
  }
  return MaybeJob(std::move(*job));
}

// In the statements that use this helper, ?1 is the run and ?2 the job, in this order. Swapped,
// both would still bind as text and the WHERE clause would just match nothing.
Result<void> bind_key(SqliteStatement& statement, std::string_view run_id,
                      std::string_view job_id) {
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  return statement.bind(2, job_id);
}

// A payload can be megabytes (a proposer request carries every candidate): written from its
// member map, not from a copy of it.
std::string payload_text(const JsonObject& payload) {
  std::string text;
  write_canonical(payload, text);
  return text;
}

// ?3.. ?15 of a whole-row write: every column of the record after its key; the payload is
// `stored` as it is when given, else `payload` (or the record's) in the form the store keeps.
Result<void> bind_record(SqliteConnection& connection, SqliteStatement& statement,
                         const OptimizerJob& job,
                         std::optional<std::string_view> payload = std::nullopt,
                         const StoredJobPayload* stored_payload = nullptr) {
  // The parameter numbers are shared by the insert, the leased rewrite and the rewrite that keeps
  // the lease. A new column therefore means changing those three SQL texts together with this
  // function, and ?16 is already taken by the leased rewrite's guard.
  TAVRO_TRY_VOID(statement.bind(3, jobs::as_str(job.kind)));
  TAVRO_TRY_VOID(statement.bind(4, jobs::as_str(job.status)));
  TAVRO_TRY_VOID(bind_optional(statement, 5, job.candidate_id));
  TAVRO_TRY_VOID(statement.bind(6, static_cast<std::int64_t>(job.attempt)));
  TAVRO_TRY_VOID(bind_optional(statement, 7, job.lease_id));
  TAVRO_TRY_VOID(bind_optional(statement, 8, job.worker_id));
  TAVRO_TRY_VOID(bind_optional(statement, 9, job.leased_at));
  TAVRO_TRY_VOID(bind_optional(statement, 10, job.lease_expires_at));
  TAVRO_TRY_VOID(bind_optional(statement, 11, job.heartbeat_at));
  TAVRO_TRY_VOID(bind_optional(statement, 12, job.next_retry_at));
  TAVRO_TRY_VOID(statement.bind(13, jobs::retry_policy_text(job.retry_policy)));
  if (job.failure)
    TAVRO_TRY_VOID(statement.bind(14, failure_text(*job.failure)));
  else
    TAVRO_TRY_VOID(statement.bind_null(14));
  // The payload is already in its stored form. Its objects are kept before the row that refers to
  // them is written, so a reader does not meet a reference without its object. The text is bound
  // without a copy and has to outlive the statement's run, which happens after this function
  // returned.
  if (stored_payload != nullptr) {
    TAVRO_TRY_VOID(keep_candidate_objects_on(connection, job.run_id, stored_payload->objects));
    return statement.bind_unowned(15, stored_payload->text);
  }
  // Declared outside the expression below because `text` may view it. It ends with this function,
  // before the statement runs, which is why the last line uses `bind` and not `bind_unowned`.
  std::string written;
  const std::string_view text = payload ? *payload : (written = payload_text(job.payload));
  const auto stored = TAVRO_TRY(job_payload_to_store(connection, job.run_id, text));
  return statement.bind(15, stored ? std::string_view(*stored) : text);
}

// A payload given in its stored form that could never be read back.
Result<void> check_stored_payload(std::string_view run_id, std::string_view job_id,
                                  const StoredJobPayload& payload) {
  // Looks at the first character only and does not parse, which keeps the check cheap for payloads
  // of megabytes. Text with leading spaces is refused too; the writers' canonical form has none.
  if (payload.text.starts_with('{')) return {};
  return fail(OptimizerError::Invariant{
      fmt::format("optimizer job {} of run {} has a payload that is not a JSON object",
                  quoted_value(job_id), quoted_value(run_id))});
}

// The failure of one column of a stored job, naming the job when its key read.
OptimizerError column_failure(const SqliteStatement& row, int column, const OptimizerError& cause) {
  // The key columns may be the very ones that failed. Then the message keeps this general name,
  // and the error about the original column is still reported instead of a second one about the
  // key.
  std::string who = "stored optimizer job";
  auto run_id = row.column_text(1);
  auto job_id = row.column_text(0);
  if (run_id && job_id)
    who = fmt::format("stored optimizer job run_id={} job_id={}", quoted_value(*run_id),
                      quoted_value(*job_id));
  return sqlite_error(SQLITE_MISMATCH,
                      fmt::format("{}: conversion failure of column {} ({}): {}", who, column,
                                  row.column_name(column), cause.to_string()));
}

}  // namespace

Result<OptimizerJob> optimizer_job_from_row(const SqliteStatement& row) {
  return optimizer_job_from_row(row, std::nullopt);
}

// Expects the column order of `kOptimizerJobColumns`: job id, run id, kind, status, candidate,
// attempt, six lease and retry fields, retry policy, failure, and the payload at index 14. It goes
// by index alone, so a query may put a literal in a column's place but may not drop or reorder
// one. References are left as they stand; putting them back is the work of `whole_job_from_row`.
Result<OptimizerJob> optimizer_job_from_row(const SqliteStatement& row,
                                            std::optional<std::string_view> stored_payload) {
  // Copies the text, as a column view is tied to the statement, and turns a read failure into an
  // error that names the job and the column.
  auto text_at = [&](int column) -> Result<std::string> {
    auto text = row.column_text(column);
    if (!text) return fail(column_failure(row, column, text.error()));
    return std::string(*text);
  };
  OptimizerJob job;
  const std::string kind = TAVRO_TRY(text_at(2));
  const std::string status = TAVRO_TRY(text_at(3));
  const std::string policy = TAVRO_TRY(text_at(12));
  auto failure = optional_column(row, 13);
  if (!failure) return fail(column_failure(row, 13, failure.error()));
  // A payload given by the caller replaces the column without reading it. The column may then be
  // NULL, as it is when a claim returns the row without its payload.
  const std::string payload =
      stored_payload ? std::string(*stored_payload) : TAVRO_TRY(text_at(14));

  // An unknown kind or status is an error and not a default: a job taken for another kind or
  // status could be run or moved wrongly. The message carries the stored word.
  if (auto k = jobs::parse_optimizer_job_kind(kind))
    job.kind = *k;
  else
    return fail(column_failure(
        row, 2, OptimizerError::Invariant{"unknown optimizer job kind " + quoted_value(kind)}));
  if (auto s = jobs::parse_optimizer_job_status(status))
    job.status = *s;
  else
    return fail(column_failure(
        row, 3, OptimizerError::Invariant{"unknown optimizer job status " + quoted_value(status)}));

  auto retry_policy = jobs::read_retry_policy(policy);
  if (!retry_policy) return fail(column_failure(row, 12, retry_policy.error()));
  job.retry_policy = std::move(*retry_policy);
  // The outer result was checked above; this tests whether the column held a value. NULL means
  // that no failure is recorded, and `job.failure` stays empty.
  if (*failure) {
    auto payload_of_failure = record::from_json_text<FailurePayload>(**failure);
    if (!payload_of_failure) return fail(column_failure(row, 13, payload_of_failure.error()));
    job.failure = std::move(*payload_of_failure);
  }
  auto payload_value = parse_json(payload);
  if (!payload_value) return fail(column_failure(row, 14, payload_value.error()));
  // Valid JSON is not enough: an array or a number would parse, but the payload is kept as a map
  // of members, and `get_ref` below requires an object.
  if (!payload_value->is_object())
    return fail(column_failure(
        row, 14, OptimizerError::json(JsonError("payload_json does not hold a JSON object"))));
  job.payload = std::move(payload_value->get_ref<JsonObject&>());

  job.job_id = TAVRO_TRY(text_at(0));
  job.run_id = TAVRO_TRY(text_at(1));
  auto candidate = optional_column(row, 4);
  if (!candidate) return fail(column_failure(row, 4, candidate.error()));
  job.candidate_id = std::move(*candidate);
  auto attempt = row.column_int64(5);
  if (!attempt) return fail(column_failure(row, 5, attempt.error()));
  job.attempt = attempt_from(*attempt);
  // Columns 6 to 11 in their order. The pointers let one loop read them all, so the order here has
  // to follow the select list: exchanging two entries would compile and silently swap, say,
  // `leased_at` and `lease_expires_at`.
  std::optional<std::string>* times[] = {&job.lease_id,     &job.worker_id,
                                         &job.leased_at,    &job.lease_expires_at,
                                         &job.heartbeat_at, &job.next_retry_at};
  for (int i = 0; i < 6; ++i) {
    auto value = optional_column(row, 6 + i);
    if (!value) return fail(column_failure(row, 6 + i, value.error()));
    *times[i] = std::move(*value);
  }
  return job;
}

// Doubles the policy's backoff with each attempt after the first. With a backoff of 5 seconds,
// attempt 1 waits 5, attempt 2 waits 10 and attempt 4 waits 40.
std::uint64_t retry_delay_seconds(const RetryPolicy& policy, std::uint32_t attempt) {
  // Attempt 0 is treated as 1, since 0 - 1 would wrap around in the unsigned subtraction below and
  // give the largest delay instead of the smallest.
  const std::uint32_t counted = std::max<std::uint32_t>(attempt, 1);
  // The exponent stops at 8, so the factor is at most 256: a backoff of 5 seconds grows to 1280 at
  // attempt 9 and stays there. The cap also keeps the shift below within 64 bits.
  const std::uint32_t power = std::min<std::uint32_t>(counted - 1, 8);
  const std::uint64_t factor = std::uint64_t{1} << power;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Dividing first tests for overflow without causing it. A product that would not fit becomes the
  // largest value instead of wrapping to a short delay.
  const std::uint64_t delay =
      policy.backoff_seconds > max / factor ? max : policy.backoff_seconds * factor;
  // A backoff of 0 still waits one second, so a failing job is not retried in a tight loop.
  return std::max<std::uint64_t>(delay, 1);
}

namespace {
// The registry-side upsert of `Rows` rows: the run id is ?1, each row's eight values follow the
// rows before it.
constexpr std::size_t kRegistryJobParameters = 8;
// Builds one INSERT with `rows` value groups. The attempt is written as 1 and the lease as NULL,
// both for a new row and on conflict, so storing a job this way takes it out of its holder's
// hands: later writes that name the old lease match nothing.
std::string registry_jobs_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO optimizer_jobs (run_id, job_id, kind, status, candidate_id, sensor_frame_id, "
      "attempt, lease_id, retry_policy_json, failure_json, payload_json, updated_at) VALUES ";
  for (std::size_t row = 0; row < rows; ++row) {
    // The first group has p = 1 and uses ?2 to ?9, the second has p = 9 and uses ?10 to ?17. ?1,
    // the run id, is shared by the groups. `upsert_optimizer_jobs_tx` repeats this arithmetic when
    // it binds, so the two have to stay equal.
    const std::size_t p = row * kRegistryJobParameters + 1;
    sql += fmt::format("{}(?1, ?{}, ?{}, ?{}, ?{}, ?{}, 1, NULL, ?{}, ?{}, ?{}, datetime('now'))",
                       row == 0 ? "" : ", ", p + 1, p + 2, p + 3, p + 4, p + 5, p + 6, p + 7,
                       p + 8);
  }
  // SQLite applies the conflict clause row by row, so two views with the same job id in one
  // statement are no error: the later one overwrites the earlier.
  sql +=
      " ON CONFLICT(run_id, job_id) DO UPDATE SET kind = excluded.kind, status = excluded.status, "
      "candidate_id = excluded.candidate_id, sensor_frame_id = excluded.sensor_frame_id, "
      "attempt = 1, lease_id = NULL, retry_policy_json = excluded.retry_policy_json, "
      "failure_json = excluded.failure_json, payload_json = excluded.payload_json, "
      "updated_at = datetime('now')";
  return sql;
}
// The most rows one statement takes. Ten views are written as 4, 4 and 2, with at most 33
// parameters in a statement.
constexpr std::size_t kRegistryJobsAtOnce = 4;
}  // namespace

Result<void> upsert_optimizer_job_tx(SqliteConnection& connection, std::string_view run_id,
                                     const OptimizerJobRowView& view) {
  return upsert_optimizer_jobs_tx(connection, run_id, std::span(&view, 1));
}

// The views are all checked before the first write, so a bad payload leaves the table untouched.
// No transaction is opened here: when a later group fails, the earlier groups stay written unless
// the caller has one open and rolls it back. An empty span writes nothing and succeeds.
Result<void> upsert_optimizer_jobs_tx(SqliteConnection& connection, std::string_view run_id,
                                      std::span<const OptimizerJobRowView> views) {
  // A row whose payload is not an object could never be read back.
  for (const OptimizerJobRowView& view : views)
    if (view.payload_text ? !view.payload_text->starts_with('{') : !view.payload.is_object())
      return fail(OptimizerError::Invariant{
          fmt::format("optimizer job {} of run {} has a payload that is not a JSON object",
                      quoted_value(view.job_id), quoted_value(run_id))});
  // One text for each group size, built on the first call and shared afterwards; entry 0 holds the
  // statement for one row.
  static const std::array<std::string, kRegistryJobsAtOnce> texts = [] {
    std::array<std::string, kRegistryJobsAtOnce> out;
    for (std::size_t rows = 1; rows <= kRegistryJobsAtOnce; ++rows)
      out[rows - 1] = registry_jobs_sql(rows);
    return out;
  }();
  // The views carry no retry policy of their own, so each row gets the default one, and a policy
  // stored earlier for the same job is replaced by it.
  const std::string retry_policy = jobs::retry_policy_text(RetryPolicy{});
  // `done` moves by whole groups, and the last group may be smaller than the others, which is why
  // its text is chosen by the number of rows left.
  for (std::size_t done = 0; done < views.size();) {
    const std::size_t rows = std::min(views.size() - done, kRegistryJobsAtOnce);
    auto statement = TAVRO_TRY(connection.prepare(texts[rows - 1]));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    for (std::size_t row = 0; row < rows; ++row) {
      const OptimizerJobRowView& view = views[done + row];
      const int p = static_cast<int>(row * kRegistryJobParameters) + 1;
      TAVRO_TRY_VOID(statement.bind(p + 1, view.job_id));
      TAVRO_TRY_VOID(statement.bind(p + 2, jobs::as_str(view.kind)));
      TAVRO_TRY_VOID(statement.bind(p + 3, jobs::as_str(view.status)));
      TAVRO_TRY_VOID(bind_optional(statement, p + 4, view.candidate_id));
      TAVRO_TRY_VOID(bind_optional(statement, p + 5, view.sensor_frame_id));
      TAVRO_TRY_VOID(statement.bind(p + 6, retry_policy));
      if (view.failure)
        TAVRO_TRY_VOID(statement.bind(p + 7, failure_text(*view.failure)));
      else
        TAVRO_TRY_VOID(statement.bind_null(p + 7));
      // A ready text is bound without a copy, as the views outlive the statement. The other branch
      // binds a temporary that ends with the line, so it has to be copied.
      if (view.payload_text)
        TAVRO_TRY_VOID(statement.bind_unowned(p + 8, *view.payload_text));
      else
        TAVRO_TRY_VOID(statement.bind(p + 8, stable_json(view.payload)));
    }
    TAVRO_TRY_VOID(statement.run());
    done += rows;
  }
  return {};
}

// --- WorkspaceStore operations ------------------------------------------------------------------

Result<void> WorkspaceStore::record_optimizer_job(const OptimizerJob& job) {
  return record_optimizer_job(job, payload_text(job.payload));
}

// `payload` is what gets stored; `job.payload` is not read. This lets a caller that already holds
// the text avoid writing it out again. Candidate objects in it are still taken out on the way.
Result<void> WorkspaceStore::record_optimizer_job(const OptimizerJob& job,
                                                  std::string_view payload) {
  return record_optimizer_job_row(job, payload, nullptr);
}

// For a payload already in its stored form: its text goes in as it is, and `payload.objects` holds
// the parts that its references name. Here too `job.payload` is not read.
Result<void> WorkspaceStore::record_optimizer_job(const OptimizerJob& job,
                                                  const StoredJobPayload& payload) {
  TAVRO_TRY_VOID(check_stored_payload(job.run_id, job.job_id, payload));
  return record_optimizer_job_row(job, std::nullopt, &payload);
}

Result<void> WorkspaceStore::record_optimizer_job_row(const OptimizerJob& job,
                                                      std::optional<std::string_view> payload,
                                                      const StoredJobPayload* stored) {
  // Writes without looking at who holds the job: lease, worker and times are overwritten with
  // those of `job`. The sensor frame is NULL in a new row and is missing from the conflict list,
  // so a value set through the registry upsert survives a later write from here.
  auto statement = TAVRO_TRY(connection_.prepare(
      "INSERT INTO optimizer_jobs (run_id, job_id, kind, status, candidate_id, sensor_frame_id, "
      "attempt, lease_id, worker_id, leased_at, lease_expires_at, heartbeat_at, next_retry_at, "
      "retry_policy_json, failure_json, payload_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, datetime('now')) "
      "ON CONFLICT(run_id, job_id) DO UPDATE SET kind = excluded.kind, status = excluded.status, "
      "candidate_id = excluded.candidate_id, attempt = excluded.attempt, "
      "lease_id = excluded.lease_id, worker_id = excluded.worker_id, "
      "leased_at = excluded.leased_at, lease_expires_at = excluded.lease_expires_at, "
      "heartbeat_at = excluded.heartbeat_at, next_retry_at = excluded.next_retry_at, "
      "retry_policy_json = excluded.retry_policy_json, failure_json = excluded.failure_json, "
      "payload_json = excluded.payload_json, updated_at = datetime('now')"));
  TAVRO_TRY_VOID(bind_key(statement, job.run_id, job.job_id));
  TAVRO_TRY_VOID(bind_record(connection_, statement, job, payload, stored));
  return statement.run();
}

namespace {
// Two leases take part. ?16 is the one the caller must still hold, and ?7 is the one to store,
// which may be NULL when the holder finishes the job. Testing ?7 in the guard would make it
// impossible to give the lease up in the same write.
constexpr std::string_view kLeasedRewrite =
    "UPDATE optimizer_jobs SET kind = ?3, status = ?4, candidate_id = ?5, attempt = ?6, "
    "lease_id = ?7, worker_id = ?8, leased_at = ?9, lease_expires_at = ?10, "
    "heartbeat_at = ?11, next_retry_at = ?12, retry_policy_json = ?13, failure_json = ?14, "
    "payload_json = ?15, updated_at = datetime('now') "
    "WHERE run_id = ?1 AND job_id = ?2 AND lease_id = ?16 AND status IN {}";
}  // namespace

// Returns the row as stored, or none when `lease_id` no longer holds the job, in which case the
// row is unchanged. A holder that gets none has lost the job and must not treat its result as
// recorded.
Result<MaybeJob> WorkspaceStore::record_leased_optimizer_job(const OptimizerJob& job,
                                                             std::string_view lease_id) {
  // The format string is put together at run time, so `fmt::runtime` is needed to get past the
  // compile-time check. Its first placeholder is the status list and its second the returned
  // columns.
  auto statement = TAVRO_TRY(connection_.prepare(
      fmt::format(fmt::runtime(std::string(kLeasedRewrite) + " RETURNING {}"), kHolding,
                  kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, job.run_id, job.job_id));
  TAVRO_TRY_VOID(bind_record(connection_, statement, job));
  TAVRO_TRY_VOID(statement.bind(16, lease_id));
  return moved_job(connection_, statement);
}

Result<bool> WorkspaceStore::store_leased_optimizer_job_payload(std::string_view run_id,
                                                                std::string_view job_id,
                                                                std::string_view lease_id,
                                                                const JsonObject& payload) {
  return store_leased_optimizer_job_payload(run_id, job_id, lease_id, payload_text(payload));
}

Result<bool> WorkspaceStore::store_leased_optimizer_job_payload(std::string_view run_id,
                                                                std::string_view job_id,
                                                                std::string_view lease_id,
                                                                std::string_view payload_text) {
  if (!payload_text.starts_with('{'))
    return fail(OptimizerError::Invariant{
        fmt::format("optimizer job {} of run {} has a payload that is not a JSON object",
                    quoted_value(job_id), quoted_value(run_id))});
  const auto stored = TAVRO_TRY(job_payload_to_store(connection_, run_id, payload_text));
  // The candidate objects were stored by the call above, so the list is empty: there is nothing
  // left for the next overload to keep. `stored` lives until that call has returned, which the
  // unowned binding there depends on.
  return store_leased_optimizer_job_payload(
      run_id, job_id, lease_id,
      StoredJobPayload{.text = stored ? std::string_view(*stored) : payload_text, .objects = {}});
}

Result<bool> WorkspaceStore::store_leased_optimizer_job_payload(std::string_view run_id,
                                                                std::string_view job_id,
                                                                std::string_view lease_id,
                                                                const StoredJobPayload& payload) {
  TAVRO_TRY_VOID(check_stored_payload(run_id, job_id, payload));
  // Comes before the UPDATE for two reasons: the references need their objects, and `changes()`
  // below has to report on the UPDATE and not on rows written here. The objects are kept even when
  // the guard then matches no job.
  TAVRO_TRY_VOID(keep_candidate_objects_on(connection_, run_id, payload.objects));
  auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
      "UPDATE optimizer_jobs SET payload_json = ?3, updated_at = datetime('now') "
      "WHERE run_id = ?1 AND job_id = ?2 AND lease_id = ?4 AND status IN {}",
      kHolding)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  // Not copied: the caller's text outlives the statement.
  TAVRO_TRY_VOID(statement.bind_unowned(3, payload.text));
  TAVRO_TRY_VOID(statement.bind(4, lease_id));
  TAVRO_TRY_VOID(statement.run());
  // False when the lease is gone or the job has left the holding statuses. Writing the same
  // payload again still counts as a change, because SQLite counts matched rows and not differing
  // ones.
  return connection_.changes() > 0;
}

Result<bool> WorkspaceStore::rewrite_optimizer_job_keeping_lease(
    const OptimizerJob& job, std::optional<std::string_view> payload_text) {
  return rewrite_optimizer_job_row_keeping_lease(job, payload_text, nullptr);
}

Result<bool> WorkspaceStore::rewrite_optimizer_job_keeping_lease(const OptimizerJob& job,
                                                                 const StoredJobPayload& payload) {
  TAVRO_TRY_VOID(check_stored_payload(job.run_id, job.job_id, payload));
  return rewrite_optimizer_job_row_keeping_lease(job, std::nullopt, &payload);
}

// Changes what the job is but not who holds it: lease, worker and times stay as stored, whatever
// `job` says about them. There is no lease guard, so the write goes through for any holder; false
// means only that the row does not exist.
Result<bool> WorkspaceStore::rewrite_optimizer_job_row_keeping_lease(
    const OptimizerJob& job, std::optional<std::string_view> payload_text,
    const StoredJobPayload* stored) {
  // ?7 to ?12 are left out of the text on purpose. SQLite sizes the parameter list by the highest
  // number used, so `bind_record` can still bind them, and the values go nowhere.
  auto statement = TAVRO_TRY(connection_.prepare(
      "UPDATE optimizer_jobs SET kind = ?3, status = ?4, candidate_id = ?5, attempt = ?6, "
      "retry_policy_json = ?13, failure_json = ?14, payload_json = ?15, "
      "updated_at = datetime('now') WHERE run_id = ?1 AND job_id = ?2"));
  TAVRO_TRY_VOID(bind_key(statement, job.run_id, job.job_id));
  TAVRO_TRY_VOID(bind_record(connection_, statement, job, payload_text, stored));
  TAVRO_TRY_VOID(statement.run());
  return connection_.changes() > 0;
}

// Lets SQLite pick one member, so the payload is not parsed into a job. A member that is null
// gives the text "null", whereas an absent one gives none: json_type answers 'null' for the first
// and SQL NULL for the second. The key goes between quotes in the path, so a dot in it is not
// taken for a step.
Result<std::optional<std::string>> WorkspaceStore::optimizer_job_payload_member_text(
    std::string_view run_id, std::string_view job_id, std::string_view key) {
  // SQLite's JSON functions fail on a payload that does not read: only a valid one is asked,
  // and CASE, unlike a WHERE term, is evaluated in order.
  auto statement = TAVRO_TRY(connection_.prepare(
      "SELECT CASE WHEN json_valid(payload_json) THEN CASE WHEN json_type(payload_json, "
      "'$.\"' || ?3 || '\"') IS NOT NULL THEN json_quote(json_extract(payload_json, "
      "'$.\"' || ?3 || '\"')) END END FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2"));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, key));
  // Three cases end here as none: no such job, a payload that is not valid JSON, and a payload
  // without this member.
  if (!TAVRO_TRY(statement.step()) || statement.column_type(0) == SqliteType::Null)
    return std::optional<std::string>();
  std::string member(TAVRO_TRY(statement.column_text(0)));
  // The short way out for the common member without references. Otherwise the restoring has to
  // start from the whole payload, because the reference paths are relative to its top.
  if (!holds_references(member)) return std::optional(member);
  // The member holds references (invariants 13 and 17): read off the whole payload the same way.
  std::optional<std::string> whole;
  TAVRO_TRY(read_optimizer_job_payload_text(run_id, job_id, [&](std::string_view text) {
    whole.emplace(text);
  }));
  // The job may have gone between the two reads when no transaction is open; that is answered like
  // a missing one.
  if (!whole) return std::optional<std::string>();
  auto of_whole = TAVRO_TRY(connection_.prepare(
      "SELECT json_quote(json_extract(?1, '$.\"' || ?2 || '\"'))"));
  TAVRO_TRY_VOID(of_whole.bind_unowned(1, *whole));
  TAVRO_TRY_VOID(of_whole.bind(2, key));
  if (!TAVRO_TRY(of_whole.step()) || of_whole.column_type(0) == SqliteType::Null)
    return std::optional<std::string>();
  return std::optional<std::string>(TAVRO_TRY(of_whole.column_text(0)));
}

// Calls `read` once, or not at all when the job does not exist, which the result tells. The view
// is valid only during the call: it points either into the open statement or into a temporary, so
// a caller that needs the text later has to copy it.
Result<bool> WorkspaceStore::read_optimizer_job_payload_text(
    std::string_view run_id, std::string_view job_id,
    const std::function<void(std::string_view)>& read) {
  auto statement = TAVRO_TRY(connection_.prepare(
      "SELECT payload_json FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2"));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  if (!TAVRO_TRY(statement.step())) return false;
  const std::string_view text = TAVRO_TRY(statement.column_text(0));
  if (!holds_references(text)) {
    read(text);
    return true;
  }
  read(TAVRO_TRY(whole_job_text(connection_, run_id, job_id, std::string(text), kJobObjectPaths)));
  return true;
}

// True only for this lease in this very status. A row without a lease does not match, as SQL's =
// is not true for NULL. The expiry time is not tested, so an expired lease that nobody has
// recovered still counts as held.
Result<bool> WorkspaceStore::optimizer_job_held_in(std::string_view run_id,
                                                   std::string_view job_id,
                                                   std::string_view lease_id,
                                                   jobs::OptimizerJobStatus status) {
  auto statement = TAVRO_TRY(connection_.prepare(
      "SELECT 1 FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2 AND lease_id = ?3 AND "
      "status = ?4"));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, lease_id));
  TAVRO_TRY_VOID(statement.bind(4, jobs::as_str(status)));
  return statement.step();
}

Result<MaybeJob> WorkspaceStore::maybe_optimizer_job(std::string_view run_id,
                                                     std::string_view job_id) {
  auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
      "SELECT {} FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2", kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  if (!TAVRO_TRY(statement.step())) return MaybeJob();
  return MaybeJob(TAVRO_TRY(whole_job_from_row(connection_, statement)));
}

Result<OptimizerJob> WorkspaceStore::optimizer_job(std::string_view run_id,
                                                   std::string_view job_id) {
  auto job = TAVRO_TRY(maybe_optimizer_job(run_id, job_id));
  if (!job) return fail(job_missing(run_id, job_id));
  return std::move(*job);
}

namespace {

// `text` without its top-level member `key`, when the member sits in the compact layout the
// writers store ("key":value, separated by commas); none when it does not or is absent.
std::optional<std::string> without_member_text(std::string_view text, std::string_view key) {
  // For {"a":1,"b":2} and the key b, the value starts at 11 and the name at 7; the comma at 6 goes
  // with it and {"a":1} remains. For the key a there is no comma in front, so the one behind it
  // goes and {"b":2} remains. A sole member leaves {}.
  const TopLevelMember member = top_level_member(text, key);
  if (member.kind != TopLevelMember::Kind::Found) return std::nullopt;
  const std::size_t value_begin = static_cast<std::size_t>(member.value.data() - text.data());
  const std::size_t value_end = value_begin + member.value.size();
  const std::size_t name_size = key.size() + 3;  // the quotes and the colon
  // There must be room for the name and for at least one character in front of it, as `text[begin
  // - 1]` is read below and the subtraction must not wrap.
  if (value_begin < name_size + 1) return std::nullopt;
  std::size_t begin = value_begin - name_size;
  const std::string_view name = text.substr(begin, name_size);
  // The bytes right before the value must spell the key exactly. A space around the colon or an
  // escaped spelling of the name fails here, and the caller then parses the whole payload instead
  // of cutting at a wrong place.
  if (name.front() != '"' || name.substr(1, key.size()) != key || name.substr(key.size() + 1) != "\":")
    return std::nullopt;
  std::size_t end = value_end;
  // Just one comma may go with the member. Removing none or both would leave text that is not
  // valid JSON.
  if (text[begin - 1] == ',') --begin;
  else if (end < text.size() && text[end] == ',') ++end;
  else if (text[begin - 1] != '{') return std::nullopt;
  std::string out(text.substr(0, begin));
  out.append(text.substr(end));
  return out;
}

}  // namespace

Result<std::pair<OptimizerJob, bool>> WorkspaceStore::optimizer_job_without_member(
    std::string_view run_id, std::string_view job_id, std::string_view key) {
  auto [job, had] = TAVRO_TRY(optimizer_job_without_members(run_id, job_id, {&key, 1}));
  return std::pair{std::move(job), had.front()};
}

// Reads the job without the members in `keys` and tells, in the same order, which of them were
// there. Cutting them from the text first saves parsing them and putting back the references
// inside them.
Result<std::pair<OptimizerJob, std::vector<bool>>> WorkspaceStore::optimizer_job_without_members(
    std::string_view run_id, std::string_view job_id, std::span<const std::string_view> keys) {
  auto statement = TAVRO_TRY(connection_.prepare(
      fmt::format("SELECT {} FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2",
                  kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  if (!TAVRO_TRY(statement.step())) return fail(job_missing(run_id, job_id));
  std::vector<bool> had(keys.size(), false);
  // Cut one member after the other; a member the scan cannot cut plainly sends the read whole.
  std::optional<std::string> lean;
  bool plain = false;
  if (auto payload = statement.column_text(14)) {
    plain = true;
    for (std::size_t i = 0; i < keys.size() && plain; ++i) {
      // Each cut shortens the text, so the next key is searched in the result of the last one and
      // not in the column.
      const std::string_view now = lean ? std::string_view(*lean) : *payload;
      if (top_level_member(now, keys[i]).kind == TopLevelMember::Kind::Absent) continue;
      auto cut = without_member_text(now, keys[i]);
      if (!cut) {
        plain = false;
        break;
      }
      lean = std::move(*cut);
      had[i] = true;
    }
  }
  if (!plain) {
    // The slower way with the same outcome: parse everything, then erase. Each flag is assigned
    // anew here, so those set before the cutting gave up do not matter, and the partly cut text is
    // not used.
    OptimizerJob job = TAVRO_TRY(whole_job_from_row(connection_, statement));
    for (std::size_t i = 0; i < keys.size(); ++i)
      had[i] = job.payload.erase(std::string(keys[i])) > 0;
    return std::pair{std::move(job), std::move(had)};
  }
  // The case without a cut passes no text, so the column itself is read. References in the members
  // that remain are put back either way.
  OptimizerJob job = TAVRO_TRY(lean ? whole_job_from_row(connection_, statement, *lean)
                                    : whole_job_from_row(connection_, statement));
  return std::pair{std::move(job), std::move(had)};
}

// A shortcut that answers none whenever it does not apply: no such job, another kind or status, a
// payload that is not text, the member absent, or references inside it. None therefore does not
// mean that the job is missing, and the caller needs a full read to tell.
Result<std::optional<OptimizerJob>> WorkspaceStore::optimizer_job_with_only_member(
    std::string_view run_id, std::string_view job_id, jobs::OptimizerJobKind kind,
    jobs::OptimizerJobStatus status, std::string_view key) {
  auto statement = TAVRO_TRY(connection_.prepare(
      fmt::format("SELECT {} FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2",
                  kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  if (!TAVRO_TRY(statement.step())) return std::optional<OptimizerJob>();
  // The kind and status are read before the payload, so that any other row's payload, a
  // proposer's megabytes among them, is not fetched here at all.
  auto row_kind = statement.column_text(2);
  auto row_status = statement.column_text(3);
  if (!row_kind || !row_status || *row_kind != jobs::as_str(kind) ||
      *row_status != jobs::as_str(status) || statement.column_type(14) != SqliteType::Text)
    return std::optional<OptimizerJob>();
  auto payload = statement.column_text(14);
  if (!payload) return std::optional<OptimizerJob>();
  const TopLevelMember member = top_level_member(*payload, key);
  // A member that holds references is put back by the whole read.
  if (member.kind != TopLevelMember::Kind::Found || holds_references(member.value))
    return std::optional<OptimizerJob>();
  std::string lean;
  // The 5 extra bytes are the brace, two quotes, colon and closing brace around the parts: the key
  // "usage" with the value 12 gives {"usage":12}, which is 5 + 2 + 5 = 12 bytes. The key is
  // written unescaped, so it must be a plain name.
  lean.reserve(key.size() + member.value.size() + 5);
  lean.append("{\"").append(key).append("\":").append(member.value).push_back('}');
  return std::optional<OptimizerJob>(TAVRO_TRY(optimizer_job_from_row(statement, lean)));
}

namespace {
// Every column of a job but the payload, which stands last; the readers below read it as an
// empty object.
constexpr std::string_view kJobColumnsButPayload =
    kOptimizerJobColumns.substr(0, kOptimizerJobColumns.rfind(','));
}  // namespace

Result<OptimizerJob> WorkspaceStore::optimizer_job_columns(std::string_view run_id,
                                                           std::string_view job_id) {
  // The literal '{}' stands at index 14, where the reader expects the payload, so the stored one
  // is not read from disk or parsed. The doubled braces are fmt's escape for single ones. A caller
  // must not write such a job back whole, as that would store the empty payload.
  auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
      "SELECT {}, '{{}}' FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2",
      kJobColumnsButPayload)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  if (!TAVRO_TRY(statement.step())) return fail(job_missing(run_id, job_id));
  return optimizer_job_from_row(statement);
}

// The whole claim is part of the condition. The attempt is compared besides the lease because each
// claim raises it: a caller that remembers attempt 2 gets none once the job was claimed a third
// time, even under the same lease id.
Result<std::optional<OptimizerJob>> WorkspaceStore::optimizer_job_columns_under_claim(
    std::string_view run_id, std::string_view job_id, jobs::OptimizerJobKind kind,
    jobs::OptimizerJobStatus status, std::string_view lease_id, std::uint64_t attempt) {
  auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
      "SELECT {}, '{{}}' FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2 AND kind = ?3 "
      "AND status = ?4 AND lease_id = ?5 AND attempt = ?6",
      kJobColumnsButPayload)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, jobs::as_str(kind)));
  TAVRO_TRY_VOID(statement.bind(4, jobs::as_str(status)));
  TAVRO_TRY_VOID(statement.bind(5, lease_id));
  TAVRO_TRY_VOID(statement.bind(6, static_cast<std::int64_t>(attempt)));
  if (!TAVRO_TRY(statement.step())) return std::optional<OptimizerJob>();
  return std::optional<OptimizerJob>(TAVRO_TRY(optimizer_job_from_row(statement)));
}

Result<bool> WorkspaceStore::optimizer_job_claimable(std::string_view run_id,
                                                     std::string_view job_id) {
  auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
      "SELECT COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2 AND {}", kClaimable)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  // COUNT(*) without grouping gives one row even when nothing matches, so the result of the step
  // needs no test.
  TAVRO_TRY(statement.step());
  return TAVRO_TRY(statement.column_int64(0)) > 0;
}

Result<MaybeJob> WorkspaceStore::claim_optimizer_job(std::string_view run_id,
                                                     std::string_view job_id,
                                                     std::string_view lease_id,
                                                     std::optional<std::string_view> worker_id,
                                                     std::uint64_t lease_seconds,
                                                     bool running) {
  // An immediate transaction takes SQLite's write lock at the start. Recovery and claim then see
  // one state, and of two processes claiming the same job the second waits and finds it no longer
  // claimable.
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  auto claimed = TAVRO_TRY(recover_and_claim(run_id, job_id, lease_id, worker_id, lease_seconds,
                                             std::nullopt, nullptr, running));
  // Committed even when nothing was claimed, because `recover_and_claim` may have recovered other
  // jobs of the run. An error above returns before this point, so neither the recovery nor the
  // claim is committed.
  TAVRO_TRY_VOID(transaction.commit());
  return claimed;
}

Result<std::optional<WorkspaceStore::ClaimedJob>>
WorkspaceStore::claim_optimizer_job_holding_member(
    std::string_view run_id, std::string_view job_id, std::string_view lease_id,
    std::optional<std::string_view> worker_id, std::uint64_t lease_seconds, std::string_view key,
    bool running) {
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  std::optional<std::string> member_text;
  auto claimed = TAVRO_TRY(recover_and_claim(run_id, job_id, lease_id, worker_id, lease_seconds,
                                             key, &member_text, running));
  // The commit comes before the member text is handed out, so a caller does not get work from a
  // claim that failed to become durable.
  TAVRO_TRY_VOID(transaction.commit());
  if (!claimed) return std::optional<ClaimedJob>();
  return std::optional<ClaimedJob>(ClaimedJob{std::move(*claimed), std::move(member_text)});
}

// For a caller that kept the payload in its two parts, the lean text and the member cut from it.
// Neither is compared with the row: they are given back as they came, so the caller has to know
// that the stored payload has not changed since.
Result<std::optional<WorkspaceStore::ClaimedJob>> WorkspaceStore::claim_optimizer_job_with_payload(
    std::string_view run_id, std::string_view job_id, std::string_view lease_id,
    std::optional<std::string_view> worker_id, std::uint64_t lease_seconds,
    std::string_view lean_payload, std::string member_text, bool running) {
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  auto claimed = TAVRO_TRY(recover_and_claim(run_id, job_id, lease_id, worker_id, lease_seconds,
                                             std::nullopt, nullptr, running, lean_payload));
  TAVRO_TRY_VOID(transaction.commit());
  if (!claimed) return std::optional<ClaimedJob>();
  return std::optional<ClaimedJob>(ClaimedJob{std::move(*claimed), std::move(member_text)});
}

Result<MaybeJob> WorkspaceStore::recover_and_claim(std::string_view run_id, std::string_view job_id,
                                                   std::string_view lease_id,
                                                   std::optional<std::string_view> worker_id,
                                                   std::uint64_t lease_seconds,
                                                   std::optional<std::string_view> held_key,
                                                   std::optional<std::string>* member_text,
                                                   bool running,
                                                   std::optional<std::string_view> lean_payload) {
  // Runs first so that a job whose holder vanished can be claimed in this same call. With a
  // backoff of 0 it is due at once and the UPDATE below finds it; with a backoff of 5 seconds it
  // is only scheduled, and this claim gets none.
  TAVRO_TRY(recover_expired_optimizer_jobs(run_id));
  // A holder that kept the payload is not handed the stored one (megabytes) again.
  static const std::string kWithoutPayload = [] {
    std::string columns(kOptimizerJobColumns);
    columns.replace(columns.rfind("payload_json"), std::string_view("payload_json").size(),
                    "NULL");
    return columns;
  }();
  // Test and change are one statement, so nobody can take the job in between. The attempt is
  // raised here and not when the work ends: a holder that dies has still used one up, which is
  // what `recover_expired_optimizer_jobs` counts against the policy. The returned row carries the
  // raised number.
  auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
      "UPDATE optimizer_jobs SET status = ?6, lease_id = ?3, worker_id = ?4, "
      "leased_at = datetime('now'), lease_expires_at = datetime('now', ?5), "
      "heartbeat_at = datetime('now'), next_retry_at = NULL, attempt = attempt + 1, "
      "updated_at = datetime('now') WHERE run_id = ?1 AND job_id = ?2 AND {} RETURNING {}",
      kClaimable, lean_payload ? std::string_view(kWithoutPayload) : kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, lease_id));
  if (worker_id)
    TAVRO_TRY_VOID(statement.bind(4, *worker_id));
  else
    TAVRO_TRY_VOID(statement.bind_null(4));
  TAVRO_TRY_VOID(statement.bind(5, seconds_modifier(lease_seconds)));
  // Starting in 'running' saves the caller a second write through `mark_optimizer_job_running`.
  // Both statuses hold the lease in the same way.
  TAVRO_TRY_VOID(statement.bind(6, running ? std::string_view("running") : "leased"));
  if (held_key && member_text != nullptr)
    return moved_job_holding_member(connection_, statement, *held_key, *member_text);
  // Follows the steps of `moved_job`, which cannot be used here: it would look for the payload in
  // column 14, and that is NULL in this statement's result.
  if (lean_payload) {
    if (!TAVRO_TRY(statement.step())) return MaybeJob();
    auto job = whole_job_from_row(connection_, statement, *lean_payload);
    TAVRO_TRY_VOID(statement.run());
    if (!job) return fail(std::move(job.error()));
    return MaybeJob(std::move(*job));
  }
  return moved_job(connection_, statement);
}

namespace {
// Shared by the start of the work and by each renewal: the new expiry counts from now and is not
// added to the old one, so renewing a 60 second lease after 20 seconds makes it end 80 seconds
// after it began. Any holding status becomes 'running'.
constexpr std::string_view kMarkRunning =
    "UPDATE optimizer_jobs SET status = 'running', heartbeat_at = datetime('now'), "
    "lease_expires_at = datetime('now', ?4), updated_at = datetime('now') "
    "WHERE run_id = ?1 AND job_id = ?2 AND lease_id = ?3 AND status IN {}";
}  // namespace

// None means that the lease was lost, for instance recovered after its expiry, and the caller must
// not begin the work.
Result<MaybeJob> WorkspaceStore::mark_optimizer_job_running(std::string_view run_id,
                                                            std::string_view job_id,
                                                            std::string_view lease_id,
                                                            std::uint64_t lease_seconds) {
  auto statement = TAVRO_TRY(connection_.prepare(
      fmt::format(fmt::runtime(std::string(kMarkRunning) + " RETURNING {}"), kHolding,
                  kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, lease_id));
  TAVRO_TRY_VOID(statement.bind(4, seconds_modifier(lease_seconds)));
  return moved_job(connection_, statement);
}

namespace {
// A renewal within the second of the last one would write the row as it stands (the times are
// whole seconds): SQLite would still rewrite the row and its three indexes on status and lease,
// and commit them, once per rollout of a batch. Such a row is left alone; the guard's other
// half, that the lease is still held, is then only read.
constexpr std::string_view kRenewalChanges =
    " AND (status IS NOT 'running' OR heartbeat_at IS NOT datetime('now') OR lease_expires_at "
    "IS NOT datetime('now', ?4) OR updated_at IS NOT datetime('now'))";
}  // namespace

Result<bool> WorkspaceStore::renew_optimizer_job_lease(std::string_view run_id,
                                                       std::string_view job_id,
                                                       std::string_view lease_id,
                                                       std::uint64_t lease_seconds) {
  // The condition is added with AND to the WHERE clause that ends the first text. Its ?4 is the
  // same parameter as in the SET part, so it compares with exactly the expiry that would be
  // written.
  auto statement = TAVRO_TRY(connection_.prepare(
      fmt::format(fmt::runtime(std::string(kMarkRunning) + std::string(kRenewalChanges)),
                  kHolding)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, lease_id));
  TAVRO_TRY_VOID(statement.bind(4, seconds_modifier(lease_seconds)));
  TAVRO_TRY_VOID(statement.run());
  // No changed row has two possible reasons: the row already stood as wanted, or the lease is
  // gone. The query below tells them apart. Two renewals in one second for the same duration give
  // true both times, the second without a write.
  if (connection_.changes() > 0) return true;
  auto held = TAVRO_TRY(connection_.prepare(fmt::format(
      "SELECT 1 FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2 AND lease_id = ?3 AND "
      "status IN {}",
      kHolding)));
  TAVRO_TRY_VOID(bind_key(held, run_id, job_id));
  TAVRO_TRY_VOID(held.bind(3, lease_id));
  return held.step();
}

namespace {

// Takes the job from its holder and schedules it again. The attempt stays, as the next claim
// raises it. The text ends with a space so that each of the two users can append its own WHERE
// clause; ?3 is the delay and ?4 the failure in both, which leaves ?5 for a lease.
constexpr std::string_view kRetrySet =
    "UPDATE optimizer_jobs SET status = 'retry_scheduled', lease_id = NULL, worker_id = NULL, "
    "leased_at = NULL, lease_expires_at = NULL, heartbeat_at = NULL, "
    "next_retry_at = datetime('now', ?3), failure_json = ?4, updated_at = datetime('now') ";

}  // namespace

// The delay is the caller's choice and is not computed from the policy here. Only 'leased' and
// 'running' are accepted, a narrower set than the other lease guards use: a job being annotated or
// verified is not sent back this way and gives none.
Result<MaybeJob> WorkspaceStore::schedule_optimizer_job_retry(std::string_view run_id,
                                                              std::string_view job_id,
                                                              std::string_view lease_id,
                                                              std::uint64_t delay_seconds,
                                                              const FailurePayload& failure) {
  auto statement = TAVRO_TRY(
      connection_.prepare(fmt::format("{}WHERE run_id = ?1 AND job_id = ?2 AND lease_id = ?5 "
                                      "AND status IN ('leased', 'running') RETURNING {}",
                                      kRetrySet, kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, seconds_modifier(delay_seconds)));
  TAVRO_TRY_VOID(statement.bind(4, failure_text(failure)));
  TAVRO_TRY_VOID(statement.bind(5, lease_id));
  return moved_job(connection_, statement);
}

// Brings a finished job back, so there is no lease to name and the status alone is the guard. A
// second call for the same job gives none, because the first one has already moved it out of
// 'failed' or 'expired'.
Result<MaybeJob> WorkspaceStore::schedule_terminal_optimizer_job_retry(
    std::string_view run_id, std::string_view job_id, std::uint64_t delay_seconds,
    const FailurePayload& failure) {
  auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
      "{}WHERE run_id = ?1 AND job_id = ?2 AND status IN ('failed', 'expired') RETURNING {}",
      kRetrySet, kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, seconds_modifier(delay_seconds)));
  TAVRO_TRY_VOID(statement.bind(4, failure_text(failure)));
  return moved_job(connection_, statement);
}

// Guarded by the worker and not by the lease, for a caller that knows which worker is gone but not
// what leases it held. The job becomes claimable at once, without a delay, and keeps its attempt
// number: released at attempt 1, it runs next as attempt 2.
Result<MaybeJob> WorkspaceStore::release_abandoned_optimizer_job(std::string_view run_id,
                                                                std::string_view job_id,
                                                                std::string_view worker_id) {
  auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
      "UPDATE optimizer_jobs SET status = 'pending', lease_id = NULL, worker_id = NULL, "
      "leased_at = NULL, lease_expires_at = NULL, heartbeat_at = NULL, next_retry_at = NULL, "
      "updated_at = datetime('now') "
      "WHERE run_id = ?1 AND job_id = ?2 AND worker_id = ?3 AND status IN {} RETURNING {}",
      kHolding, kOptimizerJobColumns)));
  TAVRO_TRY_VOID(bind_key(statement, run_id, job_id));
  TAVRO_TRY_VOID(statement.bind(3, worker_id));
  return moved_job(connection_, statement);
}

// Works in two steps: list the expired jobs, then move each one. The returned jobs are those this
// call moved, both the rescheduled ones and the ones given up. No transaction is opened here; the
// claims call this inside theirs.
Result<std::vector<OptimizerJob>> WorkspaceStore::recover_expired_optimizer_jobs(
    std::string_view run_id) {
  struct Expired {
    std::string job_id;
    std::uint32_t attempt = 0;
    RetryPolicy policy;
  };
  // Collected in full inside the block below, so the SELECT is closed before the UPDATEs change
  // the very columns it filters and sorts by.
  std::vector<Expired> expired;
  {
    auto statement = TAVRO_TRY(connection_.prepare(fmt::format(
        "SELECT job_id, attempt, retry_policy_json FROM optimizer_jobs WHERE run_id = ?1 "
        "AND status IN {} AND {} ORDER BY lease_expires_at, job_id",
        kHolding, kExpired)));
    TAVRO_TRY_VOID(statement.bind(1, run_id));
    while (TAVRO_TRY(statement.step())) {
      Expired e;
      e.job_id = std::string(TAVRO_TRY(statement.column_text(0)));
      e.attempt = attempt_from(TAVRO_TRY(statement.column_int64(1)));
      auto policy = jobs::read_retry_policy(TAVRO_TRY(statement.column_text(2)));
      // A policy that cannot be read stops the recovery before any job is moved. The job's name is
      // added to a JSON error, because the column alone does not tell which row of the run is
      // broken; other errors pass as they are.
      if (!policy) {
        const auto* json = policy.error().get_if<OptimizerError::Json>();
        if (json == nullptr) return fail(std::move(policy.error()));
        JsonError named = json->source;
        named.message =
            fmt::format("stored optimizer job run_id={} job_id={}: retry_policy_json: {}",
                        quoted_value(run_id), quoted_value(e.job_id), named.message);
        return fail(OptimizerError::json(std::move(named)));
      }
      e.policy = std::move(*policy);
      expired.push_back(std::move(e));
    }
  }

  std::vector<OptimizerJob> recovered;
  for (const Expired& e : expired) {
    // The attempt under way has already been counted by its claim. With a limit of 3, a job that
    // expires in attempt 2 is scheduled again, and one that expires in attempt 3 becomes 'expired'
    // and is not claimable any more.
    const bool retry = e.attempt < e.policy.max_attempts;
    // Repeats the status and expiry conditions of the SELECT, so a job that was renewed, finished
    // or recovered by another connection in the meantime is left alone and not reported.
    auto statement = TAVRO_TRY(connection_.prepare(
        fmt::format("UPDATE optimizer_jobs SET status = ?3, lease_id = NULL, worker_id = NULL, "
                    "lease_expires_at = NULL, heartbeat_at = NULL, "
                    "next_retry_at = CASE WHEN ?4 IS NULL THEN NULL ELSE datetime('now', ?4) END, "
                    "updated_at = datetime('now') "
                    "WHERE run_id = ?1 AND job_id = ?2 AND status IN {} AND {} RETURNING {}",
                    kHolding, kExpired, kOptimizerJobColumns)));
    TAVRO_TRY_VOID(bind_key(statement, run_id, e.job_id));
    TAVRO_TRY_VOID(statement.bind(3, retry ? "retry_scheduled" : "expired"));
    // The policy's plain backoff, without the doubling that `retry_delay_seconds` applies. For a
    // job that is given up, NULL is bound and the CASE clears its retry time.
    if (retry)
      TAVRO_TRY_VOID(statement.bind(4, seconds_modifier(e.policy.backoff_seconds)));
    else
      TAVRO_TRY_VOID(statement.bind_null(4));
    if (auto job = TAVRO_TRY(moved_job(connection_, statement))) recovered.push_back(std::move(*job));
  }
  return recovered;
}

void WorkspaceStore::note_evaluation_cache_row(std::string_view request_key,
                                               std::string_view cache_key) {
  // Both keys are later matched or written as raw text inside JSON, without escaping. A key that
  // would need it is not noted, and its response simply stays in the job's payload.
  if (!plain_key(request_key) || !plain_key(cache_key)) return;
  // Keeps the list bounded when nobody consumes it, by dropping the older half. A lost note costs
  // only space in the database, as the response is then stored in full.
  if (noted_evaluation_rows_.size() >= kNotedEvaluationRows)
    noted_evaluation_rows_.erase(noted_evaluation_rows_.begin(),
                                 noted_evaluation_rows_.begin() + kNotedEvaluationRows / 2);
  noted_evaluation_rows_.emplace_back(request_key, cache_key);
}

// Replaces responses in a completed rollout job by references to cache rows that hold the same
// text, and returns how many. 0 means that the job's row was not written. The notes are used up by
// the call, whatever it finds.
Result<std::size_t> WorkspaceStore::refer_outcome_responses_to_evaluation_cache(
    std::string_view run_id, std::string_view job_id) {
  // The rows the consumer wrote, read by their keys; a note whose row is gone or holds another
  // text refers nothing.
  struct Written {
    std::string cache_key;
    std::string request_key;
    std::string payload;
  };
  std::vector<Written> written;
  {
    const auto notes = std::move(noted_evaluation_rows_);
    // A moved-from vector is valid but unspecified, so it is cleared to be certainly empty before
    // new notes are added.
    noted_evaluation_rows_.clear();
    std::optional<SqliteStatement> rows;
    // The request key is part of the lookup, so a cache row that has since been stored for another
    // request is not found and its note is passed over.
    for (const auto& [request_key, cache_key] : notes) {
      if (rows)
        TAVRO_TRY_VOID(rows->reset());
      else
        rows = TAVRO_TRY(connection_.prepare(
            "SELECT rollout_payload_json FROM evaluation_cache WHERE run_id = ?1 AND cache_key = "
            "?2 AND platform_cache_key = ?3"));
      TAVRO_TRY_VOID(rows->bind(1, run_id));
      TAVRO_TRY_VOID(rows->bind(2, cache_key));
      TAVRO_TRY_VOID(rows->bind(3, request_key));
      if (!TAVRO_TRY(rows->step())) continue;
      written.push_back(Written{.cache_key = cache_key,
                                .request_key = request_key,
                                .payload = std::string(TAVRO_TRY(rows->column_text(0)))});
    }
  }
  if (written.empty()) return std::size_t{0};
  auto select = TAVRO_TRY(connection_.prepare(
      "SELECT payload_json FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2 AND kind = "
      "'rollout' AND status = 'completed'"));
  TAVRO_TRY_VOID(bind_key(select, run_id, job_id));
  if (!TAVRO_TRY(select.step())) return std::size_t{0};
  const std::string_view text = TAVRO_TRY(select.column_text(0));
  const auto responses = stored_responses(text);
  if (!responses) return std::size_t{0};
  std::string out;
  std::size_t from = 0;
  std::size_t referred = 0;
  for (const StoredResponse& stored : *responses) {
    // The member is raw JSON, so it has to start with a quote, and the quotes are cut off before
    // comparing: "ab" in the payload is the request key ab. No unescaping is needed, since a noted
    // key contains nothing that JSON would escape.
    if (stored.cache_key.size() < 2 || stored.cache_key.front() != '"') continue;
    const std::string_view request_key = stored.cache_key.substr(1, stored.cache_key.size() - 2);
    // Equality of the bytes is what makes the exchange lossless: `put_back_outcome_responses`
    // later inserts the row's text, and the payload comes out exactly as it was. A response that
    // differs only in spacing is left in place.
    const auto row = std::ranges::find_if(written, [&](const Written& w) {
      return w.request_key == request_key && w.payload == stored.response;
    });
    if (row == written.end()) continue;
    const auto at = static_cast<std::size_t>(stored.response.data() - text.data());
    // A guess that most of the text goes away; the string still grows when less does.
    if (out.empty()) out.reserve(text.size() / 4);
    out.append(text, from, at - from);
    out.append(evaluation_payload_reference(row->cache_key));
    from = at + stored.response.size();
    ++referred;
  }
  if (referred == 0) return std::size_t{0};
  // `text` is a view into the SELECT's row, so its tail has to be copied before the next line runs
  // that statement to its end and the view becomes invalid.
  out.append(text, from);
  TAVRO_TRY_VOID(select.run());
  // Leaves `updated_at` alone, as readers get the same payload as before.
  auto update = TAVRO_TRY(connection_.prepare(
      "UPDATE optimizer_jobs SET payload_json = ?3 WHERE run_id = ?1 AND job_id = ?2"));
  TAVRO_TRY_VOID(bind_key(update, run_id, job_id));
  TAVRO_TRY_VOID(update.bind_unowned(3, out));
  TAVRO_TRY_VOID(update.run());
  return referred;
}

// Undoes the references to one cache row in the run's rollout jobs. It has to run while the row
// still holds its old payload, because the text is read from there; after a replacement the jobs
// would get a different response, and after a removal the lookup fails.
Result<void> WorkspaceStore::put_back_evaluation_cache_payload_references(
    std::string_view run_id, std::string_view cache_key) {
  if (!plain_key(cache_key)) return {};
  // The search is for the complete reference with its closing quote and brace, so the key ab does
  // not find jobs that refer to abc.
  const std::string reference = evaluation_payload_reference(cache_key);
  // Read into memory first, so that the SELECT is finished before the same table is updated. The
  // payloads are held together for that time.
  std::vector<std::pair<std::string, std::string>> jobs;
  {
    auto select = TAVRO_TRY(connection_.prepare(
        "SELECT job_id, payload_json FROM optimizer_jobs WHERE run_id = ?1 AND kind = "
        "'rollout' AND instr(payload_json, ?2) > 0"));
    TAVRO_TRY_VOID(select.bind(1, run_id));
    TAVRO_TRY_VOID(select.bind(2, reference));
    while (TAVRO_TRY(select.step()))
      jobs.emplace_back(std::string(TAVRO_TRY(select.column_text(0))),
                        std::string(TAVRO_TRY(select.column_text(1))));
  }
  for (auto& [job_id, text] : jobs) {
    // Restores each reference in the payload, not only the one to `cache_key`, so a job that
    // refers to several cache rows is whole again after this. Its other rows have to exist as
    // well, or the call fails. Jobs already rewritten stay so unless the caller's transaction is
    // rolled back.
    const std::string whole =
        TAVRO_TRY(put_back_outcome_responses(connection_, run_id, job_id, std::move(text)));
    auto update = TAVRO_TRY(connection_.prepare(
        "UPDATE optimizer_jobs SET payload_json = ?3 WHERE run_id = ?1 AND job_id = ?2"));
    TAVRO_TRY_VOID(bind_key(update, run_id, job_id));
    TAVRO_TRY_VOID(update.bind_unowned(3, whole));
    TAVRO_TRY_VOID(update.run());
  }
  return {};
}

}  // namespace tavro_optimizer_platform::workspace
