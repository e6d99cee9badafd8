/*
 * Pins how a GepaConfig is read from TOML and JSON text, how it is written back as canonical JSON,
 * and how a rollout limit is worked out from three of its fields. TOML inputs pass through
 * gepa_from_toml, which picks out the `gepa` value, while JSON inputs are the section itself and
 * go straight to the record readers. Several tests share the default JSON text, the key list and
 * the full TOML sample, so a new, renamed or reordered key, or a changed default, has to be
 * carried into them and into the expected count of 43. Two key orders are in play: written objects
 * are sorted by name, while positional arrays and error messages follow the declared order.
 */
#include "tavro_optimizer_platform/config/gepa_config.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/codec/record_toml.hpp"

namespace tavro_optimizer_platform {
namespace {

// Reads the value of `gepa` in a TOML document, as the root reader hands it over.
record::Decoded<GepaConfig> gepa_from_toml(std::string_view text) {
  // A syntax error is reduced to its description here, so its position is lost. Errors from
  // decode_toml further down pass through untouched, and the tests that check line, column and
  // path rely on those.
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(record::DecodeError(std::string(doc.error().description())));
  const toml::node* node = doc.table().get("gepa");
  // A document without the key counts as an empty section and gives the defaults without calling
  // the decoder.
  if (!node) return GepaConfig{};
  // The node points into the parsed document, so decoding has to happen while `doc` is still in
  // scope.
  return record::decode_toml<GepaConfig>(*node);
}

// Exact text of a default config. Keys are sorted at every level, absent optional values are
// written as null instead of being dropped, and whole floats keep their fraction, as in
// `"max_cost_usd":0.0`. The text is compared byte for byte and is also read back as input, so it
// must remain valid JSON.
const char kDefaultJson[] =
    R"({"acceptance_criterion":"primary_improvement",)"
    R"("batch_sampler":{"epoch_width":null,"field":null,"name":"seeded_shuffle"},)"
    R"("candidate_selector":{"epsilon":null,"k":null,"name":"pareto_weighted"},)"
    R"("deployment_rule":"optimization_selected","frontier_type":"per_example",)"
    R"("leakage":{"min_span_chars":32,"policy":"forbid"},)"
    R"("max_completion_tokens":null,"max_cost_usd":0.0,"max_generations":2,)"
    R"("max_heldout_rollouts":null,"max_prompt_tokens":null,"max_time_seconds":null,)"
    R"("max_total_rollouts":256,"max_total_tokens":null,"max_train_rollouts":null,)"
    R"("minibatch_accept_margin":0.0,"minibatch_acceptance_criterion":"primary_improvement",)"
    R"("minibatch_size":8,"no_improvement_generations":null,"no_improvement_metric":null,)"
    R"("objective_acceptance":{"min_objective_delta":null,)"
    R"("objective_regression_tolerance":null,"protected_objectives":[]},)"
    R"("objective_directions":{},"objective_keys":[],)"
    R"("pipeline":{"adaptive_rollout_concurrency":{"decrease_step":10,"enabled":true,)"
    R"("increase_after_successes":16,"increase_step":10,"initial":50,"max":120,"min":1,)"
    R"("overload_status_codes":[408,425,429,500,502,503,504,529]},)"
    R"("adaptive_stage_workers":{"backlog_threshold":2,"enabled":false,"max":128,"min":1,)"
    R"("stale_gap_threshold":2},"delta_max":2,"max_in_flight_candidates":10,"mode":null,)"
    R"("speculative_completion":{"alpha":0.25,"enabled":false},"staleness_policy":"full",)"
    R"("workers":{"evaluate":1,"propose":1,"rollout":10}},)"
    R"("proposals_per_generation":1,"proposer_estimated_completion_tokens":null,)"
    R"("proposer_estimated_cost_usd":null,"proposer_estimated_prompt_tokens":null,)"
    R"("proposer_estimated_total_tokens":null,"rollout_async_timeout_seconds":600,)"
    R"("rollout_chunk_size":null,"rollout_estimated_completion_tokens":null,)"
    R"("rollout_estimated_cost_usd":null,"rollout_estimated_prompt_tokens":null,)"
    R"("rollout_estimated_total_tokens":null,"rollout_estimated_wall_seconds":null,)"
    R"("rollout_failure_rate_tolerance":0.25,"rollout_poll_interval_ms":250,)"
    R"("rollout_submission_mode":"async","score_threshold_metric":null,)"
    R"("score_threshold_value":null,"selection_objective":null,)"
    R"("task_pools":{"heldout":[],"minibatch":[],"pareto":[],"reflection":[]}})";

// Tail of the unknown-field message, in declared order and not in the sorted order of the written
// JSON. The same order decides what a positional array means: the first three names here are the
// ones that `[5, 2, 16]` fills.
const char kAllKeys[] =
    "one of `max_generations`, `proposals_per_generation`, `minibatch_size`, "
    "`minibatch_accept_margin`, `minibatch_acceptance_criterion`, `max_total_rollouts`, "
    "`max_train_rollouts`, `max_heldout_rollouts`, `rollout_submission_mode`, "
    "`rollout_poll_interval_ms`, `rollout_async_timeout_seconds`, `rollout_chunk_size`, "
    "`rollout_failure_rate_tolerance`, `frontier_type`, `selection_objective`, "
    "`objective_keys`, `objective_directions`, `acceptance_criterion`, "
    "`objective_acceptance`, `candidate_selector`, `batch_sampler`, `task_pools`, `pipeline`, "
    "`deployment_rule`, `leakage`, `max_cost_usd`, `max_time_seconds`, "
    "`no_improvement_generations`, `no_improvement_metric`, `score_threshold_value`, "
    "`score_threshold_metric`, `max_prompt_tokens`, `max_completion_tokens`, "
    "`max_total_tokens`, `proposer_estimated_cost_usd`, `proposer_estimated_prompt_tokens`, "
    "`proposer_estimated_completion_tokens`, `proposer_estimated_total_tokens`, "
    "`rollout_estimated_cost_usd`, `rollout_estimated_prompt_tokens`, "
    "`rollout_estimated_completion_tokens`, `rollout_estimated_total_tokens`, "
    "`rollout_estimated_wall_seconds`";

TEST(GepaConfig, DefaultWritesGoldenCanonicalJson) {
  EXPECT_EQ(write_canonical(record::to_json(GepaConfig{})), kDefaultJson);
  // Counts top-level members, including those whose value is null, because absent options are
  // still written.
  EXPECT_EQ(record::to_json(GepaConfig{}).size(), 43u);
}

// An absent section, an empty table and an empty array must all mean the defaults. The longer
// inputs repeat this one level down: an empty sub-section, written as a table header, `{}` or
// `[]`, must not reset its fields to zero or to empty strings.
TEST(GepaConfig, EveryEmptyFormReadsAsDefault) {
  for (const char* text : {"", "[gepa]\n", "gepa = {}\n", "gepa = []\n",
                           "[gepa.objective_acceptance]\n[gepa.candidate_selector]\n"
                           "[gepa.batch_sampler]\n[gepa.task_pools]\n[gepa.pipeline]\n"
                           "[gepa.leakage]\n",
                           "[gepa]\nobjective_acceptance = []\ncandidate_selector = []\n"
                           "batch_sampler = []\ntask_pools = []\npipeline = {}\nleakage = []\n"
                           "objective_keys = []\nobjective_directions = {}\n"}) {
    // The trace names the input in a failure message, since the assertions are the same for each
    // pass of the loop.
    SCOPED_TRACE(text);
    auto cfg = gepa_from_toml(text);
    // The result may be dereferenced only after this check. A failed ASSERT leaves the whole test,
    // so later inputs are then not tried.
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(*cfg, GepaConfig{});
  }
  for (const char* text : {"{}", "[]", " [ ] "}) {
    SCOPED_TRACE(text);
    auto cfg = record::from_json_text<GepaConfig>(text);
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(*cfg, GepaConfig{});
  }
  // Here each key is present and the optional ones are explicit nulls, which must read the same as
  // leaving them out.
  auto golden = record::from_json_text<GepaConfig>(kDefaultJson);
  ASSERT_TRUE(golden);
  EXPECT_EQ(*golden, GepaConfig{});
}

// Default members have to agree with the free functions that build the same sections. The literal
// checks at the end catch a change made to both sides at once, which the comparisons alone would
// let through.
TEST(GepaConfig, SubSectionDefaultsMatchTheirFunctions) {
  GepaConfig cfg;
  EXPECT_EQ(cfg.candidate_selector, default_candidate_selector_config());
  EXPECT_EQ(cfg.batch_sampler, default_batch_sampler_config());
  EXPECT_EQ(cfg.leakage, default_gepa_leakage_config());
  EXPECT_EQ(cfg.pipeline, default_gepa_pipeline_config());
  EXPECT_EQ(cfg.leakage.min_span_chars, 32u);
  EXPECT_EQ(cfg.leakage.policy, "forbid");
  EXPECT_EQ(cfg.candidate_selector.name, "pareto_weighted");
  EXPECT_EQ(cfg.batch_sampler.name, "seeded_shuffle");
}

// Sets each of the 43 top-level keys, which the positional array test needs because TOML has no
// null to stand for a missing one. Zeros, a negative margin, mixed-case names, empty and repeated
// strings are there to show that reading neither normalises nor rejects them. Plain keys must stay
// above the first `[gepa.…]` header, since a key below a header belongs to that sub-table.
const char kFullToml[] = R"(
[gepa]
max_generations = 5
proposals_per_generation = 3
minibatch_size = 0
minibatch_accept_margin = -0.5
minibatch_acceptance_criterion = "Improvement-Or-Equal"
max_total_rollouts = 1000
max_train_rollouts = 40
max_heldout_rollouts = 0
rollout_submission_mode = "sync"
rollout_poll_interval_ms = 10
rollout_async_timeout_seconds = 30
rollout_chunk_size = 7
rollout_failure_rate_tolerance = 1
frontier_type = "Per-Example"
selection_objective = "accuracy"
objective_keys = ["accuracy", "", "accuracy"]
objective_directions = { latency = "minimize", accuracy = "maximize" }
acceptance_criterion = "protected_objective_guard"
deployment_rule = "heldout_best"
max_cost_usd = 5
max_time_seconds = 3600
no_improvement_generations = 0
no_improvement_metric = "train_score"
score_threshold_value = 0.9
score_threshold_metric = "heldout_reward"
max_prompt_tokens = 1
max_completion_tokens = 2
max_total_tokens = 3
proposer_estimated_cost_usd = 0.01
proposer_estimated_prompt_tokens = 4
proposer_estimated_completion_tokens = 5
proposer_estimated_total_tokens = 6
rollout_estimated_cost_usd = 1e-6
rollout_estimated_prompt_tokens = 7
rollout_estimated_completion_tokens = 8
rollout_estimated_total_tokens = 9
rollout_estimated_wall_seconds = 10
candidate_selector = ["top_k_pareto"]
batch_sampler.name = "stratified"
batch_sampler.field = "metadata.level"
leakage = ["warn"]

[gepa.objective_acceptance]
min_objective_delta = 0
protected_objectives = ["latency"]

[gepa.task_pools]
pareto = ["t1", "t2"]
minibatch = ["t1", "t1"]
reflection = ["t1"]
heldout = ["h1"]

[gepa.pipeline]
mode = "quorvane"
staleness_policy = { reflective = {} }
workers = { rollout = 4 }
speculative_completion = { enabled = true, alpha = 1 }
adaptive_stage_workers = [true, 2]

[gepa.pipeline.adaptive_rollout_concurrency]
max = 200
overload_status_codes = [503, 503]
)";

// Checks single fields first, so that a failure names the field, then sends the whole config
// through JSON and back. Sub-sections given in part must keep the defaults for the rest: the
// pipeline sets only `max = 200` for rollout concurrency, and `initial` stays 50.
TEST(GepaConfig, TomlReadsEveryKeyAsWrittenAndRoundTripsThroughJson) {
  auto cfg = gepa_from_toml(kFullToml);
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->max_generations, 5u);
  EXPECT_EQ(cfg->minibatch_size, 0u);
  EXPECT_EQ(cfg->minibatch_acceptance_criterion, "Improvement-Or-Equal");
  EXPECT_EQ(cfg->max_heldout_rollouts, std::optional<std::uint64_t>(0));
  // The TOML has the integer `1`. Float fields take integers, although integer fields refuse
  // floats such as `1.0`.
  EXPECT_EQ(cfg->rollout_failure_rate_tolerance, 1.0);
  EXPECT_EQ(cfg->frontier_type, "Per-Example");
  EXPECT_EQ(cfg->objective_keys, (std::vector<std::string>{"accuracy", "", "accuracy"}));
  // The sample lists latency before accuracy. The map orders its entries by key, so accuracy comes
  // first here and in the written JSON.
  EXPECT_EQ(cfg->objective_directions.begin()->first, "accuracy");
  EXPECT_EQ(cfg->max_cost_usd, 5.0);
  EXPECT_EQ(cfg->no_improvement_generations, std::optional<std::uint64_t>(0));
  EXPECT_EQ(cfg->rollout_estimated_wall_seconds, std::optional<std::uint64_t>(10));
  EXPECT_EQ(cfg->candidate_selector.name, "top_k_pareto");
  // The one-element array `["top_k_pareto"]` fills only the name. Reading does not demand a `k` to
  // go with it.
  EXPECT_FALSE(cfg->candidate_selector.k);
  EXPECT_EQ(cfg->batch_sampler.field, std::optional<std::string>("metadata.level"));
  EXPECT_EQ(cfg->leakage.policy, "warn");
  EXPECT_EQ(cfg->leakage.min_span_chars, 32u);
  EXPECT_EQ(cfg->objective_acceptance.min_objective_delta, std::optional<double>(0.0));
  EXPECT_FALSE(cfg->objective_acceptance.objective_regression_tolerance);
  EXPECT_EQ(cfg->task_pools.minibatch, (std::vector<std::string>{"t1", "t1"}));
  EXPECT_EQ(cfg->pipeline.mode, GepaPipelineMode::Quorvane);
  // Written in the sample as `{ reflective = {} }`: a variant may be given as a table with its
  // name as the single key and an empty value, as well as by a plain string.
  EXPECT_EQ(cfg->pipeline.staleness_policy, GepaStalenessPolicy::Reflective);
  // Only `rollout = 4` is given. It replaces the default of 10 in the middle place, and the other
  // two workers keep their default of 1.
  EXPECT_EQ(cfg->pipeline.workers, (GepaPipelineWorkers{1, 4, 1}));
  EXPECT_EQ(cfg->pipeline.speculative_completion.alpha, 1.0);
  // From the positional `[true, 2]`: the first element goes to `enabled`, the second to `min`, and
  // `max` keeps its default of 128.
  EXPECT_EQ(cfg->pipeline.adaptive_stage_workers.min, 2u);
  EXPECT_EQ(cfg->pipeline.adaptive_stage_workers.max, 128u);
  EXPECT_EQ(cfg->pipeline.adaptive_rollout_concurrency.initial, 50u);
  EXPECT_EQ(cfg->pipeline.adaptive_rollout_concurrency.max, 200u);
  // A given list replaces the default status codes instead of adding to them, and the repeated
  // code is kept.
  EXPECT_EQ(cfg->pipeline.adaptive_rollout_concurrency.overload_status_codes,
            (std::vector<std::uint16_t>{503, 503}));

