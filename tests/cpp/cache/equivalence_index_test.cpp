// The equivalence index against the full scan it replaces: over generated requests, profiles,
// overwrites, rows stored by a writer that knows no index and legacy rows without metadata, the
// indexed lookup returns the scan's row (or the scan's miss) every time.
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

const std::vector<std::string> kProfiles = {"generic",         "gepa_workspace",
                                            "rollout_request", "subagent_invocation",
                                            "gepa_proposer",   " gepa_proposer ",
                                            "",                " rollout_request"};
const std::vector<std::string> kNamespaces = {"rollouts", "proposer:runs"};

class RequestGenerator {
 public:
  explicit RequestGenerator(unsigned seed) : random_(seed) {}

  Json request() {
    Json out = Json::object();
    out["prompt"] = pick({"a", "b", "c"});
    if (coin()) out["model"] = pick({"m1", "m2"});
    // Members some profiles drop or redact, so requests differing only there may match.
    if (coin()) out["run_id"] = pick({"r1", "r2"});
    if (coin()) out["api_key"] = pick({"k1", "k2"});
    if (coin()) out["usage"] = pick({"u1", "u2"});
    if (coin()) out["context"] = pick({"x", "y"});
    if (coin()) out["report_path"] = pick({"/p", "/q"});
    if (coin()) out["run_artifact_dir"] = pick({"/d1", "/d2"});
    if (coin()) {
      out["rollout_trace_artifact_refs"] =
          Json::array({Json{{"path", pick({"/t1", "/t2"})}, {"sha", pick({"1", "2"})}}});
    }
    if (coin()) {
      out["merge_evidence_artifacts"] =
          Json::array({Json{{"kind", pick({"workspace_sqlite", "notes"})}, {"path", "/w"}}});
    }
    if (coin()) out["events"] = Json::array({Json{{"kind", pick({"platform_cache_hit", "x"})}}});
    if (coin()) out["n"] = number();
    return out;
  }

  // A number of one of the kinds that compare across representations.
  Json number() {
    switch (random_() % 6) {
      case 0: return Json(std::uint64_t{1});
      case 1: return Json(std::int64_t{1});
      case 2: return Json(1.0);
      case 3: return Json(0.0);
      case 4: return Json(-0.0);
      default: return Json(std::int64_t{-1});
    }
  }

  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[random_() % from.size()];
  }
  std::string pick(std::initializer_list<const char*> from) {
    return *(from.begin() + random_() % from.size());
  }
  bool coin() { return random_() % 2 == 0; }
  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
};

// The lookup as a full scan of the namespace, newest first, straight from the file: the rows
// are read once, and normalised once per profile asked.
class Scan {
 public:
  explicit Scan(const std::filesystem::path& path) {
    auto connection = SqliteConnection::open(path);
    EXPECT_TRUE(connection);
    auto statement = connection->prepare(
        "SELECT namespace, cache_key, request_json FROM request_response_cache "
        "ORDER BY updated_at DESC, rowid DESC");
    EXPECT_TRUE(statement);
    while (*statement->step()) {
      auto stored = parse_json_text(*statement->column_text(2));
      rows_.push_back({std::string(*statement->column_text(0)),
                       std::string(*statement->column_text(1)), stored ? *stored : Json()});
    }
  }

  std::optional<std::string> find(const std::string& ns, const Json& request,
                                  const std::string& profile) {
    auto& normalized = normalized_[profile];
    if (normalized.empty()) {
      for (const Row& row : rows_) normalized.push_back(normalize_for_cache_profile(row.request, profile));
    }
    const Json target = normalize_for_cache_profile(request, profile);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].ns == ns && json_structurally_equal(normalized[i], target)) return rows_[i].key;
    }
    return std::nullopt;
  }

 private:
  struct Row {
    std::string ns, key;
    Json request;
  };
  std::vector<Row> rows_;
  std::map<std::string, std::vector<Json>> normalized_;
};

