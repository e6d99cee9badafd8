// Records and helpers shared by the tests of the run lifecycle, ledger, batch and registry
// writers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"
#include "tavro_optimizer_platform/workspace/schema.hpp"
#include "workspace_fixtures.hpp"

namespace tavro_optimizer_platform::workspace::testing {

// The expression is bound once, so a write passed to the macro runs a single time even though its
// result is used twice. ASSERT_TRUE returns from the enclosing function on failure, so the macro
// works only in functions returning void. The do/while makes it one statement, usable after an if
// without braces. The error is read only on failure, when the message is built.
#define ASSERT_OK(expr)                                                    \
  do {                                                                     \
    auto&& ok_result = (expr);                                             \
    ASSERT_TRUE(ok_result) << #expr << ": " << ok_result.error().to_string(); \
  } while (0)

// The error text of a result expected to fail ("" when it succeeded).
template <typename T>
std::string error_text(const Result<T>& result) {
  return result ? std::string() : result.error().to_string();
}

// A failed assertion here returns from this helper and not from the caller. The failure is
// recorded, but the calling test or SetUp goes on to its next line.
inline void start_run(WorkspaceStore& store, std::string_view run_id,
                      const Json& config = Json::object()) {
  ASSERT_OK(record_optimization_run_started(store, run_id, "created", config, "off",
                                            "gepa:run", "/out", "/out/run",
                                            "/out/run/result_manifest.json"));
}

// The limits id is made from the run id, so run-1 gets limits_run-1 and two runs do not share one.
// The run need not exist: the foreign key test passes an unknown one on purpose.
inline RunLimitsRecord run_limits(std::string_view run_id) {
  RunLimitsRecord r;
  r.schema_version = "run_limits.v1";
  r.run_limits_id = "limits_" + std::string(run_id);
  r.run_id = run_id;
  r.max_total_rollouts = 10;
  r.stop_policy = "stop_new_work";
  r.updated_at = "2026-01-01T00:00:00Z";
  return r;
}

// updated_at copies planned_at, so a later planned time also makes the record look newer. The
// subject and the idempotency key are the same on each call; records differ just in the arguments,
// which suits tests that write one effect several times.
inline runtime_records::RuntimeEffectRecord effect(std::string_view run_id, std::string_view id,
                                                   std::string_view status,
                                                   std::string_view planned_at,
                                                   std::optional<std::string> terminal_at) {
  runtime_records::RuntimeEffectRecord r;
  r.schema_version = "runtime_effect.v1";
  r.runtime_effect_id = id;
  r.run_id = run_id;
  r.effect_kind = "container_rollout";
  r.lane = "rollout";
  r.status = status;
  r.subject_type = "candidate";
  r.subject_id = "cand-1";
  r.idempotency_key = "key-1";
  r.payload = Json::object();
  r.planned_at = planned_at;
  r.updated_at = planned_at;
  r.terminal_at = std::move(terminal_at);
  return r;
}

// The id is fixed at "reservation-1", so a second call describes the same reservation with another
// status, and commit() can name it without being told. updated_at copies reserved_at.
inline BudgetReservationRecord reservation(std::string_view run_id, std::string_view effect_id,
                                           std::string_view status, std::string_view reserved_at,
                                           std::uint64_t rollouts) {
  BudgetReservationRecord r;
  r.schema_version = "budget_reservation.v1";
  r.budget_reservation_id = "reservation-1";
  r.run_id = run_id;
  r.runtime_effect_id = effect_id;
  r.status = status;
  r.max_rollouts = rollouts;
  r.reserved_at = reserved_at;
  r.updated_at = reserved_at;
  return r;
}

// Storing this needs three earlier rows: the run, the effect and the reservation called
// "reservation-1". The reservation id has to stay the same as the one in reservation().
inline BudgetCommitRecord commit(std::string_view run_id, std::string_view effect_id) {
  BudgetCommitRecord r;
  r.schema_version = "budget_commit.v1";
  r.budget_commit_id = "commit-1";
  r.run_id = run_id;
  r.runtime_effect_id = effect_id;
  r.budget_reservation_id = "reservation-1";
  r.cost_usd = 0.5;
  r.rollout_count = 1;
  r.committed_at = "2026-01-01T00:00:09Z";
  return r;
}

// The states and the trigger are taken as given, with no check that the move is a legal one, so
// tests can also build transitions that ought to be refused.
inline state_machine::OptimizerTransition transition(std::string_view run_id,
                                                     state_machine::OptimizerRunState from,
                                                     state_machine::OptimizerRunState to,
                                                     state_machine::OptimizerTransitionTrigger
                                                         trigger,
                                                     std::string_view at) {
  state_machine::OptimizerTransition t;
  t.run_id = run_id;
  t.from = from;
  t.to = to;
  t.trigger = trigger;
  t.message = "moved";
  t.at = at;
  return t;
}

// Every row of every schema table, each without its `updated_at` column, for comparing a
// database before and after an operation that must change nothing else.
inline std::map<std::string, Rows> dump_without_updated_at(SqliteConnection& connection) {
  std::map<std::string, Rows> out;
  for (const TableSchema& table : workspace_tables()) {
    // Sorting by the first two columns makes the dump independent of the order in which rows were
    // stored, so two dumps can be compared directly.
    auto statement = connection.prepare("SELECT * FROM " + std::string(table.name) +
                                        " ORDER BY 1, 2");
    // EXPECT is used because the ASSERT macros cannot return from a function that has a value. A
    // table that cannot be read is left out of the map, while an empty table gets an entry with no
    // rows.
    EXPECT_TRUE(statement) << table.name;
    if (!statement) continue;
    Rows table_rows;
    while (true) {
      auto more = statement->step();
      EXPECT_TRUE(more);
      // The first test stops on a failed step, already reported above, and the second at the end
      // of the rows. The order matters, because *more may be read only when the step succeeded.
      if (!more || !*more) break;
      std::vector<std::string> row;
      for (int c = 0; c < statement->column_count(); ++c) {
        if (statement->column_name(c) == "updated_at") continue;
        switch (statement->column_type(c)) {
          case SqliteType::Null:
            row.emplace_back("NULL");
            break;
          case SqliteType::Integer:
            row.push_back(std::to_string(*statement->column_int64(c)));
            break;
          case SqliteType::Float:
            row.push_back(format_float(*statement->column_double(c)));
            break;
          default:
            row.emplace_back(*statement->column_text(c));
        }
      }
      table_rows.push_back(std::move(row));
    }
    out[std::string(table.name)] = std::move(table_rows);
  }
  return out;
}

}  // namespace tavro_optimizer_platform::workspace::testing
