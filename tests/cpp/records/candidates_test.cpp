/*
 * Checks how candidate payload, delta, plan link, frontier cell and acceptance decision records
 * are derived from their inputs. In each case from_input computes a stable id from the identifying
 * parts, plus whatever the record adds: a payload hash, the changed fields and target levers, or a
 * decision with its stage and reason. record::to_json then gives the written form, which is
 * compared member by member or as whole text through stable_json. Values nested far deeper than
 * usual are also passed through the comparison and the hashing.
 */
#include "tavro_optimizer_platform/records/candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

// JSON has no NaN, so records holding this value are expected to write null in its place.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CandidateIds, WorkedExampleAndPartOrder) {
  // The literal fixes the output of stable_id itself. The other tests compare with a stable_id
  // call and would follow along if the hashing changed, so this line is what protects ids that are
  // already stored.
  EXPECT_EQ(stable_id("candpayload", {"abc"}), "candpayload_a4ef7ad13994a412");
  CandidatePayloadRecord payload = CandidatePayloadRecord::from_input({.candidate_id = "abc"});
  EXPECT_EQ(payload.candidate_payload_id, "candpayload_a4ef7ad13994a412");

  // Takes the parent first, in the order the id uses, although the input names the child first.
  auto delta = [](std::string parent, std::string child) {
    return CandidateDeltaRecord::from_input(
               {.candidate_id = std::move(child), .parent_candidate_id = std::move(parent)})
        .candidate_delta_id;
  };
  EXPECT_EQ(delta("p", "c"), stable_id("canddelta", {"p", "c"}));
  // Swapping parent and child must change the id, so the order of the parts counts.
  EXPECT_NE(delta("p", "c"), delta("c", "p"));
}

TEST(CandidatePayloadRecord, HashCoversPayloadAndBundleUnnormalised) {
  CandidatePayloadRecordInput input{
      .parent_id = "seed", .candidate_id = "c1", .source = "proposer", .status = "registered",
      .payload = parse(R"({"system": "x", "run_id": "r1"})"),
      .lever_bundle = parse(R"({"values": {"system": "x"}})")};
  CandidatePayloadRecord r = CandidatePayloadRecord::from_input(input);
  // The hashed text has its keys sorted at every level: lever_bundle comes before payload, and
  // run_id before system although the input has them the other way round.
  EXPECT_EQ(r.payload_hash,
            sha256_text(R"({"lever_bundle":{"values":{"system":"x"}},)"
                        R"("payload":{"run_id":"r1","system":"x"}})"));
  // A member that the cache normalisation would drop still counts.
  input.payload["run_id"] = "r2";
  EXPECT_NE(CandidatePayloadRecord::from_input(input).payload_hash, r.payload_hash);

  Json written = record::to_json(r);
  EXPECT_EQ(written.at("schema_version"), "candidate_payload.v1");
  EXPECT_EQ(written.at("parent_id"), "seed");
  EXPECT_EQ(written.at("metadata"), Json::object());
  // Fixes the number of members, so one that is added or dropped by accident fails here.
  EXPECT_EQ(written.size(), 10u);
  // A record without a parent still writes parent_id, as null.
  EXPECT_TRUE(record::to_json(CandidatePayloadRecord::from_input({})).at("parent_id").is_null());
}

