// The live estimate of when a run reaches its limits: after each persisted step the run's
// limits are projected (at most once per minute or per ten checkpoints within one run context
// once an estimate exists) and "optimizer.limit.estimate_updated" is emitted only when the
// nearest limit changed materially against the latest such event already in the feed, so a
// step that reopens the run does not repeat an unchanged estimate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::EventStreamRecord;
using tavro_optimizer_platform::EventWriter;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::LimitSnapshot;
using tavro_optimizer_platform::LimitStatus;
using tavro_optimizer_platform::Result;

inline constexpr std::string_view kLimitEstimateEvent = "optimizer.limit.estimate_updated";

// Kept by the run context: when the last projection ran and the checkpoint sequence then.
struct LimitEstimateThrottle {
  std::optional<tavro_optimizer_platform::Env::MonotonicTime> last_projection_at;
  std::optional<std::uint64_t> last_checkpoint_sequence;
};

// The compact form of one limit carried by the event; non-finite amounts are null.
Json limit_status_summary(const LimitStatus& status);

// The member as a float when it is a number, else none.
std::optional<double> json_f64(const Json& value, std::string_view key);

// True when the nearest summary `next` differs materially from `previous`.
bool limit_estimate_major_change(const Json& next, const Json& previous);

// What the estimate update did. Telemetry never fails a step: a projection that could not be
// made (a run without run limits, a read error) is reported here as a warning.
struct LimitEstimateUpdate {
  bool projected = false;
  bool emitted = false;
  std::optional<std::string> warning;
};

using LimitProjector = std::function<Result<LimitSnapshot>()>;
using EventStreamStore = std::function<Result<void>(const EventWriter&)>;

// Projects through `project` unless throttled and emits the estimate event on a major change,
// then stores the writer's records through `store`. Fails only when the emit or the store
// fails. `throttle` changes only after a successful projection.
Result<LimitEstimateUpdate> emit_limit_estimate_update_if_major(
    LimitEstimateThrottle& throttle, EventWriter& writer, std::uint64_t checkpoint_sequence,
    const LimitProjector& project, const EventStreamStore& store,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

}  // namespace tavro_gepa
