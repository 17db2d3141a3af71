/*
 * Turns record fields into column text and back. The Encode overloads here yield text for every
 * input, while the Decode overloads report unreadable text by returning false and take NULL as the
 * zero value. The integer overloads share one strict parser. Rfc3339 builds on the timestamp
 * Encode and edits its output by position, so the two layouts must change together.
 */
#include "values.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace core::models {
namespace {

template <typename T>
bool parseInt(const Value& in, T& out) {
  // NULL succeeds as 0. Text must be a number from first to last character: "12x" stops at the x
  // and fails, though out already holds 12, so callers must check the result.
  if (!in) {
    out = 0;
    return true;
  }
  const char* end = in->data() + in->size();
  auto [p, ec] = std::from_chars(in->data(), end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

// Rounded down to whole microseconds, so that a time survives Encode and Decode unchanged.
Time Now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::string Rfc3339(Time t) {
  std::string text = *values::Encode(t);  // "YYYY-MM-DD HH:MM:SS.ffffff+00"
  // Index 10 is the space after a four-digit year's date; then "+00" is cut off.
  text[10] = 'T';
  text.resize(text.size() - 3);
  while (text.back() == '0') text.pop_back();
  // For a whole second the zeros go up to the dot, which stops the loop before it can eat the
  // seconds' own zeros: "09.000000" becomes "09".
  if (text.back() == '.') text.pop_back();
  return text + "Z";
}

namespace values {

Value Encode(const std::string& v) { return v; }
Value Encode(bool v) { return v ? "true" : "false"; }
Value Encode(int32_t v) { return std::to_string(v); }
Value Encode(int64_t v) { return std::to_string(v); }
Value Encode(uint64_t v) { return std::to_string(v); }
Value Encode(double v) { return fmt::format("{}", v); }
Value Encode(Time v) {
  using namespace std::chrono;
  // Floor, not truncation, keeps the time of day non-negative before 1970.
  auto day = floor<days>(v);
  year_month_day date{day};
  hh_mm_ss<microseconds> t{v - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), t.hours().count(),
                     t.minutes().count(), t.seconds().count(), t.subseconds().count());
}

bool Decode(const Value& in, std::string& out) {
  out = in.value_or("");
  return true;
}

bool Decode(const Value& in, bool& out) {
  out = in && (*in == "t" || *in == "true");
  return !in || *in == "t" || *in == "f" || *in == "true" || *in == "false";
}

bool Decode(const Value& in, int32_t& out) { return parseInt(in, out); }
bool Decode(const Value& in, int64_t& out) { return parseInt(in, out); }
bool Decode(const Value& in, uint64_t& out) { return parseInt(in, out); }

bool Decode(const Value& in, double& out) {
  if (!in) {
    out = 0;
    return true;
  }
  char* end = nullptr;
  out = std::strtod(in->c_str(), &end);
  // Empty text would otherwise pass, as end then equals both start and finish.
  return end == in->c_str() + in->size() && !in->empty();
}

// "2026-12-15 07:19:44.123456+00" as the server writes it in zone UTC; a
// numeric offset other than +00 is applied as well.
bool Decode(const Value& in, Time& out) {
  if (!in) {
    out = Time{};
    return true;
  }
  int y, mo, d, h, mi, s, n = 0;
  // The %n is not counted in the six; it tells where the fraction or offset begins.
  if (std::sscanf(in->c_str(), "%d-%d-%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6) return false;
  std::string_view rest = std::string_view(*in).substr(static_cast<size_t>(n));
  long micros = 0;
  if (!rest.empty() && rest.front() == '.') {
    size_t digits = 0;
    rest.remove_prefix(1);
    long scale = 100000;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // ".5" gives 500000; digits past the sixth are consumed but dropped, so the offset is still
      // found.
      if (digits++ < 6) micros += (rest.front() - '0') * scale, scale /= 10;
      rest.remove_prefix(1);
    }
  }
  int offsetMinutes = 0;
  if (!rest.empty()) {
    int oh = 0, om = 0;
    char sign = rest.front();
    if ((sign != '+' && sign != '-') || std::sscanf(std::string(rest.substr(1)).c_str(), "%d:%d", &oh, &om) < 1)
      return false;
    offsetMinutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  using namespace std::chrono;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return false;
  // Local time minus its offset is UTC: 09:00 at +02 becomes 07:00, with the minutes carrying
  // across hours and days.
  out = Time{sys_days{date}} + hours{h} + minutes{mi - offsetMinutes} + seconds{s} + microseconds{micros};
  return true;
}

}  // namespace values
}  // namespace core::models
