/*
 * Builds the service settings from the start-up values and the environment, and works out the
 * texts and numbers derived from them: the instance id, the worker count, the slot ids and the
 * client URL.
 */
#include "tavro_gepa_service/settings/service_config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;

GepaServiceConfig GepaServiceConfig::make(std::string db_path, std::string bind_addr,
                                          const platform::Env& env) {
  GepaServiceConfig config;
  config.db_path = std::move(db_path);
  config.bind_addr = std::move(bind_addr);
  config.instance_id = brevanta_instance_id_from_env(env);
  return config;
}

std::optional<std::string> brevanta_instance_id_from_env(const platform::Env& env) {
  for (const char* name : {"TAVRO_BREVANTA_INSTANCE_ID", "BREVANTA_INSTANCE_ID"}) {
    const auto value = env.get_env(name);
    if (!value || !platform::is_valid_utf8(*value)) continue;
    const std::string_view trimmed = platform::trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    // The trimmed view points into `value`, which ends with this pass of the loop, so the text is
    // copied out.
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::size_t clamp_workers(std::size_t workers) {
  return std::clamp(workers, kMinWorkers, kMaxWorkers);
}

std::string worker_slot_id(std::string_view worker_id, std::size_t slot) {
  // Two digits are a minimum width: slot 3 gives "-slot-03", slot 100 would keep all three.
  return fmt::format("{}-slot-{:02}", worker_id, slot);
}

std::string service_url_from_bind_addr(std::string_view bind_addr) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:8879"
  // gives "[::1]" and "8879".
  const std::size_t colon = bind_addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? bind_addr : bind_addr.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : bind_addr.substr(colon + 1);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace tavro_gepa_service
