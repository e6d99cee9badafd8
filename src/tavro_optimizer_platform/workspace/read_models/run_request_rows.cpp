/*
 * Lists the run-request queue by selecting the shared column list and handing each row to the
 * shared row reader, so the first row that fails to decode ends the whole read.
 */
#include "tavro_optimizer_platform/workspace/read_models/run_request_rows.hpp"

#include <fmt/format.h>

namespace tavro_optimizer_platform::workspace {

Result<std::vector<WorkspaceRunRequestStatus>> run_request_rows(WorkspaceStore& store) {
  auto statement = TAVRO_TRY(store.connection().prepare(fmt::format(
      "SELECT {} FROM run_requests ORDER BY submitted_at, request_id", kRunRequestColumns)));
  std::vector<WorkspaceRunRequestStatus> out;
  while (TAVRO_TRY(statement.step())) out.push_back(TAVRO_TRY(run_request_from_row(statement)));
  return out;
}

}  // namespace tavro_optimizer_platform::workspace
