// The pipelined modes against the serial one on the same fake task container (every rollout
// answered after 50 ms, 8 rollout workers, a scripted proposer at 100 ms): rollouts per second
// of each whole run. First the small run (4 train rows, chunks of up to 8 rows: the serial mode
// already sends a chunk's rows at once); then a run that keeps the rollout lane full (one-row
// chunks, 8 proposals on 4 minibatch rows, 8 train rows), where the serial mode
// sends one rollout at a time and the lane up to 8. Then the cost the pipeline adds to every
// persist: saving a cursor whose pipeline state parks 10, 100 and 1,000 candidate partials.
//
// Usage: bench_async_run_bench [path/to/fake_task_container.py] [scenario...] [mode...] [--keep]
//   scenarios: small, lanes-full (default: both), peers-1s, engine-bound (minutes each: only
//   when named); modes: sync_serial, async_pipelined, quorvane (default: all three); --keep
//   leaves the run directories under $TMPDIR/tavro_async_run_bench for a look at their feeds.
//   TAVRO_BENCH_TIMELINE=1 prints every step of each run: its start,
//   length, time in syncs, rollouts that arrived at the container during it and were out at its
//   start, and its outcome.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "sync_counters.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

using bench::g_sync_nanoseconds;

using namespace tavro_optimizer_platform;
using bench::must;
using Clock = std::chrono::steady_clock;

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// When a step started (the fake's rollout arrivals are on the same monotonic clock) and the
// seconds spent in syncs by then.
struct StepMark {
  double at = 0;
  double cpu = 0;  // the step thread's CPU seconds so far
  double synced = 0;
  std::string message;  // the step's outcome
};

double synced_seconds() { return double(g_sync_nanoseconds.load()) / 1e9; }

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "benchmark"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

// A proposer call, start to answer, on the monotonic clock.
struct Span {
  double from = 0;
  double to = 0;
};

// Where the run's time with no rollout in flight went, in seconds.
struct LaneGaps {
  double total = 0;
  double proposer = 0;  // a proposer round was running
  double syncs = 0;     // the step thread was in syncs (the step's share)
  double cpu = 0;       // the step thread was on CPU (the step's share)
  double waiting = 0;   // the rest: between steps, waiting for a stage's work to land
};

// The run's stage structure as its events give it, and the shortest runs it allows.
struct Dependencies {
  std::size_t waves = 0;     // dependent waves of up to 8 rollouts
  std::size_t rounds = 0;    // proposer rounds
  double chain = 0;          // each generation after the previous one's waves
  double overlap = 0;        // proposer rounds back to back, a generation's waves after its round
  double capacity = 0;       // every rollout on 8 workers
  // The overlap path under the in-flight limit the run was configured with, and each
  // generation's rollouts (and all after them) on 8 workers from its intake on.
  double limited = 0;
};

struct RunFigures {
  Json best;  // the run's best candidate as its result gives it
  double wall = 0;
  std::size_t rollouts = 0;
  std::size_t steps = 0;
  double synced = 0;     // seconds the run spent in syncs
  double occupancy = 0;  // mean rollouts at the container over the run, of 8
  double idle_at_full = 0;  // share of the run with fewer than 8 rollouts out
  double rollout_phase = 0;  // first rollout's arrival to the last one's answer, seconds
  double in_flight = 0;      // seconds with at least one rollout out
  LaneGaps gaps;
  Dependencies dependencies;
};

double overlap_of(double from, double to, double a, double b) {
  return std::max(0.0, std::min(to, b) - std::max(from, a));
}

