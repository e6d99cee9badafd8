/*
 * Checks how a proposer's manifest file is read, repaired and validated. read_manifest parses the
 * file and, where it can mend common mistakes, returns the mended document and writes it back;
 * otherwise it reports the parse error of the original text and leaves the file alone.
 * proposals_from_manifest then applies the contract to the parsed document and returns its
 * proposals or the first failure. The two are separate steps, so a manifest can be read
 * successfully and still fail the contract.
 */
#include "tavro_gepa/proposer/manifest.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;

// Holds a null and an empty list on purpose: those two pattern fields need only be present, while
// the comparison and the example ids need real content.
constexpr const char* kEvidence =
    R"("evidence":{"candidate_comparison":"c","failure_patterns":null,"winning_patterns":[],"example_ids_used":["ex_1"]})";

// The rationale is pasted in as raw JSON and must bring its own quotes. That lets a case put
// broken text there, such as two literals in a row.
std::string valid_manifest(std::string_view rationale = "\"r\"") {
  return std::string(R"({"schema_version":"gepa_workspace_proposal_v3",)") + kEvidence +
         R"(,"rationale":)" + std::string(rationale) + R"(,"proposals":[{"x":1}]})";
}

class ReadManifest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = platform::test_support::make_temp_dir("manifest"); }
  void write(std::string_view text) {
    ASSERT_TRUE(platform::write_file_atomic(manifest_path(dir_), text).has_value());
  }
  std::string on_disk() { return platform::read_file(manifest_path(dir_)).value_or("<gone>"); }
  std::filesystem::path dir_;
};

struct RepairCase {
  const char* name;
  std::string written;
  std::string rationale;  // of the manifest read back
  std::string file_after;  // "" when the file must be left as written
};

TEST_F(ReadManifest, RepairsWhatAgentsCommonlyWrite) {
  const std::string second = valid_manifest("\"second\"");
  const std::string missing_version =
      std::string(R"({"proposals":[{"x":1}],)") + kEvidence + R"(,"rationale":"r"})";
  Json completed = parse(missing_version);
  completed["schema_version"] = "gepa_workspace_proposal_v3";
  // Joining literals edits the text in place and keeps the rest of the layout. Taking the last of
  // two documents or adding the version writes the file anew in pretty form. That is why the
  // expected files are built in two ways.
  const RepairCase cases[] = {
      {"well formed", valid_manifest(), "r", ""},
      {"split literal", valid_manifest("\"part one\"\n   \"part two\""), "part onepart two",
       valid_manifest("\"part onepart two\"")},
      {"touching literals", valid_manifest(R"("ab""c\"d")"), "abc\"d",
       valid_manifest(R"("abc\"d")")},
      {"two documents", valid_manifest("\"first\"") + "\n\n" + second, "second",
       platform::write_pretty(parse(second))},
      {"no schema version", missing_version, "r", platform::write_pretty(completed)},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.written);
    auto manifest = read_manifest(dir_);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
    EXPECT_EQ((*manifest)["rationale"], c.rationale);
    EXPECT_EQ((*manifest)["schema_version"], "gepa_workspace_proposal_v3");
    EXPECT_EQ(on_disk(), c.file_after.empty() ? c.written : c.file_after);
    // A repaired manifest must also pass the contract, not merely parse.
    EXPECT_TRUE(proposals_from_manifest(*manifest).has_value());
  }
}

TEST_F(ReadManifest, UnreadableManifestsFailWithTheFirstParseError) {
  // A missing file stays recognisable as not found, so a caller can tell it from a manifest that
  // was written badly.
  EXPECT_TRUE(platform::is_not_found(read_manifest(dir_).error())) << "no manifest: Io error";
  const std::string path = platform::display_path(manifest_path(dir_));
  // A file of nothing but whitespace counts as empty and gets its own message instead of a JSON
  // error.
  write(" \n\t");
  EXPECT_EQ(read_manifest(dir_).error().to_string(),
            "proposer error: codex app-server proposer wrote an empty manifest: " + path);
  for (std::string text : {valid_manifest() + " trailing words",  // stream fails on stray text
                           std::string(R"({"a": "x" "y", })"),   // still invalid after the merge
                           std::string(R"({"proposals": [)")}) {
    write(text);
    auto result = read_manifest(dir_);
    ASSERT_FALSE(result.has_value()) << text;
    // A JSON error, and the one of the text as written, not of the repaired text.
    const auto* json = result.error().get_if<platform::OptimizerError::Json>();
    ASSERT_NE(json, nullptr) << result.error().to_string();
    // The repair can move or change the error, so the expected one is made by parsing the
    // untouched text. For the second input that is the stray literal, not the trailing comma left
    // after the merge.
    EXPECT_EQ(json->source.to_string(), platform::parse_json_text(text).error().to_string());
    EXPECT_EQ(on_disk(), text) << "a failed repair leaves the file as written";
  }
}

