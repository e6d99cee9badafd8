/*
 * Supplies default values for the configuration sections and the reading and writing steps that
 * the plain field tables do not cover. Free-form objects are scanned for non-finite numbers as
 * they are read, and the policy section drops keys as it is written. The defaults serve as member
 * initializers, so constructing a default run section draws fresh random bytes for its id.
 */
#include "tavro_optimizer_platform/config/config_sections.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform {
namespace {

// Whether a JSON value holds a number that is not finite, at any depth.
bool holds_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (!value.is_structured()) return false;
  for (const auto& item : value) {
    if (holds_non_finite(item)) return true;
  }
  return false;
}

}  // namespace

record::Decoded<void> read_finite_object(record::Source& source, JsonObject& out) {
  if (auto r = record::Codec<JsonObject>::read(source, out); !r) return r;
  // The scan covers every depth, but the error adds only the top-level key: an infinity in {"a":
  // {"b": inf}} is reported under "a". By then `out` is already filled.
  for (const auto& [key, value] : out) {
    if (holds_non_finite(value)) {
      auto e = source.error("invalid value: a number that is not finite, expected a finite number");
      e.path.insert(e.path.begin(), key);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

std::string default_run_id(const Env& env) {
  std::array<std::uint8_t, 16> bytes{};
  env.random_bytes(bytes);
  // The version (4) and variant (RFC 4122) bits of a random UUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // 0x00 becomes 0x80 and 0xFF becomes 0xBF, so this byte's first hex digit is 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string id = "gepa_";
  id += hex_lower(bytes);
  return id;
}

std::filesystem::path default_output_dir() { return "runs"; }

std::string default_train_split() { return "train"; }
std::string default_heldout_split() { return "test"; }

std::string default_container_pool_api_key_env() { return "TAVRO_API_KEY"; }

std::string default_policy_model() { return "gpt-4.1-nano"; }
std::string default_policy_tool_call_style() { return "none"; }
std::string default_policy_proxy_mode() { return "proxy_only"; }
std::string default_policy_credential_mode() { return "byok"; }

Json PolicyConfig::serialize() const {
  Json out = record::to_json(*this);
  out.erase("api_key_env");
  // A missing key reads back as the empty default, so dropping it loses nothing.
  if (config.empty()) out.erase("config");
  return out;
}

Json VorlanixWorkflowConfig::serialize() const { return record::to_json(*this); }

}  // namespace tavro_optimizer_platform