// Splits the stretch [from, to) with no rollout out: first the part under a proposer call,
// the rest by the steps it falls in, each step's share in syncs and on CPU, the remainder waits.
void account_gap(LaneGaps& gaps, double from, double to, const std::vector<StepMark>& marks,
                 double end, const std::vector<Span>& proposer) {
  gaps.total += to - from;
  // Proposer calls do not overlap one another in these runs (one proposer worker).
  std::vector<Span> free{{from, to}};
  for (const Span& call : proposer) {
    std::vector<Span> next;
    for (const Span& piece : free) {
      const double shared = overlap_of(piece.from, piece.to, call.from, call.to);
      gaps.proposer += shared;
      if (shared == 0) {
        next.push_back(piece);
        continue;
      }
      if (piece.from < call.from) next.push_back({piece.from, call.from});
      if (call.to < piece.to) next.push_back({call.to, piece.to});
    }
    free = std::move(next);
  }
  for (const Span& piece : free) {
    double left = piece.to - piece.from;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const double begin = marks[i].at;
      const double finish = i + 1 < marks.size() ? marks[i + 1].at : end;
      const double shared = overlap_of(piece.from, piece.to, begin, finish);
      if (shared == 0 || finish <= begin || i + 1 >= marks.size()) continue;
      const double length = finish - begin;
      const double synced =
          std::min(shared, shared * (marks[i + 1].synced - marks[i].synced) / length);
      const double cpu =
          std::min(shared - synced, shared * (marks[i + 1].cpu - marks[i].cpu) / length);
      gaps.syncs += synced;
      gaps.cpu += cpu;
      left -= synced + cpu;
    }
    gaps.waiting += std::max(0.0, left);
  }
}

// Rollouts at the container over the run: each counts from its arrival for the container's
// latency. With TAVRO_BENCH_TIMELINE set, every step: start, length, time in syncs, rollouts
// that arrived during it and rollouts out at its start.
void measure_lane(RunFigures& figures, const std::vector<StepMark>& marks, double start,
                  double end, const std::vector<Json>& rollouts, double rollout_seconds,
                  const std::vector<Span>& proposer) {
  std::vector<double> arrivals;
  for (const Json& r : rollouts) arrivals.push_back(r["received_monotonic"].get<double>());
  std::sort(arrivals.begin(), arrivals.end());
  if (!arrivals.empty())
    figures.rollout_phase = arrivals.back() + rollout_seconds - arrivals.front();
  std::vector<std::pair<double, int>> edges;
  for (double at : arrivals) {
    edges.emplace_back(at, 1);
    edges.emplace_back(at + rollout_seconds, -1);
  }
  std::sort(edges.begin(), edges.end());
  double busy = 0, below = 0, last = start;
  int out = 0;
  for (const auto& [at, delta] : edges) {
    const double clipped = std::clamp(at, start, end);
    busy += out * (clipped - last);
    if (out < 8) below += clipped - last;
    if (out > 0)
      figures.in_flight += clipped - last;
    else if (clipped > last)
      account_gap(figures.gaps, last, clipped, marks, end, proposer);
    last = clipped;
    out += delta;
  }
  below += end - last;
  if (end > last) account_gap(figures.gaps, last, end, marks, end, proposer);
  figures.occupancy = busy / (end - start);
  figures.idle_at_full = below / (end - start);
  if (!std::getenv("TAVRO_BENCH_TIMELINE")) return;
  std::printf("    step  start ms  length ms  cpu ms  sync ms  arrived  out at start  outcome\n");
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const double begin = marks[i].at;
    const double finish = i + 1 < marks.size() ? marks[i + 1].at : end;
    const double synced = i + 1 < marks.size() ? marks[i + 1].synced - marks[i].synced : 0;
    const double cpu = i + 1 < marks.size() ? marks[i + 1].cpu - marks[i].cpu : 0;
    const auto in = [&](double from, double to) {
      return std::lower_bound(arrivals.begin(), arrivals.end(), to) -
             std::lower_bound(arrivals.begin(), arrivals.end(), from);
    };
    std::printf("    %4zu %9.1f %10.1f %7.1f %8.1f %8td %13td  %.90s\n", i, 1000 * (begin - start),
                1000 * (finish - begin), 1000 * cpu, 1000 * synced, in(begin, finish),
                in(begin - rollout_seconds, begin), marks[i].message.c_str());
  }
}

// The waves of up to 8 rollouts that `rows` take on 8 workers.
std::size_t waves_of(std::size_t rows) { return (rows + 7) / 8; }

