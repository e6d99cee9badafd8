/*
 * Checks the records behind the asynchronous pipeline: the ids built for partials, leases, chunks
 * and releases, the rules over queues, leases and chunks, the reading of a staleness review, and
 * the JSON form of the cursor. Queues, leases and partials all live in one
 * GepaAsyncPipelineCursorState, which the tests fill by hand or read from text. Refreshing that
 * state recomputes its derived members, such as the pending ids and the terminal readiness, from
 * what the queues, leases and partials hold at that moment. Only the restored lease test needs a
 * database; the others work in memory.
 */
#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/state/pipeline_state.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using tavro_optimizer_platform::workspace::WorkspaceStore;
namespace jobs = tavro_optimizer_platform::jobs;

Json parse(std::string_view text) { return tavro_optimizer_platform::test_support::parse(text); }

// Gives the error text for input that must not read as a T. If it does read, the failed check is
// recorded and the empty string returned makes the caller's search for a message fail too.
template <typename T>
std::string read_error(std::string_view text) {
  auto read = record::from_json_text<T>(text);
  EXPECT_FALSE(read) << text;
  return read ? std::string() : read.error().to_string();
}

TEST(AsyncIds, PartialIdPadsToThreeDigitsAndKeepsProposalsApart) {
  EXPECT_EQ(async_partial_id("seed_full_train", 0), "async:seed_full_train:generation_000");
  EXPECT_EQ(async_partial_id("proposer", 12), "async:proposer:generation_012");
  // Three digits are the minimum width, not a limit: 12 becomes 012, while 1234 keeps all four
  // digits. Text order therefore matches number order only below 1000.
  EXPECT_EQ(async_partial_id("candidate_minibatch", 1234),
            "async:candidate_minibatch:generation_1234");
  // The proposal suffix appears only when a proposal index is passed, and it is not padded.
  EXPECT_EQ(async_partial_id("candidate_minibatch", 3, 2),
            "async:candidate_minibatch:generation_003:proposal_2");
  EXPECT_EQ(async_lease_id("rollout", "job_7"), "async:rollout:job_7");
}

TEST(AsyncIds, ChunkReleaseAndReviewIdsAreStable) {
  const std::vector<std::string> cands{"c1"}, rows{"r1", "r2"};
  // The same inputs must give the same id, so that a chunk can be recognized when it is built
  // again; the id is the prefix and 16 more characters.
  const auto chunk = rollout_chunk_id("candidate_minibatch", 2, 0, 4, cands, rows);
  EXPECT_EQ(chunk, rollout_chunk_id("candidate_minibatch", 2, 0, 4, cands, rows));
  EXPECT_EQ(chunk.rfind("gepa_chunk_", 0), 0u);
  EXPECT_EQ(chunk.size(), std::string("gepa_chunk_").size() + 16);
  // The proposal index and the first row feed the id.
  EXPECT_NE(chunk, rollout_chunk_id("candidate_minibatch", 2, 1, 4, cands, rows));
  EXPECT_NE(chunk, rollout_chunk_id("candidate_minibatch", 2, 0, 5, cands, rows));
  const auto spec = speculative_release_id("p", 4, 8);
  EXPECT_EQ(spec, speculative_release_id("p", 4, 8));
  EXPECT_NE(spec, speculative_release_id("p", 5, 8));
  // The partial id contains the release id, so two releases of the same partial get different
  // partial ids.
  EXPECT_EQ(speculative_evaluate_partial_id("p", spec), "p:speculative:" + spec);
}

// Items are named job-partial, with "none" for an absent part, so the lists of kept names below
// can be read without looking up the items.
GepaAsyncLaneWorkItem propose_item(std::string name, std::optional<std::string> job,
                                   std::optional<std::string> partial) {
  GepaAsyncLaneWorkItem item;
  item.item_id = std::move(name);
  item.job_id = std::move(job);
  item.partial_id = std::move(partial);
  return item;
}

