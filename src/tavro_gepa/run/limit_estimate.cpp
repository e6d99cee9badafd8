/*
 * Decides after a checkpoint whether to project the run's limits again and whether the result
 * deserves an event. The caller's throttle gates the projection by time and checkpoint count. The
 * summary of the nearest limit is then compared with the one in the writer's last estimate event,
 * and only a major change is emitted and stored. The comparison reads the JSON form on both sides,
 * so a fresh estimate and one from an earlier context are judged alike.
 */
#include "tavro_gepa/run/limit_estimate.hpp"

#include <chrono>
#include <cmath>

#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

namespace tp = tavro_optimizer_platform;

namespace {

constexpr std::chrono::seconds kProjectionInterval{60};
constexpr std::uint64_t kProjectionCheckpoints = 10;

// A null reads back through `json_f64` as no value, so a non-finite amount compares as an absent
// one.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json optional_number(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool has_estimate(const EventWriter& writer) {
  for (std::size_t i = writer.size(); i > 0; --i) {
    if (writer.event_type_at(i - 1) == kLimitEstimateEvent) return true;
  }
  return false;
}


using tavro_optimizer_platform::json_member;

// Missing or non-text on both sides is equal; on one side only, different.
bool text_differs(const Json& a, const Json& b, std::string_view key) {
  const Json* x = json_member(a, key);
  const Json* y = json_member(b, key);
  const bool xs = x && x->is_string();
  const bool ys = y && y->is_string();
  if (!xs && !ys) return false;
  if (xs != ys) return true;
  return x->get_ref<const std::string&>() != y->get_ref<const std::string&>();
}

// The result points into `summary` or at the static null, so it must not be used after `summary`
// is gone.
const Json& forecast_of(const Json& summary) {
  static const Json kNull;
  const Json* f = json_member(summary, "forecast");
  return f ? *f : kNull;
}

