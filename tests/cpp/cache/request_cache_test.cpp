/*
 * Exercises a SQLite-backed cache of request and response pairs: its configuration section, the
 * store on disk, the keys it computes, and the access records and profiles it reports. The store
 * tests share a fixture with one cache path and a clock set by hand; they open a cache, act on it,
 * and then often check the file itself through a separate raw connection. Helpers build proposer
 * requests that grow generation by generation, so that tests can see which parts of a stored
 * request are shared. Several tests fill two or three cache files by different routes and compare
 * sorted dumps of their rows. The inner braces matter: a cache closes when it leaves its scope,
 * and what lies on disk, such as the write-ahead log beside the database, depends on which
 * openings are still alive.
 */
#include "tavro_optimizer_platform/cache/request_cache.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/codec/record_toml.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;
using Mode = CacheConfigMode;

// --- The cache section --------------------------------------------------------------------

record::Decoded<CacheConfig> cache_from_toml(std::string_view text) {
  // A syntax error is turned into the error type the decoder uses, so the tests check one kind of
  // failure for both stages.
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(record::DecodeError(std::string(doc.error().description())));
  const toml::node* node = doc.table().get("cache");
  // A document without the section gives the default record. A section that is present goes to the
  // decoder even when it is empty, and has to come out the same.
  if (!node) return CacheConfig{};
  return record::decode_toml<CacheConfig>(*node);
}

// In the array form the values go by position: mode, path, namespace. TOML drops a fourth element
// here, while the JSON reader refuses one, as the next test checks.
TEST(CacheConfigTest, ReadsEachFormToTheSameRecord) {
  const CacheConfig readonly_at{Mode::Readonly, fs::path("c.sqlite"), std::string("ns")};
  struct Case {
    std::string_view toml;
    CacheConfig want;
  } cases[] = {
      {"", CacheConfig{}},
      {"[cache]\n", CacheConfig{}},
      {"[cache]\nmode = \"off\"\n", CacheConfig{Mode::Off, {}, {}}},
      {"[cache]\nmode = \"readonly\"\npath = \"c.sqlite\"\nnamespace = \"ns\"\n", readonly_at},
      {"cache = { mode = { readonly = {} }, path = \"c.sqlite\", namespace = \"ns\" }\n",
       readonly_at},
      {"cache = [\"readonly\", \"c.sqlite\", \"ns\", \"ignored\"]\n", readonly_at},
      {"[cache]\nnamespace = \"\"\n", CacheConfig{Mode::Readwrite, {}, std::string()}},
  };
  for (const auto& c : cases) {
    auto got = cache_from_toml(c.toml);
    ASSERT_TRUE(got) << c.toml << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.toml;
  }
  // A mode may also be written as an object with the variant's name as its one key. JSON gives
  // that key null; TOML has no null, so the table above uses an empty one.
  auto json = record::from_json_text<CacheConfig>(
      R"({"mode":{"readonly":null},"path":"c.sqlite","namespace":"ns"})");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, readonly_at);
  // A null path reads as an absent one, and the missing mode falls back to the default, so the
  // result equals a record with nothing set.
  EXPECT_EQ(*record::from_json_text<CacheConfig>(R"({"path":null})"), CacheConfig{});
}

// Messages are compared whole, so the decoder's wording is part of what is fixed here. Spelling is
// exact: another case, an added hyphen or a leading space each make an unknown variant, and
// nothing is trimmed.
TEST(CacheConfigTest, RefusesWhatIsNotAValue) {
  const std::string spellings = "expected one of `off`, `readwrite`, `readonly`";
  struct Case {
    std::string_view toml;
    std::string message;
  } toml_cases[] = {
      {"[cache]\nmode = \"ReadOnly\"\n", "unknown variant `ReadOnly`, " + spellings},
      {"[cache]\nmode = \"read-only\"\n", "unknown variant `read-only`, " + spellings},
      {"[cache]\nmode = \" off\"\n", "unknown variant ` off`, " + spellings},
      {"[cache]\nmode = \"\"\n", "unknown variant ``, " + spellings},
      {"[cache]\nmode = {}\n", "wanted exactly 1 element, found 0 elements"},
      {"[cache]\nmode = 3\n", "wanted string or table"},
      {"[cache]\nsize = 3\n", "unknown field `size`, expected one of `mode`, `path`, `namespace`"},
      {"cache = \"off\"\n", "invalid type: string \"off\", expected struct CacheConfig"},
  };
  for (const auto& c : toml_cases) {
    auto got = cache_from_toml(c.toml);
    ASSERT_FALSE(got) << c.toml;
    EXPECT_EQ(got.error().message, c.message) << c.toml;
  }
  // JSON errors also carry the place where reading stopped. In the first text the value null ends
  // at column 12; in the second the repeated key ends at column 20, before its value is read; in
  // the third the comma after the third element is column 17.
  struct JsonCase {
    std::string_view text;
    std::string message;
  } json_cases[] = {
      {R"({"mode":null})", "invalid type: null, expected enum CacheConfigMode at line 1 column 12"},
      {R"({"mode":"off","mode":"off"})", "duplicate field `mode` at line 1 column 20"},
      {R"(["off",null,null,1])", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : json_cases) {
    auto got = record::from_json_text<CacheConfig>(c.text);
    ASSERT_FALSE(got) << c.text;
    // std::get throws if the error holds another alternative, so a failure of the wrong kind fails
    // the test as well as a wrong message.
    EXPECT_EQ(std::get<OptimizerError::Json>(got.error().variant()).source.to_string(), c.message)
        << c.text;
  }
}

// Absent values are written as null instead of being left out. The canonical text has its keys in
// sorted order, so namespace comes before path although the record holds path first.
TEST(CacheConfigTest, WritesAllThreeKeys) {
  EXPECT_EQ(write_canonical(record::to_json(CacheConfig{})),
            R"({"mode":"readwrite","namespace":null,"path":null})");
  for (Mode mode : {Mode::Off, Mode::Readwrite, Mode::Readonly}) {
    const CacheConfig config{mode, fs::path("/x"), std::string("n")};
    EXPECT_EQ(*record::from_json<CacheConfig>(record::to_json(config)), config);
  }
}

// --- The store ------------------------------------------------------------------------------

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes exact for the before and after comparisons. A path that cannot be
  // opened reads as an empty string, so two equal reads do not by themselves show that the file
  // exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Gives the store tests one path, one clock and short ways to open the cache or look behind it.
// Tests that need a second cache file either assign path_ before calling open or open another path
// themselves with the same env_.
class RequestCacheTest : public test_support::TempDirTest {
 protected:
  // The base set-up goes first because the path is built on dir_. The "run" directory is not made
  // here: a readwrite opening has to create it, and tests that write the file by hand create it
  // themselves.
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = dir_ / "run" / std::string(kRequestCacheFileName);
    // A fixed starting time makes stored times predictable: a row stored before the clock is moved
    // has 1000.0 as its creation time.
    at(1000.0);
  }

  // Moves the cache's wall clock to `seconds` since the epoch.
  void at(double seconds) {
    // The cast goes from seconds held as a double to the clock's own ticks, so fractions of a
    // second are kept down to one tick and cut off below it.
    env_.set_wall(Env::WallTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds))));
  }

  // A cap of 0 means no limit. Passing the fixture's env_ puts the caches opened here on the same
  // clock, so `at` also affects those that are already open.
  RequestCache open(Mode mode, std::uint64_t cap = 0) {
    auto cache = RequestCache::open_with_max_bytes(path_, mode, cap, env_);
    EXPECT_TRUE(cache) << cache.error().to_string();
    return std::move(*cache);
  }

  // A connection apart from the cache's own sees what was really committed, not what the cache
  // holds in memory. While it lives it counts as another user of the file, which can delay the
  // removal of the write-ahead log.
  SqliteConnection raw() {
    auto c = SqliteConnection::open(path_);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // One column value of one row, as text.
  std::string column(std::string_view sql) {
    // The connection lasts for this call only, so that a check does not keep the file open for the
    // steps after it.
    auto db = raw();
    auto s = db.prepare(sql);
    EXPECT_TRUE(s) << s.error().to_string();
    // One row is read and it must exist. A query that matches several rows therefore has to
    // aggregate them or order them so that the wanted one comes first.
    EXPECT_TRUE(*s->step());
    if (s->column_type(0) == SqliteType::Null) return "NULL";
    if (s->column_type(0) == SqliteType::Text) return std::string(*s->column_text(0));
    // Numbers pass through a double, integers included, so a COUNT(*) of 5 comes back as "5.0" and
    // expectations have to be written that way.
    return format_float(*s->column_double(0));
  }

  // A file of the version before metadata_json and updated_at, with two requests that are
  // equal once normalised, created at 10 and 20.
  void write_legacy_file() {
    // SQLite creates a missing database file but not a missing directory, so the directory has to
    // be there before the connection is opened.
    fs::create_directories(path_.parent_path());
    auto db = raw();
    ASSERT_TRUE(db.execute(
        "CREATE TABLE request_response_cache (namespace TEXT NOT NULL, cache_key TEXT NOT NULL, "
        "request_json TEXT NOT NULL, response_json TEXT NOT NULL, created_at REAL NOT NULL, "
        "last_accessed_at REAL, hit_count INTEGER NOT NULL DEFAULT 0, "
        "PRIMARY KEY(namespace, cache_key));"
        "INSERT INTO request_response_cache VALUES "
        "('s:container.rollout', 'old', '{\"task\":\"t1\"}', '\"first\"', 10, NULL, 0),"
        "('s:container.rollout', 'new', '{\"task\":\"t1\"}', '\"second\"', 20, NULL, 0);"));
  }

  fs::path path_;
  FakeEnv env_;
};

// Normalisation drops the `ts` member, so this request is equivalent to a stored {"task":"t1"} and
// has the same key, while its hash as given is a different one.
const Json kRequest = {{"task", "t1"}, {"ts", 5}};

TEST_F(RequestCacheTest, ModeOffTouchesNothing) {
  // None of these directories exist, so an opening that touched the disk would show up in the
  // check for "missing" below.
  path_ = dir_ / "missing" / "dir" / "c.sqlite";
  RequestCache cache = open(Mode::Off);
  // With the cache off a lookup gives an empty result, not an error, even though nothing could be
  // stored to answer it.
  EXPECT_EQ(*cache.get_or_miss("s:x", "k"), std::nullopt);
  EXPECT_EQ(*cache.find_equivalent("s:x", kRequest, "generic"), std::nullopt);
  EXPECT_TRUE(cache.put("s:x", "k", kRequest, "r"));
  EXPECT_TRUE(cache.access_log().empty());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  const CacheProfile profile = *cache.profile();
  // The two lookups and the store above are not counted either: every number in the profile is
  // zero, and only the mode and the path are filled in.
  EXPECT_EQ(profile, (CacheProfile{"off", display_path(path_), 0, 0, 0, 0, 0, 0}));
}

