#include "tavro_optimizer_platform/base/error.hpp"

#include <fmt/format.h>

namespace tavro_optimizer_platform {

std::string JsonError::to_string() const {
  if (!line) return message;
  return fmt::format("{} at line {} column {}", message, *line, column);
}

std::string to_valid_utf8(std::string_view s) {
  // Each maximal invalid subpart becomes one U+FFFD, as the Unicode standard recommends.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = byte(0);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEF) len = 3, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    std::size_t matched = 1;
    while (len && matched < len && i + matched < s.size()) {
      unsigned char cc = byte(matched);
      bool ok = matched == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) break;
      ++matched;
    }
    if (len && matched == len) {
      out.append(s.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += matched;
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

OptimizerError OptimizerError::io(const std::filesystem::path& path, std::error_code source) {
  return Io{path, source};
}

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

constexpr std::string_view kCodes[] = {
    "tavro_optimizer_config_error",
    "tavro_optimizer_container_error",
    "tavro_optimizer_container_http_status",
    "tavro_optimizer_proposer_error",
    "tavro_optimizer_cache_miss",
    "tavro_optimizer_cache_full",
    "tavro_optimizer_cache_corrupt",
    "tavro_optimizer_budget_exceeded",
    "tavro_optimizer_cancelled",
    "already_running",
    "tavro_optimizer_event_compare_failed",
    "tavro_optimizer_failed",
    "tavro_optimizer_invariant_error",
    "tavro_optimizer_state_transition_error",
    "tavro_optimizer_io_error",
    "tavro_optimizer_disk_budget_exceeded",
    "tavro_optimizer_json_error",
    "tavro_optimizer_toml_decode_error",
    "tavro_optimizer_http_error",
    "tavro_optimizer_sqlite_error",
};
static_assert(std::size(kCodes) == std::variant_size_v<OptimizerError::Variant>);

constexpr std::string_view kNames[] = {
    "Config",   "Container",          "ContainerHttpStatus", "Proposer",   "CacheMiss",
    "CacheFull", "CacheCorrupt",      "BudgetExceeded",      "Cancelled",  "AlreadyRunning",
    "EventCompare", "Failed",         "Invariant",           "StateTransition", "Io",
    "DiskBudgetExceeded", "Json",     "TomlDecode",          "Http",       "Sqlite",
};

}  // namespace

std::string_view OptimizerError::error_code() const { return kCodes[value_.index()]; }

std::string OptimizerError::to_string() const {
  using fmt::format;
  return std::visit(
      Overloaded{
          [](const Config& e) { return "configuration error: " + e.text; },
          [](const Container& e) { return "container error: " + e.text; },
          [](const ContainerHttpStatus& e) {
            return format("container request {} failed with status {}: {}", e.path, e.status_code,
                          e.body);
          },
          [](const Proposer& e) { return "proposer error: " + e.text; },
          [](const CacheMiss& e) {
            return format("cache miss namespace={} key={}", e.namespace_, e.cache_key);
          },
          [](const CacheFull& e) {
            return format("cache full path={} size={} max={}", display_path(e.path), e.size_bytes,
                          e.max_bytes);
          },
          [](const CacheCorrupt& e) {
            return format("cache corrupt operation={} path={}: {}", e.operation,
                          display_path(e.path), e.message);
          },
          [](const BudgetExceeded& e) {
            return format("budget exceeded run_id={} limit={} requested={} available={}", e.run_id,
                          e.limit, e.requested, e.available);
          },
          [](const Cancelled& e) { return "optimizer run cancelled request_id=" + e.request_id; },
          [](const AlreadyRunning& e) {
            return format("already running pid={} service_url={}", e.pid, e.service_url);
          },
          [](const EventCompare& e) { return "event feed compare failed: " + e.text; },
          [](const Failed& e) { return "optimizer run failed: " + e.text; },
          [](const Invariant& e) { return "optimizer invariant violated: " + e.text; },
          [](const StateTransition& e) {
            return format("invalid optimizer state transition {} -> {} for trigger {}", e.from,
                          e.to, e.trigger);
          },
          [](const Io& e) {
            return format("io error at {}: {}", display_path(e.path), e.source.message());
          },
          [](const DiskBudgetExceeded& e) {
            return format("disk budget {} limit exceeded path={} used_bytes={} limit_bytes={}",
                          e.limit_kind, display_path(e.path), e.used_bytes, e.limit_bytes);
          },
          [](const Json& e) { return "json error: " + e.source.to_string(); },
          [](const TomlDecode& e) { return "toml decode error: " + e.source.message; },
          [](const Http& e) { return "http error: " + e.source.message; },
          [](const Sqlite& e) { return "sqlite error: " + e.source.message; },
      },
      value_);
}

std::optional<std::string> OptimizerError::source() const {
  return std::visit(Overloaded{
                        [](const Io& e) -> std::optional<std::string> { return e.source.message(); },
                        [](const Json& e) -> std::optional<std::string> { return e.source.to_string(); },
                        [](const TomlDecode& e) -> std::optional<std::string> { return e.source.message; },
                        [](const Http& e) -> std::optional<std::string> { return e.source.message; },
                        [](const Sqlite& e) -> std::optional<std::string> { return e.source.message; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    value_);
}

std::string OptimizerError::debug_string() const {
  auto q = [](std::string_view s) { return nlohmann::json(to_valid_utf8(s)).dump(); };
  auto qp = [&](const std::filesystem::path& p) { return q(p.native()); };
  std::string body = std::visit(
      Overloaded{
          [&](const Config& e) { return q(e.text); },
          [&](const Container& e) { return q(e.text); },
          [&](const ContainerHttpStatus& e) {
            return fmt::format("path: {}, status_code: {}, body: {}", q(e.path), e.status_code,
                               q(e.body));
          },
          [&](const Proposer& e) { return q(e.text); },
          [&](const CacheMiss& e) {
            return fmt::format("namespace: {}, cache_key: {}", q(e.namespace_), q(e.cache_key));
          },
          [&](const CacheFull& e) {
            return fmt::format("path: {}, size_bytes: {}, max_bytes: {}", qp(e.path),
                               e.size_bytes, e.max_bytes);
          },
          [&](const CacheCorrupt& e) {
            return fmt::format("path: {}, operation: {}, message: {}", qp(e.path),
                               q(e.operation), q(e.message));
          },
          [&](const BudgetExceeded& e) {
            return fmt::format("run_id: {}, limit: {}, requested: {}, available: {}", q(e.run_id),
                               q(e.limit), q(e.requested), q(e.available));
          },
          [&](const Cancelled& e) { return fmt::format("request_id: {}", q(e.request_id)); },
          [&](const AlreadyRunning& e) {
            return fmt::format(
                "pid: {}, service_url: {}, db_path: {}, brevanta_instance_id: {}, peer: {}", e.pid,
                q(e.service_url), q(e.db_path), q(e.brevanta_instance_id),
                e.peer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          },
          [&](const EventCompare& e) { return q(e.text); },
          [&](const Failed& e) { return q(e.text); },
          [&](const Invariant& e) { return q(e.text); },
          [&](const StateTransition& e) {
            return fmt::format("from: {}, to: {}, trigger: {}", q(e.from), q(e.to), q(e.trigger));
          },
          [&](const Io& e) {
            return fmt::format("path: {}, source: {}", qp(e.path), q(e.source.message()));
          },
          [&](const DiskBudgetExceeded& e) {
            return fmt::format("path: {}, used_bytes: {}, limit_bytes: {}, limit_kind: {}",
                               qp(e.path), e.used_bytes, e.limit_bytes, q(e.limit_kind));
          },
          [&](const Json& e) { return q(e.source.to_string()); },
          [&](const TomlDecode& e) { return q(e.source.message); },
          [&](const Http& e) { return q(e.source.message); },
          [&](const Sqlite& e) { return q(e.source.message); },
      },
      value_);
  return fmt::format("{}({})", kNames[value_.index()], body);
}

}  // namespace tavro_optimizer_platform