  // Comparing both the configs and the two texts shows that nothing is lost on the way in and that
  // writing is stable: the second pass gives the same bytes as the first.
  std::string text = write_canonical(record::to_json(*cfg));
  auto back = record::from_json_text<GepaConfig>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *cfg);
  EXPECT_EQ(write_canonical(record::to_json(*back)), text);
  // The comma after the value ties the match to the full number, so `5.0` cannot match a longer
  // fraction. The value was written as the integer `5` in TOML and comes out as a float.
  EXPECT_NE(text.find(R"("max_cost_usd":5.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("objective_directions":{"accuracy":"maximize","latency":"minimize"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("rollout_estimated_cost_usd":1e-6,)"), std::string::npos);
}

// Elements are assigned in declared order and a short array leaves the remaining fields at their
// defaults. In the JSON case the seventh element is null, which is allowed because that place
// belongs to the optional `max_train_rollouts`. The criterion `"x"` shows that such names are not
// checked while reading.
TEST(GepaConfig, PositionalFormsFillTheTailWithDefaults) {
  auto toml_cfg = gepa_from_toml("gepa = [5, 2, 16]\n");
  ASSERT_TRUE(toml_cfg) << toml_cfg.error().message;
  GepaConfig expected;
  expected.max_generations = 5;
  expected.proposals_per_generation = 2;
  expected.minibatch_size = 16;
  EXPECT_EQ(*toml_cfg, expected);

  auto json_cfg = record::from_json_text<GepaConfig>(R"([5,2,16,0.5,"x",9,null])");
  ASSERT_TRUE(json_cfg) << json_cfg.error().to_string();
  expected.minibatch_accept_margin = 0.5;
  expected.minibatch_acceptance_criterion = "x";
  expected.max_total_rollouts = 9;
  EXPECT_EQ(*json_cfg, expected);
}

