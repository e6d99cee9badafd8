/*
 * Pins the stored JSON of runtime outcomes character for character, along with the reader's exact
 * error texts. Two builders make a typical rollout and proposer outcome; the tests turn them into
 * stored form with stored_runtime_outcome, write that with to_json, compare it with literal text
 * and read it back through from_json. One test also holds stored_runtime_outcome_json, which goes
 * from the runtime outcome straight to JSON, to the tree that the two-step path yields. The
 * literals repeat the builders' values, so a changed builder value has to be carried into them.
 */
#include "tavro_gepa/executor/stored_runtime_outcome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace record = tavro_optimizer_platform::record;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::stable_json;
using tavro_optimizer_platform::test_support::parse;

// Gives the message inside the reader's JSON error, or an empty string when the read succeeds, so
// comparing with a non-empty message also proves that the read failed. The get_if result is
// dereferenced at once, so this suits only failures that hold an OptimizerError::Json.
std::string read_error(const Json& value) {
  auto read = StoredRuntimeOutcome::from_json(value);
  if (read) return "";
  return read.error().get_if<OptimizerError::Json>()->source.message;
}

// Works on its own copy, so one valid document can serve as the base for many broken ones.
Json without(Json object, const std::string& key) {
  object.erase(key);
  return object;
}

// Written, read back and written again: the same JSON.
void expect_round_trip(const StoredRuntimeOutcome& outcome) {
  const Json written = outcome.to_json();
  auto read = StoredRuntimeOutcome::from_json(written);
  // ASSERT leaves only this helper, not the calling test, and keeps the lines below from
  // dereferencing a failed read.
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, outcome);
  // Writing again also catches a difference that operator== on the outcome would not look at.
  EXPECT_EQ(read->to_json(), written);
}

RuntimeRolloutOutcome rollout(std::string candidate_id, std::string example_id) {
  RuntimeRolloutOutcome o;
  // This cost and rollout_response below are filled in but have no member in the golden JSON; only
  // cost_usd is stored.
  o.provider_cost_usd = 0.002;
  o.candidate_id = std::move(candidate_id);
  o.stage = "candidate_minibatch";
  o.example_id = std::move(example_id);
  // Built from the member because the parameter has just been moved from; example "e1" gives
  // "k_e1".
  o.cache_key = "k_" + o.example_id;
  o.response = parse(R"({"rollout_id": "r1", "reward_info": {"outcome_reward": 0.5}})");
  o.rollout_response.rollout_id = "r1";
  o.reward = 0.5;
  // In order: prompt, completion and total tokens, then rollout calls and proposer calls, as the
  // golden text shows (10 + 5 = 15, one rollout, no proposer).
  o.usage = {10, 5, 15, 1, 0};
  o.cost_usd = 0.002;
  return o;
}

RuntimeProposerOutcome proposer() {
  RuntimeProposerOutcome o;
  o.provider_cost_usd = 0.25;
  ProposedCandidate proposal;
  proposal.payload = {{"prompt", "be brief"}};
  // The surrounding spaces are deliberate input: the golden text keeps them, so neither writing
  // nor reading may trim this value.
  proposal.proposal_type = " parent_variation ";
  // Extra entries are written flat beside the named fields, not nested under "extra": "7" and
  // "candidate" appear at the top level of the proposal in the golden text.
  proposal.extra = {{"candidate", parse(R"({"prompt": "be brief"})")}, {"7", 7u}};
  o.proposals = {proposal};
  o.backend = "chat_completions";
  o.runtime_substrate = "local";
  // Like runtime_substrate and cache_key, the warnings are set here yet absent from the golden
  // text, which would show it if one of them started to be stored.
  o.evidence_warnings = {"thin evidence"};
  o.cache_key = "pk";
  o.response = parse(R"({"proposals": []})");
  o.usage = {100, 50, 150, 0, 1};
  o.cost_usd = 0.25;
  return o;
}

