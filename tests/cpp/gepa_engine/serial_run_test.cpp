// Whole runs of the serial engine against the fake task container with a scripted proposer.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/ledger/evidence.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/read_models/invariant_report.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_health.hpp"
#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "gepa_sync_kill.hpp"
#include "gepa_whole_run.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using namespace testing_support;

// Reports paced by the clock (limit estimates, throughput warnings): whether one is written
// depends on how long the steps took, which a loaded machine changes.
bool clock_paced(const Json& event) {
  const std::string type = event.value("type", std::string());
  return type == "optimizer.limit.estimate_updated" || type == "runtime.throughput.warning";
}

// A feed's lines in order without the clock-paced reports and the sequence numbers they shift.
std::vector<std::string> feed_without_clock_paced(const std::filesystem::path& feed) {
  std::vector<std::string> lines;
  for (Json event : feed_events(feed)) {
    if (clock_paced(event)) continue;
    event.erase("sequence_number");
    lines.push_back(event.dump());
  }
  return lines;
}

std::size_t lines_with(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
  return count;
}

class SerialRun : public WholeRun {
 protected:
  SerialRun() : WholeRun("serial") {}
};

TEST_F(SerialRun, ImprovesOnTheSeedAndCompletes) {
  auto proposer = ScriptedProposer::by_generation(
      {Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                  "negative; give a concise summary.")}),
       Json::array({proposal("Be terse.")})});
  ScopedProposerBackends backends(proposer->backends());
  auto result = execute_gepa(config_);
  const auto feed = config_.run.output_dir / "serial" / "events.jsonl";
  const auto types = event_types(feed);
  std::string tail;
  for (std::size_t i = types.size() > 15 ? types.size() - 15 : 0; i < types.size(); ++i)
    tail += types[i] + "\n";
  std::string failed;
  {
    std::ifstream in(feed);
    for (std::string line; std::getline(in, line);)
      if (line.find("attempt.failed") != std::string::npos) {
        failed = line;
        break;
      }
  }
  ASSERT_TRUE(result) << result.error().to_string() << "\nlast events:\n" << tail << failed;
  // The better proposal of generation 1 is accepted and delivered; the worse one is not.
  const std::string best = result->best_candidate.dump();
  EXPECT_NE(best.find("Classify the sentiment as positive or negative"), std::string::npos) << best;
  EXPECT_EQ(best.find("Be terse."), std::string::npos) << best;
  EXPECT_EQ(proposer->calls().size(), 2u);

  // Every result file is there, the manifest reads back as the result, the registry has one
  // started and one finished line, and the feed holds the job telemetry in order.
  EXPECT_TRUE(result_files_complete(*result));
  EXPECT_EQ(lines_with(result->run_registry_path, "\"started\""), 1u);
  EXPECT_EQ(lines_with(result->run_registry_path, "\"finished\""), 1u);
  const auto first_job = std::find(types.begin(), types.end(), "runtime.job.completed");
  ASSERT_NE(first_job, types.end());
  EXPECT_LT(std::find(types.begin(), types.end(), "gepa.run.started"), first_job);
  EXPECT_EQ(types.back(), "gepa.run.finished");

  // The finished run's projections read fresh, Pareto comparisons included.
  {
    auto store = workspace::WorkspaceStore::open_existing(result->workspace_db_path);
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE(workspace::refresh_workspace_health(*store));
    auto freshness = workspace::projection_freshness_for_run(*store, "serial");
    ASSERT_TRUE(freshness) << freshness.error().to_string();
    auto pareto = std::find_if(freshness->begin(), freshness->end(), [](const auto& record) {
      return record.projection_name == "pareto_comparisons_from_score_vectors";
    });
    ASSERT_NE(pareto, freshness->end());
    EXPECT_EQ(pareto->status, "fresh") << pareto->source_count << " " << pareto->projected_count;
    EXPECT_GT(pareto->projected_count, 0u);
  }

  // Run again, the completed run answers its result from the workspace, with the manifest
  // file gone or not.
  std::filesystem::remove(result->manifest_path);
  auto again = execute_gepa(config_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->best_candidate, result->best_candidate);
  EXPECT_EQ(proposer->calls().size(), 2u);
}

// The rows of a query, NULL as "NULL", every column read as text.
std::vector<std::vector<std::string>> text_rows(const std::filesystem::path& db,
                                                const std::string& sql) {
  auto connection = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly});
  EXPECT_TRUE(connection) << connection.error().to_string();
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement) << statement.error().to_string();
  std::vector<std::vector<std::string>> out;
  while (statement->step().value_or(false)) {
    std::vector<std::string> row;
    for (int i = 0; i < statement->column_count(); ++i)
      row.emplace_back(statement->column_type(i) == SqliteType::Null
                           ? std::string("NULL")
                           : std::string(statement->column_text(i).value_or("?")));
    out.push_back(std::move(row));
  }
  return out;
}

std::string canonical_or_null(const std::optional<Json>& value) {
  return value ? write_canonical(*value) : std::string("NULL");
}

// The run's end stores only the events its steps have not stored yet; the table then holds
// every event of the feed, as storing them all at once would: its fields and the event in their
// columns, its record's text referring to them, and the store reads back the feed's records.
TEST_F(SerialRun, TheEventStreamTableHoldsEveryEventOfTheFeed) {
  auto proposer = ScriptedProposer::by_generation(
      {Json::array({proposal(std::string(kSeed) + " Be brief.")})});
  ScopedProposerBackends backends(proposer->backends());
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();

  const auto copy = config_.run.output_dir / "feed-copy" / "events.jsonl";
  std::filesystem::create_directories(copy.parent_path());
  for (const char* name : {"events.jsonl", "events.optimizer.jsonl"})
    std::filesystem::copy_file(config_.run.output_dir / "serial" / name, copy.parent_path() / name);
  auto feed = EventWriter::open(copy, true, "serial", OptimizerAlgorithm::Gepa);
  ASSERT_TRUE(feed) << feed.error().to_string();
  std::vector<std::vector<std::string>> expected;
  for (std::size_t i = 0; i < feed->size(); ++i) {
    const EventStreamRecord record = feed->record_at(i);
    expected.push_back({record.event_id, std::to_string(record.sequence_number),
                        write_canonical(record.fields), write_canonical(record.event),
                        stored_event_stream_text(record)});
  }
  ASSERT_GT(expected.size(), 20u);
  EXPECT_EQ(text_rows(result->workspace_db_path,
                      "SELECT event_id, CAST(sequence_number AS TEXT), fields_json, event_json, "
                      "event_record_json FROM event_stream_events WHERE run_id = 'serial' "
                      "ORDER BY sequence_number"),
            expected);
  auto store = workspace::WorkspaceStore::open_read_only(result->workspace_db_path);
  ASSERT_TRUE(store) << store.error().to_string();
  const auto history = workspace::event_stream_history(*store, "serial");
  ASSERT_TRUE(history) << history.error().to_string();
  ASSERT_EQ(history->size(), feed->size());
  for (std::size_t i = 0; i < feed->size(); ++i) EXPECT_EQ(history->at(i), feed->record_at(i)) << i;
}

// A seed reward record's text as its row stores it: each member with a column of its own as the
// reference to that column.
std::string stored_seed_reward_text(Json record) {
  for (const RowColumn& column : workspace::kSeedRewardColumnMembers)
    record[std::string(column.member())] = Json{{"row_column", std::string(column.column())}};
  return write_canonical(record);
}

// The rows a stored frame yields are written as text straight from their records; across a
// whole run every such text must be what writing the record's JSON value gives (a record text
// with the members its row keeps in columns as references to them).
TEST_F(SerialRun, EveryFrameRowHoldsTheTextOfItsRecordsJsonValue) {
  auto proposer = ScriptedProposer::by_generation(
      {Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                  "negative; give a concise summary.")})});
  ScopedProposerBackends backends(proposer->backends());
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  const std::filesystem::path db = result->workspace_db_path;

  const auto frames = text_rows(
      db, "SELECT f.frame_json, f.trace_digest_json, f.failure_json, f.usage_json, "
          "s.objective_scores_json, s.actionable_side_info_json, s.usage_json, "
          "s.trace_digest_json, s.failure_json, s.metadata_json, s.reward_json, r.failure_json "
          "FROM sensor_frames f JOIN candidate_seed_rewards s ON s.run_id = f.run_id AND "
          "s.sensor_frame_id = f.sensor_frame_id JOIN rollouts r ON r.run_id = f.run_id AND "
          "r.sensor_frame_id = f.sensor_frame_id WHERE f.run_id = 'serial'");
  ASSERT_GE(frames.size(), 12u);
  for (const auto& row : frames) {
    auto frame = record::from_json_text<SensorFrame>(row[0]);
    ASSERT_TRUE(frame) << frame.error().to_string();
    SCOPED_TRACE(frame->sensor_frame_id);
    const Json seed = *workspace::candidate_seed_reward_record("serial", *frame);
    auto digest = frame->trace_digest ? std::optional<Json>(record::to_json(*frame->trace_digest))
                                      : std::nullopt;
    auto failure =
        frame->failure ? std::optional<Json>(record::to_json(*frame->failure)) : std::nullopt;
    EXPECT_EQ(row, (std::vector<std::string>{
                       write_canonical(record::to_json(*frame)), canonical_or_null(digest),
                       canonical_or_null(failure), write_canonical(frame->usage),
                       write_canonical(seed["objective_scores"]),
                       write_canonical(seed["actionable_side_info"]), write_canonical(seed["usage"]),
                       canonical_or_null(digest), canonical_or_null(failure),
                       write_canonical(seed["metadata"]), stored_seed_reward_text(seed),
                       canonical_or_null(failure)}));
  }

  // The verification and subagent jobs store their records' texts; the annotation job its id
  // and status.
  const auto verifiers = text_rows(
      db, "SELECT v.job_json, j.payload_json, v.failure_json, v.evidence_frame_ids_json "
          "FROM verifier_jobs v JOIN optimizer_jobs j ON j.run_id = v.run_id AND j.job_id = "
          "v.verifier_job_id WHERE v.run_id = 'serial'");
  ASSERT_EQ(verifiers.size(), frames.size());
  for (const auto& row : verifiers) {
    auto job = record::from_json_text<evidence::VerifierJob>(row[0]);
    ASSERT_TRUE(job) << job.error().to_string();
    const std::string text = write_canonical(record::to_json(*job));
    auto failure = job->failure ? std::optional<Json>(record::to_json(*job->failure)) : std::nullopt;
    EXPECT_EQ(row, (std::vector<std::string>{text, text, canonical_or_null(failure),
                                             write_canonical(record::write(job->evidence_frame_ids))}));
  }
  const auto subagents = text_rows(
      db, "SELECT s.invocation_json, j.payload_json, s.result_json FROM subagent_invocations s "
          "JOIN optimizer_jobs j ON j.run_id = s.run_id AND j.job_id = 'subagent:' || "
          "s.invocation_id WHERE s.run_id = 'serial'");
  ASSERT_EQ(subagents.size(), frames.size());
  for (const auto& row : subagents) {
    auto invocation = record::from_json_text<evidence::SubagentInvocation>(row[0]);
    ASSERT_TRUE(invocation) << invocation.error().to_string();
    const std::string text = write_canonical(record::to_json(*invocation));
    EXPECT_EQ(row, (std::vector<std::string>{text, text,
                                             write_canonical(record::to_json(invocation->result))}));
  }
  const auto annotations = text_rows(
      db, "SELECT a.annotation_id, a.status, j.payload_json FROM trace_annotations a JOIN "
          "optimizer_jobs j ON j.run_id = a.run_id AND j.job_id = 'annotation:' || "
          "a.annotation_id WHERE a.run_id = 'serial'");
  ASSERT_EQ(annotations.size(), frames.size());
  for (const auto& row : annotations)
    EXPECT_EQ(row[2], write_canonical(Json{{"annotation_id", row[0]}, {"status", row[1]}}));
}

