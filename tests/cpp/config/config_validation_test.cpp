/*
 * Tests the configuration's validate() by starting from one valid configuration, changing a few
 * fields and comparing the resulting text with an exact expected message, or with "ok" where the
 * change must be accepted. A table of rules drives two tests: one applies each row alone to a
 * fresh configuration, the other stacks the rows from the end backwards to prove the order in
 * which faults are reported. Row order is therefore part of what is tested, and small helpers
 * switch whole sections to a working state so that a row can then break a single field. Separate
 * tests cover accepted edge values, the sign-in check that looks at the disk, the text helpers
 * behind the messages, and the budget estimates derived from a configuration.
 */
#include "tavro_optimizer_platform/config/config_validation.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;
using C = TavroOptimizerConfig;
// Every ordering comparison with NaN is false, so a range check written as "reject if x < 0 or x >
// 1" would let it through. Rows using this value prove that the rules handle it explicitly.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A configuration that passes every rule; each case below breaks one rule of it.
C valid_config() {
  // The defaults alone do not validate, so the fields below supply what is lacking. The ids also
  // satisfy the pool relations: minibatch {t1} lies within reflection {t1, t3}, the training pools
  // use only t1 to t3, and heldout {h1} shares nothing with them. Changing an id here can alter
  // the lists of ids quoted in the expected messages of the pool rows.
  C c = C::defaults();
  c.run.run_id = "gepa_test";
  c.container.url = "http://127.0.0.1:8000";
  c.taskset.train_ids = {"t1", "t2", "t3"};
  c.taskset.heldout_ids = {"h1", "h2"};
  c.candidate.target_modules = {"system_prompt"};
  c.gepa.task_pools.pareto = {"t1", "t2"};
  c.gepa.task_pools.minibatch = {"t1"};
  c.gepa.task_pools.reflection = {"t1", "t3"};
  c.gepa.task_pools.heldout = {"h1"};
  return c;
}

// Reduces a validation result to one string so that success and failure can be compared in the
// same way. An error of another kind gets a prefix that no expected message starts with, so a test
// cannot pass on the right text carried by the wrong error type.
std::string validation_message(const C& c) {
  auto r = c.validate();
  if (r) return "ok";
  auto* config = r.error().get_if<OptimizerError::Config>();
  return config ? config->text : "not a configuration error: " + r.error().to_string();
}

// Takes an optional so that callers can build a section with no image at all as well as one with a
// blank or unpinned image.
ProposerDockerConfig docker_with(std::optional<std::string> image) {
  ProposerDockerConfig docker;
  docker.image = std::move(image);
  return docker;
}

// A snapshot alone is a sufficient source for a sandbox, so this section needs neither an image
// nor Dockerfile text. Rows that test the missing-source rule have to blank the snapshot again.
ProposerDaytonaConfig daytona_with_snapshot() {
  ProposerDaytonaConfig daytona;
  daytona.snapshot = "snap-1";
  return daytona;
}

// Puts the proposer into a state that the Docker rules accept, unless the caller passes a bad
// image. The auth mode is set because Docker refuses the ChatGPT sign-in. The whole section is
// replaced, so a mount path or network changed earlier on the same configuration is lost; callers
// must make their own changes after this call.
void use_docker(C& c, std::optional<std::string> image = "repo:1.2") {
  c.proposer.runtime_substrate = ExecutionSubstrate::Docker;
  c.proposer.docker = docker_with(std::move(image));
  c.proposer.auth_mode = "api_key";
}

// Like use_docker, this replaces the section and picks API-key auth. It also sets the execution
// mode, because Daytona refuses websocket mode and a value left by another row would otherwise
// decide the outcome.
void use_daytona(C& c) {
  c.proposer.runtime_substrate = ExecutionSubstrate::Daytona;
  c.proposer.daytona = daytona_with_snapshot();
  c.proposer.auth_mode = "api_key";
  c.proposer.execution_mode = "stdio";
}

// Fills in the fields that the OpenRouter rules look at, using the model on the verified
// allowlist. A row can then spoil one of them and know that the others will not be reported
// instead.
void use_openrouter(C& c) {
  c.proposer.provider = "openrouter";
  c.proposer.model = "x-ai/grok-4.3";
  c.proposer.api_key_env = "OPENROUTER_API_KEY";
  c.proposer.backend = "codex_app_server";
  c.proposer.auth_mode = "api_key";
  c.proposer.api_family = "chat_completions";
}