// When the lease has a partial, the partial alone decides: Q removes A-Q and K-Q, though K is
// another job, and keeps A-none. When it has none, an item goes only if its job matches and it has
// no partial either: A-none goes and A-Q stays. Items without both ids are never consumed here.
TEST(WorkItems, RemovalOnConsumption) {
  struct Case {
    std::optional<std::string> lease_partial;
    std::vector<std::string> kept;
  };
  // Items: job A/partial Q, no job/partial P, job K/partial Q, job A/no partial,
  // job K/no partial, no job/no partial.
  const std::vector<Case> cases{
      {"P", {"A-Q", "K-Q", "A-none", "K-none", "none-none"}},
      {"Q", {"none-P", "A-none", "K-none", "none-none"}},
      {std::nullopt, {"A-Q", "none-P", "K-Q", "K-none", "none-none"}},
  };
  for (const auto& c : cases) {
    std::vector<GepaAsyncLaneWorkItem> queue{
        propose_item("A-Q", "A", "Q"),     propose_item("none-P", std::nullopt, "P"),
        propose_item("K-Q", "K", "Q"),     propose_item("A-none", "A", std::nullopt),
        propose_item("K-none", "K", std::nullopt),
        propose_item("none-none", std::nullopt, std::nullopt)};
    // The queue is changed in place, and the items that stay keep their order, which the
    // comparison of the two lists relies on.
    remove_consumed_propose_items(queue, "A", c.lease_partial);
    std::vector<std::string> kept;
    for (const auto& item : queue) kept.push_back(item.item_id);
    EXPECT_EQ(kept, c.kept) << c.lease_partial.value_or("(none)");
  }
}

TEST(WorkItems, PendingForStages) {
  GepaAsyncPipelineCursorState state;
  GepaAsyncLaneWorkItem item;
  item.stage = "candidate_minibatch";
  struct Case {
    const char* where;
    std::vector<std::string> stages;
    bool pending;
  };
  // The rollout and evaluate queues count as pending stage work and the propose queue does not.
  // Stage names are compared with their case, and an empty stage list matches nothing.
  const std::vector<Case> cases{
      {"rollout", {"parent_minibatch_reference", "candidate_minibatch"}, true},
      {"evaluate", {"candidate_minibatch"}, true},
      {"propose", {"candidate_minibatch"}, false},
      {"rollout", {"Candidate_Minibatch"}, false},
      {"rollout", {}, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh state, so exactly one queue holds the item and the answer can
    // come only from that queue.
    GepaAsyncPipelineCursorState s;
    if (std::string(c.where) == "rollout") s.rollout_queue.push_back(item);
    if (std::string(c.where) == "evaluate") s.evaluate_queue.push_back(item);
    if (std::string(c.where) == "propose") s.propose_queue.push_back(item);
    EXPECT_EQ(async_stage_work_pending(s, c.stages), c.pending) << c.where;
  }
  // A lease counts as well: all queues of this state are empty, and the stage of the lease alone
  // makes the work pending.
  GepaAsyncLaneLease lease;
  lease.stage = "seed_full_train";
  state.lane_leases["j"] = lease;
  EXPECT_TRUE(async_stage_work_pending(state, {"seed_full_train"}));
}

TEST(Leases, OrdersCompareBytesPrefixFirst) {
  GepaAsyncPipelineCursorState state;
  // Inserted out of order on purpose. Keys compare as text, so job_10 comes before job_9 because
  // '1' is less than '9', and job_1 comes before job_10 because it is its prefix.
  for (const char* job : {"job_9", "job_10", "job_1"}) {
    GepaAsyncLaneLease lease;
    lease.lane = "rollout";
    lease.job_id = job;
    lease.lease_id = async_lease_id("rollout", job);
    state.lane_leases[job] = lease;
  }
  GepaAsyncLaneLease proposer;
  proposer.lane = "propose";
  proposer.job_id = "job_z";
  proposer.lease_id = async_lease_id("propose", "job_z");
  state.lane_leases["job_z"] = proposer;

  std::vector<std::string> keys;
  for (const auto& [key, lease] : state.lane_leases) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"job_1", "job_10", "job_9", "job_z"}));
  std::vector<std::string> by_lease;
  // The lease id has the lane ahead of the job, so async:propose:job_z sorts before
  // async:rollout:job_1, and job_z moves from last by key to first by lease id.
  for (const auto* lease : leases_in_lease_id_order(state)) by_lease.push_back(*lease->job_id);
  EXPECT_EQ(by_lease, (std::vector<std::string>{"job_z", "job_1", "job_10", "job_9"}));
  // Four leases are held, but the one in the propose lane is not a rollout lease.
  EXPECT_EQ(rollout_lease_count(state), 3u);
  // Pending job ids follow the key order of the map, not the lease id order.
  EXPECT_EQ(pending_job_ids(state), keys);
}

