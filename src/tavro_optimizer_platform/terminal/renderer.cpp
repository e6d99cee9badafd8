/*
 * Turns run events into printable lines: `lines_for` updates two per-run maps and returns the
 * event's own line with any summary lines around it, and `render` writes the result to the sink or
 * the stream. A rollout job feeds both the section and the usage totals, a proposer job only the
 * usage totals. Run start and run end erase the run's entries, so a run id used again begins from
 * zero. Exceptions from formatting or from a sink stop here and do not reach the engine.
 * Configuration warnings of unrendered events take a separate path through a sink with its own
 * lock.
 */
#include "tavro_optimizer_platform/terminal/renderer.hpp"

#include <unistd.h>

#include <unordered_set>

#include "tavro_optimizer_platform/terminal/event_lines.hpp"
#include "tavro_optimizer_platform/terminal/primitives.hpp"
#include "tavro_optimizer_platform/terminal/progress_lines.hpp"

namespace tavro_optimizer_platform::event_visualization {

namespace {

enum class JobKind { Rollout, Proposer, Other };

// Only a completed job is booked, so any other event is Other whatever its "runtime_kind" says. A
// completed job with a missing or unlisted kind is Other as well and leaves both summaries alone.
JobKind job_kind(std::string_view event_type, const Json& fields) {
  if (event_type != "runtime.job.completed") return JobKind::Other;
  const auto kind = field_str(fields, "runtime_kind");
  if (kind == "rollout_batch" || kind == "rollout") return JobKind::Rollout;
  if (kind == "proposer") return JobKind::Proposer;
  return JobKind::Other;
}

// The set holds views of string literals, which live as long as the program, so neither the static
// set nor a lookup needs to own a string.
bool is_closing_event(std::string_view event_type) {
  static const std::unordered_set<std::string_view> kClosing = {
      "gepa.stop",
      "heldout.skipped",
      "frontier.updated",
      "proposer.started",
      "frontier.snapshot",
      "heldout.completed",
      "gepa.run.finished",
      "candidate.accepted",
      "candidate.rejected",
      "candidate.deferred",
      "proposer.completed",
      "candidate.evaluated",
      "score_chart.written",
      "candidate.minibatch_evaluated",
      "candidate.full_train_evaluated",
  };
  return kClosing.contains(event_type);
}

// A cost without an amount adds zero to the sum; `cost_known`, tracked separately, is what keeps
// such a sum from being shown as the full cost.
double cost_of(const Json& fields) { return field_f64(fields, "cost_usd").value_or(0.0); }

// A job's cost is unpriced where its member is there but holds no amount.
bool cost_priced(const Json& fields, std::string_view key) {
  // Depends on the exact word `cost_text` gives for such a member, so the two must change
  // together.
  return cost_text(fields, key) != "unknown";
}

}  // namespace

void RolloutSectionSummary::add(const Json& fields) {
  rollouts = saturating_sum(rollouts, count_or(fields, "rollout_count"));
  cache_hits = saturating_sum(cache_hits, count_or(fields, "cache_hits"));
  cache_misses = saturating_sum(cache_misses, count_or(fields, "cache_misses"));
  wall_seconds += field_f64(fields, "wall_seconds").value_or(0.0);
  tokens = saturating_sum(tokens, tokens_from_runtime_fields(fields));
  jobs = saturating_sum(jobs, 1);
}

std::string RolloutSectionSummary::line() const {
  // Wall times are summed over jobs, so the rate is per second of job time: two jobs of 10
  // rollouts and 5 s each give 20 / 10 = 2.00/s, even if they ran side by side. With no wall time
  // the rate is 0 instead of a division by zero.
  const double rate = wall_seconds > 0.0 ? static_cast<double>(rollouts) / wall_seconds : 0.0;
  // The cache part reads hits over lookups: 3 hits and 1 miss print as 3/4.
  return "  rollout section done stage=" + stage + " rollouts=" + std::to_string(rollouts) +
         " wall=" + fmt_seconds(wall_seconds) + " throughput=" + fixed(rate, 2) +
         "/s cache=" + std::to_string(cache_hits) + "/" +
         std::to_string(saturating_sum(cache_hits, cache_misses)) + " tokens=" + millions(tokens) +
         " jobs=" + std::to_string(jobs);
}

std::string RunningUsageSummary::line() const {
  return "  usage total=" + millions(saturating_sum(policy_tokens, proposer_tokens)) +
         "  policy=" + millions(policy_tokens) + " (" + std::to_string(policy_rollouts) +
         (policy_rollouts == 1 ? " rollout" : " rollouts") +
         ")  proposer=" + millions(proposer_tokens) + " (" + std::to_string(proposer_jobs) +
         (proposer_jobs == 1 ? " job" : " jobs") + ")  cost=" +
         (cost_known ? "$" + fixed(policy_cost_usd + proposer_cost_usd, 4) : "unknown");
}

std::optional<std::string> TerminalRenderer::current_running_usage_line(std::string_view run_id) {
  std::lock_guard lock(usage_mutex_);
  auto it = usage_.find(run_id);
  // An entry may exist before any job is counted: a resume restores tokens and rollouts but not
  // `policy_jobs`, so with zero restored proposer jobs there is no line until the next job
  // completes.
  if (it == usage_.end() || (it->second.policy_jobs == 0 && it->second.proposer_jobs == 0))
    return std::nullopt;
  return it->second.line();
}

std::vector<std::string> TerminalRenderer::lines_for(std::string_view run_id,
                                                     std::string_view event_type,
                                                     std::string_view message, const Json& fields,
                                                     const Env& env) {
  // Filled in printing order: the section that just ended, the event's own line, then the usage
  // totals. The event's own line is formatted with neither summary lock held.
  std::vector<std::string> lines;
  try {
    if (event_type == "gepa.run.started") {
      {
        // The inner scope releases the usage lock before the section lock is taken, which keeps
        // the two from nesting.
        std::lock_guard lock(usage_mutex_);
        if (auto it = usage_.find(run_id); it != usage_.end()) usage_.erase(it);
      }
      std::lock_guard lock(section_mutex_);
      if (auto it = sections_.find(run_id); it != sections_.end()) sections_.erase(it);
    }

    const JobKind job = job_kind(event_type, fields);
    std::optional<std::string> section_line;
    if (is_closing_event(event_type) || job == JobKind::Rollout) {
      std::lock_guard lock(section_mutex_);
      auto open = sections_.find(run_id);
      if (is_closing_event(event_type)) {
        if (open != sections_.end()) {
          section_line = open->second.line();
          sections_.erase(open);
        }
      } else {
        // Jobs that name no stage share one section called "mixed".
        const std::string stage = field_text(fields, "stage", "mixed");
        // A change of stage closes the open section: two jobs of stage "a" and then one of "b"
        // print the "a" line with jobs=2 ahead of the "b" job's own line. `erase` invalidates the
        // iterator, so it is reset to `end()`, which also makes the next test open a new section.
        if (open != sections_.end() && open->second.stage != stage) {
          section_line = open->second.line();
          sections_.erase(open);
          open = sections_.end();
        }
        if (open == sections_.end())
          open =
              sections_.emplace(std::string(run_id), RolloutSectionSummary{.stage = stage}).first;
        open->second.add(fields);
      }
    }
    // The section's last job already printed the usage line with these totals; printing it
    // again under the section line would show every stage's usage twice.
    if (section_line) lines.push_back(std::move(*section_line));

    // An event may have no line of its own; its section and usage lines are still returned.
    if (auto own = terminal_line_for_event(event_type, message, fields, env))
      lines.push_back(std::move(*own));

    // A resumed run's totals go on from what it had booked.
    if (const Json* so_far = event_type == "gepa.run.resumed" ? field(fields, "usage_so_far")
                                                              : nullptr) {
      std::lock_guard lock(usage_mutex_);
      // The restored figures are assigned, not added, so a repeated resume event cannot count the
      // earlier usage twice.
      RunningUsageSummary& usage = usage_[std::string(run_id)];
      usage.policy_tokens = count_or(*so_far, "policy_tokens");
      usage.policy_rollouts = count_or(*so_far, "policy_rollouts");
      usage.policy_cost_usd = field_f64(*so_far, "policy_cost_usd").value_or(0.0);
      usage.proposer_tokens = count_or(*so_far, "proposer_tokens");
      usage.proposer_jobs = count_or(*so_far, "proposer_jobs");
      usage.proposer_cost_usd = field_f64(*so_far, "proposer_cost_usd").value_or(0.0);
      usage.cost_known = cost_priced(*so_far, "policy_cost_usd") &&
                         cost_priced(*so_far, "proposer_cost_usd");
    }

    if (job != JobKind::Other) {
      std::lock_guard lock(usage_mutex_);
      auto it = usage_.find(run_id);
      if (it == usage_.end()) it = usage_.emplace(std::string(run_id), RunningUsageSummary{}).first;
      RunningUsageSummary& usage = it->second;
      const std::uint64_t tokens = tokens_from_runtime_fields(fields);
      // Once false this stays false for later jobs; only a resume's figures or a fresh entry can
      // set it back.
      usage.cost_known = usage.cost_known && cost_priced(fields, "cost_usd");
      if (job == JobKind::Rollout) {
        usage.policy_tokens = saturating_sum(usage.policy_tokens, tokens);
        // A completed job that gives no rollout count is taken as one rollout.
        usage.policy_rollouts =
            saturating_sum(usage.policy_rollouts, count_or(fields, "rollout_count", 1));
        usage.policy_jobs = saturating_sum(usage.policy_jobs, 1);
        usage.policy_cost_usd += cost_of(fields);
      } else {
        usage.proposer_tokens = saturating_sum(usage.proposer_tokens, tokens);
        usage.proposer_jobs = saturating_sum(usage.proposer_jobs, 1);
        usage.proposer_cost_usd += cost_of(fields);
      }
      // Formatted while the usage lock is still held, so the line shows the totals right after
      // this job, without a later job of another thread mixed in.
      lines.push_back(usage.line());
    }

    // Comes after the lines are made. "gepa.run.finished" is also a closing event, so its section
    // was printed and removed above; a failed or cancelled run drops an open section here without
    // a line. Erasing also keeps the maps from growing with each run.
    if (ends_run(event_type)) {
      {
        std::lock_guard lock(usage_mutex_);
        if (auto it = usage_.find(run_id); it != usage_.end()) usage_.erase(it);
      }
      std::lock_guard lock(section_mutex_);
      if (auto it = sections_.find(run_id); it != sections_.end()) sections_.erase(it);
    }
  } catch (...) {
    // Out of memory while formatting: the lines made so far still print, and the engine step
    // that emitted the event goes on.
  }
  return lines;
}

void TerminalRenderer::render(std::string_view run_id, std::string_view event_type,
                              std::string_view message, const Json& fields, const Env& env) {
  // Formatting comes before the sink lock, so a slow writer does not hold up other threads'
  // summary updates.
  const std::vector<std::string> lines = lines_for(run_id, event_type, message, fields, env);
  if (lines.empty()) return;
  std::lock_guard sink_lock(sink_mutex_);
  // The sink runs under this non-recursive lock, so it must not call `render` or `set_line_sink`
  // on the same renderer. If it throws, the rest of this event's lines are dropped and not sent to
  // the stream instead.
  if (sink_) {
    try {
      for (const std::string& line : lines) sink_(line + "\n");
    } catch (...) {
      // As a failed write to the stream: the engine step that emitted the event goes on.
    }
    return;
  }
  // Colour codes are for a terminal; a redirected or tee'd stream keeps the plain text.
  const bool terminal = ::isatty(::fileno(out_)) == 1;
  ::flockfile(out_);
  // This thread may take the stream lock again, so the stdio calls in the loop go through while
  // other threads' writes wait.
  for (const std::string& line : lines) {
    const std::string plain = terminal ? std::string() : without_colour_codes(line);
    // Binds to one of two strings that live through the loop pass, so a terminal line is written
    // without a copy.
    const std::string& text = terminal ? line : plain;
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
  }
  std::fflush(out_);
  ::funlockfile(out_);
}

void TerminalRenderer::set_line_sink(TerminalLineSink sink) {
  // Waits for an event that is being written, so its lines are not split between the old and the
  // new target.
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

TerminalRenderer& TerminalRenderer::process() {
  // Never destroyed: worker threads may still render while the process exits.
  static TerminalRenderer* renderer = new TerminalRenderer(stdout);
  return *renderer;
}

bool ends_run(std::string_view event_type) {
  return event_type == "gepa.run.finished" || event_type == "gepa.run.failed" ||
         event_type == "gepa.run.cancelled";
}

namespace {
// The mutex guards both replacing the sink and calling it.
struct QuietWarnings {
  std::mutex mutex;
  QuietWarningSink sink;
};
QuietWarnings& quiet_warnings() {
  // Never destroyed: worker threads may still emit while the process exits.
  static QuietWarnings* warnings = new QuietWarnings();
  return *warnings;
}
}  // namespace

void set_quiet_warning_sink(QuietWarningSink sink) {
  QuietWarnings& warnings = quiet_warnings();
  std::lock_guard lock(warnings.mutex);
  warnings.sink = std::move(sink);
}

void report_unrendered_event(std::string_view event_type, std::string_view message,
                             const Json& fields) {
  if (event_type != "gepa.config.warning") return;
  QuietWarnings& warnings = quiet_warnings();
  // Held through the call, so a replaced sink is no longer running once `set_quiet_warning_sink`
  // returns. The sink must not report or set a sink from within, since the mutex is not recursive.
  std::lock_guard lock(warnings.mutex);
  if (!warnings.sink) return;
  try {
    warnings.sink(field_text(fields, "warning", std::string(message)));
  } catch (...) {
    // As a failed write of a progress line: the step that emitted the event goes on.
  }
}

void render_terminal_event(std::string_view run_id, std::string_view event_type,
                           std::string_view message, const Json& fields, const Env& env) {
  TerminalRenderer::process().render(run_id, event_type, message, fields, env);
}

}  // namespace tavro_optimizer_platform::event_visualization
