/*
 * Checks artifact references, records of a file's path, kind, sha256, byte count and retention,
 * and the functions that gather them for a run, for proposer planning and for a proposer
 * workspace. The fixture tests put real files below dir_, call the function under test and compare
 * its records with values worked out separately. The gathering functions differ in how they treat
 * an absent file: the run result fails without its frontier, while planning leaves absent files
 * out. The JSON test touches no disk and covers only how the record is read and written.
 */
#include "tavro_optimizer_platform/artifacts/artifact_refs.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;
using artifacts::ArtifactPaths;

// googletest does not let TEST and TEST_F share a suite name, so the JSON test, which needs no
// directory, stands under a name of its own.
class ArtifactRefTest : public test_support::TempDirTest {};

TEST_F(ArtifactRefTest, DigestsAcrossTheBufferBoundary) {
  // An empty file, one of exactly 8192 bytes and one a single byte longer: a reader working in
  // pieces of that size has to handle no piece, one full piece, and a full piece with a one-byte
  // tail.
  for (std::size_t size : {std::size_t{0}, std::size_t{8192}, std::size_t{8193}}) {
    std::string content;
    // The letters repeat every 23 bytes, which does not divide 8192. Byte 8192 is therefore 'e'
    // (8192 % 23 = 4) and not the 'a' that opens the file, so taking the first block's start for
    // the tail would change the digest.
    for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 23));
    const fs::path file = dir_ / ("f" + std::to_string(size));
    ASSERT_TRUE(write_file_atomic(file, content).has_value());
    auto ref = artifacts::artifact_ref(file, "frontier", "run_evidence");
    ASSERT_TRUE(ref.has_value()) << ref.error().to_string();
    EXPECT_EQ(ref->sha256, sha256_text(content)) << size;
    EXPECT_EQ(ref->bytes, size);
    EXPECT_EQ(ref->path, file.string());
    EXPECT_EQ(ref->kind, "frontier");
    EXPECT_EQ(ref->retention, "run_evidence");
  }
  // The SHA-256 of empty input, spelled out so that this check does not lean on sha256_text. The
  // file f0 is left over from the loop's first pass.
  EXPECT_EQ(artifacts::artifact_ref(dir_ / "f0", "k", "debug")->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ArtifactRefTest, UnreadablePathsFailNamingThePath) {
  const fs::path missing = dir_ / "missing.json";
  auto ref = artifacts::artifact_ref(missing, "k", "debug");
  ASSERT_FALSE(ref.has_value());
  // Only the start of the message is fixed; the reason after the colon is left open.
  EXPECT_TRUE(ref.error().to_string().starts_with("io error at " + missing.string() + ": "));

  // A directory exists but cannot be read as a file, so it has to end in an Io error too and not
  // in a digest of nothing.
  auto directory = artifacts::artifact_ref(dir_, "k", "debug");
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().is<OptimizerError::Io>());
}

TEST(ArtifactRefJson, ReadAndWritten) {
  // The unknown key x is ignored on reading, and it is gone from the canonical text below, where
  // the keys come out sorted.
  const char* good = R"({"path":"p","kind":"k","sha256":"s","bytes":5,"retention":"debug","x":1})";
  auto ref = record::from_json_text<ArtifactRef>(good);
  ASSERT_TRUE(ref.has_value()) << ref.error().to_string();
  EXPECT_EQ(write_canonical(record::to_json(*ref)),
            R"({"bytes":5,"kind":"k","path":"p","retention":"debug","sha256":"s"})");
  // An array is read by position in the order path, kind, sha256, bytes, retention, which is not
  // the sorted order of the written text.
  auto positional = record::from_json_text<ArtifactRef>(R"(["p","k","s",5,"debug"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, *ref);

  // Each row breaks one rule. A negative byte count is an integer out of range, hence "invalid
  // value", while 1.5 and null are of the wrong type. An array must hold all five elements.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"path":"p","kind":"k","sha256":"s","bytes":5})", "missing field `retention`"},
      {R"({"path":"p","kind":"k","sha256":"s","bytes":-1,"retention":"d"})", "invalid value"},
      {R"({"path":"p","kind":"k","sha256":"s","bytes":1.5,"retention":"d"})", "invalid type"},
      {R"({"path":null,"kind":"k","sha256":"s","bytes":1,"retention":"d"})", "invalid type"},
      {R"(["p","k","s",5])", "invalid length 4, expected struct ArtifactRef with 5 elements"},
  };
  for (const auto& [text, message] : bad) {
    auto read = record::from_json_text<ArtifactRef>(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().to_string().find(message), std::string::npos)
        << text << " -> " << read.error().to_string();
  }
}

