/*
 * Writes clock times as RFC 3339 text in the process's local zone and reads such text back into
 * milliseconds since the epoch. Both writers take their whole seconds from localDate; ISO8601Date
 * keeps its last result per thread, while RFC3339NanoDate inserts a fraction into the text.
 * Reading goes through parse, which moves one position through the text and fills a Parsed that
 * TimestampToMillis reduces to milliseconds. Text that does not parse comes back as an Error.
 */
#include "core/app/helpers/timestamp.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/core.h>

namespace core::helpers {
namespace {

// Reads exactly `digits` decimal digits at pos; false when they are not there.
bool number(std::string_view text, size_t& pos, size_t digits, int& out) {
  if (pos + digits > text.size()) return false;
  out = 0;
  for (size_t end = pos + digits; pos < end; ++pos) {
    if (text[pos] < '0' || text[pos] > '9') return false;
    out = out * 10 + (text[pos] - '0');
  }
  return true;
}

// Takes one character if it is among one_of. On a miss pos stays put, so parse can try an optional
// point or Z and go on from the same place.
bool literal(std::string_view text, size_t& pos, std::string_view one_of) {
  if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

struct Parsed {
  int64_t seconds = 0;  // since the epoch
  int64_t nanos = 0;    // 0 to 999 999 999, added to seconds
};

bool parse(std::string_view text, Parsed& out) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!(number(text, pos, 4, year) && literal(text, pos, "-") && number(text, pos, 2, month) &&
        literal(text, pos, "-") && number(text, pos, 2, day) && literal(text, pos, "Tt") &&
        number(text, pos, 2, hour) && literal(text, pos, ":") && number(text, pos, 2, minute) &&
        literal(text, pos, ":") && number(text, pos, 2, second)))
    return false;
  out.nanos = 0;
  if (literal(text, pos, ".")) {
    // Digits past the ninth are consumed but dropped, so nanos stays below 10^9. A shorter
    // fraction is scaled up afterwards: ".5" gives 5, then eight multiplications by ten make 500
    // 000 000.
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits)
      if (digits < 9) out.nanos = out.nanos * 10 + (text[pos] - '0');
    if (digits == 0) return false;
    for (; digits < 9; ++digits) out.nanos *= 10;
  }
  int offset = 0;
  if (!literal(text, pos, "Zz")) {
    // Looked at before literal consumes the sign, since literal does not tell which character it
    // matched.
    const bool negative = pos < text.size() && text[pos] == '-';
    int offHours, offMinutes;
    if (!(literal(text, pos, "+-") && number(text, pos, 2, offHours) && literal(text, pos, ":") &&
          number(text, pos, 2, offMinutes) && offHours < 24 && offMinutes < 60))
      return false;
    offset = (offHours * 60 + offMinutes) * 60 * (negative ? -1 : 1);
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (pos != text.size() || !date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  const int64_t days = sys_days(date).time_since_epoch().count();
  // Local time runs ahead of UTC by the offset, so it is subtracted: midnight of 2020-01-01 at
  // +01:00 is 1577836800 - 3600 = 1577833200.
  out.seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

std::string localDate(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (tm.tm_gmtoff == 0) return out + "Z";
  // The magnitude is split so that neither part prints a sign of its own: -16200 gives 4 and 1800
  // / 60 = 30, hence "-04:30".
  const long offset = std::labs(tm.tm_gmtoff);
  return out + fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
}

}  // namespace

std::string ISO8601Date() {
  const std::time_t now = std::time(nullptr);
  // Packets are stamped by the thousand per second: format each second once
  // (and again when the zone setting changes).
  const char* zoneSetting = std::getenv("TZ");
  const std::string_view zone = zoneSetting ? zoneSetting : "";
  // One cache per thread, so no lock is needed.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cachedZone;
  thread_local std::string cached;
  if (now != cachedAt || zone != cachedZone) {
    cached = localDate(now);
    cachedAt = now;
    cachedZone = zone;
  }
  return cached;
}

std::string RFC3339NanoDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  // The cast truncates toward zero, which leaves a negative rest before the epoch: -1 ms is 0 s
  // and -1 000 000 ns, turned here into -1 s and 999 000 000 ns.
  if (nanos < 0) seconds -= std::chrono::seconds(1), nanos += 1'000'000'000;
  std::string out = localDate(static_cast<std::time_t>(seconds.count()));
  if (nanos == 0) return out;
  std::string fraction = fmt::format(".{:09}", nanos);
  // nanos is not zero here, so a digit remains: ".250000000" becomes ".25".
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return out.insert(19, fraction);  // after "YYYY-MM-DDTHH:MM:SS"
}

std::string LocalDate() { return ISO8601Date().substr(0, 10); }

std::string TimeAt0() { return "1970-01-01T00:00:00Z"; }

Result<int64_t> TimestampToMillis(std::string_view text) {
  Parsed p;
  if (!parse(text, p)) return Error{fmt::format("cannot parse \"{}\" as an RFC 3339 time", text)};
  // seconds * 1000 + nanos / 10^6 rounds toward minus infinity; a negative
  // result with a remainder is one millisecond short of truncating toward zero.
  int64_t millis = p.seconds * 1000 + p.nanos / 1'000'000;
  // Half a millisecond before the epoch is held as -1 s and 999 500 000 ns: -1000 + 999 = -1,
  // raised to 0.
  if (millis < 0 && p.nanos % 1'000'000 != 0) ++millis;
  return millis;
}

}  // namespace core::helpers
