// Run snapshot records: what a run was given (its resolved configuration, the container's
// contract answers, the prompt program, each split of the task set) and the rendered state of
// the run after every state transition. Each carries content hashes and a content-derived id,
// so recording the same snapshot twice keeps one row.
//
// Plain values; the builders read only the clock of the `Env` given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"

namespace tavro_optimizer_platform::runtime_records {

inline constexpr std::string_view kRedacted = "<redacted>";

// A copy of a configuration value fit to be stored: every value under a secret-like key (the
// normalisation's rule) and every `container.headers` entry that carries a credential (an
// authorization, key or token header, such as "Authorization" or "X-Api-Key") becomes
// "<redacted>". Nothing is dropped. Values nested deeper than the JSON depth limit are redacted
// whole.
Json mask_config_secrets(const Json& config);

struct ResolvedRunConfigInput {
  std::string_view run_id;
  std::string_view algorithm_id;
  std::string_view cache_mode;
  std::string_view cache_namespace;
  std::string_view output_dir;
  const Json& config;
  JsonObject metadata;
};

struct ResolvedRunConfigRecord {
  std::string schema_version;
  std::string resolved_config_id;
  std::string run_id;
  std::string algorithm_id;
  std::string config_hash;
  std::string resolved_config_digest;  // "sha256:" over the identity, run id included
  std::string cache_mode;
  std::string cache_namespace;
  std::string output_dir;
  Json config;  // secrets masked
  JsonObject metadata;
  std::string recorded_at;

  // `config_hash` is the stable value hash of the configuration as given (the hashing
  // normalisation already redacts secrets); the stored `config` is `mask_config_secrets` of it.
  static ResolvedRunConfigRecord from_input(ResolvedRunConfigInput input,
                                            const Env& env = Env::process());
  Json serialize() const;

  bool operator==(const ResolvedRunConfigRecord&) const = default;

  TAVRO_RECORD(ResolvedRunConfigRecord, schema_version, resolved_config_id, run_id, algorithm_id,
               config_hash, resolved_config_digest, cache_mode, cache_namespace, output_dir,
               config, metadata, recorded_at)
};

struct ContainerContractSnapshotInput {
  std::string_view run_id;
  std::string_view container_url;
  std::string_view contract_kind;
  std::string_view contract_version;
  std::string_view validation_status;
  const Json& metadata_response;
  std::optional<Json> health_response;
  JsonObject metadata;
};

struct ContainerContractSnapshotRecord {
  std::string schema_version;
  std::string contract_snapshot_id;
  std::string run_id;
  std::string container_url;
  std::string contract_kind;
  std::string contract_version;
  std::string validation_status;
  std::string capability_hash;
  Json metadata_response;
  std::optional<Json> health_response;
  JsonObject metadata;
  std::string recorded_at;

  // The id covers the URL, the contract kind and version and the capability hash; the
  // validation status and the health response do not enter it.
  static ContainerContractSnapshotRecord from_input(ContainerContractSnapshotInput input,
                                                    const Env& env = Env::process());
  Json serialize() const;

  bool operator==(const ContainerContractSnapshotRecord&) const = default;

  TAVRO_RECORD(ContainerContractSnapshotRecord, schema_version, contract_snapshot_id, run_id,
               container_url, contract_kind, contract_version, validation_status,
               capability_hash, metadata_response, health_response, metadata, recorded_at)
};

struct PromptProgramSnapshotInput {
  std::string_view run_id;
  std::string_view program_id;
  std::string_view validation_status;
  const std::vector<std::string>& target_modules;
  std::vector<std::string> mutable_field_ids;
  const Json& program;
  JsonObject metadata;
};

struct PromptProgramSnapshotRecord {
  std::string schema_version;
  std::string program_snapshot_id;
  std::string run_id;
  std::string program_id;
  std::string program_hash;
  std::vector<std::string> target_modules;
  std::vector<std::string> mutable_field_ids;
  std::string validation_status;
  Json program;
  JsonObject metadata;
  std::string recorded_at;

  // The id covers the program id, its hash and the target modules in order; the mutable field
  // ids and the validation status do not enter it.
  static PromptProgramSnapshotRecord from_input(PromptProgramSnapshotInput input,
                                                const Env& env = Env::process());
  Json serialize() const;

