// The root run configuration: every setting of one optimization run in eleven sections, read
// from a run configuration file (TOML) or from its stored JSON form, and written as JSON.
//
// Only `from_toml_file` resolves anything: relative paths against the file's directory, the
// container URL of a pool-hosted target, then validation. A configuration built from
// `defaults()` or read back from JSON is taken as it is.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/config/cache_config.hpp"
#include "tavro_optimizer_platform/config/config_sections.hpp"
#include "tavro_optimizer_platform/config/disk_budget_config.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

struct TavroOptimizerConfig {
  RunConfig run;
  ContainerConfig container;
  TasksetConfig taskset;
  CandidateConfig candidate;
  // Candidate field name -> its text in the seed candidate.
  std::map<std::string, std::string> seed_candidate;
  PolicyConfig policy;
  ProposerConfig proposer;
  GepaConfig gepa;
  VorlanixWorkflowConfig vorlanix_workflow;
  CacheConfig cache;
  DiskBudgetConfig disk_budget;

  // Every section at its default; two results differ only in `run.run_id`.
  static TavroOptimizerConfig defaults() { return {}; }

  // Reads the file (I/O error on failure, also for text that is not UTF-8), decodes it (TOML
  // decoding error with the rendered position), resolves relative paths against the file's
  // directory, resolves the pool target and validates. Nothing of a failed load survives.
  static Result<TavroOptimizerConfig> from_toml_file(const std::filesystem::path& path,
                                                     const Env& env = Env::process());

  // Decodes a TOML document without resolving or validating it.
  static Result<TavroOptimizerConfig> from_toml_text(std::string_view text);

  // The stored JSON form: one object (or positional array) with nothing but white space after
  // it; errors as `OptimizerError::Json`.
  static Result<TavroOptimizerConfig> deserialize(std::string_view json_text);
  static Result<TavroOptimizerConfig> from_json(const Json& value);

  // The JSON object with all eleven keys. Fails with `OptimizerError::Json` only for a path
  // that is not valid UTF-8, whose text would not read back to the same path.
  Result<Json> serialize() const;

  // Makes the file-relative paths absolute against `base` (absolute, relative or empty); see
  // config.cpp for the keys. Never fails.
  void resolve_relative_paths(const std::filesystem::path& base,
                              const Env& env = Env::process());

  // `ContainerConfig::resolve_pool_target` on the container section, nothing else.
  Result<void> resolve_runtime_targets(const Env& env = Env::process());

  // The ordered validation rules; the first that fails is the `Config` error.
  Result<void> validate() const;

  bool operator==(const TavroOptimizerConfig&) const = default;

  static Json write_policy(const PolicyConfig& policy) { return policy.serialize(); }

  TAVRO_RECORD(TavroOptimizerConfig, run, container, taskset, candidate, seed_candidate,
               TAVRO_FIELD(policy).write_with(&TavroOptimizerConfig::write_policy), proposer, gepa,
               vorlanix_workflow, cache, disk_budget)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// Path joining as configuration paths use it: one "/" between a non-empty left side that does
// not end in "/" and the right side; nothing normalised, nothing checked to exist.
std::filesystem::path join_paths(const std::filesystem::path& left,
                                 const std::filesystem::path& right);

// `value` unchanged when absolute, else joined onto `base` made absolute against the working
// directory (against "." when that cannot be determined, so the result stays relative).
std::filesystem::path absolutize(const std::filesystem::path& base,
                                 const std::filesystem::path& value,
                                 const Env& env);

// A proposer command word of at least two path components that is relative: the first of
// base, its parent, ..., the root under which it names an existing object, joined with it;
// otherwise the word unchanged.
std::string search_upward(const std::filesystem::path& base, const std::string& word,
                          const Env& env);

}  // namespace tavro_optimizer_platform
