// POST /runs on the route table: the HTTP side of admission. The settings are taken from the
// service's environment on each request; the environment check refuses a service whose
// environment carries configuration overrides, so nothing a request sends reaches them.
#include "tavro_gepa_service/admission/admission_route.hpp"

#include <optional>
#include <string>

#include "tavro_gepa_service/admission/admission.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"

namespace tavro_gepa_service {

HttpResponse create_run_route(const RequestContext& context) {
  AdmissionContext admission;
  admission.db_path = context.db_path();
  admission.settings = AdmissionSettings::from_env();
  admission.wake_workers = [&context] { context.wake_workers(); };
  admission.project = project_run;
  std::optional<std::string> key;
  if (auto value = context.request.header("idempotency-key")) key = std::string(*value);
  auto admitted = create_run_response(admission, key, context.request.body);
  if (!admitted) return optimizer_error_response(admitted.error());
  return json_response(admitted->status, admitted->body);
}

}  // namespace tavro_gepa_service
