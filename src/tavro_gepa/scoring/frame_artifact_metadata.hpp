// The compacted form of a sensor frame's metadata: what the run's artifacts and the per-seed
// reward rows keep of it instead of the full rollout trace.
#pragma once

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_gepa {

// Always "schema", "storage_compacted" and "original_metadata_keys"; projections of the
// metadata's "summary", "reward_details" and "rollout_trace" when it has them; and the frame's
// "rollout_trace_payload" artifact references when there are any. Metadata in that form already
// is given back as it is. Cannot fail.
tavro_optimizer_platform::Json artifact_sensor_frame_metadata(
    const tavro_optimizer_platform::SensorFrame& frame);

// The frame's reference to its rollout trace's file (kind "rollout_trace_payload"), the first
// when it has several; null when it has none.
const tavro_optimizer_platform::ArtifactRef* rollout_trace_artifact_ref(
    const tavro_optimizer_platform::SensorFrame& frame);

// Whether the frame's metadata is in the form `artifact_sensor_frame_metadata` gives.
bool has_artifact_sensor_frame_metadata(const tavro_optimizer_platform::SensorFrame& frame);

// The projections of `artifact_sensor_frame_metadata` ("summary", "reward_details",
// "rollout_trace", "rollout_trace_artifact_refs", each when the frame gives it) put into `out`,
// an object, for a reader that keeps only those.
void put_artifact_metadata_projections(const tavro_optimizer_platform::SensorFrame& frame,
                                       tavro_optimizer_platform::Json& out);

// The metadata's "rollout_trace" cut to what `artifact_sensor_frame_metadata` reads of it: in
// place of the whole trace payload it gives the same result.
tavro_optimizer_platform::Json rollout_trace_reference_inputs(
    const tavro_optimizer_platform::Json& trace);

// A rollout's frame metadata made from its trace payload alone, as the frame builder makes it:
// "rollout_trace" the payload, "summary" the payload's summary when it has a member,
// "reward_details" the details of the payload's reward information when it has them. The
// trace's file holds the payload, so a frame whose metadata is this (see the next) is stored
// with its metadata compacted from the start and made whole again from the file.
tavro_optimizer_platform::Json frame_metadata_from_trace(tavro_optimizer_platform::Json trace);

// Whether `frame_metadata_from_trace` of the frame's "rollout_trace" gives its metadata, byte
// for byte, and the frame refers to the trace's file: its metadata holds no other member and
// its "summary" and "reward_details" are those the trace gives. Read from the metadata's text,
// parsing only the trace's outcome.
bool metadata_made_from_trace(const tavro_optimizer_platform::SensorFrame& frame);

}  // namespace tavro_gepa
