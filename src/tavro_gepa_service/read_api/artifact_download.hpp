// GET /runs/{run_id}/artifacts/{name}: the bytes of one file the run recorded, chosen by name
// from the run result's paths or the run's artifact references. The name only selects a
// recorded path; the file is served only when it resolves, links followed, to a regular file
// inside the run directory.
#pragma once

#include <string_view>

namespace tavro_gepa_service {

// By the end of the name, case-sensitive: ".json", ".jsonl", ".svg", ".png", else
// "application/octet-stream".
std::string_view artifact_content_type(std::string_view file_name);

}  // namespace tavro_gepa_service
