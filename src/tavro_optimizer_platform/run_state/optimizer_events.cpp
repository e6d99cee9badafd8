#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

// Reads JSON text as the codec does, but names the top-level key "algorithm" "algorithm_id",
// so the alias is found, counted as a repeat and reported missing exactly like the key itself.
class AlgorithmAliasSource final : public record::Source {
 public:
  explicit AlgorithmAliasSource(std::string_view text) : inner_(record::json_text_source(text)) {}

  record::Syntax syntax() const override { return inner_->syntax(); }
  record::Decoded<record::Kind> peek() override { return inner_->peek(); }
  record::Decoded<Json> take() override { return inner_->take(); }
  record::Decoded<void> skip() override { return inner_->skip(); }

  record::Decoded<void> enter_object() override {
    auto entered = inner_->enter_object();
    if (entered) open_.push_back(true);
    return entered;
  }
  record::Decoded<std::optional<std::string>> next_key() override {
    auto key = inner_->next_key();
    if (!key) return key;
    if (!*key) {
      open_.pop_back();
    } else if (open_.size() == 1 && **key == "algorithm") {
      **key = "algorithm_id";
    }
    return key;
  }
  record::Decoded<void> enter_array() override {
    auto entered = inner_->enter_array();
    if (entered) open_.push_back(false);
    return entered;
  }
  record::Decoded<bool> next_element() override {
    auto more = inner_->next_element();
    if (more && !*more) open_.pop_back();
    return more;
  }
  record::DecodeError error(std::string message) const override {
    return inner_->error(std::move(message));
  }
  record::DecodeError key_error(std::string message) const override {
    return inner_->key_error(std::move(message));
  }
  // The end of the text: only white space may follow the record. `record::finish_json_text`
  // knows the codec's own text source only, so the wrapper hands it the one it wraps.
  record::Decoded<void> finish() { return record::finish_json_text(*inner_); }

 private:
  std::unique_ptr<record::Source> inner_;
  std::vector<bool> open_;  // the containers entered: true for an object
};

// A JSON number written as a non-negative integer (no sign, fraction or exponent).
std::optional<std::uint64_t> plain_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

std::string default_optimizer_event_slot() { return "optimizer_run"; }

OptimizerEvent OptimizerEvent::from_gepa_stream(std::uint64_t sequence_number,
                                                std::string_view type, std::string_view message,
                                                std::string timestamp, Json fields,
                                                std::string_view run_id,
                                                OptimizerAlgorithm algorithm) {
  OptimizerEvent event;
  event.schema_version = kOptimizerEventSchema;
  event.type = type;
  event.sequence_number = sequence_number;
  event.run_id = run_id;
  event.algorithm_id = algorithm;
  event.created_at = std::move(timestamp);
  if (type == kProposerDeltaEvent) {
    event.delta = proposer_delta_fields_from_value(fields).get<JsonObject>();
  } else {
    if (fields.is_object()) event.delta = fields.get<JsonObject>();
    if (!message.empty() && !event.delta.contains("message"))
      event.delta.emplace("message", std::string(message));
  }
  event.raw = Json{{"schema_version", "event_stream_record.v1"},
                   {"event_type", type},
                   {"message", message},
                   {"fields", std::move(fields)}};
  return event;
}

Result<OptimizerEvent> OptimizerEvent::from_json_text(std::string_view text) {
  AlgorithmAliasSource source(text);
  auto event = record::read<OptimizerEvent>(source);
  if (!event) return fail(OptimizerError::json(event.error().to_json_error()));
  if (auto end = source.finish(); !end)
    return fail(OptimizerError::json(end.error().to_json_error()));
  return std::move(*event);
}

std::string OptimizerEvent::to_line() const { return record::to_ordered_text(*this); }

Json OptimizerEvent::to_value() const { return record::to_json(*this); }

Json proposer_delta_fields(std::uint64_t generation, std::string_view channel,
                           std::string_view text) {
  return Json{{"channel", is_blank(channel) ? std::string("content") : std::string(channel)},
              {"generation", generation},
              {"text", text}};
}

Json proposer_delta_fields_from_value(const Json& fields) {
  std::optional<std::uint64_t> generation;
  std::string channel = "content";
  std::string text;
  if (fields.is_object()) {
    if (auto it = fields.find("generation"); it != fields.end()) generation = plain_unsigned(*it);
    if (auto it = fields.find("channel"); it != fields.end() && it->is_string())
      channel = it->get<std::string>();
    if (auto it = fields.find("text"); it != fields.end() && it->is_string())
      text = it->get<std::string>();
  }
  Json delta = proposer_delta_fields(generation.value_or(0), channel, text);
  if (!generation) delta.erase("generation");
  return delta;
}

Json container_child_eval_ref(std::string_view child_rollout_id, std::string_view stream_id,
                              std::string_view reward_url) {
  return Json{{"attributes", {{"reward_url", reward_url}, {"stream_id", stream_id}}},
              {"id", child_rollout_id},
              {"kind", "container_rollout"},
              {"role", "candidate_evaluation"},
              {"schema", "tavro.resource-ref.v1"}};
}

}  // namespace tavro_optimizer_platform
