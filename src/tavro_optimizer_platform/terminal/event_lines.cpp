/*
 * Turns one optimizer event into the text shown for it on the terminal, or into nothing when the
 * event is not meant to be shown. terminal_line_for_event maps the event type to a Kind and
 * switches on it; short lines are built in the switch, longer ones in the helpers above it or in
 * the sibling formatters. State transitions are the exception, since there the message text picks
 * the line. Event fields are read with fallbacks, so an absent field shows a placeholder or a
 * default rather than failing. The only shared state is constant lookup tables, and the returned
 * text may span several lines.
 */
#include "tavro_optimizer_platform/terminal/event_lines.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "tavro_optimizer_platform/terminal/frontier_lines.hpp"
#include "tavro_optimizer_platform/terminal/primitives.hpp"
#include "tavro_optimizer_platform/terminal/progress_lines.hpp"
#include "tavro_optimizer_platform/terminal/score_chart.hpp"

namespace tavro_optimizer_platform::event_visualization {

namespace {

using Line = std::optional<std::string>;

std::string id_of(const Json& fields, std::string_view key) {
  return short_id(field_text(fields, key, "unknown"));
}

std::string count_text(const Json& fields, std::string_view key) {
  return std::to_string(count_or(fields, key));
}

// The optional goes to fmt_score as it is, so an absent score stays distinct from a real 0;
// seconds_of and two_decimals_of below replace an absent value with 0.0 instead.
std::string score_of(const Json& fields, std::string_view key) {
  return fmt_score(field_f64(fields, key));
}

std::string seconds_of(const Json& fields, std::string_view key) {
  return fmt_seconds(field_f64(fields, key).value_or(0.0));
}

std::string two_decimals_of(const Json& fields, std::string_view key) {
  return fixed(field_f64(fields, key).value_or(0.0), 2);
}

// Joins the string entries of mutable_fields with commas and skips entries of other types. A
// missing field, a non-array or an array without usable names ends as "mutable=-".
std::string program_loaded(const Json& fields) {
  std::string joined;
  if (const Json* names = field(fields, "mutable_fields"); names && names->is_array()) {
    for (const Json& name : *names) {
      if (!name.is_string()) continue;
      // Testing the joined text rather than an index keeps a skipped first entry from leaving a
      // leading comma: [1, "a", "b"] gives "a, b".
      if (!joined.empty()) joined.append(", ");
      joined.append(printable(name.get_ref<const std::string&>()));
    }
  }
  return "  program: " + field_text(fields, "program_id", "unknown") +
         "  mutable=" + (joined.empty() ? std::string("-") : joined);
}

std::string proposer_completed(const Json& fields) {
  // Read here rather than through seconds_of, so that an unknown duration shows "-" instead of
  // looking like zero seconds.
  const auto wall = field_f64(fields, "wall_seconds");
  return "  generation " + count_text(fields, "generation") +
         " proposer finished backend=" + field_text(fields, "backend", "unknown") +
         " wall=" + (wall ? fmt_seconds(*wall) : std::string("-")) +
         " candidates=" + count_text(fields, "proposal_count") +
         " warnings=" + count_text(fields, "warning_count");
}

std::string frontier_snapshot(const Json& fields, const Env& env) {
  const FrontierSummary s = frontier_summary(fields);
  std::string line = "  ";
  // The generation is left out altogether when absent; count_text would print a number even then.
  if (auto generation = field_count(fields, "generation"))
    line += "generation " + std::to_string(*generation) + " ";
  line += "frontier summary: best=" + s.best_candidate_text + " train=" + s.best_train_text +
          " size=" + std::to_string(s.frontier_size) + " coverage=train " + s.coverage_text +
          " frontier_seeds=" + s.frontier_seed_coverage_text +
          " best_seeds=" + s.best_seed_coverage_text + " " + s.covered_tasks_text;
  // The detail is appended to the same string and reuses the summary computed above, so both parts
  // describe the same values.
  append_frontier_detail(line, fields, s, env);
  return line;
}

// Appends a usage block with one row per candidate, busiest first. A missing, empty or non-object
// "candidates" adds nothing, not even the heading.
void append_candidate_runtime_summary_lines(std::string& line, const Json& summary) {
  const Json* candidates = field(summary, "candidates");
  if (!candidates || !candidates->is_object() || candidates->empty()) return;
  // Name and value point into the summary, which must outlive the entries; the two counts are read
  // once so that sorting does not look them up again for each comparison.
  struct Entry {
    const std::string* name;
    const Json* value;
    std::uint64_t calls;
    std::uint64_t tokens;
  };
  std::vector<Entry> entries;
  entries.reserve(candidates->size());
  for (auto it = candidates->begin(); it != candidates->end(); ++it)
    entries.push_back({&it.key(), &it.value(), count_or(it.value(), "calls"),
                       count_or(it.value(), "total_tokens")});
  // More calls come first, then more tokens, then the smaller name. With a at 5 calls and 100
  // tokens, b at 5 and 200, and c at 7 and 10, the order is c, b, a. Object keys are unique, so
  // the name settles every tie and the output is the same on each run.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.calls != b.calls) return a.calls > b.calls;
    if (a.tokens != b.tokens) return a.tokens > b.tokens;
    return *a.name < *b.name;
  });
  line.append("\n  usage candidates:");
  // At most 12 rows are printed; 15 candidates give 12 rows and then "... 3 more candidates".
  for (std::size_t i = 0; i < entries.size() && i < 12; ++i) {
    const Entry& e = entries[i];
    line.append("\n    ").append(short_id(printable(*e.name)));
    line.append(" tokens=").append(millions(e.tokens));
    line.append(" cost=").append(cost_text(*e.value, "cost_usd"));
    line.append(" time=").append(seconds_of(*e.value, "wall_seconds"));
    // The number labelled rollouts is the "calls" count, which is also the first sort key.
    line.append(" rollouts=").append(std::to_string(e.calls));
  }
  if (entries.size() > 12)
    line.append("\n    ... ")
        .append(std::to_string(entries.size() - 12))
        .append(" more candidates");
}