// In readonly mode a miss is an error that names the namespace and the key; in readwrite mode the
// same miss is an empty result. Callers have to tell the two modes apart when they handle a miss.
TEST_F(RequestCacheTest, ReadonlyWithoutAFileMissesWithoutCreatingIt) {
  RequestCache cache = open(Mode::Readonly);
  EXPECT_FALSE(cache.has_store());
  auto got = cache.get_or_miss("s:x", "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "cache miss namespace=s:x key=k");
  // A profile of blanks counts as "generic", so the miss names the key computed for that profile,
  // and the access record below carries the same name.
  auto found = cache.find_equivalent("s:x", kRequest, "  ");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().get_if<OptimizerError::CacheMiss>()->cache_key,
            RequestCache::cache_key_with_profile("s:x", kRequest, "generic"));
  // A store in readonly mode succeeds without doing anything and leaves no access record, which is
  // why the log below holds the two lookups alone.
  EXPECT_TRUE(cache.put("s:x", "k", kRequest, "r"));
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_EQ(cache.access_log().size(), 2u);
  EXPECT_EQ(cache.access_log()[0].status, "missing_cache_store");
  EXPECT_EQ(cache.access_log()[1].metadata, (JsonObject{{"cache_profile", "generic"}}));
  EXPECT_EQ(cache.misses(), 2u);
}

TEST_F(RequestCacheTest, ReadwriteStoresAndCountsHits) {
  RequestCache cache = open(Mode::Readwrite);
  const std::string key = RequestCache::cache_key("s:x", kRequest);
  // The first lookup finds nothing and counts as the one miss checked at the end of the test.
  EXPECT_EQ(*cache.get_or_miss("s:x", key), std::nullopt);
  ASSERT_TRUE(cache.put("s:x", key, kRequest, Json{{"score", 1}}));
  auto first = *cache.get_entry_or_miss("s:x", key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->response, (Json{{"score", 1}}));
  // The hit is counted before the entry is handed back: the first read already says 1 and the
  // second says 2.
  EXPECT_EQ(first->hit_count, 1u);
  at(1005.0);
  EXPECT_EQ((*cache.get_entry_or_miss("s:x", key))->hit_count, 2u);
  // The second hit was made at 1005, and the time of the latest hit is the one kept in the row.
  EXPECT_EQ(column("SELECT last_accessed_at FROM request_response_cache"), "1005.0");

  // Storing the key again keeps its creation time and hits, replaces the texts.
  at(2000.0);
  ASSERT_TRUE(cache.put("s:x", key, kRequest, Json{{"score", 2}}));
  EXPECT_EQ(column("SELECT created_at || ' ' || updated_at || ' ' || hit_count || ' ' || "
                   "response_json FROM request_response_cache"),
            "1000.0 2000.0 2 {\"score\":2}");
  // The totals follow the calls made through this cache: one lookup before the store, two that hit
  // after it, and two stores, of which the second replaced a row. Reads over the raw connection do
  // not count.
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.writes(), 2u);
}

TEST_F(RequestCacheTest, ReadonlyHitLeavesTheFileAsItWas) {
  {
    // The writing cache is closed at the end of this block, so its log is folded into the main
    // file before the bytes are taken for comparison.
    RequestCache cache = open(Mode::Readwrite);
    ASSERT_TRUE(cache.put("s:x", "k", kRequest, "r"));
  }
  const std::string before = read_file(path_);
  RequestCache cache = open(Mode::Readonly);
  auto hit = *cache.get_entry_or_miss("s:x", "k");
  ASSERT_TRUE(hit);
  // The entry counts this hit although the file is not written, so the number is 1 here while the
  // stored row still says 0.
  EXPECT_EQ(hit->hit_count, 1u);
  EXPECT_TRUE(*cache.find_equivalent("s:x", kRequest, "generic"));
  EXPECT_FALSE(cache.get_or_miss("s:x", "other"));
  // Reported as a success but not carried out: the file keeps its bytes and the profile below
  // still counts one entry.
  EXPECT_TRUE(cache.put("s:x", "k2", kRequest, "r2"));
  EXPECT_EQ(read_file(path_), before);
  // SQLite puts a "-journal" file beside a database it changes in rollback mode, so one left here
  // would point to an attempted write.
  EXPECT_FALSE(fs::exists(path_.string() + "-journal"));
  EXPECT_EQ(cache.profile()->entries, 1u);
}

TEST_F(RequestCacheTest, LegacyFileIsReadAsIsReadonlyAndMigratedReadwrite) {
  write_legacy_file();
  // The raw connection that wrote the file is already closed, so these bytes are the complete
  // database.
  const std::string before = read_file(path_);
  {
    // A readonly opening may not add the missing columns, so it has to work out which ones exist
    // and query without the others.
    RequestCache cache = open(Mode::Readonly);
    EXPECT_FALSE(cache.has_metadata_column());
    EXPECT_FALSE(cache.has_updated_column());
    auto found = *cache.find_equivalent("s:container.rollout", kRequest, "generic");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cache_key, "new");  // by created_at
    // Without a metadata column the entry has empty metadata instead of failing the lookup.
    EXPECT_EQ(found->metadata, JsonObject{});
    EXPECT_EQ(read_file(path_), before);
  }
  // A readwrite opening adds both columns and fills the old rows: updated_at is taken from
  // created_at, which keeps the newest-first order as it was, and the metadata becomes an empty
  // object.
  RequestCache cache = open(Mode::Readwrite);
  EXPECT_TRUE(cache.has_metadata_column());
  EXPECT_TRUE(cache.has_updated_column());
  // The inner query fixes the order in which group_concat joins the rows, so both can be checked
  // in one text: the row of 10 first, then the row of 20.
  EXPECT_EQ(column("SELECT group_concat(updated_at || '/' || metadata_json, ' ') FROM "
                   "(SELECT * FROM request_response_cache ORDER BY created_at)"),
            "10.0/{} 20.0/{}");
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
                   "'idx_request_response_cache_namespace'"),
            "idx_request_response_cache_namespace");
  // A store after the migration shows that the table with its added columns also takes new rows.
  ASSERT_TRUE(cache.put("s:container.rollout", "k", kRequest, "third"));
}

TEST_F(RequestCacheTest, AStoreOutlivesAKilledProcessAndReadingLeavesNoFileBeside) {
  const std::string log = path_.string() + "-wal";
  // A normal close would fold the log into the database, so a separate process does the store and
  // dies by a signal instead. The cache is opened inside the child because a SQLite connection
  // must not be carried across a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto cache = RequestCache::open_with_max_bytes(path_, Mode::Readwrite, 0, env_);
    // _exit skips the test framework's clean-up, which belongs to the parent. Status 1 means that
    // the opening or the store failed, and it reaches the parent as a normal exit.
    if (!cache || !cache->put("s:x", "k", kRequest, "r")) ::_exit(1);
    ::raise(SIGKILL);  // no close: the store is in the log alone
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only a death by SIGKILL passes. An exit with 1 or 2 would mean that the child never reached
  // the state the test needs, and the status is printed to tell which.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(fs::exists(log)) << "the killed process left its log";
  {
    // This runs first, while the log left by the child is still there, and in a block of its own
    // so that it is closed before the readwrite opening.
    RequestCache reading = open(Mode::Readonly);
    auto hit = reading.get_or_miss("s:x", "k");
    ASSERT_TRUE(hit && *hit) << "a reading opening replays the log";
    EXPECT_EQ(**hit, "r");
  }
  {
    RequestCache cache = open(Mode::Readwrite);
    EXPECT_TRUE(*cache.get_or_miss("s:x", "k"));
    // The check opens and closes its own connection while `cache` is still open, so `cache`
    // remains the last to close, and its close removes the log.
    EXPECT_EQ(column("PRAGMA journal_mode"), "wal");
  }
  // The last close copied the log into the file and removed it; reading makes none.
  ASSERT_FALSE(fs::exists(log));
  // SQLite by itself tends to create the log and its "-shm" index even to read a database in this
  // mode, so the readonly opening has to prevent that and still find the row.
  RequestCache reading = open(Mode::Readonly);
  EXPECT_TRUE(*reading.get_or_miss("s:x", "k"));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(path_.string() + "-shm"));
}

TEST_F(RequestCacheTest, AFileInRollbackModeIsSwitchedToTheLogByAWritingOpening) {
  write_legacy_file();
  // "delete" is SQLite's default journal mode, which the hand-written file has because nothing set
  // another one.
  EXPECT_EQ(column("PRAGMA journal_mode"), "delete");
  { RequestCache reading = open(Mode::Readonly); }
  // The readonly opening has come and gone, and the mode recorded in the file has to be the same
  // as before.
  EXPECT_EQ(column("PRAGMA journal_mode"), "delete");
  RequestCache cache = open(Mode::Readwrite);
  // The write-ahead mode is recorded in the database file itself, so this separate connection sees
  // what the cache's opening set.
  EXPECT_EQ(column("PRAGMA journal_mode"), "wal");
  // The old rows have to outlast the switch and the migration done in the same opening: of the two
  // equal requests the one created at 20 still wins.
  auto found = *cache.find_equivalent("s:container.rollout", kRequest, "generic");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->response, "second");
}

// A proposer request of generation `n`: candidates 0..n, each with a frame, and a parent.
Json proposer_request(int n) {
  // Candidate i comes out the same whatever `n` is. Over generations 0 to 3, c0 is used four
  // times, c1 three times, c2 twice and c3 once: ten uses of four distinct objects.
  Json candidates = Json::array();
  for (int i = 0; i <= n; ++i)
    candidates.push_back({{"candidate_id", "c" + std::to_string(i)},
                          {"sensor_frames", Json::array({{{"reward", i * 0.5}, {"ts", 7}}})}});
  // Only objects are stored apart. An item that is not one has to stay at its position in the
  // list, or the request would read back in another order.
  candidates.push_back("not an object");  // stays in place
  return {{"backend", "chat_completions"}, {"candidates", candidates}, {"parent", {{"id", "c0"}}}};
}

