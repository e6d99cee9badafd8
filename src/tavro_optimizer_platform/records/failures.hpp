// Failure payloads: the one shape in which a failure is recorded as data, with its class.
#pragma once

#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

enum class OptimizerFailureType {
  // Container texts that match no known wording become ContainerError. The conversion from
  // OptimizerError does not give Dependency, Container, Cache or Verifier.
  Validation, Auth, Conflict, Quota, Dependency, Timeout, Backpressure, Upstream, Container,
  ContainerFailed, ContainerError, ContainerTerminated, ContainerCancelled, PromptOverlay, Cache,
  CacheMiss, CacheFull, CacheCorrupt, Budget, Cancelled, Proposer, Verifier, StateTransition,
  Invariant, Io, DiskBudget, Json, Toml, Http, Sqlite, Internal,
};

// The unnamed parameter only selects the overload for this enum; other enums, such as LeverKind,
// have an enum_table of their own.
constexpr auto enum_table(OptimizerFailureType) {
  using F = OptimizerFailureType;
  // The count equals the number of enumerators, so a new class needs a row here and a higher
  // count. These names also serve as reason codes for container and proposer failures, so renaming
  // one changes both recorded fields.
  return record::EnumTable<F, 31>{
      "OptimizerFailureType",
      {{{F::Validation, "validation"},
        {F::Auth, "auth"},
        {F::Conflict, "conflict"},
        {F::Quota, "quota"},
        {F::Dependency, "dependency"},
        {F::Timeout, "timeout"},
        {F::Backpressure, "backpressure"},
        {F::Upstream, "upstream"},
        {F::Container, "container"},
        {F::ContainerFailed, "container_failed"},
        {F::ContainerError, "container_error"},
        {F::ContainerTerminated, "container_terminated"},
        {F::ContainerCancelled, "container_cancelled"},
        {F::PromptOverlay, "prompt_overlay"},
        {F::Cache, "cache"},
        {F::CacheMiss, "cache_miss"},
        {F::CacheFull, "cache_full"},
        {F::CacheCorrupt, "cache_corrupt"},
        {F::Budget, "budget"},
        {F::Cancelled, "cancelled"},
        {F::Proposer, "proposer"},
        {F::Verifier, "verifier"},
        {F::StateTransition, "state_transition"},
        {F::Invariant, "invariant"},
        {F::Io, "io"},
        {F::DiskBudget, "disk_budget"},
        {F::Json, "json"},
        {F::Toml, "toml"},
        {F::Http, "http"},
        {F::Sqlite, "sqlite"},
        {F::Internal, "internal"}}}};
}

struct FailurePayload {
  OptimizerFailureType failure_type = OptimizerFailureType::Internal;
  // Can be finer than the class: an already running instance is recorded as class conflict with
  // reason "already_running".
  std::string reason_code;
  std::string message;
  // Advice to whoever reads the payload; nothing in this type retries.
  bool retryable = false;
  // make leaves this false and the conversion from OptimizerError does not set it, so code that
  // needs true must set it afterwards.
  bool mutated = false;
  // Extra facts by key, such as a path or byte limits; empty for failures that are told by their
  // message alone.
  JsonObject details;

  // A payload with `mutated` false and no details.
  static FailurePayload make(OptimizerFailureType type, std::string reason_code,
                             std::string message, bool retryable);
  // Reads the error without consuming it; never fails.
  static FailurePayload from_optimizer_error(const OptimizerError& error);

  // Sets details[key], replacing any earlier value.
  FailurePayload& with_detail(std::string key, Json value) &;
  FailurePayload&& with_detail(std::string key, Json value) &&;
  // The JSON name of the class.
  std::string_view failure_class() const { return record::enum_name(failure_type); }

  bool operator==(const FailurePayload&) const = default;

  // The first five fields are marked required and details is not. Adding another required field
  // would affect the reading of payloads stored before it.
  TAVRO_RECORD(FailurePayload, TAVRO_FIELD(failure_type).required(),
               TAVRO_FIELD(reason_code).required(), TAVRO_FIELD(message).required(),
               TAVRO_FIELD(retryable).required(), TAVRO_FIELD(mutated).required(), details)
};
TAVRO_RECORD_TABLE_IN_SOURCE(FailurePayload);

}  // namespace tavro_optimizer_platform
