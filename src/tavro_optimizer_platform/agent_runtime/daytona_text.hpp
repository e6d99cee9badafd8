// The text utilities the Daytona substrate shares between its control-plane client, its
// toolbox client and the command lines it sends into a sandbox: making outside text safe as a
// URL path segment or a shell word, joining local relative paths onto remote directories, and
// the bounded, redacted excerpt of a peer's answer that error texts carry. No state.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_optimizer_platform::agent_runtime {

// RFC 3986 percent-encoding of every byte outside the unreserved set (letters, digits,
// "-._~"), with upper-case hexadecimal digits: one URL path segment.
std::string url_fragment(std::string_view text);

// The text unchanged when it is non-empty and made only of letters, digits and "-./:=_";
// else single-quoted, with each single quote written as '\''.
std::string shell_quote(std::string_view text);
// `shell_quote` of every word, joined by one blank.
std::string shell_join(std::span<const std::string> words);

// `root` without trailing "/", then "/" and each component of `relative` (repeated
// separators and inner "." components vanish; names converted to valid UTF-8).
std::string remote_join(std::string_view root, const std::filesystem::path& relative);

// What an error text may carry of a peer's answer: members under secret-like keys and the
// given secret values replaced by "<redacted>", bearer tokens hidden, and at most
// `kAnswerExcerptLimit` bytes kept (cut at a character boundary, the length in all noted).
inline constexpr std::size_t kAnswerExcerptLimit = 2048;
std::string answer_excerpt(std::string_view text, std::span<const std::string> secrets = {});

}  // namespace tavro_optimizer_platform::agent_runtime
