/*
 * Forms ids and paths by handing the hashing to the platform library, and takes the clock and
 * working directory from the Env passed in.
 */
#include "tavro_gepa/state/ids.hpp"

#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;

std::string rfc3339_now(const Env& env) { return platform::now_rfc3339(env); }

std::string candidate_id(const PromptCandidatePayload& payload) {
  std::string id = "gepa_";
  // Appends characters 0 to 11 of the 64-digit hash, so an id is always 17 characters long.
  id.append(sha256_text(platform::stable_json(payload.to_value())), 0, 12);
  return id;
}

std::string stable_gepa_id(std::string_view prefix, std::span<const std::string> parts) {
  return platform::stable_id(prefix, parts);
}

std::filesystem::path absolute_path(const std::filesystem::path& path, const Env& env) {
  if (path.is_absolute()) return path;
  auto cwd = env.current_dir();
  return (cwd ? *cwd : std::filesystem::path(".")) / path;
}

}  // namespace tavro_gepa
