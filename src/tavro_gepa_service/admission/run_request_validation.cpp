/*
 * Checks a run request's members and the service's environment, and reports the first broken rule
 * as a config error that names the field or variables at fault. The functions keep no state and
 * leave their input unchanged, so values that pass keep their original spelling and later code has
 * to normalise them again. Provider and API family names are compared in normalised form, task ids
 * byte for byte. The id rules are set comparisons that gather every offending id, so one message
 * lists them all.
 */
#include "tavro_gepa_service/admission/run_request_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/config_validation.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::normalize_key;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::quoted_value;
using tavro_optimizer_platform::Result;

namespace {

// Matched as plain, case-sensitive prefixes of the variable name, so each must keep its closing
// underscore to avoid catching longer words.
constexpr std::array<std::string_view, 2> kForbiddenPrefixes{"TAVRO_OPTIMIZERS_", "GEPA_PLATFORM_"};
// Entries are compared with normalize_key's output and must be written in that form. The message
// in validate_provider spells out the same names and has to change along with this list.
constexpr std::array<std::string_view, 6> kProviders{"openai", "openrouter", "anthropic",
                                                     "groq",   "together",   "fireworks"};

Result<void> refuse(std::string message) {
  return fail(OptimizerError::config(std::move(message)));
}

// The key is the part after "task_pools." and serves only the message. Repeated ids are accepted.
Result<void> check_pool(std::string_view key, const std::vector<std::string>& pool) {
  if (pool.empty()) return refuse(fmt::format("task_pools.{} must be non-empty", key));
  for (const std::string& id : pool)
    if (tavro_optimizer_platform::is_blank(id))
      return refuse(fmt::format("task_pools.{} entries must be non-empty", key));
  return {};
}

// The distinct ids of `pools` that `keep` selects, ascending by bytes.
template <typename Keep>
std::vector<std::string> distinct_ids(std::initializer_list<const std::vector<std::string>*> pools,
                                      Keep keep) {
  // The set drops duplicates and sorts, so the same offending ids give the same message whatever
  // their order in the request: b, a, b comes out as a, b.
  std::set<std::string> out;
  for (const auto* pool : pools)
    for (const std::string& id : *pool)
      if (keep(id)) out.insert(id);
  return {out.begin(), out.end()};
}

// Membership through a set, so a request with long id lists costs no more than sorting them.
using IdSet = std::set<std::string_view>;
// The set holds views into the caller's strings, not copies, so those strings must outlive it and
// stay unchanged.
IdSet id_set(std::span<const std::string> ids) { return IdSet(ids.begin(), ids.end()); }

}  // namespace

// A name is kept once however often it is listed, and the result is sorted.
std::vector<std::string> forbidden_runtime_env_vars_in(std::span<const std::string> names) {
  std::set<std::string> kept;
  for (const std::string& name : names)
    for (std::string_view prefix : kForbiddenPrefixes)
      if (name.starts_with(prefix)) kept.insert(name);
  return {kept.begin(), kept.end()};
}

std::vector<std::string> forbidden_runtime_env_vars(const tavro_optimizer_platform::Env& env) {
  std::vector<std::string> names;
  // Only names are collected, so no variable's value can end up in the error message built from
  // them.
  for (const auto& [name, value] : env.environment_snapshot()) names.push_back(name);
  return forbidden_runtime_env_vars_in(names);
}

// One matching variable is enough to refuse, and the message lists all of them so that they can be
// unset together.
Result<void> check_service_environment(const tavro_optimizer_platform::Env& env) {
  const std::vector<std::string> names = forbidden_runtime_env_vars(env);
  if (names.empty()) return {};
  return refuse(fmt::format(
      "invalid_config: the service environment carries run-config overrides ({}); a run's config "
      "is sealed at admission. Unset them and restart the service.",
      fmt::join(names, ", ")));
}

Result<void> validate_request_urls(const GepaServiceRunRequest& request) {
  using tavro_optimizer_platform::validate_url_text;
  // An absent URL passes. One that is present goes to the validator even when blank, although the
  // configuration mapping treats a blank URL like an absent one.
  auto optional_url = [](std::string_view field, const std::optional<std::string>& value) {
    return value ? validate_url_text(field, *value) : Result<void>();
  };
  TAVRO_TRY_VOID(validate_url_text("container_url", request.container_url));
  TAVRO_TRY_VOID(optional_url("policy.base_url", request.policy.base_url));
  TAVRO_TRY_VOID(optional_url("policy.inference_url", request.policy.inference_url));
  return optional_url("proposer.base_url", request.proposer.base_url);
}

