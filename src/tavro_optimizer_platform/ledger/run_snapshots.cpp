/*
 * Turns what a run was given, and its rendered state after a transition, into records ready to
 * store. Where a record carries bulky content, its builder hashes that content first, because the
 * identity object holds the hash and the record id is derived from the identity. The remaining
 * fields are then filled and the clock is read last; the time stays out of the identity, so the
 * same content yields the same id whenever it is recorded. Configurations pass through the masking
 * helpers before they are stored.
 */
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"

#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::runtime_records {
namespace {

// A header that carries a credential: the secret-like rule on its name with '-' read as '_',
// or a name that ends in a key or token word ("X-Api-Key", "Ocp-Apim-Subscription-Key",
// "X-Auth-Token").
bool is_credential_header(std::string_view name) {
  // The suffix tests need the normalised, underscored form. A bare "key" has its own test because
  // "_key" needs the underscore before it, and "apikey" catches names written without a separator,
  // such as "X-ApiKey".
  const std::string n = normalize_enum_value(name);
  return is_secret_like_key(n) || n == "key" || n.ends_with("_key") || n.ends_with("apikey") ||
         n.ends_with("_token");
}

// Rebuilds the tree recursively and leaves the input untouched. Scalars return before the depth
// test, so at the limit a scalar is kept while an object or array is replaced whole, which also
// bounds the recursion.
Json mask(const Json& value, int depth) {
  if (!value.is_object() && !value.is_array()) return value;
  if (depth >= kJsonMaxDepth) return std::string(kRedacted);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(mask(item, depth + 1));
    return out;
  }
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) {
    // The key is tested before descending, so a whole object under a secret-like key becomes one
    // string and its members are not visited.
    out[key] = is_secret_like_key(key) ? Json(kRedacted) : mask(item, depth + 1);
  }
  return out;
}

// Keeps order and duplicates, and gives an empty array for an empty span, so an identity always
// holds an array here.
Json text_array(std::span<const std::string> texts) {
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

}  // namespace

// Works in two passes: the general key rule over the whole tree, then the wider header rule on
// `container.headers` alone. A configuration without that path, or with another type somewhere
// along it, is returned after the first pass.
Json mask_config_secrets(const Json& config) {
  Json out = mask(config, 0);
  if (!out.is_object()) return out;
  auto container = out.find("container");
  if (container == out.end() || !container->is_object()) return out;
  auto headers = container->find("headers");
  if (headers == container->end() || !headers->is_object()) return out;
  // `value` refers into the copy, so the assignment edits `out` in place. An "X-Api-Key" entry
  // keeps its name and has its value replaced, whatever type that value had.
  for (auto& [name, value] : headers->items()) {
    if (is_credential_header(name)) value = std::string(kRedacted);
  }
  return out;
}

ResolvedRunConfigRecord ResolvedRunConfigRecord::from_input(ResolvedRunConfigInput input,
                                                            const Env& env) {
  ResolvedRunConfigRecord out;
  out.schema_version = "resolved_run_config.v1";
  out.config_hash = stable_value_hash(input.config);
  // The cache settings, output directory and metadata are not part of the identity, so changing
  // only those leaves both the id and the digest as they were.
  const Json identity{{"run_id", input.run_id},
                      {"algorithm_id", input.algorithm_id},
                      {"config_hash", out.config_hash}};
  // Both lines hash the same identity, but the digest keeps the run id while the prefixed id
  // normalises it away. One configuration used by two runs therefore gets two digests and one id.
  out.resolved_config_digest = "sha256:" + stable_json_hash(identity);
  out.resolved_config_id = prefixed_hash_id("resolved_config", identity);
  out.run_id = std::string(input.run_id);
  out.algorithm_id = std::string(input.algorithm_id);
  out.cache_mode = std::string(input.cache_mode);
  out.cache_namespace = std::string(input.cache_namespace);
  out.output_dir = std::string(input.output_dir);
  out.config = mask_config_secrets(input.config);
  out.metadata = std::move(input.metadata);
  out.recorded_at = now_rfc3339(env);
  return out;
}

ContainerContractSnapshotRecord ContainerContractSnapshotRecord::from_input(
    ContainerContractSnapshotInput input, const Env& env) {
  ContainerContractSnapshotRecord out;
  out.schema_version = "container_contract_snapshot.v1";
  // Must be set before the identity below, which reads it. Any part of the metadata response that
  // enters the hash thereby reaches the snapshot id.
  out.capability_hash = stable_value_hash(input.metadata_response);
  const Json identity{{"run_id", input.run_id},
                      {"container_url", input.container_url},
                      {"contract_kind", input.contract_kind},
                      {"contract_version", input.contract_version},
                      {"capability_hash", out.capability_hash}};
  out.contract_snapshot_id = prefixed_hash_id("contract", identity);
  out.run_id = std::string(input.run_id);
  out.container_url = std::string(input.container_url);
  out.contract_kind = std::string(input.contract_kind);
  out.contract_version = std::string(input.contract_version);
  out.validation_status = std::string(input.validation_status);
  // Copied because the input holds only a reference to the caller's value; the health response and
  // the metadata belong to the input and can be moved.
  out.metadata_response = input.metadata_response;
  out.health_response = std::move(input.health_response);
  out.metadata = std::move(input.metadata);
  out.recorded_at = now_rfc3339(env);
  return out;
}

