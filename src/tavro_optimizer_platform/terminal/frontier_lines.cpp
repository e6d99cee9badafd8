/*
 * Condenses one frontier report into short texts and, on request, one line per member.
 * frontier_summary reads the counts, finds the best member and formats ids, scores and
 * percentages. append_frontier_detail then takes the same fields together with that summary, whose
 * train totals become the denominators on the member lines, so the summary has to be built first
 * and from the same report. Absent or mistyped fields turn into zeros, "-" or "unknown" instead of
 * stopping the line.
 */
#include "tavro_optimizer_platform/terminal/frontier_lines.hpp"

#include <vector>

#include "tavro_optimizer_platform/terminal/primitives.hpp"

namespace tavro_optimizer_platform::event_visualization {

namespace {

// A count from "coverage", else from the top level.
std::optional<std::uint64_t> coverage_count(const Json& fields, std::string_view key) {
  // A coverage object without a usable count under this key does not end the search; the top level
  // is still asked.
  if (const Json* coverage = field(fields, "coverage"); coverage && coverage->is_object())
    if (auto count = field_count(*coverage, key)) return count;
  return field_count(fields, key);
}

// The engine's frontier reports count task ids where older feeds counted seeds: a seed count
// is read first and the task-id count of the same meaning stands in for it.
std::optional<std::uint64_t> seed_count(const Json& fields, std::string_view seed_key,
                                        std::string_view task_key) {
  // The seed name is tried in both places before the task-id name, so a top-level seed count wins
  // over a task-id count inside "coverage". A seed count of zero is a value and also ends the
  // search.
  if (auto count = coverage_count(fields, seed_key)) return count;
  return coverage_count(fields, task_key);
}

std::uint64_t member_seed_count(const Json& member) {
  if (auto count = field_count(member, "covered_seed_count")) return *count;
  return count_or(member, "covered_task_id_count");
}

std::string percent_text(std::uint64_t count, std::uint64_t total) {
  // Without a total there is no share to show, and the division below must not run. With 3 of 8
  // the text is "37.5%".
  if (total == 0) return "-";
  return fixed(static_cast<double>(count) * 100.0 / static_cast<double>(total), 1) + "%";
}

const Json& members_of(const Json& fields) {
  // The result is a reference, so the empty fallback has to outlive the call. Otherwise the
  // reference points into `fields` and is good only as long as that is.
  static const Json kEmpty = Json::array();
  const Json* members = field(fields, "members");
  return members && members->is_array() ? *members : kEmpty;
}

}  // namespace

std::string compact_list(std::span<const std::string> items) {
  std::string out = "[";
  auto join = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.push_back(',');
      out.append(items[i]);
    }
  };
  if (items.size() <= 8) {
    join(0, items.size());
    out.push_back(']');
    return out;
  }
  // Reached with nine items or more, so head and tail cannot overlap: a to i gives
  // "[a,b,c,d,...,h,i] n=9".
  join(0, 4);
  out.append(",...,");
  join(items.size() - 2, items.size());
  out.append("] n=").append(std::to_string(items.size()));
  return out;
}

std::string compact_i64_list(std::span<const std::int64_t> values) {
  std::vector<std::string> items;
  items.reserve(values.size());
  for (std::int64_t value : values) items.push_back(std::to_string(value));
  return compact_list(items);
}

