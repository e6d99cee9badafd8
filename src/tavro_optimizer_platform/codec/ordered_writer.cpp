/*
 * Lays compact JSON text out again in one pass without parsing it: a depth counter drives the
 * indentation, and string literals are copied whole, so that punctuation inside them is not taken
 * for structure.
 */
#include "tavro_optimizer_platform/codec/ordered_writer.hpp"

namespace tavro_optimizer_platform::record {

std::string pretty_from_compact(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copies the whole string literal, escapes included.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        // `i` rests on the closing quote, so the length counts both quotes, and the outer loop
        // then steps past it.
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        // Looks at the very next character only, which is enough because compact text has no
        // blanks: `[]` stays on one line, `[1]` takes three.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavro_optimizer_platform::record
