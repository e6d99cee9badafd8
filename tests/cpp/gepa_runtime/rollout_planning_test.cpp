/*
 * Checks how candidates and their task rows become a rollout batch draft: the dispatch items and
 * their order, the cache and idempotency keys, the effect data and the budget estimate. The tests
 * work on values in memory and open no workspace. Most go through build_rollout_batch_draft, while
 * the later ones call the helpers for child ids, row seeds, submission mode, prompt assertions and
 * policy directly. Several of those values also appear inside the requests that the group test
 * inspects, so a change to one helper can fail tests in both places.
 */
#include "tavro_gepa/runtime/rollout_planning.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;

// Tests vary the id and the prompt fields; the remaining values are constant. The fields map
// becomes the "candidate" object of each request.
CandidateRecord candidate(std::string id, std::map<std::string, std::string> fields) {
  CandidateRecord record;
  record.candidate_id = std::move(id);
  record.payload.fields = std::move(fields);
  record.lever_bundle.schema_version = "lever_bundle.v1";
  record.source = "seed";
  record.status = "registered";
  return record;
}

// "input" repeats the id, which gives the row content beyond its identity; the full row travels as
// the request's "task".
std::vector<Json> task_rows(std::initializer_list<const char*> ids) {
  std::vector<Json> out;
  for (const char* id : ids) out.push_back(Json{{"task_id", id}, {"input", id}});
  return out;
}

// The target modules name one field the candidates usually have, one they lack, and a duplicate.
// The prompt assertions have to cope with all three.
platform::TavroOptimizerConfig config() {
  auto config = platform::TavroOptimizerConfig::defaults();
  config.run.run_id = "run-1";
  config.candidate.target_modules = {"system", "missing", "system"};
  return config;
}

// A batch reads of its candidates their ids and payloads alone: a candidate as a batch holds it
// plans what the whole record plans, however much else the record holds.
TEST(RolloutPlanning, ABatchOfTheCandidatesIdsAndPayloadsPlansWhatTheWholeRecordsPlan) {
  const auto cfg = config();
  CandidateRecord bare = candidate("gepa_aaa", {{"system", "Be brief."}});
  // Copied from bare, so id and payload are equal and any difference in the drafts would come from
  // the fields set below.
  CandidateRecord evaluated = bare;
  evaluated.parent_id = "gepa_seed";
  evaluated.status = "accepted";
  evaluated.train_reward = 0.75;
  evaluated.minibatch_scores = {RolloutScore{}};
  SensorFrame frame;
  frame.sensor_frame_id = "sf-1";
  frame.example_id = "a0";
  frame.metadata = platform::JsonObject{{"rollout_trace", "trace"}};
  evaluated.sensor_frames = {frame, frame};
  evaluated.acceptance_score = 0.5;
  // The bare record goes through the same reduction, which shows that it loses nothing the draft
  // needs even when there is nothing to strip.
  for (const CandidateRecord* record : {&bare, &evaluated}) {
    const CandidateRecord held = rollout_batch_candidate(*record);
    EXPECT_TRUE(held.sensor_frames.empty());
    const std::vector<RolloutBatchCandidate> whole = {
        {*record, task_rows({"a0", "a1"}), "candidate_full_train", 2, 1}};
    // Same rows, stage and numbers as the batch above; just the candidate is swapped for its
    // reduced form.
    const std::vector<RolloutBatchCandidate> as_held = {
        {held, task_rows({"a0", "a1"}), "candidate_full_train", 2, 1}};
    auto a = build_rollout_batch_draft(cfg, "run-1", "gepa:run-1", "task-x", whole);
    auto b = build_rollout_batch_draft(cfg, "run-1", "gepa:run-1", "task-x", as_held);
    // Both results are dereferenced below, so either failure has to end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->dispatch_payload, b->dispatch_payload);
    EXPECT_EQ(a->request_cache_key, b->request_cache_key);
    EXPECT_EQ(a->idempotency_key, b->idempotency_key);
    EXPECT_EQ(a->effect_payload, b->effect_payload);
    EXPECT_EQ(a->effect_metadata, b->effect_metadata);
    EXPECT_EQ(a->subject_id, b->subject_id);
  }
}

