/*
 * Checks reading and writing of time stamps against fixed values, and against each other by
 * parsing back what was just written. The parsing tests are plain tables and do not depend on the
 * zone. The writing tests use the LocalZone fixture, which switches the process's TZ setting, so
 * they must not run beside other threads that read the environment.
 */
#include "core/app/helpers/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace core::helpers {
namespace {

TEST(TimestampToMillis, ParsesRfc3339) {
  struct Case { const char* text; int64_t millis; };
  const Case cases[] = {
      {"2020-01-01T00:00:00+01:00", 1577833200000},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-05T14:07:09.042+01:00", 1709644029042},
      {"2024-03-05T08:37:09.0429999-04:30", 1709644029042},  // fraction truncated, negative offset
      {"2024-02-29T23:59:59.999999999z", 1709251199999},      // leap day, lower-case zone
      {"1969-12-31T23:59:59.9995Z", 0},                      // toward zero, not toward minus infinity
      {"1969-12-31T23:59:58.5Z", -1500},
  };
  for (const Case& c : cases) {
    Result<int64_t> millis = TimestampToMillis(c.text);
    ASSERT_TRUE(millis.ok()) << c.text << ": " << millis.message();
    EXPECT_EQ(*millis, c.millis) << c.text;
  }
}

// The entries break different rules, among them a missing zone, a space for the T, month 13, 29
// February outside a leap year, hour 24, a point without digits, an offset without its colon and
// text after the zone.
TEST(TimestampToMillis, RejectsWhatIsNotRfc3339) {
  for (const char* bad : {"", "2020-01-01", "2020-01-01T00:00:00", "2020-01-01 00:00:00Z", "2020-13-01T00:00:00Z",
                          "2021-02-29T00:00:00Z", "2020-01-01T24:00:00Z", "2020-01-01T00:00:00.Z",
                          "2020-01-01T00:00:00+0100", "2020-01-01T00:00:00Zjunk", "20x0-01-01T00:00:00Z"}) {
    Result<int64_t> millis = TimestampToMillis(bad);
    EXPECT_FALSE(millis.ok()) << bad;
  }
}

class LocalZone : public ::testing::Test {
 protected:
  void use(const char* zone) {
    setenv("TZ", zone, 1);
    // setenv changes only the environment; tzset makes the C library take up the new zone, which
    // localtime_r need not do by itself.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(LocalZone, ISO8601DateHasWholeSecondsAndTheZone) {
  struct Case { const char* zone; const char* pattern; };
  // The plus sign is escaped because it is an operator in a regular expression.
  for (const Case& c : {Case{"UTC", "Z"}, Case{"Asia/Kolkata", "\\+05:30"}, Case{"America/Caracas", "-04:00"}}) {
    use(c.zone);
    // Read before the call and in whole seconds, like the text, so the parsed time cannot be
    // earlier unless the zone offset was applied wrongly or the clock was set back.
    const int64_t before = std::time(nullptr) * 1000;
    std::string now = ISO8601Date();
    EXPECT_TRUE(std::regex_match(now, std::regex(std::string("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d") + c.pattern)))
        << c.zone << ": " << now;
    Result<int64_t> back = TimestampToMillis(now);
    ASSERT_TRUE(back.ok()) << now;
    EXPECT_GE(*back, before) << now;  // the same instant, written in the zone
  }
}

TEST_F(LocalZone, RFC3339NanoDateKeepsOnlyTheFractionDigitsThatCount) {
  using namespace std::chrono;
  const sys_seconds at{seconds(1709647629)};  // 2024-03-05T14:07:09Z
  struct Case {
    const char* zone;
    nanoseconds fraction;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", nanoseconds(0), "2024-03-05T14:07:09Z"},
      {"UTC", milliseconds(250), "2024-03-05T14:07:09.25Z"},
      {"UTC", nanoseconds(1), "2024-03-05T14:07:09.000000001Z"},
      {"UTC", nanoseconds(123456789), "2024-03-05T14:07:09.123456789Z"},
      {"Asia/Kolkata", milliseconds(500), "2024-03-05T19:37:09.5+05:30"},
      {"America/Caracas", microseconds(10), "2024-03-05T10:07:09.00001-04:00"},
  };
  for (const auto& c : cases) {
    use(c.zone);
    // The cast is needed where the system clock ticks more coarsely than nanoseconds, as the
    // conversion is then not implicit.
    EXPECT_EQ(RFC3339NanoDate(system_clock::time_point(duration_cast<system_clock::duration>(at.time_since_epoch() + c.fraction))), c.want) << c.zone;
  }
  use("UTC");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(RFC3339NanoDate(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

TEST(TimeAt0, IsTheEpoch) {
  EXPECT_EQ(TimeAt0(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(*TimestampToMillis(TimeAt0()), 0);
}

}  // namespace
}  // namespace core::helpers
