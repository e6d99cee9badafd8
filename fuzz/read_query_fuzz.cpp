// The read lists' query readers: a query text split as the connection splits it, then the
// strict numbers, the page window and the submission bounds over its values. None may crash,
// and a page window always lies inside its list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/read_api/read_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto target = tavro_gepa_service::split_path_query("/runs?" + std::string(text));
  for (const auto& [name, value] : target.query) {
    (void)tavro_gepa_service::parse_query_u64(value);
    (void)tavro_gepa_service::strict_query_u64(target.query, name, 0);
    (void)tavro_gepa_service::submission_bound(value, true);
    (void)tavro_gepa_service::submission_bound(value, false);
  }
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{120}}) {
    const auto window = tavro_gepa_service::page_window(count, target.query);
    if (window.begin > window.end || window.end > count) std::abort();
    if (window.next_cursor && *window.next_cursor >= count) std::abort();
  }
  return 0;
}
