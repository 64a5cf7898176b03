// The time stamps of log lines, shared by every program's logger.
#pragma once

#include <chrono>
#include <string>

namespace orvik::log {

// "2026-12-14 15:02:50 UTC"
std::string utc_stamp(std::chrono::system_clock::time_point t);
// ISO 8601 local time with its offset: "2026-12-14T16:02:50.123456789+01:00"; the fraction has 0, 3, 6 or
// 9 digits, as many as the value needs, or none without `with_fraction`.
std::string local_stamp(std::chrono::system_clock::time_point t, bool with_fraction = true);

}  // namespace orvik::log
