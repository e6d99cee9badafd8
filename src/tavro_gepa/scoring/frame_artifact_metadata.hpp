// The compacted form of a sensor frame's metadata: what the run's artifacts and the per-seed
// reward rows keep of it instead of the full rollout trace.
#pragma once

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_gepa {

// Always "schema", "storage_compacted" and "original_metadata_keys"; projections of the
// metadata's "summary", "reward_details" and "rollout_trace" when it has them; and the frame's
// "rollout_trace_payload" artifact references when there are any. Cannot fail.
tavro_optimizer_platform::Json artifact_sensor_frame_metadata(
    const tavro_optimizer_platform::SensorFrame& frame);

// The projections of `artifact_sensor_frame_metadata` ("summary", "reward_details",
// "rollout_trace", "rollout_trace_artifact_refs", each when the frame gives it) put into `out`,
// an object, for a reader that keeps only those.
void put_artifact_metadata_projections(const tavro_optimizer_platform::SensorFrame& frame,
                                       tavro_optimizer_platform::Json& out);

// The metadata's "rollout_trace" cut to what `artifact_sensor_frame_metadata` reads of it: in
// place of the whole trace payload it gives the same result.
tavro_optimizer_platform::Json rollout_trace_reference_inputs(
    const tavro_optimizer_platform::Json& trace);

}  // namespace tavro_gepa
