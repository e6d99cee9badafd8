#include "tavro_gepa/generation/proposer_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "generation_fixtures.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/executor/stored_runtime_outcome.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"

namespace tavro_gepa {
namespace {

using namespace generation_test;
using platform::test_support::parse;

class ProposerRequestTest : public RunFixture {
 protected:
  GepaRunState seed_state() {
    GepaRunState state;
    state.cursor.generation = 7;
    state.candidates.push_back(candidate("gepa_seed", {{"system_prompt", "seed text"}}, "seed",
                                         "full_train_evaluated"));
    return state;
  }
};

TEST_F(ProposerRequestTest, WorkspaceNames) {
  EXPECT_EQ(generation_label(0), "generation_000");
  EXPECT_EQ(generation_label(7), "generation_007");
  EXPECT_EQ(generation_label(1234), "generation_1234");
  EXPECT_EQ(proposer_workspace_dir("/runs/r1", 7), "/runs/r1/proposer_workspaces/generation_007");
}

TEST_F(ProposerRequestTest, SeedOnlyRequest) {
  config_.proposer.model.reset();
  config_.gepa.proposals_per_generation = 2;
  auto& ctx = context();
  GepaRunState state = seed_state();
  auto request = build_proposer_request(ctx, resources(), 0, state);
  ASSERT_TRUE(request) << request.error().to_string();

  std::vector<std::string> keys;
  for (const auto& [key, _] : request->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "backend", "candidates", "execution_mode", "frontier_summary", "generation",
                      "lever_manifest", "merge_evidence_artifacts", "minibatch_failures", "model",
                      "parent", "program", "proposal_artifact_dir", "proposal_count",
                      "rollout_trace_artifact_refs", "run_artifact_dir", "runtime_substrate",
                      "target_modules", "task_pool_rows", "workspace_root"}));
  const std::string run_dir = ctx.artifact_paths.run_dir.string();
  EXPECT_EQ(request->at("backend"), "codex_app_server");
  EXPECT_EQ(request->at("execution_mode"), "local_process");
  EXPECT_EQ(request->at("runtime_substrate"), "local");
  EXPECT_TRUE(request->at("model").is_null());
  EXPECT_EQ(request->at("generation"), 7);
  EXPECT_EQ(request->at("candidates"), Json::array({request->at("parent")}));
  EXPECT_EQ(request->at("workspace_root"), run_dir);
  EXPECT_EQ(request->at("run_artifact_dir"), run_dir);
  EXPECT_EQ(request->at("proposal_artifact_dir"),
            run_dir + "/proposer_workspaces/generation_007");
  EXPECT_EQ(request->at("minibatch_failures"), Json::array());
  EXPECT_EQ(request->at("target_modules"), parse(R"(["system_prompt"])"));
  EXPECT_EQ(request->at("proposal_count"), 2);
  EXPECT_EQ(request->at("frontier_summary").at("schema_version"), "gepa_frontier_summary.v1");
  EXPECT_EQ(request->at("task_pool_rows"), parse(R"({"schema_version": "gepa_task_pools.v1",
      "pareto": {"row_count": 2, "task_ids": ["t1", "t2"], "rows": [
          {"task_id":"t1","text":"first train row"}, {"task_id":"t2","text":"second train row"}]},
      "minibatch": {"row_count": 1, "task_ids": ["t1"], "rows": [
          {"task_id":"t1","text":"first train row"}]},
      "reflection": {"row_count": 0, "task_ids": [], "rows": []},
      "heldout": {"row_count": 0, "task_ids": [], "rows": []}})"));
  // only the evidence files that exist, in the fixed order
  std::vector<std::string> kinds;
  for (const Json& ref : request->at("merge_evidence_artifacts")) kinds.push_back(ref.at("kind"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"workspace_sqlite"}));
  ASSERT_TRUE(platform::write_file_atomic(ctx.artifact_paths.frontier_path, "{}"));
  ASSERT_TRUE(platform::write_file_atomic(ctx.artifact_paths.normalized_event_feed_path, "{}\n"));
  auto refs = proposer_merge_evidence_artifacts(ctx.artifact_paths, 3);
  ASSERT_TRUE(refs);
  // The database is named by its state, not read: the same state gives the same digest, the
  // next step's another; its byte count is the file's.
  auto again = proposer_merge_evidence_artifacts(ctx.artifact_paths, 3);
  auto next = proposer_merge_evidence_artifacts(ctx.artifact_paths, 4);
  ASSERT_TRUE(again && next);
  EXPECT_EQ(refs->back(), again->back());
  EXPECT_NE(refs->back().at("sha256"), next->back().at("sha256"));
  EXPECT_EQ(refs->back().at("bytes"),
            std::filesystem::file_size(ctx.artifact_paths.workspace_db_path));
  EXPECT_EQ(refs->back().at("retention"), "run_evidence");
  kinds.clear();
  for (const Json& ref : *refs) kinds.push_back(ref.at("kind"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"frontier", "events_normalized_jsonl",
                                             "workspace_sqlite"}));
  EXPECT_EQ((*refs)[0].at("retention"), "run_evidence");
  EXPECT_EQ((*refs)[0].at("bytes"), 2);
}

TEST_F(ProposerRequestTest, HeldoutTextNeverInTheRequest) {
  auto& ctx = context();
  GepaRunState state = seed_state();
  SensorFrame heldout;
  heldout.evaluation_stage = "heldout";
  heldout.split = "test";
  heldout.example_id = "h1";
  heldout.metadata = platform::JsonObject{{"rollout_trace", "HELDOUT SECRET ROW"}};
  state.candidates.mutable_at(0).sensor_frames.push_back(heldout);
  auto request = build_proposer_request(ctx, resources(), 0, state);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->dump().find("HELDOUT SECRET ROW"), std::string::npos);
}

