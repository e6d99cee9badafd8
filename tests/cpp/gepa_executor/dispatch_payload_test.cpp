/*
 * Checks how the payload of an optimizer job is decoded into a dispatch, encoded again, and
 * refused with an exact message. Helpers build a valid batch or proposer payload as JSON, a test
 * changes part of it, and job_with wraps the result in a job with the id job-7, which the refusal
 * texts then name. decode_error folds success and refusal into one string, so that tables of cases
 * can compare both. The lending test follows one job through having its request taken out and put
 * back.
 */
#include "tavro_gepa/executor/dispatch_payload.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using jobs::OptimizerJob;
using test_support::parse;

OptimizerJob job_with(const Json& payload) {
  auto job = OptimizerJob::make("job-7", "run-x", jobs::OptimizerJobKind::Rollout);
  job.payload = payload.get<JsonObject>();
  return job;
}

// The example id goes into both the field and the cache metadata, so items of a batch can be told
// apart by position: e1 is at index 1.
Json item(const std::string& example_id) {
  return {{"cache_metadata", {{"example_id", example_id}}},
          {"request", {{"task_id", "t"}}},
          {"candidate_id", "c1"},
          {"stage", "minibatch"},
          {"example_id", example_id},
          {"task_id", "t"}};
}

Json batch_payload() {
  return {{"schema_version", "gepa_runtime_job.v1"},
          {"dispatch_kind", "rollout_batch"},
          {"cache_namespace", "gepa:run-x:container.rollout"},
          {"cache_profile", "rollout_request"},
          {"rollouts", Json::array({item("e0"), item("e1"), item("e2")})},
          // bookkeeping keys of the job payload
          {"runtime_effect_id", "effect_1"},
          {"queue_state", "queued"},
          {"effect_payload", {{"x", 1}}}};
}

// Built by the encoder under test instead of by hand, so the key list checked below is the one
// that to_json writes. Its request is null.
Json proposer_payload() {
  return RuntimeEffectDispatchPayload::proposer("gepa:run-x:proposer.codex", "gepa_proposer",
                                                {{"generation", 2}}, Json(), 2, "",
                                                "/tmp/ws/round-2")
      .to_json();
}

// A refusal of another kind than Invariant is recorded as a failure, but the text is still
// returned, so the caller's comparison also runs.
std::string decode_error(const Json& payload) {
  auto decoded = RuntimeEffectDispatchPayload::from_job(job_with(payload));
  if (decoded) return "decoded";
  EXPECT_TRUE(decoded.error().is<OptimizerError::Invariant>()) << decoded.error().debug_string();
  return decoded.error().to_string();
}

TEST(DispatchPayload, ProposerPayloadRoundTripsWithExactlyItsKeys) {
  Json json = proposer_payload();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_metadata", "cache_namespace", "cache_profile",
                                            "dispatch_kind", "generation", "parent_candidate_id",
                                            "proposer_workspace_dir", "request",
                                            "schema_version"}));
  auto decoded = RuntimeEffectDispatchPayload::from_job(job_with(json));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->to_json(), json);
  EXPECT_EQ(decoded->dispatch.name(), "proposer");
}

TEST(DispatchPayload, AProposerRequestIsLentToTheDispatchAndGivenBack) {
  Json json = proposer_payload();
  // A request that is not null is needed here: with the null one from proposer_payload, a lent
  // request would look the same as one left in place.
  json["request"] = Json{{"candidates", Json::array({Json{{"id", "c1"}}})}, {"generation", 2}};
  json["runtime_effect_id"] = "effect_1";
  OptimizerJob job = job_with(json);
  const OptimizerJob before = job;
  auto lent = RuntimeEffectDispatchPayload::from_job_lending_request(job);
  ASSERT_TRUE(lent) << lent.error().to_string();
  EXPECT_EQ(*lent, *RuntimeEffectDispatchPayload::from_job(before));
  // The key stays in the payload with a null value while the request is out, so the job is not
  // whole again until return_request has run.
  EXPECT_TRUE(job.payload.at("request").is_null());
  lent->return_request(job);
  EXPECT_EQ(job, before);

  // A batch lends nothing, and a payload that does not decode leaves the job as it was.
  OptimizerJob batch = job_with(batch_payload());
  auto decoded = RuntimeEffectDispatchPayload::from_job_lending_request(batch);
  ASSERT_TRUE(decoded);
  decoded->return_request(batch);
  EXPECT_EQ(batch, job_with(batch_payload()));
  // The request is still in this payload, so the last check would catch one that was taken out and
  // not put back when decoding failed.
  Json bad = json;
  bad.erase("cache_namespace");
  OptimizerJob refused = job_with(bad);
  auto failed = RuntimeEffectDispatchPayload::from_job_lending_request(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            RuntimeEffectDispatchPayload::from_job(job_with(bad)).error().to_string());
  EXPECT_EQ(refused, job_with(bad));
}

