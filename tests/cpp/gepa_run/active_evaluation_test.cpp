/*
 * Checks how an active evaluation, its group members and an acceptance decision are written to
 * JSON and read back, and how ActiveEvaluationText keeps the evaluation's text from save to save.
 * The text tests run a table of steps over one evaluation: a step changes it, update() takes the
 * change in, the whole text and the changes are compared, and saved() is called just for steps
 * marked as stored. The expected changes are worked out separately from two whole texts, so the
 * incremental result is held against a full comparison. Compile-time checks add that group members
 * cannot be written past the marked accessors.
 */
#include "tavro_gepa/run/active_evaluation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavro_gepa/run/active_evaluation_text.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace record = tavro_optimizer_platform::record;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::stable_json;

using tavro_optimizer_platform::test_support::parse;

// Returns an empty string when the value reads, so a table can list good and bad input in the same
// form.
template <typename T>
std::string value_error(const Json& value) {
  auto read = record::from_json<T>(value);
  if (read) return "";
  // Expects a failed read to carry a JSON error; for another kind of error the pointer would be
  // null. The word template is needed because the type of the result depends on T.
  return read.error().template get_if<OptimizerError::Json>()->source.message;
}

// Leaves candidate_train_reward unset, which later tests rely on to see an optional written as
// null.
AcceptanceDecision minibatch_decision() {
  AcceptanceDecision d;
  d.candidate_id = "gepa_c";
  d.parent_id = "gepa_p";
  d.accepted_minibatch = true;
  d.reason = "challenger_dominates";
  d.candidate_minibatch_reward = 0.75;
  d.parent_minibatch_reward = 0.5;
  d.best_train_reward = 0.5;
  d.comparison_result = "challenger_dominates";
  d.score = parse(R"({"schema_version": "gepa_decision_score.v1"})");
  return d;
}

// Uses one index for both the candidate and its heldout position; tests that need to tell the two
// apart overwrite one of them.
GepaActiveCandidateEvaluation heldout_member(std::string candidate_id, std::uint64_t index) {
  GepaActiveCandidateEvaluation member;
  member.candidate_id = std::move(candidate_id);
  member.candidate_index = index;
  member.row_ids = {"e1"};
  member.heldout_candidate_index = index;
  return member;
}

