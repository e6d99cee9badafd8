/*
 * Reads the stop conditions of a run request from JSON and turns them into limits on the `gepa`
 * configuration. On reading, the kind picks the variant alternative and the buffered members or
 * elements are then decoded into it through its record's field table; writing goes back to the
 * object form. Applying is a separate, later step that visits the conditions in turn, and the
 * positivity, finiteness and metric checks made here belong to it rather than to the reading. The
 * variant's index ties a condition to its kind string, so the two must stay in the same order.
 */
#include "tavro_gepa_service/admission/stop_conditions.hpp"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cmath>
#include <utility>
#include <vector>

#include "tavro_gepa_service/admission/run_request_validation.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::normalize_key;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::TavroOptimizerConfig;

namespace {

// The value is unsigned, so zero is the only one refused. `name` is the full dotted path, since
// the message carries no other context.
Result<void> require_positive(std::uint64_t value, std::string_view name) {
  if (value == 0) return fail(OptimizerError::config(fmt::format("{} must be positive", name)));
  return {};
}

// Has one overload per alternative, so a kind added to the variant without one does not compile
// under std::visit. Each overload writes only its own kind's keys.
struct Apply {
  tavro_optimizer_platform::GepaConfig& gepa;

  Result<void> operator()(const ServiceStopCondition::MaxRollouts& c) const {
    TAVRO_TRY_VOID(require_positive(c.n, "stop_conditions.max_rollouts.n"));
    gepa.max_total_rollouts = c.n;
    // An absent cap leaves the key as it was instead of clearing it: {n: 10, train: 5} followed by
    // {n: 20} ends with a total of 20 and a train cap still at 5.
    if (c.train) {
      TAVRO_TRY_VOID(require_positive(*c.train, "stop_conditions.max_rollouts.train"));
      gepa.max_train_rollouts = *c.train;
    }
    if (c.heldout) {
      TAVRO_TRY_VOID(require_positive(*c.heldout, "stop_conditions.max_rollouts.heldout"));
      gepa.max_heldout_rollouts = *c.heldout;
    }
    return {};
  }
  Result<void> operator()(const ServiceStopCondition::MaxWallSeconds& c) const {
    TAVRO_TRY_VOID(require_positive(c.n, "stop_conditions.max_wall_seconds.n"));
    gepa.max_time_seconds = c.n;
    return {};
  }
  Result<void> operator()(const ServiceStopCondition::MaxGenerations& c) const {
    TAVRO_TRY_VOID(require_positive(c.n, "stop_conditions.max_generations.n"));
    gepa.max_generations = c.n;
    return {};
  }
  Result<void> operator()(const ServiceStopCondition::MaxCostUsd& c) const {
    // Infinity would pass the comparison alone, hence the finiteness test; zero and negative
    // amounts fall to the second half.
    if (!std::isfinite(c.value) || !(c.value > 0.0))
      return fail(OptimizerError::config("stop_conditions.max_cost_usd.value must be positive"));
    gepa.max_cost_usd = c.value;
    return {};
  }
  Result<void> operator()(const ServiceStopCondition::NoImprovement& c) const {
    TAVRO_TRY_VOID(require_positive(c.generations, "stop_conditions.no_improvement.generations"));
    // Checked before either key is written, so a refused metric leaves both no_improvement keys
    // untouched.
    std::string metric = TAVRO_TRY(validate_stop_metric(c.metric));
    gepa.no_improvement_generations = c.generations;
    gepa.no_improvement_metric = std::move(metric);
    return {};
  }
  Result<void> operator()(const ServiceStopCondition::ScoreThreshold& c) const {
    // Zero and negative thresholds are accepted, unlike the limits above.
    if (!std::isfinite(c.value))
      return fail(OptimizerError::config("stop_conditions.score_threshold.value must be finite"));
    std::string metric = TAVRO_TRY(validate_stop_metric(c.metric));
    gepa.score_threshold_value = c.value;
    gepa.score_threshold_metric = std::move(metric);
    return {};
  }
  // Sets no key; the condition is accepted and leaves the configuration as it is.
  Result<void> operator()(const ServiceStopCondition::ExternalSignal&) const { return {}; }
};

}  // namespace

Result<std::string> validate_stop_metric(const std::optional<std::string>& metric) {
  if (!metric) return std::string("heldout_score");
  const std::string key = normalize_key(*metric);
  if (key == "train_score" || key == "train_reward") return std::string("train_score");
  if (key == "heldout_score" || key == "heldout_reward") return std::string("heldout_score");
  return fail(OptimizerError::config(
      fmt::format("stop condition metric must be train_score or heldout_score; got {}",
                  tavro_optimizer_platform::quoted_value(*metric))));
}

