/*
 * Turns budget records into timed readings of each run limit and, from those, into amounts left,
 * utilization and a forecast of when the limit is reached. Limits become definitions keyed
 * "run:kind"; admissions, commits, open reservations, phase timings and the current ledger become
 * observations; these are sorted by time and folded per limit, so that the last one gives the
 * amounts and the readable ones give the points of the rate estimate. The same fold is offered
 * with events, without events, as a base that later observations extend, and directly over
 * borrowed records. These paths agree only while they share one sort order, one filter on usable
 * values and one order of making observations. An extension is refused when a new observation
 * would not sort strictly after what is already folded.
 */
#include "tavro_optimizer_platform/limits/limit_engine.hpp"
#include "tavro_optimizer_platform/limits/limit_statuses.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_optimizer_platform {

namespace record {

// Accepts two shapes: an object whose single member "custom" holds a string, or the plain name of
// a built-in kind. A string that names no built-in kind fails as an invalid value, and other JSON
// as an invalid type; an unknown name is not turned into a custom kind.
Decoded<void> Codec<LimitKind>::read(Source& s, LimitKind& out, std::string_view expecting) {
  Json value = TAVRO_TRY(s.take());
  if (value.is_object() && value.size() == 1 && value.contains("custom") &&
      value["custom"].is_string()) {
    out = LimitKind::custom(value["custom"].get<std::string>());
    return {};
  }
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    // Walks the enumerators by number, so it relies on `CostUsd` being the first tag, `Custom` the
    // last, and no gaps between them. A tag placed outside that range would be written by name but
    // would not read back.
    for (auto tag = LimitKind::Tag::CostUsd; tag != LimitKind::Tag::Custom;
         tag = static_cast<LimitKind::Tag>(static_cast<int>(tag) + 1)) {
      if (LimitKind{tag, {}}.name() == name) {
        out = LimitKind{tag, {}};
        return {};
      }
    }
    return std::unexpected(s.error(invalid_value(describe_string(name), expecting)));
  }
  return std::unexpected(s.error(invalid_type(describe_found(value), expecting)));
}

// The inverse of `read`. A custom kind is written as an object, so one whose name happens to be
// "cost_usd" still reads back as custom and not as the built-in kind.
Json Codec<LimitKind>::write(const LimitKind& kind) {
  if (kind.tag == LimitKind::Tag::Custom) return Json{{"custom", kind.custom_name}};
  return std::string(kind.name());
}

}  // namespace record

namespace {

constexpr std::string_view kSchema = "limit_engine.v1";

// Rate model constants.
constexpr double kMinPointGapSeconds = 1.0;
// The two weights add up to 1, so the blend stays between the two rates: earlier 1 and later 3
// give 0.55 + 1.35 = 1.9.
constexpr double kTwoRateEarlierWeight = 0.55;
constexpr double kTwoRateLaterWeight = 0.45;
// The range allowed for the lag-one coefficient. Staying inside -1 and 1 keeps the forecast rate
// from moving further from the mean than the last rate did.
constexpr double kPhiLow = -0.8;
constexpr double kPhiHigh = 0.95;
// Weights of the running average and of the next rate; they add up to 1, so the result stays
// within the range of the rates.
constexpr double kEwmaKeep = 0.65;
constexpr double kEwmaNew = 0.35;
// The estimate may exceed the average growth between the first and last point by at most this
// factor.
constexpr double kAverageRateCap = 1.5;
constexpr std::size_t kHighConfidenceRates = 8;
// Exactly representable as a double and the first whole value that a signed 64-bit integer cannot
// hold, so it has to be excluded with `>=` before the cast.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Factors on the estimated seconds to the limit, giving its early and late bound.
struct Bounds {
  double low;
  double high;
};

// The interval widens as confidence falls and reaches further to the late side: an estimate of 100
// seconds becomes 75 to 150 at medium confidence. The default serves low and unknown.
Bounds bound_factors(ForecastConfidence confidence) {
  switch (confidence) {
    case ForecastConfidence::High: return {0.85, 1.2};
    case ForecastConfidence::Medium: return {0.75, 1.5};
    default: return {0.5, 2.25};
  }
}

// The sort key of a timestamp text: unreadable texts first, then by instant, then by text.
struct TimeKey {
  std::optional<Rfc3339Instant> instant;
  // Borrowed: the text the key was made from has to outlive the key.
  std::string_view text;
};

TimeKey time_key(std::string_view text) { return {parse_rfc3339(text), text}; }

// <0, 0 or >0 as `a` comes before, with or after `b`.
int compare_time(const TimeKey& a, const TimeKey& b) {
  // Exactly one of the two reads here, and the unreadable one goes first.
  if (a.instant.has_value() != b.instant.has_value()) return a.instant.has_value() ? 1 : -1;
  if (a.instant) {
    if (instant_before(*a.instant, *b.instant)) return -1;
    if (instant_before(*b.instant, *a.instant)) return 1;
  }
  // Reached when neither text reads or both name the same instant. Comparing the texts keeps two
  // spellings of one instant, such as different offsets, in a fixed order.
  return a.text.compare(b.text);
}

// The order of every fold here: time, limit id, source kind, source id. It is strict, so two
// observations equal in these four give false both ways, whatever their amounts; the stable sorts
// then leave them in input order. Callers that test whether something sorts after the last
// observation therefore refuse a tie.
bool observation_before(const TimeKey& ta, const LimitObservation& a, const TimeKey& tb,
                        const LimitObservation& b) {
  if (int c = compare_time(ta, tb); c != 0) return c < 0;
  if (int c = a.limit_id.compare(b.limit_id); c != 0) return c < 0;
  if (int c = a.source_kind.compare(b.source_kind); c != 0) return c < 0;
  return a.source_id.compare(b.source_id) < 0;
}

// The indexes of `items` sorted stably by a time text, then an id text.
template <typename T, typename TimeOf, typename IdOf>
std::vector<const T*> sorted_by_time(std::span<const T> items, TimeOf time_of, IdOf id_of) {
  // Parses each time once up front instead of in every comparison. The keys and the returned
  // pointers refer into `items`, which must stay alive and unchanged while they are used.
  std::vector<std::pair<TimeKey, const T*>> keyed;
  keyed.reserve(items.size());
  for (const T& item : items) keyed.emplace_back(time_key(time_of(item)), &item);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (int c = compare_time(a.first, b.first); c != 0) return c < 0;
    return id_of(*a.second) < id_of(*b.second);
  });
  std::vector<const T*> out;
  out.reserve(keyed.size());
  for (const auto& [key, item] : keyed) out.push_back(item);
  return out;
}

double as_double(std::uint64_t value) { return static_cast<double>(value); }

double utilization_of(double used, double max_value) {
  // Written as a negation so that NaN is caught as well as zero and negative limits, before the
  // division.
  if (!(max_value > 0.0)) return 0.0;
  // Spending past the limit still reads as 1.0; the excess shows up in `spent` and `reserved`
  // alone.
  return std::clamp(used / max_value, 0.0, 1.0);
}

