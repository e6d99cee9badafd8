/*
 * Checks how a correlation envelope is validated, read and written. A table of edits to
 * valid_envelope() is compared by message text, with validation_message() turning the outcome of
 * validate() into a string. The same envelope is the expected value for the JSON object, JSON
 * array and TOML readers, which ties those forms together. Refusals are tested on decoding alone,
 * so errors of shape stay apart from broken rules.
 */
#include "tavro_optimizer_platform/records/correlation.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/codec/record_toml.hpp"

namespace tavro_optimizer_platform {
namespace {

// Lower-case digits here, upper-case in kOtherDigest: the valid envelope holds both, so either
// case has to pass. Each is 7 + 64 = 71 characters long.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOtherDigest = "sha256:" + std::string(64, 'B');

// Leaves schema_version at its default and both optionals unset. Readers given none of these must
// produce an equal envelope.
CorrelationEnvelope valid_envelope() {
  CorrelationEnvelope e;
  e.experiment_id = "exp";
  e.arm_id = "arm";
  e.block_id = "block";
  e.replicate = 0;
  e.trial_id = "trial";
  e.plan_digest = kDigest;
  e.subject = SubjectRef{"prompt", "p1", kOtherDigest, std::nullopt};
  return e;
}

// Success becomes an empty string, so a case expecting "" is one that passes. On failure std::get
// needs the Config alternative and throws for another kind of error, which fails the test.
std::string validation_message(const CorrelationEnvelope& e) {
  auto r = e.validate();
  return r ? "" : std::get<OptimizerError::Config>(r.error().variant()).text;
}

TEST(CorrelationTest, ValidationReportsTheFirstBrokenRule) {
  using Edit = void (*)(CorrelationEnvelope&);
  struct Case {
    Edit edit;
    std::string message;
  } cases[] = {
      {[](CorrelationEnvelope&) {}, ""},
      {[](CorrelationEnvelope& e) { e.experiment_id = "  exp  "; }, ""},
      {[](CorrelationEnvelope& e) { e.candidate_id = ""; e.subject.parent_subject_id = ""; }, ""},
      {[](CorrelationEnvelope& e) { e.plan_digest = "sha256:" + std::string(64, 'F'); }, ""},
      {[](CorrelationEnvelope& e) { e.schema_version = "tavro.correlation.v2"; },
       "correlation.schema_version must be tavro.correlation.v1, got \"tavro.correlation.v2\""},
      {[](CorrelationEnvelope& e) {
         // The version is compared exactly, without trimming or case folding. The message quotes
         // it with escapes, so the tab, quote and backslash each come out as a two-character
         // sequence.
         e.schema_version = " TAVRO.correlation.v1\t\"\\";
         // A second broken rule: the message still names schema_version, so that check runs before
         // the one on arm_id. A later case shows in the same way that arm_id is checked before
         // plan_digest.
         e.arm_id = "";
       },
       "correlation.schema_version must be tavro.correlation.v1, got "
       "\" TAVRO.correlation.v1\\t\\\"\\\\\""},
      {[](CorrelationEnvelope& e) { e.experiment_id = " \t\r\n\u3000"; },
       "correlation.experiment_id must be a non-empty string"},
      {[](CorrelationEnvelope& e) { e.arm_id = ""; e.plan_digest = "x"; },
       "correlation.arm_id must be a non-empty string"},
      {[](CorrelationEnvelope& e) { e.block_id = " "; },
       "correlation.block_id must be a non-empty string"},
      {[](CorrelationEnvelope& e) { e.trial_id = ""; },
       "correlation.trial_id must be a non-empty string"},
      {[](CorrelationEnvelope& e) { e.subject.subject_kind = ""; },
       "correlation.subject.subject_kind must be a non-empty string"},
      {[](CorrelationEnvelope& e) { e.subject.subject_id = "\n"; },
       "correlation.subject.subject_id must be a non-empty string"},
      {[](CorrelationEnvelope& e) { e.plan_digest = "SHA256:" + std::string(64, 'a'); },
       "correlation.plan_digest must be a sha256:<64 hex> digest, got \"SHA256:" +
           std::string(64, 'a') + "\""},
      {[](CorrelationEnvelope& e) { e.plan_digest = "sha256:" + std::string(63, 'a'); },
       "correlation.plan_digest must be a sha256:<64 hex> digest, got \"sha256:" +
           std::string(63, 'a') + "\""},
      {[](CorrelationEnvelope& e) { e.plan_digest = "sha256:" + std::string(63, 'a') + "g"; },
       "correlation.plan_digest must be a sha256:<64 hex> digest, got \"sha256:" +
           std::string(63, 'a') + "g\""},
      {[](CorrelationEnvelope& e) { e.plan_digest += "\n"; },
       "correlation.plan_digest must be a sha256:<64 hex> digest, got \"" + kDigest + "\\n\""},
      {[](CorrelationEnvelope& e) { e.plan_digest = "sha"; },
       "correlation.plan_digest must be a sha256:<64 hex> digest, got \"sha\""},
      {[](CorrelationEnvelope& e) { e.subject.subject_content_digest = kDigest + "a"; },
       "correlation.subject.subject_content_digest must be a sha256:<64 hex> digest, got \"" +
           kDigest + "a\""},
  };
  for (const auto& c : cases) {
    CorrelationEnvelope e = valid_envelope();
    c.edit(e);
    // Copied after the edit, so the last check shows that validation leaves its input alone: "
    // exp  " passes and keeps its spaces.
    const CorrelationEnvelope before = e;
    EXPECT_EQ(validation_message(e), c.message);
    EXPECT_EQ(e, before);
  }
}

TEST(CorrelationTest, ReadsAndWritesBothForms) {
  // Keys are in the compact writer's own order, because the text has to survive the round trip
  // byte for byte. The empty parent_subject_id must survive too: an empty string is a value, not
  // an absent optional.
  const std::string compact =
      R"({"schema_version":"tavro.correlation.v1","experiment_id":"exp","arm_id":"arm",)"
      R"("block_id":"block","replicate":3,"trial_id":"trial","plan_digest":")" + kDigest +
      R"(","subject":{"subject_kind":"prompt","subject_id":"p1","subject_content_digest":")" +
      kOtherDigest + R"(","parent_subject_id":""},"candidate_id":"c1"})";
  auto e = record::from_json_text<CorrelationEnvelope>(compact);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->to_compact_text(), compact);
  // The canonical form sorts keys at both levels, so arm_id leads and schema_version moves behind
  // replicate.
  EXPECT_EQ(write_canonical(e->to_json()),
            R"({"arm_id":"arm","block_id":"block","candidate_id":"c1","experiment_id":"exp",)"
            R"("plan_digest":")" + kDigest +
                R"(","replicate":3,"schema_version":"tavro.correlation.v1","subject":)"
                R"({"parent_subject_id":"","subject_content_digest":")" + kOtherDigest +
                R"(","subject_id":"p1","subject_kind":"prompt"},"trial_id":"trial"})");

  // Absent optionals are left out by both writers; a missing schema version is the default.
  const CorrelationEnvelope plain = valid_envelope();
  EXPECT_EQ(plain.to_compact_text().find("candidate_id"), std::string::npos);
  EXPECT_FALSE(plain.to_json()["subject"].contains("parent_subject_id"));
  // An explicit null reads as an absent optional, so this must equal an envelope that never set
  // them.
  auto nulls = record::from_json_text<CorrelationEnvelope>(
      R"({"experiment_id":"exp","arm_id":"arm","block_id":"block","replicate":0,)"
      R"("trial_id":"trial","plan_digest":")" + kDigest +
      R"(","subject":{"subject_kind":"prompt","subject_id":"p1","subject_content_digest":")" +
      kOtherDigest + R"(","parent_subject_id":null},"candidate_id":null})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*nulls, plain);

  // An array gives the fields by position, and trailing optionals may be left off: 8 of 9 elements
  // here, 3 of 4 in the subject.
  auto positional = record::from_json_text<CorrelationEnvelope>(
      R"(["tavro.correlation.v1","exp","arm","block",0,"trial",")" + kDigest +
      R"(",["prompt","p1",")" + kOtherDigest + R"("]])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, plain);
}

