// What a run writes of one of its candidates' frames each time the candidate is stored or
// summarised: the frame as the workspace stores it, that form's canonical text, and the frame's
// seed reward row. A candidate is stored again with every frame it has at each of its changes,
// while its earlier frames stay as they are, so these are made once a frame and kept
// (`GepaRunState::kept_frame_forms`, `candidate_frame_forms`).
#pragma once

#include <cstddef>
#include <string>

#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_gepa {

// The frame as a candidate's snapshot stores it: a frame whose metadata is made from its trace
// alone with its metadata compacted, the form the run's end leaves (so the end finds it stored
// and writes it not again), since its trace's file holds the rest and a resume makes it whole
// from there; any other frame whole (a copy shares its texts), compacted by the end.
tavro_optimizer_platform::SensorFrame stored_sensor_frame(
    const tavro_optimizer_platform::SensorFrame& frame);

// Immutable once made. Every member of `stored` but its metadata is the frame's.
struct FrameForms {
  tavro_optimizer_platform::SensorFrame stored;  // `stored_sensor_frame` of the frame
  std::string stored_text;                       // the canonical text of `stored`
  std::string seed_row_text;                     // `seed_reward_row_text` of the frame
  // About what the value holds: its texts, and its record as much again as its text.
  std::size_t bytes = 0;
};

// The forms of `frame`. Cannot fail.
FrameForms make_frame_forms(const tavro_optimizer_platform::SensorFrame& frame);

}  // namespace tavro_gepa
