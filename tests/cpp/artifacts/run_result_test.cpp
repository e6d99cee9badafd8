/*
 * Covers the result of a finished run from three sides: its JSON form, its assembly from run state
 * and files on disk, and its recovery after the run. Plain tests read one full manifest text, cut
 * it down or reorder it, and check defaults, lengths and error messages. The fixture tests build a
 * result from three candidates, write it as a manifest and read it back. The last one walks the
 * sources a result can be rebuilt from, in order of preference, and gives two of them different
 * costs so that the source used can be told.
 */
#include "tavro_optimizer_platform/artifacts/run_result.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::artifacts {
namespace {

namespace fs = std::filesystem;
using test_support::parse;

// A result manifest as finalization writes it: every field, the correlation and the four
// added keys.
const char* kManifest = R"({
  "artifact_refs": [{"bytes": 3, "kind": "frontier", "path": "runs/r/frontier.json",
                     "retention": "release_evidence", "sha256": "ab"}],
  "best_candidate": {"candidate_id": "c2", "heldout_reward": 0.7},
  "cache_profile_path": "runs/r/cache_profile.json",
  "candidate_registry_path": "runs/r/candidate_registry.json",
  "correlation": {"experiment_id": "e1"},
  "cost_authority": {"source": "manifest", "value": 0.75},
  "cost_usd": 0.75,
  "deployment_candidate": {"id": "c2", "rule": "optimization_selected"},
  "event_feed_path": "runs/r/events.jsonl",
  "frontier_path": "runs/r/frontier.json",
  "heldout_best_candidate": {"id": "c2", "score": 0.7, "split": "heldout"},
  "heldout_measurements_by_candidate": [{"id": "c2", "score": 0.7}],
  "improvement_verdict": "improvement_demonstrated",
  "manifest_path": "runs/r/result_manifest.json",
  "normalized_event_feed_path": "runs/r/events.normalized.jsonl",
  "optimization_selected_candidate": {"id": "c2", "score": 0.9, "split": "train"},
  "optimizer_enrichment_cursor": 12,
  "optimizer_terminal_cursor": 11,
  "reconciliation_status": {"authorities": null, "status": "aligned"},
  "resolved_pipeline": {"mode": "sync_serial"},
  "rollout_count_authority": {"source": "run_state", "value": 2},
  "run_registry_path": "runs/run_registry.jsonl",
  "score_chart_path": "runs/r/score_chart.svg",
  "state_history": [{"to": "completed"}],
  "stopped_by": {"kind": "max_generations"},
  "storage_report_path": "runs/r/storage_report.json",
  "usage": {"total_tokens": 5},
  "vorlanix_workflow": {"enabled": false},
  "workspace_db_path": "runs/r/workspace.sqlite"
})";

// Takes its argument by value, so the caller's object is unchanged. The manifest has 29 keys;
// without these four, the 25 fields of the result remain.
Json without_manifest_keys(Json value) {
  for (const char* key : {"optimizer_terminal_cursor", "optimizer_enrichment_cursor", "stopped_by",
                          "vorlanix_workflow"})
    value.erase(key);
  return value;
}

// The record's values as a list in declaration order.
Json positional(const Json& object, std::size_t count) {
  // A key the object lacks becomes null instead of being skipped, so later values keep their
  // positions. A count above the number of fields gives the whole list.
  Json list = Json::array();
  for (std::string_view key : record::field_keys<GepaRunResult>()) {
    if (list.size() == count) break;
    list.push_back(object.value(std::string(key), Json()));
  }
  return list;
}

TEST(RunResult, ManifestRoundTripsInBothForms) {
  auto result = GepaRunResult::from_json_text(kManifest);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const Json expected = without_manifest_keys(parse(kManifest));
  // The four extra keys are accepted on reading and not written again, so the output matches the
  // stripped manifest and not the text that was read.
  EXPECT_EQ(result->to_json(), expected);
  EXPECT_EQ(result->to_json().size(), 25u);

  const Json list = positional(expected, 25);
  auto from_list = GepaRunResult::from_json(list);
  ASSERT_TRUE(from_list.has_value()) << from_list.error().to_string();
  EXPECT_EQ(*from_list, *result);
  // Goes through text as well, because the text reader and the value reader are separate entry
  // points and both must take the positional form.
  auto from_list_text = GepaRunResult::from_json_text(list.dump(2));
  ASSERT_TRUE(from_list_text.has_value());
  EXPECT_EQ(*from_list_text, *result);
}