// A JSON value in TOML syntax; null members of objects are left out, which reads the same.
std::string toml_literal(const Json& v) {
  if (v.is_object()) {
    std::string out = "{";
    for (const auto& [key, item] : v.items()) {
      // Skipping before anything is appended keeps the separators right. `{"a":1,"b":null,"c":2}`
      // becomes `{ a = 1, c = 2 }`: `out` has length 1 only before the first member, and this is
      // what decides between a space and a comma. Keys are written bare, so they must be valid
      // TOML bare keys.
      if (item.is_null()) continue;
      out += (out.size() > 1 ? ", " : " ") + key + " = " + toml_literal(item);
    }
    return out + " }";
  }
  if (v.is_array()) {
    std::string out = "[";
    // Nulls cannot be dropped here, because that would shift the later elements to other fields. A
    // null item would be written as `null`, which TOML does not accept, so callers must pass
    // arrays without them.
    for (const auto& item : v) out += (out.size() > 1 ? ", " : "") + toml_literal(item);
    return out + "]";
  }
  // Numbers, booleans and strings such as those in the sample are spelled the same in both
  // formats, `1e-6` included.
  return write_canonical(v);
}

// Builds a positional array with a value for each key, then adds one element too many. The JSON
// reader refuses the surplus, while the TOML reader ignores it and returns the same config.
TEST(GepaConfig, PositionalArrayOfAllKeysReadsBackAndSurplusDiffersByFormat) {
  auto cfg = gepa_from_toml(kFullToml);
  ASSERT_TRUE(cfg) << cfg.error().message;
  Json object = record::to_json(*cfg);
  Json array = Json::array();
  // The array has to be built from the declared key order. Walking the JSON object would give
  // sorted order and put values under the wrong fields.
  for (auto key : record::field_keys<GepaConfig>()) array.push_back(object.at(std::string(key)));
  ASSERT_EQ(array.size(), 43u);

  auto exact = record::from_json_text<GepaConfig>(write_canonical(array));
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(*exact, *cfg);

  // This is the 44th element, one past the last field.
  array.push_back(7);
  auto surplus_json = record::decode_json_text<GepaConfig>(write_canonical(array));
  ASSERT_FALSE(surplus_json);
  EXPECT_EQ(surplus_json.error().message, "trailing characters");

  auto surplus_toml = gepa_from_toml("gepa = " + toml_literal(array) + "\n");
  ASSERT_TRUE(surplus_toml) << surplus_toml.error().message;
  EXPECT_EQ(*surplus_toml, *cfg);
}

