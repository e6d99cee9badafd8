/*
 * Feeds events, as a type and JSON fields, to TerminalRenderer and compares the terminal lines it
 * makes of them. Most tests go through the fixture's event(), which returns the lines of one event
 * from one renderer, so the order of calls within a test matters: totals and the open rollout
 * section carry over from call to call, separately for each run id. Job events add to both, and a
 * closing event or a job of another stage prints the section's summary ahead of its own line. The
 * tests of render() itself write to a temporary file and read it back, or collect lines in a sink,
 * and the last one lets eight threads share one renderer.
 */
#include "tavro_optimizer_platform/terminal/renderer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tavro_optimizer_platform::event_visualization {
namespace {

using test_support::parse;
using Lines = std::vector<std::string>;

// The numbers are chosen so that n jobs give sums readable at sight: 2n rollouts, n thousand
// tokens, n seconds and n cents, which usage() spells out. An empty stage leaves the key out
// altogether, so a test that wants a present but empty stage must set it itself.
Json rollout_job(std::string stage = "seed") {
  Json job = parse(R"({"runtime_kind":"rollout_batch","rollout_count":2,"cache_hits":1,
                       "cache_misses":1,"wall_seconds":1,"total_tokens":1000,"cost_usd":0.01})");
  if (!stage.empty()) job["stage"] = stage;
  return job;
}

// Returns the whole file from its start, whatever earlier calls have read. The flush must come
// first so that buffered output is in the file, and reading on to end of file leaves the position
// there, so that a later render appends and the next call sees old and new text together.
std::string slurp(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

class RendererTest : public testing::Test {
 protected:
  // Keeps colour codes out of the returned lines, so the expected strings can be plain text. The
  // colour test takes the variable away again.
  RendererTest() { env_.set_env("NO_COLOR", "1"); }
  // Passes an empty message, so the expected lines come from the type and fields alone. Calls
  // whose result is dropped still count, as they move the renderer's state on.
  Lines event(std::string_view run, std::string_view type, const Json& fields) {
    return renderer_.lines_for(run, type, "", fields, env_);
  }
  FakeEnv env_;
  TerminalRenderer renderer_{stdout};
};

// The lines of a job from rollout_job() with its default stage: cache=1/2 is one hit out of one
// hit plus one miss, and 1000 tokens print as 0.001M. The job has no candidate count, and the line
// then reads candidates=1.
const std::string kJob = "  rollout seed rows=2 candidates=1 cache=1/2 wall=1.00s tokens=0.001M";

// The usage line after `jobs` jobs from rollout_job(); usage(3) reads 0.003M, 6 rollouts and
// $0.0300. The digits are pasted into the text, so it holds for one-digit counts only. The
// proposer's tokens stay at zero whatever `proposer_jobs` is.
std::string usage(int jobs, int proposer_jobs = 0) {
  const std::string tokens = "0.00" + std::to_string(jobs) + "M";
  return "  usage total=" + tokens + "  policy=" + tokens + " (" + std::to_string(2 * jobs) +
         " rollouts)  proposer=0.000M (" + std::to_string(proposer_jobs) +
         (proposer_jobs == 1 ? " job" : " jobs") + ")  cost=$0.0" + std::to_string(jobs) + "00";
}

TEST_F(RendererTest, SectionOfOneStageEndsAtAClosingEvent) {
  EXPECT_EQ(event("r", "runtime.job.completed", rollout_job()), (Lines{kJob, usage(1)}));
  // The start of a chunk of the same stage adds one line and does not split the section, as the
  // summary below still counts all three jobs.
  EXPECT_EQ(event("r", "rollout.chunk.started", Json{{"stage", "seed"}}).size(), 1u);
  EXPECT_EQ(event("r", "runtime.job.completed", rollout_job()), (Lines{kJob, usage(2)}));
  EXPECT_EQ(event("r", "runtime.job.completed", rollout_job()), (Lines{kJob, usage(3)}));
  // The summary adds up three jobs: 6 rollouts in 3 seconds give 2.00/s, and 3 hits out of 6
  // lookups give cache=3/6. It comes before the line of the event that closed the section.
  EXPECT_EQ(event("r", "candidate.accepted", Json{{"candidate_id", "c2"}}),
            (Lines{"  rollout section done stage=seed rollouts=6 wall=3.00s throughput=2.00/s "
                   "cache=3/6 tokens=0.003M jobs=3",
                   "  accepted c2 "}));
  // Closed: the next closing event has no section to print.
  EXPECT_EQ(event("r", "candidate.rejected", Json{{"candidate_id", "c3"}}),
            (Lines{"  rejected c3 "}));
}

// The summary of the old stage comes first and leaves out the job that ended it, hence jobs=1. The
// usage line spans stages and already counts both jobs.
TEST_F(RendererTest, AnotherStageEndsTheSectionBeforeItsJob) {
  event("r", "runtime.job.completed", rollout_job());
  EXPECT_EQ(
      event("r", "runtime.job.completed", rollout_job("minibatch")),
      (Lines{"  rollout section done stage=seed rollouts=2 wall=1.00s throughput=2.00/s "
             "cache=1/2 tokens=0.001M jobs=1",
             "  rollout minibatch rows=2 candidates=1 cache=1/2 wall=1.00s tokens=0.001M",
             usage(2)}));
}

TEST_F(RendererTest, ProposerJobsCountButLeaveTheSectionOpen) {
  // Without a rollout_count this job counts as one rollout in the usage line but as none in the
  // section summary. It has no cost either, so the running cost below is the proposer's 0.5 alone.
  event("r", "runtime.job.completed", Json{{"runtime_kind", "rollout"}, {"wall_seconds", 0}});
  const Json proposer = parse(R"({"runtime_kind":"proposer","generation":1,"wall_seconds":2,
                                  "usage":{"total_tokens":2000000},"cost_usd":0.5})");
  EXPECT_EQ(
      event("r", "runtime.job.completed", proposer),
      (Lines{
          "  generation 1 proposer runtime wall=2.00s cache=miss proposals=0 tokens=2.000M",
          "  usage total=2.000M  policy=0.000M (1 rollout)  proposer=2.000M (1 job)  "
          "cost=$0.5000"}));
  const Lines closed = event("r", "heldout.skipped", Json::object());
  // The proposer's 2 seconds and 2000000 tokens are absent from the summary, which still shows one
  // job. The size is asserted first because closed[0] on an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(closed.size(), 2u);
  // No stage: the section "mixed"; no wall time: a zero rate.
  EXPECT_EQ(closed[0],
            "  rollout section done stage=mixed rollouts=0 wall=0.00s throughput=0.00/s "
            "cache=0/0 tokens=0.000M jobs=1");
}

