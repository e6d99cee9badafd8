/*
 * Answers what a run cost from two sources in order: the totals stored on the run row, then a fold
 * over the run's ledger rows. The first source wins as a whole and the two are not mixed: a run
 * row with a cost but no usage returns a null usage even when the ledger holds token counts.
 */
#include "tavro_optimizer_platform/workspace/read_models/usage_totals.hpp"

#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

Result<std::optional<double>> optional_real(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<double>();
  return std::optional<double>(TAVRO_TRY(row.column_double(column)));
}

Result<std::optional<std::string_view>> optional_text_view(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<std::string_view>();
  return std::optional<std::string_view>(TAVRO_TRY(row.column_text(column)));
}

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

Result<UsageTotals> usage_totals_for_run(WorkspaceStore& store, std::string_view run_id) {
  SqliteConnection& db = store.connection();
  {
    auto row = TAVRO_TRY(
        db.prepare("SELECT cost_usd, usage_json FROM optimization_runs WHERE run_id = ?1"));
    TAVRO_TRY_VOID(row.bind(1, run_id));
    if (TAVRO_TRY(row.step())) {
      UsageTotals recorded{TAVRO_TRY(optional_real(row, 0)),
                           parse_json_or_null(TAVRO_TRY(optional_text_view(row, 1)))};
      // Presence is tested, not the amount, so a recorded cost of 0.0 is an answer and stops the
      // search here.
      if (recorded.cost_usd || !recorded.usage.is_null()) return recorded;
    }
  }

  auto rows = TAVRO_TRY(db.prepare(
      "SELECT cost_usd, prompt_tokens, completion_tokens, total_tokens, usage_json "
      "FROM usage_ledger WHERE run_id = ?1"));
  TAVRO_TRY_VOID(rows.bind(1, run_id));
  bool any = false;
  usage::ReportedCostFold cost;
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t total = 0;
  while (TAVRO_TRY(rows.step())) {
    any = true;
    cost.add(TAVRO_TRY(optional_real(rows, 0)));
    // Prompt counts of 10, -4 and 5 add up to 15. The total below is summed from its own column,
    // so it need not equal prompt plus completion.
    prompt = saturating_add(prompt, non_negative(TAVRO_TRY(rows.column_int64(1))));
    completion = saturating_add(completion, non_negative(TAVRO_TRY(rows.column_int64(2))));
    total = saturating_add(total, non_negative(TAVRO_TRY(rows.column_int64(3))));
  }
  // Keeps a run without ledger rows, whose usage is unknown, apart from one whose rows add up to
  // zero, which reports explicit zeros.
  if (!any) return UsageTotals{};
  return UsageTotals{cost.total(), Json{{"completion_tokens", completion},
                                        {"prompt_tokens", prompt},
                                        {"total_tokens", total}}};
}

}  // namespace tavro_optimizer_platform::workspace
