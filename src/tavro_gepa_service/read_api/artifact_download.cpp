/*
 * Answers a download request for one artifact of a run. The requested name is only compared with
 * recorded names and never joined to a path: well-known names are looked up in the run's result
 * first, then the artifact references in the run's workspace are searched. The path found is
 * resolved, must lie within the run directory and must be a regular file before its bytes are
 * returned. An unknown run and an unknown name get the same not-found response, while store and
 * file failures become error responses.
 */
#include "tavro_gepa_service/read_api/artifact_download.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_gepa_service {

namespace fs = std::filesystem;
namespace ws = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::OptimizerError;

namespace {

// Several names can share one key: both score chart names lead to the single recorded chart,
// whatever its format.
std::optional<std::string> result_path_key(std::string_view name) {
  if (name == "event_feed.jsonl" || name == "events.jsonl") return "event_feed_path";
  if (name == "normalized_event_feed.jsonl" || name == "events.normalized.jsonl")
    return "normalized_event_feed_path";
  if (name == "candidate_registry.json") return "candidate_registry_path";
  if (name == "frontier.json") return "frontier_path";
  if (name == "score_chart.svg" || name == "score_chart.png") return "score_chart_path";
  if (name == "cache_profile.json") return "cache_profile_path";
  return std::nullopt;
}

std::optional<std::string> result_string(const Json& result, const std::string& key) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find(key);
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The path the run's result records for a well-known name, when it names something that exists.
std::optional<std::string> known_artifact_path(const ws::WorkspaceRunRequestStatus& row,
                                               std::string_view name) {
  std::optional<std::string> path;
  // The row's own manifest path wins over the one in the result. If it is set but its file is
  // gone, the result's path is not tried.
  if (name == "manifest.json" || name == "result_manifest.json")
    path = row.result_manifest_path ? row.result_manifest_path
                                    : result_string(row.result, "manifest_path");
  else if (auto key = result_path_key(name))
    path = result_string(row.result, *key);
  std::error_code error;
  // A failing existence check counts as missing, which sends the caller on to the workspace's
  // artifact references.
  if (!path || !fs::exists(*path, error)) return std::nullopt;
  return path;
}

// The final component as UTF-8 text; none for "", "/", a path ending in "..", or invalid UTF-8.
std::optional<std::string> file_name_of(const std::string& path) {
  const fs::path name = fs::path(path).filename();
  const std::string text = name.string();
  if (text.empty() || text == ".." || text == ".") return std::nullopt;
  if (!tavro_optimizer_platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Inside `root` after both are resolved, links followed.
bool resolves_inside(const fs::path& resolved, const fs::path& root) {
  std::error_code error;
  const fs::path base = fs::weakly_canonical(root, error);
  // An empty base has no components, so the comparison below would accept every path.
  if (error || base.empty()) return false;
  // Whole components are compared, not characters: for root "/runs/7" the path "/runs/70/x" fails
  // at "7" against "70", where a plain string prefix would match. The caller must pass an already
  // resolved path.
  auto mismatch = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
  return mismatch.first == base.end();
}

}  // namespace

std::string_view artifact_content_type(std::string_view file_name) {
  // The order of these tests does not matter, as "x.jsonl" does not end in ".json". Matching is
  // case-sensitive, so "x.JSON" is served as a plain byte stream.
  if (file_name.ends_with(".json")) return "application/json";
  if (file_name.ends_with(".jsonl")) return "application/x-ndjson";
  if (file_name.ends_with(".svg")) return "image/svg+xml";
  if (file_name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

HttpResponse artifact_response(const RequestContext& context) {
  // The route must supply two parameters, the run id and then the name; neither index is checked
  // here.
  const std::string& run_id = context.params[0];
  const std::string& name = context.params[1];
  auto store = ws::WorkspaceStore::open(context.db_path());
  if (!store) return optimizer_error_response(store.error());
  auto found = find_run_request(*store, run_id);
  if (!found) return optimizer_error_response(found.error());
  if (!*found) return run_not_found_response(run_id);
  const ws::WorkspaceRunRequestStatus& row = **found;

  std::optional<std::string> path = known_artifact_path(row, name);
  if (!path) {
    auto workspace = open_run_workspace_read_only(row);
    if (!workspace) return optimizer_error_response(workspace.error());
    if (!*workspace) return run_not_found_response(run_id);
    auto refs = ws::WorkspaceView(**workspace).artifact_refs(run_id);
    if (!refs) return optimizer_error_response(refs.error());
    // Only the final component is compared, so "a/x.json" and "b/x.json" both answer to "x.json"
    // and the first reference listed wins.
    for (const auto& ref : *refs)
      if (file_name_of(ref.path) == name) {
        path = ref.path;
        break;
      }
    if (!path) return run_not_found_response(run_id);
  }

  std::error_code error;
  // Resolving first makes links and ".." count by where they lead in the containment check. The
  // file must exist, so a reference whose file was deleted gives an I/O error, not a not-found
  // response.
  const fs::path resolved = fs::canonical(*path, error);
  if (error)
    return optimizer_error_response(OptimizerError::io(*path, error));
  // A recorded path that leads out of the run directory is never served.
  if (!resolves_inside(resolved, row.run_dir)) return run_not_found_response(run_id);
  // The run directory itself passes the containment check and is stopped here.
  if (!fs::is_regular_file(resolved, error))
    return optimizer_error_response(
        OptimizerError::io(*path, std::make_error_code(std::errc::is_a_directory)));
  // Reads the path that was checked, not the recorded one, whose links would have to be followed
  // again.
  auto bytes = tavro_optimizer_platform::read_file(resolved);
  if (!bytes) return optimizer_error_response(bytes.error());
  // The type follows the file actually found: a request for "score_chart.svg" whose recorded path
  // ends in "score_chart.png" is sent as image/png. The requested name is used only when the path
  // yields no usable file name.
  const auto served_name = file_name_of(*path);
  return HttpResponse{200, std::string(artifact_content_type(served_name ? *served_name : name)),
                      std::move(*bytes)};
}

}  // namespace tavro_gepa_service
