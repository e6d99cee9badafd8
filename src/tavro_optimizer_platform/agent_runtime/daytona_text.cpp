/*
 * Encodes text for URLs, shell command lines and remote paths, and makes a peer's answer fit for
 * an error text. The encoders depend on their arguments alone, and shell_join builds on
 * shell_quote. answer_excerpt works in a fixed order: repair to valid UTF-8, secret-like JSON
 * members, the given secret values, bearer tokens, and the length cut last. The JSON scan goes
 * token by token and does not need a complete document.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

constexpr std::string_view kRedactedText = "<redacted>";

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A narrow allow-list: a blank, "~", "$" or a non-ASCII byte fails it, and shell_quote then quotes
// the whole word.
bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
}

// The end of the JSON string token that opens at `at` (just past its closing quote), or npos.
std::size_t string_token_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // A backslash takes the next byte with it, so an escaped quote does not end the token.
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  return i;
}

// Replaces the string value of every member under a secret-like key, whole JSON or a cut
// piece of it.
std::string redact_secret_members(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t key_end = string_token_end(text, i);
    if (key_end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::string_view key = text.substr(i + 1, key_end - i - 2);
    out.append(text.substr(i, key_end - i));
    i = key_end;
    std::size_t k = skip_blanks(text, i);
    // Only the key has been copied so far. On a mismatch the scan goes on right behind it, so a
    // string value is next tested as a key itself and members of nested objects are reached.
    if (k >= text.size() || text[k] != ':' || !is_secret_like_key(key)) continue;
    k = skip_blanks(text, k + 1);
    if (k >= text.size() || text[k] != '"') continue;
    const std::size_t value_end = string_token_end(text, k);
    // Copies the colon and blanks as they were, then the placeholder: for a secret-like key K, "K"
    // : "abc" becomes "K" : "<redacted>".
    out.append(text.substr(i, k - i)).append("\"").append(kRedactedText).append("\"");
    // A value cut off before its closing quote is dropped up to the end of the text.
    i = value_end == std::string_view::npos ? text.size() : value_end;
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty string is found at every position, so the loop below would not end.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Hides the credential after each "Bearer " (any letter case), up to a blank or a quote.
void hide_bearer_tokens(std::string& text) {
  constexpr std::string_view kScheme = "bearer ";
  // Offsets found in the lower-case copy are applied to the original, so both must have the same
  // length.
  const std::string lower = ascii_lower(text);
  std::string out;
  std::size_t from = 0;
  std::size_t at = lower.find(kScheme);
  while (at != std::string::npos) {
    const std::size_t start = at + kScheme.size();
    std::size_t end = start;
    while (end < text.size() &&
           std::string_view(" \t\r\n\"',").find(text[end]) == std::string_view::npos)
      ++end;
    // "Bearer abc, x" becomes "Bearer <redacted>, x", with the scheme word in its original case. A
    // scheme with nothing behind it stays as it is.
    if (end > start) {
      out.append(text, from, start - from).append(kRedactedText);
      from = end;
    }
    at = lower.find(kScheme, std::max(end, start));
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string url_fragment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the cast a byte of 0x80 or more could be negative and index outside kHex. The bytes
    // C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), is_shell_safe))
    return std::string(text);
  // Inside single quotes only the quote itself is special to the shell, so each one closes the
  // quotes, adds an escaped quote and reopens them. Empty text becomes '' and so still counts as a
  // word.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shell_join(std::span<const std::string> words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out.push_back(' ');
    out += shell_quote(word);
  }
  return out;
}

std::string remote_join(std::string_view root, const std::filesystem::path& relative) {
  while (root.ends_with('/')) root.remove_suffix(1);
  std::string out(root);
  const std::string text = relative.native();
  std::string_view rest = text;
  if (rest.starts_with('/')) {
    // An absolute path still lands below the root: "/etc" under "/work" gives "/work///etc".
    out += "//";
    while (rest.starts_with('/')) rest.remove_prefix(1);
  } else if (rest == "." || rest.starts_with("./")) {
    out += "/.";
    rest.remove_prefix(1);
  }
  // "a//b/./c" under "/work/" gives "/work/a/b/c". A ".." component is copied like any other name,
  // so the caller has to rule it out.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    out.push_back('/');
    out += to_valid_utf8(part);
  }
  return out;
}

std::string answer_excerpt(std::string_view text, std::span<const std::string> secrets) {
  // Redaction comes before the length cut; otherwise a secret lying across the limit would no
  // longer match and its first part would stay.
  std::string out = redact_secret_members(to_valid_utf8(text));
  // Values under four bytes are passed over, as replacing them would also hit ordinary text.
  for (const auto& secret : secrets)
    if (secret.size() >= 4) replace_all(out, secret, kRedactedText);
  hide_bearer_tokens(out);
  if (out.size() <= kAnswerExcerptLimit) return out;
  const std::size_t total = out.size();
  // UTF-8 continuation bytes have the form 10xxxxxx. If a three-byte character fills bytes 2047 to
  // 2049, out[2048] is such a byte and the cut moves back to 2047. The note added below comes on
  // top of the limit.
  std::size_t cut = kAnswerExcerptLimit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += fmt::format("... ({} bytes in all)", total);
  return out;
}

}  // namespace tavro_optimizer_platform::agent_runtime
