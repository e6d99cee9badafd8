/*
 * Answers the storage routes by looking up run requests in the service database and then
 * inspecting, compacting or deleting what lies in their run directories. Per-run functions return
 * a StorageReply, which storage_reply_response turns into HTTP; workspace-wide ones return plain
 * JSON. Functions that change one run pass through quiescent_request, and workspace-wide ones
 * filter the listed requests with the same quiescence test. The workspace-wide functions recover
 * expired requests before listing, so their decisions rest on the statuses after recovery.
 */
#include "tavro_gepa_service/read_api/storage_routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/storage/directory_walk.hpp"
#include "tavro_optimizer_platform/storage/health.hpp"
#include "tavro_optimizer_platform/storage/inspection.hpp"
#include "tavro_optimizer_platform/storage/maintenance_request.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

namespace fs = std::filesystem;
namespace storage = platform::storage;
using platform::OptimizerError;
using platform::workspace::RunRequestQueue;
using platform::workspace::WorkspaceRunRequestStatus;
using platform::workspace::WorkspaceStore;
using MaybeRequest = std::optional<WorkspaceRunRequestStatus>;

namespace {

// Artifact references of other kinds keep their files when a run's artifacts are dropped.
constexpr std::string_view kDroppedArtifactKinds[] = {"manifest",
                                                      "result_manifest",
                                                      "frontier",
                                                      "score_chart",
                                                      "score_chart_svg",
                                                      "events_jsonl",
                                                      "events_normalized_jsonl",
                                                      "candidate_registry"};

// Compared with the cursor's "phase" text. A phase not listed here, the empty text included, means
// the cursor has not finished.
constexpr std::string_view kTerminalCursorPhases[] = {"completed", "failed", "cancelled"};

StorageReply run_not_found(std::string_view run_id) {
  return {404, Json(), "run_not_found", "no Run with id " + platform::quoted_value(run_id)};
}

StorageReply not_terminal(std::string_view run_id) {
  return {409, Json(), "not_terminal", "run " + std::string(run_id) + " is not terminal"};
}

StorageReply ok(Json body) { return {200, std::move(body), {}, {}}; }
StorageReply no_content() { return {204, Json(), {}, {}}; }

// Opens the store on each call and keeps nothing, so calling it again reads the row afresh. An
// empty optional means an unknown run, as opposed to an error.
Result<MaybeRequest> find_request(const fs::path& db_path, std::string_view run_id) {
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open(db_path));
  RunRequestQueue queue(store);
  return queue.run_request_by_run_id(run_id);
}

// The request as it stands now, when it is still there and quiescent; otherwise the refusal.
Result<std::variant<WorkspaceRunRequestStatus, StorageReply>> quiescent_request(
    const fs::path& db_path, std::string_view run_id, bool missing_is_no_content) {
  const MaybeRequest request = TAVRO_TRY(find_request(db_path, run_id));
  // Deletion passes true, so deleting a run that is already gone still answers 204; the other
  // callers get a 404.
  if (!request) return missing_is_no_content ? no_content() : run_not_found(run_id);
  if (!TAVRO_TRY(is_quiescent_request(*request))) return not_terminal(run_id);
  return *request;
}

fs::path run_workspace_db(const WorkspaceRunRequestStatus& request) {
  // An empty stored path is treated like an absent one and falls back to the default file in the
  // run directory.
  if (request.run_workspace_db_path && !request.run_workspace_db_path->empty())
    return *request.run_workspace_db_path;
  return fs::path(request.run_dir) / "workspace.sqlite";
}