// Reservations count against the limit just as spending does: with a limit of 10, 7 spent and 5
// reserved, the result is 0 and not -2. The exact 0.0 given here is what `forecast_limit` tests
// for exhaustion.
double remaining_within(double max_value, double spent, double reserved) {
  const double remaining = max_value - spent - reserved;
  return remaining > 0.0 ? remaining : 0.0;
}

// `push_definition` applies the same test, so definitions built from run limits pass it unchanged;
// it matters for definitions a caller supplies.
bool usable_definition(const LimitDefinition& d) {
  return std::isfinite(d.max_value) && d.max_value > 0.0;
}

// Spent and reserved of one kind in a ledger snapshot; none for a cost the ledger does not know.
struct Amounts {
  double spent;
  double reserved;
};

// Maps a kind to its ledger columns. Kinds without such columns, for example train rollouts or
// candidates, give none and so produce no observation. The wall seconds spent come from the
// caller, because they are summed from phase timings; only their reserved part is read from the
// ledger.
std::optional<Amounts> ledger_amounts(const BudgetLedgerSnapshot& ledger, LimitKind::Tag tag,
                                      double wall_spent) {
  using Tag = LimitKind::Tag;
  switch (tag) {
    case Tag::CostUsd:
      if (!ledger.spent_cost_usd) return std::nullopt;
      return Amounts{*ledger.spent_cost_usd, ledger.reserved_cost_usd};
    case Tag::PromptTokens:
      return Amounts{as_double(ledger.spent_prompt_tokens), as_double(ledger.reserved_prompt_tokens)};
    case Tag::CompletionTokens:
      return Amounts{as_double(ledger.spent_completion_tokens),
                     as_double(ledger.reserved_completion_tokens)};
    case Tag::TotalTokens:
      return Amounts{as_double(ledger.spent_total_tokens), as_double(ledger.reserved_total_tokens)};
    case Tag::TotalRollouts:
      return Amounts{as_double(ledger.spent_rollouts), as_double(ledger.reserved_rollouts)};
    case Tag::WallSeconds:
      return Amounts{wall_spent, as_double(ledger.reserved_wall_seconds)};
    default:
      return std::nullopt;
  }
}

// The amount a reservation holds against one kind, or none when it holds nothing. The caller makes
// no observation for none, so a reservation of tokens alone leaves no trace on the cost limit.
std::optional<double> reservation_amount(const BudgetReservationRecord& r, LimitKind::Tag tag) {
  using Tag = LimitKind::Tag;
  auto count = [](std::optional<std::uint64_t> v) -> std::optional<double> {
    // A zero is treated like a missing value: it would add nothing to the running total, only an
    // extra observation.
    if (!v || *v == 0) return std::nullopt;
    return as_double(*v);
  };
  switch (tag) {
    case Tag::CostUsd:
      if (!r.max_cost_usd || !std::isfinite(*r.max_cost_usd) || !(*r.max_cost_usd > 0.0)) {
        return std::nullopt;
      }
      return r.max_cost_usd;
    case Tag::PromptTokens: return count(r.max_prompt_tokens);
    case Tag::CompletionTokens: return count(r.max_completion_tokens);
    case Tag::TotalTokens: return count(r.max_total_tokens);
    case Tag::TotalRollouts: return count(r.max_rollouts);
    case Tag::WallSeconds: return count(r.max_wall_seconds);
    default: return std::nullopt;
  }
}

// The statuses in which a reservation still holds budget. A status not listed here is taken as
// closed and left out of the reserved total.
bool open_reservation_status(std::string_view status) {
  return status == "active" || status == "leased" || status == "planned" || status == "running" ||
         status == "reserved";
}

// One test for both ways of summing timings; an unequal test would let the prefix sums and the
// plain loop of `TimingSums` disagree.
bool usable_wall_seconds(const std::optional<double>& seconds) {
  return seconds && std::isfinite(*seconds) && *seconds > 0.0;
}

// The moment at which a timing's seconds count as spent: its finish, or the time it was recorded
// when no finish is stored. The view borrows from `timing`.
std::string_view timing_moment(const LimitTimingSample& timing) {
  return timing.finished_at ? std::string_view(*timing.finished_at)
                            : std::string_view(timing.recorded_at);
}

// The estimated growth per second of `spent`, or none; sets the model and confidence.
std::optional<double> estimate_rate(const std::vector<std::pair<double, double>>& points,
                                    LimitForecast& forecast) {
  // Each rate comes from two neighbouring points. Pairs less than a second apart or without growth
  // are dropped, not merged with the next: (0, 0), (0.5, 1), (2, 4) leaves the single rate 3 / 1.5
  // = 2. Every rate kept is therefore positive.
  std::vector<double> rates;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double dt = points[i].first - points[i - 1].first;
    const double dv = points[i].second - points[i - 1].second;
    if (dt >= kMinPointGapSeconds && dv > 0.0) rates.push_back(dv / dt);
  }
  const std::size_t n = rates.size();
  // No growth was seen, so there is no rate; the model and confidence are still set for the
  // forecast to report.
  if (n == 0) {
    forecast.model = "insufficient_samples";
    forecast.confidence = ForecastConfidence::Unknown;
    return std::nullopt;
  }
  // Too few rates for a correlation between neighbours: one is used as it is, two are blended by
  // the fixed weights.
  if (n <= 2) {
    forecast.model = "ewma_fallback";
    forecast.confidence = ForecastConfidence::Low;
    return n == 1 ? rates[0] : kTwoRateEarlierWeight * rates[0] + kTwoRateLaterWeight * rates[1];
  }
  forecast.model = "ar1";
  forecast.confidence =
      n >= kHighConfidenceRates ? ForecastConfidence::High : ForecastConfidence::Medium;
  // Predicts the next rate from the last one: the mean plus the last deviation scaled by `phi`,
  // the correlation of neighbouring rates. For rates 1, 1, 4 the mean is 2, `a` is 1 - 2 = -1, `b`
  // is 1 + 1 = 2, so `phi` is -0.5 and the estimate is 2 - 0.5 * 2 = 1.
  const double mean = std::accumulate(rates.begin(), rates.end(), 0.0) / static_cast<double>(n);
  double a = 0.0;
  double b = 0.0;
  // Stops one short of the end, because each step pairs a rate with its successor; the last rate
  // therefore does not enter `b`.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    a += (rates[k] - mean) * (rates[k + 1] - mean);
    b += (rates[k] - mean) * (rates[k] - mean);
  }
  // Equal rates make `b` zero; `phi` is then 0 and the estimate is the mean, instead of a division
  // by zero.
  const double phi = b > 0.0 ? std::clamp(a / b, kPhiLow, kPhiHigh) : 0.0;
  const double estimate = std::max(mean + phi * (rates[n - 1] - mean), 0.0);
  // A prediction cut off at zero would mean the limit is never reached, so the weighted average
  // takes over. It starts from a positive rate and mixes in positive rates.
  if (estimate > 0.0) return estimate;
  double ewma = rates[0];
  for (std::size_t k = 1; k < n; ++k) ewma = kEwmaKeep * ewma + kEwmaNew * rates[k];
  return ewma;
}

