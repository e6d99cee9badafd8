// GET /openapi.yaml: the fixed API document, never rebuilt or altered at run time.
#include <string>

#include "tavro_gepa_service/read_api/openapi_document.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"

namespace tavro_gepa_service {

HttpResponse openapi_route(const RequestContext&) {
  return HttpResponse{200, "application/yaml", std::string(openapi_document())};
}

}  // namespace tavro_gepa_service