TEST(GepaActiveEvaluation, EmptyObjectReadsAsANewEvaluation) {
  auto read = record::from_json<GepaActiveEvaluation>(parse("{}"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // Reading an empty object must equal a default-constructed record, so no field may be required
  // at this level.
  EXPECT_EQ(*read, GepaActiveEvaluation{});
  EXPECT_FALSE(GepaActiveEvaluation::is_rollout_stage(read->stage));
  // The stable form has sorted keys and no spaces, so it can be compared as one text. Unset
  // optionals appear as null and empty lists stay in, which means a reader sees every field.
  EXPECT_EQ(stable_json(record::to_json(*read)),
            R"({"candidate_evaluations":[],"candidate_id":null,"candidate_index":null,)"
            R"("cost_usd":0.0,"decision":null,"effect_id":null,"failed_attempts":[],)"
            R"("generation":0,"heldout_candidate_index":null,"next_row_index":0,)"
            R"("parent_id":null,"parent_minibatch_reward":null,"planned_job_id":null,)"
            R"("proposal_index":0,"reservation_id":null,"reward_sum":0.0,"rollout_count":0,)"
            R"("row_ids":[],"scores":[],"sensor_frames":[],"stage":"",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"proposer_calls":0,)"
            R"("rollout_calls":0,"total_tokens":0}})");
  // The count fails as soon as a field is added or dropped, as a reminder that the stored form has
  // changed.
  EXPECT_EQ(record::to_json(*read).size(), 22u);
}

TEST(GepaActiveEvaluation, MemberGoldenJson) {
  GepaActiveCandidateEvaluation member = heldout_member("gepa_c", 2);
  member.generation = 1;
  // Set to 0 while candidate_index is 2, so swapped fields would show. It also proves that a zero
  // index is written as 0 and not as null.
  member.heldout_candidate_index = 0;
  // A member has no stage, job, effect or reservation of its own; those appear only in the
  // enclosing evaluation's text.
  EXPECT_EQ(stable_json(record::to_json(member)),
            R"({"candidate_id":"gepa_c","candidate_index":2,"cost_usd":0.0,"decision":null,)"
            R"("failed_attempts":[],"generation":1,"heldout_candidate_index":0,)"
            R"("next_row_index":0,"parent_id":null,"parent_minibatch_reward":null,)"
            R"("proposal_index":0,"reward_sum":0.0,"rollout_count":0,"row_ids":["e1"],)"
            R"("scores":[],"sensor_frames":[],)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"proposer_calls":0,)"
            R"("rollout_calls":0,"total_tokens":0}})");
}

// Covers the two shapes an evaluation takes: one candidate with its own scores and decision, and a
// group whose results lie in the members.
TEST(GepaActiveEvaluation, FullEvaluationsRoundTrip) {
  GepaActiveEvaluation single;
  single.stage = "candidate_full_train";
  single.candidate_id = "gepa_c";
  single.candidate_index = 3;
  single.generation = 2;
  single.proposal_index = 1;
  single.row_ids = {"e1", "e2"};
  single.next_row_index = 1;
  single.planned_job_id = "effect:x";
  single.effect_id = "x";
  single.reservation_id = "r";
  single.parent_id = "gepa_p";
  single.scores = {{"e1", "t1", 0.5}};
  single.reward_sum = 0.5;
  single.usage = {1, 2, 3, 1, 0};
  single.cost_usd = 0.01;
  single.rollout_count = 1;
  single.parent_minibatch_reward = 0.5;
  single.decision = minibatch_decision();

  GepaActiveEvaluation group;
  group.stage = "heldout";
  // In a group the outer row ids join candidate and row, so the same row e1 can appear once per
  // candidate, while each member lists plain e1.
  group.row_ids = {"gepa_a:e1", "gepa_b:e1"};
  group.candidate_evaluations = {heldout_member("gepa_a", 0), heldout_member("gepa_b", 1)};
  // The list gives out read-only members by index, so even this test has to go through the marked
  // accessor.
  group.candidate_evaluations.mutable_at(1).decision = minibatch_decision();
  for (const GepaActiveEvaluation& evaluation : {single, group}) {
    const Json written = record::to_json(evaluation);
    auto read = record::from_json<GepaActiveEvaluation>(written);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, evaluation);
    // Writing again is checked besides equality, because the text can differ where the record's
    // equality sees none, such as 1 and 1.0 inside free-form metadata.
    EXPECT_EQ(record::to_json(*read), written);
  }
}

TEST(GepaActiveEvaluation, ReaderRules) {
  struct Case {
    const char* json;
    std::string error;  // "" when it reads
  };
  // Null is accepted for the evaluation's optional fields, but candidate_index of a member is a
  // plain number and refuses it. A usage object may be absent, yet once given it must be complete.
  // A null list is an error and not an empty list.
  const Case cases[] = {
      {R"({"candidate_index": null, "decision": null, "heldout_candidate_index": null})", ""},
      {R"({"candidate_evaluations": [{}]})", ""},
      {R"({"candidate_evaluations": [{"candidate_index": null}]})",
       "invalid type: null, expected u64"},
      {R"({"usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 1,
                     "rollout_calls": 1}})",
       "missing field `proposer_calls`"},
      {R"({"usage": null})", "invalid type: null, expected struct UsageTotals"},
      {R"({"scores": null})", "invalid type: null, expected a sequence"},
      {R"({"generation": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"stage": 5})", "invalid type: integer `5`, expected a string"},
      {R"("heldout")", "invalid type: string \"heldout\", expected struct GepaActiveEvaluation"},
      {R"({"candidate_evaluations": [7]})",
       "invalid type: integer `7`, expected struct GepaActiveCandidateEvaluation"},
      {R"(["heldout", null, null, 4])", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(value_error<GepaActiveEvaluation>(parse(c.json)), c.error) << c.json;

  // An empty member reads as a default one, so the leniency of the outer record holds inside the
  // list too.
  auto member = record::from_json<GepaActiveEvaluation>(parse(R"({"candidate_evaluations": [{}]})"));
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->candidate_evaluations.at(0), GepaActiveCandidateEvaluation{});
  // An array fills the fields by position. Stage comes first and generation fourth, and the fields
  // after the end keep their defaults.
  auto positional = record::from_json<GepaActiveEvaluation>(parse(R"(["heldout", null, null, 4])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->generation, 4u);

  // This has to be read from text: a parsed JSON object holds each key once, so the repeated key
  // would already be gone.
  auto duplicate = record::from_json_text<GepaActiveEvaluation>(R"({"stage":"a","stage":"b"})");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().get_if<OptimizerError::Json>()->source.message,
            "duplicate field `stage`");
}

