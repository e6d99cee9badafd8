#include "tavro_optimizer_platform/base/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tavro_optimizer_platform {

std::string format_rfc3339(Env::WallTime at) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(at.time_since_epoch());
  const auto day_point = floor<days>(since);
  const year_month_day date{sys_days{day_point}};
  const auto in_day = since - day_point;
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return "1970-01-01T00:00:00Z";
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto ns = (in_day - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                                static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), h.count(), m.count(), s.count());
  if (ns != 0) {
    std::string fraction = fmt::format("{:09}", ns);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.push_back('.');
    out += fraction;
  }
  out.push_back('Z');
  return out;
}

std::string now_rfc3339(const Env& env) { return format_rfc3339(env.wall_now()); }

double seconds_since_epoch(Env::WallTime at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

double now_seconds(const Env& env) { return seconds_since_epoch(env.wall_now()); }

}  // namespace tavro_optimizer_platform
