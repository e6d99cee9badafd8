/*
 * Turns each kind of OptimizerError into a FailurePayload that can be stored as data: a class, a
 * reason code, a message, a retry flag and details. The conversion visits the error's variant with
 * one handler for each kind. Most handlers fix the class and reason code outright, while
 * container, container HTTP status and proposer errors have their class worked out from message
 * words or the status number. Handlers build the payload by value through make and then chain
 * with_detail on the temporary, so nothing is shared between conversions.
 */
#include "tavro_optimizer_platform/records/failures.hpp"

#include "tavro_optimizer_platform/base/text.hpp"

#include <algorithm>

namespace tavro_optimizer_platform {
namespace {

using F = OptimizerFailureType;

// True when at least one word occurs anywhere in the text, also inside a longer word. The match is
// case-sensitive, an empty list gives false, and an empty word would match every text.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.contains(w); });
}

// The first matching group wins, so the order of the tests is part of the result. "container
// killed: timed out" is a Timeout, not ContainerTerminated, and "patch failed" is ContainerFailed,
// not PromptOverlay. The words are lower case, so the caller must lower the text first.
F container_class(std::string_view lowered) {
  if (contains_any(lowered, {"timeout", "timed out", "deadline"})) return F::Timeout;
  if (contains_any(lowered, {"cancelled", "canceled"})) return F::ContainerCancelled;
  if (contains_any(lowered, {"terminated", "killed", "signal"})) return F::ContainerTerminated;
  if (contains_any(lowered, {"failed", "non-zero", "nonzero"})) return F::ContainerFailed;
  if (contains_any(lowered, {"overlay", "patch", "template"})) return F::PromptOverlay;
  return F::ContainerError;
}

// Gives the class and whether a retry may help. For example 429 gives Backpressure and true, 503
// falls in the 500 to 599 range and gives Upstream and true, while 404 gives Http and false.
std::pair<F, bool> http_status_class(std::uint16_t status) {
  switch (status) {
    case 401: case 403: return {F::Auth, false};
    case 402: return {F::Quota, false};
    case 408: return {F::Timeout, true};
    case 409: case 425: case 429: return {F::Backpressure, true};
    default:
      if (status >= 500 && status <= 599) return {F::Upstream, true};
      return {F::Http, false};
  }
}

// A payload whose reason code is the class's own name.
FailurePayload by_class(F type, std::string message, bool retryable) {
  return FailurePayload::make(type, std::string(record::enum_name(type)), std::move(message),
                              retryable);
}

// Inherits from each handler lambda and brings all their call operators into one overload set, so
// std::visit picks a handler by the type of the held alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

FailurePayload FailurePayload::make(OptimizerFailureType type, std::string reason_code,
                                    std::string message, bool retryable) {
  // The values are given by position, so they must follow the field order of the struct. Swapping
  // the two bool fields there would still compile but would exchange retryable and mutated.
  return FailurePayload{type, std::move(reason_code), std::move(message), retryable, false, {}};
}

FailurePayload& FailurePayload::with_detail(std::string key, Json value) & {
  details.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

// Chosen when called on a temporary, which lets a chain end in a move instead of a copy. The
// result refers to that same temporary, so it must be moved into a value before the full
// expression ends.
FailurePayload&& FailurePayload::with_detail(std::string key, Json value) && {
  details.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

FailurePayload FailurePayload::from_optimizer_error(const OptimizerError& error) {
  using E = OptimizerError;
  // Rendered once before the visit. Handlers for errors that carry structured fields use it as the
  // message, while those with their own text pass that text instead.
  const std::string message = error.to_string();
  auto plain = [&](F type, std::string_view reason, std::string text, bool retryable) {
    return make(type, std::string(reason), std::move(text), retryable);
  };
  // All handlers must return the same type, here FailurePayload by value, since auto drops the
  // reference that with_detail returns. A new error alternative with no matching handler does not
  // compile.
  return std::visit(
      Overloaded{
          [&](const E::Config& e) { return plain(F::Validation, "config_error", e.text, false); },
          [&](const E::Container& e) {
            // Only the classification uses the lowered copy; the recorded message keeps the
            // original case.
            std::string lowered = ascii_lower(e.text);
            // Retryable unless the text points to a bad request or contract, and decided apart
            // from the class. "Overlay patch unsupported" gives PromptOverlay and not retryable,
            // while "container killed" gives ContainerTerminated and retryable.
            bool retryable =
                !contains_any(lowered, {"validation", "invalid", "schema", "contract", "unsupported"});
            return by_class(container_class(lowered), e.text, retryable);
          },
          [&](const E::ContainerHttpStatus& e) {
            auto [type, retryable] = http_status_class(e.status_code);
            return by_class(type, message, retryable)
                .with_detail("path", e.path)
                .with_detail("status", e.status_code)
                .with_detail("body", e.body);
          },
          [&](const E::Proposer& e) {
            // The wording only moves the class between Timeout and Proposer; both are retryable.
            bool timeout = contains_any(e.text, {"timeout", "timed out", "deadline"});
            return by_class(timeout ? F::Timeout : F::Proposer, e.text, true);
          },
          [&](const E::CacheMiss& e) {
            return plain(F::CacheMiss, "cache_miss", message, false)
                .with_detail("namespace", e.namespace_)
                .with_detail("cache_key", e.cache_key);
          },
          [&](const E::CacheFull& e) {
            return plain(F::CacheFull, "cache_full", message, false)
                .with_detail("path", display_path(e.path))
                .with_detail("size_bytes", e.size_bytes)
                .with_detail("max_bytes", e.max_bytes);
          },
          [&](const E::CacheCorrupt& e) {
            return plain(F::CacheCorrupt, "cache_corrupt", e.message, false)
                .with_detail("path", display_path(e.path))
                .with_detail("operation", e.operation);
          },
          [&](const E::BudgetExceeded&) {
            return plain(F::Budget, "budget_exceeded", message, false);
          },
          [&](const E::Cancelled& e) {
            return plain(F::Cancelled, "cancelled", message, false)
                .with_detail("request_id", e.request_id);
          },
          [&](const E::AlreadyRunning& e) {
            return plain(F::Conflict, "already_running", message, false)
                .with_detail("pid", e.pid)
                .with_detail("service_url", e.service_url)
                .with_detail("db_path", e.db_path)
                .with_detail("brevanta_instance_id", e.brevanta_instance_id)
                .with_detail("peer", e.peer);
          },
          [&](const E::EventCompare& e) {
            return plain(F::Validation, "event_compare_failed", e.text, false);
          },
          [&](const E::Failed& e) { return plain(F::Internal, "run_failed", e.text, false); },
          [&](const E::Invariant& e) {
            return plain(F::Invariant, "invariant_violation", e.text, false);
          },
          [&](const E::StateTransition& e) {
            return plain(F::StateTransition, "invalid_state_transition", message, false)
                .with_detail("from", e.from)
                .with_detail("to", e.to)
                .with_detail("trigger", e.trigger);
          },
          [&](const E::Io& e) {
            // The message is that of the underlying source alone, so the path is kept in the
            // details.
            return plain(F::Io, "io_error", e.source.message(), true)
                .with_detail("path", display_path(e.path));
          },
          [&](const E::DiskBudgetExceeded& e) {
            return plain(F::DiskBudget, "disk_budget_exceeded", message, false)
                .with_detail("path", display_path(e.path))
                .with_detail("used_bytes", e.used_bytes)
                .with_detail("limit_bytes", e.limit_bytes)
                .with_detail("limit_kind", std::string(e.limit_kind));
          },
          [&](const E::Json& e) { return plain(F::Json, "json_error", e.source.to_string(), false); },
          [&](const E::TomlDecode& e) {
            return plain(F::Toml, "toml_decode_error", e.source.message, false);
          },
          [&](const E::Http& e) {
            // The status key is written even when the source has no status, as null, so a reader
            // can tell that case from a real code. The payload is retryable whatever the status,
            // unlike the container status handler above.
            Json status = e.source.status ? Json(*e.source.status) : Json(nullptr);
            return plain(F::Http, "http_error", e.source.message, true).with_detail("status", status);
          },
          [&](const E::Sqlite& e) { return plain(F::Sqlite, "sqlite_error", e.source.message, true); },
      },
      error.variant());
}

// Pairs with the TAVRO_RECORD_TABLE_IN_SOURCE line that follows the struct in the header.
TAVRO_RECORD_TABLE(FailurePayload)

}  // namespace tavro_optimizer_platform
