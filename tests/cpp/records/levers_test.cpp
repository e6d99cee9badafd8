/*
 * Checks how names and prompt roles become lever kinds, how a prompt program is turned into a
 * lever manifest, and how lever bundles are converted and read. Programs written as JSON text go
 * through program_from and then LeverManifest::from_prompt_program, which yields one spec per
 * module plus target ids and a seed bundle. Bundle tests go from a prompt payload to a bundle and
 * back, then cover the object, array and null forms of the JSON reader.
 */
#include "tavro_optimizer_platform/records/levers.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

// A helper that returns a value cannot use ASSERT, so a failed read is recorded with EXPECT and an
// empty program is returned. The calling test carries on and may report further failures that stem
// from it.
PromptProgram program_from(std::string_view text) {
  auto program = PromptProgram::deserialize(parse(text));
  EXPECT_TRUE(program.has_value()) << text;
  return program ? *program : PromptProgram{};
}

// Surrounding white space, including a no-break space, and letter case are ignored, but separators
// matter: "Agents.MD" is accepted while "agents-md" and "AgentsMD" are not. An unknown name gives
// nullopt rather than Other, which has to be named explicitly.
TEST(LeverKind, ParsesNamesAndAliases) {
  struct Case {
    const char* text;
    std::optional<LeverKind> kind;
  };
  const Case cases[] = {
      {"text", LeverKind::TextPrompt},        {" Text_Prompt ", LeverKind::TextPrompt},
      {"SYSTEM", LeverKind::SystemPrompt},    {"user_prompt", LeverKind::UserPrompt},
      {"\u00A0Agents.MD\n", LeverKind::AgentsMd}, {"agents", LeverKind::AgentsMd},
      {"skill.md", LeverKind::SkillMd},       {"file", LeverKind::WorkspaceFile},
      {"tools", LeverKind::ToolPolicy},       {"config_append", LeverKind::ConfigAppend},
      {"rubric", LeverKind::VerifierRubric},  {"policy", LeverKind::ActionPolicy},
      {"other", LeverKind::Other},            {"agents-md", std::nullopt},
      {"AgentsMD", std::nullopt},             {"", std::nullopt},
      {"  ", std::nullopt},                   {"prompt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lever_kind(c.text), c.kind) << c.text;
}

// Roles have a narrower vocabulary than kind names. "tools" is an alias for ToolPolicy in
// parse_lever_kind, but as a role it falls back to TextPrompt, as the empty role does.
TEST(LeverKind, RolesAndOrder) {
  EXPECT_EQ(prompt_role_to_lever_kind(" User "), LeverKind::UserPrompt);
  EXPECT_EQ(prompt_role_to_lever_kind("system"), LeverKind::SystemPrompt);
  EXPECT_EQ(prompt_role_to_lever_kind("assistant"), LeverKind::TextPrompt);
  EXPECT_EQ(prompt_role_to_lever_kind(""), LeverKind::TextPrompt);
  EXPECT_EQ(prompt_role_to_lever_kind("tools"), LeverKind::TextPrompt);
  EXPECT_FALSE(LeverKind::UserPrompt > LeverKind::UserPrompt);
  EXPECT_TRUE(LeverKind::AgentsMd > LeverKind::UserPrompt);
  // Writing uses the full name, not the alias "rubric" that the parser also accepts.
  EXPECT_EQ(record::write(LeverKind::VerifierRubric), "verifier_rubric");
}

// Module e shows lever_kind winning over kind, and b shows kind winning over role. An unusable
// entry does not fail the manifest: f has the unknown kind "nonsense" and takes UserPrompt from
// its role, and a, whose lever_kind is a number, ends up with the kind of its role, system.
TEST(LeverManifest, KindComesFromLeverKindThenKindThenRole) {
  PromptProgram program = program_from(R"({"program_id": "p", "modules": [
      {"module_id": "a", "role": "system", "metadata": {"lever_kind": 3, "kind": "skill"}},
      {"module_id": "b", "role": "user", "metadata": {"kind": "tools"}},
      {"module_id": "c", "role": " User "},
      {"module_id": "d", "role": "assistant"},
      {"module_id": "e", "metadata": {"lever_kind": "agents.md", "kind": "tools"}},
      {"module_id": "f", "role": "user", "metadata": {"kind": "nonsense"}}]})");
  LeverManifest manifest = LeverManifest::from_prompt_program(program);
  std::vector<LeverKind> kinds;
  // Specs come out in module order, so the expected list can be matched to modules a to f by
  // position.
  for (const LeverSpec& spec : manifest.levers) kinds.push_back(spec.kind);
  EXPECT_EQ(kinds, (std::vector<LeverKind>{LeverKind::SystemPrompt, LeverKind::ToolPolicy,
                                           LeverKind::UserPrompt, LeverKind::TextPrompt,
                                           LeverKind::AgentsMd, LeverKind::UserPrompt}));
}

