/*
 * Builds the text of progress lines from event fields: rollout progress, finished runtime jobs,
 * proposer starts, candidate rollouts, frontier updates and usage summaries. The functions keep no
 * state; they read fields with the shared typed readers and choose between a short and a detailed
 * form by the environment where one is passed. Finished jobs are routed by "runtime_kind", and the
 * proposer and rollout forms share the token count of tokens_from_runtime_fields. The frontier
 * line is assembled from frontier_summary, with the member detail appended last. Returned lines
 * carry no final line break, though some begin with one or hold several.
 */
#include "tavro_optimizer_platform/terminal/progress_lines.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "tavro_optimizer_platform/terminal/frontier_lines.hpp"
#include "tavro_optimizer_platform/terminal/primitives.hpp"

namespace tavro_optimizer_platform::event_visualization {

namespace {

std::optional<std::uint64_t> first_count(const Json& object,
                                         std::initializer_list<std::string_view> keys) {
  // The keys are alternative names for one number, so the first that holds a count is taken and
  // nothing is added up. A count of zero ends the search too.
  for (std::string_view key : keys)
    if (auto count = field_count(object, key)) return count;
  return std::nullopt;
}

std::string pad_right(std::string text, std::size_t width) {
  // Width is in code points, not bytes, so a stage name with accents still lines up. Text longer
  // than the width is kept whole.
  const std::size_t chars = char_count(text);
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t chars = char_count(text);
  return chars < width ? std::string(width - chars, ' ') + text : text;
}

std::string seconds_of(const Json& fields, std::string_view key) {
  // An absent duration reads as "0.00s" here; seconds_or_dash is for places where absent must look
  // different from zero.
  return fmt_seconds(field_f64(fields, key).value_or(0.0));
}

std::string seconds_or_dash(const Json& fields, std::string_view key) {
  auto value = field_f64(fields, key);
  return value ? fmt_seconds(*value) : std::string("-");
}

std::string generation_prefix(const Json& fields, std::string_view word) {
  auto generation = field_count(fields, "generation");
  if (!generation) return {};
  // The blank at the end belongs to the prefix, so callers can put it before the next word and
  // nothing is left over when there is no generation: 3 with "gen=" gives "gen=3 ".
  return std::string(word) + std::to_string(*generation) + " ";
}

std::string rollout_job_line(const Json& fields, const Env& env) {
  const std::uint64_t rollouts = count_or(fields, "rollout_count");
  const std::uint64_t hits = count_or(fields, "cache_hits");
  // The denominator is hits plus misses, not the rollout count: 7 hits and 3 misses print "7/10".
  // The sum saturates so that huge counts cannot wrap to a small one.
  const std::uint64_t lookups = saturating_sum(hits, count_or(fields, "cache_misses"));
  const std::string stage = field_text(fields, "stage", "mixed");
  // Without a count the job is taken to concern one candidate, unlike the other counts here, which
  // default to 0.
  const std::string candidates = std::to_string(count_or(fields, "candidate_count", 1));
  const std::string cache = std::to_string(hits) + "/" + std::to_string(lookups);
  const std::string tokens = millions(tokens_from_runtime_fields(fields));
  const auto concurrency = field_f64(fields, "estimated_effective_concurrency");
  std::string line;
  if (terminal_detail_enabled("rollout", env)) {
    line = "  rollout runtime stage=" + stage +
           " mode=" + field_text(fields, "rollout_submission_mode", "-") +
           " workers=" + std::to_string(count_or(fields, "configured_rollout_workers")) +
           " candidates=" + candidates + " rollouts=" + std::to_string(rollouts) +
           " cache=" + cache + " wall=" + seconds_of(fields, "wall_seconds") +
           " avg=" + seconds_or_dash(fields, "avg_wall_seconds_per_rollout") + " tokens=" + tokens;
    // The latency figures hang on the concurrency estimate; without it they are left out even if
    // present. A single missing percentile shows as "-".
    if (concurrency)
      line += " eff_conc=" + fixed(*concurrency, 1) +
              " lat[p50/p95/max]=" + seconds_or_dash(fields, "uncached_latency_p50_seconds") + "/" +
              seconds_or_dash(fields, "uncached_latency_p95_seconds") + "/" +
              seconds_or_dash(fields, "uncached_latency_max_seconds");
  } else {
    line = "  rollout " + stage + " rows=" + std::to_string(rollouts) +
           " candidates=" + candidates + " cache=" + cache +
           " wall=" + seconds_of(fields, "wall_seconds") + " tokens=" + tokens;
    if (concurrency) line += " eff=" + fixed(*concurrency, 1) + "x";
  }
  return line;
}

}  // namespace

std::uint64_t tokens_from_runtime_fields(const Json& fields) {
  std::uint64_t usage_total = 0;
  if (const Json* usage = field(fields, "usage")) {
    // A usage value that is not an object simply gives no counts. The names cover both snake case
    // and camel case spellings.
    const auto input =
        first_count(*usage, {"prompt_tokens", "input_tokens", "inputTokens", "promptTokens"});
    // The reasoning counts come last because they only stand in when no general output count
    // exists; they are never added to one.
    const auto output = first_count(
        *usage, {"completion_tokens", "output_tokens", "outputTokens", "completionTokens",
                 "reasoning_output_tokens", "reasoningOutputTokens"});
    const auto total = first_count(*usage, {"total_tokens", "totalTokens"});
    const std::uint64_t sum = saturating_sum(input.value_or(0), output.value_or(0));
    // A stated total below its own parts is not believed. With input 100, output 50 and total 180
    // the result is 180; with total 120 it is 150.
    usage_total = total ? std::max(*total, sum) : sum;
  }
  // The job's own total and the usage total describe the same work, so the larger is taken and
  // they are not summed.
  if (auto own = field_count(fields, "total_tokens")) return std::max(*own, usage_total);
  return usage_total;
}

std::string terminal_rollout_progress_line(const Json& fields, bool chunk_finished,
                                           const Env& env) {
  const std::string stage = field_text(fields, "stage", "-");
  if (terminal_detail_enabled("rollout", env)) {
    const std::string rows = std::to_string(count_or(fields, "rows"));
    const std::string active = std::to_string(count_or(fields, "active_rollout_workers"));
    const std::string chunk = short_id(field_text(fields, "chunk_id", "-"));
    // The started form has no wall time or speed and shows active workers against the configured
    // number; the finished form shows active workers alone.
    if (!chunk_finished)
      return "  rollout chunk started stage=" + stage + " rows=" + rows + " active=" + active +
             "/" + std::to_string(count_or(fields, "configured_rollout_workers")) +
             " chunk=" + chunk;
    return "  rollout chunk finished stage=" + stage + " rows=" + rows + " active=" + active +
           " wall=" + seconds_of(fields, "wall_seconds") +
           " rows/s=" + fixed(field_f64(fields, "rows_per_second").value_or(0.0), 2) +
           " chunk=" + chunk;
  }
  const std::uint64_t total = count_or(fields, "total_rows");
  // Capped at the total, which keeps the bar within 20 cells, the percentage at 100 or below, and
  // total - done from wrapping. A total of 0 also makes done 0.
  const std::uint64_t done = std::min(count_or(fields, "completed_rows"), total);
  // In 128 bits so that huge counts cannot wrap the rounding.
  const std::uint64_t filled =
      total == 0 ? 0
                 : static_cast<std::uint64_t>(std::min<unsigned __int128>(
                       20, (static_cast<unsigned __int128>(done) * 20 + total / 2) / total));
  // Half the total is added before dividing so that cells round to the nearest: 7 of 16 rows is
  // (140 + 8) / 16, so 9 cells are filled and 11 are dots, beside "43.8%".
  std::string bar(filled, '#');
  bar.append(20 - filled, '.');
  const double percent =
      total == 0 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  const double rate = field_f64(fields, "rows_per_second").value_or(0.0);
  const bool rate_usable = rate > 0.0 && std::isfinite(rate);
  std::string eta = "-";
  // An estimate needs a finished chunk, rows left and a positive rate; otherwise "-" stays. With 9
  // rows left at 2.5 rows per second it is "3.60s".
  if (chunk_finished && done < total && rate > 0.0) {
    eta = fixed(static_cast<double>(total - done) / rate, 2);
    // A very small rate can push the quotient to infinity, which `fixed` returns as "-"; that must
    // not get a unit.
    if (eta != "-") eta += "s";
  }
  // The padding keeps successive lines in columns: 5 places hold "100.0", and counts line up to
  // three digits. Larger values widen the line but are not cut.
  return "  rollout " + pad_right(stage, 20) + " [" + bar + "] " +
         pad_left(std::to_string(done), 3) + "/" + pad_left(std::to_string(total), 3) + " " +
         pad_left(fixed(percent, 1), 5) +
         "% active=" + std::to_string(count_or(fields, "active_rollout_workers")) +
         " rate=" + (rate_usable ? fixed(rate, 2) : std::string("-")) + "/s eta=" + eta + " " +
         (chunk_finished ? "done" : "run");
}

std::string terminal_runtime_job_completed_line(const Json& fields, const Env& env) {
  const auto kind = field_str(fields, "runtime_kind");
  // An absent kind equals none of these names and ends in the general line as "unknown". Anything
  // but a true "cache_hit" is shown as a miss.
  if (kind == "proposer")
    return "  " + generation_prefix(fields, "generation ") +
           "proposer runtime wall=" + seconds_of(fields, "wall_seconds") +
           " cache=" + (field_flag(fields, "cache_hit") == true ? "hit" : "miss") +
           " proposals=" + std::to_string(count_or(fields, "proposal_count")) +
           " tokens=" + millions(tokens_from_runtime_fields(fields));
  if (kind == "rollout_batch" || kind == "rollout") return rollout_job_line(fields, env);
  return "  runtime job completed kind=" + field_text(fields, "runtime_kind", "unknown") +
         " wall=" + seconds_of(fields, "wall_seconds");
}

std::string terminal_proposer_started_line(const Json& fields) {
  std::string line =
      "\n  generation " + std::to_string(count_or(fields, "generation")) + " proposer started";
  auto text = [&](std::string_view label, std::string_view key) {
    // Presence is tested first so that an absent text leaves out its label too, where a fallback
    // would print the label with nothing behind it.
    if (field_str(fields, key)) line.append(label).append(field_text(fields, key, ""));
  };
  auto count = [&](std::string_view label, std::string_view key) {
    // A count of zero is printed; only an absent or unusable one is left out.
    if (auto value = field_count(fields, key)) line.append(label).append(std::to_string(*value));
  };
  text(" backend=", "backend");
  text(" model=", "model");
  count(" target=", "proposal_count");
  // Written out instead of using `text` because the id has to be shortened.
  if (field_str(fields, "parent_candidate_id"))
    line.append(" parent=").append(short_id(field_text(fields, "parent_candidate_id", "")));
  count(" frontier=", "frontier_size");
  count(" candidates=", "candidate_count");
  count(" rollouts=", "rollout_row_count");
  count(" losses=", "loss_count");
  count(" wins=", "win_count");
  text(" workspace=", "workspace");
  return line;
}

std::string terminal_candidate_rollouts_started_line(const Json& fields, std::string_view label) {
  if (field_str(fields, "candidate_id")) {
    // With a candidate id the row count is preferred and the rollout count stands in; the line for
    // a whole generation below prefers them the other way round. When both are missing, n is 0.
    const auto n = field_count(fields, "row_count").value_or(count_or(fields, "rollout_count"));
    return "  candidate " + short_id(field_text(fields, "candidate_id", "")) + " " +
           std::string(label) + " rollouts n=" + std::to_string(n);
  }
  const auto n = field_count(fields, "rollout_count").value_or(count_or(fields, "row_count"));
  return "  generation " + std::to_string(count_or(fields, "generation")) + " " +
         std::string(label) +
         " rollouts candidates=" + std::to_string(count_or(fields, "candidate_count")) +
         " n=" + std::to_string(n);
}

std::string terminal_frontier_update_line(const Json& fields, const Env& env) {
  const FrontierSummary s = frontier_summary(fields);
  // Stays empty when the member is absent, not an integer or above the signed range, and then no
  // change is printed, even if added and removed counts exist.
  std::optional<std::int64_t> delta;
  if (const Json* value = field(fields, "frontier_size_delta")) {
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        delta = static_cast<std::int64_t>(value->get<std::uint64_t>());
    } else if (value->is_number_integer()) {
      delta = value->get<std::int64_t>();
    }
  }
  const auto added = field_count(fields, "frontier_added_count");
  const auto removed = field_count(fields, "frontier_removed_count");
  std::string change;
  if (delta) {
    const std::string signed_delta =
        std::string(*delta >= 0 ? "+" : "").append(std::to_string(*delta));
    // The net change alone hides a swap, so both sides are shown when something moved: 2 added and
    // 1 removed with delta 1 gives " (+2/-1 net +1)". If both are 0 or one is missing, it is just
    // the delta, as in " (+0)".
    if (added && removed && (*added != 0 || *removed != 0))
      change = " (+" + std::to_string(*added) + "/-" + std::to_string(*removed) + " net " +
               signed_delta + ")";
    else
      change = " (" + signed_delta + ")";
  }
  std::string line = "  frontier " + generation_prefix(fields, "gen=") + "+" +
                     short_id(field_text(fields, "changed_candidate_id", "unknown")) +
                     " size=" + std::to_string(s.frontier_size) + change +
                     " best=" + s.best_candidate_text + " train=" + s.best_train_text +
                     " coverage=train " + s.coverage_text +
                     " frontier_seeds=" + s.frontier_seed_coverage_text +
                     " best_seeds=" + s.best_seed_coverage_text + " " + s.covered_tasks_text;
  // Has to come last: the member lines start with line breaks, so anything added afterwards would
  // land on the last of them. The summary `s` supplies their denominators.
  append_frontier_detail(line, fields, s, env);
  return line;
}