// `prefixed_hash_id("limit_event", {limit_id, run_id, source_id, source_kind, timestamp})`
// without building and normalising a JSON value per event: the normalisation drops "run_id"
// and "timestamp" and leaves the three other members as they are, so the hash is that of the
// canonical text of those three.
std::string limit_event_id(const LimitObservation& o) {
  // The members stand in sorted order without spaces, as in the canonical text. Any change in
  // order, spacing or escaping changes the ids of events. As neither run nor time is hashed,
  // observations of the same limit and source share one id at whatever moment they are taken.
  std::string canonical = "{\"limit_id\":";
  write_string(o.limit_id, canonical);
  canonical.append(",\"source_id\":");
  write_string(o.source_id, canonical);
  canonical.append(",\"source_kind\":");
  write_string(o.source_kind, canonical);
  canonical.push_back('}');
  std::string id = "limit_event_";
  id.append(sha256_text(canonical), 0, 16);
  return id;
}

// The forecast of one limit from the points of its events (epoch seconds and spent, for those
// with a readable time and a usable amount), its event count and what remains.
LimitForecast forecast_limit(const LimitDefinition& definition,
                             const std::vector<std::pair<double, double>>& points,
                             std::size_t event_count, double remaining, const std::string& moment) {
  LimitForecast f;
  f.schema_version = kSchema;
  f.forecast_id = limit_forecast_id(definition.limit_id, moment);
  f.run_id = definition.run_id;
  f.limit_id = definition.limit_id;
  f.updated_at = moment;

  // Exact comparison is right here, since `remaining_within` gives a literal 0.0 once nothing is
  // left. The crossing is put at the moment itself, with no rate, and the sample count is the
  // number of events, including those that gave no point.
  if (remaining == 0.0) {
    f.model = "exhausted";
    f.seconds_to_limit = f.seconds_to_limit_low = f.seconds_to_limit_high = 0.0;
    f.predicted_crossing_at = f.predicted_crossing_at_low = f.predicted_crossing_at_high = moment;
    f.confidence = ForecastConfidence::High;
    f.sample_count = event_count;
    return f;
  }

  // Points, not events: an event with an unreadable time or a negative amount is not a sample for
  // the estimate.
  f.sample_count = points.size();

  std::optional<double> estimate = estimate_rate(points, f);
  // The forecast goes back with its model, confidence and sample count but without seconds or
  // crossing times, which also keeps it out of the choice of the nearest limit.
  if (!estimate || !std::isfinite(*estimate) || !(*estimate > 0.0)) return f;

  // A rate needs two points, so after the return above `points` cannot be empty.
  const auto& [t_first, v_first] = points.front();
  const auto& [t_last, v_last] = points.back();
  // The overall average reins in a burst: growth from 0 to 10 over 100 seconds averages 0.1, so
  // the estimate is held to 0.15 at most. The cap can only lower the estimate, and it is skipped
  // when the ends show no net growth or lie less than a second apart.
  if (t_last - t_first >= kMinPointGapSeconds && v_last > v_first) {
    const double average = (v_last - v_first) / (t_last - t_first);
    if (std::isfinite(average) && average > 0.0) {
      estimate = std::min(*estimate, kAverageRateCap * average);
    }
  }

  const Bounds factors = bound_factors(f.confidence);
  // With 30 remaining at 0.1 per second this gives 300 seconds, and 225 to 450 as bounds at medium
  // confidence.
  const double seconds = std::max(remaining / *estimate, 0.0);
  f.rate_per_second = estimate;
  f.seconds_to_limit = seconds;
  f.seconds_to_limit_low = std::max(seconds * factors.low, 0.0);
  f.seconds_to_limit_high = std::max(seconds * factors.high, 0.0);
  // `add_seconds` may give none, for an unreadable moment or a date out of range; the seconds
  // fields stay set in that case, so the two kinds of field need separate checks.
  f.predicted_crossing_at = add_seconds(seconds, moment);
  f.predicted_crossing_at_low = add_seconds(*f.seconds_to_limit_low, moment);
  f.predicted_crossing_at_high = add_seconds(*f.seconds_to_limit_high, moment);
  return f;
}

}  // namespace

// These texts are the JSON form of a kind and the tail of its limit ids, so changing one changes
// stored values and ids. For a custom kind the view borrows `custom_name` and lasts no longer than
// the kind.
std::string_view LimitKind::name() const {
  switch (tag) {
    case Tag::CostUsd: return "cost_usd";
    case Tag::TotalRollouts: return "total_rollouts";
    case Tag::TrainRollouts: return "train_rollouts";
    case Tag::HeldoutRollouts: return "heldout_rollouts";
    case Tag::WallSeconds: return "wall_seconds";
    case Tag::PromptTokens: return "prompt_tokens";
    case Tag::CompletionTokens: return "completion_tokens";
    case Tag::TotalTokens: return "total_tokens";
    case Tag::Candidates: return "candidates";
    case Tag::Generations: return "generations";
    case Tag::Custom: return custom_name;
  }
  // Reached only by a tag value outside the enumerators.
  return custom_name;
}

// Adds a definition for a limit that is present, finite and above zero, and otherwise does
// nothing. A configured limit of 0 thus yields no definition rather than one that is exhausted
// from the start.
void push_definition(std::vector<LimitDefinition>& definitions, std::string_view run_id,
                     LimitKind kind, std::optional<double> limit, const RunLimitsRecord& limits) {
  if (!limit || !std::isfinite(*limit) || !(*limit > 0.0)) return;
  LimitDefinition d;
  // Gives ids such as "run-1:cost_usd". The name has to be read before `kind` is moved into the
  // definition below.
  d.limit_id = std::string(run_id);
  d.limit_id.push_back(':');
  d.limit_id.append(kind.name());
  d.run_id = run_id;
  d.kind = std::move(kind);
  d.scope = "run";
  d.max_value = *limit;
  d.hard = limits.hard_limit;
  d.stop_policy = limits.stop_policy;
  d.source = "run_limits";
  d.metadata = limits.metadata;
  definitions.push_back(std::move(d));
}

