/*
 * Turns the library's error values into text. An `OptimizerError` holds one alternative of a
 * variant, and its methods visit that variant: the code and name come from constants on the
 * alternative, `to_string` gives a readable sentence, `source` gives the underlying cause if there
 * is one, and `debug_string` gives the name with quoted fields. Paths and nested JSON errors go
 * through the two helpers at the top, so their wording is shared.
 */
#include "tavro_optimizer_platform/base/error.hpp"

#include <fmt/format.h>

namespace tavro_optimizer_platform {

std::string JsonError::to_string() const {
  if (!line) return message;
  return fmt::format("{} at line {} column {}", message, *line, column);
}

// POSIX file names may hold arbitrary bytes, so the native form is passed through `to_valid_utf8`
// before it enters messages or JSON.
std::string display_path(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

OptimizerError::OptimizerError(const OptimizerError& other) = default;
// Being `noexcept` lets containers such as `std::vector` move errors when they grow, where they
// would otherwise copy them.
OptimizerError::OptimizerError(OptimizerError&& other) noexcept = default;
OptimizerError& OptimizerError::operator=(const OptimizerError& other) = default;
OptimizerError& OptimizerError::operator=(OptimizerError&& other) noexcept = default;
OptimizerError::~OptimizerError() = default;

OptimizerError OptimizerError::io(const std::filesystem::path& path, std::error_code source) {
  return Io{path, source};
}

// `error` must be an `errno` value, saved before another call can overwrite it. The generic
// category is the one for POSIX codes, so the result compares equal to the matching `std::errc`
// value.
OptimizerError errno_io(const std::filesystem::path& path, int error) {
  return OptimizerError::io(path, std::error_code(error, std::generic_category()));
}

namespace {

// Inherits from every lambda given to it and merges their call operators into one overload set, so
// `std::visit` picks the handler by the type of the alternative held.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view OptimizerError::error_code() const {
  // The generic lambda is instantiated for each alternative, so a new one without `kCode` does not
  // compile; `name` requires `kName` in the same way.
  return std::visit([](const auto& e) { return e.kCode; }, value_);
}

std::string_view OptimizerError::name() const {
  return std::visit([](const auto& e) { return e.kName; }, value_);
}

std::string OptimizerError::to_string() const {
  using fmt::format;
  // There is no catch-all handler here, so adding an alternative to the variant breaks the build
  // until its message is written. All handlers must return the same type, `std::string`.
  return std::visit(
      Overloaded{
          [](const Config& e) { return "configuration error: " + e.text; },
          [](const Container& e) { return "container error: " + e.text; },
          [](const ContainerHttpStatus& e) {
            // The body is inserted as received, without quoting or shortening, so line breaks in
            // it stay in the message; `debug_string` escapes them.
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
            // Shows just the process id and URL. The database path, instance id and peer appear
            // only in `debug_string`.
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
            // The text after the path comes from the error code's category, for example `No such
            // file or directory` for `ENOENT` on Linux.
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
  // For a listed type both its own lambda and the generic one match, and overload resolution
  // prefers the non-template, so the order of the handlers does not matter. The return types are
  // spelled out because `nullopt` and a string would otherwise be deduced as different types,
  // which `std::visit` rejects. An alternative added later falls to the last handler and reports
  // no cause until it gets its own.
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
  // Quotes text as a JSON string, so quotes, backslashes and line breaks are escaped and field
  // boundaries stay visible. The UTF-8 step must come first, because `dump` with its default
  // settings throws on invalid bytes.
  auto q = [](std::string_view s) { return nlohmann::json(to_valid_utf8(s)).dump(); };
  // Passes the native path straight to `q`, which already does the UTF-8 step that `display_path`
  // would do.
  auto qp = [&](const std::filesystem::path& p) { return q(p.native()); };
  // Alternatives with a single text give just the quoted text, while those with several fields
  // label each one. As in `to_string`, a new alternative needs its own handler before this
  // compiles.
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
            // `peer` is a JSON value and is written as compact JSON without further quoting. The
            // `replace` handler substitutes invalid UTF-8 inside it, where the default would throw
            // while an error is being reported.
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
  // A cancellation with request id `r1` reads as its name followed by `(request_id: "r1")`.
  return fmt::format("{}({})", name(), body);
}

}  // namespace tavro_optimizer_platform
