// The score chart of a finished run: train and heldout rewards per candidate in registration
// order, the seed and delivered candidate marked, and the prompt modules that differ from the
// seed. As a JSON object (the fields of "score_chart.written") and as a fixed-size SVG whose
// bytes depend only on the chart and the run id.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tavro_gepa/state/run_records.hpp"

namespace tavro_gepa {

// The entries {"module", "before", "after"} of every module whose text differs between the two
// candidates, modules in ascending byte order; a module missing on one side counts as "".
// Empty when either is missing or both have the same id.
Json prompt_payload_diff(const CandidateRecord* first, const CandidateRecord* second);

// The chart object: rows for the candidates that have a train reward, their prompt diffs
// against the seed, the seed and best ids and the chart's file path.
Json score_chart_value(std::span<const CandidateRecord> candidates, std::size_t best_index,
                       const std::filesystem::path& score_chart_path);

// "&" first, then "<", ">", '"' and "'" as XML entities.
std::string xml_escape(std::string_view text);

// The 920 by 520 SVG document of a chart object, one element per line.
std::string render_score_chart_svg(const Json& chart, std::string_view run_id);

}  // namespace tavro_gepa
