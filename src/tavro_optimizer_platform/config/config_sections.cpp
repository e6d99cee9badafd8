#include "tavro_optimizer_platform/config/config_sections.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <system_error>

#include <openssl/rand.h>

namespace tavro_optimizer_platform {
namespace {

class ProcessEnvironment final : public ConfigEnvironment {
 public:
  std::optional<std::string> variable(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (to_valid_utf8(text) != text) return std::nullopt;
    return text;
  }

  std::optional<std::filesystem::path> current_directory() const override {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    return path;
  }
};

// Whether a JSON value holds a number that is not finite, at any depth.
bool holds_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (!value.is_structured()) return false;
  for (const auto& item : value) {
    if (holds_non_finite(item)) return true;
  }
  return false;
}

std::array<unsigned char, 16> random_uuid_bytes() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

}  // namespace

const ConfigEnvironment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

record::Decoded<void> read_finite_object(record::Source& source, JsonObject& out) {
  if (auto r = record::Codec<JsonObject>::read(source, out); !r) return r;
  for (const auto& [key, value] : out) {
    if (holds_non_finite(value)) {
      auto e = source.error("invalid value: a number that is not finite, expected a finite number");
      e.path.insert(e.path.begin(), key);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}


std::string default_run_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "gepa_";
  for (unsigned char b : random_uuid_bytes()) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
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
  if (config.empty()) out.erase("config");
  return out;
}

Json VorlanixWorkflowConfig::serialize() const { return record::to_json(*this); }

}  // namespace tavro_optimizer_platform
