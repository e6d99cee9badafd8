// Receipts, event lines, their strict readers, and the workspace files a receipt carries.
#include "tavro_optimizer_platform/agent_runtime/nano_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {
namespace {

namespace fs = std::filesystem;
using test_support::parse;

// Members left unset matter too: usage and shutdown_warning are expected as null, and the four
// latencies not given here as 0.
NanoCodexTurnReceipt sample_receipt() {
  NanoCodexTurnReceipt r;
  r.mode = "live";
  // Filled by position: request id, run id, role, round, treatment preset, parent candidate,
  // workspace id. The empty parent must survive writing and reading.
  r.identity = {"r1-generation-001", "r1", "gepa_proposer", "1", "prompt", "", "generation_001"};
  r.session_id = std::string(64, 'a');
  r.static_context_sha256 = std::string(64, 'b');
  r.allowed_tools = {"read", "exec"};
  r.observed_tools = {"exec"};
  r.event_id_start = 1;
  r.event_id_end = 4;
  r.terminal_reason = "completed";
  r.live_model_calls = 1;
  r.live_tool_calls = 1;
  // "z" comes before "a" here so that the text below can show the names being sorted.
  r.workspace_artifacts["proposal/manifest.json"] = parse(R"({"z":1,"a":[]})");
  r.latency.cold_start_ms = 12;
  r.latency.total_turn_ms = 30;
  r.outcome.thread_id = "thr_1";
  r.outcome.turn_id = "turn_1";
  r.outcome.thread_response = parse(R"({"id":2,"result":{"thread":{"id":"thr_1"}}})");
  r.outcome.final_turn = parse(R"({"method":"turn/completed"})");
  r.outcome.sent_messages = {parse(R"({"method":"turn/start"})")};
  return r;
}

TEST(NanoRecord, ReceiptIsPrettyInMemberOrderAndReadsBack) {
  const NanoCodexTurnReceipt receipt = sample_receipt();
  const std::string text = receipt_text(receipt);
  // The receipt's own members come in a fixed order and not by name: schema_version stands before
  // mode and identity.
  EXPECT_TRUE(text.starts_with(R"({
  "schema_version": "tavro.nano_codex.turn_receipt.v1",
  "mode": "live",
  "identity": {
    "request_id": "r1-generation-001",
    "run_id": "r1",
    "role": "gepa_proposer",
    "round": "1",
    "treatment_preset": "prompt",
    "parent_candidate_id": "",
    "workspace_id": "generation_001"
  },
  "session_id": ")"))
      << text;
  // Both orders meet here: the artifact's content is free JSON and is sorted, "a" before "z",
  // while latency keeps its fixed member order.
  EXPECT_NE(text.find(R"(  "workspace_artifacts": {
    "proposal/manifest.json": {
      "a": [],
      "z": 1
    }
  },
  "latency": {
    "cold_start_ms": 12,
    "static_context_load_ms": 0,
    "first_token_ms": 0,
    "tool_round_trip_ms": 0,
    "manifest_validation_ms": 0,
    "total_turn_ms": 30
  },
  "outcome": {
    "thread_id": "thr_1",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"usage\": null,"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"shutdown_warning\": null\n  }\n}\n"));
  auto back = parse_receipt(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, receipt);
  // The pretty layout is the one every JSON file of the system has.
  const Json value = receipt_to_json(receipt);
  // write_pretty ends with a line feed and pretty_from_compact does not, hence the one added here.
  EXPECT_EQ(record::pretty_from_compact(write_canonical(value)) + "\n", write_pretty(value));
}

TEST(NanoRecord, EventLineIsCompactInMemberOrder) {
  const NanoCodexEvent event{
      .event_id = 7,
      .timestamp_unix_ms = 1700000000123,
      .session_id = "s",
      .request_id = "r",
      .kind = "turn_requested",
      .payload = parse(R"({"session_reused":true,"allowed_tools":["read"]})")};
  const std::string line = event_line(event);
  // The payload was given with session_reused first and is written with allowed_tools first,
  // whereas the event's own members keep their fixed order. The writer adds schema_version and the
  // final line feed.
  EXPECT_EQ(line,
            R"({"schema_version":"tavro.nano_codex.event.v1","event_id":7,)"
            R"("timestamp_unix_ms":1700000000123,"session_id":"s","request_id":"r",)"
            R"("kind":"turn_requested","payload":{"allowed_tools":["read"],"session_reused":true}})"
            "\n");
  auto back = parse_event_line(line);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, event);
}

