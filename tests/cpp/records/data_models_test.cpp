/*
 * Checks the hashes, cache keys and ids carried by materialization and evaluation cache records.
 * Candidate, example and request are hashed into an identity, and the identity is hashed into the
 * cache key that both records share. The input helpers describe one rollout for both record types,
 * so their keys can be compared. Expected values are mostly recomputed from a JSON tree with the
 * general hashing functions, which holds the records' own ways of writing and hashing to the same
 * result.
 */
#include "tavro_optimizer_platform/records/data_models.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

RolloutMaterializationIdentity bundle_identity() {
  return RolloutMaterializationIdentity::lever_bundle("tavro_gepa.v1", "p1", "lever_bundle.v1",
                                                      "objset_1");
}

// run_id and submission_mode are dropped before the request is hashed: HashesAndKey builds the
// expected hash from candidate and task_id alone.
const char kRequest[] =
    R"({"candidate": {"system": "x"}, "task_id": "t1", "run_id": "r1", "submission_mode": "sync"})";

// Returns a fresh value per call, so a test can edit one field and compare with an untouched
// input. identity, candidate, example, request and example_id must match those in cache_input()
// for the shared key test to hold; the other fields do not enter the cache key.
MaterializationRecordInput materialization_input() {
  return MaterializationRecordInput{
      .identity = bundle_identity(),
      .candidate = parse(R"({"system": "x"})"),
      .example = parse(R"({"task_id": "t1", "input": "2+2"})"),
      .request = parse(kRequest),
      .candidate_id = "c1",
      .example_id = "t1",
      .task_id = "task",
      .split = "train",
      .evaluation_stage = "minibatch",
      .status = "completed",
      .platform_cache_key = "pk",
      .metadata = {},
  };
}

EvaluationCacheRecordInput cache_input() {
  return EvaluationCacheRecordInput{
      .identity = bundle_identity(),
      .candidate = parse(R"({"system": "x"})"),
      .example = parse(R"({"task_id": "t1", "input": "2+2"})"),
      .request = parse(kRequest),
      .example_id = "t1",
      .status = "completed",
      .source_rollout_id = "roll_1",
      .trace_ref = std::nullopt,
      .platform_cache_key = std::nullopt,
      .objective_scores = parse(R"({"reward": 1.0})"),
      .actionable_side_info = Json::object(),
      .usage = parse(R"({"total_tokens": 10})"),
      .rollout_payload = parse(R"({"ok": true})"),
      .reward = 1.0,
      .cache_hit = false,
      .metadata = {},
  };
}

TEST(RolloutMaterializationIdentity, Constructors) {
  RolloutMaterializationIdentity bundle = bundle_identity();
  // Both constructors get the same arguments, so only the prefix of materializer_id tells the
  // results apart. evaluator_id and sensor_version are filled in by the constructors, not passed.
  RolloutMaterializationIdentity overlay = RolloutMaterializationIdentity::prompt_overlay(
      "tavro_gepa.v1", "p1", "lever_bundle.v1", "objset_1");
  EXPECT_EQ(bundle.materializer_id, "lever_bundle:p1");
  EXPECT_EQ(overlay.materializer_id, "prompt_overlay:p1");
  for (const auto& id : {bundle, overlay}) {
    EXPECT_EQ(id.evaluator_id, "container.reward_info");
    EXPECT_EQ(id.sensor_version, "sensor_frame.v1");
    EXPECT_EQ(id.algorithm_id, "tavro_gepa.v1");
    EXPECT_EQ(id.lever_version, "lever_bundle.v1");
    EXPECT_EQ(id.objective_set_hash, "objset_1");
  }
}