TEST_F(SerialRun, UnusableProposalsAreRejectedOneByOneAndTheOthersTakenIn) {
  const std::string better = std::string(kSeed) +
                             " Classify the sentiment as positive or negative; give a concise summary.";
  auto proposer = ScriptedProposer::by_generation(
      {Json::array({Json(42),
                    Json{{"proposal_type", "parent_variation"},
                         {"proposed_payload", {{"system_prompt", 7}}}},
                    Json{{"proposal_type", "parent_variation"},
                         {"proposed_payload", {{"not_a_module", "text"}}}},
                    proposal(better)}),
       Json::array({Json("not a proposal")})});
  ScopedProposerBackends backends(proposer->backends());
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  // The usable proposals are registered; nothing of the others is.
  auto registry = parse_json(*read_file(result->candidate_registry_path));
  ASSERT_TRUE(registry && registry->is_array());
  std::set<std::string> prompts;
  for (const Json& candidate : *registry)
    prompts.insert(candidate["payload"]["system_prompt"].get<std::string>());
  EXPECT_EQ(prompts, (std::set<std::string>{kSeed, better}));

  std::vector<std::string> reasons;
  for (const Json& event : feed_events(config_.run.output_dir / "serial" / "events.jsonl"))
    if (event["type"] == "proposal.rejected")
      reasons.push_back(event["fields"].value("reason", std::string()) + "@" +
                        std::to_string(event["fields"].value("proposal_index", 99)));
  // Generation 1: the number and the non-text prompt are set aside by the executor, the
  // unknown field by the intake (at each of its passes over the queue). Generation 2's answer
  // holds nothing usable: its job fails and the run still completes.
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "invalid_proposal@0"), 1);
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "no_mutable_payload@1"), 1);
  EXPECT_GE(std::count(reasons.begin(), reasons.end(), "unknown_candidate_field@0"), 1);
}

TEST_F(SerialRun, TwoIdenticalRunsWriteTheSameNormalizedFeed) {
  std::vector<std::string> feeds;
  std::vector<std::filesystem::path> paths;
  const auto root = config_.run.output_dir;
  for (const char* output : {"first", "second"}) {
    auto proposer = ScriptedProposer::by_generation(
        {Json::array({proposal(std::string(kSeed) + " Mention the sentiment.")})});
    ScopedProposerBackends backends(proposer->backends());
    config_.run.output_dir = root / output;
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string();
    feeds.push_back(*read_file(result->normalized_event_feed_path));
    paths.push_back(result->normalized_event_feed_path);
  }
  // Byte for byte when both runs wrote the same clock-paced reports; otherwise every other
  // event, in the same order and with the same content.
  if (feeds[0] != feeds[1]) {
    EXPECT_EQ(feed_without_clock_paced(paths[0]), feed_without_clock_paced(paths[1]));
  }


}


// What a run did, event by event: each event's type and message with the candidate and
// parent it names, without the times and durations that differ between executions and the
// reports that are paced by the clock (limit estimates, throughput warnings).
std::vector<std::string> run_path(const std::filesystem::path& feed) {
  std::vector<std::string> path;
  for (const Json& event : feed_events(feed)) {
    if (clock_paced(event)) continue;
    const Json fields = event.value("fields", Json());
    std::string step = event.value("type", std::string()) + " | " +
                       event.value("message", std::string());
    if (fields.is_object())
      for (const char* key : {"candidate_id", "parent_id", "best_candidate_id", "stage"})
        if (fields.contains(key) && fields[key].is_string())
          step += " | " + fields[key].get<std::string>();
    path.push_back(std::move(step));
  }
  return path;
}

TEST_F(SerialRun, AContainerThatAnswersSlowlyLeadsTheRunAlongTheSamePath) {
  // Parents and minibatches are drawn from the run id, the generation and the candidates,
  // never from the clock: the same run id takes the same path however fast its peer is.
  std::vector<std::vector<std::string>> paths;
  const auto root = config_.run.output_dir;
  for (const char* latency : {"0", "150"}) {
    SCOPED_TRACE(latency);
    auto container =
        fakes::FakeTaskContainerProcess::start(kFakeScript, {"--latency-ms", latency});
    ASSERT_TRUE(container) << container.error();
    config_.container.url = (*container)->url();
    config_.run.output_dir = root / latency;
    config_.gepa.proposals_per_generation = 4;
    auto proposer = ScriptedProposer::by_generation(
        {Json::array({proposal(std::string(kSeed) + " Mention the sentiment."),
                      proposal(std::string(kSeed) + " Give a concise summary."),
                      proposal("Be terse."), proposal(std::string(kSeed) + " Extract the total.")}),
         Json::array({proposal(std::string(kSeed) + " Reason step by step."),
                      proposal("Answer in one word.")})});
    ScopedProposerBackends backends(proposer->backends());
    auto result = execute_gepa(config_);
    ASSERT_TRUE(result) << result.error().to_string();
    paths.push_back(run_path(config_.run.output_dir / config_.run.run_id / "events.jsonl"));
  }
  ASSERT_FALSE(paths[0].empty());
  EXPECT_EQ(paths[0], paths[1]);
}

TEST_F(SerialRun, ResumesAfterAKillDuringARolloutAProposerAndTheHeldoutJob) {
  // Slow peers keep each job running long enough to be killed in the middle of it.
  auto slow = fakes::FakeTaskContainerProcess::start(kFakeScript, {"--latency-ms", "60"});
  ASSERT_TRUE(slow) << slow.error();
  config_.container.url = (*slow)->url();
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary."),
                   proposal("Be terse.")}),
      Json::array({proposal("Answer in one word.")})};
  const std::string running =
      "SELECT COUNT(*) FROM optimizer_jobs WHERE status IN ('leased', 'running') AND ";
  const std::vector<std::pair<std::string, std::string>> kill_points = {
      {"seed", running + "kind = 'rollout' AND payload_json LIKE '%\"seed_full_train\"%'"},
      {"proposer", running + "kind = 'proposer'"},
      {"heldout", running + "kind = 'rollout' AND payload_json LIKE '%\"heldout-0%'"}};

  std::set<std::string> best_candidates;
  for (const auto& [name, query] : kill_points) {
    SCOPED_TRACE(name);
    config_.run.run_id = "killed-" + name;
    auto result = kill_and_resume(config_, rounds, [&] {
      return killed_when(config_, rounds, query, std::chrono::milliseconds(400));
    });
    ASSERT_TRUE(result);
    // The candidate itself; its evidence names the run's own directory.
    best_candidates.insert(Json{{"id", result->best_candidate.value("candidate_id", Json())},
                                {"payload", result->best_candidate.value("payload", Json())}}
                               .dump());
    EXPECT_NE(result->best_candidate.dump().find("Classify the sentiment"), std::string::npos);
  }
  EXPECT_EQ(best_candidates.size(), 1u) << [&] { std::string all; for (auto& b : best_candidates) all += b + "\n"; return all; }();
}

TEST_F(SerialRun, AKillBetweenTheFeedSyncAndTheStepCommitRepeatsTheStepWithFreshNumbers) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary.")}),
      Json::array({proposal("Answer in one word.")})};
  // Early and late in the run: the opening's own syncs come first, then one per commit.
  for (int syncs : {12, 15}) {
    SCOPED_TRACE(syncs);
    config_.run.run_id = "feed-synced-" + std::to_string(syncs);
    const auto run_dir = run_directory();
    std::size_t lines_at_kill = 0;
    auto result = kill_and_resume(
        config_, rounds,
        [&] { return killed_itself(config_, rounds, [&] { g_kill_after_optimizer_feed_syncs = syncs; }); },
        [&] { lines_at_kill = feed_events(run_dir / "events.jsonl").size(); });
    ASSERT_TRUE(result);
    EXPECT_NE(result->best_candidate.dump().find("Classify the sentiment"), std::string::npos);
    // The synced lines of the lost step stay; the resume numbers on after them, one by one
    // (the numbering itself is checked with the rest of the resume).
    ASSERT_GT(sequence_numbers(run_dir / "events.jsonl").size(), lines_at_kill);
    // The log, committed before the workspace, kept none of the lost step's moves: each
    // proposer job the workspace holds done closed its round once.
    const auto done_proposer_jobs = count_rows(
        run_dir / "workspace.sqlite",
        "SELECT COUNT(*) FROM optimizer_jobs WHERE kind = 'proposer' AND status = 'completed'");
    EXPECT_GT(done_proposer_jobs, 0);
    EXPECT_EQ(count_rows(run_dir / "transitions.sqlite",
                                          "SELECT COUNT(*) FROM transitions WHERE entity_type = "
                                          "'proposer_round' AND to_state = 'closed'"),
              done_proposer_jobs);
  }
}

// The rollout results a feed reports received, one per line, as "candidate stage example",
// sorted. A cached rollout is received again for another stage or generation, so a run's own
// repeats are told from a resume's by a run that was never killed. Event lines carry the
// fields at "fields", optimizer lines at "raw.fields".
std::vector<std::string> received_rollouts(const std::filesystem::path& feed) {
  std::vector<std::string> received;
  for (const Json& line : feed_events(feed)) {
    const Json fields = line.contains("raw") ? line["raw"].value("fields", Json())
                                             : line.value("fields", Json());
    if (line.value("type", std::string()) != "optimizer.evaluation_result.received" ||
        !fields.is_object())
      continue;
    received.push_back(fields.value("candidate_id", std::string()) + " " +
                       fields.value("stage", std::string()) + " " +
                       fields.value("example_id", std::string()));
  }
  std::sort(received.begin(), received.end());
  return received;
}

// The types of the feed's lines past the count the workspace's last commit recorded.
std::vector<std::string> types_past_commit(const std::filesystem::path& run_dir,
                                           const std::string& run_id) {
  const auto committed = count_rows(run_dir / "workspace.sqlite",
                                    "SELECT CAST(value AS INTEGER) FROM workspace_metadata WHERE "
                                    "key = 'event_feed_lines:" + run_id + "'");
  std::vector<std::string> types = event_types(run_dir / "events.jsonl");
  types.erase(types.begin(), types.begin() + std::min<std::size_t>(committed, types.size()));
  return types;
}

// Runs the serial run in a forked child that kills itself after `syncs` syncs of its
// optimizer feed; true when it died of that kill.
bool killed_after_feed_syncs(const TavroOptimizerConfig& config, const std::vector<Json>& rounds,
                             int syncs) {
  return killed_itself(config, rounds, [&] { g_kill_after_optimizer_feed_syncs = syncs; });
}

