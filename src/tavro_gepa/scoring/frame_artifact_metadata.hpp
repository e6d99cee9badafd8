// The compacted form of a sensor frame's metadata: what the run's artifacts and the per-seed
// reward rows keep of it instead of the full rollout trace.
#pragma once

#include <filesystem>
#include <memory>

#include "tavro_optimizer_platform/base/hashing.hpp"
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

// The whole metadata of a frame made from its trace alone, let go of while the trace's file
// holds it (`let_go_of_whole_metadata`): made again from the file at each read. A file that is
// no longer the one the frame refers to (its size and digest), or whose metadata is not the text
// let go of, gives the frame's compacted metadata instead, the form the frame has once its run
// has ended and its traces' files are gone.
class FrameTraceMetadata final : public tavro_optimizer_platform::JsonObjectText::Source {
 public:
  FrameTraceMetadata(std::filesystem::path file, const tavro_optimizer_platform::ArtifactRef& ref,
                     tavro_optimizer_platform::Sha256Digest whole,
                     tavro_optimizer_platform::JsonObjectText compacted);
  std::string make() const override;
  // `artifact_sensor_frame_metadata` of the frame, kept when the whole was let go of.
  const tavro_optimizer_platform::JsonObjectText& compacted() const { return compacted_; }

 private:
  std::filesystem::path file_;
  std::uint64_t bytes_ = 0;
  std::string sha256_;
  tavro_optimizer_platform::Sha256Digest whole_{};
  tavro_optimizer_platform::JsonObjectText compacted_;
};

// The frame's source of its whole metadata, when it was let go of; null otherwise.
const FrameTraceMetadata* let_go_metadata(const tavro_optimizer_platform::SensorFrame& frame);

// Lets go of the frame's whole metadata when it is made from its trace alone
// (`metadata_made_from_trace`) and its trace's file, under `run_dir`, holds it: reads of the
// metadata then make it again from the file. Whether it did. Reads the metadata once, not the
// file.
bool let_go_of_whole_metadata(tavro_optimizer_platform::SensorFrame& frame,
                              const std::filesystem::path& run_dir);

}  // namespace tavro_gepa
