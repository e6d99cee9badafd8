/*
 * Checks how the pipeline section of the optimizer configuration is read from TOML and JSON, which
 * defaults it falls back to and how it is written back as canonical JSON. Most TOML cases go
 * through `pipeline_from_toml`, which parses a document, picks out one key and hands that node to
 * the record decoder, so error paths are relative to the section. JSON cases go straight to the
 * record readers. The tests share no state, but many compare against a default-built config, so
 * they lean on the first test, which pins the default values as literals. Exact error wording,
 * field order and key paths are part of what is checked.
 */
#include "tavro_optimizer_platform/config/gepa_pipeline_config.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tavro_optimizer_platform/codec/record_toml.hpp"

namespace tavro_optimizer_platform {
namespace {

// Reads the value of `pipeline` in a TOML document; a document without it gives the default.
record::Decoded<GepaPipelineConfig> pipeline_from_toml(std::string_view text) {
  // The parse result tests false on a syntax error. Just the parser's description is copied into
  // the decode error, so such a failure arrives without a key path or line set here.
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(record::DecodeError(std::string(doc.error().description())));
  const toml::node* node = doc.table().get("pipeline");
  // A document with no `pipeline` key never reaches the decoder. An empty `[pipeline]` table does,
  // so the two roads to the default are separate and the first test covers both.
  if (!node) return default_gepa_pipeline_config();
  return record::decode_toml<GepaPipelineConfig>(*node);
}

// Tail of the unknown-field message for the top-level section. The names stand in field order,
// which is also the order a positional array is read in, so a field added, renamed or moved in the
// config has to be changed here in the same place.
const char kPipelineKeys[] =
    "one of `mode`, `staleness_policy`, `max_in_flight_candidates`, `workers`, `delta_max`, "
    "`speculative_completion`, `adaptive_stage_workers`, `adaptive_rollout_concurrency`";

// Pins the defaults as literal numbers first, then requires the empty forms to read as that same
// value. Without the literals, a changed default would slip through, because the later tests
// compare one default with another.
TEST(GepaPipelineConfig, EmptyFormsGiveTheDefault) {
  GepaPipelineConfig d = default_gepa_pipeline_config();
  EXPECT_FALSE(d.mode);
  EXPECT_EQ(d.staleness_policy, GepaStalenessPolicy::Full);
  EXPECT_EQ(d.max_in_flight_candidates, 10u);
  // The order is propose, rollout, evaluate, so the 10 belongs to rollout.
  EXPECT_EQ(d.workers, (GepaPipelineWorkers{1, 10, 1}));
  EXPECT_EQ(d.delta_max, 2u);
  EXPECT_EQ(d.speculative_completion, (GepaSpeculativeCompletionConfig{false, 0.25}));
  // The order is enabled, min, max, backlog_threshold, stale_gap_threshold.
  EXPECT_EQ(d.adaptive_stage_workers, (GepaAdaptiveStageWorkersConfig{false, 1, 128, 2, 2}));
  // The order is enabled, initial, min, max, increase_step, decrease_step,
  // increase_after_successes, then the status codes. Unlike the other two optional features, this
  // one is on by default.
  EXPECT_EQ(d.adaptive_rollout_concurrency,
            (GepaAdaptiveRolloutConcurrencyConfig{
                true, 50, 1, 120, 10, 10, 16, {408, 425, 429, 500, 502, 503, 504, 529}}));

  // An empty array counts as a positional form with no elements, so it gives the same result as an
  // empty table. The last document repeats this one level down, mixing tables and arrays for the
  // four sub-sections.
  for (const char* text :
       {"", "[pipeline]\n", "pipeline = {}\n", "pipeline = []\n",
        "[pipeline]\nworkers = {}\nspeculative_completion = []\nadaptive_stage_workers = {}\n"
        "adaptive_rollout_concurrency = []\n"}) {
    SCOPED_TRACE(text);
    auto cfg = pipeline_from_toml(text);
    // The assertion has to stop the test before the dereference below, since reading the value of
    // a failed result is undefined.
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(*cfg, d);
  }
  // An explicit null is accepted for `mode` because that field is optional. Null for a required
  // field is refused, as a later test shows.
  for (const char* text : {"{}", "[]", R"({"mode":null})"}) {
    SCOPED_TRACE(text);
    auto cfg = record::from_json_text<GepaPipelineConfig>(text);
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(*cfg, d);
  }
}

TEST(GepaPipelineConfig, WritesSubTablesWithSortedKeys) {
  GepaPipelineConfig d;
  // Canonical output sorts keys by name, not by field order: `alpha` comes before `enabled` here,
  // while the positional array form expects `enabled` first.
  EXPECT_EQ(write_canonical(record::to_json(d.speculative_completion)),
            R"({"alpha":0.25,"enabled":false})");
  EXPECT_EQ(write_canonical(record::to_json(d.adaptive_stage_workers)),
            R"({"backlog_threshold":2,"enabled":false,"max":128,"min":1,"stale_gap_threshold":2})");
  EXPECT_EQ(write_canonical(record::to_json(d.adaptive_rollout_concurrency)),
            R"({"decrease_step":10,"enabled":true,"increase_after_successes":16,)"
            R"("increase_step":10,"initial":50,"max":120,"min":1,)"
            R"("overload_status_codes":[408,425,429,500,502,503,504,529]})");
  // Sorting puts `rollout` last, although it is the second field of the struct.
  EXPECT_EQ(write_canonical(record::to_json(d.workers)),
            R"({"evaluate":1,"propose":1,"rollout":10})");
}

TEST(GepaPipelineConfig, UnsetModeStaysApartFromSyncSerial) {
  // Setting the mode to `sync_serial` is not the same as leaving it out. The config keeps the mode
  // as an optional, and the two values must compare unequal so that a caller can still tell
  // whether a mode was given.
  auto set = pipeline_from_toml("[pipeline]\nmode = \"sync_serial\"\n");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->mode, GepaPipelineMode::SyncSerial);
  EXPECT_NE(*set, default_gepa_pipeline_config());