TEST_F(SerialRun, AStepRepeatedAfterAKillWritesNoEventItsLostAttemptAlreadyWrote) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary."),
                   proposal("Be terse.")}),
      Json::array({proposal("Answer in one word.")})};
  config_.run.run_id = "never-killed";
  {
    auto proposer = ScriptedProposer::by_generation(rounds, std::chrono::milliseconds(0));
    ScopedProposerBackends backends(proposer->backends());
    ASSERT_TRUE(execute_gepa(config_));
  }
  const auto expected = received_rollouts(config_.run.output_dir / "never-killed" / "events.jsonl");
  ASSERT_FALSE(expected.empty());

  // Kills at the commit of steps that consumed rollouts (with the steps committed together
  // after them), then, where a second count is given, at the commit of the resumed steps that
  // repeat them (a run killed twice).
  const std::vector<std::pair<int, int>> kills = {{16, 0}, {16, 1}, {16, 2}};
  for (const auto& [first, second] : kills) {
    SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(second));
    config_.run.run_id = "repeat-" + std::to_string(first) + "-" + std::to_string(second);
    const auto run_dir = run_directory();
    auto result = kill_and_resume(
        config_, rounds, [&] { return killed_after_feed_syncs(config_, rounds, first); },
        [&] {
          // The lost steps had reported rollouts.
          const auto lost = types_past_commit(run_dir, config_.run.run_id);
          EXPECT_NE(std::find(lost.begin(), lost.end(), "rollout.failure_rate.updated"),
                    lost.end());
          if (second > 0) {
            ASSERT_TRUE(killed_after_feed_syncs(config_, rounds, second)) << "ended before the kill";
          }
        });
    ASSERT_TRUE(result);

    for (const char* feed : {"events.jsonl", "events.optimizer.jsonl"}) {
      SCOPED_TRACE(feed);
      EXPECT_EQ(received_rollouts(run_dir / feed), expected);
    }
    for (const std::string& line :
         lines_beyond(config_.run.output_dir / "never-killed" / "events.jsonl",
                      run_dir / "events.jsonl"))
      ADD_FAILURE() << line;
    std::int64_t scored = 0;
    for (const Json& event : feed_events(run_dir / "events.jsonl")) {
      if (event.value("type", std::string()) != "rollout.failure_rate.updated") continue;
      const std::int64_t now = event["fields"].value("scored_rollouts", std::int64_t{-1});
      EXPECT_GE(now, scored) << event.dump();
      scored = now;
    }
  }
}

TEST_F(SerialRun, AJobCompletedByAStepKilledBeforeItsCommitIsOnTheFeedOnce) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary.")}),
      Json::array({proposal("Answer in one word.")})};
  config_.run.run_id = "completed-never-killed";
  ASSERT_TRUE(run_scripted(config_, rounds));
  const auto unbroken = run_directory() / "events.jsonl";
  // The repeat of the job takes another time (its rollouts now come from the cache), so its
  // completion differs from the lost one in its timings.
  for (const std::string kind : {"rollout_batch", "proposer"}) {
    SCOPED_TRACE(kind);
    config_.run.run_id = "completed-" + kind;
    const auto run_dir = run_directory();
    std::string lost_job;
    auto result = kill_and_resume(
        config_, rounds,
        [&] {
          return killed_itself(config_, rounds, [&] {
            g_kill_at_completion_sync = {.feed = run_dir / "events.jsonl",
                                          .kind = kind,
                                          .type = "runtime.job.completed",
                                          .message = "",
                                          .at_rename = false};
          });
        },
        [&] {
          // The lost step's completion is the feed's last.
          for (const Json& event : feed_events(run_dir / "events.jsonl"))
            if (event.value("type", std::string()) == "runtime.job.completed")
              lost_job = event["fields"].value("job_id", std::string());
          ASSERT_FALSE(lost_job.empty());
          // The workspace never saw the job complete.
          EXPECT_EQ(count_rows(run_dir / "workspace.sqlite",
                               "SELECT COUNT(*) FROM optimizer_jobs WHERE job_id = '" + lost_job +
                                   "' AND status = 'completed'"),
                    0);
        });
    ASSERT_TRUE(result);
    // Completed once, by the resumed run (no job twice is checked with the rest of the resume).
    EXPECT_TRUE(count_by_field(feed_events(run_dir / "events.jsonl"), "runtime.job.completed",
                               "job_id")
                    .contains(lost_job));
    for (const std::string& line : lines_beyond(unbroken, run_dir / "events.jsonl"))
      ADD_FAILURE() << line;
  }
}

// The lines of `feed` of `type` (with `message`, when one is given).
std::size_t lines_of_type(const std::filesystem::path& feed, std::string_view type,
                          std::string_view message = {}) {
  std::size_t count = 0;
  for (const Json& event : feed_events(feed))
    if (event.value("type", std::string()) == type &&
        (message.empty() || event.value("message", std::string()) == message))
      ++count;
  return count;
}

// A kill in the run's last step, before it commits: the resumed run writes none of the step's
// lines again (their times and the sizes of the files they report differ) and nothing after the
// line that ends the run. The run's end is the same in every mode.
TEST_F(SerialRun, AKillAtTheRunsEndRepeatsNoLineAndWritesNothingAfterTheFinishedLine) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary.")}),
      Json::array({proposal("Answer in one word.")})};
  struct Case {
    const char* name;
    std::string type;
    std::string message;
    bool at_rename;
    // Killed right before the line of `type` is written, not at a sync or rename after it.
    bool before_line;
  } cases[] = {
      {"after the completed transition", "optimizer.state.transitioned", "GEPA run completed",
       true, false},
      {"after the storage snapshot, before the finished line", "gepa.run.finished", "", false,
       true},
      {"after the finished line, at the step's sync", "gepa.run.finished", "", false, false},
      {"after the finished line, at the manifest", "gepa.run.finished", "", true, false},
  };
  for (const GepaPipelineMode mode : {GepaPipelineMode::SyncSerial,
                                      GepaPipelineMode::AsyncPipelined,
                                      GepaPipelineMode::Quorvane}) {
    const std::string mode_name(pipeline_mode_name(mode));
    SCOPED_TRACE(mode_name);
    config_.gepa.pipeline.mode = mode;
    config_.run.run_id = "end-never-killed-" + mode_name;
    ASSERT_TRUE(run_scripted(config_, rounds));
    const auto unbroken = run_directory() / "events.jsonl";
    const std::size_t transitions = lines_of_type(unbroken, "optimizer.state.transitioned");
    ASSERT_EQ(lines_of_type(unbroken, "optimizer.state.transitioned", "GEPA run completed"), 1u);
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      config_.run.run_id = "end-killed-" + mode_name + "-" + std::to_string(++n);
      const auto run_dir = run_directory();
      const auto feed = run_dir / "events.jsonl";
      auto result = kill_and_resume(
          config_, rounds,
          [&] {
            return killed_itself(config_, rounds, [&] {
              if (c.before_line) {
                g_kill_before_event_line = c.type;
                g_kill_before_event_line_armed = true;
                return;
              }
              g_kill_at_completion_sync = {.feed = feed,
                                           .kind = "",
                                           .type = c.type,
                                           .message = c.message,
                                           .at_rename = c.at_rename};
            });
          },
          [&] {
            if (!c.before_line) {
              ASSERT_EQ(lines_of_type(feed, c.type, c.message), 1u);
              return;
            }
            ASSERT_EQ(lines_of_type(feed, c.type, c.message), 0u);
            ASSERT_EQ(event_types(feed).back(), "storage.snapshot.recorded");
          });
      ASSERT_TRUE(result);
      EXPECT_TRUE(result_files_complete(*result));
      EXPECT_EQ(lines_of_type(feed, "optimizer.state.transitioned"), transitions);
      for (const char* type : {"gepa.run.finished", "storage.snapshot.recorded",
                               "workspace.persisted", "score_chart.written"})
        EXPECT_EQ(lines_of_type(feed, type), 1u) << type;
      for (const std::string& line : lines_beyond(unbroken, feed)) ADD_FAILURE() << line;
      EXPECT_EQ(count_rows(run_dir / "transitions.sqlite",
                           "SELECT COUNT(*) FROM transitions WHERE entity_type = 'run' AND "
                           "to_state = 'completed'"),
                1);
      // Finished: a further run of it answers with the result and writes nothing.
      const auto lines = feed_events(feed).size();
      auto again = run_scripted(config_, rounds);
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(again->best_candidate, result->best_candidate);
      EXPECT_EQ(feed_events(feed).size(), lines);
    }
  }
}

// One generation's proposals, for the tests that stop a one-generation run and resume it.
std::vector<Json> one_generation_rounds() {
  return {Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                     "negative; give a concise summary.")})};
}

// What a run's result says of its best candidate: its id and payload.
std::string best(const auto& result) {
  return Json{{"id", result->best_candidate.value("candidate_id", Json())},
              {"payload", result->best_candidate.value("payload", Json())}}
      .dump();
}

// A step that consumes a job's outcome, the phase moves after it and the plan of the next job
// call no peer: they commit together, and the step running that job commits them before it
// sends its request. A kill among them loses their writes, never a paid answer: the resume
// repeats them from the commit before, writing none of their lines again.
TEST_F(SerialRun, AKillAmongStepsCommittedTogetherRepeatsThemWritingNoLineTwice) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary.")}),
      Json::array({proposal("Answer in one word.")})};
  config_.run.run_id = "together-never-killed";
  auto unbroken_result = noting_synced_paths([&] { return run_scripted(config_, rounds); });
  ASSERT_TRUE(unbroken_result) << unbroken_result.error().to_string();
  const auto unbroken = run_directory() / "events.jsonl";
  const auto expected = received_rollouts(unbroken);
  const auto steps = count_rows(run_directory() / "workspace.sqlite",
                                "SELECT COUNT(*) FROM checkpoints WHERE checkpoint_kind = "
                                "'gepa_cursor'");
  std::int64_t commits = 0;
  {
    std::lock_guard lock(g_synced_paths_mutex);
    for (const std::string& path : g_synced_paths) commits += path.ends_with("workspace.sqlite-wal");
  }
  // Fewer commits than steps, though the steps that ran a job committed twice.
  EXPECT_LT(commits, steps);

  struct Case {
    const char* name;
    std::string type;  // killed before the line of this type
    int skip;          // past this many of them
    // Killed instead at the sync of the first commit that covers a line of `type`: the commit
    // of a group forced by the step about to run a job, between its log's commit and its
    // workspace's.
    bool at_commit;
    // A line an earlier step of the group wrote before the kill and no commit covers.
    std::string uncommitted;
  } cases[] = {
      {"in the plan after the seed's outcome", "optimizer.candidate_evaluation.allocated", 1,
       false, "optimizer.evaluation_result.received"},
      {"at the commit before the next job runs", "rollout.failure_rate.updated", 0, true,
       "optimizer.evaluation_result.received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.run.run_id = std::string("together-") + std::to_string(&c - cases);
    const auto run_dir = run_directory();
    auto result = kill_and_resume(
        config_, rounds,
        [&] {
          return killed_itself(config_, rounds, [&] {
            if (c.at_commit) {
              g_kill_at_completion_sync = {.feed = run_dir / "events.jsonl",
                                           .kind = "",
                                           .type = c.type,
                                           .message = "",
                                           .at_rename = false};
              return;
            }
            g_kill_before_event_line = c.type;
            g_kill_before_event_line_skip = c.skip;
            g_kill_before_event_line_armed = true;
          });
        },
        [&] {
          const auto lost = types_past_commit(run_dir, config_.run.run_id);
          EXPECT_NE(std::find(lost.begin(), lost.end(), c.uncommitted), lost.end())
              << "the kill came after the commit of every step before it";
        });
    ASSERT_TRUE(result);
    EXPECT_EQ(best(result), best(unbroken_result));
    EXPECT_EQ(received_rollouts(run_dir / "events.jsonl"), expected);
    for (const std::string& line : lines_beyond(unbroken, run_dir / "events.jsonl"))
      ADD_FAILURE() << line;
    // Each job ran once: the lost steps sent nothing that was paid again.
    EXPECT_EQ(count_rows(run_dir / "workspace.sqlite",
                         "SELECT COUNT(*) FROM runtime_effects WHERE status = 'completed'"),
              count_rows(config_.run.output_dir / "together-never-killed" / "workspace.sqlite",
                         "SELECT COUNT(*) FROM runtime_effects WHERE status = 'completed'"));
  }
}

