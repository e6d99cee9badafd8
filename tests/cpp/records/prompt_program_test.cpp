/*
 * Checks a prompt program from JSON text to the point where it is accepted for a GEPA run. Reader
 * tests cover defaults, array forms, exact error texts, repeated keys and excessive nesting. The
 * rule tests then take a valid program, break it in one way per row and compare the error that
 * validate_for_gepa returns, where container errors stand for faults in the program and
 * configuration errors for faults in the run targets or the seed. The last tests cover quoting and
 * white space handling of text, both of which show in those rules and their messages.
 */
#include "tavro_optimizer_platform/records/prompt_program.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

// The error is read only if the check fails, because gtest evaluates the streamed message on that
// path alone. That matters since a successful result has no error to read. After a failure the
// caller gets an empty program.
PromptProgram read_program(std::string_view text) {
  auto program = PromptProgram::deserialize(parse(text));
  EXPECT_TRUE(program.has_value()) << text << ": " << program.error().to_string();
  return program ? *program : PromptProgram{};
}

// Returns "ok" for a value that reads without error, so an unexpected success appears as a text
// mismatch in the caller. It also checks that a failure is of the Json kind, which the text alone
// would not prove.
std::string read_error(const Json& value) {
  auto program = PromptProgram::deserialize(value);
  if (program) return "ok";
  EXPECT_TRUE(program.error().is<OptimizerError::Json>());
  return program.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

TEST(PromptProgramJson, EmptyObjectReadsAsDefaultsAndWritesEveryKey) {
  PromptProgram program = read_program(R"({"unknown": [1, 2], "version": "v"})");
  EXPECT_EQ(program.version, "v");
  // Version was set only to show that known keys are read beside the unknown one. Clearing it
  // leaves a program that must equal a default one.
  program.version.clear();
  EXPECT_EQ(program, PromptProgram{});
  EXPECT_EQ(stable_json(program.serialize()),
            R"({"metadata":{},"modules":[],"program_id":"","rollout_overlay_schema":{},)"
            R"("seed_candidate":{},"target_modules":[],"version":""})");
}

// The text spells out each field of the program, its module and its target. The writer emits empty
// fields too, so a key left out here would come back with its default and break the comparison
// with the input.
TEST(PromptProgramJson, FullProgramRoundTrips) {
  const char* text = R"({
    "version": "prompt_program.v1", "program_id": "p1",
    "modules": [{"module_id": "m1", "role": "system", "content": "Be brief.", "mutable": true,
                 "candidate_field": "system", "template_variables": ["q"], "metadata": {"k": 1}}],
    "target_modules": [{"module_id": "t1", "candidate_field": "system", "objective": "reward",
                        "metadata": {}}],
    "seed_candidate": {"system": "Be brief."},
    "rollout_overlay_schema": {"candidate_fields": ["system"]},
    "metadata": {"task_id": "task-7"}})";
  PromptProgram program = read_program(text);
  ASSERT_EQ(program.modules.size(), 1u);
  // The JSON key is "mutable", a C++ keyword that cannot be a member name, hence the different
  // name in the struct.
  EXPECT_TRUE(program.modules[0].is_mutable);
  EXPECT_EQ(program.modules[0].template_variables, std::vector<std::string>{"q"});
  EXPECT_EQ(program.target_modules[0].objective, "reward");
  // Both sides are parsed values, so the spacing and line breaks of the text do not count.
  EXPECT_EQ(program.serialize(), parse(text));
  EXPECT_EQ(PromptProgram::deserialize(program.serialize()).value(), program);
}

TEST(PromptProgramJson, ArrayForms) {
  PromptProgram two = read_program(R"(["prompt_program.v1", "p1"])");
  EXPECT_EQ(two.version, "prompt_program.v1");
  EXPECT_EQ(two.program_id, "p1");
  EXPECT_TRUE(two.modules.empty());
  EXPECT_TRUE(two.metadata.empty());

  // An empty array is a valid program because its fields all have defaults. An empty array for a
  // module is refused in ReaderErrors, since module_id is required.
  EXPECT_EQ(read_program("[]"), PromptProgram{});

  // Array and object forms can be mixed within one list. A module array runs module_id, role,
  // content, mutable, candidate_field, template_variables, metadata, and the first module stops
  // after five, leaving the last two empty.
  PromptProgram nested = read_program(
      R"(["v", "p", [["m1", "user", "Hi", true, "user"], {"module_id": "m2"}], [["t1", "user"]]])");
  ASSERT_EQ(nested.modules.size(), 2u);
  const PromptModule& m1 = nested.modules[0];
  EXPECT_EQ(m1.module_id, "m1");
  EXPECT_EQ(m1.role, "user");
  EXPECT_EQ(m1.content, "Hi");
  EXPECT_TRUE(m1.is_mutable);
  EXPECT_EQ(m1.candidate_field, "user");
  EXPECT_TRUE(m1.template_variables.empty());
  EXPECT_TRUE(m1.metadata.empty());
  EXPECT_EQ(nested.modules[1].module_id, "m2");
  ASSERT_EQ(nested.target_modules.size(), 1u);
  EXPECT_EQ(nested.target_modules[0].candidate_field, "user");
}