TEST_F(RequestCacheTest, AProposerRequestKeepsEachCandidateOnceAndReadsBackWhole) {
  const std::string ns = "run1:proposer.codex";
  const std::string profile = "proposer_request";
  std::vector<std::string> keys;
  {
    RequestCache cache = open(Mode::Readwrite);
    for (int n = 0; n < 4; ++n) {
      const Json request = proposer_request(n);
      const PreparedCacheRequest prepared(ns, request, profile);
      // The keys are kept in generation order, so that keys[n] belongs to proposer_request(n) in
      // the checks further down.
      keys.push_back(prepared.cache_key());
      ASSERT_TRUE(cache.put_with_metadata(prepared, {{"n", n}}, {}));
    }
    // A rollout's request is stored whole whatever it holds.
    ASSERT_TRUE(cache.put("run1:container.rollout", "r", proposer_request(1), "resp"));
  }
  // Four distinct candidates in ten uses and one parent in four; every row's text holds
  // references in their place, its list of them a reference to its chain of chunks.
  EXPECT_EQ(column("SELECT COUNT(*) FROM request_cache_objects WHERE object_json NOT LIKE "
                   "'{\"items\":%'"),
            "5.0");
  // Five rows were stored but only the four proposer rows hold references. The rollout's row stays
  // whole although its request has candidates and a parent too.
  EXPECT_EQ(column("SELECT COUNT(*) FROM request_response_cache WHERE request_json LIKE "
                   "'%candidate_object%' AND request_json LIKE '%item_chunks%'"),
            "4.0");
  // The last generation has the most candidates, so its row is the one put together again by hand,
  // as a check that does not depend on the cache's own reading code.
  const std::string latest = column(
      "SELECT request_json FROM request_response_cache WHERE cache_key = '" + keys[3] + "'");
  std::string rebuilt = latest;
  // One chunk of up to 32 items: its items go where the chain's reference was.
  const std::string chain = "[{\"item_chunks\":\"";
  // In the row the whole list is an array with one element, an object that names the last chunk by
  // its digest.
  const auto chained = rebuilt.find(chain);
  ASSERT_NE(chained, std::string::npos) << rebuilt;
  // A digest is 64 hexadecimal characters and begins right after the reference's opening text. The
  // object table is looked up by it.
  const std::string chunk =
      column("SELECT object_json FROM request_cache_objects WHERE digest = '" +
             rebuilt.substr(chained + chain.size(), 64) + "'");
  const std::string chunk_head = "{\"items\":";
  const std::string chunk_tail = ",\"previous\":null}";
  // A null "previous" means that no chunk comes before this one. The list has five items, c0 to c3
  // and the string, so one chunk holds all of it.
  ASSERT_TRUE(chunk.starts_with(chunk_head) && chunk.ends_with(chunk_tail)) << chunk;
  // The 3 characters after the digest close the string, the object and the array. The replaced
  // stretch includes the list's own brackets, because the items cut out of the chunk bring theirs
  // along.
  rebuilt.replace(chained, chain.size() + 64 + 3,
                  chunk.substr(chunk_head.size(),
                               chunk.size() - chunk_head.size() - chunk_tail.size()));
  for (;;) {
    // The reference's opening text is 21 characters long, the digest 64, and the closing quote and
    // brace are 2, which gives the lengths used below. The search starts over after each
    // replacement and ends when no reference is left, with the parent's replaced in the same way.
    const auto at = rebuilt.find("{\"candidate_object\":\"");
    if (at == std::string::npos) break;
    const std::string digest = rebuilt.substr(at + 21, 64);
    rebuilt.replace(at, 21 + 64 + 2,
                    column("SELECT object_json FROM request_cache_objects WHERE digest = '" +
                           digest + "'"));
  }
  // The comparison is byte for byte with the normalised request's canonical text, so taking parts
  // out and putting them back may not change spacing, order or number forms.
  EXPECT_EQ(rebuilt, write_canonical(normalize_for_cache_profile(proposer_request(3), profile)));

  // Every reader gets the request whole: by key, by equivalence, and the index kept fresh.
  RequestCache cache = open(Mode::Readonly);
  EXPECT_TRUE(cache.has_equivalence_index()) << "no row needs indexing again";
  for (int n = 0; n < 4; ++n) {
    auto by_key = *cache.get_entry_or_miss(ns, keys[n]);
    ASSERT_TRUE(by_key);
    EXPECT_EQ(by_key->request, normalize_for_cache_profile(proposer_request(n), profile));
    // The four requests hold different candidates, so each is equivalent to its own row alone, and
    // the key found has to be the one of the same generation.
    auto found = *cache.find_equivalent(ns, proposer_request(n), profile);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cache_key, keys[n]);
    EXPECT_EQ(found->response, (Json{{"n", n}}));
  }
}

// The cache file's answer rows, objects and index rows, each as one line, in key order.
std::vector<std::string> stored_cache_rows(const fs::path& path) {
  // Times, responses and hit counts are left out, so files written at different moments compare
  // equal as long as the request texts, the objects and the index rows agree.
  auto db = SqliteConnection::open(path);
  EXPECT_TRUE(db);
  std::vector<std::string> out;
  // Each query has its own ORDER BY, and the three results are appended in a fixed order, so two
  // dumps can be compared line by line whatever the order of insertion was.
  for (std::string_view sql :
       {"SELECT cache_key || ' ' || request_json FROM request_response_cache ORDER BY cache_key",
        "SELECT digest || ' ' || object_json FROM request_cache_objects ORDER BY digest",
        "SELECT cache_key || ' ' || digest || ' ' || request_bytes FROM "
        "request_cache_equivalence ORDER BY cache_key"}) {
    auto s = db->prepare(sql);
    EXPECT_TRUE(s) << s.error().to_string();
    while (*s->step()) out.emplace_back(*s->column_text(0));
  }
  return out;
}

// A proposer request of generation `n` with 40 trace references a generation.
Json traced_proposer_request(int n) {
  // Generations 0 to 3 get 0, 40, 80 and 120 references, so an empty list is covered as well as
  // lists too long for one chunk of 32. Each list begins with the whole of the one before.
  Json request = proposer_request(n);
  Json refs = Json::array();
  for (int i = 0; i < 40 * n; ++i) refs.push_back({{"path", "t" + std::to_string(i)}});
  request["rollout_trace_artifact_refs"] = std::move(refs);
  return request;
}

// The stored form of a request's text, normalised or as written: its candidate objects kept
// apart, as a planner that keeps each candidate's part hands them over.
PreparedCacheRequest::StoredObjects stored_form_of(const std::string& text) {
  // The text starts out whole. The passes below put references in place of its objects, while
  // `keep` collects the objects themselves with their digests.
  PreparedCacheRequest::StoredObjects stored{text, {}};
  // The digest and the text arrive as views, so both are copied into an object that the result
  // owns and may share with other holders.
  auto keep = [&](std::string_view digest, std::string_view object) -> Result<void> {
    stored.objects.push_back(std::make_shared<const KeptCandidateObject>(
        KeptCandidateObject{std::string(digest), std::string(object)}));
    return {};
  };
  // Each pass handles one member name and works on the text the pass before it produced. The
  // objects under "candidates" are therefore appended before the one under "parent", which is last
  // in the list when there is one.
  for (const std::string_view key : {"candidates", "parent"})
    stored.text = *keep_object_items(stored.text, std::span(&key, 1), keep);
  return stored;
}

// A store given the request's objects kept apart by their writer (here by the same scan)
// stores the rows, objects and chunks its own scan of the normalised text stores.
TEST_F(RequestCacheTest, AStoreGivenTheRequestsObjectsStoresWhatItsOwnScanStores) {
  const std::string ns = "run1:proposer.codex";
  const std::string profile = "proposer_request";
  const fs::path given_path = dir_ / "given" / std::string(kRequestCacheFileName);
  auto request_of = [](int n) {
    Json request = traced_proposer_request(n);
    // One generation has a null parent, so the routes must also agree on a request with nothing to
    // take out under that name.
    if (n == 2) request["parent"] = nullptr;
    return request;
  };
  {
    RequestCache scanned = open(Mode::Readwrite);
    // The second file gets the same requests in the same order under the same clock, so any
    // difference in the dumps comes from the way the objects were supplied.
    auto given = RequestCache::open_with_max_bytes(given_path, Mode::Readwrite, 0, env_);
    ASSERT_TRUE(given) << given.error().to_string();
    for (int n = 0; n < 4; ++n) {
      SCOPED_TRACE(n);
      const Json request = request_of(n);
      const PreparedCacheRequest plain(ns, request, profile);
      ASSERT_TRUE(scanned.put_with_metadata(plain, {{"n", n}}, {}));
      PreparedCacheRequest prepared(ns, request, profile);
      // The stored form is made from the normalised text, not from the request as given, since the
      // normalised text is what the row keeps.
      prepared.set_stored_objects(stored_form_of(prepared.normalized_text()));
      ASSERT_TRUE(given->put_with_metadata(prepared, {{"n", n}}, {}));
    }
  }
  const std::vector<std::string> expected = stored_cache_rows(path_);
  // Four answer rows and five objects, four candidates and the parent, must be there, with index
  // rows and chunks on top. Without this bound two empty dumps would also count as equal.
  EXPECT_GT(expected.size(), 4u + 5u);
  EXPECT_EQ(stored_cache_rows(given_path), expected);
}

