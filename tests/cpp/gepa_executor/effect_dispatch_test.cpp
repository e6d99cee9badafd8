/*
 * Drives the runtime executor through single rollouts, rollout batches and proposer calls, and
 * checks what the request cache does around them. A test opens a run on the fixture, takes an
 * executor from it, and for scripted proposer work sets run_proposer before dispatching. Sending
 * the same dispatch twice is the usual probe: the first call reaches the backend and stores the
 * answer, the second is served from the cache under the same key. Test and executor share
 * context_, which holds the cache, the planner's kept request and the candidate records; the tests
 * fill in the last two after open.
 */
#include <gtest/gtest.h>

#include "executor_fixture.hpp"

namespace tavro_gepa::executor_test {
namespace {

CandidateRecord candidate(const std::string& id) {
  CandidateRecord c;
  c.candidate_id = id;
  c.payload.fields = {{"system_prompt", "be brief"}};
  c.lever_bundle.schema_version = "lever_bundle.v1";
  c.lever_bundle.bundle_id = id;
  c.source = "seed";
  c.status = "accepted";
  return c;
}

// The parent is also the only entry in the candidate list, and the scripted proposer expects just
// that: parent cand-0, one candidate, generation 1.
Json proposer_request() {
  return {{"program", record::to_json(PromptProgram{})},
          {"parent", record::to_json(candidate("cand-0"))},
          {"candidates", Json::array({record::to_json(candidate("cand-0"))})},
          {"generation", 1}};
}

// The generation is stated in the metadata, the request and the dispatch, and the three agree at
// 1. Tests of bad requests pass their own request and leave the rest as it is.
RuntimeProposerDispatch proposer_dispatch(Json request = proposer_request()) {
  return RuntimeProposerDispatch{.cache_namespace = "gepa:run-x:proposer.codex",
                                 .cache_profile = "gepa_proposer",
                                 .cache_metadata = {{"generation", 1}},
                                 .request = std::move(request),
                                 .generation = 1,
                                 .parent_candidate_id = "cand-0",
                                 .proposer_workspace_dir = "/tmp/proposer/round-1"};
}

Json proposal(const std::string& text) {
  return {{"payload", {{"system_prompt", text}}}, {"proposal_type", "mutation"}};
}

// A proposer that answers from a script and counts its calls.
struct ScriptedProposer {
  // Must hold at least one answer, because the index into it is capped at size() - 1. The last
  // answer is repeated when the script runs out.
  std::vector<Json> answers;
  int calls = 0;
  std::vector<std::string> workspaces;
  // The returned function keeps a pointer to this object, so the object has to outlive the
  // executor that holds the function. The tests declare it before the executor, and so it is
  // destroyed after it.
  RuntimeProposerCall call() {
    return [this](GepaRunContext&, const PromptProgram&, const CandidateRecord& parent,
                  const std::vector<CandidateRecord>& candidates, std::uint64_t generation,
                  const Json&, std::string workspace) -> Result<Json> {
      EXPECT_EQ(parent.candidate_id, "cand-0");
      EXPECT_EQ(candidates.size(), 1u);
      EXPECT_EQ(generation, 1u);
      workspaces.push_back(std::move(workspace));
      // With three answers, calls 0, 1 and 2 take them in turn and a fourth call takes index 2
      // again. The count goes up before the failure check, so a failed call is counted too.
      const Json& answer = answers[std::min<std::size_t>(calls++, answers.size() - 1)];
      if (answer.is_string() && answer.get<std::string>() == "fail")
        return fail(OptimizerError::Proposer{"backend down"});
      return answer;
    };
  }
};

class EffectDispatchTest : public ExecutorTest {};

TEST_F(EffectDispatchTest, SingleRolloutGoesThroughTheCache) {
  auto fake = start_fake({"--async-polls", "1"});
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.gepa.rollout_submission_mode = "async";
  ASSERT_TRUE(open(config, fake.get()));
  RuntimeRolloutDispatch rollout{.cache_namespace = "gepa:run-x:container.rollout",
                                 .cache_profile = "rollout_request",
                                 .cache_metadata = {{"example_id", "e1"}},
                                 .request = rollout_request("t1"),
                                 .candidate_id = "cand-1",
                                 .stage = "minibatch",
                                 .example_id = "e1",
                                 .task_id = "t1"};
  auto executor = this->executor();
  RuntimeEffectDispatchPayload payload{std::string(kGepaRuntimeJobSchema), {rollout}};
  auto first = executor.execute_dispatch(payload);
  ASSERT_TRUE(first) << first.error().to_string();
  const auto& live = std::get<RuntimeRolloutOutcome>(*first);
  EXPECT_FALSE(live.cache_hit);
  // Wall time belongs to a real dispatch, so it is set here and absent on the later cache hit. The
  // chunk index stays unset for a rollout sent on its own.
  EXPECT_TRUE(live.dispatch_wall_seconds);
  EXPECT_FALSE(live.dispatch_chunk_index);
  EXPECT_EQ(live.reward, 0.5);
  auto second = executor.execute_dispatch(payload);
  ASSERT_TRUE(second) << second.error().to_string();
  const auto& hit = std::get<RuntimeRolloutOutcome>(*second);
  EXPECT_TRUE(hit.cache_hit);
  EXPECT_EQ(hit.cache_key, live.cache_key);
  EXPECT_FALSE(hit.dispatch_wall_seconds);
  EXPECT_EQ(fake->requests_of("/rollout").size(), 1u);
}

TEST_F(EffectDispatchTest, ProposerCallIsCachedAndDecoded) {
  ASSERT_TRUE(open(base_config(), nullptr));
  ScriptedProposer scripted;
  // Several values are there to be overruled or filtered: a total of 12 that does not match 10 +
  // 5, so 15 is reported; a workspace other than the one in the dispatch, which wins; and a number
  // among the warnings, which is left out.
  scripted.answers = {Json{{"proposals", Json::array({proposal("think step by step"),
                                                      proposal("be exact")})},
                           {"manifest", {{"evidence", {{"k", 1}}}}},
                           {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 12}}},
                           {"backend", "chat_completions"},
                           {"workspace", "/elsewhere"},
                           {"evidence_warnings", Json::array({"a", 3, "b"})},
                           {"cost_usd", 0.2}}};
  auto executor = this->executor();
  executor.run_proposer = scripted.call();
  auto first = executor.execute_proposer_dispatch(proposer_dispatch());
  ASSERT_TRUE(first) << first.error().to_string();
  const auto& outcome = std::get<RuntimeProposerOutcome>(*first);
  ASSERT_EQ(outcome.proposals.size(), 2u);
  // The proposals carry no evidence of their own, so this comes from the manifest.
  EXPECT_EQ(outcome.proposals[0].evidence, Json({{"k", 1}}));
  EXPECT_EQ(outcome.usage, (UsageTotals{10, 5, 15, 0, 1}));
  EXPECT_EQ(outcome.provider_cost_usd, 0.2);
  EXPECT_EQ(outcome.cost_usd, 0.2);
  EXPECT_EQ(outcome.backend, "chat_completions");
  EXPECT_EQ(outcome.runtime_substrate, "local");
  EXPECT_EQ(outcome.workspace, "/tmp/proposer/round-1");
  EXPECT_EQ(outcome.evidence_warnings, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(outcome.cache_hit);

  auto again = executor.execute_proposer_dispatch(proposer_dispatch());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(std::get<RuntimeProposerOutcome>(*again).cache_hit);
  EXPECT_EQ(scripted.calls, 1);
}

// The normalised text kept by the planner serves only the held job it was kept for, under its
// profile, and once: a text kept for anything else is dropped and the request is normalised.
TEST_F(EffectDispatchTest, AKeptRequestTextServesOnlyTheJobItWasKeptFor) {
  const RuntimeProposerDispatch dispatch = proposer_dispatch();
  // Normalised the ordinary way, this gives the cache key to expect whenever the kept text is not
  // used.
  const PreparedCacheRequest scratch(dispatch.cache_namespace, dispatch.request,
                                     dispatch.cache_profile);
  // The extra space changes the cache key, so the key alone reveals which text the executor worked
  // from.
  const std::string marked = scratch.normalized_text() + " ";  // tells its use apart
  struct Case {
    std::string name;
    std::optional<std::string> held_job;
    std::string kept_job;
    std::string kept_profile;
    bool used;
  } cases[] = {
      {"its own job", "job-1", "job-1", "gepa_proposer", true},
      {"another job", "job-2", "job-1", "gepa_proposer", false},
      {"another profile", "job-1", "job-1", "generic", false},
      {"no held job", std::nullopt, "job-1", "gepa_proposer", false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = base_config();  // a run, and its request cache, for each case
    config.run.run_id = "run-" + std::to_string(++run);
    ASSERT_TRUE(open(config, nullptr));
    ScriptedProposer scripted;
    scripted.answers = {Json{{"proposals", Json::array({proposal("be exact")})}}};
    auto executor = this->executor();
    executor.run_proposer = scripted.call();
    if (c.held_job)
      executor.held_lease =
          GepaRuntimeExecutor::HeldLease{"run-x", *c.held_job, "lease", env_.monotonic_now()};
    context_->kept_proposer_request = KeptProposerRequest{
        .job_id = c.kept_job, .runtime_effect_id = {}, .budget_reservation_id = {},
        .payload_text = {}, .request = {},
        .cache_profile = c.kept_profile, .normalized = marked, .summary = {},
        .input = std::nullopt};
    auto first = executor.execute_proposer_dispatch(dispatch);
    ASSERT_TRUE(first) << first.error().to_string();
    // The kept request is gone after one dispatch in each of the cases, matched or not, so it
    // cannot reach a later job.
    EXPECT_FALSE(context_->kept_proposer_request);
    const auto& outcome = std::get<RuntimeProposerOutcome>(*first);
    const PreparedCacheRequest expected(dispatch.cache_namespace, dispatch.request,
                                        dispatch.cache_profile, marked);
    EXPECT_EQ(outcome.cache_key, c.used ? expected.cache_key() : scratch.cache_key());
    // Nothing kept now: the request is normalised, and found stored only if it was stored
    // from that text.
    auto again = executor.execute_proposer_dispatch(dispatch);
    ASSERT_TRUE(again) << again.error().to_string();
    // In the first case the answer was stored under the marked key, so this lookup under the
    // ordinary key misses and the proposer is asked again.
    EXPECT_EQ(std::get<RuntimeProposerOutcome>(*again).cache_hit, !c.used);
    EXPECT_EQ(std::get<RuntimeProposerOutcome>(*again).cache_key, scratch.cache_key());
  }
}

// A job this process planned is dispatched from what the planner kept, with its stored request
// only as text, whole or with its candidate objects kept apart: a round whose request the cache
// has not seen never reads that text (here one that would not read), and a request that is not
// the kept one is read from it, put together first.
TEST_F(EffectDispatchTest, APlannedRequestIsNotReadBackUnlessTheCacheComparesIt) {
  // The request is null here, so the executor can get it only from the kept input or from the text
  // passed beside the dispatch.
  const RuntimeProposerDispatch planned = proposer_dispatch(Json());
  const Json request = proposer_request();
  const PreparedCacheRequest tree(planned.cache_namespace, request, planned.cache_profile);
  // The request's text as the planner holds it, its candidates and parent as references.
  auto stored_form = [](const std::string& text) {
    tavro_optimizer_platform::DocumentWithObjects out{text, {}};
    auto keep = [&](std::string_view digest, std::string_view object) -> Result<void> {
      out.objects.push_back(std::make_shared<const tavro_optimizer_platform::KeptCandidateObject>(
          tavro_optimizer_platform::KeptCandidateObject{std::string(digest), std::string(object)}));
      return {};
    };
    // Each pass works on the text left by the one before, so objects lifted out at one path stay
    // out while the next path is handled.
    for (auto path : tavro_optimizer_platform::kRequestObjectPaths)
      out.text = *tavro_optimizer_platform::keep_object_items(out.text, path, keep);
    return out;
  };
  const auto whole = [](std::string text) {
    return tavro_optimizer_platform::DocumentWithObjects{std::move(text), {}};
  };
  struct Case {
    std::string name;
    tavro_optimizer_platform::DocumentWithObjects text;
    // Whether the planner's memory still holds the request of job-1; if not, the text is the only
    // source and must be readable.
    bool kept;
    bool ok;
  } cases[] = {
      {"kept, unreadable text", whole("{not json"), true, true},
      {"kept, stored text", whole(write_canonical(request)), true, true},
      {"kept, stored text with its objects apart", stored_form(write_canonical(request)), true,
       true},
      {"not kept, stored text", whole(write_canonical(request)), false, true},
      {"not kept, stored text with its objects apart", stored_form(write_canonical(request)),
       false, true},
      {"not kept, unreadable text", whole("{not json"), false, false},
  };
  // Guards the table: index 2 is the first case in stored form, and with no object lifted out it
  // would only repeat the case before it.
  ASSERT_FALSE(cases[2].text.objects.empty());
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = base_config();
    config.run.run_id = "run-" + std::to_string(++run);
    ASSERT_TRUE(open(config, nullptr));
    ScriptedProposer scripted;
    scripted.answers = {Json{{"proposals", Json::array({proposal("be exact")})}}};
    auto executor = this->executor();
    executor.run_proposer = scripted.call();
    executor.held_lease =
        GepaRuntimeExecutor::HeldLease{"run-x", "job-1", "lease", env_.monotonic_now()};
    // The kept input names its parent by index 0 into these records, which is how the proposer
    // gets cand-0 even when the text cannot be read.
    context_->proposer_candidate_records = {candidate("cand-0")};
    if (c.kept)
      context_->kept_proposer_request = KeptProposerRequest{
          .job_id = "job-1", .runtime_effect_id = {}, .budget_reservation_id = {},
          .payload_text = {}, .request = {}, .cache_profile = planned.cache_profile,
          .normalized = tree.normalized_text(), .request_hash = tree.request_hash(),
          .summary = whole("{}"),
          .input = KeptProposerInput{.program = {}, .parent_index = 0, .task_pool_rows = {}}};
    auto first = executor.execute_planned_proposer_dispatch(
        planned, std::make_shared<const tavro_optimizer_platform::DocumentWithObjects>(c.text));
    ASSERT_EQ(first.has_value(), c.ok);
    if (!c.ok) {
      // The failure comes from reading the text, before the proposer is called.
      EXPECT_TRUE(first.error().is<OptimizerError::Json>()) << first.error().to_string();
      EXPECT_EQ(scripted.calls, 0);
      continue;
    }
    // Whichever source was used, the key equals the one made from the request tree; otherwise the
    // same request would miss its own entry when it came by another route.
    EXPECT_EQ(std::get<RuntimeProposerOutcome>(*first).cache_key, tree.cache_key());
    EXPECT_FALSE(std::get<RuntimeProposerOutcome>(*first).cache_hit);
    // The same request again is compared with its stored row, so its text is read now.
    auto again = executor.execute_planned_proposer_dispatch(
        planned, std::make_shared<const tavro_optimizer_platform::DocumentWithObjects>(
                     c.text.objects.empty() ? whole(write_canonical(request)) : c.text));
    // The cases without separate objects were given the canonical text for this second call,
    // because the unreadable one could not be compared with the stored row.
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(std::get<RuntimeProposerOutcome>(*again).cache_hit);
    EXPECT_EQ(scripted.calls, 1);
  }
}

TEST_F(EffectDispatchTest, UnusableProposalsAreSetAsideAndAnAnswerWithNoneIsNotCached) {
  ASSERT_TRUE(open(base_config(), nullptr));
  ScriptedProposer scripted;
  // One answer per dispatch: two unusable entries, then one, then a mix with usable entries at
  // positions 0 and 2.
  scripted.answers = {Json{{"proposals", Json::array({"oops", Json{{"rationale", "nothing"}}})}},
                      Json{{"proposals", Json::array({Json{{"rationale", "nothing"}}})}},
                      Json{{"proposals", Json::array({proposal("ok"), "oops", proposal("fine"),
                                                      Json{{"rationale", "nothing"}}})}}};
  auto executor = this->executor();
  executor.run_proposer = scripted.call();
  // Nothing usable: the first entry's error, and the answer is not cached.
  auto first = executor.execute_proposer_dispatch(proposer_dispatch());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is<OptimizerError::Proposer>());
  EXPECT_TRUE(first.error().to_string().starts_with(
      "proposer error: runtime proposer proposal index=0 is not a valid proposal object: invalid "
      "type: string \"oops\""))
      << first.error().to_string();
  // The dispatch is the same as before, and it gets the script's second answer because the refusal
  // stored nothing.
  auto second = executor.execute_proposer_dispatch(proposer_dispatch());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().to_string().starts_with(
      "proposer error: runtime proposer proposal index=0 returned no mutable payload; shape="))
      << second.error().to_string();
  // Some usable: they are the outcome, the others are named in the answer with their reasons.
  auto third = executor.execute_proposer_dispatch(proposer_dispatch());
  ASSERT_TRUE(third) << third.error().to_string();
  const auto& outcome = std::get<RuntimeProposerOutcome>(*third);
  EXPECT_FALSE(outcome.cache_hit);
  ASSERT_EQ(outcome.proposals.size(), 2u);
  const Json& rejected = outcome.response.at("rejected_proposals");
  ASSERT_EQ(rejected.size(), 2u);
  // Indexes count positions in the answer as it came, not among the rejected: entries 1 and 3 of
  // four.
  EXPECT_EQ(rejected[0].at("proposal_index"), 1);
  EXPECT_EQ(rejected[0].at("reason"), "invalid_proposal");
  EXPECT_EQ(rejected[1].at("proposal_index"), 3);
  EXPECT_EQ(rejected[1].at("reason"), "no_mutable_payload");
  EXPECT_EQ(scripted.calls, 3);
}