TEST(NanoRecord, RecordedFilesAreFixedPointsOfTheirFormats) {
  const std::string receipt = test_support::fixture_text("nano_codex/receipt.json");
  auto parsed = parse_receipt(receipt);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  // Reading and writing again must give the same bytes, so a change in member order, spacing or
  // the form of a number shows up here even if reading still works.
  EXPECT_EQ(receipt_text(*parsed), receipt);
  EXPECT_EQ(parsed->outcome.received_messages.size(), 5u);

  const std::string events = test_support::fixture_text("nano_codex/session.events.jsonl");
  // The two fixtures belong together: the events must begin at the receipt's first id and go up by
  // one per line.
  std::uint64_t expected_id = parsed->event_id_start;
  for (std::size_t start = 0; start < events.size();) {
    const std::size_t end = events.find('\n', start);
    // The slice keeps the line feed, because event_line writes one and the comparison below is
    // exact.
    const std::string_view line = std::string_view(events).substr(start, end - start + 1);
    auto event = parse_event_line(line);
    ASSERT_TRUE(event.has_value()) << event.error().to_string();
    EXPECT_EQ(event_line(*event), line);
    EXPECT_EQ(event->event_id, expected_id++);
    start = end + 1;
  }
  // The counter ends one past the last event. Starting at 1, three lines would leave it at 4, and
  // the receipt's last id would have to be 3.
  EXPECT_EQ(expected_id - 1, parsed->event_id_end);
}

// Rewrites the sample's text with `edit`; the strict reader's verdict on the result.
Result<NanoCodexTurnReceipt> read_edited(const std::function<void(Json&)>& edit) {
  // The canonical text sorts the names, so the accepted cases also show that the reader takes
  // members in another order than receipt_text writes them.
  Json value = receipt_to_json(sample_receipt());
  edit(value);
  return parse_receipt(write_canonical(value));
}

TEST(NanoRecord, StrictReaderRefusesWhatTheFormatDoesNotHold) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* message_part;  // empty: accepted
  };
  // An unknown name is refused at the top level and inside identity, latency and outcome alike, so
  // a receipt with an added member fails to read instead of losing that member unnoticed.
  const Case cases[] = {
      {"extra top member", [](Json& v) { v["extra"] = 1; }, "unknown field `extra`"},
      {"extra identity member", [](Json& v) { v["identity"]["x"] = ""; }, "unknown field `x`"},
      {"extra latency member (another version)", [](Json& v) { v["latency"]["queue_ms"] = 0; },
       "unknown field `queue_ms`"},
      {"extra outcome member", [](Json& v) { v["outcome"]["y"] = 0; }, "unknown field `y`"},
      {"no latency", [](Json& v) { v.erase("latency"); }, "missing field `latency`"},
      {"no identity member", [](Json& v) { v["identity"].erase("round"); },
       "missing field `round`"},
      {"no thread response", [](Json& v) { v["outcome"].erase("thread_response"); },
       "missing field `thread_response`"},
      {"identity of another type", [](Json& v) { v["identity"] = "x"; },
       "struct NanoAgentTurnIdentity"},
      {"latency of another type", [](Json& v) { v["latency"] = 5; }, "struct NanoCodexLatency"},
      {"outcome of another type", [](Json& v) { v["outcome"] = true; },
       "struct NanoCodexRecordedOutcome"},
      {"negative latency", [](Json& v) { v["latency"]["total_turn_ms"] = -1; }, "u128"},
      {"outcome without usage and warning",
       [](Json& v) {
         // These two are written as null when unset, and leaving them out is accepted as well; a
         // missing thread_response is not.
         v["outcome"].erase("usage");
         v["outcome"].erase("shutdown_warning");
       },
       ""},
      {"positional latency", [](Json& v) { v["latency"] = parse("[1,2,3,4,5,6]"); }, ""},
  };
  for (const auto& c : cases) {
    auto read = read_edited(c.edit);
    if (std::string_view(c.message_part).empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().to_string();
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().is<OptimizerError::Json>()) << c.name;
    EXPECT_NE(read.error().to_string().find(c.message_part), std::string::npos)
        << c.name << ": " << read.error().to_string();
  }
  // The array fills the latency members in the order they are written, cold_start_ms getting 1 and
  // total_turn_ms, the sixth, getting 6.
  EXPECT_EQ(
      read_edited([](Json& v) { v["latency"] = parse("[1,2,3,4,5,6]"); })->latency.total_turn_ms,
      6u);

  const std::string text = receipt_text(sample_receipt());
  // Half a document, trailing text, a repeated member, an array and an empty text must each fail
  // as a JSON error.
  for (const std::string& bad :
       {text.substr(0, text.size() / 2), text + "x", std::string("{\"mode\":\"a\",\"mode\":\"b\"}"),
        std::string("[]"), std::string("")}) {
    auto read = parse_receipt(bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_TRUE(read.error().is<OptimizerError::Json>()) << bad;
  }
  // This text also lacks the other members, so the repeated name has to be reported before
  // anything missing is.
  EXPECT_NE(parse_receipt("{\"mode\":\"a\",\"mode\":\"b\"}").error().to_string().find("duplicate"),
            std::string::npos);
}

