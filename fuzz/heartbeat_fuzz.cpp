// A heartbeat file as another process (or anyone who can write the home) left it: the identity
// read from it, its freshness and the crash records built from it never fail, and the pid is
// only ever taken from a non-negative integer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_gepa_service/ownership/service_identity.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto heartbeat = tp::parse_json(text);
  if (!heartbeat) return 0;
  const auto identity = tavro_gepa_service::ProcessIdentity::from_heartbeat(*heartbeat);
  if (identity.pid != 0) {
    const auto pid = heartbeat->find("pid");
    check(pid != heartbeat->end() && pid->is_number_unsigned(), "pid read from a non-integer");
  }
  (void)tavro_gepa_service::heartbeat_is_fresh(*heartbeat);
  const tp::Json quarantined = {{"heartbeat", nullptr}, {"lock", nullptr}};
  const auto stale = tavro_gepa_service::stale_heartbeat_crash(*heartbeat, identity.pid, quarantined);
  const auto orphan = tavro_gepa_service::orphan_sidecar_crash(*heartbeat, identity.pid);
  check(stale["peer"] == *heartbeat && orphan["peer"] == *heartbeat, "peer not kept whole");
  (void)tp::write_canonical(stale);
  return 0;
}