TEST_F(ArtifactRefTest, RunResultReferencesInOrder) {
  const ArtifactPaths paths = ArtifactPaths::make(dir_, "run");
  ASSERT_TRUE(paths.create().has_value());
  // Each file holds its own name. All of them are put in place first, because a missing one
  // changes the outcome, as the steps further down show.
  for (const fs::path* p : {&paths.best_candidate_path, &paths.candidate_registry_path,
                            &paths.frontier_path, &paths.score_chart_path, &paths.event_feed_path,
                            &paths.normalized_event_feed_path, &paths.cache_profile_path,
                            &paths.storage_report_path, &paths.run_registry_path})
    ASSERT_TRUE(write_file_atomic(*p, p->filename().string()).has_value());
  auto refs = artifacts::run_result_artifact_refs(paths);
  ASSERT_TRUE(refs.has_value()) << refs.error().to_string();
  std::vector<std::string> kinds;
  // Kind and retention are joined so that a single comparison checks both, and the order of the
  // list as well.
  for (const ArtifactRef& ref : *refs) kinds.push_back(ref.kind + ":" + ref.retention);
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "best_candidate:release_evidence", "candidate_registry:release_evidence",
                       "frontier:release_evidence", "score_chart_svg:release_evidence",
                       "events_jsonl:release_evidence", "events_normalized_jsonl:release_evidence",
                       "cache_profile:release_evidence", "storage_report:local_ops",
                       "run_registry_jsonl:release_evidence"}));

  // The storage report is optional: without it the list shrinks from nine references to eight and
  // the call still succeeds.
  fs::remove(paths.storage_report_path);
  auto without_report = artifacts::run_result_artifact_refs(paths);
  ASSERT_TRUE(without_report.has_value()) << without_report.error().to_string();
  EXPECT_EQ(without_report->size(), 8u);
  for (const ArtifactRef& ref : *without_report) EXPECT_NE(ref.kind, "storage_report");

  // The frontier is not optional for the run result, so its absence fails the whole call.
  // Planning, given the same paths, skips it and returns what is there.
  fs::remove(paths.frontier_path);
  EXPECT_FALSE(artifacts::run_result_artifact_refs(paths).has_value());
  auto planning = artifacts::proposer_planning_artifact_refs(paths);
  ASSERT_TRUE(planning.has_value());
  ASSERT_EQ(planning->size(), 2u);  // the frontier and the database are missing
  EXPECT_EQ((*planning)[0].kind, "candidate_registry");
  EXPECT_EQ((*planning)[1].kind, "events_normalized_jsonl");
}

TEST_F(ArtifactRefTest, OutcomeDirectoryFollowsNoLink) {
  const fs::path outside = test_support::make_temp_dir("tavro_outside");
  ASSERT_TRUE(write_file_atomic(outside / "secret.json", "secret").has_value());
  ASSERT_TRUE(write_file_atomic(outside / "opencode_session.json", "secret").has_value());
  const fs::path ws = dir_ / "workspace";
  ASSERT_TRUE(write_file_atomic(ws / "proposal" / "manifest.json", "{}").has_value());
  ASSERT_TRUE(make_directories(ws / "state").has_value());
  // Two kinds of link are tried. Here the file itself is a link; below, a parent directory is one,
  // and opencode_session.json inside it is a regular file, so looking at the last component alone
  // would let it through.
  fs::create_symlink(outside / "secret.json", ws / "state" / "workspace_pack_manifest.json");
  fs::create_symlink(outside, ws / ".agent_artifacts");  // a linked directory
  auto refs = artifacts::proposer_outcome_artifact_refs(ws);
  ASSERT_TRUE(refs.has_value()) << refs.error().to_string();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].kind, "proposal_manifest");
  EXPECT_EQ((*refs)[0].path, (ws / "proposal" / "manifest.json").string());

  // fs::remove deletes the link and not its target, which frees the name for a real directory.
  fs::remove(ws / ".agent_artifacts");
  ASSERT_TRUE(make_directories(ws / ".agent_artifacts" / "opencode_response.json").has_value());
  ASSERT_TRUE(write_file_atomic(ws / ".agent_artifacts" / "opencode_sse_events.jsonl", "e\n"));
  refs = artifacts::proposer_outcome_artifact_refs(ws);
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 2u);  // a directory is no regular file
  EXPECT_EQ((*refs)[1].kind, "agent_events");
  fs::remove_all(outside);
}

TEST_F(ArtifactRefTest, FramesWithOneIdKeepSeparateTraceFiles) {
  const ArtifactPaths paths = ArtifactPaths::make(dir_, "run");
  ASSERT_TRUE(paths.create().has_value());
  SensorFrame first;
  first.sensor_frame_id = "frame_1";
  // The copy is taken before anything is attached, so both frames start with the same id and no
  // references.
  SensorFrame second = first;
  auto a = artifacts::attach_rollout_trace(paths, first, Json{{"n", 1}});
  auto b = artifacts::attach_rollout_trace(paths, second, Json{{"n", 2}});
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  const fs::path traces = paths.run_dir / "rollout_traces";
  EXPECT_EQ(a->path, (traces / "frame_1.json").string());
  // The name frame_1.json is taken by then, so the second payload gets the suffix -2. Both files
  // are read after both writes, which shows that the first was not overwritten.
  EXPECT_EQ(b->path, (traces / "frame_1-2.json").string());
  EXPECT_EQ(*read_file(traces / "frame_1.json"), "{\n  \"n\": 1\n}\n");
  EXPECT_EQ(*read_file(traces / "frame_1-2.json"), "{\n  \"n\": 2\n}\n");
  // The reference is returned and also appended to the frame's own list.
  ASSERT_EQ(second.artifact_refs.size(), 1u);
  EXPECT_EQ(second.artifact_refs[0], *b);
  EXPECT_EQ(b->kind, "rollout_trace_payload");
  EXPECT_EQ(b->retention, "debug");
  EXPECT_EQ(b->sha256, sha256_text("{\n  \"n\": 2\n}\n"));

  // The frame id becomes a file name, so one with path parts is refused as a configuration error,
  // and the frame gains no reference.
  SensorFrame hostile;
  hostile.sensor_frame_id = "../escape";
  auto refused = artifacts::attach_rollout_trace(paths, hostile, Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<OptimizerError::Config>());
  EXPECT_TRUE(hostile.artifact_refs.empty());
}

}  // namespace
}  // namespace tavro_optimizer_platform