namespace {

// The timings' wall seconds summed against many moments (every admission of a run): each end
// moment is read once, and while they never go back in the timings' order the timings that end
// no later than a moment are a prefix of them, whose sum is kept. A prefix sum adds the same
// seconds in the same order as the loop over every timing, so both give the same number.
class TimingSums {
 public:
  // Keeps a view of `timings`, which must outlive this object: `until` reads them again when the
  // ends are out of order.
  explicit TimingSums(std::span<const LimitTimingSample> timings) : timings_(timings) {
    moments_.reserve(timings.size());
    prefix_.reserve(timings.size() + 1);
    // The leading zero makes `prefix_` one longer than the timings, so a count of timings indexes
    // it directly and no timings sum to 0.
    prefix_.push_back(0.0);
    for (const LimitTimingSample& timing : timings) {
      moments_.push_back(parse_rfc3339(timing_moment(timing)));
      const std::optional<Rfc3339Instant>& moment = moments_.back();
      // One unreadable end or one step back in time rules out the binary search for the whole
      // object. Equal ends are still in order.
      if (!moment || (moments_.size() > 1 && moments_[moments_.size() - 2] &&
                      instant_before(*moment, *moments_[moments_.size() - 2])))
        ordered_ = false;
      // An unusable duration repeats the sum so far, which keeps the indexes of `prefix_` in line
      // with `moments_`.
      prefix_.push_back(usable_wall_seconds(timing.wall_seconds)
                            ? prefix_.back() + *timing.wall_seconds
                            : prefix_.back());
    }
  }

  // The seconds of the timings that end no later than `until`; every timing's when it does
  // not read, and a timing's whose end does not read in any case.
  double until(std::string_view until) const {
    const std::optional<Rfc3339Instant> limit = parse_rfc3339(until);
    if (!limit) return prefix_.back();
    // Finds the first end after the limit; an end equal to it still counts. With ends at 10, 20
    // and 30 and 5 seconds each, a limit of 20 gives index 2 and so 10 seconds. The optionals can
    // be dereferenced because `ordered_` holds only when every end reads.
    if (ordered_) {
      const auto after = std::partition_point(
          moments_.begin(), moments_.end(),
          [&](const std::optional<Rfc3339Instant>& m) { return !instant_before(*limit, *m); });
      return prefix_[static_cast<std::size_t>(after - moments_.begin())];
    }
    // The slower path for ends that are out of order or unreadable: it tests each timing on its
    // own.
    double sum = 0.0;
    for (std::size_t i = 0; i < timings_.size(); ++i) {
      if (moments_[i] && instant_before(*limit, *moments_[i])) continue;
      if (usable_wall_seconds(timings_[i].wall_seconds)) sum += *timings_[i].wall_seconds;
    }
    return sum;
  }

 private:
  std::span<const LimitTimingSample> timings_;
  std::vector<std::optional<Rfc3339Instant>> moments_;
  std::vector<double> prefix_;  // prefix_[i]: the usable seconds of the first i timings
  bool ordered_ = true;         // every end reads, none before the one ahead of it
};

// The budget observations the records give, in the order the whole projection makes them:
// admissions from the ledger each was judged against, commits as running totals in commit
// order, open reservations as a running reserved total per limit, and phase timings as a
// running wall-clock sum in start order. `observe(i, moment, source_kind, source_id, spent,
// reserved)` takes each, `i` its definition's index; the texts are the records' own.
template <typename Observe>
void walk_budget_observations(std::span<const LimitDefinition> defs,
                              std::span<const BudgetReservationRecord> reservations,
                              std::span<const BudgetCommitRecord> commits,
                              std::span<const RuntimeEffectAdmissionRecord> admissions,
                              std::span<const LimitTimingSample> timings, Observe&& observe) {
  using Tag = LimitKind::Tag;
  if (defs.empty()) return;
  {
    // Without admissions nobody asks for a sum, so an empty span saves parsing the timings.
    const TimingSums wall_sums(admissions.empty() ? std::span<const LimitTimingSample>()
                                                  : timings);
    for (const RuntimeEffectAdmissionRecord& admission : admissions) {
      // The wall seconds as they stood at the check, so an old admission is not charged with
      // phases that ended after it.
      const double wall = wall_sums.until(admission.checked_at);
      for (std::size_t i = 0; i < defs.size(); ++i) {
        if (auto a = ledger_amounts(admission.ledger, defs[i].kind.tag, wall))
          observe(i, std::string_view(admission.checked_at), "runtime_effect_admission",
                  std::string_view(admission.admission_id), a->spent, a->reserved);
      }
    }
  }
  {
    // Running totals depend on the order, so commits are sorted here whatever order the caller
    // passes; equal times go by commit id.
    const auto ordered = sorted_by_time<BudgetCommitRecord>(
        commits, [](const auto& c) -> std::string_view { return c.committed_at; },
        [](const auto& c) -> std::string_view { return c.budget_commit_id; });
    std::uint64_t prompt = 0, completion = 0, total = 0, rollouts = 0;
    // Starts as a known 0 and turns to none at the first commit without a usable cost, then stays
    // none. Costs of 1, none and 2 give one cost observation, of 1; the sum of the known costs is
    // not passed off as the total.
    std::optional<double> cost = 0.0;
    for (const BudgetCommitRecord* c : ordered) {
      prompt = saturating_add(prompt, c->prompt_tokens);
      completion = saturating_add(completion, c->completion_tokens);
      total = saturating_add(total, c->total_tokens);
      rollouts = saturating_add(rollouts, c->rollout_count);
      // The sum itself is checked too: once it has overflowed to infinity, the next commit makes
      // it unknown.
      if (cost && c->cost_usd && std::isfinite(*c->cost_usd) && *c->cost_usd >= 0.0 &&
          std::isfinite(*cost)) {
        *cost += *c->cost_usd;
      } else {
        cost.reset();
      }
      for (std::size_t i = 0; i < defs.size(); ++i) {
        std::optional<double> spent;
        // Wall seconds fall to the default on purpose, since commits are not their source here;
        // they are observed from the timings at the end. Reserved is passed as 0, as a commit
        // holds nothing.
        switch (defs[i].kind.tag) {
          case Tag::CostUsd: spent = cost; break;
          case Tag::PromptTokens: spent = as_double(prompt); break;
          case Tag::CompletionTokens: spent = as_double(completion); break;
          case Tag::TotalTokens: spent = as_double(total); break;
          case Tag::TotalRollouts: spent = as_double(rollouts); break;
          default: break;
        }
        if (spent)
          observe(i, std::string_view(c->committed_at), "budget_commit",
                  std::string_view(c->budget_commit_id), *spent, 0.0);
      }
    }
  }
  {
    // One running total per definition, in the order the reservations are passed, which is not
    // sorted here. Open reservations of 100 and then 50 tokens are observed as 100 and 150
    // reserved, both with 0 spent.
    std::vector<double> reserved(defs.size(), 0.0);
    for (const BudgetReservationRecord& r : reservations) {
      if (!open_reservation_status(r.status)) continue;
      for (std::size_t i = 0; i < defs.size(); ++i) {
        const std::optional<double> amount = reservation_amount(r, defs[i].kind.tag);
        if (!amount) continue;
        reserved[i] += *amount;
        observe(i, std::string_view(r.updated_at), "budget_reservation",
                std::string_view(r.budget_reservation_id), 0.0, reserved[i]);
      }
    }
  }
  for (std::size_t i = 0; i < defs.size(); ++i) {
    // Timings bear on the wall-clock limit alone. The `break` at the end of the body stops after
    // the first such definition, which is enough because `budget_limit_definitions` makes at most
    // one.
    if (defs[i].kind.tag != Tag::WallSeconds) continue;
    // The sum grows in the order of the starts, while each observation is stamped with the
    // timing's end. For overlapping phases the later sort by time can therefore put a larger sum
    // before a smaller one.
    const auto ordered = sorted_by_time<LimitTimingSample>(
        timings, [](const auto& t) -> std::string_view { return t.started_at; },
        [](const auto& t) -> std::string_view { return t.timing_id; });
    double sum = 0.0;
    for (const LimitTimingSample* t : ordered) {
      if (!usable_wall_seconds(t->wall_seconds)) continue;
      sum += *t->wall_seconds;
      observe(i, timing_moment(*t), "run_phase_timing", std::string_view(t->timing_id), sum,
              0.0);
    }
    break;
  }
}

}  // namespace