// Whether `path` names a regular file (not a link) whose directory lies inside `run_dir`.
bool regular_file_inside(const fs::path& path, const fs::path& run_dir) {
  // lstat looks at the name itself, so a symbolic link is refused even when its target is a
  // regular file.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::error_code ec;
  // Only the parent is resolved, because unlink acts on the name inside that directory. Resolving
  // removes links and ".." that could lead out of the run directory.
  const fs::path dir = fs::canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  const fs::path root = fs::canonical(run_dir, ec);
  if (ec) return false;
  // Compares whole path components: root /data/run1 does not match /data/run10, though a text
  // prefix would. A directory equal to the root counts as inside.
  auto [root_end, dir_at] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
  return root_end == root.end();
}

Result<bool> cursor_is_terminal(const WorkspaceRunRequestStatus& request) {
  const fs::path db = run_workspace_db(request);
  struct stat info {};
  if (::stat(db.c_str(), &info) != 0) return true;  // cancelled before it ever ran
  std::error_code ec;
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open_read_only(fs::absolute(db, ec)));
  const auto cursor = TAVRO_TRY(store.latest_checkpoint(request.run_id, "gepa_cursor"));
  // With no cursor checkpoint saved, there is no unfinished phase to wait for.
  if (!cursor) return true;
  // A snapshot that is not an object takes end() here, so it joins a missing or non-string phase
  // as empty text below and is reported as not terminal.
  const auto phase =
      cursor->snapshot.is_object() ? cursor->snapshot.find("phase") : cursor->snapshot.end();
  const std::string text =
      phase != cursor->snapshot.end() && phase->is_string() ? phase->get<std::string>() : "";
  return std::find(std::begin(kTerminalCursorPhases), std::end(kTerminalCursorPhases), text) !=
         std::end(kTerminalCursorPhases);
}

// Pairs the parsed body with its resolved profile, so callers hold both only after both have been
// accepted.
struct MaintenancePlan {
  storage::StorageMaintenanceRequest request;
  storage::StorageMaintenanceProfile profile;
};

Result<MaintenancePlan> read_maintenance_body(std::string_view body) {
  storage::StorageMaintenanceRequest request =
      TAVRO_TRY(storage::StorageMaintenanceRequest::parse_body(body));
  const auto profile = TAVRO_TRY(storage::StorageMaintenanceProfile::parse(request.profile));
  return MaintenancePlan{std::move(request), profile};
}

}  // namespace

// Judges by the request row alone. That is enough for reports and for a first filter, but changing
// files needs is_quiescent_request.
bool is_terminal_request(const WorkspaceRunRequestStatus& request) {
  return is_terminal_status(project_request_status(request.status));
}

// Compares the raw stored status, not the projected one. Completed and failed rows suffice by
// themselves; a cancelled row also needs a terminal cursor, and every other status gives false. An
// error while reading that cursor is returned, not taken as false.
Result<bool> is_quiescent_request(const WorkspaceRunRequestStatus& request) {
  if (request.status == "completed" || request.status == "failed") return true;
  if (request.status == "cancelled") return cursor_is_terminal(request);
  return false;
}

Result<StorageReply> run_storage_response(const fs::path& db_path, std::string_view run_id) {
  const MaybeRequest request = TAVRO_TRY(find_request(db_path, run_id));
  if (!request) return run_not_found(run_id);
  // No quiescence is required, since this only reports; the inspector is told whether the request
  // is terminal.
  return ok(TAVRO_TRY(storage::inspect_run_storage(
      {request->run_dir, request->run_id, is_terminal_request(*request)})));
}

Result<Json> compact_run_request_storage(const WorkspaceRunRequestStatus& request,
                                         storage::StorageMaintenanceProfile profile, bool dry_run) {
  return storage::compact_run_storage(request.run_dir, request.run_id, profile, dry_run);
}

