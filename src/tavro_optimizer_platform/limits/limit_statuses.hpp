// The limits of a snapshot alone, for a reader that needs no progress events.
#pragma once

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"

namespace tavro_optimizer_platform {

// `LimitEngine(input).snapshot(env)` with `events` left empty: no event is made and no event
// id hashed; every other member is the same.
LimitSnapshot limit_statuses(LimitEngineInput input, const Env& env = Env::process());

}  // namespace tavro_optimizer_platform