// Nothing is rolled back on failure: keys written before the refused value keep their new values.
// An empty list changes nothing.
Result<void> apply_stop_conditions(TavroOptimizerConfig& config,
                                   std::span<const ServiceStopCondition> conditions) {
  for (const ServiceStopCondition& condition : conditions)
    TAVRO_TRY_VOID(std::visit(Apply{config.gepa}, condition.value));
  return {};
}

}  // namespace tavro_gepa_service

namespace tavro_optimizer_platform::record {
namespace {

using Condition = tavro_gepa_service::ServiceStopCondition;

// Must follow the order of the variant's alternatives, because write() indexes it with the
// variant's index: MaxCostUsd is alternative 3 and kKinds[3] is "max_cost_usd".
constexpr std::array<std::string_view, 7> kKinds{
    "max_rollouts",   "max_wall_seconds", "max_generations", "max_cost_usd",
    "no_improvement", "score_threshold",  "external_signal"};

// What the fields of one kind are read into, with the name messages give it.
struct Fields {
  const RecordInfo* info = nullptr;  // none for external_signal
  // Points into the condition's variant, so it holds only while that condition stays in place and
  // keeps the same alternative.
  void* record = nullptr;
  std::string_view display;  // "ServiceStopCondition::MaxRollouts"
};

template <typename V>
Fields fields_of(Condition& out, std::string_view display) {
  // Must come first: std::get throws unless V is the alternative held. It also drops whatever
  // `out` held, so unsent fields keep their defaults.
  out.value = V{};
  return {&V::record_info(), &std::get<V>(out.value), display};
}

Fields select_kind(Condition& out, std::string_view kind) {
  using C = Condition;
  if (kind == "max_rollouts")
    return fields_of<C::MaxRollouts>(out, "ServiceStopCondition::MaxRollouts");
  if (kind == "max_wall_seconds")
    return fields_of<C::MaxWallSeconds>(out, "ServiceStopCondition::MaxWallSeconds");
  if (kind == "max_generations")
    return fields_of<C::MaxGenerations>(out, "ServiceStopCondition::MaxGenerations");
  if (kind == "max_cost_usd")
    return fields_of<C::MaxCostUsd>(out, "ServiceStopCondition::MaxCostUsd");
  if (kind == "no_improvement")
    return fields_of<C::NoImprovement>(out, "ServiceStopCondition::NoImprovement");
  if (kind == "score_threshold")
    return fields_of<C::ScoreThreshold>(out, "ServiceStopCondition::ScoreThreshold");
  // Takes any kind not matched above, relying on read_kind to admit only kKinds. A kind listed
  // there but not here would be read as external_signal and its fields ignored.
  out.value = C::ExternalSignal{};
  return {};
}

// Reads one buffered value into a field; a failure is reported at the end of the condition,
// where the source stands.
Decoded<void> read_buffered(Source& s, const FieldInfo& field, void* record, const Json& value) {
  auto source = json_value_source(value);
  auto read = field.ops->read(*source, field.member(record), field.expecting);
  // Only the message is carried over, as the inner error comes from a source made for this one
  // value.
  if (!read) return std::unexpected(s.error(std::move(read.error().message)));
  return {};
}

// The variant identifier: a JSON string naming one of the seven kinds.
Decoded<std::string> read_kind(Source& s) {
  if (TAVRO_TRY(s.peek()) != Kind::String) {
    // Takes the whole value so that the message can describe what was found.
    Json found = TAVRO_TRY(s.take());
    return std::unexpected(s.error(invalid_type(describe_found(found), "variant identifier")));
  }
  std::string kind;
  TAVRO_TRY_VOID(detail::read_string(s, kind, "variant identifier"));
  // Kinds are compared exactly, without the normalising that metrics get, so "MAX_ROLLOUTS" is
  // refused.
  for (std::string_view known : kKinds)
    if (known == kind) return kind;
  return std::unexpected(s.error(unknown_variant(kind, kKinds)));
}

// Members are judged in the order sent and missing fields last, so an unknown key is reported
// ahead of an absent `n`.
Decoded<void> read_keyed_fields(Source& s, const Fields& fields,
                                const std::vector<std::pair<std::string, Json>>& members) {
  if (fields.info == nullptr) return {};  // external_signal ignores every other member
  const auto& table = fields.info->fields;
  // One bit per table position. Indexing is unchecked, so a record of more than eight fields needs
  // a wider set; the largest here has three.
  std::bitset<8> seen;
  for (const auto& [key, value] : members) {
    std::size_t index = 0;
    while (index < table.size() && table[index].key != key) ++index;
    if (index == table.size()) {
      auto keys = detail::field_keys(*fields.info);
      return std::unexpected(s.error(unknown_field(key, keys)));
    }
    if (seen[index]) return std::unexpected(s.error(duplicate_field(key)));
    seen[index] = true;
    TAVRO_TRY_VOID(read_buffered(s, table[index], fields.record, value));
  }
  for (std::size_t i = 0; i < table.size(); ++i)
    if (!seen[i] && table[i].has(FieldInfo::kRequired))
      return std::unexpected(s.error(missing_field(table[i].key)));
  return {};
}

// Elements are matched to fields by position, so the table's order is part of the accepted format.
// ["max_wall_seconds", 60, 5] leaves two elements for one field and is refused.
Decoded<void> read_positional_fields(Source& s, const Fields& fields,
                                     const std::vector<Json>& elements) {
  if (fields.info == nullptr) return {};
  const auto& table = fields.info->fields;
  if (elements.size() > table.size()) return std::unexpected(s.error("trailing characters"));
  for (std::size_t i = 0; i < elements.size(); ++i)
    TAVRO_TRY_VOID(read_buffered(s, table[i], fields.record, elements[i]));
  // Only trailing fields can be left out. ["max_rollouts"] fails at `n` with length 0 against
  // "struct variant ServiceStopCondition::MaxRollouts with 3 elements"; the count includes
  // optional fields.
  for (std::size_t i = elements.size(); i < table.size(); ++i) {
    if (!table[i].has(FieldInfo::kRequired)) continue;
    std::string expected = "struct variant ";
    expected.append(fields.display).append(" with ").append(std::to_string(table.size()));
    expected.append(table.size() == 1 ? " element" : " elements");
    return std::unexpected(s.error(invalid_length(elements.size(), expected)));
  }
  return {};
}

Decoded<void> read_object_form(Source& s, Condition& out) {
  TAVRO_TRY_VOID(s.enter_object());
  std::optional<std::string> kind;
  // A list and not a map, so that the order and any repeated key survive for read_keyed_fields to
  // judge.
  std::vector<std::pair<std::string, Json>> members;
  for (;;) {
    std::optional<std::string> key = TAVRO_TRY(s.next_key());
    if (!key) break;
    if (*key == "kind") {
      if (kind) return std::unexpected(s.key_error(duplicate_field("kind")));
      kind = TAVRO_TRY(read_kind(s));
      continue;
    }
    Json value = TAVRO_TRY(s.take());
    members.emplace_back(std::move(*key), std::move(value));
  }
  if (!kind) return std::unexpected(s.error(missing_field("kind")));
  // `out` is untouched until here; a field failing after this leaves it with the new kind, perhaps
  // partly filled.
  return read_keyed_fields(s, select_kind(out, *kind), members);
}

Decoded<void> read_array_form(Source& s, Condition& out) {
  TAVRO_TRY_VOID(s.enter_array());
  if (!TAVRO_TRY(s.next_element())) return std::unexpected(s.error(missing_field("kind")));
  // The kind must be the first element, so unlike in the object form it is known before any field
  // is read.
  const std::string kind = TAVRO_TRY(read_kind(s));
  std::vector<Json> elements;
  while (TAVRO_TRY(s.next_element())) elements.push_back(TAVRO_TRY(s.take()));
  return read_positional_fields(s, select_kind(out, kind), elements);
}

}  // namespace

Decoded<void> Codec<Condition>::read(Source& s, Condition& out, std::string_view) {
  const Kind kind = TAVRO_TRY(s.peek());
  if (kind == Kind::Object) return read_object_form(s, out);
  if (kind == Kind::Array) return read_array_form(s, out);
  // The caller's expectation text is unused; the message is built from kExpecting.
  return std::unexpected(invalid_type_here(s, kExpecting));
}

// Writes the object form whichever form was read. ExternalSignal has no record_info, so it starts
// from an empty object and ends up with `kind` alone.
Json Codec<Condition>::write(const Condition& v) {
  const std::size_t index = v.value.index();
  Json out = std::visit(
      [](const auto& c) -> Json {
        if constexpr (requires { c.record_info(); })
          return to_json(c);
        else
          return Json::object();
      },
      v.value);
  out["kind"] = std::string(kKinds[index]);
  return out;
}

}  // namespace tavro_optimizer_platform::record
