/*
 * Makes, writes and reads the lines of the optimizer feed. A line is made in two ways that have to
 * agree: from_gepa_stream builds an event tree that is serialized later, while
 * append_gepa_stream_line joins ready text, so a change to the delta, the raw event or the other
 * members has to be made in both. Both rebuild a proposer delta through the same function and
 * otherwise add the message to the fields by the same rule. Reading passes the text through a
 * wrapper source that renames one key before the record reader sees it.
 */
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"

#include <iterator>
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
  // The stack open_ follows the enter calls and their ends only; a value consumed by take or skip
  // is never pushed, so it needs no pop.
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
    // No key means that the object has ended, so its entry is removed. The rename applies at depth
    // one only: in {"algorithm":"gepa","item":{"algorithm":"x"}} the first key is read with one
    // container open and renamed, the second, if item is entered, with two open and kept.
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

// The delta of an event other than a proposer delta, as `from_gepa_stream` makes it: the
// fields (an object) with "message" added unless they hold one or the message is empty.
// Written from the fields' text, with the message placed before the first key after it.
void append_stream_delta(std::string_view message, const Json& fields,
                         std::string_view fields_text, std::string& out) {
  const JsonObject* members = fields.is_object() ? fields.get_ptr<const JsonObject*>() : nullptr;
  static const std::string kMessage = "message";
  if (message.empty() || (members != nullptr && members->contains(kMessage))) {
    out.append(members != nullptr ? fields_text : std::string_view("{}"));
    return;
  }
  auto append_message = [&] {
    out.append("\"message\":");
    write_string(message, out);
  };
  // Fields that are not an object, or hold no member, leave the message as the only member, so
  // there is no neighbour to separate with a comma.
  if (members == nullptr || members->empty()) {
    out.push_back('{');
    append_message();
    out.push_back('}');
    return;
  }
  // The sorted members give the place in the map, which is then found in the text. With
  // {"candidate":1,"seed":2} and the message hi, next is "seed" at index 1; its name starts at
  // offset 16, so at becomes 15, its opening quote, and the result is
  // {"candidate":1,"message":"hi","seed":2}.
  const auto next = members->upper_bound(kMessage);
  std::size_t at = fields_text.size() - 1;  // the closing brace
  if (next != members->end()) {
    const auto keys = top_level_keys(fields_text);
    const auto index = static_cast<std::size_t>(std::distance(members->begin(), next));
    // The index counts map members, so it fits the scanned keys only if both hold the same number.
    if (!keys || keys->size() != members->size()) {
      // A key the scan does not read plainly (an escape in it): the members are copied.
      JsonObject delta = *members;
      delta.emplace(kMessage, std::string(message));
      write_canonical(delta, out);
      return;
    }
    at = static_cast<std::size_t>((*keys)[index].data() - fields_text.data()) - 1;
  }
  out.append(fields_text.substr(0, at));
  // The text before a following key already ends in a comma or the opening brace, so the new comma
  // goes after the message; at the end of the object it goes before it.
  if (next == members->end()) out.push_back(',');
  append_message();
  if (next != members->end()) out.push_back(',');
  out.append(fields_text.substr(at));
}

}  // namespace

std::string default_optimizer_event_slot() { return "optimizer_run"; }

void OptimizerEvent::append_gepa_stream_line(std::uint64_t sequence_number,
                                             std::string_view type, std::string_view message,
                                             std::string_view timestamp, const Json& fields,
                                             std::string_view fields_text,
                                             std::string_view run_id,
                                             OptimizerAlgorithm algorithm,
                                             std::string& scratch, std::string& out) {
  OptimizerEvent head;
  head.schema_version = kOptimizerEventSchema;
  head.type = type;
  head.sequence_number = sequence_number;
  head.run_id = run_id;
  head.algorithm_id = algorithm;
  head.created_at = timestamp;
  // The delta's text, then the raw event's, in one buffer.
  std::string& texts = scratch;
  // The buffer is cleared before the inputs are read, so type, message and fields_text must not
  // point into scratch, and out must be another string.
  texts.clear();
  if (type == kProposerDeltaEvent)
    write_canonical(proposer_delta_fields_from_value(fields), texts);
  else
    append_stream_delta(message, fields, fields_text, texts);
  const std::size_t delta_size = texts.size();
  // The keys are written by hand in sorted order, to match what the tree form serializes to. The
  // type and message are escaped here, but fields_text goes in as it stands and must already be
  // valid canonical JSON.
  texts.append("{\"event_type\":");
  write_string(type, texts);
  texts.append(",\"fields\":");
  texts.append(fields_text);
  texts.append(",\"message\":");
  write_string(message, texts);
  texts.append(",\"schema_version\":\"event_stream_record.v1\"}");
  // Views are taken only after the last append, since growth may move the buffer; until then the
  // border between the two parts is kept as a size.
  const std::string_view all = texts;
  const record::detail::MemberText given[] = {{"delta", all.substr(0, delta_size)},
                                              {"raw", all.substr(delta_size)}};
  record::write_ordered_with(head, given, out);
}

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
    // The fields are copied here because the raw event below still needs them; only that last use
    // moves them.
    if (fields.is_object()) event.delta = fields.get<JsonObject>();
    // A "message" key in the fields wins whatever its value, even null, and the event's own
    // message then appears in the raw event only.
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
  // Without this check, text after the first record would go unnoticed and the line would be
  // accepted.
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

// Members of the wrong type count as absent, and keys other than these three are dropped. For
// example, {"generation":-1,"text":"a","x":1} gives {"channel":"content","text":"a"}, and a value
// that is not an object gives the "content" channel with an empty text.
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
  // The 0 passed above only fills the parameter; it is taken out again so that an unknown
  // generation is not mistaken for generation 0.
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
