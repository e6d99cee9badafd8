// The URL field checks of a run configuration and of the service's run request over arbitrary
// bytes: a URL they let through holds no NUL, no other C0 control, no DEL and no C1 control, so
// the HTTP client never contacts a URL cut short; one they refuse is refused by the name of the
// first field at fault, and never by its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa_service/admission/run_request_validation.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/config/config_validation.hpp"

namespace {

// Whether a code point of `text` (invalid bytes read as U+FFFD) is a control.
bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = tavro_optimizer_platform::decode_utf8(text, at);
    const char32_t c = decoded.code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    at += decoded.length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Four fields, split at the first three '|' bytes; a field left out is absent.
  std::optional<std::string> fields[4];
  std::size_t start = 0;
  for (int i = 0; i < 4 && start <= input.size(); ++i) {
    const std::size_t bar = i < 3 ? input.find('|', start) : std::string_view::npos;
    const std::size_t end = bar == std::string_view::npos ? input.size() : bar;
    fields[i] = std::string(input.substr(start, end - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }

  tavro_gepa_service::GepaServiceRunRequest request;
  request.container_url = fields[0].value_or("");
  request.policy.base_url = fields[1];
  request.policy.inference_url = fields[2];
  request.proposer.base_url = fields[3];
  const char* names[] = {"container_url", "policy.base_url", "policy.inference_url",
                         "proposer.base_url"};
  std::optional<int> first_bad;
  for (int i = 0; i < 4; ++i)
    if (fields[i] && has_control(*fields[i]) && !first_bad) first_bad = i;

  auto checked = tavro_gepa_service::validate_request_urls(request);
  if (checked.has_value() != !first_bad) std::abort();
  if (!checked) {
    const std::string text = checked.error().to_string();
    if (text.find(std::string(names[*first_bad]) + " must not contain NUL or other control "
                                                    "characters") == std::string::npos)
      std::abort();
    if (!fields[*first_bad]->empty() && text.find(*fields[*first_bad]) != std::string::npos)
      std::abort();
  }

  auto single = tavro_optimizer_platform::validate_url_text("f", input);
  if (single.has_value() == has_control(input)) std::abort();
  if (single && input.find('\0') != std::string_view::npos) std::abort();
  return 0;
}