// A lever id is the candidate field with its blanks kept, or the module id if the field is blank:
// m1 gives " sys " and m2, with a tab, gives "m2". Targets follow the same rule. Ids need not be
// unique, since m1 and m3 both yield " sys ". Constraints are lifted from metadata when they are
// an object; the array in m2 leaves them empty but stays in its metadata.
TEST(LeverManifest, SpecsTargetsAndSeedBundle) {
  PromptProgram program = program_from(R"({
    "version": "prompt_program.v1", "program_id": "p1", "metadata": {"task_id": "t"},
    "modules": [
      {"module_id": "m1", "mutable": true, "candidate_field": " sys ", "template_variables": ["q"],
       "metadata": {"constraints": {"max_chars": 100}}},
      {"module_id": "m2", "candidate_field": "\t", "metadata": {"constraints": ["x"]}},
      {"module_id": "m3", "mutable": true, "candidate_field": " sys "}],
    "target_modules": [{"module_id": "t1", "candidate_field": " sys "},
                       {"module_id": "t2", "candidate_field": " "}],
    "seed_candidate": {"b": "x", "a": "y"}})");
  LeverManifest manifest = LeverManifest::from_prompt_program(program);
  EXPECT_EQ(
      stable_json(record::to_json(manifest)),
      R"({"levers":[)"
      R"({"candidate_field":" sys ","constraints":{"max_chars":100},"kind":"text_prompt",)"
      R"("lever_id":" sys ","metadata":{"constraints":{"max_chars":100}},"module_id":"m1",)"
      R"("mutable":true,"required":true,"template_variables":["q"]},)"
      R"({"candidate_field":"m2","constraints":{},"kind":"text_prompt","lever_id":"m2",)"
      R"("metadata":{"constraints":["x"]},"module_id":"m2","mutable":false,"required":false,)"
      R"("template_variables":[]},)"
      R"({"candidate_field":" sys ","constraints":{},"kind":"text_prompt","lever_id":" sys ",)"
      R"("metadata":{},"module_id":"m3","mutable":true,"required":true,"template_variables":[]}],)"
      R"("metadata":{"task_id":"t"},"program_id":"p1",)"
      R"("seed_bundle":{"bundle_id":"seed","metadata":{},"mutated_lever_ids":["a","b"],)"
      R"("parent_ids":[],"schema_version":"lever_bundle.v1","values":{"a":"y","b":"x"}},)"
      R"("target_levers":[" sys ","t2"],"version":"lever_manifest.v1"})");

  // Without seed fields the key is still written, with null as its value. The at() call depends on
  // the key being there.
  program.seed_candidate.fields.clear();
  Json without_seed = record::to_json(LeverManifest::from_prompt_program(program));
  EXPECT_TRUE(without_seed.at("seed_bundle").is_null());
}

TEST(LeverBundle, FromAndToPromptPayload) {
  PromptCandidatePayload payload{{{"b", "x"}, {"a", "y"}}};
  LeverBundle bundle = LeverBundle::from_prompt_payload("cand_1", "seed", payload);
  // The parent id becomes a list of one, while nullopt, as used further down, gives an empty list.
  EXPECT_EQ(bundle.parent_ids, std::vector<std::string>{"seed"});
  EXPECT_EQ(bundle.mutated_lever_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bundle.to_prompt_payload(), payload);
  EXPECT_TRUE(LeverBundle::from_prompt_payload("seed", std::nullopt, payload).parent_ids.empty());

  // Converting back reads values and skips those that are not strings, so the number and the
  // object vanish and "a" alone remains. The mutated ids still name "b", but they play no part in
  // the result.
  bundle.values = parse(R"({"a": "x", "n": 3, "o": {"k": 1}})").get<JsonObject>();
  EXPECT_EQ(bundle.to_prompt_payload(), (PromptCandidatePayload{{{"a", "x"}}}));
}

TEST(LeverBundle, Reading) {
  auto minimal = record::from_json<LeverBundle>(
      parse(R"({"schema_version": "lever_bundle.v1", "bundle_id": "c1", "extra": 1})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, (LeverBundle{"lever_bundle.v1", "c1", {}, {}, {}, {}}));

  // Four of the six elements are given. Parents and values are third and fourth, and the two
  // missing at the end take their defaults.
  auto positional = record::from_json<LeverBundle>(parse(R"(["v", "c2", ["p"], {"a": 1}])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->parent_ids, std::vector<std::string>{"p"});
  EXPECT_EQ(positional->values.at("a"), 1);

  struct Case {
    const char* input;
    const char* error;
  };
  // These inputs are parsed before they reach the reader, so the messages have no line or column.
  const Case cases[] = {
      {R"({"schema_version": "lever_bundle.v1"})", "missing field `bundle_id`"},
      {R"(["v"])", "invalid length 1, expected struct LeverBundle with 6 elements"},
      {R"(["v", "c", [], {}, [], {}, 7])", "invalid length 7, expected fewer elements in array"},
      {R"({"schema_version": "v", "bundle_id": "c", "values": []})",
       "invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    auto bundle = record::from_json<LeverBundle>(parse(c.input));
    ASSERT_FALSE(bundle.has_value()) << c.input;
    EXPECT_EQ(bundle.error().to_string(), std::string("json error: ") + c.error) << c.input;
  }
  // Repeated keys are tested on raw text, where both occurrences are still visible. Only the start
  // of the message is compared, which leaves the position open.
  auto repeated = record::from_json_text<LeverBundle>(
      R"({"schema_version": "v", "bundle_id": "a", "bundle_id": "b"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().to_string().starts_with("json error: duplicate field `bundle_id`"));

  auto none = record::from_json<std::optional<LeverBundle>>(Json(nullptr));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tavro_optimizer_platform
