// The rows of one run that a limit projection reads (budget reservations, budget commits, effect
// admissions and phase timings), kept between reads so that a reader that projects every few
// steps pays for the rows written since, not for every row of the run again.
//
// Design note
//
// Invariants:
//  1. After `refresh` returns success the kept rows are, record for record and in the same
//     order, what the tables' full reads (`WorkspaceView`'s, in their ORDER BY) give at that
//     moment on the store's connection.
//  2. Temporary triggers on the four tables, per connection, note the (table, id) of every row
//     this connection inserts, updates or deletes for a kept run in a temporary table; a refresh
//     reads only those rows again and clears the notes. Temporary tables roll back with the
//     transaction that wrote them, so a note never outlives the row it names.
//  3. A refresh stamps the run's temporary row with a number only this object holds. Everything
//     is read again when that stamp is not found (the refresh that set it was rolled back, the
//     connection is another), when another connection has committed since (the file's data
//     version), when the triggers are missing (a migration rebuilt a table), for another run,
//     or after a refresh that failed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// Not shared between threads; holds no reference to the store between calls.
class KeptLimitRows {
 public:
  // Brings the kept rows of `run_id` up to date with `store` (invariants 2 and 3). A row that
  // does not decode fails the refresh with the error of the table's full read, naming the row;
  // the next refresh then reads every row again.
  Result<void> refresh(WorkspaceStore& store, std::string_view run_id);

  // The kept rows, each in its table's stored order.
  std::span<const BudgetReservationRecord> reservations() const { return reservations_.rows; }
  std::span<const BudgetCommitRecord> commits() const { return commits_.rows; }
  std::span<const RuntimeEffectAdmissionRecord> admissions() const { return admissions_.rows; }
  // The phase timings (by start, lane and id) as the limit engine reads them.
  std::span<const LimitTimingSample> timings() const { return timings_.rows; }

  // Rows decoded by the last refresh (every row after a whole read); for tests.
  std::size_t rows_read() const { return rows_read_; }

  // The columns a table's rows are ordered by, the row's id last.
  using OrderKey = std::array<std::string, 3>;
  template <typename T>
  struct Table {
    std::vector<OrderKey> keys;
    std::vector<T> rows;
    void clear() {
      keys.clear();
      rows.clear();
    }
  };

 private:
  Result<void> read_whole(WorkspaceStore& store, std::string_view run_id);
  Result<void> read_changed(WorkspaceStore& store, std::string_view run_id);

  std::string run_id_;
  std::uint64_t stamp_ = 0;
  bool valid_ = false;
  std::size_t rows_read_ = 0;
  Table<BudgetReservationRecord> reservations_;
  Table<BudgetCommitRecord> commits_;
  Table<RuntimeEffectAdmissionRecord> admissions_;
  Table<LimitTimingSample> timings_;
};

}  // namespace tavro_optimizer_platform::workspace