  bool operator==(const PromptProgramSnapshotRecord&) const = default;

  TAVRO_RECORD(PromptProgramSnapshotRecord, schema_version, program_snapshot_id, run_id,
               program_id, program_hash, target_modules, mutable_field_ids, validation_status,
               program, metadata, recorded_at)
};

struct TasksetSnapshotInput {
  std::string_view run_id;
  std::string_view taskset_id;
  std::string_view split;
  const std::vector<std::string>& task_ids;
  std::span<const Json> tasks;
  const Json& filters;
  Json taskset_metadata;
  Json tasks_metadata;
  JsonObject metadata;
};

struct TasksetSnapshotRecord {
  std::string schema_version;
  std::string taskset_snapshot_id;
  std::string run_id;
  std::string taskset_id;
  std::string split;
  std::uint64_t task_count = 0;
  std::uint64_t task_id_count = 0;
  std::vector<std::string> task_ids;
  Json filters;
  std::string tasks_hash;
  Json tasks;
  Json taskset_metadata;
  Json tasks_metadata;
  JsonObject metadata;
  std::string recorded_at;

  // The id covers the task set id, the split, the task ids in order, the filters and the tasks'
  // hash. The two counts are recorded, not compared.
  static TasksetSnapshotRecord from_input(TasksetSnapshotInput input,
                                          const Env& env = Env::process());
  Json serialize() const;

  bool operator==(const TasksetSnapshotRecord&) const = default;

  TAVRO_RECORD(TasksetSnapshotRecord, schema_version, taskset_snapshot_id, run_id, taskset_id,
               split, task_count, task_id_count, task_ids, filters, tasks_hash, tasks,
               taskset_metadata, tasks_metadata, metadata, recorded_at)
};

inline constexpr std::string_view kRenderedOptimizerStateSchema = "rendered_optimizer_state.v1";

struct RenderedOptimizerStateInput {
  std::string_view run_id;
  std::string_view run_phase;
  std::string_view block_status;
  std::optional<std::string> generation_phase;
  std::optional<std::string> candidate_phase;
  std::optional<std::string> terminal_status;
  std::optional<std::string> best_candidate_id;
  std::uint64_t sequence_number = 0;
  std::uint64_t frontier_size = 0;
  std::uint64_t active_effect_count = 0;
  std::uint64_t active_job_count = 0;
  Json queue_counts;
  Json budget_status;
  Json evidence_status;
  Json details;
};

struct RenderedOptimizerStateRecord {
  std::string schema_version;
  std::string rendered_state_id;
  std::string run_id;
  std::uint64_t sequence_number = 0;
  std::string run_phase;
  std::optional<std::string> generation_phase;
  std::optional<std::string> candidate_phase;
  std::string block_status;
  std::optional<std::string> terminal_status;
  std::optional<std::string> best_candidate_id;
  std::uint64_t frontier_size = 0;
  std::uint64_t active_effect_count = 0;
  std::uint64_t active_job_count = 0;
  Json queue_counts;
  Json budget_status;
  Json evidence_status;
  Json details;
  std::string rendered_at;

  // The id depends on the sequence number alone (the run id is normalised away): rows are
  // keyed by run id and id together.
  static RenderedOptimizerStateRecord from_input(RenderedOptimizerStateInput input,
                                                 const Env& env = Env::process());

  // Reads the keyed form or the positional form (18 values in field order).
  static Result<RenderedOptimizerStateRecord> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const RenderedOptimizerStateRecord&) const = default;

  TAVRO_RECORD(RenderedOptimizerStateRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(rendered_state_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(sequence_number).required(), TAVRO_FIELD(run_phase).required(),
               generation_phase, candidate_phase, TAVRO_FIELD(block_status).required(),
               terminal_status, best_candidate_id, TAVRO_FIELD(frontier_size).required(),
               TAVRO_FIELD(active_effect_count).required(),
               TAVRO_FIELD(active_job_count).required(), queue_counts, budget_status,
               evidence_status, details, TAVRO_FIELD(rendered_at).required())
};

}  // namespace tavro_optimizer_platform::runtime_records