TEST(EvaluationCacheIdentity, HashesAndKey) {
  Json candidate = parse(R"({"system": "x"})");
  Json example = parse(R"({"task_id": "t1"})");
  Json request = parse(kRequest);
  EvaluationCacheIdentity id =
      EvaluationCacheIdentity::from_parts(candidate, example, request, "t1", bundle_identity());
  EXPECT_EQ(id.candidate_hash, stable_value_hash(candidate));
  EXPECT_EQ(id.example_hash, stable_value_hash(example));
  EXPECT_EQ(id.request_hash,
            stable_json_hash(parse(R"({"candidate": {"system": "x"}, "task_id": "t1"})")));
  EXPECT_EQ(id.cache_key(), stable_json_hash(record::to_json(id)));
  // The ten members are the ones evaluation_cache_key_fields() names. A field added to the
  // identity changes its JSON and with it the cache key.
  EXPECT_EQ(record::to_json(id).size(), 10u);
  EXPECT_EQ(id.cache_key().size(), 64u);
  // The key is the hash of the identity's tree whatever its texts hold.
  for (const std::string text : {"", "quote \" slash \\ tab \t \x01", "\u00e9 \U0001f600", "\xff"}) {
    // The texts go straight into the identity, past from_parts(). The last is the lone byte 0xFF,
    // which is not valid UTF-8, and the key must still agree with the hash of the tree.
    EvaluationCacheIdentity other = id;
    other.example_id = text;
    other.materializer_id = "m:" + text;
    EXPECT_EQ(other.cache_key(), stable_json_hash(record::to_json(other))) << text;
  }

  // Keys the rollout-request normalisation drops change neither hash nor key.
  Json noisy = request;
  noisy["run_id"] = "r2";
  noisy["context"] = "other";
  noisy["started_at"] = 5;
  EXPECT_EQ(EvaluationCacheIdentity::from_parts(candidate, example, noisy, "t1", bundle_identity())
                .cache_key(),
            id.cache_key());
  // The dropped keys stay in place and the example_id argument is still "t1", so the task_id
  // inside the request is the one thing that can move the key.
  noisy["task_id"] = "t2";
  EXPECT_NE(EvaluationCacheIdentity::from_parts(candidate, example, noisy, "t1", bundle_identity())
                .cache_key(),
            id.cache_key());
}

// The request's hash is that of its normalised tree's canonical text, whatever the request
// holds: keys the normalisation drops, a negative zero, escapes and non-ASCII text, nesting, a
// request that is not an object.
TEST(EvaluationCacheIdentity, RequestHashIsThatOfTheNormalisedTree) {
  const Json candidate = parse(R"({"system": "x"})");
  const Json example = parse(R"({"task_id": "t1"})");
  const Json requests[] = {
      parse(kRequest),
      parse(R"({"run_id": "r2", "started_at": 5, "task_id": "t1", "reward": -0.0})"),
      parse(R"({"candidate": {"system": "a \"q\" \u00e9 \ud83d\ude00\n"}, "n": [1, 2.5, 1e300]})"),
      parse(R"({"z": {"y": {"x": [{"w": null}, true]}}, "context": {"a": 1}})"),
      parse(R"([1, "two", {"three": 3}])"),
      Json(),
  };
  for (const Json& request : requests) {
    const EvaluationCacheIdentity id =
        EvaluationCacheIdentity::from_parts(candidate, example, request, "t1", bundle_identity());
    EXPECT_EQ(id.request_hash,
              stable_json_hash(normalize_for_cache_profile(request, "rollout_request")))
        << request.dump();
  }
}

TEST(EvaluationCacheKeyFields, FixedDescription) {
  // The array is not in alphabetical order, so this pins the sequence of the field names as well
  // as the names.
  EXPECT_EQ(stable_json(evaluation_cache_key_fields()),
            R"({"fields":["candidate_hash","example_hash","request_hash","example_id",)"
            R"("evaluator_id","algorithm_id","materializer_id","lever_version","sensor_version",)"
            R"("objective_set_hash"],"schema_version":"evaluation_cache_key_fields.v1"})");
}

TEST(EvaluationCacheRecords, MaterializationAndCacheShareOneKey) {
  MaterializationRecord mat = MaterializationRecord::from_input(materialization_input());
  EvaluationCacheRecord cache = EvaluationCacheRecord::from_input(cache_input());
  EvaluationCacheIdentity id = EvaluationCacheIdentity::from_parts(
      parse(R"({"system": "x"})"), parse(R"({"task_id": "t1", "input": "2+2"})"), parse(kRequest),
      "t1", bundle_identity());
  EXPECT_EQ(mat.cache_key, id.cache_key());
  EXPECT_EQ(cache.cache_key, id.cache_key());
  EXPECT_EQ(mat.request_hash, cache.request_hash);
  EXPECT_EQ(cache.cache_profile, "rollout_request");
  EXPECT_EQ(cache.cache_key_fields, evaluation_cache_key_fields());
  // The payloads are kept whole: request still has run_id and submission_mode although its hash
  // ignores them, and task holds the example object, not the task_id text "task".
  EXPECT_EQ(mat.candidate_payload, parse(R"({"system": "x"})"));
  EXPECT_EQ(mat.task, parse(R"({"task_id": "t1", "input": "2+2"})"));
  EXPECT_EQ(mat.request, parse(kRequest));
}