TEST_F(SerialRun, AKillOrAFailureAnywhereInTheOpeningLeavesARunThatOpensAgainCleanly) {
  const std::vector<Json> rounds = one_generation_rounds();
  config_.gepa.max_generations = 1;
  config_.run.run_id = "whole";
  int opening_calls = -1;
  GepaExecutionOptions counting;
  counting.interrupted = [&] {
    if (opening_calls < 0) opening_calls = g_durable_calls.load();
    return false;
  };
  g_durable_calls = 0;
  auto whole = run_scripted(config_, rounds, {}, std::move(counting));
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_GT(opening_calls, 0);

  // Each of the opening's syncs and renames, and the first step's first one (the opening
  // committed whole).
  for (const bool kill : {true, false}) {
    for (int call = 1; call <= opening_calls + 1; ++call) {
      SCOPED_TRACE(std::string(kill ? "killed" : "failed") + " at call " + std::to_string(call));
      config_.run.run_id = std::string(kill ? "killed-" : "failed-") + std::to_string(call);
      const auto run_dir = run_directory();
      auto stop = [&] {
        if (kill) {
          return killed_itself(config_, rounds, [&] {
            g_durable_calls = 0;
            g_kill_at_durable_call = call;
          });
        }
        g_durable_calls = 0;
        g_fail_at_durable_call = call;
        auto failed = run_scripted(config_, rounds);
        g_fail_at_durable_call = 0;
        // A failed sync that only a later check would have noticed may let the run end.
        if (failed) {
          EXPECT_EQ(best(failed), best(whole));
        }
        return true;
      };
      auto result = kill_and_resume(config_, rounds, stop);
      ASSERT_TRUE(result);
      EXPECT_EQ(best(result), best(whole));
      EXPECT_EQ(lines_with(run_dir / "events.jsonl", "\"gepa.run.started\""), 1u);
      EXPECT_EQ(count_rows(run_dir / "workspace.sqlite", "SELECT COUNT(*) FROM optimization_runs"),
                1);
      for (const auto& entry : std::filesystem::directory_iterator(run_dir))
        EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos)
            << entry.path();
    }
  }
}

// Whether the step about to run ends the run: the heldout evaluation is on the feed, its end
// is not.
bool run_end_begins(const std::filesystem::path& feed) {
  return lines_with(feed, "\"heldout.completed\"") > 0 &&
         lines_with(feed, "\"gepa.run.finished\"") == 0;
}

// Options that note into `*calls` the durable calls made before the step that ends the run, and
// call `also` then. The end's own calls are counted from there: the steps before it sync more or
// less often as their peer waits go (a log copied during a wait), the end's steps do not.
GepaExecutionOptions noting_calls_before_the_end(const std::filesystem::path& feed, int* calls,
                                                 std::function<void()> also = {}) {
  GepaExecutionOptions options;
  options.interrupted = [feed, calls, also = std::move(also)] {
    if (*calls < 0 && run_end_begins(feed)) {
      *calls = g_durable_calls.load();
      if (also) also();
    }
    return false;
  };
  return options;
}

// Whether the step about to run is one of the heldout evaluation's: its rollouts have started
// on the feed, and none of its groups has finished.
bool heldout_begins(const std::filesystem::path& feed) {
  return lines_with(feed, "\"Heldout rollouts started\"") > 0 &&
         lines_with(feed, "\"heldout.completed\"") == 0;
}

// Options that set `*at` (the durable call to kill or fail at) to the `offset`th durable call
// from the first step for which `begins(feed)` holds.
GepaExecutionOptions arming_from(bool (*begins)(const std::filesystem::path&),
                                 const std::filesystem::path& feed, std::atomic<int>* at,
                                 int offset) {
  GepaExecutionOptions options;
  options.interrupted = [begins, feed, at, offset, armed = false]() mutable {
    if (!armed && begins(feed)) {
      armed = true;
      *at = g_durable_calls.load() + offset;
    }
    return false;
  };
  return options;
}

// The same from the step that ends the run.
GepaExecutionOptions arming_in_the_end(const std::filesystem::path& feed, std::atomic<int>* at,
                                       int offset) {
  return arming_from(run_end_begins, feed, at, offset);
}

// A run of `config` killed at the `offset`th durable call from the first step for which
// `begins` holds of its feed, then resumed to its end (`kill_and_resume`).
std::optional<artifacts::GepaRunResult> killed_from_and_resumed(
    const TavroOptimizerConfig& config, const std::vector<Json>& rounds,
    bool (*begins)(const std::filesystem::path&), int offset) {
  const auto feed = config.run.output_dir / config.run.run_id / "events.jsonl";
  return kill_and_resume(config, rounds, [&] {
    return killed_itself(
        config, rounds,
        [] {
          g_durable_calls = 0;
          g_kill_at_durable_call = 0;
        },
        arming_from(begins, feed, &g_kill_at_durable_call, offset));
  });
}

// The names in `dir` that end with `suffix`.
std::vector<std::string> names_ending(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().ends_with(suffix))
      names.push_back(entry.path().filename().string());
  return names;
}

TEST_F(SerialRun, AKillInTheEndOrAFailureAtTheCloseLeavesTheFinishedRunWhole) {
  const std::vector<Json> rounds = one_generation_rounds();
  config_.gepa.max_generations = 1;
  // The first run of the process makes files its later runs find.
  config_.run.run_id = "whole-end-first";
  ASSERT_TRUE(run_scripted(config_, rounds));
  config_.run.run_id = "whole-end";
  int before_last_step = -1;
  g_durable_calls = 0;
  auto whole = noting_synced_paths([&] {
    return run_scripted(
        config_, rounds, {},
        noting_calls_before_the_end(run_directory() / "events.jsonl", &before_last_step));
  });
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_GE(before_last_step, 0) << "no step began the run's end";
  const int calls = g_durable_calls.load();
  ASSERT_GT(calls, before_last_step);
  // The close's first sync follows the last step's commit, the last sync of the workspace's log;
  // no rename comes after that commit.
  int close_sync = calls + 1;
  {
    std::lock_guard lock(g_synced_paths_mutex);
    for (auto at = g_synced_paths.rbegin(); at != g_synced_paths.rend(); ++at, --close_sync)
      if (at->ends_with("workspace.sqlite-wal")) break;
  }
  ASSERT_LE(close_sync, calls);
  // The closes copied both logs into their files and removed them.
  EXPECT_EQ(names_ending(run_directory(), "-wal"), std::vector<std::string>{});
  EXPECT_EQ(names_ending(run_directory(), "-shm"), std::vector<std::string>{});

  // A kill at each sync and rename of the last step and of the close; a failure at the close's
  // one sync of both databases, which the finished run reports.
  struct Stop {
    bool kill;
    int call;
  };
  std::vector<Stop> stops;
  for (int call = before_last_step + 1; call <= calls; ++call) stops.push_back({true, call});
  stops.push_back({false, close_sync});
  for (const Stop& at : stops) {
    SCOPED_TRACE(std::string(at.kill ? "killed" : "failed") + " at call " +
                 std::to_string(at.call - before_last_step) + " of the end");
    config_.run.run_id =
        std::string(at.kill ? "end-killed-" : "end-failed-") + std::to_string(at.call);
    const auto run_dir = run_directory();
    const auto feed = run_dir / "events.jsonl";
    const int offset = at.call - before_last_step;
    auto stop = [&] {
      if (at.kill) {
        return killed_itself(
            config_, rounds,
            [&] {
              g_durable_calls = 0;
              g_kill_at_durable_call = 0;
            },
            arming_in_the_end(feed, &g_kill_at_durable_call, offset));
      }
      g_durable_calls = 0;
      auto failed =
          run_scripted(config_, rounds, {}, arming_in_the_end(feed, &g_fail_at_durable_call, offset));
      g_fail_at_durable_call = 0;
      EXPECT_FALSE(failed);
      if (!failed) return true;
      EXPECT_TRUE(failed.error().is<OptimizerError::Io>()) << failed.error().to_string();
      return true;
    };
    auto result = kill_and_resume(config_, rounds, stop);
    ASSERT_TRUE(result);
    EXPECT_EQ(best(result), best(whole));
    EXPECT_TRUE(result_files_complete(*result));
    EXPECT_EQ(lines_with(run_dir / "events.jsonl", "\"gepa.run.finished\""), 1u);
    EXPECT_EQ(count_rows(run_dir / "transitions.sqlite",
                         "SELECT COUNT(*) FROM transitions WHERE entity_type = 'run' AND "
                         "to_state = 'completed'"),
              1);
  }
}

// The pieces of the run's end made as small as they go: a piece of the registry's rewrite a
// candidate, of the release an object, of the reclaim two pages; and of a heldout group's
// finish a member.
struct SmallEndPieces {
  workspace::BoundedWriteSizes kept = workspace::bounded_write_sizes();
  SmallEndPieces() {
    workspace::bounded_write_sizes() = {.reclaim_pages = 2,
                                        .released_objects = 1,
                                        .rewrite_frame_bytes = 1,
                                        .finish_frames = 1};
  }
  ~SmallEndPieces() { workspace::bounded_write_sizes() = kept; }
  SmallEndPieces(const SmallEndPieces&) = delete;
  SmallEndPieces& operator=(const SmallEndPieces&) = delete;
};

// The share of the workspace's pages that are free, and whether a log is left beside it.
double free_share(const std::filesystem::path& db) {
  const auto pages = count_rows(db, "SELECT page_count FROM pragma_page_count");
  return pages == 0 ? 1.0
                    : double(count_rows(db, "SELECT freelist_count FROM pragma_freelist_count")) /
                          double(pages);
}

// The bytes of the log beside the database `db` (none: 0).
std::uintmax_t log_bytes(const std::filesystem::path& db) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(db.string() + "-wal", ec);
  return ec ? 0 : bytes;
}

// The bytes the database's pages take, which its file holds once its log is folded.
std::uintmax_t database_bytes(const std::filesystem::path& db) {
  return static_cast<std::uintmax_t>(count_rows(db, "SELECT page_count FROM pragma_page_count") *
                                     count_rows(db, "SELECT page_size FROM pragma_page_size"));
}

// How many rows each table the run's end rewrites holds.
std::map<std::string, std::int64_t> rewritten_rows(const std::filesystem::path& db) {
  std::map<std::string, std::int64_t> counts;
  for (const char* table : {"candidates", "sensor_frames", "rollouts", "rollout_events",
                            "candidate_seed_rewards", "candidate_objects"})
    counts[table] = count_rows(db, std::string("SELECT COUNT(*) FROM ") + table);
  return counts;
}

// The run's end rewrites the registry's rows in their compacted forms and gives back the pages
// they free in pieces, each its own transaction with the log folded after it. A kill at each
// sync of the last step and of the pieces after it (the folds sync the file) resumes to the
// unbroken run's result and rows, with no line written twice, and leaves the file tidy with an
// empty log.
TEST_F(SerialRun, AKillBetweenThePiecesOfTheRunsEndResumesToTheSameRun) {
  const SmallEndPieces small;
  const std::vector<Json> rounds = one_generation_rounds();
  config_.gepa.max_generations = 1;
  // The first run of the process makes files its later runs find.
  config_.run.run_id = "pieces-first";
  ASSERT_TRUE(run_scripted(config_, rounds));
  config_.run.run_id = "pieces-whole";
  int before_last_step = -1;
  std::size_t synced_before_last_step = 0;
  g_durable_calls = 0;
  auto whole = noting_synced_paths([&] {
    return run_scripted(config_, rounds, {},
                        noting_calls_before_the_end(
                            run_directory() / "events.jsonl", &before_last_step, [&] {
                              std::lock_guard lock(g_synced_paths_mutex);
                              synced_before_last_step = g_synced_paths.size();
                            }));
  });
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_GE(before_last_step, 0) << "no step began the run's end";
  const int calls = g_durable_calls.load();
  const auto unbroken_dir = run_directory();
  const auto unbroken = unbroken_dir / "events.jsonl";
  const auto rows = rewritten_rows(unbroken_dir / "workspace.sqlite");
  EXPECT_LE(free_share(unbroken_dir / "workspace.sqlite"), 0.1);
  // The end folds the log into the file piece by piece: the file is synced once a piece.
  {
    std::lock_guard lock(g_synced_paths_mutex);
    const auto file_syncs = std::count_if(
        g_synced_paths.begin() + static_cast<std::ptrdiff_t>(synced_before_last_step),
        g_synced_paths.end(),
        [](const std::string& path) { return path.ends_with("/workspace.sqlite"); });
    ASSERT_GE(file_syncs, 4) << "the end made too few pieces to be killed between them";
  }

  for (int call = before_last_step + 1; call <= calls; ++call) {
    SCOPED_TRACE("killed at call " + std::to_string(call - before_last_step) + " of the end");
    config_.run.run_id = "pieces-killed-" + std::to_string(call);
    const auto run_dir = run_directory();
    auto result = killed_from_and_resumed(config_, rounds, run_end_begins, call - before_last_step);
    ASSERT_TRUE(result);
    EXPECT_EQ(best(result), best(whole));
    EXPECT_TRUE(result_files_complete(*result));
    for (const std::string& line : lines_beyond(unbroken, run_dir / "events.jsonl"))
      ADD_FAILURE() << line;
    for (const char* type : {"gepa.run.finished", "workspace.persisted", "score_chart.written"})
      EXPECT_EQ(lines_with(run_dir / "events.jsonl", std::string("\"") + type + "\""), 1u)
          << type;
    EXPECT_EQ(rewritten_rows(run_dir / "workspace.sqlite"), rows);
    EXPECT_LE(free_share(run_dir / "workspace.sqlite"), 0.1);
    EXPECT_EQ(log_bytes(run_dir / "workspace.sqlite"), 0u);
  }
}

