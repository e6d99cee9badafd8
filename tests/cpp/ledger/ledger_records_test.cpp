/*
 * Checks how ledger records turn plain inputs into a status, a stable identifier and JSON text.
 * Small builders hold most inputs constant so that a test can vary one at a time and pin down
 * which of them reach an identifier and which are left out. Expected values come from goldens,
 * from hashes computed independently, or from case tables written out by hand. Records that need
 * the time read it from a FakeEnv, which the golden tests set to kAt first. The tests share only
 * constants and builders, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ledger_test_support.hpp"
#include "tavro_optimizer_platform/ledger/evidence.hpp"
#include "tavro_optimizer_platform/ledger/invariants.hpp"
#include "tavro_optimizer_platform/ledger/projections.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"

namespace tavro_optimizer_platform {
namespace {

using ledger_test::completed_frame;
using ledger_test::expect_golden;
using test_support::parse;

// 1700000000 seconds after the Unix epoch is 2023-11-14T22:13:20Z. Goldens of records that take
// their time from the environment depend on this value, so changing it means regenerating them.
const Env::WallTime kAt = Env::WallTime(std::chrono::seconds(1700000000));

// ---------------------------------------------------------------------------------------------
// Invariant reports and projection freshness

invariants::InvariantViolation violation(std::string_view severity, std::string_view subject) {
  // Only severity and subject vary between callers. The remaining fields are fixed, so violations
  // from this helper with the same severity and subject compare equal.
  invariants::InvariantViolationInput in;
  in.run_id = "run-1";
  in.invariant_id = "rule";
  in.severity = severity;
  in.subject_type = "candidate";
  in.subject_id = subject;
  in.message = "m";
  return invariants::InvariantViolation::make(std::move(in));
}

// The status comes from the severities alone: an empty list passes, one exact "error" anywhere
// fails the report, and anything else in the list gives "warn". Matching is case-sensitive, so
// "Error" and "ERROR" count as unrecognised severities and still only warn.
TEST(InvariantReport, StatusRule) {
  using invariants::InvariantReport;
  struct Case {
    std::vector<std::string> severities;
    const char* status;
  };
  const Case cases[] = {
      {{}, "pass"},
      {{"warning", "info"}, "warn"},
      {{"warning", "info", "error"}, "fail"},
      {{"error", "info"}, "fail"},
      {{"Error"}, "warn"},
      {{"ERROR", "unknown"}, "warn"},
  };
  for (const auto& c : cases) {
    std::vector<invariants::InvariantViolation> list;
    // The subject is built from the size before the push, so a three-entry row yields c0, c1 and
    // c2, and the order check on report.violations below can tell the entries apart.
    for (const auto& s : c.severities) list.push_back(violation(s, "c" + std::to_string(list.size())));
    auto report = InvariantReport::make("run-1", "t", list, Json{{"k", 1}});
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.violation_count, c.severities.size());
    EXPECT_EQ(report.violations, list);
    EXPECT_EQ(report.summary, (Json{{"k", 1}}));
  }
  // python3: sha256(b"invreport\0run-1\0workspace_invariants")[:16]
  EXPECT_EQ(InvariantReport::make("run-1", "t", {}, nullptr).report_id, "invreport_d5ee683ba7e3d722");
  // A different time, a violation and another summary leave the identifier unchanged, so
  // rebuilding the report for the same run yields the same report_id. Only the run is varied in
  // the check that follows, and that does change it.
  EXPECT_EQ(InvariantReport::make("run-1", "later", {violation("error", "x")}, 1).report_id,
            "invreport_d5ee683ba7e3d722");
  EXPECT_NE(InvariantReport::make("run-2", "t", {}, nullptr).report_id, "invreport_d5ee683ba7e3d722");
}

// A count mismatch has no natural subject, so the record uses the type "projection" with the
// invariant's own name as subject. That is why the name appears twice in the hashed parts below.
TEST(InvariantViolation, CountMismatchGolden) {
  using invariants::InvariantViolation;
  auto v = InvariantViolation::count_mismatch("run-1", "rollouts_match_sensor_frames", "error",
                                              "sensor_frames", "rollouts", "equal", 4, 3);
  expect_golden(v.serialize(), "invariant_violation");
  EXPECT_EQ(v.violation_id, invariants::stable_id("invvio", {"run-1", "rollouts_match_sensor_frames",
                                                             "projection",
                                                             "rollouts_match_sensor_frames"}));
  // Severity, comparison and both counts differ here, yet the identifier must match: a mismatch
  // that grows from 4 against 3 to 9 against 1 remains the same violation.
  auto other = InvariantViolation::count_mismatch("run-1", "rollouts_match_sensor_frames",
                                                  "warning", "sensor_frames", "rollouts", "cover",
                                                  9, 1);
  EXPECT_EQ(other.violation_id, v.violation_id);
  // A missing hint is written as an explicit null rather than left out, and reading that null back
  // must give an empty optional, not an empty string.
  auto no_hint = violation("info", "c1");
  EXPECT_TRUE(no_hint.serialize().at("repair_hint").is_null());
  auto back = InvariantViolation::deserialize(stable_json(no_hint.serialize()));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->repair_hint);
  auto report = invariants::InvariantReport::make("run-1", "2024-01-01T00:00:00Z", {v},
                                                  Json{{"checked", 12}});
  expect_golden(report.serialize(), "invariant_report");
}

// An exact count is stale on any difference, and its lag is the absolute distance: source 3 with
// projected 5 gives lag 2. A derived count is stale only when it falls short, so the same 3 and 5
// are fresh with lag 0.
TEST(ProjectionFreshnessRecord, RuleTable) {
  using projections::ProjectionFreshnessRecord;
  struct Case {
    bool exact;
    std::uint64_t source, projected;
    const char* status;
    std::uint64_t lag;
  };
  // The last row puts the full unsigned 64-bit range between the two counts. Subtracting in the
  // wrong direction would wrap to 1, and a signed 64-bit result could not hold the lag.
  const Case cases[] = {
      {true, 5, 5, "fresh", 0},  {true, 5, 3, "stale", 2},  {true, 3, 5, "stale", 2},
      {false, 5, 3, "stale", 2}, {false, 3, 5, "fresh", 0}, {false, 0, 0, "fresh", 0},
      {true, 0, std::numeric_limits<std::uint64_t>::max(), "stale",
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    // Run and projection name stay the same in every row, so one projection_id is expected
    // throughout, whichever rule is used and whatever the counts are.
    auto r = c.exact ? ProjectionFreshnessRecord::exact_count("run-1", "rollouts", "a", c.source,
                                                              "b", c.projected, "t")
                     : ProjectionFreshnessRecord::derived_count("run-1", "rollouts", "a",
                                                                c.source, "b", c.projected, "t");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.lag_count, c.lag);
    // python3: sha256(b"projection\0run-1\0rollouts")[:16]
    EXPECT_EQ(r.projection_id, "projection_43f02153b654b9f4");
    EXPECT_EQ(r.details.size(), 1u);
  }
  expect_golden(ProjectionFreshnessRecord::derived_count("run-1", "rollouts", "sensor_frames", 4,
                                                         "rollouts", 3, "2024-01-01T00:00:00Z")
                    .serialize(),
                "projection_freshness");
}

// ---------------------------------------------------------------------------------------------
// Evidence derived from a frame

TEST(SensorDerivedRecords, GoldenFromFixtureFrame) {
  // The evidence frames have a fixed order, outcome at index 0 and trace at index 1, which later
  // tests rely on too. The size is asserted before indexing so that a short list ends the test
  // instead of reading out of bounds.
  auto frame = completed_frame();
  auto family = evidence::SensorDerivedRecords::from_sensor_frame(frame);
  expect_golden(family.trace_annotation.serialize(), "trace_annotation");
  ASSERT_EQ(family.evidence_frames.size(), 2u);
  expect_golden(family.evidence_frames[0].serialize(), "evidence_frame_outcome");
  expect_golden(family.evidence_frames[1].serialize(), "evidence_frame_trace");
  expect_golden(family.verifier_job.serialize(), "verifier_job");
  expect_golden(family.subagent_invocation.serialize(), "subagent_invocation");
  // Deriving twice from the same frame must give identical text. The subagent invocation is the
  // one compared because it is built from the annotation and the evidence identifiers, so
  // instability in those could surface here.
  auto again = evidence::SensorDerivedRecords::from_sensor_frame(frame);
  EXPECT_EQ(stable_json(again.subagent_invocation.serialize()),
            stable_json(family.subagent_invocation.serialize()));
}

// Builds a minimal frame whose status stays "completed" even when a failure is attached. The
// failure rows therefore show that the payload, not the status text, drives the error severity.
SensorFrame plain_frame(double reward, bool failure, std::optional<TraceDigest> digest) {
  SensorFrame frame;
  frame.sensor_frame_id = "sf-1";
  frame.candidate_id = "c1";
  frame.example_id = "ex-1";
  frame.evaluation_stage = "minibatch";
  frame.status = "completed";
  frame.reward = reward;
  frame.trace_digest = std::move(digest);
  if (failure) {
    frame.failure =
        FailurePayload::make(OptimizerFailureType::Container, "boom", "it broke", false);
  }
  return frame;
}

// Outcome severity is decided in order: a failure gives "error" whatever the reward, then a zero,
// negative or NaN reward gives "warning", and a positive one gives "info". Trace severity looks
// only at whether a digest is present. The verifier job copies the outcome severity, and its own
// status stays "completed" even when its outcome is "failed".
TEST(SensorDerivedRecords, SeverityConfidenceAndNonFiniteRewards) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double reward;
    bool failure;
    std::optional<TraceDigest> digest;
    const char* outcome_severity;
    const char* trace_severity;
    const char* verifier_outcome;
    double confidence;
    std::uint64_t support;
  };
  // A digest alone does not raise confidence: the row holding 12, 0, 0 stays at 0.35 with support
  // 0, while the row holding 9, 3, 2 reaches 0.85 with support 5, which is 3 plus 2.
  const Case cases[] = {
      {0.0, false, std::nullopt, "warning", "warning", "observed", 0.35, 0},
      {0.25, false, std::nullopt, "info", "warning", "observed", 0.35, 0},
      {1.0, true, std::nullopt, "error", "warning", "failed", 0.35, 0},
      {-1.0, false, TraceDigest{"s", 12, 0, 0, {}}, "warning", "info", "observed", 0.35, 0},
      {0.5, false, TraceDigest{"s", 9, 3, 2, {"a"}}, "info", "info", "observed", 0.85, 5},
      {nan, false, std::nullopt, "warning", "warning", "observed", 0.35, 0},
      {nan, true, std::nullopt, "error", "warning", "failed", 0.35, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reward);
    auto family = evidence::SensorDerivedRecords::from_sensor_frame(
        plain_frame(c.reward, c.failure, c.digest));
    EXPECT_EQ(family.evidence_frames[0].severity, c.outcome_severity);
    EXPECT_EQ(family.verifier_job.severity, c.outcome_severity);
    EXPECT_EQ(family.evidence_frames[1].severity, c.trace_severity);
    EXPECT_EQ(family.verifier_job.result.at("outcome"), c.verifier_outcome);
    EXPECT_EQ(family.verifier_job.status, "completed");
    EXPECT_EQ(family.trace_annotation.confidence, c.confidence);
    EXPECT_EQ(family.trace_annotation.support_count, c.support);
    // JSON has no NaN, so the score becomes empty and the reward null. The summary text still says
    // "NaN", which keeps the reason for the missing number readable.
    if (std::isnan(c.reward)) {
      EXPECT_FALSE(family.evidence_frames[0].score);
      EXPECT_FALSE(family.verifier_job.score);
      EXPECT_TRUE(family.evidence_frames[0].evidence.at("reward").is_null());
      EXPECT_TRUE(family.subagent_invocation.input.at("reward").is_null());
      EXPECT_TRUE(family.evidence_frames[0].summary.find("reward NaN") != std::string::npos);
    }
  }
  // Without a digest the identifier uses the literal "no_trace" as its last part, so it stays well
  // defined. The summary prints the reward with six decimals, so a zero appears as 0.000000.
  auto skipped = evidence::TraceAnnotation::from_sensor_frame(plain_frame(0.0, false, std::nullopt));
  EXPECT_EQ(skipped.summary, "rollout for ex-1 has no trace payload, status completed, reward 0.000000");
  EXPECT_EQ(skipped.annotation_id, evidence::stable_id("traceann", {"c1", "sf-1", "no_trace"}));
}

// The family shares one reward text and one set of objective scores among its records; each
// record must still be what its own builder makes of the frame.
TEST(SensorDerivedRecords, FamilyMatchesEachRecordBuiltAlone) {
  const double inf = std::numeric_limits<double>::infinity();
  // Takes the frame by value so that the scores and success status are set on a private copy,
  // which is then returned.
  auto scored = [](SensorFrame frame, std::vector<ObjectiveScore> scores) {
    frame.objective_scores = std::move(scores);
    frame.success_status = "success";
    return frame;
  };
  const ObjectiveScore exact{"outcome_reward", 0.75, "container.reward_info", "matched", {}};
  const ObjectiveScore cost{"cost", -2.5, "usage", std::nullopt, {}};
  // The frames cover the combinations where shared values could go wrong: the fixture, a digest
  // without scores, several scores without a digest, and infinite and NaN rewards that also carry
  // scores.
  const SensorFrame frames[] = {
      completed_frame(),
      plain_frame(0.125, false, TraceDigest{"s", 9, 3, 2, {"a", "b"}}),
      scored(plain_frame(0.5, false, std::nullopt), {exact, cost}),
      scored(plain_frame(-inf, true, TraceDigest{"s", 1, 0, 0, {}}), {exact}),
      scored(plain_frame(std::numeric_limits<double>::quiet_NaN(), false, std::nullopt), {cost}),
  };
  for (const SensorFrame& frame : frames) {
    SCOPED_TRACE(frame.reward);
    const auto family = evidence::SensorDerivedRecords::from_sensor_frame(frame);
    const auto annotation = evidence::TraceAnnotation::from_sensor_frame(frame);
    // The build order matters: the evidence frames need the annotation, and the verifier job and
    // subagent invocation need the evidence identifiers in the same order as the frames.
    const auto evidence_frames = evidence::EvidenceFrame::from_sensor_frame(frame, annotation);
    std::vector<std::string> ids;
    for (const auto& e : evidence_frames) ids.push_back(e.evidence_frame_id);
    EXPECT_EQ(family.trace_annotation, annotation);
    // Equality can hold for the NaN frame only because the score is stored as empty and the reward
    // as null. A NaN kept as a number would not equal itself.
    EXPECT_EQ(family.evidence_frames, evidence_frames);
    EXPECT_EQ(family.verifier_job, evidence::VerifierJob::from_sensor_frame(frame, ids));
    EXPECT_EQ(family.subagent_invocation,
              evidence::SubagentInvocation::from_sensor_frame(frame, annotation, ids));
    // Each record that quotes the scores holds all of them, in the frame's order.
    const Json scores = record::write(frame.objective_scores);
    EXPECT_EQ(family.evidence_frames[0].evidence.at("objective_scores"), scores);
    EXPECT_EQ(family.verifier_job.result.at("objective_scores"), scores);
    // The reward is compared as serialized text, so the two records must agree on how it is
    // written, including for the infinite and NaN frames.
    EXPECT_EQ(stable_json(family.verifier_job.result.at("reward")),
              stable_json(family.subagent_invocation.input.at("reward")));
  }
}

// ---------------------------------------------------------------------------------------------
// Runtime effects and phase timings

runtime_records::RuntimeEffectInput effect_input(std::string_view status, std::uint32_t attempt,
                                                 std::string_view run_id = "run-1") {
  // Status, attempt and run are the inputs under test. The idempotency key and subject stay fixed
  // because they feed the identifier, and changing them here would invalidate the hash written out
  // below.
  runtime_records::RuntimeEffectInput in;
  in.run_id = run_id;
  in.effect_kind = "rollout_batch";
  in.lane = "train";
  in.status = status;
  in.subject_type = "candidate";
  in.subject_id = "c1";
  in.idempotency_key = "k1";
  in.attempt = attempt;
  in.payload = Json{{"n", 2}};
  return in;
}

// The identifier hashes attempt, effect kind, idempotency key and subject, so one effect keeps its
// identity as its status moves from planned to completed. Terminal statuses are matched by exact
// case, with both spellings of cancelled accepted, while "Completed" is treated as not terminal.
TEST(RuntimeEffectRecord, OneIdAcrossStatusesAndTheTerminalRule) {
  using runtime_records::RuntimeEffectRecord;
  FakeEnv env;
  env.set_wall(kAt);
  auto planned = RuntimeEffectRecord::from_input(effect_input("planned", 1), env);
  // printf '{"attempt":1,"effect_kind":"rollout_batch","idempotency_key":"k1",
  //   "subject_id":"c1","subject_type":"candidate"}' | sha256sum
  EXPECT_EQ(planned.runtime_effect_id, "effect_39b125b3fcff591d");
  expect_golden(planned.serialize(), "runtime_effect");
  struct Case {
    const char* status;
    bool terminal;
  };
  const Case cases[] = {{"planned", false},  {"running", false},  {"completed", true},
                        {"failed", true},    {"cancelled", true}, {"canceled", true},
                        {"expired", true},   {"rejected", true},  {"Completed", false},
                        {"CANCELLED", false}};
  for (const auto& c : cases) {
    // The clock moves 1.5 seconds before each row, so an identifier that included the time would
    // differ from the planned one. Within a row, the planned, updated and terminal times must
    // still agree, as each record is built at a single instant.
    env.advance(std::chrono::milliseconds(1500));
    auto r = RuntimeEffectRecord::from_input(effect_input(c.status, 1), env);
    EXPECT_EQ(r.runtime_effect_id, planned.runtime_effect_id) << c.status;
    EXPECT_EQ(r.planned_at, r.updated_at);
    EXPECT_EQ(r.terminal_at.has_value(), c.terminal) << c.status;
    if (r.terminal_at) {
      EXPECT_EQ(*r.terminal_at, r.updated_at);
    }
  }
  // A retry is a new effect, so attempt 2 gets another identifier. The run is not hashed, so run-2
  // gets the same one as run-1, and the identifier alone cannot tell effects of different runs
  // apart.
  EXPECT_NE(RuntimeEffectRecord::from_input(effect_input("planned", 2), env).runtime_effect_id,
            planned.runtime_effect_id);
  EXPECT_EQ(RuntimeEffectRecord::from_input(effect_input("planned", 1, "run-2"), env)
                .runtime_effect_id,
            planned.runtime_effect_id);
}

TEST(RunPhaseTimingRecord, IdsTokensAndNonFiniteNumbers) {
  using runtime_records::RunPhaseTimingRecord;
  FakeEnv env;
  env.set_wall(kAt);
  // Only status, wall time and cost vary, so a change in timing_id can be traced to one of them.
  // The last two are optional because a phase may have no measured value.
  auto timing = [&](std::string_view status, std::optional<double> wall,
                    std::optional<double> cost) {
    runtime_records::RunPhaseTimingInput in;
    in.run_id = "run-1";
    in.lane = "train";
    in.kind = "rollout_batch";
    in.subject_type = "candidate";
    in.subject_id = "c1";
    in.status = status;
    in.started_at = "2023-11-14T22:13:00Z";
    in.source_effect_id = "effect_39b125b3fcff591d";
    in.wall_seconds = wall;
    in.cost_usd = cost;
    in.prompt_tokens = 3;
    in.completion_tokens = 4;
    in.total_tokens = 10;
    in.item_count = 2;
    return RunPhaseTimingRecord::from_input(std::move(in), env);
  };
  auto done = timing("completed", 20.5, 0.25);
  expect_golden(done.serialize(), "run_phase_timing");
  // The total is stored as given, not recomputed: prompt and completion tokens add up to 7, but
  // the record must keep 10.
  EXPECT_EQ(done.total_tokens, 10u);
  // Measurements stay out of the identifier, so a different duration and a missing cost keep it.
  // The status is part of it, so a failed phase is a separate timing from a completed one, unlike
  // runtime effects.
  EXPECT_EQ(timing("completed", 1.0, std::nullopt).timing_id, done.timing_id);
  EXPECT_NE(timing("failed", 20.5, 0.25).timing_id, done.timing_id);

  const double inf = std::numeric_limits<double>::infinity();
  // NaN and infinity are dropped to empty when the record is built, not when it is written. That
  // is what lets the record read back from JSON equal the one in memory.
  auto odd = timing("completed", std::numeric_limits<double>::quiet_NaN(), inf);
  EXPECT_FALSE(odd.wall_seconds);
  EXPECT_FALSE(odd.cost_usd);
  auto back = RunPhaseTimingRecord::deserialize(runtime_records::runtime_record_json(odd));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, odd);
}

TEST(RuntimeRecordJson, CanonicalTextSortedAtEveryLevel) {
  FakeEnv env;
  env.set_wall(kAt);
  auto in = effect_input("planned", 1);
  // Keys are inserted out of order at two depths, b before a and d before c, so sorting only the
  // outer object would not pass.
  in.metadata["z"] = Json{{"b", 1}, {"a", Json{{"d", 1}, {"c", 2}}}};
  auto text = runtime_records::runtime_record_json(
      runtime_records::RuntimeEffectRecord::from_input(std::move(in), env));
  EXPECT_NE(text.find(R"("metadata":{"z":{"a":{"c":2,"d":1},"b":1}})"), std::string::npos);
  // This search covers the whole text, so it works only while no input value contains a space.
  // Adding one to effect_input would fail the check without any change in formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // An unset optional is written as null rather than omitted, so the set of keys does not depend
  // on which values are present.
  EXPECT_TRUE(text.starts_with(R"({"attempt":1,"budget_reservation_id":null,)"));
}

// ---------------------------------------------------------------------------------------------
// Run snapshots

const Json kConfig = parse(R"({
  "run": {"run_id": "run-1", "output_dir": "/tmp/out"},
  "container": {"url": "http://127.0.0.1:8000",
                "headers": {"Authorization": "Bearer sk-live-123", "X-Api-Key": "k-9",
                            "X-Trace": "keep"}},
  "proposer": {"api_key": "sk-2", "model": "m", "nested": [{"client_secret": "s"}]}
})");

// Configuration and run are the two record inputs the tests vary. The output directory passed here
// stays "/tmp/out" even when a test changes the one inside the configuration, so the two can
// differ.
runtime_records::ResolvedRunConfigRecord resolved(const Json& config, std::string_view run_id,
                                                  const Env& env) {
  return runtime_records::ResolvedRunConfigRecord::from_input(
      {.run_id = run_id, .algorithm_id = "gepa", .cache_mode = "readwrite",
       .cache_namespace = "ns", .output_dir = "/tmp/out", .config = config, .metadata = {}},
      env);
}

// Masking works by key at any depth, including objects inside arrays, and replaces the whole value
// while keeping the key. The neighbouring X-Trace header, the URL and the model must come through
// unchanged.
TEST(ResolvedRunConfigRecord, StoresTheConfigurationWithSecretsMasked) {
  FakeEnv env;
  env.set_wall(kAt);
  auto record = resolved(kConfig, "run-1", env);
  EXPECT_EQ(record.config, parse(R"({
    "run": {"run_id": "run-1", "output_dir": "/tmp/out"},
    "container": {"url": "http://127.0.0.1:8000",
                  "headers": {"Authorization": "<redacted>", "X-Api-Key": "<redacted>",
                              "X-Trace": "keep"}},
    "proposer": {"api_key": "<redacted>", "model": "m",
                 "nested": [{"client_secret": "<redacted>"}]}})"));
  // The search runs over the entire stored record, so a value copied into a field other than
  // config would be caught too. The one-letter client_secret is left out of the list because that
  // letter occurs in ordinary text.
  const std::string stored = runtime_records::runtime_record_json(record);
  for (const char* secret : {"sk-live-123", "k-9", "sk-2"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  // The hash is the stable value hash of the configuration as given.
  EXPECT_EQ(record.config_hash, stable_value_hash(kConfig));
  expect_golden(record.serialize(), "resolved_run_config");
}

// Equal configurations share an identifier and hash across runs, while the digest also depends on
// the run. A digest is "sha256:" followed by 64 hexadecimal digits, hence the length of 7 plus 64.
TEST(ResolvedRunConfigRecord, IdsAndDigest) {
  FakeEnv env;
  auto one = resolved(kConfig, "run-1", env);
  auto two = resolved(kConfig, "run-2", env);
  EXPECT_EQ(one.resolved_config_id, two.resolved_config_id);
  EXPECT_EQ(one.config_hash, two.config_hash);
  EXPECT_NE(one.resolved_config_digest, two.resolved_config_digest);
  EXPECT_TRUE(one.resolved_config_digest.starts_with("sha256:"));
  EXPECT_EQ(one.resolved_config_digest.size(), 7u + 64u);

  // The output directory does not count towards config_hash, so the same settings written
  // elsewhere hash alike. The stored configuration still records the new directory.
  Json moved = kConfig;
  moved["run"]["output_dir"] = "/elsewhere";
  auto other_dir = resolved(moved, "run-1", env);
  EXPECT_EQ(other_dir.config_hash, one.config_hash);
  EXPECT_NE(other_dir.config, one.config);
  // The moved copy keeps its changed directory, which left the hash alone, so the model is the
  // setting expected to produce a new identifier.
  moved["proposer"]["model"] = "m2";
  EXPECT_NE(resolved(moved, "run-1", env).resolved_config_id, one.resolved_config_id);
}

TEST(RunSnapshots, GoldenAndIdentity) {
  using namespace runtime_records;
  FakeEnv env;
  env.set_wall(kAt);
  const Json metadata_response = parse(R"({"contract_version": "v2", "capabilities": ["a"]})");
  auto contract = [&](const Json& response, std::string_view status, std::optional<Json> health) {
    return ContainerContractSnapshotRecord::from_input(
        {.run_id = "run-1", .container_url = "http://127.0.0.1:8000",
         .contract_kind = "gepa", .contract_version = "tavro_optimizers.gepa.v2",
         .validation_status = status, .metadata_response = response,
         .health_response = std::move(health), .metadata = {}},
        env);
  };
  auto c = contract(metadata_response, "valid", std::nullopt);
  expect_golden(c.serialize(), "container_contract_snapshot");
  // Validation status and health response describe one check of the container, not its contract,
  // so changing both keeps the identifier. Adding a capability to the metadata response changes
  // both the capability hash and the identifier.
  EXPECT_EQ(contract(metadata_response, "invalid", Json{{"ok", true}}).contract_snapshot_id,
            c.contract_snapshot_id);
  Json changed = metadata_response;
  changed["capabilities"].push_back("b");
  EXPECT_NE(contract(changed, "valid", std::nullopt).capability_hash, c.capability_hash);
  EXPECT_NE(contract(changed, "valid", std::nullopt).contract_snapshot_id, c.contract_snapshot_id);

  const Json program = parse(R"({"program_id": "p1", "modules": [{"id": "m1"}]})");
  const std::vector<std::string> targets{"m1", "m2"};
  const std::vector<std::string> reversed{"m2", "m1"};
  auto snapshot = [&](const std::vector<std::string>& modules,
                      std::vector<std::string> mutable_ids) {
    return PromptProgramSnapshotRecord::from_input(
        {.run_id = "run-1", .program_id = "p1", .validation_status = "valid",
         .target_modules = modules, .mutable_field_ids = std::move(mutable_ids),
         .program = program, .metadata = {}},
        env);
  };
  auto p = snapshot(targets, {"f1"});
  expect_golden(p.serialize(), "prompt_program_snapshot");
  // Mutable field identifiers are left out of the snapshot's identity. Target modules are included
  // with their order, so m2 before m1 is a different snapshot from m1 before m2.
  EXPECT_EQ(snapshot(targets, {"f2", "f3"}).program_snapshot_id, p.program_snapshot_id);
  EXPECT_NE(snapshot(reversed, {"f1"}).program_snapshot_id, p.program_snapshot_id);

  // Five task identifiers go with only three loaded tasks, so task_count and task_id_count cannot
  // be swapped or derived from one another unnoticed.
  const std::vector<std::string> task_ids{"t1", "t2", "t3", "t4", "t5"};
  const std::vector<Json> tasks{Json{{"id", "t1"}}, Json{{"id", "t2"}}, Json{{"id", "t3"}}};
  const Json filters = Json{{"split", "train"}};
  auto taskset = [&](std::span<const Json> values) {
    return TasksetSnapshotRecord::from_input(
        {.run_id = "run-1", .taskset_id = "ts", .split = "train", .task_ids = task_ids,
         .tasks = values, .filters = filters, .taskset_metadata = nullptr,
         .tasks_metadata = nullptr, .metadata = {}},
        env);
  };
  auto t = taskset(tasks);
  EXPECT_EQ(t.task_count, 3u);
  EXPECT_EQ(t.task_id_count, 5u);
  expect_golden(t.serialize(), "taskset_snapshot");
  EXPECT_EQ(taskset(tasks).taskset_snapshot_id, t.taskset_snapshot_id);
  // Dropping the third task while keeping all five identifiers must still give a new snapshot
  // identifier, so the loaded tasks matter and not just the list of names.
  EXPECT_NE(taskset(std::span(tasks).first(2)).taskset_snapshot_id, t.taskset_snapshot_id);
}

// Changing the run and the phase together keeps the identifier, and raising the sequence number
// changes it. Since run-1 and run-2 share identifiers at equal sequence numbers, a lookup across
// runs needs the run as well.
TEST(RenderedOptimizerStateRecord, IdDependsOnTheSequenceNumberAlone) {
  using runtime_records::RenderedOptimizerStateRecord;
  FakeEnv env;
  env.set_wall(kAt);
  auto rendered = [&](std::string_view run_id, std::uint64_t sequence, std::string_view phase) {
    runtime_records::RenderedOptimizerStateInput in;
    in.run_id = run_id;
    in.run_phase = phase;
    in.block_status = "none";
    in.sequence_number = sequence;
    in.frontier_size = 2;
    in.queue_counts = Json{{"pending", 1}};
    return RenderedOptimizerStateRecord::from_input(std::move(in), env);
  };
  auto first = rendered("run-1", 1, "ready");
  expect_golden(first.serialize(), "rendered_optimizer_state");
  EXPECT_EQ(rendered("run-2", 1, "proposing").rendered_state_id, first.rendered_state_id);
  EXPECT_NE(rendered("run-1", 2, "ready").rendered_state_id, first.rendered_state_id);
  auto back = RenderedOptimizerStateRecord::deserialize(runtime_records::runtime_record_json(first));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, first);
}

}  // namespace
}  // namespace tavro_optimizer_platform
