#include "tavro_gepa/executor/payload_map.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;
using platform::Json;

ProposedCandidate proposal(const char* json) {
  auto read = platform::record::from_json<ProposedCandidate>(parse(json));
  EXPECT_TRUE(read.has_value()) << json;
  return read.value_or(ProposedCandidate{});
}

TEST(PayloadMap, SixShapes) {
  platform::LeverBundle bundle = platform::LeverBundle::from_prompt_payload(
      "b1", std::nullopt, platform::PromptCandidatePayload{{{"system_prompt", " lever "}}});
  ProposedCandidate with_bundle;
  with_bundle.lever_bundle = bundle;
  with_bundle.lever_bundle->values["count"] = 3;

  const std::pair<ProposedCandidate, PayloadMap> cases[] = {
      // flat map: blank entries and structural keys left out, texts not trimmed
      {proposal(R"({"payload": {"a": " A ", "b": "  ", "role": "system"}})"), {{"a", " A "}}},
      // one module id with its text, both trimmed; a blank first text key is passed over
      {proposal(R"({"payload": {"module_id": " a ", "content": " ", "text": " T "}})"),
       {{"a", "T"}}},
      // module list under "proposed_payload": later ids replace earlier ones
      {proposal(R"({"proposed_payload": {"modules": [
           {"module_id": "a", "content": " one "}, {"candidate_field": "b", "text": "two"},
           {"module_id": "a", "prompt": "three"}, {"content": "no id"}]}})"),
       {{"a", "three"}, {"b", "two"}}},
      // lever bundle text levers, unchanged; non-text values dropped
      {with_bundle, {{"system_prompt", " lever "}}},
      // "candidate" in single-module form
      {proposal(R"({"candidate": {"module_id": "a", "value": "V"}})"), {{"a", "V"}}},
      // top-level keys of the proposer's own, trimmed
      {proposal(R"({"system_prompt": " S ", "modules": 4, "score": 1})"),
       {{"system_prompt", "S"}}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(payload_map(input), expected) << platform::record::to_json(input).dump();
  }
}

TEST(PayloadMap, FallbacksAndListRules) {
  // module_id without a usable text: the text keys become module ids of the map
  EXPECT_EQ(payload_map(proposal(R"({"payload": {"module_id": "a", "content": " ", "note": " n "}})")),
            (PayloadMap{{"note", " n "}}));
  EXPECT_EQ(payload_map(proposal(R"({"payload": {"module_id": " ", "content": "c"}})")),
            (PayloadMap{{"content", "c"}}));
  // "modules" not an array hides a good "target_modules"; fallback to the plain text entries
  EXPECT_EQ(payload_map(proposal(R"({"proposed_payload": {"modules": {"x": 1},
              "target_modules": [{"module_id": "a", "content": "A"}], "note": " n "}})")),
            (PayloadMap{{"note", "n"}}));
  // a candidate_field that is not a text passes the element over without looking at module_id
  EXPECT_EQ(payload_map(proposal(R"({"proposed_payload": {"modules": [
              {"candidate_field": 5, "module_id": "a", "content": "A"},
              {"module_id": "b", "content": "B"}]}})")),
            (PayloadMap{{"b", "B"}}));
  // last step: blank texts of non-structural extra keys are kept
  EXPECT_EQ(payload_map(proposal(R"({"note": "  "})")), (PayloadMap{{"note", "  "}}));
  EXPECT_TRUE(payload_map(proposal(R"({"rationale": "r"})")).empty());
}

TEST(PayloadMap, AllowedFieldsAndSingleTarget) {
  const std::vector<std::string> one{"system_prompt"};
  const std::vector<std::string> two{"system_prompt", "user_prompt"};
  const ProposedCandidate content = proposal(R"({"content": "C"})");
  EXPECT_EQ(payload_map(content), (PayloadMap{{"content", "C"}}));
  EXPECT_EQ(payload_map_for_allowed_fields(content, one), (PayloadMap{{"system_prompt", "C"}}));
  EXPECT_EQ(payload_map_for_allowed_fields(content, two), (PayloadMap{{"content", "C"}}));

  const ProposedCandidate joined = proposal(
      R"({"content": " first ", "modules": [{"text": "second"}, {"value": " third "}, {}]})");
  EXPECT_EQ(payload_map_for_allowed_fields(joined, one),
            (PayloadMap{{"system_prompt", "first\n\nsecond\n\nthird"}}));

  // a named field is kept whole, with the keys that are not allowed
  const ProposedCandidate named = proposal(R"({"payload": {"system_prompt": "S", "extra": "E"}})");
  EXPECT_EQ(payload_map_for_allowed_fields(named, one),
            (PayloadMap{{"extra", "E"}, {"system_prompt", "S"}}));

  // another key, a qualified list element, or the target's own key: no single-target result
  for (const char* text : {R"({"role": "x", "content": "c"})",
                           R"({"modules": [{"module_id": "a", "content": "c"}]})",
                           R"({"system_prompt": 5, "content": "c"})"}) {
    EXPECT_EQ(single_target_payload_from_unqualified_value(parse(text), "system_prompt"),
              std::nullopt)
        << text;
  }
  EXPECT_EQ(single_target_payload_from_unqualified_value(parse(R"({"content": " "})"), "t"),
            std::nullopt);
}

TEST(PayloadMap, MetadataValueAndShapeSummary) {
  const ProposedCandidate full = proposal(R"({"proposal_type": "  ", "rationale": "mine",
      "parent_candidate_ids": ["p"], "metadata": {"rationale": "theirs", "evidence": 1, "k": 2},
      "candidate": "text", "zeta": 1, "payload": {"b": "x", "a": "y"}})");
  EXPECT_EQ(metadata_value(full), parse(R"({"proposal_type": "frontier_variation",
      "parent_candidate_ids": ["p"], "rationale": "mine", "evidence": 1, "k": 2,
      "raw_extra": {"candidate": "text", "zeta": 1}})"));
  EXPECT_EQ(payload_shape_summary(full), parse(R"({"payload_keys": ["a", "b"],
      "extra_keys": ["candidate", "zeta"], "proposed_payload_keys": [], "candidate_keys": [],
      "has_lever_bundle": false})"));

  EXPECT_EQ(metadata_value(proposal(R"({"proposal_type": " parent_variation ", "evidence": [1]})")),
            parse(R"({"proposal_type": "parent_variation", "parent_candidate_ids": [],
                      "rationale": "", "evidence": [1]})"));
}

TEST(ProposedCandidateList, RoundTripAndFirstBadElement) {
  const Json list = parse(R"([{}, {"payload": {"a": "x"}, "n": 1}])");
  auto read = proposed_candidates_from_json(list);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(proposed_candidates_to_json(*read),
            proposed_candidates_to_json(*proposed_candidates_from_json(
                proposed_candidates_to_json(*read))));
  EXPECT_EQ(proposed_candidates_to_json(*read)[1].at("n"), 1);
  EXPECT_FALSE(proposed_candidates_from_json(parse(R"([{}, 3])")).has_value());
  EXPECT_TRUE(proposed_candidates_from_json(parse("[]"))->empty());
}

}  // namespace
}  // namespace tavro_gepa