TEST(NanoRecord, SanitizedNamesAndArtifactPaths) {
  EXPECT_EQ(sanitize_component("r1-generation-007"), "r1-generation-007");
  // The blank, the slash and the three characters outside ASCII become one underscore apiece,
  // however many bytes they take. The tail is therefore the original underscore plus three, four
  // in all.
  EXPECT_EQ(sanitize_component("a b/c.d_é€😀"), "a_b_c.d____");
  EXPECT_EQ(sanitize_component(""), "");
  // Doubled slashes and a single dot after the first component are harmless to the rule; a leading
  // dot, as in "./a" below, is refused.
  for (const char* ok : {"proposal/manifest.json", "a//b.json", "a/./b.json", "a/.", "a/b/"})
    EXPECT_TRUE(artifact_path_allowed(ok)) << ok;
  // A ".." is refused wherever it stands, even in "a/../b", which would end up inside the
  // workspace again.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a/..", "./a", ".", "..", "a/b/.."})
    EXPECT_FALSE(artifact_path_allowed(bad)) << bad;
  EXPECT_EQ(artifact_path_error("../x").to_string(),
            "configuration error: zovu-Dizur replay artifact path must be a non-empty relative "
            "path without traversal: ../x");
}

class NanoFiles : public test_support::TempDirTest {};

TEST_F(NanoFiles, ReceiptFilesAreReplacedWholeAndValidationTimeIsStored) {
  const fs::path path = dir_ / "turns" / "r.json";
  // The turns directory does not exist yet, so write_json has to create it.
  ASSERT_TRUE(write_json(path, sample_receipt()).has_value());
  auto updated = record_manifest_validation(path, 42);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_EQ(updated->latency.manifest_validation_ms, 42u);
  // Storing the validation time must leave the rest of the receipt alone, here the total of 30
  // from the sample.
  EXPECT_EQ(updated->latency.total_turn_ms, 30u);
  EXPECT_EQ(read_receipt(path)->latency.manifest_validation_ms, 42u);
  for (const auto& entry : fs::directory_iterator(dir_ / "turns"))
    EXPECT_EQ(entry.path().filename(), "r.json");  // no temporary left behind

  auto missing = record_manifest_validation(dir_ / "turns" / "none.json", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error()));
  // The update needs an existing receipt; a failed one must not leave a new file behind.
  EXPECT_FALSE(fs::exists(dir_ / "turns" / "none.json"));

  // The byte 0xff never occurs in UTF-8. The error is an Io one, which sets unreadable text apart
  // from readable text that is not valid JSON.
  ASSERT_TRUE(write_file_atomic(dir_ / "bad.json", "{\"a\":\"\xff\"}").has_value());
  auto not_utf8 = read_json(dir_ / "bad.json");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().is<OptimizerError::Io>());
}

