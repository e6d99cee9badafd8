/*
 * Turns provider answers into short text with the secret blanked out, and works out how long to
 * wait before a request is sent again. The functions keep no state, and the current time is passed
 * in.
 */
#include "tavro_gepa/proposer/chat_answer.hpp"

#include <algorithm>
#include <utility>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa::codex_app_server {

namespace platform = tavro_optimizer_platform;

namespace {

// Points into the given value, which must outlive the result. A member holding null still gives a
// non-null pointer.
const Json* member_at(const Json& value, const char* pointer) {
  const Json::json_pointer at(pointer);
  return value.contains(at) ? &value[at] : nullptr;
}

std::string text_at(const Json& value, const char* pointer) {
  const Json* found = member_at(value, pointer);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string redact_secret(std::string_view text, std::string_view secret) {
  // An empty secret must return here: it would match at every position and the loop below would
  // never advance.
  if (secret.empty() || text.find(secret) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(secret, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, found - at)).append(kRedactedSecret);
    at = found + secret.size();
  }
  // The marker, alone or with its neighbouring text, may spell the secret again; the whole text is
  // then dropped.
  if (out.find(secret) != std::string::npos) return {};
  return out;
}

Json redact_secret_in(Json value, std::string_view secret) {
  if (secret.empty()) return value;
  if (value.is_string()) return Json(redact_secret(value.get_ref<const std::string&>(), secret));
  if (value.is_array()) {
    for (Json& item : value) item = redact_secret_in(std::move(item), secret);
    return value;
  }
  if (!value.is_object()) return value;
  // Names can hold the secret too, so the object is rebuilt. Names that become equal merge, and
  // the later value stays.
  Json out = Json::object();
  for (auto& [name, member] : value.items())
    out[redact_secret(name, secret)] = redact_secret_in(std::move(member), secret);
  return out;
}

std::string quoted_answer_body(std::string_view body, std::string_view secret) {
  // Blanking precedes the cut, which could otherwise leave part of the secret unmatched.
  const std::string blanked = redact_secret(platform::to_valid_utf8(body), secret);
  return std::string(platform::utf8_prefix(blanked, 1000));
}

std::string unusable_answer_text(const Json& response, std::string_view secret) {
  std::string said;
  if (!member_at(response, "/choices/0")) {
    if (const Json* error = member_at(response, "/error")) {
      std::string message =
          error->is_string() ? error->get<std::string>() : text_at(response, "/error/message");
      // An error without a message text is quoted whole as JSON.
      if (message.empty()) message = platform::write_canonical(*error);
      said = "provider answered 200 with an error: " +
             std::string(platform::utf8_prefix(redact_secret(message, secret), 1000));
    }
  }
  if (said.empty()) {
    const std::string refusal = text_at(response, "/choices/0/message/refusal");
    if (!platform::is_blank(refusal))
      said = "model refused: " +
             std::string(platform::utf8_prefix(redact_secret(refusal, secret), 1000));
  }
  // Catches a secret formed only where the fixed wording meets the quoted text.
  return redact_secret(said, secret);
}

std::chrono::nanoseconds wait_before_resend(std::chrono::seconds fixed,
                                            const platform::HttpHeaders& headers,
                                            std::chrono::nanoseconds request_limit,
                                            std::chrono::system_clock::time_point now) {
  const auto asked = platform::http_retry_after(headers, now);
  // The header can lengthen the wait but not shorten it: with 2 seconds fixed, 1 asked gives 2.
  if (!asked || *asked <= fixed) return fixed;
  // Capped while still in seconds: a Retry-After of billions of seconds does not fit in
  // nanoseconds.
  const std::chrono::seconds capped = std::min(*asked, kMaxRetryAfter);
  return std::min<std::chrono::nanoseconds>(capped, request_limit);
}

}  // namespace tavro_gepa::codex_app_server