TEST(CandidateDeltaRecord, ChangedFieldsAndTargetLevers) {
  // `changed` holds dotted paths that start at "payload"; `levers` is the expected target_levers.
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    const char* after_bundle;
    std::vector<std::string> changed;
    std::vector<std::string> levers;
    const char* operation;
  };
  // Target levers come from the first source that yields one: the strings in mutated_lever_ids,
  // then the top-level payload keys that changed, then the keys of the bundle's values. In the
  // first case b and c changed, so q is not used; in "mutated ids win" the 5 and the second "m"
  // are dropped. The operation is a mutation as soon as there is a changed field or a lever:
  // "empty key skipped" has only the former, "values keys as last resort" only the latter.
  const Case cases[] = {
      {"changed and added fields", R"({"a": "x", "b": "y"})", R"({"a": "x", "b": "z", "c": "w"})",
       R"({"values": {"q": "t"}})", {"payload.b", "payload.c"}, {"b", "c"},
       "lever_bundle_mutation"},
      {"removed field", R"({"a": "x", "b": "y"})", R"({"a": "x"})", "null", {"payload.b"}, {"b"},
       "lever_bundle_mutation"},
      {"nested values", R"({"a": {"k": 1}})", R"({"a": {"k": 2}})", "{}", {"payload.a.k"}, {"a"},
       "lever_bundle_mutation"},
      {"arrays compared whole", R"({"a": [1, 2]})", R"({"a": [1, 3]})", "{}", {"payload.a"}, {"a"},
       "lever_bundle_mutation"},
      {"mutated ids win", R"({"a": "x"})", R"({"a": "y"})",
       R"({"mutated_lever_ids": ["m", 5, "m"], "values": {"v": "1"}})", {"payload.a"}, {"m"},
       "lever_bundle_mutation"},
      {"values keys as last resort", R"({"a": "x"})", R"({"a": "x"})",
       R"({"mutated_lever_ids": [], "values": {"p": "t"}})", {}, {"p"}, "lever_bundle_mutation"},
      {"nothing changed", R"({"a": "x"})", R"({"a": "x"})", "null", {}, {},
       "candidate_lineage_observed"},
      {"payloads not objects", "null", R"("text")", R"({"values": {"v": "1"}})", {"payload"},
       {"v"}, "lever_bundle_mutation"},
      {"empty key skipped", R"({"": "x"})", R"({"": "y"})", "null", {"payload."}, {},
       "lever_bundle_mutation"},
  };
  for (const Case& c : cases) {
    // The bundle before is the same in every case and differs from each bundle after, yet "nothing
    // changed" reports no lever and no mutation. A bundle difference alone therefore does not
    // count as a change.
    CandidateDeltaRecord r = CandidateDeltaRecord::from_input({
        .candidate_id = "c",
        .parent_candidate_id = "p",
        .before_payload = parse(c.before),
        .before_lever_bundle = parse(R"({"values": {"old": "1"}})"),
        .after_payload = parse(c.after),
        .after_lever_bundle = parse(c.after_bundle),
    });
    EXPECT_EQ(r.changed_fields, c.changed) << c.name;
    EXPECT_EQ(r.target_levers, c.levers) << c.name;
    EXPECT_EQ(r.operation_kind, c.operation) << c.name;
  }
}

TEST(CandidateDeltaRecord, WrittenForm) {
  CandidateDeltaRecord r = CandidateDeltaRecord::from_input({
      .candidate_id = "c",
      .parent_candidate_id = "p",
      .source = "proposer",
      .status = "registered",
      .before_payload = parse(R"({"a": "x"})"),
      .before_lever_bundle = Json(nullptr),
      .after_payload = parse(R"({"a": "y"})"),
      .after_lever_bundle = parse(R"({"values": {"a": "y"}})"),
  });
  // Comparing the whole text fixes the member names, their sorted order and the nulls at once. The
  // four flat inputs end up grouped under before and after, and the rationale is put together from
  // the two ids.
  EXPECT_EQ(stable_json(record::to_json(r)),
            R"({"after":{"lever_bundle":{"values":{"a":"y"}},"payload":{"a":"y"}},)"
            R"("before":{"lever_bundle":null,"payload":{"a":"x"}},)"
            R"("candidate_delta_id":")" + stable_id("canddelta", {"p", "c"}) + R"(",)"
            R"("candidate_id":"c","changed_fields":["payload.a"],"metadata":{},)"
            R"("operation_kind":"lever_bundle_mutation","parent_candidate_id":"p",)"
            R"("rationale":"candidate c derived from parent p","schema_version":"candidate_delta.v1",)"
            R"("source":"proposer","status":"registered","target_levers":["a"]})");
}

