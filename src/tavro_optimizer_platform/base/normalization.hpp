// Cache normalisation: the form of a request that cache keys and `stable_value_hash` are taken
// of, with secrets redacted and volatile members (times, run ids, paths, costs, ...) left out.
// Any change to these rules changes every stored cache key and value hash.
#pragma once

#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {

// Recursive normalisation under a profile ("generic", "gepa_workspace", "subagent_invocation",
// "rollout_request", "gepa_proposer"; any other text acts as "generic").
Json normalize_for_cache_value(const Json& value, std::string_view profile);
// Whether a member under this key holds a secret by the normalisation's rule (compared in ASCII
// lower case): the key contains "authorization", "api_key", "apikey", "secret" or "password",
// is "token", "id_token", "access_token" or "refresh_token", or ends with "_api_token".
bool is_secret_like_key(std::string_view key);
// The entry for request-cache keys: the proposer pre-step for "gepa_proposer" exactly, else
// the trimmed profile name ("generic" when blank).
Json normalize_for_cache_profile(const Json& value, std::string_view profile);
// Appends `write_canonical(normalize_for_cache_profile(value, profile))` to `out`, without
// building the normalised copy.
void write_normalized_canonical(const Json& value, std::string_view profile, std::string& out);
// The rules `normalize_for_cache_profile` applies under `profile`, by name ("generic",
// "gepa_workspace", "subagent_invocation", "rollout_request", "gepa_proposer"): two profiles
// of one name normalise every value alike.
std::string_view cache_normalization_name(std::string_view profile);

}  // namespace tavro_optimizer_platform
