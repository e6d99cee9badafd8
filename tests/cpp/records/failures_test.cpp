/*
 * Checks the conversion of optimizer errors into failure payloads and the JSON form of those
 * payloads. The first three tests pass errors to from_optimizer_error and compare the class,
 * reason code and retry flag with tables; container errors are sorted by their text, container
 * HTTP errors by their status. The last two go through the record functions, reading payloads from
 * objects, arrays and null and pinning most refusal texts exactly. Details and whole payloads are
 * compared as canonical JSON, so a change in key names or defaults shows up as a plain string
 * difference.
 */
#include "tavro_optimizer_platform/records/failures.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavro_optimizer_platform {
namespace {

using E = OptimizerError;

// The error is the input and the other members are the payload expected from it. Class and reason
// code have separate columns because they can differ: a config error has class validation but
// reason config_error.
struct Conversion {
  OptimizerError error;
  std::string failure_class;
  std::string reason_code;
  std::string message;
  bool retryable;
  std::string details;  // canonical JSON
};

TEST(FailurePayload, FromEveryVariant) {
  // Wording can change the class. A container text with both "killed" and "failed" counts as
  // container_terminated, and a proposer text with "timed out" becomes timeout, while "Timeout
  // waiting for turn" stays proposer. An error's fields do not have to reach details:
  // BudgetExceeded puts its four values in the message and leaves details empty, and an HTTP error
  // without a status still writes the key, as null.
  const Conversion cases[] = {
      {E::config("bad key"), "validation", "config_error", "bad key", false, "{}"},
      {E::container("worker killed after failed step"), "container_terminated",
       "container_terminated", "worker killed after failed step", true, "{}"},
      {E::ContainerHttpStatus{"/rollouts", 503, "busy"}, "upstream", "upstream",
       "container request /rollouts failed with status 503: busy", true,
       R"({"body":"busy","path":"/rollouts","status":503})"},
      {E::Proposer{"codex app-server timed out waiting for response"}, "timeout", "timeout",
       "codex app-server timed out waiting for response", true, "{}"},
      {E::Proposer{"Timeout waiting for turn"}, "proposer", "proposer", "Timeout waiting for turn",
       true, "{}"},
      {E::CacheMiss{"ns", "k"}, "cache_miss", "cache_miss", "cache miss namespace=ns key=k", false,
       R"({"cache_key":"k","namespace":"ns"})"},
      {E::CacheFull{"/c", 10, 5}, "cache_full", "cache_full", "cache full path=/c size=10 max=5",
       false, R"({"max_bytes":5,"path":"/c","size_bytes":10})"},
      {E::CacheCorrupt{"/c", "open", "not a database"}, "cache_corrupt", "cache_corrupt",
       "not a database", false, R"({"operation":"open","path":"/c"})"},
      {E::BudgetExceeded{"r", "l", "2", "1"}, "budget", "budget_exceeded",
       "budget exceeded run_id=r limit=l requested=2 available=1", false, "{}"},
      {E::Cancelled{"q"}, "cancelled", "cancelled", "optimizer run cancelled request_id=q", false,
       R"({"request_id":"q"})"},
      {E::AlreadyRunning{7, "http://h", "/db", "i", Json{{"pid", 7}}}, "conflict",
       "already_running", "already running pid=7 service_url=http://h", false,
       R"({"brevanta_instance_id":"i","db_path":"/db","peer":{"pid":7},"pid":7,"service_url":"http://h"})"},
      {E::EventCompare{"x"}, "validation", "event_compare_failed", "x", false, "{}"},
      {E::Failed{"y"}, "internal", "run_failed", "y", false, "{}"},
      {E::Invariant{"z"}, "invariant", "invariant_violation", "z", false, "{}"},
      {E::StateTransition{"a", "b", "t"}, "state_transition", "invalid_state_transition",
       "invalid optimizer state transition a -> b for trigger t", false,
       R"({"from":"a","to":"b","trigger":"t"})"},
      {E::io("/p", std::error_code(ENOENT, std::generic_category())), "io", "io_error",
       "No such file or directory", true, R"({"path":"/p"})"},
      {E::DiskBudgetExceeded{"/runs/a", 1500, 1000, "soft"}, "disk_budget", "disk_budget_exceeded",
       "disk budget soft limit exceeded path=/runs/a used_bytes=1500 limit_bytes=1000", false,
       R"({"limit_bytes":1000,"limit_kind":"soft","path":"/runs/a","used_bytes":1500})"},
      {E::json(JsonError("expected value", 1, 1)), "json", "json_error",
       "expected value at line 1 column 1", false, "{}"},
      {E::TomlDecode{TomlError{"bad toml"}}, "toml", "toml_decode_error", "bad toml", false, "{}"},
      {E::Http{HttpError{"refused", std::nullopt}}, "http", "http_error", "refused", true,
       R"({"status":null})"},
      {E::Http{HttpError{"status 502", 502}}, "http", "http_error", "status 502", true,
       R"({"status":502})"},
      {E::Sqlite{SqliteError{5, "database is locked"}}, "sqlite", "sqlite_error",
       "database is locked", true, "{}"},
  };
  for (const auto& c : cases) {
    auto p = FailurePayload::from_optimizer_error(c.error);
    // Rows carry no name, so the error text is attached to the checks below to show which row
    // failed.
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(p.failure_class(), c.failure_class);
    EXPECT_EQ(p.reason_code, c.reason_code);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.retryable, c.retryable);
    // There is no column for this flag because conversion must leave it false for the whole table.
    EXPECT_FALSE(p.mutated);
    EXPECT_EQ(write_canonical(Json(p.details)), c.details);
  }
}

// Rows with two matching words fix the precedence: "cancelled after timeout" is timeout, and
// "worker killed, step failed" is container_terminated. The class does not settle the retry flag,
// since "schema validation failed" and "dispatch failed" are both container_failed but only the
// second may be retried. Matching ignores case, as "TIMED OUT" and "NON-ZERO" show.
TEST(FailurePayload, ContainerTextRules) {
  // One class column is enough here: the loop compares it with both the class and the reason code.
  struct Case {
    const char* text;
    const char* failure_class;
    bool retryable;
  };
  const Case cases[] = {
      {"rollout TIMED OUT", "timeout", true},
      {"schema validation failed", "container_failed", false},
      {"worker killed, step failed", "container_terminated", true},
      {"cancelled after timeout", "timeout", true},
      {"request was canceled", "container_cancelled", true},
      {"unsupported operation", "container_error", false},
      {"dispatch error", "prompt_overlay", true},
      {"dispatch failed", "container_failed", true},
      {"bad template", "prompt_overlay", true},
      {"exited with NON-ZERO status", "container_failed", true},
      {"deadline reached", "timeout", true},
      {"Invalid Contract", "container_error", false},
      {"got signal 9", "container_terminated", true},
  };
  for (const auto& c : cases) {
    auto p = FailurePayload::from_optimizer_error(E::container(c.text));
    EXPECT_EQ(p.failure_class(), c.failure_class) << c.text;
    EXPECT_EQ(p.reason_code, c.failure_class) << c.text;
    EXPECT_EQ(p.retryable, c.retryable) << c.text;
    EXPECT_EQ(p.message, c.text);
  }
}

// The rows 499, 500, 599 and 600 mark the edges of the upstream range: 500 and 599 are inside and
// retryable, 499 and 600 fall back to plain http.
TEST(FailurePayload, HttpStatusTable) {
  const std::tuple<std::uint16_t, const char*, bool> cases[] = {
      {401, "auth", false},         {403, "auth", false},         {402, "quota", false},
      {408, "timeout", true},       {409, "backpressure", true},  {425, "backpressure", true},
      {429, "backpressure", true},  {500, "upstream", true},      {599, "upstream", true},
      {404, "http", false},         {600, "http", false},         {499, "http", false},
  };
  for (const auto& [status, name, retryable] : cases) {
    // Path and body are the same for the whole table, so the status alone decides the outcome.
    auto p = FailurePayload::from_optimizer_error(E::ContainerHttpStatus{"/x", status, ""});
    EXPECT_EQ(p.failure_class(), name) << status;
    EXPECT_EQ(p.reason_code, name) << status;
    EXPECT_EQ(p.retryable, retryable) << status;
  }
}

TEST(FailurePayload, ReadingAndWriting) {
  // Setting a detail twice replaces the earlier value, so attempt ends as 3.
  auto full = FailurePayload::make(OptimizerFailureType::Timeout, "timeout", "slow", true)
                  .with_detail("attempt", 2)
                  .with_detail("attempt", 3);
  EXPECT_EQ(write_canonical(record::to_json(full)),
            R"({"details":{"attempt":3},"failure_type":"timeout","message":"slow","mutated":false,"reason_code":"timeout","retryable":true})");
  auto back = record::from_json_text<FailurePayload>(write_canonical(record::to_json(full)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  // Details may be left out and the unknown key "extra" is ignored. Writing the payload back adds
  // the empty details object, so input and output texts differ here.
  auto no_details = record::from_json_text<FailurePayload>(
      R"({"failure_type":"io","reason_code":"r","message":"m","retryable":true,"mutated":false,"extra":1})");
  ASSERT_TRUE(no_details);
  EXPECT_TRUE(no_details->details.empty());
  EXPECT_EQ(write_canonical(record::to_json(*no_details)),
            R"({"details":{},"failure_type":"io","message":"m","mutated":false,"reason_code":"r","retryable":true})");

  // Array elements are taken in the order type, reason code, message, retryable, mutated, details.
  // Five are enough because details has a default.
  auto positional = record::from_json_text<FailurePayload>(R"(["io","r","m",true,false])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, *no_details);

  // Columns show where reading stopped: 70 is the closing brace, where a missing field becomes
  // certain, and 28 is just before the surplus seventh element at column 29. Four elements are
  // refused as too short, and the text names six although five would do.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"failure_type":"io","reason_code":"r","message":"m","retryable":true})",
       "json error: missing field `mutated` at line 1 column 70"},
      {R"(["io","r","m",true])",
       "json error: invalid length 4, expected struct FailurePayload with 6 elements at line 1 column 19"},
      {R"(["io","r","m",true,false,{},1])", "json error: trailing characters at line 1 column 28"},
      {R"(["Timeout","r","m",true,false])",
       "json error: unknown variant `Timeout`, expected one of `validation`, `auth`, `conflict`, "
       "`quota`, `dependency`, `timeout`, `backpressure`, `upstream`, `container`, "
       "`container_failed`, `container_error`, `container_terminated`, `container_cancelled`, "
       "`prompt_overlay`, `cache`, `cache_miss`, `cache_full`, `cache_corrupt`, `budget`, "
       "`cancelled`, `proposer`, `verifier`, `state_transition`, `invariant`, `io`, "
       "`disk_budget`, `json`, `toml`, `http`, `sqlite`, `internal` at line 1 column 10"},
      {R"(["time_out","r","m",true,false])", nullptr},
      {R"({"failure_type":"io","failure_type":"io"})",
       "json error: duplicate field `failure_type` at line 1 column 35"},
  };
  for (const auto& [text, message] : refusals) {
    auto r = record::from_json_text<FailurePayload>(text);
    ASSERT_FALSE(r) << text;
    // A null message means that only the refusal counts, as for "time_out".
    if (message) {
      EXPECT_EQ(r.error().to_string(), message);
    }
  }
}

TEST(FailurePayload, OptionalPayloadIsNullWhenAbsent) {
  std::optional<FailurePayload> none;
  EXPECT_EQ(record::write(none), Json(nullptr));
  auto read = record::from_json_text<std::optional<FailurePayload>>("null");
  ASSERT_TRUE(read);
  // The arrow reaches the inner optional. Calling has_value() on read itself would ask whether
  // parsing worked, which the line above has already established.
  EXPECT_FALSE(read->has_value());
}

}  // namespace
}  // namespace tavro_optimizer_platform