TEST(CandidateDeltaRecord, DeepValuesAreComparedWholeAtTheReaderLimit) {
  Json before = "x";
  Json after = "y";
  for (int i = 0; i < 400; ++i) {
    // Wraps the value from the inside out; moving it avoids copying the whole chain on each pass.
    before = Json{{"k", std::move(before)}};
    after = Json{{"k", std::move(after)}};
  }
  std::set<std::string> changed;
  collect_changed_fields("payload", before, after, changed);
  ASSERT_EQ(changed.size(), 1u);
  const std::string& path = *changed.begin();
  // Every level descended adds one ".k" to the path, so the dots count the depth reached. At
  // kJsonMaxDepth the comparison stops descending and reports the differing rest as one path.
  EXPECT_EQ(std::count(path.begin(), path.end(), '.'), kJsonMaxDepth);
}

// {"k": {"k": ... leaf}} `depth` levels deep, built in place (a copy would recurse).
Json deep_chain(int depth, Json leaf) {
  Json root = Json::object();
  // cursor always points to the innermost object. The loop adds depth - 1 objects below the root
  // and the leaf goes under the last one, so a depth of 1 gives {"k": leaf}.
  Json* cursor = &root;
  for (int i = 1; i < depth; ++i) cursor = &((*cursor)["k"] = Json::object());
  (*cursor)["k"] = std::move(leaf);
  return root;
}

TEST(CandidateRecords, ValuesFarDeeperThanAnyStackAreHandled) {
  constexpr int kDepth = 100'000;
  std::set<std::string> changed;
  collect_changed_fields("payload", deep_chain(kDepth, "x"), deep_chain(kDepth, "y"), changed);
  ASSERT_EQ(changed.size(), 1u);
  // The result is the same as for 400 levels: the cut depends on the limit, not on how deep the
  // input goes.
  EXPECT_EQ(std::count(changed.begin()->begin(), changed.begin()->end(), '.'), kJsonMaxDepth);

  CandidatePayloadRecordInput input;
  input.candidate_id = "c";
  input.payload = deep_chain(kDepth, 1);
  input.lever_bundle = Json::object();
  // Must be taken before input is moved from on the next line.
  const std::string payload_text = stable_json(input.payload);
  CandidatePayloadRecord r = CandidatePayloadRecord::from_input(std::move(input));
  // The expected text is wrapped by hand around the payload's own stable text, so the hash must
  // cover all 100,000 levels, not a shortened form.
  EXPECT_EQ(r.payload_hash,
            sha256_text(R"({"lever_bundle":{},"payload":)" + payload_text + "}"));
}

TEST(PlanLinkRecord, IdIgnoresStatusAndConfidence) {
  PlanLinkRecordInput input{.source_type = "candidate", .source_id = "c1",
                            .target_type = "candidate_payload", .target_id = "cp1",
                            .relation = "has_payload", .status = "active", .confidence = 1.0};
  PlanLinkRecord first = PlanLinkRecord::from_input(input);
  // Both fields may change during the life of a link; the id must stay the same so that the later
  // record still refers to the same link.
  input.status = "stale";
  input.confidence = kNaN;
  PlanLinkRecord second = PlanLinkRecord::from_input(input);
  EXPECT_EQ(first.plan_link_id, second.plan_link_id);
  EXPECT_EQ(first.plan_link_id,
            stable_id("planlink", {"candidate", "c1", "candidate_payload", "cp1", "has_payload"}));
  // The relation is one of the five id parts, so the same two ends with another relation make a
  // different link.
  input.relation = "derived_from";
  EXPECT_NE(PlanLinkRecord::from_input(input).plan_link_id, first.plan_link_id);
  // The NaN set above has no JSON form and is written as null.
  EXPECT_TRUE(record::to_json(second).at("confidence").is_null());
  EXPECT_EQ(record::to_json(first).at("schema_version"), "plan_link.v1");
}