// A request prepared from its normalised text's stored form only, as a planner that keeps each
// part apart holds it: it stores what the whole text stores, counts the whole text's size
// against the cap without making it, puts the whole text together byte for byte for a reader
// that needs it, and is refused with a reference it was not given the object of. Given the
// whole text's size and digest, it may leave out the objects the cache holds already (as a
// planner that let go of them does), and still stores the same rows; leaving out one the cache
// does not hold fails its store.
TEST_F(RequestCacheTest, ARequestPreparedFromItsStoredFormStoresWhatItsWholeTextStores) {
  const std::string ns = "run1:proposer.codex";
  const std::string profile = "proposer_request";
  const fs::path given_path = dir_ / "given" / std::string(kRequestCacheFileName);
  const fs::path let_go_path = dir_ / "let_go" / std::string(kRequestCacheFileName);
  // Counts the objects left out because the third cache held them already. The end of the test
  // requires more than zero, or that route would pass without having been tried.
  std::size_t left_out = 0;
  auto request_of = [](int n) {
    Json request = traced_proposer_request(n);
    // Objects larger than their references, as a run's candidates are.
    for (Json& candidate : request["candidates"])
      if (candidate.is_object()) candidate["notes"] = std::string(1000, 'x');
    // The padding makes the whole text more than 1000 characters longer than its stored form,
    // which the cap check below needs.
    request["parent"]["notes"] = std::string(1000, 'y');
    // Set last, because the notes above are added to the parent object that this replaces.
    if (n == 2) request["parent"] = nullptr;
    return request;
  };
  {
    // Three files take the same generations: the first from whole texts, the second from stored
    // forms with all their objects, the third from stored forms without the objects it already
    // holds.
    RequestCache whole_cache = open(Mode::Readwrite);
    auto given = RequestCache::open_with_max_bytes(given_path, Mode::Readwrite, 0, env_);
    ASSERT_TRUE(given) << given.error().to_string();
    auto let_go = RequestCache::open_with_max_bytes(let_go_path, Mode::Readwrite, 0, env_);
    ASSERT_TRUE(let_go) << let_go.error().to_string();
    for (int n = 0; n < 4; ++n) {
      SCOPED_TRACE(n);
      const Json request = request_of(n);
      // The request too in its stored form, as the executor holds a job this process planned.
      const auto text =
          std::make_shared<const DocumentWithObjects>(stored_form_of(write_canonical(request)));
      const PreparedCacheRequest whole(ns, request, profile);
      ASSERT_TRUE(whole_cache.put_with_metadata(whole, {{"n", n}}, {}));
      PreparedCacheRequest::StoredObjects stored = stored_form_of(whole.normalized_text());
      // The steps below remove the last object from copies of this list, which needs at least one
      // to be there.
      ASSERT_FALSE(stored.objects.empty());
      // Refused: no form, no key, a reference without its object.
      auto missing = stored;
      // The text still refers to the object removed here, so the form is incomplete.
      missing.objects.pop_back();
      for (auto [form, key] : {std::pair{PreparedCacheRequest::StoredObjects{}, whole.cache_key()},
                               std::pair{stored, std::string()},
                               std::pair{missing, whole.cache_key()}}) {
        // All three are refused while being prepared, before a cache is involved, so a bad form
        // cannot reach a store through this route.
        auto refused = PreparedCacheRequest::from_stored_text(ns, text, profile, std::move(form),
                                                              whole.request_hash(), key);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<OptimizerError::Invariant>());
      }
      // The caller supplies the hash and the key, so preparing needs neither the whole text nor
      // the request's tree.
      auto prepared = PreparedCacheRequest::from_stored_text(
          ns, text, profile, stored, whole.request_hash(), whole.cache_key());
      ASSERT_TRUE(prepared) << prepared.error().to_string();
      // The size is that of the whole text, not of the shorter stored form, because the cap is
      // checked against it.
      EXPECT_EQ(prepared->normalized_size(), whole.normalized_text().size());
      ASSERT_TRUE(given->put_with_metadata(*prepared, {{"n", n}}, {}));
      // A cap the stored form fits under and the whole text does not skips it, as it does the
      // whole text's store.
      const fs::path capped_path = dir_ / ("capped" + std::to_string(n)) / "c.sqlite";
      auto first = RequestCache::open_with_max_bytes(capped_path, Mode::Readwrite, 0, env_);
      ASSERT_TRUE(first);  // open beside the capped ones, so that they see the same files
      // The files are measured while `first` is open, so the log and its index file are included,
      // as they are for the capped openings that follow.
      const std::uint64_t base = *sqlite_path_size(capped_path);
      // At least 1000 characters between the two sizes leave a margin of 500 or more on either
      // side of the cap, which is enough for the short response and metadata that are counted too.
      ASSERT_GT(whole.normalized_text().size(), stored.text.size() + 1000);
      // The cap lies halfway between the two sizes. With a stored form of 1000 and a whole text of
      // 5000 it would be the base plus 3000: the stored form would fit and the whole text would
      // not.
      const std::uint64_t cap = base + stored.text.size() +
                                (whole.normalized_text().size() - stored.text.size()) / 2;
      const PreparedCacheRequest* both[] = {&whole, &*prepared};
      // A skipped store leaves the files as they were, so both requests meet the same sizes. Each
      // gets a fresh opening, so its count of skipped stores is 1.
      for (const PreparedCacheRequest* one : both) {
        auto capped = RequestCache::open_with_max_bytes(capped_path, Mode::Readwrite, cap, env_);
        ASSERT_TRUE(capped);
        ASSERT_TRUE(capped->put_with_metadata(*one, {{"n", n}}, {}));
        EXPECT_EQ(capped->skipped_writes(), 1u);
      }
      // Put together for a reader that needs it whole, and read as the request it stands for.
      EXPECT_EQ(prepared->normalized_text(), whole.normalized_text());
      auto tree = prepared->request();
      ASSERT_TRUE(tree) << tree.error().to_string();
      // The tree is read from the request's own text and equals the request as given, with the
      // members that normalisation would drop still in it.
      EXPECT_EQ(**tree, request);
      auto digest = prepared->stored_digest();
      ASSERT_TRUE(digest);
      // The index files a row under this digest, so it has to come out the same for the stored
      // form, or equivalent requests would not find each other.
      EXPECT_EQ(*digest, *whole.stored_digest());

      // The objects the cache holds left out, read back from it by their digests.
      ASSERT_TRUE(digest_is_text_hash(whole.normalized_text(), 0));
      // The text's hash can serve as the digest only where the check above holds. A negative zero
      // or nesting that is too deep rules that out.
      const std::string text_digest = sha256_text(whole.normalized_text());
      PreparedCacheRequest::StoredObjects held{stored.text, {}};
      for (const auto& object : stored.objects) {
        // In generation 0 the third cache is empty and nothing is left out. In generation 1 it
        // holds c0 and the parent, so `held` ends up with c1 alone.
        if (*let_go->holds_object(object->digest)) {
          ++left_out;
          auto read = let_go->stored_object(object->digest);
          ASSERT_TRUE(read && *read);
          // Whoever let go of the object can get back exactly the same text from the cache by its
          // digest.
          EXPECT_EQ(**read, object->text);
          continue;
        }
        // An object the cache does not have gives an empty result, not an error.
        EXPECT_EQ(*let_go->stored_object(object->digest), std::nullopt);
        held.objects.push_back(object);
      }
      auto without_digest = PreparedCacheRequest::from_stored_text(
          ns, text, profile, held, whole.request_hash(), whole.cache_key(), {},
          whole.normalized_text().size());
      // The size was given but the digest was not. With an object missing, the digest cannot be
      // worked out from the parts, so preparing is refused. If nothing was left out the form is
      // complete, and that result is not checked here.
      if (held.objects.size() < stored.objects.size()) {
        ASSERT_FALSE(without_digest);
        EXPECT_TRUE(without_digest.error().is<OptimizerError::Invariant>());
        // One the cache does not hold yet left out too: the store fails, storing nothing.
        if (!held.objects.empty()) {
          // Takes out one more object, and this one the cache does not hold. It has to happen
          // before the good store below, which would add that very object.
          auto short_one = held;
          short_one.objects.pop_back();
          auto refused = PreparedCacheRequest::from_stored_text(
              ns, text, profile, short_one, whole.request_hash(), whole.cache_key(), text_digest,
              whole.normalized_text().size());
          // Preparing succeeds because no cache is consulted at this point. The missing object
          // comes to light when the store looks for it, and the comparison of the dumps at the end
          // would show anything the failed store had left behind.
          ASSERT_TRUE(refused) << refused.error().to_string();
          EXPECT_FALSE(let_go->put_with_metadata(*refused, {{"n", n}}, {}));
        }
      }
      auto from_held = PreparedCacheRequest::from_stored_text(
          ns, text, profile, held, whole.request_hash(), whole.cache_key(), text_digest,
          whole.normalized_text().size());
      ASSERT_TRUE(from_held) << from_held.error().to_string();
      EXPECT_EQ(from_held->normalized_size(), whole.normalized_text().size());
      // The rows refer to objects stored by earlier generations, so this store adds the new ones
      // and still has to produce the same rows as a whole text.
      ASSERT_TRUE(let_go->put_with_metadata(*from_held, {{"n", n}}, {}));
    }
  }
  const std::vector<std::string> expected = stored_cache_rows(path_);
  EXPECT_GT(expected.size(), 4u + 5u);
  EXPECT_EQ(stored_cache_rows(given_path), expected);
  EXPECT_GT(left_out, 0u);
  // Equal dumps also show that leaving an object out neither drops it from the file nor changes
  // its text.
  EXPECT_EQ(stored_cache_rows(let_go_path), expected);
}

TEST_F(RequestCacheTest, AMissingOrAlteredCandidateObjectFailsTheLookupNamingRowAndDigest) {
  const std::string ns = "run1:proposer.codex";
  const Json request = proposer_request(1);
  const PreparedCacheRequest prepared(ns, request, "proposer_request");
  {
    RequestCache cache = open(Mode::Readwrite);
    ASSERT_TRUE(cache.put_with_metadata(prepared, "resp", {}));
  }
  // `column` reads one row, so this is the first digest in sorted order. The file holds a single
  // request, so whichever object it is, that request's row depends on it.
  const std::string digest = column("SELECT digest FROM request_cache_objects ORDER BY digest");
  // The first change leaves a text that no longer matches its digest. The second removes the same
  // object altogether, so the two cover altered and missing content.
  for (const char* change :
       {"UPDATE request_cache_objects SET object_json = '{\"candidate_id\":\"x\"}'",
        "DELETE FROM request_cache_objects"}) {
    SCOPED_TRACE(change);
    {
      auto db = raw();
      ASSERT_TRUE(db.execute(std::string(change) + " WHERE digest = '" + digest + "'"));
    }
    RequestCache cache = open(Mode::Readonly);
    // Both ways to the row have to notice the damage: reading by key, and comparing by
    // equivalence.
    for (const bool by_key : {true, false}) {
      auto got = by_key ? cache.get_entry_or_miss(ns, prepared.cache_key())
                        : cache.find_equivalent(prepared);
      ASSERT_FALSE(got) << "never a request short of a candidate";
      const auto* corrupt = got.error().get_if<OptimizerError::CacheCorrupt>();
      ASSERT_TRUE(corrupt) << got.error().to_string();
      // The message names the row's key as well as the object's digest, because one object may be
      // used by many rows and either alone would not say what is broken.
      EXPECT_NE(corrupt->message.find(prepared.cache_key()), std::string::npos);
      EXPECT_NE(corrupt->message.find("sha256 " + digest), std::string::npos);
    }
  }
}