Result<StorageReply> compact_run_response(const fs::path& db_path, std::string_view run_id,
                                          std::string_view body) {
  // Checked before the body is parsed, so an unknown or unfinished run is refused with 404 or 409
  // even when the body is malformed.
  auto first = TAVRO_TRY(quiescent_request(db_path, run_id, false));
  if (auto* refused = std::get_if<StorageReply>(&first)) return *refused;
  const MaintenancePlan plan = TAVRO_TRY(read_maintenance_body(body));
  // Reads the row again after parsing, and the compaction below uses this newer row, not the first
  // one.
  auto now = TAVRO_TRY(quiescent_request(db_path, run_id, false));
  if (auto* refused = std::get_if<StorageReply>(&now)) return *refused;
  return ok(TAVRO_TRY(compact_run_request_storage(std::get<WorkspaceRunRequestStatus>(now),
                                                  plan.profile, plan.request.dry_run)));
}

Result<StorageReply> delete_run_response(const fs::path& db_path, std::string_view run_id) {
  auto first = TAVRO_TRY(quiescent_request(db_path, run_id, true));
  if (auto* refused = std::get_if<StorageReply>(&first)) return *refused;
  auto now = TAVRO_TRY(quiescent_request(db_path, run_id, true));
  if (auto* refused = std::get_if<StorageReply>(&now)) return *refused;
  const auto& request = std::get<WorkspaceRunRequestStatus>(now);
  // The directory goes before the rows: if its removal fails, the function returns here with the
  // request still recorded, so the deletion can be repeated.
  TAVRO_TRY(storage::delete_run_storage(request.run_dir, /*dry_run=*/false));
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open(db_path));
  RunRequestQueue queue(store);
  TAVRO_TRY(queue.delete_run_request_by_run_id(run_id));
  return no_content();
}

Result<StorageReply> drop_artifacts_response(const fs::path& db_path, std::string_view run_id) {
  auto now = TAVRO_TRY(quiescent_request(db_path, run_id, false));
  if (auto* refused = std::get_if<StorageReply>(&now)) return *refused;
  const auto& request = std::get<WorkspaceRunRequestStatus>(now);
  const fs::path db = run_workspace_db(request);
  struct stat info {};
  // Without a workspace database there are no artifact references to follow, so the answer is 204
  // with nothing touched.
  if (::stat(db.c_str(), &info) != 0) return no_content();
  std::error_code ec;
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open_existing(fs::absolute(db, ec)));
  // Only the files are unlinked; this function does not change the references in the database.
  const auto refs = TAVRO_TRY(platform::workspace::WorkspaceView(store).artifact_refs(run_id));
  for (const platform::ArtifactRef& ref : refs) {
    if (std::find(std::begin(kDroppedArtifactKinds), std::end(kDroppedArtifactKinds), ref.kind) ==
        std::end(kDroppedArtifactKinds))
      continue;
    // Only a regular file of the run's own directory: a stored path is outside data.
    if (regular_file_inside(ref.path, request.run_dir)) ::unlink(ref.path.c_str());
  }
  return no_content();
}

Result<Json> compact_workspace_response(const fs::path& db_path, std::string_view body) {
  // The body is read before the store is opened, so a bad one fails before expired requests are
  // recovered or any run is compacted.
  const MaintenancePlan plan = TAVRO_TRY(read_maintenance_body(body));
  // No set means no filter, while an empty set matches nothing. The entries are compared with
  // projected status names, not with the raw stored ones.
  std::optional<std::set<std::string>> statuses;
  if (plan.request.status)
    statuses.emplace(plan.request.status->begin(), plan.request.status->end());
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open(db_path));
  RunRequestQueue queue(store);
  TAVRO_TRY(queue.recover_expired_run_requests());
  const auto requests = TAVRO_TRY(queue.run_requests());
  Json runs = Json::array();
  for (const WorkspaceRunRequestStatus& request : requests) {
    if (!is_terminal_request(request)) continue;
    if (statuses && !statuses->contains(std::string(project_request_status(request.status)))) continue;
    // Kept last because, for a cancelled request, it may open that run's own database; the two
    // tests above need only the row.
    if (!TAVRO_TRY(is_quiescent_request(request))) continue;
    // An error ends the whole pass, and runs compacted earlier in the loop stay compacted.
    runs.push_back(
        TAVRO_TRY(compact_run_request_storage(request, plan.profile, plan.request.dry_run)));
  }
  return Json{{"dry_run", plan.request.dry_run},
              {"profile", std::string(plan.profile.name())},
              {"runs", std::move(runs)},
              {"schema", "tavro.gepa.workspace_compaction.v1"}};
}