// Key names are case-sensitive, so `Max_Generations` is unknown even next to a valid
// `max_generations`. The reported position is that of the offending key: third line, first column.
TEST(GepaConfig, UnknownKeyListsAllKeysInDeclaredOrder) {
  const std::string expected = std::string("unknown field `Max_Generations`, expected ") + kAllKeys;
  auto toml_err = gepa_from_toml("[gepa]\nmax_generations = 3\nMax_Generations = 3\n");
  ASSERT_FALSE(toml_err);
  EXPECT_EQ(toml_err.error().message, expected);
  EXPECT_EQ(toml_err.error().line, std::optional<std::uint32_t>(3));
  EXPECT_EQ(toml_err.error().column, 1u);

  // The key is refused before its value is looked at.
  auto json_err = record::decode_json_text<GepaConfig>(R"({"Max_Generations":[})");
  ASSERT_FALSE(json_err);
  EXPECT_EQ(json_err.error().message, expected);
  EXPECT_EQ(json_err.error().line, std::optional<std::uint32_t>(1));
}

// One faulty line to be placed under `[gepa]`, the exact message, and the key path relative to the
// `gepa` value.
struct BadToml {
  const char* text;
  const char* message;
  const char* path;
};

// The expected path depends on the kind of error. A bad value names its own key, as in
// `candidate_selector.k`; an unknown key names the table that holds it, as in `task_pools`; and a
// bad list element names the list without an index. Type and range errors also differ: `2.5` is an
// invalid type for an integer, while `-1`, or `70000` for a u16 that ends at 65535, is an invalid
// value.
TEST(GepaConfig, BadTomlValuesFailWithMessageAndKeyPath) {
  const BadToml cases[] = {
      {"max_generations = -1", "invalid value: integer `-1`, expected usize", "max_generations"},
      {"rollout_poll_interval_ms = -5", "invalid value: integer `-5`, expected u64",
       "rollout_poll_interval_ms"},
      {"minibatch_size = 2.5", "invalid type: floating point `2.5`, expected usize",
       "minibatch_size"},
      {"max_total_rollouts = \"5\"", "invalid type: string \"5\", expected usize",
       "max_total_rollouts"},
      {"max_train_rollouts = 1.0", "invalid type: floating point `1.0`, expected usize",
       "max_train_rollouts"},
      {"max_time_seconds = -1", "invalid value: integer `-1`, expected u64", "max_time_seconds"},
      {"max_cost_usd = \"1\"", "invalid type: string \"1\", expected f64", "max_cost_usd"},
      {"frontier_type = 3", "invalid type: integer `3`, expected a string", "frontier_type"},
      {"objective_keys = \"a\"", "invalid type: string \"a\", expected a sequence",
       "objective_keys"},
      {"objective_keys = [1]", "invalid type: integer `1`, expected a string", "objective_keys"},
      {"objective_directions = 1", "invalid type: integer `1`, expected a map",
       "objective_directions"},
      {"objective_directions = { a = 1 }", "invalid type: integer `1`, expected a string",
       "objective_directions.a"},
      {"task_pools.pareto = \"t1\"", "invalid type: string \"t1\", expected a sequence",
       "task_pools.pareto"},
      {"task_pools.pareto = [1, 2]", "invalid type: integer `1`, expected a string",
       "task_pools.pareto"},
      {"task_pools.validation = []",
       "unknown field `validation`, expected one of `pareto`, `minibatch`, `reflection`, "
       "`heldout`",
       "task_pools"},
      {"task_pools = \"t1\"", "invalid type: string \"t1\", expected struct GepaTaskPoolsConfig",
       "task_pools"},
      {"objective_acceptance.min_objective_delta = \"0\"",
       "invalid type: string \"0\", expected f64", "objective_acceptance.min_objective_delta"},
      {"objective_acceptance.protected = []",
       "unknown field `protected`, expected one of `min_objective_delta`, "
       "`objective_regression_tolerance`, `protected_objectives`",
       "objective_acceptance"},
      {"candidate_selector.k = -1", "invalid value: integer `-1`, expected usize",
       "candidate_selector.k"},
      {"candidate_selector.k = 2.0", "invalid type: floating point `2.0`, expected usize",
       "candidate_selector.k"},
      {"candidate_selector.name = true", "invalid type: boolean `true`, expected a string",
       "candidate_selector.name"},
      {"batch_sampler.Name = \"x\"",
       "unknown field `Name`, expected one of `name`, `epoch_width`, `field`", "batch_sampler"},
      {"batch_sampler.epoch_width = -3", "invalid value: integer `-3`, expected usize",
       "batch_sampler.epoch_width"},
      {"leakage.min_span = 1", "unknown field `min_span`, expected `policy` or `min_span_chars`",
       "leakage"},
      {"leakage.min_span_chars = -1", "invalid value: integer `-1`, expected usize",
       "leakage.min_span_chars"},
      {"leakage = 5", "invalid type: integer `5`, expected struct GepaLeakageConfig", "leakage"},
      {"pipeline.mode = \"Async_Pipelined\"",
       "unknown variant `Async_Pipelined`, expected one of `sync_serial`, `async_pipelined`, "
       "`quorvane`",
       "pipeline.mode"},
      {"pipeline.workers.propose = -2", "invalid value: integer `-2`, expected usize",
       "pipeline.workers.propose"},
      {"pipeline.adaptive_rollout_concurrency.overload_status_codes = [70000]",
       "invalid value: integer `70000`, expected u16",
       "pipeline.adaptive_rollout_concurrency.overload_status_codes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = gepa_from_toml(std::string("[gepa]\n") + c.text + "\n");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, c.message);
    EXPECT_EQ(cfg.error().dotted_path(), c.path);
    EXPECT_EQ(cfg.error().line, std::optional<std::uint32_t>(2));
  }
}

// A section that is neither a table nor an array is refused as a whole, and the message names the
// struct.
TEST(GepaConfig, WholeSectionOfAnotherKindIsRefused) {
  auto text = gepa_from_toml("gepa = \"fast\"\n");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "invalid type: string \"fast\", expected struct GepaConfig");

  auto datetime = gepa_from_toml("gepa = 1979-05-27T07:32:00Z\n");
  ASSERT_FALSE(datetime);
  // A TOML datetime reaches the decoder as a map with one special marker key, so the refusal is
  // about an unknown field and not about a wrong type.
  EXPECT_EQ(datetime.error().message,
            std::string("unknown field `") + std::string(record::kTomlDateTimeMarker) +
                "`, expected " + kAllKeys);

  auto null = record::from_json_text<GepaConfig>("null");
  ASSERT_FALSE(null);
  // The text form adds a prefix and the position to the message. Column 4 is the last character of
  // `null`.
  EXPECT_EQ(null.error().to_string(),
            "json error: invalid type: null, expected struct GepaConfig at line 1 column 4");
}