// The stage structure of the run from its event feed: each rollout batch job's completion
// names its generation, stage, candidates and proposal, and so the evaluation its rollouts
// belong to; the proposer calls give each generation's rounds. An evaluation's rows take
// ceil(rows / 8) dependent waves; the evaluations of a generation ran one after another (a
// candidate group's minibatch after its parent references, its full train after its
// minibatch), so their waves are a chain.
// `chain`: the seed, then each generation's proposer rounds and evaluations after the previous
// generation's, then heldout (a proposer round waits for the generation's rollout work).
// `overlap`: the proposer rounds back to back, each generation's evaluations after its own
// round (a proposer round beside the rollouts of earlier proposals).
// One evaluation of a generation as the job completions give it.
struct StageWork {
  std::string key;  // stage, candidates and proposal
  std::string stage;
  Json candidate_ids;
  std::size_t rows = 0;
};

// The earliest time from `from` on at which fewer than `limit` candidates are in flight, with
// `moves` the times candidates entered (+) and left (-) the flight.
double first_below(double from, std::vector<std::pair<double, int>> moves, std::uint64_t limit) {
  std::sort(moves.begin(), moves.end());
  std::vector<double> times{from};
  for (const auto& [at, delta] : moves)
    if (at > from) times.push_back(at);
  for (double at : times) {
    long long count = 0;
    for (const auto& [when, delta] : moves)
      if (when <= at) count += delta;
    if (count < static_cast<long long>(limit)) return at;
  }
  return times.back();
}

// `limited`: the overlap path with the in-flight limit the mode applies: a round starts once
// the previous round's proposals are all taken in and fewer than `in_flight_limit` candidates
// are in flight, a generation's proposals are taken in under the same limit, its references
// go out in one set of waves, its candidates leave the flight when their minibatch group ends
// (rejected) or their full-train group ends; and no earlier than each intake plus the rollouts
// of that generation and all later ones on 8 workers. Parents in flight are not counted, so
// it stays a bound.
double limited_path(const std::map<std::uint64_t, std::vector<StageWork>>& evaluations,
                    const std::map<std::uint64_t, std::size_t>& rounds_of,
                    const std::set<std::uint64_t>& generations, std::size_t seed,
                    std::size_t heldout, double rollout_seconds, double proposer_seconds,
                    std::uint64_t in_flight_limit) {
  std::map<std::uint64_t, std::size_t> later;  // rollouts of the generation and all after it
  std::size_t tail = heldout;
  for (auto g = generations.rbegin(); g != generations.rend(); ++g) {
    const auto found = evaluations.find(*g);
    if (found != evaluations.end())
      for (const StageWork& work : found->second) tail += work.rows;
    later[*g] = tail;
  }
  std::vector<std::pair<double, int>> moves;
  double round_free = rollout_seconds * double(waves_of(seed));
  double longest = round_free, combined = round_free;
  for (std::uint64_t g : generations) {
    const double start = first_below(round_free, moves, in_flight_limit);
    const auto rounds = rounds_of.find(g);
    const double round_end =
        start + proposer_seconds * double(rounds == rounds_of.end() ? 0 : rounds->second);
    const double intake = first_below(round_end, moves, in_flight_limit);
    std::size_t references = 0, minibatch = 0, full_train = 0;
    std::set<std::string> members, finalists;
    const auto found = evaluations.find(g);
    for (const StageWork& work : found == evaluations.end() ? std::vector<StageWork>{} : found->second) {
      if (work.stage == "parent_minibatch_reference") references += work.rows;
      if (work.stage == "candidate_minibatch") minibatch += work.rows;
      if (work.stage == "candidate_full_train") full_train += work.rows;
      for (const Json& id : work.candidate_ids) {
        if (!id.is_string()) continue;
        if (work.stage == "candidate_minibatch") members.insert(id.get<std::string>());
        if (work.stage == "candidate_full_train") finalists.insert(id.get<std::string>());
      }
    }
    const double minibatch_end =
        intake + rollout_seconds * double(waves_of(references) + waves_of(minibatch));
    const double full_train_end = minibatch_end + rollout_seconds * double(waves_of(full_train));
    const int rejected = static_cast<int>(members.size()) - static_cast<int>(finalists.size());
    moves.emplace_back(intake, static_cast<int>(members.size()));
    moves.emplace_back(minibatch_end, -std::max(rejected, 0));
    moves.emplace_back(full_train_end, -std::min(static_cast<int>(finalists.size()),
                                                 static_cast<int>(members.size())));
    longest = std::max(longest, full_train_end);
    combined = std::max(combined, intake + rollout_seconds * double(later[g]) / 8);
    // The next round waits for these proposals to be taken in.
    round_free = intake;
  }
  return std::max(longest + rollout_seconds * double(waves_of(heldout)), combined);
}