// Reading keeps the stage text as it is and does not judge it. The match with the rollout stages
// is exact in case and spaces, so callers have to ask is_rollout_stage() before acting on a stage
// that was read.
TEST(GepaActiveEvaluation, UnknownStagesReadBackButAreNotRolloutStages) {
  auto read = record::from_json<GepaActiveEvaluation>(parse(R"({"stage": "Heldout"})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->stage, "Heldout");
  for (std::string_view stage : kRolloutStages)
    EXPECT_TRUE(GepaActiveEvaluation::is_rollout_stage(stage)) << stage;
  for (std::string_view stage : {"Heldout", " heldout", "heldout ", "candidate_minibatch_group", ""})
    EXPECT_FALSE(GepaActiveEvaluation::is_rollout_stage(stage)) << stage;
}

TEST(AcceptanceDecision, ReaderRules) {
  const Json written = record::to_json(minibatch_decision());
  EXPECT_EQ(written.size(), 11u);
  EXPECT_TRUE(written.at("candidate_train_reward").is_null());

  // Drops the two fields that may be absent and adds an unknown one, which the reader has to
  // ignore.
  Json sparse = written;
  sparse.erase("candidate_train_reward");
  sparse.erase("score");
  sparse["future_field"] = 1;
  auto read = record::from_json<AcceptanceDecision>(sparse);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->candidate_train_reward.has_value());
  // An absent score becomes a JSON null, the same as a score that was written as null.
  EXPECT_TRUE(read->score.is_null());

  Json no_reason = written;
  no_reason.erase("reason");
  no_reason.erase("comparison_result");
  // Two required fields are gone, and the error names reason, which stands before
  // comparison_result in the positional order.
  EXPECT_EQ(value_error<AcceptanceDecision>(no_reason), "missing field `reason`");
  // Nine positions stop before comparison_result, the tenth and required field, so the length is
  // refused. With ten the read succeeds, since just the optional last field is absent.
  EXPECT_EQ(value_error<AcceptanceDecision>(
                parse(R"(["c", "p", true, false, "r", 0.5, 0.5, null, 0.5])")),
            "invalid length 9, expected struct AcceptanceDecision with 11 elements");
  EXPECT_EQ(value_error<AcceptanceDecision>(
                parse(R"(["c", "p", true, false, "r", 0.5, 0.5, null, 0.5, "tie"])")),
            "");
}

TEST(GepaStepResources, HoldsCopiesOfTheStepInputs) {
  auto client = tavro_optimizer_platform::ContainerClient::for_url("http://127.0.0.1:9/");
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  // The fields are filled by position: the client first, then the train rows as the fourth.
  GepaStepResources resources{*client, {}, {}, {parse(R"({"task_id": "t1"})")}, {}, {}, {},
                              "task"};
  GepaStepResources copy = resources;
  // Growing the copy's rows must leave the original with its single row, so the two share no list.
  copy.train_rows.push_back(parse("{}"));
  EXPECT_EQ(resources.train_rows.size(), 1u);
  // The address was given with a trailing slash, and the client keeps it without one.
  EXPECT_EQ(copy.container_client.base_url(), "http://127.0.0.1:9");
}

// The splitter finds every member and list item of a compact text, whatever its strings hold,
// and refuses what is not an object of members.
TEST(ActiveEvaluationText, SplitsMembersAndListItemsOfCompactText) {
  struct Case {
    const char* text;
    bool object;
    std::vector<std::string> keys;
    // One entry per list member, even when the list is empty, so a list without items differs from
    // a value that is no list.
    std::vector<std::vector<std::string>> items;  // of the list members, in order
  };
  // The third case is the hard one: strings there hold commas, escaped quotes, backslashes and
  // brackets, none of which may end a value or open a list. The refused cases are a null, a bare
  // list and three texts that break off or do not balance.
  const Case cases[] = {
      {"{}", true, {}, {}},
      {R"({"a":1,"b":[]})", true, {R"("a")", R"("b")"}, {{}}},
      {R"({"a":"x,\"]}","b":[{"c":"}\\"},[1,[2]],null,-1.5e+3,"[,"]})", true,
       {R"("a")", R"("b")"},
       {{R"({"c":"}\\"})", "[1,[2]]", "null", "-1.5e+3", R"("[,")"}}},
      {"null", false, {}, {}},
      {"[1]", false, {}, {}},
      {R"({"a":1)", false, {}, {}},
      {R"({"a":[1,2})", false, {}, {}},
      {R"({"a":"x})", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The result carries the text it was made from, and its parts are a start and a size within
    // that text, so they have to be cut out of split.text.
    const auto split = ActiveEvaluationText::split(c.text);
    EXPECT_EQ(split.object, c.object);
    // For a refused text just the flag is checked; its parts carry no meaning the test relies on.
    if (!c.object) continue;
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> items;
    std::string rebuilt = "{";
    for (const auto& m : split.members) {
      keys.push_back(split.text.substr(m.key.begin, m.key.size));
      // The size is above 1 once a member has followed the opening brace, so the first member gets
      // no comma.
      if (rebuilt.size() > 1) rebuilt += ',';
      rebuilt += keys.back() + ':' + split.text.substr(m.value.begin, m.value.size);
      if (!m.list) continue;
      // Starts the list's entry before its items are added, which is what leaves an empty entry
      // for an empty list.
      items.emplace_back();
      for (const auto& item : m.items) items.back().push_back(split.text.substr(item.begin, item.size));
    }
    // Joining the parts with the separators has to give back the input exactly, so nothing was
    // skipped, overlapped or cut short between members.
    EXPECT_EQ(rebuilt + '}', c.text);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(items, c.items);
  }
}