// A proposer request after `rollouts` rollouts: one trace reference for each, in order.
Json proposer_request_after(int rollouts) {
  // Reference i depends on i alone, so a longer list starts with the whole of a shorter one. With
  // 30 rollouts a generation, 60 rollouts give generation 2.
  Json refs = Json::array();
  for (int i = 0; i < rollouts; ++i)
    refs.push_back({{"bytes", 2900 + i},
                    {"kind", "rollout_trace_payload"},
                    {"path", "/run/traces/r" + std::to_string(i) + ".json"},
                    {"sha256", sha256_text(std::to_string(i))}});
  return {{"backend", "chat_completions"},
          {"generation", rollouts / 30},
          {"rollout_trace_artifact_refs", refs}};
}

std::uint64_t stored_trace_chunk_bytes(SqliteConnection& db) {
  // Chunks are told from other objects by the way their text begins. SUM over no rows is null,
  // which COALESCE turns into 0.
  auto s = db.prepare(
      "SELECT COALESCE(SUM(length(object_json)), 0) FROM request_cache_objects "
      "WHERE object_json LIKE '{\"items\":%'");
  EXPECT_TRUE(s && *s->step());
  return static_cast<std::uint64_t>(*s->column_int64(0));
}

TEST_F(RequestCacheTest, AProposerRequestSharesItsTraceReferencesWithTheOneBefore) {
  const std::string ns = "run1:proposer.codex";
  const std::string profile = "proposer_request";
  std::vector<std::string> keys;
  std::vector<std::uint64_t> added;
  std::uint64_t whole = 0;
  for (int generation = 1; generation <= 8; ++generation) {
    const Json request = proposer_request_after(30 * generation);
    const PreparedCacheRequest prepared(ns, request, profile);
    {
      // The cache is opened and closed for each generation, so sharing has to work from what the
      // file holds, not from anything an earlier opening remembered.
      RequestCache cache = open(Mode::Readwrite);
      ASSERT_TRUE(cache.put_with_metadata(prepared, {{"g", generation}}, {}));
    }
    auto db = raw();
    // The sum covers all chunks stored so far, so taking away the previous total leaves what this
    // one store added.
    added.push_back(stored_trace_chunk_bytes(db) - whole);
    whole += added.back();
    keys.push_back(prepared.cache_key());
  }
  // Each store adds about its new references and one run of 32, not the whole list again.
  const std::string last_list =
      write_canonical(normalize_for_cache_profile(proposer_request_after(240), profile)
                          .at("rollout_trace_artifact_refs"));
  // Whole lists would come to 30 + 60 + ... + 240 = 1080 references, four and a half times the
  // last list of 240. Staying under twice that list is possible only if chunks are shared.
  EXPECT_LT(whole, 2 * last_list.size());
  // The last store has 30 new references and at most one run of 32 to write again, about 62 of
  // 240, which is below a third.
  EXPECT_LT(added.back(), last_list.size() / 3);
  // The row's own text has to stay short however long the list grows, because it refers to the
  // chain and does not contain it.
  EXPECT_LT(std::stod(column("SELECT MAX(length(request_json)) FROM request_response_cache")),
            200.0);

  // Every reader gets the request whole: by key, by equivalence, and the index kept fresh.
  RequestCache cache = open(Mode::Readonly);
  EXPECT_TRUE(cache.has_equivalence_index()) << "no row needs indexing again";
  for (int generation = 1; generation <= 8; ++generation) {
    SCOPED_TRACE(generation);
    const Json request = proposer_request_after(30 * generation);
    auto by_key = *cache.get_entry_or_miss(ns, keys[generation - 1]);
    ASSERT_TRUE(by_key);
    // Comparing canonical texts checks the order and number form of all the references joined from
    // the chunks.
    EXPECT_EQ(write_canonical(by_key->request),
              write_canonical(normalize_for_cache_profile(request, profile)));
    auto found = *cache.find_equivalent(ns, request, profile);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cache_key, keys[generation - 1]);
    EXPECT_EQ(found->response, (Json{{"g", generation}}));
  }
}

TEST_F(RequestCacheTest, AMissingAlteredOrUnreadableTraceChunkFailsTheLookupNamingRowAndDigest) {
  const std::string ns = "run1:proposer.codex";
  // Forty references are more than one chunk takes, so the chain has an earlier chunk that is
  // reached only through a later one.
  const Json request = proposer_request_after(40);
  const PreparedCacheRequest prepared(ns, request, "proposer_request");
  {
    RequestCache cache = open(Mode::Readwrite);
    ASSERT_TRUE(cache.put_with_metadata(prepared, "resp", {}));
  }
  const std::string stored = column("SELECT request_json FROM request_response_cache");
  const std::string reference = "[{\"item_chunks\":\"";
  const auto at = stored.find(reference);
  ASSERT_NE(at, std::string::npos) << stored;
  // The row names the last chunk of the chain. Reading starts there and goes back through each
  // "previous".
  const std::string last = stored.substr(at + reference.size(), 64);
  // The chunk with a null "previous" is the first in the list, the one farthest from the row's
  // reference.
  const std::string first = column(
      "SELECT digest FROM request_cache_objects WHERE object_json LIKE '%\"previous\":null}'");
  // This text matches its own digest, so checking the hash does not catch it. It has to be refused
  // for its content, a chunk without items.
  const std::string not_a_chunk = R"({"items":[],"previous":null})";
  const std::string not_a_chunk_digest = sha256_text(not_a_chunk);
  // The cases break the chain in three places: an earlier chunk is gone, the last one no longer
  // matches its digest, and the row points to an object that is no proper chunk. The expected
  // digest is that of the broken object, not simply the one in the row.
  struct Case {
    std::string change;
    std::string digest;
  } cases[] = {
      {"DELETE FROM request_cache_objects WHERE digest = '" + first + "'", first},
      {"UPDATE request_cache_objects SET object_json = '{\"items\":[1],\"previous\":null}' "
       "WHERE digest = '" + last + "'",
       last},
      {"INSERT INTO request_cache_objects VALUES ('" + not_a_chunk_digest + "', '" +
           not_a_chunk + "'); UPDATE request_response_cache SET request_json = replace("
           "request_json, '" + last + "', '" + not_a_chunk_digest + "')",
       not_a_chunk_digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const fs::path saved = dir_ / "saved.sqlite";
    // The file is copied while no connection is open, so the main file holds everything and the
    // log need not be copied with it.
    fs::copy_file(path_, saved, fs::copy_options::overwrite_existing);
    {
      auto db = raw();
      ASSERT_TRUE(db.execute(c.change));
    }
    {
      RequestCache cache = open(Mode::Readonly);
      for (const bool by_key : {true, false}) {
        auto got = by_key ? cache.get_entry_or_miss(ns, prepared.cache_key())
                          : cache.find_equivalent(prepared);
        ASSERT_FALSE(got) << "never a request short of its trace references";
        const auto* corrupt = got.error().get_if<OptimizerError::CacheCorrupt>();
        ASSERT_TRUE(corrupt) << got.error().to_string();
        EXPECT_NE(corrupt->message.find(prepared.cache_key()), std::string::npos);
        // Naming the broken link itself matters most in the first case, where the row's own
        // reference is intact and the fault is further down the chain.
        EXPECT_NE(corrupt->message.find("sha256 " + c.digest), std::string::npos)
            << corrupt->message;
      }
    }
    // Puts the undamaged file back so that the next case shows one fault only. The cache above has
    // to be closed by now, hence its block.
    fs::copy_file(saved, path_, fs::copy_options::overwrite_existing);
  }
}

TEST_F(RequestCacheTest, EquivalenceTakesTheNewestRowAndBreaksTimeTiesByInsertion) {
  RequestCache cache = open(Mode::Readwrite);
  const std::string ns = "s:container.rollout";
  const std::string profile = "rollout_request";
  // Dereferences twice without a check, so it may be used only where some row is sure to match.
  auto winner = [&] { return (*cache.find_equivalent(ns, kRequest, profile))->cache_key; };
  at(100.0);
  ASSERT_TRUE(cache.put_with_metadata(ns, "a", {{"task", "t1"}, {"ts", 1}}, "A", profile, {}));
  ASSERT_TRUE(cache.put_with_metadata(ns, "b", {{"task", "t1"}, {"ts", 2}}, "B", profile, {}));
  ASSERT_TRUE(cache.put_with_metadata(ns, "c", {{"task", "t2"}}, "C", profile, {}));
  EXPECT_EQ(winner(), "b");  // same time: the later row
  at(200.0);
  // Storing "a" again moves its time to 200, past the 100 of "b", so it wins although its key was
  // first inserted earlier.
  ASSERT_TRUE(cache.put_with_metadata(ns, "a", {{"task", "t1"}}, "A2", "rollout_request", {}));
  EXPECT_EQ(winner(), "a");  // re-stored last
  // In readwrite mode a lookup without a match gives an empty result, and the access record says
  // why through its status.
  EXPECT_EQ(*cache.find_equivalent(ns, {{"task", "t3"}}, "rollout_request"), std::nullopt);
  EXPECT_EQ(cache.access_log().back().status, "equivalent_not_found");
  // The same request and profile find nothing under another namespace, so rows do not leak from
  // one to the other.
  EXPECT_EQ(*cache.find_equivalent("other", kRequest, "rollout_request"), std::nullopt);
}

TEST_F(RequestCacheTest, LookupsUseTheIndexes) {
  RequestCache cache = open(Mode::Readwrite);
  auto db = raw();
  // Column 3 of SQLite's query plan output describes one step. The steps are joined with
  // semicolons, so a plan of one step ends in a single one.
  auto plan = [&](CacheQuery query) {
    auto s = db.prepare("EXPLAIN QUERY PLAN " + request_cache_select_sql(query, true, true));
    EXPECT_TRUE(s) << s.error().to_string();
    std::string text;
    while (*s->step()) text += std::string(*s->column_text(3)) + ";";
    return text;
  };
  // The sqlite_autoindex is the one SQLite makes for the primary key, so a lookup by key needs no
  // index of its own.
  EXPECT_EQ(plan(CacheQuery::ByKey),
            "SEARCH c USING INDEX sqlite_autoindex_request_response_cache_1 "
            "(namespace=? AND cache_key=?);");
  EXPECT_EQ(plan(CacheQuery::ByNamespace),
            "SEARCH c USING INDEX idx_request_response_cache_namespace (namespace=?);");
  // Candidates from the digest index, each read by primary key: no scan of the namespace.
  const std::string equivalence = plan(CacheQuery::ByEquivalence);
  EXPECT_NE(equivalence.find("SEARCH request_cache_equivalence USING INDEX "
                             "idx_request_cache_equivalence_digest (namespace=? AND "
                             "normalization=? AND digest=?)"),
            std::string::npos)
      << equivalence;
  EXPECT_NE(equivalence.find("SEARCH c USING INDEX sqlite_autoindex_request_response_cache_1 "
                             "(namespace=? AND cache_key=?)"),
            std::string::npos)
      << equivalence;
  // Use of the namespace index would mean reading the rows of a whole namespace for one lookup,
  // which the digest index is there to avoid.
  EXPECT_EQ(equivalence.find("idx_request_response_cache_namespace"), std::string::npos);
}

TEST_F(RequestCacheTest, AFullCacheSkipsStoresButKeepsAnswering) {
  // Two rows of this size do not share a page, so the second store splits the table's root
  // page and the file grows by more than the texts it adds.
  const std::string big(3000, 'x');
  {
    RequestCache cache = open(Mode::Readwrite);
    ASSERT_TRUE(cache.put("s:x", "k1", kRequest, big));
  }
  // As an opening finds the files: the log's index file beside the database counts too.
  const std::uint64_t size = [&] {
    RequestCache cache = open(Mode::Readwrite);
    return *sqlite_path_size(path_);
  }();
  // Adds up the three texts that a store puts in the row: the normalised request, the response and
  // the metadata with its profile.
  const std::uint64_t incoming =
      stable_json(normalize_for_cache_profile(kRequest, "generic")).size() +
      stable_json(Json(big)).size() + std::string(R"({"cache_profile":"generic"})").size();
  const std::uint64_t cap = size + incoming + 1;  // the texts fit, their pages do not
  {
    RequestCache cache = open(Mode::Readwrite, cap);
    // The file is still below the cap at opening, so there is nothing to warn of yet.
    EXPECT_TRUE(cache.warnings().empty());
    ASSERT_TRUE(cache.put("s:x", "k2", kRequest, big));
    // The check before the store counted texts and let it through; the pages it took brought the
    // files to the cap or past it.
    ASSERT_GE(*sqlite_path_size(path_), cap);
    EXPECT_EQ(cache.writes(), 1u);  // stored, so counted
    ASSERT_EQ(cache.warnings().size(), 1u);
    EXPECT_NE(cache.warnings()[0].find("is full after a store"), std::string::npos);
    // The next store does not fit: skipped, not failed.
    ASSERT_TRUE(cache.put("s:x", "k3", kRequest, "r"));
    // Even this small response is refused once the files have reached the cap. The caller sees a
    // success, so the counter and the second warning are the only signs that nothing was stored.
    EXPECT_EQ(cache.skipped_writes(), 1u);
    EXPECT_EQ(cache.writes(), 1u);
    EXPECT_EQ(cache.warnings().size(), 2u);
    // The skipped store leaves no access record, so the log holds just the write of "k2".
    EXPECT_EQ(cache.access_log().size(), 1u);
  }
  // Opening at the cap still answers lookups.
  RequestCache cache = open(Mode::Readwrite, *sqlite_path_size(path_));
  // The cap equals the present size exactly, and that already counts as full.
  ASSERT_EQ(cache.warnings().size(), 1u);
  EXPECT_NE(cache.warnings()[0].find("is full at opening"), std::string::npos);
  EXPECT_EQ(**cache.get_or_miss("s:x", "k2"), Json(big));
  EXPECT_TRUE(cache.put("s:x", "k4", kRequest, "r"));
  // Of the stores tried so far "k1" and "k2" are in the file, while "k3" and "k4" were skipped.
  EXPECT_EQ(cache.profile()->entries, 2u);
  // Without a cap nothing is measured.
  RequestCache open_ended = open(Mode::Readwrite, 0);
  EXPECT_TRUE(open_ended.put("s:x", "k5", kRequest, big));
  EXPECT_EQ(open_ended.writes(), 1u);
}

TEST_F(RequestCacheTest, UnreadableTextsReadAsNullAndEmpty) {
  { RequestCache cache = open(Mode::Readwrite); }
  // The values follow the column order of the current table: request, response and metadata texts,
  // two times, no last access, and a hit count of -3. The raw connection is a temporary and closes
  // at the end of the statement.
  ASSERT_TRUE(raw().execute("INSERT INTO request_response_cache VALUES "
                            "('n', 'k', 'not json', '{', '[1]', 1, 1, NULL, -3)"));
  RequestCache cache = open(Mode::Readwrite);
  auto entry = **cache.get_entry_or_miss("n", "k");
  // The unreadable request and response become null, and metadata that is an array and not an
  // object becomes empty. The hit count is 1, not -2, so a negative stored count is taken as none
  // before this hit is added.
  EXPECT_EQ(entry, (CacheEntry{"n", "k", nullptr, nullptr, {}, 1}));
}

TEST_F(RequestCacheTest, ForeignFilesAreRefusedAndLeftUnchanged) {
  fs::create_directories(path_.parent_path());
  // `operation` is the step that the error has to name when the file is opened readwrite. A file
  // that is no database fails earlier than one whose tables do not fit.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string operation;
  } cases[] = {
      {"not a database", [&] { write_file(path_, std::string(4096, '\x5a')); }, "schema.prepare"},
      {"other tables",
       [&] { ASSERT_TRUE(raw().execute("CREATE TABLE jobs (id INTEGER)")); },
       "initialize_schema"},
      {"other schema",
       [&] {
         ASSERT_TRUE(raw().execute("CREATE TABLE request_response_cache (id INTEGER, v BLOB)"));
       },
       "initialize_schema"},
  };
  for (auto& c : cases) {
    // Each case starts without the file of the one before. In the first round there is nothing to
    // remove, and that is no error.
    fs::remove(path_);
    c.make();
    const std::string before = read_file(path_);
    for (Mode mode : {Mode::Readwrite, Mode::Readonly}) {
      auto cache = RequestCache::open_with_max_bytes(path_, mode, 0);
      // A readonly opening may either refuse the file or succeed and fail at the first lookup.
      // Both are accepted, as long as the error is the one for a corrupt cache.
      if (mode == Mode::Readonly && cache) {
        // Read-only opening only probes; the first lookup then fails.
        auto got = cache->get_or_miss("n", "k");
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().is<OptimizerError::CacheCorrupt>()) << c.name;
      } else {
        ASSERT_FALSE(cache) << c.name;
        const auto* corrupt = cache.error().get_if<OptimizerError::CacheCorrupt>();
        ASSERT_NE(corrupt, nullptr) << c.name << ": " << cache.error().to_string();
        // The named step is compared for readwrite only, since a readonly opening does not go
        // through the same steps.
        if (mode == Mode::Readwrite) {
          EXPECT_EQ(corrupt->operation, c.operation) << c.name;
        }
      }
      // Checked after each mode, so neither a refused opening nor a failed lookup may have changed
      // a byte of a file that belongs to something else.
      EXPECT_EQ(read_file(path_), before) << c.name;
    }
  }
}

