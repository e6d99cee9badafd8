/*
 * Formats candidate scores as one text block: a summary with small trajectories, a ranked table
 * with bars, a scatter of heldout score against candidate order, and the prompt changes. `derive`
 * collects the shared figures once, and the append functions then add their parts to one string in
 * printing order. The derived data points into the caller's JSON, which must outlive the build.
 * Scores used for ranking and scaling are checked for being finite first, and missing ones sort
 * last.
 */
#include "tavro_optimizer_platform/terminal/score_chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "tavro_optimizer_platform/terminal/primitives.hpp"

namespace tavro_optimizer_platform::event_visualization {

namespace {

// Spreads below this count as equal, both for the heldout tie and for trajectories, so rounding
// noise is not drawn as movement.
constexpr double kFlat = 1e-9;
// Lower than any finite score, so a descending sort puts candidates without one last.
constexpr double kMissing = -std::numeric_limits<double>::infinity();

// A JSON number that is not finite (only code can make one) counts as missing, so sorting and
// scaling stay well defined.
std::optional<double> finite_number(const Json& object, std::string_view key) {
  auto value = field_f64(object, key);
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Returns a reference, so the fallback has to be a static object and not a temporary. Callers can
// loop over a missing or wrongly typed member as over an empty list.
const Json& array_of(const Json& fields, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* value = field(fields, key);
  return value && value->is_array() ? *value : kEmpty;
}

// Pads by character count and not by bytes, so multibyte text still lines up. Text longer than the
// width is kept whole and pushes the later columns right.
std::string pad_right(std::string text, std::size_t width) {
  const std::size_t chars = char_count(text);
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t chars = char_count(text);
  return chars < width ? std::string(width - chars, ' ') + text : text;
}

// A lift shows its sign either way: 0.125 becomes +0.125, while a text that already starts with a
// minus is kept.
std::string signed_score(double value) {
  const std::string text = fixed(value, 3);
  return text.starts_with('-') || text == "-" ? text : "+" + text;
}

// 0 for a bool that rank first ... 2 for missing, so that sorting ascending ranks true first.
int flag_rank(const Json& object, std::string_view key) {
  auto flag = field_flag(object, key);
  return !flag ? 2 : (*flag ? 0 : 1);
}

// `object` is borrowed from the input JSON and read again later for the flags and the raw id,
// which are not copied here.
struct Candidate {
  const Json* object;
  std::string id;
  std::optional<double> train;
  std::optional<double> heldout;
};

// `train` and `heldout` hold only the scores that are present, in candidate order, so their
// indexes do not match those of `candidates`.
struct Derived {
  std::vector<Candidate> candidates;
  std::vector<double> train;
  std::vector<double> heldout;
  std::string seed_id;
  std::string best_id;
  double seed_heldout = 0.0;
  double bar_scale = 1.0;
  bool heldout_tie = false;
};

Derived derive(const Json& fields, const Json& candidates) {
  Derived d;
  d.seed_id = field_text(fields, "seed_candidate_id", "-");
  d.best_id = field_text(fields, "best_candidate_id", "-");
  bool seed_seen = false;
  for (const Json& object : candidates) {
    Candidate c{&object, field_text(object, "candidate_id", "unknown"),
                finite_number(object, "train_reward"), finite_number(object, "heldout_reward")};
    if (c.train) d.train.push_back(*c.train);
    if (c.heldout) d.heldout.push_back(*c.heldout);
    // The first candidate flagged as seed sets the zero point for lifts; if it has no heldout
    // score, or none is flagged, that point stays 0.0. The role column goes by id instead of this
    // flag.
    if (!seed_seen && field_flag(object, "is_seed") == true) {
      seed_seen = true;
      d.seed_heldout = c.heldout.value_or(0.0);
    }
    d.candidates.push_back(std::move(c));
  }
  // The scale starts at 1.0 and only grows: scores up to 1 share a fixed scale, while a best score
  // of 2.5 makes 2.5 the full bar.
  for (double value : d.heldout) d.bar_scale = std::max(d.bar_scale, value);
  // With no score or a single one there is nothing to rank, so it counts as a tie. This also keeps
  // the iterators below from being dereferenced on an empty list.
  if (d.heldout.size() <= 1) {
    d.heldout_tie = true;
  } else {
    const auto [low, high] = std::minmax_element(d.heldout.begin(), d.heldout.end());
    d.heldout_tie = *high - *low < kFlat;
  }
  return d;
}

// The first score present, which need not be the seed's.
std::string first_text(const std::vector<double>& series) {
  return series.empty() ? "-" : fixed(series.front(), 3);
}

// The maximum and not the last value: scores 0.4, 0.7, 0.5 print as "0.400 -> 0.700".
std::string best_text(const std::vector<double>& series) {
  return series.empty() ? "-" : fixed(*std::max_element(series.begin(), series.end()), 3);
}

void append_summary(std::string& out, const Derived& d, const Env& env) {
  out.append("\n    ").append(ansi("1", "GEPA score summary", env)).append("\n");
  // A trajectory has one glyph per score, so a series longer than eight pushes the figures after
  // it to the right.
  out.append("      train    ").append(pad_right(ascii_trajectory(d.train), 8)).append(" ");
  out.append(first_text(d.train)).append(" -> ").append(best_text(d.train)).append("\n");
  out.append("      heldout  ").append(pad_right(ascii_trajectory(d.heldout), 8)).append(" ");
  out.append(first_text(d.heldout)).append(" -> ").append(best_text(d.heldout)).append("\n");
  // Tied scores differ by less than `kFlat`, so the first stands for all of them; with no scores
  // it prints as "-".
  if (d.heldout_tie)
    out.append("      heldout tie: ")
        .append(std::to_string(d.heldout.size()))
        .append(" candidates at ")
        .append(first_text(d.heldout))
        .append("\n");
}

std::string role_of(const Candidate& c, const Derived& d, std::size_t position) {
  const bool seed = c.id == d.seed_id;
  const bool best = c.id == d.best_id;
  if (seed && best) return "best+seed";
  if (seed) return "seed";
  if (best) return "best";
  // The number is the row in the sorted table, counting seed and best rows too: with the best in
  // row 1, the next ordinary candidate is "#2". In a tie the rank would mean nothing.
  return d.heldout_tie ? std::string("tied") : std::string("#").append(std::to_string(position));
}

void append_table(std::string& out, const Derived& d) {
  out.append("\n      ")
      .append(pad_right("role", 9))
      .append(" ")
      .append(pad_right("candidate", 17));
  out.append(" ").append(pad_left("train", 7)).append(" ").append(pad_left("heldout", 7));
  out.append(" ").append(pad_left("lift", 8)).append("  bar\n");
  // Sorting pointers leaves `d.candidates` in input order, which the scatter needs for its
  // horizontal axis.
  std::vector<const Candidate*> order;
  for (const Candidate& c : d.candidates) order.push_back(&c);
  // Highest heldout first, then the flagged best, then the flagged seed, then highest train; full
  // ties keep input order. Scores are compared exactly because a tolerance would not give the
  // consistent ordering the sort requires.
  std::stable_sort(order.begin(), order.end(), [](const Candidate* a, const Candidate* b) {
    const double ah = a->heldout.value_or(kMissing), bh = b->heldout.value_or(kMissing);
    if (ah != bh) return ah > bh;
    const int ab = flag_rank(*a->object, "is_best"), bb = flag_rank(*b->object, "is_best");
    if (ab != bb) return ab < bb;
    const int as = flag_rank(*a->object, "is_seed"), bs = flag_rank(*b->object, "is_seed");
    if (as != bs) return as < bs;
    return a->train.value_or(kMissing) > b->train.value_or(kMissing);
  });
  for (std::size_t i = 0; i < order.size() && i < 10; ++i) {
    const Candidate& c = *order[i];
    const double heldout = c.heldout.value_or(0.0);
    // Share of a 14-cell bar: a heldout score of 0.5 on scale 1.0 fills 7 cells. A missing or
    // negative score draws an empty bar.
    const double cells = std::round(heldout / d.bar_scale * 14.0);
    // Bounded before the cast, since a negative value has no defined conversion to an unsigned
    // type, and so that `14 - filled` cannot wrap around.
    const auto filled =
        static_cast<std::size_t>(std::isnan(cells) ? 0.0 : std::clamp(cells, 0.0, 14.0));
    std::string bar(filled, '#');
    bar.append(14 - filled, '.');
    out.append("      ").append(pad_right(role_of(c, d, i + 1), 9)).append(" ");
    out.append(pad_right(short_id(c.id), 17)).append(" ");
    out.append(pad_left(fmt_score(c.train), 7))
        .append(" ")
        .append(pad_left(fmt_score(c.heldout), 7));
    // A candidate never measured on the heldout pool has no lift over the seed.
    out.append(" ").append(
        pad_left(c.heldout ? signed_score(*c.heldout - d.seed_heldout) : std::string("-"), 8));
    out.append("  [").append(bar).append("]\n");
  }
  if (order.size() > 10)
    out.append("      ... ").append(std::to_string(order.size() - 10)).append(" more candidates\n");
}

void append_score_scatter(std::string& out, const Derived& d) {
  if (d.heldout_tie) return;
  struct Point {
    std::size_t position;
    double value;
    char glyph;
  };
  std::vector<Point> points;
  for (std::size_t i = 0; i < d.candidates.size(); ++i) {
    const Candidate& c = d.candidates[i];
    // A skipped candidate still uses up its index, so the points drawn keep their place in the
    // full order.
    if (!field_str(*c.object, "candidate_id") || !c.heldout) continue;
    // The best mark wins where the best candidate is also the seed.
    points.push_back({i, *c.heldout, c.id == d.best_id ? '*' : c.id == d.seed_id ? 'o' : '.'});
  }
  if (points.empty()) return;
  // The axis covers at least 0 to 1, so close scores are not stretched into large gaps; scores
  // outside that range widen it.
  double low = 0.0, high = 1.0;
  for (const Point& p : points) {
    low = std::min(low, p.value);
    high = std::max(high, p.value);
  }
  const double span = std::max(high - low, 0.001);
  std::array<std::string, 6> grid;
  grid.fill(std::string(48, ' '));
  // At least one point exists here, hence at least one candidate, so the subtraction cannot wrap.
  const double last = static_cast<double>(d.candidates.size() - 1);
  for (const Point& p : points) {
    // Spreads positions over columns 0 to 47: with five candidates, position 2 lands at round(2 /
    // 4 * 47) = 24.
    const double column =
        last == 0.0 ? 0.0
                    : std::min(47.0, std::round(static_cast<double>(p.position) / last * 47.0));
    const double level = std::clamp(std::round((p.value - low) / span * 5.0), 0.0, 5.0);
    // Row 0 is the top, so the level is turned over: 0.6 on a 0 to 1 axis is level 3 and goes to
    // row 2, whose label below is 0.600. A later point in the same cell replaces the earlier
    // glyph.
    grid[5 - static_cast<std::size_t>(level)][static_cast<std::size_t>(column)] = p.glyph;
  }
  out.append("\n      heldout score vs candidate order\n");
  for (std::size_t r = 0; r < grid.size(); ++r)
    out.append("      ")
        .append(fixed(high - span * static_cast<double>(r) / 5.0, 3))
        .append(" |")
        .append(grid[r])
        .append("\n");
  out.append("            +").append(std::string(48, '-')).append("\n");
}

void append_module_diff(std::string& out, const Json& diff, std::string_view indent) {
  out.append(indent).append(field_text(diff, "module", "module")).append("\n");
  // An absent text counts as empty, so a prompt that was added or removed still gets both lines.
  const auto [before, after] = truncate_inline_pair(field_str(diff, "before").value_or(""),
                                                    field_str(diff, "after").value_or(""));
  out.append(indent).append("  - ").append(printable(before)).append("\n");
  out.append(indent).append("  + ").append(printable(after)).append("\n");
}

void append_baseline(std::string& out, const Json& fields, const Derived& d) {
  out.append("\n      baseline -> best diff\n");
  const Json& diffs = array_of(fields, "baseline_to_best_diff");
  // A missing list reads the same as an empty one; the reason printed is chosen by comparing the
  // seed and best ids alone.
  if (diffs.empty()) {
    out.append("      none (")
        .append(d.seed_id == d.best_id ? "best is still the seed"
                                       : "best prompt payload matches the seed")
        .append(")\n");
    return;
  }
  for (const Json& diff : diffs) append_module_diff(out, diff, "      ");
}

void append_candidate_prompt_diffs(std::string& out, const Json& fields) {
  out.append("\n      candidate prompt diffs\n");
  const Json& entries = array_of(fields, "candidate_prompt_diffs");
  if (entries.empty()) {
    out.append("      none\n");
    return;
  }
  std::vector<const Json*> order;
  for (const Json& entry : entries) order.push_back(&entry);
  // Ranks by train score first and heldout second, unlike the table, so the two sections can list
  // candidates in different orders.
  std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
    const double at = finite_number(*a, "train_reward").value_or(kMissing);
    const double bt = finite_number(*b, "train_reward").value_or(kMissing);
    if (at != bt) return at > bt;
    return finite_number(*a, "heldout_reward").value_or(kMissing) >
           finite_number(*b, "heldout_reward").value_or(kMissing);
  });
  for (std::size_t i = 0; i < order.size() && i < 6; ++i) {
    const Json& entry = *order[i];
    out.append("      ").append(short_id(field_text(entry, "candidate_id", "unknown")));
    out.append(" train=").append(fmt_score(field_f64(entry, "train_reward")));
    out.append(" heldout=").append(fmt_score(field_f64(entry, "heldout_reward")));
    out.append(" status=").append(field_text(entry, "status", "-")).append("\n");
    const Json& diff = array_of(entry, "diff");
    // Shows three modules of an entry and counts the rest: a diff of five ends with "... 2 more
    // modules".
    for (std::size_t m = 0; m < diff.size() && m < 3; ++m)
      append_module_diff(out, diff[m], "        ");
    if (diff.size() > 3)
      out.append("        ... ").append(std::to_string(diff.size() - 3)).append(" more modules\n");
  }
  if (order.size() > 6)
    out.append("      ... ").append(std::to_string(order.size() - 6)).append(" more candidates\n");
}

}  // namespace