TEST_F(EffectDispatchTest, ProposerRequestAndBackendFailures) {
  ASSERT_TRUE(open(base_config(), nullptr));
  ScriptedProposer scripted;
  scripted.answers = {Json("fail")};
  auto executor = this->executor();
  executor.run_proposer = scripted.call();
  // A field left out and a field of the wrong type are worded differently, and both are found
  // before the proposer is asked, as the zero count below shows.
  Json missing = proposer_request();
  missing.erase("candidates");
  auto refused = executor.execute_proposer_dispatch(proposer_dispatch(missing));
  EXPECT_EQ(refused.error().to_string(),
            "optimizer invariant violated: GEPA runtime proposer request missing candidates");
  Json bad = proposer_request();
  bad["parent"] = nullptr;
  auto invalid = executor.execute_proposer_dispatch(proposer_dispatch(bad));
  EXPECT_TRUE(invalid.error().to_string().starts_with(
      "optimizer invariant violated: GEPA runtime proposer request field parent has invalid "
      "payload: invalid type: null"))
      << invalid.error().to_string();
  EXPECT_EQ(scripted.calls, 0);
  auto down = executor.execute_proposer_dispatch(proposer_dispatch());
  EXPECT_EQ(down.error().to_string(), "proposer error: backend down");
  EXPECT_EQ(scripted.calls, 1);
}