// --- Keys, access records and profiles ------------------------------------------------------

TEST(RequestCacheKeyTest, KeysIgnoreVolatileMembersAndNameTheirProfile) {
  const Json with_ts = {{"task", "t1"}, {"ts", 99}};
  const Json without = {{"task", "t1"}};
  const std::string key = RequestCache::cache_key("s:x", with_ts);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, RequestCache::cache_key("s:x", without));
  // The hashed text is written out in full: the namespace, the normalised request and a schema
  // version, with sorted keys. Changing any part of that layout changes every key, and existing
  // files would stop answering by key.
  EXPECT_EQ(key, sha256_text(R"({"namespace":"s:x","request":{"task":"t1"},)"
                             R"("schema_version":"tavro_optimizers.request_response_cache.v1"})"));
  // The profile is a member of the hashed text even when it is "generic", so a key made with a
  // profile differs from one made without, for the same request.
  EXPECT_NE(key, RequestCache::cache_key_with_profile("s:x", without, "generic"));
  EXPECT_EQ(RequestCache::cache_key_with_profile("s:x", with_ts, " generic"),
            sha256_text(R"({"namespace":"s:x","profile":"generic","request":{"task":"t1"},)"
                        R"("schema_version":"tavro_optimizers.request_response_cache.v1"})"));
  // Padding is trimmed and an empty profile becomes "generic", so these spellings share one key.
  EXPECT_EQ(RequestCache::cache_key_with_profile("s:x", without, " generic "),
            RequestCache::cache_key_with_profile("s:x", without, ""));
  EXPECT_NE(key, RequestCache::cache_key("s:y", without));
  // Any Unicode white space around the profile is trimmed, in the key as in the normalisation.
  for (const char* padded :
       {"\u3000rollout_request", "rollout_request\u00a0", "\u2003 rollout_request\n"}) {
    EXPECT_EQ(RequestCache::cache_key_with_profile("s:x", without, padded),
              RequestCache::cache_key_with_profile("s:x", without, "rollout_request"))
        << padded;
  }
}

TEST(RequestCacheKeyTest, BoundaryIsTheTextAfterTheLastColon) {
  // A namespace without a colon is its own boundary, and one that ends in a colon has an empty
  // boundary.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"run1:container.rollout", "container.rollout"}, {"a:b:c", "c"}, {"plain", "plain"},
      {"ends:", ""}};
  for (const auto& [ns, boundary] : cases) EXPECT_EQ(cache_boundary(ns), boundary) << ns;
}

TEST(RequestCacheKeyTest, StructuralEqualityKeepsIntegersAndFloatsApart) {
  EXPECT_TRUE(json_structurally_equal(*parse_json("{\"a\":[1,\"x\"]}"), Json{{"a", {1, "x"}}}));
  EXPECT_FALSE(json_structurally_equal(Json(1), Json(1.0)));
  // The large number is 2 to the 64th minus 1, which has the same 64 bits as -1. Comparing the raw
  // bits would call them equal, so the sign has to be looked at as well.
  EXPECT_FALSE(json_structurally_equal(Json(-1), Json(18446744073709551615ULL)));
  EXPECT_FALSE(json_structurally_equal(Json{{"a", 1}}, Json{{"b", 1}}));
}

