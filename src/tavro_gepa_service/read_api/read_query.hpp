// The query parameters the read lists share: strict unsigned numbers, the one paging rule
// (offset cursors as decimal text, 1 to 200 entries, 50 by default) and the submission-time
// bounds of the run list. Pure functions of the raw query texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

inline constexpr std::uint64_t kDefaultPageSize = 50;
inline constexpr std::uint64_t kMaxPageSize = 200;

// An optional '+', then one or more ASCII digits fitting in 64 bits; none otherwise.
std::optional<std::uint64_t> parse_query_u64(std::string_view text);

// The default when `name` is absent; its value by `parse_query_u64`, else the configuration
// error "{name} must be a non-negative integer".
tavro_optimizer_platform::Result<std::uint64_t> strict_query_u64(const QueryMap& query,
                                                                 std::string_view name,
                                                                 std::uint64_t fallback);

// The positions [begin, end) of a list of `count` entries that the "limit" and "cursor" of
// `query` select, and the cursor of the page after it. Unreadable values take the defaults.
struct PageWindow {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::uint64_t> next_cursor;
};
PageWindow page_window(std::size_t count, const QueryMap& query);

// The page object {"items", "next_cursor"} of an already ordered list.
tavro_optimizer_platform::Json page_object(tavro_optimizer_platform::Json items,
                                           const std::optional<std::uint64_t>& next_cursor);
tavro_optimizer_platform::Json paginate(std::vector<tavro_optimizer_platform::Json> entries,
                                        const QueryMap& query);

// A "since"/"until" bound as compared with the stored submission texts. `round_up` rounds a
// fraction of a second up (a lower bound) instead of down.
std::string submission_bound(std::string_view raw, bool round_up);

}  // namespace tavro_gepa_service