  // Both values go through a full round trip: config to JSON text and back. A writer that dropped
  // an unset mode, or a reader that filled one in, would be caught here.
  for (const GepaPipelineConfig& cfg : {*set, default_gepa_pipeline_config()}) {
    std::string text = write_canonical(record::to_json(cfg));
    // An unset mode is written as an explicit null, so the key is present in both texts.
    EXPECT_NE(text.find(cfg.mode ? R"("mode":"sync_serial")" : R"("mode":null)"),
              std::string::npos);
    auto back = record::from_json_text<GepaPipelineConfig>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->mode, cfg.mode);
  }
}

// One row of the mode tables for TOML and JSON. A null `message` means that reading must succeed,
// and then `mode` is the expected result; an empty optional there stands for an unset mode, as in
// the JSON `null` row. With a message set, `mode` is not looked at.
struct ModeCase {
  const char* value;  // TOML text after "mode = "
  std::optional<GepaPipelineMode> mode;
  const char* message;  // when reading fails
};

// A mode may be a plain string or a table with exactly one key, whose value must be an empty table
// or empty array. The rows walk through each way to break this: no key, two keys, a payload that
// is not empty, a payload of another type, and a value that is neither string nor table.
TEST(GepaPipelineConfig, ModeStringAndTableFormsInToml) {
  using M = GepaPipelineMode;
  // Starts with the closing backtick, because the test below joins it directly after "unknown
  // variant `" and the name.
  const char* kUnknown =
      "`, expected one of `sync_serial`, `async_pipelined`, `quorvane`";
  const ModeCase cases[] = {
      {"\"quorvane\"", M::Quorvane, nullptr},
      {"{ async_pipelined = {} }", M::AsyncPipelined, nullptr},
      {"{ quorvane = [] }", M::Quorvane, nullptr},
      {"{}", std::nullopt, "wanted exactly 1 element, found 0 elements"},
      {"{ quorvane = {}, sync_serial = {} }", std::nullopt,
       "wanted exactly 1 element, more than 1 element"},
      {"{ quorvane = { x = 1 } }", std::nullopt, "expected empty table"},
      {"{ quorvane = [1] }", std::nullopt, "expected empty array"},
      {"{ quorvane = \"x\" }", std::nullopt, "expected table, found string"},
      {"{ quorvane = 1 }", std::nullopt, "expected table, found integer"},
      {"{ quorvane = 1.5 }", std::nullopt, "expected table, found float"},
      {"{ quorvane = true }", std::nullopt, "expected table, found boolean"},
      {"{ quorvane = 1979-05-27 }", std::nullopt, "expected table, found datetime"},
      {"1", std::nullopt, "wanted string or table"},
      {"1.0", std::nullopt, "wanted string or table"},
      {"false", std::nullopt, "wanted string or table"},
      {"[]", std::nullopt, "wanted string or table"},
      {"1979-05-27T07:32:00Z", std::nullopt, "wanted string or table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto cfg = pipeline_from_toml(std::string("[pipeline]\nmode = ") + c.value + "\n");
    if (c.message) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message, c.message);
      // Decoding starts at the `pipeline` node, so the path is `mode` and not `pipeline.mode`.
      EXPECT_EQ(cfg.error().dotted_path(), "mode");
      EXPECT_EQ(cfg.error().line, std::optional<std::uint32_t>(2));
    } else {
      ASSERT_TRUE(cfg) << cfg.error().message;
      EXPECT_EQ(cfg->mode, c.mode);
    }
  }
  // Names are matched exactly, as strings and as table keys.
  for (const char* name : {"Async_Pipelined", "async-pipelined", " quorvane", "Quorvane"}) {
    SCOPED_TRACE(name);
    // Doubled braces are literal braces to fmt, so `Quorvane` gives the string "Quorvane" and the
    // table { "Quorvane" = {} }. The key is quoted because one of the names starts with a space,
    // which a bare TOML key cannot hold.
    for (const std::string& value :
         {fmt::format("\"{}\"", name), fmt::format("{{ \"{}\" = {{}} }}", name)}) {
      auto cfg = pipeline_from_toml("[pipeline]\nmode = " + value + "\n");
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message, "unknown variant `" + std::string(name) + kUnknown);
      EXPECT_EQ(cfg.error().dotted_path(), "mode");
    }
  }
}