// The changes a save stores, as they follow from the last stored whole text and the new one:
// every member whose value differs, and of a list every item that differs or is new, with the
// list's length; none when the two are not objects with the same keys.
std::optional<std::string> changes_between_whole_texts(const std::string& stored,
                                                       const std::string& now_text) {
  const auto was = ActiveEvaluationText::split(stored);
  const auto now = ActiveEvaluationText::split(now_text);
  // No changes can be expressed against null or against an object with another number of members;
  // the whole text has to be stored then. Equal counts also make the shared index below valid.
  if (!was.object || !now.object || was.members.size() != now.members.size()) return std::nullopt;
  auto at = [](const ActiveEvaluationText::Split& s, ActiveEvaluationText::Part p) {
    return s.text.substr(p.begin, p.size);
  };
  std::string lists;
  std::string members;
  for (std::size_t i = 0; i < now.members.size(); ++i) {
    const auto& n = now.members[i];
    const auto& w = was.members[i];
    // Keys are compared by position, so the same keys in another order also count as different
    // objects.
    if (at(now, n.key) != at(was, w.key)) return std::nullopt;
    // Items are compared one by one only if both sides are lists. If just one is, the value goes
    // whole among the members.
    if (n.list && w.list) {
      std::string items;
      for (std::size_t j = 0; j < n.items.size(); ++j) {
        // An index past the end of the stored list is a new item and counts as changed. Equal
        // items are skipped.
        if (j < w.items.size() && at(now, n.items[j]) == at(was, w.items[j])) continue;
        // Each changed item is written with its index. From [1,2] to [1,3,4] the items are
        // [[1,3],[2,4]] and the length is 3.
        items += (items.empty() ? "[" : ",[") + std::to_string(j) + ',' + at(now, n.items[j]) + ']';
      }
      // A list that merely got shorter has no changed item, so the length decides. From [1,2] to
      // [1] it is still reported, with no items and length 1.
      if (items.empty() && n.items.size() == w.items.size()) continue;
      lists += (lists.empty() ? "" : ",") + at(now, n.key) + ":{\"items\":[" + items +
               "],\"length\":" + std::to_string(n.items.size()) + '}';
    } else if (at(now, n.value) != at(was, w.value)) {
      members += (members.empty() ? "" : ",") + at(now, n.key) + ':' + at(now, n.value);
    }
  }
  // Two equal texts still give a result, with both objects empty. An absent result means that no
  // changes can be stored, not that nothing changed.
  return "{\"lists\":{" + lists + "},\"members\":{" + members + "}}";
}