TEST(MergeLiterals, JoinsOnlyAdjacentLiterals) {
  // The comma keeps "g" apart: literals are joined only when nothing but whitespace stands between
  // them.
  EXPECT_EQ(merge_adjacent_string_literals(R"(["abc" "def", "g"])"), R"(["abcdef", "g"])");
  EXPECT_EQ(merge_adjacent_string_literals("\"a\"\u3000\"b\""), "\"ab\"");  // Unicode space
  // The backslash before the quote is itself escaped, so that quote does end the literal. Looking
  // at just the one character before it would miss the join.
  EXPECT_EQ(merge_adjacent_string_literals(R"({"k": "v\\" "w"})"), R"({"k": "v\\w"})");
  EXPECT_EQ(merge_adjacent_string_literals(R"({"k": 1, "j": 2})"), R"({"k": 1, "j": 2})");
}

TEST(ManifestContract, FirstFailureIsReported) {
  struct Case {
    std::string manifest;
    // The cases follow the order of the checks: version, evidence object, its fields, then
    // proposals. A root that is not an object reads as a blank version, and the version is
    // compared without trimming. A list passes if one entry is non-blank text, so ["", "x"] and
    // [7, "ex_1"] are accepted while ["  "] is empty.
    const char* error;  // "" for success
  } cases[] = {
      {"[1]", "codex app-server proposer manifest schema_version=\"\"; expected "
              "gepa_workspace_proposal_v3"},
      {R"({"schema_version":" gepa_workspace_proposal_v3"})",
       "codex app-server proposer manifest schema_version=\" gepa_workspace_proposal_v3\"; "
       "expected gepa_workspace_proposal_v3"},
      {R"({"schema_version":"gepa_workspace_proposal_v3","evidence":[]})",
       "codex app-server proposer manifest omitted required evidence object"},
      {R"({"schema_version":"gepa_workspace_proposal_v3","evidence":{}})",
       "codex app-server proposer evidence missing candidate_comparison"},
      {R"({"schema_version":"gepa_workspace_proposal_v3","evidence":{"candidate_comparison":42}})",
       "codex app-server proposer evidence field candidate_comparison is empty"},
      {R"({"schema_version":"gepa_workspace_proposal_v3","evidence":{"candidate_comparison":["", "x"],"winning_patterns":1,"example_ids_used":"e"}})",
       "codex app-server proposer evidence missing failure_patterns"},
      {R"({"schema_version":"gepa_workspace_proposal_v3","evidence":{"candidate_comparison":"x","failure_patterns":1,"winning_patterns":1,"example_ids_used":["  "]}})",
       "codex app-server proposer evidence field example_ids_used is empty"},
      {R"({"schema_version":"gepa_workspace_proposal_v3","evidence":{"candidate_comparison":"x","failure_patterns":1,"winning_patterns":1,"example_ids_used":[7,"ex_1"]},"proposals":[]})",
       "codex app-server proposer manifest contained no proposals"},
      {R"({"schema_version":"gepa_workspace_proposal_v3","evidence":{"candidate_comparison":"x","failure_patterns":1,"winning_patterns":1,"example_ids_used":[7,"ex_1"]},"proposals":[{"unknown":true}]})",
       ""},
  };
  for (const auto& c : cases) {
    auto proposals = proposals_from_manifest(parse(c.manifest));
    if (*c.error == '\0') {
      ASSERT_TRUE(proposals.has_value()) << c.manifest;
      // Proposals are handed back as they stand; unknown fields inside them are not rejected at
      // this step.
      EXPECT_EQ(*proposals, parse(R"([{"unknown":true}])"));
    } else {
      ASSERT_FALSE(proposals.has_value()) << c.manifest;
      EXPECT_EQ(proposals.error().to_string(), std::string("proposer error: ") + c.error);
    }
  }
}

// The version is filled in only when there are proposals to go with it. Here the document is
// returned and left on disk unchanged, and it is the contract check that would turn it down.
TEST_F(ReadManifest, BlankVersionWithoutProposalsIsNotCompleted) {
  const std::string text = R"({"schema_version":"","proposals":[]})";
  write(text);
  auto manifest = read_manifest(dir_);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["schema_version"], "");
  EXPECT_EQ(on_disk(), text);
}

}  // namespace
}  // namespace tavro_gepa::codex_app_server
