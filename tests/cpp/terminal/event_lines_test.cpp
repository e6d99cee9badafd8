/*
 * Compares the terminal line rendered for an optimizer event with its exact expected text. One
 * table of events serves two tests: the first checks the lines themselves with colour and detail
 * switched on and off, the second replays the event types with control characters in their fields.
 * Expected lines carry colour as short markers, which a small replacing function turns into escape
 * sequences or into nothing. The same function strips real escape sequences from rendered lines in
 * the second test. Settings reach the renderer through a fake environment.
 */
#include "tavro_optimizer_platform/terminal/event_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace tavro_optimizer_platform::event_visualization {
namespace {

using test_support::parse;

// "{1}", "{31}", "{32}" and "{0}" stand for the colour codes: the escape sequences with colour
// on, nothing with NO_COLOR set.
constexpr std::string_view kColourCodes[] = {"0", "1", "31", "32"};

// `text` with each colour code between `open` and `close` (as "{31}" or "\x1b[31m" has it)
// replaced by `replace(code)`.
template <typename Replace>
std::string replace_colour_codes(std::string_view text, std::string_view open,
                                 std::string_view close, Replace replace) {
  // Walks the text once and appends to a new string, so whatever `replace` returns is not scanned
  // again.
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    // A marker counts only when the opening text, a listed code and the closing text follow one
    // another directly. In "{12}" the code "1" matches, but a "2" stands where "}" should be, so
    // the text is left alone.
    if (text.substr(at).starts_with(open))
      for (std::string_view code : kColourCodes) {
        // Position of the closing text. For "{31}" at 0 this is 0 + 1 + 2 = 3, and the scan goes
        // on at 4.
        const std::size_t end = at + open.size() + code.size();
        if (text.substr(at + open.size()).starts_with(code) &&
            text.substr(end).starts_with(close)) {
          out += replace(code);
          at = end + close.size();
          replaced = true;
          break;
        }
      }
    // Anything else is copied one byte at a time. An escape such as "\x1b[2J" therefore stays in
    // the output, which the control character test relies on to notice it.
    if (!replaced) out += text[at++];
  }
  return out;
}

// Turns "{31}rejected{0}" into "\x1b[31mrejected\x1b[0m" with colour on and into plain "rejected"
// with colour off, so a single expected text covers both modes.
std::string styled(const std::string& text, bool color) {
  return replace_colour_codes(text, "{", "}", [color](std::string_view code) {
    return color ? "\x1b[" + std::string(code) + "m" : std::string();
  });
}

// One event and its rendering. The fields are JSON text that the golden test parses, which lets a
// row hold null, an array or a value of the wrong type as easily as an object.
struct Case {
  std::string type;
  std::string message;
  std::string fields;
  // Without a value the event must produce no line at all, which is different from an empty line.
  std::optional<std::string> line;
  // The line with the detail topics on, when it differs.
  std::optional<std::string> detail = std::nullopt;
};

// A fragment, not a whole object: it has no opening or closing brace, so a row can put its own
// generation in front and close it. The rendered figures follow from it: 3 covered seeds of 4 give
// 75.0%, and the best member's 3 of 4 give best_seeds the same value. The second member was
// neither changed nor best, which tests the blank markers.
constexpr const char* kFrontier = R"("changed_candidate_id":"c2","frontier_size":2,
  "frontier_size_delta":1,"frontier_added_count":1,"frontier_removed_count":0,
  "best_candidate_id":"c2","best_train_reward":0.75,"train_row_count":4,
  "covered_train_example_count":3,"train_seed_count":4,"covered_train_seed_count":3,
  "covered_train_task_ids":[1,2,3],
  "coverage":{"train_row_count":4,"covered_train_example_count":3,"train_seed_count":4,
              "covered_train_seed_count":3},
  "members":[{"candidate_id":"c2","is_best":true,"is_changed":true,"train_reward":0.75,
              "covered_seed_count":3,"covered_example_count":3,"wins_vs_best":0,
              "losses_vs_best":0,"ties_vs_best":4,"source":"proposer"},
             {"candidate_id":"seed","is_best":false,"is_changed":false,"train_reward":0.5,
              "covered_seed_count":2,"covered_example_count":2,"wins_vs_best":0,
              "losses_vs_best":1,"ties_vs_best":3,"source":"seed"}])";
