/*
 * Checks whole terminal lines, character by character, for rollout progress, frontier updates,
 * usage summaries and the end of a run. Input is JSON text turned into fields by `parse`, and many
 * cases leave fields out or give them the wrong type, so the defaults in the output are tested as
 * much as the values. The append functions add to a line the caller owns and start each addition
 * with a newline. Frontier detail takes two steps: `frontier_summary` works out the totals, then
 * `append_frontier_detail` gets that result together with the same fields.
 */
#include "tavro_optimizer_platform/terminal/progress_lines.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavro_optimizer_platform/terminal/event_lines.hpp"
#include "tavro_optimizer_platform/terminal/frontier_lines.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::event_visualization {
namespace {

using test_support::parse;

// Three figures compete: input plus output, the total inside usage and the total beside it. In the
// first case 10 + 5 = 15 beats the stated 12. Spellings of one figure are alternatives, not
// addends: `inputTokens` 3 hides `promptTokens` 100, so 3 + 2 = 5. Values that are not counts add
// nothing, and a sum past the 64-bit range stays at the maximum.
TEST(TokenCountTest, TakesTheLargestOfTheTotals) {
  struct Case {
    const char* fields;
    std::uint64_t tokens;
  } cases[] = {
      {R"({"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":12}})", 15},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":20}})", 20},
      {R"({"usage":{"reasoningOutputTokens":7}})", 7},
      {R"({"usage":{"inputTokens":3,"promptTokens":100,"completionTokens":2}})", 5},
      {R"({"total_tokens":9})", 9},
      {R"({"total_tokens":9,"usage":{"totalTokens":30}})", 30},
      {R"({"usage":{"input_tokens":-4,"output_tokens":2.5,"total_tokens":"9"}})", 0},
      {R"({"usage":{"input_tokens":18446744073709551615,"output_tokens":1}})",
       18446744073709551615u},
      {R"({"usage":[1,2]})", 0},
      {"null", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokens_from_runtime_fields(parse(c.fields)), c.tokens) << c.fields;
}

// Completed rows are capped at the total, so 50 of 40 prints as 40/40, and a total of zero gives
// 0.0% without dividing. The bar has 20 cells and is rounded: 999 of 1000 fills it while the
// percentage still says 99.9%. In that case one row left at 0.5 rows per second makes an ETA of
// 2.00s. A known rate does not by itself bring an ETA, as 1 of 4 rows shows. A long stage name is
// printed whole and pushes the bar to the right.
TEST(RolloutProgressLineTest, BarCountsAndEta) {
  FakeEnv env;
  struct Case {
    const char* fields;
    bool finished;
    std::string line;
  } cases[] = {
      {R"({"stage":"s"})", true,
       "  rollout s                    [....................]   0/  0   0.0% active=0 rate=-/s "
       "eta=- done"},
      {R"({"stage":"s","total_rows":40,"completed_rows":50,"rows_per_second":3})", true,
       "  rollout s                    [####################]  40/ 40 100.0% active=0 rate=3.00/s "
       "eta=- done"},
      {R"({"stage":"s","total_rows":4,"completed_rows":1,"rows_per_second":2})", false,
       "  rollout s                    [#####...............]   1/  4  25.0% active=0 rate=2.00/s "
       "eta=- run"},
      {R"({"stage":"a-stage-name-of-25-chars!","total_rows":1000,"completed_rows":999,"rows_per_second":0.5})",
       true,
       "  rollout a-stage-name-of-25-chars! [####################] 999/1000  99.9% active=0 "
       "rate=0.50/s eta=2.00s done"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(terminal_rollout_progress_line(parse(c.fields), c.finished, env), c.line) << c.fields;
}

TEST(FrontierUpdateLineTest, ChangeTextForms) {
  FakeEnv env;
  struct Case {
    const char* counts;
    std::string change;
  } cases[] = {
      {R"("frontier_size_delta":0,"frontier_added_count":2,"frontier_removed_count":2)",
       " (+2/-2 net +0)"},
      {R"("frontier_size_delta":-1,"frontier_added_count":0,"frontier_removed_count":1)",
       " (+0/-1 net -1)"},
      {R"("frontier_size_delta":0)", " (+0)"},
      {R"("frontier_size_delta":2,"frontier_added_count":0,"frontier_removed_count":0)", " (+2)"},
      {R"("frontier_size_delta":-3,"frontier_added_count":1)", " (-3)"},
      {R"("frontier_added_count":1,"frontier_removed_count":1)", ""},
      {R"("frontier_size_delta":1.0)", ""},
      {R"("frontier_size_delta":null)", ""},
  };
  for (const Case& c : cases) {
    const Json fields = parse(std::string("{\"frontier_size\":1,") + c.counts + "}");
    // Apart from the size and the change text, this is what a frontier line shows when its fields
    // are absent.
    EXPECT_EQ(terminal_frontier_update_line(fields, env),
              "  frontier +unknown size=1" + c.change +
                  " best=unknown train=- coverage=train 0/0 rows, 0/0 seeds frontier_seeds=- "
                  "best_seeds=- []")
        << c.counts;
  }
}

// A null pointer means no summary and leaves the line untouched. Throughput is calls divided by
// wall seconds, here 4 / 8 = 0.50/s, and is dropped when no wall time is given, as the model is
// when it has no name.
TEST(RuntimeSummaryLineTest, AppendsOnlyForAPresentSummary) {
  std::string line = "x";
  append_runtime_summary_line(line, "policy", nullptr);
  EXPECT_EQ(line, "x");
  const Json summary = parse(R"({"model":"m","total_tokens":2500000,"cost_usd":0.12345,
                                 "wall_seconds":8,"calls":4,"jobs":2})");
  append_runtime_summary_line(line, "policy", &summary);
  EXPECT_EQ(line,
            "x\n  usage policy: model=m tokens=2.500M cost=$0.1235 time=8.00s calls=4 jobs=2 "
            "throughput=0.50/s");
  line.clear();
  const Json no_wall = parse(R"({"calls":4})");
  append_runtime_summary_line(line, "proposer", &no_wall);
  // A cost field that is absent prints as $0.0000, whereas an explicit null beside work, as in the
  // next case, prints as unknown.
  EXPECT_EQ(line, "\n  usage proposer: tokens=0.000M cost=$0.0000 time=0.00s calls=4 jobs=0");
  // Work with an unpriced part: its cost is unknown; no work at all: nothing was spent.
  line.clear();
  const Json unpriced = parse(R"({"cost_usd":null,"calls":4,"jobs":1})");
  append_runtime_summary_line(line, "policy", &unpriced);
  EXPECT_EQ(line, "\n  usage policy: tokens=0.000M cost=unknown time=0.00s calls=4 jobs=1");
  line.clear();
  const Json idle = parse(R"({"cost_usd":null,"calls":0,"jobs":0})");
  append_runtime_summary_line(line, "proposer", &idle);
  EXPECT_EQ(line, "\n  usage proposer: tokens=0.000M cost=$0.0000 time=0.00s calls=0 jobs=0");
}

// Candidates are ordered by calls, then tokens, both descending, then by id as text. So the two
// with 5 calls lead, cand-112 follows for its 7 tokens, and cand-1 comes before cand-102.
TEST(RunFinishedLineTest, UsageBlockWithCandidatesInOrder) {
  FakeEnv env;
  env.set_env("NO_COLOR", "");
  Json fields = parse(R"({"best_candidate_id":"c1","rollout_count":3,"usage":{"total_tokens":0},
      "runtime_summary":{"policy":{"total_tokens":1000000,"calls":3,"jobs":1,"wall_seconds":1.5},
                         "candidates":{}}})");
  for (int i = 0; i < 13; ++i)
    fields["runtime_summary"]["candidates"]["cand-" + std::to_string(100 + i)] =
        Json{{"calls", i < 2 ? 5 : 1}, {"total_tokens", i == 12 ? 7 : 0}, {"wall_seconds", 1}};
  // This is the fourteenth candidate; twelve are listed and the other two, cand-110 and cand-111,
  // are only counted.
  fields["runtime_summary"]["candidates"]["cand-1"] = Json{{"calls", 1}};
  std::string expected =
      "done best=c1 rollouts=3 cost=$0.0000 tokens=0.000M"
      "\n  usage policy: tokens=1.000M cost=$0.0000 time=1.50s calls=3 jobs=1 throughput=2.00/s"
      "\n  usage candidates:"
      "\n    cand-100 tokens=0.000M cost=$0.0000 time=1.00s rollouts=5"
      "\n    cand-101 tokens=0.000M cost=$0.0000 time=1.00s rollouts=5"
      "\n    cand-112 tokens=0.000M cost=$0.0000 time=1.00s rollouts=1"
      "\n    cand-1 tokens=0.000M cost=$0.0000 time=0.00s rollouts=1";
  for (int i = 2; i < 10; ++i)
    expected += "\n    cand-" + std::to_string(100 + i) +
                " tokens=0.000M cost=$0.0000 time=1.00s rollouts=1";
  expected += "\n    ... 2 more candidates";
  EXPECT_EQ(terminal_line_for_event("gepa.run.finished", "", fields, env), expected);
}

// Each number is looked up in turn and one of the wrong type is passed over, so 8.0 under coverage
// gives way to the 8 beside it. Coverage goes before the top level, and seed counts go before
// task-id counts. The best share comes from the first member that is flagged `is_best` or carries
// the best id, which is "unknown" when none is given: in the seventh case that member covers 1 of
// 2 seeds, hence 50.0%. A total of zero prints "-" in place of a percentage.
TEST(FrontierSummaryTest, CountsAndTheirFallbacks) {
  struct Case {
    const char* fields;
    std::string coverage;
    std::string frontier_seeds;
    std::string best_seeds;
  } cases[] = {
      {R"({"train_seed_count":8,"covered_train_seed_count":3,"train_row_count":10,
           "covered_train_example_count":4})",
       "4/10 rows, 3/8 seeds", "37.5%", "0.0%"},
      {R"({"coverage":{"train_seed_count":8.0,"train_row_count":"x"},"train_seed_count":8,
           "train_row_count":2,"covered_train_seed_count":1})",
       "0/2 rows, 1/8 seeds", "12.5%", "0.0%"},
      {R"({"coverage":{"train_seed_count":3,"covered_train_seed_count":1},"train_seed_count":9})",
       "0/0 rows, 1/3 seeds", "33.3%", "0.0%"},
      // The engine's frontier reports carry task-id counts in place of seed counts.
      {R"({"coverage":{"train_task_id_count":4,"covered_train_task_id_count":2},
           "best_candidate_id":"b","members":[{"candidate_id":"x","covered_task_id_count":2},
           {"candidate_id":"b","covered_task_id_count":1}]})",
       "0/0 rows, 2/4 seeds", "50.0%", "25.0%"},
      {R"({"train_seed_count":4,"train_task_id_count":5,"covered_train_task_id_count":2,
           "best_candidate_id":"b","members":[{"candidate_id":"b","covered_task_id_count":1,
           "covered_seed_count":3}]})",
       "0/0 rows, 2/4 seeds", "50.0%", "75.0%"},
      {R"({"coverage":{"train_row_count":6,"covered_train_example_count":3,
           "train_task_id_count":3,"covered_train_task_id_count":3},"train_task_id_count":9})",
       "3/6 rows, 3/3 seeds", "100.0%", "0.0%"},
      {R"({"train_seed_count":2,"members":[{"candidate_id":"unknown","covered_seed_count":1},
           {"candidate_id":"z","is_best":true,"covered_seed_count":2}]})",
       "0/0 rows, 0/2 seeds", "0.0%", "50.0%"},
      {R"({"train_seed_count":2,"best_candidate_id":"z","members":[{"candidate_id":"a","is_best":true},
           {"candidate_id":"z","covered_seed_count":2}]})",
       "0/0 rows, 0/2 seeds", "0.0%", "0.0%"},
      {R"({"members":[{"candidate_id":"a","is_best":true,"covered_seed_count":2}]})",
       "0/0 rows, 0/0 seeds", "-", "-"},
  };
  for (const Case& c : cases) {
    const FrontierSummary s = frontier_summary(parse(c.fields));
    EXPECT_EQ(s.coverage_text, c.coverage) << c.fields;
    EXPECT_EQ(s.frontier_seed_coverage_text, c.frontier_seeds) << c.fields;
    EXPECT_EQ(s.best_seed_coverage_text, c.best_seeds) << c.fields;
  }
}

