/*
 * Pins the texts and codes that errors show to the outside, using a table with one example per
 * kind of error. One test walks the table for codes, messages and order, and another uses it again
 * to see which kinds carry an underlying cause. The rest cover empty text, the debug form and
 * bytes that are not valid UTF-8.
 */
#include "tavro_optimizer_platform/base/error.hpp"

#include "tavro_optimizer_platform/base/json.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavro_optimizer_platform {
namespace {

using E = OptimizerError;

struct ErrorCase {
  OptimizerError error;
  std::string code;
  std::string message;
};

// The rows must stand in the order in which the variant declares its alternatives, because the
// test below compares each row's position with the variant's index. A new kind of error needs its
// row at the matching place.
std::vector<ErrorCase> every_variant() {
  return {
      {E::Config{"bad"}, "tavro_optimizer_config_error", "configuration error: bad"},
      {E::Container{"gone"}, "tavro_optimizer_container_error", "container error: gone"},
      {E::ContainerHttpStatus{"/rollouts", 503, "busy"}, "tavro_optimizer_container_http_status",
       "container request /rollouts failed with status 503: busy"},
      {E::Proposer{"p"}, "tavro_optimizer_proposer_error", "proposer error: p"},
      {E::CacheMiss{"ns", "k"}, "tavro_optimizer_cache_miss", "cache miss namespace=ns key=k"},
      {E::CacheFull{"/c.sqlite", 10, 5}, "tavro_optimizer_cache_full",
       "cache full path=/c.sqlite size=10 max=5"},
      {E::CacheCorrupt{"/c.sqlite", "open", "not a database"}, "tavro_optimizer_cache_corrupt",
       "cache corrupt operation=open path=/c.sqlite: not a database"},
      {E::BudgetExceeded{"r", "rollouts", "3", "2"}, "tavro_optimizer_budget_exceeded",
       "budget exceeded run_id=r limit=rollouts requested=3 available=2"},
      {E::Cancelled{"req"}, "tavro_optimizer_cancelled", "optimizer run cancelled request_id=req"},
      {E::AlreadyRunning{42, "http://127.0.0.1:8879", "/db", "inst", Json::object()},
       "already_running", "already running pid=42 service_url=http://127.0.0.1:8879"},
      {E::EventCompare{"differ"}, "tavro_optimizer_event_compare_failed",
       "event feed compare failed: differ"},
      {E::Failed{"boom"}, "tavro_optimizer_failed", "optimizer run failed: boom"},
      {E::Invariant{"i"}, "tavro_optimizer_invariant_error", "optimizer invariant violated: i"},
      {E::StateTransition{"created", "completed", "finish"},
       "tavro_optimizer_state_transition_error",
       "invalid optimizer state transition created -> completed for trigger finish"},
      {E::io("/x/y", std::error_code(ENOENT, std::generic_category())), "tavro_optimizer_io_error",
       "io error at /x/y: No such file or directory"},
      {E::DiskBudgetExceeded{"/runs/a", 1500, 1000, "soft"},
       "tavro_optimizer_disk_budget_exceeded",
       "disk budget soft limit exceeded path=/runs/a used_bytes=1500 limit_bytes=1000"},
      {E::json(JsonError("trailing characters", 1, 3)), "tavro_optimizer_json_error",
       "json error: trailing characters at line 1 column 3"},
      {E::TomlDecode{TomlError{"TOML parse error at line 1, column 1"}},
       "tavro_optimizer_toml_decode_error",
       "toml decode error: TOML parse error at line 1, column 1"},
      {E::Http{HttpError{"connection refused", std::nullopt}}, "tavro_optimizer_http_error",
       "http error: connection refused"},
      {E::Sqlite{SqliteError{11, "database disk image is malformed"}},
       "tavro_optimizer_sqlite_error", "sqlite error: database disk image is malformed"},
  };
}

TEST(OptimizerError, CodesAndMessages) {
  auto cases = every_variant();
  // Catches a kind added without a row. It is an ASSERT because the positions compared in the loop
  // mean nothing once the counts differ.
  ASSERT_EQ(cases.size(), std::variant_size_v<OptimizerError::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.variant().index(), i) << "declaration order";
    EXPECT_EQ(c.error.error_code(), c.code);
    EXPECT_EQ(c.error.to_string(), c.message);
    // The two sides are compared as truth values, so this demands the common prefix on every code
    // but already_running and also demands that already_running lacks it.
    EXPECT_EQ(c.code.starts_with("tavro_optimizer_"), c.code != "already_running");
  }
}

TEST(OptimizerError, SourceOnlyForWrappingVariants) {
  for (const auto& c : every_variant()) {
    // These five carry an error from another layer, such as the system or a parser. All the others
    // hold only their own fields and must report no source.
    bool wraps = c.error.is<E::Io>() || c.error.is<E::Json>() || c.error.is<E::TomlDecode>() ||
                 c.error.is<E::Http>() || c.error.is<E::Sqlite>();
    EXPECT_EQ(c.error.source().has_value(), wraps) << c.code;
    EXPECT_EQ(c.error.cause(), c.error.source());
  }
  auto io = E::io("/p", std::error_code(EACCES, std::generic_category()));
  // The source is the system's text alone; the path belongs to the outer message.
  EXPECT_EQ(io.source(), "Permission denied");
}

// An empty detail leaves the colon and the space after it in place, so the fixed part of the
// message stays the same.
TEST(OptimizerError, EmptyTextKeepsTheTemplate) {
  EXPECT_EQ(E::config("").to_string(), "configuration error: ");
}

TEST(OptimizerError, PathsWithInvalidUtf8AreShownWithReplacementCharacters) {
  // The "a" is a separate literal because a hex escape takes in every hex digit after it, and
  // \xfea would be read as one number. The expected text below is split for the same reason.
  std::filesystem::path raw(std::string("/runs/\xff\xfe") + "a");
  auto e = E::io(raw, std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(e.to_string(), "io error at /runs/\xef\xbf\xbd\xef\xbf\xbd" "a: No such file or directory");
  // Only the shown text is repaired. The stored path keeps its original bytes, so it still names
  // the same file.
  EXPECT_EQ(e.get_if<E::Io>()->path, raw);
}

// A kind with several fields prints each with its name, while one with a single text prints just
// the quoted value.
TEST(OptimizerError, DebugFormNamesTheVariantAndFields) {
  std::string transition = OptimizerError(E::StateTransition{"a", "b", "t"}).debug_string();
  EXPECT_EQ(transition, "StateTransition(from: \"a\", to: \"b\", trigger: \"t\")");
  EXPECT_EQ(E::config("x").debug_string(), "Config(\"x\")");
}

TEST(Utf8, InvalidSequencesAreReplaced) {
  EXPECT_EQ(to_valid_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(to_valid_utf8("\xc3"), "\xef\xbf\xbd");
  // This is an encoded surrogate, which UTF-8 does not allow, and each of its three bytes gets its
  // own replacement. The sequence below that breaks off after two good bytes gets just one, and
  // the x that cut it short is kept.
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(to_valid_utf8("\xe2\x82x"), "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace tavro_optimizer_platform
