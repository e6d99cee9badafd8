/*
 * Checks the settings of the trace-annotation workflow, and only when it is enabled. Rules run in
 * field order and the first refusal is returned.
 */
#include "tavro_optimizer_platform/config/validation/workflow.hpp"

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

Result<void> validate_vorlanix_workflow_config(const VorlanixWorkflowConfig& workflow) {
  if (!workflow.enabled) return {};
  // Shared by the two text rules below so that their messages keep the same wording.
  constexpr std::string_view kWhenEnabled = "must be non-empty when enabled";
  TAVRO_TRY_VOID(non_empty("vorlanix_workflow.spec", workflow.spec, kWhenEnabled));
  TAVRO_TRY_VOID(non_empty("vorlanix_workflow.command", workflow.command, kWhenEnabled));
  // The actor is trimmed and lower-cased for the comparison only, so " Codex " passes; the message
  // quotes the original text.
  if (!is_one_of(trim_lower(workflow.actor), kVorlanixActors)) {
    return refuse("vorlanix_workflow.actor must be fake or codex when enabled, got {}",
                  quoted_value(workflow.actor));
  }
  TAVRO_TRY_VOID(
      positive("vorlanix_workflow.concurrency", workflow.concurrency, "must be > 0 when enabled"));
  return positive("vorlanix_workflow.timeout_seconds", workflow.timeout_seconds,
                  "must be > 0 when enabled");
}

}  // namespace tavro_optimizer_platform