TEST(PromptProgramJson, ReaderErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Leaving a field out and setting it to null are different things: absent metadata becomes an
  // empty map, but null is a type error. Array lengths are refused at both ends, with eight
  // elements too many for a program of seven fields and none too few for a module. The expected
  // texts omit the "json error: " prefix, which the loop adds.
  const Case cases[] = {
      {R"({"modules": [{"role": "x"}]})", "missing field `module_id`"},
      {R"({"target_modules": [{"candidate_field": "x"}]})", "missing field `module_id`"},
      {R"({"modules": [{"module_id": "m", "mutable": null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"modules": [{"module_id": "m", "role": null}]})", "invalid type: null, expected a string"},
      {R"({"version": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"metadata": null})", "invalid type: null, expected a map"},
      {R"({"rollout_overlay_schema": []})", "invalid type: sequence, expected a map"},
      {R"({"modules": {}})", "invalid type: map, expected a sequence"},
      {R"({"modules": [{"module_id": "m", "template_variables": [1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"seed_candidate": {"a": 3}})", "invalid type: integer `3`, expected a string"},
      {R"({"seed_candidate": ["a"]})",
       "invalid type: sequence, expected struct PromptCandidatePayload"},
      {R"({"seed_candidate": null})", "invalid type: null, expected struct PromptCandidatePayload"},
      {R"("p")", "invalid type: string \"p\", expected struct PromptProgram"},
      {R"({"modules": [5]})", "invalid type: integer `5`, expected struct PromptModule"},
      {R"({"target_modules": [true]})", "invalid type: boolean `true`, expected struct TargetModule"},
      {R"(["v", "p", [], [], {}, {}, {}, "extra"])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"target_modules": [["t", "f", "o", {}, "extra"]]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"modules": [[]]})", "invalid length 0, expected struct PromptModule with 7 elements"},
      {R"({"target_modules": [[]]})",
       "invalid length 0, expected struct TargetModule with 4 elements"},
      // Fields are read before the length is judged.
      {R"([3, "p", [], [], {}, {}, {}, "extra"])", "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error(parse(c.input)), std::string("json error: ") + c.error) << c.input;
  }
}

// Reading from text gives positions and other wording than reading a parsed value. Five elements
// for a target are "trailing characters" here but "invalid length 5" in ReaderErrors. Column 43 is
// the closing quote of the second module_id, and column 40 lies just before the surplus 1.
TEST(PromptProgramJson, TextReaderRefusesRepeatedKeysAndSurplusElements) {
  auto repeated = record::from_json_text<PromptProgram>(
      R"({"modules": [{"module_id": "a", "module_id": "b"}]})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().to_string(),
            "json error: duplicate field `module_id` at line 1 column 43");
  auto surplus =
      record::from_json_text<PromptProgram>(R"({"target_modules": [["t", "f", "o", {}, 1]]})");
  ASSERT_FALSE(surplus.has_value());
  EXPECT_EQ(surplus.error().to_string(), "json error: trailing characters at line 1 column 40");
}

TEST(PromptProgramJson, NestingBeyondTheReaderLimitFailsWithoutRecursingOn) {
  Json deep = Json::object();
  // Each round wraps the previous object under "k", so the metadata ends up 300 levels deep.
  // Moving avoids copying the growing tree each time.
  for (int i = 0; i < 300; ++i) deep = Json{{"k", std::move(deep)}};
  Json program = Json{{"metadata", deep}};
  EXPECT_EQ(read_error(program), "json error: recursion limit exceeded");

  Json modules = Json::array();
  // Nested arrays take another path, through the module reader. The outer array is a valid module
  // list and an array is a valid module form, but its first element should be a string. The
  // expected answer therefore shows that the depth is noticed before the wrong type is reported.
  for (int i = 0; i < 300; ++i) modules = Json::array({std::move(modules)});
  EXPECT_EQ(read_error(Json{{"modules", modules}}), "json error: recursion limit exceeded");
}

// The entries are inserted as b, then a, and come out sorted. Plain dump() is checked beside
// stable_json() to show that the order is already in the value and does not depend on the stable
// writer.
TEST(PromptCandidatePayload, WritesEntriesInKeyOrder) {
  PromptCandidatePayload payload;
  payload.fields.emplace("b", "x");
  payload.fields.emplace("a", "y");
  EXPECT_EQ(stable_json(payload.to_value()), R"({"a":"y","b":"x"})");
  EXPECT_EQ(payload.to_value().dump(), R"({"a":"y","b":"x"})");
  EXPECT_EQ(record::write(payload), payload.to_value());
  EXPECT_EQ(PromptCandidatePayload{}.to_value().dump(), "{}");
  EXPECT_EQ(read_program(R"({"seed_candidate": {}})").seed_candidate, PromptCandidatePayload{});
}

TEST(CandidateOverlay, WritesCandidateAndMetadata) {
  // The empty braces at the end are the metadata, which is still written as an empty object.
  CandidateOverlay overlay{PromptCandidatePayload{{{"system", "Be brief."}}}, {}};
  EXPECT_EQ(stable_json(record::to_json(overlay)),
            R"({"candidate":{"system":"Be brief."},"metadata":{}})");
}

// Module b is skipped because it is not mutable, and c because its field is blank. The field of d
// keeps its spaces, and "shared" appears twice because a and e both declare it, so callers must
// not take the list for a set.
TEST(PromptProgram, MutableFieldIdsKeepModuleOrderAndRepeats) {
  PromptProgram program = read_program(R"({"modules": [
      {"module_id": "a", "mutable": true, "candidate_field": "shared"},
      {"module_id": "b", "mutable": false, "candidate_field": "fixed"},
      {"module_id": "c", "mutable": true, "candidate_field": " \t"},
      {"module_id": "d", "mutable": true, "candidate_field": " padded "},
      {"module_id": "e", "mutable": true, "candidate_field": "shared"}]})");
  EXPECT_EQ(program.mutable_field_ids(),
            (std::vector<std::string>{"shared", " padded ", "shared"}));
}