TEST(GepaPipelineConfig, StalenessPolicyFormsAndRefusals) {
  // This header alone creates `staleness_policy` as a table whose single key `guarded` holds an
  // empty table, so it is the one-key table form written as a section.
  auto table = pipeline_from_toml("[pipeline.staleness_policy.guarded]\n");
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->staleness_policy, GepaStalenessPolicy::Guarded);

  // `Reflective` is the display name of a policy, not its name in files. Display names are for
  // output and must not be accepted as input.
  auto display = pipeline_from_toml("[pipeline]\nstaleness_policy = \"Reflective\"\n");
  ASSERT_FALSE(display);
  EXPECT_EQ(display.error().message,
            "unknown variant `Reflective`, expected one of `full`, `guarded`, `reflective`");
  EXPECT_EQ(display.error().dotted_path(), "staleness_policy");

  EXPECT_EQ(staleness_policy_display_name(GepaStalenessPolicy::Full), "Full");
  EXPECT_EQ(staleness_policy_display_name(GepaStalenessPolicy::Guarded), "Guarded");
  EXPECT_EQ(staleness_policy_display_name(GepaStalenessPolicy::Reflective), "Reflective");
  // The lower-case names are the ones that the readers match, so changing one changes which files
  // can be read.
  EXPECT_EQ(staleness_policy_name(GepaStalenessPolicy::Reflective), "reflective");
  EXPECT_EQ(pipeline_mode_name(GepaPipelineMode::AsyncPipelined), "async_pipelined");
}

// JSON is stricter about the one-key form than TOML. The payload must be null: {"quorvane":null}
// is read, while {"quorvane":{}} is refused, though its TOML counterpart is accepted.
TEST(GepaPipelineConfig, EnumerationFormsInJson) {
  using M = GepaPipelineMode;
  const ModeCase cases[] = {
      {R"("async_pipelined")", M::AsyncPipelined, nullptr},
      {R"({"quorvane":null})", M::Quorvane, nullptr},
      {"null", std::nullopt, nullptr},
      {R"("Quorvane")", std::nullopt,
       "unknown variant `Quorvane`, expected one of `sync_serial`, `async_pipelined`, "
       "`quorvane`"},
      {R"({"quorvane":{}})", std::nullopt, "invalid type: map, expected unit variant"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"1", std::nullopt, "invalid type: integer `1`, expected enum GepaPipelineMode"},
      {"[]", std::nullopt, "invalid type: sequence, expected enum GepaPipelineMode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Wraps the value as the `mode` of an otherwise empty object, so a row containing 1 becomes
    // {"mode":1}. This reader's error carries the bare message, which is why the rows hold no line
    // or column.
    auto cfg = record::decode_json_text<GepaPipelineConfig>(std::string(R"({"mode":)") +
                                                           c.value + "}");
    if (c.message) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message, c.message);
    } else {
      ASSERT_TRUE(cfg) << cfg.error().message;
      EXPECT_EQ(cfg->mode, c.mode);
    }
  }
  // The policy field is not optional, so null is an error here, whereas null for `mode` means
  // unset.
  auto null_policy = record::decode_json_text<GepaPipelineConfig>(R"({"staleness_policy":null})");
  ASSERT_FALSE(null_policy);
  EXPECT_EQ(null_policy.error().message,
            "invalid type: null, expected enum GepaStalenessPolicy");
}