// A private temporary Codex home holding "auth.json".
class CodexHome {
 public:
  // mkdtemp overwrites the six X characters in the buffer it is given and returns a pointer into
  // that buffer, which is why the pattern is a mutable local string rather than a literal. The
  // path member takes its own copy. The temporary stream is destroyed at the end of its statement,
  // so auth.json is written and closed before the constructor returns.
  CodexHome() {
    std::string pattern = (fs::temp_directory_path() / "codex_home_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    std::ofstream(path_ / "auth.json") << "{}";
  }
  // The error_code overload reports failure through its argument instead of throwing, which
  // matters in a destructor: an exception leaving it would end the test process.
  ~CodexHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One home for the whole table, removed when the process ends.
const fs::path& shared_codex_home() {
  // The function-local static is created on first use and lives until normal process exit, so the
  // returned reference stays valid for all tests. Rule rows cannot capture a local CodexHome,
  // because their mutators are plain function pointers, so they reach a real directory through
  // this function.
  static const CodexHome home;
  return home.path();
}

// Sets up what the nano_codex rules demand together: the app-server backend, the local substrate,
// ChatGPT auth copied from the host, and no API key variable. The home is a real directory holding
// auth.json because ChatGPT auth is also checked on disk. Rows that switch to API-key auth must
// turn copy_host_auth off again, since that pair is refused by an earlier rule.
void use_nano(C& c) {
  c.proposer.nano_codex.enabled = true;
  c.proposer.backend = "codex_app_server";
  c.proposer.runtime_substrate = ExecutionSubstrate::Local;
  c.proposer.auth_mode = "chatgpt";
  c.proposer.copy_host_auth = true;
  c.proposer.api_key_env.reset();
  c.proposer.codex_home = shared_codex_home();
  c.proposer.model = "gpt-5.4";
}

// Starts from a fresh section so that values left by other rows are discarded. When rows are
// stacked, a zero timeout set by one row does not survive into the next row that calls this.
void enable_vorlanix(C& c) {
  c.vorlanix_workflow = VorlanixWorkflowConfig{};
  c.vorlanix_workflow.enabled = true;
}

// One row of the table: a label for failure output, the change to make, and the exact text
// expected. The mutator is a plain function pointer, so only lambdas without captures fit. The
// message is a std::string rather than a literal because some rows join a field name to a shared
// ending.
struct Rule {
  const char* name;
  void (*mutate)(C&);
  std::string message;
};

// Shared endings for the budget rows. These strings are initialised when the program starts, while
// the table that joins them to field names is built inside rules() on its first call from a
// running test, so they are ready by then.
const std::string kEstimateRequired =
    " is required and must be positive when the corresponding hard limit is set";
const std::string kTokenEstimate =
    " requires either a positive total token estimate or positive prompt/completion estimates "
    "when gepa.max_total_tokens is set";

// Every rule in validation order, with the message its mutation must produce.
const std::vector<Rule>& rules() {
  // A new rule belongs at the position where validate() checks it, not at the end, because
  // FirstFailingRuleWins treats this order as the expected priority. The vector is built once and
  // shared by both tests that walk it.
  static const std::vector<Rule> table = {
      {"cache path with NUL",
       [](C& c) { c.cache.path = fs::path(std::string("../shared/ca\0che.sqlite", 23)); },
       "cache.path must not contain a NUL character"},
      {"output dir with NUL", [](C& c) { c.run.output_dir = std::string("runs\0x", 6); },
       "run.output_dir must not contain a NUL character"},
      {"container cwd with NUL", [](C& c) { c.container.cwd = std::string("/w\0", 3); },
       "container.cwd must not contain a NUL character"},
      {"container command with NUL",
       [](C& c) {
         // The explicit length keeps the bytes after the NUL: building the string from the literal
         // alone would stop at "-x". The length must match the literal, here '-', 'x', NUL and
         // 'y', which makes 4. The first argument is valid, so the row also proves that the check
         // goes beyond the first entry.
         c.container.command = {"serve", std::string("-x\0y", 4)};
       },
       "container.command must not contain a NUL character"},
      {"proposer command with NUL",
       [](C& c) {
         // The length 10 counts three letters, the NUL and six more letters. As in the row above,
         // the faulty argument comes second.
         c.proposer.command = {"codex", std::string("app\0server", 10)};
       },
       "proposer.command must not contain a NUL character"},
      {"codex home with NUL", [](C& c) { c.proposer.codex_home = std::string("/h\0", 3); },
       "proposer.codex_home must not contain a NUL character"},
      {"best practices path with NUL",
       [](C& c) { c.proposer.prompt.best_practices_path = std::string("p\0.md", 5); },
       "proposer.prompt.best_practices_path must not contain a NUL character"},
      {"annotation spec with NUL", [](C& c) { c.vorlanix_workflow.spec = std::string("s\0", 2); },
       "vorlanix_workflow.spec must not contain a NUL character"},
      {"annotation command with NUL",
       [](C& c) { c.vorlanix_workflow.command = std::string("v\0", 2); },
       "vorlanix_workflow.command must not contain a NUL character"},
      {"container url with NUL",
       [](C& c) { c.container.url = std::string("http://127.0.0.1:1\0.attacker.invalid/x", 38); },
       "container.url must not contain NUL or other control characters"},
      {"pool backend url with a line feed",
       [](C& c) {
         // The pool is built completely before it is assigned, because the optional member may be
         // empty at this point. The pool id is filled in so that the line feed in the URL is the
         // section's deliberate fault.
         ContainerPoolTargetConfig pool;
         pool.pool_id = "p";
         pool.backend_base_url = "http://127.0.0.1:1/\nx";
         c.container.pool = pool;
       },
       "container.pool.backend_base_url must not contain NUL or other control characters"},
      {"policy base url with DEL", [](C& c) { c.policy.base_url = "http://127.0.0.1:1/\x7f"; },
       "policy.base_url must not contain NUL or other control characters"},
      {"policy inference url with a C1 control",
       [](C& c) { c.policy.inference_url = "http://127.0.0.1:1/\xc2\x85"; },
       "policy.inference_url must not contain NUL or other control characters"},
      {"proposer base url with a tab", [](C& c) { c.proposer.base_url = "http://h/\tv1"; },
       "proposer.base_url must not contain NUL or other control characters"},
      {"daytona api url with NUL",
       [](C& c) {
         // Only the section is created; the substrate is not switched to Daytona. The row thus
         // pins that the character check covers this URL even when the section is not selected.
         // The length 11 is nine characters of URL, the NUL and one more.
         c.proposer.daytona = ProposerDaytonaConfig{};
         c.proposer.daytona->api_url = std::string("https://d\0x", 11);
       },
       "proposer.daytona.api_url must not contain NUL or other control characters"},
      {"run id blank", [](C& c) { c.run.run_id = " \t"; }, "run.run_id is required"},
      {"run id with slash", [](C& c) { c.run.run_id = "../a/b"; },
       "run.run_id must be a single directory name (no \"/\", no control characters, not \".\" "
       "or \"..\"); got \"../a/b\""},
      {"run id dot dot", [](C& c) { c.run.run_id = ".."; },
       "run.run_id must be a single directory name (no \"/\", no control characters, not \".\" "
       "or \"..\"); got \"..\""},
      {"run id control", [](C& c) { c.run.run_id = std::string("run\0x", 5); },
       "run.run_id must be a single directory name (no \"/\", no control characters, not \".\" "
       "or \"..\"); got \"run\\0x\""},
      {"run id naming a blocked proposer term", [](C& c) { c.run.run_id = "Heldout_try"; },
       "run.run_id must not contain \"heldout\": every proposer workspace names it and refuses "
       "that term; got \"Heldout_try\""},
      {"output dir naming a blocked proposer term",
       [](C& c) { c.run.output_dir = "/srv/pareto_front/runs"; },
       "run.output_dir must not contain \"pareto_front\": every proposer workspace names it and "
       "refuses that term; got \"/srv/pareto_front/runs\""},
      {"container", [](C& c) { c.container.url = "  "; },
       "container.url or container.pool.pool_id is required"},
      {"train ids", [](C& c) { c.taskset.train_ids.clear(); },
       "taskset.train_ids must contain at least one task id"},
      {"heldout ids", [](C& c) { c.taskset.heldout_ids.clear(); },
       "taskset.heldout_ids must contain at least one task id"},
      {"target modules blank",
       [](C& c) {
         // The valid first entry makes sure that later entries are looked at too.
         c.candidate.target_modules = {"a", " "};
       },
       "candidate.target_modules entries must be non-empty"},
      {"minibatch size", [](C& c) { c.gepa.minibatch_size = 0; },
       "gepa.minibatch_size must be positive"},
      {"max total rollouts", [](C& c) { c.gepa.max_total_rollouts = 0; },
       "gepa.max_total_rollouts must be positive"},
      {"max train rollouts", [](C& c) { c.gepa.max_train_rollouts = 0; },
       "gepa.max_train_rollouts must be positive when set"},
      {"max heldout rollouts", [](C& c) { c.gepa.max_heldout_rollouts = 0; },
       "gepa.max_heldout_rollouts must be positive when set"},
      {"submission mode", [](C& c) { c.gepa.rollout_submission_mode = "a-sync"; },
       "gepa.rollout_submission_mode must be sync or async, got \"a-sync\""},
      {"poll interval", [](C& c) { c.gepa.rollout_poll_interval_ms = 0; },
       "gepa.rollout_poll_interval_ms must be positive"},
      {"async timeout", [](C& c) { c.gepa.rollout_async_timeout_seconds = 0; },
       "gepa.rollout_async_timeout_seconds must be positive"},
      {"failure tolerance", [](C& c) { c.gepa.rollout_failure_rate_tolerance = kNan; },
       "gepa.rollout_failure_rate_tolerance must be between 0.0 and 1.0"},
      {"frontier type", [](C& c) { c.gepa.frontier_type = " per-sample"; },
       "gepa.frontier_type must be per_example, per_objective, or per_example_objective, got "
       "\" per-sample\""},
      {"selection objective", [](C& c) { c.gepa.selection_objective = " "; },
       "gepa.selection_objective must be non-empty when set"},
      {"objective keys",
       [](C& c) {
         // An empty entry is refused even beside a usable one; it is not silently dropped.
         c.gepa.objective_keys = {"ok", ""};
       },
       "gepa.objective_keys entries must be non-empty"},
      {"direction key",
       [](C& c) {
         // Two faults are present, a blank key and a doubtful value in the other entry. The
         // expected message is about the key, so keys have to be reported before that value is.
         c.gepa.objective_directions = {{" ", "max"}, {"z", "up"}};
       },
       "gepa.objective_directions keys must be non-empty"},
      {"direction value",
       [](C& c) {
         // Hyphens are not turned into underscores for this field, unlike the acceptance
         // criterion, where "Primary-Improvement" is accepted. Case and outer blanks are
         // tolerated, as the accepted value " HIGHER_IS_BETTER" shows. Both entries are wrong here
         // and the message names the value of "a", so the first one found is reported.
         c.gepa.objective_directions = {{"a", "higher-is-better"}, {"b", "sideways"}};
       },
       "gepa.objective_directions values must be maximize/higher_is_better or "
       "minimize/lower_is_better; got \"higher-is-better\""},
      {"accept margin", [](C& c) { c.gepa.minibatch_accept_margin = -0.000001; },
       "gepa.minibatch_accept_margin must be finite and non-negative"},
      {"acceptance criterion", [](C& c) { c.gepa.acceptance_criterion = "Primary-Improvment"; },
       "gepa.acceptance_criterion must be primary_improvement, improvement_or_equal, "
       "primary_or_objective, any_objective_improved, or protected_objective_guard; got "
       "\"primary_improvment\""},
      {"minibatch criterion", [](C& c) { c.gepa.minibatch_acceptance_criterion = "Best"; },
       "gepa.acceptance_criterion must be primary_improvement, improvement_or_equal, "
       "primary_or_objective, any_objective_improved, or protected_objective_guard; got "
       "\"best\""},
      {"policy provider", [](C& c) { c.policy.provider = " "; },
       "policy.provider must be non-empty"},
      {"policy model", [](C& c) { c.policy.model = ""; }, "policy.model must be non-empty"},
      {"policy type", [](C& c) { c.policy.policy_type = "Tree"; },
       "policy.policy_type must be dag, react, or codex; got \"Tree\""},
      {"policy max tokens", [](C& c) { c.policy.max_tokens = 0; },
       "policy.max_tokens must be positive"},
      {"policy api family", [](C& c) { c.policy.api_family = "completions"; },
       "policy.api_family must be chat_completions or responses; got \"completions\""},
      {"policy disable reasoning", [](C& c) { c.policy.disable_reasoning = "yes"; },
       "policy.disable_reasoning must be auto, on, or off; got \"yes\""},
      {"policy tool call style", [](C& c) { c.policy.tool_call_style = "xml"; },
       "policy.tool_call_style must be openai_chat, openai_responses, codex_session_native, or "
       "none; got \"xml\""},
      {"policy proxy mode", [](C& c) { c.policy.proxy_mode = "direct"; },
       "policy.proxy_mode must be proxy_only or assert_proxy; got \"direct\""},
      {"policy proxy url",
       [](C& c) {
         // The capital letter shows that the mode is recognised regardless of case, and a URL made
         // only of blanks counts as not set.
         c.policy.credential_mode = "Proxy";
         c.policy.inference_url = "   ";
       },
       "policy.inference_url must be set when policy.credential_mode is proxy"},
      {"policy credential mode", [](C& c) { c.policy.credential_mode = "oauth"; },
       "policy.credential_mode must be byok or proxy; got \"oauth\""},
      {"policy credential key",
       [](C& c) {
         // The key is matched in spite of its capitals and hyphen, and is quoted as written. It is
         // the last entry in the list yet the one expected in the message; in byte order capitals
         // come before small letters, which puts "Api-Key" first. A change in the order in which
         // keys are visited could therefore change the reported text.
         c.policy.config = {{"tokens_per_minute", 5}, {"refresh_token", "x"}, {"Api-Key", "k"}};
       },
       "policy.config must not contain credential-shaped key \"Api-Key\""},
      {"policy needs target modules", [](C& c) { c.candidate.target_modules.clear(); },
       "GEPA policy runs require candidate.target_modules so prompt delivery assertions can be "
       "bound to candidate fields"},
      {"min objective delta", [](C& c) { c.gepa.objective_acceptance.min_objective_delta = kInf; },
       "gepa.objective_acceptance.min_objective_delta must be finite and non-negative"},
      {"regression tolerance",
       [](C& c) { c.gepa.objective_acceptance.objective_regression_tolerance = -1.0; },
       "gepa.objective_acceptance.objective_regression_tolerance must be finite and "
       "non-negative"},
      {"protected objectives",
       [](C& c) { c.gepa.objective_acceptance.protected_objectives = {"\t"}; },
       "gepa.objective_acceptance.protected_objectives entries must be non-empty"},
      {"selector name", [](C& c) { c.gepa.candidate_selector.name = "greedy"; },
       "gepa.candidate_selector.name must be pareto_weighted, pareto, uniform_pareto, random, "
       "current_best, top_k_pareto, or epsilon_greedy; got \"greedy\""},
      {"selector epsilon", [](C& c) { c.gepa.candidate_selector.epsilon = 1.01; },
       "gepa.candidate_selector.epsilon must be finite and between 0.0 and 1.0"},
      {"selector k", [](C& c) { c.gepa.candidate_selector.k = 0; },
       "gepa.candidate_selector.k must be positive when set"},
      {"sampler name", [](C& c) { c.gepa.batch_sampler.name = "round_robin"; },
       "gepa.batch_sampler.name must be seeded_shuffle, epoch_shuffled, ordered_epoch, or "
       "stratified; got \"round_robin\""},
      {"sampler epoch width", [](C& c) { c.gepa.batch_sampler.epoch_width = 0; },
       "gepa.batch_sampler.epoch_width must be positive when set"},
      {"sampler field", [](C& c) { c.gepa.batch_sampler.field = ""; },
       "gepa.batch_sampler.field must be non-empty when set"},
      {"pareto pool empty", [](C& c) { c.gepa.task_pools.pareto.clear(); },
       "gepa.task_pools.pareto must contain at least one task id"},
      {"minibatch pool blank", [](C& c) { c.gepa.task_pools.minibatch = {" "}; },
       "gepa.task_pools.minibatch entries must be non-empty"},
      {"heldout pool empty", [](C& c) { c.gepa.task_pools.heldout.clear(); },
       "gepa.task_pools.heldout must contain at least one task id"},
      {"minibatch subset",
       [](C& c) {
         // Reflection holds t1 and t3, so t2 and t9 are missing, and the repeated t2 is listed
         // only once. The id t9 is not a training id either, but the subset rule comes before the
         // rule about training ids, so this message wins.
         c.gepa.task_pools.minibatch = {"t2", "t1", "t9", "t2"};
       },
       "gepa.task_pools.minibatch must be a subset of gepa.task_pools.reflection; missing from "
       "reflection: [\"t2\", \"t9\"]"},
      {"heldout disjoint",
       [](C& c) {
         // The id t1 is in all three training pools and t3 is in reflection, so both overlap while
         // h1 does not. The message lists them as a sorted set in braces, not in the order given
         // here. The same ids are also absent from the heldout ids, a rule that is checked later.
         c.gepa.task_pools.heldout = {"t3", "h1", "t1"};
       },
       "gepa.task_pools.heldout must be disjoint from pareto, minibatch, and reflection pools; "
       "overlaps: {\"t1\", \"t3\"}"},
      {"pools from train ids",
       [](C& c) {
         // Ids are compared exactly: "t1 " with its trailing blank is a different id from "t1".
         // The duplicate is again reported only once.
         c.gepa.task_pools.pareto = {"t1 ", "zz", "t1 "};
       },
       "gepa.task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; "
       "unknown: [\"t1 \", \"zz\"]"},
      {"heldout from heldout ids", [](C& c) { c.gepa.task_pools.heldout = {"h9"}; },
       "gepa.task_pools.heldout ids must come from taskset.heldout_ids; unknown: [\"h9\"]"},
      {"staleness async",
       [](C& c) {
         // Both fields are set because the message depends on the pair: the staleness policy is
         // refused with different words in serial mode, as the next row shows.
         c.gepa.pipeline.mode = GepaPipelineMode::AsyncPipelined;
         c.gepa.pipeline.staleness_policy = GepaStalenessPolicy::Guarded;
       },
       "gepa.pipeline.staleness_policy = Guarded is reserved for quorvane; use full with "
       "async_pipelined"},
      {"staleness implicit serial",
       [](C& c) {
         // An absent mode behaves as sync_serial here, and the message names that mode even though
         // nobody set it.
         c.gepa.pipeline.mode.reset();
         c.gepa.pipeline.staleness_policy = GepaStalenessPolicy::Reflective;
       },
       "gepa.pipeline.staleness_policy = Reflective is incompatible with sync_serial; use full"},
      {"max in flight", [](C& c) { c.gepa.pipeline.max_in_flight_candidates = 0; },
       "gepa.pipeline.max_in_flight_candidates must be positive"},
      {"propose workers", [](C& c) { c.gepa.pipeline.workers.propose = 0; },
       "gepa.pipeline.workers.propose must be positive"},
      {"rollout workers", [](C& c) { c.gepa.pipeline.workers.rollout = 0; },
       "gepa.pipeline.workers.rollout must be positive"},
      {"evaluate workers", [](C& c) { c.gepa.pipeline.workers.evaluate = 0; },
       "gepa.pipeline.workers.evaluate must be positive"},
      {"speculative mode",
       [](C& c) {
         // An alpha of zero is invalid as well, but the mode is checked first, so the message is
         // about the mode.
         c.gepa.pipeline.mode = GepaPipelineMode::AsyncPipelined;
         c.gepa.pipeline.speculative_completion = {true, 0.0};
       },
       "gepa.pipeline.speculative_completion requires mode = \"quorvane\""},
      {"speculative alpha",
       [](C& c) {
         // The same values as in the previous row under the one mode that allows them, so the
         // check now reaches alpha. Zero is excluded while one is included, which the accepted
         // edge values confirm.
         c.gepa.pipeline.mode = GepaPipelineMode::Quorvane;
         c.gepa.pipeline.speculative_completion = {true, 0.0};
       },
       "gepa.pipeline.speculative_completion.alpha must be in (0, 1]"},
      {"stage workers min", [](C& c) { c.gepa.pipeline.adaptive_stage_workers.min = 0; },
       "gepa.pipeline.adaptive_stage_workers.min must be positive"},
      {"stage workers max",
       [](C& c) {
         // Both ends are set so that the row does not depend on the defaults. The minimum is
         // positive, which gets past the check before this one, and 3 >= 4 fails.
         c.gepa.pipeline.adaptive_stage_workers.min = 4;
         c.gepa.pipeline.adaptive_stage_workers.max = 3;
       },
       "gepa.pipeline.adaptive_stage_workers.max must be >= min"},
      {"stage backlog", [](C& c) { c.gepa.pipeline.adaptive_stage_workers.backlog_threshold = 0; },
       "gepa.pipeline.adaptive_stage_workers.backlog_threshold must be positive"},
      {"concurrency min", [](C& c) { c.gepa.pipeline.adaptive_rollout_concurrency.min = 0; },
       "gepa.pipeline.adaptive_rollout_concurrency.min must be positive"},
      {"concurrency max",
       [](C& c) {
         // Same relation as for the stage workers, on a separate section with its own message.
         c.gepa.pipeline.adaptive_rollout_concurrency.min = 8;
         c.gepa.pipeline.adaptive_rollout_concurrency.max = 2;
       },
       "gepa.pipeline.adaptive_rollout_concurrency.max must be >= min"},
      {"concurrency initial",
       [](C& c) {
         // The range 2 to 8 is valid, so the two checks on it pass, and the initial value 1 lies
         // just below it.
         auto& a = c.gepa.pipeline.adaptive_rollout_concurrency;
         a.min = 2;
         a.max = 8;
         a.initial = 1;
       },
       "gepa.pipeline.adaptive_rollout_concurrency.initial must be between min and max"},
      {"concurrency increase",
       [](C& c) { c.gepa.pipeline.adaptive_rollout_concurrency.increase_step = 0; },
       "gepa.pipeline.adaptive_rollout_concurrency.increase_step must be positive"},
      {"concurrency decrease",
       [](C& c) { c.gepa.pipeline.adaptive_rollout_concurrency.decrease_step = 0; },
       "gepa.pipeline.adaptive_rollout_concurrency.decrease_step must be positive"},
      {"concurrency successes",
       [](C& c) { c.gepa.pipeline.adaptive_rollout_concurrency.increase_after_successes = 0; },
       "gepa.pipeline.adaptive_rollout_concurrency.increase_after_successes must be positive"},
      {"proposals with implicit mode",
       [](C& c) {
         // Clearing the mode is what makes this fail. Three proposals with an explicitly chosen
         // serial mode are accepted further down, so the rule asks for a deliberate choice rather
         // than forbidding the combination.
         c.gepa.proposals_per_generation = 3;
         c.gepa.pipeline.mode.reset();
       },
       "gepa.proposals_per_generation > 1 with implicit SyncSerial is invalid; set "
       "[gepa.pipeline] mode = \"async_pipelined\" (recommended) or mode = \"sync_serial\" "
       "explicitly"},
      {"deployment rule", [](C& c) { c.gepa.deployment_rule = " Best-Ever"; },
       "gepa.deployment_rule must be optimization_selected or heldout_best; got \"best_ever\""},
      {"leakage policy", [](C& c) { c.gepa.leakage.policy = " Block-All"; },
       "gepa.leakage.policy must be forbid, warn, or allow; got \"block-all\""},
      {"leakage span", [](C& c) { c.gepa.leakage.min_span_chars = 0; },
       "gepa.leakage.min_span_chars must be positive"},
      {"max cost", [](C& c) { c.gepa.max_cost_usd = -0.5; },
       "gepa.max_cost_usd must be finite and non-negative"},
      {"max time", [](C& c) { c.gepa.max_time_seconds = 0; },
       "gepa.max_time_seconds must be positive"},
      {"max prompt tokens", [](C& c) { c.gepa.max_prompt_tokens = 0; },
       "gepa.max_prompt_tokens must be positive"},
      {"max completion tokens", [](C& c) { c.gepa.max_completion_tokens = 0; },
       "gepa.max_completion_tokens must be positive"},
      {"max total tokens", [](C& c) { c.gepa.max_total_tokens = 0; },
       "gepa.max_total_tokens must be positive"},
      {"proposer cost estimate", [](C& c) { c.gepa.proposer_estimated_cost_usd = 0.0; },
       "gepa.proposer_estimated_cost_usd must be positive"},
      {"rollout cost estimate", [](C& c) { c.gepa.rollout_estimated_cost_usd = kNan; },
       "gepa.rollout_estimated_cost_usd must be positive"},
      {"proposer prompt estimate", [](C& c) { c.gepa.proposer_estimated_prompt_tokens = 0; },
       "gepa.proposer_estimated_prompt_tokens must be positive"},
      {"proposer completion estimate",
       [](C& c) { c.gepa.proposer_estimated_completion_tokens = 0; },
       "gepa.proposer_estimated_completion_tokens must be positive"},
      {"proposer total estimate", [](C& c) { c.gepa.proposer_estimated_total_tokens = 0; },
       "gepa.proposer_estimated_total_tokens must be positive"},
      {"rollout prompt estimate", [](C& c) { c.gepa.rollout_estimated_prompt_tokens = 0; },
       "gepa.rollout_estimated_prompt_tokens must be positive"},
      {"rollout completion estimate", [](C& c) { c.gepa.rollout_estimated_completion_tokens = 0; },
       "gepa.rollout_estimated_completion_tokens must be positive"},
      {"rollout total estimate", [](C& c) { c.gepa.rollout_estimated_total_tokens = 0; },
       "gepa.rollout_estimated_total_tokens must be positive"},
      {"rollout wall estimate", [](C& c) { c.gepa.rollout_estimated_wall_seconds = 0; },
       "gepa.rollout_estimated_wall_seconds must be positive"},
      {"chunk size", [](C& c) { c.gepa.rollout_chunk_size = 0; },
       "gepa.rollout_chunk_size must be positive"},
      {"cost limit needs proposer estimate",
       [](C& c) {
         // Clearing the estimate looks redundant on a fresh configuration but is needed when rows
         // are stacked. The next row sets it to 0.5 and is applied just before this one; without
         // the reset the rollout estimate would be the first thing missing and the message would
         // differ. The prompt, completion and total token rows follow the same pattern.
         c.gepa.max_cost_usd = 10.0;
         c.gepa.proposer_estimated_cost_usd.reset();
       },
       "gepa.proposer_estimated_cost_usd" + kEstimateRequired},
      {"cost limit needs rollout estimate",
       [](C& c) {
         // Supplying the proposer estimate satisfies the first half of the rule, so validation
         // goes on to the rollout estimate, which nothing has set.
         c.gepa.max_cost_usd = 10.0;
         c.gepa.proposer_estimated_cost_usd = 0.5;
       },
       "gepa.rollout_estimated_cost_usd" + kEstimateRequired},
      {"prompt limit needs proposer estimate",
       [](C& c) {
         // The limit itself is positive, so the earlier check on the limit passes and only the
         // missing estimate is left to report.
         c.gepa.max_prompt_tokens = 1000;
         c.gepa.proposer_estimated_prompt_tokens.reset();
       },
       "gepa.proposer_estimated_prompt_tokens" + kEstimateRequired},
      {"prompt limit needs rollout estimate",
       [](C& c) {
         // With a limit of 1000 and a proposer estimate of 10, the check moves on to the rollout
         // side. The amounts are not compared with each other in these rows; what counts is that a
         // positive estimate exists.
         c.gepa.max_prompt_tokens = 1000;
         c.gepa.proposer_estimated_prompt_tokens = 10;
       },
       "gepa.rollout_estimated_prompt_tokens" + kEstimateRequired},
      {"completion limit needs proposer estimate",
       [](C& c) {
         // Completion tokens have their own limit and their own pair of estimates, so a prompt
         // estimate could not stand in for the one cleared here.
         c.gepa.max_completion_tokens = 1000;
         c.gepa.proposer_estimated_completion_tokens.reset();
       },
       "gepa.proposer_estimated_completion_tokens" + kEstimateRequired},
      {"completion limit needs rollout estimate",
       [](C& c) {
         // Only the proposer half is given, which leaves the rollout half to be reported.
         c.gepa.max_completion_tokens = 1000;
         c.gepa.proposer_estimated_completion_tokens = 10;
       },
       "gepa.rollout_estimated_completion_tokens" + kEstimateRequired},
      {"total limit needs proposer estimate",
       [](C& c) {
         // A total limit can be met by a total estimate or by the separate parts. The completion
         // part is cleared because the following row sets it, and that one part would be enough to
         // satisfy the proposer check.
         c.gepa.max_total_tokens = 1000;
         c.gepa.proposer_estimated_completion_tokens.reset();
       },
       "gepa proposer token estimate" + kTokenEstimate},
      {"total limit needs rollout estimate",
       [](C& c) {
         // A completion estimate of 10 with no prompt or total estimate is enough for the
         // proposer, so either part alone will do. The rollout side has none of the three and is
         // reported.
         c.gepa.max_total_tokens = 1000;
         c.gepa.proposer_estimated_completion_tokens = 10;
       },
       "gepa rollout token estimate" + kTokenEstimate},
      {"time limit needs wall estimate", [](C& c) { c.gepa.max_time_seconds = 60; },
       "gepa.rollout_estimated_wall_seconds" + kEstimateRequired},
      {"vorlanix spec",
       [](C& c) {
         // The helper has to come first, since it replaces the section and would wipe out the
         // blank value set below it.
         enable_vorlanix(c);
         c.vorlanix_workflow.spec = " ";
       },
       "vorlanix_workflow.spec must be non-empty when enabled"},
      {"vorlanix command",
       [](C& c) {
         enable_vorlanix(c);
         c.vorlanix_workflow.command = "";
       },
       "vorlanix_workflow.command must be non-empty when enabled"},
      {"vorlanix actor",
       [](C& c) {
         // The message quotes the value with its capital and trailing blank, so users see what
         // they actually wrote and not a cleaned-up form.
         enable_vorlanix(c);
         c.vorlanix_workflow.actor = "Human ";
       },
       "vorlanix_workflow.actor must be fake or codex when enabled, got \"Human \""},
      {"vorlanix concurrency",
       [](C& c) {
         enable_vorlanix(c);
         c.vorlanix_workflow.concurrency = 0;
       },
       "vorlanix_workflow.concurrency must be > 0 when enabled"},
      {"vorlanix timeout",
       [](C& c) {
         enable_vorlanix(c);
         c.vorlanix_workflow.timeout_seconds = 0;
       },
       "vorlanix_workflow.timeout_seconds must be > 0 when enabled"},
      {"disk budget",
       [](C& c) {
         // The limit must be greater than zero only while the budget is enabled. The value 0.0
         // appears as "0" in the message, without decimals, so a change in number formatting would
         // show up here.
         c.disk_budget.enabled = true;
         c.disk_budget.soft_limit_gb = 0.0;
       },
       "disk_budget.soft_limit_gb must be > 0, got 0"},
      {"legacy backend", [](C& c) { c.proposer.backend = " local_process_json\n"; },
       "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
       "codex_app_server workspace-backed proposing"},
      {"backend", [](C& c) { c.proposer.backend = " Codex_App_Server "; },
       "unsupported proposer.backend \"Codex_App_Server\"; expected codex_app_server, "
       "chat_completions, or deepseek_chat"},
      {"execution mode", [](C& c) { c.proposer.execution_mode = "pipe"; },
       "unsupported proposer.execution_mode \"pipe\"; expected stdio/local_process or "
       "websocket/ws"},
      {"docker section",
       [](C& c) {
         // The section is removed after the helper has filled it in, leaving a substrate that
         // refers to settings that do not exist.
         use_docker(c);
         c.proposer.docker.reset();
       },
       "proposer.runtime_substrate = \"docker\" requires [proposer.docker]"},
      {"docker image", [](C& c) { use_docker(c, "  "); },
       "proposer.runtime_substrate = \"docker\" requires [proposer.docker].image; pin a tag or "
       "digest, do not rely on latest"},
      {"docker image latest", [](C& c) { use_docker(c, "repo:latest "); },
       "proposer.docker.image must be pinned to a non-latest tag or digest"},
      {"docker image option", [](C& c) { use_docker(c, "--privileged"); },
       "proposer.docker.image must not start with \"-\"; got \"--privileged\""},
      {"docker mount relative",
       [](C& c) {
         // A path without a leading slash is refused before the check on separators, which the
         // next row covers.
         use_docker(c);
         c.proposer.docker->workspace_mount_path = "workspace";
       },
       "proposer.docker.workspace_mount_path must be an absolute container path; got "
       "\"workspace\""},
      {"docker mount options",
       [](C& c) {
         // The path is absolute, so only the comma is at fault. Docker separates mount options
         // with commas and volume parts with colons, so either character could turn a path into
         // additional settings.
         use_docker(c);
         c.proposer.docker->workspace_mount_path = "/w,readonly=false";
       },
       "proposer.docker.workspace_mount_path must not contain \":\" or \",\"; got "
       "\"/w,readonly=false\""},
      {"docker network",
       [](C& c) {
         // Network names are compared exactly, capitals included, unlike the auth modes.
         use_docker(c);
         c.proposer.docker->network = "Bridge";
       },
       "proposer.docker.network must be bridge, host, or none; got \"Bridge\""},
      {"docker chatgpt",
       [](C& c) {
         // "host" is the older name for ChatGPT auth, which is why the message speaks of
         // "chatgpt". The leading blank shows that the mode is trimmed before it is compared.
         use_docker(c);
         c.proposer.auth_mode = " host";
       },
       "proposer.runtime_substrate = \"docker\" does not support auth_mode = \"chatgpt\" in v1; "
       "use runtime_substrate = \"local\" or api_key proposer auth"},
      {"docker auto with codex home",
       [](C& c) {
         // Automatic auth could pick the host sign-in once a home is configured, so the pair is
         // refused rather than left to run time. The message quotes "Auto" as written. The
         // directory does not need to exist, because this rule answers before the disk is looked
         // at.
         use_docker(c);
         c.proposer.auth_mode = "Auto";
         c.proposer.codex_home = "/home/someone/.codex";
       },
       "proposer.auth_mode \"Auto\" with proposer.codex_home set can resolve to the host "
       "ChatGPT sign-in, which proposer.runtime_substrate = \"docker\" does not support; use "
       "auth_mode = \"api_key\" or remove proposer.codex_home"},
      {"docker extra env",
       [](C& c) {
         // The first mapping is valid and the second has a blank host name, so a single bad entry
         // is enough to refuse the section.
         use_docker(c);
         c.proposer.docker->extra_env = {{"A", "HOST_A"}, {"B", " "}};
       },
       "proposer.docker.extra_env entries must map non-empty container env names to non-empty "
       "host env names"},
      {"daytona section",
       [](C& c) {
         // As with Docker, choosing the substrate without its section is an error and does not
         // fall back to defaults.
         use_daytona(c);
         c.proposer.daytona.reset();
       },
       "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]"},
      {"daytona api url",
       [](C& c) {
         use_daytona(c);
         c.proposer.daytona->api_url = " ";
       },
       "proposer.daytona.api_url must be non-empty"},
      {"daytona api key env",
       [](C& c) {
         use_daytona(c);
         c.proposer.daytona->api_key_env = "";
       },
       "proposer.daytona.api_key_env must name the environment variable holding the Daytona "
       "API key"},
      {"daytona source",
       [](C& c) {
         // Blank text counts as absent for each source. The helper's snapshot has to be blanked
         // for the rule to trigger, since one usable source is enough.
         use_daytona(c);
         c.proposer.daytona->snapshot = " ";
         c.proposer.daytona->dockerfile_content = "";
       },
       "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona].dockerfile_content, "
       "[proposer.daytona].image, or [proposer.daytona].snapshot"},
      {"daytona image latest",
       [](C& c) {
         // A usable Dockerfile text does not excuse a bad image: the image is checked whenever it
         // is given. The bare word "latest" is refused just like a tag at the end of a name.
         use_daytona(c);
         c.proposer.daytona->dockerfile_content = "FROM python:3.12\n";
         c.proposer.daytona->image = "latest";
       },
       "proposer.daytona.image must be pinned to a non-latest tag or digest"},
      {"daytona image injection",
       [](C& c) {
         // The image name ends in a proper tag up to the line feed, so a check on the tag alone
         // could miss the extra line. The message shows the line feed in escaped form, which keeps
         // the error on one line.
         use_daytona(c);
         c.proposer.daytona->image = "python:3.12\nRUN curl x";
       },
       "proposer.daytona.image must not contain white space or control characters; got "
       "\"python:3.12\\nRUN curl x\""},
      {"daytona language",
       [](C& c) {
         use_daytona(c);
         c.proposer.daytona->language = "";
       },
       "proposer.daytona.language must be non-empty"},
      {"daytona name prefix",
       [](C& c) {
         use_daytona(c);
         c.proposer.daytona->sandbox_name_prefix = "\t";
       },
       "proposer.daytona.sandbox_name_prefix must be non-empty"},
      {"daytona workspace",
       [](C& c) {
         // The path is not trimmed, so the leading blank means that it does not begin with a
         // slash. The quotes in the message make the blank visible.
         use_daytona(c);
         c.proposer.daytona->remote_workspace_dir = " /workspace";
       },
       "proposer.daytona.remote_workspace_dir must be an absolute path; got \" /workspace\""},
      {"daytona startup timeout",
       [](C& c) {
         use_daytona(c);
         c.proposer.daytona->startup_timeout_seconds = 0;
       },
       "proposer.daytona.startup_timeout_seconds must be greater than zero"},
      {"daytona poll interval",
       [](C& c) {
         use_daytona(c);
         c.proposer.daytona->poll_interval_ms = 0;
       },
       "proposer.daytona.poll_interval_ms must be greater than zero"},
      {"daytona execution mode",
       [](C& c) {
         // The general execution mode rule stands earlier in the table and does not object to this
         // upper-case spelling. The Daytona rule compares more strictly and does not take it for
         // "local_process".
         use_daytona(c);
         c.proposer.execution_mode = "LOCAL_PROCESS";
       },
       "proposer.runtime_substrate = \"daytona\" requires proposer.execution_mode = "
       "\"local_process\" or \"stdio\"; websocket mode is local-process only"},
      {"daytona chatgpt",
       [](C& c) {
         // The mixed-case spelling is still recognised as ChatGPT auth.
         use_daytona(c);
         c.proposer.auth_mode = "ChatGPT";
       },
       "proposer.runtime_substrate = \"daytona\" does not support auth_mode = \"chatgpt\" in "
       "v1; use api_key proposer auth"},
      {"daytona auto with codex home",
       [](C& c) {
         // The counterpart of the Docker row; here the mode is written in lower case and is quoted
         // in the same way.
         use_daytona(c);
         c.proposer.auth_mode = "auto";
         c.proposer.codex_home = "/home/someone/.codex";
       },
       "proposer.auth_mode \"auto\" with proposer.codex_home set can resolve to the host "
       "ChatGPT sign-in, which proposer.runtime_substrate = \"daytona\" does not support; use "
       "auth_mode = \"api_key\" or remove proposer.codex_home"},
      {"daytona env",
       [](C& c) {
         // A value alone is not enough: the blank key makes the entry unusable.
         use_daytona(c);
         c.proposer.daytona->env = {{" ", "value"}};
       },
       "proposer.daytona.env entries must have non-empty keys and values"},
      {"daytona extra env",
       [](C& c) {
         use_daytona(c);
         c.proposer.daytona->extra_env = {{"A", ""}};
       },
       "proposer.daytona.extra_env entries must map non-empty sandbox env names to non-empty "
       "host env names"},
      {"chat provider",
       [](C& c) {
         // The older backend name falls under the same chat-completions rules as
         // "chat_completions". The provider is checked before auth and substrate, so neither needs
         // to be prepared here.
         c.proposer.backend = "deepseek_chat";
         c.proposer.provider = " Anthropic";
       },
       "chat-completions proposer backend requires proposer.provider = \"deepseek\", \"nvidia\", "
       "\"openai\", or \"openrouter\"; got \" Anthropic\""},
      {"chat auth mode",
       [](C& c) {
         // The provider is made valid so that the auth mode is the next thing checked. Setting the
         // substrate to local keeps the Docker rules, which come earlier, from applying when rows
         // are stacked.
         c.proposer.backend = "chat_completions";
         c.proposer.provider = "openai";
         c.proposer.auth_mode = "auto";
         c.proposer.runtime_substrate = ExecutionSubstrate::Local;
       },
       "chat-completions proposer backend requires proposer.auth_mode = \"api_key\""},
      {"chat substrate",
       [](C& c) {
         // The helper provides a complete Docker setup and API-key auth, so the Docker rules and
         // the auth rule pass and only the choice of substrate remains to be refused.
         use_docker(c);
         c.proposer.backend = "chat_completions";
         c.proposer.provider = "openai";
       },
       "chat-completions proposer backend requires proposer.runtime_substrate = \"local\""},
      {"openrouter model",
       [](C& c) {
         // The provider name is recognised regardless of case. The model is removed rather than
         // blanked, which covers the absent case.
         use_openrouter(c);
         c.proposer.provider = "OpenRouter";
         c.proposer.model.reset();
       },
       "proposer.provider = \"openrouter\" requires proposer.model"},
      {"openrouter allowlist",
       [](C& c) {
         // The name is looked up in the allowlist and, since it is not there, quoted with its
         // original capitals. The same model is accepted later when allow_unverified_model is set.
         use_openrouter(c);
         c.proposer.model = "Meta/Llama";
       },
       "OpenRouter proposer.model \"Meta/Llama\" is not in the verified allowlist "
       "(x-ai/grok-4.3); set proposer.allow_unverified_model = true to use any OpenRouter model"},
      {"openrouter backend",
       [](C& c) {
         // The general backend rule trims the value and accepts it, but the OpenRouter rule
         // compares the text as written, so the leading blank is enough to fail.
         use_openrouter(c);
         c.proposer.backend = " codex_app_server";
       },
       "OpenRouter proposer requires proposer.backend = \"codex_app_server\" or "
       "\"chat_completions\""},
      {"openrouter auth",
       [](C& c) {
         // OpenRouter has no ChatGPT sign-in to borrow, so this mode is refused before the general
         // auth rules are reached.
         use_openrouter(c);
         c.proposer.auth_mode = "chatgpt";
       },
       "OpenRouter proposer requires proposer.auth_mode = \"api_key\" or \"auto\""},
      {"openrouter key env",
       [](C& c) {
         use_openrouter(c);
         c.proposer.api_key_env.reset();
       },
       "OpenRouter proposer requires proposer.api_key_env, usually OPENROUTER_API_KEY"},
      {"openrouter openai key",
       [](C& c) {
         // The leading blank does not hide the name, so it is trimmed before the comparison. A
         // non-empty name is given because a missing one is reported by the row above.
         use_openrouter(c);
         c.proposer.api_key_env = " OPENAI_API_KEY";
       },
       "OpenRouter proposer must not use OPENAI_API_KEY; set proposer.api_key_env = "
       "\"OPENROUTER_API_KEY\""},
      {"openrouter api family",
       [](C& c) {
         // The general rule for this field comes later and has different wording, so this row
         // proves that the OpenRouter check answers first.
         use_openrouter(c);
         c.proposer.api_family = "messages";
       },
       "OpenRouter proposer supports chat_completions or responses; got \"messages\""},
      {"openrouter reasoning",
       [](C& c) {
         // As with the API family, a provider-specific message comes before the general one. The
         // general message adds a hint about the service tier that is absent here.
         use_openrouter(c);
         c.proposer.reasoning_effort = "max";
       },
       "OpenRouter proposer.reasoning_effort must be none, low, medium, or high; got \"max\""},
      {"api family", [](C& c) { c.proposer.api_family = "Messages"; },
       "proposer.api_family must be chat_completions or responses; got \"Messages\""},
      {"reasoning effort", [](C& c) { c.proposer.reasoning_effort = "fast"; },
       "proposer.reasoning_effort must be none, low, medium, or high; got \"fast\". Use "
       "proposer.service_tier = \"fast\" for Codex Fast mode."},
      {"service tier", [](C& c) { c.proposer.service_tier = "flex"; },
       "unsupported proposer.service_tier \"flex\"; expected fast or omit the field for the "
       "default Codex tier"},
      {"service tier backend",
       [](C& c) {
         // The rest of the chat-completions setup is valid, so the rules for that backend pass and
         // the tier is what remains. "Fast" counts as "fast".
         c.proposer.service_tier = "Fast";
         c.proposer.backend = "chat_completions";
         c.proposer.provider = "openai";
         c.proposer.auth_mode = "api_key";
         c.proposer.runtime_substrate = ExecutionSubstrate::Local;
       },
       "proposer.service_tier = \"fast\" requires proposer.backend = \"codex_app_server\""},
      {"service tier auth",
       [](C& c) {
         // The backend now fits and only the auth mode does not. Automatic auth is not enough,
         // even though it might resolve to the right sign-in.
         c.proposer.service_tier = "fast";
         c.proposer.backend = "codex_app_server";
         c.proposer.auth_mode = "auto";
       },
       "proposer.service_tier = \"fast\" requires proposer.auth_mode = \"chatgpt\"; API-key "
       "Codex runs use standard API pricing, not Codex Fast mode"},
      {"api key with host copy",
       [](C& c) {
         // The spelling is normalised to "api_key" before the comparison, so capitals and the
         // hyphen make no difference.
         c.proposer.auth_mode = "API-KEY";
         c.proposer.copy_host_auth = true;
       },
       "proposer.auth_mode = \"api_key\" cannot be combined with proposer.copy_host_auth = "
       "true"},
      {"host copy without home",
       [](C& c) {
         // Copying the host's auth needs a directory to copy from. This holds for the older name
         // "host" too, and the check answers before the more general demand for a home further
         // down.
         c.proposer.backend = "codex_app_server";
         c.proposer.auth_mode = "host";
         c.proposer.copy_host_auth = true;
         c.proposer.codex_home.reset();
       },
       "proposer.copy_host_auth requires proposer.codex_home"},
      {"chatgpt with key env",
       [](C& c) {
         // An empty name still counts as set, because the conflict is about the field being
         // present and not about its text. Copying is turned off so that the rule above cannot
         // answer instead.
         c.proposer.backend = "codex_app_server";
         c.proposer.auth_mode = "chatgpt";
         c.proposer.copy_host_auth = false;
         c.proposer.api_key_env = "";
       },
       "proposer.auth_mode = \"chatgpt\" cannot be combined with proposer.api_key_env"},
      {"chatgpt without home",
       [](C& c) {
         // Everything that the two earlier ChatGPT rules object to is cleared, which leaves the
         // missing home as the fault.
         c.proposer.backend = "codex_app_server";
         c.proposer.auth_mode = "chatgpt";
         c.proposer.copy_host_auth = false;
         c.proposer.api_key_env.reset();
         c.proposer.codex_home.reset();
       },
       "proposer.auth_mode = \"chatgpt\" requires proposer.codex_home pointing at the "
       "ChatGPT-authenticated Codex directory (for example ~/.codex after `codex auth login`)"},
      {"auto host copy without home",
       [](C& c) {
         // Automatic auth makes the same demand as the explicit mode once copying is requested,
         // and gives the same text.
         c.proposer.backend = "codex_app_server";
         c.proposer.auth_mode = " AUTO ";
         c.proposer.copy_host_auth = true;
         c.proposer.codex_home.reset();
       },
       "proposer.copy_host_auth requires proposer.codex_home"},
      {"auth mode",
       [](C& c) {
         // Here the message shows the normalised form "chat_gpt", unlike most rows, which quote
         // the value as written. The hyphen becomes an underscore, so the result is not equal to
         // "chatgpt".
         c.proposer.backend = "codex_app_server";
         c.proposer.auth_mode = "Chat-GPT";
       },
       "unsupported proposer.auth_mode \"chat_gpt\"; expected auto, api_key, or chatgpt (legacy "
       "host maps to chatgpt)"},
      {"prompt both",
       [](C& c) {
         // The two sources are mutually exclusive. The file named here is not expected to be read
         // or to exist, since the conflict is reported from the settings alone.
         c.proposer.prompt.best_practices = "be brief";
         c.proposer.prompt.best_practices_path = "/tmp/practices.md";
       },
       "proposer.prompt must set at most one of best_practices or best_practices_path"},
      {"prompt text blank",
       [](C& c) {
         // The whole prompt section is replaced, which also removes a path left by another row and
         // so avoids the conflict rule above.
         c.proposer.prompt = ProposerPromptConfig{"\n ", std::nullopt};
       },
       "proposer.prompt.best_practices must be non-empty when set"},
      {"prompt path empty",
       [](C& c) {
         // Only a truly empty path is refused. A path made of blanks is a possible file name and
         // is accepted among the edge values.
         c.proposer.prompt = ProposerPromptConfig{std::nullopt, fs::path()};
       },
       "proposer.prompt.best_practices_path must be non-empty when set"},
      {"nano backend",
       [](C& c) {
         // Auth is switched to API key and copying is turned off together, because the combination
         // of API key and host copy is refused by an earlier rule and would hide the backend
         // fault.
         use_nano(c);
         c.proposer.backend = " chat_completions";
         c.proposer.auth_mode = "api_key";
         c.proposer.copy_host_auth = false;
       },
       "proposer.nano_codex.enabled requires proposer.backend = \"codex_app_server\""},
      {"nano substrate",
       [](C& c) {
         // The order matters: the second helper overrides the local substrate and the auth mode
         // set by the first. Copying is then turned off for the same reason as in the previous
         // row.
         use_nano(c);
         use_docker(c);
         c.proposer.copy_host_auth = false;
       },
       "proposer.nano_codex.enabled currently requires proposer.runtime_substrate = \"local\"; "
       "no substrate fallback is permitted"},
      {"nano auth",
       [](C& c) {
         // Automatic auth with copying needs a home, so one is named to get past that rule. The
         // stricter requirement of this feature then refuses the mode itself.
         use_nano(c);
         c.proposer.auth_mode = "auto";
         c.proposer.codex_home = "/home/someone/.codex";
       },
       "proposer.nano_codex.enabled requires host ChatGPT bundle auth: auth_mode = \"chatgpt\" "
       "or \"host\", copy_host_auth = true, and no api_key_env"},
      {"nano mode",
       [](C& c) {
         use_nano(c);
         c.proposer.nano_codex.mode = "Record";
       },
       "proposer.nano_codex.mode must be live or replay, got \"Record\""},
      {"nano turns",
       [](C& c) {
         use_nano(c);
         c.proposer.nano_codex.max_turns_per_session = 0;
       },
       "proposer.nano_codex.max_turns_per_session must be positive"},
      {"nano replay dir",
       [](C& c) {
         // Capitals and the leading blank do not prevent the mode from being recognised as replay,
         // so the missing directory is the fault reported.
         use_nano(c);
         c.proposer.nano_codex.mode = " Replay";
         c.proposer.nano_codex.replay_dir.reset();
       },
       "proposer.nano_codex.mode = \"replay\" requires proposer.nano_codex.replay_dir"},
      {"nano same dirs",
       [](C& c) {
         // The two texts differ, but after repeated and trailing slashes are dropped both mean
         // a/b. A plain text comparison would miss this, and so would comparing the paths element
         // by element, since the trailing slash adds an empty last element.
         use_nano(c);
         c.proposer.nano_codex.mode = "replay";
         c.proposer.nano_codex.record_dir = "a/b/";
         c.proposer.nano_codex.replay_dir = "a//b";
       },
       "proposer.nano_codex replay record_dir must differ from replay_dir so replay cannot "
       "overwrite live receipts"},
      {"nano tools empty",
       [](C& c) {
         // An empty list does not mean "no restriction"; it is refused.
         use_nano(c);
         c.proposer.nano_codex.allowed_tools.clear();
       },
       "proposer.nano_codex.allowed_tools must not be empty"},
      {"nano tool unknown",
       [](C& c) {
         // "read" also appears twice, but the unknown tool is reached before the repetition and is
         // therefore reported.
         use_nano(c);
         c.proposer.nano_codex.allowed_tools = {"read", "Web-Fetch", "read"};
       },
       "proposer.nano_codex.allowed_tools contains unsupported tool \"Web-Fetch\"; expected "
       "only search, read, apply_patch, and exec"},
      {"nano tool duplicate",
       [](C& c) {
         // "Read" and "read " are the same tool after trimming and lower-casing. The message
         // quotes the second spelling, the one that caused the clash.
         use_nano(c);
         c.proposer.nano_codex.allowed_tools = {"Read", "exec", "read "};
       },
       "proposer.nano_codex.allowed_tools contains duplicate tool \"read \""},
      {"threshold finite", [](C& c) { c.gepa.score_threshold_value = kNan; },
       "gepa.score_threshold_value must be finite, got NaN"},
      {"alpha finite", [](C& c) { c.gepa.pipeline.speculative_completion.alpha = kInf; },
       "gepa.pipeline.speculative_completion.alpha must be finite, got inf"},
      {"disabled disk budget finite",
       [](C& c) {
         // The checks for finite numbers come at the end and also cover sections that are switched
         // off, so an infinite limit is refused although the budget would not be used.
         c.disk_budget.enabled = false;
         c.disk_budget.hard_limit_gb = -kInf;
       },
       "disk_budget.hard_limit_gb must be finite, got -inf"},
  };
  return table;
}

TEST(ConfigValidation, BaseConfigurationIsValid) {
  // The other tests rely on this one: if the base were invalid, its own fault could mask the one a
  // row introduces.
  EXPECT_EQ(validation_message(valid_config()), "ok");
}

TEST(ConfigValidation, EachRuleReportsItsMessage) {
  // A fresh configuration per row keeps faults apart, and the label printed on failure tells which
  // row was at fault.
  for (const auto& rule : rules()) {
    C c = valid_config();
    rule.mutate(c);
    EXPECT_EQ(validation_message(c), rule.message) << rule.name;
  }
}

// Every later fault present at once: the earliest rule still wins.
TEST(ConfigValidation, FirstFailingRuleWins) {
  const auto& table = rules();
  for (std::size_t k = 0; k < table.size(); ++k) {
    C c = valid_config();
    // The rows run from last to first so that row k is applied at the end and has the final say
    // over fields shared with later rows. The index is compared before it is decremented: with
    // three rows and k = 1 the body sees 2 and then 1. For k = 0 the loop ends before the wrapped
    // index could be used.
    for (std::size_t j = table.size(); j-- > k;) table[j].mutate(c);
    EXPECT_EQ(validation_message(c), table[k].message) << table[k].name;
  }
}

TEST(ConfigValidation, ValidationChangesNothing) {
  C c = valid_config();
  // A spelling that needs trimming and fails anyway is chosen on purpose. If validation wrote a
  // cleaned-up value back into the configuration, the comparison with the copy would reveal it.
  c.proposer.backend = " Codex_App_Server ";
  const C before = c;
  EXPECT_FALSE(c.validate());
  EXPECT_EQ(c, before);
}

TEST(ConfigValidation, DefaultConfigurationFailsOnContainer) {
  // The rules on the run id come before the container rule, so this also shows that the defaults
  // bring a usable run id of their own.
  EXPECT_EQ(validation_message(C::defaults()),
            "container.url or container.pool.pool_id is required");
}

TEST(ConfigValidation, AcceptedEdgeValues) {
  // Declared before the cases because two of them capture it by reference. It must outlive the
  // loop that calls them, and the directory is removed when the test ends.
  CodexHome home;
  const struct {
    const char* name;
    // std::function is used here, unlike in the rule table, because some of these lambdas capture
    // the home.
    std::function<void(C&)> mutate;
  } cases[] = {
      {"blank url with pool",
       [](C& c) {
         // Either a URL or a pool id is enough; a blank URL is not an error in itself when the
         // pool is named.
         c.container.url = " ";
         c.container.pool = ContainerPoolTargetConfig{};
         c.container.pool->pool_id = "pool-1";
       }},
      {"run id with dots and dashes", [](C& c) { c.run.run_id = "gepa_run-1.2"; }},
      {"disabled policy with bogus fields",
       [](C& c) {
         // With the policy switched off its fields are not examined, and the requirement for
         // target modules falls away with them.
         c.policy.enabled = false;
         c.policy.provider = "";
         c.policy.api_family = "nope";
         c.candidate.target_modules.clear();
       }},
      {"policy truthy flags",
       [](C& c) {
         // "True" is accepted although the error message lists only auto, on and off. The two
         // config keys contain the word "tokens" without being taken for credentials, so the key
         // check cannot be a simple search for "token".
         c.policy.disable_reasoning = "True";
         c.policy.config = {{"tokens_per_minute", 1}, {"max_tokens", 2}};
       }},
      {"policy proxy", [](C& c) {
         // The counterpart of the failing proxy row: the same mode with a real URL.
         c.policy.credential_mode = "proxy";
         c.policy.inference_url = "http://127.0.0.1:9";
       }},
      {"submission mode", [](C& c) { c.gepa.rollout_submission_mode = " ASYNC "; }},
      {"frontier type", [](C& c) { c.gepa.frontier_type = "Per-Example"; }},
      {"tolerance bounds", [](C& c) { c.gepa.rollout_failure_rate_tolerance = 1.0; }},
      {"negative zero",
       [](C& c) {
         // Negative zero compares equal to zero, so "not below zero" holds. A check based on the
         // sign bit would wrongly refuse these values.
         c.gepa.minibatch_accept_margin = -0.0;
         c.gepa.max_cost_usd = -0.0;
         c.gepa.candidate_selector.epsilon = -0.0;
       }},
      {"directions", [](C& c) { c.gepa.objective_directions = {{"a", " HIGHER_IS_BETTER"}}; }},
      {"criterion", [](C& c) { c.gepa.acceptance_criterion = "Primary-Improvement"; }},
      {"sampler outside message", [](C& c) { c.gepa.batch_sampler.name = "Stratified-By-Field"; }},
      {"selector epsilon one", [](C& c) { c.gepa.candidate_selector.epsilon = 1.0; }},
      {"quorvane reflective",
       [](C& c) {
         // The reflective policy is refused in serial mode but allowed here. Alpha is at its upper
         // bound, which is included in the range.
         c.gepa.pipeline.mode = GepaPipelineMode::Quorvane;
         c.gepa.pipeline.staleness_policy = GepaStalenessPolicy::Reflective;
         c.gepa.pipeline.speculative_completion = {true, 1.0};
       }},
      {"explicit serial with proposals",
       [](C& c) {
         // The same number of proposals as in the failing row, now with the mode stated
         // explicitly.
         c.gepa.proposals_per_generation = 3;
         c.gepa.pipeline.mode = GepaPipelineMode::SyncSerial;
       }},
      {"total tokens from parts",
       [](C& c) {
         // The two sides satisfy the limit in different ways: the proposer with only a prompt
         // estimate, the rollout with only a total.
         c.gepa.max_total_tokens = 1000;
         c.gepa.proposer_estimated_prompt_tokens = 100;
         c.gepa.rollout_estimated_total_tokens = 50;
       }},
      {"zero cost limit needs no estimate", [](C& c) { c.gepa.max_cost_usd = 0.0; }},
      {"backend trimmed", [](C& c) { c.proposer.backend = "\tcodex_app_server "; }},
      {"docker pinned variants",
       [](C& c) {
         // The comparison with "latest" is case-sensitive, so this tag counts as an ordinary one.
         use_docker(c, "repo:LATEST");
         c.proposer.docker->extra_env = {{"A", "B"}};
       }},
      {"docker digest", [](C& c) { use_docker(c, "repo@sha256:0123abcd"); }},
      {"daytona snapshot only", [](C& c) { use_daytona(c); }},
      {"local ignores broken docker section",
       [](C& c) { c.proposer.docker = docker_with("latest"); }},
      {"chat completions deepseek",
       [](C& c) {
         // The provider is recognised despite its capitals. The substrate is not touched, so this
         // case also depends on the default being local.
         c.proposer.backend = "chat_completions";
         c.proposer.provider = "DeepSeek";
         c.proposer.auth_mode = "api_key";
       }},
      {"openrouter with blank is not openrouter",
       [](C& c) {
         // The provider is lower-cased but not trimmed, so the blank makes it a different provider
         // and the missing model is no fault.
         c.proposer.provider = " openrouter";
         c.proposer.model.reset();
       }},
      {"openrouter allowlisted",
       [](C& c) {
         // The model, in contrast to the provider, is both trimmed and lower-cased before the
         // allowlist lookup.
         use_openrouter(c);
         c.proposer.provider = "OPENROUTER";
         c.proposer.model = " X-AI/Grok-4.3";
       }},
      {"openrouter unverified allowed",
       [](C& c) {
         // The flag skips only the allowlist; the rest of the setup still has to satisfy the
         // OpenRouter rules.
         use_openrouter(c);
         c.proposer.model = "meta/llama";
         c.proposer.allow_unverified_model = true;
       }},
      {"fast tier with host auth",
       [&home](C& c) {
         // "host" counts as ChatGPT auth for the fast tier. A real home is needed because an
         // accepted configuration also has to pass the check on disk.
         c.proposer.service_tier = "Fast";
         c.proposer.auth_mode = "host";
         c.proposer.codex_home = home.path();
         c.proposer.model = "gpt-5.4";
       }},
      {"nano replay",
       [&home](C& c) {
         // The shared home set by the helper is replaced by this test's own. The two directories
         // differ in their last part, which is enough to keep recordings apart from what is
         // replayed, and capitalised tool names are accepted.
         use_nano(c);
         c.proposer.codex_home = home.path();
         c.proposer.model = "gpt-5.4-mini";
         c.proposer.nano_codex.mode = "Replay";
         c.proposer.nano_codex.record_dir = "a/b";
         c.proposer.nano_codex.replay_dir = "a/c";
         c.proposer.nano_codex.allowed_tools = {"Search", "Exec"};
       }},
      {"disabled nano ignores mode",
       [](C& c) {
         // An unknown mode and an empty tool list are both refused when the feature is enabled,
         // and both are ignored while it is off.
         c.proposer.nano_codex.mode = "record";
         c.proposer.nano_codex.allowed_tools.clear();
       }},
      {"prompt path of blanks", [](C& c) { c.proposer.prompt.best_practices_path = "  "; }},
  };
  for (const auto& accepted : cases) {
    C c = valid_config();
    accepted.mutate(c);
    EXPECT_EQ(validation_message(c), "ok") << accepted.name;
  }
}

// The ChatGPT checks on disk run only through the auth rule, after every other proposer rule.
TEST(ConfigValidation, ChatgptHomeIsCheckedOnDisk) {
  C c = valid_config();
  c.proposer.auth_mode = "chatgpt";
  c.proposer.model = "gpt-5.4";
  // The path lies under the temporary directory and is assumed not to exist. The expected text
  // below includes the system's wording and number for a missing file, so it depends on the
  // platform.
  c.proposer.codex_home = fs::temp_directory_path() / "definitely-missing-codex-home";
  EXPECT_EQ(validation_message(c),
            "proposer.codex_home \"" + c.proposer.codex_home->string() +
                "\" must exist when proposer.auth_mode = \"chatgpt\": No such file or directory "
                "(os error 2)");
  // Only the home changes between the two checks, so the success proves that the earlier failure
  // came from the missing directory and from nothing else in the setup.
  CodexHome home;
  c.proposer.codex_home = home.path();
  EXPECT_EQ(validation_message(c), "ok");
}

// ---------------------------------------------------------------------------------------------
// Vocabulary

TEST(ValidationVocabulary, Normalisation) {
  // The cases cover trimming, lower-casing and turning hyphens into underscores, for example "
  // Per-Example " to "per_example". Trimming includes Unicode blanks such as the ideographic
  // space, while lower-casing touches ASCII letters only, so the capital "Ä" stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {" Per-Example ", "per_example"}, {"ASYNC", "async"}, {" \t\n", ""},
      {"\u3000Api-Key\u00a0", "api_key"}, {"ÄB-c", "Äb_c"}};
  for (const auto& [text, normalized] : cases) EXPECT_EQ(normalize_enum_value(text), normalized);
  // This variant keeps the hyphen, which is why fields that use it can refuse "higher-is-better"
  // where normalised fields would not.
  EXPECT_EQ(trim_lower(" A-B "), "a-b");
  EXPECT_TRUE(is_blank("\u2003\u00a0 "));
  EXPECT_FALSE(is_blank(" \u200b "));  // a zero-width space is not white space
  EXPECT_TRUE(is_blank_or_absent(std::nullopt));
}

TEST(ValidationVocabulary, QuotedForm) {
  // Control characters, invisible characters and a combining mark are escaped, while printable
  // letters, including accented ones and emoji, stay readable. A byte that is not valid UTF-8
  // becomes the replacement character instead of breaking the message. The explicit length 5 again
  // keeps the trailing NUL in the string.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
      {std::string("t\tr\r\0", 5), "\"t\\tr\\r\\0\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"e\u0301", "\"e\\u{301}\""},
      {"nb\u00a0sp", "\"nb\\u{a0}sp\""},
      {"zw\u200bsp", "\"zw\\u{200b}sp\""},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"bad\xff", "\"bad\uFFFD\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_value(text), expected);
  // A list keeps its given order, whereas the set form below comes out sorted: b and a become a
  // and b.
  const std::vector<std::string> list = {"b", "a\""};
  EXPECT_EQ(quoted_value_list(list), "[\"b\", \"a\\\"\"]");
  EXPECT_EQ(quoted_value_set({"b", "a"}), "{\"a\", \"b\"}");
  EXPECT_EQ(quoted_path(fs::path("/x/\"y\"")), "\"/x/\\\"y\\\"\"");
}

TEST(ValidationVocabulary, PositiveAndFinite) {
  // Covers the same boundary that lets a margin of -0.0 through in the accepted cases.
  EXPECT_TRUE(is_finite_non_negative(-0.0));
  EXPECT_FALSE(is_finite_non_negative(kNan));
  EXPECT_FALSE(is_finite_non_negative(kInf));
  EXPECT_FALSE(is_positive(0.0));
  EXPECT_FALSE(is_positive(kNan));
  // Infinity is not accepted as positive, so an estimate cannot be made unlimited that way. There
  // is no lower cut-off either: the tiny value below still counts as positive.
  EXPECT_FALSE(is_positive(kInf));
  EXPECT_TRUE(is_positive(1e-300));
  // The same function also takes unsigned integers, where zero is the only value that can fail.
  EXPECT_FALSE(is_positive(std::uint64_t{0}));
}

// ---------------------------------------------------------------------------------------------
// Budget estimates

TEST(BudgetEstimates, FilledFromConfiguration) {
  C c = valid_config();
  // Estimates that are not configured appear as null rather than zero, which keeps "unknown" apart
  // from "free". Two values are present without any estimate: the proposer's wall time of 300,
  // taken from its timeout, and a rollout count of 1 for a rollout.
  EXPECT_EQ(write_canonical(GepaRuntimeEffectBudgetEstimates::from_config(c).to_json()),
            "{\"proposer\":{\"max_completion_tokens\":null,\"max_cost_usd\":null,"
            "\"max_prompt_tokens\":null,\"max_rollouts\":null,\"max_total_tokens\":null,"
            "\"max_wall_seconds\":300},\"rollout\":{\"max_completion_tokens\":null,"
            "\"max_cost_usd\":null,\"max_prompt_tokens\":null,\"max_rollouts\":1,"
            "\"max_total_tokens\":null,\"max_wall_seconds\":null}}");

  // Nearly every field gets its own number, so an estimate copied into the wrong slot would change
  // the output. The timeout of 45 replaces the 300 seen above, while the rollout's wall time comes
  // from its own estimate.
  c.proposer.timeout_seconds = 45;
  c.gepa.proposer_estimated_cost_usd = 0.25;
  c.gepa.proposer_estimated_prompt_tokens = 1;
  c.gepa.proposer_estimated_completion_tokens = 2;
  c.gepa.proposer_estimated_total_tokens = 3;
  c.gepa.rollout_estimated_cost_usd = 1.0;
  c.gepa.rollout_estimated_prompt_tokens = 4;
  c.gepa.rollout_estimated_completion_tokens = 5;
  c.gepa.rollout_estimated_total_tokens = 6;
  c.gepa.rollout_estimated_wall_seconds = 7;
  // The cost 1.0 keeps its decimal in the output, whereas token counts are written as integers.
  // The proposer's rollout count stays null even with everything else filled in, since no estimate
  // feeds it.
  EXPECT_EQ(write_canonical(GepaRuntimeEffectBudgetEstimates::from_config(c).to_json()),
            "{\"proposer\":{\"max_completion_tokens\":2,\"max_cost_usd\":0.25,"
            "\"max_prompt_tokens\":1,\"max_rollouts\":null,\"max_total_tokens\":3,"
            "\"max_wall_seconds\":45},\"rollout\":{\"max_completion_tokens\":5,"
            "\"max_cost_usd\":1.0,\"max_prompt_tokens\":4,\"max_rollouts\":1,"
            "\"max_total_tokens\":6,\"max_wall_seconds\":7}}");
}

}  // namespace
}  // namespace tavro_optimizer_platform