TEST(StoredRuntimeOutcome, ProposerGoldenJson) {
  RuntimeProposerOutcome runtime = proposer();
  const StoredRuntimeOutcome stored = stored_runtime_outcome(runtime).value();
  EXPECT_EQ(stored.kind(), "proposer");
  // The whole text is compared, so an added key, a renamed key or an omitted null fails here.
  // Values that were not set still appear: evidence, lever_bundle and workspace as null, metadata
  // as an empty object, parent_candidate_ids as an empty list.
  EXPECT_EQ(stable_json(stored.to_json()),
            R"({"backend":"chat_completions","cost_usd":0.25,"kind":"proposer",)"
            R"("proposals":[{"7":7,"candidate":{"prompt":"be brief"},"evidence":null,)"
            R"("lever_bundle":null,"metadata":{},"parent_candidate_ids":[],)"
            R"("payload":{"prompt":"be brief"},"proposal_type":" parent_variation ",)"
            R"("rationale":""}],"response":{"proposals":[]},)"
            R"("usage":{"completion_tokens":50,"prompt_tokens":100,"proposer_calls":1,)"
            R"("rollout_calls":0,"total_tokens":150},"workspace":null})");
  expect_round_trip(stored);

  // Without a stored response the proposer outcome reads back with a null one.
  auto read = StoredRuntimeOutcome::from_json(without(stored.to_json(), "response"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // std::get throws if the reader picked another alternative, so this line also checks that "kind"
  // led to the proposer.
  const auto& back = std::get<StoredRuntimeOutcome::Proposer>(read->value);
  EXPECT_TRUE(back.response.is_null());
  // The stored text has "workspace":null, which has to come back as no value rather than as an
  // empty path.
  EXPECT_FALSE(back.workspace.has_value());

  // The golden text covers only the null workspace; this round trip covers a set one.
  runtime.workspace = "/tmp/ws";
  expect_round_trip(stored_runtime_outcome(runtime).value());
}

TEST(StoredRuntimeOutcome, SingleRolloutGoldenJson) {
  RuntimeRolloutOutcome runtime = rollout("gepa_c", "e1");
  const StoredRuntimeOutcome stored = stored_runtime_outcome(runtime).value();
  // The three dispatch values are unset in the builder and are written as explicit nulls, not left
  // out.
  EXPECT_EQ(stable_json(stored.to_json()),
            R"({"cache_hit":false,"cache_key":"k_e1","cost_usd":0.002,)"
            R"("dispatch_chunk_index":null,"dispatch_chunk_size":null,)"
            R"("dispatch_wall_seconds":null,"example_id":"e1","kind":"rollout",)"
            R"("response":{"reward_info":{"outcome_reward":0.5},"rollout_id":"r1"},)"
            R"("reward":0.5,"stage":"candidate_minibatch",)"
            R"("usage":{"completion_tokens":5,"prompt_tokens":10,"proposer_calls":0,)"
            R"("rollout_calls":1,"total_tokens":15}})");
  expect_round_trip(stored);

  // Fills the dispatch values that were null above. Chunk index 0 is a real index and must not
  // come back as unset.
  runtime.dispatch_wall_seconds = 1.5;
  runtime.dispatch_chunk_index = 0;
  runtime.dispatch_chunk_size = 4;
  runtime.cache_hit = true;
  runtime.response = nullptr;  // any value, null included, is kept
  expect_round_trip(stored_runtime_outcome(runtime).value());
}

TEST(StoredRuntimeOutcome, BatchKeepsBothListsInOrder) {
  RuntimeRolloutBatchOutcome batch;
  // Listed with the larger candidate and example ids first, so a writer that sorted the list by
  // either would fail the check on entry 0.
  batch.outcomes = {rollout("gepa_b", "e2"), rollout("gepa_a", "e1")};
  // Only the second entry gets an index, which ties the value checked below to its own entry.
  batch.outcomes[1].dispatch_chunk_index = 1;
  batch.failures = {RuntimeRolloutFailure{
      "gepa_a", "candidate_minibatch", "e3",
      FailurePayload::from_optimizer_error(OptimizerError::container("rollout timed out"))}};
  const StoredRuntimeOutcome stored = stored_runtime_outcome(RuntimeEffectOutcome(batch)).value();
  const Json written = stored.to_json();
  EXPECT_EQ(written.at("kind"), "rollout_batch");
  ASSERT_EQ(written.at("outcomes").size(), 2u);
  EXPECT_EQ(written.at("outcomes")[0].at("candidate_id"), "gepa_b");
  EXPECT_EQ(written.at("outcomes")[1].at("dispatch_chunk_index"), 1u);
  // A single rollout's object has twelve members too, but there "kind" is one of them, while an
  // entry here has "candidate_id" instead.
  EXPECT_EQ(written.at("outcomes")[0].size(), 12u);
  // The expected failure is built with record::to_json, so this pins the four members around the
  // payload and leaves the payload's own layout open.
  EXPECT_EQ(stable_json(written.at("failures")[0]),
            stable_json(Json{{"candidate_id", "gepa_a"},
                             {"stage", "candidate_minibatch"},
                             {"example_id", "e3"},
                             {"failure", record::to_json(batch.failures[0].failure)}}));
  expect_round_trip(stored);

  // An empty batch is a batch with two empty lists; "failures" may be left out.
  const StoredRuntimeOutcome empty =
      stored_runtime_outcome(RuntimeEffectOutcome(RuntimeRolloutBatchOutcome{})).value();
  EXPECT_EQ(stable_json(empty.to_json()), R"({"failures":[],"kind":"rollout_batch","outcomes":[]})");
  EXPECT_EQ(StoredRuntimeOutcome::from_json(parse(R"({"outcomes": [], "kind": "rollout_batch"})"))
                .value(),
            empty);
}

// What an executed job stores is the stored record's JSON, number types included (a signed and
// an unsigned integer compare equal as values but are told apart by readers), for every kind.
TEST(StoredRuntimeOutcome, StoredJsonIsTheRecordsJson) {
  // Collects values that a careless copy would alter without changing how they compare: the
  // integer 3 in both signedness forms, a negative zero, and a list of mixed types.
  RuntimeRolloutOutcome odd = rollout("gepa_c", "e1");
  odd.response = Json{{"signed", Json(std::int64_t{3})}, {"unsigned", Json(std::uint64_t{3})},
                      {"negative_zero", -0.0}, {"list", Json::array({1.5, nullptr, "x"})}};
  odd.dispatch_chunk_index = 2;
  RuntimeRolloutOutcome null_response = rollout("gepa_c", "e2");
  null_response.response = nullptr;
  RuntimeRolloutBatchOutcome batch;
  // The odd and null responses are tested inside a batch as well as alone, since both places have
  // to keep them unchanged.
  batch.outcomes = {rollout("gepa_b", "e2"), odd, null_response};
  batch.failures = {RuntimeRolloutFailure{
      "gepa_a", "candidate_minibatch", "e3",
      FailurePayload::from_optimizer_error(OptimizerError::container("rollout timed out"))}};
  RuntimeProposerOutcome without_response = proposer();
  without_response.response = nullptr;

  const std::pair<const char*, RuntimeEffectOutcome> cases[] = {
      {"proposer", proposer()},
      {"proposer without response", without_response},
      {"rollout", rollout("gepa_c", "e1")},
      {"rollout with odd numbers", odd},
      {"rollout with null response", null_response},
      {"batch", batch},
      {"empty batch", RuntimeRolloutBatchOutcome{}},
  };
  // Equal as trees whose every number has the same type and sign.
  const auto same = [](const Json& a, const Json& b, const auto& self) -> bool {
    // Comparing types first separates signed from unsigned integers, which == would treat as
    // equal. Equal sizes then allow the loops below to step through b alongside a. The lambda
    // receives itself as self because it cannot refer to its own name while being defined.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !self(*x, *y, self)) return false;
      return true;
    }
    if (a.is_array()) {
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!self(a[i], b[i], self)) return false;
      return true;
    }
    // 0.0 == -0.0 is true, so the sign bit is compared separately.
    if (a.is_number_float())
      return a.get<double>() == b.get<double>() &&
             std::signbit(a.get<double>()) == std::signbit(b.get<double>());
    return a == b;
  };
  for (const auto& [name, outcome] : cases) {
    const Json expected = stored_runtime_outcome(outcome).value().to_json();
    const Json written = stored_runtime_outcome_json(outcome);
    // The text gives a readable difference on failure, but signed and unsigned 3 both print as 3,
    // so the tree comparison below is needed as well.
    EXPECT_EQ(stable_json(written), stable_json(expected)) << name;
    EXPECT_TRUE(same(written, expected, same)) << name;
  }
}