TEST_F(NanoFiles, EventsTailFindsTheLastWholeLine) {
  const fs::path path = dir_ / "s.events.jsonl";
  // A missing file is a success without a last id, as for a session that has logged nothing.
  EXPECT_FALSE(read_events_tail(path)->last_event_id.has_value());
  NanoCodexEvent event{.session_id = "s", .request_id = "r", .kind = "k", .payload = nullptr};
  // Large payloads push the last line across the reader's block size.
  event.payload = std::string(100000, 'x');
  for (std::uint64_t id : {1, 2, 3}) {
    event.event_id = id;
    ASSERT_TRUE(append_event_line(path, event).has_value());
  }
  auto tail = read_events_tail(path);
  ASSERT_TRUE(tail.has_value()) << tail.error().to_string();
  EXPECT_EQ(tail->last_event_id, 3u);
  EXPECT_TRUE(tail->ends_whole);

  // A line cut short by a crash is skipped.
  ASSERT_TRUE(append_synced(path, R"({"schema_version":"tavro.nano_codex.event.v1","event_id":4)")
                  .has_value());
  tail = read_events_tail(path);
  ASSERT_TRUE(tail.has_value()) << tail.error().to_string();
  // The cut line names id 4 but does not count, so the last id stays at 3. ends_whole tells the
  // caller that the file stops in mid-line, where an event appended directly would run into the
  // fragment.
  EXPECT_EQ(tail->last_event_id, 3u);
  EXPECT_FALSE(tail->ends_whole);

  // The event still has id 3 from the loop. The empty line after it must not be taken for the last
  // event.
  ASSERT_TRUE(write_file_atomic(dir_ / "one.jsonl", event_line(event) + "\n").has_value());
  EXPECT_EQ(read_events_tail(dir_ / "one.jsonl")->last_event_id, 3u);
  ASSERT_TRUE(write_file_atomic(dir_ / "junk.jsonl", "not json\n").has_value());
  // The line feed makes the difference: a line that is complete but not an event is an error,
  // whereas the unfinished one above was passed over.
  EXPECT_FALSE(read_events_tail(dir_ / "junk.jsonl").has_value());
}

TEST_F(NanoFiles, CaptureAndRestoreStayInsideTheWorkspace) {
  const fs::path ws = dir_ / "ws";
  ASSERT_TRUE(
      write_file_atomic(ws / "proposal" / "manifest.json", "{\"b\": 1,   \"a\": 2}").has_value());
  ASSERT_TRUE(write_file_atomic(ws / "notes.txt", "plain text").has_value());
  ASSERT_TRUE(write_file_atomic(dir_ / "secret.json", "{\"token\":\"t\"}").has_value());
  // Two ways out of the workspace: a link that is itself the file, and below a linked directory in
  // the middle of a path.
  fs::create_symlink(dir_ / "secret.json", ws / "link.json");
  fs::create_directories(ws / "sub");
  fs::create_symlink(dir_, ws / "sub" / "out");

  auto captured =
      capture_workspace_artifacts(ws, {"proposal/manifest.json", "proposal//manifest.json"});
  ASSERT_TRUE(captured.has_value()) << captured.error().to_string();
  // Both spellings lead to one file, but the results are kept under the paths as given, so there
  // are two entries.
  EXPECT_EQ(captured->size(), 2u);
  EXPECT_EQ(captured->at("proposal/manifest.json"), parse(R"({"a":2,"b":1})"));

  // The kind of error tells the cause: Io for a missing file or a path through a link, Json for
  // content that does not parse, and Config for a path that the name rule refuses.
  EXPECT_TRUE(capture_workspace_artifacts(ws, {"missing.json"}).error().is<OptimizerError::Io>());
  EXPECT_TRUE(capture_workspace_artifacts(ws, {"notes.txt"}).error().is<OptimizerError::Json>());
  EXPECT_TRUE(capture_workspace_artifacts(ws, {"link.json"}).error().is<OptimizerError::Io>());
  EXPECT_TRUE(
      capture_workspace_artifacts(ws, {"sub/out/secret.json"}).error().is<OptimizerError::Io>());
  EXPECT_TRUE(
      capture_workspace_artifacts(ws, {"../secret.json"}).error().is<OptimizerError::Config>());

  // Restored files are pretty with a final line feed, whatever the live layout was.
  ASSERT_TRUE(restore_workspace_artifacts(ws, *captured).has_value());
  EXPECT_EQ(*read_file(ws / "proposal" / "manifest.json"), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  // This path has no ".." and is relative, so it passes the name rule, and the link itself has to
  // be noticed when restoring.
  std::map<std::string, Json> escaping = {{"sub/out/secret.json", Json(1)}};
  EXPECT_FALSE(restore_workspace_artifacts(ws, escaping).has_value());
  // An error alone would not be enough, since the write might have happened before it; the file
  // outside must be unchanged.
  EXPECT_EQ(*read_file(dir_ / "secret.json"), "{\"token\":\"t\"}");
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime::nano
