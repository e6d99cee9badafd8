// The run configuration's own field tables as JSON, for scripts/config-reference, which writes
// docs/configuration.md from them: every table of the configuration by its dotted TOML path,
// its keys in declaration order, each with its type as the reader names it, whether it is
// required or may be left out, its left-out value, and the accepted names that the
// configuration validation or an enumeration declares for it.
//
// A key whose type is neither a plain value, a declared enumeration nor a table listed here
// fails the dump, so a new table cannot go unmentioned in the reference.
#include "config_reference.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/config/validation/gepa.hpp"
#include "tavro_optimizer_platform/config/validation/policy.hpp"
#include "tavro_optimizer_platform/config/validation/proposer.hpp"
#include "tavro_optimizer_platform/config/validation/workflow.hpp"

namespace tavro_testing {

namespace {

namespace platform = tavro_optimizer_platform;
namespace record = platform::record;
using platform::Json;

using Names = std::span<const std::string_view>;

// The accepted names the validation declares, by key path (for lists and maps: of each entry).
struct AcceptedNames {
  std::string_view path;
  Names names;
};

const AcceptedNames kAccepted[] = {
    {"policy.policy_type", platform::kPolicyTypes},
    {"policy.api_family", platform::kApiFamilies},
    {"policy.disable_reasoning", platform::kPolicyDisableReasoningValues},
    {"policy.tool_call_style", platform::kPolicyToolCallStyles},
    {"policy.proxy_mode", platform::kPolicyProxyModes},
    {"policy.credential_mode", platform::kPolicyCredentialModes},
    {"proposer.backend", platform::kProposerBackends},
    {"proposer.provider", platform::kChatCompletionsProviders},
    {"proposer.api_family", platform::kApiFamilies},
    {"proposer.reasoning_effort", platform::kProposerReasoningEfforts},
    {"proposer.docker.network", platform::kDockerNetworks},
    {"proposer.nano_codex.mode", platform::kNanoCodexModes},
    {"proposer.nano_codex.allowed_tools", platform::kNanoCodexTools},
    {"gepa.minibatch_acceptance_criterion", platform::kGepaAcceptanceCriteria},
    {"gepa.acceptance_criterion", platform::kGepaAcceptanceCriteria},
    {"gepa.rollout_submission_mode", platform::kGepaRolloutSubmissionModes},
    {"gepa.frontier_type", platform::kGepaFrontierTypes},
    {"gepa.objective_directions", platform::kGepaObjectiveDirections},
    {"gepa.deployment_rule", platform::kGepaDeploymentRules},
    {"gepa.candidate_selector.name", platform::kGepaCandidateSelectors},
    {"gepa.batch_sampler.name", platform::kGepaBatchSamplers},
    {"gepa.leakage.policy", platform::kGepaLeakagePolicies},
    {"vorlanix_workflow.actor", platform::kVorlanixActors},
};

// The type names of plain values, as the readers name them in their messages.
constexpr std::string_view kPlainTypes[] = {"a string", "a boolean",  "path string", "u8",
                                            "u16",      "u32",        "u64",         "usize",
                                            "i64",      "f64",        "a sequence",  "a map",
                                            "any valid JSON value"};

struct EnumType {
  std::string_view name;
  std::vector<std::string_view> (*names)();
};

const EnumType kEnums[] = {
    {"ExecutionSubstrate", &record::enum_names<platform::ExecutionSubstrate>},
    {"CacheConfigMode", &record::enum_names<platform::CacheConfigMode>},
    {"GepaPipelineMode", &record::enum_names<platform::GepaPipelineMode>},
    {"GepaStalenessPolicy", &record::enum_names<platform::GepaStalenessPolicy>},
};

// Entries and members tried on each list and map key, to name what they hold.
struct Sample {
  std::string_view kind;
  const char* json;
};
const Sample kListSamples[] = {{"string", R"(["x"])"},   {"integer", "[1]"},
                               {"number", "[1.5]"},      {"boolean", "[true]"},
                               {"table", R"([{"a": 1}])"}};
const Sample kMapSamples[] = {{"string", R"({"k": "x"})"}, {"integer", R"({"k": 1})"},
                              {"number", R"({"k": 1.5})"}, {"boolean", R"({"k": true})"},
                              {"array", R"({"k": [1]})"}};

struct TableType {
  std::string_view name;
  Json (*fields)();
};

// Reads `sample` into the field of a scratch record the way the record's reader would.
template <typename R>
bool reads(const record::FieldInfo& field, const char* sample) {
  R scratch{};
  void* member = field.member(&scratch);
  const auto value = platform::parse_json(sample);
  if (!value) return false;
  auto source = record::json_value_source(*value);
  auto result = field.call_read ? field.call_read(field.custom_read, *source, member)
                                : field.ops->read(*source, member, field.expecting);
  return result.has_value();
}

template <typename R>
Json sample_kinds(const record::FieldInfo& field, std::span<const Sample> samples) {
  Json kinds = Json::array();
  for (const Sample& sample : samples)
    if (reads<R>(field, sample.json)) kinds.push_back(sample.kind);
  return kinds;
}

// The left-out value of a field: its own default when it names one, else the member's value in
// a default-constructed record.
template <typename R>
Json left_out_value(const record::FieldInfo& field) {
  R value{};
  void* member = field.member(&value);
  if (field.make_default) field.assign_default(field.make_default, member);
  return field.ops->write(member);
}

template <typename R>
Json fields_of() {
  Json out = Json::array();
  for (const record::FieldInfo& field : R::record_info().fields) {
    Json entry = Json::object();
    entry["key"] = field.key;
    entry["type"] = field.expecting;
    entry["required"] = field.has(record::FieldInfo::kRequired);
    entry["optional"] = field.ops->is_absent != nullptr;
    entry["default"] = left_out_value<R>(field);
    // Two defaults that differ are drawn anew for every run (the run id).
    entry["generated"] = entry["default"] != left_out_value<R>(field);
    if (field.expecting == "a sequence") entry["entries"] = sample_kinds<R>(field, kListSamples);
    if (field.expecting == "a map") entry["entries"] = sample_kinds<R>(field, kMapSamples);
    out.push_back(std::move(entry));
  }
  return out;
}

template <typename R>
constexpr TableType table() {
  return {R::kRecordName, &fields_of<R>};
}

const TableType kTables[] = {
    table<platform::TavroOptimizerConfig>(),
    table<platform::RunConfig>(),
    table<platform::CorrelationEnvelope>(),
    table<platform::SubjectRef>(),
    table<platform::ContainerConfig>(),
    table<platform::ContainerPoolTargetConfig>(),
    table<platform::ContainerAuthRefreshConfig>(),
    table<platform::TasksetConfig>(),
    table<platform::CandidateConfig>(),
    table<platform::PolicyConfig>(),
    table<platform::ProposerConfig>(),
    table<platform::ProposerPromptConfig>(),
    table<platform::ProposerDockerConfig>(),
    table<platform::ProposerDaytonaConfig>(),
    table<platform::NanoCodexConfig>(),
    table<platform::GepaConfig>(),
    table<platform::GepaObjectiveAcceptanceConfig>(),
    table<platform::GepaCandidateSelectorConfig>(),
    table<platform::GepaBatchSamplerConfig>(),
    table<platform::GepaTaskPoolsConfig>(),
    table<platform::GepaPipelineConfig>(),
    table<platform::GepaPipelineWorkers>(),
    table<platform::GepaSpeculativeCompletionConfig>(),
    table<platform::GepaAdaptiveStageWorkersConfig>(),
    table<platform::GepaAdaptiveRolloutConcurrencyConfig>(),
    table<platform::GepaLeakageConfig>(),
    table<platform::VorlanixWorkflowConfig>(),
    table<platform::CacheConfig>(),
    table<platform::DiskBudgetConfig>(),
};

const TableType* table_named(std::string_view name) {
  for (const TableType& t : kTables)
    if (t.name == name) return &t;
  return nullptr;
}

bool is_plain(std::string_view type) {
  for (std::string_view plain : kPlainTypes)
    if (plain == type) return true;
  return false;
}

Json accepted_names(std::string_view path, std::string_view type) {
  Json names = Json::array();
  for (const EnumType& e : kEnums)
    if (e.name == type)
      for (std::string_view name : e.names()) names.push_back(name);
  for (const AcceptedNames& a : kAccepted)
    if (a.path == path)
      for (std::string_view name : a.names) names.push_back(name);
  return names;
}

// Appends the table at `path` and, depth first, the tables below it; `paths` gathers every
// key's path.
std::expected<void, std::string> add_table(const TableType& type, const std::string& path,
                                           Json& tables, std::vector<std::string>& paths) {
  Json keys = type.fields();
  std::vector<std::pair<const TableType*, std::string>> below;
  for (Json& key : keys) {
    const std::string name = key["key"].get<std::string>();
    const std::string key_path = path.empty() ? name : path + "." + name;
    const std::string key_type = key["type"].get<std::string>();
    paths.push_back(key_path);
    key["accepted"] = accepted_names(key_path, key_type);
    if (const TableType* nested = table_named(key_type)) {
      key["table"] = key_path;
      key["default"] = nullptr;
      key["generated"] = false;
      below.emplace_back(nested, key_path);
    } else if (!is_plain(key_type) && key["accepted"].empty()) {
      return std::unexpected("configuration key " + key_path +
                             " has a type the reference does not know: " + key_type);
    }
  }
  Json table = Json::object();
  table["path"] = path;
  table["record"] = type.name;
  table["keys"] = std::move(keys);
  tables.push_back(std::move(table));
  for (const auto& [nested, nested_path] : below)
    if (auto r = add_table(*nested, nested_path, tables, paths); !r) return r;
  return {};
}

}  // namespace

std::expected<Json, std::string> configuration_reference() {
  Json tables = Json::array();
  std::vector<std::string> paths;
  if (auto r = add_table(kTables[0], "", tables, paths); !r) return std::unexpected(r.error());
  for (const AcceptedNames& a : kAccepted)
    if (std::find(paths.begin(), paths.end(), a.path) == paths.end())
      return std::unexpected("accepted names for a key the configuration does not have: " +
                             std::string(a.path));
  return tables;
}

}  // namespace tavro_testing