// Builds a small frame with the same content for the same arguments, so a member rebuilt by a
// later step gets the same text again.
SensorFrame evaluation_text_frame(const std::string& id, const std::string& example) {
  SensorFrame f;
  f.schema_version = "sensor_frame.v1";
  f.sensor_frame_id = id;
  f.candidate_id = "c";
  f.example_id = example;
  f.task_id = example;
  f.split = "heldout";
  f.evaluation_stage = "heldout";
  f.reward = 0.5;
  f.status = "completed";
  f.usage = Json{{"total_tokens", 5}};
  // The value is an integer on purpose; a later step replaces it with 1.0.
  f.metadata = JsonObject{{"n", 1}};
  return f;
}

// Across a run's evaluations (single, grouped, none), whatever changed and whether or not each
// save was stored, the kept text is the record's canonical text and its changes are those of
// the whole texts, byte for byte; a change the record's equality does not see (a zero's sign,
// an integer made a float) is a change of the text all the same.
TEST(ActiveEvaluationText, TextAndChangesAreThoseOfTheWholeTexts) {
  using Evaluation = std::optional<GepaActiveEvaluation>;
  struct Step {
    const char* what;
    std::function<void(Evaluation&)> change;
    // When false, saved() is not called, so the next step's changes must still be measured from
    // the older stored text.
    bool stored;
  };
  auto member = [](const std::string& id) {
    GepaActiveCandidateEvaluation m;
    m.candidate_id = id;
    m.row_ids = {"h1", "h2", "h3"};
    return m;
  };
  // Scoring one row moves the member's counters and also the evaluation's own next_row_index, so
  // such a step changes a list item and a plain member at once.
  auto score = [](Evaluation& e, GepaActiveCandidateEvaluation& m, const std::string& row) {
    m.sensor_frames.push_back(evaluation_text_frame(m.candidate_id + row, row));
    m.scores.push_back({.example_id = row, .task_id = row, .reward = 0.5});
    m.rollout_count += 1;
    m.next_row_index += 1;
    e->next_row_index += 1;
  };
  // Outlives the single steps, so one step can take the members out and the next can put the same
  // values back. The steps reach it by reference.
  std::vector<GepaActiveCandidateEvaluation> gone;
  const std::vector<Step> steps = {
      {"none", [](Evaluation&) {}, true},
      {"a single evaluation",
       [](Evaluation& e) {
         // Replaces a former evaluation whole, so nothing of the previous one carries over into
         // the text.
         e.emplace();
         e->stage = "candidate_full_train";
         e->candidate_id = "c";
         e->row_ids = {"e1", "e2", "e3"};
       },
       true},
      {"its frames grow",
       [](Evaluation& e) {
         e->sensor_frames.push_back(evaluation_text_frame("f1", "e1"));
         e->scores.push_back({.example_id = "e1", .task_id = "e1", .reward = 0.5});
       },
       true},
      {"unchanged", [](Evaluation&) {}, true},
      {"more frames, not stored",
       [](Evaluation& e) {
         e->sensor_frames.push_back(evaluation_text_frame("f2", "e2"));
         e->sensor_frames.push_back(evaluation_text_frame("f3", "e3"));
       },
       false},
      {"one dropped again and the first changed",
       [](Evaluation& e) {
         // The last stored text has the frame f1 alone. After this step f1 is changed and f2 is
         // new, so the changes hold the items 0 and 1 and the length 2; f3 came and went between
         // saves and must not show.
         e->sensor_frames.pop_back();
         e->sensor_frames[0].status = "failed";
       },
       true},
      {"a zero's sign", [](Evaluation& e) { e->sensor_frames[1].reward = 0.0; }, true},
      {"", [](Evaluation& e) { e->sensor_frames[1].reward = -0.0; }, true},
      {"an integer made a float",
       [](Evaluation& e) {
         JsonObject metadata = e->sensor_frames[1].metadata.value();
         // The JSON values 1 and 1.0 are equal, so a comparison of records would miss this, while
         // the text goes from 1 to 1.0.
         metadata["n"] = 1.0;
         e->sensor_frames[1].metadata = metadata;
       },
       true},
      {"a heldout group",
       [&](Evaluation& e) {
         // Going from the single evaluation to a group also empties the outer frames and scores,
         // which shows up as lists of length 0.
         e.emplace();
         e->stage = "heldout";
         e->candidate_evaluations = {member("a"), member("b"), member("c")};
       },
       true},
      {"members scored",
       [&](Evaluation& e) {
         for (auto& m : e->candidate_evaluations.mutable_all()) score(e, m, "h1");
       },
       true},
      {"one member scored",
       [&](Evaluation& e) { score(e, e->candidate_evaluations.mutable_at(1), "h2"); },
       true},
      {"every member gone, not stored",
       [&](Evaluation& e) {
         // The step is not stored, so the last stored text still has all three members while the
         // kept state has none.
         gone = e->candidate_evaluations.all();
         e->candidate_evaluations.mutable_all().clear();
       },
       false},
      {"and back as they were, the second changed",
       [&](Evaluation& e) {
         for (const auto& m : gone) e->candidate_evaluations.push_back(m);
         // Measured from the stored text just the member at index 1 differs, although the whole
         // list was rebuilt since the last update.
         e->candidate_evaluations.mutable_at(1).reward_sum = 2.0;
       },
       true},
      {"a frame changed and changed back, not stored",
       [](Evaluation& e) { e->candidate_evaluations.mutable_at(0).sensor_frames[0].reward = 1.0; },
       false},
      {"",
       [](Evaluation& e) { e->candidate_evaluations.mutable_at(0).sensor_frames[0].reward = 0.5; },
       false},
      {"members dropped, not stored",
       [](Evaluation& e) { e->candidate_evaluations.mutable_all().resize(1); },
       false},
      {"and others in their place",
       [&](Evaluation& e) {
         // The previous step cut the list to one member without a save. Index 1 now holds an
         // unscored b where a scored one was stored, and index 2 holds d in place of c.
         e->candidate_evaluations.push_back(member("b"));
         e->candidate_evaluations.push_back(member("d"));
       },
       true},
      {"a member's frames emptied",
       [](Evaluation& e) {
         // Frames and scores shrink to nothing inside a member while its counters stay, so the
         // member has to be written again as a whole item.
         e->candidate_evaluations.mutable_at(0).sensor_frames.clear();
         e->candidate_evaluations.mutable_at(0).scores.clear();
       },
       true},
      {"no members", [](Evaluation& e) { e->candidate_evaluations.mutable_all().clear(); }, true},
      {"members and frames at once",
       [&](Evaluation& e) {
         e->candidate_evaluations = {member("a")};
         e->sensor_frames = {evaluation_text_frame("g", "h1")};
       },
       true},
      {"none again, not stored", [](Evaluation& e) { e.reset(); }, false},
      {"a group again",
       [&](Evaluation& e) {
         e.emplace();
         e->stage = "heldout";
         // The step before dropped the evaluation without a save, so these members are compared
         // with the stored text from before that and not with null.
         e->candidate_evaluations = {member("a"), member("z")};
         score(e, e->candidate_evaluations.mutable_at(1), "h3");
       },
       true},
      {"none", [](Evaluation& e) { e.reset(); }, true},
  };
  // One object lives through all steps, so stale parts left by any earlier step would show up in a
  // later comparison.
  ActiveEvaluationText kept;
  Evaluation evaluation;
  std::optional<std::string> stored;  // the last stored whole text
  std::size_t with_changes = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + steps[i].what);
    steps[i].change(evaluation);
    kept.update(evaluation);
    // An absent evaluation has the text null, which is no object, so the steps into and out of it
    // can have no changes.
    const std::string whole = evaluation ? record::canonical_text(*evaluation) : "null";
    std::string text;
    kept.write_text(text);
    EXPECT_EQ(text, whole);
    // The size is reported without writing the text and has to agree with it to the byte.
    EXPECT_EQ(kept.text_bytes(), whole.size());
    const auto expected = stored ? changes_between_whole_texts(*stored, whole) : std::nullopt;
    // Stops on a mismatch, since asking for changes makes sense only when both sides agree that
    // there are any.
    ASSERT_EQ(kept.has_changes(), expected.has_value());
    if (expected) {
      std::string changes;
      kept.write_changes(changes);
      EXPECT_EQ(changes, *expected);
      ++with_changes;
    }
    // Without a save neither kept nor the expected side moves its base, so both go on comparing
    // with the same older text.
    if (!steps[i].stored) continue;
    kept.saved();
    stored = whole;
  }
  // Guards the table itself: if its steps were changed so that few could be expressed as changes,
  // the comparison above would hardly run and the test would still pass.
  EXPECT_GE(with_changes, 15u);
}