TEST_F(ProposerRequestTest, FailuresAndTraceRefs) {
  GepaRunState state = seed_state();
  platform::ArtifactRef trace{"traces/a.json", "rollout_trace_payload", "abc", 3, "run"};
  platform::ArtifactRef other{"x.json", "other", "def", 1, "run"};
  SensorFrame frame;
  frame.artifact_refs = {trace, other};
  state.candidates.mutable_at(0).sensor_frames = {frame};
  CandidateRecord rejected = candidate("gepa_a", {{"system_prompt", "a"}}, "reflector:x",
                                       "rejected_minibatch");
  rejected.parent_id = "gepa_seed";
  rejected.minibatch_reward = 0.25;
  rejected.acceptance_metadata["k"] = 1;
  rejected.sensor_frames = {frame};
  CandidateRecord accepted = rejected;
  accepted.candidate_id = "gepa_b";
  accepted.status = "accepted";
  CandidateRecord trained = rejected;
  trained.candidate_id = "gepa_c";
  trained.train_reward = 0.5;
  CandidateRecord orphan = rejected;
  orphan.candidate_id = "gepa_d";
  orphan.parent_id.reset();
  orphan.minibatch_reward = std::numeric_limits<double>::infinity();
  orphan.sensor_frames.clear();
  state.candidates.mutable_all().insert(state.candidates.mutable_all().end(), {rejected, accepted, trained, orphan});

  EXPECT_EQ(proposer_minibatch_failures(state.candidates), parse(R"([
      {"candidate_id": "gepa_a", "parent_id": "gepa_seed", "status": "rejected_minibatch",
       "minibatch_reward": 0.25, "acceptance": {"k": 1}},
      {"candidate_id": "gepa_d", "parent_id": null, "status": "rejected_minibatch",
       "minibatch_reward": null, "acceptance": {"k": 1}}])"));
  const Json refs = proposer_rollout_trace_artifact_refs(state.candidates);
  ASSERT_EQ(refs.size(), 4u);  // seed, a, b, c; duplicates kept
  EXPECT_EQ(refs[0], parse(R"({"path": "traces/a.json", "kind": "rollout_trace_payload",
                               "sha256": "abc", "bytes": 3, "retention": "run"})"));
}

TEST_F(ProposerRequestTest, ParentOutsideRegistry) {
  auto& ctx = context();
  GepaRunState state = seed_state();
  auto request = build_proposer_request(ctx, resources(), 1, state);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().get_if<platform::OptimizerError::Invariant>()->text,
            "parent index 1 is outside candidate registry");
}

TEST_F(ProposerRequestTest, JobPlanAndStableKey) {
  config_.proposer.model = "m1";
  config_.gepa.proposer_estimated_cost_usd = 0.5;
  config_.gepa.proposer_estimated_total_tokens = 900;
  config_.proposer.timeout_seconds = 60;
  auto& ctx = context();
  GepaRunState state = seed_state();
  auto plan = build_proposer_job_plan(ctx, resources(), 0, state);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->cache_namespace, "gepa:r1:proposer.codex");
  EXPECT_EQ(plan->subject_id, "generation_007");
  EXPECT_EQ(plan->cache_key, platform::RequestCache::cache_key_with_profile(
                                 "gepa:r1:proposer.codex",
                                 proposer_request_identity(plan->request), "gepa_proposer"));
  const Json metadata = parse(R"({"backend": "codex_app_server", "runtime_substrate": "local",
      "generation": 7, "parent_candidate_id": "gepa_seed", "proposal_count": 1})");
  EXPECT_EQ(plan->cache_metadata, metadata);
  Json payload = plan->dispatch_payload;
  EXPECT_EQ(payload.at("request"), plan->request);
  payload.erase("request");
  Json expected_payload = parse(R"({"schema_version": "gepa_runtime_job.v1",
      "dispatch_kind": "proposer", "cache_namespace": "gepa:r1:proposer.codex",
      "cache_profile": "gepa_proposer", "generation": 7, "parent_candidate_id": "gepa_seed"})");
  expected_payload["cache_metadata"] = metadata;
  expected_payload["proposer_workspace_dir"] = plan->request.at("proposal_artifact_dir");
  EXPECT_EQ(payload, expected_payload);
  EXPECT_EQ(plan->effect_payload, parse(R"({"backend": "codex_app_server", "generation": 7,
      "parent_candidate_id": "gepa_seed", "runtime_substrate": "local"})"));
  EXPECT_EQ(plan->effect_metadata.at("algorithm_id"), "tavro_gepa.v1");
  EXPECT_EQ(plan->budget_estimate.max_cost_usd, 0.5);
  EXPECT_EQ(plan->budget_estimate.max_total_tokens, 900u);
  EXPECT_EQ(plan->budget_estimate.max_prompt_tokens, std::nullopt);
  EXPECT_EQ(plan->budget_estimate.max_rollouts, std::nullopt);
  EXPECT_EQ(plan->budget_estimate.max_wall_seconds, 60u);

  // The live database and the event feed change between steps; the key does not.
  ASSERT_TRUE(platform::write_file_atomic(ctx.artifact_paths.normalized_event_feed_path, "{}\n"));
  auto again = build_proposer_job_plan(ctx, resources(), 0, state);
  ASSERT_TRUE(again);
  EXPECT_NE(again->request, plan->request);
  EXPECT_EQ(again->cache_key, plan->cache_key);
  state.cursor.generation = 8;
  EXPECT_NE(build_proposer_job_plan(ctx, resources(), 0, state)->cache_key, plan->cache_key);
}

TEST_F(ProposerRequestTest, StartedDetails) {
  auto& ctx = context();
  GepaRunState state = seed_state();
  for (double reward : {0.0, 0.99, 1.0, 2.5}) {
    SensorFrame frame;
    frame.reward = reward;
    state.candidates.mutable_at(0).sensor_frames.push_back(frame);
  }
  state.candidates.mutable_at(0).train_scores = {{"e1", "t1", 1.0}};
  const Json details = proposer_started_details(ctx, state.candidates, 3, "gepa_seed",
                                                parse(R"({"selector": "x"})"), "/runs/r1");
  EXPECT_EQ(details, parse(R"({"generation": 3, "backend": "codex_app_server", "model": null,
      "proposal_count": 1, "parent_candidate_id": "gepa_seed", "frontier_size": 0,
      "candidate_count": 1, "rollout_row_count": 5, "loss_count": 2, "win_count": 2,
      "workspace": "/runs/r1/proposer_workspaces/generation_003",
      "parent_selection": {"selector": "x"}})"));
}

}  // namespace
}  // namespace tavro_gepa