// Builds the closing line and, when the event carries a runtime summary, adds the policy, proposer
// and per-candidate usage below it.
std::string run_finished(const Json& fields, const Env& env) {
  std::string heldout;
  // A true skip flag wins over a reward that is also present. With neither, the heldout part is
  // omitted, so its absence does not claim that the evaluation was skipped.
  if (field_flag(fields, "heldout_skipped") == true)
    heldout = " heldout=skipped";
  else if (auto reward = field_f64(fields, "heldout_reward"))
    heldout = " heldout=" + fixed(*reward, 3);
  // Tokens come from the nested "usage" object while the cost is a field of the event itself;
  // without "usage" the line shows the text for 0 tokens.
  std::uint64_t tokens = 0;
  if (const Json* usage = field(fields, "usage")) tokens = count_or(*usage, "total_tokens");
  std::string line = ansi("1", "done", env) + " best=" + id_of(fields, "best_candidate_id") +
                     " rollouts=" + count_text(fields, "rollout_count") + heldout + " cost=" +
                     cost_text(fields, "cost_usd") + " tokens=" + millions(tokens);
  const Json* summary = field(fields, "runtime_summary");
  if (!summary) return line;
  // field may return a null pointer here, and it is handed on unchecked, so
  // append_runtime_summary_line has to accept one.
  append_runtime_summary_line(line, "policy", field(*summary, "policy"));
  append_runtime_summary_line(line, "proposer", field(*summary, "proposer"));
  append_candidate_runtime_summary_lines(line, *summary);
  return line;
}

// The text begins with a line break, which sets the heldout stage apart from the output before it.
std::string heldout_rollouts(const Json& details) {
  return "\n  heldout rollouts candidates=" + count_text(details, "candidate_count") +
         " rows=" + count_text(details, "row_count") + " n=" + count_text(details, "rollout_count");
}

