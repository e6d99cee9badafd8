// The pause request body reader over arbitrary bytes: it either fails or gives a time-out
// within 1 to 14400 seconds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_gepa_service/scheduling/pause_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto timeout = tavro_gepa_service::pause_timeout_from_body(body);
  if (!timeout) return 0;
  tavro_fuzz::check(*timeout >= 1 && *timeout <= tavro_gepa_service::kMaxPauseSeconds,
                    "time-out outside its range accepted");
  tavro_fuzz::check(!body.empty() || *timeout == tavro_gepa_service::kDefaultPauseSeconds,
                    "empty body is not the default");
  return 0;
}
