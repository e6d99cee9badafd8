// GET /runs: every run the service database knows, filtered, ordered and paged.
//
// The run list is filtered and sorted on the request rows and cut to its page before any run is
// projected, so a page costs its own size, not the history's. "since" and "until" compare with
// the stored submission texts ("YYYY-MM-DD HH:MM:SS", UTC): an RFC 3339 date-time is first
// brought to that form (percent-decoded, converted to UTC); any other text, a bare date among
// them, is compared as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/read_api/read_query.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

// The page of projected runs, read from the service database at `db_path` opened for the call
// (a service with kept read stores answers through them instead).
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> list_runs(
    const std::filesystem::path& db_path, const QueryMap& query);

// Whether the run directory's "result_manifest.json" says the run has ended.
tavro_optimizer_platform::Result<bool> indexed_run_is_terminal(const std::filesystem::path& run_dir);

}  // namespace tavro_gepa_service
