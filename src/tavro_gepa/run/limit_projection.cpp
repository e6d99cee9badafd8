/*
 * Adds a run's generations and candidates limits to a limit engine input, lets the engine evaluate
 * them beside the budget limits, then puts its own forecast on the generations limit. Definitions,
 * observations and the later lookup meet through the ids of `gepa_limit_id`, so all of them must
 * use it. The forecast takes generation durations from start and end checkpoints, picks a model by
 * how many there are, and scales the result by the generations left. The nearest limit is chosen
 * last, since the new forecast can change which one it is.
 */
#include "tavro_gepa/run/limit_projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/limits/limit_statuses.hpp"

namespace tavro_gepa {

namespace tp = tavro_optimizer_platform;

namespace {

constexpr std::string_view kSchema = "limit_engine.v1";

std::optional<double> epoch_seconds(std::string_view text) {
  auto parsed = tp::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return parsed->epoch_seconds();
}

// Clamping keeps very large settings from wrapping round to a small candidates limit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// True only when the generation is set, so callers may dereference it without a further check. The
// same holds for `is_generation_end`.
bool is_generation_start(const CheckpointSummaryRecord& s) {
  return s.checkpoint_kind == "gepa_cursor" && s.run_state == "generation_start" &&
         s.generation.has_value();
}

bool is_generation_end(const CheckpointSummaryRecord& s) {
  return s.checkpoint_kind == "generation_boundary" && s.generation.has_value();
}

// The values are matched to the fields by position, and several neighbours are strings, so a
// swapped pair would still compile.
tp::LimitObservation observation(std::string_view run_id, std::string_view limit_id,
                                 std::string_view at, std::string_view kind,
                                 std::string source_id, double spent) {
  return {std::string(run_id), std::string(limit_id), std::string(at), std::string(kind),
          std::move(source_id), spent, 0.0};
}

// Factors applied to the estimated seconds to get the early and late ends of a forecast.
struct Band {
  double low;
  double high;
};

// An estimate of 1000 seconds becomes 750 to 1500 at medium confidence. The late side reaches
// further than the early side at each known confidence; an unknown one gives a range without
// width.
Band band_of(ForecastConfidence confidence) {
  switch (confidence) {
    case ForecastConfidence::High: return {0.85, 1.2};
    case ForecastConfidence::Medium: return {0.75, 1.5};
    case ForecastConfidence::Low: return {0.5, 2.25};
    case ForecastConfidence::Unknown: break;
  }
  return {1.0, 1.0};
}

// Needs at least one value, as an empty span would divide zero by zero. `phase_forecast` calls it
// only once it has a duration.
double mean(std::span<const double> values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

std::string gepa_limit_id(std::string_view run_id, const LimitKind& kind) {
  std::string id(run_id);
  id += ':';
  id += kind.name();
  return id;
}

LimitDefinition gepa_search_limit_definition(std::string_view run_id, LimitKind kind, bool hard,
                                             Json source, double max_value) {
  LimitDefinition def;
  def.schema_version = std::string(kSchema);
  // The id is built while `kind` still holds its value; the move below takes it.
  def.limit_id = gepa_limit_id(run_id, kind);
  def.run_id = std::string(run_id);
  def.kind = std::move(kind);
  def.scope = "run";
  def.max_value = max_value;
  def.hard = hard;
  def.stop_policy = "gepa_search_plan";
  def.source = "gepa_config";
  def.metadata = tp::JsonObject{{"algorithm", Json("gepa")}, {"source", std::move(source)}};
  return def;
}

void append_gepa_search_limits(LimitEngineInput& input, const GepaSearchLimitSettings& settings,
                               std::string_view now,
                               std::span<const CheckpointSummaryRecord> summaries,
                               const std::optional<GepaCursorCounters>& cursor) {
  append_gepa_search_records(input, settings, summaries);
  append_gepa_cursor_observations(input, settings, now, cursor);
}

void append_gepa_search_records(LimitEngineInput& input, const GepaSearchLimitSettings& settings,
                                std::span<const CheckpointSummaryRecord> summaries) {
  // The returned vector lives until the loop ends, so its elements can be moved out.
  for (LimitDefinition& definition : gepa_search_limit_definitions(settings))
    input.definitions.push_back(std::move(definition));
  append_gepa_checkpoint_observations(input.observations, settings, summaries);
}

std::vector<LimitDefinition> gepa_search_limit_definitions(
    const GepaSearchLimitSettings& settings) {
  const std::string& run_id = settings.run_id;
  const LimitKind generations{LimitKind::Tag::Generations, {}};
  const LimitKind candidates{LimitKind::Tag::Candidates, {}};
  // A setting of 0 becomes a limit of 1, which keeps the maximum above zero.
  const std::uint64_t max_generations = std::max<std::uint64_t>(settings.max_generations, 1);
  // With 10 generations of 4 proposals the limit is 10 * 4 + 1 = 41, the last one being the seed.
  // Zero proposals count as one, giving 11.
  const std::uint64_t max_candidates = saturating_add(
      saturating_mul(settings.max_generations,
                     std::max<std::uint64_t>(settings.proposals_per_generation, 1)),
      1);
  std::vector<LimitDefinition> definitions;
  definitions.push_back(gepa_search_limit_definition(
      run_id, generations, true, Json{{"configured_by", "gepa.max_generations"}},
      static_cast<double>(max_generations)));
  // This limit is not hard, unlike the generations limit. Its source keeps the two settings as
  // configured, before any raising to 1, so they may not multiply out to the maximum.
  definitions.push_back(gepa_search_limit_definition(
      run_id, candidates, false,
      Json{{"configured_by", "gepa.max_generations * gepa.proposals_per_generation + seed"},
           {"max_generations", settings.max_generations},
           {"proposals_per_generation", settings.proposals_per_generation},
           {"seed_candidates", 1}},
      static_cast<double>(max_candidates)));
  return definitions;
}

void append_gepa_checkpoint_observations(std::vector<tp::LimitObservation>& observations,
                                         const GepaSearchLimitSettings& settings,
                                         std::span<const CheckpointSummaryRecord> summaries) {
  const std::string& run_id = settings.run_id;
  const std::string generations_id =
      gepa_limit_id(run_id, LimitKind{LimitKind::Tag::Generations, {}});
  const std::string candidates_id =
      gepa_limit_id(run_id, LimitKind{LimitKind::Tag::Candidates, {}});
  for (const auto& summary : summaries) {
    // A checkpoint without a generation still counts for the candidates limit.
    if (summary.generation) {
      observations.push_back(observation(run_id, generations_id, summary.created_at,
                                         "checkpoint", summary.checkpoint_id,
                                         static_cast<double>(*summary.generation)));
    }
    observations.push_back(observation(run_id, candidates_id, summary.created_at, "checkpoint",
                                       summary.checkpoint_id,
                                       static_cast<double>(summary.candidate_count)));
  }
}

void append_gepa_cursor_observations(LimitEngineInput& input,
                                     const GepaSearchLimitSettings& settings, std::string_view now,
                                     const std::optional<GepaCursorCounters>& cursor) {
  const std::string& run_id = settings.run_id;
  if (cursor) {
    const std::string generations_id =
        gepa_limit_id(run_id, LimitKind{LimitKind::Tag::Generations, {}});
    const std::string candidates_id =
        gepa_limit_id(run_id, LimitKind{LimitKind::Tag::Candidates, {}});
    // The cursor brings no checkpoint id here, so the source id is made from the run id, with an
    // ending that tells its two observations apart.
    input.observations.push_back(observation(run_id, generations_id, now, "gepa_cursor",
                                             "cursor:" + run_id + ":current:generation",
                                             static_cast<double>(cursor->generation)));
    input.observations.push_back(observation(run_id, candidates_id, now, "gepa_cursor",
                                             "cursor:" + run_id + ":current:candidates",
                                             static_cast<double>(cursor->candidate_count)));
  }
}

LimitSnapshot project_gepa_limit_snapshot(const GepaSearchLimitSettings& settings,
                                          LimitEngineInput budget_input,
                                          std::span<const CheckpointSummaryRecord> summaries,
                                          const std::optional<GepaCursorCounters>& cursor,
                                          std::string_view now, const tp::Env& env,
                                          bool with_events) {
  // The engine gets the same moment that the cursor observations and the phase forecast use, so
  // their times agree.
  budget_input.now = std::string(now);
  // Must come before the engine call, which takes the input by move.
  append_gepa_search_limits(budget_input, settings, now, summaries, cursor);
  LimitSnapshot snapshot = with_events
                               ? tp::LimitEngine(std::move(budget_input)).snapshot(env)
                               : tp::limit_statuses(std::move(budget_input), env);
  // Runs on the finished snapshot, because it replaces a forecast the engine has already made.
  apply_gepa_phase_forecasts(snapshot, settings, cursor, summaries, now);
  return snapshot;
}

std::vector<double> completed_generation_durations(
    std::span<const CheckpointSummaryRecord> summaries) {
  std::map<std::uint64_t, double> starts;
  for (const auto& s : summaries) {
    // Later start markers of a generation are ignored once one has been kept, so a repeated start
    // does not shorten the measured duration.
    if (!is_generation_start(s) || starts.contains(*s.generation)) continue;
    // An unreadable start time leaves the generation without a start.
    if (auto at = epoch_seconds(s.created_at)) starts.emplace(*s.generation, *at);
  }
  std::vector<double> durations;
  // A second pass lets an end marker find its start whatever their order in the history. Each end
  // marker is measured by itself: a start at 100 with ends at 160 and 200 gives durations of 60
  // and 100.
  for (const auto& s : summaries) {
    if (!is_generation_end(s)) continue;
    auto start = starts.find(*s.generation);
    auto end = epoch_seconds(s.created_at);
    if (start == starts.end() || !end) continue;
    const double d = *end - start->second;
    // Drops an end at or before its start, which would pull the estimate down.
    if (std::isfinite(d) && d > 0.0) durations.push_back(d);
  }
  return durations;
}

LimitForecast gepa_phase_limit_forecast(double seconds, std::string_view run_id,
                                        std::string_view limit_id, std::string_view model,
                                        ForecastConfidence confidence, std::uint64_t sample_count,
                                        std::string_view now) {
  const Band band = band_of(confidence);
  // Written so that NaN also becomes 0, since it fails the comparison.
  const double s = seconds > 0.0 ? seconds : 0.0;
  LimitForecast f;
  f.schema_version = std::string(kSchema);
  // The id depends on the limit, the time and the model only. Two forecasts that differ just in
  // seconds or confidence share it.
  f.forecast_id =
      "limit_forecast_" +
      tp::stable_json_hash(Json{{"limit_id", limit_id}, {"updated_at", now}, {"model", model}})
          .substr(0, 16);
  f.run_id = std::string(run_id);
  f.limit_id = std::string(limit_id);
  f.model = std::string(model);
  f.seconds_to_limit = s;
  f.seconds_to_limit_low = s * band.low;
  f.seconds_to_limit_high = s * band.high;
  f.predicted_crossing_at = tp::add_seconds(s, now);
  f.predicted_crossing_at_low = tp::add_seconds(s * band.low, now);
  f.predicted_crossing_at_high = tp::add_seconds(s * band.high, now);
  // The time comes from durations and not from a spending rate, so there is none to report.
  f.rate_per_second = std::nullopt;
  f.confidence = confidence;
  f.sample_count = sample_count;
  f.updated_at = std::string(now);
  return f;
}

namespace {

// The replacement forecast of the generations limit, none to keep the engine's.
std::optional<LimitForecast> phase_forecast(const GepaSearchLimitSettings& settings,
                                            const GepaCursorCounters& cursor,
                                            std::span<const CheckpointSummaryRecord> summaries,
                                            std::string_view limit_id, std::string_view now) {
  // The comparison guards the unsigned subtraction: a cursor past the maximum leaves 0 instead of
  // a huge number.
  const std::uint64_t remaining = cursor.generation < settings.max_generations
                                      ? settings.max_generations - cursor.generation
                                      : 0;
  if (remaining == 0) {
    return gepa_phase_limit_forecast(0.0, settings.run_id, limit_id, "exhausted",
                                     ForecastConfidence::High, 0, now);
  }
  const std::vector<double> d = completed_generation_durations(summaries);
  const std::size_t n = d.size();

  // How long the current generation has been running. It stays 0 if `now` is unreadable or the
  // generation has no readable start.
  double elapsed = 0.0;
  if (auto now_s = epoch_seconds(now)) {
    std::optional<double> latest;
    for (const auto& s : summaries) {
      if (!is_generation_start(s) || *s.generation != cursor.generation) continue;
      // The latest start is used here, while completed durations use the first, so a generation
      // started again is timed from its newest start.
      if (auto at = epoch_seconds(s.created_at)) latest = latest ? std::max(*latest, *at) : *at;
    }
    if (latest) elapsed = std::max(*now_s - *latest, 0.0);
  }
  if (!std::isfinite(elapsed)) elapsed = 0.0;

  double estimate = 0.0;
  std::string_view model;
  ForecastConfidence confidence = ForecastConfidence::Unknown;
  // With no completed generation, the running one stands in for a full duration: 120 seconds
  // elapsed with 5 left gives 120 * 5 - 120 = 480. Under one second is too little to scale up, so
  // the engine's forecast stays.
  if (n == 0) {
    if (elapsed < 1.0) return std::nullopt;
    estimate = elapsed;
    model = "phase_elapsed_fallback";
    confidence = ForecastConfidence::Low;
  } else if (n <= 2) {
    estimate = mean(d);
    model = "phase_generation_mean";
    confidence = ForecastConfidence::Medium;
  } else {
    // Three or more durations allow a first-order autoregression, which measures how far a
    // deviation from the mean carries over to the next generation. Durations 10, 20, 40, 50 have
    // mean 30, `num` 300 and `den` 600, so the coefficient is 0.5 and the next estimate is 30 +
    // 0.5 * 20 = 40.
    const double m = mean(d);
    double num = 0.0;
    double den = 0.0;
    // Stops one short of the end because each step also reads the following duration.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      num += (d[i] - m) * (d[i + 1] - m);
      den += (d[i] - m) * (d[i] - m);
    }
    // Equal durations make `den` zero, and the estimate is then just the mean. The clamp limits
    // how strongly the last deviation counts when there are few samples.
    const double coefficient = den > 0.0 ? std::clamp(num / den, -0.8, 0.95) : 0.0;
    estimate = std::max(m + coefficient * (d[n - 1] - m), 0.0);
    model = "phase_generation_ar1";
    confidence = ForecastConfidence::High;
  }
  // An estimate floored to zero above is refused here, leaving the engine's forecast in place.
  if (!std::isfinite(estimate) || estimate <= 0.0) return std::nullopt;
  // `remaining` includes the generation now running, so its elapsed time is taken off: 40 seconds
  // each with 3 left and 15 elapsed gives 105. A generation that overruns the whole estimate gives
  // 0, not a negative time.
  const double seconds = std::max(estimate * static_cast<double>(remaining) - elapsed, 0.0);
  if (!std::isfinite(seconds)) return std::nullopt;
  return gepa_phase_limit_forecast(seconds, settings.run_id, limit_id, model, confidence, n, now);
}

}  // namespace

void apply_gepa_phase_forecasts(LimitSnapshot& snapshot, const GepaSearchLimitSettings& settings,
                                const std::optional<GepaCursorCounters>& cursor,
                                std::span<const CheckpointSummaryRecord> summaries,
                                std::string_view now) {
  if (!cursor) return;
  const std::string limit_id =
      gepa_limit_id(settings.run_id, LimitKind{LimitKind::Tag::Generations, {}});
  auto status = std::find_if(snapshot.limits.begin(), snapshot.limits.end(),
                             [&](const auto& s) { return s.definition.limit_id == limit_id; });
  if (status == snapshot.limits.end()) return;
  // When the engine already sees nothing left, its own forecast is kept.
  if (status->remaining > 0.0) {
    if (auto forecast = phase_forecast(settings, *cursor, summaries, limit_id, now)) {
      status->forecast = std::move(*forecast);
    }
  }
  // Recomputed even if no forecast was replaced. Limits without a time are passed over, and on a
  // tie the earlier one in the list stays.
  const tp::LimitStatus* nearest = nullptr;
  for (const auto& s : snapshot.limits) {
    if (!s.forecast.seconds_to_limit) continue;
    if (nearest == nullptr || *s.forecast.seconds_to_limit < *nearest->forecast.seconds_to_limit) {
      nearest = &s;
    }
  }
  // The limit id in this forecast is what `emit_limit_estimate_update_if_major` uses to find the
  // nearest limit in the list. With no timed limit it is cleared, and no estimate event follows.
  snapshot.nearest_limit = nearest ? std::optional(nearest->forecast) : std::nullopt;
}

}  // namespace tavro_gepa
