// Latency of the request cache (store, lookup by key, equivalence miss and hit at 1k and 10k
// rows of one namespace, with the index and by the full scan it replaces) and of the disk-budget directory walk over 10k files. Prints its
// figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace fs = std::filesystem;
using namespace tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

// Fills a request cache database and a directory tree inside one scratch directory, times calls
// against each, and prints one line per measurement. main runs bench_cache and then bench_walk,
// and both hand their work to time_each as a lambda. A result taken through check ends the process
// by way of die when it holds an error. The steps of bench_cache build on earlier ones: the
// lookups need the keys put first, and the indexed searches need the opening that indexes the rows
// fill_namespace wrote.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cache_bench: %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out of a successful result, or stops the benchmark with the label and the error
// text. For Result<void> the if constexpr drops the return, so the same call also serves steps
// that yield nothing.
template <typename T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs `fn(i)` `count` times and prints mean, median and 99th percentile in microseconds.
void time_each(const char* label, int count, const std::function<void(int)>& fn) {
  // count must be at least 1, since the mean divides by it and the percentiles index into the
  // samples. Reserving up front keeps the vector from growing during the run.
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The interval covers all that the lambda does, so a request built inside it is part of the
    // figure.
    const auto start = Clock::now();
    fn(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Percentiles are read by position in the sorted samples: with 500 samples p50 is index 250 and
  // p99 index 495. With 100 or fewer, p99 is the largest sample, and with one sample all three
  // figures are equal.
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("%-44s n=%-5d mean=%9.1f us  p50=%9.1f us  p99=%9.1f us\n", label, count,
              sum / count, us[us.size() / 2], us[us.size() * 99 / 100]);
}

Json rollout_request(int i) {
  return Json{{"task_id", "task-" + std::to_string(i)},
              {"seed", i},
              {"candidate", {{"system_prompt", std::string(200, 'p')}, {"version", 3}}},
              {"ts", 1700000000 + i}};
}

// Rows as the cache stores them, written in one transaction so that filling 10k rows does
// not pay one synced commit per row.
void fill_namespace(const fs::path& path, const std::string& ns, int rows, int offset) {
  auto db = check(SqliteConnection::open(path), "open for filling");
  auto tx = check(SqliteTransaction::begin(db, SqliteTransactionKind::Immediate), "begin");
  auto insert = check(
      db.prepare("INSERT INTO request_response_cache (namespace, cache_key, request_json, "
                 "response_json, metadata_json, created_at, updated_at, hit_count) "
                 "VALUES (?1, ?2, ?3, ?4, '{\"cache_profile\":\"rollout_request\"}', ?5, ?5, 0)"),
      "prepare insert");
  // The range starts at offset so that a second call extends the namespace: first 0 to 999, then
  // 1000 to 9999, with no row written twice.
  for (int i = offset; i < offset + rows; ++i) {
    const Json request = rollout_request(i);
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    check(insert.reset(), "reset");
    check(insert.bind(1, ns), "bind");
    check(insert.bind(2, RequestCache::cache_key_with_profile(ns, request, "rollout_request")),
          "bind");
    check(insert.bind(3, stable_json(normalize_for_cache_profile(request, "rollout_request"))),
          "bind");
    check(insert.bind(4, stable_json(Json{{"score", 0.5}, {"output", std::string(300, 'o')}})),
          "bind");
    // Parameter 5 fills both created_at and updated_at, so a higher i is a newer row: row 0 gets
    // 1000 and row 9999 gets 10999.
    check(insert.bind(5, 1000.0 + i), "bind");
    check(insert.run(), "insert");
  }
  check(tx.commit(), "commit");
}

void bench_cache(const fs::path& dir) {
  const fs::path path = dir / "request_cache.sqlite";
  RequestCache cache = check(RequestCache::open_with_max_bytes(path, CacheConfigMode::Readwrite,
                                                               kRequestCacheDefaultMaxBytes),
                             "open");
  const std::string kv_ns = "bench:container.task_info";
  constexpr int kOps = 500;
  std::vector<std::string> keys;
  // Keys are computed ahead of the timed calls, so the put and get figures leave out the cost of
  // deriving them.
  for (int i = 0; i < kOps; ++i) keys.push_back(RequestCache::cache_key(kv_ns, rollout_request(i)));

  std::printf("-- request cache (%s, default journal, synced commits)\n", path.c_str());
  time_each("put (new key, cap checked)", kOps, [&](int i) {
    check(cache.put(kv_ns, keys[i], rollout_request(i), Json{{"info", i}}), "put");
  });
  time_each("get_or_miss hit (readwrite, hit recorded)", kOps, [&](int i) {
    // 7919 shares no factor with 500, so the 500 calls visit each key once in a scattered order:
    // 0, 419, 338 and so on. The largest product, 499 * 7919, still fits an int.
    if (!check(cache.get_or_miss(kv_ns, keys[(i * 7919) % kOps]), "get")) die("expected a hit");
  });
  time_each("get_or_miss miss", kOps, [&](int i) {
    if (check(cache.get_or_miss(kv_ns, "missing-" + std::to_string(i)), "get")) die("hit");
  });
  {
    RequestCache readonly = check(
        RequestCache::open_with_max_bytes(path, CacheConfigMode::Readonly, 0), "open readonly");
    time_each("get_entry_or_miss hit (readonly)", kOps, [&](int i) {
      if (!check(readonly.get_entry_or_miss(kv_ns, keys[(i * 7919) % kOps]), "get"))
        die("expected a hit");
    });
  }

  auto db = check(SqliteConnection::open(path), "open raw");
  auto plan = check(db.prepare("EXPLAIN QUERY PLAN " +
                               request_cache_select_sql(CacheQuery::ByKey, true, true)),
                    "plan");
  // Column 3 of an EXPLAIN QUERY PLAN row is its readable detail text, which shows whether SQLite
  // searches an index or scans.
  while (check(plan.step(), "plan step"))
    std::printf("key lookup plan: %s\n", std::string(check(plan.column_text(3), "plan")).c_str());

  const std::string ns = "bench:container.rollout";
  int stored = 0;
  for (int rows : {1000, 10000}) {
    // rows is the total wanted, so only the difference is added: 1000 rows in the first round,
    // 9000 in the second.
    fill_namespace(path, ns, rows - stored, stored);
    stored = rows;
    const std::string at = ", " + std::to_string(rows) + " rows of one namespace";
    {
      // Rows written behind the cache's back leave the index behind: a readonly opening scans.
      RequestCache scan = check(
          RequestCache::open_with_max_bytes(path, CacheConfigMode::Readonly, 0), "open readonly");
      if (scan.has_equivalence_index()) die("index should not be current");
      // Requests numbered -1 and below have task ids and seeds that fill_namespace never writes,
      // as its numbers start at 0. The count is only 20 because each call scans.
      time_each(("equivalence miss by full scan" + at).c_str(), 20, [&](int i) {
        // A readonly miss is the error CacheMiss.
        auto found = scan.find_equivalent(ns, rollout_request(-1 - i), "rollout_request");
        if (found && *found) die("unexpected match");
      });
    }
    // Timed once because only the first readwrite opening after a fill has new rows to index. It
    // must stay after the scan measurement and before the indexed ones.
    time_each(("readwrite opening that indexes the new rows" + at).c_str(), 1, [&](int) {
      check(RequestCache::open_with_max_bytes(path, CacheConfigMode::Readwrite, 0), "open");
    });
    RequestCache rw =
        check(RequestCache::open_with_max_bytes(path, CacheConfigMode::Readwrite, 0), "open");
    RequestCache ro = check(
        RequestCache::open_with_max_bytes(path, CacheConfigMode::Readonly, 0), "open readonly");
    if (!rw.has_equivalence_index() || !ro.has_equivalence_index()) die("no index");
    time_each(("equivalence miss (indexed)" + at).c_str(), 500, [&](int i) {
      // Unlike the readonly scan, a miss here comes back as a successful but empty result, so
      // check can be applied to it.
      if (check(rw.find_equivalent(ns, rollout_request(-1 - i), "rollout_request"), "find"))
        die("unexpected match");
    });
    time_each(("equivalence hit, newest row (indexed, readonly)" + at).c_str(), 500, [&](int) {
      if (!check(ro.find_equivalent(ns, rollout_request(rows - 1), "rollout_request"), "find"))
        die("expected a match");
    });
    // A readwrite hit also records the hit: one synced write, as get_or_miss pays.
    time_each(("equivalence hit, newest row (indexed, readwrite)" + at).c_str(), 100, [&](int) {
      if (!check(rw.find_equivalent(ns, rollout_request(rows - 1), "rollout_request"), "find"))
        die("expected a match");
    });
    time_each(("equivalence hit, oldest row (indexed, readonly)" + at).c_str(), 500, [&](int) {
      if (!check(ro.find_equivalent(ns, rollout_request(0), "rollout_request"), "find"))
        die("expected a match");
    });
  }
  auto eq_plan = check(db.prepare("EXPLAIN QUERY PLAN " +
                                  request_cache_select_sql(CacheQuery::ByEquivalence, true, true)),
                       "plan");
  while (check(eq_plan.step(), "plan step")) {
    std::printf("equivalence lookup plan: %s\n",
                std::string(check(eq_plan.column_text(3), "plan")).c_str());
  }
}

void bench_walk(const fs::path& dir) {
  const fs::path root = dir / "walk";
  for (int d = 0; d < 100; ++d) {
    const fs::path sub = root / ("d" + std::to_string(d)) / "nested";
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) std::ofstream(sub / ("f" + std::to_string(f))) << "0123456789";
  }
  std::printf("-- disk budget walk\n");
  // The tree holds 100 outer and 100 nested directories. 100 x 100 files of 10 bytes give the
  // expected 100000, a total that counts file contents and nothing for the directories.
  time_each("directory_size_bytes, 10k files in 200 dirs", 10, [&](int) {
    if (check(directory_size_bytes(root), "walk") != 100000) die("wrong size");
  });
}

}  // namespace

int main() {
  const fs::path dir = bench::make_temp_dir("cache_bench");
  bench_cache(dir);
  bench_walk(dir);
  fs::remove_all(dir);
  return 0;
}
