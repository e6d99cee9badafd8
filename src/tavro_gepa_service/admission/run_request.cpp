#include "tavro_gepa_service/admission/run_request.hpp"

namespace tavro_gepa_service {

std::string default_api_family() { return "chat_completions"; }
std::string default_disable_reasoning() { return "auto"; }

tavro_optimizer_platform::Result<GepaServiceRunRequest> read_run_request(std::string_view body) {
  return tavro_optimizer_platform::record::from_json_text<GepaServiceRunRequest>(body);
}

}  // namespace tavro_gepa_service