TEST_F(RendererTest, EmptyStageIsItsOwnSection) {
  Json job = rollout_job();
  // Set by hand because rollout_job("") would drop the key, and a job without a stage falls under
  // "mixed" instead of the empty name expected here.
  job["stage"] = "";
  event("r", "runtime.job.completed", job);
  EXPECT_TRUE(
      event("r", "gepa.stop", Json())[0].starts_with("  rollout section done stage= rollouts=2"));
}

TEST_F(RendererTest, RunStartForgetsTheEarlierRun) {
  event("r", "runtime.job.completed", rollout_job());
  // Only the run's own line comes out: the section that the earlier job left open is dropped
  // without a summary. The totals go too, so there is no usage line until the next job, which
  // counts from one again.
  EXPECT_EQ(event("r", "gepa.run.started", Json{{"run_id", "r"}}), (Lines{"GEPA run r"}));
  EXPECT_EQ(renderer_.current_running_usage_line("r"), std::nullopt);
  EXPECT_EQ(event("r", "candidate.evaluated", Json{{"candidate_id", "s"}}),
            (Lines{"  seed s train=-"}));
  EXPECT_EQ(event("r", "runtime.job.completed", rollout_job()), (Lines{kJob, usage(1)}));
}

TEST_F(RendererTest, RunsKeepTheirOwnSummaries) {
  event("a", "runtime.job.completed", rollout_job());
  event("a", "runtime.job.completed", rollout_job());
  EXPECT_EQ(event("b", "runtime.job.completed", rollout_job()), (Lines{kJob, usage(1)}));
  // Starting run b resets b alone; the summary of run a that follows still holds both of its jobs.
  EXPECT_EQ(event("b", "gepa.run.started", Json::object()).size(), 1u);
  EXPECT_EQ(event("a", "frontier.snapshot", Json::object())[0],
            "  rollout section done stage=seed rollouts=4 wall=2.00s throughput=2.00/s cache=2/4 "
            "tokens=0.002M jobs=2");
  // Closing a section does not touch the running usage, which is kept until the run starts anew or
  // finishes.
  EXPECT_EQ(renderer_.current_running_usage_line("a"), usage(2));
  // A finished run leaves nothing behind.
  event("a", "runtime.job.completed", rollout_job());
  // The job just before has opened a section again, so the finish returns two lines rather than
  // one.
  EXPECT_EQ(event("a", "gepa.run.finished", Json::object()).size(), 2u);
  EXPECT_EQ(renderer_.current_running_usage_line("a"), std::nullopt);
}

TEST_F(RendererTest, AnEventWithoutLinesWritesNothing) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  TerminalRenderer renderer(out);
  renderer.render("r", "candidate.registered", "Candidate registered", Json::object(), env_);
  EXPECT_EQ(slurp(out), "");
  // Shows that the stream does take output, so the empty result above means that the first event
  // wrote nothing, not even a line break.
  renderer.render("r", "gepa.run.started", "", Json{{"run_id", "r"}}, env_);
  EXPECT_EQ(slurp(out), "GEPA run r\n");
  std::fclose(out);
}