// A heldout group's finish records its members in pieces, each committed with the log folded
// after it (the file synced once a piece). A kill at each durable call of the heldout
// evaluation's steps resumes to the unbroken run's result and rows, with no line written twice
// and each member's heldout result once.
TEST_F(SerialRun, AKillBetweenThePiecesOfAHeldoutGroupsFinishResumesToTheSameRun) {
  const SmallEndPieces small;
  // A proposal better on every train row, so that the heldout group holds it beside the seed.
  const std::vector<Json> rounds = {Json::array({proposal(
      std::string(kSeed) + " Classify the sentiment as positive or negative, give a concise "
                           "summary, extract the total with its currency, and reason step by "
                           "step.")})};
  config_.gepa.max_generations = 2;
  // The first run of the process makes files its later runs find.
  config_.run.run_id = "heldout-pieces-first";
  ASSERT_TRUE(run_scripted(config_, rounds));
  config_.run.run_id = "heldout-pieces-whole";
  const auto feed = run_directory() / "events.jsonl";
  int heldout_calls = -1;
  int end_calls = -1;
  std::size_t heldout_synced = 0;
  std::size_t end_synced = 0;
  GepaExecutionOptions noting;
  noting.interrupted = [&] {
    std::lock_guard lock(g_synced_paths_mutex);
    if (heldout_calls < 0 && heldout_begins(feed)) {
      heldout_calls = g_durable_calls.load();
      heldout_synced = g_synced_paths.size();
    }
    if (end_calls < 0 && run_end_begins(feed)) {
      end_calls = g_durable_calls.load();
      end_synced = g_synced_paths.size();
    }
    return false;
  };
  g_durable_calls = 0;
  auto whole = noting_synced_paths([&] { return run_scripted(config_, rounds, {}, noting); });
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_GE(heldout_calls, 0) << "no step of the heldout evaluation began";
  ASSERT_GT(end_calls, heldout_calls) << "no step began the run's end";
  const auto unbroken_dir = run_directory();
  const auto rows = rewritten_rows(unbroken_dir / "workspace.sqlite");
  const std::size_t completed = lines_with(feed, "\"heldout.completed\"");
  ASSERT_GE(completed, 2u) << "the heldout group has too few members to be cut into pieces";
  {
    std::lock_guard lock(g_synced_paths_mutex);
    const auto file_syncs = std::count_if(
        g_synced_paths.begin() + static_cast<std::ptrdiff_t>(heldout_synced),
        g_synced_paths.begin() + static_cast<std::ptrdiff_t>(end_synced),
        [](const std::string& path) { return path.ends_with("/workspace.sqlite"); });
    ASSERT_GE(file_syncs, static_cast<std::ptrdiff_t>(completed - 1))
        << "the heldout group's finish was not cut into pieces";
  }

  for (int offset = 1; offset <= end_calls - heldout_calls; ++offset) {
    SCOPED_TRACE("killed at call " + std::to_string(offset) + " of the heldout evaluation");
    config_.run.run_id = "heldout-pieces-killed-" + std::to_string(offset);
    const auto run_dir = run_directory();
    auto result = killed_from_and_resumed(config_, rounds, heldout_begins, offset);
    ASSERT_TRUE(result);
    EXPECT_EQ(best(result), best(whole));
    EXPECT_TRUE(result_files_complete(*result));
    for (const std::string& line : lines_beyond(feed, run_dir / "events.jsonl"))
      ADD_FAILURE() << line;
    EXPECT_EQ(lines_with(run_dir / "events.jsonl", "\"heldout.completed\""), completed);
    EXPECT_EQ(lines_with(run_dir / "events.jsonl", "\"gepa.run.finished\""), 1u);
    EXPECT_EQ(rewritten_rows(run_dir / "workspace.sqlite"), rows);
  }
}

// A disk that fills during the run's end stops the execution with the error of the write that
// found it full, naming the file, and leaves the run where its end stood: the next execution,
// with room again, finishes the end to the unbroken run's result, with no line written twice
// and each of the end's events once. The disk fills at one write (and has room again after it)
// or stays full until the execution has returned.
TEST_F(SerialRun, ADiskFullDuringTheRunsEndStopsNamingTheFileAndTheNextExecutionFinishesIt) {
  const SmallEndPieces small;
  const std::vector<Json> rounds = one_generation_rounds();
  config_.gepa.max_generations = 1;
  // The first run of the process makes files its later runs find.
  config_.run.run_id = "full-first";
  ASSERT_TRUE(run_scripted(config_, rounds));
  config_.run.run_id = "full-whole";
  auto whole = run_scripted(config_, rounds);
  ASSERT_TRUE(whole) << whole.error().to_string();
  const auto unbroken = run_directory() / "events.jsonl";

  struct Case {
    std::string name;
    std::string file;   // in the run directory
    std::string line;   // the event line whose write fills the disk, if any
    int skip;           // writes to the file that still find room
    bool until_disarmed;
    std::string named;  // what the error names
  };
  const std::vector<Case> cases = {
      {"log-piece", "workspace.sqlite-wal", "", 3, false, "workspace.sqlite"},
      {"log-full", "workspace.sqlite-wal", "", 3, true, "workspace.sqlite"},
      {"registry-file", "candidate_registry.json", "", 0, false, "candidate_registry.json"},
      {"frontier-full", "frontier.json", "", 0, true, "frontier.json"},
      {"finished-line", "events.jsonl", "gepa.run.finished", 0, false, "events.jsonl"},
      {"manifest-full", "result_manifest.json", "", 0, true, "result_manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.run.run_id = "full-" + c.name;
    const auto run_dir = run_directory();
    const auto feed = run_dir / "events.jsonl";
    GepaExecutionOptions filling;
    filling.interrupted = [&] {
      // Before the step that ends the run: the heldout evaluation is on the feed, its end is not.
      if (!g_full_disk_armed && lines_with(feed, "\"heldout.completed\"") > 0 &&
          lines_with(feed, "\"gepa.run.finished\"") == 0) {
        {
          std::lock_guard lock(g_full_disk_mutex);
          g_full_disk = {.dir = run_dir.string(),
                         .file = (run_dir / c.file).string(),
                         .line = c.line,
                         .skip = c.skip,
                         .until_disarmed = c.until_disarmed};
        }
        g_full_disk_armed = true;
      }
      return false;
    };
    auto stopped = run_scripted(config_, rounds, {}, std::move(filling));
    const bool filled = g_full_disk.full;
    g_full_disk_armed = false;
    ASSERT_TRUE(filled) << "the run ended before its disk filled";
    ASSERT_FALSE(stopped) << "the run completed on a full disk";
    const std::string error = stopped.error().to_string();
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_EQ(lines_with(feed, "\"gepa.run.failed\""), 0u) << error;

    auto result = run_scripted(config_, rounds);
    ASSERT_TRUE(result) << result.error().to_string() << "\n" << feed_tail(feed);
    EXPECT_EQ(best(result), best(whole));
    EXPECT_TRUE(result_files_complete(*result));
    EXPECT_TRUE(resumed_cleanly(run_dir));
    for (const std::string& line : lines_beyond(unbroken, feed)) ADD_FAILURE() << line;
    for (const char* type : {"gepa.run.finished", "workspace.persisted", "score_chart.written"})
      EXPECT_EQ(lines_with(feed, std::string("\"") + type + "\""), 1u) << type;
    EXPECT_EQ(lines_with(feed, "\"gepa.run.failed\""), 0u);
    std::size_t finished = 0, failed = 0;
    std::ifstream registry(result->run_registry_path);
    for (std::string line; std::getline(registry, line);) {
      const Json entry = parse_json(line).value_or(Json::object());
      if (entry.value("run_id", std::string()) != config_.run.run_id) continue;
      finished += entry.value("status", std::string()) == "finished";
      failed += entry.value("status", std::string()) == "failed";
    }
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(failed, 0u);
  }
}

// A reader holding a state of the workspace open through the run's end (a second connection
// inside BEGIN; SELECT, from before the end began to after the run returned) fails nothing: the
// run completes, and the pages its end freed, which the reader kept from being given back, are
// given back by the run's next execution once the reader has gone.
TEST_F(SerialRun, AReaderHoldingTheFileThroughTheRunsEndDelaysTheReclaimAndFailsNothing) {
  const std::vector<Json> rounds = one_generation_rounds();
  config_.gepa.max_generations = 1;
  config_.run.run_id = "read-through-end";
  const auto db = run_directory() / "workspace.sqlite";
  const auto feed = run_directory() / "events.jsonl";
  std::optional<SqliteConnection> reader;
  GepaExecutionOptions reading;
  reading.interrupted = [&] {
    // Before the step that ends the run: the heldout evaluation is on the feed, its end is not.
    if (!reader && lines_with(feed, "\"heldout.completed\"") > 0 &&
        lines_with(feed, "\"gepa.run.finished\"") == 0) {
      reader = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly}).value();
      EXPECT_TRUE(reader->execute("BEGIN"));
      auto read = reader->prepare("SELECT COUNT(*) FROM sensor_frames");
      EXPECT_TRUE(read && read->step().value_or(false));
    }
    return false;
  };
  auto first = run_scripted(config_, rounds, {}, std::move(reading));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(reader) << "the run ended before a step began after its heldout evaluation";
  EXPECT_TRUE(result_files_complete(*first));
  EXPECT_GT(log_bytes(db), 0u) << "the reader kept nothing in the log";
  EXPECT_TRUE(reader->execute("COMMIT"));
  reader.reset();

  const auto lines = feed_events(feed).size();
  auto again = run_scripted(config_, rounds);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(best(again), best(first));
  EXPECT_EQ(feed_events(feed).size(), lines);
  EXPECT_LE(free_share(db), 0.1);
  EXPECT_EQ(log_bytes(db), 0u);
  EXPECT_EQ(std::filesystem::file_size(db), database_bytes(db));
}

// Every file under `dir` but the lock file, by its path relative to `dir`, with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "run.lock") continue;
    files[std::filesystem::relative(entry.path(), dir).string()] =
        read_file(entry.path()).value_or("<unreadable>");
  }
  return files;
}

