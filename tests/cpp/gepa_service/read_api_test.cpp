// The pure pieces of the read API: status map, paging, strict numbers, submission bounds,
// SQLite times, statistics, candidate and rollout projections, artifact content types.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tavro_gepa_service/read_api/artifact_download.hpp"
#include "tavro_gepa_service/read_api/candidate_routes.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/rollout_routes.hpp"
#include "tavro_gepa_service/read_api/run_list.hpp"
#include "tavro_gepa_service/read_api/sqlite_time.hpp"
#include "tavro_gepa_service/read_api/state_projection.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::test_support::parse;

// Matching is exact: "Completed" with a capital and " queued" with a leading blank count as
// unknown, and unknown statuses are shown as failed.
TEST(PublicStatusTest, MapsEveryInternalStatus) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"queued", "queued"},       {"leased", "running"},     {"running", "running"},
      {"paused", "paused"},       {"completed", "succeeded"}, {"cancelled", "cancelled"},
      {"failed", "failed"},       {"Completed", "failed"},   {" queued", "failed"},
      {"", "failed"}};
  for (const auto& [internal, expected] : cases)
    EXPECT_EQ(project_request_status(internal), expected) << internal;
  // Counts are added up after mapping: leased 2 and running 1 become running 3, and the unknown
  // "odd" lands under failed.
  EXPECT_EQ(project_status_counts({{"leased", 2}, {"running", 1}, {"odd", 4}}),
            (std::map<std::string, std::uint64_t>{{"failed", 4}, {"running", 3}}));
}

// Each item equals its index, so the first item of a page tells where the page starts.
std::vector<Json> numbers(int count) {
  std::vector<Json> out;
  for (int i = 0; i < count; ++i) out.push_back(i);
  return out;
}

// The cursor is a decimal offset into the list, and next_cursor is the offset of the following
// page as a string, or null when nothing follows.
TEST(PaginateTest, LimitAndCursorRules) {
  struct Case {
    QueryMap query;
    int first;
    std::size_t size;
    Json next;
  };
  // With 120 items, cursor 100 and the default limit of 50 leave 20 items and no next page. A
  // limit of 0 is raised to 1; an empty, negative or overflowing limit falls back to 50, and an
  // unreadable cursor to the start. The largest cursor with limit 200 guards the addition: in 64
  // bits the sum would wrap to 199 and look like a valid end.
  const std::vector<Case> cases = {
      {{}, 0, 50, "50"},
      {{{"cursor", "50"}}, 50, 50, "100"},
      {{{"cursor", "100"}}, 100, 20, nullptr},
      {{{"limit", "0"}}, 0, 1, "1"},
      {{{"limit", "500"}}, 0, 120, nullptr},
      {{{"limit", "+7"}}, 0, 7, "7"},
      {{{"limit", ""}}, 0, 50, "50"},
      {{{"limit", "-3"}}, 0, 50, "50"},
      {{{"limit", "18446744073709551616"}}, 0, 50, "50"},
      {{{"cursor", "x"}}, 0, 50, "50"},
      {{{"cursor", "120"}}, 0, 0, nullptr},
      {{{"cursor", "18446744073709551615"}}, 0, 0, nullptr},
      {{{"cursor", "18446744073709551615"}, {"limit", "200"}}, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    const Json page = paginate(numbers(120), c.query);
    ASSERT_EQ(page["items"].size(), c.size) << page.dump();
    // Pages at or past the end have no first item to look at.
    if (c.size) {
      EXPECT_EQ(page["items"][0], c.first);
    }
    EXPECT_EQ(page["next_cursor"], c.next) << page.dump();
  }
  EXPECT_EQ(paginate({}, {}), parse(R"({"items": [], "next_cursor": null})"));
}

// Unlike paginate, which falls back to defaults, this reader reports bad text as an error naming
// the parameter. The fallback 9 is used only when the key is absent; an empty value is an error.
TEST(StrictQueryTest, AcceptsOnlyPlainUnsignedNumbers) {
  EXPECT_EQ(strict_query_u64({}, "limit", 9).value(), 9u);
  EXPECT_EQ(strict_query_u64({{"limit", "+0"}}, "limit", 9).value(), 0u);
  EXPECT_EQ(strict_query_u64({{"limit", "18446744073709551615"}}, "limit", 9).value(),
            std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"18446744073709551616", "-1", "", "1e3", "+", " 1"}) {
    const auto value = strict_query_u64({{"limit", bad}}, "limit", 9);
    ASSERT_FALSE(value) << bad;
    EXPECT_NE(value.error().to_string().find("limit must be a non-negative integer"), std::string::npos)
        << bad;
  }
}

