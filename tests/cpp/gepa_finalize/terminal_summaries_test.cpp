/*
 * Checks what is reported when a run ends: why it stopped, the compacted summaries, the workflow
 * receipts and the storage snapshot. The stop reason comes from two sources, worked out from
 * configuration and totals by stopped_by_value, or read back from stopper records by
 * recorded_stop_value. The summary and receipt tests pin down which input is copied, defaulted or
 * skipped. The snapshot test uses a real temporary directory and an event feed, because its result
 * shows in both the files and the events.
 */
#include "tavro_gepa/finalize/terminal_summaries.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "finalize_test_support.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace tp = tavro_optimizer_platform;
using finalize_test::candidate;
using finalize_test::seed;
using tp::test_support::parse;

// A null cost marks an entry whose cost is unknown, which is different from a cost of zero.
tp::usage::UsageLedgerRecord ledger_entry(std::optional<double> cost) {
  tp::usage::UsageLedgerRecord record;
  record.cost_usd = cost;
  return record;
}

TEST(TerminalSummaries, StopReasonOrder) {
  // The seed's heldout score is NaN, so the heldout threshold cases below also show that a NaN
  // does not hide the 0.8 of the second candidate.
  const std::vector<CandidateRecord> candidates = {
      seed("s", 0.2, std::numeric_limits<double>::quiet_NaN()), candidate("c", 0.9, 0.8)};
  const std::vector<tp::usage::UsageLedgerRecord> known = {ledger_entry(0.5), ledger_entry(0.6)};
  const std::vector<tp::usage::UsageLedgerRecord> unknown = {ledger_entry(0.5),
                                                             ledger_entry(std::nullopt)};
  struct Case {
    std::function<void(tp::GepaConfig&)> configure;
    StopReasonInput input;
    const char* expected;
  };
  // The order of the checks matters when several limits are met at once. In the first case heldout
  // 0.8 passes the threshold 0.75 and cost 1.1 passes the limit 1.0, and the score threshold wins.
  // In the second, the best train score 0.9 misses 0.95, so the lack of improvement is reported.
  // Reaching a limit exactly is enough, as with 0.8 against 0.8 and 10 rollouts against 10. An
  // unknown cost becomes the reason when a cost limit is set; the last case sets none and ends
  // with max_generations.
  const std::vector<Case> cases = {
      {[](tp::GepaConfig& g) {
         g.score_threshold_value = 0.75;
         g.max_cost_usd = 1.0;
       },
       {candidates, known, 1.1, 0, false},
       R"({"kind":"score_threshold","metric":"heldout_score","value":0.75})"},
      {[](tp::GepaConfig& g) {
         g.score_threshold_value = 0.95;
         g.score_threshold_metric = "train_score";
         g.no_improvement_generations = 3;
       },
       {candidates, known, 0.0, 0, true},
       R"({"kind":"no_improvement","metric":"heldout_score","generations":3})"},
      {[](tp::GepaConfig& g) {
         g.score_threshold_value = 0.8;
         g.score_threshold_metric = "Heldout-Score";
       },
       {candidates, known, 0.0, 0, false},
       R"({"kind":"score_threshold","metric":"Heldout-Score","value":0.8})"},
      {[](tp::GepaConfig& g) { g.max_cost_usd = 1.0; },
       {candidates, known, 1.1, 0, false},
       R"({"kind":"max_cost_usd","value":1.0})"},
      {[](tp::GepaConfig& g) { g.max_cost_usd = 1.0; },
       {candidates, unknown, 0.5, 500, false},
       R"({"kind":"unknown_cost","value":null})"},
      {[](tp::GepaConfig& g) {
         g.max_train_rollouts = 10;
         g.max_total_rollouts = 50;
       },
       {candidates, known, 0.0, 10, false},
       R"({"kind":"max_rollouts","n":10})"},
      {[](tp::GepaConfig& g) { g.max_generations = 4; },
       {candidates, unknown, 0.0, 3, false},
       R"({"kind":"max_generations","n":4})"},
  };
  for (const Case& c : cases) {
    tp::GepaConfig gepa;
    c.configure(gepa);
    EXPECT_EQ(stopped_by_value(gepa, c.input), parse(c.expected)) << c.expected;
  }
}

