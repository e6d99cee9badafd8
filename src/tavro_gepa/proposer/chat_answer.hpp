// What the chat-completions road reads out of a provider's answer before anything of it is kept:
// the key blanked wherever the answer quotes it, the text an unusable answer gives instead of a
// manifest, and the wait its Retry-After asks for. Pure functions of the answer; they never
// fail and hold nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"

namespace tavro_gepa::codex_app_server {

using tavro_optimizer_platform::Json;

// What stands where the key stood.
inline constexpr std::string_view kRedactedSecret = "[redacted]";

// `text` with every occurrence of `secret` replaced by kRedactedSecret; the empty text in the
// rare case that the marker itself and its neighbours still spell the secret (a secret of a few
// letters), so that no result ever holds it. An empty secret changes nothing.
std::string redact_secret(std::string_view text, std::string_view secret);

// `value` with every string in it, member names included, passed through `redact_secret`, so
// that whatever is later made of the answer (error texts, events, the kept answer file, the
// manifest) can quote it safely.
Json redact_secret_in(Json value, std::string_view secret);

// A refused answer's body as an error may quote it: valid UTF-8, the secret blanked, then cut
// to its first 1000 characters (blanking first, so that no cut leaves part of the secret).
std::string quoted_answer_body(std::string_view body, std::string_view secret);

// What a 200 answer that carries no manifest says instead: an error envelope's message or a
// refusal (each cut to 1000 characters), the secret blanked; empty when it says neither.
std::string unusable_answer_text(const Json& response, std::string_view secret);

// The longest wait a Retry-After may ask for before a send.
inline constexpr std::chrono::seconds kMaxRetryAfter{120};

// The wait before the next send: `fixed`, or the answer's Retry-After where it asks for longer,
// up to kMaxRetryAfter and never past `request_limit`, whatever number or date it names.
std::chrono::nanoseconds wait_before_resend(std::chrono::seconds fixed,
                                            const tavro_optimizer_platform::HttpHeaders& headers,
                                            std::chrono::nanoseconds request_limit,
                                            std::chrono::system_clock::time_point now);

}  // namespace tavro_gepa::codex_app_server
