// One runtime effect's budget cycle (plan and admit with its reservation, then complete with
// commit and release, each step one transaction) on a workspace database that already holds
// 10,000 closed reservations and 10,000 commits of the run. Prints the time per cycle and the
// query plans of the two ledger sums; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace fs = std::filesystem;
using namespace tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

// A new workspace database is first filled with settled history in one transaction, then analyzed
// so that the planner knows its size. After printing the query plans, main times the ledger sums
// alone as a baseline, then runs the cycles, each made of an admitting and a settling transaction.
// Each cycle settles its reservation before the next begins, so open reservations do not pile up
// while closed ones grow from 10,000 to 10,500.
constexpr int kExisting = 10'000;
constexpr int kCycles = 500;
constexpr std::string_view kRun = "bench_run";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "limits_budget_bench: %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out of the result or ends the process through die. It can be nested in
// conditions and arguments, as print_plan does with the bool from step.
template <typename T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

RuntimeEffectBudgetEstimate per_rollout() {
  RuntimeEffectBudgetEstimate e;
  e.max_cost_usd = 0.001;
  e.max_prompt_tokens = 1000;
  e.max_completion_tokens = 200;
  e.max_rollouts = 1;
  e.max_wall_seconds = 30;
  return e;
}

// The statement must take the run id as its first parameter. EXPLAIN QUERY PLAN reports the plan
// without running the query, and its column 3 holds the readable detail text.
void print_plan(SqliteConnection& db, std::string_view sql) {
  auto explain = check(db.prepare("EXPLAIN QUERY PLAN " + std::string(sql)), "explain");
  check(explain.bind(1, kRun), "bind");
  while (check(explain.step(), "explain step")) {
    // The copy into a std::string supplies the terminating null that %s needs.
    std::printf("  %s\n", std::string(check(explain.column_text(3), "plan text")).c_str());
  }
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("limits_budget_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  SqliteConnection db = check(SqliteConnection::open(dir / "workspace.sqlite"), "open");
  // In WAL mode with synchronous NORMAL, SQLite does not sync the log on each commit, so cycle
  // times mostly reflect statement work rather than disk flushes.
  check(db.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"), "pragmas");
  // The path comes from where this source was compiled, so the source tree must still be there at
  // run time.
  const fs::path schema = fs::path(__FILE__).parent_path() / "../tests/fixtures/limits/budget_tables.sql";
  check(db.execute(check(read_file(schema), "read schema")), "schema");

  const JsonObject metadata{{"lane", "rollout"}};
  // Limits are set far above the load so that admission does not refuse: history and cycles
  // together commit 42,000 rollouts against 1,000,000,000.
  const RunLimitsRecord limits = RunLimitsRecord::from_input(
      {.max_total_rollouts = 1'000'000'000, .max_cost_usd = 1e9, .run_id = kRun,
       .stop_policy = "graceful_finish_generation", .metadata = metadata, .hard_limit = true});
  const RuntimeEffectBudgetEstimate batch = rollout_batch_estimate(per_rollout(), 4);

  // Existing history: closed reservations with their commits (and releases).
  {
    // One transaction spans all 30,000 writes; committing each separately would make the setup far
    // slower.
    auto tx = check(SqliteTransaction::begin(db, SqliteTransactionKind::Immediate), "begin");
    BudgetCompletion done;
    done.final_status = "completed";
    done.reported_cost_usd = 0.003;
    done.prompt_tokens = 3000;
    done.total_tokens = 3600;
    done.rollout_count = 4;
    for (int i = 0; i < kExisting; ++i) {
      const std::string effect = "old_effect_" + std::to_string(i);
      const auto reservation = BudgetReservationRecord::from_input(
          {.estimate = batch, .run_id = kRun, .runtime_effect_id = effect, .status = "reserved",
           .metadata = metadata});
      // Settling works on the in-memory reservation, so the row is first stored in its settled
      // form and history adds nothing open.
      const auto settled = check(settle_budget_reservation(reservation, done), "settle");
      check(record_budget_reservation(db, settled.reservation), "reservation");
      check(record_budget_commit(db, settled.commit), "commit");
      check(record_budget_release(db, settled.release), "release");
    }
    check(tx.commit(), "commit seed");
  }
  // Must follow the inserts, since the statistics describe the rows present when it runs.
  check(db.execute("ANALYZE"), "analyze");

  std::printf("query plan of the spent sum:\n");
  print_plan(db, budget_ledger_spent_sql());
  std::printf("query plan of the reserved sum:\n");
  print_plan(db, budget_ledger_reserved_sql());

  std::vector<double> sums_us;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Clock::now();
    check(budget_ledger_sums(db, kRun), "sums");
    sums_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  std::vector<double> plan_us, complete_us;
  // Unlike the history's completion, this one sets no reported cost.
  BudgetCompletion done;
  done.final_status = "completed";
  done.prompt_tokens = 2500;
  done.total_tokens = 3000;
  done.rollout_count = 4;
  for (int i = 0; i < kCycles; ++i) {
    // A new id per cycle, also used as the idempotency key, makes each admission a separate
    // effect.
    const std::string effect = "effect_" + std::to_string(i);
    const auto t0 = Clock::now();
    // The lambda ends the transaction's scope before t1 is read and still hands the admission out.
    // Immediate takes the write lock at the start, so the ledger cannot change between the budget
    // check and the reservation.
    BudgetAdmission admitted = [&] {
      auto tx = check(SqliteTransaction::begin(db, SqliteTransactionKind::Immediate), "begin");
      BudgetAdmission a = check(admit_budget_effect(db, limits,
                                                    {.estimate = batch,
                                                     .runtime_effect_id = effect,
                                                     .effect_kind = "container_rollout",
                                                     .lane = "rollout",
                                                     .subject_type = "candidate_examples",
                                                     .subject_id = "cand",
                                                     .idempotency_key = effect,
                                                     .metadata = metadata}),
                                "admit");
      check(tx.commit(), "commit admit");
      return a;
    }();
    // The reservation is optional and is dereferenced when settling, so an effect that was not
    // admitted has to stop here.
    if (!admitted.reservation) die("effect was not admitted");
    const auto t1 = Clock::now();
    {
      auto tx = check(SqliteTransaction::begin(db, SqliteTransactionKind::Immediate), "begin");
      check(settle_budget_effect(db, limits, *admitted.reservation, done), "settle");
      check(tx.commit(), "commit settle");
    }
    const auto t2 = Clock::now();
    plan_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    complete_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }

  // Sorts a copy, leaving the caller's samples in cycle order. For 500 samples p99 is index 495;
  // for the 100 ledger sums it is index 99, the maximum.
  auto report = [](const char* label, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    std::printf("%-30s mean %8.1f us  median %8.1f us  p99 %8.1f us\n", label,
                sum / static_cast<double>(us.size()), us[us.size() / 2],
                us[us.size() * 99 / 100]);
  };
  std::vector<double> cycle_us(plan_us.size());
  // Adds the two halves of the same cycle, because percentiles of the halves cannot simply be
  // added to give those of the whole.
  for (std::size_t i = 0; i < plan_us.size(); ++i) cycle_us[i] = plan_us[i] + complete_us[i];
  std::printf("%d cycles over %d existing reservations and commits\n", kCycles, kExisting);
  report("ledger sums alone", sums_us);
  report("plan: admit + reserve", plan_us);
  report("complete: commit + release", complete_us);
  report("whole cycle", cycle_us);
  fs::remove_all(dir);
  return 0;
}
