/*
 * Runs proposals of different shapes through normalize_proposal_for_intake and checks which of
 * three results comes back. An accepted proposal is its parent's fields overlaid with the proposed
 * text, a rejected one carries a reason and message, and a bad parent index is an error of the
 * call itself. The table covers the first two results; the checks after it cover an unchanged
 * proposal and the error.
 */
#include "tavro_gepa/generation/proposal_intake.hpp"

#include <gtest/gtest.h>

#include "generation_fixtures.hpp"
#include "tavro_gepa/state/ids.hpp"

namespace tavro_gepa {
namespace {

using namespace generation_test;
using platform::test_support::parse;

// Dereferences the conversion without a check, so the literal has to describe a valid record.
ProposedCandidate proposal(const char* json) {
  return *platform::record::from_json<ProposedCandidate>(parse(json));
}

TEST(ProposalIntake, Table) {
  // The "other" field differs between the two candidates and shows which parent was merged: "keep"
  // is the first, "two" the second.
  const std::vector<CandidateRecord> registry = {
      candidate("gepa_seed", {{"system_prompt", "seed"}, {"other", "keep"}}),
      candidate("gepa_second", {{"system_prompt", "second"}, {"other", "two"}})};
  platform::PromptProgram two_fields = one_module_program();
  platform::PromptModule user;
  user.module_id = "user";
  user.is_mutable = true;
  user.candidate_field = "user_prompt";
  two_fields.modules.push_back(user);

  // This proposal has no direct payload. Its text is found only through the lever bundle, in the
  // module_id and text form.
  ProposedCandidate bundle_form;
  bundle_form.lever_bundle = platform::LeverBundle::from_prompt_payload(
      "b", std::nullopt,
      platform::PromptCandidatePayload{{{"module_id", "system_prompt"}, {"text", "from bundle"}}});

  // A row with a payload expects acceptance; nullopt expects a rejection. An empty message means
  // that only the reason is compared.
  struct Case {
    const char* name;
    ProposedCandidate proposal;
    const platform::PromptProgram* program;
    std::vector<std::string> targets;
    std::optional<std::map<std::string, std::string>> payload;  // accepted payload
    std::size_t parent = 0;
    std::string reason = {};
    std::string message = {};
  };
  const platform::PromptProgram one = one_module_program();
  const std::vector<std::string> system{"system_prompt"};
  // In "single module" the padded " system_prompt " and " T " are trimmed, giving system_prompt =
  // "T" beside the parent's "keep". In "named parent" the unknown id "gone" is passed over and
  // "gepa_second" is used, so the parent is 1 although the call offers 0.
  const Case cases[] = {
      {"flat", proposal(R"({"payload": {"system_prompt": "new"}})"), &one, system,
       std::map<std::string, std::string>{{"other", "keep"}, {"system_prompt", "new"}}},
      {"single module", proposal(R"({"payload": {"module_id": " system_prompt ", "text": " T "}})"),
       &one, system, std::map<std::string, std::string>{{"other", "keep"}, {"system_prompt", "T"}}},
      {"module-id form", bundle_form, &two_fields, system,
       std::map<std::string, std::string>{{"other", "keep"}, {"system_prompt", "from bundle"}}},
      {"named parent", proposal(R"({"parent_candidate_ids": ["gone", "gepa_second"],
                                    "candidate": {"content": "c"}})"),
       &one, system,
       std::map<std::string, std::string>{{"other", "two"}, {"system_prompt", "c"}}, 1},
      {"no payload", proposal(R"({"rationale": "r"})"), &one, system, std::nullopt, 0,
       "no_mutable_payload",
       R"(proposer proposal generation=3 index=5 returned no mutable payload; shape={"candidate_keys":[],"extra_keys":[],"has_lever_bundle":false,"payload_keys":[],"proposed_payload_keys":[]})"},
      {"non-string text", proposal(R"({"proposed_payload": {"system_prompt": 5}})"), &one, system,
       std::nullopt, 0, "no_mutable_payload", ""},
      {"unknown field", proposal(R"({"payload": {"bo\"gus": "x"}})"), &one, system, std::nullopt,
       0, "unknown_candidate_field",
       R"(proposer returned unknown candidate field "bo\"gus"; allowed fields: system_prompt)"},
      {"required field", proposal(R"({"payload": {"system_prompt": "x"}})"), &one,
       {"system_prompt", "user_prompt"}, std::nullopt, 0, "required_field_missing",
       R"(candidate field "user_prompt" is required and must be non-empty)"},
  };
  for (const Case& c : cases) {
    // The 0 is the parent used when the proposal names none. The final 3 and 5 are the generation
    // and index quoted in the "no payload" message.
    auto result = normalize_proposal_for_intake(c.proposal, registry, 0, *c.program, c.targets, 3, 5);
    ASSERT_TRUE(result) << c.name;
    if (c.payload) {
      const auto* accepted = std::get_if<NormalizedProposal>(&*result);
      // The streamed text is evaluated only if the assertion fails, when the variant does hold a
      // rejection.
      ASSERT_NE(accepted, nullptr) << c.name << " " << std::get<ProposalRejection>(*result).message;
      EXPECT_EQ(accepted->payload.fields, *c.payload) << c.name;
      EXPECT_EQ(accepted->parent_index, c.parent) << c.name;
      EXPECT_EQ(accepted->candidate_id, candidate_id(accepted->payload)) << c.name;
      continue;
    }
    const auto* rejected = std::get_if<ProposalRejection>(&*result);
    ASSERT_NE(rejected, nullptr) << c.name;
    EXPECT_EQ(rejected->reason, c.reason) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(rejected->message, c.message) << c.name;
    }
  }
  // A proposal that changes nothing has its parent's id (a duplicate for the intake).
  auto same = normalize_proposal_for_intake(proposal(R"({"payload": {"system_prompt": "seed"}})"),
                                            registry, 0, one, system, 1, 0);
  // Laying "seed" over the first candidate gives back its exact fields, so the ids match. The
  // expected id is computed from the payload because "gepa_seed" is just a label.
  EXPECT_EQ(std::get<NormalizedProposal>(*same).candidate_id, candidate_id(registry[0].payload));

  // Index 9 is past the two candidates. The empty proposal would otherwise be rejected for its
  // missing payload, so the error shows that the index is checked first.
  auto outside = normalize_proposal_for_intake(proposal("{}"), registry, 9, one, system, 1, 0);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().get_if<platform::OptimizerError::Invariant>()->text,
            "proposal parent index 9 is outside candidate registry");
}

}  // namespace
}  // namespace tavro_gepa
