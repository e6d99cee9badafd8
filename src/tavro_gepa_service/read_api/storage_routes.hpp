// The storage routes of the service: a run's storage report, compaction, deletion and the
// dropping of its artifact files, and the workspace-wide usage, storage health, compaction and
// prune. Each handler opens the service database afresh and returns what the route answers;
// the service core turns it into the response (errors through its error mapping).
//
// Destructive work (compaction, deletion, dropping artifacts, prune) acts only on a quiescent
// run: its request is completed, failed or cancelled and, when cancelled, its workspace cursor
// has reached a terminal phase too, so no worker can still be writing into the directory. The
// check is made again just before the work starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/storage/maintenance.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::Result;

// What a per-run storage route answers besides an error value: 200 with `body`, 204 with no
// body, or a refusal (404 "run_not_found", 409 "not_terminal") with its code and message.
struct StorageReply {
  int status = 200;
  Json body;
  std::string error_code;
  std::string message;

  bool operator==(const StorageReply&) const = default;
};

// Public status "succeeded", "failed" or "cancelled".
bool is_terminal_request(
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);
// Terminal and safe to change on disk (see the note above). Reads the run's workspace cursor
// for a cancelled request.
Result<bool> is_quiescent_request(
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// GET /runs/{run_id}/storage.
Result<StorageReply> run_storage_response(const std::filesystem::path& db_path,
                                          std::string_view run_id);
// POST /runs/{run_id}/compact with the raw body.
Result<StorageReply> compact_run_response(const std::filesystem::path& db_path,
                                          std::string_view run_id, std::string_view body);
// DELETE /runs/{run_id}: the run directory, then every request row of the run (one
// transaction). 204 also for an unknown run.
Result<StorageReply> delete_run_response(const std::filesystem::path& db_path,
                                         std::string_view run_id);
// DELETE /runs/{run_id}/artifacts: unlinks the regular files inside the run directory that the
// run's artifact references of the dropped kinds name; failures are ignored.
Result<StorageReply> drop_artifacts_response(const std::filesystem::path& db_path,
                                             std::string_view run_id);

// The compaction of one request's run directory under its run id.
Result<Json> compact_run_request_storage(
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request,
    tavro_optimizer_platform::storage::StorageMaintenanceProfile profile, bool dry_run);

// POST /workspace/compact: "tavro.gepa.workspace_compaction.v1" over the quiescent requests.
Result<Json> compact_workspace_response(const std::filesystem::path& db_path,
                                        std::string_view body);
// GET /workspace/usage: {"runs": [{"bytes", "run_id"}], "total_bytes"}.
Result<Json> workspace_usage(const std::filesystem::path& db_path);
// GET /workspace/storage: the storage health report over the run directories' parents.
Result<Json> workspace_storage(const std::filesystem::path& db_path);
// POST /workspace/prune: {"dry_run", "run_ids"}; a dry run unless the body says false.
Result<Json> prune_workspace(const std::filesystem::path& db_path, std::string_view body);

// The service's answer of a storage reply or of the error that replaced it.
HttpResponse storage_reply_response(const Result<StorageReply>& reply);

// Bytes below `path`, links followed (each directory counted once, so a link cycle ends);
// 0 for a path that cannot be read; `Io` for an unreadable directory or an entry that is
// neither a file nor a directory.
Result<std::uint64_t> directory_bytes(const std::filesystem::path& path);

}  // namespace tavro_gepa_service