class RestoredLeaseTest : public tavro_optimizer_platform::test_support::TempDirTest {};

// Looks up the job of each lease in the store, in lease id order, and returns the first one that
// is still held. A lease whose job is finished is passed over, and one without a job id is not
// looked up.
TEST_F(RestoredLeaseTest, FindsTheFirstHeldJobInLeaseIdOrder) {
  auto store = WorkspaceStore::open(dir_ / "workspace.sqlite");
  ASSERT_TRUE(store) << store.error().to_string();
  // The jobs recorded below belong to run-1, so the row of that run goes in first.
  auto run = store->connection().prepare(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('run-1', 'running', "
      "'{}', 'off', 'ns', '/o', '/o/r', '/o/r/m.json', '2026-01-01T00:00:00Z', datetime('now'))");
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->run());
  // ASSERT_TRUE returns from the function it stands in, so the lambda must return void, and a
  // failure inside it does not end the test.
  auto seed = [&](const char* id, jobs::OptimizerJobStatus status) {
    auto job = jobs::OptimizerJob::make(id, "run-1", jobs::OptimizerJobKind::Rollout);
    job.status = status;
    auto done = store->record_optimizer_job(job);
    ASSERT_TRUE(done) << done.error().to_string();
  };
  seed("job_1", jobs::OptimizerJobStatus::Completed);
  seed("job_10", jobs::OptimizerJobStatus::Running);
  seed("job_9", jobs::OptimizerJobStatus::Leased);

  GepaAsyncPipelineCursorState state;
  for (const char* job : {"job_9", "job_10", "job_1"}) {
    GepaAsyncLaneLease lease;
    lease.lane = "rollout";
    lease.job_id = job;
    lease.lease_id = async_lease_id("rollout", job);
    state.lane_leases[job] = lease;
  }
  state.lane_leases["inert"] = GepaAsyncLaneLease{};  // no job id: never loaded

  // In lease id order job_1 comes first but is Completed, so the search goes on to job_10, which
  // is Running. job_9 comes later and is not the answer, although it was inserted first.
  auto found = find_restored_unclaimable_lease(*store, "run-1", state);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->job.job_id, "job_10");
  EXPECT_EQ((*found)->job.status, jobs::OptimizerJobStatus::Running);

  // With these two gone, only the completed job_1 and the lease without a job id remain: a success
  // that holds no value, not an error.
  state.lane_leases.erase("job_10");
  state.lane_leases.erase("job_9");
  found = find_restored_unclaimable_lease(*store, "run-1", state);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());

  // A job id that the store does not know is an error and not a skip; otherwise a lease pointing
  // at a lost job would pass unnoticed.
  state.lane_leases["job_x"].job_id = "job_x";
  found = find_restored_unclaimable_lease(*store, "run-1", state);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().to_string().find("optimizer job does not exist"), std::string::npos);
}

// A chunk counts as folded when its status is exactly "folded" or its flag is set; either one is
// enough, and "Folded" does not match. The answer is true only if that holds for each chunk of
// each partial.
TEST(Partials, AllFoldedRule) {
  struct Case {
    const char* status;
    bool folded;
    bool counts;
  };
  const std::vector<Case> cases{{"folded", false, true},
                                {"leased", true, true},
                                {"Folded", false, false},
                                {"leased", false, false}};
  for (const auto& c : cases) {
    GepaAsyncPipelineCursorState state;
    // A state without partials has no open chunk, so the answer is true.
    EXPECT_TRUE(async_rollout_chunks_folded(state));
    state.candidate_partials["a"].rollout_chunks["x"].folded = true;
    state.candidate_partials["b"];  // a partial without chunks
    EXPECT_TRUE(async_rollout_chunks_folded(state));
    // The third partial holds the chunk under test. The two before it already count as folded, so
    // this chunk alone decides the result.
    auto& chunk = state.candidate_partials["c"].rollout_chunks["y"];
    chunk.status = c.status;
    chunk.folded = c.folded;
    EXPECT_EQ(async_rollout_chunks_folded(state), c.counts) << c.status << c.folded;
  }
}