TEST_F(SerialRun, ASecondWriterOfTheRunDirectoryFailsAtOnceAndChangesNothing) {
  const std::vector<Json> rounds = {Json::array({proposal("Be terse.")})};
  config_.run.run_id = "locked";
  const auto run_dir = config_.run.output_dir / "locked";
  // A run killed in its middle leaves a directory the next writer would resume.
  ASSERT_TRUE(killed_after_feed_syncs(config_, rounds, 13));
  const auto before = files_under(run_dir);
  {
    RunDirectoryHeldElsewhere holder(run_dir);
    ASSERT_GT(holder.pid, 0);
    auto proposer = ScriptedProposer::by_generation(rounds, std::chrono::milliseconds(0));
    ScopedProposerBackends backends(proposer->backends());
    auto refused = execute_gepa(config_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<OptimizerError::Config>()) << refused.error().to_string();
    EXPECT_NE(refused.error().to_string().find("is in use by process " +
                                               std::to_string(holder.pid)),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_TRUE(proposer->calls().empty());
    EXPECT_EQ(files_under(run_dir), before);
  }
  // Once the holder is gone, the run resumes and completes.
  auto result = run_scripted(config_, rounds);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(resumed_cleanly(run_dir));
  EXPECT_EQ(lines_with(run_dir / "events.jsonl", "\"gepa.run.finished\""), 1u);
  EXPECT_EQ(lines_with(run_dir / "events.jsonl", "\"gepa.run.failed\""), 0u);
}

TEST_F(SerialRun, AFinishedRunRerunWithAnotherConfigurationIsRefusedNamingTheKeys) {
  const std::vector<Json> rounds = {Json::array({proposal("Be terse.")})};
  config_.run.run_id = "rerun";
  auto proposer = ScriptedProposer::by_generation(rounds, std::chrono::milliseconds(0));
  ScopedProposerBackends backends(proposer->backends());
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto run_dir = config_.run.output_dir / "rerun";
  const auto before = files_under(run_dir);
  const std::size_t calls = proposer->calls().size();

  struct Case {
    std::string name;
    std::function<void(TavroOptimizerConfig&)> change;
    std::vector<std::string> keys;  // empty: the old result comes back
  };
  const std::vector<Case> cases = {
      {"generations", [](auto& c) { c.gepa.max_generations = 3; }, {"gepa.max_generations"}},
      {"two keys",
       [](auto& c) {
         c.gepa.minibatch_size = 3;
         c.taskset.heldout_ids = {"heldout-01"};
       },
       {"gepa.minibatch_size", "taskset.heldout_ids"}},
      // A time-out may change between executions of one run.
      {"time-out only", [](auto& c) { c.proposer.timeout_seconds = 17; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TavroOptimizerConfig changed = config_;
    c.change(changed);
    auto again = execute_gepa(changed);
    if (c.keys.empty()) {
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(again->best_candidate, result->best_candidate);
      continue;
    }
    ASSERT_FALSE(again);
    ASSERT_TRUE(again.error().is<OptimizerError::Config>()) << again.error().to_string();
    const std::string text = again.error().to_string();
    std::string named;
    for (const std::string& key : c.keys) named += (named.empty() ? "" : ", ") + key;
    EXPECT_NE(text.find("keys that differ from the stored configuration: " + named + " "),
              std::string::npos)
        << text;
    EXPECT_EQ(files_under(run_dir), before);
  }
  EXPECT_EQ(proposer->calls().size(), calls);
}

// The chat-completions proposer against a fake chat server on loopback, for this run.
std::expected<std::unique_ptr<fakes::FakeTaskContainerProcess>, std::string>
use_fake_chat_proposer(TavroOptimizerConfig& config) {
  auto chat = fakes::FakeTaskContainerProcess::start(
      TAVRO_SOURCE_DIR "/tests/fakes/fake_chat_server.py", {"--key", "serial-chat-key"});
  if (!chat) return chat;
  ::setenv("SERIAL_CHAT_KEY", "serial-chat-key", 1);
  config.proposer.backend = "chat_completions";
  config.proposer.provider = "openai";
  config.proposer.model = "fake-model";
  config.proposer.auth_mode = "api_key";
  config.proposer.api_key_env = "SERIAL_CHAT_KEY";
  config.proposer.base_url = (*chat)->url();
  return chat;
}

TEST_F(SerialRun, ImprovesWithTheChatCompletionsProposer) {
  auto chat = use_fake_chat_proposer(config_);
  ASSERT_TRUE(chat) << chat.error();
  config_.run.run_id = "chat";
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->improvement_verdict);
  EXPECT_EQ(*result->improvement_verdict, "improvement_demonstrated");
  EXPECT_NE(result->best_candidate.dump().find("Always address"), std::string::npos);
}

TEST_F(SerialRun, TheRequestCacheAndTheProposerWorkspaceTakeNoSyncsOfTheirOwnInAStep) {
  auto chat = use_fake_chat_proposer(config_);
  ASSERT_TRUE(chat) << chat.error();
  config_.run.run_id = "chat-syncs";
  ASSERT_EQ(config_.cache.mode, CacheConfigMode::Readwrite);
  auto result = noting_synced_paths([&] { return execute_gepa(config_); });
  ASSERT_TRUE(result) << result.error().to_string();
  const auto run_dir = run_directory();
  const std::int64_t stores =
      count_rows(run_dir / "request_cache.sqlite", "SELECT COUNT(*) FROM request_response_cache");
  ASSERT_GT(stores, 20);
  ASSERT_TRUE(std::filesystem::exists(run_dir / "proposer_workspaces"));
  std::int64_t cache_syncs = 0;
  std::map<std::string, int> workspace_syncs;
  std::lock_guard lock(g_synced_paths_mutex);
  for (const std::string& path : g_synced_paths) {
    // The step's sync of its files takes the proposer's workspace files, each once as it
    // stands after the round (a file synced by its writer is synced under its temporary name).
    // Only the folder of all rounds' workspaces gets a new name in every round.
    EXPECT_EQ(path.find(".tmp."), std::string::npos) << path;
    if (path.find("proposer_workspaces/") != std::string::npos) ++workspace_syncs[path];
    EXPECT_FALSE(path.ends_with("-journal")) << path;
    if (path.find("request_cache.sqlite") != std::string::npos) ++cache_syncs;
  }
  EXPECT_FALSE(workspace_syncs.empty());
  for (const auto& [path, syncs] : workspace_syncs) EXPECT_EQ(syncs, 1) << path;
  // What is left of the cache's are SQLite's syncs of its log at a copy into the file and at
  // the close: a few in the run, where a sync per store was four.
  EXPECT_LT(cache_syncs * 4, stores) << cache_syncs << " syncs of the cache for " << stores
                                     << " stores";
}

std::string newest_cursor_column(const std::filesystem::path& db, const std::string& column) {
  auto connection = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly});
  auto statement = connection->prepare("SELECT CAST(" + column +
                                       " AS TEXT) FROM checkpoints WHERE checkpoint_kind = "
                                       "'gepa_cursor' ORDER BY sequence_number DESC LIMIT 1");
  if (!statement || !statement->step().value_or(false)) return {};
  return with_candidate_objects(db, std::string(statement->column_text(0).value_or("")));
}

TEST_F(SerialRun, ReadersMidRunGetTheCursorTheChangesMakeAndTheCloseStoresItWhole) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary.")}),
      Json::array({proposal("Answer in one word.")})};
  const auto db = config_.run.output_dir / config_.run.run_id / "workspace.sqlite";
  auto proposer = ScriptedProposer::by_generation(rounds, std::chrono::milliseconds(0));
  ScopedProposerBackends backends(proposer->backends());
  int compared = 0;
  GepaExecutionOptions options;
  options.interrupted = [&] {
    if (count_rows(db, "SELECT COUNT(*) FROM checkpoint_changes") == 0)
      return false;
    // As a read route or the state projection reads it: another connection, read-only.
    auto reader = workspace::WorkspaceStore::open_read_only(db);
    EXPECT_TRUE(reader) << reader.error().to_string();
    auto cursor = load_gepa_cursor(*reader, config_.run.run_id);
    EXPECT_TRUE(cursor && *cursor) << cursor.error().to_string();
    auto rebuilt = GepaCursor::from_json(cursor_from_changes(db, config_.run.run_id));
    EXPECT_TRUE(rebuilt) << rebuilt.error().to_string();
    if (rebuilt) {
      EXPECT_EQ((*cursor)->to_json(), rebuilt->to_json());
    }
    EXPECT_EQ(std::to_string((*cursor)->checkpoint_sequence),
              newest_cursor_column(db, "sequence_number"));
    EXPECT_EQ(std::to_string((*cursor)->rollout_count), newest_cursor_column(db, "rollout_count"));
    EXPECT_EQ(std::to_string((*cursor)->candidates.size()),
              newest_cursor_column(db, "candidate_count"));
    // Stop the run here: its close is a rest point.
    return ++compared == 3;
  };
  auto stopped = execute_gepa_with_options(config_, std::move(options));
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(stopped.error().is<OptimizerError::Cancelled>()) << stopped.error().to_string();
  EXPECT_EQ(compared, 3);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM checkpoint_changes"), 0);
  EXPECT_EQ(newest_cursor_column(db, "json_extract(snapshot_json, '$.schema')"), "");
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM checkpoints WHERE checkpoint_kind "
                                            "= 'gepa_cursor' AND snapshot_json NOT LIKE "
                                            "'%\"compacted\":true%'"),
            1);
}

// The request cache's accesses are stored by the steps that made them, not held for the run's
// end: mid-run readers find them growing, and the finished run holds each once, numbered 1 to N.
TEST_F(SerialRun, CacheAccessesAreStoredByTheStepsThatMadeThem) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary.")}),
      Json::array({proposal("Answer in one word.")})};
  const auto run_dir = config_.run.output_dir / config_.run.run_id;
  const auto db = run_dir / "workspace.sqlite";
  std::vector<std::int64_t> seen;
  GepaExecutionOptions options;
  options.interrupted = [&] {
    if (std::filesystem::exists(db))
      seen.push_back(count_rows(db, "SELECT COUNT(*) FROM cache_accesses"));
    return false;
  };
  auto result = run_scripted(config_, rounds, {}, std::move(options));
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  const auto stored = count_rows(db, "SELECT COUNT(*) FROM cache_accesses");
  EXPECT_GT(std::ranges::count_if(seen, [&](std::int64_t n) { return n > 0 && n < stored; }), 0)
      << "no step stored its accesses before the run's end";
  EXPECT_TRUE(cache_accesses_numbered_on(run_dir));
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM cache_profiles"), 1);
}