std::optional<std::string> confidence_of(const Json& summary) {
  const Json* c = json_member(forecast_of(summary), "confidence");
  if (c && c->is_string()) return c->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<double> json_f64(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// `limit_estimate_major_change` reads limit_id, kind, utilization and the forecast's
// seconds_to_limit and confidence back from earlier events, so these keys must stay the same in
// both places.
Json limit_status_summary(const LimitStatus& status) {
  const auto& f = status.forecast;
  Json forecast{
      {"model", f.model},
      {"predicted_crossing_at", optional_text(f.predicted_crossing_at)},
      {"seconds_to_limit", optional_number(f.seconds_to_limit)},
      {"seconds_to_limit_low", optional_number(f.seconds_to_limit_low)},
      {"seconds_to_limit_high", optional_number(f.seconds_to_limit_high)},
      {"predicted_crossing_at_low", optional_text(f.predicted_crossing_at_low)},
      {"predicted_crossing_at_high", optional_text(f.predicted_crossing_at_high)},
      {"rate_per_second", optional_number(f.rate_per_second)},
      {"confidence", std::string(tp::record::enum_name(f.confidence))},
      {"sample_count", f.sample_count},
      {"updated_at", f.updated_at},
  };
  return Json{
      {"limit_id", status.definition.limit_id},
      {"kind", std::string(status.definition.kind.name())},
      {"source", status.definition.source},
      {"hard", status.definition.hard},
      {"spent", finite_or_null(status.spent)},
      {"reserved", finite_or_null(status.reserved)},
      {"remaining", finite_or_null(status.remaining)},
      {"utilization", finite_or_null(status.utilization)},
      {"max_value", finite_or_null(status.definition.max_value)},
      {"forecast", std::move(forecast)},
  };
}

bool limit_estimate_major_change(const Json& next, const Json& previous) {
  if (text_differs(next, previous, "limit_id") || text_differs(next, previous, "kind")) {
    return true;
  }
  const auto n = json_f64(forecast_of(next), "seconds_to_limit");
  const auto p = json_f64(forecast_of(previous), "seconds_to_limit");
  // Gaining or losing a time to the limit is a change in itself, whatever its size.
  if (n.has_value() != p.has_value()) return true;
  if (n && p) {
    // Reaching zero counts even for a small step, such as from 30 seconds to 0, which the next
    // test would pass over.
    if (*n == 0.0 && *p > 0.0) return true;
    const double diff = std::fabs(*n - *p);
    // Both thresholds must be met: 600 to 500 seconds is major (100 seconds, 17%), 3600 to 3500 is
    // not (under 3%). The floor of 1 avoids a division by zero when the previous time was 0.
    if (diff >= 60.0 && diff / std::max(*p, 1.0) >= 0.1) return true;
  }
  const double nu = json_f64(next, "utilization").value_or(0.0);
  const double pu = json_f64(previous, "utilization").value_or(0.0);
  if (std::fabs(nu - pu) >= 0.05) return true;
  return confidence_of(next) != confidence_of(previous);
}

Result<LimitEstimateUpdate> emit_limit_estimate_update_if_major(
    LimitEstimateThrottle& throttle, EventWriter& writer, std::uint64_t checkpoint_sequence,
    const LimitProjector& project, const EventStreamStore& store, const tp::Env& env) {
  LimitEstimateUpdate update;
  const auto now = env.monotonic_now();
  // The first call in a context, or a feed without an estimate, goes past the throttle.
  if (throttle.last_projection_at && has_estimate(writer)) {
    const auto since =
        std::chrono::duration_cast<std::chrono::seconds>(now - *throttle.last_projection_at);
    const std::uint64_t last = throttle.last_checkpoint_sequence.value_or(0);
    // A sequence at or below the last one counts as no advance; a plain unsigned subtraction would
    // wrap to a huge number.
    const std::uint64_t advanced = checkpoint_sequence > last ? checkpoint_sequence - last : 0;
    // Either measure alone opens the gate: 12 checkpoints within 20 seconds project again. The
    // cast drops fractions, so 59.9 seconds still counts as 59.
    if (since < kProjectionInterval && advanced < kProjectionCheckpoints) return update;
  }

  auto snapshot = project();
  if (!snapshot) {
    update.warning = "limit estimate skipped: " + snapshot.error().to_string();
    return update;
  }
  update.projected = true;
  throttle.last_projection_at = now;
  throttle.last_checkpoint_sequence = checkpoint_sequence;

  if (!snapshot->nearest_limit || snapshot->limits.empty()) return update;
  const std::string& nearest_id = snapshot->nearest_limit->limit_id;
  Json nearest;
  Json limits = Json::array();
  for (const auto& status : snapshot->limits) {
    Json summary = limit_status_summary(status);
    // The summary is copied before the move below empties it. The first status with the nearest id
    // wins.
    if (nearest.is_null() && status.definition.limit_id == nearest_id) nearest = summary;
    limits.push_back(std::move(summary));
  }
  if (nearest.is_null()) return update;

  // The reference is the last emitted estimate, not the last projected one, so slow drift adds up:
  // with the rest unchanged, utilization going 0.40, 0.43, 0.46 is emitted at 0.46.
  if (const auto previous = writer.last_of_type(kLimitEstimateEvent)) {
    const Json* previous_nearest = json_member(previous->fields, "nearest");
    if (previous_nearest && !limit_estimate_major_change(nearest, *previous_nearest)) {
      return update;
    }
  }
  Json fields{{"run_id", snapshot->run_id},
              {"generated_at", snapshot->generated_at},
              {"nearest", std::move(nearest)},
              {"limits", std::move(limits)}};
  TAVRO_TRY_VOID(writer.emit(kLimitEstimateEvent, "Limit ETA estimate updated", std::move(fields)));
  update.emitted = true;
  // An empty `store` skips this step and leaves the event in the writer.
  if (store) TAVRO_TRY_VOID(store(writer));
  return update;
}

}  // namespace tavro_gepa