// The reader expects the reviewer's document under the outer "verdict" member; the document then
// has its own "verdict" or "decision" inside.
Json response_with(std::string_view document) {
  Json r = Json::object();
  r["verdict"] = parse(document);
  return r;
}

TEST(StalenessReviews, VerdictTable) {
  GepaAsyncLaneWorkItem item;
  item.item_id = "async:candidate_minibatch:generation_001";
  // The stale gap is the current pool version minus this one: 3 - 1 = 2 for each accepted case
  // below.
  item.parent_pool_version = 1;
  struct Case {
    const char* document;
    const char* verdict;  // nullptr: the review fails
  };
  // The word is trimmed and lowercased, then synonyms are mapped: accept_as_is to accept, drop to
  // discard, repair to patch. "decision" is read only when "verdict" is absent: a null verdict
  // counts as present, so that case fails even with a valid decision beside it.
  const std::vector<Case> cases{
      {R"({"verdict": "  Accept_As_Is "})", "accept"},
      {R"({"verdict": "accept"})", "accept"},
      {R"({"verdict": "DROP"})", "discard"},
      {R"({"verdict": "discard"})", "discard"},
      {R"({"verdict": "Repair"})", "patch"},
      {R"({"decision": "drop"})", "discard"},
      {R"({"verdict": "maybe"})", nullptr},
      {R"({})", nullptr},
      {R"({"verdict": null, "decision": "discard"})", nullptr},
      {R"({"verdict": 3})", nullptr},
  };
  for (const auto& c : cases) {
    auto review = staleness_review_from_response(item, 3, response_with(c.document));
    if (c.verdict == nullptr) {
      ASSERT_FALSE(review) << c.document;
      EXPECT_EQ(review.error().error_code(), "tavro_optimizer_proposer_error");
      continue;
    }
    ASSERT_TRUE(review) << c.document << review.error().to_string();
    EXPECT_EQ(review->verdict, c.verdict) << c.document;
    EXPECT_EQ(review->stale_gap, 2u);
  }
  auto missing = staleness_review_from_response(item, 3, response_with("{}"));
  EXPECT_NE(missing.error().to_string().find("missing verdict"), std::string::npos);
  auto unsupported = staleness_review_from_response(item, 3, response_with(R"({"verdict":"x"})"));
  EXPECT_NE(unsupported.error().to_string().find("unsupported verdict \"x\""), std::string::npos);
  // The reviewer's word is shown escaped, so a quote in it cannot end the quoted text.
  auto quoting = staleness_review_from_response(item, 3, response_with(R"({"verdict":"a\"b\nc"})"));
  ASSERT_FALSE(quoting);
  EXPECT_TRUE(quoting.error().to_string().ends_with(R"(unsupported verdict "a\"b\nc")"))
      << quoting.error().to_string();
  // Here the outer "verdict" member itself is absent, which fails just like an empty document
  // inside it.
  EXPECT_FALSE(staleness_review_from_response(item, 3, parse("{}")));
}

TEST(StalenessReviews, ReasonIdAndWorkspace) {
  GepaAsyncLaneWorkItem item;
  item.item_id = "i1";
  Json response = response_with(R"({"verdict": "drop", "reason": ""})");
  // The workspace sits on the response, beside the document. A value that is not a string is
  // dropped and does not fail the review.
  response["workspace"] = 5;
  auto a = staleness_review_from_response(item, 2, response);
  ASSERT_TRUE(a);
  // An empty reason that was given is kept; the default text is used only when the reason is
  // absent, as in the last case below.
  EXPECT_EQ(a->reason, "");
  EXPECT_FALSE(a->reviewer_workspace);
  EXPECT_EQ(a->review_id.rfind("gepa_review_", 0), 0u);
  // The derived id depends only on the input, so reading the same response again gives the same
  // review id and not a second review.
  EXPECT_EQ(a->review_id, staleness_review_from_response(item, 2, response)->review_id);
  // "drop" and "discard" differ; so do other items and other pool versions.
  EXPECT_NE(a->review_id,
            staleness_review_from_response(item, 2, response_with(R"({"verdict":"discard","reason":""})"))->review_id);
  EXPECT_NE(a->review_id, staleness_review_from_response(item, 3, response)->review_id);
  item.item_id = "i2";
  EXPECT_NE(a->review_id, staleness_review_from_response(item, 2, response)->review_id);

  // A review id given in the document is taken as it is, without the gepa_review_ prefix of a
  // derived one.
  auto own = staleness_review_from_response(
      item, 2, response_with(R"({"verdict": "accept", "review_id": "r-9"})"));
  EXPECT_EQ(own->review_id, "r-9");
  EXPECT_EQ(own->reason, "reflective reviewer did not provide a reason");
}

TEST(CursorState, EmptyFormsAndWrittenKeys) {
  // An empty object, an empty list and null for these collections all read as the default state,
  // so a cursor that lacks them still loads.
  for (const char* text : {"{}", "[]",
                           R"({"propose_queue": null, "lane_leases": null, "pending_job_ids": null})"}) {
    auto state = record::from_json_text<GepaAsyncPipelineCursorState>(text);
    ASSERT_TRUE(state) << text << state.error().to_string();
    EXPECT_EQ(*state, GepaAsyncPipelineCursorState{}) << text;
  }
  const Json written = record::to_json(GepaAsyncPipelineCursorState{});
  // All 17 members are written even when unset, as null or as an empty collection; a new member
  // changes this count.
  EXPECT_EQ(written.size(), 17u);
  EXPECT_TRUE(written["parent_pool_version"].is_null());
  EXPECT_TRUE(written["terminal_readiness"].is_null());
  EXPECT_TRUE(written["lane_leases"].is_object());
  // A list is read by position: 7 lands in the first member, pool_version, and the rest keep their
  // defaults.
  auto seven = record::from_json_text<GepaAsyncPipelineCursorState>("[7]");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->pool_version, 7u);
}

