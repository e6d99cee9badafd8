/*
 * Turns the candidates' rewards into a chart object and draws that object as SVG text. The drawing
 * works from the JSON alone: it collects the rows, derives a value range from their finite
 * rewards, and maps each reward to a pixel position through one shared plot. Values that are
 * missing or of the wrong type are left out of the drawing instead of failing it. Elements are
 * appended from back to front, since later SVG elements cover earlier ones.
 */
#include "tavro_gepa/finalize/score_chart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa {

namespace {

// The plot area ends at 76 + 802 = 878 on the right and 76 + 326 = 402 at the bottom. The SVG text
// below repeats 76, 878 and 402 as literals, so a change here must be made there as well.
constexpr double kLeft = 76.0;
constexpr double kTop = 76.0;
constexpr double kPlotWidth = 802.0;
constexpr double kPlotHeight = 326.0;
constexpr std::string_view kFont = "Inter, ui-sans-serif, system-ui, sans-serif";
constexpr std::string_view kTrainColor = "#2563eb";
constexpr std::string_view kHeldoutColor = "#d97706";

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The view points into the candidate's own text and is valid only while that candidate is alive
// and unchanged.
std::string_view module_text(const CandidateRecord& candidate, const std::string& module) {
  const auto& fields = candidate.payload.fields;
  const auto found = fields.find(module);
  return found == fields.end() ? std::string_view() : std::string_view(found->second);
}

std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

// Rows store null for a heldout reward that was not measured, and null is not a number, so such a
// row simply yields no point.
std::optional<double> finite_number(const Json& row, std::string_view key) {
  if (!row.is_object()) return std::nullopt;
  const auto found = row.find(key);
  if (found == row.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

bool is_true(const Json& row, std::string_view key) {
  if (!row.is_object()) return false;
  const auto found = row.find(key);
  return found != row.end() && found->is_boolean() && found->get<bool>();
}

std::string chart_text(const Json& chart, std::string_view key) {
  if (chart.is_object()) {
    const auto found = chart.find(key);
    if (found != chart.end() && found->is_string()) return found->get<std::string>();
  }
  return "-";
}

// The unsigned test comes before the integer test because the latter accepts unsigned values too,
// and reading a very large one as signed would change it. Without a usable index the row's place
// in the list is the label.
std::string row_label(const Json& row, std::size_t position) {
  if (row.is_object()) {
    const auto found = row.find("index");
    if (found != row.end()) {
      if (found->is_string()) return found->get<std::string>();
      if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
      if (found->is_number_integer()) return std::to_string(found->get<std::int64_t>());
    }
  }
  return std::to_string(position);
}

// Value range and coordinates of one chart.
struct Plot {
  double lower = 0.0;
  double upper = 1.0;
  double span = 1.0;
  std::size_t rows = 0;

  // SVG coordinates grow downwards, so the value is subtracted from the upper bound. With a range
  // of 0 to 1, a reward of 0.5 lands at 0.5 * 326 + 76 = 239.
  double y(double value) const { return (upper - value) / span * kPlotHeight + kTop; }
  double x(std::size_t position) const {
    // A single row sits in the middle, at 76 + 401 = 477, which also keeps the division below from
    // having a zero divisor. With three rows, position 1 gives the same 477.
    if (rows == 1) return kLeft + 401.0;
    return kLeft + static_cast<double>(position) / static_cast<double>(rows - 1) * kPlotWidth;
  }
};

// The range always covers 0 to 1 and widens only for rewards outside it, so charts with ordinary
// scores share one scale. Rewards from -0.5 to 1.2 give a lower bound of -0.5, an upper bound of
// 1.2 and a span of 1.7.
Plot plot_for(const std::vector<Json>& rows) {
  Plot plot;
  plot.rows = rows.size();
  bool any = false;
  double low = 0.0;
  double high = 0.0;
  for (const Json& row : rows) {
    for (std::string_view key : {"train_reward", "heldout_reward"}) {
      if (auto value = finite_number(row, key)) {
        // The first finite value replaces the initial zeros, which are placeholders and not
        // measurements.
        low = any ? std::min(low, *value) : *value;
        high = any ? std::max(high, *value) : *value;
        any = true;
      }
    }
  }
  if (any) {
    plot.upper = std::max(1.0, high);
    plot.lower = std::min(0.0, low);
  }
  // The upper bound is at least 1 and the lower at most 0, so the divisor used by the y mapping is
  // not zero.
  plot.span = std::max(plot.upper - plot.lower, 0.001);
  return plot;
}

// `dashes` (an SVG dash array, or empty for a solid line) lets a line drawn over an equal one
// leave the one below visible.
std::string polyline(const std::vector<Json>& rows, const Plot& plot, std::string_view key,
                     std::string_view color, std::string_view dashes = {}) {
  std::string points;
  // A row without a finite value adds no point, so the line runs straight from the row before it
  // to the row after it. The x position still counts the skipped row, which keeps points above
  // their labels.
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (auto value = finite_number(rows[j], key)) {
      points += one_decimal(plot.x(j));
      points += ',';
      points += one_decimal(plot.y(*value));
      points += ' ';
    }
  }
  // With no points there is no element at all; the check also has to precede the removal of the
  // trailing space.
  if (points.empty()) return {};
  points.pop_back();
  const std::string dash_attribute =
      dashes.empty() ? std::string() : fmt::format(" stroke-dasharray=\"{}\"", dashes);
  return fmt::format(
      "<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"2.5\"{} points=\"{}\"/>\n", color,
      dash_attribute, points);
}

}  // namespace

Json prompt_payload_diff(const CandidateRecord* first, const CandidateRecord* second) {
  Json diff = Json::array();
  if (first == nullptr || second == nullptr || first->candidate_id == second->candidate_id) {
    return diff;
  }
  // The set merges the module names of both sides, so a module present in just one of them is
  // compared too, each name once and in sorted order.
  std::set<std::string> modules;
  for (const auto& [module, text] : first->payload.fields) modules.insert(module);
  for (const auto& [module, text] : second->payload.fields) modules.insert(module);
  for (const std::string& module : modules) {
    const std::string_view before = module_text(*first, module);
    const std::string_view after = module_text(*second, module);
    if (before == after) continue;
    diff.push_back(Json{{"module", module}, {"before", before}, {"after", after}});
  }
  return diff;
}

// A candidate without a train reward is left out of the rows, even if it has a heldout reward. The
// index field keeps the position in the full list: if candidate 1 of 0, 1 and 2 has no train
// reward, the rows carry the indexes 0 and 2.
Json score_chart_value(std::span<const CandidateRecord> candidates, std::size_t best_index,
                       const std::filesystem::path& score_chart_path) {
  const CandidateRecord* seed = candidates.empty() ? nullptr : &candidates.front();
  // An index past the end marks no row as best and leaves the best id and the diff from the seed
  // empty.
  const CandidateRecord* best = best_index < candidates.size() ? &candidates[best_index] : nullptr;
  Json rows = Json::array();
  Json diff_rows = Json::array();
  Json train_values = Json::array();
  Json heldout_values = Json::array();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const CandidateRecord& candidate = candidates[i];
    if (!candidate.train_reward) continue;
    train_values.push_back(*candidate.train_reward);
    if (candidate.heldout_reward) heldout_values.push_back(*candidate.heldout_reward);
    Json lift = nullptr;
    // The seed pointer is not null inside this loop, because the loop body needs at least one
    // candidate. A seed at 0.5 and a candidate at 0.75 give a lift of 0.25; if either was not
    // measured the lift stays null, which differs from a lift of zero.
    if (candidate.heldout_reward && seed->heldout_reward) {
      lift = *candidate.heldout_reward - *seed->heldout_reward;
    }
    Json row{{"index", i},
             {"candidate_id", candidate.candidate_id},
             {"source", candidate.source},
             {"status", candidate.status},
             {"train_reward", *candidate.train_reward},
             {"heldout_reward", optional_number(candidate.heldout_reward)},
             {"lift_vs_seed", std::move(lift)},
             {"is_seed", i == 0},
             {"is_best", i == best_index}};
    rows.push_back(std::move(row));
    if (i == 0) continue;
    Json diff = prompt_payload_diff(seed, &candidate);
    // Candidates whose prompts equal the seed's keep their score row but get no diff entry.
    if (diff.empty()) continue;
    diff_rows.push_back(Json{{"index", i},
                             {"candidate_id", candidate.candidate_id},
                             {"source", candidate.source},
                             {"status", candidate.status},
                             {"train_reward", *candidate.train_reward},
                             {"heldout_reward", optional_number(candidate.heldout_reward)},
                             {"diff", std::move(diff)}});
  }
  Json chart = Json::object();
  chart["candidates"] = std::move(rows);
  chart["candidate_prompt_diffs"] = std::move(diff_rows);
  chart["train_values"] = std::move(train_values);
  chart["heldout_values"] = std::move(heldout_values);
  chart["seed_candidate_id"] = seed ? seed->candidate_id : std::string();
  chart["best_candidate_id"] = best ? best->candidate_id : std::string();
  chart["baseline_to_best_diff"] = prompt_payload_diff(seed, best);
  chart["chart_path"] = tavro_optimizer_platform::display_path(score_chart_path);
  return chart;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is replaced once, so the ampersands of inserted entities are not escaped
  // again: a<b&c becomes a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters pass through
  // unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Anything but an object with a candidates array is drawn as an empty chart, with title, grid and
// legend but no points. Text taken from the chart or the run id must go through xml_escape, or a
// character such as < would break the document.
std::string render_score_chart_svg(const Json& chart, std::string_view run_id) {
  std::vector<Json> rows;
  if (chart.is_object()) {
    const auto found = chart.find("candidates");
    if (found != chart.end() && found->is_array()) rows.assign(found->begin(), found->end());
  }
  const Plot plot = plot_for(rows);

  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"920\" height=\"520\" "
         "viewBox=\"0 0 920 520\" role=\"img\" aria-label=\"GEPA train and heldout score "
         "chart\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fbfaf7\"/>\n";
  svg += fmt::format(
      "<text x=\"76\" y=\"34\" font-family=\"{}\" font-size=\"20\" font-weight=\"700\" "
      "fill=\"#1d2327\">GEPA train/heldout score chart</text>\n",
      kFont);
  svg += fmt::format(
      "<text x=\"76\" y=\"56\" font-family=\"{}\" font-size=\"12\" fill=\"#5e666d\">run={}  "
      "seed={}  best={}</text>\n",
      kFont, xml_escape(run_id), xml_escape(chart_text(chart, "seed_candidate_id")),
      xml_escape(chart_text(chart, "best_candidate_id")));
  // Five grid lines split the range into quarters. For 0 to 1 the labels run from 0.000 to 1.000,
  // and the lines from y 402 up to y 76.
  for (int k = 0; k < 5; ++k) {
    const double tick = plot.lower + plot.span * k * 0.25;
    const double y = plot.y(tick);
    svg += fmt::format(
        "<line x1=\"76.0\" y1=\"{0}\" x2=\"878.0\" y2=\"{0}\" stroke=\"#e1ded8\" "
        "stroke-width=\"1\"/>\n",
        one_decimal(y));
    // The baseline is set 4 units below the grid line so that the digits look centred on it.
    svg += fmt::format(
        "<text x=\"64.0\" y=\"{}\" text-anchor=\"end\" font-family=\"{}\" font-size=\"11\" "
        "fill=\"#626a70\">{:.3f}</text>\n",
        one_decimal(y + 4.0), kFont, tick);
  }
  svg += "<line x1=\"76.0\" y1=\"402.0\" x2=\"878.0\" y2=\"402.0\" stroke=\"#9aa0a6\" "
         "stroke-width=\"1.2\"/>\n";
  svg += "<line x1=\"76.0\" y1=\"76.0\" x2=\"76.0\" y2=\"402.0\" stroke=\"#9aa0a6\" "
         "stroke-width=\"1.2\"/>\n";
  svg += polyline(rows, plot, "train_reward", kTrainColor);
  // Dashed over the train line, so that equal scores show both.
  svg += polyline(rows, plot, "heldout_reward", kHeldoutColor, "7 5");
  // Circles come after both lines so that they stay on top. Position j fixes the x coordinate,
  // while the label shows the row's own index, so labels may skip numbers though the spacing is
  // even.
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const Json& row = rows[j];
    const std::string x = one_decimal(plot.x(j));
    const bool best = is_true(row, "is_best");
    if (auto train = finite_number(row, "train_reward")) {
      svg += fmt::format(
          "<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\" stroke=\"#ffffff\" "
          "stroke-width=\"1.5\"/>\n",
          x, one_decimal(plot.y(*train)), best ? "5.4" : "4.0", kTrainColor);
    }
    if (auto heldout = finite_number(row, "heldout_reward")) {
      // Best is tested before seed, so a seed that is also the best candidate gets the larger
      // circle and the dark outline.
      const char* radius = best ? "6.2" : (is_true(row, "is_seed") ? "5.0" : "4.4");
      svg += fmt::format(
          "<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\" stroke=\"{}\" "
          "stroke-width=\"1.7\"/>\n",
          x, one_decimal(plot.y(*heldout)), radius, kHeldoutColor,
          best ? "#111827" : "#ffffff");
    }
    svg += fmt::format(
        "<text x=\"{}\" y=\"424.0\" text-anchor=\"middle\" font-family=\"{}\" font-size=\"11\" "
        "fill=\"#626a70\">{}</text>\n",
        x, kFont, xml_escape(row_label(row, j)));
  }
  svg += fmt::format(
      "<text x=\"477.0\" y=\"444.0\" text-anchor=\"middle\" font-family=\"{}\" font-size=\"12\" "
      "fill=\"#1f2937\">candidate (evaluation order)</text>\n",
      kFont);
  svg += fmt::format(
      "<line x1=\"76.0\" y1=\"462.0\" x2=\"100.0\" y2=\"462.0\" stroke=\"{}\" "
      "stroke-width=\"3\"/>\n",
      kTrainColor);
  svg += fmt::format(
      "<text x=\"108.0\" y=\"466.0\" font-family=\"{}\" font-size=\"13\" "
      "fill=\"#1f2937\">train</text>\n",
      kFont);
  // The dash pattern matches the one passed for the heldout line above; change both together.
  svg += fmt::format(
      "<line x1=\"170.0\" y1=\"462.0\" x2=\"194.0\" y2=\"462.0\" stroke=\"{}\" "
      "stroke-width=\"3\" stroke-dasharray=\"7 5\"/>\n",
      kHeldoutColor);
  svg += fmt::format(
      "<text x=\"202.0\" y=\"466.0\" font-family=\"{}\" font-size=\"13\" "
      "fill=\"#1f2937\">heldout</text>\n",
      kFont);
  svg += fmt::format(
      "<text x=\"76.0\" y=\"492.0\" font-family=\"{}\" font-size=\"12\" fill=\"#5e666d\">"
      "Candidate order follows evaluation order. Larger heldout score selects the final best "
      "candidate.</text>\n",
      kFont);
  svg += "</svg>\n";
  return svg;
}

}  // namespace tavro_gepa
