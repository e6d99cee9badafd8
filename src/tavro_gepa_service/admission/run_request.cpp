#include "tavro_gepa_service/admission/run_request.hpp"

namespace tavro_gepa_service {

namespace {

namespace record = tavro_optimizer_platform::record;

// A value of the wrong kind or range, or a record short of a field: what a client mends by the
// field's name. The reader's other failures (broken JSON text, a key that should not be there)
// are mended where the text is, so they keep their position.
bool names_a_field(const record::DecodeError& error) {
  for (std::string_view start : {"invalid type: ", "invalid value: ", "invalid length ",
                                 "unknown variant ", "missing field "})
    if (error.message.starts_with(start)) return !error.path.empty();
  return false;
}

}  // namespace

std::string default_api_family() { return "chat_completions"; }
std::string default_disable_reasoning() { return "auto"; }

tavro_optimizer_platform::Result<GepaServiceRunRequest> read_run_request(std::string_view body) {
  auto read = record::decode_json_text<GepaServiceRunRequest>(body);
  if (read) return std::move(*read);
  const record::DecodeError& error = read.error();
  if (!names_a_field(error))
    return tavro_optimizer_platform::fail(
        tavro_optimizer_platform::OptimizerError::json(error.to_json_error()));
  return tavro_optimizer_platform::fail(tavro_optimizer_platform::OptimizerError::json(
      tavro_optimizer_platform::JsonError{error.message + " in `" + error.dotted_path() + "`",
                                          std::nullopt, 0}));
}

}  // namespace tavro_gepa_service
