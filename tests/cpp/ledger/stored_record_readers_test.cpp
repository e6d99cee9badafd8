// The readers of stored ledger texts: key tables, defaults and positioned messages.
#include <gtest/gtest.h>

#include <functional>

#include "ledger_test_support.hpp"
#include "tavro_optimizer_platform/ledger/invariants.hpp"
#include "tavro_optimizer_platform/ledger/projections.hpp"
#include "tavro_optimizer_platform/ledger/rollout_records.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"

namespace tavro_optimizer_platform {
namespace {

using invariants::InvariantReport;
using invariants::InvariantViolation;
using projections::ProjectionFreshnessRecord;
using rollouts::RolloutEventRecord;
using rollouts::RolloutRecord;
using runtime_records::RenderedOptimizerStateRecord;
using runtime_records::RunPhaseTimingRecord;
using runtime_records::RuntimeEffectRecord;

// Every reader as text -> error text ("ok" when it reads).
using Reader = std::function<std::string(std::string_view)>;

template <typename R>
Reader reader_of() {
  return [](std::string_view text) {
    auto r = R::deserialize(text);
    return r ? std::string("ok") : r.error().to_string();
  };
}

struct NamedReader {
  const char* name;
  Reader read;
};

const NamedReader kReaders[] = {
    {"InvariantReport", reader_of<InvariantReport>()},
    {"InvariantViolation", reader_of<InvariantViolation>()},
    {"ProjectionFreshnessRecord", reader_of<ProjectionFreshnessRecord>()},
    {"RolloutRecord", reader_of<RolloutRecord>()},
    {"RolloutEventRecord", reader_of<RolloutEventRecord>()},
    {"RuntimeEffectRecord", reader_of<RuntimeEffectRecord>()},
    {"RunPhaseTimingRecord", reader_of<RunPhaseTimingRecord>()},
    {"RenderedOptimizerStateRecord", reader_of<RenderedOptimizerStateRecord>()},
};

TEST(StoredRecordReaders, SharedRulesForEveryReader) {
  for (const auto& r : kReaders) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.read("{}"), "json error: missing field `schema_version` at line 1 column 2");
    EXPECT_EQ(r.read(""), "json error: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(r.read(" \t\r\n"), "json error: EOF while parsing a value at line 2 column 0");
    EXPECT_EQ(r.read("null"),
              std::string("json error: invalid type: null, expected struct ") + r.name +
                  " at line 1 column 4");
    EXPECT_EQ(r.read(R"("x")"),
              std::string("json error: invalid type: string \"x\", expected struct ") + r.name +
                  " at line 1 column 3");
    EXPECT_EQ(r.read(R"({"schema_version": "a", "schema_version": "a"})"),
              "json error: duplicate field `schema_version` at line 1 column 40");
    EXPECT_EQ(r.read(R"({"schema_version": 1})"),
              "json error: invalid type: integer `1`, expected a string at line 1 column 20");
    EXPECT_EQ(r.read(R"({"Schema_Version": "a"})"),
              "json error: missing field `schema_version` at line 1 column 23");
    EXPECT_EQ(r.read(R"({"schema_version": "a")"),
              "json error: EOF while parsing an object at line 1 column 22");
    EXPECT_EQ(r.read(R"({"schema_version" "a"})"),
              "json error: expected `:` at line 1 column 19");
  }
}

// Complete stored texts, one per reader, in the writers' form.
const char* kReport = R"({"schema_version":"invariant_report.v1","report_id":"invreport_1",
"run_id":"run-1","status":"warn","checked_at":"t","violation_count":5})";
const char* kViolation = R"({"schema_version":"v","violation_id":"i","run_id":"r",
"invariant_id":"x","severity":"warning","subject_type":"s","subject_id":"s","message":"m"})";
const char* kProjection = R"({"schema_version":"v","projection_id":"p","run_id":"r",
"projection_name":"n","status":"fresh","source_table":"a","source_count":1,
"projected_table":"b","projected_count":1,"lag_count":0,"checked_at":"t"})";
const char* kRollout = R"({"schema_version":"v","rollout_record_id":"rr","candidate_id":"c",
"sensor_frame_id":"f","example_id":"e","task_id":"t","split":"train",
"evaluation_stage":"minibatch","status":"completed","reward":1,"event_count":0})";
const char* kEvent = R"({"schema_version":"v","rollout_event_id":"e","rollout_record_id":"rr",
"candidate_id":"c","sensor_frame_id":"f","sequence_number":1,"event_type":"t",
"summary":"s","event":null})";
const char* kEffect = R"({"schema_version":"runtime_effect.v9","runtime_effect_id":"effect_1",
"run_id":"r","effect_kind":"k","lane":"l","status":"planned","subject_type":"s",
"subject_id":"i","idempotency_key":"k","attempt":1,"planned_at":"t","updated_at":"t"})";
const char* kTiming = R"({"schema_version":"v","timing_id":"timing_1","run_id":"r","lane":"l",
"kind":"k","subject_type":"s","subject_id":"i","status":"completed","started_at":"t",
"prompt_tokens":18446744073709551615,"completion_tokens":0,"total_tokens":0,
"source_effect_id":"e","recorded_at":"t"})";
const char* kRendered = R"({"schema_version":"v","rendered_state_id":"rs","run_id":"r",
"sequence_number":1,"run_phase":"ready","block_status":"none","frontier_size":0,
"active_effect_count":0,"active_job_count":0,"rendered_at":"t"})";