TEST_F(SerialRun, AKillWhileTheCursorIsStoredAsChangesResumesTheSameRun) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary."),
                   proposal("Be terse.")}),
      Json::array({proposal("Answer in one word.")})};
  auto best_of = [](const auto& result) {
    return Json{{"id", result.best_candidate.value("candidate_id", Json())},
                {"payload", result.best_candidate.value("payload", Json())}};
  };
  config_.run.run_id = "changes-reference";
  Json reference;
  {
    auto result = run_scripted(config_, rounds);
    ASSERT_TRUE(result) << result.error().to_string();
    reference = best_of(*result);
  }

  config_.run.run_id = "changes-killed";
  const auto db = run_directory() / "workspace.sqlite";
  GepaExecutionOptions options;
  // Killed between steps once the newest cursor has been stored as changes three times over.
  options.interrupted = [&] {
    if (count_rows(db, "SELECT COUNT(*) FROM checkpoint_changes") >= 3) ::raise(SIGKILL);
    return false;
  };
  auto result = kill_and_resume(
      config_, rounds, [&] { return killed_itself(config_, rounds, [] {}, options); },
      [&] {
        ASSERT_EQ(newest_cursor_column(db, "json_extract(snapshot_json, '$.schema')"),
                  "tavro.optimizer.checkpoint_changes.v1");
      });
  ASSERT_TRUE(result);
  EXPECT_EQ(best_of(*result), reference);
  {
    // The resumed process started from the stored cursor with nothing kept, the reference kept
    // its lists' texts and marks for the whole run: both end with the same lists.
    const auto reference_db = config_.run.output_dir / "changes-reference" / "workspace.sqlite";
    auto resumed = GepaCursor::from_json_text(newest_cursor_column(db, "snapshot_json"));
    auto whole = GepaCursor::from_json_text(newest_cursor_column(reference_db, "snapshot_json"));
    ASSERT_TRUE(resumed && whole);
    // Paths and rollout ids carry the run's id; the rest of each candidate must match.
    auto outline = [](const Json& candidates) {
      Json out = Json::array();
      for (const Json& c : candidates)
        out.push_back(Json{{"id", c.at("candidate_id")},
                           {"status", c.at("status")},
                           {"minibatch_reward", c.at("minibatch_reward")},
                           {"train_reward", c.at("train_reward")},
                           {"heldout_reward", c.at("heldout_reward")},
                           {"train_scores", c.at("train_scores")},
                           {"acceptance_score", c.at("acceptance_score")},
                           {"seed_counts", c.value("seed_counts", Json())}});
      return out;
    };
    ASSERT_FALSE(whole->candidates.empty());
    EXPECT_EQ(outline(resumed->candidates), outline(whole->candidates));
    EXPECT_EQ(resumed->usage_ledger.size(), whole->usage_ledger.size());
  }
  // At rest: the newest cursor row whole in both columns, every older one compacted, no changes.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM checkpoint_changes"), 0);
  auto cursor = GepaCursor::from_json_text(newest_cursor_column(db, "snapshot_json"));
  ASSERT_TRUE(cursor) << cursor.error().to_string();
  EXPECT_EQ(cursor->phase, GepaCursorPhase::Completed);
  auto record =
      checkpoints::CheckpointRecord::from_json_text(newest_cursor_column(db, "checkpoint_json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(write_canonical(record->snapshot), newest_cursor_column(db, "snapshot_json"));
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM checkpoints WHERE checkpoint_kind "
                                            "= 'gepa_cursor' AND snapshot_json NOT LIKE "
                                            "'%\"compacted\":true%'"),
            1);
}

// Every checkpoint row of the run's workspace `db` as the store's history gives it, each with
// its candidate objects put back by the store and by the tests' own reader of the layout.
std::vector<std::string> checkpoint_texts(const std::filesystem::path& db,
                                          const std::string& run_id) {
  std::vector<std::string> texts;
  auto store = workspace::WorkspaceStore::open_read_only(db);
  EXPECT_TRUE(store) << store.error().to_string();
  if (!store) return texts;
  auto history = workspace::checkpoint_history(*store, run_id);
  EXPECT_TRUE(history) << history.error().to_string();
  if (!history) return texts;
  auto connection = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly});
  auto stored = connection->prepare(
      "SELECT checkpoint_json FROM checkpoints WHERE run_id = ?1 ORDER BY sequence_number, "
      "created_at");
  EXPECT_TRUE(stored && stored->bind(1, run_id));
  for (const checkpoints::CheckpointRecord& record : *history) {
    EXPECT_TRUE(stored->step().value_or(false));
    texts.push_back(record.to_json_text());
    EXPECT_EQ(with_candidate_objects(db, std::string(stored->column_text(0).value_or(""))),
              texts.back())
        << record.checkpoint_id;
    EXPECT_EQ(texts.back().find("\"candidate_object\""), std::string::npos) << record.checkpoint_id;
  }
  return texts;
}

TEST_F(SerialRun, AKillWhileTheFirstCandidateObjectIsStoredResumesTheSameRun) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary."),
                   proposal("Be terse.")}),
      Json::array({proposal("Answer in one word.")})};
  // The candidates as the run's snapshots list them (the cursor's rows aside: a resume stores
  // one more); ids and rewards carry no run id.
  auto outline = [](const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const std::string& text : texts) {
      const Json record = parse_json(text).value();
      if (record.at("checkpoint_kind") == "gepa_cursor") continue;
      Json candidates = Json::array();
      for (const Json& c : record.at("snapshot").value("candidates", Json::array()))
        candidates.push_back(Json{{"id", c.value("candidate_id", Json())},
                                  {"train_reward", c.value("train_reward", Json())},
                                  {"heldout_reward", c.value("heldout_reward", Json())}});
      out.push_back(Json{{"kind", record.at("checkpoint_kind")},
                         {"compacted", record.at("snapshot").value("compacted", false)},
                         {"candidates", std::move(candidates)}});
    }
    return out;
  };
  config_.run.run_id = "objects-reference";
  ASSERT_TRUE(run_scripted(config_, rounds));
  const auto reference_db = config_.run.output_dir / "objects-reference" / "workspace.sqlite";
  const std::vector<std::string> reference = checkpoint_texts(reference_db, "objects-reference");
  ASSERT_FALSE(HasFailure());

  config_.run.run_id = "objects-killed";
  const auto db = run_directory() / "workspace.sqlite";
  auto result = kill_and_resume(
      config_, rounds,
      [&] { return killed_itself(config_, rounds, [] { g_kill_at_first_candidate_reference = true; }); },
      [&] {
        // Killed before its step committed: no object and no row referring to one.
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM checkpoints WHERE snapshot_json LIKE "
                                 "'%\"candidate_object\"%'"),
                  0);
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM candidate_objects"), 0);
      });
  ASSERT_TRUE(result);
  const std::vector<std::string> resumed = checkpoint_texts(db, "objects-killed");
  EXPECT_EQ(outline(resumed), outline(reference));
  EXPECT_GT(count_rows(db, "SELECT COUNT(*) FROM candidate_objects"), 0);
  // The finished run gave its free pages back.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_freelist_count WHERE freelist_count > 0"), 0);
  EXPECT_EQ(count_rows(db, "SELECT auto_vacuum FROM pragma_auto_vacuum"), 2);
  // At rest every stored object is one a row refers to.
  auto store = workspace::WorkspaceStore::open(db);
  ASSERT_TRUE(store);
  auto released = store->release_unused_candidate_objects("objects-killed");
  ASSERT_TRUE(released) << released.error().to_string();
  EXPECT_EQ(*released, 0u);
}

TEST_F(SerialRun, AResumeWhoseCursorMissesACandidateObjectFailsNamingItAndChangesNothing) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Classify the sentiment as positive or "
                                                 "negative; give a concise summary.")}),
      Json::array({proposal("Answer in one word.")})};
  const auto db = run_directory() / "workspace.sqlite";
  GepaExecutionOptions options;
  options.interrupted = [&] {
    return count_rows(db, "SELECT COUNT(*) FROM checkpoint_changes") > 0;
  };
  auto proposer = ScriptedProposer::by_generation(rounds, std::chrono::milliseconds(0));
  ScopedProposerBackends backends(proposer->backends());
  auto stopped = execute_gepa_with_options(config_, options);
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(stopped.error().is<OptimizerError::Cancelled>()) << stopped.error().to_string();
  // The object of the newest cursor's first candidate goes.
  const std::string cursor = [&] {
    auto connection = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly});
    auto statement = connection->prepare(
        "SELECT snapshot_json FROM checkpoints WHERE checkpoint_kind = 'gepa_cursor' ORDER BY "
        "sequence_number DESC LIMIT 1");
    return statement && statement->step().value_or(false)
               ? std::string(statement->column_text(0).value_or(""))
               : std::string();
  }();
  const std::size_t at = cursor.find("{\"candidate_object\":\"");
  ASSERT_NE(at, std::string::npos) << cursor.substr(0, 300);
  const std::string digest = cursor.substr(at + 21, 64);
  {
    auto connection = SqliteConnection::open(db, {});
    ASSERT_TRUE(connection);
    auto removed = connection->prepare("DELETE FROM candidate_objects WHERE digest = ?1");
    ASSERT_TRUE(removed && removed->bind(1, digest) && removed->run());
  }
  auto dump = [&] {
    std::string all;
    auto connection = SqliteConnection::open(db, {.mode = SqliteOpenMode::ReadOnly});
    for (const char* sql : {"SELECT checkpoint_json FROM checkpoints ORDER BY sequence_number",
                            "SELECT digest FROM candidate_objects ORDER BY digest",
                            "SELECT job_id || status FROM optimizer_jobs ORDER BY job_id"}) {
      auto statement = connection->prepare(sql);
      while (statement && statement->step().value_or(false))
        all += std::string(statement->column_text(0).value_or("")) + "\n";
    }
    return all;
  };
  const std::string before = dump();
  auto resumed = execute_gepa(config_);
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().is<OptimizerError::Sqlite>()) << resumed.error().to_string();
  for (const std::string& named : {digest, config_.run.run_id, std::string("checkpoint_")})
    EXPECT_NE(resumed.error().to_string().find(named), std::string::npos)
        << resumed.error().to_string();
  EXPECT_EQ(dump(), before);
}

// A resume checks its feeds against what its last commit saw of them: a line changed under the
// run before that point is refused naming the file and the line, and changes nothing; the feeds
// put back resume and finish the run.
TEST_F(SerialRun, AResumeWhoseFeedChangedBeforeItsLastCommitFailsNamingTheFileAndTheLine) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Be brief.")}),
      Json::array({proposal("Answer in one word.")})};
  int steps = 0;
  GepaExecutionOptions options;
  options.interrupted = [&] { return ++steps > 4; };
  auto proposer = ScriptedProposer::by_generation(rounds, std::chrono::milliseconds(0));
  ScopedProposerBackends backends(proposer->backends());
  auto stopped = execute_gepa_with_options(config_, options);
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(stopped.error().is<OptimizerError::Cancelled>()) << stopped.error().to_string();
  const auto optimizer = run_directory() / "events.optimizer.jsonl";
  const std::string events_text = read_file(feed()).value();
  const std::string optimizer_text = read_file(optimizer).value();
  ASSERT_GT(std::count(events_text.begin(), events_text.end(), '\n'), 4);
  // The text with its line `index` (0-based) read, changed by `change` and written back.
  auto changed_line = [](const std::string& text, std::size_t index,
                         const std::function<void(Json&)>& change) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < index; ++i) begin = text.find('\n', begin) + 1;
    const std::size_t end = text.find('\n', begin);
    Json line = parse_json(text.substr(begin, end - begin)).value();
    change(line);
    return text.substr(0, begin) + write_canonical(line) + text.substr(end);
  };
  auto cut_to_lines = [](const std::string& text, std::size_t lines) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < lines; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
  };
  struct Case {
    const char* name;
    std::string events;
    std::string optimizer;
    std::string named;  // the file and its line
  } cases[] = {
      {"the second line renumbered",
       changed_line(events_text, 1, [](Json& line) { line["sequence_number"] = 3; }),
       optimizer_text,
       "event feed " + feed().string() + " is not the feed the run's last commit saw ("},
      {"the first line retyped in the optimizer feed", events_text,
       changed_line(optimizer_text, 0, [](Json& line) { line["type"] = "retyped"; }),
       "optimizer feed " + optimizer.string() + " is not the feed the run's last commit saw ("},
      {"both feeds cut to one line", cut_to_lines(events_text, 1),
       cut_to_lines(optimizer_text, 1),
       "event feed " + feed().string() + " is not the feed the run's last commit saw ("},
  };
  const std::string lines_named[] = {"line 2 holds sequence number 3 where number 2 was written",
                                     "line 1 differs from its copy at line 1 of event feed",
                                     "line 2 is missing: the feed was cut after 1 of them"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(feed(), c.events));
    ASSERT_TRUE(write_file_atomic(optimizer, c.optimizer));
    auto resumed = execute_gepa(config_);
    ASSERT_FALSE(resumed);
    const std::string error = resumed.error().to_string();
    EXPECT_TRUE(resumed.error().is<OptimizerError::Invariant>()) << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_NE(error.find(lines_named[i]), std::string::npos) << error;
    EXPECT_EQ(read_file(feed()).value(), c.events) << "nothing is changed";
    EXPECT_EQ(read_file(optimizer).value(), c.optimizer);
  }
  ASSERT_TRUE(write_file_atomic(feed(), events_text));
  ASSERT_TRUE(write_file_atomic(optimizer, optimizer_text));
  auto finished = execute_gepa(config_);
  ASSERT_TRUE(finished) << finished.error().to_string();
  const std::vector<std::uint64_t> numbers = [&] {
    std::vector<std::uint64_t> out;
    for (const Json& event : feed_events(feed())) out.push_back(event.at("sequence_number"));
    return out;
  }();
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1);
}

