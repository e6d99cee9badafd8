// The digest of a frontier report that the frontier lines print, and the per-member detail
// appended under the detail topic "frontier". Never fails: missing or mistyped fields fall back.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::event_visualization {

struct FrontierSummary {
  std::string best_candidate_text;
  std::string best_train_text;
  std::string coverage_text;
  std::string frontier_seed_coverage_text;
  std::string best_seed_coverage_text;
  std::string covered_tasks_text;
  std::uint64_t frontier_size = 0;
  std::uint64_t train_seed_count = 0;
  std::uint64_t train_row_count = 0;
};

// The seed counts are "train_seed_count", "covered_train_seed_count" and a member's
// "covered_seed_count", or else the task-id counts the engine's reports carry in their place
// ("train_task_id_count", "covered_train_task_id_count", "covered_task_id_count"). Covered task
// ids are listed whether texts (made printable) or integers; other elements are skipped.
FrontierSummary frontier_summary(const Json& fields);

// "[]", all of 1 to 8 items joined by ",", or the first four ",...," the last two "] n=" count.
std::string compact_i64_list(std::span<const std::int64_t> values);
// The same layout over already formatted items.
std::string compact_list(std::span<const std::string> items);

// Appends one line per member (at most 6, then "... n more") when the detail topic "frontier"
// is on; each appended line starts with a line break.
void append_frontier_detail(std::string& line, const Json& fields, const FrontierSummary& summary,
                            const Env& env = Env::process());

}  // namespace tavro_optimizer_platform::event_visualization