// Times with an offset are moved to UTC and written as "YYYY-MM-DD HH:MM:SS"; text without an
// offset is kept, apart from percent decoding. The flag decides what happens to a fraction of a
// second.
TEST(SubmissionBoundTest, DateTimesBecomeStoredTextOthersStay) {
  EXPECT_EQ(submission_bound("2024-01-15T10:20:30Z", false), "2024-01-15 10:20:30");
  // The value arrives percent-encoded: %3A is a colon and %2B the plus sign. 10:20:30 at +02:00 is
  // 08:20:30 in UTC.
  EXPECT_EQ(submission_bound("2024-01-15T10%3A20%3A30%2B02%3A00", false), "2024-01-15 08:20:30");
  // With the flag set, .25 s moves the bound up to the next whole second, 31; without it the
  // fraction is dropped and 30 stays.
  EXPECT_EQ(submission_bound("2024-01-15T10:20:30.25Z", true), "2024-01-15 10:20:31");
  EXPECT_EQ(submission_bound("2024-01-15T10:20:30.25Z", false), "2024-01-15 10:20:30");
  EXPECT_EQ(submission_bound("1012-01-02T12:00:00+02:00", false), "1012-01-02 10:00:00");
  EXPECT_EQ(submission_bound("2024-01-15", true), "2024-01-15");
  EXPECT_EQ(submission_bound("2024-01-15%2010:00:00", true), "2024-01-15 10:00:00");
  EXPECT_EQ(submission_bound("2024-01-15%2010:00:00-01:00", true), "2024-01-15 11:00:00");
  // A "T" without an offset is not converted, so even the separator stays as it was given.
  EXPECT_EQ(submission_bound("2024-01-15T00:00:00", true), "2024-01-15T00:00:00");
  EXPECT_EQ(submission_bound("", true), "");
}

TEST(SqliteTimeTest, CivilDaysAndTimestamps) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 30 years of 365 days are 10950, plus 7 leap days up to 1999, plus 60 days for January and the
  // leap February of 2000: 11017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  // Days are checked against 1 to 31, not against the length of the month, so February 31 runs on
  // past the 29th into March 2.
  EXPECT_EQ(days_from_civil(2024, 2, 31), days_from_civil(2024, 3, 2));
  for (auto [m, d] : {std::pair{0u, 1u}, {13u, 1u}, {1u, 0u}, {1u, 32u}})
    EXPECT_FALSE(days_from_civil(2024, m, d));
  EXPECT_EQ(sqlite_timestamp_seconds("2024-01-15 10:20:30"), 1705314030);
  // A date piece that is not a number is skipped, so this gives the same second as the line above.
  // The separator between date and time is strict: "T" yields no value.
  EXPECT_EQ(sqlite_timestamp_seconds("2024-x-01-15 10:20:30"), 1705314030);
  EXPECT_FALSE(sqlite_timestamp_seconds("2024-01-15T10:20:30"));
  EXPECT_FALSE(sqlite_timestamp_seconds("2024-01-15 10:20:30.5"));
  // A year too large for the result saturates at the int64 maximum instead of overflowing.
  EXPECT_EQ(sqlite_timestamp_seconds("99999999999999-01-01 00:00:00"),
            std::numeric_limits<std::int64_t>::max());
}

