/*
 * Checks the text block that terminal_score_chart_line() builds from the JSON fields of a score
 * chart, and the small curve drawn by ascii_trajectory(). One test compares a whole block; most
 * others split the block with lines_of() and look at single lines by index. Those indexes depend
 * on the layout: a tie line moves the table down by one, and each candidate row moves what follows
 * it.
 */
#include "tavro_optimizer_platform/terminal/score_chart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace tavro_optimizer_platform::event_visualization {
namespace {

using test_support::parse;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // On the last piece `end` is npos, and substr cuts the oversized length down to what is left.
    // The piece must be stored before the return, or text after the last line break would be lost.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

class ScoreChartTest : public testing::Test {
 protected:
  ScoreChartTest() { env_.set_env("NO_COLOR", "1"); }
  std::string chart(const std::string& fields) {
    return terminal_score_chart_line(parse(fields), env_);
  }
  FakeEnv env_;
};

// Candidates are given in the order seed, c1, c2, while the table puts the best first, then the
// seed, then the rest. The prompt diffs are listed worst first and printed best first. The last
// diff has no module name and prints as "module", and the line break and double spaces in an
// "after" text shrink to single spaces.
TEST_F(ScoreChartTest, WholeBlockGolden) {
  const std::string fields = R"({
    "chart_path":"/r/score_chart.svg","seed_candidate_id":"seed","best_candidate_id":"c2",
    "candidates":[
      {"index":0,"candidate_id":"seed","train_reward":0.5,"heldout_reward":0.5,"is_seed":true,"is_best":false},
      {"index":1,"candidate_id":"c1","train_reward":0.25,"heldout_reward":0.25,"is_seed":false,"is_best":false},
      {"index":2,"candidate_id":"c2","train_reward":0.75,"heldout_reward":0.75,"is_seed":false,"is_best":true}],
    "baseline_to_best_diff":[{"module":"system_prompt","before":"Be brief.","after":"Be brief\n and  exact."}],
    "candidate_prompt_diffs":[
      {"index":1,"candidate_id":"c1","train_reward":0.25,"heldout_reward":0.25,"status":"rejected",
       "diff":[{"module":"system_prompt","before":"Be brief.","after":"Be long."}]},
      {"index":2,"candidate_id":"c2","train_reward":0.75,"heldout_reward":0.75,"status":"accepted",
       "diff":[{"before":"Be brief.","after":"Be brief and exact."}]}]})";
  const std::string blank48(48, ' ');
  // Lift is the heldout score less the seed's: 0.75 - 0.5 = +0.250. Bars have 14 cells, rounded:
  // 0.75 fills 10.5, so 11, and 0.25 fills 3.5, so 4. The scatter is 48 columns wide, with three
  // candidates at columns 0, 24 and 47; each goes to the nearest of six rows, so 0.75 lands on
  // 0.800 and 0.25 on 0.200. The seed is drawn as o, the best as * and others as a dot.
  const std::string expected =
      "\n"
      "    GEPA score summary\n"
      "      train    = #      0.500 -> 0.750\n"
      "      heldout  = #      0.500 -> 0.750\n"
      "\n"
      "      role      candidate           train heldout     lift  bar\n"
      "      best      c2                  0.750   0.750   +0.250  [###########...]\n"
      "      seed      seed                0.500   0.500   +0.000  [#######.......]\n"
      "      #3        c1                  0.250   0.250   -0.250  [####..........]\n"
      "\n"
      "      heldout score vs candidate order\n"
      "      1.000 |" +
      blank48 +
      "\n"
      "      0.800 |" +
      std::string(47, ' ') +
      "*\n"
      "      0.600 |o" +
      std::string(47, ' ') +
      "\n"
      "      0.400 |" +
      blank48 +
      "\n"
      "      0.200 |" +
      std::string(24, ' ') + "." + std::string(23, ' ') +
      "\n"
      "      0.000 |" +
      blank48 +
      "\n"
      "            +" +
      std::string(48, '-') +
      "\n"
      "\n"
      "      baseline -> best diff\n"
      "      system_prompt\n"
      "        - Be brief.\n"
      "        + Be brief and exact.\n"
      "\n"
      "      candidate prompt diffs\n"
      "      c2 train=0.750 heldout=0.750 status=accepted\n"
      "        module\n"
      "          - Be brief.\n"
      "          + Be brief and exact.\n"
      "      c1 train=0.250 heldout=0.250 status=rejected\n"
      "        system_prompt\n"
      "          - Be brief.\n"
      "          + Be long.\n";
  EXPECT_EQ(chart(fields), expected);
  env_.unset_env("NO_COLOR");
  EXPECT_EQ(lines_of(terminal_score_chart_line(parse(fields), env_))[1],
            "    \x1b[1mGEPA score summary\x1b[0m");
}