TEST(CorrelationTest, ReadsTomlTables) {
  const std::string text = "[run.correlation]\nexperiment_id = \"exp\"\narm_id = \"arm\"\n"
                           "block_id = \"block\"\nreplicate = 0\ntrial_id = \"trial\"\n"
                           "plan_digest = \"" + kDigest + "\"\n[run.correlation.subject]\n"
                           "subject_kind = \"prompt\"\nsubject_id = \"p1\"\n"
                           "subject_content_digest = \"" + kOtherDigest + "\"\n";
  auto doc = toml::parse(text);
  ASSERT_TRUE(doc);
  // The node belongs to doc, so doc has to stay alive until decoding is done.
  const toml::node* node = doc.table().at_path("run.correlation").node();
  ASSERT_NE(node, nullptr);
  auto e = record::decode_toml<CorrelationEnvelope>(*node);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(*e, valid_envelope());
}

TEST(CorrelationTest, RefusesMalformedEnvelopes) {
  const std::string subject =
      R"({"subject_kind":"k","subject_id":"i","subject_content_digest":"d"})";
  // The extra text is pasted in after the subject, so it has to bring its own leading comma. The
  // texts "p" and "d" would fail validate() as digests, yet the messages below concern shape only.
  auto body = [&](std::string_view replicate, std::string_view extra = "") {
    return std::string(R"({"experiment_id":"e","arm_id":"a","block_id":"b","replicate":)") +
           std::string(replicate) + R"(,"trial_id":"t","plan_digest":"p","subject":)" + subject +
           std::string(extra) + "}";
  };
  // The range cases sit at the edges: -1 is below zero and 4294967296 is 2^32, one above the
  // largest u32. With only experiment_id given, arm_id is reported and not schema_version, which
  // has a default. Seven array elements lack the required subject, though the message quotes the
  // full 9; a tenth element is trailing characters.
  struct Case {
    std::string text;
    std::string message;  // without the position
  } cases[] = {
      {body("-1"), "invalid value: integer `-1`, expected u32"},
      {body("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {body("1.5"), "invalid type: floating point `1.5`, expected u32"},
      {body("\"1\""), "invalid type: string \"1\", expected u32"},
      {body("1", R"(,"note":1)"),
       "unknown field `note`, expected one of `schema_version`, `experiment_id`, `arm_id`, "
       "`block_id`, `replicate`, `trial_id`, `plan_digest`, `subject`, `candidate_id`"},
      {body("1", R"(,"arm_id":"x")"), "duplicate field `arm_id`"},
      {R"({"experiment_id":"e"})", "missing field `arm_id`"},
      {R"(["v","e","a","b",0,"t","p"])",
       "invalid length 7, expected struct CorrelationEnvelope with 9 elements"},
      {R"(["v","e","a","b",0,"t","p",["k","i"]])",
       "invalid length 2, expected struct SubjectRef with 4 elements"},
      {R"(["v","e","a","b",0,"t","p",["k","i","d",null],null,1])", "trailing characters"},
      {R"(["v","e","a","b",0,"t","p","subject"])",
       "invalid type: string \"subject\", expected struct SubjectRef"},
  };
  for (const auto& c : cases) {
    auto r = record::decode_json_text<CorrelationEnvelope>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // Decoded on its own, the subject refuses unknown keys too, and the message lists its own four
  // fields.
  auto extra_subject_key = record::decode_json_text<SubjectRef>(
      R"({"subject_kind":"k","subject_id":"i","subject_content_digest":"d","x":1})");
  ASSERT_FALSE(extra_subject_key);
  EXPECT_EQ(extra_subject_key.error().message,
            "unknown field `x`, expected one of `subject_kind`, `subject_id`, "
            "`subject_content_digest`, `parent_subject_id`");
}

}  // namespace
}  // namespace tavro_optimizer_platform
