/*
 * Turns the text of an agent's verdict file into one JSON document and decides whether it is an
 * acceptable verdict. Reading and checking are separate steps: the reader cares only about JSON
 * syntax and picks the value that counts, and the checker then looks at its keys.
 */
#include "tavro_gepa/proposer/staleness_verdict.hpp"

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::fail;
using platform::OptimizerError;
using platform::Result;

// Escapes quotes and backslashes so the end of the agent's word stays clear in the message: a"b is
// shown as "a\"b".
std::string quoted_word(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<void> check_staleness_verdict(const Json& document) {
  // Stays empty for a non-object, a missing key or a non-string value, so all three end in the
  // same error, which shows "".
  std::string word;
  if (document.is_object()) {
    const Json* found = nullptr;
    // "decision" is consulted only if "verdict" is absent: a "verdict" of null is not rescued by a
    // good "decision".
    if (auto it = document.find("verdict"); it != document.end()) found = &*it;
    else if (auto other = document.find("decision"); other != document.end()) found = &*other;
    if (found && found->is_string()) word = found->get<std::string>();
  }
  // " Repair " becomes "repair" and counts as a patch. Only this local copy changes; the document
  // keeps the agent's spelling.
  word = platform::ascii_lower(platform::trim_white_space(word));
  const bool patch = word == "patch" || word == "repair";
  if (!patch && word != "accept" && word != "accept_as_is" && word != "discard" && word != "drop")
    return fail(OptimizerError::Proposer{
        "staleness reviewer verdict must be accept, discard, or patch; got " + quoted_word(word)});
  if (patch) {
    const Json* payload = nullptr;
    // A "patched_payload" that is present wins even when null, so adding "payload" beside the
    // skeleton's null is refused. Only the object type is tested, not its keys.
    if (auto it = document.find("patched_payload"); it != document.end()) payload = &*it;
    else if (auto other = document.find("payload"); other != document.end()) payload = &*other;
    if (!payload || !payload->is_object())
      return fail(OptimizerError::Proposer{"staleness reviewer patch verdict must include patched_payload"});
  }
  return {};
}


Result<Json> read_verdict_document(std::string_view text) {
  auto whole = platform::parse_json_text(text);
  if (whole) return std::move(*whole);
  // Relies on the parser's wording to tell extra text after a complete value from broken JSON; if
  // that wording changes, appended verdicts are refused.
  if (whole.error().message.find("trailing characters") == std::string::npos)
    return fail(OptimizerError::json(whole.error()));
  // Several values one after another (an agent that appended instead of rewriting): each is
  // read on its own and the last one counts. Values are cut where their brackets close.
  std::optional<Json> last;
  std::size_t at = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size()) break;
    std::size_t end = at;
    // For {"verdict":"accept"}, a newline and a second object, depth returns to 0 at index 19,
    // `end` becomes 20, and the next value starts at 21. Bracket kinds are not told apart here;
    // the parser rejects a mismatch.
    if (text[at] == '{' || text[at] == '[') {
      int depth = 0;
      bool in_string = false;
      for (; end < text.size(); ++end) {
        const char c = text[end];
        if (in_string) {
          // Skips the escaped character, so \" does not end the string and brackets inside strings
          // are not counted.
          if (c == '\\') ++end;
          else if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          ++end;
          break;
        }
      }
    } else {
      while (end < text.size() && !blank(text[end])) ++end;
    }
    auto value = platform::parse_json_text(text.substr(at, end - at));
    // One unreadable piece fails the whole text, even if a good value came before it.
    if (!value) return fail(OptimizerError::json(value.error()));
    last = std::move(*value);
    at = end;
  }
  if (!last) return fail(OptimizerError::json(whole.error()));
  return std::move(*last);
}

}  // namespace tavro_gepa::codex_app_server