// A missing list, an empty one and one of the wrong type all give the short block, which has no
// line break at its end. Null fields are accepted too, and the path then reads "-".
TEST_F(ScoreChartTest, ShortBlockWithoutCandidates) {
  for (const char* fields :
       {R"({"chart_path":"/r/c.svg"})", R"({"chart_path":"/r/c.svg","candidates":[]})",
        R"({"chart_path":"/r/c.svg","candidates":{}})"})
    EXPECT_EQ(chart(fields), "\n    GEPA visual summary\n      chart: /r/c.svg") << fields;
  EXPECT_EQ(chart("null"), "\n    GEPA visual summary\n      chart: -");
}

TEST_F(ScoreChartTest, SingleCandidateIsFlatTiedAndHasNoScatter) {
  const auto lines = lines_of(chart(R"({"seed_candidate_id":"s","best_candidate_id":"s",
      "candidates":[{"candidate_id":"s","train_reward":0.5,"heldout_reward":0.5,"is_seed":true,"is_best":true}]})"));
  EXPECT_EQ(lines[2], "      train    flat     0.500 -> 0.500");
  EXPECT_EQ(lines[3], "      heldout  flat     0.500 -> 0.500");
  EXPECT_EQ(lines[4], "      heldout tie: 1 candidates at 0.500");
  EXPECT_EQ(lines[7],
            "      best+seed s                   0.500   0.500   +0.000  [#######.......]");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "      baseline -> best diff");
  EXPECT_EQ(lines[10], "      none (best is still the seed)");
  EXPECT_EQ(lines[13], "      none");
}

TEST_F(ScoreChartTest, NoHeldoutScoresReadTied) {
  const auto lines = lines_of(chart(R"({"seed_candidate_id":"s","best_candidate_id":"b",
      "candidates":[{"candidate_id":"s","train_reward":0.2,"is_seed":true},
                    {"candidate_id":"x","train_reward":0.4},{"candidate_id":"b","train_reward":0.3,"is_best":true}],
      "baseline_to_best_diff":[]})"));
  // With no heldout score at all, the start and end of the curve print as "-", and the tie line
  // counts 0 candidates.
  EXPECT_EQ(lines[3], "      heldout  flat     - -> -");
  EXPECT_EQ(lines[4], "      heldout tie: 0 candidates at -");
  // No heldout anywhere: best first, then seed, then the rest by train.
  EXPECT_EQ(lines[7],
            "      best      b                   0.300       -        -  [..............]");
  EXPECT_EQ(lines[8],
            "      seed      s                   0.200       -        -  [..............]");
  EXPECT_EQ(lines[9],
            "      tied      x                   0.400       -        -  [..............]");
  // Here the best is not the seed but the diff list is empty, which gives another reason than when
  // both are the same candidate.
  EXPECT_EQ(lines[12], "      none (best prompt payload matches the seed)");
}

TEST_F(ScoreChartTest, ACandidateWithoutHeldoutScoreHasNoLift) {
  // Rejected before its heldout stage: it was never measured there, so it neither lost the
  // seed's whole score nor matched it.
  const auto lines = lines_of(chart(R"({"seed_candidate_id":"s","best_candidate_id":"s",
      "candidates":[{"candidate_id":"s","train_reward":0.2,"heldout_reward":0.333,
                     "is_seed":true,"is_best":true},
                    {"candidate_id":"r","train_reward":0.1}]})"));
  // The bar follows the heldout score: 0.333 of 14 cells is 4.66, drawn as 5. A row without that
  // score gets "-" for its lift, not -0.333, and an empty bar.
  EXPECT_EQ(lines[7],
            "      best+seed s                   0.200   0.333   +0.000  [#####.........]");
  EXPECT_EQ(lines[8],
            "      tied      r                   0.100       -        -  [..............]");
}