// `base` with one more member before its closing brace.
std::string with(std::string_view base, std::string_view member) {
  std::string out(base.substr(0, base.rfind('}')));
  out += ",";
  out += member;
  out += "}";
  return out;
}

// `base` without the member `"key":value` (a value holding no comma or brace).
std::string without(std::string_view base, std::string_view key) {
  std::string out(base);
  const std::string quoted = "\"" + std::string(key) + "\":";
  auto at = out.find(quoted);
  EXPECT_NE(at, std::string::npos) << key;
  auto end = out.find_first_of(",}", at);
  if (out[end] == ',') ++end;
  else if (at > 0 && out[at - 1] == ',') --at;
  out.erase(at, end - at);
  return out;
}

TEST(StoredRecordReaders, DefaultsOfAbsentKeys) {
  auto report = InvariantReport::deserialize(kReport);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->summary.is_null());
  EXPECT_TRUE(report->violations.empty());
  EXPECT_EQ(report->violation_count, 5u) << "taken as it stands";

  auto rollout = RolloutRecord::deserialize(kRollout);
  ASSERT_TRUE(rollout) << rollout.error().to_string();
  EXPECT_EQ(rollout->reward, 1.0);
  EXPECT_TRUE(rollout->usage.is_null());
  EXPECT_TRUE(rollout->metadata.empty());
  EXPECT_FALSE(rollout->failure);

  auto event = RolloutEventRecord::deserialize(kEvent);
  ASSERT_TRUE(event) << event.error().to_string();
  EXPECT_EQ(event->kind, "");
  EXPECT_TRUE(event->event.is_null());
  EXPECT_TRUE(event->payload.is_null());

  auto effect = RuntimeEffectRecord::deserialize(kEffect);
  ASSERT_TRUE(effect) << effect.error().to_string();
  EXPECT_EQ(effect->schema_version, "runtime_effect.v9");
  EXPECT_TRUE(effect->payload.is_null());
  EXPECT_TRUE(effect->metadata.empty());
  EXPECT_FALSE(effect->terminal_at);

  auto timing = RunPhaseTimingRecord::deserialize(std::string(kTiming) + "\n");
  ASSERT_TRUE(timing) << timing.error().to_string();
  EXPECT_EQ(timing->prompt_tokens, 18446744073709551615u);
  EXPECT_FALSE(timing->wall_seconds);

  auto rendered = RenderedOptimizerStateRecord::deserialize(kRendered);
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  EXPECT_TRUE(rendered->queue_counts.is_null());

  EXPECT_TRUE(ProjectionFreshnessRecord::deserialize(kProjection));
  EXPECT_TRUE(InvariantViolation::deserialize(kViolation));
}

struct MessageCase {
  std::string text;
  std::string message;  // "ok", or the error text without its position
};