TEST(RolloutPlanning, GroupBatchOrderKeysAndBatchValues) {
  const auto cfg = config();
  // After the rows come the stage, the generation and the proposal number. The candidates have
  // unequal row counts, 3 and 1, so that the interleaving shows.
  const std::vector<RolloutBatchCandidate> batch = {
      {candidate("gepa_aaa", {{"system", "Be brief."}}), task_rows({"a0", "a1", "a2"}),
       "candidate_minibatch", 1, 0},
      {candidate("gepa_bbb", {{"system", "Be kind."}}), task_rows({"b0"}), "candidate_minibatch", 1,
       1},
  };
  auto draft = build_rollout_batch_draft(cfg, "run-1", "gepa:run-1", "task-x", batch);
  ASSERT_TRUE(draft) << draft.error().to_string();
  std::vector<std::string> order;
  for (const Json& item : draft->dispatch_items)
    order.push_back(item.at("candidate_id").get<std::string>() + "/" +
                    item.at("example_id").get<std::string>());
  // Items are taken in rounds, one row per candidate: a0 and b0, then a1, then a2, with the second
  // candidate skipped once its single row is gone.
  EXPECT_EQ(order, (std::vector<std::string>{"gepa_aaa/a0", "gepa_bbb/b0", "gepa_aaa/a1",
                                             "gepa_aaa/a2"}));

  // The complete key lists are compared, so an added or dropped field fails the test as well as a
  // changed value.
  const Json& first = draft->dispatch_items[0];
  std::vector<std::string> item_keys, request_keys;
  for (const auto& [key, _] : first.items()) item_keys.push_back(key);
  for (const auto& [key, _] : first.at("request").items()) request_keys.push_back(key);
  EXPECT_EQ(item_keys, (std::vector<std::string>{"cache_metadata", "candidate_id", "example_id",
                                                 "request", "stage", "task_id"}));
  EXPECT_EQ(request_keys,
            (std::vector<std::string>{"candidate", "candidate_overlay", "metadata", "policy",
                                      "prompt_assertions", "rollout_id", "submission_mode",
                                      "task", "task_id"}));
  const Json& request = first.at("request");
  EXPECT_EQ(request.at("rollout_id"),
            deterministic_child_rollout_id("run-1", "gepa_aaa", "candidate_minibatch", "a0"));
  EXPECT_EQ(request.at("submission_mode"), rollout_submission_mode_for_request(cfg.gepa.rollout_submission_mode));
  EXPECT_EQ(request.at("task_id"), "task-x");
  EXPECT_EQ(request.at("candidate"), (Json{{"system", "Be brief."}}));
  // The prompt fields are sent twice, as "candidate" and again inside the overlay.
  EXPECT_EQ(request.at("candidate_overlay"),
            (Json{{"candidate", {{"system", "Be brief."}}}, {"metadata", Json::object()}}));
  EXPECT_EQ(request.at("task"), batch[0].rows[0]);
  // The row has no "seed", hence 0.
  EXPECT_EQ(request.at("metadata"),
            (Json{{"candidate_id", "gepa_aaa"}, {"seed", 0}, {"evaluation_arm", "primary"}}));
  EXPECT_EQ(request.at("policy"), cfg.policy.serialize());
  // Sits beside the request, not in it. The cache key below is built from the requests, so these
  // labels do not enter it.
  EXPECT_EQ(first.at("cache_metadata"),
            (Json{{"candidate_id", "gepa_aaa"}, {"evaluation_stage", "candidate_minibatch"},
                  {"example_id", "a0"}, {"task_id", "task-x"}}));

  // Candidate ids in batch order, then the total of 3 + 1 rollouts.
  EXPECT_EQ(draft->subject_id, "gepa_aaa,gepa_bbb:4rollouts");
  EXPECT_EQ(draft->cache_namespace, "gepa:run-1:container.rollout");
  // Rebuilds by hand what the cache key covers. Both candidates share a stage and it is listed
  // once.
  Json cache_request = {{"stages", {"candidate_minibatch"}},
                        {"candidate_ids", {"gepa_aaa", "gepa_bbb"}},
                        {"rollout_batch", Json::array()}};
  // The array keeps dispatch order, so a different interleaving would give a different cache key
  // for the same rollouts.
  for (const Json& item : draft->dispatch_items) cache_request["rollout_batch"].push_back(item.at("request"));
  EXPECT_EQ(draft->request_cache_key,
            platform::RequestCache::cache_key_with_profile("gepa:run-1:container.rollout",
                                                           cache_request, "rollout_request"));
  EXPECT_NE(draft->idempotency_key, draft->request_cache_key);
  EXPECT_EQ(draft->effect_payload.at("rollout_count"), 4);
  // The references follow dispatch order too: index 1 is b0, not a1.
  EXPECT_EQ(draft->effect_payload.at("example_refs")[1],
            (Json{{"candidate_id", "gepa_bbb"}, {"example_id", "b0"}}));
  EXPECT_EQ(Json(draft->effect_metadata),
            (Json{{"algorithm_id", "tavro_gepa.v1"},
                  {"candidate_ids", {"gepa_aaa", "gepa_bbb"}},
                  {"evaluation_stages", {"candidate_minibatch"}},
                  {"rollout_count", 4},
                  {"task_id", "task-x"}}));
  EXPECT_EQ(draft->dispatch_payload.at("schema_version"), "gepa_runtime_job.v1");
  EXPECT_EQ(draft->dispatch_payload.at("dispatch_kind"), "rollout_batch");
  EXPECT_EQ(draft->dispatch_payload.at("cache_profile"), "rollout_request");
  EXPECT_EQ(draft->dispatch_payload.at("rollouts").size(), 4u);
  // No per-rollout estimates configured: only the rollout count.
  EXPECT_EQ(draft->budget_estimate,
            (platform::RuntimeEffectBudgetEstimate{.max_rollouts = 4}));
}