// Appended to the frontier lines when that detail topic is on. The star marks the best candidate
// and the plus the changed one. A member states just its covered counts; the totals after the
// slashes come from the report around it, so the seed's 2 becomes 2/4.
constexpr const char* kMemberLines =
    "\n    *+ c2 train=0.750 seeds=3/4 rows=3/4 W/L/T=0/0/4 source=proposer"
    "\n       seed train=0.500 seeds=2/4 rows=2/4 W/L/T=0/1/3 source=seed";

// Golden rows, built anew on each call. Many rows leave fields out or give them the wrong type,
// because the renderer must still produce a line. A numeric model is dropped, a wall time given as
// the text "3" is shown as "-", and a cache_hit of "true" in quotes counts as a miss. An explicit
// value beats a fallback even when it is 0: train_rows 0 is shown although pareto_rows says 12. A
// null cost reads "unknown", while an absent one reads $0.0000.
std::vector<Case> cases() {
  // Long enough to show that a reason is printed whole. Candidate and chunk ids are cut instead:
  // the 21 characters of "seed-abcdefghijklmnop" become the first 17 and three dots, 20 in all.
  const std::string long_reason(200, 'r');
  // Shared by the short and the detail form of the snapshot row, which differ only in the member
  // lines added at the end. The covered task ids are printed as a list without spaces, whether
  // they are numbers or, as in a later row, texts.
  const std::string snapshot_line = std::string("  generation 2 frontier summary: ") +
                                    "best=c2 train=0.750 size=2 coverage=train 3/4 rows, 3/4 seeds "
                                    "frontier_seeds=75.0% best_seeds=75.0% [1,2,3]";
  // Made from the same fragment as the snapshot, but this line also names the changed candidate
  // and the movement: one added and none removed gives +1/-0 and the net +1. In the row with empty
  // fields the movement and the generation disappear, and the remaining numbers fall back to 0 or
  // "-".
  const std::string update_line =
      "  frontier gen=1 +c2 size=2 (+1/-0 net +1) best=c2 train=0.750 coverage=train 3/4 rows, "
      "3/4 seeds frontier_seeds=75.0% best_seeds=75.0% [1,2,3]";
  // Some figures are computed. Ten of 40 rows fill 5 of the bar's 20 cells, and the 30 left at 2.5
  // per second give an eta of 12 seconds; 1 of 3 rows rounds up to 7 cells. Usage of 1000 + 234
  // tokens shows as 0.001M. State transitions are told apart by their message, and the rollout
  // ones also need the rollouts_started trigger, so a held-out message with another trigger gives
  // no line. Their n differs by message: the seed line prefers row_count over rollout_count, while
  // the full-train line does the opposite.
  return {
      {"gepa.run.started", "GEPA run started", R"({"run_id":"run-1"})", "{1}GEPA run{0} run-1"},
      {"gepa.run.started", "", "{}", "{1}GEPA run{0} unknown"},
      {"gepa.stop", "max generations reached", "{}", "  stop: max generations reached"},
      {"gepa.stop", "bad\x1b[2J", "null", "  stop: bad\xef\xbf\xbd[2J"},
      {"taskset.tasks.loaded", "", R"({"pareto_rows":12,"heldout_rows":2})",
       "  taskset: train=12 heldout=2"},
      {"taskset.tasks.loaded", "", R"({"train_rows":0,"pareto_rows":12})",
       "  taskset: train=0 heldout=0"},
      {"container.program.loaded", "", R"({"program_id":"prog","mutable_fields":["a",3,"b"]})",
       "  program: prog  mutable=a, b"},
      {"container.program.loaded", "", R"({"mutable_fields":[1]})",
       "  program: unknown  mutable=-"},
      {"candidate.evaluated", "", R"({"candidate_id":"seed-abcdefghijklmnop","train_reward":0.5})",
       "  seed seed-abcdefghijkl... train=0.500"},
      {"proposer.started", "",
       R"({"generation":2,"backend":"chat","model":"m","proposal_count":3,
           "parent_candidate_id":"p1","frontier_size":2,"candidate_count":4,
           "rollout_row_count":8,"loss_count":1,"win_count":2,"workspace":"/w"})",
       "\n  generation 2 proposer started backend=chat model=m target=3 parent=p1 frontier=2 "
       "candidates=4 rollouts=8 losses=1 wins=2 workspace=/w"},
      {"proposer.started", "", R"({"model":7,"proposal_count":-1})",
       "\n  generation 0 proposer started"},
      {"proposer.completed", "",
       R"({"generation":1,"backend":"chat","wall_seconds":3,"proposal_count":2,"warning_count":0})",
       "  generation 1 proposer finished backend=chat wall=3.00s candidates=2 warnings=0"},
      {"proposer.completed", "", R"({"wall_seconds":"3"})",
       "  generation 0 proposer finished backend=unknown wall=- candidates=0 warnings=0"},
      {"candidate.duplicate_skipped", "", R"({"generation":2,"candidate_id":"c2"})",
       "  generation 2 duplicate skipped c2"},
      {"candidate.minibatch_evaluated", "",
       R"({"candidate_id":"c2","minibatch_reward":0.75,"parent_minibatch_reward":0.5})",
       "  candidate c2 minibatch=0.750 parent=0.500"},
      {"candidate.full_train_evaluated", "", R"({"candidate_id":"c2","train_reward":0.8})",
       "  candidate c2 train=0.800 best=-"},
      {"candidate.accepted", "", "{}", "  {32}accepted{0} unknown "},
      {"candidate.accepted", "", R"({"candidate_id":"c2","reason":"better\non minibatch"})",
       "  {32}accepted{0} c2 better on minibatch"},
      {"candidate.rejected", "", R"({"candidate_id":"c3","reason":"worse"})",
       "  {31}rejected{0} c3 worse"},
      {"candidate.deferred", "", R"({"candidate_id":"c4","reason":"budget"})",
       "  deferred c4 budget"},
      {"frontier.updated", "Frontier updated", std::string("{\"generation\":1,") + kFrontier + "}",
       update_line, update_line + kMemberLines},
      {"frontier.updated", "", "{}",
       "  frontier +unknown size=0 best=unknown train=- coverage=train 0/0 rows, 0/0 seeds "
       "frontier_seeds=- best_seeds=- []"},
      {"frontier.snapshot", "", std::string("{\"generation\":2,") + kFrontier + "}", snapshot_line,
       snapshot_line + kMemberLines},
      // The engine's report: task-id counts and text task ids.
      {"frontier.snapshot", "",
       R"({"generation":3,"best_candidate_id":"c2","best_train_reward":0.5,"frontier_size":1,
           "covered_train_task_ids":["train-01","train-03"],"train_task_id_count":4,
           "covered_train_task_id_count":2,"coverage":{"train_row_count":4,
           "covered_train_example_count":2,"train_task_id_count":4,
           "covered_train_task_id_count":2},
           "members":[{"candidate_id":"c2","is_best":true,"covered_task_id_count":2}]})",
       "  generation 3 frontier summary: best=c2 train=0.500 size=1 coverage=train 2/4 rows, "
       "2/4 seeds frontier_seeds=50.0% best_seeds=50.0% [train-01,train-03]",
       "  generation 3 frontier summary: best=c2 train=0.500 size=1 coverage=train 2/4 rows, "
       "2/4 seeds frontier_seeds=50.0% best_seeds=50.0% [train-01,train-03]"
       "\n    *  c2 train=- seeds=2/4 rows=0/4 W/L/T=0/0/0 source=-"},
      {"frontier.snapshot", "", R"({"generation":"2"})",
       "  frontier summary: best=unknown train=- size=0 coverage=train 0/0 rows, 0/0 seeds "
       "frontier_seeds=- best_seeds=- []"},
      {"heldout.skipped", "",
       R"({"required_rollouts":4,"available_rollouts":1,"best_candidate_id":"c2"})",
       "  heldout skipped: required=4 available=1 best=c2"},
      {"heldout.completed", "", R"({"candidate_id":"c2","train_reward":0.75,"heldout_reward":1})",
       "  heldout c2 train=0.750 heldout=1.000"},
      {"score_chart.written", "Score chart written", R"({"chart_path":"/r/score_chart.svg"})",
       "\n    {1}GEPA visual summary{0}\n      chart: /r/score_chart.svg"},
      {"gepa.run.finished", "",
       R"({"best_candidate_id":"c2","rollout_count":24,"heldout_reward":0.5,"cost_usd":0.01234,
           "usage":{"total_tokens":1500001}})",
       "{1}done{0} best=c2 rollouts=24 heldout=0.500 cost=$0.0123 tokens=1.500M"},
      {"gepa.run.finished", "", R"({"heldout_skipped":true,"heldout_reward":0.5})",
       "{1}done{0} best=unknown rollouts=0 heldout=skipped cost=$0.0000 tokens=0.000M"},
      // A run with an unpriced part has no total, which the line says rather than a 0.
      {"gepa.run.finished", "", R"({"best_candidate_id":"c2","rollout_count":2,"cost_usd":null})",
       "{1}done{0} best=c2 rollouts=2 cost=unknown tokens=0.000M"},
      {"runtime.job.completed", "",
       R"({"runtime_kind":"proposer","generation":1,"wall_seconds":2.5,"cache_hit":"true",
           "proposal_count":2,"usage":{"prompt_tokens":1000,"completion_tokens":234}})",
       "  generation 1 proposer runtime wall=2.50s cache=miss proposals=2 tokens=0.001M"},
      {"runtime.job.completed", "", R"({"runtime_kind":"proposer","cache_hit":true})",
       "  proposer runtime wall=0.00s cache=hit proposals=0 tokens=0.000M"},
      {"runtime.job.completed", "",
       R"({"runtime_kind":"rollout_batch","stage":"seed","rollout_count":4,"cache_hits":1,
           "cache_misses":3,"wall_seconds":1.25,"configured_rollout_workers":4,
           "rollout_submission_mode":"batch","avg_wall_seconds_per_rollout":0.3125,
           "estimated_effective_concurrency":2.56,"uncached_latency_p50_seconds":0.3,
           "uncached_latency_p95_seconds":0.5,"total_tokens":2000000})",
       "  rollout seed rows=4 candidates=1 cache=1/4 wall=1.25s tokens=2.000M eff=2.6x",
       "  rollout runtime stage=seed mode=batch workers=4 candidates=1 rollouts=4 cache=1/4 "
       "wall=1.25s avg=0.31s tokens=2.000M eff_conc=2.6 lat[p50/p95/max]=0.30s/0.50s/-"},
      {"runtime.job.completed", "", R"({"runtime_kind":"rollout","candidate_count":3})",
       "  rollout mixed rows=0 candidates=3 cache=0/0 wall=0.00s tokens=0.000M",
       "  rollout runtime stage=mixed mode=- workers=0 candidates=3 rollouts=0 cache=0/0 "
       "wall=0.00s avg=- tokens=0.000M"},
      {"runtime.job.completed", "", R"({"runtime_kind":"probe","wall_seconds":1})",
       "  runtime job completed kind=probe wall=1.00s"},
      {"runtime.job.completed", "", "[]", "  runtime job completed kind=unknown wall=0.00s"},
      {"rollout.chunk.started", "",
       R"({"stage":"seed","total_rows":3,"completed_rows":1,"active_rollout_workers":2,
           "configured_rollout_workers":4,"rows":3,"chunk_id":"chunk-0123456789abcdef"})",
       "  rollout seed                 [#######.............]   1/  3  33.3% active=2 rate=-/s "
       "eta=- run",
       "  rollout chunk started stage=seed rows=3 active=2/4 chunk=chunk-0123456789a..."},
      {"rollout.chunk.finished", "",
       R"({"stage":"seed","total_rows":40,"completed_rows":10,"active_rollout_workers":2,
           "rows":10,"rows_per_second":2.5,"wall_seconds":4,"chunk_id":"c"})",
       "  rollout seed                 [#####...............]  10/ 40  25.0% active=2 "
       "rate=2.50/s eta=12.00s done",
       "  rollout chunk finished stage=seed rows=10 active=2 wall=4.00s rows/s=2.50 chunk=c"},
      {"rollout.degraded", "",
       R"({"stage":"minibatch","example_id":"ex\u001b1","failure_class":"timeout",
           "rolling_failure_rate":0.25,"tolerance":0.5})",
       "  rollout degraded stage=minibatch example_id=ex\xef\xbf\xbd"
       "1 reward=0.0 "
       "failure=timeout rolling_fail_rate=0.250 tolerance=0.500"},
      {"rollout.circuit_breaker.tripped", "",
       R"({"rolling_failure_rate":0.6,"tolerance":0.5,"sample_count":20})",
       "  run aborted: rollout infra failure rate 0.600 exceeds tolerance 0.500 (window=20 "
       "rollouts)"},
      {"rollout.circuit_breaker.tripped", "",
       R"({"rolling_failure_rate":0.3,"tolerance":0.25,"sample_count":32,
           "last_error":"Failed to connect","container_url":"http://127.0.0.1:9"})",
       "  run aborted: rollout infra failure rate 0.300 exceeds tolerance 0.250 (window=32 "
       "rollouts); last error: Failed to connect (container http://127.0.0.1:9)"},
      {"gepa.config.warning", "raise it", R"({"warning":"raise gepa.max_heldout_rollouts"})",
       "  warning: raise gepa.max_heldout_rollouts"},
      {"gepa.config.warning", "raise it", "{}", "  warning: raise it"},
      {"gepa.run.resumed", "", R"({"generation":2,"rollout_count":36})",
       "  resumed at generation 2, 36 rollouts done"},
      {"rollout.concurrency.adjusted", "",
       R"({"direction":"down","old_limit":8,"new_limit":4,"completed_rollouts":16,"reason":")" +
           long_reason + "\"}",
       "  adaptive rollout concurrency down old=8 new=4 completed=16 reason=" + long_reason},
      {"runtime.throughput.warning", "", "{}",
       "  warning: rollout throughput low stage=mixed mode=- workers=0 uncached=0 wall=0.00s "
       "throughput=0.00/s expected>=0.00/s eff_conc=-"},
      {"runtime.throughput.warning", "",
       R"({"stage":"seed","rollout_submission_mode":"batch","configured_rollout_workers":4,
           "cache_misses":8,"wall_seconds":16,"observed_uncached_rollouts_per_second":0.5,
           "expected_min_uncached_rollouts_per_second":2,"estimated_effective_concurrency":1.04})",
       "  warning: rollout throughput low stage=seed mode=batch workers=4 uncached=8 wall=16.00s "
       "throughput=0.50/s expected>=2.00/s eff_conc=1.0"},
      {"optimizer.state.transitioned", "Proposer started", R"({"details":{"generation":3}})",
       "\n  generation 3 proposer started"},
      {"optimizer.state.transitioned", "Async proposer started",
       R"({"details":{"generation":1,"backend":"chat"}})",
       "\n  generation 1 proposer started backend=chat"},
      {"optimizer.state.transitioned", "Container, program, and taskset ready", "{}",
       "  container ready"},
      {"optimizer.state.transitioned", "Heldout rollouts queued",
       R"({"trigger":"rollouts_started","details":{"candidate_count":1,"row_count":2,"rollout_count":2}})",
       "\n  heldout rollouts candidates=1 rows=2 n=2"},
      {"optimizer.state.transitioned", "Heldout rollouts started",
       R"({"trigger":"rollouts_started"})", "\n  heldout rollouts candidates=0 rows=0 n=0"},
      {"optimizer.state.transitioned", "Heldout rollouts started",
       R"({"trigger":"heldout_started","details":{"row_count":2}})", std::nullopt},
      {"optimizer.state.transitioned", "Seed candidate rollouts started",
       R"({"trigger":"rollouts_started","details":{"candidate_id":"seed","row_count":4,"rollout_count":9}})",
       "  candidate seed seed-full-train rollouts n=4"},
      {"optimizer.state.transitioned", "Candidate minibatch rollouts started",
       R"({"trigger":"rollouts_started","details":{"generation":2,"candidate_count":3,"row_count":2}})",
       "  generation 2 minibatch rollouts candidates=3 n=2"},
      {"optimizer.state.transitioned", "Candidate full-train rollouts queued",
       R"({"trigger":"rollouts_started","details":{"generation":2,"candidate_count":1,"rollout_count":4,"row_count":9}})",
       "  generation 2 full-train rollouts candidates=1 n=4"},
      {"optimizer.state.transitioned", "Candidate full-train rollouts started",
       R"({"trigger":"rollouts_started","details":{"candidate_id":"c2","rollout_count":4}})",
       "  candidate c2 full-train rollouts n=4"},
      {"optimizer.state.transitioned", "Parent minibatch reference rollouts started",
       R"({"trigger":"rollouts_started","details":{"candidate_id":"p"}})",
       "  candidate p parent-minibatch-reference rollouts n=0"},
      {"optimizer.state.transitioned", "Something else", R"({"trigger":"rollouts_started"})",
       std::nullopt},
      {"gepa.run.failed", "GEPA run failed", "{}", std::nullopt},
      {"proposer.delta", "", R"({"text":"x"})", std::nullopt},
  };
}