// The normalised key is used only for the lookup; the message quotes the value as it was sent.
Result<void> validate_provider(std::string_view name, std::string_view value) {
  const std::string key = normalize_key(value);
  if (std::find(kProviders.begin(), kProviders.end(), key) != kProviders.end()) return {};
  return refuse(fmt::format(
      "{} must be one of openai, openrouter, anthropic, groq, together, fireworks; got {}", name,
      quoted_value(value)));
}

// Limits the value to the two families that inference_url_for tells apart; that function takes
// anything but "responses" for chat completions.
Result<void> validate_api_family(std::string_view name, std::string_view value) {
  const std::string key = normalize_key(value);
  if (key == "chat_completions" || key == "responses") return {};
  return refuse(
      fmt::format("{} must be chat_completions or responses; got {}", name, quoted_value(value)));
}

// Looks at emptiness only; how the ids relate to the pools is left to validate_request_task_pools.
Result<void> validate_taskset(std::span<const std::string> train_ids,
                              std::span<const std::string> heldout_ids) {
  if (train_ids.empty()) return refuse("taskset.train_ids must be non-empty");
  if (heldout_ids.empty()) return refuse("taskset.heldout_ids must be non-empty");
  return {};
}

// Runs from cheap to specific: each pool on its own, then the pools against each other, then
// against the task set. A request that breaks several rules hears of the first alone.
Result<void> validate_request_task_pools(const tavro_optimizer_platform::GepaTaskPoolsConfig& p,
                                         std::span<const std::string> train_ids,
                                         std::span<const std::string> heldout_ids) {
  TAVRO_TRY_VOID(check_pool("pareto", p.pareto));
  TAVRO_TRY_VOID(check_pool("minibatch", p.minibatch));
  TAVRO_TRY_VOID(check_pool("reflection", p.reflection));
  TAVRO_TRY_VOID(check_pool("heldout", p.heldout));

  const IdSet reflection = id_set(p.reflection);
  const IdSet pareto = id_set(p.pareto);
  const IdSet minibatch = id_set(p.minibatch);
  // With minibatch 1, 2, 3 and reflection 1, 2 the result is 3. The reverse is allowed: reflection
  // may hold ids that no minibatch uses.
  const auto missing =
      distinct_ids({&p.minibatch}, [&](const std::string& id) { return !reflection.contains(id); });
  if (!missing.empty())
    return refuse(
        fmt::format("task_pools.minibatch must be a subset of task_pools.reflection; missing from "
                    "reflection: {}",
                    tavro_optimizer_platform::quoted_value_list(missing)));

  // Minibatch is already known to be a subset of reflection here. Pareto has no such tie, so it
  // has to be tested separately.
  const auto overlaps = distinct_ids({&p.heldout}, [&](const std::string& id) {
    return pareto.contains(id) || minibatch.contains(id) || reflection.contains(id);
  });
  if (!overlaps.empty())
    return refuse(fmt::format(
        "task_pools.heldout must be disjoint from pareto/minibatch/reflection; overlaps: {}",
        tavro_optimizer_platform::quoted_value_set({overlaps.begin(), overlaps.end()})));

  const IdSet train = id_set(train_ids);
  // Ids from the three pools are merged, so one unknown to the task set is listed once even if
  // several pools hold it, and the message does not say which pool it came from.
  const auto unknown_train =
      distinct_ids({&p.pareto, &p.minibatch, &p.reflection},
                   [&](const std::string& id) { return !train.contains(id); });
  if (!unknown_train.empty())
    return refuse(fmt::format(
        "task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; unknown: {}",
        tavro_optimizer_platform::quoted_value_list(unknown_train)));

  // Checked against the heldout ids alone, so an id listed only under train_ids counts as unknown.
  const IdSet heldout = id_set(heldout_ids);
  const auto unknown_heldout =
      distinct_ids({&p.heldout}, [&](const std::string& id) { return !heldout.contains(id); });
  if (!unknown_heldout.empty())
    return refuse(
        fmt::format("task_pools.heldout ids must come from taskset.heldout_ids; unknown: {}",
                    tavro_optimizer_platform::quoted_value_list(unknown_heldout)));
  return {};
}

// A missing and a blank variable name give the same error. The name argument is the field's label
// for that message, not a variable, and the trimmed text is returned as its own string because the
// view points into the credentials.
Result<std::string> required_env_var(const ServiceCredentials& credentials, std::string_view name) {
  if (credentials.env_var) {
    std::string_view trimmed = tavro_optimizer_platform::trim_white_space(*credentials.env_var);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fail(OptimizerError::config(fmt::format("{} is required when resolver=env", name)));
}

}  // namespace tavro_gepa_service
