// A chat-completions provider's answer as the proposer road reads it, all of it chosen by
// whoever answers: the key the road sent (the first byte gives its length, 1 to 32 bytes, drawn
// from the characters keys are made of), a Retry-After value up to the first newline, and the
// body. Whatever the answer, the key never comes back out of it (the blanked answer, the text
// an unusable answer gives, the quoted body of a refusal), and the wait before a resend stays
// between nothing and the documented cap, at every clock reading, with no overflow on the way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_gepa/proposer/chat_answer.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"

namespace tp = tavro_optimizer_platform;
namespace chat = tavro_gepa::codex_app_server;
using tavro_fuzz::check;

namespace {

// Printable ASCII without the two characters JSON escapes, so that the key is spelt the same
// in a decoded string and in the written text.
bool key_char(char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; }

// Whether the key has a character that JSON text outside strings never holds (digits, signs,
// exponents, the three literals and the punctuation), so that it can stand in a written answer
// only inside a string, where the blanking reaches it.
bool only_in_strings(std::string_view key) {
  constexpr std::string_view kOutside = "0123456789+-.eEtrufalsn{}[],: ";
  for (char c : key)
    if (kOutside.find(c) == std::string_view::npos) return true;
  return false;
}

bool holds_key(const tp::Json& value, std::string_view key, int depth = 0) {
  if (depth > 200) return false;
  if (value.is_string()) return value.get_ref<const std::string&>().find(key) != std::string::npos;
  if (value.is_array()) {
    for (const tp::Json& item : value)
      if (holds_key(item, key, depth + 1)) return true;
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (name.find(key) != std::string::npos || holds_key(member, key, depth + 1)) return true;
  }
  return false;
}

void check_waits(std::string_view retry_after) {
  const tp::HttpHeaders headers{{"retry-after", std::string(retry_after)}};
  using std::chrono::seconds;
  using Clock = std::chrono::system_clock;
  const Clock::time_point nows[] = {Clock::time_point{}, Clock::time_point(seconds(1767225600)),
                                    Clock::time_point::min(), Clock::time_point::max()};
  for (const Clock::time_point now : nows) {
    if (const auto asked = tp::http_retry_after(headers, now))
      check(*asked >= seconds(0) && *asked <= tp::kHttpRetryAfterCeiling,
            "Retry-After outside 0 and its ceiling", retry_after);
    for (const std::chrono::nanoseconds limit : {std::chrono::nanoseconds(seconds(60)),
                                                 std::chrono::nanoseconds(seconds(300))}) {
      const auto wait = chat::wait_before_resend(seconds(5), headers, limit, now);
      check(wait >= seconds(5) || wait == limit, "a resend sooner than the fixed wait",
            retry_after);
      check(wait <= std::max<std::chrono::nanoseconds>(seconds(5), chat::kMaxRetryAfter),
            "a resend later than the cap", retry_after);
      check(wait <= std::max<std::chrono::nanoseconds>(seconds(5), limit),
            "a resend past the request's time limit", retry_after);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t key_length = 1 + data[0] % 32;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (rest.size() < key_length) return 0;
  const std::string key(rest.substr(0, key_length));
  for (char c : key)
    if (!key_char(c)) return 0;
  std::string_view tail = rest.substr(key_length);
  const std::size_t newline = tail.find('\n');
  const std::string_view retry_after = tail.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : tail.substr(newline + 1);

  check_waits(retry_after);
  check(chat::quoted_answer_body(body, key).find(key) == std::string::npos,
        "a refusal's quoted body holds the key", key);
  auto parsed = tp::parse_json(body);
  if (!parsed) return 0;
  const tp::Json blanked = chat::redact_secret_in(std::move(*parsed), key);
  check(!holds_key(blanked, key), "the blanked answer holds the key", key);
  if (only_in_strings(key))
    check(tp::write_canonical(blanked).find(key) == std::string::npos,
          "the written answer holds the key", key);
  check(chat::unusable_answer_text(blanked, key).find(key) == std::string::npos,
        "an unusable answer's text holds the key", key);
  return 0;
}