double wall_seconds_from_timings_until(std::span<const LimitTimingSample> timings,
                                       std::string_view until) {
  // Builds the whole table for one question; to ask about many moments, keep one `TimingSums` as
  // the admissions do.
  return TimingSums(timings).until(until);
}

bool compare_observations(const LimitObservation& a, const LimitObservation& b) {
  // Parses both times on every call. The sorts here compare prepared keys with
  // `observation_before` instead, which gives the same order.
  return observation_before(time_key(a.timestamp), a, time_key(b.timestamp), b);
}

std::string limit_forecast_id(std::string_view limit_id, std::string_view moment) {
  return prefixed_hash_id("limit_forecast", Json{{"limit_id", limit_id}, {"updated_at", moment}});
}

// Rounds up to whole seconds, so the crossing is not placed too early: 0.2 becomes 1. Zero and
// negative seconds leave the instant as it is. Gives none for seconds that are not finite, an
// unreadable base or a result the calendar type cannot hold.
std::optional<std::string> add_seconds(double seconds, std::string_view base) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const std::optional<Rfc3339Instant> at = parse_rfc3339(base);
  if (!at) return std::nullopt;
  const double whole = std::ceil(seconds);
  // 2^63 seconds and more lie past the year 9999 from any readable base.
  if (whole >= kTwoPow63) return std::nullopt;
  // The cast is defined only because larger values were turned away above.
  const std::int64_t step = whole > 0.0 ? static_cast<std::int64_t>(whole) : 0;
  const std::optional<Rfc3339Instant> later = add_whole_seconds(*at, step);
  if (!later) return std::nullopt;
  return format_rfc3339_instant(*later);
}

// The order of the calls below is the order in which one record's observations are made. Ids
// differ between kinds, so it does not decide the sorted result, but the indexes passed by
// `walk_budget_observations` refer to it.
std::vector<LimitDefinition> budget_limit_definitions(std::string_view run_id,
                                                      const RunLimitsRecord& limits) {
  using Tag = LimitKind::Tag;
  // Counts above 2^53 may be rounded by the conversion to double. A missing limit stays missing
  // and is then skipped by `push_definition`.
  auto count_limit = [](std::optional<std::uint64_t> v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return as_double(*v);
  };
  std::vector<LimitDefinition> defs;
  push_definition(defs, run_id, {Tag::CostUsd, {}}, limits.max_cost_usd, limits);
  push_definition(defs, run_id, {Tag::PromptTokens, {}}, count_limit(limits.max_prompt_tokens),
                  limits);
  push_definition(defs, run_id, {Tag::CompletionTokens, {}},
                  count_limit(limits.max_completion_tokens), limits);
  push_definition(defs, run_id, {Tag::TotalTokens, {}}, count_limit(limits.max_total_tokens),
                  limits);
  push_definition(defs, run_id, {Tag::TotalRollouts, {}}, count_limit(limits.max_total_rollouts),
                  limits);
  push_definition(defs, run_id, {Tag::WallSeconds, {}}, count_limit(limits.max_time_seconds),
                  limits);
  return defs;
}

// The part of the input that rests on stored records alone. It sets no `now` and adds no ledger
// observation; `append_budget_ledger_observations` does the latter once a moment is known.
LimitEngineInput budget_limit_engine_records_input(
    std::string_view run_id, const RunLimitsRecord& limits,
    std::span<const BudgetReservationRecord> reservations,
    std::span<const BudgetCommitRecord> commits,
    std::span<const RuntimeEffectAdmissionRecord> admissions,
    std::span<const LimitTimingSample> timings) {
  LimitEngineInput out;
  out.run_id = run_id;
  out.definitions = budget_limit_definitions(run_id, limits);
  // A reference into `out` that stays valid during the walk, because only `out.observations`
  // grows.
  const std::vector<LimitDefinition>& defs = out.definitions;
  walk_budget_observations(defs, reservations, commits, admissions, timings,
                           [&](std::size_t i, std::string_view timestamp,
                               std::string_view source_kind, std::string_view source_id,
                               double spent, double reserved) {
                             // The walk hands out views into the records; they are copied here so
                             // that the input owns its texts and can outlive the records.
                             out.observations.push_back(
                                 {std::string(run_id), defs[i].limit_id, std::string(timestamp),
                                  std::string(source_kind), std::string(source_id), spent,
                                  reserved});
                           });
  return out;
}

// Adds one observation per definition the ledger has an amount for, stamped with `moment`, which
// is also the cut-off for the wall seconds. It reads `input.definitions` and `input.run_id`, so
// both have to be filled first.
void append_budget_ledger_observations(LimitEngineInput& input, const BudgetLedgerSnapshot& ledger,
                                       std::span<const LimitTimingSample> timings,
                                       std::string_view moment) {
  const std::vector<LimitDefinition>& defs = input.definitions;
  const double wall = defs.empty() ? 0.0 : wall_seconds_from_timings_until(timings, moment);
  for (const LimitDefinition& d : defs) {
    if (auto a = ledger_amounts(ledger, d.kind.tag, wall)) {
      // The source id carries no time, as in "ledger:run-1:cost_usd": successive snapshots of one
      // limit share it and differ in their timestamp.
      std::string source_id = "ledger:";
      source_id.append(input.run_id);
      source_id.push_back(':');
      source_id.append(d.kind.name());
      input.observations.push_back({input.run_id, d.limit_id, std::string(moment),
                                    "budget_ledger_snapshot", std::move(source_id), a->spent,
                                    a->reserved});
    }
  }
}

