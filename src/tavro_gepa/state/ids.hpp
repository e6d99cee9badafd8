// The engine's ids and clock. Every id is derived from content with SHA-256, so equal inputs
// give equal ids and re-recording a record keeps its id; nothing here draws on a random source.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Env;
using tavro_optimizer_platform::PromptCandidatePayload;

// The wall clock of `env` as RFC 3339 UTC text ending in "Z", the fraction only when it is not
// zero and without trailing zeros.
std::string rfc3339_now(const Env& env = Env::process());

// 64 lower-case hex digits of the SHA-256 of the text's bytes.
using tavro_optimizer_platform::sha256_text;

// "gepa_" and the first 12 hex digits of the SHA-256 of the payload's canonical JSON object, so
// the order in which the payload was built plays no part.
std::string candidate_id(const PromptCandidatePayload& payload);

// prefix, "_" and the first 16 hex digits of SHA-256 over the prefix and, for each part, a zero
// byte and the part. The separators keep ("ab", "c") apart from ("a", "bc").
std::string stable_gepa_id(std::string_view prefix, std::span<const std::string> parts);

// The path unchanged when absolute, else joined lexically (no link resolution, "." and ".."
// kept) to the working directory of `env`, or to "." when that cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path,
                                    const Env& env = Env::process());

}  // namespace tavro_gepa