// ---------------------------------------------------------------------------------------------
// GEPA checks

PromptProgram valid_program() {
  // The starting point for the rule table, which passes the checks unchanged. It has one mutable
  // field, "system", and one fixed field, "context", and the table uses these two names to tell an
  // accepted field from a refused one. Changing them here would alter the meaning of many rows.
  return read_program(R"({
    "version": "prompt_program.v1", "program_id": "p1",
    "modules": [{"module_id": "sys", "mutable": true, "candidate_field": "system"},
                {"module_id": "ctx", "mutable": false, "candidate_field": "context"}],
    "target_modules": [{"module_id": "t1", "candidate_field": "system"}],
    "seed_candidate": {"system": "Be brief."}})");
}

// Tells which error variant a row expects, and with it which prefix belongs before the message.
enum class Kind { Ok, Container, Config };

// One change to the valid program together with the run's own targets and seed.
struct RuleCase {
  const char* name;
  std::function<void(PromptProgram&)> change;
  // An empty list means that the run names no targets, so just the program's own are checked.
  std::vector<std::string> run_targets;
  // If this is empty, the seed of the program is used and checked instead.
  std::map<std::string, std::string> run_seed;
  Kind kind;
  // Given without the "container error: " or "configuration error: " prefix, and left empty for
  // rows that pass.
  std::string message;
};

// Sets the three members that the module rules look at and leaves the others at their defaults.
PromptModule module(std::string id, bool is_mutable, std::string field) {
  PromptModule m;
  m.module_id = std::move(id);
  m.is_mutable = is_mutable;
  m.candidate_field = std::move(field);
  return m;
}

