/*
 * Formats log time stamps in two forms: UTC to the second, and local ISO 8601 with an optional
 * fraction and the zone offset. Both split the time point into whole seconds and nanoseconds, then
 * fill the calendar fields with gmtime_r or localtime_r.
 */
#include "logging/stamps.h"

#include <ctime>

#include <fmt/format.h>

namespace orvik::log {
namespace {

// Fraction with 0, 3, 6 or 9 digits, as many as the value needs.
std::string fraction(long nanos) {
  if (nanos == 0) return "";
  // 123000000 ns gives ".123", 123456000 gives ".123456", and 123456789 keeps all nine digits.
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

void split_time(std::chrono::system_clock::time_point t, std::time_t& secs, long& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = static_cast<std::time_t>(ns / 1000000000);
  nanos = static_cast<long>(ns % 1000000000);
  // Before the epoch the remainder is negative: -1.5 s gives secs -1 and nanos -500000000,
  // corrected to -2 and 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
}

// The calendar fields of t, in UTC or in local time, and its nanoseconds.
std::tm calendar(std::chrono::system_clock::time_point t, bool local, long& nanos) {
  std::time_t secs;
  split_time(t, secs, nanos);
  std::tm tm{};
  if (local) localtime_r(&secs, &tm);
  else gmtime_r(&secs, &tm);
  return tm;
}

std::string formatted(const std::tm& tm, const char* pattern) {
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

}  // namespace

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  long nanos;
  return formatted(calendar(t, false, nanos), "%Y-%m-%d %H:%M:%S UTC");
}

std::string local_stamp(std::chrono::system_clock::time_point t, bool with_fraction) {
  long nanos;
  const std::tm tm = calendar(t, true, nanos);
  long off = tm.tm_gmtoff;
  // tm_gmtoff is seconds east of UTC, so -16200 becomes "-04:30" and 3600 becomes "+01:00".
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return formatted(tm, "%Y-%m-%dT%H:%M:%S") + (with_fraction ? fraction(nanos) : std::string()) +
         fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace orvik::log