TEST(FrontierCellRecord, IdIgnoresRankAndScore) {
  FrontierCellRecordInput input{.score_vector = parse(R"({"reward": 0.5})"),
                                .frontier_name = "pareto", .candidate_id = "c1",
                                .source = "engine", .status = "active", .split = "train",
                                .objective = "reward", .rank = 1, .score = 0.5};
  FrontierCellRecord first = FrontierCellRecord::from_input(input);
  // Rank and score move as the frontier is recomputed, while the cell keeps its identity.
  input.rank = 3;
  input.score = std::numeric_limits<double>::infinity();
  FrontierCellRecord moved = FrontierCellRecord::from_input(input);
  EXPECT_EQ(first.frontier_cell_id, moved.frontier_cell_id);
  // The parts are the frontier name, split, objective and candidate, in that order; source and
  // status are not among them.
  EXPECT_EQ(first.frontier_cell_id, stable_id("frontier", {"pareto", "train", "reward", "c1"}));
  Json written = record::to_json(moved);
  // Infinity is written as null, just like NaN.
  EXPECT_TRUE(written.at("score").is_null());
  EXPECT_TRUE(written.at("parent_candidate_id").is_null());
  EXPECT_EQ(written.at("rank"), 3);
  EXPECT_EQ(written.at("score_vector"), parse(R"({"reward": 0.5})"));
}

// ---------------------------------------------------------------------------------------------
// Acceptance decisions

TEST(AcceptanceDecisionRecord, StatusTable) {
  // `status` is the candidate status given as input; `record_status` is what the record's own
  // status field must become.
  struct Case {
    const char* status;
    bool has_parent;
    const char* decision;
    const char* stage;
    const char* record_status;
    const char* reason;
  };
  // Statuses are matched exactly. "Accepted" and "accepted " are neither case-folded nor trimmed,
  // so they fall to the generic observed row, and the reason quotes them raw, which explains the
  // double space in the last one. full_train_evaluated is the status shown with two meanings: with
  // a parent it is only observed, without one it is the seed's final decision.
  const Case cases[] = {
      {"accepted", true, "accepted", "full_train", "final",
       "candidate accepted after full-train evaluation"},
      {"registered", true, "pending", "registered", "pending",
       "candidate registered and awaiting evaluation"},
      {"deferred_budget", true, "deferred", "budget", "final",
       "candidate deferred because the run budget was exhausted"},
      {"rejected_minibatch", true, "rejected", "minibatch", "final",
       "candidate rejected at minibatch evaluation"},
      {"rejected_full_train", true, "rejected", "full_train", "final",
       "candidate rejected at full-train evaluation"},
      {"minibatch_evaluated", true, "evaluated", "minibatch", "observed",
       "candidate has a minibatch evaluation without a terminal acceptance status"},
      {"full_train_evaluated", true, "evaluated", "full_train", "observed",
       "candidate has a full-train evaluation without a terminal acceptance status"},
      {"full_train_evaluated", false, "seed", "seed_full_train", "final",
       "seed candidate evaluated on the full train split"},
      {"Accepted", true, "observed", "unknown", "observed", "candidate status Accepted observed"},
      {"accepted ", true, "observed", "unknown", "observed", "candidate status accepted  observed"},
  };
  for (const Case& c : cases) {
    AcceptanceDecisionRecordInput input;
    input.candidate_id = "c1";
    input.status = c.status;
    // Otherwise the parent stays unset, which is what marks the candidate as a seed.
    if (c.has_parent) input.parent_candidate_id = "p1";
    AcceptanceDecisionRecord r = AcceptanceDecisionRecord::from_input(std::move(input));
    EXPECT_EQ(r.decision, c.decision) << c.status;
    EXPECT_EQ(r.stage, c.stage) << c.status;
    EXPECT_EQ(r.status, c.record_status) << c.status;
    EXPECT_EQ(r.reason, c.reason) << c.status;
  }
}

