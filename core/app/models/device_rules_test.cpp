// The rules built on the device records, against a live store of plain maps.
#include <gtest/gtest.h>

#include "core/app/models/coordinates.h"
#include "core/app/models/firmware_update.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/user.h"
#include "core/app/models/virtual_tool.h"

namespace core::models {
namespace {

using test::CodesOf;
using Errors = std::map<std::string, std::string>;

TimePoint at(const char* text) { return *ParseTimestamp(text); }
const TimePoint kNow = at("2026-12-15T08:00:00Z");

// The default time lies 10 seconds before kNow, so a sensor made without one counts as alive.
Sensor sensor(const std::string& mac, const std::string& ts = "2026-12-15T07:59:50Z") {
  Sensor s;
  s.macAddress = mac;
  s.timestamp = ts;
  return s;
}

TEST(DeviceRules, AliveWhileTheLastPacketIsYoungerThan120Seconds) {
  struct Case {
    const char* ts;
    bool alive;
  };
  // Ages at kNow: 07:58:01 is 119 seconds old and alive, 07:58:00 exactly 120 and not,
  // 07:58:00.999 is 119.001, so fractions count. 08:58:01+01:00 is the same instant as the first.
  // A time that can't be read is never alive.
  for (const auto& c : std::vector<Case>{{"2026-12-15T07:58:01Z", true},
                                         {"2026-12-15T08:58:01+01:00", true},
                                         {"2026-12-15T07:58:00Z", false},
                                         {"2026-12-15T07:58:00.999Z", true},
                                         {"1970-01-01T00:00:00Z", false},
                                         {"not a time", false},
                                         {"", false}}) {
    EXPECT_EQ(sensor("S", c.ts).AliveAt(kNow), c.alive) << c.ts;
    Tool t;
    t.timestamp = c.ts;
    EXPECT_EQ(t.AliveAt(kNow), c.alive) << c.ts;
  }
  Sensor never = sensor("S", "garbage");
  // The two time methods report an unreadable time as an error; Alive has no error to give and
  // answers false.
  EXPECT_FALSE(never.ReceivedAt().ok());
  EXPECT_FALSE(never.PacketAge().ok());
  EXPECT_FALSE(never.Alive());
}

TEST(DeviceRules, BatteryWarningAtOrBelowThreeVoltsWhateverTheDeviceReports) {
  for (auto [volts, warning] : {std::pair{3.0, true}, {3.01, false}, {2.5, true}, {0.0, true}}) {
    Sensor s;
    s.battery = volts;
    // The reported flag is set to the opposite of the expected answer, so a method that used it
    // would fail. A battery of 0, as in the last case, warns too.
    s.isBatteryWarning = !warning;
    Tool t;
    t.battery = volts;
    EXPECT_EQ(s.HasBatteryWarning(), warning) << volts;
    EXPECT_EQ(t.HasBatteryWarning(), warning) << volts;
  }
}

TEST(DeviceRules, SensorStatesFromTheReportedFlags) {
  struct Case {
    bool wrnP, almP, wrnT, almT, wrnU;
    bool ok, warning, alarm;
  };
  // An alarm hides the warning of the same quantity but not that of the other: a pressure warning
  // with a pressure alarm gives the alarm alone, a pressure warning with a temperature alarm gives
  // both.
  for (const auto& c : std::vector<Case>{
           {false, false, false, false, true, true, false, false},  // battery does not count
           {true, false, false, false, false, false, true, false},
           {true, true, false, false, false, false, false, true},
           {false, false, true, false, false, false, true, false},
           {false, false, true, true, false, false, false, true},
           {true, false, false, true, false, false, true, true},
           {false, true, false, false, false, false, false, true},
       }) {
    Sensor s;
    s.isPressureWarning = c.wrnP;
    s.isPressureAlarm = c.almP;
    s.isTemperatureWarning = c.wrnT;
    s.isTemperatureAlarm = c.almT;
    s.isBatteryWarning = c.wrnU;
    EXPECT_EQ(s.StateOK(), c.ok);
    EXPECT_EQ(s.StateWarning(), c.warning);
    EXPECT_EQ(s.StateAlarm(), c.alarm);
  }
}

TEST(DeviceRules, RoundingHalvesAwayFromZero) {
  for (auto [in, out] : {std::pair{2.5, 3.0}, {-2.5, -3.0}, {2.49, 2.0}, {0.5, 1.0}}) {
    Sensor s;
    s.pressure = in;
    EXPECT_EQ(s.RoundPressure(), out) << in;
  }
  // Temperature keeps two decimals. 21.125 is exact in binary, so it is a true half and goes to
  // 21.13.
  for (auto [in, out] : {std::pair{21.125, 21.13}, {-21.125, -21.13}, {20.004, 20.0}, {19.995, 20.0}}) {
    Sensor s;
    s.temperature = in;
    EXPECT_DOUBLE_EQ(s.RoundTemperature(), out) << in;
  }
}

TEST(DeviceRules, ToolSummaryOverItsLiveSensors) {
  struct Case {
    const char* name;
    uint8_t sensorCount;
    std::vector<Sensor> sensors;
    Tool::SensorSummary want;
  };
  auto flagged = [](const std::string& mac, bool wrnP, bool almP, bool wrnT, bool almT) {
    Sensor s = sensor(mac);
    s.isPressureWarning = wrnP;
    s.isPressureAlarm = almP;
    s.isTemperatureWarning = wrnT;
    s.isTemperatureAlarm = almT;
    return s;
  };
  // The third flag of the wanted summary stands for a gap: fewer live sensors than sensorCount, or
  // one that is silent, here exactly 120 seconds old. Unlike StateWarning, the summary doesn't let
  // a pressure alarm hide the warning, so one sensor can set both.
  const std::vector<Case> cases{
      {"no sensors", 0, {}, {false, false, false}},
      {"fewer sensors than SCnt", 3, {sensor("S1"), sensor("S2")}, {false, false, true}},
      {"all known and alive", 2, {sensor("S1"), sensor("S2")}, {false, false, false}},
      {"a silent sensor", 1, {sensor("S1", "2026-12-15T07:58:00Z")}, {false, false, true}},
      {"warning and alarm on one sensor", 1, {flagged("S1", true, true, false, false)}, {true, true, false}},
      {"temperature warning", 1, {flagged("S1", false, false, true, false)}, {true, false, false}},
      {"alarm elsewhere", 2, {flagged("S1", false, false, false, true), sensor("S2")}, {false, true, false}},
  };
  for (const auto& c : cases) {
    // Built anew for each case: it points the lookups at its own maps and unsets them at the end
    // of the pass, so no sensors carry over.
    test::FakeLiveStore store;
    for (const auto& s : c.sensors) store.AddSensor(s, "AA:00:00:00:00:01");
    Tool t;
    t.macAddress = "AA:00:00:00:00:01";
    t.sensorCount = c.sensorCount;
    EXPECT_EQ(t.HasSensorWarnOrAlarm(kNow), c.want) << c.name;
  }
}

TEST(DeviceRules, ToolKindsAndLogIn) {
  struct Case {
    const char* mac;
    uint32_t serial;
    bool virtualFlag;
    bool isVirtual, exists;
  };
  // The prefix 11:11:11 makes a tool virtual without the flag, and the flag does so without the
  // prefix. To exist, a tool must not be virtual and needs a serial number other than 0.
  for (const auto& c : std::vector<Case>{{"11:11:11:00:00:05", 42, false, true, false},
                                         {"AA:00:00:00:00:05", 42, false, false, true},
                                         {"AA:00:00:00:00:05", 0, false, false, false},
                                         {"AA:00:00:00:00:05", 42, true, true, false}}) {
    Tool t;
    t.macAddress = c.mac;
    t.serialNumber = c.serial;
    t.isVirtual = c.virtualFlag;
    EXPECT_EQ(t.IsVirtual(), c.isVirtual) << c.mac;
    EXPECT_EQ(t.Exists(), c.exists) << c.mac;
  }
  Tool t;
  t.action = "LogInActive";
  EXPECT_TRUE(t.LoginActive());
  t.action = "loginactive";
  EXPECT_FALSE(t.LoginActive());
  Tool v;
  v.macAddress = "11:11:11:00:00:0a";
  // The end of the MAC is read as hexadecimal: 0a gives 10.
  EXPECT_EQ(v.VirtualToolID(), 10u);
  EXPECT_FALSE(Tool{}.GetVirtualTool().has_value());  // not virtual: no database read
}

TEST(DeviceRules, SensorsAndTheirTools) {
  test::FakeLiveStore store;
  Tool t1;
  t1.macAddress = "AA:00:00:00:00:01";
  store.tools[t1.macAddress] = t1;
  store.AddSensor(sensor("S1"), t1.macAddress);
  store.AddSensor(sensor("S2"), "AA:00:00:00:00:02");
  store.AddSensor(sensor("S3"), "");
  store.pressModes.insert(t1.macAddress);

  // The second value tells whether the sensor belongs to this tool; callers must check it, since
  // the first can hold another tool's sensor.
  auto [own, ownFound] = t1.FindSensor("S1");
  EXPECT_TRUE(ownFound);
  auto [other, otherFound] = t1.FindSensor("S2");
  EXPECT_FALSE(otherFound);
  EXPECT_EQ(other.macAddress, "S2");  // returned anyway
  EXPECT_FALSE(t1.FindSensor("S9").second);

  Sensor s1 = store.sensors["S1"];
  ASSERT_TRUE(s1.GetTool().has_value());
  // Emptying the map proves that the tool found by the first GetTool is kept in s1. The store's
  // pressModes is untouched, so press mode still holds.
  store.tools.clear();
  EXPECT_TRUE(s1.GetTool().has_value());  // cached in the copy
  EXPECT_TRUE(s1.InPressMode());
  s1.SetTool(std::nullopt);
  EXPECT_FALSE(s1.HasTool());
  EXPECT_FALSE(s1.GetTool().has_value());
  EXPECT_FALSE(s1.InPressMode());

  Sensor s2 = store.sensors["S2"];
  EXPECT_FALSE(s2.GetTool().has_value());  // tool not in the store
  EXPECT_FALSE(s2.InPressMode());
  EXPECT_TRUE(t1.InPressMode());

  // The copy is taken before t1 ever lists its sensors, so it starts unfilled and reads the store
  // on its first call.
  Tool fresh = t1;
  EXPECT_EQ(fresh.GetSensors().size(), 1u);
  store.sensors.clear();
  EXPECT_EQ(fresh.GetSensors().size(), 1u);  // filled once per copy

  SensorConfig cfg;
  EXPECT_TRUE(cfg.HasTool());  // an empty tool identifier counts as a tool
  cfg.toolIdentifier = "00:00:00:00:00:00";
  EXPECT_FALSE(cfg.HasTool());
}

TEST(DeviceRules, ToolConfigValidation) {
  struct Case {
    const char* name;
    float measurement, transmission;
    Errors want;
  };
  const std::string name15(15, 'n');
  // A name may have 15 characters, not 16; a measurement interval of 0.1 and a transmission
  // interval of 10 still pass. An interval of 0 counts as missing and gives the required error,
  // while -1 gives the minimum error; a field reports one error at a time.
  for (const auto& c : std::vector<Case>{
           {"T", 0.1f, 10, {}},
           {"", 0, 5, {{"name", "validation_required"}, {"measurementInterval", "validation_required"}}},
           {"0123456789abcdef", 0.09f, 10.01f,
            {{"name", "validation_length_out_of_range"},
             {"measurementInterval", "validation_min_greater_equal_than_required"},
             {"transmissionInterval", "validation_max_less_equal_than_required"}}},
           {name15.c_str(), -1, 1, {{"measurementInterval", "validation_min_greater_equal_than_required"}}},
       }) {
    ToolConfig cfg;
    cfg.name = c.name;
    cfg.measurementInterval = c.measurement;
    cfg.transmissionInterval = c.transmission;
    EXPECT_EQ(CodesOf(cfg.Validate()), c.want) << c.name;
  }
  ToolConfig cfg;
  User user;
  user.id = 12;
  user.email = "a@b.de";
  cfg.SetUpdatedBy(&user);
  EXPECT_EQ(cfg.updatedBy, "12#a@b.de");
  SensorConfig sensorCfg;
  sensorCfg.SetUpdatedBy(&user);
  EXPECT_EQ(sensorCfg.updatedBy, "12#a@b.de");
  cfg.SetUpdatedBy(nullptr);
  EXPECT_EQ(cfg.updatedBy, "");
  // Touch writes the date alone: ten characters, as in 2026-12-15. The test looks at the form,
  // since the day changes.
  cfg.Touch();
  EXPECT_EQ(cfg.updatedAt.size(), 10u);
  EXPECT_EQ(cfg.updatedAt[4], '-');
}

TEST(DeviceRules, CoordinatesAndFirmwareValidation) {
  struct Case {
    float x, y;
    const char* position;
    bool withSensor;
    Errors want;
  };
  // Both ends, 0 and 100, are allowed; here 0 is a value and not a missing one, unlike the
  // intervals above. The position must match in case, so Top is refused.
  for (const auto& c : std::vector<Case>{
           {100, 0, "top", true, {}},
           {0, 55.5f, "bottom", true, {}},
           {100.5f, -0.5f, "Top", true,
            {{"x", "validation_max_less_equal_than_required"},
             {"y", "validation_min_greater_equal_than_required"},
             {"position", "validation_in_invalid"}}},
           {1, 1, "", false, {{"position", "validation_required"}, {"sensor", "validation_required"}}},
       }) {
    Coordinates co{c.x, c.y, c.position, c.withSensor ? std::optional<Sensor>(Sensor{}) : std::nullopt};
    EXPECT_EQ(CodesOf(co.Validate()), c.want) << c.x << " " << c.position;
  }
  auto max = std::get<i18n::CodedError>(Coordinates{101, 0, "top", Sensor{}}.Validate().at("x"));
  EXPECT_EQ(max.params.at("threshold"), "100");
  // Only the first member is required; its error goes under the key file. An empty second member
  // passes.
  EXPECT_EQ(CodesOf(FirmwareUpdate{"", "fw.bin"}.Validate()), (Errors{{"file", "validation_required"}}));
  EXPECT_TRUE((FirmwareUpdate{"QUJD", ""}.Validate().empty()));
}

}  // namespace
}  // namespace core::models