// Walks with an explicit stack in place of recursion. The sum uses file sizes as stat reports them
// and clamps at the maximum. Only directories are remembered, so a file with two hard links below
// `path` counts twice.
Result<std::uint64_t> directory_bytes(const fs::path& path) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::pair<fs::path, std::size_t>> work{{path, 0}};
  std::uint64_t total = 0;
  while (!work.empty()) {
    // Moved out before pop_back, which destroys the element.
    auto [at, depth] = std::move(work.back());
    work.pop_back();
    struct stat info {};
    // stat follows links, so a dangling link, like an entry that has vanished, is skipped and adds
    // nothing.
    if (::stat(at.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      total = platform::saturating_add(total, static_cast<std::uint64_t>(info.st_size));
      continue;
    }
    // One socket, pipe or device below the path fails the whole count.
    if (!S_ISDIR(info.st_mode))
      return platform::fail(OptimizerError::io(at, std::make_error_code(std::errc::not_supported)));
    // Device and inode identify a directory whatever path led to it: a link inside a that points
    // back to a resolves to the same pair and is not listed again.
    if (!seen.emplace(info.st_dev, info.st_ino).second) continue;
    // The start has depth 0, and a directory exactly at the limit is still listed. Files are
    // handled above and do not reach this test.
    if (depth > storage::kMaxWalkDepth)
      return platform::fail(
          OptimizerError::io(at, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    auto listing = TAVRO_TRY(storage::DirectoryListing::open(at, /*follow_final_link=*/true));
    // An open that gives no listing and no error counts as an empty directory.
    if (!listing) continue;
    while (const auto name = TAVRO_TRY(listing->next())) work.emplace_back(at / *name, depth + 1);
  }
  return total;
}

Result<Json> workspace_usage(const fs::path& db_path) {
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open(db_path));
  RunRequestQueue queue(store);
  TAVRO_TRY(queue.recover_expired_run_requests());
  const auto requests = TAVRO_TRY(queue.run_requests());
  Json runs = Json::array();
  std::uint64_t total = 0;
  for (const WorkspaceRunRequestStatus& request : requests) {
    // Each call starts with its own set of seen directories, so two requests naming the same run
    // directory both add its bytes to the total. An error for one run fails the whole report.
    const std::uint64_t bytes = TAVRO_TRY(directory_bytes(request.run_dir));
    total = platform::saturating_add(total, bytes);
    runs.push_back(Json{{"bytes", bytes}, {"run_id", request.run_id}});
  }
  return Json{{"runs", std::move(runs)}, {"total_bytes", total}};
}

Result<Json> workspace_storage(const fs::path& db_path) {
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open(db_path));
  RunRequestQueue queue(store);
  TAVRO_TRY(queue.recover_expired_run_requests());
  const auto requests = TAVRO_TRY(queue.run_requests());
  storage::StorageHealthOptions options;
  std::set<std::string> seen;
  for (const WorkspaceRunRequestStatus& request : requests) {
    const fs::path parent = fs::path(request.run_dir).parent_path();
    // Runs /data/runs/a and /data/runs/b yield the single root /data/runs. A bare relative name
    // has an empty parent and is left out. Parents are compared as text, without resolving links.
    if (parent.empty() || !seen.insert(parent.string()).second) continue;
    options.roots.push_back(parent);
  }
  return storage::inspect_workspace_storage_health(options);
}