// Picks the line by the exact message text, so rewording a message where it is emitted silently
// removes its line here. Transitions that match nothing return nullopt.
Line state_transitioned(std::string_view message, const Json& fields) {
  static const Json kNull;
  const Json* found = field(fields, "details");
  // Both branches are const lvalues, so this binds without copying. The static null gives the
  // formatters a value to read when "details" is absent, and it outlives the reference.
  const Json& details = found ? *found : kNull;
  if (message == "Proposer started" || message == "Async proposer started")
    return terminal_proposer_started_line(details);
  if (message == "Container, program, and taskset ready") return "  container ready";
  // The proposer and container messages above are shown whatever the trigger is; from here on only
  // transitions triggered by "rollouts_started" count.
  if (field_str(fields, "trigger") != "rollouts_started") return std::nullopt;
  if (message == "Heldout rollouts queued" || message == "Heldout rollouts started")
    return heldout_rollouts(details);
  // Matching is exact and case-sensitive. The queued and started messages for full-train share one
  // label, so the label does not tell them apart, while the minibatch is listed only as started.
  static const std::unordered_map<std::string_view, std::string_view> kLabels = {
      {"Seed candidate rollouts started", "seed-full-train"},
      {"Candidate minibatch rollouts started", "minibatch"},
      {"Candidate full-train rollouts queued", "full-train"},
      {"Candidate full-train rollouts started", "full-train"},
      {"Parent minibatch reference rollouts started", "parent-minibatch-reference"},
  };
  auto label = kLabels.find(message);
  if (label == kLabels.end()) return std::nullopt;
  return terminal_candidate_rollouts_started_line(details, label->second);
}

// Each value needs an entry in kinds() and a case in the switch of terminal_line_for_event.
// Without the entry the event is dropped silently; without the case it falls through to the final
// nullopt.
enum class Kind {
  RunStarted,
  Stop,
  TasksLoaded,
  ProgramLoaded,
  CandidateEvaluated,
  ProposerStarted,
  ProposerCompleted,
  DuplicateSkipped,
  MinibatchEvaluated,
  FullTrainEvaluated,
  Accepted,
  Rejected,
  Deferred,
  FrontierUpdated,
  FrontierSnapshot,
  HeldoutSkipped,
  HeldoutCompleted,
  ScoreChart,
  RunFinished,
  RuntimeJob,
  ChunkStarted,
  ChunkFinished,
  Degraded,
  BreakerTripped,
  ConcurrencyAdjusted,
  ThroughputWarning,
  ConfigWarning,
  RunResumed,
  StateTransitioned,
};

// The table is built on first use and stays constant afterwards. Its string_view keys refer to
// string literals, so they remain valid for the whole program, and lookups need no string
// allocation.
const std::unordered_map<std::string_view, Kind>& kinds() {
  static const std::unordered_map<std::string_view, Kind> kKinds = {
      {"gepa.run.started", Kind::RunStarted},
      {"gepa.stop", Kind::Stop},
      {"taskset.tasks.loaded", Kind::TasksLoaded},
      {"container.program.loaded", Kind::ProgramLoaded},
      {"candidate.evaluated", Kind::CandidateEvaluated},
      {"proposer.started", Kind::ProposerStarted},
      {"proposer.completed", Kind::ProposerCompleted},
      {"candidate.duplicate_skipped", Kind::DuplicateSkipped},
      {"candidate.minibatch_evaluated", Kind::MinibatchEvaluated},
      {"candidate.full_train_evaluated", Kind::FullTrainEvaluated},
      {"candidate.accepted", Kind::Accepted},
      {"candidate.rejected", Kind::Rejected},
      {"candidate.deferred", Kind::Deferred},
      {"frontier.updated", Kind::FrontierUpdated},
      {"frontier.snapshot", Kind::FrontierSnapshot},
      {"heldout.skipped", Kind::HeldoutSkipped},
      {"heldout.completed", Kind::HeldoutCompleted},
      {"score_chart.written", Kind::ScoreChart},
      {"gepa.run.finished", Kind::RunFinished},
      {"runtime.job.completed", Kind::RuntimeJob},
      {"rollout.chunk.started", Kind::ChunkStarted},
      {"rollout.chunk.finished", Kind::ChunkFinished},
      {"rollout.degraded", Kind::Degraded},
      {"rollout.circuit_breaker.tripped", Kind::BreakerTripped},
      {"rollout.concurrency.adjusted", Kind::ConcurrencyAdjusted},
      {"runtime.throughput.warning", Kind::ThroughputWarning},
      {"gepa.config.warning", Kind::ConfigWarning},
      {"gepa.run.resumed", Kind::RunResumed},
      {"optimizer.state.transitioned", Kind::StateTransitioned},
  };
  return kKinds;
}

}  // namespace

