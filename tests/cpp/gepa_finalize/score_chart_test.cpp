/*
 * Checks the two stages of the score chart: score_chart_value turns candidate records into a JSON
 * chart, and render_score_chart_svg draws that JSON as SVG text. Data tests read the JSON fields
 * directly, while drawing tests search the SVG for exact fragments, so a change in number format,
 * attribute order or colour breaks them. One run of four candidates feeds both the JSON test and
 * the golden file comparison, so editing it changes the expected picture too.
 */
#include "tavro_gepa/finalize/score_chart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "finalize_test_support.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using finalize_test::candidate;
using finalize_test::seed;
using tavro_optimizer_platform::test_support::fixture_text;
using tavro_optimizer_platform::test_support::parse;

// Each record covers one case: a seed with both scores, a candidate with no scores whose id needs
// escaping, a best candidate with a changed prompt, and one that lacks a heldout score and repeats
// the seed's prompts.
std::vector<CandidateRecord> fixed_run() {
  return {seed("seed_0", 0.4, 0.5, {{"system", "Be brief."}, {"tools", "none"}}),
          candidate("cand_<1>", std::nullopt, std::nullopt, {{"system", "Be long."}}),
          candidate("cand_2", 0.7, 0.8, {{"system", "Be exact & brief."}, {"tools", "none"}}),
          candidate("cand_3", 0.65, std::nullopt, {{"system", "Be brief."}, {"tools", "none"}})};
}

// A module missing on one side counts as empty text there, and a module equal on both sides, here
// m2, gives no row. A null record yields an empty array instead of a diff against nothing.
TEST(ScoreChart, PromptDiffUnionsModules) {
  const CandidateRecord a = seed("a", 0.1, std::nullopt, {{"m1", "x"}, {"m2", "y"}});
  const CandidateRecord b = candidate("b", 0.1, std::nullopt, {{"m2", "y"}, {"m3", "z"}});
  EXPECT_EQ(prompt_payload_diff(&a, &b), parse(R"([
      {"module":"m1","before":"x","after":""},{"module":"m3","before":"","after":"z"}])"));
  EXPECT_EQ(prompt_payload_diff(&a, &a), Json::array());
  EXPECT_EQ(prompt_payload_diff(nullptr, &b), Json::array());
}

TEST(ScoreChart, ChartRowsKeepTruePositions) {
  const auto candidates = fixed_run();
  const Json chart = score_chart_value(candidates, 2, "/runs/r/score_chart.svg");
  ASSERT_EQ(chart["candidates"].size(), 3u);
  // The candidate without a train reward is dropped, so row 1 holds the record at position 2. The
  // index field keeps that original position, which is also what the best index passed in refers
  // to.
  EXPECT_EQ(chart["candidates"][1]["index"], 2);
  EXPECT_EQ(chart["candidates"][1]["is_best"], true);
  // The lift compares heldout scores, 0.8 - 0.5 = 0.3. The next row has a train score but no
  // heldout score, and its lift is null.
  EXPECT_NEAR(chart["candidates"][1]["lift_vs_seed"].get<double>(), 0.3, 1e-12);
  EXPECT_EQ(chart["candidates"][2]["lift_vs_seed"], nullptr);
  EXPECT_EQ(chart["candidates"][0]["is_seed"], true);
  EXPECT_EQ(chart["train_values"], parse("[0.4,0.7,0.65]"));
  EXPECT_EQ(chart["heldout_values"], parse("[0.5,0.8]"));
  // cand_3 has the seed's payload: no diff row; cand_<1> has no train reward: no row at all.
  ASSERT_EQ(chart["candidate_prompt_diffs"].size(), 1u);
  EXPECT_EQ(chart["candidate_prompt_diffs"][0]["candidate_id"], "cand_2");
  EXPECT_EQ(chart["baseline_to_best_diff"], parse(R"([
      {"module":"system","before":"Be brief.","after":"Be exact & brief."}])"));
  EXPECT_EQ(chart["seed_candidate_id"], "seed_0");
  EXPECT_EQ(chart["chart_path"], "/runs/r/score_chart.svg");
  // A best index past the end, or an empty candidate list, gives an empty id instead of an error.
  EXPECT_EQ(score_chart_value(candidates, 9, "x")["best_candidate_id"], "");
  EXPECT_EQ(score_chart_value({}, 0, "x")["seed_candidate_id"], "");
}

