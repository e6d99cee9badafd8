// The one error type of the system. Every fallible operation returns Result<T>; errors are
// plain values, never thrown across a module boundary.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform {

// A reader or writer error of the JSON codec: the message and, for readers, the position at
// which reading stopped (line from 1, column in bytes of that line; 0 when the text is empty).
struct JsonError {
  JsonError() = default;
  explicit JsonError(std::string text, std::optional<std::uint32_t> at_line = std::nullopt,
                     std::uint32_t at_column = 0)
      : message(std::move(text)), line(at_line), column(at_column) {}

  std::string message;
  std::optional<std::uint32_t> line;
  std::uint32_t column = 0;

  // The message followed by " at line L column C" when a position is known.
  std::string to_string() const;
};

// A TOML decoding error, already rendered as the full text users see.
struct TomlError {
  std::string message;
};

// An error of the HTTP client. `status` is set when the client failed on an unsuccessful
// response status.
struct HttpError {
  std::string message;
  std::optional<std::uint16_t> status;
};

// An error of the SQLite layer: the result code and its text.
struct SqliteError {
  int code = 0;
  std::string message;
};

namespace error_variants {
// Each variant states its stable program-facing code and its name (for diagnostics) itself.
#define TAVRO_ERROR_VARIANT(name, code)            \
  static constexpr std::string_view kName = #name; \
  static constexpr std::string_view kCode = code
struct Config {
  TAVRO_ERROR_VARIANT(Config, "tavro_optimizer_config_error");
  std::string text;
};
struct Container {
  TAVRO_ERROR_VARIANT(Container, "tavro_optimizer_container_error");
  std::string text;
};
struct ContainerHttpStatus {
  TAVRO_ERROR_VARIANT(ContainerHttpStatus, "tavro_optimizer_container_http_status");
  std::string path;
  std::uint16_t status_code = 0;
  std::string body;
};
struct Proposer {
  TAVRO_ERROR_VARIANT(Proposer, "tavro_optimizer_proposer_error");
  std::string text;
};
struct CacheMiss {
  TAVRO_ERROR_VARIANT(CacheMiss, "tavro_optimizer_cache_miss");
  std::string namespace_;
  std::string cache_key;
};
struct CacheFull {
  TAVRO_ERROR_VARIANT(CacheFull, "tavro_optimizer_cache_full");
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::uint64_t max_bytes = 0;
};
struct CacheCorrupt {
  TAVRO_ERROR_VARIANT(CacheCorrupt, "tavro_optimizer_cache_corrupt");
  std::filesystem::path path;
  std::string operation;
  std::string message;
};
struct BudgetExceeded {
  TAVRO_ERROR_VARIANT(BudgetExceeded, "tavro_optimizer_budget_exceeded");
  std::string run_id;
  std::string limit;
  std::string requested;
  std::string available;
};
struct Cancelled {
  TAVRO_ERROR_VARIANT(Cancelled, "tavro_optimizer_cancelled");
  std::string request_id;
};
struct AlreadyRunning {
  TAVRO_ERROR_VARIANT(AlreadyRunning, "already_running");
  std::uint32_t pid = 0;
  std::string service_url;
  std::string db_path;
  std::string brevanta_instance_id;
  nlohmann::json peer;
};
struct EventCompare {
  TAVRO_ERROR_VARIANT(EventCompare, "tavro_optimizer_event_compare_failed");
  std::string text;
};
struct Failed {
  TAVRO_ERROR_VARIANT(Failed, "tavro_optimizer_failed");
  std::string text;
};
struct Invariant {
  TAVRO_ERROR_VARIANT(Invariant, "tavro_optimizer_invariant_error");
  std::string text;
};
struct StateTransition {
  TAVRO_ERROR_VARIANT(StateTransition, "tavro_optimizer_state_transition_error");
  std::string from;
  std::string to;
  std::string trigger;
};
struct Io {
  TAVRO_ERROR_VARIANT(Io, "tavro_optimizer_io_error");
  std::filesystem::path path;
  std::error_code source;
};
struct DiskBudgetExceeded {
  TAVRO_ERROR_VARIANT(DiskBudgetExceeded, "tavro_optimizer_disk_budget_exceeded");
  std::filesystem::path path;
  std::uint64_t used_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::string_view limit_kind;  // static text: "soft" or "hard"
};
struct Json {
  TAVRO_ERROR_VARIANT(Json, "tavro_optimizer_json_error");
  JsonError source;
};
struct TomlDecode {
  TAVRO_ERROR_VARIANT(TomlDecode, "tavro_optimizer_toml_decode_error");
  TomlError source;
};
struct Http {
  TAVRO_ERROR_VARIANT(Http, "tavro_optimizer_http_error");
  HttpError source;
};
struct Sqlite {
  TAVRO_ERROR_VARIANT(Sqlite, "tavro_optimizer_sqlite_error");
  SqliteError source;
};
#undef TAVRO_ERROR_VARIANT
}  // namespace error_variants

