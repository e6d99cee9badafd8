// Optimizer event lines: the typed line of the optimizer feed ("events.optimizer.jsonl") that
// accompanies every event of a run, the member object of "proposer.delta" events and the
// resource reference of a child evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

enum class OptimizerItemType { Run, Cursor, Candidate, FrontierCell, Rollout, ModelCall, Log };

constexpr auto enum_table(OptimizerItemType) {
  using I = OptimizerItemType;
  return record::EnumTable<I, 7>{"OptimizerItemType",
                                 {{{I::Run, "run"},
                                   {I::Cursor, "cursor"},
                                   {I::Candidate, "candidate"},
                                   {I::FrontierCell, "frontier_cell"},
                                   {I::Rollout, "rollout"},
                                   {I::ModelCall, "model_call"},
                                   {I::Log, "log"}}}};
}

enum class OptimizerAlgorithm { Gepa, GoEx };

constexpr auto enum_table(OptimizerAlgorithm) {
  using A = OptimizerAlgorithm;
  return record::EnumTable<A, 2>{"OptimizerAlgorithm", {{{A::Gepa, "gepa"}, {A::GoEx, "go-ex"}}}};
}

struct OptimizerItem {
  OptimizerItemType type = OptimizerItemType::Run;
  std::optional<std::string> id;
  std::optional<std::string> status;
  Json raw;

  bool operator==(const OptimizerItem&) const = default;

  TAVRO_RECORD(OptimizerItem, TAVRO_FIELD(type).required(), id, status, raw)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Ignore,
                                                  .positional = false};
};

inline constexpr std::string_view kOptimizerEventSchema = "optimizer_event.v1";
inline constexpr std::string_view kProposerDeltaEvent = "proposer.delta";

// "optimizer_run": the slot of every line the event writer builds, and the reader's default.
std::string default_optimizer_event_slot();

// One line of the optimizer feed. Its line form keeps the member order below (nested objects
// sorted); its value form is an ordinary sorted JSON object.
struct OptimizerEvent {
  std::string schema_version;
  std::string type;
  std::optional<std::uint64_t> sequence_number;
  std::string run_id;
  OptimizerAlgorithm algorithm_id = OptimizerAlgorithm::Gepa;
  std::string slot = default_optimizer_event_slot();
  std::string created_at;
  std::optional<OptimizerItem> item;
  JsonObject delta;
  std::optional<Json> error;
  Json raw;

  bool operator==(const OptimizerEvent&) const = default;

  TAVRO_RECORD(OptimizerEvent, TAVRO_FIELD(schema_version).required(), TAVRO_FIELD(type).required(),
               TAVRO_FIELD(sequence_number).omit_if_empty(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(algorithm_id).required(), slot, TAVRO_FIELD(created_at).required(),
               item, delta, error, raw)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Ignore,
                                                  .positional = false};

  // The line the event writer appends for one event: the event's members as the delta (for
  // "proposer.delta" the rebuilt delta object instead; otherwise the message added as
  // "message" unless the fields have one) and the raw event with its fields unchanged.
  static OptimizerEvent from_gepa_stream(std::uint64_t sequence_number, std::string_view type,
                                         std::string_view message, std::string timestamp,
                                         Json fields, std::string_view run_id,
                                         OptimizerAlgorithm algorithm);

  // `from_gepa_stream(...).to_line()` of the same event appended to `out`, made from
  // `fields_text`, the canonical text of `fields`: the line holds the fields twice (the delta
  // and the raw event) and the event feed's line once more, so their text is written once and
  // no tree of them is copied. `scratch` is where the line's parts are made first; what it
  // holds is replaced (a caller writing many lines keeps it for its storage).
  static void append_gepa_stream_line(std::uint64_t sequence_number, std::string_view type,
                                      std::string_view message, std::string_view timestamp,
                                      const Json& fields, std::string_view fields_text,
                                      std::string_view run_id, OptimizerAlgorithm algorithm,
                                      std::string& scratch, std::string& out);

  // Reads one line (one JSON object); "algorithm" is taken as another name of "algorithm_id".
  // Failures are `OptimizerError::Json` with the reader's message and position.
  static Result<OptimizerEvent> from_json_text(std::string_view text);

  // Compact text in member order, without the line feed.
  std::string to_line() const;
  // The sorted JSON value form.
  Json to_value() const;
};

// The member object of a "proposer.delta" event: "channel" (the given one unless it is only
// white space, else "content"), "generation" and "text".
Json proposer_delta_fields(std::uint64_t generation, std::string_view channel,
                           std::string_view text);
// The same object rebuilt from a fields value; "generation" is left out unless the fields hold
// a non-negative integer there.
Json proposer_delta_fields_from_value(const Json& fields);

// The resource reference tying a candidate evaluation to its child container rollout.
Json container_child_eval_ref(std::string_view child_rollout_id, std::string_view stream_id,
                              std::string_view reward_url);

}  // namespace tavro_optimizer_platform
