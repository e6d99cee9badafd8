// Prints the progress lines of live run events, with two running summaries per run: the
// rollout section (consecutive rollout jobs of one stage, summed into one line when the section
// ends) and the usage totals of rollout and proposer jobs. Summaries are keyed by run id, so
// runs executing at once in one process neither mix their totals nor reset each other.
//
// Thread safety: `render` may be called from any number of threads at once. The usage and
// section locks are never nested; the lines of one event are written under the sink lock and the
// output stream's own lock (the one stdio uses for every write), so they appear together.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::event_visualization {

struct RolloutSectionSummary {
  std::string stage;
  std::uint64_t rollouts = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  double wall_seconds = 0.0;
  std::uint64_t tokens = 0;
  std::uint64_t jobs = 0;

  // Adds the fields of one rollout job.
  void add(const Json& fields);
  std::string line() const;
};

struct RunningUsageSummary {
  std::uint64_t policy_tokens = 0;
  std::uint64_t policy_rollouts = 0;
  std::uint64_t policy_jobs = 0;
  double policy_cost_usd = 0.0;
  std::uint64_t proposer_tokens = 0;
  std::uint64_t proposer_jobs = 0;
  double proposer_cost_usd = 0.0;
  // Whether every job so far had a priced cost; the line's cost is "unknown" once one had none.
  bool cost_known = true;

  std::string line() const;
};

// Takes the lines of the process renderer instead of its stream: called once per line, with the
// line's text and its line break, from any thread, never from two at once.
using TerminalLineSink = std::function<void(std::string_view line)>;

class TerminalRenderer {
 public:
  // `out` must outlive the renderer.
  explicit TerminalRenderer(std::FILE* out = stdout) : out_(out) {}
  TerminalRenderer(const TerminalRenderer&) = delete;
  TerminalRenderer& operator=(const TerminalRenderer&) = delete;

  // The lines of one event, summaries included, in the order they print; updates the run's
  // summaries. Never throws.
  std::vector<std::string> lines_for(std::string_view run_id, std::string_view event_type,
                                     std::string_view message, const Json& fields,
                                     const Env& env = Env::process());
  // `lines_for`, written each with a line break and flushed in one pass. Write errors are
  // ignored. Never throws.
  void render(std::string_view run_id, std::string_view event_type, std::string_view message,
              const Json& fields, const Env& env = Env::process());
  // The run's usage line once it has counted a job.
  std::optional<std::string> current_running_usage_line(std::string_view run_id);

  // From now on the lines go to `sink` instead of the stream; an empty sink restores the stream.
  void set_line_sink(TerminalLineSink sink);

  // The process's renderer, writing to standard output unless a sink is set (the Python module
  // sets one that writes through `sys.stdout`).
  static TerminalRenderer& process();

 private:
  std::FILE* out_;
  // Held while one event's lines are written, so that they appear together through a sink too.
  std::mutex sink_mutex_;
  TerminalLineSink sink_;
  std::mutex usage_mutex_;
  std::map<std::string, RunningUsageSummary, std::less<>> usage_;
  std::mutex section_mutex_;
  std::map<std::string, RolloutSectionSummary, std::less<>> sections_;
};

// The events that end a run ("gepa.run.finished", "gepa.run.failed", "gepa.run.cancelled"):
// after one, a run emits nothing its summaries could still use, and its feed takes no more.
bool ends_run(std::string_view event_type);

// Takes the text of each configuration warning ("gepa.config.warning") of a run whose progress
// lines are off: a caller that sees no progress still hears, before the rollouts are spent, of
// caps that cannot pay for the run. Called from any thread, never from two at once.
using QuietWarningSink = std::function<void(std::string_view text)>;
// From now on configuration warnings of unrendered runs go to `sink`; empty: nowhere.
void set_quiet_warning_sink(QuietWarningSink sink);
// What the event writer calls for each written event it does not render: a configuration
// warning's text (its "warning" field, else the message) goes to the quiet-warning sink.
void report_unrendered_event(std::string_view event_type, std::string_view message,
                             const Json& fields);

// The process renderer's `render`; what the event writer calls for each written event.
void render_terminal_event(std::string_view run_id, std::string_view event_type,
                           std::string_view message, const Json& fields,
                           const Env& env = Env::process());

}  // namespace tavro_optimizer_platform::event_visualization