// Maps each value to one of eight glyphs by its place between the lowest and highest: 0, 0.5, 1
// give indexes 0, 4, 7, that is a blank, "=" and "#". The values must not all be equal, because
// their range is the divisor; `ascii_trajectory` checks that first.
std::string ascii_sparkline(std::span<const double> values) {
  static constexpr std::string_view kGlyphs = " .:-=+*#";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::string out;
  for (double value : values) {
    const double index = std::clamp(std::round((value - *low) / (*high - *low) * 7.0), 0.0, 7.0);
    out.push_back(kGlyphs[static_cast<std::size_t>(index)]);
  }
  return out;
}

std::string ascii_trajectory(std::span<const double> values) {
  if (values.size() < 2) return "flat";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  // Written as a negated comparison so that a NaN spread also counts as flat; a plain `<` test
  // would let it through.
  if (!(*high - *low >= kFlat)) return "flat";
  return ascii_sparkline(values);
}

std::string terminal_score_chart_line(const Json& fields, const Env& env) {
  const Json& candidates = array_of(fields, "candidates");
  // This short form ends without a line break, unlike the full block.
  if (candidates.empty())
    return "\n    " + ansi("1", "GEPA visual summary", env) +
           "\n      chart: " + field_text(fields, "chart_path", "-");
  const Derived d = derive(fields, candidates);
  std::string out;
  append_summary(out, d, env);
  append_table(out, d);
  append_score_scatter(out, d);
  append_baseline(out, fields, d);
  append_candidate_prompt_diffs(out, fields);
  // Every line of the full block ends with a line break, the last one too: the caller's own
  // line break leaves an empty line after it.
  return out;
}

}  // namespace tavro_optimizer_platform::event_visualization
