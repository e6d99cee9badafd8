/*
 * Turns a pool section into the container's URL on the pool backend. The ids are trimmed and
 * checked first, then a base is picked from the section, the environment or the built-in default,
 * normalised, and checked. Only after that are the percent-encoded ids joined to it. The
 * container's own URL and bearer variable are written last, so a failed check leaves both as they
 * were.
 */
#include "tavro_optimizer_platform/config/pool_targets.hpp"

#include <algorithm>
#include <optional>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform {
namespace {

// `lower_prefix` is lower-case ASCII.
bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  // A text shorter than the prefix is simply compared whole and fails to match, since substr
  // clamps the length.
  return ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

bool has_authorization_header(const std::map<std::string, std::string>& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return ascii_lower(trim_white_space(header.first)) == "authorization";
  });
}

// The source travels with the value so that a later error can name the setting to correct. It
// views a literal or a constant, so it outlives this struct.
struct ChosenBase {
  std::string_view source;
  std::string value;
};

// First match wins: the section's key (whatever it holds), the environment variable when it
// is set, valid UTF-8 and not blank, the built-in backend.
ChosenBase choose_base(const ContainerPoolTargetConfig& pool, const Env& env) {
  // A blank key in the section still wins here; it does not fall through to the environment but
  // fails the later URL check.
  if (pool.backend_base_url) return {"container.pool.backend_base_url", *pool.backend_base_url};
  if (auto value = env.get_env(kPoolBackendUrlVariable); value && is_valid_utf8(*value)) {
    std::string_view trimmed = trim_white_space(*value);
    // The trimmed view points into the local optional, so the text is copied out before that goes
    // away.
    if (!trimmed.empty()) return {kPoolBackendUrlVariable, std::string(trimmed)};
  }
  return {"the default pool backend URL", std::string(kDefaultPoolBackendBaseUrl)};
}

}  // namespace

Result<void> reject_path_segment(std::string_view key, std::string_view value) {
  bool separator = value.find_first_of("/?#") != std::string_view::npos;
  // Dot segments need their own test because percent-encoding leaves "." unchanged, and URL
  // handling may collapse them into a different path. An empty value passes, so callers test for
  // that themselves.
  if (separator || value == "." || value == "..") {
    return fail(OptimizerError::config(std::string(key) + " must be a single URL path segment"));
  }
  return {};
}

std::string percent_encode_path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // Plain char may be signed; without the cast, a byte from 0x80 up could give a negative index
    // into the hex table. A space becomes %20, and the two UTF-8 bytes of "é" become %C3%A9.
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                      c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string normalize_pool_backend_base(std::string_view base) {
  base = trim_white_space(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.ends_with("/v1")) base.remove_suffix(3);
  else if (base.ends_with("/api")) base.remove_suffix(4);
  return std::string(base);
}

Result<void> check_pool_backend_base(std::string_view source, std::string_view base) {
  auto refuse = [&] {
    return fail(OptimizerError::config(std::string(source) +
                                       " must be an absolute http or https URL"));
  };
  // The number is both the match result and the offset at which the host starts; 0 means neither
  // scheme matched.
  std::size_t scheme = starts_with_ascii_ci(base, "http://")    ? 7
                       : starts_with_ascii_ci(base, "https://") ? 8
                                                                : 0;
  if (scheme == 0) return refuse();
  bool bad_char = std::any_of(base.begin(), base.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '?' || c == '#';
  });
  std::string_view rest = base.substr(scheme);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (bad_char || host.empty()) return refuse();
  return {};
}

Result<void> ContainerConfig::resolve_pool_target(const Env& env) {
  if (!pool) return {};
  std::string_view pool_id = trim_white_space(pool->pool_id);
  if (pool_id.empty()) {
    return fail(
        OptimizerError::config("container.pool.pool_id is required when container.pool is set"));
  }
  // The check runs on the trimmed id, the same text that is encoded into the URL below.
  TAVRO_TRY_VOID(reject_path_segment("container.pool.pool_id", pool_id));
  std::string_view task_id = pool->task_id ? trim_white_space(*pool->task_id) : "";
  // A blank task id is treated like an absent one and simply leaves out the "/tasks/" part.
  if (!task_id.empty()) TAVRO_TRY_VOID(reject_path_segment("container.pool.task_id", task_id));

  ChosenBase chosen = choose_base(*pool, env);
  std::string base = normalize_pool_backend_base(chosen.value);
  TAVRO_TRY_VOID(check_pool_backend_base(chosen.source, base));

  std::string derived = base + "/v1/pools/" + percent_encode_path_segment(pool_id);
  if (!task_id.empty()) derived += "/tasks/" + percent_encode_path_segment(task_id);
  derived += "/container";

  url = std::move(derived);
  // The pool's key variable is only a fallback: a bearer variable already named, or an
  // Authorization header in any letter case, takes precedence.
  if (is_blank_or_absent(auth_bearer_env) && !has_authorization_header(headers)) {
    auth_bearer_env = pool->api_key_env;
  }
  return {};
}

}  // namespace tavro_optimizer_platform