// Equal requests share a cache key whichever evaluation sends them, so an earlier result can be
// found again. The idempotency key has to differ, or a later evaluation of the same rows would
// look like a repeat of the first.
TEST(RolloutPlanning, TheEvaluationEntersTheIdempotencyKeyButNotTheCacheKey) {
  const auto cfg = config();
  // Everything but the two numbers is fixed. It uses EXPECT_TRUE because ASSERT_TRUE cannot be
  // used in a lambda that returns a value.
  auto plan = [&](std::uint64_t generation, std::uint64_t proposal) {
    const std::vector<RolloutBatchCandidate> batch = {
        {candidate("gepa_p", {{"system", "x"}}), task_rows({"r0", "r1"}),
         "parent_minibatch_reference", generation, proposal}};
    auto draft = build_rollout_batch_draft(cfg, "run-1", "ns", "task", batch);
    EXPECT_TRUE(draft);
    return *draft;
  };
  const auto first = plan(1, 0);
  EXPECT_EQ(plan(1, 0).idempotency_key, first.idempotency_key) << "repeatable";
  // Each variant changes one number from plan(1, 0), so both are shown to count on their own.
  for (const auto& later : {plan(2, 0), plan(1, 1)}) {
    EXPECT_EQ(later.request_cache_key, first.request_cache_key);
    EXPECT_NE(later.idempotency_key, first.idempotency_key);
  }
}

// With three rows the estimates become 0.5 * 3 = 1.5 dollars, 100 * 3 = 300 prompt tokens and 30 *
// 3 = 90 seconds. The completion estimate is not configured and stays empty instead of turning
// into 0.
TEST(RolloutPlanning, EstimatesScaleWithTheRolloutCount) {
  auto cfg = config();
  cfg.gepa.rollout_estimated_cost_usd = 0.5;
  cfg.gepa.rollout_estimated_prompt_tokens = 100;
  // Three times this value would wrap round to slightly less than the maximum; the product is
  // expected to stop at the maximum instead.
  cfg.gepa.rollout_estimated_total_tokens = std::numeric_limits<std::uint64_t>::max();
  cfg.gepa.rollout_estimated_wall_seconds = 30;
  const std::vector<RolloutBatchCandidate> batch = {
      {candidate("gepa_a", {}), task_rows({"r0", "r1", "r2"}), "heldout", 0, 0}};
  auto draft = build_rollout_batch_draft(cfg, "run-1", "ns", "task", batch);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->budget_estimate,
            (platform::RuntimeEffectBudgetEstimate{
                .max_cost_usd = 1.5,
                .max_prompt_tokens = 300,
                .max_completion_tokens = std::nullopt,
                .max_total_tokens = std::numeric_limits<std::uint64_t>::max(),
                .max_rollouts = 3,
                .max_wall_seconds = 90}));
  EXPECT_EQ(draft->subject_id, "gepa_a:3rollouts");
}

