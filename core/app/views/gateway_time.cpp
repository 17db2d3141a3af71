/*
 * Writes a time point as local date and time with a zone offset. localTime does the work for both
 * forms; the public functions choose the number of fraction digits and the Zone, which decides the
 * colon in the offset and whether UTC becomes Z. Clock time and offset come from one localtime_r
 * call, so summer time applies to both alike.
 */
#include "core/app/views/gateway_time.h"

#include <ctime>

#include <fmt/format.h>

namespace core::views {

namespace {

enum class Zone { kRfc3339, kCompact };

// `digits` fraction digits at most, trailing zeros dropped.
std::string localTime(std::chrono::system_clock::time_point at, int digits, Zone zone) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  // floor, unlike a cast, also rounds down before 1970: -0.25 s gives whole = -1 and nanos =
  // 750000000, never a negative fraction.
  auto whole = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - whole).count();
  std::time_t t = whole.count();
  std::tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string fraction = fmt::format("{:09}", nanos).substr(0, static_cast<std::size_t>(digits));
  // For zeros alone find_last_not_of gives npos, and npos + 1 is 0, so the whole text goes; "120"
  // becomes "12".
  fraction.erase(fraction.find_last_not_of('0') + 1);
  if (!fraction.empty()) out += "." + fraction;
  long offset = local.tm_gmtoff / 60;
  if (offset == 0 && zone == Zone::kRfc3339) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, as / and % would each carry it: -12600 s is -210 minutes, written
  // -03:30.
  offset = offset < 0 ? -offset : offset;
  const char* separator = zone == Zone::kRfc3339 ? ":" : "";
  return out + fmt::format("{}{:02}{}{:02}", sign, offset / 60, separator, offset % 60);
}

}  // namespace

std::string LocalTime(std::chrono::system_clock::time_point at) { return localTime(at, 9, Zone::kRfc3339); }

std::string StateTopicTime(std::chrono::system_clock::time_point at) { return localTime(at, 3, Zone::kCompact); }

std::string GatewayTime() { return LocalTime(std::chrono::system_clock::now()); }

}  // namespace core::views