Dependencies dependencies_of(const std::filesystem::path& events, double rollout_seconds,
                             double proposer_seconds, const std::vector<std::uint64_t>& rounds,
                             std::size_t rollouts, std::uint64_t in_flight_limit) {
  // generation -> its evaluations in order of their first chunk's completion, with their rows
  std::map<std::uint64_t, std::vector<StageWork>> evaluations;
  std::size_t seed = 0, heldout = 0;
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (line.find("runtime.job.completed") == std::string::npos) continue;
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("type", "") != "runtime.job.completed") continue;
    const Json& fields = event["fields"];
    if (fields.value("runtime_kind", "") != "rollout_batch") continue;
    const std::string stage = fields.value("stage", "");
    const std::size_t count = fields.value("rollout_count", std::size_t{0});
    if (stage == "seed_full_train") {
      seed += count;
      continue;
    }
    if (stage == "heldout") {
      heldout += count;
      continue;
    }
    const Json ids = fields.value("candidate_ids", Json::array());
    const std::string key =
        stage + " " + ids.dump() + " " + fields.value("proposal_index", Json()).dump();
    auto& list = evaluations[fields.value("generation", std::uint64_t{0})];
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const StageWork& e) { return e.key == key; });
    if (found == list.end())
      list.push_back({.key = key, .stage = stage, .candidate_ids = ids, .rows = count});
    else
      found->rows += count;
  }
  std::map<std::uint64_t, std::size_t> rounds_of;
  for (std::uint64_t g : rounds) ++rounds_of[g];
  std::set<std::uint64_t> generations;
  for (const auto& entry : evaluations) generations.insert(entry.first);
  for (const auto& entry : rounds_of) generations.insert(entry.first);
  Dependencies d;
  d.rounds = rounds.size();
  d.waves = waves_of(seed) + waves_of(heldout);
  double chain = rollout_seconds * double(waves_of(seed));
  double proposed = chain, longest = chain;
  for (std::uint64_t g : generations) {
    std::size_t waves = 0;
    for (const StageWork& evaluation : evaluations[g]) waves += waves_of(evaluation.rows);
    d.waves += waves;
    const double round = proposer_seconds * double(rounds_of[g]);
    chain += round + rollout_seconds * double(waves);
    proposed += round;
    longest = std::max(longest, proposed + rollout_seconds * double(waves));
  }
  d.chain = chain + rollout_seconds * double(waves_of(heldout));
  d.overlap = longest + rollout_seconds * double(waves_of(heldout));
  d.capacity = rollout_seconds * double(rollouts) / 8;
  d.limited = limited_path(evaluations, rounds_of, generations, seed, heldout, rollout_seconds,
                           proposer_seconds, in_flight_limit);
  return d;
}

struct Scenario {
  const char* name;
  int train_rows = 4;
  std::uint64_t generations = 3;
  std::uint64_t minibatch = 2;
  std::optional<std::uint64_t> chunk_size;
  std::size_t proposals = 0;  // a generation's proposals; 0: 3, then 2
  int rollout_ms = 50;         // the container's answer time for every rollout
  int proposer_ms = 100;       // the proposer's time for every round
  bool named_only = false;     // runs only when named on the command line (it takes minutes)
};