TEST(StoredRuntimeOutcome, SingleRolloutCarriesNoCandidateId) {
  // The builder was given "gepa_c", but a lone rollout loses it when stored; whoever reads the
  // record has to get the candidate from elsewhere. Batch entries do keep it.
  const Json written = stored_runtime_outcome(rollout("gepa_c", "e1")).value().to_json();
  EXPECT_FALSE(written.contains("candidate_id"));
  // A stored candidate id, like any unknown member, is ignored.
  Json extra = written;
  extra["candidate_id"] = "gepa_x";
  extra["note"] = "ignored";
  // Writing the result again gives the original JSON, which shows that neither added member was
  // carried along.
  EXPECT_EQ(StoredRuntimeOutcome::from_json(extra).value().to_json(), written);
}

TEST(StoredRuntimeOutcome, ReaderMessages) {
  // Each object-shaped bad document below is a valid one with a single change, so its message can
  // have only one cause.
  const Json single = stored_runtime_outcome(rollout("gepa_c", "e1")).value().to_json();
  RuntimeRolloutBatchOutcome batch;
  batch.outcomes = {rollout("gepa_c", "e1")};
  const Json stored_batch = stored_runtime_outcome(RuntimeEffectOutcome(batch)).value().to_json();
  Json batch_without_response = stored_batch;
  batch_without_response["outcomes"][0].erase("response");
  Json batch_without_candidate = stored_batch;
  batch_without_candidate["outcomes"][0].erase("candidate_id");
  Json bad_kind = single;
  bad_kind["kind"] = "proposal";
  const Json proposer_json = stored_runtime_outcome(proposer()).value().to_json();
  Json bad_proposals = proposer_json;
  // An empty object is a valid proposal, so the error has to come from the second entry, 4.
  bad_proposals["proposals"] = parse("[{}, 4]");
  Json null_reward = single;
  // A null reward is a type error, unlike a null response, which is accepted; a response that is
  // left out is an error for rollouts but not for the proposer.
  null_reward["reward"] = nullptr;

  const std::pair<Json, std::string> cases[] = {
      {Json("rollout"),
       "invalid type: string \"rollout\", expected internally tagged enum StoredRuntimeOutcome"},
      {Json(nullptr), "invalid type: null, expected internally tagged enum StoredRuntimeOutcome"},
      {Json(3u), "invalid type: integer `3`, expected internally tagged enum StoredRuntimeOutcome"},
      {without(single, "kind"), "missing field `kind`"},
      {bad_kind, "unknown variant `proposal`, expected one of `proposer`, `rollout`, "
                 "`rollout_batch`"},
      {without(single, "response"), "missing field `response`"},
      {without(single, "cache_hit"), "missing field `cache_hit`"},
      {null_reward, "invalid type: null, expected f64"},
      {batch_without_response, "missing field `response`"},
      {batch_without_candidate, "missing field `candidate_id`"},
      {without(stored_batch, "outcomes"), "missing field `outcomes`"},
      {without(proposer_json, "proposals"), "missing field `proposals`"},
      {bad_proposals, "invalid type: integer `4`, expected struct ProposedCandidate"},
  };
  // A value that is wrongly accepted gives an empty message and fails here too; the dump tells
  // which case it was.
  for (const auto& [value, message] : cases) EXPECT_EQ(read_error(value), message) << value.dump();
}

