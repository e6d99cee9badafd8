// The rows of the run-request queue as the workspace status document carries them.
//
// The queue itself (claims, leases, recovery) belongs to the run-request module; the status
// document only lists the rows, so this reader stands in until that module's own reader of
// the same rows replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// One `run_requests` row, every column as stored (JSON columns as their text).
struct WorkspaceRunRequestStatus {
  std::string request_id;
  std::string run_id;
  std::string status;
  std::string config_path;
  std::string container_url;
  std::string cache_mode;
  std::string cache_namespace;
  std::string output_dir;
  std::string run_dir;
  std::int64_t priority = 0;
  bool manual_step = false;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> request_body_sha256;
  std::string submitted_at;
  std::optional<std::string> leased_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> pause_expires_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::string updated_at;
  std::optional<std::string> lease_id;
  std::optional<std::string> worker_id;
  std::optional<std::string> run_workspace_db_path;
  std::optional<std::string> result_manifest_path;
  std::optional<std::string> best_candidate_id;
  std::optional<double> cost_usd;
  std::optional<std::string> usage_json;
  std::optional<std::string> result_json;
  std::optional<std::string> error_json;
  std::optional<std::int64_t> optimizer_terminal_cursor;
  std::optional<std::string> campaign_id;
  std::optional<std::string> supersedes_request_id;
  std::optional<std::string> runtime_version;
  std::optional<std::string> runtime_digest;

  bool operator==(const WorkspaceRunRequestStatus&) const = default;
};

// Every row ordered by `submitted_at`, then `request_id`. Reads only; a row whose columns do
// not read fails naming its request id.
Result<std::vector<WorkspaceRunRequestStatus>> run_request_rows(WorkspaceStore& store);

}  // namespace tavro_optimizer_platform::workspace