std::vector<Json> proposals_of(const Scenario& scenario) {
  if (scenario.proposals == 0)
    return {Json::array({proposal("You are a helpful assistant. Classify the sentiment."),
                         proposal("Be terse."), proposal("Answer positive or negative.")}),
            Json::array({proposal("Summarize, then classify the sentiment."),
                         proposal("Give one word.")})};
  std::vector<Json> rounds;
  for (std::uint64_t g = 0; g < scenario.generations; ++g) {
    Json round = Json::array();
    for (std::size_t p = 0; p < scenario.proposals; ++p)
      round.push_back(proposal("Classify the sentiment, variant " + std::to_string(g) + "." +
                               std::to_string(p) + "."));
    rounds.push_back(std::move(round));
  }
  return rounds;
}

RunFigures run(const std::filesystem::path& script, const std::filesystem::path& dir,
               const Scenario& scenario, std::optional<GepaPipelineMode> mode) {
  const std::string train_rows = std::to_string(scenario.train_rows);
  auto fake = fakes::FakeTaskContainerProcess::start(
      script, {"--rollout-latency-ms", std::to_string(scenario.rollout_ms), "--train-rows",
               train_rows});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    std::exit(1);
  }
  const std::string name = mode ? std::string(pipeline_mode_name(*mode)) : "sync_serial";
  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.run.run_id = std::string("bench-") + scenario.name + "-" + name;
  config.run.output_dir = dir / scenario.name / name;
  config.container.url = (*fake)->url();
  config.candidate.target_modules = {"system_prompt"};
  config.taskset.train_split = "train";
  config.taskset.heldout_split = "heldout";
  config.taskset.train_ids.clear();
  for (int row = 1; row <= scenario.train_rows; ++row)
    config.taskset.train_ids.push_back(fmt::format("train-{:02}", row));
  config.taskset.heldout_ids = {"heldout-01", "heldout-02"};
  config.gepa.task_pools = {.pareto = config.taskset.train_ids,
                            .minibatch = config.taskset.train_ids,
                            .reflection = config.taskset.train_ids,
                            .heldout = config.taskset.heldout_ids};
  config.gepa.max_generations = scenario.generations;
  // The large runs go past the default rollout limit; the small ones keep it.
  if (scenario.named_only) config.gepa.max_total_rollouts = 1'000'000;
  config.gepa.minibatch_size = scenario.minibatch;
  config.gepa.rollout_chunk_size = scenario.chunk_size;
  config.policy.enabled = false;
  config.cache.mode = CacheConfigMode::Off;
  config.gepa.rollout_submission_mode = "sync";
  config.gepa.pipeline.mode = mode;
  config.gepa.pipeline.workers.rollout = 8;
  config.gepa.pipeline.adaptive_rollout_concurrency.enabled = false;
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(
      proposals_of(scenario), std::chrono::milliseconds(scenario.proposer_ms));
  // Each proposer call's span, for the time with no rollout in flight.
  std::mutex calls_mutex;
  std::vector<Span> calls;
  const auto timed = [&](tavro_gepa::ProposerRoad road) -> tavro_gepa::ProposerRoad {
    return [&, road = std::move(road)](tavro_gepa::codex_app_server::CodexProposerInput input) {
      const double from = monotonic_seconds();
      auto answer = road(std::move(input));
      const std::lock_guard lock(calls_mutex);
      calls.push_back({from, monotonic_seconds()});
      return answer;
    };
  };
  tavro_gepa::ProposerBackends roads = proposer->backends();
  roads.app_server = timed(std::move(roads.app_server));
  roads.chat = timed(std::move(roads.chat));
  tavro_gepa::ScopedProposerBackends backends(std::move(roads));
  std::vector<StepMark> marks;
  tavro_gepa::GepaExecutionOptions options;
  options.interrupted = [&marks] {
    marks.push_back({monotonic_seconds(), thread_cpu_seconds(), synced_seconds(), {}});
    return false;
  };
  tavro_gepa::GepaDriverServices services = tavro_gepa::engine_driver_services();
  services.advance_async = [&marks, inner = services.advance_async](auto&&... args) {
    auto outcome = inner(args...);
    if (!marks.empty())
      marks.back().message = outcome ? outcome->message : outcome.error().to_string();
    return outcome;
  };
  const double synced = synced_seconds();
  const double start = monotonic_seconds();
  const auto result =
      must(tavro_gepa::execute_gepa_with_options(config, std::move(options), services));
  const double end = monotonic_seconds();
  RunFigures figures;
  figures.best = result.best_candidate;
  figures.wall = end - start;
  const std::vector<Json> rollouts = (*fake)->requests_of("/rollout");
  figures.rollouts = rollouts.size();
  figures.steps = marks.size();
  figures.synced = synced_seconds() - synced;
  const double rollout_seconds = scenario.rollout_ms / 1000.0;
  measure_lane(figures, marks, start, end, rollouts, rollout_seconds, calls);
  std::vector<std::uint64_t> rounds;
  for (const auto& call : proposer->calls()) rounds.push_back(call.generation);
  figures.dependencies = dependencies_of(
      config.run.output_dir / config.run.run_id / "events.jsonl", rollout_seconds,
      scenario.proposer_ms / 1000.0, rounds, figures.rollouts,
      config.gepa.pipeline.max_in_flight_candidates);
  return figures;
}