TEST(ScoreChart, SvgMatchesGoldenFile) {
  const auto candidates = fixed_run();
  const std::string svg =
      render_score_chart_svg(score_chart_value(candidates, 2, "score_chart.svg"), "run<&>'\"");
  // With this variable set, the test first rewrites the fixture from the current output. Binary
  // mode keeps line endings as rendered, since the comparison below is exact.
  if (std::getenv("TAVRO_WRITE_GOLDEN")) {
    std::ofstream(std::string(TAVRO_SOURCE_DIR) + "/tests/fixtures/finalize/score_chart.svg",
                  std::ios::binary)
        << svg;
  }
  EXPECT_EQ(svg, fixture_text("finalize/score_chart.svg"));
}

TEST(ScoreChart, SinglePointGeometry) {
  const std::vector<CandidateRecord> one = {seed("s", 0.5, 0.6)};
  const std::string svg = render_score_chart_svg(score_chart_value(one, 0, "c.svg"), "r");
  // The vertical axis runs from 0 to 1, as the two labels below confirm. Raising the score from
  // 0.5 to 0.6 moves the point up from 239.0 to 206.4, so 0.1 is 32.6 units and the full axis is
  // 326.
  EXPECT_NE(svg.find(R"(<circle cx="477.0" cy="239.0" r="5.4")"), std::string::npos) << svg;
  EXPECT_NE(svg.find(R"(<circle cx="477.0" cy="206.4" r="6.2" fill="#d97706" stroke="#111827")"),
            std::string::npos);
  EXPECT_NE(svg.find(">1.000</text>"), std::string::npos);
  EXPECT_NE(svg.find(">0.000</text>"), std::string::npos);
}

TEST(ScoreChart, RangeWidensAndMissingHeldoutLineIsOmitted) {
  const std::vector<CandidateRecord> wide = {seed("s", -0.2, std::nullopt),
                                             candidate("c", 1.7, std::nullopt)};
  const std::string svg = render_score_chart_svg(score_chart_value(wide, 1, "c.svg"), "r");
  EXPECT_NE(svg.find(">-0.200</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">1.700</text>"), std::string::npos);
  // This colour and width pair belongs to the heldout line, which has no points to join here. The
  // heldout label is still drawn, as the next check shows.
  EXPECT_EQ(svg.find("#d97706\" stroke-width=\"2.5\""), std::string::npos);
  EXPECT_NE(svg.find(">heldout</text>"), std::string::npos);
  EXPECT_EQ(xml_escape("a&<>\"'"), "a&amp;&lt;&gt;&quot;&apos;");
}

TEST(ScoreChart, EqualLinesBothShowAndTheXAxisIsTitled) {
  const std::vector<CandidateRecord> equal = {seed("s", 0.5, 0.5), candidate("c", 0.7, 0.7)};
  const std::string svg = render_score_chart_svg(score_chart_value(equal, 1, "c.svg"), "r");
  const std::size_t train = svg.find("<polyline fill=\"none\" stroke=\"#2563eb\"");
  const std::size_t heldout = svg.find("<polyline fill=\"none\" stroke=\"#d97706\"");
  ASSERT_NE(train, std::string::npos) << svg;
  ASSERT_NE(heldout, std::string::npos) << svg;
  // The heldout line, drawn after the train line on the same points, is dashed.
  EXPECT_LT(train, heldout);
  EXPECT_NE(svg.find("stroke-dasharray", heldout), std::string::npos);
  // Searching only the text between the two polylines keeps the heldout line's dashes from being
  // counted for the train line.
  EXPECT_EQ(svg.substr(train, heldout - train).find("stroke-dasharray"), std::string::npos);
  EXPECT_NE(svg.find(">candidate (evaluation order)</text>"), std::string::npos);
}

}  // namespace
}  // namespace tavro_gepa
