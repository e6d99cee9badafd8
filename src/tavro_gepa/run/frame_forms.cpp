/*
 * Makes both forms of a frame in one pass: the stored form comes first because its canonical text
 * is taken from it, while the seed row is made from the full frame.
 */
#include "tavro_gepa/run/frame_forms.hpp"

#include <utility>

#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_gepa/scoring/seed_rewards.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

tavro_optimizer_platform::SensorFrame stored_sensor_frame(
    const tavro_optimizer_platform::SensorFrame& frame) {
  return metadata_made_from_trace(frame) ? artifact_sensor_frame(frame) : frame;
}

FrameForms make_frame_forms(const tavro_optimizer_platform::SensorFrame& frame) {
  FrameForms out;
  out.stored = stored_sensor_frame(frame);
  out.stored_text = tavro_optimizer_platform::record::canonical_text(out.stored);
  out.seed_row_text = seed_reward_row_text(frame);
  // Stored text of 1000 bytes and a row of 200 add 2200 to the struct's size.
  out.bytes = sizeof(FrameForms) + 2 * out.stored_text.size() + out.seed_row_text.size();
  return out;
}

}  // namespace tavro_gepa