// A candidate object that only a completed proposer job's row refers to, altered while the run
// runs: no step reads that row again, so the run's end finds it, fails naming the job and the
// digest, and the invariant report lists it.
TEST_F(SerialRun, AnObjectOnlyACompletedProposerJobRefersToIsCheckedAtTheRunsEnd) {
  const std::vector<Json> rounds = {
      Json::array({proposal(std::string(kSeed) + " Be brief.")}),
      Json::array({proposal("Answer in one word.")})};
  const auto db = run_directory() / "workspace.sqlite";
  // A summary object of a completed proposer job that no checkpoint row names.
  const std::string job_only =
      "SELECT o.digest FROM candidate_objects o JOIN optimizer_jobs j ON j.run_id = o.run_id AND "
      "j.kind = 'proposer' AND j.status = 'completed' AND instr(j.payload_json, o.digest) > 0 "
      "WHERE NOT EXISTS (SELECT 1 FROM checkpoints c WHERE c.run_id = o.run_id AND "
      "(instr(c.checkpoint_json, o.digest) > 0 OR instr(c.snapshot_json, o.digest) > 0)) "
      "ORDER BY o.digest LIMIT 1";
  std::string digest;
  GepaExecutionOptions options;
  options.interrupted = [&] {
    if (!digest.empty() || !std::filesystem::exists(db)) return false;
    auto connection = SqliteConnection::open(db, {});
    if (!connection) return false;
    auto found = connection->prepare(job_only);
    if (!found || !found->step().value_or(false)) return false;
    digest = std::string(found->column_text(0).value_or(""));
    auto altered = connection->prepare(
        "UPDATE candidate_objects SET object_json = object_json || ' ' WHERE digest = ?1");
    EXPECT_TRUE(altered && altered->bind(1, digest) && altered->run());
    return false;
  };
  auto proposer = ScriptedProposer::by_generation(rounds, std::chrono::milliseconds(0));
  ScopedProposerBackends backends(proposer->backends());
  auto finished = execute_gepa_with_options(config_, options);
  ASSERT_FALSE(digest.empty()) << "no object was only a completed proposer job's";
  ASSERT_FALSE(finished) << "the run's end found nothing";
  const std::string error = finished.error().to_string();
  EXPECT_TRUE(finished.error().is<OptimizerError::Json>()) << error;
  for (const std::string& named : {config_.run.run_id, std::string("optimizer job \""), digest})
    EXPECT_NE(error.find(named), std::string::npos) << error;
  EXPECT_EQ(
      count_rows(db, "SELECT COUNT(*) FROM candidate_objects WHERE digest = '" + digest + "'"), 1);

  auto store = workspace::WorkspaceStore::open(db);
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE(workspace::refresh_workspace_health(*store));
  auto report = workspace::invariant_report_for_run(*store, config_.run.run_id);
  ASSERT_TRUE(report && *report) << (report ? "none" : report.error().to_string());
  EXPECT_EQ((*report)->status, "fail");
  const auto faulted = std::find_if(
      (*report)->violations.begin(), (*report)->violations.end(), [&](const auto& violation) {
        return violation.invariant_id == "candidate_object_references_resolve";
      });
  ASSERT_NE(faulted, (*report)->violations.end());
  EXPECT_EQ(faulted->subject_id, digest);
  EXPECT_EQ(faulted->details.at("fault"), "unreadable");
}

TEST_F(SerialRun, AcceptsACandidateFromTheAppServerAgent) {
  ::setenv("OPENAI_API_KEY", "sk-serial-app-server", 1);
  config_.run.run_id = "agent";
  config_.proposer.backend = "codex_app_server";
  config_.proposer.command = {"python3", TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py",
                              "app-server", "--write-manifest", "--sentence",
                              "Classify the sentiment as positive or negative; be concise."};
  config_.proposer.auth_mode = "api_key";
  config_.proposer.provider = "deepseek";
  config_.proposer.model = "deepseek-chat";
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto types = event_types(config_.run.output_dir / "agent" / "events.jsonl");
  EXPECT_EQ(std::count(types.begin(), types.end(), "proposer.completed"), 2);
  // Each round's end carries the wall time its job took, as the terminal line prints it.
  for (const Json& event : feed_events(config_.run.output_dir / "agent" / "events.jsonl")) {
    if (event.value("type", std::string()) != "proposer.completed") continue;
    const Json& data = event.contains("delta") ? event["delta"] : event["fields"];
    ASSERT_TRUE(data.contains("wall_seconds") && data["wall_seconds"].is_number()) << event.dump();
    EXPECT_GT(data["wall_seconds"].get<double>(), 0.0);
  }
  ASSERT_TRUE(result->improvement_verdict);
  EXPECT_EQ(*result->improvement_verdict, "improvement_demonstrated");
  EXPECT_NE(result->best_candidate.dump().find("Classify the sentiment as positive or negative"),
            std::string::npos);
}

TEST_F(SerialRun, TraceAnnotationEnrichesEveryProposerWorkspace) {
  ::setenv("OPENAI_API_KEY", "sk-serial-app-server", 1);
  config_.run.run_id = "annotated";
  config_.proposer.backend = "codex_app_server";
  config_.proposer.command = {"python3", TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py",
                              "app-server", "--write-manifest", "--sentence",
                              "Classify the sentiment as positive or negative; be concise."};
  config_.proposer.auth_mode = "api_key";
  config_.proposer.provider = "deepseek";
  config_.proposer.model = "deepseek-chat";
  const auto spec = dir_.path() / "annotate.json";
  std::ofstream(spec) << R"({"scenario": "annotated"})";
  config_.vorlanix_workflow.enabled = true;
  config_.vorlanix_workflow.command = TAVRO_SOURCE_DIR "/tests/fakes/fake_trace_tool";
  config_.vorlanix_workflow.spec = spec.string();
  config_.vorlanix_workflow.actor = "fake";
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();

  const auto run_dir = config_.run.output_dir / "annotated";
  std::size_t annotated_workspaces = 0;
  for (const auto& entry : std::filesystem::directory_iterator(run_dir / "proposer_workspaces")) {
    const auto state = entry.path() / "state";
    if (!std::filesystem::exists(state / "vorlanix_theme_registry.json")) continue;
    ++annotated_workspaces;
    EXPECT_TRUE(std::filesystem::exists(state / "vorlanix_read_model.json")) << entry.path();
    EXPECT_TRUE(std::filesystem::exists(entry.path() / "vorlanix_workflow_receipt.json"));
  }
  EXPECT_GE(annotated_workspaces, 1u);
  // The result manifest carries the section and every receipt of the run's log.
  auto manifest = parse_json(*read_file(result->manifest_path));
  ASSERT_TRUE(manifest);
  const Json& workflow = (*manifest)["vorlanix_workflow"];
  EXPECT_EQ(workflow["enabled"], true);
  EXPECT_EQ(workflow["config"]["actor"], "fake");
  ASSERT_TRUE(workflow["receipts"].is_array());
  EXPECT_EQ(workflow["receipts"].size(), lines_with(run_dir / "vorlanix_workflow_receipts.jsonl", "{"));
  ASSERT_FALSE(workflow["receipts"].empty());
  EXPECT_NE(workflow["receipts"][0]["manifest_path"], "");
}

// Sets a variable for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(SerialRun, AcceptsACandidateFromTheAppServerAgentInADockerContainer) {
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(TAVRO_SOURCE_DIR "/tests/fakes/fake_docker", bin / "docker");
  ScopedVariable path("PATH", bin.string() + ":" + ::getenv("PATH"));
  ScopedVariable home("HOME", (dir_.path() / "user").string());
  ScopedVariable log("FAKE_DOCKER_LOG", (dir_.path() / "docker.log").string());
  ScopedVariable key("OPENAI_API_KEY", "sk-serial-docker");
  config_.run.run_id = "docker";
  config_.proposer.backend = "codex_app_server";
  config_.proposer.command = {"python3", TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py",
                              "app-server", "--write-manifest", "--sentence",
                              "Classify the sentiment as positive or negative; be concise."};
  config_.proposer.auth_mode = "api_key";
  config_.proposer.model = "gpt-test";
  config_.proposer.runtime_substrate = ExecutionSubstrate::Docker;
  ProposerDockerConfig docker;
  docker.image = "tavro/proposer:1";
  config_.proposer.docker = docker;
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto types = event_types(config_.run.output_dir / "docker" / "events.jsonl");
  EXPECT_EQ(std::count(types.begin(), types.end(), "proposer.completed"), 2);
  ASSERT_TRUE(result->improvement_verdict);
  EXPECT_EQ(*result->improvement_verdict, "improvement_demonstrated");
  EXPECT_EQ(lines_with(dir_.path() / "docker.log", R"("cmd": "run")"), 2u);
  EXPECT_EQ(lines_with(dir_.path() / "docker.log", R"("cmd": "rm")"), 2u);
  EXPECT_EQ(lines_with(dir_.path() / "docker.log", "sk-serial-docker"), 0u);
}

TEST_F(SerialRun, AcceptsACandidateFromTheAppServerAgentInADaytonaSandbox) {
  const auto sandbox = dir_.path() / "sandbox";
  std::filesystem::create_directories(sandbox);
  ScopedVariable home("HOME", (dir_.path() / "user").string());
  ScopedVariable daytona_key("DAYTONA_API_KEY", "dtn-serial-key-42");
  ScopedVariable fake_key("FAKE_DAYTONA_KEY", "dtn-serial-key-42");
  ScopedVariable key("OPENAI_API_KEY", "sk-serial-daytona");
  auto fake = fakes::FakeTaskContainerProcess::start(TAVRO_SOURCE_DIR "/tests/fakes/fake_daytona.py",
                                                     {"--sandbox-root", sandbox.string()});
  ASSERT_TRUE(fake) << fake.error();
  config_.run.run_id = "daytona";
  config_.proposer.backend = "codex_app_server";
  config_.proposer.command = {"python3", TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py",
                              "app-server", "--write-manifest", "--sentence",
                              "Classify the sentiment as positive or negative; be concise."};
  config_.proposer.auth_mode = "api_key";
  config_.proposer.model = "gpt-test";
  config_.proposer.runtime_substrate = ExecutionSubstrate::Daytona;
  ProposerDaytonaConfig daytona;
  daytona.api_url = (*fake)->url();
  daytona.image = "tavro/proposer:1";
  daytona.remote_workspace_dir = (sandbox / "workspace").string();
  daytona.poll_interval_ms = 20;
  config_.proposer.daytona = daytona;
  auto result = execute_gepa(config_);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto types = event_types(config_.run.output_dir / "daytona" / "events.jsonl");
  EXPECT_EQ(std::count(types.begin(), types.end(), "proposer.completed"), 2);
  ASSERT_TRUE(result->improvement_verdict);
  EXPECT_EQ(*result->improvement_verdict, "improvement_demonstrated");
  EXPECT_EQ((*fake)->requests_of("/sandbox").size(), 2u);
  EXPECT_EQ((*fake)->requests_of("DELETE /sandbox/{id}").size(), 2u);
  for (const auto& request : (*fake)->requests()) {
    const std::string text = request.dump();
    EXPECT_EQ(text.find("sk-serial-daytona"), std::string::npos) << text;
    EXPECT_EQ(text.find("dtn-serial-key-42"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tavro_gepa