// Up to eight ids are listed in full; from nine on, the first four and last two remain and n gives
// the full count. Integers and texts may mix and keep their order, with texts unquoted and their
// control characters replaced. Other kinds of element are dropped, and a value that is not an
// array gives an empty list.
TEST(FrontierSummaryTest, CompactTaskLists) {
  struct Case {
    const char* ids;
    std::string text;
  } cases[] = {
      {"[]", "[]"},
      {"[1,2,3,4,5,6,7,8]", "[1,2,3,4,5,6,7,8]"},
      {"[1,2,3,4,5,6,7,8,9]", "[1,2,3,4,...,8,9] n=9"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12]", "[1,2,3,4,...,11,12] n=12"},
      {"[-5,1.5,true,null,7]", "[-5,7]"},
      {R"(["train-01","7"])", "[train-01,7]"},
      {R"([3,"4",5])", "[3,4,5]"},
      {R"(["t1","t2","t3","t4","t5","t6","t7","t8","t9"])", "[t1,t2,t3,t4,...,t8,t9] n=9"},
      {R"(["a\u0007b",{"id":1}])", "[a\xef\xbf\xbd" "b]"},
      {R"("1,2")", "[]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frontier_summary(parse(std::string("{\"covered_train_task_ids\":") + c.ids + "}"))
                  .covered_tasks_text,
              c.text)
        << c.ids;
  const std::int64_t values[] = {INT64_MIN, 0};
  // The smallest 64-bit value has no positive counterpart, so printing it by negating first would
  // overflow.
  EXPECT_EQ(compact_i64_list(values), "[-9223372036854775808,0]");
}

