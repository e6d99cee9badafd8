/*
 * Checks the parts of a run's configuration that say what it is and what it works on, one
 * independent function per part. Each returns an empty result when its rules hold and otherwise
 * refuses at the first broken rule, with a message naming the key. The only data kept here is a
 * constant list of blocked terms, which is both handed out to callers and searched for in the
 * run's own paths.
 */
#include "tavro_optimizer_platform/config/validation/run.hpp"

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

Result<void> validate_run_id(std::string_view run_id) {
  // Blank input is turned away first so that it gets the "required" message and not the
  // directory-name one. After that only the two whole names "." and ".." are special, so "a..b"
  // passes.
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

namespace {

// Entries must stay lower case: the search below runs on a lower-cased value, so a term with a
// capital letter could not match.
constexpr std::string_view kProposerBlockedTerms[] = {
    "heldout",      "val_score",          "pareto_eval",          "pareto_front",  "win_counts",
    "candidate_selector", "algorithm_read_model", "gepa_sidecar", "frontier_cells",
};

}  // namespace

// The span points at static storage, so callers may keep it for the life of the program.
std::span<const std::string_view> proposer_blocked_terms() { return kProposerBlockedTerms; }

Result<void> validate_proposer_visible_run_paths(const RunConfig& run) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"run.run_id", run.run_id}, {"run.output_dir", run.output_dir.string()}};
  // A term counts anywhere in the value and in any ASCII case: an output directory
  // "/data/Heldout_1" becomes "/data/heldout_1" and is refused for "heldout", while the message
  // quotes it as the user wrote it.
  for (const auto& [name, value] : fields) {
    const std::string lower = ascii_lower(value);
    for (std::string_view term : kProposerBlockedTerms)
      if (lower.find(term) != std::string::npos)
        return refuse(
            "{} must not contain {}: every proposer workspace names it and refuses that term; "
            "got {}",
            name, quoted_value(term), quoted_value(value));
  }
  return {};
}

Result<void> validate_container_target(const ContainerConfig& container) {
  // A blank URL or pool id counts as absent. When both are given they are accepted together.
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