// Rows written past the cache: no index row, as a program without the index leaves them.
void write_foreign_row(const std::filesystem::path& path, const std::string& ns,
                       const std::string& key, const std::string& request_text, double at,
                       const std::string& metadata) {
  auto connection = SqliteConnection::open(path);
  ASSERT_TRUE(connection);
  auto statement = connection->prepare(
      "INSERT INTO request_response_cache (namespace, cache_key, request_json, response_json, "
      "metadata_json, created_at, updated_at, hit_count) VALUES (?1, ?2, ?3, '1', ?4, ?5, ?5, 0) "
      "ON CONFLICT(namespace, cache_key) DO UPDATE SET request_json = excluded.request_json, "
      "updated_at = excluded.updated_at");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, ns));
  ASSERT_TRUE(statement->bind(2, key));
  ASSERT_TRUE(statement->bind(3, request_text));
  ASSERT_TRUE(statement->bind(4, metadata));
  ASSERT_TRUE(statement->bind(5, at));
  ASSERT_TRUE(statement->run());
}

class EquivalenceIndexTest : public test_support::TempDirTest {
 protected:
  std::filesystem::path path() const { return dir_ / "request_cache.sqlite"; }

  // `lookups` generated lookups through a fresh opening in `mode`, each checked against the scan.
  void check_lookups(RequestGenerator& gen, CacheConfigMode mode, int lookups, bool indexed) {
    auto cache = RequestCache::open_with_max_bytes(path(), mode, 0, env_);
    ASSERT_TRUE(cache) << cache.error().to_string();
    EXPECT_EQ(cache->has_equivalence_index(), indexed);
    Scan scan(path());
    int hits = 0;
    for (int i = 0; i < lookups; ++i) {
      const std::string& ns = gen.pick(kNamespaces);
      const std::string& profile = gen.pick(kProfiles);
      const Json request = gen.request();
      const auto want = scan.find(ns, request, profile);
      auto got = cache->find_equivalent(ns, request, profile);
      if (mode == CacheConfigMode::Readonly && !want) {
        EXPECT_FALSE(got) << i;
        continue;
      }
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->has_value(), want.has_value()) << i << " " << write_canonical(request);
      if (want) {
        ++hits;
        EXPECT_EQ((*got)->cache_key, *want) << i << " " << write_canonical(request);
      }
    }
    EXPECT_GT(hits, lookups / 20);  // the generator makes matches common
    EXPECT_LT(hits, lookups);
  }

  FakeEnv env_;
};

TEST_F(EquivalenceIndexTest, IndexedLookupReturnsWhatTheScanReturns) {
  RequestGenerator gen(12);
  // Legacy rows: stored before the index existed, some without a profile in their metadata and
  // with texts that were never normalised.
  {
    auto cache = RequestCache::open_with_max_bytes(path(), CacheConfigMode::Readwrite, 0, env_);
    ASSERT_TRUE(cache);
  }
  for (int i = 0; i < 100; ++i) {
    write_foreign_row(path(), gen.pick(kNamespaces), "legacy-" + std::to_string(i % 80),
                      write_canonical(gen.request()), 1000.0 + i % 7,
                      gen.coin() ? "{}" : R"({"cache_profile":"rollout_request"})");
  }
  {
    auto cache = RequestCache::open_with_max_bytes(path(), CacheConfigMode::Readwrite, 0, env_);
    ASSERT_TRUE(cache);
    // Stores under every profile, keys reused so rows are overwritten, several at one instant.
    for (int i = 0; i < 250; ++i) {
      if (i % 3 == 0) env_.advance(std::chrono::seconds(1));
      const std::string key = "k" + std::to_string(gen.random()() % 200);
      ASSERT_TRUE(cache->put_with_metadata(gen.pick(kNamespaces), key, gen.request(), Json(i),
                                           gen.pick(kProfiles), {}));
    }
  }
  check_lookups(gen, CacheConfigMode::Readwrite, 1000, true);
  check_lookups(gen, CacheConfigMode::Readonly, 300, true);

  // A writer without the index changes rows behind its back: a readonly opening falls back to
  // the scan, the next readwrite opening re-indexes them, and both still agree with the scan.
  for (int i = 0; i < 40; ++i) {
    write_foreign_row(path(), gen.pick(kNamespaces), "k" + std::to_string(i),
                      write_canonical(gen.request()), 5000.0 + i,
                      R"({"cache_profile":"gepa_workspace"})");
  }
  check_lookups(gen, CacheConfigMode::Readonly, 200, false);
  check_lookups(gen, CacheConfigMode::Readwrite, 600, true);
}

}  // namespace
}  // namespace tavro_optimizer_platform
