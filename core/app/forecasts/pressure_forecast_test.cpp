// The forecast script's command line and its runs, against a stand-in
// forecast.py of our own.
#include "core/app/forecasts/pressure_forecast.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/app/forecasts/testing/forecast_script_stand_in.h"

namespace core::forecasts {
namespace {

using namespace std::chrono;
using test::ForecastScriptStandIn;

// Microseconds are the finest step here; the case that needs nanoseconds adds them to the result.
models::TimePoint at(sys_days day, microseconds sinceMidnight) { return day + sinceMidnight; }

TEST(ScriptTime, UtcWithZAndTheShortestFraction) {
  const sys_days day = 2024y / March / 5;
  struct Case {
    models::TimePoint t;
    const char* text;
  };
  // The 1 us case guards the leading zeros of the fraction. The case with 999 ns on top shows that
  // finer parts are cut off: rounding would carry 23:59:59.999999999 over to midnight of March 6.
  const Case cases[] = {
      {at(day, 14h + 7min + 9s), "2024-03-05T14:07:09Z"},
      {at(day, 14h + 7min + 9s + 250ms), "2024-03-05T14:07:09.25Z"},
      {at(day, 14h + 7min + 9s + 123456us), "2024-03-05T14:07:09.123456Z"},
      {at(day, 14h + 7min + 9s + 1us), "2024-03-05T14:07:09.000001Z"},
      {at(day, 23h + 59min + 59s + 999999us) + nanoseconds(999), "2024-03-05T23:59:59.999999Z"},
      {at(day, 0s), "2024-03-05T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptTime(c.t), c.text);
}

TEST(ScriptTime, IsUtcWhateverTheLocalZone) {
  const char* before = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  // In New York this moment is 20:00 on March 4, so a conversion to local time would get both the
  // hour and the day wrong.
  EXPECT_EQ(ScriptTime(at(2024y / March / 5, 1h)), "2024-03-05T01:00:00Z");
  // A variable that was unset is unset again rather than left empty, and tzset makes the C library
  // take up the restored zone for the tests that follow.
  if (before) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// An empty `tool` leaves toolIdentifier unset, which is how the tests ask for a sensor without a
// tool.
models::Sensor sensor(const std::string& mac, const std::string& tool) {
  models::Sensor s;
  s.macAddress = mac;
  if (!tool.empty()) s.toolIdentifier = tool;
  return s;
}

TEST(ForecastCommand, ArgumentsOfTheScript) {
  ScriptSettings settings{.victoriaHost = "http://victoria:8428", .workingDir = "/opt/kyv", .timeout = 42s};
  const auto now = at(2024y / March / 1, 12h + 30min + 500ms);  // two days back crosses February 29
  struct Case {
    const char* name;
    std::string tool;
    std::string toolArgument;
  };
  const Case cases[] = {
      {"with tool", "AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:01"},
      {"without tool", "", "00:00:00:00:00:00"},
  };
  for (const Case& c : cases) {
    auto command = ForecastCommand(sensor("11:22:33:44:55:66", c.tool), settings, now);
    // Must be an ASSERT: the lines below dereference the command, which a failed result does not
    // hold.
    ASSERT_TRUE(command.ok()) << c.name << ": " << command.message();
    EXPECT_EQ(command->program, "nice") << c.name;
    EXPECT_EQ(command->args, (std::vector<std::string>{"-10", "python3", "forecast.py", "http://victoria:8428",
                                                       c.toolArgument, "11:22:33:44:55:66",
                                                       "2024-02-28T12:30:00.5Z", "2024-02-29T12:30:00.5Z",
                                                       "2024-03-01T12:30:00.5Z"}))
        << c.name;
    EXPECT_EQ(command->workingDir, "/opt/kyv") << c.name;
    EXPECT_EQ(command->timeout, milliseconds(42s)) << c.name;
  }
}

TEST(ForecastCommand, IdentifiersMustBeMacAddresses) {
  // Besides the empty text: an option-like word, five groups instead of six, a digit that is not
  // hexadecimal, a valid address with a tail, and a path.
  const char* bad[] = {"", "-rf", "11:22:33:44:55", "11:22:33:44:55:6G", "11:22:33:44:55:66 x", "../x"};
  for (const char* id : bad) {
    EXPECT_FALSE(ForecastCommand(sensor(id, ""), {}, system_clock::now()).ok()) << "sensor " << id;
    // The empty text is skipped for the tool, because sensor() turns it into "no tool", which is
    // accepted.
    if (*id != '\0') {
      EXPECT_FALSE(ForecastCommand(sensor("11:22:33:44:55:66", id), {}, system_clock::now()).ok()) << "tool " << id;
    }
  }
}

TEST(PressureForecast, RunsTheScriptAndAnswersItsTrimmedOutput) {
  ForecastScriptStandIn script;
  struct Case {
    const char* name;
    test::Answer answer;
    milliseconds timeout;
    std::optional<std::string> text;  // none: whatever was read before the kill
    std::string error;                // empty: success
  };
  // Each case fills both streams, so a mix-up shows: "noise" must not appear on success, and
  // "partial" must give way to the trimmed "boom" on failure. The hang writes first and then
  // sleeps, so what was read before the kill depends on how fast python3 starts; its text is left
  // unchecked.
  const Case cases[] = {
      {"output with blank lines around", {.out = "\n\n  {\"a\":{}}\t\n\n", .err = "noise"}, 60s, "{\"a\":{}}", ""},
      {"failure answers stderr", {.out = "partial", .err = "\n boom \n", .exitStatus = 3}, 60s, "boom",
       "exit status 3"},
      {"hang is killed at the time-out", {.out = "started", .err = "waiting", .hang = true}, 1500ms, std::nullopt,
       "timed out after 1500 ms"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string mac = "11:22:33:44:55:0" + std::to_string(++n);
    script.SetAnswer(mac, c.answer);
    auto out = PressureForecast(sensor(mac, ""), script.Settings(c.timeout));
    if (c.text) {
      EXPECT_EQ(out.text, *c.text) << c.name;
    }
    EXPECT_EQ(out.status.message(), c.error) << c.name;
  }
  auto calls = script.Calls();
  ASSERT_GE(calls.size(), 2u) << "the hanging run may be killed before it records";
  // Within a recorded run, index 0 is the host, 1 the tool and 2 the sensor; the three times
  // follow.
  EXPECT_EQ(calls[0][0], "http://victoria.test:8428");
  EXPECT_EQ(calls[0][2], "11:22:33:44:55:01");
}

TEST(PressureForecast, AStopRequestKillsTheScript) {
  ForecastScriptStandIn script;
  script.SetAnswer("11:22:33:44:55:66", {.hang = true});
  std::stop_source stop;
  // The stop is requested before the run starts, so a token that is already stopped must work too.
  // If it were ignored, the script would hang until the 30 s default of Settings and the message
  // would be that of a time-out.
  stop.request_stop();
  auto out = PressureForecast(sensor("11:22:33:44:55:66", ""), script.Settings(), stop.get_token());
  EXPECT_EQ(out.status.message(), "stopped");
}

TEST(Disabled, WithoutPython3OnThePath) {
  EXPECT_TRUE(Disabled().ok()) << "the test machine has python3";
  helpers::testing::TempDir bin;
  // The folder holds `which` and nothing else, so the command can still be started but finds no
  // python3. Without the link, a failure to start `which` would give the same message and the test
  // would prove nothing.
  std::filesystem::create_symlink(std::filesystem::canonical("/usr/bin/which"), bin.file("which"));
  // A copy again, since the setenv below may invalidate the pointer.
  const std::string path = std::getenv("PATH");
  setenv("PATH", bin.path().c_str(), 1);
  Status disabled = Disabled();
  // PATH is put back before the check, so the rest of the program finds its commands whatever the
  // outcome.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(disabled.message(), "no python3 found in environment");
}

}  // namespace
}  // namespace core::forecasts