// Marks depend on real booleans: "*" for the best member, "+" for a changed one, a blank
// otherwise, so "yes" and "true" as text leave the mark blank. The totals 4 and 5 serve as
// denominators on each member line.
TEST(FrontierDetailTest, MemberLinesUnderTheTopic) {
  FakeEnv env;
  Json fields = parse(R"({"train_seed_count":4,"train_row_count":5,"members":[
      {"candidate_id":"best-candidate-with-a-long-id","is_best":true,"is_changed":false,"train_reward":0.5,
       "covered_seed_count":2,"covered_example_count":3,"wins_vs_best":1,"losses_vs_best":2,"ties_vs_best":3,"source":"seed"},
      {"candidate_id":"b","is_best":false,"is_changed":true},
      {"is_changed":true},{"is_best":"yes","is_changed":"true"},{"is_best":true},{},{},{},{}]})");
  std::string line = "L";
  append_frontier_detail(line, fields, frontier_summary(fields), env);
  // Without the detail topic the members are ignored and the line stays as it was.
  EXPECT_EQ(line, "L");
  env.set_env("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", "frontier");
  append_frontier_detail(line, fields, frontier_summary(fields), env);
  // Nine members give six lines and "3 more". The long id is cut by the 17-letter rule of
  // `short_id`.
  EXPECT_EQ(line,
            "L"
            "\n    *  best-candidate-wi... train=0.500 seeds=2/4 rows=3/5 W/L/T=1/2/3 source=seed"
            "\n    +  b train=- seeds=0/4 rows=0/5 W/L/T=0/0/0 source=-"
            "\n    +  unknown train=- seeds=0/4 rows=0/5 W/L/T=0/0/0 source=-"
            "\n       unknown train=- seeds=0/4 rows=0/5 W/L/T=0/0/0 source=-"
            "\n    *  unknown train=- seeds=0/4 rows=0/5 W/L/T=0/0/0 source=-"
            "\n       unknown train=- seeds=0/4 rows=0/5 W/L/T=0/0/0 source=-"
            "\n      ... 3 more");
}

}  // namespace
}  // namespace tavro_optimizer_platform::event_visualization
