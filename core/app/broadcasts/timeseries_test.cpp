// The time series and their 1 s duplicate filter, on a clock the test sets.

#include <gtest/gtest.h>

#include "core/app/broadcasts/testing/broadcast_env.h"
#include "core/app/broadcasts/timeseries.h"

namespace core::broadcasts {
namespace {

using namespace std::chrono;
using test::BroadcastTest;

class TimeseriesTest : public BroadcastTest {
 protected:
  // The series reads this member through `this` at each call, so a test moves time by changing it,
  // without sleeping.
  system_clock::time_point now = system_clock::now();
  Timeseries series{[this] { return now; }};
};

// Only the pressure varies between calls for one device, so the filter's outcome rests on it and
// on the clock.
models::Sensor sensor(const std::string& mac, double pressure) {
  models::Sensor s;
  s.macAddress = mac;
  s.temperature = 21.25;
  s.pressure = pressure;
  s.battery = 3.1;
  s.toolIdentifier = "11:22:33:44:55:66";
  return s;
}

TEST_F(TimeseriesTest, RepeatsWithinASecondAreDroppedAndChangesGoAtOnce) {
  const std::string mac = test::NextMac();
  const std::string topic = "ts/tools/11:22:33:44:55:66/sensors/" + mac;
  struct Step {
    milliseconds after;  // since the previous step
    double pressure;
    bool published;
  };
  // Sent at 0 ms; 500 and 999 ms are dropped; 1000 ms goes out and becomes the new reference; 1200
  // ms goes out for its new pressure; 2199 ms is 999 ms after that and is dropped. Three messages
  // in all.
  const Step steps[] = {
      {0ms, 150, true},    // first sample
      {500ms, 150, false},  // same within the second
      {499ms, 150, false},  // 999 ms after the last published
      {1ms, 150, true},     // 1 s after it
      {200ms, 151, true},   // a change goes at once
      {999ms, 151, false},
  };
  std::size_t expected = 0;
  for (const auto& step : steps) {
    now += step.after;
    series.Sensor(sensor(mac, step.pressure));
    expected += step.published;
  }
  // A dropped sample leaves nothing to wait for, so the marker has to arrive before the exact
  // count means anything.
  env().Flush();
  auto published = env().messages.On(topic);
  ASSERT_EQ(published.size(), expected);
  EXPECT_FALSE(published[0].retained);
  EXPECT_EQ(published[0].payload,
            R"({"t":21.25,"p":150,"u":3.1,"tWarn":null,"tAlarm":null,"pWarn":null,"pAlarm":null,"pMaxWarn":null})");
  // Index 2 is the sample of 1200 ms, the first with pressure 151; the 24 characters reach just
  // past its value.
  EXPECT_EQ(published[2].payload.substr(0, 24), R"({"t":21.25,"p":151,"u":3)");
}

TEST_F(TimeseriesTest, ToolsAndSensorsWithoutTool) {
  const std::string toolMac = test::NextMac(), sensorMac = test::NextMac();
  models::Tool tool;
  tool.macAddress = toolMac;
  tool.battery = 2.95;
  series.Tool(tool);
  // The clock stands still here, so this equal sample is dropped, while the next one passes on its
  // changed battery alone.
  series.Tool(tool);
  tool.battery = 2.9;
  series.Tool(tool);
  // A pressure this small is written with an exponent, which the payload must carry as a valid
  // JSON number.
  models::Sensor loose = sensor(sensorMac, 1e-7);
  loose.toolIdentifier.reset();
  series.Sensor(loose);
  env().Flush();
  EXPECT_EQ(env().messages.Payloads("ts/tools/" + toolMac),
            (std::vector<std::string>{R"({"u":2.95})", R"({"u":2.9})"}));
  EXPECT_EQ(env().messages.Last("ts/tools/00:00:00:00:00:00/sensors/" + sensorMac).substr(0, 24),
            R"({"t":21.25,"p":1e-07,"u")");
}

// Both sensors send equal values at the same instant, so a memory shared between topics would drop
// the second.
TEST_F(TimeseriesTest, EachTopicHasItsOwnMemory) {
  const std::string a = test::NextMac(), b = test::NextMac();
  series.Sensor(sensor(a, 100));
  series.Sensor(sensor(b, 100));
  env().Flush();
  EXPECT_EQ(env().messages.On("ts/tools/11:22:33:44:55:66/sensors/" + a).size(), 1u);
  EXPECT_EQ(env().messages.On("ts/tools/11:22:33:44:55:66/sensors/" + b).size(), 1u);
}

}  // namespace
}  // namespace core::broadcasts
