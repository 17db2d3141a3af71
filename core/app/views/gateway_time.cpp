#include "core/app/views/gateway_time.h"

#include <ctime>

#include <fmt/format.h>

namespace core::views {

std::string LocalTime(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  auto whole = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - whole).count();
  std::time_t t = whole.count();
  std::tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  long offset = local.tm_gmtoff / 60;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
}

std::string GatewayTime() { return LocalTime(std::chrono::system_clock::now()); }

}  // namespace core::views