template <typename R>
void expect_messages(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) {
    auto r = R::deserialize(c.text);
    if (c.message == "ok") {
      EXPECT_TRUE(r) << c.text << "\n" << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.substr(0, text.rfind(" at line ")), "json error: " + c.message) << c.text;
  }
}

TEST(StoredRecordReaders, InvariantReportMessages) {
  const std::string good_violation = std::string(kViolation);
  expect_messages<InvariantReport>({
      {with(kReport, R"("violations":null)"),
       "invalid type: null, expected a sequence"},
      {with(kReport, "\"violations\":[" + good_violation + "," +
                         without(good_violation, "severity") + "]"),
       "missing field `severity`"},
      {with(kReport, "\"violations\":[" + good_violation + "," + good_violation + "]"), "ok"},
      {with(kReport, R"("violations":[3])"),
       "invalid type: integer `3`, expected struct InvariantViolation"},
      {with(without(kReport, "violation_count"), R"("violation_count":3.0)"),
       "invalid type: floating point `3.0`, expected u64"},
      {with(without(kReport, "violation_count"), R"("violation_count":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {with(without(kReport, "violation_count"), R"("violation_count":"3")"),
       "invalid type: string \"3\", expected u64"},
      {with(without(kReport, "violation_count"), R"("violation_count":1e3)"),
       "invalid type: floating point `1000.0`, expected u64"},
      {with(kReport, R"("run_id":"run-1")"), "duplicate field `run_id`"},
      {with(kReport, R"("extra":{"a":[1]},"extra":2)"), "ok"},
      {std::string(kReport) + " x", "trailing characters"},
      {std::string(kReport) + " {}", "trailing characters"},
  });
}

TEST(StoredRecordReaders, RolloutAndEventMessages) {
  expect_messages<RolloutRecord>({
      {with(without(kRollout, "reward"), R"("reward":null)"), "invalid type: null, expected f64"},
      {without(kRollout, "event_count"), "missing field `event_count`"},
      {with(kRollout, R"("rollout_id":null,"trace_sha256":null,"failure":null)"), "ok"},
      {with(kRollout, R"("metadata":null)"), "invalid type: null, expected a map"},
      {with(kRollout, R"("failure":"x")"),
       "invalid type: string \"x\", expected struct FailurePayload"},
      {with(kRollout, R"("failure":{"failure_type":"container"})"),
       "missing field `reason_code`"},
  });
  expect_messages<RolloutEventRecord>({
      {without(kEvent, "event"), "missing field `event`"},
      {with(kEvent, R"("kind":null)"), "invalid type: null, expected a string"},
      {with(kEvent, R"("trace_ref":null)"), "ok"},
      {with(without(kEvent, "sequence_number"), R"("sequence_number":2.0)"),
       "invalid type: floating point `2.0`, expected u64"},
  });
}

TEST(StoredRecordReaders, MessagePositions) {
  // A missing key at the closing brace; a repeated key at the last character before its colon.
  auto missing = InvariantReport::deserialize("{\n  \"schema_version\": \"v\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "json error: missing field `report_id` at line 3 column 1");
  auto repeated = RolloutRecord::deserialize("{\"run\":1,\n\"split\":\"a\", \"split\" :\"b\"}");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().to_string(), "json error: duplicate field `split` at line 2 column 21");
  auto trailing = ProjectionFreshnessRecord::deserialize(std::string(kProjection) + "\n  ;");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "json error: trailing characters at line 4 column 3");
}

TEST(StoredRecordReaders, NestingIsBounded) {
  auto nested = [](int depth) {
    return with(kRollout, "\"usage\":" + std::string(depth, '[') + std::string(depth, ']'));
  };
  EXPECT_TRUE(RolloutRecord::deserialize(nested(126)));
  auto deep = RolloutRecord::deserialize(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().to_string().find("recursion limit exceeded"), std::string::npos);
  // An unknown key's value is skipped whatever its depth.
  EXPECT_TRUE(RolloutRecord::deserialize(
      with(kRollout, "\"skipped\":" + std::string(300, '[') + std::string(300, ']'))));
}

