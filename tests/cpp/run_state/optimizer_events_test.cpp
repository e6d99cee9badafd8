/*
 * Pins the stored line of an optimizer event and the rules for building and reading it.
 * from_gepa_stream turns a stream record into an event with a derived delta and an untouched raw
 * copy; to_line writes it and from_json_text reads it back. append_gepa_stream_line produces the
 * same line straight from the text of the fields, so its output is compared with that of the first
 * path. Any change to member order, number layout or defaults must therefore hold on both writing
 * paths. Reader failures are compared in full, column included.
 */
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"

#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

TEST(OptimizerEventTest, LineKeepsMemberOrderSortsNestedObjectsAndLaysOutNumbers) {
  // The keys arrive unsorted and the numbers in mixed spellings, so the expected line shows what
  // the writer normalizes: 0.000001 becomes 1e-6, 1e16 becomes 1e+16, and 1.0 keeps its fraction
  // instead of turning into the integer 1.
  Json fields = parse(R"({"z":1,"a":{"y":[1.0,0.000001,2.5,1e16,-3],"b":null},"score":0.1})");
  auto event = OptimizerEvent::from_gepa_stream(3, "frontier.updated", "Frontier updated",
                                                "2024-05-01T10:00:00.5Z", fields, "run_9",
                                                OptimizerAlgorithm::Gepa);
  // Top-level members keep a fixed order that is not alphabetical, while the objects under delta
  // and raw are sorted. The message shows up twice: merged into delta among the field keys, and
  // beside the fields in raw.
  EXPECT_EQ(event.to_line(),
            R"({"schema_version":"optimizer_event.v1","type":"frontier.updated",)"
            R"("sequence_number":3,"run_id":"run_9","algorithm_id":"gepa","slot":"optimizer_run",)"
            R"("created_at":"2024-05-01T10:00:00.5Z","item":null,)"
            R"("delta":{"a":{"b":null,"y":[1.0,1e-6,2.5,1e+16,-3]},"message":"Frontier updated",)"
            R"("score":0.1,"z":1},"error":null,)"
            R"("raw":{"event_type":"frontier.updated","fields":{"a":{"b":null,)"
            R"("y":[1.0,1e-6,2.5,1e+16,-3]},"score":0.1,"z":1},"message":"Frontier updated",)"
            R"("schema_version":"event_stream_record.v1"}})");
  // The value form: the same members, sorted.
  EXPECT_EQ(write_canonical(event.to_value()).substr(0, 61),
            R"({"algorithm_id":"gepa","created_at":"2024-05-01T10:00:00.5Z",)");

  // The round trip must give an equal event, so the normalized number spellings may not change a
  // value or its type.
  auto back = OptimizerEvent::from_json_text(event.to_line());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, event);

  // Starts from the full event and changes three members, so differences in the line come from
  // those alone.
  OptimizerEvent bare = event;
  bare.sequence_number.reset();
  bare.item = OptimizerItem{OptimizerItemType::FrontierCell, "cell_1", std::nullopt, Json{{"k", 1}}};
  bare.algorithm_id = OptimizerAlgorithm::GoEx;
  const std::string line = bare.to_line();
  // The first 73 characters end right after the key "run_id", which now follows "type" directly:
  // an unset sequence_number is left out, not written as null. An unset item or error, by
  // contrast, is written as null.
  EXPECT_EQ(line.substr(0, 73),
            R"({"schema_version":"optimizer_event.v1","type":"frontier.updated","run_id")");
  EXPECT_NE(line.find(R"("algorithm_id":"go-ex")"), std::string::npos);
  // The item also has its own fixed member order, and its missing status stays visible as null.
  EXPECT_NE(line.find(R"("item":{"type":"frontier_cell","id":"cell_1","status":null,"raw":{"k":1}})"),
            std::string::npos);
  // The value form has to drop the unset number too, or the two forms would disagree about
  // absence.
  EXPECT_FALSE(write_canonical(bare.to_value()).contains("sequence_number"));
}