PromptProgramSnapshotRecord PromptProgramSnapshotRecord::from_input(
    PromptProgramSnapshotInput input, const Env& env) {
  PromptProgramSnapshotRecord out;
  out.schema_version = "prompt_program_snapshot.v1";
  out.program_hash = stable_value_hash(input.program);
  // The program enters through its hash and the target modules as a list, so the same program
  // aimed at other modules is a separate snapshot.
  const Json identity{{"run_id", input.run_id},
                      {"program_id", input.program_id},
                      {"program_hash", out.program_hash},
                      {"target_modules", text_array(input.target_modules)}};
  out.program_snapshot_id = prefixed_hash_id("program", identity);
  out.run_id = std::string(input.run_id);
  out.program_id = std::string(input.program_id);
  out.target_modules = input.target_modules;
  out.mutable_field_ids = std::move(input.mutable_field_ids);
  out.validation_status = std::string(input.validation_status);
  out.program = input.program;
  out.metadata = std::move(input.metadata);
  out.recorded_at = now_rfc3339(env);
  return out;
}

TasksetSnapshotRecord TasksetSnapshotRecord::from_input(TasksetSnapshotInput input,
                                                        const Env& env) {
  TasksetSnapshotRecord out;
  out.schema_version = "taskset_snapshot.v1";
  // Starting from an explicit array stores and hashes an empty split as an empty array. The hash
  // is taken only once all the tasks are in.
  out.tasks = Json::array();
  for (const auto& task : input.tasks) out.tasks.push_back(task);
  out.tasks_hash = stable_value_hash(out.tasks);
  const Json identity{{"run_id", input.run_id},
                      {"taskset_id", input.taskset_id},
                      {"split", input.split},
                      {"task_ids", text_array(input.task_ids)},
                      {"filters", input.filters},
                      {"tasks_hash", out.tasks_hash}};
  out.taskset_snapshot_id = prefixed_hash_id("taskset", identity);
  out.run_id = std::string(input.run_id);
  out.taskset_id = std::string(input.taskset_id);
  out.split = std::string(input.split);
  // The counts come from two separate inputs: three tasks given with two ids are recorded as 3 and
  // 2, without an error.
  out.task_count = input.tasks.size();
  out.task_id_count = input.task_ids.size();
  out.task_ids = input.task_ids;
  out.filters = input.filters;
  out.taskset_metadata = std::move(input.taskset_metadata);
  out.tasks_metadata = std::move(input.tasks_metadata);
  out.metadata = std::move(input.metadata);
  out.recorded_at = now_rfc3339(env);
  return out;
}

RenderedOptimizerStateRecord RenderedOptimizerStateRecord::from_input(
    RenderedOptimizerStateInput input, const Env& env) {
  // No content hash enters this identity. Two states of one run with the same sequence number
  // share an id even if their phases or counts differ, so the caller has to number each state
  // separately.
  const Json identity{{"schema_version", kRenderedOptimizerStateSchema},
                      {"run_id", input.run_id},
                      {"sequence_number", input.sequence_number}};
  RenderedOptimizerStateRecord out;
  out.schema_version = std::string(kRenderedOptimizerStateSchema);
  out.rendered_state_id = prefixed_hash_id("rendered_state", identity);
  out.run_id = std::string(input.run_id);
  out.sequence_number = input.sequence_number;
  out.run_phase = std::string(input.run_phase);
  out.generation_phase = std::move(input.generation_phase);
  out.candidate_phase = std::move(input.candidate_phase);
  out.block_status = std::string(input.block_status);
  out.terminal_status = std::move(input.terminal_status);
  out.best_candidate_id = std::move(input.best_candidate_id);
  out.frontier_size = input.frontier_size;
  out.active_effect_count = input.active_effect_count;
  out.active_job_count = input.active_job_count;
  out.queue_counts = std::move(input.queue_counts);
  out.budget_status = std::move(input.budget_status);
  out.evidence_status = std::move(input.evidence_status);
  out.details = std::move(input.details);
  out.rendered_at = now_rfc3339(env);
  return out;
}

// The positional form depends on the order of the field list in the header, so reordering that
// list changes how such text is read.
Result<RenderedOptimizerStateRecord> RenderedOptimizerStateRecord::deserialize(
    std::string_view text) {
  return record::from_json_text<RenderedOptimizerStateRecord>(text);
}

// The serializers write the fields listed in each type's `TAVRO_RECORD`; a new member has to be
// added there to be stored.
Json ResolvedRunConfigRecord::serialize() const { return record::to_json(*this); }
Json ContainerContractSnapshotRecord::serialize() const { return record::to_json(*this); }
Json PromptProgramSnapshotRecord::serialize() const { return record::to_json(*this); }
Json TasksetSnapshotRecord::serialize() const { return record::to_json(*this); }
Json RenderedOptimizerStateRecord::serialize() const { return record::to_json(*this); }

}  // namespace tavro_optimizer_platform::runtime_records