// One bad row refuses the batch even though the row before it is valid. An id made of spaces
// counts as missing.
TEST(RolloutPlanning, RowWithoutIdentityFailsTheBatch) {
  const std::vector<RolloutBatchCandidate> batch = {
      {candidate("gepa_a", {}), {Json{{"task_id", "ok"}}, Json{{"task_id", "  "}}}, "heldout", 0,
       0}};
  auto draft = build_rollout_batch_draft(config(), "run-1", "ns", "task", batch);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().to_string(), "container error: task must include stable task_id");
  // A row that is not an object gets its own message, distinct from that of a missing id.
  const std::vector<RolloutBatchCandidate> not_object = {
      {candidate("gepa_a", {}), {Json::array()}, "heldout", 0, 0}};
  auto refused = build_rollout_batch_draft(config(), "run-1", "ns", "task", not_object);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "container error: task must be an object");
}

TEST(RolloutPlanning, ChildRolloutId) {
  const std::string id = deterministic_child_rollout_id("run", "gepa_c", "heldout", "7");
  // The string on the left makes each + append a character. The separator is a char because a "\0"
  // literal would be read as an empty string and add nothing.
  const std::string material = std::string("run") + '\0' + "gepa_c" + '\0' + "heldout" + '\0' + "7";
  EXPECT_EQ(id, "gepa_" + platform::sha256_text(material).substr(0, 24));
  // The 5 characters of "gepa_" plus 24 of the digest.
  EXPECT_EQ(id.size(), 29u);
  // Without separators "heldout" + "7" and "heldou" + "t7" would be the same text and the two ids
  // would collide.
  EXPECT_NE(id, deterministic_child_rollout_id("run", "gepa_c", "heldou", "t7"));
}

// A seed counts if it is an integer that fits std::int64_t. Anything else gives 0 without an
// error: 2.5 is not truncated, "12" is not parsed, and a row that is no object is accepted here
// although the batch builder refuses it.
TEST(RolloutPlanning, RowSeeds) {
  struct Case {
    // Kept as JSON text so that the parser picks the number type. The value one above the signed
    // maximum then arrives as a number too large for the result and has to give 0, not wrap to a
    // negative seed.
    const char* row;
    std::int64_t seed;
  };
  const Case cases[] = {
      {R"({"seed": 7})", 7},
      {R"({"seed": -3})", -3},
      {R"({"seed": 2.5})", 0},
      {R"({"seed": "12"})", 0},
      {R"({})", 0},
      {R"({"seed": 9223372036854775807})", 9223372036854775807},
      {R"({"seed": 9223372036854775808})", 0},
      {R"({"seed": -9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"([1])", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(rollout_row_seed(Json::parse(c.row)), c.seed) << c.row;
}

TEST(RolloutPlanning, SubmissionMode) {
  // Surrounding blanks are trimmed and letters lowered, while the hyphen stays. A mode with
  // nothing left after trimming becomes "sync".
  const std::pair<const char*, const char*> cases[] = {
      {"  ASYNC ", "async"}, {"", "sync"}, {" \t ", "sync"}, {"Poll-Async", "poll-async"}};
  for (const auto& [mode, expected] : cases)
    EXPECT_EQ(rollout_submission_mode_for_request(mode), expected) << mode;
}

TEST(RolloutPlanning, PromptAssertions) {
  auto cfg = config();
  cfg.policy.proxy_mode = "direct";
  platform::PromptCandidatePayload payload;
  // "héllo" has five letters but 6 bytes in UTF-8, where é takes two, so "bytes" is not a
  // character count. "other" is no target module and is left out; the target "missing" has no
  // field and is skipped; "system", targeted twice, gives one entry.
  payload.fields = {{"system", "héllo"}, {"other", "ignored"}};
  EXPECT_EQ(prompt_assertions_for_candidate(payload, cfg),
            (Json{{"schema_version", "prompt_assertions.v1"},
                  {"required", true},
                  {"proxy_mode", "direct"},
                  {"expected_candidate_prompts",
                   {{"system",
                     {{"sha256", platform::sha256_text("héllo")},
                      {"bytes", 6},
                      {"source", "candidate.system"},
                      {"must_reach", "policy_llm_system_message"}}}}}}));
  // With no targeted field left nothing is required, and the prompts are an empty object, not
  // null.
  payload.fields = {{"other", "x"}};
  const Json none = prompt_assertions_for_candidate(payload, cfg);
  EXPECT_EQ(none.at("required"), false);
  EXPECT_EQ(none.at("expected_candidate_prompts"), Json::object());
}

// A disabled policy becomes JSON null, whereas the group test's default config sends the
// serialized policy.
TEST(RolloutPlanning, DisabledPolicyIsNull) {
  auto cfg = config();
  cfg.policy.enabled = false;
  EXPECT_TRUE(rollout_policy_value(cfg).is_null());
}

}  // namespace
}  // namespace tavro_gepa
