// The service's API document, compiled in from openapi.yaml by the build.
#pragma once

#include <string_view>

namespace tavro_gepa_service {

// The document's bytes exactly as they stand in openapi.yaml.
std::string_view openapi_document();

}  // namespace tavro_gepa_service