// A group's members are reachable for writing only through the marked accessors: a write in
// place through a reader does not compile, so no change can escape the save's marks.
template <typename E>
constexpr bool member_writable_by_index =
    requires(E& e) { e.candidate_evaluations[0].reward_sum = 1.0; };
// The parameter E makes the expression depend on a template argument. Without that, an expression
// that is not valid would stop compilation instead of giving false.
template <typename E>
constexpr bool member_writable_by_iterator =
    requires(E& e) { e.candidate_evaluations.begin()->reward_sum = 1.0; };
template <typename E>
constexpr bool member_writable_by_front =
    requires(E& e) { e.candidate_evaluations.front().rollout_count = 1; };
template <typename E>
constexpr bool members_reachable_as_vector = requires(E& e) {
  // Asks for a reference that allows writing. Copying the members out as a plain vector stays
  // possible, and a step below does so.
  static_cast<std::vector<GepaActiveCandidateEvaluation>&>(e.candidate_evaluations);
};
template <typename E>
constexpr bool member_writable_marked =
    requires(E& e) { e.candidate_evaluations.mutable_at(0).reward_sum = 1.0; };
static_assert(!member_writable_by_index<GepaActiveEvaluation>);
static_assert(!member_writable_by_iterator<GepaActiveEvaluation>);
static_assert(!member_writable_by_front<GepaActiveEvaluation>);
static_assert(!members_reachable_as_vector<GepaActiveEvaluation>);
// The counterpart to the refusals above: the same kind of write does compile through the accessor,
// so they do not hold merely because a name is misspelled.
static_assert(member_writable_marked<GepaActiveEvaluation>);

