/*
 * Builds one log line in a fixed buffer and writes it to standard output. The constructor lays
 * down the coloured prefix with time, level and origin, chained Text and Number calls append to
 * it, and Write ends it. The zone offset comes from an atomic, as localtime_r is not
 * async-signal-safe.
 */
#include "shared/mqtt_client/log_line.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace core::mqtt_client {
namespace {

// The local zone's offset from UTC in seconds, as last read.
std::atomic<long> gUtcOffset{0};

}  // namespace

void SetLogLineZone() {
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) gUtcOffset = local.tm_gmtoff;
}

LogLine::LogLine(LogLevel level, std::string_view where) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long utcOffset = gUtcOffset;
  const long local = static_cast<long>(now.tv_sec) + utcOffset;
  long days = local / 86400;
  long secs = local % 86400;
  // Division rounds toward zero, so a negative local time borrows a day: -3600 becomes secs 82800
  // on day -1, 23:00.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The civil date of a day count since 1970-01-01 (H. Hinnant's days_from_civil, inverted).
  const long z = days + 719468;
  // Years begin in March here, which puts the leap day last. Day 0 gives z 719468, era 4, doe
  // 135080, yoe 369, doy 306, mp 10: 1970-01-01.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2);
  const long offset = utcOffset < 0 ? -utcOffset : utcOffset;
  Text(level == LogLevel::kCritical ? "\x1b[35m[" : "\x1b[31m[");
  Number(year, 4).Text("-").Number(month, 2).Text("-").Number(day, 2).Text("T");
  Number(secs / 3600, 2).Text(":").Number(secs / 60 % 60, 2).Text(":").Number(secs % 60, 2);
  Text(".").Number(now.tv_nsec / 1000000, 3).Text(utcOffset < 0 ? "-" : "+");
  Number(offset / 3600, 2).Text(":").Number(offset / 60 % 60, 2);
  Text(level == LogLevel::kCritical ? "][CRIT]\x1b[0m (" : "][ERRO]\x1b[0m (").Text(where).Text(") ");
}

// Drops what does not fit, keeping one byte for Write's newline.
LogLine& LogLine::Text(std::string_view s) {
  for (char c : s)
    if (n_ < sizeof buf_ - 1) buf_[n_++] = c;
  return *this;
}

// The sign does not count towards width: -7 at width 2 gives -07. Negating as unsigned also holds
// for the smallest long.
LogLine& LogLine::Number(long v, int width) {
  char digits[24];
  int k = 0;
  const bool negative = v < 0;
  unsigned long u = negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0 && k < 20);
  while (k < width && k < 20) digits[k++] = '0';
  if (negative) Text("-");
  while (k > 0) Text({&digits[--k], 1});
  return *this;
}

void LogLine::Write() {
  buf_[n_++] = '\n';
  for (std::size_t done = 0; done < n_;) {
    const ssize_t n = write(STDOUT_FILENO, buf_ + done, n_ - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace core::mqtt_client