TEST(RunResult, DefaultsOfTheOptionalFields) {
  Json required = without_manifest_keys(parse(kManifest));
  // Ten of the 25 keys go, which leaves the 15 that have to be present.
  for (const char* key : {"cost_usd", "optimization_selected_candidate",
                          "heldout_measurements_by_candidate", "heldout_best_candidate",
                          "deployment_candidate", "improvement_verdict", "rollout_count_authority",
                          "cost_authority", "reconciliation_status", "resolved_pipeline"})
    required.erase(key);
  // A null correlation reads as absent, and an absent one is left out when writing. That is why 24
  // keys come back instead of 25.
  required["correlation"] = nullptr;
  // For best_candidate the key has to be there, but null is accepted as its value.
  required["best_candidate"] = nullptr;
  auto result = GepaRunResult::from_json(required);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const Json written = result->to_json();
  EXPECT_EQ(written.size(), 24u);
  EXPECT_FALSE(written.contains("correlation"));
  // The measurements default to an empty array, unlike the other removed fields, which are written
  // as null.
  EXPECT_EQ(written["heldout_measurements_by_candidate"], Json::array());
  for (const char* key : {"cost_usd", "optimization_selected_candidate", "heldout_best_candidate",
                          "deployment_candidate", "improvement_verdict", "rollout_count_authority",
                          "cost_authority", "reconciliation_status", "resolved_pipeline"})
    EXPECT_TRUE(written[key].is_null()) << key;
  // The first and last key in alphabetical order stand at the two ends of the written object.
  EXPECT_EQ(written.begin().key(), "artifact_refs");
  EXPECT_EQ((--written.end()).key(), "workspace_db_path");
}

TEST(RunResult, PositionalLengths) {
  const Json full = without_manifest_keys(parse(kManifest));
  // Fifteen values are the shortest list accepted. The manifest does have a correlation and a
  // pipeline, so finding both empty shows that they lie past the cut and took their defaults.
  auto fifteen = GepaRunResult::from_json(positional(full, 15));
  ASSERT_TRUE(fifteen.has_value()) << fifteen.error().to_string();
  EXPECT_FALSE(fifteen->correlation.has_value());
  EXPECT_TRUE(fifteen->resolved_pipeline.is_null());

  // One short of the minimum. The message names the full 25 elements, although 15 would have been
  // enough.
  const std::string expected = "invalid length 14, expected struct GepaRunResult with 25 elements";
  auto fourteen = GepaRunResult::from_json(positional(full, 14));
  ASSERT_FALSE(fourteen.has_value());
  // The value reader knows no position, so its message ends here; the text reader adds the line to
  // the same words.
  EXPECT_EQ(fourteen.error().to_string(), "json error: " + expected);
  auto fourteen_text = GepaRunResult::from_json_text(positional(full, 14).dump());
  ASSERT_FALSE(fourteen_text.has_value());
  EXPECT_TRUE(fourteen_text.error().to_string().starts_with("json error: " + expected + " at line 1"))
      << fourteen_text.error().to_string();
  // A second short length shows that the number in the message is the real length of the list.
  auto thirteen_text = GepaRunResult::from_json_text(positional(full, 13).dump());
  ASSERT_FALSE(thirteen_text.has_value());
  EXPECT_NE(thirteen_text.error().to_string().find("invalid length 13"), std::string::npos);

  // A 26th element is refused, whereas an unknown key in the object form is ignored.
  Json too_long = positional(full, 25);
  too_long.push_back(1);
  EXPECT_FALSE(GepaRunResult::from_json(too_long).has_value());
}

TEST(RunResult, MalformedManifestsFailWithPositions) {
  Json no_usage = without_manifest_keys(parse(kManifest));
  // usage is one of the required fields, so leaving it out is an error and not a default.
  no_usage.erase("usage");
  auto missing = GepaRunResult::from_json_text(no_usage.dump(2));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("missing field `usage`"), std::string::npos);

  const std::pair<const char*, const char*> cases[] = {
      {"\"text\"", "invalid type: string \"text\", expected struct GepaRunResult at line 1"},
      {"{\n  \"manifest_path\": 5\n}", "expected a string at line 2"},
      {"{\n  \"cost_usd\": \"x\"\n}", "expected f64 at line 2"},
      {"{\"usage\": {}", "at line 1"},
  };
  for (const auto& [text, message] : cases) {
    auto read = GepaRunResult::from_json_text(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_TRUE(read.error().is<OptimizerError::Json>());
    EXPECT_NE(read.error().to_string().find(message), std::string::npos)
        << text << " -> " << read.error().to_string();
  }
}