TEST(CursorState, BadInputNamesTheMember) {
  // `expected` is only a part of the error text, so the wording around it may change while the
  // type or position it names may not.
  struct Case {
    const char* text;
    const char* expected;
  };
  // The reader names the expected type and the position of the offending member.
  const std::vector<Case> cases{
      {R"({"pool_version": null})", "invalid type: null"},
      {R"({"adaptive_rollout_concurrency": null})",
       "invalid type: null, expected struct GepaAdaptiveRolloutConcurrencyState"},
      {R"({"lane_leases": 3})", "expected a map"},
      {R"({"lane_leases": {"j": {"lane": null}}})", "expected a string"},
      {R"({"lane_leases": {"j": {"reservation_ids": null}}})", "expected a sequence"},
      {R"({"lane_leases": {"j": {}, "j": {}}})", "duplicate field `j`"},
      {R"({"candidate_partials": {"p": {}, "p": {}}})", "duplicate field `p`"},
      {R"({"candidate_partials": {"p": {"rollout_chunks": {"c": {}, "c": {}}}}})",
       "duplicate field `c`"},
      {R"({"rollout_queue": [{"candidate_ids": null}]})", "expected a sequence at line 1 column 41"},
      {R"({"candidate_partials": {"p": {"rollout_chunks": []}}})", "expected a map"},
      {R"({"candidate_partials": {"p": {"rollout_chunks": {"c": {"attempt": 4294967296}}}}})",
       "expected u32"},
      {R"({"staleness_reviews": [{"verdict": null}]})", "expected a string"},
      {R"({"speculative_releases": [{"candidate_ids": "x"}]})", "expected a sequence"},
      {"[0,null,null,0,[],[],[],{},[],[],{},{},{},[],[],{},null,1]", "json error"},
      {"5", "struct GepaAsyncPipelineCursorState"},
  };
  // Null is accepted for a whole collection of the cursor but not for the lists and texts inside
  // its records. A repeated key fails and does not let the last one win. 4294967296 is 2^32, one
  // more than a u32 holds, and the long list has 18 items for 17 members. Column 41 is the last
  // character of the null.
  for (const auto& c : cases) {
    const auto message = read_error<GepaAsyncPipelineCursorState>(c.text);
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << " -> " << message;
  }
  // Lanes are plain text: an unknown lane reads, and the engine's rules simply never match it.
  EXPECT_TRUE(record::from_json_text<GepaAsyncPipelineCursorState>(
      R"({"lane_leases": {"j": {"lane": "Rollout"}}})"));
}