TEST_F(RequestCacheTest, AccessRecordsCarryIdsHashesAndMetadata) {
  RequestCache cache = open(Mode::Readwrite);
  const std::string ns = "run1:container.rollout";
  ASSERT_FALSE(*cache.get_or_miss(ns, "k"));
  ASSERT_TRUE(cache.put_with_metadata(ns, "k", kRequest, "resp", " rollout_request ",
                                      {{"attempt", 1}}));
  ASSERT_TRUE(*cache.get_or_miss(ns, "k"));
  const auto& log = cache.access_log();
  ASSERT_EQ(log.size(), 3u);

  // The id is made from the sequence number, the namespace, the key and the action, so it can be
  // computed here and not just copied. A miss by key knows neither request nor response, so both
  // hashes are null.
  EXPECT_EQ(write_canonical(record::to_json(log[0])),
            R"({"action":"miss","boundary":"container.rollout","cache_access_id":")" +
                stable_id("cacheaccess", {"1", ns, "k", "miss"}) +
                R"(","cache_key":"k","metadata":{},"mode":"readwrite",)"
                R"("namespace":"run1:container.rollout","request_hash":null,)"
                R"("response_hash":null,"schema_version":"cache_access_record.v1",)"
                R"("sequence_number":1,"status":"completed"})");
  EXPECT_EQ(log[1].cache_access_id, stable_id("cacheaccess", {"2", ns, "k", "write"}));
  EXPECT_EQ(log[1].request_hash, stable_value_hash(kRequest));  // as given, not as stored
  EXPECT_EQ(log[1].response_hash, stable_value_hash(Json("resp")));
  // The profile is trimmed and joins the caller's own metadata under "cache_profile".
  const JsonObject stored = {{"attempt", 1}, {"cache_profile", "rollout_request"}};
  EXPECT_EQ(log[1].metadata, stored);
  EXPECT_EQ(log[2].action, "hit");
  // The lookup was given no metadata, so what the hit reports comes from the stored row.
  EXPECT_EQ(log[2].metadata, stored);

  // A new opening starts the sequence again, so the same access gets the same id.
  RequestCache again = open(Mode::Readwrite);
  ASSERT_FALSE(*again.get_or_miss(ns, "other"));
  EXPECT_EQ(again.access_log()[0].sequence_number, 1u);
}

// The log holds its records in parts, sharing the texts records have in common: each is given
// back as it was given, whichever of its hashes it has, whatever texts it shares with others.
TEST(CacheAccessLogTest, GivesBackEachRecordAsGiven) {
  // Odd and even numbers get different namespaces and boundaries, so some records share those
  // texts and others do not.
  const auto access = [](std::uint64_t sequence, std::string key, std::string status,
                         std::optional<std::string> request_hash,
                         std::optional<std::string> response_hash, JsonObject metadata) {
    CacheAccessRecord record;
    record.cache_access_id = "cacheaccess_" + std::to_string(sequence);
    record.sequence_number = sequence;
    record.mode = "readwrite";
    record.namespace_ = sequence % 2 ? "gepa:run-1:container.rollout" : "gepa:run-1:proposer";
    record.boundary = sequence % 2 ? "container.rollout" : "proposer";
    record.cache_key = std::move(key);
    record.action = "miss";
    record.status = std::move(status);
    record.request_hash = std::move(request_hash);
    record.response_hash = std::move(response_hash);
    record.metadata = std::move(metadata);
    return record;
  };
  // The records cover the four combinations of hashes, neither, both, request only and response
  // only, as well as a key of 300 characters and texts that come back in later records.
  const std::vector<CacheAccessRecord> records = {
      access(1, "k", "completed", std::nullopt, std::nullopt, {}),
      access(2, std::string(300, 'x'), "equivalent", "req", "resp", {{"cache_profile", "generic"}}),
      access(3, "", "completed", "", std::nullopt, {{"cache_profile", "generic"}}),
      access(4, "k", "equivalent_not_found", std::nullopt, "", {{"attempt", 2}}),
      access(5, "k2", "completed", "req", "resp", {{"cache_profile", "generic"}}),
  };
  CacheAccessLog log;
  for (const CacheAccessRecord& record : records) log.push_back(record);
  ASSERT_EQ(log.size(), records.size());
  std::size_t i = 0;
  for (const CacheAccessRecord& got : log) {
    EXPECT_EQ(got, records[i]) << i;
    EXPECT_EQ(write_canonical(record::to_json(got)), write_canonical(record::to_json(records[i])));
    ++i;
  }
  EXPECT_EQ(i, records.size());
  EXPECT_EQ(log.back(), records.back());

  // After clearing, a record whose texts were in the log before is added again. It has to come
  // back whole, so nothing may still point to texts that went away.
  log.clear();
  EXPECT_TRUE(log.empty());
  log.push_back(records[1]);
  EXPECT_EQ(log[0], records[1]);
}

// A log let go of once its rows are stored leaves the numbering where it was: the accesses
// after it, made here or taken from another opening, get the records and ids an opening that
// kept its whole log gives them, and the counts still count every access.
TEST_F(RequestCacheTest, AccessesAfterAReleasedLogAreNumberedOn) {
  const std::string ns = "run1:container.rollout";
  // Makes the same four accesses each time: a miss, a write, a hit, and a miss taken over from
  // another opening. `release` drops the first two records from the log before the hit is made.
  auto accesses = [&](RequestCache& cache, bool release) {
    EXPECT_FALSE(*cache.get_or_miss(ns, "k"));
    EXPECT_TRUE(cache.put(ns, "k", kRequest, "resp"));
    if (release) {
      cache.release_access_log();
      EXPECT_TRUE(cache.access_log().empty());
    }
    EXPECT_TRUE(*cache.get_or_miss(ns, "k"));
    // This opening numbers its own miss from 1. Once taken over, the record has to get the next
    // number and a matching id in the cache that takes it.
    RequestCache other = open(Mode::Readwrite);
    EXPECT_FALSE(*other.get_or_miss(ns, "other"));
    cache.take_accesses_of(other);
  };
  // `open` uses path_ at the moment of the call, also inside the lambda, so the path has to be set
  // before each run, or both would share one file.
  path_ = dir_ / "kept.sqlite";
  RequestCache kept = open(Mode::Readwrite);
  accesses(kept, false);
  path_ = dir_ / "released.sqlite";
  RequestCache released = open(Mode::Readwrite);
  accesses(released, true);

  ASSERT_EQ(kept.access_log().size(), 4u);
  ASSERT_EQ(released.access_log().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The kept log still has all four records, so its third and fourth are the ones to hold
    // against the two in the released log.
    const CacheAccessRecord& want = kept.access_log()[2 + i];
    const CacheAccessRecord& got = released.access_log()[i];
    // The two dropped records had numbers 1 and 2, so the first one left has number 3.
    EXPECT_EQ(got.sequence_number, 3 + i);
    EXPECT_EQ(write_canonical(record::to_json(got)), write_canonical(record::to_json(want)));
  }
  EXPECT_EQ(released.hits(), kept.hits());
  EXPECT_EQ(released.misses(), kept.misses());
  EXPECT_EQ(released.writes(), kept.writes());

  // An opening that continues a run numbers on after the accesses its earlier processes stored,
  // and a lower number than its own moves nothing back.
  path_ = dir_ / "continued.sqlite";
  RequestCache continued = open(Mode::Readwrite);
  // After 7 the next access is number 8. The later call with 3 is below the 8 already reached and
  // changes nothing, so the access after it is number 9.
  continued.number_accesses_after(7);
  EXPECT_FALSE(*continued.get_or_miss(ns, "k"));
  continued.number_accesses_after(3);
  EXPECT_FALSE(*continued.get_or_miss(ns, "k"));
  ASSERT_EQ(continued.access_log().size(), 2u);
  EXPECT_EQ(continued.access_log()[0].sequence_number, 8u);
  EXPECT_EQ(continued.access_log()[1].sequence_number, 9u);
  EXPECT_NE(continued.access_log()[0].cache_access_id, released.access_log()[0].cache_access_id);
}