TEST(ProposedCandidate, EmptyObjectAndUnknownKeys) {
  auto empty = record::from_json<ProposedCandidate>(parse("{}"));
  ASSERT_TRUE(empty.has_value());
  // No field is required: an empty object reads as the default proposal, and writing it spells out
  // the seven named members.
  EXPECT_EQ(*empty, ProposedCandidate{});
  EXPECT_EQ(stable_json(record::to_json(*empty)),
            R"({"evidence":null,"lever_bundle":null,"metadata":{},"parent_candidate_ids":[],)"
            R"("payload":{},"proposal_type":"","rationale":""})");

  const Json with_extra = parse(R"({"candidate": {"prompt": "x"}, "score": null,
                                    "payload": {"prompt": "x"}})");
  auto read = record::from_json<ProposedCandidate>(with_extra);
  ASSERT_TRUE(read.has_value());
  // "payload" has a field of its own, so just "candidate" and "score" land in extra. Unlike the
  // outcome reader, which ignores unknown members, this one keeps them, even when the value is
  // null.
  EXPECT_EQ(read->extra.size(), 2u);
  EXPECT_TRUE(read->extra.at("score").is_null());
  EXPECT_EQ(record::to_json(*read).at("candidate"), with_extra.at("candidate"));

  // A field may be absent but not null: "{}" passes above, while a null payload or proposal_type
  // is refused.
  const std::pair<const char*, std::string> errors[] = {
      {R"({"payload": null})", "invalid type: null, expected a map"},
      {R"({"payload": {"prompt": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"proposal_type": null})", "invalid type: null, expected a string"},
      {R"({"parent_candidate_ids": "gepa_p"})",
       "invalid type: string \"gepa_p\", expected a sequence"},
      {"[]", "invalid type: sequence, expected struct ProposedCandidate"},
  };
  for (const auto& [text, message] : errors) {
    auto failed = record::from_json<ProposedCandidate>(parse(text));
    ASSERT_FALSE(failed.has_value()) << text;
    EXPECT_EQ(failed.error().get_if<OptimizerError::Json>()->source.message, message) << text;
  }
}

}  // namespace
}  // namespace tavro_gepa