// Several rows hold more than one fault and so fix the order of the rules. Modules are checked one
// after another: a mutable first module without a field is reported before the blank id of the
// second. The seed is checked key by key in sorted order, so a blank "system" comes before an
// undeclared "zeta". Within one key the undeclared name is reported before the empty text, as the
// "context" row shows.
TEST(PromptProgramGepaChecks, RuleTable) {
  // For rows that vary only the run's targets or seed and need the program as it is.
  const auto keep = [](PromptProgram&) {};
  // Overlay candidate_fields are checked only when they form an array. A string, an object or an
  // empty array passes, while an array with a number or with the fixed field "context" is a
  // container error. Field names are compared with their blanks, so the target "system " does not
  // match "system". A field shared by two mutable modules and a run target listed twice are both
  // accepted.
  const RuleCase cases[] = {
      {"valid", keep, {}, {}, Kind::Ok, ""},
      {"version with blanks around", [](PromptProgram& p) { p.version = " prompt_program.v1\n"; },
       {}, {}, Kind::Ok, ""},
      {"other version", [](PromptProgram& p) { p.version = "prompt_program.V1"; }, {}, {},
       Kind::Container, R"(/program.version must be "prompt_program.v1", got "prompt_program.V1")"},
      {"version quoted as served", [](PromptProgram& p) { p.version = " v\t\"2\\"; }, {}, {},
       Kind::Container, R"(/program.version must be "prompt_program.v1", got " v\t\"2\\")"},
      {"blank program id", [](PromptProgram& p) { p.program_id = " \u3000"; }, {}, {},
       Kind::Container, "/program.program_id is required"},
      {"no modules", [](PromptProgram& p) { p.modules.clear(); }, {}, {}, Kind::Container,
       "/program.modules must contain at least one module"},
      {"no targets", [](PromptProgram& p) { p.target_modules.clear(); }, {}, {}, Kind::Container,
       "/program.target_modules must contain at least one target"},
      {"blank module id", [](PromptProgram& p) { p.modules[1].module_id = " "; }, {}, {},
       Kind::Container, "/program.modules[].module_id is required"},
      {"mutable module without field",
       [](PromptProgram& p) { p.modules = {module("only", true, "  ")}; }, {}, {},
       Kind::Container, R"(/program module "only" is mutable but has no candidate_field)"},
      {"earlier module's fault first",
       [](PromptProgram& p) { p.modules = {module("m\"1", true, ""), module("", false, "")}; },
       {}, {}, Kind::Container, R"(/program module "m\"1" is mutable but has no candidate_field)"},
      {"no mutable module",
       [](PromptProgram& p) { p.modules = {module("a", false, "system"), module("b", false, "")}; },
       {}, {}, Kind::Container,
       "/program must declare at least one mutable module with candidate_field"},
      {"blank target id", [](PromptProgram& p) { p.target_modules[0].module_id = ""; }, {}, {},
       Kind::Container, "/program.target_modules[].module_id is required"},
      {"target without field", [](PromptProgram& p) { p.target_modules[0].candidate_field = " "; },
       {}, {}, Kind::Container, R"(/program target module "t1" has no candidate_field)"},
      {"target on a fixed module",
       [](PromptProgram& p) { p.target_modules[0].candidate_field = "context"; }, {}, {},
       Kind::Container,
       R"(/program target field "context" is not declared as a mutable module candidate_field)"},
      {"blanks are part of the field",
       [](PromptProgram& p) { p.target_modules[0].candidate_field = "system "; }, {}, {},
       Kind::Container,
       R"(/program target field "system " is not declared as a mutable module candidate_field)"},
      {"shared mutable field",
       [](PromptProgram& p) { p.modules.push_back(module("sys2", true, "system")); }, {}, {},
       Kind::Ok, ""},
      {"run target list", keep, {"system", "system"}, {}, Kind::Ok, ""},
      {"run target on a fixed module", keep, {"system", "context"}, {}, Kind::Config,
       R"(candidate.target_modules contains "context", but /program does not declare it as mutable)"},
      {"no seed anywhere", [](PromptProgram& p) { p.seed_candidate.fields.clear(); }, {}, {},
       Kind::Config, "seed candidate must be provided by [seed_candidate] or /program.seed_candidate"},
      {"run seed replaces a faulty program seed",
       [](PromptProgram& p) { p.seed_candidate.fields["context"] = "x"; }, {}, {{"system", "Hi"}},
       Kind::Ok, ""},
      {"program seed checked as configuration",
       [](PromptProgram& p) { p.seed_candidate.fields["context"] = "x"; }, {}, {}, Kind::Config,
       R"(seed candidate field "context" is not declared as mutable by /program)"},
      {"first seed key in order reported", keep, {}, {{"zeta", "x"}, {"system", " "}},
       Kind::Config, R"(seed candidate field "system" must be non-empty)"},
      {"seed key fault before text fault", keep, {}, {{"context", ""}}, Kind::Config,
       R"(seed candidate field "context" is not declared as mutable by /program)"},
      {"overlay fields not an array",
       [](PromptProgram& p) { p.rollout_overlay_schema["candidate_fields"] = "context"; }, {}, {},
       Kind::Ok, ""},
      {"overlay fields an object",
       [](PromptProgram& p) { p.rollout_overlay_schema["candidate_fields"] = Json::object(); },
       {}, {}, Kind::Ok, ""},
      {"overlay fields empty",
       [](PromptProgram& p) { p.rollout_overlay_schema["candidate_fields"] = Json::array(); }, {},
       {}, Kind::Ok, ""},
      {"overlay field not a string",
       [](PromptProgram& p) { p.rollout_overlay_schema["candidate_fields"] = {"system", 1}; }, {},
       {}, Kind::Container, "/program.rollout_overlay_schema.candidate_fields must be strings"},
      {"overlay field not mutable",
       [](PromptProgram& p) { p.rollout_overlay_schema["candidate_fields"] = {"system", "context"}; },
       {}, {}, Kind::Container,
       R"(/program.rollout_overlay_schema candidate field "context" is not mutable)"},
  };
  for (const RuleCase& c : cases) {
    // Each row starts from a fresh program, so a change cannot leak into the next row.
    PromptProgram program = valid_program();
    c.change(program);
    // Taken after the change, so the comparison below shows that the checks leave the program
    // untouched whether they pass or fail.
    const PromptProgram before = program;
    auto result = program.validate_for_gepa(c.run_targets, c.run_seed);
    EXPECT_EQ(program, before) << c.name;
    if (c.kind == Kind::Ok) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
      // A passing row has no error, so the checks below must not be reached.
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    if (c.kind == Kind::Container) {
      EXPECT_TRUE(result.error().is<OptimizerError::Container>()) << c.name;
      EXPECT_EQ(result.error().to_string(), "container error: " + c.message) << c.name;
    } else {
      EXPECT_TRUE(result.error().is<OptimizerError::Config>()) << c.name;
      EXPECT_EQ(result.error().to_string(), "configuration error: " + c.message) << c.name;
    }
  }
}