Result<Json> prune_workspace(const fs::path& db_path, std::string_view body) {
  // The body is read leniently: an empty one, or valid JSON that is not an object, leaves the
  // defaults. Text that does not parse is an error.
  Json value = Json::object();
  if (!body.empty()) value = TAVRO_TRY(platform::parse_json(body));
  // Only a JSON boolean false turns deletion on; {"dry_run": "false"} holds a string and stays a
  // dry run.
  bool dry_run = true;
  std::optional<std::set<std::string>> statuses;
  if (value.is_object()) {
    if (auto found = value.find("dry_run"); found != value.end() && found->is_boolean())
      dry_run = found->get<bool>();
    if (auto found = value.find("status"); found != value.end() && found->is_array()) {
      // Created even when the array holds no strings, so {"status": []} selects no runs, whereas a
      // missing or non-array status selects every terminal one.
      statuses.emplace();
      for (const Json& item : *found)
        if (item.is_string()) statuses->insert(item.get<std::string>());
    }
  }
  WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open(db_path));
  RunRequestQueue queue(store);
  TAVRO_TRY(queue.recover_expired_run_requests());
  const auto requests = TAVRO_TRY(queue.run_requests());
  Json run_ids = Json::array();
  for (const WorkspaceRunRequestStatus& request : requests) {
    if (!is_terminal_request(request)) continue;
    if (statuses && !statuses->contains(std::string(project_request_status(request.status)))) continue;
    if (!TAVRO_TRY(is_quiescent_request(request))) continue;
    // Recorded before the dry-run test, so a dry run applies the same selection as a real one and
    // reports the ids it would remove.
    run_ids.push_back(request.run_id);
    if (dry_run) continue;
    (void)storage::delete_run_storage(request.run_dir, /*dry_run=*/false);
    // Reached whatever the directory removal returned, unlike in delete_run_response. An error
    // from this call ends the loop, leaving earlier deletions in place.
    TAVRO_TRY(queue.delete_run_request_by_run_id(request.run_id));
  }
  return Json{{"dry_run", dry_run}, {"run_ids", std::move(run_ids)}};
}

// An error value goes through the shared error mapping. A refusal is a successful Result carrying
// its own status, code and message, and it takes the default branch.
HttpResponse storage_reply_response(const Result<StorageReply>& reply) {
  if (!reply) return optimizer_error_response(reply.error());
  switch (reply->status) {
    case 200:
      return json_response(200, reply->body);
    case 204:
      return HttpResponse{204, "application/octet-stream", ""};
    default:
      return error_response(static_cast<std::uint16_t>(reply->status), reply->error_code,
                            reply->message);
  }
}

// --- Route handlers -------------------------------------------------------------------------

HttpResponse run_storage_route(const RequestContext& context) {
  // The first path parameter is the run id in each per-run handler.
  return storage_reply_response(run_storage_response(context.db_path(), context.params[0]));
}

HttpResponse compact_run_route(const RequestContext& context) {
  return storage_reply_response(
      compact_run_response(context.db_path(), context.params[0], context.request.body));
}

HttpResponse delete_run_route(const RequestContext& context) {
  return storage_reply_response(delete_run_response(context.db_path(), context.params[0]));
}

HttpResponse drop_artifacts_route(const RequestContext& context) {
  return storage_reply_response(drop_artifacts_response(context.db_path(), context.params[0]));
}

// Workspace handlers have no refusals to express, so their JSON or error goes straight to
// result_response.
HttpResponse compact_workspace_route(const RequestContext& context) {
  return result_response(compact_workspace_response(context.db_path(), context.request.body));
}

HttpResponse workspace_usage_route(const RequestContext& context) {
  return result_response(workspace_usage(context.db_path()));
}

HttpResponse workspace_storage_route(const RequestContext& context) {
  return result_response(workspace_storage(context.db_path()));
}

HttpResponse prune_workspace_route(const RequestContext& context) {
  return result_response(prune_workspace(context.db_path(), context.request.body));
}

}  // namespace tavro_gepa_service