TEST_F(EffectDispatchTest, ProposerCostRules) {
  struct Case {
    std::string name;
    Json response;
    std::optional<double> cost;
    std::uint64_t total;
  };
  // A cost in usage takes precedence even when it is unusable: the string "0.1" there gives no
  // cost, and the 0.2 beside it is not used instead. A negative cost is dropped, while zero is
  // kept and differs from having none. The estimate from tokens takes a million prompt and a
  // million completion tokens, which come to 1.37 together, and the provider name matches in spite
  // of its capitals and trailing space. A fractional total is passed over for 10 + 5 = 15.
  const std::vector<Case> cases = {
      {"not an object", Json::array({1}), std::nullopt, 0},
      {"usage cost wins and is not a number",
       {{"usage", {{"cost_usd", "0.1"}}}, {"cost_usd", 0.2}}, std::nullopt, 0},
      {"negative", {{"cost_usd", -0.5}}, std::nullopt, 0},
      {"zero counts", {{"cost_usd", 0}}, 0.0, 0},
      {"deepseek estimate",
       {{"provider", "DeepSeek "}, {"usage", {{"prompt_tokens", 1000000}, {"completion_tokens", 1000000}}}},
       1.37, 2000000},
      {"deepseek without tokens", {{"model", "deepseek-chat"}}, std::nullopt, 0},
      {"fractional total", {{"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 12.5}}}},
       std::nullopt, 15},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(open(base_config(), nullptr));
    ScriptedProposer scripted;
    scripted.answers = {c.response};
    auto executor = this->executor();
    executor.run_proposer = scripted.call();
    auto dispatch = proposer_dispatch();
    // All cases send the same request, so the name in the namespace keeps one from being answered
    // by the cached response of another.
    dispatch.cache_namespace += ":" + c.name;
    auto result = executor.execute_proposer_dispatch(dispatch);
    // An answer without a list of proposals is accepted, unlike one whose listed proposals are all
    // unusable.
    ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
    const auto& outcome = std::get<RuntimeProposerOutcome>(*result);
    ASSERT_EQ(outcome.provider_cost_usd.has_value(), c.cost.has_value()) << c.name;
    if (c.cost) {
      EXPECT_NEAR(*outcome.provider_cost_usd, *c.cost, 1e-9) << c.name;
    }
    EXPECT_EQ(outcome.usage.total_tokens, c.total) << c.name;
    // An answer that is no object has no workspace recorded and falls back to a default backend
    // name.
    if (!c.response.is_object()) {
      EXPECT_FALSE(outcome.workspace);
      EXPECT_EQ(outcome.backend, "codex_app_server");
      EXPECT_TRUE(outcome.proposals.empty());
    }
  }
}

}  // namespace
}  // namespace tavro_gepa::executor_test