// A complete JSON section and the bare message, without the prefix and position that to_string
// adds.
struct BadJson {
  const char* text;
  const char* message;
};

// Required fields may be left out but not set to null, at the top level and inside sub-sections
// alike. Repeating a struct key is an error even when both values agree. Nested positional arrays
// are held to their length as well: five lists for the four task pools, or three elements for the
// two leakage fields, end in `trailing characters`.
TEST(GepaConfig, BadJsonValuesFailWithMessage) {
  const BadJson cases[] = {
      {R"({"max_generations":null})", "invalid type: null, expected usize"},
      {R"({"max_generations":5.0})", "invalid type: floating point `5.0`, expected usize"},
      {R"({"max_generations":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"rollout_async_timeout_seconds":"600"})",
       "invalid type: string \"600\", expected u64"},
      {R"({"max_generations":1,"max_generations":1})", "duplicate field `max_generations`"},
      {R"({"minibatch_accept_margin":null})", "invalid type: null, expected f64"},
      {R"({"max_cost_usd":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"frontier_type":null})", "invalid type: null, expected a string"},
      {R"({"objective_keys":null})", "invalid type: null, expected a sequence"},
      {R"([null])", "invalid type: null, expected usize"},
      {R"({"task_pools":null})", "invalid type: null, expected struct GepaTaskPoolsConfig"},
      {R"({"task_pools":[[],[],[],[],[]]})", "trailing characters"},
      {R"({"objective_acceptance":{"protected_objectives":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"candidate_selector":{"name":null}})", "invalid type: null, expected a string"},
      {R"({"batch_sampler":{"epoch_width":-1}})", "invalid value: integer `-1`, expected usize"},
      {R"({"leakage":["warn",32,1]})", "trailing characters"},
      {R"({"leakage":{"min_span_chars":null}})", "invalid type: null, expected usize"},
      {R"({"pipeline":null})", "invalid type: null, expected struct GepaPipelineConfig"},
      {R"({"max_generations":1,})", "trailing comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = record::decode_json_text<GepaConfig>(c.text);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, c.message);
    // Holds because each case is written on a single line.
    EXPECT_EQ(cfg.error().line, std::optional<std::uint32_t>(1));
  }
}

// Null means absent only where the field is optional. The total used here is 2^64 - 1, the largest
// u64, so it must not pass through a signed or floating type on the way in.
TEST(GepaConfig, JsonReadsNullAsAbsentOnlyForOptionalKeysAndTakesTheWholeU64Range) {
  auto cfg = record::from_json_text<GepaConfig>(
      R"({"max_train_rollouts":null,"score_threshold_value":null,"max_cost_usd":5,)"
      R"("max_total_rollouts":18446744073709551615,"candidate_selector":{"epsilon":1},)"
      R"("batch_sampler":{"field":null},"objective_directions":{"a":"x","a":"y"}})");
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  EXPECT_FALSE(cfg->max_train_rollouts);
  EXPECT_FALSE(cfg->score_threshold_value);
  EXPECT_EQ(cfg->max_cost_usd, 5.0);
  EXPECT_EQ(cfg->max_total_rollouts, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cfg->candidate_selector.epsilon, std::optional<double>(1.0));
  EXPECT_FALSE(cfg->batch_sampler.field);
  // Keys of a free-form map are data and not fields, so a repeated one is no error and the last
  // value wins, unlike a repeated struct key.
  EXPECT_EQ(cfg->objective_directions.at("a"), "y");
}

// TOML can spell nan and inf but JSON cannot, so these values survive reading and turn into null
// when written. A config that holds them in required fields therefore does not make the round trip
// that the full sample does.
TEST(GepaConfig, NonFiniteFloatsFromTomlAreKeptAndWrittenAsNull) {
  auto cfg = gepa_from_toml(
      "[gepa]\nmax_cost_usd = nan\nminibatch_accept_margin = inf\n"
      "score_threshold_value = -inf\ncandidate_selector.epsilon = nan\n"
      "objective_acceptance.min_objective_delta = nan\n");
  ASSERT_TRUE(cfg) << cfg.error().message;
  // NaN is unequal to itself, so comparing whole configs would fail here and each field is tested
  // by its class instead.
  EXPECT_TRUE(std::isnan(cfg->max_cost_usd));
  EXPECT_TRUE(std::isinf(cfg->minibatch_accept_margin));
  EXPECT_TRUE(std::isinf(*cfg->score_threshold_value));
  EXPECT_TRUE(std::isnan(*cfg->candidate_selector.epsilon));
  EXPECT_TRUE(std::isnan(*cfg->objective_acceptance.min_objective_delta));

  Json written = record::to_json(*cfg);
  EXPECT_TRUE(written["max_cost_usd"].is_null());
  EXPECT_TRUE(written["minibatch_accept_margin"].is_null());
  EXPECT_TRUE(written["score_threshold_value"].is_null());
  EXPECT_TRUE(written["candidate_selector"]["epsilon"].is_null());
  EXPECT_TRUE(written["objective_acceptance"]["min_objective_delta"].is_null());

  // The written text no longer reads: required floats refuse null.
  auto back = record::decode_json_text<GepaConfig>(write_canonical(written));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "invalid type: null, expected f64");

  // Optional floats come back absent.
  written["max_cost_usd"] = 0.0;
  written["minibatch_accept_margin"] = 0.0;
  auto optional_back = record::from_json_text<GepaConfig>(write_canonical(written));
  ASSERT_TRUE(optional_back) << optional_back.error().to_string();
  EXPECT_FALSE(optional_back->score_threshold_value);
  EXPECT_FALSE(optional_back->candidate_selector.epsilon);
  EXPECT_FALSE(optional_back->objective_acceptance.min_objective_delta);
}

