/*
 * Pins how run records are shrunk before they are stored or shown: which members stay, which
 * become counts, and which vanish. Most tests hand a small JSON value to one function and compare
 * the result with a literal, so an extra member fails as surely as a missing one. The frame tests
 * build up from one frame's metadata to a whole frame and then a whole candidate, where the
 * expected value is a full copy whose metadata alone went through the same compaction. Nothing is
 * shared between tests, and their order does not matter.
 */
#include "tavro_gepa/run/compact_summaries.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using tavro_optimizer_platform::test_support::parse;

// Of the two pairs named b, the later value 3 replaces 1, so a repeated name is neither an error
// nor a second member.
TEST(CompactSummaries, JsonMapLastPairWins) {
  EXPECT_EQ(json_map({{"b", 1}, {"a", 2}, {"b", 3}}), parse(R"({"a":2,"b":3})"));
  // Projecting something that is not an object gives an empty object rather than an error.
  EXPECT_EQ(project_json_fields(parse("[1,2]"), {"a"}), Json::object());
  // A member present as null is kept as null, while the asked name c, which the source lacks, is
  // left out instead of being added as null.
  EXPECT_EQ(project_json_fields(parse(R"({"a":null,"b":1})"), {"a", "c"}), parse(R"({"a":null})"));
}

// Usage comes in several spellings, so the readers try a number of names for one count and pass
// over values they cannot use.
TEST(CompactSummaries, TokenCountsAcrossNamings) {
  struct Case {
    const char* usage;
    std::uint64_t prompt, completion;
  };
  // A negative or null value does not stop the search: -1 under prompt_tokens still yields 12 from
  // input_tokens. When two names hold usable counts one wins and they are not added, so 3 beside 4
  // reads 3. Reasoning tokens stand in for the completion count when no other name gives one: 5
  // with 9 reads 5, and 9 alone reads 9. Booleans and unreadable text count as 0.
  const Case cases[] = {
      {R"({"input_tokens":12,"prompt_tokens":-1})", 12, 0},
      // The one usage reader: floats truncate, counts given as text read, null is absent.
      {R"({"promptTokens":7.5})", 7, 0},
      {R"({"prompt_tokens":"120","completion_tokens":"+8"})", 120, 8},
      {R"({"prompt_tokens":null,"input_tokens":"4","output_tokens":"x"})", 4, 0},
      {R"({"prompt_tokens":true,"completion_tokens":-3})", 0, 0},
      {R"({"output_tokens":5,"reasoning_output_tokens":9})", 0, 5},
      {R"({"reasoningOutputTokens":9})", 0, 9},
      {R"({"prompt_tokens":3,"inputTokens":4,"completionTokens":2})", 3, 2},
      {R"("not an object")", 0, 0},
  };
  for (const Case& c : cases) {
    // The usage text is printed on failure because the rows carry no name.
    EXPECT_EQ(usage_prompt_tokens(parse(c.usage)), c.prompt) << c.usage;
    EXPECT_EQ(usage_completion_tokens(parse(c.usage)), c.completion) << c.usage;
  }
  // Counts held as signed integers, as a JSON value built in code or by another reader holds
  // them, read alike.
  const Json built = {{"prompt_tokens", std::int64_t{10}}, {"completion_tokens", std::int64_t{-2}},
                      {"output_tokens", std::int64_t{5}}};
  // The prompt count is the signed 10. For the completion count, -2 is passed over and the 5 under
  // output_tokens is taken, as in the parsed rows.
  EXPECT_EQ(usage_prompt_tokens(built), 10u);
  EXPECT_EQ(usage_completion_tokens(built), 5u);
}

// Score lists shrink to their length, here three scores to a count of 3. A score member that is
// not a list, such as the text "bad", leaves neither itself nor a count. The lever bundle goes,
// and a frame loses its metadata but keeps its usage even when that is empty.
TEST(CompactSummaries, CandidateSummaryDropsScoreLists) {
  const Json candidate = parse(R"({
    "candidate_id":"c1","payload":{"m":"x"},"train_scores":[1,2,3],"minibatch_scores":"bad",
    "sensor_frames":[{"sensor_frame_id":"f","reward":1,"metadata":{"big":1},"usage":{}}],
    "lever_bundle":{"x":1}})");
  EXPECT_EQ(compact_candidate_value_summary(candidate), parse(R"({
    "candidate_id":"c1","payload":{"m":"x"},"train_score_count":3,"sensor_frame_count":1,
    "sensor_frames":[{"sensor_frame_id":"f","reward":1,"usage":{}}]})"));
  // Null frames count as absent and leave no trace, whereas the empty list below is a real list
  // and keeps a count of 0.
  EXPECT_EQ(compact_candidate_value_summary(parse(R"({"sensor_frames":null})")),
            parse(R"({})"));
  EXPECT_EQ(compact_candidate_value_summary(parse(R"({"sensor_frames":[]})")),
            parse(R"({"sensor_frame_count":0,"sensor_frames":[]})"));
}