namespace tavro_gepa::executor_test {
namespace {

TEST_F(EffectDispatchTest, FailedCacheWriteIsAWarningAndTheAnswerIsKept) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(open(base_config(), fake.get()));
  // Every later insert into the cache fails, as a busy or broken file would.
  ASSERT_TRUE(context_->request_cache.has_store());
  auto refuse = SqliteConnection::open(context_->request_cache.path());
  ASSERT_TRUE(refuse) << refuse.error().to_string();
  // A trigger is part of the database schema, so it also applies to inserts made over the
  // executor's own connection. Lookups still work; it is only the storing of an answer that fails.
  ASSERT_TRUE(refuse->execute("CREATE TRIGGER refuse BEFORE INSERT ON request_response_cache "
                              "BEGIN SELECT RAISE(ABORT, 'database is busy'); END;"));
  auto executor = this->executor();
  auto result = executor.execute_rollout_batch_dispatch(
      "gepa:run-x:container.rollout", "rollout_request", {batch_item("e0"), batch_item("e1")});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(std::get<RuntimeRolloutBatchOutcome>(*result).outcomes.size(), 2u);
  ASSERT_EQ(executor.warnings.size(), 2u);
  EXPECT_NE(executor.warnings[0].find("request cache write failed"), std::string::npos)
      << executor.warnings[0];
  RuntimeRolloutDispatch rollout{.cache_namespace = "ns", .cache_profile = "rollout_request",
                                 .cache_metadata = {}, .request = rollout_request("t9"),
                                 .candidate_id = "c", .stage = "s", .example_id = "e", .task_id = "t"};
  auto single = executor.execute_rollout_dispatch(rollout);
  ASSERT_TRUE(single) << single.error().to_string();
  // Warnings add up over dispatches on the same executor, so the single rollout brings the count
  // from 2 to 3.
  EXPECT_EQ(executor.warnings.size(), 3u);
}

}  // namespace
}  // namespace tavro_gepa::executor_test

namespace tavro_gepa::executor_test {
namespace {

TEST_F(EffectDispatchTest, WithoutAStandInTheEnginesProposerRuns) {
  auto config = base_config();
  config.proposer.backend = "local_process_json";
  ASSERT_TRUE(open(config, nullptr));
  // run_proposer is left unset, so the dispatch goes to the proposer chosen in the config. The
  // error kind shows it: the scripted proposer has no way to answer with a Config error.
  auto executor = this->executor();
  auto result = executor.execute_proposer_dispatch(proposer_dispatch());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<OptimizerError::Config>()) << result.error().to_string();
}

}  // namespace
}  // namespace tavro_gepa::executor_test