// A call that prepares its request once stores and finds exactly what the per-use path does:
// the same key, request text and index digest, and the same access records, also where the
// digest cannot be the text's own hash (a negative zero, nesting deeper than the reader keeps).
TEST_F(RequestCacheTest, APreparedRequestStoresAndFindsWhatEachUseWouldCompute) {
  // With the object around it this nests 131 levels and is too deep for the reader, while the 120
  // levels below are still read. The two cases stand on either side of the limit.
  Json deep = "leaf";
  for (int i = 0; i < 130; ++i) deep = Json::array({deep});
  Json under = "leaf";
  for (int i = 0; i < 120; ++i) under = Json{{"n", under}};
  // Holds members that profiles drop or redact, and a string with an escaped quote, a -0.0 and
  // brackets. Text inside a string must not be mistaken for a negative zero or for nesting.
  const Json proposer_like = {
      {"candidates", Json::array({Json{{"candidate_id", "c1"}, {"train_reward", 0.5}}})},
      {"generation", 3},
      {"run_artifact_dir", "/runs/r1"},
      {"api_key", "k"},
      {"note", "a \"quoted\" -0.0 and [brackets] inside a string"},
      {"merge_evidence_artifacts",
       Json::array({Json{{"kind", "workspace_sqlite"}, {"path", "/w"}},
                    Json{{"kind", "frontier"}, {"path", "/f"}, {"sha256", "ab"}}})}};
  // `finds` is false where the stored text does not read back as the request given, so even an
  // identical second request misses its own row.
  struct Case {
    std::string name;
    Json request;
    std::string profile;
    bool finds = true;
  } cases[] = {
      {"proposer request", proposer_like, "gepa_proposer"},
      {"the same, padded profile", proposer_like, " gepa_proposer "},
      {"negative zero", Json{{"x", -0.0}, {"y", Json::array({0.0, -1.5})}}, "gepa_proposer"},
      {"negative zero in a rollout", Json{{"reward", -0.0}}, "rollout_request"},
      {"a rollout's request, as a batch stores it",
       Json{{"rollout_id", "gepa_0123456789abcdef01234567"},
            {"task",
             {{"id", "train-01"}, {"input", "Is this \"good\"? \u00e9"}, {"split", "train"}}},
            {"prompt_overlay", {{"system_prompt", "Answer in one word.\n"}}},
            {"metadata", {{"candidate_id", "gepa_4504911e7ad3"}, {"evaluation_arm", "primary"}}},
            {"timeout_seconds", 30.5},
            {"run_artifact_dir", "/runs/r1"}},
       "rollout_request"},
      {"deeper than the reader keeps", Json{{"d", deep}}, "generic", false},
      {"just under that depth", under, "generic"},
      {"invalid UTF-8 repaired", Json{{"t", std::string("a\xff" "b")}}, "gepa_workspace", false},
      {"not an object", Json::array({1, 2.0, "x"}), ""},
  };
  const std::string ns = "gepa:r1:proposer.codex";
  const fs::path other_path = dir_ / "other" / std::string(kRequestCacheFileName);
  // Unlike the dump used earlier, this one includes the response, the metadata and the
  // normalisation named in the index row, since both routes have to agree on those too.
  auto rows = [](const fs::path& path) {
    auto db = SqliteConnection::open(path);
    EXPECT_TRUE(db);
    std::vector<std::string> out;
    for (std::string_view sql :
         {"SELECT cache_key || ' ' || request_json || ' ' || response_json || ' ' || "
          "metadata_json FROM request_response_cache ORDER BY cache_key",
          "SELECT cache_key || ' ' || normalization || ' ' || digest || ' ' || request_bytes "
          "FROM request_cache_equivalence ORDER BY cache_key"}) {
      auto s = db->prepare(sql);
      EXPECT_TRUE(s) << s.error().to_string();
      while (*s->step()) out.emplace_back(*s->column_text(0));
    }
    return out;
  };
  for (const Case& c : cases) {
    // Every case starts with two empty caches. Those of the case before were closed when its round
    // of the loop ended.
    fs::remove_all(path_.parent_path());
    fs::remove_all(other_path.parent_path());
    const PreparedCacheRequest prepared(ns, c.request, c.profile);
    const std::string key = RequestCache::cache_key_with_profile(ns, c.request, c.profile);
    EXPECT_EQ(prepared.cache_key(), key) << c.name;
    EXPECT_EQ(prepared.normalized_text(),
              write_canonical(normalize_for_cache_profile(c.request, c.profile)))
        << c.name;
    // The hash is that of the request as given, before normalisation, because access records
    // report it in that form.
    EXPECT_EQ(prepared.request_hash(), stable_value_hash(c.request)) << c.name;

    RequestCache each = open(Mode::Readwrite);
    auto prepared_cache = RequestCache::open_with_max_bytes(other_path, Mode::Readwrite, 0, env_);
    ASSERT_TRUE(prepared_cache) << c.name;
    ASSERT_EQ(*each.find_equivalent(ns, c.request, c.profile), std::nullopt) << c.name;
    ASSERT_EQ(*prepared_cache->find_equivalent(prepared), std::nullopt) << c.name;
    // This route passes the key, the request and the profile separately, so the cache has to
    // normalise and hash the request again for the store.
    ASSERT_TRUE(each.put_with_metadata(ns, key, c.request, "answer", c.profile, {{"g", 3}}));
    ASSERT_TRUE(prepared_cache->put_with_metadata(prepared, "answer", {{"g", 3}}));
    EXPECT_EQ(rows(path_), rows(other_path)) << c.name;
    // One answer row and one index row. Requests the index digest treats specially are indexed all
    // the same.
    EXPECT_EQ(rows(path_).size(), 2u) << c.name;

    // Both find their row again, or both miss it: a request too deep to read back, or one whose
    // text was repaired, never equals its stored form.
    auto found_by_prepared = *prepared_cache->find_equivalent(prepared);
    auto found_each = *each.find_equivalent(ns, c.request, c.profile);
    EXPECT_EQ(found_by_prepared.has_value(), c.finds) << c.name;
    if (found_by_prepared) {
      EXPECT_EQ(found_by_prepared->cache_key, key) << c.name;
    }
    EXPECT_EQ(found_by_prepared, found_each) << c.name;
    const auto as_json = [](const RequestCache& cache) {
      Json out = Json::array();
      for (const auto& record : cache.access_log()) out.push_back(record::to_json(record));
      return out;
    };
    // The whole logs have to agree, ids, order and statuses included, so the records do not reveal
    // which route a caller used.
    EXPECT_EQ(as_json(*prepared_cache), as_json(each)) << c.name;

    // Prepared from the request's stored text, whole or with its candidate objects kept apart,
    // as the executor holds a job it planned: the same rows, finds and records as the tree that
    // text reads back as; a text that does not read fails the lookup that needs it instead of
    // comparing something else.
    const std::string text = write_canonical(c.request);
    for (const bool kept_apart : {false, true}) {
      SCOPED_TRACE(kept_apart);
      // The normalised text and the hash are handed over ready-made, so the request's own text
      // need not be read to prepare it.
      auto from_text = PreparedCacheRequest::from_text(
          ns,
          std::make_shared<const DocumentWithObjects>(
              kept_apart ? stored_form_of(text) : DocumentWithObjects{text, {}}),
          c.profile, prepared.normalized_text(), prepared.request_hash());
      ASSERT_TRUE(from_text) << c.name;
      EXPECT_EQ(from_text->cache_key(), key) << c.name;
      // Each form gets a new, empty file. The cache opened there earlier has served its purpose by
      // this point.
      fs::remove_all(other_path.parent_path());
      auto text_cache = RequestCache::open_with_max_bytes(other_path, Mode::Readwrite, 0, env_);
      ASSERT_TRUE(text_cache) << c.name;
      auto read_back = parse_json(text);
      auto first = text_cache->find_equivalent(*from_text);
      // This is the request nested too deep. Its lookup fails even against an empty cache, and the
      // remaining steps, which need the tree, are passed over.
      if (!read_back) {
        ASSERT_FALSE(first) << c.name;
        EXPECT_TRUE(first.error().is<OptimizerError::Json>()) << c.name;
        continue;
      }
      ASSERT_TRUE(first) << c.name;
      EXPECT_EQ(*first, std::nullopt) << c.name;
      ASSERT_TRUE(text_cache->put_with_metadata(*from_text, "answer", {{"g", 3}}));
      EXPECT_EQ(rows(other_path), rows(path_)) << c.name;
      // Built from the text read back, not from the original request, because the two can differ:
      // where invalid UTF-8 was repaired, the text stands for the repaired string.
      const PreparedCacheRequest from_tree(ns, *read_back, c.profile, prepared.normalized_text(),
                                           prepared.request_hash());
      auto tree_cache = RequestCache::open_with_max_bytes(dir_ / "tree" / "c.sqlite",
                                                          Mode::Readwrite, 0, env_);
      ASSERT_TRUE(tree_cache) << c.name;
      ASSERT_TRUE(tree_cache->put_with_metadata(from_tree, "answer", {{"g", 3}}));
      auto found_by_text = text_cache->find_equivalent(*from_text);
      ASSERT_TRUE(found_by_text) << c.name;
      // The results are compared with each other and not with `finds`, since a request prepared
      // from repaired text may match a row that the original request does not.
      EXPECT_EQ(*found_by_text, *tree_cache->find_equivalent(from_tree)) << c.name;
      // The next pass opens the same path and needs it empty.
      fs::remove_all(dir_ / "tree");
    }
  }
}

// A request prepared from its text is not read while nothing is there to compare it with: an
// unreadable text misses and is stored under its normalised text's key, and fails only the
// lookup that meets a stored row.
TEST_F(RequestCacheTest, ARequestPreparedFromItsTextIsReadOnlyToCompareIt) {
  const std::string ns = "gepa:r1:proposer.codex";
  // The readable twin supplies the normalised text and the hash that the unreadable request is
  // prepared with, so both have the same key.
  const PreparedCacheRequest tree(ns, kRequest, "generic");
  const auto not_json = std::make_shared<const DocumentWithObjects>(
      DocumentWithObjects{"{not json", {}});
  auto unreadable = PreparedCacheRequest::from_text(ns, not_json, "generic",
                                                    tree.normalized_text(), tree.request_hash());
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->cache_key(), tree.cache_key());
  RequestCache cache = open(Mode::Readwrite);
  // The cache is empty, so there is no row to compare and the bad text goes unnoticed.
  auto miss = cache.find_equivalent(*unreadable);
  ASSERT_TRUE(miss) << miss.error().to_string();
  EXPECT_EQ(*miss, std::nullopt);
  ASSERT_TRUE(cache.put_with_metadata(*unreadable, "answer", {}));
  // The row holds the normalised text that was handed over, so the unreadable text never gets into
  // the file.
  EXPECT_EQ(column("SELECT request_json FROM request_response_cache"), tree.normalized_text());
  // Now a row with the same digest exists. Before it may count as a match it has to be compared
  // with the request itself, and that is when reading the text fails.
  auto compared = cache.find_equivalent(*unreadable);
  ASSERT_FALSE(compared);
  EXPECT_TRUE(compared.error().is<OptimizerError::Json>()) << compared.error().to_string();
  // The row stored through the unreadable request is sound: the readable twin finds it.
  auto found = cache.find_equivalent(tree);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->cache_key, tree.cache_key());
  // Without a hash the text is read at once, and one that does not read is refused there.
  EXPECT_FALSE(PreparedCacheRequest::from_text(ns, not_json, "generic", tree.normalized_text(), ""));
}

TEST(CacheAccessMetadataTest, KeepsAnExistingProfile) {
  // A profile of white space alone counts as "generic", whether the white space is ASCII or, as in
  // the next check, other Unicode spaces.
  EXPECT_EQ(cache_access_metadata("\t", {}), (JsonObject{{"cache_profile", "generic"}}));
  EXPECT_EQ(cache_access_metadata("\u00a0\u3000", {}), (JsonObject{{"cache_profile", "generic"}}));
  EXPECT_EQ(cache_access_metadata("\u2003gepa_workspace\u00a0", {}),
            (JsonObject{{"cache_profile", "gepa_workspace"}}));
  // A profile already in the caller's metadata wins over the one passed as an argument.
  EXPECT_EQ(cache_access_metadata("gepa_proposer", {{"cache_profile", "mine"}}),
            (JsonObject{{"cache_profile", "mine"}}));
}

TEST(CacheProfileRecordTest, SumsAccessesAndTakesItsIdFromPathAndMode) {
  const CacheProfile profile{"readwrite", "/runs/a/request_cache.sqlite", 4096, 100, 7, 2, 3, 1};
  const CacheProfileRecord record = CacheProfileRecord::from_profile(profile);
  // The last three numbers are added up, 2 + 3 + 1 = 6, while the 100 and the 7 before them are
  // not accesses and stay out of the total.
  EXPECT_EQ(record.total_accesses, 6u);
  EXPECT_EQ(record.cache_profile_id,
            stable_id("cacheprofile", {"/runs/a/request_cache.sqlite", "readwrite"}));
  // The mode is part of the id, so the same file opened in two modes gives two records.
  CacheProfile readonly = profile;
  readonly.mode = "readonly";
  EXPECT_NE(CacheProfileRecord::from_profile(readonly).cache_profile_id, record.cache_profile_id);
  const Json json = record::to_json(record);
  // The figures sit in the nested "profile" object and are not repeated at the top level, so a
  // reader has to look for them there.
  EXPECT_FALSE(json.contains("size_bytes"));
  EXPECT_EQ(json["profile"]["size_bytes"], 4096);
  EXPECT_EQ(json["schema_version"], "cache_profile_record.v1");
  EXPECT_EQ(*record::from_json<CacheProfileRecord>(json), record);
}

}  // namespace
}  // namespace tavro_optimizer_platform
