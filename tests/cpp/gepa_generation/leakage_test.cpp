/*
 * Checks the search for text of dataset rows inside a proposed payload, and the policy attached to
 * a match. A policy is parsed from the configuration and can be tightened by a hint from the
 * producer. The scan walks the rows in order and reports the first whose text occurs in the
 * payload, and the match is then written into the candidate's metadata as evidence.
 */
#include "tavro_gepa/generation/leakage.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;
using platform::Json;

TEST(LeakagePolicy, ParseAndHints) {
  using K = LeakagePolicy::Kind;
  // Surrounding blanks and case are ignored. A word that is not recognised, such as "warn-ing",
  // falls to the strictest policy, so a typing error cannot switch the check off.
  const std::pair<const char*, K> parsed[] = {
      {" Warn ", K::Warn}, {"warning", K::Warn},   {"OFF", K::Allow},   {"disabled", K::Allow},
      {"allow", K::Allow}, {"forbid", K::Forbid}, {"", K::Forbid},    {"warn-ing", K::Forbid}};
  for (const auto& [text, kind] : parsed) EXPECT_EQ(LeakagePolicy::parse(text).kind, kind) << text;

  // A hint can only move the policy to forbid, and the word is found inside a longer text in any
  // case. A warn hint does not raise allow, and an allow hint does not relax forbid.
  const LeakagePolicy allow{K::Allow};
  EXPECT_EQ(allow.effective("Forbid").kind, K::Forbid);
  EXPECT_EQ(allow.effective("please DISALLOWING").kind, K::Forbid);
  EXPECT_EQ(allow.effective("warn").kind, K::Allow);
  EXPECT_EQ(allow.effective(std::nullopt).kind, K::Allow);
  EXPECT_EQ(LeakagePolicy{K::Forbid}.effective("allow").kind, K::Forbid);

  // The top-level key is used if it is a text; the number 1 is passed over in favour of the nested
  // policy. A plain text under "leakage" has no nested policy and gives no hint.
  EXPECT_EQ(producer_leakage_hint(parse(R"({"leakage_policy": "warn"})").get<platform::JsonObject>()),
            "warn");
  EXPECT_EQ(producer_leakage_hint(
                parse(R"({"leakage_policy": 1, "leakage": {"policy": "forbid"}})")
                    .get<platform::JsonObject>()),
            "forbid");
  EXPECT_EQ(producer_leakage_hint(parse(R"({"leakage": "forbid"})").get<platform::JsonObject>()),
            std::nullopt);
}

TEST(LeakageScan, Table) {
  const std::string row_text = "Where is my refund for order 1234";  // 33 bytes
  const std::string umlauts = "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"
                              "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4";  // 16 chars, 32 bytes
  // Row e0 holds the same sentence under "answer", which is not scanned, so matches name e1. That
  // row also shows a blank example_id giving way to id, and its text being trimmed to 33
  // characters.
  const std::vector<Json> rows = {
      parse(R"({"example_id": "e0", "answer": "Where is my refund for order 1234"})"),
      Json{{"example_id", " "}, {"id", "e1"}, {"text", "  " + row_text + " "}},
      Json{{"task_id", "e2"}, {"query", umlauts}},
      Json{{"id", "e3"}, {"question", "line one\nline two of the text here"}},
      Json("not a row"),
  };
  struct Case {
    PayloadMap payload;
    std::uint64_t min_span;
    std::optional<std::string> example_id;
    std::uint64_t chars = 0;
  };
  // The minimum span is measured in bytes but the result in characters: the umlauts pass a minimum
  // of 32 and report 16. Payload fields are scanned as one joined text, so a row can match across
  // two of them, 8 + 1 + 25 = 34 characters.
  const Case cases[] = {
      {{{"a", "Say: WHERE IS MY REFUND FOR ORDER 1234!"}}, 32, "e1", 33},
      {{{"a", "where is my refund for order 1234"}}, 34, std::nullopt},  // shorter than the span
      {{{"a", umlauts}}, 32, "e2", 16},
      {{{"a", "\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4"
              "\u00c4\u00c4"}},
       1, std::nullopt},  // non-ASCII capitals do not fold
      {{{"a", "... line one"}, {"b", "line two of the text here"}}, 8, "e3", 34},
      {{{"a", row_text + " " + umlauts}}, 1, "e1", 33},  // the first row in order wins
      {{{"a", "  "}, {"b", ""}}, 1, std::nullopt},
      {{}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto match = scan_payload_for_leakage(c.payload, rows, c.min_span);
    ASSERT_EQ(match.has_value(), c.example_id.has_value()) << c.payload.begin()->second;
    if (!match) continue;
    EXPECT_EQ(match->example_id, *c.example_id);
    EXPECT_EQ(match->chars, c.chars);
  }
  // Matching ignores case, but the reported span keeps its capitals.
  auto match = scan_payload_for_leakage({{"a", row_text}}, rows, 1);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->span, row_text);
}

TEST(LeakageScan, ConfiguredPolicyAndEvidence) {
  platform::GepaConfig gepa;
  gepa.leakage.policy = " Allow";
  gepa.leakage.min_span_chars = 0;  // behaves as 1
  const std::vector<Json> rows = {parse(R"({"id": "e", "text": "x"})")};
  // An allow policy still returns a match; it is carried along as the policy and does not turn off
  // the scan.
  auto match = leakage_match_for_payload(gepa, {{"a", "X"}}, rows, std::nullopt);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->policy.name(), "allow");
  EXPECT_EQ(leakage_match_for_payload(gepa, {{"a", "X"}}, rows, "forbid")->policy.name(), "forbid");
  gepa.leakage.policy = "warning";
  EXPECT_EQ(leakage_match_for_payload(gepa, {{"a", "X"}}, rows, "allow")->policy.name(), "warn");
  EXPECT_FALSE(leakage_match_for_payload(gepa, {{"a", "y"}}, rows, std::nullopt));

  platform::JsonObject metadata{{"leakage", "old"}, {"k", 1}};
  // The old value under "leakage" is replaced as a whole and other keys stay. The span is the
  // row's "x", not the payload's "X".
  apply_leakage_evidence(metadata, *match);
  EXPECT_EQ(Json(metadata), parse(R"({"k": 1, "leakage": {"example_id": "e", "span": "x",
                                       "chars": 1}})"));
}

}  // namespace
}  // namespace tavro_gepa