// A save writes again only the members changed since its last update; whichever way a member
// changes (each marked accessor, a whole new list, the evaluation replaced by a copy taken
// before a save, by one read back from its JSON, by a copy changed and put back), the kept text
// is still the record's canonical text and its changes those of the whole texts.
TEST(ActiveEvaluationText, MembersChangedThroughEachMutatorAreWrittenAgain) {
  using Evaluation = std::optional<GepaActiveEvaluation>;
  auto member = [](const std::string& id) {
    GepaActiveCandidateEvaluation m;
    m.candidate_id = id;
    m.row_ids = {"h1", "h2"};
    return m;
  };
  // Unlike the helper of the previous test, this one touches nothing but the member, so only the
  // accessor used to reach it can tell the save that something changed.
  auto score = [](GepaActiveCandidateEvaluation& m, const std::string& row) {
    m.sensor_frames.push_back(evaluation_text_frame(m.candidate_id + row, row));
    m.scores.push_back({.example_id = row, .task_id = row, .reward = 0.25});
    m.rollout_count += 1;
  };
  // Has to be declared before the steps, which refer to it, and must live until the last of them
  // has run.
  std::optional<GepaActiveEvaluation> copy;  // taken by one step, put back by a later one
  struct Step {
    const char* what;
    std::function<void(Evaluation&)> change;
    bool stored = true;
  };
  const std::vector<Step> steps = {
      {"a group",
       [&](Evaluation& e) {
         e.emplace();
         e->stage = "heldout";
         e->candidate_evaluations = {member("a"), member("b"), member("c")};
       }},
      {"mutable_at", [&](Evaluation& e) { score(e->candidate_evaluations.mutable_at(1), "h1"); }},
      {"mutable_back",
       [&](Evaluation& e) { score(e->candidate_evaluations.mutable_back(), "h1"); }},
      {"push_back", [&](Evaluation& e) { e->candidate_evaluations.push_back(member("d")); }},
      {"mutable_all, reordered",
       [&](Evaluation& e) {
         auto& all = e->candidate_evaluations.mutable_all();
         // Swaps a and c. The members themselves are unchanged, but changes go by position, so the
         // items 0 and 2 must both be written.
         std::swap(all[0], all[2]);
       }},
      {"a whole new list",
       [&](Evaluation& e) {
         // The list converts to a plain vector by copying, so the edits below touch the copy until
         // it is assigned back.
         std::vector<GepaActiveCandidateEvaluation> members = e->candidate_evaluations;
         score(members[0], "h2");
         e->candidate_evaluations = std::move(members);
       }},
      {"a copy taken", [&](Evaluation& e) { copy = *e; }},
      {"a member changed after the copy",
       [&](Evaluation& e) {
         // The copy taken one step earlier lacks this decision. Putting it back calls no accessor
         // on the member, yet the text has to lose the decision again.
         e->candidate_evaluations.mutable_at(2).decision = minibatch_decision();
       }},
      {"the copy, older than the stored save, put back", [&](Evaluation& e) { e = *copy; }},
      {"a copy changed and put back",
       [&](Evaluation& e) {
         // The change is made in a separate object and moved in afterwards, so the mark must
         // travel with the list and not with the variable.
         GepaActiveEvaluation changed = *e;
         score(changed.candidate_evaluations.mutable_at(3), "h2");
         e = std::move(changed);
       }},
      {"changed, not stored",
       [&](Evaluation& e) { e->candidate_evaluations.mutable_at(0).reward_sum = 2.0; }, false},
      {"and changed back",
       [&](Evaluation& e) { e->candidate_evaluations.mutable_at(0).reward_sum = 0.0; }},
      {"read back from its JSON",
       [&](Evaluation& e) {
         // The list that was read back shares nothing with the former one although its values are
         // equal. The scoring below then changes one member, and the changes must name that one
         // alone.
         auto read = record::from_json<GepaActiveEvaluation>(record::to_json(*e));
         // Inside a lambda a failed assertion leaves just the lambda, so the test goes on with the
         // unchanged evaluation.
         ASSERT_TRUE(read.has_value());
         e = std::move(*read);
         score(e->candidate_evaluations.mutable_at(1), "h2");
       }},
      {"the evaluation's own members beside its members",
       [&](Evaluation& e) {
         e->next_row_index = 3;
         e->sensor_frames.push_back(evaluation_text_frame("own", "h1"));
       }},
      {"one member erased",
       [&](Evaluation& e) {
         auto& all = e->candidate_evaluations.mutable_all();
         // The members behind the erased one move up, so the items 1 and 2 differ and the length
         // falls from 4 to 3.
         all.erase(all.begin() + 1);
       }},
      {"none", [](Evaluation& e) { e.reset(); }},
      {"the copy again, after none", [&](Evaluation& e) { e = *copy; }},
  };
  ActiveEvaluationText kept;
  Evaluation evaluation;
  std::optional<std::string> stored;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + steps[i].what);
    steps[i].change(evaluation);
    // Has to follow each change, since the text and the changes checked below come from the state
    // taken in here.
    kept.update(evaluation);
    const std::string whole = evaluation ? record::canonical_text(*evaluation) : "null";
    std::string text;
    kept.write_text(text);
    EXPECT_EQ(text, whole);
    EXPECT_EQ(kept.text_bytes(), whole.size());
    // The base is the last stored text and not the previous step's, which matters after the step
    // that is not stored: its change is undone by the next one, so nothing may be left to report.
    const auto expected = stored ? changes_between_whole_texts(*stored, whole) : std::nullopt;
    ASSERT_EQ(kept.has_changes(), expected.has_value());
    if (expected) {
      std::string changes;
      kept.write_changes(changes);
      EXPECT_EQ(changes, *expected);
    }
    if (!steps[i].stored) continue;
    kept.saved();
    stored = whole;
  }
}

}  // namespace
}  // namespace tavro_gepa
