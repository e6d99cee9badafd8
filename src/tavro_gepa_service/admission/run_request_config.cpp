/*
 * Turns a run request into an optimizer configuration, changing a by-value copy of the defaults
 * step by step and stopping at the first failed check. run_request_to_optimizer_config drives the
 * rest: it copies the plain members, then applies the credentials, proposer sign-in, stop
 * conditions, advanced settings and budget split in that order. Later steps overwrite earlier
 * ones, so the order is part of the result. What a request may name is bounded by
 * AdmissionSettings, which from_env builds from the service's environment and the other functions
 * only read. Refusals made here are config errors carried in a Result.
 */
#include "tavro_gepa_service/admission/run_request_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "tavro_gepa/run/run_index.hpp"
#include "tavro_gepa_service/admission/run_request_validation.hpp"
#include "tavro_gepa_service/admission/stop_conditions.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/config_validation.hpp"

namespace tavro_gepa_service {

namespace fs = std::filesystem;
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::GepaPipelineMode;
using tavro_optimizer_platform::is_blank;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::normalize_key;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::quoted_value;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::TavroOptimizerConfig;
using tavro_optimizer_platform::trim_white_space;
using tavro_optimizer_platform::validate_no_nul;

namespace {

Result<void> refuse(std::string message) {
  return fail(OptimizerError::config(std::move(message)));
}

// Zero is the one value refused, since the type is unsigned. The name is the member's dotted path
// in the request, so the message points at what to change.
Result<void> require_positive(std::uint64_t value, std::string_view name) {
  if (value == 0) return refuse(fmt::format("{} must be positive", name));
  return {};
}

// A request text that holds something other than white space.
bool given(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// The path without a trailing empty component, so "/a/b/" and "/a/b" compare equal.
fs::path without_trailing_separator(fs::path path) {
  // Normalising is purely textual and never touches the disk: "/a/./b/" becomes "/a/b/", whose
  // last component is empty, and parent_path then gives "/a/b". The root directory "/" has an
  // empty filename too, but no relative part, so it is left alone.
  path = path.lexically_normal();
  if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

// Compares whole components rather than characters, so "/runs2" is not within "/runs", while
// "/runs" is within itself. Both paths need their trailing separator removed first, because a
// trailing empty component in the root would have to match as well.
bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The path with every link of its existing part resolved; the part not yet created is kept.
fs::path resolved(const fs::path& path) {
  // The error_code overload reports a failure instead of throwing; the path is then kept as given
  // and only tidied.
  std::error_code error;
  fs::path out = fs::weakly_canonical(path, error);
  return without_trailing_separator(error ? path : out);
}

// The match is exact, so the name must arrive trimmed, as required_env_var returns it. Only the
// name is looked up; whether the variable is set plays no part here.
Result<void> check_allowed_env(std::string_view field, const std::string& name,
                               const AdmissionSettings& settings) {
  if (settings.allowed_credential_env.contains(name)) return {};
  return refuse(fmt::format(
      "{} names {}, which is not a credential variable this service allows; start the service "
      "with {} naming it to allow it",
      field, quoted_value(name), kAllowedEnvVariable));
}

// A Codex home named by the request: accepted only when it is the service's own.
Result<std::optional<fs::path>> requested_codex_home(std::string_view field,
                                                     const std::optional<std::string>& value,
                                                     const AdmissionSettings& settings) {
  // An absent or blank value is a success holding no path, which callers can tell apart from both
  // a named home and a refusal.
  if (!given(value)) return std::optional<fs::path>();
  const std::string trimmed(trim_white_space(*value));
  TAVRO_TRY_VOID(validate_no_nul(field, trimmed));
  // Both sides are tidied as text, so "/srv/codex/" matches "/srv/codex", but links are not
  // resolved. When the service has no Codex home of its own, the condition fails and a named home
  // is refused.
  if (settings.codex_home &&
      without_trailing_separator(trimmed) == without_trailing_separator(*settings.codex_home))
    return std::optional<fs::path>(fs::path(trimmed));
  return fail(OptimizerError::config(fmt::format(
      "{} may name only the service's own Codex home; a request cannot choose the directory a "
      "host sign-in is copied from",
      field)));
}

// Callers come here once they have ruled out "env", with the resolver already normalised. Both
// paths fail, so the result can be returned directly.
Result<void> refuse_broker_or_other(const std::string& resolver) {
  if (resolver == "broker")
    return refuse("credentials.resolver=broker is reserved but not implemented in GEPA service v1");
  return refuse(
      fmt::format("credentials.resolver must be env or broker; got {}", quoted_value(resolver)));
}

// The status is passed in successful and holds the first failure on return. Settings applied
// before that failure stay in the configuration, so the caller has to give it up when the status
// is bad.
void apply_pipeline(TavroOptimizerConfig& config, const ServicePipelineConfig& p,
                    Result<void>& status) {
  auto& gepa = config.gepa;
  auto& pipeline = gepa.pipeline;
  // Skips an absent value, and skips everything once a setting has failed, so the first bad one in
  // the order below is the one reported. The setter runs only for values of 1 or more:
  // rollout_workers=0 leaves the worker count as it was.
  auto positive = [&](const std::optional<std::uint64_t>& value, std::string_view name,
                      auto&& set) {
    if (!status || !value) return;
    status = require_positive(*value, name);
    if (status) set(*value);
  };
  // The mode has to be stored before max_in_flight_candidates is handled, because that setter
  // reads it. These three are copied without a range check, so a delta_max of zero passes.
  if (p.mode) pipeline.mode = *p.mode;
  if (p.staleness_policy) pipeline.staleness_policy = *p.staleness_policy;
  if (p.delta_max) pipeline.delta_max = *p.delta_max;
  positive(p.max_generations, "advanced.pipeline.max_generations",
           [&](std::uint64_t v) { gepa.max_generations = v; });
  positive(p.proposals_per_generation, "advanced.pipeline.proposals_per_generation",
           [&](std::uint64_t v) { gepa.proposals_per_generation = v; });
  positive(p.minibatch_size, "advanced.pipeline.minibatch_size",
           [&](std::uint64_t v) { gepa.minibatch_size = v; });
  positive(p.max_in_flight_candidates, "advanced.pipeline.max_in_flight_candidates",
           [&](std::uint64_t v) {
             pipeline.max_in_flight_candidates = v;
             // A limit on candidates in flight selects the async pipeline when nobody has chosen a
             // mode: a request with only max_in_flight_candidates=4 gets AsyncPipelined. A mode
             // from the request or already in the configuration wins.
             if (!p.mode && !pipeline.mode) pipeline.mode = GepaPipelineMode::AsyncPipelined;
           });
  positive(p.rollout_workers, "advanced.pipeline.rollout_workers",
           [&](std::uint64_t v) { pipeline.workers.rollout = v; });
  positive(p.proposer_workers, "advanced.pipeline.proposer_workers",
           [&](std::uint64_t v) { pipeline.workers.propose = v; });
  positive(p.evaluator_workers, "advanced.pipeline.evaluator_workers",
           [&](std::uint64_t v) { pipeline.workers.evaluate = v; });
  positive(p.rollout_chunk_size, "advanced.pipeline.rollout_chunk_size",
           [&](std::uint64_t v) { gepa.rollout_chunk_size = v; });
  // The alpha check below assigns the status directly, so without this return it could replace an
  // earlier failure with its own.
  if (!status) return;
  if (p.speculative_alpha) {
    const double alpha = *p.speculative_alpha;
    // NaN and infinity are refused by the finite test, 0 by the open lower bound, while exactly 1
    // is accepted.
    if (!std::isfinite(alpha) || !(alpha > 0.0) || alpha > 1.0) {
      status = refuse("advanced.pipeline.speculative_alpha must be in (0, 1]");
      return;
    }
    pipeline.speculative_completion.alpha = alpha;
    // Giving an alpha is enough to switch speculative completion on.
    pipeline.speculative_completion.enabled = true;
  }
  if (p.adaptive_stage_workers) pipeline.adaptive_stage_workers.enabled = *p.adaptive_stage_workers;
}

// Keeps the program's own targets, in their order, as far as they name a field of a mutable
// module. With mutable fields a and b, targets b and x give just b, while a lone target x gives a
// and b through the fallback.
std::vector<std::string> target_modules_of(const tavro_optimizer_platform::PromptProgram& program) {
  std::set<std::string> mutable_fields;
  for (const auto& module : program.modules)
    if (module.is_mutable && !module.candidate_field.empty())
      mutable_fields.insert(module.candidate_field);
  std::vector<std::string> kept;
  for (const auto& target : program.target_modules) {
    // A target without a candidate field is matched by its module id, which counts only if it
    // equals the field name of some mutable module.
    const std::string& text =
        target.candidate_field.empty() ? target.module_id : target.candidate_field;
    if (mutable_fields.contains(text)) kept.push_back(text);
  }
  // With no usable target, all mutable fields become targets in sorted order. The list stays empty
  // only when the program has no mutable module with a field name.
  if (kept.empty()) kept.assign(mutable_fields.begin(), mutable_fields.end());
  return kept;
}

// Trailing slashes go first so that the join yields exactly one: a base ending in "/v1//" becomes
// "/v1/responses". Any family other than "responses" gets the chat completions path.
std::string inference_url_for(const std::string& base_url, std::string_view api_family) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += normalize_key(api_family) == "responses" ? "/responses" : "/chat/completions";
  return url;
}

}  // namespace

// The set is built once, on first use, and the reference stays valid for the life of the program.
// from_env copies it, so names added there do not reach this set.
const std::set<std::string>& provider_key_env_vars() {
  static const std::set<std::string> kNames{
      "ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "FIREWORKS_API_KEY",  "GROQ_API_KEY",
      "NVIDIA_API_KEY",    "OPENAI_API_KEY",   "OPENROUTER_API_KEY", "TOGETHER_API_KEY"};
  return kNames;
}

AdmissionSettings AdmissionSettings::from_env(const tavro_optimizer_platform::Env& env) {
  AdmissionSettings settings;
  fs::path root = tavro_gepa::gepa_home_dir(env) / "runs";
  // A relative root is anchored to the current directory now, so a later change of directory does
  // not move it. If the current directory cannot be had, the root stays relative.
  if (root.is_relative()) {
    if (auto cwd = env.current_dir()) root = *cwd / root;
  }
  settings.run_root = without_trailing_separator(root);
  settings.allowed_credential_env = provider_key_env_vars();
  // Listed names only add to the provider variables; they cannot take one away.
  if (auto extra = env.get_env(kAllowedEnvVariable)) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a further comma, find gives npos and substr takes the whole remainder. The text
      // "A, ,B" yields A and B, as blank entries are dropped, and a repeated name is absorbed by
      // the set.
      std::string_view name = trim_white_space(rest.substr(0, comma));
      if (!name.empty()) settings.allowed_credential_env.emplace(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (auto home = env.get_env("CODEX_HOME"); home && !is_blank(*home))
    settings.codex_home = fs::path(std::string(trim_white_space(*home)));
  return settings;
}

std::string provider_default_base_url(std::string_view provider) {
  const std::string key = normalize_key(provider);
  if (key == "groq") return "https://api.groq.com/openai/v1";
  if (key == "together") return "https://api.together.xyz/v1";
  if (key == "anthropic") return "https://api.anthropic.com/v1";
  if (key == "fireworks") return "https://api.fireworks.ai/inference/v1";
  if (key == "openrouter") return "https://openrouter.ai/api/v1";
  // "openai" has no line of its own above and is served by this fallback too.
  return "https://api.openai.com/v1";
}

Result<fs::path> confined_output_dir(const std::optional<std::string>& output_dir,
                                     const AdmissionSettings& settings) {
  const fs::path root = without_trailing_separator(settings.run_root);
  if (!given(output_dir)) return root;
  const std::string text(trim_white_space(*output_dir));
  // Checked before a path is built, because system calls end a path at the first NUL and would act
  // on a shorter name than the one compared here.
  TAVRO_TRY_VOID(validate_no_nul("output_dir", text));
  const fs::path requested(text);
  // Looks at the path as written, before normalising would fold ".." away. So "a/../b" is refused
  // even though it would end up inside the root.
  const bool climbs = std::any_of(requested.begin(), requested.end(),
                                  [](const fs::path& part) { return part == ".."; });
  const fs::path target =
      without_trailing_separator(requested.is_absolute() ? requested : root / requested);
  // The root is resolved as well as the target: if the root itself lies behind a link, resolving
  // only the target would make every path under it look foreign.
  if (climbs || !is_within(resolved(target), resolved(root)))
    return fail(OptimizerError::config(
        fmt::format("output_dir must lie inside the service's run root {}; got {}",
                    tavro_optimizer_platform::quoted_path(root), quoted_value(text))));
  return target;
}

// All checks come before the first write, so a refusal leaves the policy settings unchanged.
Result<void> apply_policy_credentials(TavroOptimizerConfig& config,
                                      const ServiceCredentials& credentials,
                                      const AdmissionSettings& settings) {
  const std::string resolver = normalize_key(credentials.resolver);
  if (resolver != "env") return refuse_broker_or_other(resolver);
  const std::string name = TAVRO_TRY(required_env_var(credentials, "policy.credentials.env_var"));
  TAVRO_TRY_VOID(check_allowed_env("policy.credentials.env_var", name, settings));
  config.policy.credential_mode = "byok";
  config.policy.api_key_env = name;
  // The same name is stored twice, in api_key_env and in the policy's JSON; a change to one has to
  // be made to the other.
  config.policy.config["credential_env_var"] = Json(name);
  return {};
}

Result<void> apply_service_proposer_auth(TavroOptimizerConfig& config,
                                         const ServiceProposerSpec& proposer,
                                         const AdmissionSettings& settings) {
  // Without an auth_mode the resolver decides: "env" means an API key, anything else the host
  // sign-in. An explicit auth_mode overrides that, so "chatgpt" with resolver "env" uses the
  // sign-in and never reads the credentials.
  const std::string resolver = normalize_key(proposer.credentials.resolver);
  bool api_key = resolver == "env";
  if (proposer.auth_mode) {
    const std::string mode = normalize_key(*proposer.auth_mode);
    if (mode == "api_key") {
      api_key = true;
    } else if (mode == "chatgpt" || mode == "host") {
      api_key = false;
    } else {
      return refuse(fmt::format("proposer.auth_mode must be api_key, chatgpt, or host; got {}",
                                quoted_value(mode)));
    }
  }
  auto& out = config.proposer;
  if (api_key) {
    // Needed although the resolver was looked at above: auth_mode "api_key" can lead here with
    // another resolver, such as "broker".
    if (resolver != "env") return refuse_broker_or_other(resolver);
    const std::string name =
        TAVRO_TRY(required_env_var(proposer.credentials, "proposer.credentials.env_var"));
    TAVRO_TRY_VOID(check_allowed_env("proposer.credentials.env_var", name, settings));
    out.auth_mode = "api_key";
    out.api_key_env = name;
    out.copy_host_auth = proposer.copy_host_auth.value_or(false);
    return {};
  }
  out.auth_mode = "chatgpt";
  // Clears a key name that the defaults may carry, so the sign-in mode is not left with one.
  out.api_key_env.reset();
  out.copy_host_auth = proposer.copy_host_auth.value_or(true);
  // Assigned even when the request names no home, which removes one held by the defaults.
  out.codex_home =
      TAVRO_TRY(requested_codex_home("proposer.codex_home", proposer.codex_home, settings));
  return {};
}

// An absent member leaves the configuration as earlier steps set it, so this has to run after
// them. A refusal can leave some members applied.
Result<void> apply_advanced_config(TavroOptimizerConfig& config,
                                   const ServiceAdvancedConfig& advanced,
                                   const AdmissionSettings& settings) {
  auto& gepa = config.gepa;
  if (advanced.budgets) {
    if (const auto& train = advanced.budgets->max_train_rollouts) {
      TAVRO_TRY_VOID(require_positive(*train, "advanced.budgets.max_train_rollouts"));
      gepa.max_train_rollouts = *train;
    }
    if (const auto& heldout = advanced.budgets->max_heldout_rollouts) {
      TAVRO_TRY_VOID(require_positive(*heldout, "advanced.budgets.max_heldout_rollouts"));
      gepa.max_heldout_rollouts = *heldout;
    }
  }
  if (advanced.pipeline) {
    Result<void> status;
    apply_pipeline(config, *advanced.pipeline, status);
    TAVRO_TRY_VOID(status);
  }
  if (advanced.timeouts) {
    const auto& t = *advanced.timeouts;
    if (t.rollout_seconds) {
      TAVRO_TRY_VOID(require_positive(*t.rollout_seconds, "advanced.timeouts.rollout_seconds"));
      gepa.rollout_async_timeout_seconds = *t.rollout_seconds;
    }
    if (t.container_http_seconds) {
      TAVRO_TRY_VOID(
          require_positive(*t.container_http_seconds, "advanced.timeouts.container_http_seconds"));
      config.policy.config["container_http_seconds"] = Json(*t.container_http_seconds);
    }
    // Unlike the time limits above, a retry count of zero is accepted.
    if (t.rollout_http_retries)
      config.policy.config["rollout_http_retries"] = Json(*t.rollout_http_retries);
  }
  if (advanced.policy_io) config.policy.config["policy_io"] = *advanced.policy_io;
  if (advanced.proposer_io) {
    const auto& io = *advanced.proposer_io;
    if (io.timeout_seconds) {
      TAVRO_TRY_VOID(require_positive(*io.timeout_seconds, "advanced.proposer_io.timeout_seconds"));
      config.proposer.timeout_seconds = *io.timeout_seconds;
    }
    auto home =
        TAVRO_TRY(requested_codex_home("advanced.proposer_io.codex_home", io.codex_home, settings));
    // Written only when a home is named here; otherwise the choice made by
    // apply_service_proposer_auth stands.
    if (home) config.proposer.codex_home = std::move(*home);
  }
  if (advanced.adaptive_rollout_concurrency)
    gepa.pipeline.adaptive_rollout_concurrency.enabled = *advanced.adaptive_rollout_concurrency;
  return {};
}

Result<void> normalize_service_rollout_budgets(TavroOptimizerConfig& config,
                                               std::size_t heldout_count) {
  auto& gepa = config.gepa;
  // Refused even when both buckets are explicit, since this test comes before they are looked at.
  if (heldout_count == 0) return refuse("taskset.heldout_ids must be non-empty");
  const std::uint64_t total = gepa.max_total_rollouts;
  std::uint64_t train = 0;
  std::uint64_t heldout = 0;
  if (gepa.max_train_rollouts && !gepa.max_heldout_rollouts) {
    train = *gepa.max_train_rollouts;
    // Keeps the unsigned subtraction below from wrapping and leaves the other bucket at least 1.
    // The heldout branch does the same with the roles swapped.
    if (train >= total)
      return refuse(fmt::format(
          "max_rollouts total {} leaves no heldout budget after max_train_rollouts={}; set "
          "max_heldout_rollouts explicitly or lower train",
          total, train));
    heldout = total - train;
  } else if (gepa.max_heldout_rollouts && !gepa.max_train_rollouts) {
    heldout = *gepa.max_heldout_rollouts;
    if (heldout >= total)
      return refuse(fmt::format(
          "max_rollouts total {} leaves no train budget after max_heldout_rollouts={}; increase "
          "max_rollouts or lower heldout",
          total, heldout));
    train = total - heldout;
  } else if (!gepa.max_train_rollouts && !gepa.max_heldout_rollouts) {
    // From here on the heldout count is below the total, so total - pass below is at least 1 and
    // cannot wrap.
    if (heldout_count >= total)
      return refuse(fmt::format(
          "max_rollouts total {} is too small to reserve {} heldout rollouts and still run "
          "training",
          total, heldout_count));
    // A run whose best is not its seed evaluates both on the heldout rows; one pass is all
    // that is reserved only when two would leave no training rollout.
    const std::uint64_t pass = heldout_count;
    // The comparison means 2 * pass < total, written so that the doubling cannot overflow. A total
    // of 100 with 20 ids gives 40 heldout and 60 train; a total of 40 gives 20 and 20, because two
    // passes would use up everything.
    heldout = pass < total - pass ? 2 * pass : pass;
    train = total - heldout;
  } else {
    train = *gepa.max_train_rollouts;
    heldout = *gepa.max_heldout_rollouts;
  }
  // Derived buckets are at least 1 by now, so this catches an explicit bucket of 0, which the
  // branches above let through.
  if (train == 0 || heldout == 0)
    return refuse("GEPA service rollout budgets must leave positive train and heldout buckets");
  gepa.max_train_rollouts = train;
  gepa.max_heldout_rollouts = heldout;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // With both buckets explicit the former total is ignored: 70 and 50 make it 120 even if it was
  // 100. The sum is capped at the largest value instead of wrapping; in the other cases it equals
  // the old total.
  gepa.max_total_rollouts = train > kMax - heldout ? kMax : train + heldout;
  return {};
}

// Takes the defaults by value, so a refusal halfway never reaches the caller's object.
Result<TavroOptimizerConfig> run_request_to_optimizer_config(
    const GepaServiceRunRequest& request, TavroOptimizerConfig config,
    const tavro_optimizer_platform::PromptProgram& program, const AdmissionSettings& settings) {
  config.run.correlation = request.correlation;
  config.run.output_dir = TAVRO_TRY(confined_output_dir(request.output_dir, settings));
  config.container.url = request.container_url;
  config.taskset.train_ids = request.taskset.train_ids;
  config.taskset.heldout_ids = request.taskset.heldout_ids;
  config.gepa.task_pools = request.task_pools;

  const ServicePolicySpec& policy = request.policy;
  config.policy.provider = policy.provider;
  config.policy.model = policy.model;
  config.policy.api_family = policy.api_family;
  // Has to be settled before the inference URL, which is built from it when the request gives
  // none.
  config.policy.base_url =
      given(policy.base_url) ? *policy.base_url : provider_default_base_url(policy.provider);
  config.policy.inference_url = given(policy.inference_url)
                                    ? *policy.inference_url
                                    : inference_url_for(*config.policy.base_url, policy.api_family);
  config.policy.max_tokens = policy.max_tokens;
  config.policy.disable_reasoning = policy.disable_reasoning;
  TAVRO_TRY_VOID(apply_policy_credentials(config, policy.credentials, settings));

  const ServiceProposerSpec& proposer = request.proposer;
  config.proposer.provider = proposer.provider;
  config.proposer.model = proposer.model;
  config.proposer.api_family = proposer.api_family;
  // For "openai" without a URL the member is left empty rather than filled with the default,
  // unlike the policy's base URL above.
  if (given(proposer.base_url))
    config.proposer.base_url = *proposer.base_url;
  else if (normalize_key(proposer.provider) == "openai")
    config.proposer.base_url.reset();
  else
    config.proposer.base_url = provider_default_base_url(proposer.provider);
  TAVRO_TRY_VOID(apply_service_proposer_auth(config, proposer, settings));
  // These four overwrite whatever the defaults hold. Only the timeout can still change, through
  // advanced.proposer_io.
  config.proposer.approval_policy = "never";
  config.proposer.sandbox_mode = "workspace-write";
  config.proposer.reasoning_effort = "medium";
  config.proposer.timeout_seconds = 300;

  TAVRO_TRY_VOID(apply_stop_conditions(config, request.stop_conditions));
  TAVRO_TRY_VOID(apply_advanced_config(config, request.advanced, settings));
  // Runs after the advanced settings because it reads the buckets they may have set and rewrites
  // the total from the final pair.
  TAVRO_TRY_VOID(normalize_service_rollout_budgets(config, request.taskset.heldout_ids.size()));

  config.candidate.target_modules = target_modules_of(program);
  config.seed_candidate = program.seed_candidate.fields;
  return config;
}

}  // namespace tavro_gepa_service
