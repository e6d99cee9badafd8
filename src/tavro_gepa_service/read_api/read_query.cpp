/*
 * Turns raw query texts into numbers, page windows and time bounds, keeping no state. `paginate`
 * asks `page_window` for the positions, moves those entries out and wraps them with `page_object`;
 * a caller that wants to build only the shown entries can call the two itself. Paging values that
 * cannot be read fall back to defaults, whereas `strict_query_u64` reports an error.
 */
#include "tavro_gepa_service/read_api/read_query.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;

namespace {

std::uint64_t page_size(const QueryMap& query) {
  auto it = query.find("limit");
  if (it == query.end()) return kDefaultPageSize;
  const auto parsed = parse_query_u64(it->second);
  if (!parsed) return kDefaultPageSize;
  // A limit of 0 gives 1 and 500 gives 200, but a number too large for 64 bits does not parse and
  // gives 50. The minimum of 1 keeps the next cursor moving forward.
  return std::clamp<std::uint64_t>(*parsed, 1, kMaxPageSize);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits, so a decoded byte is not decoded again: "%2541" becomes "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> parse_query_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap. With `value` 1844674407370955161 a
    // last digit 5 reaches the maximum and passes, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::uint64_t> strict_query_u64(const QueryMap& query, std::string_view name,
                                       std::uint64_t fallback) {
  auto it = query.find(std::string(name));
  if (it == query.end()) return fallback;
  if (auto value = parse_query_u64(it->second)) return *value;
  return tavro_optimizer_platform::fail(
      OptimizerError::config(std::string(name) + " must be a non-negative integer"));
}

PageWindow page_window(std::size_t count, const QueryMap& query) {
  const std::uint64_t size = page_size(query);
  std::uint64_t offset = 0;
  if (auto it = query.find("cursor"); it != query.end())
    offset = parse_query_u64(it->second).value_or(0);
  // An offset at or past the end is an empty last page, however large: never a wrapped sum.
  if (offset >= count) return {count, count, std::nullopt};
  const std::uint64_t end = offset + size;  // offset < count, so no overflow
  PageWindow window{static_cast<std::size_t>(offset),
                    static_cast<std::size_t>(std::min<std::uint64_t>(end, count)), std::nullopt};
  // With 120 entries and a limit of 50, cursor 50 gives [50, 100) and next cursor 100; cursor 100
  // gives [100, 120) and none. A page ending exactly at the last entry has no next cursor either.
  if (end < count) window.next_cursor = end;
  return window;
}

Json page_object(Json items, const std::optional<std::uint64_t>& next_cursor) {
  return Json{{"items", std::move(items)},
              {"next_cursor", next_cursor ? Json(std::to_string(*next_cursor)) : Json(nullptr)}};
}

Json paginate(std::vector<Json> entries, const QueryMap& query) {
  const PageWindow window = page_window(entries.size(), query);
  Json items = Json::array();
  for (std::size_t i = window.begin; i < window.end; ++i) items.push_back(std::move(entries[i]));
  return page_object(std::move(items), window.next_cursor);
}

std::string submission_bound(std::string_view raw, bool round_up) {
  std::string text = percent_decode(raw);
  // Only a date-time with an offset is converted; the stored form itself has none.
  const auto instant = tavro_optimizer_platform::parse_rfc3339(text);
  if (!instant) return text;
  std::int64_t seconds = instant->unix_seconds;
  // For 12:00:00.5 a lower bound becomes 12:00:01, which leaves out a run stored at 12:00:00, and
  // an upper bound becomes 12:00:00, which keeps it.
  if (round_up && instant->nanoseconds > 0 && seconds < INT64_MAX) ++seconds;
  // The same instant written in UTC: "YYYY-MM-DDTHH:MM:SSZ", brought to the stored form.
  auto utc = tavro_optimizer_platform::format_rfc3339_instant({seconds, 0, 0, true});
  if (!utc) return text;
  std::string stored = std::move(*utc);
  // The bounds are compared as text, and a space sorts before 'T', so a 'T' left in would misplace
  // runs of the same day.
  if (stored.size() == 20 && stored[10] == 'T' && stored.back() == 'Z') {
    stored[10] = ' ';
    stored.pop_back();
  }
  return stored;
}

}  // namespace tavro_gepa_service