TEST_F(ScoreChartTest, OrderOfEqualHeldoutScores) {
  const auto lines = lines_of(chart(R"({"candidates":[
      {"candidate_id":"a","train_reward":0.1,"heldout_reward":0.5},
      {"candidate_id":"b","train_reward":0.9,"heldout_reward":0.5},
      {"candidate_id":"c","train_reward":0.2,"heldout_reward":0.5,"is_best":true},
      {"candidate_id":"d","train_reward":0.9,"heldout_reward":0.5},
      {"candidate_id":"e","heldout_reward":0.0}]})"));
  std::vector<std::string> ids;
  for (std::size_t i = 6; i < 11; ++i) ids.push_back(lines[i].substr(16, 1));
  // is_best puts c first despite its low train score. Equal heldout scores are then ordered by
  // train, highest first, with b and d at 0.9 keeping their input order. Last comes e, whose
  // heldout score is lower.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "d", "a", "e"}));
  // The flag decides the place but not the label: without a best_candidate_id the first row reads
  // "#1" and not "best".
  EXPECT_EQ(lines[6].substr(0, 16), "      #1        ");
}

TEST_F(ScoreChartTest, ScalesFollowScoresOutsideTheUnitRange) {
  const auto lines = lines_of(chart(R"({"best_candidate_id":"b","candidates":[
      {"candidate_id":"n","heldout_reward":-0.5},{"candidate_id":"b","heldout_reward":2}]})"));
  // No seed is named, so lift is counted from zero and equals the score itself. The top score of 2
  // fills the bar, and a negative score leaves it empty instead of giving a negative length.
  EXPECT_EQ(lines[6],
            "      best      b                       -   2.000   +2.000  [##############]");
  EXPECT_EQ(lines[7],
            "      #2        n                       -  -0.500   -0.500  [..............]");
  // The axis runs from the highest score to the lowest, 2.000 down to -0.500. Two candidates take
  // the first and the last column, in input order.
  EXPECT_EQ(lines[10], "      2.000 |" + std::string(47, ' ') + "*");
  EXPECT_EQ(lines[15], "      -0.500 |." + std::string(47, ' '));
}

TEST_F(ScoreChartTest, LongListsAreCut) {
  Json fields = {{"candidates", Json::array()}, {"candidate_prompt_diffs", Json::array()}};
  for (int i = 0; i < 12; ++i)
    fields["candidates"].push_back(
        {{"candidate_id", "c" + std::to_string(i)}, {"train_reward", i / 12.0}});
  for (int i = 0; i < 7; ++i) {
    Json diff = Json::array();
    // The first candidate gets five modules to go past the limit of three. It also has the highest
    // train score, so it is among the printed diffs and not cut itself.
    for (int m = 0; m < (i == 0 ? 5 : 1); ++m)
      diff.push_back({{"module", "m" + std::to_string(m)}});
    fields["candidate_prompt_diffs"].push_back({{"candidate_id", "c" + std::to_string(i)},
                                                {"train_reward", 1.0 - i / 10.0},
                                                {"diff", diff}});
  }
  const std::string text = terminal_score_chart_line(fields, env_);
  // Of 12 candidates the table shows 10, and of 7 prompt diffs 6 are shown, each list ending with
  // a count of the rest. Modules without texts still print their "- " and "+ " lines.
  EXPECT_NE(text.find("\n      ... 2 more candidates\n"), std::string::npos);
  EXPECT_NE(text.find("\n        m2\n          - \n          + \n        ... 2 more modules\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n      ... 1 more candidates\n"));
  EXPECT_EQ(text.find("m3"), std::string::npos);
  // Searches for "c6 train" because a bare "c6" could also come from the table. Its train score of
  // 0.4 is the lowest among the diffs, so it is the one cut.
  EXPECT_EQ(text.find("c6 train"), std::string::npos);
}

TEST(AsciiTrajectoryTest, GlyphsAndFlatSeries) {
  // Values are scaled between the series' lowest and highest and rounded to one of eight glyphs:
  // 0.5 gives 3.5 of 7, so 4, which is "=". The series 0 to 7 below hits each glyph once, and the
  // last twice.
  EXPECT_EQ(ascii_trajectory(std::vector<double>{0.0, 0.5, 1.0}), " =#");
  EXPECT_EQ(ascii_trajectory(std::vector<double>{0.3}), "flat");
  EXPECT_EQ(ascii_trajectory(std::vector<double>{}), "flat");
  // A spread this small counts as flat, which keeps rounding noise from being stretched over the
  // whole range of glyphs.
  EXPECT_EQ(ascii_trajectory(std::vector<double>{0.3, 0.3 + 1e-10}), "flat");
  EXPECT_EQ(ascii_trajectory(std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 7}), " .:-=+*##");
}

}  // namespace
}  // namespace tavro_optimizer_platform::event_visualization
