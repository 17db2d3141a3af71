/*
 * Compares the JSON text of several payload builders byte for byte, so key order and number form
 * count as much as the values. The tests build small records by hand, call one builder and compare
 * its dump with a literal or with the library's own output. Two tests change state of the whole
 * process, the time zone and the logger, and reset it when they are done, so they must not run
 * beside other threads that use either.
 */
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/views/float_json.h"
#include "core/app/views/forecast_payload.h"
#include "core/app/views/location_payload.h"
#include "core/app/views/text_member.h"
#include "core/app/views/tool_coordinates.h"
#include "core/lib/log/log.h"

namespace core::views {
namespace {

using namespace std::chrono;

TEST(Float32, ShortestTextThatReadsBackToTheSameSingle) {
  // A single has 24 significant bits, so 16777217 is already 16777216 before it is written. Whole
  // numbers carry no ".0", negative zero loses its sign, and NaN becomes null because JSON has no
  // number for it.
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},          {0.25f, "0.25"},   {100.5f, "100.5"}, {0.3f, "0.3"},
      {16777217.0f, "16777216"}, {3.0f, "3"}, {-0.0f, "0"}, {-2.5f, "-2.5"}, {1e-7f, "1e-07"}, {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(Float32(value).dump(), text) << value;
}

// Only the MAC address of the sensor is filled in; the test below expects it as the key of the
// record.
models::Coordinates at(const char* mac, float x, float y, const char* position) {
  models::Sensor s;
  s.macAddress = mac;
  return {x, y, position, s};
}

TEST(ToolCoordinates, OneKeyPerSensorInAscendingOrderTheLastRecordWinning) {
  EXPECT_FALSE(ToolCoordinates({}).has_value());
  // The input is out of order and names AA twice, first at (1, 2) and then at (0.5, 0.25). The
  // expected text has AA first, with the later pair.
  auto payload = ToolCoordinates({at("BB:00:00:00:00:02", 0.1f, 99.9f, "bottom"), at("AA:00:00:00:00:01", 1, 2, "top"), at("CC:00:00:00:00:03", 40, 7, "top"),
                                  at("AA:00:00:00:00:01", 0.5f, 0.25f, "top")});
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->dump(), R"({"AA:00:00:00:00:01":{"x":0.5,"y":0.25,"position":"top"},)"
                             R"("BB:00:00:00:00:02":{"x":0.1,"y":99.9,"position":"bottom"},)"
                             R"("CC:00:00:00:00:03":{"x":40,"y":7,"position":"top"}})");
}

// Sets TZ for the lifetime of the object. The destructor removes TZ rather than restoring an
// earlier value, so these objects must not be nested.
class InTimeZone {
 public:
  explicit InTimeZone(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library takes over a changed TZ for local times reliably only after tzset.
    tzset();
  }
  ~InTimeZone() {
    unsetenv("TZ");
    tzset();
  }
};

// Wrapped in place, the text reads as the library writes the object; a text
// the library would escape is left to it.
TEST(TextMember, WrappedAsTheLibraryWritesItOrLeftAlone) {
  const std::string big(1 << 20, 'A');
  // The refused texts include a quote, a backslash, line breaks, a NUL, 0x7f and UTF-8 letters.
  // The NUL case gives its length of 3, since a plain literal would end after "a".
  const struct {
    std::string text;
    bool wrapped;
  } cases[] = {
      {"aGVsbG8=", true}, {"", true}, {"data:image/png;base64,iVBOR+/w==", true}, {"~ !#$%&'()*", true},
      {big, true}, {"a\"b", false}, {"a\\b", false}, {"aGVs\r\nbG8=", false},
      {std::string("a\0b", 3), false}, {"\x7f", false}, {"gr\xc3\xbc\xc3\x9f", false},
  };
  for (const auto& c : cases) {
    // Wrapping rewrites its argument, so each case works on a copy and keeps the original for the
    // comparison.
    std::string text = c.text;
    ASSERT_EQ(WrapInTextMember("image", text), c.wrapped) << c.text.substr(0, 40);
    if (c.wrapped) {
      EXPECT_EQ(text, nlohmann::ordered_json({{"image", c.text}}).dump()) << c.text.substr(0, 40);
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  std::string text = "x";
  // The key is held to the same rule as the text: a quote in it refuses the call even though "x"
  // alone would pass.
  EXPECT_FALSE(WrapInTextMember("im\"age", text));
  EXPECT_EQ(text, "x");
}

TEST(Forecast, ShortfallsInTheLocalZoneAndTheCreationInUtcWithWholeSeconds) {
  models::SensorForecast stored;
  stored.createdAt = time_point_cast<microseconds>(sys_days{2024y / March / 5} + 13h + 7min + 9s + 250ms);
  stored.lastSuccessful = true;
  struct Case {
    const char* zone;
    const char* warning;
    const char* alarm;
    const char* json;
  };
  // The shortfalls are milliseconds since 1970: 1577836800000 is 2020-01-01T00:00:00Z, or 01:00 in
  // Berlin, and the extra 999 ms are cut. An empty text leaves its key out, while "soon" and "-5"
  // both give the start of 1970. The creation time stays in UTC in every zone.
  const Case cases[] = {
      {"UTC", "", "", R"({"created":"2024-03-05T13:07:09Z","lastSuccessful":true})"},
      {"UTC", "1577836800000", "", R"({"warning":"2020-01-01T00:00:00Z","created":"2024-03-05T13:07:09Z","lastSuccessful":true})"},
      {"Europe/Berlin", "1577836800999", "1577840400000",
       R"({"warning":"2020-01-01T01:00:00+01:00","alarm":"2020-01-01T02:00:00+01:00",)"
       R"("created":"2024-03-05T13:07:09Z","lastSuccessful":true})"},
      {"UTC", "", "soon", R"({"alarm":"1970-01-01T00:00:00Z","created":"2024-03-05T13:07:09Z","lastSuccessful":true})"},
      {"UTC", "-5", "", R"({"warning":"1970-01-01T00:00:00Z","created":"2024-03-05T13:07:09Z","lastSuccessful":true})"},
  };
  for (const auto& c : cases) {
    // Must exist before Forecast runs, and ends with each pass so that the next case starts
    // without TZ.
    InTimeZone zone(c.zone);
    EXPECT_EQ(Forecast(c.warning, c.alarm, stored).ToJson().dump(), c.json) << c.zone << " " << c.warning;
  }
}

TEST(LocationsIndex, FiveKeysPerReadableRowPermittedForAllWhenAsked) {
  models::Rows rows;
  rows.columns = {"id", "name", "factory_id", "created_at", "updated_at", "factory_name", "permitted"};
  // The id "x" is not a number, so that row is dropped and logged. Hall 2 has no times and is
  // still listed, since neither time is part of the payload.
  rows.rows = {
      {"3", "Hall 1", "1", "2024-01-01 00:00:00+00", "2024-01-01 00:00:00+00", "Plant", "t"},
      {"x", "Broken", "1", std::nullopt, std::nullopt, "Plant", "f"},
      {"4", "Hall 2", "2", std::nullopt, std::nullopt, "Works", "f"},
  };
  std::vector<std::string> logged;
  log::SetupLogger("info", [&](std::string_view l) { logged.emplace_back(l); });
  auto own = ToJson(LocationsIndex(rows, false)).dump();
  auto all = ToJson(LocationsIndex(rows, true)).dump();
  // The sink above holds a reference to `logged`, so the logger is set up anew before that vector
  // goes out of scope.
  log::SetupLogger("info");
  EXPECT_EQ(own, R"([{"id":3,"name":"Hall 1","factoryID":1,"permitted":true,"factoryName":"Plant"},)"
                 R"({"id":4,"name":"Hall 2","factoryID":2,"permitted":false,"factoryName":"Works"}])");
  EXPECT_EQ(all, R"([{"id":3,"name":"Hall 1","factoryID":1,"permitted":true,"factoryName":"Plant"},)"
                 R"({"id":4,"name":"Hall 2","factoryID":2,"permitted":true,"factoryName":"Works"}])");
  // One unreadable row, read by two calls, makes two log lines.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("Could not parse DB location: cannot read column id"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace core::views