TEST(StoredRecordReaders, RuntimeRecordMessages) {
  expect_messages<RuntimeEffectRecord>({
      {without(kEffect, "attempt"), "missing field `attempt`"},
      {with(without(kEffect, "attempt"), R"("attempt":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(without(kEffect, "attempt"), R"("attempt":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {with(without(kEffect, "attempt"), R"("attempt":1.0)"),
       "invalid type: floating point `1.0`, expected u32"},
      {with(kEffect, R"("payload":[1,2],"terminal_at":null)"), "ok"},
      {with(kEffect, R"("metadata":null)"), "invalid type: null, expected a map"},
      {with(kEffect, R"("run_id":"r")"), "duplicate field `run_id`"},
      {with(kEffect, R"("other":1,"other":1)"), "ok"},
      {without(kEffect, "planned_at"), "missing field `planned_at`"},
  });
  expect_messages<RunPhaseTimingRecord>({
      {with(kTiming, R"("wall_seconds":3,"cost_usd":-2.5,"stage":null)"), "ok"},
      {with(without(kTiming, "prompt_tokens"), R"("prompt_tokens":2.0)"),
       "invalid type: floating point `2.0`, expected u64"},
      {without(without(kTiming, "run_id"), "lane") + "", "missing field `run_id`"},
      {with(without(kTiming, "run_id"), R"("Run_Id":"r")"), "missing field `run_id`"},
      {with(kTiming, R"("wall_seconds":"3")"), "invalid type: string \"3\", expected f64"},
  });
  auto timing = RunPhaseTimingRecord::deserialize(with(kTiming, R"("wall_seconds":3)"));
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->wall_seconds, 3.0);
  expect_messages<RenderedOptimizerStateRecord>({
      {without(kRendered, "block_status"), "missing field `block_status`"},
      {with(kRendered, R"("details":[1],"best_candidate_id":null)"), "ok"},
  });
}

TEST(StoredRecordReaders, RuntimeRecordsReadTheirPositionalForm) {
  FakeEnv env;
  runtime_records::RuntimeEffectInput in;
  in.run_id = "r";
  in.effect_kind = "k";
  in.lane = "l";
  in.status = "planned";
  in.subject_type = "s";
  in.subject_id = "i";
  in.idempotency_key = "key";
  auto effect = RuntimeEffectRecord::from_input(std::move(in), env);
  // The values in field order.
  Json array = Json::array();
  const Json keyed = effect.serialize();
  for (const auto& key : record::field_keys<RuntimeEffectRecord>()) {
    array.push_back(keyed.at(std::string(key)));
  }
  auto positional = RuntimeEffectRecord::deserialize(write_canonical(array));
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, effect);

  auto short_effect = RuntimeEffectRecord::deserialize(R"(["v","id"])");
  ASSERT_FALSE(short_effect);
  EXPECT_NE(short_effect.error().to_string().find(
                "invalid length 2, expected struct RuntimeEffectRecord with 19 elements"),
            std::string::npos);
  auto short_timing = RunPhaseTimingRecord::deserialize(R"(["v"])");
  ASSERT_FALSE(short_timing);
  EXPECT_NE(short_timing.error().to_string().find("struct RunPhaseTimingRecord with 22 elements"),
            std::string::npos);
  auto short_rendered = RenderedOptimizerStateRecord::deserialize("[]");
  ASSERT_FALSE(short_rendered);
  EXPECT_NE(short_rendered.error().to_string().find(
                "struct RenderedOptimizerStateRecord with 18 elements"),
            std::string::npos);
}

TEST(StoredRecordReaders, WritersOutputReadsBack) {
  auto frame = ledger_test::completed_frame();
  auto rollout = RolloutRecord::from_sensor_frame(frame);
  ASSERT_TRUE(rollout);
  for (const auto& event : RolloutEventRecord::from_sensor_frame(frame, *rollout)) {
    auto back = RolloutEventRecord::deserialize(stable_json(event.serialize()));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, event);
  }
  auto report = InvariantReport::make(
      "run-1", "t",
      {InvariantViolation::count_mismatch("run-1", "x", "error", "a", "b", "equal", 1, 2)},
      Json{{"k", 1}});
  auto back = InvariantReport::deserialize(stable_json(report.serialize()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, report);
}

}  // namespace
}  // namespace tavro_optimizer_platform