// Works on a real run directory, because the result refers to artifact files and the rebuild test
// reads the manifest from disk.
class BuildRunResultTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_ = ArtifactPaths::make(dir_, "run");
    ASSERT_TRUE(paths_.create().has_value());
    // These nine files become the artifact references of the result. The manifest is not among
    // them; the tests that need it write it themselves.
    for (const fs::path* p : {&paths_.best_candidate_path, &paths_.candidate_registry_path,
                              &paths_.frontier_path, &paths_.score_chart_path,
                              &paths_.event_feed_path, &paths_.normalized_event_feed_path,
                              &paths_.cache_profile_path, &paths_.storage_report_path,
                              &paths_.run_registry_path})
      ASSERT_TRUE(write_file_atomic(*p, "{}\n").has_value());
  }

  FinishedRun run() const {
    FinishedRun run;
    // Train and held-out scores favour different candidates: "best" leads in training with 0.9,
    // "held" on held-out data with 0.8. The deployment rule therefore decides which one is picked.
    run.candidates = {parse(R"({"candidate_id":"seed","source":"seed","train_reward":0.4,"heldout_reward":0.3})"),
                      parse(R"({"candidate_id":"best","source":"mutation","train_reward":0.9,"heldout_reward":0.5})"),
                      parse(R"({"candidate_id":"held","source":"mutation","train_reward":0.6,"heldout_reward":0.8})")};
    // Both selections are indexes into candidates, so 1 is "best" and 2 is "held".
    run.best = 1;
    run.identities.heldout_best = 2;
    run.deployment_rule = "optimization_selected";
    run.rollout_count = 2;
    run.ledger_costs = {0.5, 0.25};
    run.usage = parse(R"({"total_tokens":3})");
    run.state_history = parse(R"([{"to":"completed"}])");
    return run;
  }

  ArtifactPaths paths_;
};

TEST_F(BuildRunResultTest, SelectionFromTheRunState) {
  // build_run_result may change the run it is given, so each case below starts again from run().
  FinishedRun finished = run();
  auto result = build_run_result(paths_, finished);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->best_candidate["candidate_id"], "best");
  EXPECT_EQ(result->optimization_selected_candidate,
            (GepaCandidateIdentity{"best", 0.9, "train"}));
  EXPECT_EQ(result->deployment_candidate, (GepaDeploymentCandidate{"best", "optimization_selected"}));
  EXPECT_EQ(result->heldout_measurements_by_candidate.size(), 3u);
  // The sum of the ledger costs, 0.5 + 0.25.
  EXPECT_EQ(result->cost_usd, 0.75);
  // The selected candidate has a held-out reward of 0.5 against 0.3 for the seed.
  EXPECT_EQ(result->improvement_verdict, "improvement_demonstrated");
  EXPECT_EQ(result->reconciliation_status->status, "aligned");
  EXPECT_EQ(result->artifact_refs.size(), 9u);
  EXPECT_EQ(result->manifest_path, paths_.manifest_path.string());
  EXPECT_FALSE(result->to_json().contains("correlation"));

  finished = run();
  // Spaces, capitals and the hyphen do not matter: the rule is read as "heldout_best", and the
  // result stores that form.
  finished.deployment_rule = " Heldout-Best ";
  result = build_run_result(paths_, finished);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->best_candidate["candidate_id"], "held");
  EXPECT_EQ(finished.best, 2u);  // the run state's best follows the deployment candidate
  EXPECT_EQ(result->deployment_candidate->rule, "heldout_best");

  finished = run();
  // With no candidates there is nothing to select, which is reported as a broken invariant.
  finished.candidates.clear();
  result = build_run_result(paths_, finished);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<OptimizerError::Invariant>());
}