// For ordinary types the delta is a copy of the fields plus the message, unless the message is
// empty or the fields already have a "message" key. Fields that are not an object, such as null or
// [1,2], contribute nothing to it. The type "proposer.delta" is built differently: only channel,
// generation and text are taken, and the message is never merged in. There, a generation of -1 or
// 3.0 is dropped, a blank or missing channel becomes "content", and a missing or non-string text
// becomes "".
TEST(OptimizerEventTest, DeltaFromFieldsAndMessage) {
  struct Case {
    std::string type;
    std::string message;
    std::string fields;
    std::string delta;
  } cases[] = {
      {"candidate.registered", "Candidate registered", R"({"id":"c1"})",
       R"({"id":"c1","message":"Candidate registered"})"},
      {"candidate.registered", "Candidate registered", R"({"message":"own"})", R"({"message":"own"})"},
      {"candidate.registered", "", R"({"id":"c1"})", R"({"id":"c1"})"},
      {"x.y", "hello", "null", R"({"message":"hello"})"},
      {"x.y", "hello", "[1,2]", R"({"message":"hello"})"},
      {"proposer.delta", "ignored", R"({"generation":4,"channel":"reasoning","text":"hi"})",
       R"({"channel":"reasoning","generation":4,"text":"hi"})"},
      {"proposer.delta", "", R"({"generation":-1,"text":5})", R"({"channel":"content","text":""})"},
      {"proposer.delta", "", R"({"generation":3.0,"channel":"  ","text":"t"})",
       R"({"channel":"content","text":"t"})"},
      {"proposer.delta", "", "7", R"({"channel":"content","text":""})"},
  };
  for (const Case& c : cases) {
    Json fields = parse(c.fields);
    auto event = OptimizerEvent::from_gepa_stream(1, c.type, c.message, "t", fields, "r",
                                                  OptimizerAlgorithm::Gepa);
    EXPECT_EQ(write_canonical(Json(event.delta)), c.delta) << c.type << " " << c.fields;
    // Whatever the delta rules drop or replace, raw must still hold the input as given, so nothing
    // of the original record is lost.
    EXPECT_EQ(event.raw["fields"], fields);
    EXPECT_EQ(event.raw["message"], c.message);
  }
}

// The line written from the fields' text is the record's own line, wherever "message" falls
// among the keys and whatever the fields are.
TEST(OptimizerEventTest, LineFromTheFieldsTextIsTheRecordsLine) {
  // The cases move the place where "message" belongs in sorted order: between alpha and zeta,
  // after beta, before p, and next to the near matches "mess" and "message_id". A nested "message"
  // must not be mistaken for a top-level one. Quotes, control characters, non-ASCII keys and
  // invalid UTF-8 check that both paths escape alike.
  struct Case {
    std::string type;
    std::string message;
    Json fields;
  } cases[] = {
      {"a.b", "Hello", parse(R"({"alpha":1,"zeta":{"message":2,"b":[{"c":null}]}})")},
      {"a.b", "Hello", parse(R"({"n":1,"message_id":"m","nz":true})")},
      {"a.b", "Hello", parse(R"({"alpha":1,"beta":2})")},
      {"a.b", "Hello", parse(R"({"p":1,"q":2})")},
      {"a.b", "Hello", parse(R"({"mess":[],"message":"own","z":{}})")},
      {"a.b", "", parse(R"({"p":1})")},
      {"a.b", "Hello", Json::object()},
      {"a.b", "Hello", Json()},
      {"a.b", "", Json()},
      {"a.b", "Hello", parse("[1,{\"message\":2}]")},
      {"a.b", "Hello", Json(7)},
      {"a.b", "Hello", Json{{"quo\"te", 1}, {"z", 2}}},
      {"a.b", "Hello", Json{{"tab\tkey", 1}, {"\u00e9t\u00e9", 2}}},
      {"a.\"b\"", "line\nfeed \xff bad", Json{{"bad", std::string("\xfe")}, {"run_id", "r2"}}},
      {"proposer.delta", "ignored", parse(R"({"generation":4,"channel":"reasoning","text":"hi"})")},
      {"proposer.delta", "", Json(7)},
  };
  // One scratch for every line, as a writer keeps it: nothing of one line reaches the next.
  std::string scratch = "left over";
  for (const Case& c : cases) {
    for (auto algorithm : {OptimizerAlgorithm::Gepa, OptimizerAlgorithm::GoEx}) {
      // The event's own to_line serves as the reference, so this test needs no literal lines and
      // follows a change of format by itself.
      const std::string expected = OptimizerEvent::from_gepa_stream(
                                       12, c.type, c.message, "2024-05-01T10:00:00Z", c.fields,
                                       "run_1", algorithm)
                                       .to_line();
      // The prefix shows that the function appends to line and leaves what is already there.
      // scratch, on the other hand, starts with junk that must not leak into the result.
      std::string line = "kept|";
      // The canonical text passed here has to be that of the same fields value: the function
      // receives both forms, and they must agree for the lines to match.
      OptimizerEvent::append_gepa_stream_line(12, c.type, c.message, "2024-05-01T10:00:00Z",
                                              c.fields, write_canonical(c.fields), "run_1",
                                              algorithm, scratch, line);
      EXPECT_EQ(line, "kept|" + expected) << c.type << " " << write_canonical(c.fields);
    }
  }
}

TEST(OptimizerEventTest, ProposerDeltaObjectAndChildReference) {
  // A channel of blanks only is replaced by "content", but " a " below is kept with its spaces:
  // blankness is tested without trimming the stored value. An empty text is kept as well.
  EXPECT_EQ(write_canonical(proposer_delta_fields(2, " \t", "x")),
            R"({"channel":"content","generation":2,"text":"x"})");
  EXPECT_EQ(write_canonical(proposer_delta_fields(2, " a ", "")),
            R"({"channel":" a ","generation":2,"text":""})");
  // The three arguments land in id, attributes.stream_id and attributes.reward_url; kind, role and
  // schema are constants of the reference.
  EXPECT_EQ(write_canonical(container_child_eval_ref("roll_1", "stream_2", "http://127.0.0.1/r")),
            R"({"attributes":{"reward_url":"http://127.0.0.1/r","stream_id":"stream_2"},)"
            R"("id":"roll_1","kind":"container_rollout","role":"candidate_evaluation",)"
            R"("schema":"tavro.resource-ref.v1"})");
}

