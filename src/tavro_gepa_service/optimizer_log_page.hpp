// One page of an optimizer event log's text, checked whole: every line of the run, sequence
// numbers strictly increasing from above 0. Pure, so the service route and the fuzz target share
// it. A last line without its line end that does not parse yet is left for a later read.
#pragma once

#include <cstdint>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

struct OptimizerLogPage {
  tavro_optimizer_platform::Json events;  // array of the page's events in their value form
  std::uint64_t next_sequence = 0;        // the last event's sequence, else `after`
};

// `label` names the log in the invariant messages; `limit` is at least 1.
tavro_optimizer_platform::Result<OptimizerLogPage> optimizer_log_page(std::string_view text,
                                                                      std::string_view label,
                                                                      std::string_view run_id,
                                                                      std::uint64_t after,
                                                                      std::uint64_t limit);

}  // namespace tavro_gepa_service
