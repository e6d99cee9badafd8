/*
 * Checks how artifacts reach the disk at two levels. A local store maps string keys to files below
 * its root and reports digest, size and location of what it wrote; the run layout turns full paths
 * into such keys and passes them to its store. The registry path lies outside the run directory
 * and is written all the same, while other outside paths are refused. Failures are provoked for
 * real, with a file size limit, symbolic links or a plain file where a directory should be. A
 * recording store stands in for the local one to show what the layout hands over.
 */
#include "tavro_optimizer_platform/artifacts/artifact_store.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tavro_optimizer_platform/artifacts/artifact_refs.hpp"
#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;
using artifact_store::LocalDevStore;
using artifacts::ArtifactPaths;

// Returns an empty string when the file cannot be read, after recording a failure, so the caller's
// comparison still runs. EXPECT is needed here because a googletest ASSERT cannot be used in a
// function that returns a value.
std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? *text : std::string();
}

// Files may not grow beyond `bytes` while it lives, so a write fails part-way.
class FileSizeLimit {
 public:
  // Lowers only the soft limit and keeps the hard one, so an unprivileged process may raise it
  // again afterwards. The limit holds for the whole process, which is why the tests keep this
  // object in a small inner scope.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Once it is ignored, an oversized write returns an error
    // the store can report. This has to happen before the limit drops.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse: the limit goes back up first, so the default signal action is not restored
  // while the low limit still applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

class StoreTest : public test_support::TempDirTest {};

TEST_F(StoreTest, KeysResolveOrAreRefused) {
  // The store sits one level down so that a key escaping it would land inside this test's own
  // directory, not in the shared temporary directory.
  const fs::path root = dir_ / "store";
  LocalDevStore store(root);
  struct Case {
    std::string key;
    std::string stored_as;  // the key as used, or the refusal message
    bool accepted;
  };
  // Outer blanks are trimmed and leading slashes dropped, and a key with nothing left counts as
  // empty. A "." inside a key is kept, but one at the front is refused, as is ".." in either place
  // tried. Refusals quote the key as given, so " a/../x" shows its leading blank. The NUL key
  // needs its explicit length, since a plain literal would end at the NUL; its expected text stops
  // at "a" because only the start of the message is compared.
  const Case cases[] = {
      {"/a.json", "a.json", true},
      {" a/b.json ", "a/b.json", true},
      {"a/./b", "a/./b", true},
      {"c//d", "c//d", true},
      {"", "run artifact path_key must not be empty", false},
      {"   ", "run artifact path_key must not be empty", false},
      {"///", "run artifact path_key must not be empty", false},
      {"../x", "run artifact path_key contains invalid component: ../x", false},
      {" a/../x", "run artifact path_key contains invalid component:  a/../x", false},
      {"./x", "run artifact path_key contains invalid component: ./x", false},
      {std::string("a\0b", 3), "run artifact path_key contains invalid component: a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto resolved = store.resolve_path_key(c.key);
    if (c.accepted) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
      EXPECT_EQ(*resolved, root / c.stored_as);
      auto stored = store.write_bytes(c.key, "x");
      ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
      // This compares strings, so "c//d" has to come back with both slashes. The path comparison
      // above goes by components and would not notice a lost one.
      EXPECT_EQ(stored->path_key, c.stored_as);
    } else {
      ASSERT_FALSE(resolved.has_value());
      ASSERT_TRUE(resolved.error().is<OptimizerError::Config>());
      EXPECT_TRUE(resolved.error().to_string().starts_with("configuration error: " + c.stored_as));
      EXPECT_FALSE(store.write_bytes(c.key, "x").has_value());
    }
  }
  // Refused keys touched nothing: only the accepted ones' files and directories exist.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  // The key "a/./b" keeps its dot in the reported path_key, yet the file it names is plain a/b.
  EXPECT_EQ(read_text(root / "a" / "b"), "x");
}

TEST_F(StoreTest, WriteReportsWhatItStored) {
  LocalDevStore store(dir_ / "run");
  // Neither nested nor deeper exists yet; the write makes both.
  auto stored = store.write_json("nested/deeper/doc.json", Json::object());
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  const fs::path file = dir_ / "run" / "nested" / "deeper" / "doc.json";
  // An empty object is written as two braces and a newline, which gives the 3 bytes checked next.
  // Digest and size cover the newline too.
  EXPECT_EQ(read_text(file), "{}\n");
  EXPECT_EQ(stored->bytes, 3u);
  EXPECT_EQ(stored->sha256, sha256_text("{}\n"));
  EXPECT_EQ(stored->uri, "file://" + file.string());
  EXPECT_EQ(stored->local_path, file.string());

  // Empty content is accepted, unlike an empty key, and gets the digest of empty input.
  auto empty = store.write_bytes("empty.bin", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(StoreTest, RelativeRootGivesRelativeUri) {
  // The root stays relative as given, both in the resolved path and in the debug text. Nothing is
  // written through this store, so no runs directory is needed.
  LocalDevStore store("runs/r1");
  auto path = store.resolve_path_key("a.json");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, fs::path("runs/r1/a.json"));
  EXPECT_EQ(store.debug_description(), "LocalDevStore { root_dir: \"runs/r1\" }");
}

TEST_F(StoreTest, SqliteStagingMakesOnlyTheDirectory) {
  LocalDevStore store(dir_);
  // The caller gets a path whose parent directory exists, while creating the database file is left
  // to whoever opens it.
  auto path = store.open_sqlite_staging("db/stage.sqlite");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir_ / "db" / "stage.sqlite");
  EXPECT_TRUE(fs::is_directory(dir_ / "db"));
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(StoreTest, LinkedDirectoryBelowTheRootIsRefused) {
  const fs::path outside = test_support::make_temp_dir("tavro_outside");
  fs::create_directories(dir_ / "run");
  // The key used below has no odd component, so its spelling alone cannot lead to a refusal; the
  // store has to look at what is on the disk.
  fs::create_symlink(outside, dir_ / "run" / "rollout_traces");
  LocalDevStore store(dir_ / "run");
  auto stored = store.write_json("rollout_traces/x.json", Json::object());
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().is<OptimizerError::Config>()) << stored.error().to_string();
  // The refusal has to come before any write, or a file would turn up behind the link.
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

// A key's directories are made only when one of them is not there; a file in a directory's
// place is refused as making it refuses it.
TEST_F(StoreTest, KeyDirectoriesAreMadeOnlyWhenMissing) {
  const fs::path root = dir_ / "run";
  LocalDevStore store(root);
  // Prepares the two states the table relies on: an existing traces/a directory, and a regular
  // file named plain.
  ASSERT_TRUE(store.write_bytes("traces/a/first.json", "x").has_value());
  ASSERT_TRUE(store.write_bytes("plain", "x").has_value());
  struct Case {
    const char* key;
    bool stored;
  };
  const Case cases[] = {
      {"traces/a/second.json", true},  // every directory present
      {"traces/b/c/third.json", true}, // a present one, then two missing
      {"fresh.json", true},            // no directory but the root
      {"plain/inside.json", false},    // a file where a directory should be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each file's content is its own key, so reading it back also shows that it did not land under
    // another name.
    auto stored = store.write_bytes(c.key, c.key);
    if (c.stored) {
      ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
      EXPECT_EQ(read_text(root / c.key), c.key);
    } else {
      ASSERT_FALSE(stored.has_value());
      const auto* io = stored.error().get_if<OptimizerError::Io>();
      ASSERT_NE(io, nullptr) << stored.error().to_string();
      // The error names the file in the way and not the full target below it.
      EXPECT_EQ(io->path, root / "plain");
    }
  }
  EXPECT_EQ(read_text(root / "plain"), "x");
}

TEST_F(StoreTest, FailedWriteLeavesThePreviousFileWhole) {
  LocalDevStore store(dir_);
  ASSERT_TRUE(store.write_bytes("doc.txt", "previous").has_value());
  {
    // The 4096 bytes run into the limit after 64. The block ends before the file is read back, so
    // the later checks run under the normal limit.
    FileSizeLimit limit(64);
    auto stored = store.write_bytes("doc.txt", std::string(4096, 'n'));
    ASSERT_FALSE(stored.has_value());
    const auto* io = stored.error().get_if<OptimizerError::Io>();
    ASSERT_NE(io, nullptr);
    // The error names the destination the caller asked for and not a temporary file.
    EXPECT_EQ(io->path, dir_ / "doc.txt");
  }
  EXPECT_EQ(read_text(dir_ / "doc.txt"), "previous");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A document of many write pieces is the pretty text whole, reported by that text's digest and
// size; a piece that fails to write leaves the previous file and no temporary file.
TEST_F(StoreTest, LargeJsonIsWrittenAsItsPrettyText) {
  Json items = Json::array();
  // The text lengths run from 40 to 129, so the ends of the items do not line up with any fixed
  // piece size.
  for (int i = 0; i < 20'000; ++i)
    items.push_back(Json{{"id", "item_" + std::to_string(i)}, {"text", std::string(40 + i % 90, 'q')},
                         {"score", i * 0.25}, {"tags", Json::array({"a", i})}});
  // A single string of 300,000 characters tests a value far longer than an ordinary item. The tab
  // has to be escaped and 0xff is not valid UTF-8, so writing in pieces must treat both exactly as
  // write_pretty does.
  const Json value{{"items", items}, {"long", std::string(300'000, 'z') + "\t\xff"}};
  const std::string expected = write_pretty(value);
  // Guards the test itself: if the document shrank, the checks below could pass without writing
  // many pieces.
  ASSERT_GT(expected.size(), 2'000'000u);
  LocalDevStore store(dir_);
  auto stored = store.write_json("registry.json", value);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  const std::string text = read_text(dir_ / "registry.json");
  EXPECT_TRUE(text == expected);  // not printed: megabytes
  EXPECT_EQ(stored->bytes, expected.size());
  EXPECT_EQ(stored->sha256, sha256_text(expected));
  {
    // The items hold at least 800,000 characters of text (20,000 times 40), so a limit of 200,000
    // bytes stops the write well after its start. The different top-level key makes any
    // replacement of the old file visible.
    FileSizeLimit limit(200'000);
    auto failed = store.write_json("registry.json", Json{{"other", items}});
    ASSERT_FALSE(failed.has_value());
    const auto* io = failed.error().get_if<OptimizerError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->path, dir_ / "registry.json");
  }
  EXPECT_TRUE(read_text(dir_ / "registry.json") == expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------------------------
// Run layout

class LayoutTest : public test_support::TempDirTest {};

TEST_F(LayoutTest, FixedPaths) {
  const ArtifactPaths paths = ArtifactPaths::make("runs", "gepa_x");
  EXPECT_EQ(paths.run_dir, fs::path("runs/gepa_x"));
  EXPECT_EQ(paths.manifest_path, fs::path("runs/gepa_x/result_manifest.json"));
  EXPECT_EQ(paths.optimizer_event_feed_path, fs::path("runs/gepa_x/events.optimizer.jsonl"));
  EXPECT_EQ(paths.workspace_db_path, fs::path("runs/gepa_x/workspace.sqlite"));
  // The registry lies beside the run directory and not in it, so it has no key in the run's store,
  // whose root is the run directory.
  EXPECT_EQ(paths.run_registry_path, fs::path("runs/run_registry.jsonl"));
  EXPECT_EQ(paths.artifact_store->debug_description(),
            "LocalDevStore { root_dir: \"runs/gepa_x\" }");
}

TEST_F(LayoutTest, PathKeys) {
  const ArtifactPaths paths = ArtifactPaths::make("runs", "gepa_x");
  // The run directory is matched by components and not as a string prefix: doubled slashes and an
  // inner "." do not matter, gepa_xy is no match for gepa_x, and a leading "." is a different
  // path. A ".." after the run directory stays in the key, for the store to refuse. The invalid
  // byte 0xff becomes U+FFFD, and the run directory itself has no key.
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {"runs/gepa_x/a/b/c.json", "a/b/c.json"},
      {"runs//gepa_x/./rollout_traces/x.json", "rollout_traces/x.json"},
      {"runs/gepa_x/../x.json", "../x.json"},
      {"runs/gepa_x/bad\xff.json", "bad\xEF\xBF\xBD.json"},
      {"runs/gepa_x", std::nullopt},
      {"runs/gepa_x/", std::nullopt},
      {"runs/other.json", std::nullopt},
      {"runs/gepa_xy/a.json", std::nullopt},
      {"./runs/gepa_x/a.json", std::nullopt},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(paths.path_key_for_path(path), key) << path;
}

TEST_F(LayoutTest, CreateMakesTheRunDirectoryAndRefusesUnsafeIds) {
  const ArtifactPaths paths = ArtifactPaths::make(dir_ / "root" / "deeper", "gepa_x");
  ASSERT_TRUE(paths.create().has_value());
  EXPECT_TRUE(fs::is_directory(paths.run_dir));
  EXPECT_TRUE(paths.create().has_value());  // existing is fine

  // The refusal is reported by create, since make returns the paths without a result to check. The
  // ids cover an empty name, the two dot names, separators and a control character.
  for (std::string_view id : {"", "..", ".", "a/b", "../../escape", "tab\tid"}) {
    auto made = ArtifactPaths::make(dir_ / "root", id).create();
    ASSERT_FALSE(made.has_value()) << id;
    EXPECT_TRUE(made.error().is<OptimizerError::Config>()) << made.error().to_string();
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(LayoutTest, CreateRefusesARunDirectoryLinkedElsewhere) {
  const fs::path outside = test_support::make_temp_dir("tavro_outside");
  fs::create_directories(dir_ / "root");
  // The link leads to a directory that exists, so a plain existence check would be satisfied;
  // create has to notice the link itself.
  fs::create_symlink(outside, dir_ / "root" / "gepa_x");
  auto made = ArtifactPaths::make(dir_ / "root", "gepa_x").create();
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().is<OptimizerError::Config>()) << made.error().to_string();
  fs::remove_all(outside);
}

TEST_F(LayoutTest, CreateFailureNamesTheRunDirectory) {
  // With a regular file as the root, no directory can be made below it. The error still names the
  // run directory that was asked for and not the file in the way.
  ASSERT_TRUE(write_file_atomic(dir_ / "root", "a file, not a directory").has_value());
  const ArtifactPaths paths = ArtifactPaths::make(dir_ / "root", "gepa_x");
  auto made = paths.create();
  ASSERT_FALSE(made.has_value());
  const auto* io = made.error().get_if<OptimizerError::Io>();
  ASSERT_NE(io, nullptr) << made.error().to_string();
  EXPECT_EQ(io->path, paths.run_dir);
}

TEST_F(LayoutTest, PrettyJsonIsTheSameInsideAndOutsideTheRunDirectory) {
  const ArtifactPaths paths = ArtifactPaths::make(dir_, "gepa_x");
  ASSERT_TRUE(paths.create().has_value());
  const Json value = test_support::parse(R"({"z":[1,2.5,{}],"a":{"é":"ü","n":null},"m":[]})");
  ASSERT_TRUE(paths.write_json(paths.frontier_path, value).has_value());
  // The registry path is the one layout file outside the run directory.
  ASSERT_TRUE(paths.write_json(paths.run_registry_path, value).has_value());
  const std::string inside = read_text(paths.frontier_path);
  EXPECT_EQ(inside, read_text(paths.run_registry_path));
  // The keys come out sorted although the input has z first, and "n" precedes "é" because the
  // order goes by bytes. Empty containers stay on one line, and a newline ends the text.
  EXPECT_EQ(inside,
            "{\n  \"a\": {\n    \"n\": null,\n    \"é\": \"ü\"\n  },\n  \"m\": [],\n"
            "  \"z\": [\n    1,\n    2.5,\n    {}\n  ]\n}\n");
}

TEST_F(LayoutTest, WritesOutsideTheRunDirectory) {
  const ArtifactPaths paths = ArtifactPaths::make(dir_, "gepa_x");
  ASSERT_TRUE(paths.create().has_value());

  // A path outside the run directory that is not the registry is refused, and no file is made.
  auto other = paths.write_json(dir_ / "other.json", Json::object());
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is<OptimizerError::Config>());
  EXPECT_FALSE(fs::exists(dir_ / "other.json"));

  // Spelled this way the path does begin with the run directory, so it gets the key ../x.json and
  // the refusal carries the store's message.
  auto escaped = paths.write_json(paths.run_dir / ".." / "x.json", Json::object());
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().to_string(),
            "configuration error: run artifact path_key contains invalid component: ../x.json");
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));

  // The run directory has no key either, but writing to it ends in an Io error and not in the
  // configuration error other outside paths get.
  auto into_dir = paths.write_text(paths.run_dir, "text");
  ASSERT_FALSE(into_dir.has_value());
  EXPECT_TRUE(into_dir.error().is<OptimizerError::Io>()) << into_dir.error().to_string();
}

TEST_F(LayoutTest, TextIsWrittenUnchanged) {
  const ArtifactPaths paths = ArtifactPaths::make(dir_, "gepa_x");
  ASSERT_TRUE(paths.create().has_value());
  ASSERT_TRUE(paths.write_text(paths.score_chart_path, "<svg/>\n").has_value());
  EXPECT_EQ(read_text(paths.score_chart_path), "<svg/>\n");
  // Text gets no newline added, unlike JSON, and the missing nested directory is made on the way.
  ASSERT_TRUE(paths.write_text(paths.run_dir / "nested" / "t.txt", "no newline").has_value());
  EXPECT_EQ(read_text(paths.run_dir / "nested" / "t.txt"), "no newline");
}

// A store of its own receives the keys, never the full paths.
class RecordingStore final : public artifact_store::RunArtifactStore {
 public:
  // Mutable because the store interface declares its write methods const.
  mutable std::vector<std::string> keys;
  std::string debug_description() const override { return "RecordingStore"; }
  Result<artifact_store::StoredRunArtifact> write_json(std::string_view key,
                                                       const Json& value) const override {
    // Goes through write_bytes, so a JSON write is recorded exactly once and reported by its
    // pretty text.
    return write_bytes(key, write_pretty(value));
  }
  Result<artifact_store::StoredRunArtifact> write_bytes(std::string_view key,
                                                        std::string_view bytes) const override {
    keys.emplace_back(key);
    // Digest and size are those of the bytes received, but uri and local path stay empty, as no
    // file is written.
    return artifact_store::StoredRunArtifact{std::string(key), "", sha256_text(bytes), {},
                                             bytes.size()};
  }
  Result<fs::path> open_sqlite_staging(std::string_view key) const override { return fs::path(key); }
};

TEST_F(LayoutTest, SuppliedStoreReceivesKeys) {
  auto store = std::make_shared<RecordingStore>();
  const ArtifactPaths paths = ArtifactPaths::with_artifact_store(dir_, "gepa_x", store);
  ASSERT_TRUE(paths.write_json(paths.manifest_path, Json::object()).has_value());
  ASSERT_TRUE(paths.write_text(paths.run_dir / "rollout_traces" / "f.json", "{}").has_value());
  EXPECT_EQ(store->keys, (std::vector<std::string>{"result_manifest.json", "rollout_traces/f.json"}));
  // The layout relies on the store alone: with one that writes nothing, no manifest appears on the
  // disk.
  EXPECT_FALSE(fs::exists(paths.manifest_path));
}

// The reference made from what was written is the one reading the file back gives; a store
// that wrote nothing to the local file leaves the read to find what is there (here: nothing).
TEST_F(LayoutTest, AWrittenFileIsReferredToAsReadingItBackWould) {
  const ArtifactPaths paths = ArtifactPaths::make(dir_, "gepa_x");
  ASSERT_TRUE(paths.create().has_value());
  const Json value = {{"b", Json::array({1, "\u00e9"})}, {"a", {{"nested", nullptr}}}};
  // One file goes through the store and one is the registry outside the run directory, so both
  // ways of writing have to give a matching reference.
  for (const fs::path& file : {paths.run_dir / "rollout_traces" / "f.json",
                               fs::path(paths.run_registry_path)}) {
    auto written = paths.write_json_ref(file, value, "rollout_trace_payload", "debug");
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(read_text(file), write_pretty(value));
    auto read_back = artifacts::artifact_ref(file, "rollout_trace_payload", "debug");
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(*written, *read_back) << file;
  }

  auto store = std::make_shared<RecordingStore>();
  const ArtifactPaths elsewhere = ArtifactPaths::with_artifact_store(dir_, "gepa_y", store);
  // The run directory is made on the local disk even with a supplied store, so the later failure
  // is due to the missing file and not to a missing directory.
  ASSERT_TRUE(elsewhere.create().has_value());
  auto missing =
      elsewhere.write_json_ref(elsewhere.run_dir / "t.json", value, "rollout_trace_payload", "debug");
  // The key shows that the store was called, so the error comes from reading the local file
  // afterwards.
  EXPECT_EQ(store->keys, (std::vector<std::string>{"t.json"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<OptimizerError::Io>()) << missing.error().to_string();
}

}  // namespace
}  // namespace tavro_optimizer_platform