// The median of an even count is the mean of the middle two. The other quantiles here pick an
// existing value and fit the index q * (n - 1) rounded to nearest: 0.25 of four values gives 0.75,
// so index 1, which is 20.
TEST(StatisticsTest, PercentileRule) {
  const std::vector<std::pair<std::vector<double>, double>> at_half = {{{1, 2, 3, 4}, 2.5},
                                                                       {{10, 20, 30, 40}, 25},
                                                                       {{5}, 5}};
  for (const auto& [values, expected] : at_half) EXPECT_EQ(percentile(values, 0.5), expected);
  EXPECT_EQ(percentile(std::vector<double>{1, 2, 3, 4}, 0.95), 4);
  EXPECT_EQ(percentile(std::vector<double>{2, 1}, 0.95), 2);
  EXPECT_EQ(percentile(std::vector<double>{10, 20, 30, 40}, 0.25), 20);
  std::vector<double> twenty;
  // Filled from 20 down to 1, so the function has to sort first. 0.95 * 19 is 18.05, index 18,
  // which holds 19.
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(percentile(twenty, 0.95), 19);
  EXPECT_FALSE(percentile({}, 0.5));
  EXPECT_EQ(duration_summary({}),
            parse(R"({"count": 0, "max": null, "min": null, "p50": null, "p95": null, "total": 0})"));
  // The total of no durations is negative zero. The comparison above cannot see this, because -0.0
  // equals 0, so the sign bit is checked separately.
  EXPECT_TRUE(std::signbit(duration_summary({})["total"].get<double>()));
}