// The two optional split limits, the overall total, and the limit expected from them.
struct RolloutLimitCase {
  std::optional<std::uint64_t> train;
  std::optional<std::uint64_t> heldout;
  std::uint64_t total;
  std::uint64_t limit;
};

// An absent split limit is replaced by the total, and the two sides are added: 40 with no heldout
// limit gives 40 + 256 = 296. With both given, the total plays no part, so 40 and 10 give 50. With
// neither, the result is the total once, 256 and not 512.
TEST(GepaConfig, RecordedRolloutLimit) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Zero is a real limit and differs from absent, hence 0 and 0 give 0. The last two rows cover
  // the upper end: the maximum plus 256 stays at the maximum instead of wrapping round, and the
  // maximum less one plus 1 reaches it exactly.
  const RolloutLimitCase cases[] = {
      {std::nullopt, std::nullopt, 256, 256},
      {40, std::nullopt, 256, 296},
      {std::nullopt, 10, 256, 266},
      {40, 10, 256, 50},
      {0, 0, 256, 0},
      {kMax, std::nullopt, 256, kMax},
      {kMax - 1, 1, 0, kMax},
  };
  for (const auto& c : cases) {
    GepaConfig cfg;
    cfg.max_train_rollouts = c.train;
    cfg.max_heldout_rollouts = c.heldout;
    cfg.max_total_rollouts = c.total;
    // The message prints an absent limit as 0, so the total and the expected value help to tell
    // such rows apart.
    EXPECT_EQ(recorded_rollout_limit(cfg), c.limit)
        << c.train.value_or(0) << " " << c.heldout.value_or(0) << " " << c.total;
  }
  // The same rule on a config read from text, where the total is the default 256 and not a value
  // set by the test.
  auto read = gepa_from_toml("[gepa]\nmax_train_rollouts = 40\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(recorded_rollout_limit(*read), 296u);
}

}  // namespace
}  // namespace tavro_optimizer_platform
