// Runs killed with SIGKILL at a moment of their feed's progress, or while the container answers
// a rollout, and resumed, with either submission: the resumed feed holds no line the unbroken
// run's lacks, no rollout goes to the container twice, and the run ends with the unbroken run's
// result.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "gepa_whole_run.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa::pipelined_kill {
namespace {

using namespace tavro_optimizer_platform;
using namespace testing_support;


const std::vector<Json>& rounds() {
  static const std::vector<Json> kRounds = {
      Json::array({proposal(kBetter), proposal("Be terse.")}),
      Json::array({proposal("Answer in one word.")})};
  return kRounds;
}

constexpr const char* kReceived = "optimizer.evaluation_result.received";

// How many lines of `type` the event feed at `feed` holds (of `stage`, when one is given).
std::size_t lines_of_stage(const std::filesystem::path& feed, std::string_view type,
                           std::string_view stage) {
  std::size_t count = 0;
  for (const Json& event : feed_events(feed))
    if (event.value("type", std::string()) == type &&
        (stage.empty() || event["fields"].value("stage", std::string()) == stage))
      ++count;
  return count;
}

// Runs `config` in a forked child (by `run`, when given) and kills it with SIGKILL as soon as
// `reached` holds. True when the child died of that kill, false when it ended first.
bool killed_when(const TavroOptimizerConfig& config, const std::function<bool()>& reached,
                 const std::function<bool()>& run = {}) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit((run ? run() : run_scripted(config, rounds()).has_value()) ? 0 : 3);
  for (;;) {
    if (reached()) {
      ::kill(child, SIGKILL);
      break;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The same, as soon as `reached` holds for the run's event feed.
bool killed_at(const TavroOptimizerConfig& config,
               const std::function<bool(const std::filesystem::path&)>& reached,
               const std::function<bool()>& run = {}) {
  const auto feed = config.run.output_dir / config.run.run_id / "events.jsonl";
  return killed_when(
      config, [&] { return std::filesystem::exists(feed) && reached(feed); }, run);
}

// The rollout ids the container was sent (POST /rollout), each with how often, as it counts.
std::map<std::string, int> rollouts_sent(const fakes::FakeTaskContainerProcess& fake) {
  std::map<std::string, int> sent;
  const Json counts = fake.rollout_requests();
  for (const auto& [id, routes] : counts.items())
    if (const int posts = routes.value("/rollout", 0); posts > 0) sent[id] = posts;
  return sent;
}

// How many rounds the proposer of `counting_proposer(counter)` has answered.
std::uint64_t rounds_answered(const std::filesystem::path& counter) {
  std::uint64_t calls = 0;
  if (std::ifstream in(counter); in) in >> calls;
  return calls;
}

// A proposer whose answers follow the order of its calls, as a model's do: the round of
// generation g > 0 answers rounds()[g - 1] with the count of rounds answered so far, its own
// included (kept in the file `counter`, so that it outlives a killed process), added to each
// proposed prompt; generation 0's round proposes nothing. A round paid for twice brings other
// candidates.
std::shared_ptr<ScriptedProposer> counting_proposer(std::filesystem::path counter) {
  return ScriptedProposer::make([counter = std::move(counter)](
                                    const codex_app_server::CodexProposerInput& input) {
    const std::uint64_t calls = rounds_answered(counter) + 1;
    std::ofstream(counter) << calls;
    if (input.generation == 0) return Json::array();
    Json proposals = rounds()[std::min<std::size_t>(input.generation, rounds().size()) - 1];
    for (Json& proposal : proposals)
      proposal["proposed_payload"]["system_prompt"] =
          proposal["proposed_payload"]["system_prompt"].get<std::string>() + " Round " +
          std::to_string(calls) + ".";
    return proposals;
  });
}

Result<tavro_optimizer_platform::artifacts::GepaRunResult> run_counting(
    const TavroOptimizerConfig& config, const std::filesystem::path& counter) {
  auto proposer = counting_proposer(counter);
  ScopedProposerBackends backends(proposer->backends());
  return execute_gepa_with_options(config, {});
}

struct KillCase {
  const char* name;
  GepaPipelineMode mode;
  const char* type;   // the kill comes once the feed holds the `nth` line of this type
  const char* stage;  // of this stage, when not empty
  std::size_t nth;
  bool again_in_first_step;  // the resume is killed too, in its first step
  // When set, the kill comes instead while the container answers a rollout, once it has been
  // sent this many since the run began.
  std::size_t in_flight_after_posts = 0;
};

class PipelinedKill : public WholeRun {
 protected:
  PipelinedKill() : WholeRun("pipelined") {}

  void SetUp() override {
    WholeRun::SetUp();
    // The contract's trace route says the container serves a rollout by its id once it ended,
    // whichever way it was sent.
    auto slow = fakes::FakeTaskContainerProcess::start(
        kFakeScript, {"--rollout-latency-ms", "40", "--train-rows", "8", "--trace-route",
                      "/rollouts/{rollout_id}"});
    ASSERT_TRUE(slow) << slow.error();
    slow_ = std::move(*slow);
    config_.container.url = slow_->url();
    // Eight train rows: each full-train evaluation is eight one-row chunks, two out at a time.
    config_.taskset.train_ids = {"train-01", "train-02", "train-03", "train-04",
                                 "train-05", "train-06", "train-07", "train-08"};
    config_.gepa.task_pools.pareto = config_.taskset.train_ids;
    config_.gepa.task_pools.minibatch = config_.taskset.train_ids;
    config_.gepa.task_pools.reflection = config_.taskset.train_ids;
    config_.gepa.rollout_chunk_size = 1;
    config_.gepa.pipeline.workers.rollout = 2;
    config_.gepa.rollout_submission_mode = "async";
    config_.gepa.rollout_poll_interval_ms = 5;
  }

  // Kills and resumes a run of each case with the submission `mode`; see the file's comment.
  void kill_and_resume_each(std::string_view mode, const std::vector<KillCase>& cases);

  std::unique_ptr<fakes::FakeTaskContainerProcess> slow_;
};

TEST_F(PipelinedKill, AResumedRunRepeatsNoLineSendsNoRolloutTwiceAndEndsAlike) {
  kill_and_resume_each("async", {
      {"pipelined-full-train", GepaPipelineMode::AsyncPipelined, kReceived,
       "candidate_full_train", 6, false},
      {"pipelined-seed", GepaPipelineMode::AsyncPipelined, kReceived, "seed_full_train", 2, false},
      {"pipelined-first-step", GepaPipelineMode::AsyncPipelined, kReceived, "candidate_minibatch",
       1, true},
      // A proposer's answer taken in by a step that has not committed: the job ends again in a
      // later step of the resume.
      {"pipelined-proposer", GepaPipelineMode::AsyncPipelined, "proposer.completed", "", 1, false},
      {"pipelined-second-proposer", GepaPipelineMode::AsyncPipelined, "proposer.completed", "", 2,
       false},
      {"quorvane-full-train", GepaPipelineMode::Quorvane, kReceived, "candidate_full_train", 6,
       false},
      {"quorvane-minibatch", GepaPipelineMode::Quorvane, kReceived, "candidate_minibatch", 3,
       false},
      // The parent's references of one generation are out together.
      {"quorvane-references", GepaPipelineMode::Quorvane, kReceived, "parent_minibatch_reference",
       1, false},
      {"quorvane-first-step", GepaPipelineMode::Quorvane, kReceived, "candidate_full_train", 2,
       true},
      {"quorvane-proposer", GepaPipelineMode::Quorvane, "proposer.completed", "", 1, false},
      {"quorvane-second-proposer", GepaPipelineMode::Quorvane, "proposer.completed", "", 2, false},
  });
}

TEST_F(PipelinedKill, ASyncRolloutAnsweredButNotStoredIsAskedForAndNotSentAgain) {
  // A synchronous rollout the killed process sent, and the container answered or went on
  // answering, is read back by its id: none is paid twice.
  kill_and_resume_each("sync", {
      {"pipelined-full-train", GepaPipelineMode::AsyncPipelined, kReceived,
       "candidate_full_train", 6, false},
      {"pipelined-seed", GepaPipelineMode::AsyncPipelined, kReceived, "seed_full_train", 2, false},
      {"pipelined-first-step", GepaPipelineMode::AsyncPipelined, kReceived,
       "candidate_minibatch", 1, true},
      {"pipelined-in-flight", GepaPipelineMode::AsyncPipelined, "", "", 0, false, 11},
      {"quorvane-full-train", GepaPipelineMode::Quorvane, kReceived,
       "candidate_full_train", 6, false},
      {"quorvane-references", GepaPipelineMode::Quorvane, kReceived,
       "parent_minibatch_reference", 1, false},
      {"quorvane-first-step", GepaPipelineMode::Quorvane, kReceived,
       "candidate_full_train", 2, true},
      {"quorvane-in-flight", GepaPipelineMode::Quorvane, "", "", 0, false, 13},
      {"serial-full-train", GepaPipelineMode::SyncSerial, kReceived,
       "candidate_full_train", 3, false},
      {"serial-in-flight", GepaPipelineMode::SyncSerial, "", "", 0, false, 5},
  });
}

// A heldout group's finish commits a piece a member here: a kill once the first member's result
// is on the feed comes inside it, and the resume records the other members and ends alike, in
// every mode.
TEST_F(PipelinedKill, AKillInsideAHeldoutGroupsFinishResumesAlikeInEveryMode) {
  workspace::BoundedWriteSizes& sizes = workspace::bounded_write_sizes();
  const workspace::BoundedWriteSizes kept = sizes;
  sizes.finish_frames = 1;
  kill_and_resume_each("async", {
      {"pipelined-heldout-finish", GepaPipelineMode::AsyncPipelined, "heldout.completed", "", 1,
       false},
      {"quorvane-heldout-finish", GepaPipelineMode::Quorvane, "heldout.completed", "", 1, false},
      {"serial-heldout-finish", GepaPipelineMode::SyncSerial, "heldout.completed", "", 1, false},
  });
  sizes = kept;
  // Each unbroken run's heldout group had more than one member, so more than one piece.
  for (GepaPipelineMode mode :
       {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane, GepaPipelineMode::SyncSerial})
    EXPECT_GE(lines_of_stage(config_.run.output_dir /
                                 ("unbroken-" + std::string(pipeline_mode_name(mode))) /
                                 "events.jsonl",
                             "heldout.completed", ""),
              2u)
        << pipeline_mode_name(mode);
}

void PipelinedKill::kill_and_resume_each(std::string_view mode,
                                         const std::vector<KillCase>& cases) {
  config_.gepa.rollout_submission_mode = std::string(mode);
  std::map<GepaPipelineMode, std::pair<std::filesystem::path, Json>> unbroken;
  std::map<GepaPipelineMode, std::size_t> unbroken_rollouts;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    config_.gepa.pipeline.mode = c.mode;
    if (!unbroken.contains(c.mode)) {
      config_.run.run_id = "unbroken-" + std::string(pipeline_mode_name(c.mode));
      const std::size_t before = slow_->requests_of("/rollout").size();
      auto whole = run_scripted(config_, rounds());
      ASSERT_TRUE(whole) << whole.error().to_string();
      unbroken[c.mode] = {run_directory() / "events.jsonl", whole->best_candidate};
      unbroken_rollouts[c.mode] = slow_->requests_of("/rollout").size() - before;
    }
    const auto& [unbroken_feed, unbroken_best] = unbroken[c.mode];

    config_.run.run_id = std::string("killed-") + c.name;
    const auto feed = run_directory() / "events.jsonl";
    const auto before = rollouts_sent(*slow_);
    std::size_t requests_at_kill = 0;
    const std::size_t posts_before = slow_->stats().value("rollout_posts", std::size_t{0});
    auto result = kill_and_resume(
        config_, rounds(),
        [&] {
          if (c.in_flight_after_posts > 0)
            return killed_when(config_, [&] {
              const Json stats = slow_->stats();
              return stats.value("rollouts_in_flight", 0) > 0 &&
                     stats.value("rollout_posts", std::size_t{0}) - posts_before >=
                         c.in_flight_after_posts;
            });
          return killed_at(config_, [&](const std::filesystem::path& at) {
            return lines_of_stage(at, c.type, c.stage) >= c.nth;
          });
        },
        [&] {
          // A request the killed run had on the way is served before the resume asks anything:
          // otherwise the container could take in a rollout after telling the resume it does not
          // hold it.
          ASSERT_TRUE(slow_->quiet()) << "the fake still serves the killed run's requests";
          requests_at_kill = slow_->requests().size();
          if (!c.again_in_first_step) return;
          const std::size_t lines = feed_events(feed).size();
          ASSERT_TRUE(killed_at(config_, [&](const std::filesystem::path& at) {
            return feed_events(at).size() > lines;
          })) << "the resume ended before its first step wrote a line";
        });
    ASSERT_TRUE(result);

    for (const std::string& line : lines_beyond(unbroken_feed, feed)) ADD_FAILURE() << line;
    std::size_t sent_here = 0;
    for (const auto& [id, count] : rollouts_sent(*slow_)) {
      const int earlier = before.contains(id) ? before.at(id) : 0;
      if (count == earlier) continue;
      sent_here += 1;
      EXPECT_EQ(count - earlier, 1) << id << " was sent " << count - earlier << " times";
    }
    EXPECT_EQ(sent_here, unbroken_rollouts[c.mode]);
    // After the kill, a rollout is sent only once the container said it does not hold it. The
    // resume begins with the first request that no run makes between its rollouts (reading its
    // inputs): a rollout the killed process sent just before its end may be logged after the
    // kill was seen.
    const Json requests = slow_->requests();
    std::size_t resumed_at = requests_at_kill;
    while (resumed_at < requests.size() &&
           requests[resumed_at].value("route", std::string()).starts_with("/rollout"))
      ++resumed_at;
    ASSERT_LT(resumed_at, requests.size()) << "the resume read nothing of the container";
    std::set<std::string> asked;
    for (std::size_t i = resumed_at; i < requests.size(); ++i) {
      const Json& request = requests[i];
      const std::string route = request.value("route", std::string());
      if (route == "/rollouts/{id}/state") {
        const std::string path = request.value("path", std::string());
        asked.insert(path.substr(10, path.size() - 10 - 6));
      } else if (route == "/rollout" && request["body"].is_object()) {
        const std::string id = request["body"].value("rollout_id", std::string());
        EXPECT_TRUE(asked.contains(id)) << id << " was sent after the kill without being asked for";
      }
    }
    for (const char* key : {"candidate_id", "payload", "train_reward", "heldout_reward"})
      EXPECT_EQ(result->best_candidate.value(key, Json()), unbroken_best.value(key, Json())) << key;
  }
}

// What a finished run shows of the work it did: its candidates in registry order and those it
// measured on heldout, each told by its payload, its best candidate, and the rollouts it counted.
struct RunOutcome {
  std::vector<std::string> payloads;
  std::vector<std::string> heldout_measured;
  Json best;
  std::uint64_t rollout_count = 0;
};

RunOutcome outcome_of(const tavro_optimizer_platform::artifacts::GepaRunResult& result) {
  RunOutcome outcome;
  std::map<std::string, std::string> payload_of;
  auto registry = parse_json(*read_file(result.candidate_registry_path));
  if (registry && registry->is_array())
    for (const Json& candidate : *registry) {
      outcome.payloads.push_back(candidate["payload"].dump());
      payload_of[candidate.value("candidate_id", std::string())] = candidate["payload"].dump();
    }
  for (const auto& measured : result.heldout_measurements_by_candidate)
    outcome.heldout_measured.push_back(payload_of[measured.id]);
  for (const char* key : {"candidate_id", "payload", "train_reward", "heldout_reward"})
    outcome.best[key] = result.best_candidate.value(key, Json());
  for (const Json& event : feed_events(result.event_feed_path))
    if (event.value("type", std::string()) == "gepa.run.finished")
      outcome.rollout_count = event["fields"].value("rollout_count", std::uint64_t{0});
  return outcome;
}

// A quorvane run killed at a quarter and at three quarters of its unbroken feed, or as soon as a
// proposer round's answer is kept, each resume killed again inside its first step, is the
// unbroken run: the same candidates, heldout measurements, best candidate and rollouts, with a
// proposer whose answers follow the order of its calls.
TEST_F(PipelinedKill, AQuorvaneRunKilledTwiceAndInEachResumesFirstStepIsTheUnbrokenRun) {
  config_.gepa.pipeline.mode = GepaPipelineMode::Quorvane;
  config_.gepa.pipeline.workers.rollout = 8;
  // Generation 0 proposes nothing: the two scripted rounds are generations 1 and 2.
  config_.gepa.max_generations = 3;
  config_.cache.path = dir_.path() / "cache.sqlite";
  const auto cache = *config_.cache.path;
  using Point = std::function<bool(const std::filesystem::path& feed, std::size_t unbroken_lines)>;
  const auto quarters = [](std::size_t n) -> Point {
    return [n](const std::filesystem::path& feed, std::size_t unbroken_lines) {
      return feed_events(feed).size() * 4 >= unbroken_lines * n;
    };
  };
  // The round of the generation is back and kept, and the step that ends its job may not have
  // committed yet.
  const auto answered = [this, &cache](int generation) -> Point {
    return [this, &cache, generation](const std::filesystem::path&, std::size_t) {
      return count_rows(cache, "SELECT COUNT(*) FROM request_response_cache WHERE namespace = "
                               "'gepa:" + config_.run.run_id +
                                   ":proposer.codex' AND metadata_json LIKE '%\"generation\":" +
                                   std::to_string(generation) + ",%'") > 0;
    };
  };
  struct Case {
    const char* name;
    const char* submission;
    std::vector<Point> kills;
    // A rollout in flight at a kill is asked for by id with async submission only; with sync
    // submission the resume may send it again.
    bool each_sent_once;
  };
  const std::vector<Case> cases = {
      {"quarters-async", "async", {quarters(1), quarters(3)}, true},
      {"quarters-sync", "sync", {quarters(1), quarters(3)}, false},
      {"answered-async", "async", {answered(1), answered(2)}, true},
      {"answered-sync", "sync", {answered(1), answered(2)}, false},
  };
  std::map<std::string, std::pair<RunOutcome, std::size_t>> unbroken_runs;
  std::map<std::string, std::size_t> unbroken_lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.gepa.rollout_submission_mode = c.submission;
    if (!unbroken_runs.contains(c.submission)) {
      config_.run.run_id = std::string("unbroken-twice-") + c.submission;
      const auto sent_before = rollouts_sent(*slow_);
      auto whole = run_counting(config_, dir_.path() / (config_.run.run_id + ".calls"));
      ASSERT_TRUE(whole) << whole.error().to_string();
      unbroken_runs[c.submission] = {outcome_of(*whole),
                                     rollouts_sent(*slow_).size() - sent_before.size()};
      unbroken_lines[c.submission] = feed_events(run_directory() / "events.jsonl").size();
    }
    const auto& [unbroken, unbroken_rollouts] = unbroken_runs[c.submission];

    config_.run.run_id = std::string("killed-twice-") + c.name;
    const auto feed = run_directory() / "events.jsonl";
    const auto calls = dir_.path() / (config_.run.run_id + ".calls");
    const auto run = [&] { return run_counting(config_, calls).has_value(); };
    const auto before = rollouts_sent(*slow_);
    for (std::size_t k = 0; k < c.kills.size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(killed_at(
          config_,
          [&](const std::filesystem::path& at) {
            return c.kills[k](at, unbroken_lines[c.submission]);
          },
          run))
          << "the run ended before its kill point";
      ASSERT_TRUE(slow_->quiet()) << "the fake still serves the killed run's requests";
      // The resume announces itself before its first step: the kill waits for a line after it.
      const std::size_t lines = feed_events(feed).size();
      ASSERT_TRUE(killed_at(
          config_,
          [&](const std::filesystem::path& at) {
            const std::vector<Json> events = feed_events(at);
            return events.size() > lines &&
                   events.back().value("type", std::string()) != "gepa.run.resumed";
          },
          run))
          << "the resume ended before its first step wrote a line";
      ASSERT_TRUE(slow_->quiet()) << "the fake still serves the killed resume's requests";
    }
    auto resumed = run_counting(config_, calls);
    ASSERT_TRUE(resumed) << resumed.error().to_string() << "\n" << feed_tail(feed);
    EXPECT_TRUE(resumed_cleanly(run_directory()));

    const RunOutcome outcome = outcome_of(*resumed);
    EXPECT_EQ(outcome.payloads, unbroken.payloads);
    EXPECT_EQ(outcome.heldout_measured, unbroken.heldout_measured);
    EXPECT_EQ(outcome.best, unbroken.best);
    EXPECT_EQ(outcome.rollout_count, unbroken.rollout_count);
    // No round is paid twice, whichever process asked for it.
    EXPECT_EQ(rounds_answered(calls),
              rounds_answered(dir_.path() / (std::string("unbroken-twice-") + c.submission +
                                             ".calls")));
    std::size_t sent_here = 0;
    for (const auto& [id, count] : rollouts_sent(*slow_)) {
      const int earlier = before.contains(id) ? before.at(id) : 0;
      if (count == earlier) continue;
      sent_here += 1;
      if (c.each_sent_once) {
        EXPECT_EQ(count - earlier, 1) << id << " was sent " << count - earlier << " times";
      }
    }
    EXPECT_EQ(sent_here, unbroken_rollouts);
  }
}

}  // namespace
}  // namespace tavro_gepa::pipelined_kill