Json partial(std::size_t n) {
  Json rows = Json::array();
  Json scores = Json::array();
  for (int i = 0; i < 8; ++i) {
    rows.push_back("row-" + std::to_string(i));
    scores.push_back(Json{{"example_id", "row-" + std::to_string(i)}, {"reward", 0.5}});
  }
  Json evaluation = {{"stage", "candidate_minibatch"},
                     {"candidate_id", "cand-" + std::to_string(n)},
                     {"candidate_index", n},
                     {"row_ids", rows},
                     {"scores", scores}};
  return Json{{"partial_id", "async:candidate_minibatch:generation_001:proposal_" + std::to_string(n)},
              {"lane", "rollout"},
              {"stage", "candidate_minibatch"},
              {"candidate_ids", Json::array({"cand-" + std::to_string(n)})},
              {"active_evaluation", std::move(evaluation)},
              {"metadata", Json{{"proposal_index", n}}}};
}

double persist_ms(const std::filesystem::path& dir, std::size_t count) {
  using platform_store = tavro_optimizer_platform::workspace::WorkspaceStore;
  platform_store store = must(platform_store::open(dir / ("persist_" + std::to_string(count) + ".sqlite")));
  must(store.connection().execute(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('bench', "
      "'running', '{}', 'off', 'ns', '/out', '/out/run', '/out/run/m.json', "
      "'2026-01-01T00:00:00Z', datetime('now'))"));
  Json state = Json::object();
  Json partials = Json::object();
  for (std::size_t n = 0; n < count; ++n) partials[partial(n)["partial_id"].get<std::string>()] = partial(n);
  state["candidate_partials"] = std::move(partials);
  tavro_gepa::GepaCursor cursor = tavro_gepa::GepaCursor::create("bench");
  cursor.pipeline_state = must(record::from_json<tavro_gepa::GepaAsyncPipelineCursorState>(state));
  tavro_gepa::GepaCursorSave save;
  save.run_id = "bench";
  save.phase = tavro_gepa::GepaCursorPhase::CandidateMinibatch;
  save.status = "planned";
  std::vector<double> samples;
  for (int round = 0; round < 11; ++round) {
    const auto start = Clock::now();
    must(tavro_gepa::save_gepa_cursor(store, cursor, save));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path script = argc > 1 ? argv[1] : default_script();
  std::set<std::string> chosen, modes;
  bool keep = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep")
      keep = true;
    else if (arg == "sync_serial" || arg == "async_pipelined" || arg == "quorvane")
      modes.insert(arg);
    else
      chosen.insert(arg);
  }
  const auto dir = std::filesystem::temp_directory_path() / "tavro_async_run_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  const std::vector<Scenario> scenarios = {
      {.name = "small", .chunk_size = std::nullopt},
      {.name = "lanes-full", .train_rows = 8, .generations = 2, .minibatch = 4, .chunk_size = 1,
       .proposals = 8},
      // The large run at the peers' latencies: a rollout takes a second, a proposer round five.
      {.name = "peers-1s", .train_rows = 8, .generations = 18, .minibatch = 4, .chunk_size = 1,
       .proposals = 8, .rollout_ms = 1000, .proposer_ms = 5000, .named_only = true},
      // The same run with 50 ms peers: the engine's own steps and syncs bound it.
      {.name = "engine-bound", .train_rows = 8, .generations = 18, .minibatch = 4,
       .chunk_size = 1, .proposals = 8, .rollout_ms = 50, .proposer_ms = 50, .named_only = true},
  };
  for (const Scenario& scenario : scenarios) {
    if (chosen.empty() ? scenario.named_only : !chosen.contains(scenario.name)) continue;
    std::printf("%s: %d train rows, %llu generations of %s proposals, minibatch %llu, chunks of "
                "%s, rollouts at %d ms, proposer rounds at %d ms, 8 rollout workers\n",
                scenario.name, scenario.train_rows,
                static_cast<unsigned long long>(scenario.generations),
                scenario.proposals ? std::to_string(scenario.proposals).c_str() : "3 then 2",
                static_cast<unsigned long long>(scenario.minibatch),
                scenario.chunk_size ? std::to_string(*scenario.chunk_size).c_str() : "up to 8",
                scenario.rollout_ms, scenario.proposer_ms);
    // What 8 rollout workers could do with every rollout taking the container's latency.
    const double ideal_rate = 8 / (scenario.rollout_ms / 1000.0);
    std::printf("%-16s %10s %10s %14s %10s %10s %6s %7s %6s %7s %9s %9s\n", "mode", "wall s",
                "rollouts", "rollouts/s", "vs serial", "vs ideal", "steps", "sync s", "lane",
                "not 8", "phase s", "phase/s");
    double serial_rate = 0;
    std::vector<std::pair<std::string, RunFigures>> done;
    for (const auto mode :
         {std::optional<GepaPipelineMode>(), std::optional(GepaPipelineMode::AsyncPipelined),
          std::optional(GepaPipelineMode::Quorvane)}) {
      const std::string name = mode ? std::string(pipeline_mode_name(*mode)) : "sync_serial";
      if (!modes.empty() && !modes.contains(name)) continue;
      const RunFigures figures = run(script, dir, scenario, mode);
      const double rate = figures.wall > 0 ? double(figures.rollouts) / figures.wall : 0.0;
      if (!mode) serial_rate = rate;
      std::printf("%-16s %10.3f %10zu %14.2f %9.2fx %9.3fx %6zu %7.3f %6.2f %6.0f%% %9.3f %9.2f\n",
                  name.c_str(), figures.wall, figures.rollouts, rate,
                  serial_rate > 0 ? rate / serial_rate : 0.0, rate / ideal_rate, figures.steps,
                  figures.synced, figures.occupancy, 100 * figures.idle_at_full,
                  figures.rollout_phase,
                  figures.rollout_phase > 0 ? double(figures.rollouts) / figures.rollout_phase
                                            : 0.0);
      std::fflush(stdout);
      done.emplace_back(name, figures);
    }
    // The time with no rollout in flight and what it went to; the best rate the run's own
    // dependencies allow: its longest chain of proposer rounds and dependent waves under the
    // mode's rules (a proposer round beside earlier proposals' rollouts only in quorvane), or
    // 8 workers' capacity when that is longer.
    // Quorvane's second bound honours the in-flight limit of its own configuration too.
    std::printf("%-16s %9s %8s %7s %8s %7s %7s %7s %6s %6s %8s %9s %8s %8s %8s %8s %8s\n",
                "mode", "flight/s", "empty s", "empty", "proposer", "syncs", "cpu", "waits",
                "rounds", "waves", "chain s", "overlap s", "bound/s", "vs bound", "limit s",
                "limit/s", "vs limit");
    for (const auto& [name, figures] : done) {
      const Dependencies& d = figures.dependencies;
      const double rate = figures.wall > 0 ? double(figures.rollouts) / figures.wall : 0.0;
      const double path = name == "quorvane" ? d.overlap : d.chain;
      const double bound = double(figures.rollouts) / std::max(path, d.capacity);
      const LaneGaps& g = figures.gaps;
      std::string limit = fmt::format("{:>8} {:>8} {:>8}", "-", "-", "-");
      if (name == "quorvane") {
        const double limited = double(figures.rollouts) / std::max(d.limited, d.capacity);
        limit = fmt::format("{:8.1f} {:8.2f} {:7.0f}%", d.limited, limited, 100 * rate / limited);
      }
      std::printf("%-16s %9.2f %8.2f %6.0f%% %8.2f %7.2f %7.2f %7.2f %6zu %6zu %8.1f %9.1f %8.2f "
                  "%7.0f%% %s\n",
                  name.c_str(),
                  figures.in_flight > 0 ? double(figures.rollouts) / figures.in_flight : 0.0,
                  g.total, 100 * g.total / figures.wall, g.proposer, g.syncs, g.cpu, g.waiting,
                  d.rounds, d.waves, d.chain, d.overlap, bound, 100 * rate / bound, limit.c_str());
    }
    // Each run's best candidate beside the serial run's, when that ran too.
    const Json* serial_best = nullptr;
    for (const auto& [name, figures] : done)
      if (name == "sync_serial") serial_best = &figures.best;
    const auto reward = [](const Json& best, const char* key) {
      const Json* value = best.is_object() && best.contains(key) ? &best.at(key) : nullptr;
      return value && value->is_number() ? fmt::format("{:.4f}", value->get<double>())
                                         : std::string("-");
    };
    std::printf("%-16s %-44s %8s %8s %10s\n", "mode", "best candidate's prompt", "train",
                "heldout", "as serial");
    for (const auto& [name, figures] : done) {
      const Json& best = figures.best;
      std::string prompt = best.is_object() ? best.value("payload", Json::object()).dump() : "";
      if (prompt.size() > 44) prompt = prompt.substr(0, 41) + "...";
      const char* same = "-";
      if (serial_best && name != "sync_serial")
        same = best.value("payload", Json()) == serial_best->value("payload", Json()) &&
                       best.value("heldout_reward", Json()) ==
                           serial_best->value("heldout_reward", Json())
                   ? "same"
                   : "differs";
      std::printf("%-16s %-44s %8s %8s %10s\n", name.c_str(), prompt.c_str(),
                  reward(best, "train_reward").c_str(), reward(best, "heldout_reward").c_str(),
                  same);
    }
    std::printf("\n");
  }
  std::printf("(steps: engine steps of the run; sync s: its time in syncs; lane: mean rollouts "
              "at the container; not 8: share of the run with fewer than 8 out; phase s: first "
              "rollout's arrival to the last one's answer, phase/s: rollouts over it)\n");
  std::printf("(flight/s: rollouts over the time with at least one out; empty s: time with none "
              "out, and its share of the run, spent under a proposer round, in the step thread's "
              "syncs, on its CPU, and waiting; rounds, waves: proposer rounds and dependent waves "
              "of up to 8 rollouts; chain s: the seed, each generation's rounds and waves after "
              "the previous generation's, heldout; overlap s: the same with proposer rounds back "
              "to back; bound/s: rollouts over the mode's path (quorvane: overlap, the others: "
              "chain) or 8 workers' capacity, the longer; limit s, limit/s: quorvane's overlap "
              "path with its max_in_flight_candidates limit (a round after the previous "
              "round's proposals are taken in and fewer candidates than the limit are in "
              "flight, an intake under the same limit, a generation's references in one set of "
              "waves), and no shorter than each intake plus its generation's and all later "
              "rollouts on 8 workers; rollouts over it or the capacity, the longer)\n");
  std::printf("(goals in lanes-full: each pipelined mode at least 0.8x the ideal 8 / 0.05 s = 160 "
              "rollouts/s and at least 4x the serial rate of the same run; in peers-1s each "
              "pipelined mode at least 90%% of its bound and quorvane at least 70%% of the ideal "
              "8 / 1 s; in engine-bound each pipelined mode at least 2x serial)\n\n");

  std::printf("cursor save with parked candidate partials\n");
  std::printf("%-10s %10s\n", "partials", "save ms");
  for (std::size_t count : {10u, 100u, 1000u}) std::printf("%-10zu %10.3f\n", count, persist_ms(dir, count));
  std::printf("(median of 11 saves, each compacting the previous checkpoint)\n");
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
