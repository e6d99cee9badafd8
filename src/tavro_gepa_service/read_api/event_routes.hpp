// GET /runs/{run_id}/events and GET /runs/{run_id}/optimizer-events: the run's projected
// events (optionally one lane) and one page of its durable optimizer event log after an
// exclusive sequence cursor.
//
// The optimizer log is checked whole (run ids, strictly increasing sequence numbers), so a
// damaged log is reported rather than silently skipped; with the service's log cache a request
// checks only the lines appended since the previous one. A last line still being
// written (no line end yet, not parseable) is left for a later poll. "terminal" turns true only
// once the run can write nothing more: for a cancelled run its workspace cursor must have
// reached a terminal phase too, so a poller never stops before the last events. Error messages
// name files by their file name only: clients never see the service host's directories.
#pragma once

#include <filesystem>
#include <string_view>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

// The error with an I/O error's path cut to its file name, for answers to clients.
tavro_optimizer_platform::OptimizerError without_host_paths(
    tavro_optimizer_platform::OptimizerError error);
// `result_response` of the result, its error first passed through `without_host_paths`.
HttpResponse client_result_response(
    tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> result);

inline constexpr std::uint64_t kOptimizerPageDefault = 500;
inline constexpr std::uint64_t kOptimizerPageMax = 2000;

// {"events", "run_id"}. An unknown run is the configuration error "run not found: {id}".
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> run_events_document(
    const std::filesystem::path& db_path, std::string_view run_id, const QueryMap& query);

class OptimizerLogCache;

// The "optimizer_event_page.v1" object. A run the service database does not know is looked up
// in the global run index of `env`'s GEPA home. With `logs`, the log is checked only where it
// grew since the last request and the page is read from near the cursor.
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> optimizer_event_page(
    const std::filesystem::path& db_path, std::string_view run_id, const QueryMap& query,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process(),
    OptimizerLogCache* logs = nullptr);

}  // namespace tavro_gepa_service