FrontierSummary frontier_summary(const Json& fields) {
  FrontierSummary s;
  const std::string best_id = field_text(fields, "best_candidate_id", "unknown");
  s.best_candidate_text = short_id(best_id);
  s.best_train_text = fmt_score(field_f64(fields, "best_train_reward"));
  s.frontier_size = count_or(fields, "frontier_size");

  s.train_seed_count = seed_count(fields, "train_seed_count", "train_task_id_count").value_or(0);
  const std::uint64_t covered_seeds =
      seed_count(fields, "covered_train_seed_count", "covered_train_task_id_count").value_or(0);
  s.train_row_count = coverage_count(fields, "train_row_count").value_or(0);
  const std::uint64_t covered_examples =
      coverage_count(fields, "covered_train_example_count").value_or(0);
  s.coverage_text = std::to_string(covered_examples) + "/" + std::to_string(s.train_row_count) +
                    " rows, " + std::to_string(covered_seeds) + "/" +
                    std::to_string(s.train_seed_count) + " seeds";

  std::uint64_t best_seeds = 0;
  for (const Json& member : members_of(fields)) {
    const auto id = field_str(member, "candidate_id");
    // best_id has been through printable, so the member's id must go through it too before the two
    // are compared. The first member that is flagged or matches wins; with none, best_seeds stays
    // 0.
    if (field_flag(member, "is_best") == true || (id && printable(*id) == best_id)) {
      best_seeds = member_seed_count(member);
      break;
    }
  }
  s.frontier_seed_coverage_text = percent_text(covered_seeds, s.train_seed_count);
  s.best_seed_coverage_text = percent_text(best_seeds, s.train_seed_count);

  // Task ids are texts in the engine's reports and integers in older feeds; both are listed.
  std::vector<std::string> tasks;
  if (const Json* ids = field(fields, "covered_train_task_ids"); ids && ids->is_array()) {
    for (const Json& id : *ids) {
      // Unsigned is tested before integer because the JSON library answers true to
      // is_number_integer for both kinds; the last branch is left with signed values.
      if (id.is_string()) {
        tasks.push_back(printable(id.get_ref<const std::string&>()));
      } else if (id.is_number_unsigned()) {
        // Above the signed range is not a signed 64-bit id.
        if (id.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          tasks.push_back(std::to_string(id.get<std::uint64_t>()));
      } else if (id.is_number_integer()) {
        tasks.push_back(std::to_string(id.get<std::int64_t>()));
      }
    }
  }
  // Skipped elements never enter `tasks`, so the n= count is of the listed ids, not of the array's
  // length.
  s.covered_tasks_text = compact_list(tasks);
  return s;
}

void append_frontier_detail(std::string& line, const Json& fields, const FrontierSummary& summary,
                            const Env& env) {
  const Json& members = members_of(fields);
  if (members.empty() || !terminal_detail_enabled("frontier", env)) return;
  std::size_t shown = 0;
  for (const Json& member : members) {
    if (shown == 6) break;
    ++shown;
    const bool changed = field_flag(member, "is_changed") == true;
    const auto best = field_flag(member, "is_best");
    // Markers are two columns wide so that the ids line up: "+ " for changed, "* " for best, "*+"
    // for both, blanks for neither. A missing flag counts as false.
    std::string_view marker = changed ? "+ " : "  ";
    if (best == true) marker = changed ? "*+" : "* ";
    line.append("\n    ").append(marker).append(" ");
    line.append(short_id(field_text(member, "candidate_id", "unknown")));
    line.append(" train=").append(fmt_score(field_f64(member, "train_reward")));
    line.append(" seeds=").append(std::to_string(member_seed_count(member)));
    line.append("/").append(std::to_string(summary.train_seed_count));
    line.append(" rows=").append(std::to_string(count_or(member, "covered_example_count")));
    line.append("/").append(std::to_string(summary.train_row_count));
    line.append(" W/L/T=").append(std::to_string(count_or(member, "wins_vs_best")));
    line.append("/").append(std::to_string(count_or(member, "losses_vs_best")));
    line.append("/").append(std::to_string(count_or(member, "ties_vs_best")));
    line.append(" source=").append(field_text(member, "source", "-"));
  }
  // With 8 members, six lines are followed by "... 2 more".
  if (members.size() > 6)
    line.append("\n      ... ").append(std::to_string(members.size() - 6)).append(" more");
}

}  // namespace tavro_optimizer_platform::event_visualization
