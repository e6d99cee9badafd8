// One rollout against the task container: the dispatch settings, the submission (synchronous,
// or asynchronous with polling under a deadline), the transport retries, the status words of an
// asynchronous rollout, and the builder that turns a container answer into a rollout outcome.
//
// Everything here but the outcome builder is free of shared mutable state: several threads may
// each run a dispatch at once with their own copy of the client and settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/executor/rollout_status.hpp"
#include "tavro_gepa/executor/runtime_outcome.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::Result;

// Fixed when a dispatch starts; each worker of a batch holds a copy.
struct RolloutDispatchSettings {
  std::string submission_mode;  // trimmed, ASCII lower case; blank stays blank
  std::chrono::milliseconds poll_interval{250};
  std::chrono::seconds async_timeout{600};
  std::chrono::milliseconds retry_backoff{200};
  std::uint32_t max_retries = 2;
  // A rollout is first asked for by its request's "rollout_id" and sent only when the
  // container does not hold it: set where an earlier process may have sent it and died before
  // its answer was stored. A synchronous rollout is asked for only from a container whose
  // client knows its trace route (`ContainerClient::trace_route`): only that says it serves a
  // rollout sent synchronously by its id.
  bool ask_before_submitting = false;

  bool operator==(const RolloutDispatchSettings&) const = default;
};

// The longest asynchronous time-out honoured (a larger setting is clamped), so the deadline
// always fits the monotonic clock.
inline constexpr std::chrono::seconds kMaxRolloutAsyncTimeout{365LL * 24 * 3600};

// From the gepa section: the mode normalised, the poll interval at least 1 ms, the time-out at
// least 1 s (and at most `kMaxRolloutAsyncTimeout`), a 200 ms back-off and 2 retries.
RolloutDispatchSettings rollout_dispatch_settings(
    const tavro_optimizer_platform::TavroOptimizerConfig& config);

// A soft problem of a dispatch: what the container answered for a rollout asked for by its id
// was no rollout record, so the rollout was sent again.
struct RolloutLookupWarning {
  std::string rollout_id;
  std::string route;   // the path asked, such as "/rollouts/r-1/state"
  std::string reason;  // what was wrong with the answer

  bool operator==(const RolloutLookupWarning&) const = default;
};

// Runs one rollout and returns the container's final answer. Blocks for the whole rollout.
// Transport failures (`Http`) repeat the attempt up to `max_retries` times after 200 ms, 400 ms;
// an asynchronous rollout an earlier attempt had started is polled again rather than submitted
// again, and one given up on is asked to stop, so no started rollout is left running. With
// `ask_before_submitting` (see there), a rollout whose id the container answers for (its state,
// then its record) is followed to its end or read, not sent; one it does not hold (an HTTP
// status of 4xx), or that ended in failure, is sent. An answer to that asking that is not a
// rollout record (another rollout's, a status neither terminal nor active, a record that does
// not read or has not ended well, a status of 5xx) is never taken for an outcome: the rollout is
// sent, and `warnings` (when given) receives what was wrong. A synchronous rollout still
// running is followed until `async_timeout` has passed, then sent. Every other failure is
// returned at once. `stop` ends polling early (an asynchronous rollout is asked to stop, and
// the dispatch fails). `env` supplies the clock and the sleeps.
Result<Json> dispatch_rollout_with_retries(
    const tavro_optimizer_platform::ContainerClient& client, const Json& request,
    const RolloutDispatchSettings& settings,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process(),
    std::stop_token stop = {}, std::vector<RolloutLookupWarning>* warnings = nullptr);

// The request as used for cache look-ups, keys and storage: an object loses "submission_mode";
// anything else is copied unchanged.
Json rollout_cache_request(const Json& request);

// Checks the answer (a readable rollout response with a rollout id and a numeric reward),
// completes its usage with the static OpenAI price estimate where the container reported no
// positive cost, else, where it reported no cost at all, with `estimated_cost_usd` (the
// configured cost of one rollout) when set, and builds the outcome with the three dispatch
// fields absent. Every figure of the run's cost is summed from what this leaves in the usage.
Result<RuntimeRolloutOutcome> rollout_outcome_from_value(
    std::string candidate_id, Json response, std::string cache_key, bool cache_hit,
    std::string stage, std::string example_id, std::string_view provider, std::string_view model,
    std::optional<double> estimated_cost_usd = std::nullopt);

// The provider whose static prices complete a rollout's usage: the policy's while its section is
// enabled, none otherwise. A container that runs its own model is never priced as a model the
// run does not use, so the run's one cost figure is what the container reported.
std::string_view priced_policy_provider(const tavro_optimizer_platform::PolicyConfig& policy);

// Seconds of a monotonic duration as a float (whole seconds plus nanoseconds / 1e9).
double elapsed_seconds(std::chrono::nanoseconds elapsed);

}  // namespace tavro_gepa