LimitEngineInput budget_limit_engine_input(std::string_view run_id, const RunLimitsRecord& limits,
                                           const BudgetLedgerSnapshot& ledger,
                                           std::span<const BudgetReservationRecord> reservations,
                                           std::span<const BudgetCommitRecord> commits,
                                           std::span<const RuntimeEffectAdmissionRecord> admissions,
                                           std::span<const LimitTimingSample> timings,
                                           std::optional<std::string> now, const Env& env) {
  LimitEngineInput out =
      budget_limit_engine_records_input(run_id, limits, reservations, commits, admissions, timings);
  // Has to come before the move of `now` below. Without `now` the ledger is stamped with the clock
  // as read here and `out.now` stays empty, so the engine reads the clock again for its own
  // moment.
  append_budget_ledger_observations(out, ledger, timings, now ? *now : now_rfc3339(env));
  out.now = std::move(now);
  return out;
}

namespace {

// An observation prepared for sorting. The pointer and the key's text borrow from the observations
// given, and `limit` is an index into the definitions used for the lookup.
struct Keyed {
  TimeKey key;
  const LimitObservation* observation;
  std::size_t limit;
};

// The observations of `observations` that take part, with their limit's index, in order.
std::vector<Keyed> ordered_observations(
    std::span<const LimitObservation> observations,
    const std::unordered_map<std::string_view, std::size_t>& index_of) {
  std::vector<Keyed> ordered;
  ordered.reserve(observations.size());
  for (const LimitObservation& o : observations) {
    const auto found = index_of.find(o.limit_id);
    // Drops observations of a limit without a usable definition and those with amounts that are
    // not finite. They count neither as events nor as samples and do not move the last reading.
    if (found == index_of.end() || !std::isfinite(o.spent) || !std::isfinite(o.reserved)) continue;
    ordered.push_back({time_key(o.timestamp), &o, found->second});
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const Keyed& a, const Keyed& b) {
    return observation_before(a.key, *a.observation, b.key, *b.observation);
  });
  return ordered;
}

std::unordered_map<std::string_view, std::size_t> index_by_id(
    const std::vector<LimitDefinition>& defs) {
  // The keys are views of the ids inside `defs`, so the map is valid only while that vector is
  // alive and unchanged.
  std::unordered_map<std::string_view, std::size_t> index_of;
  // `emplace` keeps the first entry for an id, so should two definitions share one, its
  // observations go to the first of them.
  for (std::size_t i = 0; i < defs.size(); ++i) index_of.emplace(defs[i].limit_id, i);
  return index_of;
}

// Moves `previous` on to the observation of `k` and adds its point.
void advance_reading(const Keyed& k, double& previous_spent, double& previous_reserved,
                     std::vector<std::pair<double, double>>& points) {
  // The reading moves on in any case, while a point needs a readable time and an amount not below
  // zero. A limit can thus have current amounts and a count of events yet no points to forecast
  // from.
  const LimitObservation& o = *k.observation;
  previous_spent = o.spent;
  previous_reserved = o.reserved;
  if (k.key.instant && std::isfinite(o.spent) && o.spent >= 0.0)
    points.emplace_back(k.key.instant->epoch_seconds(), o.spent);
}

// The event of `o` following `previous`, which it then replaces; adds its point.
LimitProgressEvent progress_event(const Keyed& k, double max_value, double& previous_spent,
                                  double& previous_reserved,
                                  std::vector<std::pair<double, double>>& points) {
  const LimitObservation& o = *k.observation;
  LimitProgressEvent e;
  e.schema_version = kSchema;
  e.event_id = limit_event_id(o);
  e.run_id = o.run_id;
  e.limit_id = o.limit_id;
  e.timestamp = o.timestamp;
  e.source_kind = o.source_kind;
  e.source_id = o.source_id;
  e.spent = o.spent;
  e.reserved = o.reserved;
  // Remaining and utilization use this observation's amounts as they stand: observations carry
  // totals, so nothing is added up across events.
  e.remaining = remaining_within(max_value, o.spent, o.reserved);
  e.utilization = utilization_of(o.spent + o.reserved, max_value);
  // A fall in spending counts as no change, while a fall in reservations shows as negative. From 5
  // spent and 2 reserved to 4 and 0, the deltas are 0 and -2.
  e.delta_spent = std::max(o.spent - previous_spent, 0.0);
  e.delta_reserved = o.reserved - previous_reserved;
  // Must follow the deltas, which need the reading of the event before; moved ahead of them, both
  // would be zero.
  advance_reading(k, previous_spent, previous_reserved, points);
  return e;
}

// The status of one limit from its last amounts and its events' points.
LimitStatus limit_status(const LimitDefinition& definition, double spent, double reserved,
                         const std::vector<std::pair<double, double>>& points,
                         std::size_t event_count, const std::string& moment) {
  // The amounts are the last reading of the limit, not a maximum or a sum. `remaining` is set
  // before the forecast because it is passed on to it.
  LimitStatus status;
  status.definition = definition;
  status.spent = spent;
  status.reserved = reserved;
  status.remaining = remaining_within(definition.max_value, spent, reserved);
  status.utilization = utilization_of(spent + reserved, definition.max_value);
  status.forecast = forecast_limit(definition, points, event_count, status.remaining, moment);
  return status;
}

// Picks the forecast with the fewest seconds. An exhausted limit has 0 and so comes first; limits
// without an estimate are passed over. On a tie the earlier one in `limits` stays, which makes the
// order of ids decide.
void set_nearest_limit(LimitSnapshot& out) {
  const LimitForecast* nearest = nullptr;
  for (const LimitStatus& status : out.limits) {
    const auto& seconds = status.forecast.seconds_to_limit;
    if (seconds && (!nearest || *seconds < *nearest->seconds_to_limit)) nearest = &status.forecast;
  }
  // A copy, so that the field does not depend on `limits`. It is left untouched when no limit has
  // an estimate.
  if (nearest) out.nearest_limit = *nearest;
}

// Gives the definitions the order in which statuses are reported. Indexes into the result do not
// match those of the argument, so lookups by id have to be built after this step.
std::vector<LimitDefinition> usable_definitions_by_id(std::vector<LimitDefinition> definitions) {
  std::vector<LimitDefinition> out;
  for (LimitDefinition& d : definitions) {
    if (usable_definition(d)) out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const LimitDefinition& a, const LimitDefinition& b) {
    return a.limit_id < b.limit_id;
  });
  return out;
}

}  // namespace

LimitEventBase::LimitEventBase(std::string run_id, std::vector<LimitDefinition> definitions,
                               std::vector<LimitObservation> observations)
    : run_id_(std::move(run_id)), definitions_(usable_definitions_by_id(std::move(definitions))) {
  // Built from the member, after filtering and sorting, since `k.limit` indexes `definitions_` and
  // the vectors sized like it.
  const auto index_of = index_by_id(definitions_);
  const std::vector<Keyed> ordered = ordered_observations(observations, index_of);
  previous_.resize(definitions_.size());
  event_counts_.resize(definitions_.size());
  points_.resize(definitions_.size());
  events_.reserve(ordered.size());
  for (const Keyed& k : ordered) {
    Reading& previous = previous_[k.limit];
    events_.push_back(progress_event(k, definitions_[k.limit].max_value, previous.spent,
                                     previous.reserved, points_[k.limit]));
    ++event_counts_[k.limit];
  }
  if (!ordered.empty()) {
    // Copied because `observations` is gone after the constructor. The key's text view is not kept
    // for the same reason; `after` rebuilds the key from this copy and the saved instant.
    last_ = *ordered.back().observation;
    last_instant_ = ordered.back().key.instant;
  }
}