// An event type outside the table gives nullopt, which differs from an empty string: the caller
// has no line to print. The environment is passed on to the formatters that take one, such as
// ansi.
std::optional<std::string> terminal_line_for_event(std::string_view event_type,
                                                   std::string_view message, const Json& f,
                                                   const Env& env) {
  auto kind = kinds().find(event_type);
  if (kind == kinds().end()) return std::nullopt;
  switch (kind->second) {
    case Kind::RunStarted:
      return ansi("1", "GEPA run", env) + " " + field_text(f, "run_id", "unknown");
    case Kind::Stop:
      // The message is raw text that does not come through field_text, so it is passed through
      // printable here.
      return "  stop: " + printable(message);
    case Kind::TasksLoaded: {
      // A train_rows count of 0 is kept as 0; pareto_rows is used only when train_rows yields no
      // count.
      const auto train = field_count(f, "train_rows").value_or(count_or(f, "pareto_rows"));
      return "  taskset: train=" + std::to_string(train) +
             " heldout=" + count_text(f, "heldout_rows");
    }
    case Kind::ProgramLoaded:
      return program_loaded(f);
    case Kind::CandidateEvaluated:
      return "  seed " + id_of(f, "candidate_id") + " train=" + score_of(f, "train_reward");
    case Kind::ProposerStarted:
      return terminal_proposer_started_line(f);
    case Kind::ProposerCompleted:
      return proposer_completed(f);
    case Kind::DuplicateSkipped:
      return "  generation " + count_text(f, "generation") + " duplicate skipped " +
             id_of(f, "candidate_id");
    // The parent's score on its minibatch is printed beside the candidate's own, so the two can be
    // compared on one line.
    case Kind::MinibatchEvaluated:
      return "  candidate " + id_of(f, "candidate_id") +
             " minibatch=" + score_of(f, "minibatch_reward") +
             " parent=" + score_of(f, "parent_minibatch_reward");
    case Kind::FullTrainEvaluated:
      return "  candidate " + id_of(f, "candidate_id") + " train=" + score_of(f, "train_reward") +
             " best=" + score_of(f, "best_train_reward");
    // Only the verdict word is wrapped in the color code, 32 for green here and 31 for red below;
    // the id and the reason stay plain.
    case Kind::Accepted:
      return "  " + ansi("32", "accepted", env) + " " + id_of(f, "candidate_id") + " " +
             terminal_reason(f);
    case Kind::Rejected:
      return "  " + ansi("31", "rejected", env) + " " + id_of(f, "candidate_id") + " " +
             terminal_reason(f);
    case Kind::Deferred:
      return "  deferred " + id_of(f, "candidate_id") + " " + terminal_reason(f);
    case Kind::FrontierUpdated:
      return terminal_frontier_update_line(f, env);
    case Kind::FrontierSnapshot:
      return frontier_snapshot(f, env);
    case Kind::HeldoutSkipped:
      return "  heldout skipped: required=" + count_text(f, "required_rollouts") +
             " available=" + count_text(f, "available_rollouts") +
             " best=" + id_of(f, "best_candidate_id");
    case Kind::HeldoutCompleted:
      return "  heldout " + id_of(f, "candidate_id") + " train=" + score_of(f, "train_reward") +
             " heldout=" + score_of(f, "heldout_reward");
    case Kind::ScoreChart:
      return terminal_score_chart_line(f, env);
    case Kind::RunFinished:
      return run_finished(f, env);
    case Kind::RuntimeJob:
      return terminal_runtime_job_completed_line(f, env);
    case Kind::ChunkStarted:
      // Both chunk events share one formatter, and the flag tells it whether the chunk has
      // finished.
      return terminal_rollout_progress_line(f, false, env);
    case Kind::ChunkFinished:
      return terminal_rollout_progress_line(f, true, env);
    case Kind::Degraded:
      // The reward is fixed text, not a field: the line reads reward=0.0 whatever the event
      // carries.
      return "  rollout degraded stage=" + field_text(f, "stage", "-") +
             " example_id=" + field_text(f, "example_id", "-") +
             " reward=0.0 failure=" + field_text(f, "failure_class", "-") +
             " rolling_fail_rate=" + score_of(f, "rolling_failure_rate") +
             " tolerance=" + score_of(f, "tolerance");
    // The rate, tolerance and sample count are always printed, while the last error and the
    // container are added only when their keys exist. With both, the line ends in "; last error:
    // ... (container ...)".
    case Kind::BreakerTripped: {
      std::string line = "  run aborted: rollout infra failure rate " +
                         score_of(f, "rolling_failure_rate") + " exceeds tolerance " +
                         score_of(f, "tolerance") + " (window=" + count_text(f, "sample_count") +
                         " rollouts)";
      if (f.contains("last_error")) line += "; last error: " + field_text(f, "last_error", "-");
      if (f.contains("container_url"))
        line += " (container " + field_text(f, "container_url", "-") + ")";
      return line;
    }
    case Kind::RunResumed:
      return "  resumed at generation " + count_text(f, "generation") + ", " +
             count_text(f, "rollout_count") + " rollouts done";
    case Kind::ConfigWarning:
      // The event's message stands in when there is no "warning" field, so the line still says
      // something.
      return "  warning: " + field_text(f, "warning", printable(message));
    case Kind::ConcurrencyAdjusted:
      return "  adaptive rollout concurrency " + field_text(f, "direction", "-") +
             " old=" + count_text(f, "old_limit") + " new=" + count_text(f, "new_limit") +
             " completed=" + count_text(f, "completed_rollouts") +
             " reason=" + field_text(f, "reason", "-");
    case Kind::ThroughputWarning: {
      // An absent estimate shows "-", whereas the two throughput figures fall back to 0.00, so a
      // zero there can also mean that the value was not reported.
      const auto concurrency = field_f64(f, "estimated_effective_concurrency");
      return "  warning: rollout throughput low stage=" + field_text(f, "stage", "mixed") +
             " mode=" + field_text(f, "rollout_submission_mode", "-") +
             " workers=" + count_text(f, "configured_rollout_workers") +
             " uncached=" + count_text(f, "cache_misses") +
             " wall=" + seconds_of(f, "wall_seconds") +
             " throughput=" + two_decimals_of(f, "observed_uncached_rollouts_per_second") +
             "/s expected>=" + two_decimals_of(f, "expected_min_uncached_rollouts_per_second") +
             "/s eff_conc=" + (concurrency ? fixed(*concurrency, 1) : std::string("-"));
    }
    case Kind::StateTransitioned:
      return state_transitioned(message, f);
  }
  // Every case above returns, so this is reached only by a Kind that has no case.
  return std::nullopt;
}

}  // namespace tavro_optimizer_platform::event_visualization