TEST(OptimizerEventTest, ReaderDefaultsAliasAndMessages) {
  // A valid opening of 63 characters, which is what the expected columns build on. Adding
  // "created_at":"c"} gives 17 more, hence column 80 for the missing algorithm_id: a missing field
  // is reported at the closing brace.
  const std::string head = R"({"schema_version":"optimizer_event.v1","type":"t","run_id":"r",)";
  // The alias "algorithm" and "algorithm_id" fill the same member, so giving both is a duplicate,
  // reported under the main name. A duplicate is placed at the end of the repeated key and a bad
  // variant at the end of its value. Unknown keys are skipped, and whitespace after the record is
  // accepted.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {head + R"("algorithm_id":"gepa","created_at":"c"})", ""},
      {head + R"("algorithm":"gepa","created_at":"c","extra":[1]})", ""},
      {head + R"("algorithm_id":"gepa","created_at":"c","sequence_number":null,"item":null,"error":null})", ""},
      {R"({"schema_version":"v","type":"t","algorithm_id":"gepa","created_at":"c"})",
       "json error: missing field `run_id` at line 1 column 72"},
      {head + R"("created_at":"c"})", "json error: missing field `algorithm_id` at line 1 column 80"},
      {head + R"("algorithm":"gepa","algorithm_id":"gepa","created_at":"c"})",
       "json error: duplicate field `algorithm_id` at line 1 column 96"},
      {head + R"("algorithm_id":"gepa","type":"u","created_at":"c"})",
       "json error: duplicate field `type` at line 1 column 91"},
      {head + R"("algorithm_id":"GEPA","created_at":"c"})",
       "json error: unknown variant `GEPA`, expected `gepa` or `go-ex` at line 1 column 84"},
      {head + R"("algorithm_id":"gepa","created_at":"c","item":{"type":"cell"}})",
       "json error: unknown variant `cell`, expected one of `run`, `cursor`, `candidate`, "
       "`frontier_cell`, `rollout`, `model_call`, `log` at line 1 column 123"},
      {head + R"("algorithm_id":"gepa","created_at":"c","item":{"id":"x"}})",
       "json error: missing field `type` at line 1 column 119"},
      {head + R"("algorithm_id":"gepa","created_at":"c","sequence_number":-1})",
       "json error: invalid value: integer `-1`, expected u64 at line 1 column 122"},
      {head + R"("algorithm_id":"gepa","created_at":"c","delta":[]})",
       "json error: invalid type: sequence, expected a map at line 1 column 110"},
      {head + R"("algorithm_id":"gepa","created_at":7})",
       "json error: invalid type: integer `7`, expected a string at line 1 column 99"},
      {"{\"schema_version\":", "json error: EOF while parsing a value at line 1 column 18"},
      // Text after the record makes the line invalid: nothing of it is dropped silently.
      {head + R"("algorithm_id":"gepa","created_at":"c"}x)",
       "json error: trailing characters at line 1 column 103"},
      {head + R"("algorithm_id":"gepa","created_at":"c"} )" + head +
           R"("algorithm_id":"gepa","created_at":"c"})",
       "json error: trailing characters at line 1 column 104"},
      {head + "\"algorithm_id\":\"gepa\",\"created_at\":\"c\"} \t\r ", ""},
  };
  for (const Case& c : cases) {
    auto got = OptimizerEvent::from_json_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << " -> " << got.error().to_string();
      // The readable cases leave these members out or set them to null, so the checks below state
      // the reader's defaults: a fixed slot, a null raw, an empty delta and no item, error or
      // number.
      EXPECT_EQ(got->slot, "optimizer_run");
      EXPECT_EQ(got->raw, Json());
      EXPECT_TRUE(got->delta.empty());
      EXPECT_FALSE(got->item || got->error || got->sequence_number);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().to_string(), c.error) << c.text;
    }
  }
  // The alias belongs to the event itself, not to objects inside it.
  auto nested = OptimizerEvent::from_json_text(
      head + R"("algorithm_id":"gepa","created_at":"c","raw":{"algorithm":1},)"
             R"("item":{"type":"log","raw":{"algorithm":2}}})");
  ASSERT_TRUE(nested) << nested.error().to_string();
  // Both inner objects must keep the key "algorithm" as written; renaming it there would alter
  // stored data.
  EXPECT_EQ(nested->raw, (Json{{"algorithm", 1}}));
  EXPECT_EQ(nested->item->raw, (Json{{"algorithm", 2}}));
}

}  // namespace
}  // namespace tavro_optimizer_platform