void append_runtime_summary_line(std::string& line, std::string_view label, const Json* summary) {
  // A null pointer means there is no summary for this label, and `line` is left untouched.
  if (!summary) return;
  const std::uint64_t calls = count_or(*summary, "calls");
  const double wall = field_f64(*summary, "wall_seconds").value_or(0.0);
  line.append("\n  usage ").append(label).append(":");
  if (field_str(*summary, "model"))
    line.append(" model=").append(field_text(*summary, "model", ""));
  line.append(" tokens=").append(millions(count_or(*summary, "total_tokens")));
  // A role that did no work spent nothing, though no contribution set its sum.
  const bool idle = calls == 0 && count_or(*summary, "jobs") == 0;
  // Goes around cost_text, which would print "unknown" for a null "cost_usd". One call or one job
  // is enough to leave this branch.
  if (idle) line.append(" cost=$").append(fixed(0.0, 4));
  else line.append(" cost=").append(cost_text(*summary, "cost_usd"));
  line.append(" time=").append(fmt_seconds(wall));
  line.append(" calls=").append(std::to_string(calls));
  line.append(" jobs=").append(std::to_string(count_or(*summary, "jobs")));
  // Without calls or a positive time there is no rate, and the label is dropped with it. 12 calls
  // in 8 seconds give "1.50/s".
  if (calls != 0 && wall > 0.0)
    line.append(" throughput=").append(fixed(static_cast<double>(calls) / wall, 2)).append("/s");
}

}  // namespace tavro_optimizer_platform::event_visualization
