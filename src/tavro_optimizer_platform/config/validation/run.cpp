#include "tavro_optimizer_platform/config/validation/run.hpp"

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

Result<void> validate_run_id(std::string_view run_id) {
  if (is_blank(run_id)) return refuse("run.run_id is required");
  if (run_id == "." || run_id == ".." || run_id.contains('/') ||
      any_code_point(run_id, is_control)) {
    return refuse(
        "run.run_id must be a single directory name (no \"/\", no control characters, not "
        "\".\" or \"..\"); got {}",
        quoted_value(run_id));
  }
  return {};
}

Result<void> validate_container_target(const ContainerConfig& container) {
  const bool has_url = container.url && !is_blank(*container.url);
  const bool has_pool = container.pool && !is_blank(container.pool->pool_id);
  if (!has_url && !has_pool) return refuse("container.url or container.pool.pool_id is required");
  return {};
}

Result<void> validate_taskset_ids(const TasksetConfig& taskset) {
  if (taskset.train_ids.empty()) {
    return refuse("taskset.train_ids must contain at least one task id");
  }
  if (taskset.heldout_ids.empty()) {
    return refuse("taskset.heldout_ids must contain at least one task id");
  }
  return {};
}

Result<void> validate_candidate_config(const CandidateConfig& candidate) {
  return entries_non_empty("candidate.target_modules", candidate.target_modules);
}

}  // namespace tavro_optimizer_platform
