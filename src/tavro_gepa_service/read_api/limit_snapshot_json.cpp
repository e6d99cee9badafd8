// The JSON form of a limit snapshot, in a unit of its own: GCC 12 at -O3 reports a false
// "may be used uninitialized" inside the record reader's default-constructed `LimitStatus`
// items, which any unit that declares the record's codec instantiates.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_optimizer_platform/codec/declare.hpp"

namespace tavro_gepa_service {

tavro_optimizer_platform::Json limit_snapshot_json(
    const tavro_optimizer_platform::LimitSnapshot& snapshot) {
  return tavro_optimizer_platform::record::to_json(snapshot);
}

tavro_optimizer_platform::Json limit_event_json(
    const tavro_optimizer_platform::LimitProgressEvent& event) {
  return tavro_optimizer_platform::record::to_json(event);
}

}  // namespace tavro_gepa_service
