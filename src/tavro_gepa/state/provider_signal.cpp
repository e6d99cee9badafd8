/*
 * Classifies an optimizer error by HTTP status, provider overload and whether it can be retried. A
 * status carried by the error's type is preferred, and the display text is searched for one only
 * for other kinds of error. Overload then joins the caller's status codes with keywords in the
 * text. The text helpers expect ASCII lower-cased input and accept a number only when it stands
 * alone, so that ports, decimals and parts of identifiers are not read as statuses.
 */
#include "tavro_gepa/state/provider_signal.hpp"

#include <algorithm>
#include <array>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Letters (any non-ASCII byte counts as one), "_" and "-" join a number into a word.
bool is_word_joiner(char c) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and the last test
  // false.
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || byte >= 0x80;
}

// Whether the ':' at `colon` ends a host: an address ("10.0.0.1", "[::1]") or a name holding a
// dot or "localhost".
bool colon_ends_host(std::string_view text, std::size_t colon) {
  if (colon == 0) return false;
  const char last = text[colon - 1];
  if (is_digit(last) || last == ']') return true;
  std::size_t start = colon;
  while (start > 0) {
    const char c = text[start - 1];
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '-')) break;
    --start;
  }
  const std::string_view host = text.substr(start, colon - start);
  // For "api.local:429" the walk back gives "api.local", whose dot marks a host. For "status:429"
  // it gives "status", so the 429 still counts as a number.
  return host.find('.') != std::string_view::npos || host == "localhost";
}

// Whether the digit run [begin, end) of the lower-cased text is a number on its own.
bool is_whole_number(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > 0) {
    const char before = text[begin - 1];
    if (is_word_joiner(before)) return false;
    if (before == '.' && begin >= 2 && is_digit(text[begin - 2])) return false;
    if (before == ':' && colon_ends_host(text, begin - 1)) return false;
  }
  if (end < text.size()) {
    // A colon is allowed after the number, so "429: slow down" still counts.
    const char after = text[end];
    if (is_word_joiner(after)) return false;
    // A dot joins only when a digit follows, so "429.5" is refused but a sentence ending in "429."
    // is not.
    if (after == '.' && end + 1 < text.size() && is_digit(text[end + 1])) return false;
  }
  return true;
}

// Calls `fn(begin, end)` for each maximal digit run of text[from..], left to right, until it
// returns true; gives whether one did.
template <typename Fn>
bool any_digit_run(std::string_view text, std::size_t from, Fn&& fn) {
  std::size_t i = from;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (fn(i, end)) return true;
    i = end;
  }
  return false;
}

bool holds_whole_number(std::string_view text, std::string_view number) {
  return any_digit_run(text, 0, [&](std::size_t begin, std::size_t end) {
    // Runs are maximal, so "1429" is compared as a whole and does not hold 429.
    return text.substr(begin, end - begin) == number && is_whole_number(text, begin, end);
  });
}

bool display_text_signals_overload(std::string_view lowered) {
  // The keywords are lower case and compared byte for byte, so text that was not lowered would
  // slip past. "overload" also matches "overloaded".
  constexpr std::array<std::string_view, 5> kKeywords = {
      "rate limit", "rate_limit", "overload", "too many requests", "temporarily unavailable"};
  for (std::string_view keyword : kKeywords)
    if (lowered.find(keyword) != std::string_view::npos) return true;
  return holds_whole_number(lowered, "429");
}

bool retryable_container_status(std::uint16_t status) {
  // Other 4xx statuses, such as 404, are not retried.
  return status == 408 || status == 409 || status == 425 || status == 429 ||
         (status >= 500 && status <= 599);
}

}  // namespace

std::optional<std::uint16_t> http_status_from_error_text(std::string_view text) {
  const std::string lowered = tavro_optimizer_platform::ascii_lower(text);
  const std::string_view view = lowered;
  constexpr std::array<std::string_view, 4> kMarkers = {"httpexception", "http status",
                                                        "status_code", "status"};
  // Markers are tried in this order, each at its first occurrence only, and the next one is tried
  // when no fitting number follows. The plain "status" comes last because two of the others
  // contain it.
  for (std::string_view marker : kMarkers) {
    const std::size_t at = view.find(marker);
    if (at == std::string_view::npos) continue;
    std::optional<std::uint16_t> found;
    // Returning false moves on to the next number, so "http status 200, then 503" skips 200 as out
    // of range and finds 503.
    any_digit_run(view, at + marker.size(), [&](std::size_t begin, std::size_t end) {
      if (end - begin != 3 || !is_whole_number(view, begin, end)) return false;
      // The length test above ensures three digits, so these reads stay inside the run and the
      // value fits 16 bits.
      const int value = (view[begin] - '0') * 100 + (view[begin + 1] - '0') * 10 +
                        (view[begin + 2] - '0');
      if (value < 400 || value > 599) return false;
      found = static_cast<std::uint16_t>(value);
      return true;
    });
    if (found) return found;
  }
  return std::nullopt;
}

ProviderSignal provider_signal_from_error(std::span<const std::uint16_t> overload_status_codes,
                                          const OptimizerError& error) {
  ProviderSignal signal;
  const std::string display = error.to_string();
  // A typed status is taken as it stands, and other numbers in the message can't replace it.
  if (const auto* status = error.get_if<OptimizerError::ContainerHttpStatus>()) {
    signal.status_code = status->status_code;
  } else if (const auto* http = error.get_if<OptimizerError::Http>()) {
    signal.status_code = http->source.status;
  } else {
    signal.status_code = http_status_from_error_text(display);
  }

  // The status is tested before it is dereferenced; without one, only the text can signal
  // overload.
  const bool listed =
      signal.status_code && std::find(overload_status_codes.begin(), overload_status_codes.end(),
                                      *signal.status_code) != overload_status_codes.end();
  // The text counts even when a status is known, so an unlisted status whose message says "rate
  // limit" is still an overload.
  signal.overload =
      listed || display_text_signals_overload(tavro_optimizer_platform::ascii_lower(display));

  // These kinds are retryable whatever their status, Http included; only ContainerHttpStatus is
  // judged by its code. Other kinds keep the field's default, and overload has no influence on it.
  if (error.is<OptimizerError::Container>() || error.is<OptimizerError::Failed>() ||
      error.is<OptimizerError::Json>() || error.is<OptimizerError::Http>()) {
    signal.retryable = true;
  } else if (const auto* status = error.get_if<OptimizerError::ContainerHttpStatus>()) {
    signal.retryable = retryable_container_status(status->status_code);
  }
  return signal;
}

TAVRO_RECORD_TABLE(ProviderSignal)

}  // namespace tavro_gepa