// Exercises the stand-alone readers, which take a source and an output variable instead of
// returning a config. One half reads from JSON text, the other from JSON values already in memory,
// and both must follow the same naming rules.
TEST(GepaPipelineConfig, OptionalReadersOfARunRequest) {
  auto mode = [](const char* text) -> record::Decoded<std::optional<GepaPipelineMode>> {
    auto source = record::json_text_source(text);
    // Starts from a real mode rather than an empty optional, so the `null` case passes only if the
    // reader actively clears the output.
    std::optional<GepaPipelineMode> out = GepaPipelineMode::SyncSerial;
    if (auto r = read_optional_pipeline_mode(*source, out); !r) return std::unexpected(r.error());
    return out;
  };
  EXPECT_EQ(mode("null").value(), std::nullopt);
  EXPECT_EQ(mode(R"("quorvane")").value(), GepaPipelineMode::Quorvane);
  EXPECT_EQ(mode(R"({"async_pipelined":null})").value(), GepaPipelineMode::AsyncPipelined);
  EXPECT_FALSE(mode(R"("sync-serial")"));

  // The sources point into these values.
  const Json guarded = "guarded", null = nullptr, display = "Full";
  auto source = record::json_value_source(guarded);
  std::optional<GepaStalenessPolicy> policy;
  ASSERT_TRUE(read_optional_staleness_policy(*source, policy));
  EXPECT_EQ(policy, GepaStalenessPolicy::Guarded);
  auto null_source = record::json_value_source(null);
  // `policy` still holds Guarded from the read above, so this also proves that null overwrites an
  // earlier value.
  ASSERT_TRUE(read_optional_staleness_policy(*null_source, policy));
  EXPECT_EQ(policy, std::nullopt);
  auto bad_source = record::json_value_source(display);
  auto bad = read_optional_staleness_policy(*bad_source, policy);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `Full`, expected one of `full`, `guarded`, `reflective`");
}

TEST(GepaPipelineConfig, PositionalFormsAndLeftOutKeys) {
  // A positional array fills fields from the front: mode, staleness policy, then
  // max_in_flight_candidates. The remaining five keep their defaults. `full` is the default
  // policy, so the expected value below need not set it.
  auto short_array = pipeline_from_toml("pipeline = [\"async_pipelined\", \"full\", 4]\n");
  ASSERT_TRUE(short_array) << short_array.error().message;
  GepaPipelineConfig expected;
  expected.mode = GepaPipelineMode::AsyncPipelined;
  expected.max_in_flight_candidates = 4;
  EXPECT_EQ(*short_array, expected);

  // Keys left out of a sub-table keep that table's own defaults: rollout becomes 4 while propose
  // and evaluate stay at 1.
  auto workers = pipeline_from_toml("[pipeline.workers]\nrollout = 4\n");
  ASSERT_TRUE(workers);
  EXPECT_EQ(workers->workers, (GepaPipelineWorkers{1, 4, 1}));

  auto only_max = pipeline_from_toml("[pipeline.adaptive_rollout_concurrency]\nmax = 200\n");
  ASSERT_TRUE(only_max);
  GepaAdaptiveRolloutConcurrencyConfig concurrency;
  concurrency.max = 200;
  EXPECT_EQ(only_max->adaptive_rollout_concurrency, concurrency);

  // An empty list here is a real value and replaces the eight default codes. This differs from an
  // empty array given for the whole sub-section, which is a positional form with nothing filled in
  // and leaves the default codes in place.
  auto no_codes = pipeline_from_toml(
      "[pipeline.adaptive_rollout_concurrency]\noverload_status_codes = []\n");
  ASSERT_TRUE(no_codes);
  EXPECT_TRUE(no_codes->adaptive_rollout_concurrency.overload_status_codes.empty());
  EXPECT_EQ(write_canonical(record::to_json(no_codes->adaptive_rollout_concurrency)
                                .at("overload_status_codes")),
            "[]");

  // One element beyond the last key: ignored in TOML, refused in JSON.
  const char* kNine = R"(["quorvane", "guarded", 1, [2, 3, 4], 5, [true, 0.5], [], [], 9])";
  // The text is valid in both formats, so one literal serves both readers. Read by position, [2,
  // 3, 4] is workers, 5 is delta_max, [true, 0.5] is speculative_completion, the two empty arrays
  // leave the adaptive sections at their defaults, and 9 has no field.
  auto toml_nine = pipeline_from_toml(std::string("pipeline = ") + kNine + "\n");
  ASSERT_TRUE(toml_nine) << toml_nine.error().message;
  EXPECT_EQ(toml_nine->workers, (GepaPipelineWorkers{2, 3, 4}));
  EXPECT_EQ(toml_nine->delta_max, 5u);
  EXPECT_EQ(toml_nine->speculative_completion, (GepaSpeculativeCompletionConfig{true, 0.5}));
  auto json_nine = record::decode_json_text<GepaPipelineConfig>(kNine);
  ASSERT_FALSE(json_nine);
  EXPECT_EQ(json_nine.error().message, "trailing characters");

  // The same rule one level down: the sub-section has five fields, so the 6 is surplus.
  auto toml_six = pipeline_from_toml(
      "[pipeline]\nadaptive_stage_workers = [true, 2, 3, 4, 5, 6]\n");
  ASSERT_TRUE(toml_six);
  EXPECT_EQ(toml_six->adaptive_stage_workers, (GepaAdaptiveStageWorkersConfig{true, 2, 3, 4, 5}));
  auto json_six = record::decode_json_text<GepaPipelineConfig>(
      R"({"adaptive_stage_workers":[true,2,3,4,5,6]})");
  ASSERT_FALSE(json_six);
  EXPECT_EQ(json_six.error().message, "trailing characters");
}