// Goes through the table four times, once for each combination of colour and detail, so a row must
// hold in all of them.
TEST(TerminalLineForEventTest, GoldenLinesInEveryMode) {
  for (bool color : {false, true}) {
    for (bool detail : {false, true}) {
      // Made afresh for each combination, so that a setting from the previous round cannot carry
      // over.
      FakeEnv env;
      // Colour is on unless this variable is set, so the coloured rounds leave the environment
      // without it.
      if (!color) env.set_env("NO_COLOR", "1");
      // Names both topics at once; the test after this one turns on a single topic.
      if (detail) env.set_env("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", "rollout,frontier");
      for (const Case& c : cases()) {
        // Starts from the short line. A row without a separate detail text expects the same line
        // in both modes, which also checks that the detail setting leaves unrelated events alone.
        std::optional<std::string> expected = c.line;
        if (detail && c.detail) expected = c.detail;
        // An expected absence has to stay one: there is nothing to style, and the comparison below
        // is between two optionals, so a missing line and an empty line do not match.
        if (expected) expected = styled(*expected, color);
        EXPECT_EQ(terminal_line_for_event(c.type, c.message, parse(c.fields), env), expected)
            << c.type << " " << c.message << " " << c.fields << " color=" << color
            << " detail=" << detail;
      }
    }
  }
}