TEST(TerminalSummaries, TheRecordedStopIsTheLastOneTheLoopApplied) {
  const auto record = [](std::string status, Json metadata) {
    tp::stopper::StopperStateRecord r;
    r.status = std::move(status);
    r.metadata = metadata.get<tp::JsonObject>();
    return r;
  };
  const Json threshold = parse(R"({"kind":"score_threshold","metric":"train_score","value":1.0})");
  const Json rollouts = parse(R"({"kind":"max_rollouts","n":14})");
  std::vector<tp::stopper::StopperStateRecord> records = {
      record("within_budget", Json{{"stopped_by", threshold}})};
  // Only the loop's own stop record counts; other checks are budget snapshots.
  EXPECT_FALSE(recorded_stop_value(records));
  records.push_back(record(std::string(kStopAppliedStatus), Json{{"stopped_by", threshold}}));
  // A later record with another status must not hide the stop recorded before it.
  records.push_back(record("completed", Json{{"stage", "heldout"}}));
  EXPECT_EQ(recorded_stop_value(records), threshold);
  records.push_back(record(std::string(kStopAppliedStatus), Json{{"stopped_by", rollouts}}));
  EXPECT_EQ(recorded_stop_value(records), rollouts);
  // Here stopped_by is a plain string instead of an object, so the search passes over this newest
  // record and returns the one before it.
  records.push_back(record(std::string(kStopAppliedStatus), Json{{"stopped_by", "max_rollouts"}}));
  EXPECT_EQ(recorded_stop_value(records), rollouts);
}

TEST(TerminalSummaries, CompactSummaryCopiesWhatIsThere) {
  // A key that is present with a null value is copied as null, while the best candidate is reduced
  // to its id and the usage object is left out.
  EXPECT_EQ(compact_terminal_summary(parse(R"({"manifest_path":"m","cost_usd":null,
                "best_candidate":{"candidate_id":"c"},"usage":{}})")),
            parse(R"({"schema_version":"tavro_gepa.terminal_summary_ref.v1",
                "storage_compacted":true,"manifest_path":"m","cost_usd":null,
                "best_candidate_id":"c"})"));
}

TEST(TerminalSummaries, StorageSummaryDefaults) {
  // The result has a fixed set of keys: an unlisted input key such as extra is dropped, a missing
  // terminal flag becomes false and the other missing values become null.
  EXPECT_EQ(storage_registry_summary(parse(R"({"bytes":5,"extra":1})")),
            parse(R"({"schema_version":"tavro.optimizer.storage_registry_summary.v1","bytes":5,
                "reclaimable_bytes":null,"terminal":false,"terminal_status":null,
                "storage_report_path":null,"recommendation":null})"));
}

TEST(TerminalSummaries, ReceiptsSkipBadLines) {
  tp::test_support::TempDir dir("receipts");
  // The file does not exist yet, and that counts as no receipts instead of an error.
  EXPECT_TRUE(load_vorlanix_workflow_receipts(dir.path()).empty());
  // Of these six lines only the first and the last survive. The first has a carriage return and
  // the last has no newline, yet both parse. Blank lines, plain text and a valid object followed
  // by extra text are skipped, so a line must be JSON as a whole. An array is accepted as well as
  // an object.
  dir.write("vorlanix_workflow_receipts.jsonl",
            "{\"a\":1}\r\n\n  \nnot json\n{\"b\":2} trailing\n[2]");
  const auto receipts = load_vorlanix_workflow_receipts(dir.path());
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0], parse(R"({"a":1})"));
  EXPECT_EQ(receipts[1], parse("[2]"));
}

TEST(TerminalSummaries, StorageSnapshotWritesReportThenEvent) {
  tp::test_support::TempDir dir("storage");
  auto paths = tp::artifacts::ArtifactPaths::make(dir.path(), "run_s");
  ASSERT_TRUE(paths.create());
  tp::FakeEnv env;
  auto events = tp::EventWriter::open(paths.event_feed_path, false, "run_s",
                                      tp::OptimizerAlgorithm::Gepa, env);
  ASSERT_TRUE(events);
  const auto summary = record_terminal_storage_snapshot(paths, "run_s", *events);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ((*summary)["terminal"], true);
  EXPECT_EQ((*summary)["storage_report_path"], paths.storage_report_path.string());
  ASSERT_EQ(events->records().size(), 1u);
  EXPECT_EQ(events->records()[0].event_type, "storage.snapshot.recorded");
  EXPECT_TRUE(std::filesystem::exists(paths.storage_report_path));

  // This replacement writer makes the report fail. The call must still succeed, with bytes null in
  // the summary, and the failure shows up as a second event carrying the error text.
  RunStorageReportWriter failing = [](const auto&, std::string_view) -> Result<Json> {
    return tp::fail(tp::OptimizerError::Invariant{"disk gone"});
  };
  const auto warned = record_terminal_storage_snapshot(paths, "run_s", *events, failing);
  ASSERT_TRUE(warned) << "a storage report never blocks the end of a run";
  EXPECT_EQ((*warned)["bytes"], nullptr);
  ASSERT_EQ(events->records().size(), 2u);
  EXPECT_EQ(events->records()[1].event_type, "storage.snapshot.failed");
  EXPECT_EQ(events->records()[1].fields["error"], "optimizer invariant violated: disk gone");
}

}  // namespace
}  // namespace tavro_gepa