// One of the variants above, in their declaration order.
class OptimizerError {
 public:
  using Config = error_variants::Config;
  using Container = error_variants::Container;
  using ContainerHttpStatus = error_variants::ContainerHttpStatus;
  using Proposer = error_variants::Proposer;
  using CacheMiss = error_variants::CacheMiss;
  using CacheFull = error_variants::CacheFull;
  using CacheCorrupt = error_variants::CacheCorrupt;
  using BudgetExceeded = error_variants::BudgetExceeded;
  using Cancelled = error_variants::Cancelled;
  using AlreadyRunning = error_variants::AlreadyRunning;
  using EventCompare = error_variants::EventCompare;
  using Failed = error_variants::Failed;
  using Invariant = error_variants::Invariant;
  using StateTransition = error_variants::StateTransition;
  using Io = error_variants::Io;
  using DiskBudgetExceeded = error_variants::DiskBudgetExceeded;
  using Json = error_variants::Json;
  using TomlDecode = error_variants::TomlDecode;
  using Http = error_variants::Http;
  using Sqlite = error_variants::Sqlite;

  using Variant = std::variant<Config, Container, ContainerHttpStatus, Proposer, CacheMiss,
                               CacheFull, CacheCorrupt, BudgetExceeded, Cancelled, AlreadyRunning,
                               EventCompare, Failed, Invariant, StateTransition, Io,
                               DiskBudgetExceeded, Json, TomlDecode, Http, Sqlite>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  OptimizerError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design
  // Out of line: copying, moving and destroying the variant are compiled once, in error.cpp,
  // not in every unit that passes a Result along.
  OptimizerError(const OptimizerError& other);
  OptimizerError(OptimizerError&& other) noexcept;
  OptimizerError& operator=(const OptimizerError& other);
  OptimizerError& operator=(OptimizerError&& other) noexcept;
  ~OptimizerError();

  // The `Io` variant: the path as given and the operating-system error as its source.
  static OptimizerError io(const std::filesystem::path& path, std::error_code source);
  // Shorthands for the variants built most often.
  static OptimizerError config(std::string text) { return Config{std::move(text)}; }
  static OptimizerError container(std::string text) { return Container{std::move(text)}; }
  static OptimizerError json(JsonError e) { return Json{std::move(e)}; }

  // The stable, program-facing code of the variant (its `kCode`).
  std::string_view error_code() const;
  // The variant's name (its `kName`).
  std::string_view name() const;
  // The one-line display message built from the variant's template.
  std::string to_string() const;
  // The text of the wrapped component error (operating system, JSON, TOML, HTTP, SQLite), or
  // none for the variants that wrap nothing.
  std::optional<std::string> source() const;
  std::optional<std::string> cause() const { return source(); }
  // Variant name and its fields, for diagnostics.
  std::string debug_string() const;

  const Variant& variant() const { return value_; }
  template <typename V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value_); }

 private:
  Variant value_;
};

// The `Io` variant of the errno value a failed system call left on `path` (the current one
// unless given).
OptimizerError errno_io(const std::filesystem::path& path, int error = errno);

template <typename T>
using Result = std::expected<T, OptimizerError>;

// Shorthand for the unexpected side of a Result.
inline std::unexpected<OptimizerError> fail(OptimizerError e) { return std::unexpected(std::move(e)); }

// A path as text for messages: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace tavro_optimizer_platform

// Propagates the error of a Result-returning expression, else yields its value.
#define TAVRO_TRY(expr)                                             \
  ({                                                                \
    auto&& _tavro_r = (expr);                                       \
    if (!_tavro_r) return std::unexpected(std::move(_tavro_r).error()); \
    std::move(_tavro_r).value();                                    \
  })
// The same for Result<void>.
#define TAVRO_TRY_VOID(expr)                                        \
  do {                                                              \
    auto&& _tavro_r = (expr);                                       \
    if (!_tavro_r) return std::unexpected(std::move(_tavro_r).error()); \
  } while (0)