// A TOML document that must be refused, with the expected message and the key path relative to
// `pipeline`. Two rows have their message filled in by the loop, because it is built from shared
// constants.
struct BadToml {
  const char* text;
  const char* message;
  const char* path;
};

TEST(GepaPipelineConfig, BadTomlValuesFailWithMessageAndKeyPath) {
  // An unknown key is reported at the table that holds it, a bad value at its own key, and a bad
  // list element at the list, without an index. A double-bracket header makes an array of tables,
  // so that row is read by position: its first table lands on `enabled`, hence "map, expected a
  // boolean". Code 70000 fails because a u16 ends at 65535.
  const BadToml cases[] = {
      {"pipeline = \"async_pipelined\"",
       "invalid type: string \"async_pipelined\", expected struct GepaPipelineConfig", ""},
      {"pipeline = 1979-05-27", "", ""},  // message built below
      {"[pipeline]\nthreads = 1", "", ""},
      {"[pipeline]\ndelta_max = -1", "invalid value: integer `-1`, expected u64", "delta_max"},
      {"[pipeline]\nmax_in_flight_candidates = -1", "invalid value: integer `-1`, expected usize",
       "max_in_flight_candidates"},
      {"[pipeline]\nmax_in_flight_candidates = \"4\"",
       "invalid type: string \"4\", expected usize", "max_in_flight_candidates"},
      {"[pipeline]\nworkers = 4", "invalid type: integer `4`, expected struct GepaPipelineWorkers",
       "workers"},
      {"[pipeline.workers]\nthreads = 4",
       "unknown field `threads`, expected one of `propose`, `rollout`, `evaluate`", "workers"},
      {"[pipeline.speculative_completion]\nspeed = 1",
       "unknown field `speed`, expected `enabled` or `alpha`", "speculative_completion"},
      {"[pipeline.speculative_completion]\nenabled = 1",
       "invalid type: integer `1`, expected a boolean", "speculative_completion.enabled"},
      {"[pipeline.speculative_completion]\nalpha = \"0.5\"",
       "invalid type: string \"0.5\", expected f64", "speculative_completion.alpha"},
      {"[pipeline]\nspeculative_completion = true",
       "invalid type: boolean `true`, expected struct GepaSpeculativeCompletionConfig",
       "speculative_completion"},
      {"[pipeline.adaptive_stage_workers]\nEnabled = true",
       "unknown field `Enabled`, expected one of `enabled`, `min`, `max`, `backlog_threshold`, "
       "`stale_gap_threshold`",
       "adaptive_stage_workers"},
      {"[pipeline.adaptive_stage_workers]\nmin = -1", "invalid value: integer `-1`, expected usize",
       "adaptive_stage_workers.min"},
      {"[pipeline.adaptive_stage_workers]\nstale_gap_threshold = -1",
       "invalid value: integer `-1`, expected u64", "adaptive_stage_workers.stale_gap_threshold"},
      {"[[pipeline.adaptive_stage_workers]]\nmin = 1",
       "invalid type: map, expected a boolean", "adaptive_stage_workers.enabled"},
      {"[pipeline]\nadaptive_stage_workers = 2",
       "invalid type: integer `2`, expected struct GepaAdaptiveStageWorkersConfig",
       "adaptive_stage_workers"},
      {"[pipeline.adaptive_rollout_concurrency]\nstep = 1",
       "unknown field `step`, expected one of `enabled`, `initial`, `min`, `max`, "
       "`increase_step`, `decrease_step`, `increase_after_successes`, `overload_status_codes`",
       "adaptive_rollout_concurrency"},
      {"[pipeline.adaptive_rollout_concurrency]\noverload_status_codes = [503, 70000]",
       "invalid value: integer `70000`, expected u16",
       "adaptive_rollout_concurrency.overload_status_codes"},
      {"[pipeline.adaptive_rollout_concurrency]\noverload_status_codes = [-1]",
       "invalid value: integer `-1`, expected u16",
       "adaptive_rollout_concurrency.overload_status_codes"},
      {"[pipeline.adaptive_rollout_concurrency]\noverload_status_codes = 503",
       "invalid type: integer `503`, expected a sequence",
       "adaptive_rollout_concurrency.overload_status_codes"},
      {"[pipeline]\nadaptive_rollout_concurrency = \"on\"",
       "invalid type: string \"on\", expected struct GepaAdaptiveRolloutConcurrencyConfig",
       "adaptive_rollout_concurrency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = pipeline_from_toml(std::string(c.text) + "\n");
    ASSERT_FALSE(cfg);
    std::string message = c.message;
    // A TOML date reaches the struct decoder as a map with one special marker key, so it fails as
    // an unknown field named by that marker, not as a wrong type. Rows are picked by the end of
    // their text, so a new row ending in this date or in `threads = 1` would also get a built
    // message.
    if (std::string_view(c.text).ends_with("1979-05-27")) {
      message = fmt::format("unknown field `{}`, expected {}", record::kTomlDateTimeMarker,
                            kPipelineKeys);
    } else if (std::string_view(c.text).ends_with("threads = 1")) {
      message = std::string("unknown field `threads`, expected ") + kPipelineKeys;
    }
    EXPECT_EQ(cfg.error().message, message);
    EXPECT_EQ(cfg.error().dotted_path(), c.path);
    // Checks that a line is reported, not which one, since the rows differ in layout.
    EXPECT_TRUE(cfg.error().line.has_value());
  }
}

TEST(GepaPipelineConfig, JsonRefusesNullForRequiredValues) {
  // Null does not mean "use the default" in JSON: a required field must be left out to get it. The
  // last two rows show that a repeated key is refused at the top level and in a sub-section, even
  // when both values are equal.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"speculative_completion":{"alpha":null}})", "invalid type: null, expected f64"},
      {R"({"speculative_completion":null})",
       "invalid type: null, expected struct GepaSpeculativeCompletionConfig"},
      {R"({"workers":{"rollout":null}})", "invalid type: null, expected usize"},
      {R"({"delta_max":null})", "invalid type: null, expected u64"},
      {R"({"adaptive_rollout_concurrency":{"overload_status_codes":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"mode":"quorvane","mode":"quorvane"})", "duplicate field `mode`"},
      {R"({"adaptive_stage_workers":{"enabled":true,"enabled":true}})",
       "duplicate field `enabled`"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto cfg = record::decode_json_text<GepaPipelineConfig>(text);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, message);
  }
}

TEST(GepaPipelineConfig, NonFiniteAlphaIsKeptAndWrittenAsNull) {
  // TOML has a literal for not-a-number, and the reader keeps it instead of refusing it.
  auto cfg = pipeline_from_toml("[pipeline.speculative_completion]\nalpha = nan\n");
  ASSERT_TRUE(cfg) << cfg.error().message;
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(cfg->speculative_completion.alpha));
  // JSON has no notation for NaN, so null is written in its place. That form goes one way: the
  // test above shows that a null `alpha` is refused on reading.
  EXPECT_EQ(write_canonical(record::to_json(cfg->speculative_completion)),
            R"({"alpha":null,"enabled":false})");
  // An integer is widened for a floating-point field, so a file may say 1 instead of 1.0.
  auto integer = pipeline_from_toml("[pipeline.speculative_completion]\nalpha = 1\n");
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->speculative_completion.alpha, 1.0);
}

}  // namespace
}  // namespace tavro_optimizer_platform
