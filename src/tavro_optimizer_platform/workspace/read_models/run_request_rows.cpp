#include "tavro_optimizer_platform/workspace/read_models/run_request_rows.hpp"

#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

Result<WorkspaceRunRequestStatus> read_row(const SqliteStatement& row) {
  using stored_rows::optional_text;
  auto text = [&](int column) -> Result<std::string> {
    return std::string(TAVRO_TRY(row.column_text(column)));
  };
  WorkspaceRunRequestStatus r;
  r.request_id = TAVRO_TRY(text(0));
  r.run_id = TAVRO_TRY(text(1));
  r.status = TAVRO_TRY(text(2));
  r.config_path = TAVRO_TRY(text(3));
  r.container_url = TAVRO_TRY(text(4));
  r.cache_mode = TAVRO_TRY(text(5));
  r.cache_namespace = TAVRO_TRY(text(6));
  r.output_dir = TAVRO_TRY(text(7));
  r.run_dir = TAVRO_TRY(text(8));
  r.priority = TAVRO_TRY(row.column_int64(9));
  r.manual_step = TAVRO_TRY(row.column_int64(10)) != 0;
  r.idempotency_key = TAVRO_TRY(optional_text(row, 11));
  r.request_body_sha256 = TAVRO_TRY(optional_text(row, 12));
  r.submitted_at = TAVRO_TRY(text(13));
  r.leased_at = TAVRO_TRY(optional_text(row, 14));
  r.lease_expires_at = TAVRO_TRY(optional_text(row, 15));
  r.pause_expires_at = TAVRO_TRY(optional_text(row, 16));
  r.started_at = TAVRO_TRY(optional_text(row, 17));
  r.finished_at = TAVRO_TRY(optional_text(row, 18));
  r.updated_at = TAVRO_TRY(text(19));
  r.lease_id = TAVRO_TRY(optional_text(row, 20));
  r.worker_id = TAVRO_TRY(optional_text(row, 21));
  r.run_workspace_db_path = TAVRO_TRY(optional_text(row, 22));
  r.result_manifest_path = TAVRO_TRY(optional_text(row, 23));
  r.best_candidate_id = TAVRO_TRY(optional_text(row, 24));
  r.cost_usd = TAVRO_TRY(stored_rows::optional_double(row, 25));
  r.usage_json = TAVRO_TRY(optional_text(row, 26));
  r.result_json = TAVRO_TRY(optional_text(row, 27));
  r.error_json = TAVRO_TRY(optional_text(row, 28));
  if (row.column_type(29) != SqliteType::Null)
    r.optimizer_terminal_cursor = TAVRO_TRY(row.column_int64(29));
  r.campaign_id = TAVRO_TRY(optional_text(row, 30));
  r.supersedes_request_id = TAVRO_TRY(optional_text(row, 31));
  r.runtime_version = TAVRO_TRY(optional_text(row, 32));
  r.runtime_digest = TAVRO_TRY(optional_text(row, 33));
  return r;
}

}  // namespace

Result<std::vector<WorkspaceRunRequestStatus>> run_request_rows(WorkspaceStore& store) {
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT request_id, run_id, status, config_path, container_url, cache_mode, "
      "cache_namespace, output_dir, run_dir, priority, manual_step, idempotency_key, "
      "request_body_sha256, submitted_at, leased_at, lease_expires_at, pause_expires_at, "
      "started_at, finished_at, updated_at, lease_id, worker_id, run_workspace_db_path, "
      "result_manifest_path, best_candidate_id, cost_usd, usage_json, result_json, error_json, "
      "optimizer_terminal_cursor, campaign_id, supersedes_request_id, runtime_version, "
      "runtime_digest, request_id FROM run_requests ORDER BY submitted_at, request_id"));
  std::vector<WorkspaceRunRequestStatus> out;
  while (TAVRO_TRY(select.step())) {
    auto row = read_row(select);
    if (!row)
      return fail(stored_rows::name_row(std::move(row.error()), "run_requests",
                                        stored_rows::row_key(select, 34, {"request_id"})));
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace tavro_optimizer_platform::workspace
