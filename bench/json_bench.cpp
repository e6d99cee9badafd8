// Prints canonical-JSON + SHA-256 throughput beside SHA-256 alone on the same bytes (the ratio
// is what writing the canonical text costs), and the strict reader's parse speed beside
// nlohmann::json::parse on the same text.
#include <chrono>
#include <cstdio>
#include <string>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

using namespace tavro_optimizer_platform;

namespace {

// A record-like value of roughly `target` bytes of canonical text: nested objects, arrays,
// numbers of every kind and strings with escapes and non-ASCII text.
Json make_record(std::size_t target) {
  Json record = Json::object();
  record["schema_version"] = "rollout_record.v1";
  record["run_id"] = "gepa_3f2a";
  Json events = Json::array();
  for (std::size_t i = 0; write_canonical(record).size() + write_canonical(events).size() < target;
       ++i) {
    events.push_back(Json{{"sequence_number", i},
                          {"kind", "tool_call"},
                          {"reward", 0.125 * static_cast<double>(i)},
                          {"delta", -static_cast<std::int64_t>(i)},
                          {"summary", "call \"search\" with\tquery é " + std::to_string(i)},
                          {"payload", Json{{"ok", i % 2 == 0}, {"ids", Json::array({i, i + 1})}}}});
  }
  record["events"] = std::move(events);
  return record;
}

template <typename Fn>
double seconds_per_call(Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  std::size_t calls = 0;
  auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    fn();
    ++calls;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 0.4);
  return elapsed.count() / static_cast<double>(calls);
}

void run(std::size_t target) {
  Json record = make_record(target);
  std::string text = write_canonical(record);
  double mb = static_cast<double>(text.size()) / 1e6;

  std::size_t sink = 0;
  double hash = seconds_per_call([&] { sink += stable_json_hash(record).size(); });
  // The same bytes hashed as they are: what canonical writing adds is the ratio.
  double sha_only = seconds_per_call([&] { sink += sha256_text(text).size(); });
  double ours = seconds_per_call([&] { sink += parse_json_text(text)->size(); });
  double reference = seconds_per_call([&] { sink += nlohmann::json::parse(text).size(); });
  std::printf("%6zu-byte record: canonical+sha256 %7.1f MB/s, sha256 alone %7.1f MB/s, "
              "ratio %.2fx (goal <= 3x) | parse %7.1f MB/s, nlohmann %7.1f MB/s, ratio %.2fx%s\n",
              text.size(), mb / hash, mb / sha_only, hash / sha_only, mb / ours,
              mb / reference, reference / ours, sink == 0 ? " " : "");
}

}  // namespace

int main() {
  run(1'000);
  run(50'000);
  run(1'000'000);
  return 0;
}
