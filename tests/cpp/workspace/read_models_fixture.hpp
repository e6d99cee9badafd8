// Fixture workspaces for the read-model tests: rows put in with plain SQL, the stored JSON
// columns written by the records' own writers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "workspace_fixtures.hpp"

namespace tavro_optimizer_platform::workspace::testing {

// A value for one column: text, integer, real or NULL.
struct Value {
  // Selects which of the fields below insert_row reads when it binds the value; the others keep
  // their defaults. Kind::Null reads none of them.
  enum class Kind { Text, Integer, Real, Null } kind = Kind::Null;
  std::string text;
  std::int64_t integer = 0;
  double real = 0.0;

  // A default-constructed value is NULL, the same as null().
  Value() = default;
  // The constructors are implicit so that a column list can be written as {"run_id", run_id}.
  // Without this overload a string literal would convert equally well to std::string and
  // std::string_view, and the call would be ambiguous. The pointer must not be null.
  Value(const char* t) : kind(Kind::Text), text(t) {}  // NOLINT: implicit
  Value(std::string t) : kind(Kind::Text), text(std::move(t)) {}  // NOLINT: implicit
  Value(std::string_view t) : kind(Kind::Text), text(t) {}  // NOLINT: implicit
  Value(int i) : kind(Kind::Integer), integer(i) {}  // NOLINT: implicit
  // There is no unsigned overload: a std::uint64_t converts equally well to int, std::int64_t and
  // double, so callers with such a value must cast it first.
  Value(std::int64_t i) : kind(Kind::Integer), integer(i) {}  // NOLINT: implicit
  Value(double r) : kind(Kind::Real), real(r) {}  // NOLINT: implicit
  static Value null() { return Value(); }
};

using Columns = std::vector<std::pair<std::string, Value>>;

// Inserts one row into `table`: the columns given, and every other NOT NULL column without a
// default filled with a plain value of its type ("{}" for *_json texts, "x" for other texts,
// 0 for numbers).
inline void insert_row(WorkspaceStore& store, std::string_view table, const Columns& given) {
  // The map holds one value per column name and keeps a fixed order, which the two loops further
  // down rely on to pair placeholders with values.
  std::map<std::string, Value> values(given.begin(), given.end());
  // Each row describes one column as text: name, declared type, "1" if NOT NULL, "1" if it has a
  // default.
  for (const auto& info : rows(store.connection(),
                               "SELECT name, type, \"notnull\", dflt_value IS NOT NULL FROM "
                               "pragma_table_info('" + std::string(table) + "')")) {
    const std::string& name = info[0];
    // A given column is never overwritten, even when its value is NULL, so passing NULL for a NOT
    // NULL column makes the insert fail. Nullable columns and columns with a default are left out
    // of the statement, so SQLite supplies their value.
    if (values.contains(name) || info[2] != "1" || info[3] == "1") continue;
    // The declared type is compared exactly; anything other than TEXT or REAL gets integer 0. The
    // filler is the same for each row, so a column that must be unique has to be given by the
    // caller as soon as a second row is added.
    if (info[1] == "TEXT")
      values[name] = name.ends_with("_json") ? Value("{}") : Value("x");
    else if (info[1] == "REAL")
      values[name] = Value(0.0);
    else
      values[name] = Value(0);
  }
  std::string names, params;
  int i = 0;
  for (const auto& [name, value] : values) {
    // The test sees the old count and the increment makes it 1-based for the placeholder. Columns
    // a and b give "a, b" and "?1, ?2".
    if (i++ > 0) {
      names += ", ";
      params += ", ";
    }
    names += name;
    params += "?" + std::to_string(i);
  }
  auto statement = store.connection().prepare("INSERT INTO " + std::string(table) + " (" + names +
                                              ") VALUES (" + params + ")");
  // ASSERT_TRUE returns from this function only, which is why it must return void. The test that
  // called it carries on with the failure recorded.
  ASSERT_TRUE(statement) << statement.error().to_string();
  // Walks the same unchanged map again, so the value at position i belongs to the placeholder ?i.
  i = 0;
  for (const auto& [name, value] : values) {
    ++i;
    switch (value.kind) {
      case Value::Kind::Text:
        ASSERT_TRUE(statement->bind(i, value.text));
        break;
      case Value::Kind::Integer:
        ASSERT_TRUE(statement->bind(i, value.integer));
        break;
      case Value::Kind::Real:
        ASSERT_TRUE(statement->bind(i, value.real));
        break;
      case Value::Kind::Null:
        ASSERT_TRUE(statement->bind_null(i));
        break;
    }
  }
  // Constraint violations show up here, when the statement runs, so the message names the table.
  auto done = statement->run();
  ASSERT_TRUE(done) << table << ": " << done.error().to_string();
}

// started_at also fills updated_at, so a new run looks untouched since its start.
inline void add_run(WorkspaceStore& store, std::string_view run_id, std::string_view state = "ready",
                    std::string_view started_at = "2026-01-01T00:00:00Z",
                    Value best_candidate_id = Value::null()) {
  insert_row(store, "optimization_runs",
             {{"run_id", run_id},
              {"state", state},
              {"started_at", started_at},
              {"updated_at", started_at},
              {"best_candidate_id", std::move(best_candidate_id)}});
}

// Builds the record without storing it, so a test can adjust it before add_run_limits. Passing
// std::nullopt for max_cost leaves the cost limit empty, while the rollout limit stays at 100.
inline RunLimitsRecord limits_record(std::string_view run_id,
                                     std::optional<double> max_cost = 10.0) {
  JsonObject metadata;
  RunLimitsInput input{.max_total_rollouts = 100,
                       .max_cost_usd = max_cost,
                       .run_id = run_id,
                       .stop_policy = "stop",
                       .metadata = metadata};
  return RunLimitsRecord::from_input(input);
}

inline void add_run_limits(WorkspaceStore& store, const RunLimitsRecord& limits,
                           std::string_view updated_at = "2026-01-01T00:00:00Z") {
  // The timestamp is set on a copy before serialising, so record_json and the updated_at column
  // agree and the caller's record is unchanged.
  RunLimitsRecord stored = limits;
  stored.updated_at = std::string(updated_at);
  insert_row(store, "run_limits",
             {{"run_id", stored.run_id},
              {"run_limits_id", stored.run_limits_id},
              {"hard_limit", 0},
              {"stop_policy", stored.stop_policy},
              {"record_json", write_canonical(record::to_json(stored))},
              {"updated_at", updated_at}});
}

// The subject serves as the idempotency key too, so two effects built for one subject carry the
// same key. Nothing is stored until add_effect is called.
inline runtime_records::RuntimeEffectRecord effect_record(std::string_view run_id,
                                                          std::string_view subject,
                                                          std::string_view status,
                                                          std::optional<std::string> failure_class =
                                                              std::nullopt) {
  return runtime_records::RuntimeEffectRecord::from_input(
      {.run_id = run_id,
       .effect_kind = "container_rollout",
       .lane = "rollout",
       .status = status,
       .subject_type = "candidate",
       .subject_id = subject,
       .idempotency_key = subject,
       .cache_key = std::nullopt,
       .job_id = std::nullopt,
       .budget_reservation_id = std::nullopt,
       .failure_class = std::move(failure_class),
       .payload = Json::object(),
       .metadata = {},
       .attempt = 0});
}

inline void add_effect(WorkspaceStore& store, const runtime_records::RuntimeEffectRecord& e,
                       std::string_view planned_at = "2026-01-01T00:00:00Z") {
  // As in add_run_limits, planned_at must be set before the JSON is written, or the column and the
  // record would differ.
  runtime_records::RuntimeEffectRecord stored = e;
  stored.planned_at = std::string(planned_at);
  insert_row(store, "runtime_effects",
             {{"run_id", stored.run_id},
              {"runtime_effect_id", stored.runtime_effect_id},
              {"effect_kind", stored.effect_kind},
              {"lane", stored.lane},
              {"status", stored.status},
              {"failure_class", stored.failure_class ? Value(*stored.failure_class) : Value()},
              {"record_json", runtime_records::runtime_record_json(stored)},
              {"planned_at", planned_at}});
}

inline void add_candidate(WorkspaceStore& store, std::string_view run_id,
                          std::string_view candidate_id, Value train_reward = Value::null(),
                          Value parent_id = Value::null(),
                          std::string_view updated_at = "2026-01-01T00:00:00Z",
                          std::string_view status = "accepted") {
  // The stored JSON holds only the id. Status, reward and parent exist only as columns, so a
  // reader that looks for them in record_json will not find them.
  Json record = {{"candidate_id", candidate_id}};
  insert_row(store, "candidates",
             {{"run_id", run_id},
              {"candidate_id", candidate_id},
              {"parent_id", std::move(parent_id)},
              {"status", status},
              {"train_reward", std::move(train_reward)},
              {"record_json", write_canonical(record)},
              {"updated_at", updated_at}});
}

// The sequence number also sets the seconds of transition_at: 3 gives 00:00:03Z, but 12 gives
// 00:00:02Z, earlier than 9. Times therefore follow the sequence only within 0 to 9, and a
// negative number would give a malformed time.
inline void add_transition(WorkspaceStore& store, std::string_view run_id, std::int64_t sequence,
                           std::string_view to_state, std::string_view details_json = "{}") {
  insert_row(store, "optimizer_state_history",
             {{"run_id", run_id},
              {"sequence_number", sequence},
              {"from_state", "ready"},
              {"to_state", to_state},
              {"trigger", "run_started"},
              {"message", "moved"},
              {"transition_at", "2026-01-01T00:00:0" + std::to_string(sequence % 10) + "Z"},
              {"details_json", details_json}});
}

inline void add_event(WorkspaceStore& store, std::string_view run_id, std::uint64_t sequence,
                      std::string_view event_type) {
  // The event is built first because its event_id goes into both the column and the JSON. Its time
  // is fixed, so events differ in order by sequence number alone.
  const EventStreamRecord event =
      EventStreamRecord::make(sequence, event_type, "m", "2026-01-01T00:00:00Z", Json::object());
  insert_row(store, "event_stream_events",
             {{"run_id", run_id},
              {"event_id", event.event_id},
              {"sequence_number", static_cast<std::int64_t>(sequence)},
              {"event_type", event_type},
              {"event_record_json", write_canonical(record::to_json(event))}});
}

// Returns the record so that a test can compare against the rendered_state_id that from_input
// produced. It is returned even if the insert failed, since an assertion in insert_row does not
// stop this function.
inline runtime_records::RenderedOptimizerStateRecord add_rendered_state(
    WorkspaceStore& store, std::string_view run_id, std::uint64_t sequence,
    std::string_view run_phase) {
  runtime_records::RenderedOptimizerStateInput input;
  input.run_id = run_id;
  input.run_phase = run_phase;
  input.block_status = "none";
  input.sequence_number = sequence;
  auto record = runtime_records::RenderedOptimizerStateRecord::from_input(std::move(input));
  insert_row(store, "rendered_optimizer_states",
             {{"run_id", run_id},
              {"rendered_state_id", record.rendered_state_id},
              {"sequence_number", static_cast<std::int64_t>(sequence)},
              {"run_phase", run_phase},
              {"record_json", write_canonical(record.serialize())}});
  return record;
}

}  // namespace tavro_optimizer_platform::workspace::testing