// A null request still gives an empty request_summary, so a reader finds that member in both
// shapes tested here. From a real request the policy stays whole, the task keeps its id and split,
// and env, task inputs and unknown members go.
TEST(CompactSummaries, DispatchSummaryKeepsRequestOutline) {
  EXPECT_EQ(compact_runtime_rollout_dispatch_summary(parse(R"({"stage":"s","request":null})")),
            parse(R"({"stage":"s","request_summary":{}})"));
  EXPECT_EQ(compact_runtime_rollout_dispatch_summary(parse(R"({
      "candidate_id":"c","extra":1,
      "request":{"policy":{"m":1},"env":{"x":1},
                 "task":{"task_id":"t","split":"train","inputs":[1]}}})")),
            parse(R"({"candidate_id":"c","request_summary":{"policy":{"m":1},
                      "task":{"split":"train","task_id":"t"}}})"));
}

// The original key names are listed, sorted, even for members that are dropped, so noise remains
// visible by name after its value is gone.
TEST(CompactSummaries, ArtifactFrameMetadataKeepsSummaries) {
  SensorFrame frame;
  frame.metadata = parse(R"({
    "summary":{"reward":1,"turn_count":3,"raw_log":"..."},
    "rollout_trace":{"rollout_id":"r","schema_version":"v","steps":[1],
                     "outcome":{"status":"ok","debug":1}},
    "noise":1})").get<JsonObject>();
  frame.artifact_refs.push_back({"a/trace.json", "rollout_trace_payload", "abc", 10, "local"});
  // This second reference has another kind and must not show up among the trace references of the
  // compacted metadata.
  frame.artifact_refs.push_back({"a/other.json", "other", "def", 5, "local"});
  EXPECT_EQ(artifact_sensor_frame_metadata(frame), parse(R"({
    "schema":"tavro_gepa.sensor_frame_artifact_summary.v1","storage_compacted":true,
    "original_metadata_keys":["noise","rollout_trace","summary"],
    "summary":{"reward":1,"turn_count":3},
    "rollout_trace":{"schema":"tavro_gepa.rollout_trace_summary_ref.v1","storage_compacted":true,
                     "rollout_id":"r","schema_version":"v","outcome":{"status":"ok"}},
    "rollout_trace_artifact_refs":[{"path":"a/trace.json","kind":"rollout_trace_payload",
                                    "sha256":"abc","bytes":10,"retention":"local"}]})"));

  // With no metadata and no trace reference the optional members are left out altogether, but the
  // schema, the storage mark and an empty key list remain.
  SensorFrame empty;
  empty.artifact_refs.push_back({"b", "other", "d", 1, "local"});
  EXPECT_EQ(artifact_sensor_frame_metadata(empty), parse(R"({
    "schema":"tavro_gepa.sensor_frame_artifact_summary.v1","storage_compacted":true,
    "original_metadata_keys":[]})"));

  // Metadata whose text the scans do not take as it is (a key written with an escape, a kept
  // member nesting deeper than the reader takes) is compacted from the object it holds.
  Json deep = Json::array();
  // Each pass wraps the previous value in a new one-element array, which takes the nesting past
  // the reader's limit.
  for (int i = 0; i < tavro_optimizer_platform::kJsonMaxDepth + 4; ++i) deep = Json::array({std::move(deep)});
  const Json trace{{"rollout_id", "r"}, {"steps", deep}, {"outcome", {{"status", "ok"}}}};
  const struct {
    std::string_view what;
    JsonObject metadata;
    Json keys;
    Json summary;
  } cases[] = {
      {"escaped key",
       {{"line\\nbreak", 1}, {"summary", {{"reward", 1}, {"raw_log", "..."}}}},
       Json::array({"line\\nbreak", "summary"}),
       {{"reward", 1}}},
      {"deep kept member",
       {{"summary", {{"reward", 1}, {"achievement_deltas", deep}}}, {"rollout_trace", trace}},
       Json::array({"rollout_trace", "summary"}),
       {{"reward", 1}, {"achievement_deltas", deep}}},
      {"deep member not kept",
       {{"summary", {{"reward", 1}, {"raw_log", deep}}}, {"rollout_trace", trace}},
       Json::array({"rollout_trace", "summary"}),
       {{"reward", 1}}},
  };
  // The three rows differ in where the awkward text sits: in a key, in a member that is kept, and
  // in one that is dropped. The result must not depend on which.
  for (const auto& c : cases) {
    SensorFrame odd;
    odd.metadata = c.metadata;
    const Json compacted = artifact_sensor_frame_metadata(odd);
    EXPECT_EQ(compacted["original_metadata_keys"], c.keys) << c.what;
    EXPECT_EQ(compacted["summary"], c.summary) << c.what;
    // The escaped-key row holds no trace, so this check covers the two deep rows. Their trace has
    // no schema_version, and none is made up for it; the deep steps are dropped.
    if (c.metadata.contains("rollout_trace")) {
      EXPECT_EQ(compacted["rollout_trace"], parse(R"({
        "schema":"tavro_gepa.rollout_trace_summary_ref.v1","storage_compacted":true,
        "rollout_id":"r","outcome":{"status":"ok"}})")) << c.what;
    }
  }

  CandidateRecord record;
  record.sensor_frames = {frame, empty};
  const CandidateRecord compacted = artifact_candidate_record(record);
  // Must hold before the frames are indexed below.
  ASSERT_EQ(compacted.sensor_frames.size(), 2u);
  EXPECT_FALSE(compacted.sensor_frames[0].metadata.contains("noise"));
  EXPECT_EQ(compacted.sensor_frames[0].artifact_refs, frame.artifact_refs);
}