// Gives the snapshot the base would have with `observations` added, holding only their events.
// Working on copies leaves the base unchanged, so it can serve many moments. None means that an
// observation does not sort strictly after the last one folded, which would change deltas already
// computed.
std::optional<LimitSnapshot> LimitEventBase::after(
    const std::string& moment, std::span<const LimitObservation> observations) const {
  const auto index_of = index_by_id(definitions_);
  const std::vector<Keyed> ordered = ordered_observations(observations, index_of);
  if (last_ && !ordered.empty()) {
    // The moment's observations are in order among themselves: the first decides.
    const TimeKey last_key{last_instant_, last_->timestamp};
    // A tie is refused as well: a base ending at 10:00:00 rejects an observation at 09:59:59, and
    // also one with the same time, limit and source.
    if (!observation_before(last_key, *last_, ordered.front().key, *ordered.front().observation))
      return std::nullopt;
  }

  LimitSnapshot out;
  out.schema_version = kSchema;
  out.run_id = run_id_;
  out.generated_at = moment;
  out.events.reserve(ordered.size());
  std::vector<Reading> previous = previous_;
  std::vector<std::size_t> event_counts = event_counts_;
  // New points are kept apart, so that a limit without any can use the base's points without
  // copying them.
  std::vector<std::vector<std::pair<double, double>>> added(definitions_.size());
  for (const Keyed& k : ordered) {
    Reading& last = previous[k.limit];
    out.events.push_back(progress_event(k, definitions_[k.limit].max_value, last.spent,
                                        last.reserved, added[k.limit]));
    ++event_counts[k.limit];
  }

  for (std::size_t i = 0; i < definitions_.size(); ++i) {
    if (added[i].empty()) {
      out.limits.push_back(limit_status(definitions_[i], previous[i].spent, previous[i].reserved,
                                        points_[i], event_counts[i], moment));
    } else {
      // Base points first, then the new ones. Both parts are in time order and the check above
      // puts the second after the first, as `estimate_rate` needs for positive gaps.
      std::vector<std::pair<double, double>> points;
      points.reserve(points_[i].size() + added[i].size());
      points.insert(points.end(), points_[i].begin(), points_[i].end());
      points.insert(points.end(), added[i].begin(), added[i].end());
      out.limits.push_back(limit_status(definitions_[i], previous[i].spent, previous[i].reserved,
                                        points, event_counts[i], moment));
    }
  }
  set_nearest_limit(out);
  return out;
}

// Keeps per limit the last reading, count and points, but no events. `limits_` is sized from
// `definitions_`, so `definitions_` must stay declared before it in the class.
LimitReadings::LimitReadings(std::vector<LimitDefinition> definitions,
                             std::span<const LimitObservation> observations)
    : definitions_(usable_definitions_by_id(std::move(definitions))),
      limits_(definitions_.size()) {
  // Nothing is folded yet, so nothing can sort before a folded observation.
  fold(observations, limits_);
}

// Folds a batch into `limits`, comparing with the last folded observation of the same limit rather
// than with the last overall. A late observation of one limit is therefore accepted if that limit
// itself has nothing as late. On false, `limits` may already be partly changed and has to be
// thrown away.
bool LimitReadings::fold(std::span<const LimitObservation> observations,
                         std::vector<Limit>& limits) const {
  const std::vector<Keyed> ordered = ordered_observations(observations, index_by_id(definitions_));
  // The observations are in order among themselves, so each limit's first one decides; an
  // observation that ties with one of its own batch keeps its place among them, as in the
  // whole sort.
  std::vector<const Keyed*> last_of(limits.size(), nullptr);
  for (const Keyed& k : ordered) {
    Limit& limit = limits[k.limit];
    // Tested for the first observation of a limit in this batch; the following ones are sorted
    // after it already.
    if (last_of[k.limit] == nullptr && limit.last) {
      const TimeKey folded{limit.last_instant, limit.last->timestamp};
      if (!observation_before(folded, *limit.last, k.key, *k.observation)) return false;
    }
    advance_reading(k, limit.spent, limit.reserved, limit.points);
    ++limit.count;
    last_of[k.limit] = &k;
  }
  // The last observation is copied once per limit after the loop, not at every step. Limits
  // without a new observation keep the one they had.
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (last_of[i] == nullptr) continue;
    limits[i].last = *last_of[i]->observation;
    limits[i].last_instant = last_of[i]->key.instant;
  }
  return true;
}

std::optional<LimitReadings> LimitReadings::extended(
    std::span<const LimitObservation> observations) const {
  LimitReadings out;
  out.definitions_ = definitions_;
  out.limits_ = limits_;
  // The fold works on the copy, so a refusal drops the half-changed copy and leaves this object as
  // it was.
  if (!fold(observations, out.limits_)) return std::nullopt;
  return out;
}

// Applies the folded readings to any moment without folding again; `moment` affects only the
// forecast's times and id. The result is in the order of limit ids.
std::vector<LimitStatus> LimitReadings::statuses(const std::string& moment) const {
  std::vector<LimitStatus> out;
  out.reserve(definitions_.size());
  for (std::size_t i = 0; i < definitions_.size(); ++i) {
    const Limit& limit = limits_[i];
    out.push_back(limit_status(definitions_[i], limit.spent, limit.reserved, limit.points,
                               limit.count, moment));
  }
  return out;
}

// Callable only on an expiring engine, because it moves the input out.
LimitSnapshot LimitEngine::snapshot(const Env& env) && {
  LimitEngineInput input = std::move(input_);
  // Read once and passed on, so that the snapshot and its forecasts carry the same time.
  const std::string moment = input.now ? *input.now : now_rfc3339(env);
  LimitEventBase base(std::move(input.run_id), std::move(input.definitions),
                      std::move(input.observations));
  // Nothing follows the kept observations, so the snapshot is always made.
  LimitSnapshot out = *base.after(moment, {});
  // `after` returns the events of the added observations, here none; those of the base are moved
  // in from the base, which is not used afterwards.
  out.events = std::move(base).take_events();
  return out;
}