TEST(StatisticsTest, StateSpans) {
  // Times go in as milliseconds, while the spans come out in seconds.
  auto row = [](std::string id, std::string state, std::int64_t ms) {
    return TransitionRow{"job", std::move(id), std::move(state), std::nullopt, ms};
  };
  const std::vector<std::string> ends = {"done"};
  struct Case {
    std::vector<TransitionRow> rows;
    std::vector<double> expected;
  };
  // A second start replaces the first, so 2500 - 2000 gives 0.5. An end without a start gives no
  // span, and an end before its start gives 0 rather than a negative time. In the last case b
  // comes first in the rows, but the result follows the ids: a with 2, then b with 1.
  const std::vector<Case> cases = {
      {{row("a", "start", 1000), row("a", "done", 3500)}, {2.5}},
      {{row("a", "start", 1000), row("a", "start", 2000), row("a", "done", 2500)}, {0.5}},
      {{row("a", "done", 1000), row("a", "other", 2000)}, {}},
      {{row("a", "start", 5000), row("a", "done", 4000)}, {0}},
      {{row("b", "start", 0), row("b", "done", 1000), row("a", "start", 0), row("a", "done", 2000)},
       {2, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(state_spans(c.rows, "job", "start", ends, false), c.expected);
  // The rows that gave 2.5 seconds above give no span once the last argument is true.
  EXPECT_TRUE(state_spans(cases[0].rows, "job", "start", ends, true).empty());
}

// An empty record still yields the full set of keys, so clients can rely on them; absent scores
// are null, and absent counts are empty objects.
TEST(CandidateProjectionTest, FallbacksAndProgramText) {
  const Json bare = project_candidate("run-1", Json::object());
  EXPECT_EQ(bare, parse(R"({"accepted": false, "candidate_id": "", "generation": 0,
      "heldout_score": null, "parent_id": null, "program": "", "rejection_reason": null,
      "run_id": "run-1", "seed_counts": {}, "seed_rewards": {}, "train_score": null})"));
  struct Case {
    const char* record;
    const char* key;
    Json expected;
  };
  // Wrongly typed or out-of-range values fall back instead of failing: generation -1 becomes 0,
  // and a numeric run_id gives way to the run's own id. For the program text, a lone "system"
  // string is used as it is, but a payload whose prompt is a number, or which is a bare string, is
  // written out as JSON, quotes included.
  const std::vector<Case> cases = {
      {R"({"status": "best"})", "accepted", true},
      {R"({"status": "Best"})", "accepted", false},
      {R"({"acceptance_metadata": {"generation": 4}})", "generation", 4},
      {R"({"generation": -1})", "generation", 0},
      {R"({"heldout_reward": 3})", "heldout_score", 3.0},
      {R"({"payload": {"prompt": 5, "system": "s"}})", "program", R"({"prompt":5,"system":"s"})"},
      {R"({"payload": {"system": "s"}})", "program", "s"},
      {R"({"payload": "text"})", "program", "\"text\""},
      {R"({"run_id": 7})", "run_id", "run-1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(project_candidate("run-1", parse(c.record))[c.key], c.expected) << c.record;
}

// An empty stored seed_rewards object counts as absent, so the frames are grouped instead. As
// there are frames, both score lists are ignored: minibatch has one entry, from the frame with
// task "m".
TEST(CandidateProjectionTest, SeedRewardsFromFramesAndScores) {
  const Json record = parse(R"({"seed_rewards": {},
      "sensor_frames": [{"evaluation_stage": "seed_full_train", "task_id": "b", "reward": 1},
                        {"evaluation_stage": "seed_full_train", "task_id": "a", "reward": 0},
                        {"task_id": "c", "metadata": {"summary": null, "other": 1}},
                        {"evaluation_stage": "candidate_minibatch", "task_id": "m"}],
      "minibatch_scores": [{"task_id": "ignored"}],
      "train_scores": [{"task_id": "ignored"}]})");
  const Json candidate = project_candidate("r", record);
  // Entries are sorted by task_id within a group, so "a" precedes "b" although its frame came
  // second. The stage seed_full_train is filed under train, and a frame without a stage under
  // unknown.
  EXPECT_EQ(candidate["seed_rewards"]["train"][0]["task_id"], "a");
  EXPECT_EQ(candidate["seed_rewards"]["train"][1]["task_id"], "b");
  // Metadata is cut down to selected keys: "other" is dropped, while summary is kept even when
  // null.
  EXPECT_EQ(candidate["seed_rewards"]["unknown"][0]["metadata"], parse(R"({"summary": null})"));
  EXPECT_EQ(candidate["seed_rewards"]["minibatch"].size(), 1u);
  EXPECT_EQ(candidate["seed_counts"], parse(R"({"minibatch": 1, "train": 2, "unknown": 1})"));

  // Without frames the scores are used. A numeric task_id becomes an empty string and therefore
  // sorts ahead of "t2"; a missing seed_id is taken from the task_id.
  const Json scores = project_candidate("r", parse(R"({"train_scores": [
      {"task_id": "t2", "example_id": 1}, {"task_id": 7, "reward": 0.5}]})"));
  EXPECT_EQ(scores["seed_rewards"], parse(R"({"train": [
      {"evaluation_stage": "train", "example_id": null, "reward": 0.5, "seed_id": "", "task_id": ""},
      {"evaluation_stage": "train", "example_id": 1, "reward": null, "seed_id": "t2", "task_id": "t2"}]})"));
  // A stored object with content is passed through untouched; its entries keep their order, z
  // before a.
  const Json stored = parse(R"({"seed_rewards": {"x": [{"task_id": "z"}, {"task_id": "a"}]}})");
  EXPECT_EQ(project_candidate("r", stored)["seed_rewards"], stored["seed_rewards"]);
}

TEST(CandidateProjectionTest, SortKeepsTiesInLoadingOrder) {
  std::vector<Json> candidates = {
      parse(R"({"candidate_id": "a", "generation": 2, "heldout_score": 0.5})"),
      parse(R"({"candidate_id": "b", "generation": 3, "heldout_score": null})"),
      parse(R"({"candidate_id": "c", "generation": 2, "heldout_score": 0.5})"),
      parse(R"({"candidate_id": "d", "generation": 1, "heldout_score": 0.9})")};
  // Reads `candidates` by reference, so each call shows the order left by the latest sort.
  auto ids = [&] {
    std::string out;
    for (const Json& c : candidates) out += c["candidate_id"].get<std::string>();
    return out;
  };
  // a and c tie at generation 2 and must keep a before c in both directions, so descending order
  // cannot be had by reversing an ascending sort.
  sort_candidates(candidates, "generation", true);
  EXPECT_EQ(ids(), "bacd");
  sort_candidates(candidates, "heldout_score", true);
  EXPECT_EQ(ids(), "dacb");
  // A null score ranks below the numbers: b is last when descending and first when ascending.
  sort_candidates(candidates, "heldout_score", false);
  EXPECT_EQ(ids(), "bacd");
}

// Unusable numbers are replaced: a NaN reward becomes a null score, a negative total_tokens gives
// way to tokens 7, and a fractional latency becomes null. Without a rollout_id, the record's own
// id is shown.
TEST(RolloutProjectionTest, TokensLatencyAndIds) {
  tavro_optimizer_platform::rollouts::RolloutRecord record;
  record.rollout_record_id = "rec-1";
  record.candidate_id = "c";
  record.task_id = "t";
  record.reward = std::numeric_limits<double>::quiet_NaN();
  record.usage = parse(R"({"total_tokens": -5, "tokens": 7})");
  record.metadata = parse(R"({"latency_ms": 12.5})").get<tavro_optimizer_platform::JsonObject>();
  EXPECT_EQ(project_rollout(record, std::nullopt),
            parse(R"({"candidate_id": "c", "latency_ms": null, "rollout_id": "rec-1",
                      "score": null, "task_id": "t", "tokens": 7, "trajectory": null})"));
  record.rollout_id = "ro-1";
  record.reward = 0.75;
  // 3.0 is a floating-point number in JSON and is not counted as an integer, so the tokens come
  // out as 0.
  record.usage = parse(R"({"input_tokens": 3.0})");
  record.metadata = parse(R"({"latency_ms": 120})").get<tavro_optimizer_platform::JsonObject>();
  // An empty trajectory stays an empty array, unlike a missing one, which is null above.
  const Json projected = project_rollout(record, Json::array());
  EXPECT_EQ(projected["rollout_id"], "ro-1");
  EXPECT_EQ(projected["tokens"], 0);
  EXPECT_EQ(projected["latency_ms"], 120);
  EXPECT_EQ(projected["score"], 0.75);
  EXPECT_EQ(projected["trajectory"], Json::array());
}

// The suffix is compared with its case and needs its dot, so "Report.JSON" and plain "svg" both
// get the generic binary type.
TEST(ArtifactTest, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"events.jsonl", "application/x-ndjson"},  {"frontier.json", "application/json"},
      {"score_chart.svg", "image/svg+xml"},      {"chart.png", "image/png"},
      {"workspace.sqlite", "application/octet-stream"}, {"Report.JSON", "application/octet-stream"},
      {"svg", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(artifact_content_type(name), type) << name;
}

TEST(IndexedRunTest, TerminalFromManifestStatus) {
  const auto dir = tavro_optimizer_platform::test_support::make_temp_dir("indexed_run");
  // Without a manifest the run counts as not finished, and this is no error.
  EXPECT_FALSE(indexed_run_is_terminal(dir).value());
  // A manifest without a usable status, whether missing, null or a number, means the run has
  // ended. The status wins over final_status: "running" with a final_status of "completed" is
  // still not terminal.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {R"({"status": null})", true},
      {R"({"status": " Succeeded"})", true},
      {R"({"status": "running"})", false},
      {R"({"status": "in-progress"})", false},
      {R"({"final_status": "failed"})", true},
      {R"({"status": 3})", true},
      {R"({"status": "running", "final_status": "completed"})", false}};
  for (const auto& [text, terminal] : cases) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // next line reads it. Opening it again truncates the previous case.
    std::ofstream(dir / "result_manifest.json") << text;
    EXPECT_EQ(indexed_run_is_terminal(dir).value(), terminal) << text;
  }
  // Broken JSON is reported as an error, which sets it apart from the plain false of a missing
  // manifest.
  std::ofstream(dir / "result_manifest.json") << "{";
  EXPECT_FALSE(indexed_run_is_terminal(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavro_gepa_service
