// The status words of a rollout as a container reports them, and the reading of what a container
// says of a rollout it is asked for by its id. Pure functions of the answers: no container call.
#pragma once

#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::Result;

// Status words of an asynchronous rollout, read from any JSON the container returned.
// The first of "status", "state", "phase", "success_status" present decides; a value that is
// not a string gives "". Trimmed and ASCII-lower-cased.
std::string rollout_status(const Json& payload);
// The first of "status_detail", "detail", "error" present; a string trimmed, else "".
std::string rollout_status_detail(const Json& payload);
bool is_terminal_rollout_success(const Json& payload);
bool is_terminal_rollout_failure(const Json& payload);
// Succeeds for an active status, else the container error
// "{label} returned unsupported non-terminal status {quoted}: {detail}".
Result<void> ensure_active_rollout_status(const Json& payload, std::string_view label);
// The trimmed id from "rollout_id", else "trace_correlation_id" (the first present decides);
// missing or blank is "async /rollout response must include rollout_id".
Result<std::string> rollout_id_from_payload(const Json& payload);

// What the state answer of a rollout asked for by its id says of it.
enum class HeldRolloutState { EndedWell, EndedInFailure, Active };

// The state answer for rollout `id`: an object whose "rollout_id", when it is a non-blank
// string, is `id` (trimmed), and whose status is terminal or active. Anything else is a
// container error saying what is wrong; the caller then knows nothing of the rollout.
Result<HeldRolloutState> read_held_rollout_state(const Json& answer, std::string_view id);
// The record answer for rollout `id` once its state said it ended well: a readable rollout
// response naming `id` (trimmed), with a terminal success status where it states one and a
// usable reward. Anything else is a container error saying what is wrong.
Result<void> check_held_rollout_record(const Json& record, std::string_view id);

}  // namespace tavro_gepa
