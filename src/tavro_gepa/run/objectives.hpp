// The objective set a run declares when its inputs are loaded from the task container.
#pragma once

#include <span>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::GepaConfig;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::ObjectiveSetRecord;
using tavro_optimizer_platform::PromptProgram;

// The objective names come from the first of four tiers that yields one: the configured
// `objective_keys`, the objectives of the program's target modules, the "objective" strings of
// the train rows then the heldout rows, and finally "outcome_reward". Each name is declared once,
// in order; a configured selection objective not yet declared goes to the front. Directions
// come from the configured `objective_directions` entry of exactly that name. Cannot fail.
ObjectiveSetRecord declared_objective_set(const GepaConfig& gepa, const PromptProgram& program,
                                          std::span<const Json> train_rows,
                                          std::span<const Json> heldout_rows);

}  // namespace tavro_gepa