// A container answer that is broken in several ways reports the first rule it breaks.
TEST(PromptProgramGepaChecks, ServedProgramWithSeveralFaults) {
  // Both modules have the id "a" and the field "x", yet the error returned is about the target.
  // Neither repeat stops the checks before they reach the undeclared field "missing".
  PromptProgram program = read_program(R"({
    "version": "prompt_program.v1", "program_id": "p",
    "modules": [{"module_id": "a", "mutable": true, "candidate_field": "x"},
                {"module_id": "a", "mutable": true, "candidate_field": "x"}],
    "target_modules": [{"module_id": "t", "candidate_field": "missing"}],
    "seed_candidate": {"x": "text"}})");
  auto result = program.validate_for_gepa({}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), "tavro_optimizer_container_error");
  EXPECT_EQ(result.error().to_string(),
            R"(container error: /program target field "missing" is not declared as a mutable module candidate_field)");
}

// A run seed replaces the program's seed as a whole and is not merged with it: the result holds
// "other" and no "system". This step does not check names, since "other" is not a declared field
// but is still returned. That check belongs to validate_for_gepa, which answers an undeclared seed
// field with a configuration error.
TEST(PromptProgramGepaChecks, SeedPayloadPrecedence) {
  PromptProgram program = valid_program();
  EXPECT_EQ(program.seed_payload({}).value(), program.seed_candidate);
  EXPECT_EQ(program.seed_payload({{"other", "x"}}).value().fields,
            (std::map<std::string, std::string>{{"other", "x"}}));
  // With neither source left there is nothing to fall back on, so an error is returned instead of
  // an empty payload.
  program.seed_candidate.fields.clear();
  auto none = program.seed_payload({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "configuration error: seed candidate must be provided by [seed_candidate] or "
            "/program.seed_candidate");
}

TEST(PromptText, QuotedForm) {
  EXPECT_EQ(quoted_value("plain"), "\"plain\"");
  EXPECT_EQ(quoted_value("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  // The length is passed explicitly so that the zero byte is part of the string. Built from the
  // literal alone, the string would end after "x".
  EXPECT_EQ(quoted_value(std::string("x\0y", 3)), R"("x\0y")");
  EXPECT_EQ(quoted_value("\x01\x7f"), R"("\u{1}\u{7f}")");
  // Combining acute accent, zero-width space, no-break space; letters outside ASCII stay.
  EXPECT_EQ(quoted_value("e\u0301\u200B\u00A0\u00e9\u4e2d"),
            "\"e\\u{301}\\u{200b}\\u{a0}\u00e9\u4e2d\"");
}

// Trimming removes white space at both ends but keeps the space between "a" and "b". The
// ideographic space U+3000 also counts as blank in the rule table, where a program id made of it
// and a plain space is refused as missing.
TEST(PromptText, BlankAndTrimUseUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\u00A0\u2003\u3000"));
  EXPECT_FALSE(is_blank("\u200B"));  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("\u2028 a b\u00A0"), "a b");
}

}  // namespace
}  // namespace tavro_optimizer_platform
