/*
 * Turns text and JSON numbers into the integer forms that the mirror stores. The two text parsers
 * walk a string_view with a shared position: each small reader advances it only on success, and
 * the first reader that fails makes the whole parse return -1. The numeric conversions do no
 * parsing and have no failure result.
 */
#include "mirror/convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace varrow {

namespace {

// Reads an integer of at most `maxDigits` digits (and a sign) at `pos`.
bool readInt(std::string_view text, std::size_t& pos, int& value, std::size_t maxDigits = 9) {
    // The default of nine digits keeps the value within int. With a limit of 4, "20240-" yields
    // 2024 and leaves "0-", so the caller's check for '-' then fails.
    std::string_view rest = text.substr(pos);
    std::size_t sign = !rest.empty() && (rest[0] == '-' || rest[0] == '+') ? 1 : 0;
    std::size_t digits = 0;
    while (sign + digits < rest.size() && digits < maxDigits && rest[sign + digits] >= '0' &&
           rest[sign + digits] <= '9') {
        ++digits;
    }
    if (digits == 0) return false;
    // from_chars takes a leading '-' but not a '+', so a plus is stepped over here.
    const char* begin = rest.data() + (sign && rest[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, rest.data() + sign + digits, value);
    if (ec != std::errc{}) return false;
    pos += static_cast<std::size_t>(end - rest.data());
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::int64_t parseiso8601utc(std::string_view text) {
    std::size_t pos = 0;
    int year, month, day, hour, minute;
    if (!readInt(text, pos, year, 4) || !expect(text, pos, '-') || !readInt(text, pos, month) ||
        !expect(text, pos, '-') || !readInt(text, pos, day) || !expect(text, pos, 'T') ||
        !readInt(text, pos, hour) || !expect(text, pos, ':') || !readInt(text, pos, minute) ||
        !expect(text, pos, ':')) {
        return -1;
    }
    double seconds = 0;
    auto read = std::from_chars(text.data() + pos, text.data() + text.size(), seconds, std::chars_format::fixed);
    // The bound keeps the cast to int below in range; written as a negated comparison, it also
    // turns away NaN.
    if (read.ec != std::errc{} || !(std::fabs(seconds) < 1e9)) return -1;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = static_cast<int>(seconds);
    // timegm reads the fields as UTC, so the host's time zone has no effect, and it normalizes
    // them: month 13 becomes January of the next year.
    return static_cast<std::int64_t>(::timegm(&fields));
}

std::int64_t mac2int(std::string_view text) {
    std::uint64_t value = 0;
    std::size_t pos = 0;
    for (int group = 0; group < 6; ++group) {
        if (group > 0 && !expect(text, pos, ':')) return -1;
        int digits = 0;
        unsigned byte = 0;
        // At most two digits are taken per group, so a third one fails the next check for ':' or,
        // in the last group, the check for the end of the text.
        while (pos < text.size() && digits < 2 && hexDigit(text[pos]) >= 0) {
            byte = byte * 16 + static_cast<unsigned>(hexDigit(text[pos++]));
            ++digits;
        }
        if (digits == 0) return -1;
        // Six bytes fill 48 bits, so a valid result is never negative and cannot be mistaken for
        // -1.
        value = value << 8 | byte;
    }
    return pos == text.size() ? static_cast<std::int64_t>(value) : -1;
}

std::int16_t toInt16(double number) {
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    // NaN becomes 0 before clamping, because casting it to an integer would be undefined. For
    // example, 40000 passes the clamp and its low 16 bits read as -25536, while 3e9 is clamped to
    // 2147483647 and gives -1.
    double clamped = std::isnan(number) ? 0 : std::clamp(std::trunc(number), kMin, kMax);
    auto low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped)));
    return static_cast<std::int16_t>(low);
}

opcua::DateTime unixSecondsToDateTime(std::int64_t seconds) { return seconds * 10000000 + opcua::kUnixEpochTicks; }

}  // namespace varrow