// A detail list naming one topic leaves the other topic's lines in their short form.
TEST(TerminalLineForEventTest, DetailTopicsAreIndependent) {
  FakeEnv env;
  env.set_env("NO_COLOR", "");
  env.set_env("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", "frontier");
  // A total of 0 rows must give an empty bar and 0.0%, with no division by the total. The missing
  // counts are shown as 0, and the rate and the eta as "-".
  const Json chunk = parse(R"({"stage":"s","total_rows":0})");
  EXPECT_EQ(terminal_line_for_event("rollout.chunk.started", "", chunk, env),
            "  rollout s                    [....................]   0/  0   0.0% active=0 "
            "rate=-/s eta=- run");
}

// Whatever the fields hold, the line carries no control character but the renderer's own
// escapes and line breaks.
TEST(TerminalLineForEventTest, OutsideTextsNeverCarryControlCharacters) {
  FakeEnv env;
  // Mixes several kinds of control bytes: escape sequences, a bell, a carriage return, the control
  // character U+009B both as a lone byte and in its UTF-8 form, and DEL. The printable letters
  // between them may stay in the line.
  const std::string hostile = "x\x1b]8;;http://evil\x07y\x1b[2J\r\x9b\xc2\x9b\x7f";
  // The same text goes into a wide set of fields, including nested ones and an object key, so one
  // set of fields serves the different event types. A renderer that starts to print another text
  // field needs that field added here.
  const Json text(hostile);
  Json fields = {{"run_id", text},
                 {"candidate_id", text},
                 {"reason", text},
                 {"stage", text},
                 {"program_id", text},
                 {"mutable_fields", Json::array({text})},
                 {"failure_class", text},
                 {"example_id", text},
                 {"backend", text},
                 {"model", text},
                 {"workspace", text},
                 {"direction", text},
                 {"runtime_kind", text},
                 {"best_candidate_id", text},
                 {"chunk_id", text},
                 {"changed_candidate_id", text},
                 {"chart_path", text},
                 {"rollout_submission_mode", text},
                 {"parent_candidate_id", text},
                 {"members", Json::array({Json{{"candidate_id", text}, {"source", text}}})},
                 {"covered_train_task_ids", Json::array({text})},
                 {"details", Json{{"candidate_id", text}}},
                 {"runtime_summary", Json{{"policy", Json{{"model", text}}},
                                          {"candidates", Json{{hostile, Json{{"calls", 1}}}}}}}};
  env.set_env("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", "debug");
  // Takes just the event type from each row. The message and the fields are replaced by the
  // control text, so the expected lines play no part here.
  for (const Case& c : cases()) {
    auto line = terminal_line_for_event(c.type, hostile, fields, env);
    // Some events give no line, for example state transitions, whose message no longer matches one
    // the renderer knows.
    if (!line) continue;
    // NO_COLOR is not set, so the renderer's own colour codes are present and have to go before
    // the check. Only the four listed codes are taken out; a sequence from the fields such as
    // "\x1b[2J" stays and fails the loop below.
    std::string without_own =
        replace_colour_codes(*line, "\x1b[", "m", [](std::string_view) { return std::string(); });
    // The bytes are read as unsigned. With a signed char, the bytes of UTF-8 text would be
    // negative and fail the comparison with 0x20.
    for (unsigned char b : without_own)
      EXPECT_TRUE(b >= 0x20 || b == '\n') << c.type << ": " << *line;
    // U+009B is encoded as two bytes that are both above 0x20, so the loop lets it through and it
    // has to be searched for as a pair.
    EXPECT_EQ(without_own.find("\xc2\x9b"), std::string::npos) << c.type;
    // DEL is 0x7f, which also passes the lower bound in the loop and needs a check of its own.
    EXPECT_EQ(without_own.find('\x7f'), std::string::npos) << c.type;
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform::event_visualization