TEST(AcceptanceDecisionRecord, AlgorithmProvidedDecision) {
  struct Case {
    const char* metadata;
    const char* decision;
    const char* stage;
    const char* status;
    const char* reason;
  };
  // The metadata takes over only if its decision is a string that is not blank after trimming. A
  // decision of 1, or one made only of white space such as U+3000, leaves the status table in
  // charge, and the stage given beside it is ignored too. Once the decision counts, each other
  // member is judged by itself: a blank stage becomes "algorithm" and a non-string status becomes
  // "observed".
  const Case cases[] = {
      {R"({"platform_acceptance_decision": "  keep \n"})", "keep", "algorithm", "observed",
       "candidate status rejected_minibatch observed with algorithm-provided acceptance metadata"},
      {R"({"platform_acceptance_decision": "keep", "platform_acceptance_stage": " merge ",
           "platform_acceptance_status": "final", "platform_acceptance_reason": " why "})",
       "keep", "merge", "final", "why"},
      {R"({"platform_acceptance_decision": "keep", "platform_acceptance_stage": " ",
           "platform_acceptance_status": 1})",
       "keep", "algorithm", "observed",
       "candidate status rejected_minibatch observed with algorithm-provided acceptance metadata"},
      {R"({"platform_acceptance_decision": 1, "platform_acceptance_stage": "merge"})", "rejected",
       "minibatch", "final", "candidate rejected at minibatch evaluation"},
      {R"({"platform_acceptance_decision": "\u3000 ", "platform_acceptance_stage": "merge"})",
       "rejected", "minibatch", "final", "candidate rejected at minibatch evaluation"},
  };
  for (const Case& c : cases) {
    AcceptanceDecisionRecordInput input;
    input.candidate_id = "c1";
    input.status = "rejected_minibatch";
    input.metadata = parse(c.metadata).get<JsonObject>();
    AcceptanceDecisionRecord r = AcceptanceDecisionRecord::from_input(input);
    EXPECT_EQ(r.decision, c.decision) << c.metadata;
    EXPECT_EQ(r.stage, c.stage) << c.metadata;
    EXPECT_EQ(r.status, c.status) << c.metadata;
    EXPECT_EQ(r.reason, c.reason) << c.metadata;
    // Trimming applies only to the derived fields; the metadata is stored exactly as it came.
    EXPECT_EQ(r.metadata, input.metadata) << c.metadata;
  }
}

TEST(AcceptanceDecisionRecord, ScoreAndWrittenForm) {
  AcceptanceDecisionRecordInput input;
  input.candidate_id = "c1";
  input.status = "accepted";
  input.candidate_minibatch_reward = 0.75;
  input.candidate_train_reward = kNaN;
  AcceptanceDecisionRecord built = AcceptanceDecisionRecord::from_input(input);
  EXPECT_EQ(built.acceptance_decision_id, stable_id("acceptance", {"c1"}));
  // No score was given, so the score object is built from the five reward fields. Unset rewards
  // and the NaN are written as null rather than left out, both at the top level and inside score.
  EXPECT_EQ(stable_json(record::to_json(built)),
            R"({"acceptance_decision_id":")" + stable_id("acceptance", {"c1"}) + R"(",)"
            R"("candidate_id":"c1","candidate_minibatch_reward":0.75,"candidate_train_reward":null,)"
            R"("decision":"accepted","heldout_reward":null,"metadata":{},)"
            R"("parent_candidate_id":null,"parent_minibatch_reward":null,"parent_train_reward":null,)"
            R"("reason":"candidate accepted after full-train evaluation",)"
            R"("schema_version":"acceptance_decision.v1",)"
            R"("score":{"candidate_minibatch_reward":0.75,"candidate_train_reward":null,)"
            R"("heldout_reward":null,"parent_minibatch_reward":null,"parent_train_reward":null},)"
            R"("stage":"full_train","status":"final"})");

  // A score that was given is kept as it is, even when it is empty or not an object, and nothing
  // is derived in its place.
  for (const char* given : {"{}", R"("text")"}) {
    input.score = parse(given);
    EXPECT_EQ(AcceptanceDecisionRecord::from_input(input).score, parse(given)) << given;
  }
  // The id depends on the candidate alone, so a later decision with another status has the same
  // id.
  input.status = "registered";
  EXPECT_EQ(AcceptanceDecisionRecord::from_input(input).acceptance_decision_id,
            built.acceptance_decision_id);
}

}  // namespace
}  // namespace tavro_optimizer_platform