TEST_F(RendererTest, AStreamThatIsNoTerminalGetsNoColourCodes) {
  // A file, as for a redirected or tee'd standard output; colour is on.
  env_.unset_env("NO_COLOR");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  TerminalRenderer renderer(out);
  // Proves that colour is on for this environment; otherwise the plain text read back below would
  // show nothing. lines_for() keeps the codes, and it is render() that leaves them out for this
  // stream.
  ASSERT_EQ(renderer.lines_for("r", "gepa.run.started", "", Json{{"run_id", "r"}}, env_),
            (Lines{"\x1b[1mGEPA run\x1b[0m r"}));
  renderer.render("r", "gepa.run.started", "", Json{{"run_id", "r"}}, env_);
  renderer.render("r", "candidate.accepted", "", Json{{"candidate_id", "c2"}}, env_);
  EXPECT_EQ(slurp(out), "GEPA run r\n  accepted c2 \n");
  std::fclose(out);
}

TEST_F(RendererTest, ConfigurationWarningsOfUnrenderedRunsGoToTheQuietSink) {
  std::vector<std::string> taken;
  // The sink is set by a free function and holds a reference to the local vector, so it has to be
  // taken away before the test returns. The report made after that must not reach `taken`.
  set_quiet_warning_sink([&taken](std::string_view text) { taken.emplace_back(text); });
  // The "warning" field wins over the message, and the message is used when the field is absent.
  // Other event types are not passed on, even with a "warning" field.
  report_unrendered_event("gepa.config.warning", "the message",
                          Json{{"setting", "gepa.max_heldout_rollouts"}, {"warning", "the caps"}});
  report_unrendered_event("gepa.config.warning", "only a message", Json::object());
  report_unrendered_event("candidate.accepted", "accepted", Json{{"warning", "not one"}});
  set_quiet_warning_sink({});
  report_unrendered_event("gepa.config.warning", "after", Json::object());
  EXPECT_EQ(taken, (std::vector<std::string>{"the caps", "only a message"}));
}

TEST_F(RendererTest, AResumedRunsTotalsGoOnFromWhatItHadBooked) {
  event("r", "gepa.run.resumed",
        parse(R"({"generation":1,"rollout_count":36,"usage_so_far":{"policy_tokens":2000000,
                 "policy_rollouts":36,"policy_cost_usd":0.5,"proposer_tokens":1000000,
                 "proposer_jobs":1,"proposer_cost_usd":0.25}})"));
  const Lines after = event("r", "runtime.job.completed", rollout_job("minibatch"));
  ASSERT_FALSE(after.empty());
  // Booked and new usage add up: 2000000 + 1000 policy tokens, 36 + 2 rollouts, and 0.5 + 0.25 +
  // 0.01 dollars. The event's own rollout_count of 36 is not added on top, or the line would read
  // 74 rollouts.
  EXPECT_EQ(after.back(),
            "  usage total=3.001M  policy=2.001M (38 rollouts)  proposer=1.000M (1 job)  "
            "cost=$0.7600");
}

TEST_F(RendererTest, OneUnpricedJobMakesTheRunningCostUnknown) {
  event("r", "runtime.job.completed", rollout_job());
  Json unpriced = rollout_job();
  // A null cost means unknown and sticks to the run, while a missing key counts as nothing. The
  // cases below use the run ids "s" and "t" so that they start without this run's unknown cost.
  unpriced["cost_usd"] = nullptr;
  EXPECT_TRUE(event("r", "runtime.job.completed", unpriced).back().ends_with("  cost=unknown"));
  // Later priced jobs do not make the sum true again.
  EXPECT_TRUE(event("r", "runtime.job.completed", rollout_job()).back().ends_with("cost=unknown"));
  // A job whose fields carry no cost at all adds nothing to a priced sum.
  Json silent = rollout_job();
  silent.erase("cost_usd");
  EXPECT_TRUE(event("s", "runtime.job.completed", silent).back().ends_with("  cost=$0.0000"));
  // A resumed run whose booked cost was unknown goes on unknown.
  event("t", "gepa.run.resumed",
        parse(R"({"usage_so_far":{"policy_tokens":0,"policy_rollouts":2,"policy_cost_usd":null,
                 "proposer_tokens":0,"proposer_jobs":1,"proposer_cost_usd":0.25}})"));
  EXPECT_TRUE(event("t", "runtime.job.completed", rollout_job()).back().ends_with("cost=unknown"));
}