TEST_F(BuildRunResultTest, ManifestValueReadsBack) {
  FinishedRun finished = run();
  // Without a correlation the result would write 24 keys; with it there are 25, and the manifest's
  // four make 29.
  finished.correlation = parse(R"({"experiment_id":"e"})");
  auto result = build_run_result(paths_, finished);
  ASSERT_TRUE(result.has_value());
  const Json manifest = result_manifest_value(
      *result, {.optimizer_terminal_cursor = 4, .optimizer_enrichment_cursor = 6,
                .stopped_by = parse(R"({"kind":"budget"})")});
  EXPECT_EQ(manifest.size(), 29u);
  ASSERT_TRUE(paths_.write_json(paths_.manifest_path, manifest).has_value());
  auto read = GepaRunResult::from_json_text(*read_file(paths_.manifest_path));
  ASSERT_TRUE(read.has_value());
  // Reading the manifest back drops the added keys again, so the two results must be equal.
  EXPECT_EQ(*read, *result);
}

TEST_F(BuildRunResultTest, RebuildTakesTheFirstSourceThatApplies) {
  FinishedRun finished = run();
  const GepaRunResult result = *build_run_result(paths_, finished);
  const Json value = result.to_json();
  GepaRunResult other = result;
  // The file says 9.0 where the result says 0.75, so the cost shows which source an answer came
  // from.
  other.cost_usd = 9.0;
  ASSERT_TRUE(paths_.write_json(paths_.manifest_path, result_manifest_value(other, {})).has_value());

  int lookups = 0;
  auto stored = [&](std::optional<Json> answer) {
    // Stands in for the workspace lookup and counts its calls. The answer is captured by copy
    // because the parameter is gone once the outer lambda returns, while the counter outlives
    // every callback.
    return [&lookups, answer]() -> Result<std::optional<Json>> {
      ++lookups;
      return answer;
    };
  };
  // Names the manifest but holds no result fields, so the rebuild has to look further.
  const Json summary =
      parse(R"({"schema":"tavro_gepa.terminal_summary_ref.v1","manifest_path":")" +
            paths_.manifest_path.string() + R"("})");

  // 1. A summary holding the whole result; the store is not asked.
  auto rebuilt = rebuild_run_result(paths_, value, stored(std::nullopt));
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(**rebuilt, result);
  EXPECT_EQ(lookups, 0);
  // 2. The stored manifest.
  rebuilt = rebuild_run_result(paths_, summary, stored(value));
  // The store wins over the file, although the summary names the file: 9.0 would show up here
  // otherwise.
  EXPECT_EQ(**rebuilt, result);
  // 3. The manifest file named by the summary.
  rebuilt = rebuild_run_result(paths_, summary, stored(std::nullopt));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
  EXPECT_EQ((*rebuilt)->cost_usd, 9.0);
  // 4. Nothing.
  EXPECT_EQ(*rebuild_run_result(paths_, parse(R"({"manifest_path":"  "})"), stored(std::nullopt)),
            std::nullopt);
  // The manifest file still exists at this point, so an empty answer shows that it is not tried
  // unless the summary names it.
  EXPECT_EQ(*rebuild_run_result(paths_, Json(), stored(std::nullopt)), std::nullopt);
  // A named file that is missing gives no result, not an error.
  fs::remove(paths_.manifest_path);
  EXPECT_EQ(*rebuild_run_result(paths_, summary, stored(std::nullopt)), std::nullopt);

  // The workspace's failure is returned unchanged; a stored path outside the run is refused.
  auto failing = []() -> Result<std::optional<Json>> {
    // SQLite's code 5 means busy. Passing the error on keeps a locked database from looking like a
    // run without a result.
    return fail(OptimizerError::Sqlite{{5, "database is locked"}});
  };
  EXPECT_TRUE(rebuild_run_result(paths_, summary, failing).error().is<OptimizerError::Sqlite>());
  // The file holds a valid result, so the refusal can only come from its place beside the run
  // directory.
  ASSERT_TRUE(write_file_atomic(dir_ / "elsewhere.json", value.dump()).has_value());
  const Json outside = parse(R"({"manifest_path":")" + (dir_ / "elsewhere.json").string() + R"("})");
  auto refused = rebuild_run_result(paths_, outside, stored(std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<OptimizerError::Config>());

  // A manifest that exists but breaks off is an error, unlike a missing one, so damage is not
  // mistaken for absence.
  ASSERT_TRUE(write_file_atomic(paths_.manifest_path, "{\"usage\":").has_value());
  auto torn = rebuild_run_result(paths_, summary, stored(std::nullopt));
  ASSERT_FALSE(torn.has_value());
  EXPECT_TRUE(torn.error().is<OptimizerError::Json>()) << torn.error().to_string();
}

}  // namespace
}  // namespace tavro_optimizer_platform::artifacts