// Gives the same statuses and nearest limit as `LimitEngine::snapshot` but leaves `events` empty,
// which saves building and hashing an event per observation.
LimitSnapshot limit_statuses(LimitEngineInput input, const Env& env) {
  const std::string moment = input.now ? *input.now : now_rfc3339(env);
  LimitSnapshot out;
  out.schema_version = kSchema;
  out.run_id = std::move(input.run_id);
  out.generated_at = moment;
  const std::vector<LimitDefinition> definitions =
      usable_definitions_by_id(std::move(input.definitions));
  // Points into `input.observations`, which is not moved from, unlike the run id and the
  // definitions.
  const std::vector<Keyed> ordered =
      ordered_observations(input.observations, index_by_id(definitions));
  std::vector<double> spent(definitions.size(), 0.0);
  std::vector<double> reserved(definitions.size(), 0.0);
  std::vector<std::size_t> event_counts(definitions.size(), 0);
  std::vector<std::vector<std::pair<double, double>>> points(definitions.size());
  for (const Keyed& k : ordered) {
    advance_reading(k, spent[k.limit], reserved[k.limit], points[k.limit]);
    ++event_counts[k.limit];
  }
  for (std::size_t i = 0; i < definitions.size(); ++i)
    out.limits.push_back(
        limit_status(definitions[i], spent[i], reserved[i], points[i], event_counts[i], moment));
  set_nearest_limit(out);
  return out;
}

// Joins statuses computed elsewhere, for example by `budget_limit_statuses`, to those of `input`.
// Their limit ids must not also occur among the definitions of `input`, as nothing here merges two
// statuses of one limit.
LimitSnapshot limit_statuses_with(LimitEngineInput input, std::vector<LimitStatus> statuses,
                                  const Env& env) {
  LimitSnapshot out = limit_statuses(std::move(input), env);
  for (LimitStatus& status : statuses) out.limits.push_back(std::move(status));
  // The limit ids are distinct, so this is the order of the definitions sorted together.
  std::stable_sort(out.limits.begin(), out.limits.end(),
                   [](const LimitStatus& a, const LimitStatus& b) {
                     return a.definition.limit_id < b.definition.limit_id;
                   });
  // The earlier choice was made without the added statuses, so it is dropped and made again over
  // the joined list.
  out.nearest_limit.reset();
  set_nearest_limit(out);
  return out;
}

}  // namespace tavro_optimizer_platform

namespace tavro_optimizer_platform {

namespace {

// One observation of a budget limit as a status reads it: its sort key and amounts, with texts
// borrowed from the records (or the call's own ledger ids) for the length of one call.
struct BudgetReading {
  TimeKey key;
  std::string_view source_kind;
  std::string_view source_id;
  double spent;
  double reserved;
};

// `observation_before` within one limit, whose id every reading shares.
bool reading_before(const BudgetReading& a, const BudgetReading& b) {
  if (int c = compare_time(a.key, b.key); c != 0) return c < 0;
  if (int c = a.source_kind.compare(b.source_kind); c != 0) return c < 0;
  return a.source_id.compare(b.source_id) < 0;
}

}  // namespace

// Reaches the statuses of the whole projection without copying texts into observations or looking
// limits up by id: readings are grouped by definition index from the start. The filter, the tie
// order and the points have to stay in step with `ordered_observations` and `advance_reading`, or
// the two ways give different results.
std::vector<LimitStatus> budget_limit_statuses(
    std::string_view run_id, const RunLimitsRecord& limits, const BudgetLedgerSnapshot& ledger,
    std::span<const BudgetReservationRecord> reservations,
    std::span<const BudgetCommitRecord> commits,
    std::span<const RuntimeEffectAdmissionRecord> admissions,
    std::span<const LimitTimingSample> timings, const std::string& moment) {
  const std::vector<LimitDefinition> defs = budget_limit_definitions(run_id, limits);
  if (defs.empty()) return {};
  // Each limit's readings in the order `budget_limit_engine_input` makes its observations, so
  // that the stable sort below leaves ties where the whole projection's sort leaves them.
  std::vector<std::vector<BudgetReading>> per(defs.size());
  auto observe = [&](std::size_t i, const TimeKey& key, std::string_view source_kind,
                     std::string_view source_id, double spent, double reserved) {
    // The same filter as in `ordered_observations`. An infinite cost total from the walk ends here
    // and is not counted.
    if (!std::isfinite(spent) || !std::isfinite(reserved)) return;
    per[i].push_back({key, source_kind, source_id, spent, reserved});
  };
  // A record's definitions share its time (a text of the records, which outlive the call): its
  // key is read once, for the first of them.
  std::optional<TimeKey> last;
  walk_budget_observations(defs, reservations, commits, admissions, timings,
                           [&](std::size_t i, std::string_view moment,
                               std::string_view source_kind, std::string_view source_id,
                               double spent, double reserved) {
                             // Compares the text, not its address, so neighbouring records with
                             // equal times share the key as well. An admission seen by six limits
                             // is parsed once instead of six times.
                             if (!last || last->text != moment) last = time_key(moment);
                             observe(i, *last, source_kind, source_id, spent, reserved);
                           });

  // 5. The ledger at the moment.
  std::vector<std::string> ledger_ids;
  // The ids are complete before a view of one is taken below. A view taken while the vector still
  // grew could dangle, since moving a short string can move its characters.
  ledger_ids.reserve(defs.size());
  for (const LimitDefinition& d : defs) {
    std::string id = "ledger:";
    id.append(run_id);
    id.push_back(':');
    id.append(d.kind.name());
    ledger_ids.push_back(std::move(id));
  }
  // Cut off at `moment`, like the ledger observation of the whole projection, so a phase that ends
  // later is not yet counted as spent.
  const double wall = wall_seconds_from_timings_until(timings, moment);
  const TimeKey moment_key = time_key(moment);
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (auto a = ledger_amounts(ledger, defs[i].kind.tag, wall))
      observe(i, moment_key, "budget_ledger_snapshot", ledger_ids[i], a->spent, a->reserved);
  }

  std::vector<LimitStatus> out;
  out.reserve(defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    std::vector<BudgetReading>& readings = per[i];
    // Stable, so readings equal in time and source stay in the order they were made; that matters
    // because the last one supplies the status.
    std::stable_sort(readings.begin(), readings.end(), reading_before);
    double spent = 0.0;
    double reserved = 0.0;
    std::vector<std::pair<double, double>> points;
    points.reserve(readings.size());
    for (const BudgetReading& r : readings) {
      // Overwrites instead of adding, since readings are totals; after the loop both hold the
      // amounts of the last reading. A limit without readings keeps 0 and 0.
      spent = r.spent;
      reserved = r.reserved;
      // A reading whose time does not read sorts first and gives no point, but `readings.size()`
      // still counts it as an event.
      if (r.key.instant && r.spent >= 0.0)
        points.emplace_back(r.key.instant->epoch_seconds(), r.spent);
    }
    out.push_back(limit_status(defs[i], spent, reserved, points, readings.size(), moment));
  }
  // The definitions are usable ones; the statuses go by limit id, as the engine's do.
  std::stable_sort(out.begin(), out.end(), [](const LimitStatus& a, const LimitStatus& b) {
    // The definitions start with the cost, but by id "run-1:completion_tokens" comes before
    // "run-1:cost_usd", so the order does change here.
    return a.definition.limit_id < b.definition.limit_id;
  });
  return out;
}

}  // namespace tavro_optimizer_platform