TEST_F(RendererTest, ASinkTakesEveryLineInsteadOfTheStream) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  TerminalRenderer renderer(out);
  std::vector<std::string> taken;
  renderer.set_line_sink([&taken](std::string_view line) { taken.emplace_back(line); });
  renderer.render("r", "gepa.run.started", "", Json{{"run_id", "r"}}, env_);
  renderer.render("r", "runtime.job.completed", "", rollout_job(), env_);
  EXPECT_EQ(slurp(out), "");
  // One call per line, each with its line break, in the order the lines print.
  TerminalRenderer reference(out);
  // The reference shares the file but only lines_for() is called on it, so it writes nothing
  // there. It sees the same events in the same order, as the usage line depends on them.
  std::vector<std::string> expected;
  for (const auto& [type, fields] :
       {std::pair<std::string, Json>{"gepa.run.started", Json{{"run_id", "r"}}},
        std::pair<std::string, Json>{"runtime.job.completed", rollout_job()}})
    for (const std::string& line : reference.lines_for("r", type, "", fields, env_))
      expected.push_back(line + "\n");
  EXPECT_EQ(taken, expected);
  EXPECT_TRUE(taken.back().starts_with("  usage total=")) << taken.back();
  // An empty sink sends output back to the stream. The file then holds this one line, since the
  // earlier ones went to the sink alone.
  renderer.set_line_sink({});
  renderer.render("r", "gepa.run.started", "", Json{{"run_id", "r"}}, env_);
  EXPECT_EQ(slurp(out), "GEPA run r\n");
  std::fclose(out);
}

// Eight threads render at once; every event's lines come out together and in order.
TEST(RendererThreadsTest, EachEventsLinesStayTogether) {
  FakeEnv env;
  env.set_env("NO_COLOR", "1");
  // The same environment serves the reference renderers and the threads, so both print with the
  // same detail.
  env.set_env("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", "frontier");
  struct Event {
    std::string type;
    Json fields;
  };
  // Must give the same events on each call, because it is called once for the expected text and
  // once inside the thread. Each event carries the thread's id, which lets the check below tell
  // whose block it reads.
  auto events_of = [](int thread) {
    const std::string id = "t" + std::to_string(thread);
    const Json frontier = {{"best_candidate_id", id},
                           {"members", Json::array({Json{{"candidate_id", id}, {"is_best", true}},
                                                    Json{{"candidate_id", id + "-b"}}})}};
    const Json chart = {
        {"best_candidate_id", id},
        {"candidates", Json::array({Json{{"candidate_id", id}, {"heldout_reward", 0.5}},
                                    Json{{"candidate_id", id + "-b"}, {"heldout_reward", 0.25}}})}};
    std::vector<Event> events;
    for (int i = 0; i < 40; ++i) {
      // Stages name the thread, so no two threads' blocks read alike.
      events.push_back(
          {"runtime.job.completed", rollout_job((i % 3 == 0 ? "seed-" : "minibatch-") + id)});
      events.push_back({"frontier.updated", frontier});
      events.push_back({"score_chart.written", chart});
    }
    return events;
  };
  // What each thread's events print, from a renderer of their own.
  std::vector<std::vector<std::string>> expected(8);
  // A renderer per thread is enough to predict the shared one, because summaries are kept by run
  // id and each thread has its own.
  for (int t = 0; t < 8; ++t) {
    TerminalRenderer reference(stdout);
    for (const Event& e : events_of(t)) {
      std::string block;
      for (const std::string& line :
           reference.lines_for("run-" + std::to_string(t), e.type, "", e.fields, env))
        block += line + "\n";
      expected[t].push_back(block);
    }
  }

  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  TerminalRenderer renderer(out);
  {
    // The inner scope ends by joining the threads, so all output is written before the file is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (const Event& e : events_of(t))
          renderer.render("run-" + std::to_string(t), e.type, "", e.fields, env);
      });
  }
  const std::string text = slurp(out);
  std::fclose(out);

  // Walks the text block by block: at each position some thread's next expected block must match
  // in full. Threads may interleave in any order, but a block cut by another thread's line matches
  // none and fails.
  std::vector<std::size_t> next(8, 0);
  std::size_t pos = 0;
  while (pos < text.size()) {
    int matched = -1;
    for (int t = 0; t < 8 && matched < 0; ++t)
      if (next[t] < expected[t].size() &&
          text.compare(pos, expected[t][next[t]].size(), expected[t][next[t]]) == 0)
        matched = t;
    ASSERT_GE(matched, 0) << "lines of different events mixed at byte " << pos << ":\n"
                          << text.substr(pos, 300);
    pos += expected[matched][next[matched]++].size();
  }
  // The walk only proves that what was printed is whole and in order; this proves that no thread's
  // blocks are missing.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(next[t], expected[t].size()) << t;
}

}  // namespace
}  // namespace tavro_optimizer_platform::event_visualization
