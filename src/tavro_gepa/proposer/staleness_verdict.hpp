// The staleness reviewer's verdict file as the agent leaves it: reading it and checking its
// verdict word and payload. Depends on nothing but the foundations, so it is fuzzed alone.
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa::codex_app_server {

using tavro_optimizer_platform::Json;

// The verdict document of a verdict file's text: one JSON value, or for several values one
// after another the last one. JSON errors otherwise.
tavro_optimizer_platform::Result<Json> read_verdict_document(std::string_view text);

// The verdict word ("verdict", else "decision", trimmed and lower-cased) is one of accept,
// accept_as_is, discard, drop, patch, repair; a patch or repair carries an object payload
// ("patched_payload", else "payload"). Proposer errors otherwise.
tavro_optimizer_platform::Result<void> check_staleness_verdict(const Json& document);

}  // namespace tavro_gepa::codex_app_server