// A frame with every member set, each to a value of its own.
SensorFrame every_member_frame(const std::string& id) {
  // The id runs through the names and the trace digest, so two frames built with different ids
  // cannot be mistaken for each other in a comparison.
  SensorFrame f;
  f.schema_version = "sensor_frame.v1";
  f.sensor_frame_id = id;
  f.candidate_id = "cand-" + id;
  f.rollout_id = "rollout-" + id;
  f.example_id = "ex-" + id;
  f.task_id = "task-" + id;
  f.split = "train";
  f.evaluation_stage = "candidate_full_train";
  f.reward = 0.25;
  f.status = "completed";
  f.success_status = "success";
  f.objective_scores = {{"accuracy", 0.5, "container", "close enough", JsonObject{{"k", 1}}}};
  f.usage = parse(R"({"prompt_tokens":3})");
  f.trace_digest = tavro_optimizer_platform::TraceDigest{"d-" + id, 4, 1, 2, {"site-a"}};
  f.actionable_side_info = parse(R"({"hint":"shorter"})");
  f.artifact_refs = {{"a/" + id + ".json", "rollout_trace_payload", "abc", 10, "local"}};
  f.failure = tavro_optimizer_platform::FailurePayload::make(
      tavro_optimizer_platform::OptimizerFailureType::Internal, "late", "slow", true);
  // Holds both kept and dropped members, so compaction really changes this frame and an
  // uncompacted copy would not compare equal.
  f.metadata = parse(R"({"summary":{"reward":0.25,"raw_log":"..."},
      "rollout_trace":{"rollout_id":"r","event_history":[{"type":"step"}]},"noise":1})")
                   .get<JsonObject>();
  return f;
}

// The artifact copies are the whole copies with each frame's metadata replaced by its
// compacted form, every other member as it was.
TEST(CompactSummaries, ArtifactCopiesAreWholeCopiesWithCompactedMetadata) {
  const SensorFrame frame = every_member_frame("f1");
  SensorFrame expected_frame = frame;
  // Only the metadata of the expected copy is replaced, so the comparison below covers the
  // remaining members against the untouched frame.
  expected_frame.metadata = artifact_sensor_frame_metadata(frame).get<JsonObject>();
  EXPECT_EQ(artifact_sensor_frame(frame), expected_frame);

  CandidateRecord base;
  base.candidate_id = "cand-1";
  base.payload.fields["system"] = "Be brief.";
  base.lever_bundle.schema_version = "lever_bundle.v1";
  base.lever_bundle.bundle_id = "bundle-1";
  base.parent_id = "seed";
  base.source = "reflector:mutation";
  base.status = "accepted";
  base.minibatch_reward = 0.5;
  base.train_reward = 0.6;
  base.heldout_reward = 0.7;
  base.minibatch_scores = {{"ex-a", "task-a", 0.5}};
  base.train_scores = {{"ex-b", "task-b", 0.6}};
  base.acceptance_score = parse(R"({"score":1})");
  base.acceptance_metadata = parse(R"({"why":"better"})").get<JsonObject>();
  struct Case {
    const char* name;
    std::vector<SensorFrame> frames;
  };
  // The empty list checks that a candidate without frames passes through unchanged; the two frames
  // check that both are compacted and keep their order.
  const Case cases[] = {{"no frames", {}},
                        {"two frames", {every_member_frame("f1"), every_member_frame("f2")}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateRecord candidate = base;
    candidate.sensor_frames = c.frames;
    // Copied after the frames are set and before any compaction, so the expected record does not
    // rest on the function under test.
    CandidateRecord expected = candidate;
    for (SensorFrame& f : expected.sensor_frames)
      f.metadata = artifact_sensor_frame_metadata(f).get<JsonObject>();
    EXPECT_EQ(artifact_candidate_record(candidate), expected);
  }
}

}  // namespace
}  // namespace tavro_gepa