TEST(DispatchPayload, BatchWithBookkeepingAndUnknownItemKeysDecodes) {
  Json payload = batch_payload();
  // Unknown keys inside an item are ignored, as are the bookkeeping keys beside the list; encoding
  // the result does not bring those back.
  payload["rollouts"][1]["extra_key"] = "dropped";
  auto decoded = RuntimeEffectDispatchPayload::from_job(job_with(payload));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const auto& batch = std::get<RuntimeRolloutBatchDispatch>(decoded->dispatch.value);
  ASSERT_EQ(batch.rollouts.size(), 3u);
  EXPECT_EQ(batch.rollouts[1].example_id, "e1");
  EXPECT_FALSE(decoded->to_json().contains("runtime_effect_id"));
}

TEST(DispatchPayload, RefusalsNameTheJobAndTheCause) {
  const std::string invalid = "optimizer invariant violated: optimizer job job-7 has invalid GEPA "
                              "runtime dispatch payload: ";
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string want;
  };
  // Cases that fail while the payload is being decoded carry the common prefix; the later checks
  // on a decoded payload have their own wording. The version is compared exactly, so one trailing
  // space is enough for a refusal. Blank text counts as empty, be it three spaces or the
  // ideographic space U+3000, and a list item is named by its zero-based index, so the third one
  // is rollouts[2].
  const std::vector<Case> cases = {
      {"empty payload", [](Json& p) { p = Json::object(); }, invalid + "missing field `schema_version`"},
      {"no kind", [](Json& p) { p.erase("dispatch_kind"); }, invalid + "missing field `dispatch_kind`"},
      {"no kind beats a bad version",
       [](Json& p) {
         // Two things are wrong at once, and the absent field is the one reported, which puts the
         // version check after the decoding of the kind.
         p.erase("dispatch_kind");
         p["schema_version"] = "gepa_runtime_job.v2";
       },
       invalid + "missing field `dispatch_kind`"},
      {"annotation kind", [](Json& p) { p["dispatch_kind"] = "annotation"; },
       invalid + "unknown variant `annotation`, expected one of `proposer`, `rollout`, `rollout_batch`"},
      {"missing item field", [](Json& p) { p["rollouts"][0].erase("task_id"); },
       invalid + "missing field `task_id`"},
      {"cache namespace number", [](Json& p) { p["cache_namespace"] = 3; },
       invalid + "invalid type: integer `3`, expected a string"},
      {"other version",
       [](Json& p) { p["schema_version"] = "gepa_runtime_job.v1 "; },
       "optimizer invariant violated: optimizer job job-7 has unsupported GEPA runtime job "
       "schema_version gepa_runtime_job.v1 "},
      {"empty batch", [](Json& p) { p["rollouts"] = Json::array(); },
       "optimizer invariant violated: optimizer job job-7 has empty rollout batch"},
      {"blank stage of the third item", [](Json& p) { p["rollouts"][2]["stage"] = "   "; },
       "optimizer invariant violated: optimizer job job-7 has empty GEPA runtime payload field "
       "rollouts[2].stage"},
      {"blank namespace", [](Json& p) { p["cache_namespace"] = "\u3000"; },
       "optimizer invariant violated: optimizer job job-7 has empty GEPA runtime payload field "
       "cache_namespace"},
  };
  for (const auto& c : cases) {
    Json payload = batch_payload();
    c.change(payload);
    EXPECT_EQ(decode_error(payload), c.want) << c.name;
  }
}

TEST(DispatchPayload, GenerationAndMetadataTypes) {
  const std::string invalid = "optimizer invariant violated: optimizer job job-7 has invalid GEPA "
                              "runtime dispatch payload: ";
  struct Case {
    Json generation;
    Json metadata;
    bool decodes;
    std::string starts;
  };
  // parse keeps 3.0 a floating point number, and it is refused although its value is whole. A
  // negative generation is an integer out of range, hence "invalid value" and not "invalid type".
  // Null metadata is not taken for an empty map.
  const Case cases[] = {
      {3, Json::object(), true, ""},
      {parse("3.0"), Json::object(), false, invalid + "invalid type: floating point"},
      {-1, Json::object(), false, invalid + "invalid value: integer `-1`"},
      {3, Json(), false, invalid + "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) {
    Json payload = proposer_payload();
    payload["generation"] = c.generation;
    payload["cache_metadata"] = c.metadata;
    std::string got = decode_error(payload);
    if (c.decodes)
      EXPECT_EQ(got, "decoded");
    else
      EXPECT_TRUE(got.starts_with(c.starts)) << got;
  }
}

TEST(DispatchPayload, RolloutFieldsAreCheckedInOrder) {
  Json payload = {{"schema_version", "gepa_runtime_job.v1"},
                  {"dispatch_kind", "rollout"},
                  {"cache_namespace", "ns"},
                  {"cache_profile", "rollout_request"},
                  {"cache_metadata", Json::object()},
                  {"request", Json::object()},
                  {"candidate_id", " "},
                  {"stage", "minibatch"},
                  {"example_id", "e"},
                  {"task_id", ""}};
  EXPECT_EQ(decode_error(payload),
            "optimizer invariant violated: optimizer job job-7 has empty GEPA runtime payload "
            "field candidate_id");
  // With candidate_id filled in, the check gets as far as task_id, so a payload reports one field
  // at a time, in this order.
  payload["candidate_id"] = "c";
  EXPECT_EQ(decode_error(payload),
            "optimizer invariant violated: optimizer job job-7 has empty GEPA runtime payload "
            "field task_id");
}

}  // namespace
}  // namespace tavro_gepa