// A rollout's two records share one identity made once; given it, each record is the one its
// input alone gives, and the cache record needs none of the hashed inputs.
TEST(EvaluationCacheRecords, AnIdentityMadeOnceGivesTheRecordsTheInputsGive) {
  const MaterializationRecordInput mat_in = materialization_input();
  const EvaluationCacheIdentity id = EvaluationCacheIdentity::from_parts(
      mat_in.candidate, mat_in.example, mat_in.request, mat_in.example_id, mat_in.identity);
  EXPECT_EQ(MaterializationRecord::from_input(mat_in, id),
            MaterializationRecord::from_input(mat_in));
  EvaluationCacheRecordInput without_parts = cache_input();
  // Hashing these null parts would give other hashes than id holds, so equality with the full
  // input shows that the hashes and the key come from id.
  without_parts.candidate = Json();
  without_parts.example = Json();
  without_parts.request = Json();
  EXPECT_EQ(EvaluationCacheRecord::from_input(without_parts, id),
            EvaluationCacheRecord::from_input(cache_input()));
  // So is the key the materialization's record made of that identity.
  EXPECT_EQ(EvaluationCacheRecord::from_input(without_parts, id,
                                              MaterializationRecord::from_input(mat_in).cache_key),
            EvaluationCacheRecord::from_input(cache_input()));
  // Another identity is taken as given.
  EvaluationCacheIdentity other = id;
  other.candidate_hash = "other";
  EXPECT_EQ(EvaluationCacheRecord::from_input(cache_input(), other).candidate_hash, "other");
  // The key is worked out from the identity handed in, so a changed candidate_hash moves it
  // although the input is the same.
  EXPECT_NE(MaterializationRecord::from_input(mat_in, other).cache_key,
            MaterializationRecord::from_input(mat_in).cache_key);
}

TEST(MaterializationRecord, IdIgnoresRequestMaterializerAndBookkeeping) {
  const MaterializationRecord original = MaterializationRecord::from_input(materialization_input());
  const std::string& base = original.materialization_id;
  EXPECT_TRUE(base.starts_with("mat_"));
  // The prefix has 4 characters and is followed by the first 16 of the hash.
  EXPECT_EQ(base.size(), 4u + 16u);

  MaterializationRecordInput changed = materialization_input();
  changed.status = "failed";
  changed.platform_cache_key = std::nullopt;
  changed.metadata["note"] = "x";
  // This alters request_hash, one of the key's fields, so the key moves while the id stays. The
  // status, platform key and metadata edits above touch neither.
  changed.request["task_id"] = "other";
  MaterializationRecord same = MaterializationRecord::from_input(changed);
  EXPECT_EQ(same.materialization_id, base);
  EXPECT_NE(same.cache_key, original.cache_key);

  // Only materializer_id differs, lever_bundle:p1 against prompt_overlay:p1. It counts for the
  // cache key but not for the id, so two ways of materializing one rollout share an id and have
  // separate keys.
  MaterializationRecordInput overlay = materialization_input();
  overlay.identity = RolloutMaterializationIdentity::prompt_overlay("tavro_gepa.v1", "p1",
                                                                    "lever_bundle.v1", "objset_1");
  MaterializationRecord overlaid = MaterializationRecord::from_input(overlay);
  EXPECT_EQ(overlaid.materialization_id, base);
  EXPECT_NE(overlaid.cache_key, original.cache_key);

  MaterializationRecordInput other_split = materialization_input();
  // split is part of the id, so train and heldout get separate ids, but it is not among the ten
  // key fields.
  other_split.split = "heldout";
  EXPECT_NE(MaterializationRecord::from_input(other_split).materialization_id, base);
}

