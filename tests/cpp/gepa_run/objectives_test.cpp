/*
 * Checks how a run's objective set is put together from its configuration, prompt program and task
 * rows. The sources form tiers: configured keys, then target modules, then rows of both splits,
 * then a built-in default, and a lower tier counts only when those above yield no usable name.
 * Each test fills a Fixture, calls declare() and compares the result, often reduced to name,
 * source and direction. Beyond the tiers, the tests cover the choice of the selection objective,
 * the directions, the frontier type and what enters the set's id.
 */
#include "tavro_gepa/run/objectives.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tavro_gepa/scoring/objective_names.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using tavro_optimizer_platform::TargetModule;
using tavro_optimizer_platform::test_support::parse;

using Declared = std::tuple<std::string, std::string, std::string>;  // name, source, direction

// Keeps the order of set.objectives, so comparing the result also checks how the set is sorted.
std::vector<Declared> declared(const ObjectiveSetRecord& set) {
  std::vector<Declared> out;
  for (const auto& spec : set.objectives) out.emplace_back(spec.name, spec.source, spec.direction);
  return out;
}

// Gives each module the same id, so the objectives are the only thing that varies between modules.
PromptProgram program_with_objectives(std::vector<std::string> objectives) {
  PromptProgram program;
  program.program_id = "prog";
  for (auto& objective : objectives) {
    TargetModule module;
    module.module_id = "m";
    module.objective = objective;
    program.target_modules.push_back(std::move(module));
  }
  return program;
}

// Holds the inputs by value, so a copy can be changed without touching the first fixture.
// declare() reads the members when called; changes made after that do not reach a set already
// returned. Left alone, the program has no modules and both splits are empty.
struct Fixture {
  GepaConfig gepa;
  PromptProgram program = program_with_objectives({});
  std::vector<Json> train;
  std::vector<Json> heldout;

  ObjectiveSetRecord declare() const {
    return declared_objective_set(gepa, program, train, heldout);
  }
};

TEST(DeclaredObjectiveSet, ObjectiveKeysWinAndAreTrimmedOnce) {
  Fixture f;
  // The first key trims to "accuracy", the blank one is dropped and the third repeats the first,
  // which leaves one objective. The module's "quality" and the row's "row_goal" must not join it.
  f.gepa.objective_keys = {"  accuracy  ", " ", "accuracy"};
  f.program = program_with_objectives({"quality"});
  f.train = {parse(R"({"objective": "row_goal"})")};
  const ObjectiveSetRecord set = f.declare();
  EXPECT_EQ(declared(set),
            (std::vector<Declared>{{"accuracy", "gepa.objective_keys", "maximize"}}));
  EXPECT_EQ(set.selection_objective, "accuracy");
  // Metadata keeps the keys as configured, with padding, blanks and duplicates, unlike the cleaned
  // names in the objectives.
  EXPECT_EQ(Json(set.metadata.at("objective_keys")), parse(R"(["  accuracy  ", " ", "accuracy"])"));
}

TEST(DeclaredObjectiveSet, TargetModulesComeNextAndDeclareEachNameOnce) {
  Fixture f;
  // A list holding only blank keys counts as no keys, so the choice passes on to the modules.
  f.gepa.objective_keys = {"   "};
  // The third objective trims to "quality" and so repeats the first; the blank one is skipped.
  f.program = program_with_objectives({"quality", " ", " quality"});
  f.train = {parse(R"({"objective": "row_goal"})")};
  EXPECT_EQ(declared(f.declare()),
            (std::vector<Declared>{{"quality", "program.target_modules", "maximize"}}));
}

TEST(DeclaredObjectiveSet, RowsOfBothSplitsDeclareInTrainThenHeldoutOrder) {
  Fixture f;
  // Train rows are read first, so "zeta" is declared before "alpha", while the resulting list is
  // sorted by name and puts "alpha" in front.
  f.train = {parse(R"({"objective": "zeta"})"), parse(R"({"objective": "zeta"})")};
  f.heldout = {parse(R"({"objective": "alpha"})")};
  const ObjectiveSetRecord set = f.declare();
  EXPECT_EQ(declared(set), (std::vector<Declared>{{"alpha", "tasks.objective", "maximize"},
                                                  {"zeta", "tasks.objective", "maximize"}}));
  EXPECT_EQ(set.selection_objective, "zeta");  // the first declared, not the first sorted
}

TEST(DeclaredObjectiveSet, RowObjectiveRules) {
  const std::string allowed = "Az09-._";
  // A name of 96 characters is still accepted; the case that adds one more, making 97, falls back
  // to the default.
  const std::string longest(96, 'a');
  struct Case {
    Json row;
    std::string declared;  // "outcome_reward" when the row declares nothing
  };
  // Padding is trimmed before the name is checked. A name with an inner space, a slash or a
  // non-ASCII letter, a value that is not a string, and a row that is not an object are passed
  // over without an error, so the default objective appears instead.
  const Case cases[] = {
      {Json{{"objective", "  padded  "}}, "padded"},
      {Json{{"objective", allowed}}, allowed},
      {Json{{"objective", longest}}, longest},
      {Json{{"objective", longest + "a"}}, "outcome_reward"},
      {Json{{"objective", "two words"}}, "outcome_reward"},
      {Json{{"objective", "caf\u00e9"}}, "outcome_reward"},
      {Json{{"objective", "a/b"}}, "outcome_reward"},
      {Json{{"objective", ""}}, "outcome_reward"},
      {Json{{"objective", 7}}, "outcome_reward"},
      {Json{{"objective", nullptr}}, "outcome_reward"},
      {Json::array({"objective", "x"}), "outcome_reward"},
      {Json("accuracy"), "outcome_reward"},
  };
  // A fresh fixture for each case keeps a name declared by one row from reaching the next.
  for (const Case& c : cases) {
    Fixture f;
    f.train = {c.row};
    const ObjectiveSetRecord set = f.declare();
    ASSERT_EQ(set.objectives.size(), 1u) << c.row.dump();
    EXPECT_EQ(set.objectives[0].name, c.declared) << c.row.dump();
  }
}