TEST(CursorState, RefreshOnFixture) {
  // The fixture repeats c1 and c2 in several places, puts a number among the candidate ids and
  // adds a lease without a job id, so that counting twice or reading too much would change the
  // results below.
  auto state = record::from_json_text<GepaAsyncPipelineCursorState>(R"({
    "candidate_partials": {"p": {"candidate_ids": ["c1", "c2"],
                                 "rollout_chunks": {"k": {"status": "leased"}}}},
    "rollout_queue": [{"candidate_ids": ["c2", "c3"]}],
    "propose_queue": [{"candidate_ids": ["c9"]}],
    "lane_leases": {
      "job_b": {"job_id": "job_b", "effect_id": "e_b", "status": "retry_scheduled",
                "metadata": {"candidate_ids": ["c1", 4, "c4"]}},
      "job_a": {"job_id": "job_a"},
      "inert": {"effect_id": "e_inert"}},
    "parent_candidate_id": "keep-me",
    "pending_job_ids": ["stale"]})");
  ASSERT_TRUE(state) << state.error().to_string();
  AsyncRefreshInputs inputs;
  inputs.candidates = {{true, true, "seed", "pending"},
                       {true, true, "proposer", "accepted"},
                       {true, false, "proposer", "accepted"},
                       {true, true, "proposer", "rejected"}};
  inputs.phase = "paused";
  inputs.max_in_flight_candidates = 10;
  refresh_async_pipeline_cursor_state(*state, inputs);
  // Not each candidate raises the pool version: four go in and the version becomes 2.
  EXPECT_EQ(state->pool_version, 2u);
  // Distinct ids are counted over three places: c1 and c2 from the partial, c2 and c3 from the
  // rollout queue, c1 and c4 from the lease metadata. That is six mentions but four candidates.
  EXPECT_EQ(state->in_flight_candidate_count, 4u);  // c1..c4; c9 and 4 not counted
  // The list is rebuilt from the leases and not extended: "stale" is gone, and the lease without a
  // job id adds nothing here, though its effect id is still listed below.
  EXPECT_EQ(state->pending_job_ids, (std::vector<std::string>{"job_a", "job_b"}));
  // Key order: "inert" before "job_b".
  EXPECT_EQ(state->pending_effect_ids, (std::vector<std::string>{"e_inert", "e_b"}));
  // The refresh leaves the parent candidate alone; it is not derived from queues or leases.
  EXPECT_EQ(state->parent_candidate_id, "keep-me");
  // Each flag follows from one part of the fixture: "paused" is not a terminal phase, job_b waits
  // for a retry, chunk k is only leased, and c9 still sits in the propose queue.
  const Json& r = state->terminal_readiness;
  EXPECT_EQ(r.size(), 18u);
  EXPECT_EQ(r["phase_terminal"], false);
  EXPECT_EQ(r["retry_scheduled"], true);
  EXPECT_EQ(r["leases_empty"], false);
  EXPECT_EQ(r["rollout_chunks_folded"], false);
  EXPECT_EQ(r["propose_queue_empty"], false);
  EXPECT_EQ(r["max_in_flight_candidates"], 10);
  // A stored cursor keeps its form through a write and a read.
  auto again = record::from_json<GepaAsyncPipelineCursorState>(record::to_json(*state));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *state);
}

}  // namespace
}  // namespace tavro_gepa