// The id is the hash of the normalised object of the rollout's coordinates and identity; it is
// written from the fields as text, and must come out as the object's own normalised hash for
// any text a field may hold.
TEST(MaterializationRecord, IdIsTheNormalisedHashOfItsIdentityObject) {
  // Rebuilds the id the long way, through a JSON object. materializer_id and request_hash are in
  // that object although the id does not depend on them, so stable_value_hash has to discard them.
  // example_id is read from the input, because the loop below overwrites it there after id is
  // made.
  auto object_id = [](const MaterializationRecordInput& in, const EvaluationCacheIdentity& id) {
    const Json object{
        {"schema_version", "materialization.v1"}, {"candidate_id", in.candidate_id},
        {"example_id", in.example_id},            {"task_id", in.task_id},
        {"split", in.split},                      {"evaluation_stage", in.evaluation_stage},
        {"evaluator_id", id.evaluator_id},        {"algorithm_id", id.algorithm_id},
        {"materializer_id", id.materializer_id},  {"lever_version", id.lever_version},
        {"sensor_version", id.sensor_version},    {"objective_set_hash", id.objective_set_hash},
        {"candidate_hash", id.candidate_hash},    {"example_hash", id.example_hash},
        {"request_hash", id.request_hash},
    };
    return "mat_" + stable_value_hash(object).substr(0, 16);
  };
  // The text with the nul byte is given an explicit length of 10; built from the bare literal, it
  // would end after "nul". run_id, a key name the request normalisation drops, appears here as a
  // value.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "controls \n\t\r\b\f \x01\x1f end",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "\x7f delete",
      "{\"nested\": [1, 2.5e-7, null]}",
      "run_id",
      "API_KEY",
      std::string("nul\0inside", 10),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    // Each field in turn holds the text, then every field at once.
    for (int field = 0; field <= 14; ++field) {
      MaterializationRecordInput in = materialization_input();
      EvaluationCacheIdentity id = EvaluationCacheIdentity::from_parts(
          in.candidate, in.example, in.request, in.example_id, in.identity);
      // Pointers into this round's in and id: five coordinates from the input and nine texts from
      // the identity, 14 in all. Rounds 0 to 13 set one each and round 14 sets them all, hence the
      // loop bound of <= 14. schema_version is fixed and has no entry.
      std::string* fields[] = {&in.candidate_id,    &in.example_id,      &in.task_id,
                               &in.split,           &in.evaluation_stage, &id.evaluator_id,
                               &id.algorithm_id,    &id.materializer_id, &id.lever_version,
                               &id.sensor_version,  &id.objective_set_hash, &id.candidate_hash,
                               &id.example_hash,    &id.request_hash};
      if (field < 14) {
        *fields[field] = text;
      } else {
        for (std::string* f : fields) *f = text;
      }
      SCOPED_TRACE(field);
      // id is passed in because its hash fields hold arbitrary texts here; hashing the input again
      // would lose them.
      EXPECT_EQ(MaterializationRecord::from_input(in, id).materialization_id, object_id(in, id));
    }
  }
}

TEST(EvaluationCacheRecord, WrittenForm) {
  EvaluationCacheRecordInput input = cache_input();
  // JSON has no NaN, so the reward is written as null and its key stays present.
  input.reward = std::numeric_limits<double>::quiet_NaN();
  EvaluationCacheRecord r = EvaluationCacheRecord::from_input(std::move(input));
  Json written = record::to_json(r);
  // Optionals without a value still count: trace_ref and platform_cache_key are written as null,
  // not left out.
  EXPECT_EQ(written.size(), 25u);
  EXPECT_TRUE(written.at("reward").is_null());
  EXPECT_TRUE(written.at("trace_ref").is_null());
  EXPECT_TRUE(written.at("platform_cache_key").is_null());
  EXPECT_EQ(written.at("source_rollout_id"), "roll_1");
  EXPECT_EQ(written.at("schema_version"), "evaluation_cache.v1");
  // record_json() must give the same text as the general route through the JSON tree, so a field
  // added to one has to appear in the other.
  EXPECT_EQ(record_json(r), stable_json(written));
  EXPECT_NE(record_json(r).find(R"("reward":null)"), std::string::npos);

  MaterializationRecord mat = MaterializationRecord::from_input(materialization_input());
  Json mat_written = record::to_json(mat);
  EXPECT_EQ(mat_written.size(), 23u);
  EXPECT_EQ(mat_written.at("schema_version"), "materialization.v1");
  EXPECT_EQ(materialization_record_json(mat), stable_json(mat_written));
}

}  // namespace
}  // namespace tavro_optimizer_platform