TEST(DeclaredObjectiveSet, DefaultObjectiveWhenNoTierYieldsOne) {
  Fixture f;
  const ObjectiveSetRecord set = f.declare();
  EXPECT_EQ(declared(set), (std::vector<Declared>{
                               {"outcome_reward", "rollout_response.outcome_reward", "maximize"}}));
  EXPECT_EQ(set.selection_objective, "outcome_reward");
  // The id is derived from the name and the source together, so the same name from another tier
  // gets another id.
  EXPECT_EQ(set.objectives[0].objective_id,
            tavro_optimizer_platform::stable_id(
                "objective", {"outcome_reward", "rollout_response.outcome_reward"}));
}

TEST(DeclaredObjectiveSet, SelectionObjective) {
  struct Case {
    std::optional<std::string> configured;
    std::string selected;
    std::vector<Declared> declared;
  };
  const Declared a{"a", "gepa.objective_keys", "maximize"};
  const Declared b{"b", "gepa.objective_keys", "maximize"};
  // The keys are configured as b, then a. An unset or blank choice selects b, the first declared,
  // though the sorted list starts with a. A choice is trimmed before it is matched. "cost" is not
  // among the keys, so it is added to the set with its own source instead of being refused.
  const Case cases[] = {
      {std::nullopt, "b", {a, b}},
      {"  ", "b", {a, b}},
      {" a ", "a", {a, b}},
      {"cost", "cost", {a, b, {"cost", "gepa.selection_objective", "maximize"}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.gepa.objective_keys = {"b", "a"};
    f.gepa.selection_objective = c.configured;
    const ObjectiveSetRecord set = f.declare();
    EXPECT_EQ(set.selection_objective, c.selected) << c.configured.value_or("(unset)");
    EXPECT_EQ(declared(set), c.declared) << c.configured.value_or("(unset)");
  }
}

TEST(DeclaredObjectiveSet, DirectionsApplyByExactName) {
  Fixture f;
  f.gepa.objective_keys = {"a", "b", "c", "d", "e"};
  // Direction values are trimmed and matched without regard to case, so the entry for "a" becomes
  // minimize. The names are not trimmed: " d" does not match "d", which keeps the default maximize
  // just as "c" does with no entry at all.
  f.gepa.objective_directions = {
      {"a", "  LOWER_is_Better "}, {"b", "up"}, {" d", "min"}, {"e", "Down"}};
  EXPECT_EQ(declared(f.declare()),
            (std::vector<Declared>{{"a", "gepa.objective_keys", "minimize"},
                                   {"b", "gepa.objective_keys", "maximize"},
                                   {"c", "gepa.objective_keys", "maximize"},
                                   {"d", "gepa.objective_keys", "maximize"},
                                   {"e", "gepa.objective_keys", "minimize"}}));
}

TEST(DeclaredObjectiveSet, FrontierTypeIsNormalised) {
  // The value is trimmed, lower-cased and has its dashes turned into underscores before it is
  // matched. An empty or unknown value becomes per_example and is not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"per_objective", "per_objective"},
      {" Per-Objective ", "per_objective"},
      {"PER-EXAMPLE-OBJECTIVE", "per_example_objective"},
      {"per_example", "per_example"},
      {"", "per_example"},
      {"pareto", "per_example"},
  };
  for (const auto& [configured, expected] : cases) {
    Fixture f;
    f.gepa.frontier_type = configured;
    EXPECT_EQ(f.declare().frontier_type, expected) << configured;
  }
}

TEST(DeclaredObjectiveSet, MetadataAndIdentity) {
  Fixture f;
  f.gepa.objective_keys = {"quality", " "};
  f.gepa.objective_directions = {{"quality", "max"}};
  f.train = {parse("{}"), parse("{}")};
  f.heldout = {parse("{}")};
  const ObjectiveSetRecord set = f.declare();
  EXPECT_EQ(Json(set.metadata), parse(R"({
    "program_id": "prog", "source": "gepa.run_start", "train_rows": 2, "heldout_rows": 1,
    "frontier_type_source": "gepa.frontier_type", "objective_keys": ["quality", " "],
    "objective_directions": {"quality": "max"}})"));
  EXPECT_EQ(set.schema_version, "objective_set.v1");

  // Metadata takes no part in the identity; the row counts are metadata only.
  Fixture other = f;
  // With no train rows the recorded count drops from 2 to 0, yet the id must stay the same.
  other.train.clear();
  EXPECT_EQ(other.declare().objective_set_id, set.objective_set_id);
  // The direction turns from maximize to minimize, and since directions belong to the identity the
  // id must change.
  other.gepa.objective_directions = {{"quality", "min"}};
  EXPECT_NE(other.declare().objective_set_id, set.objective_set_id);
}

}  // namespace
}  // namespace tavro_gepa