namespace tavro_gepa {
namespace {

using namespace generation_test;

class ProposerJobPlanning : public RunFixture {};

TEST_F(ProposerJobPlanning, ReplanFindsTheSameJob) {
  auto& ctx = context();
  GepaRunState state;
  state.cursor.generation = 1;
  state.candidates.push_back(candidate("gepa_seed", {{"system_prompt", "seed text"}}));
  auto first = plan_proposer_runtime_job(ctx, resources(), 0, state, env_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->job.job_id, "effect:" + first->effect.runtime_effect_id);
  EXPECT_EQ(first->job.kind, platform::jobs::OptimizerJobKind::Proposer);
  EXPECT_EQ(first->job.payload.at("dispatch_kind"), "proposer");
  // A failed step moved the event feed on; the re-plan still finds the first job.
  ASSERT_TRUE(platform::write_file_atomic(ctx.artifact_paths.normalized_event_feed_path, "{}\n"));
  ASSERT_TRUE(ctx.kept_proposer_request);
  EXPECT_EQ(ctx.kept_proposer_request->job_id, first->job.job_id);
  auto again = plan_proposer_runtime_job(ctx, resources(), 0, state, env_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->job.job_id, first->job.job_id);
  EXPECT_EQ(again->reservation.budget_reservation_id, first->reservation.budget_reservation_id);
  // The stored job keeps the first plan's request, which the second plan's texts need not be.
  EXPECT_FALSE(ctx.kept_proposer_request);
}

// The payload column of a job as it is on disk, and what storing `whole` there gives when the
// store finds its candidate objects by scanning and hashing it.
std::string raw_job_payload_column(platform::workspace::WorkspaceStore& store,
                                   std::string_view run_id, std::string_view job_id) {
  auto select = store.connection().prepare(
      "SELECT payload_json FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2");
  EXPECT_TRUE(select);
  EXPECT_TRUE(select->bind(1, run_id) && select->bind(2, job_id));
  auto row = select->step();
  EXPECT_TRUE(row && *row);
  return std::string(*select->column_text(0));
}

// How many candidate objects the workspace holds.
std::size_t stored_object_count(platform::workspace::WorkspaceStore& store) {
  auto table = store.connection().prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'candidate_objects'");
  if (!table || !*table->step()) return 0;
  auto count = store.connection().prepare("SELECT count(*) FROM candidate_objects");
  EXPECT_TRUE(count && *count->step());
  return static_cast<std::size_t>(*count->column_int64(0));
}

std::string payload_stored_by_scan(std::string text) {
  for (const auto path : platform::workspace::kJobObjectPaths) {
    if (platform::top_level_member(text, path.front()).kind !=
        platform::TopLevelMember::Kind::Found)
      continue;
    text = *platform::keep_object_items(text, path, [](std::string_view, std::string_view) {
      return platform::Result<void>();
    });
  }
  return text;
}

// The request column of the cache's row under `key` as it is on disk, and what the cache
// stores for the normalised request `text` when it finds its candidate objects and lists by
// scanning and hashing it.
std::string raw_cache_request_column(const std::filesystem::path& path, std::string_view key) {
  auto db = platform::SqliteConnection::open(path);
  EXPECT_TRUE(db);
  auto select = db->prepare("SELECT request_json FROM request_response_cache WHERE cache_key = ?1");
  EXPECT_TRUE(select);
  EXPECT_TRUE(select->bind(1, key));
  auto row = select->step();
  EXPECT_TRUE(row && *row);
  return std::string(*select->column_text(0));
}

std::string cache_request_stored_by_scan(std::string text) {
  auto keep = [](std::string_view, std::string_view) { return platform::Result<void>(); };
  for (const std::string_view key : {"candidates", "parent"})
    text = *platform::keep_object_items(text, std::span(&key, 1), keep);
  for (const std::string_view key : {"candidates", "rollout_trace_artifact_refs"})
    text = *platform::keep_item_chunks(text, key, keep);
  return text;
}

// With the request cache on and off (off, the executor of a job this process planned does not
// read the request at all), and the planner's bound on the texts it holds: none held past the
// round that stored them, the first candidates' alone, every one.
struct ProposerJobRoad {
  platform::CacheConfigMode cache_mode;
  std::size_t keep_bytes;
};

// The planner's bound on its texts made `bytes` while it lives.
struct KeepBound {
  std::size_t kept = proposer_text_keep_bytes();
  explicit KeepBound(std::size_t bytes) { proposer_text_keep_bytes() = bytes; }
  ~KeepBound() { proposer_text_keep_bytes() = kept; }
  KeepBound(const KeepBound&) = delete;
  KeepBound& operator=(const KeepBound&) = delete;
};

class ProposerJobRoads : public RunFixture,
                         public ::testing::WithParamInterface<ProposerJobRoad> {};

// The planned job keeps each candidate's part of the request as text and converts again only
// the candidates that changed: over generations that add, change, drop and restore candidates,
// and a process that starts with nothing kept, every stored payload and key is byte for byte
// the from-scratch conversion's; so is the completed job's summary, whether the executor takes
// it from the planner's kept texts or, for a job it did not plan, from the request it read.
// Either way the proposer is given what the stored request decodes to: when this process
// planned the job, the run state's own candidates where the planner found its records to be
// them, else the planner's kept records; the stored request read back once the state's
// candidates moved on from those the planner kept none of. Whatever the planner's bound lets
// go of, it reads back from the workspace (the normalised texts from the request cache), and
// every row is the same.
TEST_P(ProposerJobRoads, StoredPayloadAndKeyAreTheFromScratchOnesWhateverChanged) {
  config_.cache.mode = GetParam().cache_mode;
  const bool cache_on = GetParam().cache_mode != platform::CacheConfigMode::Off;
  const KeepBound bound(GetParam().keep_bytes);
  auto& ctx = context();
  GepaRunState state;
  state.candidates.push_back(candidate("gepa_seed", {{"system_prompt", "seed text"}}));
  auto frame = [](std::string example, double reward, std::string stage) {
    SensorFrame f;
    f.example_id = std::move(example);
    f.reward = reward;
    f.evaluation_stage = std::move(stage);
    f.split = f.evaluation_stage == "heldout" ? "test" : "train";
    f.metadata = platform::JsonObject{{"rollout_trace", "trace of " + f.example_id}};
    f.artifact_refs = {{"traces/" + f.example_id, "rollout_trace_payload", "ab", 2, "run"}};
    return f;
  };
  struct Step {
    std::string change;
    std::function<void(GepaRunState&)> apply;
    std::size_t parent = 0;
    bool executor_keeps = true;  // false: executed as a job another process planned
    bool text_hashed = true;     // the stored normalised text's digest is its SHA-256
    bool state_moves_on = false;  // the state's candidates change before the job runs
  } steps[] = {
      {"the seed alone", [](GepaRunState&) {}},
      {"a new candidate",
       [&](GepaRunState& s) {
         CandidateRecord c = candidate("gepa_a", {{"system_prompt", "a \"quoted\" text"}});
         c.parent_id = "gepa_seed";
         c.minibatch_reward = 0.5;
         c.sensor_frames = {frame("e1", 0.5, "minibatch")};
         s.candidates.push_back(std::move(c));
       },
       1},
      {"frames added to one candidate, a heldout one among them",
       [&](GepaRunState& s) {
         auto& seed = s.candidates.mutable_at(0);
         seed.sensor_frames.push_back(frame("e2", 1.0, "train"));
         seed.sensor_frames.push_back(frame("h1", 0.0, "heldout"));
         seed.train_reward = 1.0;
       }},
      {"nothing changed", [](GepaRunState&) {}, 1},
      {"nothing changed, executed by a process that planned nothing", [](GepaRunState&) {}, 1,
       false},
      {"a candidate dropped and another put in its place",
       [&](GepaRunState& s) {
         auto& all = s.candidates.mutable_all();
         all.erase(all.begin());
         all.push_back(candidate("gepa_b", {{"system_prompt", "b"}}, "reflector:x",
                                 "rejected_minibatch"));
       },
       1},
      {"the registry restored whole", [](GepaRunState& s) {
         std::vector<CandidateRecord> copy = s.candidates.all();
         copy[0].payload.fields["system_prompt"] = "restored";
         s.candidates = std::move(copy);
       }},
      {"a fresh process: nothing kept",
       [&](GepaRunState&) {
         ctx.proposer_candidate_texts.clear();
         ctx.proposer_digest_chains.reset();
       }},
      {"the rounds' keep let go of, as the run's heldout does",
       [&](GepaRunState&) { release_proposer_round_keep(ctx); }},
      {"an earlier candidate changed, the later ones as they were",
       [&](GepaRunState& s) { s.candidates.mutable_at(0).payload.fields["system_prompt"] = "c"; },
       1},
      {"a copy of the state planned in its place, then changed",
       [&](GepaRunState& s) {
         GepaRunState copy = s;
         copy.candidates.mutable_at(1).sensor_frames.push_back(frame("e3", 0.25, "minibatch"));
         s.candidates = copy.candidates;
       },
       1},
      {"a frame's trace reference changed, one added and a reference of another kind beside them",
       [&](GepaRunState& s) {
         auto& refs = s.candidates.mutable_at(1).sensor_frames.back().artifact_refs;
         refs.front().sha256 = "changed";
         refs.push_back({"logs/e3", "container_log", "cd", 4, "run"});
         refs.push_back({"traces/e3b", "rollout_trace_payload", "ef", 8, "run"});
       },
       1},
      {"the parent with those references dropped",
       [&](GepaRunState& s) {
         auto& all = s.candidates.mutable_all();
         all.erase(all.begin() + 1);
         all.push_back(candidate("gepa_c", {{"system_prompt", "c"}}));
       },
       1},
      {"trace references added to an earlier candidate and to the parent, a heldout one among them",
       [&](GepaRunState& s) {
         s.candidates.mutable_at(0).sensor_frames.push_back(frame("e4", 1.0, "train"));
         s.candidates.mutable_at(1).sensor_frames.push_back(frame("h2", 0.0, "heldout"));
         s.candidates.mutable_at(1).sensor_frames.push_back(frame("e5", 0.0, "minibatch"));
       },
       1},
      {"a reward of negative zero, which the cache's digest writes as zero",
       [&](GepaRunState& s) { s.candidates.mutable_at(1).minibatch_reward = -0.0; }, 1, true,
       false},
      {"the state's candidates changed between the plan and the job", [](GepaRunState&) {}, 1,
       true, false, true},
  };
  auto client = *platform::ContainerClient::for_url("http://127.0.0.1:1", env_);
  // Live evidence, which the key leaves out and the executor's key keeps.
  ASSERT_TRUE(platform::write_file_atomic(ctx.artifact_paths.normalized_event_feed_path, "{}\n"));
  std::uint64_t generation = 0;
  std::size_t normalized_let_go = 0;
  for (const Step& step : steps) {
    step.apply(state);
    state.cursor.generation = ++generation;
    // From scratch first: planning writes the database, whose reference names its state.
    auto scratch = build_proposer_job_plan(ctx, resources(), step.parent, state);
    ASSERT_TRUE(scratch) << step.change;
    const std::size_t objects_before = stored_object_count(ctx.workspace);
    auto queued = plan_proposer_runtime_job(ctx, resources(), step.parent, state, env_);
    ASSERT_TRUE(queued) << step.change << ": " << queued.error().to_string();
    const std::size_t objects_stored = stored_object_count(ctx.workspace);
    EXPECT_EQ(queued->effect.idempotency_key, scratch->cache_key) << step.change;
    EXPECT_EQ(queued->effect.cache_key, scratch->cache_key) << step.change;

    std::string stored;
    ASSERT_TRUE(*ctx.workspace.read_optimizer_job_payload_text(
        ctx.run_id(), queued->job.job_id, [&](std::string_view text) { stored = text; }));
    Json expected = parse(stored);
    EXPECT_EQ(expected.at("request"), scratch->request) << step.change;
    expected["request"] = scratch->request;
    EXPECT_EQ(stored, platform::write_canonical(expected)) << step.change;
    // Byte for byte the row a scan of the whole payload stores, whichever way it was written.
    EXPECT_EQ(raw_job_payload_column(ctx.workspace, ctx.run_id(), queued->job.job_id),
              payload_stored_by_scan(stored))
        << step.change;
    EXPECT_EQ(stored.find("trace of h1"), std::string::npos) << step.change;
    EXPECT_TRUE(queued->job.payload.at("request").is_null()) << step.change;
    // What the executor's cache key is taken of: the stored request read back and normalised.
    ASSERT_TRUE(ctx.kept_proposer_request) << step.change;
    EXPECT_EQ(ctx.kept_proposer_request->job_id, queued->job.job_id) << step.change;
    // The stored forms were made from the parts, not by a scan of the payload, and so was the
    // cache's form of the normalised request.
    // Each is held in that form alone, which puts the whole text together byte for byte.
    const KeptProposerRequest& kept_request = *ctx.kept_proposer_request;
    // Held without a bound, the request holds every object; with none, only those its write
    // stored, and the summary only those the workspace does not hold yet and the parent's,
    // which it holds whole.
    if (GetParam().keep_bytes == kProposerTextKeepBytes) {
      EXPECT_EQ(kept_request.request.objects.size(), state.candidates.size()) << step.change;
      EXPECT_EQ(kept_request.summary.objects.size(), state.candidates.size()) << step.change;
    } else if (GetParam().keep_bytes == 0) {
      EXPECT_EQ(kept_request.request.objects.size(), objects_stored - objects_before)
          << step.change;
      const std::string parent_summary(*platform::referenced_object_digest(
          ctx.proposer_candidate_texts[step.parent].summary_reference));
      for (const auto& object : kept_request.summary.objects)
        EXPECT_TRUE(object->digest == parent_summary ||
                    !*ctx.workspace.has_candidate_object(ctx.run_id(), object->digest))
            << step.change;
    }
    EXPECT_EQ(*platform::whole_document(kept_request.request, platform::kRequestObjectPaths),
              platform::write_canonical(expected.at("request")))
        << step.change;

    EXPECT_EQ(*platform::whole_document(kept_request.summary,
                                        std::span(platform::kRequestObjectPaths, 1)),
              platform::write_canonical(runtime_request_summary(expected.at("request"))))
        << step.change;
    EXPECT_FALSE(ctx.kept_proposer_request->stored_normalized.empty()) << step.change;
    std::string normalized;
    platform::write_normalized_canonical(expected.at("request"), kProposerCacheProfile, normalized);
    EXPECT_TRUE(kept_request.normalized.empty()) << step.change;
    // The normalised objects the planner let go of are those the request cache holds (none
    // with the cache off, or without a bound): the whole text is theirs and the held ones put
    // together, and the size counted for it is the whole text's.
    platform::DocumentWithObjects cache_form{kept_request.stored_normalized,
                                             kept_request.normalized_objects};
    std::size_t let_go = 0;
    cache_form.stored_object = [&](std::string_view digest) -> platform::Result<std::string> {
      ++let_go;
      auto text = ctx.request_cache.stored_object(digest);
      EXPECT_TRUE(text && *text) << step.change << ": " << digest;
      return text && *text ? std::move(**text) : std::string();
    };
    EXPECT_EQ(*platform::whole_document(cache_form, platform::kRequestObjectPaths), normalized)
        << step.change;
    if (!cache_on || GetParam().keep_bytes == kProposerTextKeepBytes) {
      EXPECT_EQ(let_go, 0u) << step.change;
    }
    EXPECT_TRUE(let_go == 0 || step.text_hashed) << step.change;
    normalized_let_go += let_go;
    auto from_stored = platform::PreparedCacheRequest::from_stored_text(
        expected.at("cache_namespace").get<std::string>(),
        std::make_shared<const platform::DocumentWithObjects>(kept_request.request),
        kProposerCacheProfile, {kept_request.stored_normalized, kept_request.normalized_objects},
        kept_request.request_hash, kept_request.normalized_key, kept_request.normalized_digest,
        kept_request.normalized_size);
    ASSERT_TRUE(from_stored) << step.change << ": " << from_stored.error().to_string();
    EXPECT_EQ(from_stored->normalized_size(), normalized.size()) << step.change;
    if (let_go == 0) {
      EXPECT_EQ(from_stored->normalized_text(), normalized) << step.change;
    }
    EXPECT_EQ(ctx.kept_proposer_request->request_hash,
              platform::stable_value_hash(expected.at("request")))
        << step.change;
    // Its digest comes with it when the digest is the text's SHA-256.
    const std::string& digest = ctx.kept_proposer_request->normalized_digest;
    EXPECT_EQ(platform::digest_is_text_hash(normalized, 0), step.text_hashed) << step.change;
    EXPECT_EQ(digest.empty(), !step.text_hashed) << step.change;
    if (!digest.empty()) {
      EXPECT_EQ(digest, platform::sha256_text(normalized)) << step.change;
    }
    // Unlike the identity's, it keeps the live evidence.
    EXPECT_NE(normalized.find("events_normalized_jsonl"), std::string::npos) << step.change;
    if (!step.executor_keeps) ctx.kept_proposer_request.reset();
    // Which candidates the round is given: the state's own when the planner found every record
    // to be the state's candidate, while they still are.
    GepaRunState later = state;
    if (step.state_moves_on)
      for (std::size_t i = 0; i < later.candidates.size(); ++i)
        later.candidates.mutable_at(i).status = "moved_on";
    const bool all_same_as_run =
        std::all_of(ctx.proposer_candidate_texts.begin(), ctx.proposer_candidate_texts.end(),
                    [](const ProposerCandidateText& t) { return t.same_as_run; });
    const bool any_same_as_run =
        std::any_of(ctx.proposer_candidate_texts.begin(), ctx.proposer_candidate_texts.end(),
                    [](const ProposerCandidateText& t) { return t.same_as_run; });
    EXPECT_TRUE(any_same_as_run) << step.change;

    // The job executed: its answer is cached under what the stored request, read back and
    // prepared from scratch, gives.
    GepaRuntimeExecutor executor{.store = ctx.workspace,
                                 .request_cache = ctx.request_cache,
                                 .context = ctx,
                                 .container_client = client,
                                 .env = env_,
                                 .run_candidates = &later.candidates};
    // The proposer is given what the stored request decodes to.
    const Json& stored_request = expected.at("request");
    int calls = 0;
    executor.run_proposer = [&](GepaRunContext&, const platform::PromptProgram& program,
                                const CandidateRecord& parent,
                                const std::vector<CandidateRecord>& candidates, std::uint64_t,
                                const Json& task_pool_rows, std::string) -> Result<Json> {
      ++calls;
      const bool from_keep = step.executor_keeps && !step.state_moves_on;
      EXPECT_EQ(&candidates == &later.candidates.all(), from_keep && all_same_as_run)
          << step.change;
      EXPECT_EQ(&candidates == &ctx.proposer_candidate_records, false) << step.change;
      EXPECT_EQ(platform::record::to_json(program), stored_request.at("program")) << step.change;
      EXPECT_EQ(platform::record::to_json(parent), stored_request.at("parent")) << step.change;
      Json given = Json::array();
      for (const CandidateRecord& c : candidates) given.push_back(platform::record::to_json(c));
      EXPECT_EQ(given, stored_request.at("candidates")) << step.change;
      EXPECT_EQ(task_pool_rows, stored_request.at("task_pool_rows")) << step.change;
      return Json{{"proposals", Json::array({Json{{"payload", {{"system_prompt", "new"}}},
                                                  {"proposal_type", "mutation"}}})}};
    };
    auto done = executor.execute_one_pending_optimizer_job(ctx.run_id(), queued->job.job_id);
    ASSERT_TRUE(done) << step.change << ": " << done.error().to_string();
    EXPECT_EQ(calls, 1) << step.change;
    EXPECT_FALSE(ctx.kept_proposer_request) << step.change;
    const platform::PreparedCacheRequest prepared(expected.at("cache_namespace").get<std::string>(),
                                                  expected.at("request"), kProposerCacheProfile);
    EXPECT_EQ(std::get<RuntimeProposerOutcome>(*done).cache_key, prepared.cache_key()) << step.change;
    if (cache_on) {
      auto found = ctx.request_cache.find_equivalent(prepared);
      ASSERT_TRUE(found && *found) << step.change;
      EXPECT_EQ((*found)->cache_key, prepared.cache_key()) << step.change;
      // Byte for byte the row a scan of the whole normalised request stores, whichever way the
      // store was given it.
      EXPECT_EQ(raw_cache_request_column(ctx.request_cache.path(), prepared.cache_key()),
                cache_request_stored_by_scan(normalized))
          << step.change;
    }

    // The completed job keeps the summary a whole read of its stored payload gives.
    std::string completed;
    ASSERT_TRUE(*ctx.workspace.read_optimizer_job_payload_text(
        ctx.run_id(), queued->job.job_id, [&](std::string_view text) { completed = text; }));
    const Json summary = parse(completed);
    EXPECT_EQ(completed, platform::write_canonical(summary)) << step.change;
    EXPECT_EQ(raw_job_payload_column(ctx.workspace, ctx.run_id(), queued->job.job_id),
              payload_stored_by_scan(completed))
        << step.change;
    EXPECT_EQ(platform::write_canonical(summary.at("request_summary")),
              platform::write_canonical(runtime_request_summary(expected.at("request"))))
        << step.change;
    // The outcome its consumer reads is the stored form of the one returned: nothing after the
    // executor stores it again.
    auto outcome = stored_runtime_outcome(*done);
    ASSERT_TRUE(outcome) << step.change << ": " << outcome.error().to_string();
    EXPECT_EQ(platform::write_canonical(summary.at("runtime_outcome")),
              platform::write_canonical(outcome->to_json()))
        << step.change;
    // The pending payload with what completing it wrote (its identity keys, the outcome).
    Json whole = expected;
    for (const auto& [key, value] : summary.items())
      if ((whole.contains(key) && key != "schema_version") || key == "runtime_outcome")
        whole[key] = value;
    EXPECT_EQ(completed,
              platform::write_canonical(runtime_job_summary(whole.get<platform::JsonObject>())))
        << step.change;
  }
  // Without a bound, with the cache on, the rounds' requests named normalised texts the
  // planner no longer held.
  if (cache_on && GetParam().keep_bytes == 0) {
    EXPECT_GT(normalized_let_go, 0u);
  }
}

// The holder's write of its outcome, between the claim and the completion, which a kill leaves
// as the row: byte for byte what a scan of the whole payload stores, and it reads back whole.
TEST_F(ProposerJobPlanning, TheOutcomeWriteStoresWhatAScanOfTheWholePayloadStores) {
  auto& ctx = context();
  GepaRunState state;
  state.cursor.generation = 1;
  state.candidates.push_back(candidate("gepa_seed", {{"system_prompt", "seed text"}}));
  CandidateRecord other = candidate("gepa_a", {{"system_prompt", "a text"}});
  other.parent_id = "gepa_seed";
  state.candidates.push_back(std::move(other));
  auto queued = plan_proposer_runtime_job(ctx, resources(), 1, state, env_);
  ASSERT_TRUE(queued) << queued.error().to_string();
  std::string planned;
  ASSERT_TRUE(*ctx.workspace.read_optimizer_job_payload_text(
      ctx.run_id(), queued->job.job_id, [&](std::string_view text) { planned = text; }));

  auto client = *platform::ContainerClient::for_url("http://127.0.0.1:1", env_);
  GepaRuntimeExecutor executor{.store = ctx.workspace,
                               .request_cache = ctx.request_cache,
                               .context = ctx,
                               .container_client = client,
                               .env = env_,
                               .run_candidates = &state.candidates};
  auto held = executor.begin_pending_optimizer_job(ctx.run_id(), queued->job.job_id);
  ASSERT_TRUE(held) << held.error().to_string();
  ASSERT_TRUE(held->request);
  EXPECT_FALSE(held->request->text->objects.empty());
  const RuntimeEffectOutcome outcome = RuntimeProposerOutcome{
      .provider_cost_usd = std::nullopt, .proposals = {}, .backend = "codex_app_server",
      .runtime_substrate = "local", .evidence_warnings = {}, .cache_key = "k",
      .workspace = std::nullopt, .response = Json::object(), .usage = {}, .cost_usd = 0.0,
      .cache_hit = false};
  auto stored = persist_runtime_outcome_before_completion(ctx.workspace, held->job,
                                                          held->lease_id, outcome, &*held->request);
  ASSERT_TRUE(stored && *stored) << (stored ? "lease lost" : stored.error().to_string());

  std::string whole;
  ASSERT_TRUE(*ctx.workspace.read_optimizer_job_payload_text(
      ctx.run_id(), queued->job.job_id, [&](std::string_view text) { whole = text; }));
  Json expected = parse(planned);
  expected["runtime_outcome"] = parse(whole).at("runtime_outcome");
  EXPECT_EQ(whole, platform::write_canonical(expected));
  EXPECT_EQ(raw_job_payload_column(ctx.workspace, ctx.run_id(), queued->job.job_id),
            payload_stored_by_scan(whole));
}

// A candidate whose frames changed is converted again frame by frame, the frames it had taken
// from the texts kept for it: after each change, in place or appended, the kept texts, and
// whether the round may be given the state's own candidate, are what a plan that kept nothing
// makes. A frame changed in place to one of the same text but other number types (which read
// back as they are written, an unsigned integer) is not the state's candidate once read back.
TEST_F(ProposerJobPlanning, FramesConvertedAgainOnlyWhereTheyChangedGiveTheWholeTexts) {
  auto& ctx = context();
  auto frame = [](std::string example, Json tokens) {
    SensorFrame f;
    f.example_id = example;
    f.reward = 0.5;
    f.evaluation_stage = "minibatch";
    f.split = "train";
    f.usage = Json{{"tokens", std::move(tokens)}};
    f.metadata = platform::JsonObject{{"rollout_trace", "trace of " + example}};
    f.artifact_refs = {{"traces/" + example, "rollout_trace_payload", "ab", 2, "run"}};
    return f;
  };
  GepaRunState state;
  state.candidates.push_back(candidate("gepa_seed", {{"system_prompt", "seed text"}}));
  state.candidates.mutable_at(0).sensor_frames = {frame("e1", 5u), frame("e2", 7u)};
  CandidateRecord a = candidate("gepa_a", {{"system_prompt", "a text"}});
  a.parent_id = "gepa_seed";
  a.sensor_frames = {frame("e3", 1u)};
  state.candidates.push_back(std::move(a));
  struct Step {
    std::string change;
    std::function<void(GepaRunState&)> apply;
    bool seed_same_as_run;
  } steps[] = {
      {"first plan", [](GepaRunState&) {}, true},
      {"a frame appended",
       [&](GepaRunState& s) {
         s.candidates.mutable_at(0).sensor_frames.push_back(frame("e4", 2u));
       },
       true},
      {"a frame's count made a signed integer, its text the same",
       [](GepaRunState& s) {
         s.candidates.mutable_at(0).sensor_frames[0].usage["tokens"] = std::int64_t{5};
       },
       false},
      {"and unsigned again",
       [](GepaRunState& s) { s.candidates.mutable_at(0).sensor_frames[0].usage["tokens"] = 5u; },
       true},
      {"a failure with an unsigned detail",
       [](GepaRunState& s) {
         s.candidates.mutable_at(0).sensor_frames[0].failure =
             platform::FailurePayload::make(platform::OptimizerFailureType::Internal, "r", "m",
                                            false)
                 .with_detail("status", 5u);
       },
       true},
      {"the detail made a signed integer, its text the same",
       [](GepaRunState& s) {
         s.candidates.mutable_at(0).sensor_frames[0].failure->details["status"] = std::int64_t{5};
       },
       false},
      {"unsigned again, and side information with an unsigned count",
       [](GepaRunState& s) {
         auto& f = s.candidates.mutable_at(0).sensor_frames[0];
         f.failure->details["status"] = 5u;
         f.actionable_side_info = Json{{"count", 2u}};
       },
       true},
      {"the count made a signed integer, its text the same",
       [](GepaRunState& s) {
         (*s.candidates.mutable_at(0).sensor_frames[0].actionable_side_info)["count"] =
             std::int64_t{2};
       },
       false},
      {"and unsigned once more",
       [](GepaRunState& s) {
         (*s.candidates.mutable_at(0).sensor_frames[0].actionable_side_info)["count"] = 2u;
       },
       true},
      {"a frame's reward made negative zero",
       [](GepaRunState& s) { s.candidates.mutable_at(0).sensor_frames[1].reward = -0.0; }, true},
      {"a frame's metadata changed in place",
       [](GepaRunState& s) {
         s.candidates.mutable_at(0).sensor_frames[1].metadata =
             platform::JsonObject{{"rollout_trace", "another trace"}};
       },
       true},
      // A kept frame is compared around its metadata: each part changed alone, its length kept.
      {"a frame's metadata made another text of its length",
       [](GepaRunState& s) {
         s.candidates.mutable_at(0).sensor_frames[1].metadata =
             platform::JsonObject{{"rollout_trace", "another track"}};
       },
       true},
      {"a member before the metadata made another text of its length",
       [](GepaRunState& s) { s.candidates.mutable_at(0).sensor_frames[1].example_id = "e9"; },
       true},
      {"a member after the metadata made another text of its length",
       [](GepaRunState& s) { s.candidates.mutable_at(0).sensor_frames[1].split = "trial"; }, true},
      {"two frames swapped",
       [](GepaRunState& s) {
         auto& frames = s.candidates.mutable_at(0).sensor_frames;
         std::swap(frames[0], frames[2]);
       },
       true},
      {"a heldout frame appended",
       [&](GepaRunState& s) {
         SensorFrame heldout = frame("h1", 3u);
         heldout.evaluation_stage = "heldout";
         heldout.split = "test";
         s.candidates.mutable_at(0).sensor_frames.push_back(std::move(heldout));
       },
       false},
      {"the candidates in the other order, each index's texts another candidate's",
       [](GepaRunState& s) {
         auto& all = s.candidates.mutable_all();
         std::swap(all[0], all[1]);
       },
       false},
  };
  struct Kept {
    std::string text, normalized, summary, reference, summary_reference;
    bool decoded, same_as_run, hashed;
    std::size_t frames;
    bool operator==(const Kept&) const = default;
  };
  auto kept = [&] {
    std::vector<Kept> out;
    for (const ProposerCandidateText& t : ctx.proposer_candidate_texts)
      out.push_back({t.object->text, t.normalized->text, t.summary->text, t.reference,
                     t.summary_reference, t.decoded, t.same_as_run, t.normalized_text_hashed,
                     t.frames.size()});
    return out;
  };
  std::uint64_t generation = 0;
  for (const Step& step : steps) {
    step.apply(state);
    state.cursor.generation = ++generation;
    ASSERT_TRUE(plan_proposer_runtime_job(ctx, resources(), 1, state, env_)) << step.change;
    const std::vector<Kept> kept_over_rounds = kept();
    const std::vector<CandidateRecord> records = ctx.proposer_candidate_records;
    release_proposer_round_keep(ctx);
    state.cursor.generation = ++generation;
    ASSERT_TRUE(plan_proposer_runtime_job(ctx, resources(), 1, state, env_)) << step.change;
    EXPECT_EQ(kept_over_rounds, kept()) << step.change;
    EXPECT_EQ(records, ctx.proposer_candidate_records) << step.change;
    const std::size_t seed = state.candidates[0].candidate_id == "gepa_seed" ? 0 : 1;
    EXPECT_EQ(kept_over_rounds[seed].same_as_run, step.seed_same_as_run) << step.change;
    // Converted frame by frame, whole neither time.
    EXPECT_GT(kept_over_rounds[seed].frames, 0u) << step.change;
  }
}

// Whether a frame's text reads back as the frame turns on its metadata too, which lies five
// levels inside the request: a metadata nested as deep as the reader still takes back inside
// the request gives the round the state's own candidate, one level deeper does not (the
// round then decodes the candidate from the request's text).
TEST_F(ProposerJobPlanning, AFramesMetadataDecidesWhetherItsCandidateReadsBack) {
  auto nested = [](int depth) {
    Json value = "leaf";
    for (int i = 1; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
  };
  struct Case {
    std::string name;
    platform::JsonObject metadata;
    bool same_as_run;
  } cases[] = {
      {"shallow", {{"rollout_trace", "trace"}}, true},
      {"numbers of every kind", {{"u", 7u}, {"i", -7}, {"z", -0.0}, {"f", 0.1}}, true},
      {"a level above the reader's depth", {{"n", nested(platform::kJsonMaxDepth - 6)}}, true},
      {"at the reader's depth", {{"n", nested(platform::kJsonMaxDepth - 5)}}, true},
      {"one level deeper", {{"n", nested(platform::kJsonMaxDepth - 4)}}, false},
      {"two levels deeper", {{"n", nested(platform::kJsonMaxDepth - 3)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& ctx = context();
    release_proposer_round_keep(ctx);
    ctx.proposer_candidate_texts.clear();
    GepaRunState state;
    state.candidates.push_back(candidate("gepa_seed", {{"system_prompt", "seed text"}}));
    SensorFrame frame;
    frame.example_id = "e1";
    frame.reward = 0.5;
    frame.evaluation_stage = "minibatch";
    frame.split = "train";
    frame.metadata = c.metadata;
    state.candidates.mutable_at(0).sensor_frames = {frame};
    state.cursor.generation = 1;
    ASSERT_TRUE(plan_proposer_runtime_job(ctx, resources(), 0, state, env_));
    ASSERT_EQ(ctx.proposer_candidate_texts.size(), 1u);
    const ProposerCandidateText& kept = ctx.proposer_candidate_texts[0];
    EXPECT_EQ(kept.same_as_run, c.same_as_run);
    EXPECT_FALSE(kept.frames.empty()) << "converted frame by frame";
  }
}

INSTANTIATE_TEST_SUITE_P(
    CacheModesAndBounds, ProposerJobRoads,
    ::testing::Values(
        ProposerJobRoad{platform::CacheConfigMode::Readwrite, kProposerTextKeepBytes},
        ProposerJobRoad{platform::CacheConfigMode::Off, kProposerTextKeepBytes},
        ProposerJobRoad{platform::CacheConfigMode::Readwrite, 0},
        ProposerJobRoad{platform::CacheConfigMode::Off, 0},
        // A few hundred bytes: the first candidates' texts at most.
        ProposerJobRoad{platform::CacheConfigMode::Readwrite, 700}));

}  // namespace
}  // namespace tavro_gepa
