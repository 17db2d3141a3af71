// Device records on the wire: byte-exact golden JSON in both key sets, and
// which payloads the decoders refuse.
#include <gtest/gtest.h>

#include "core/app/models/device.h"
#include "core/app/models/device_config.h"
#include "core/app/models/number_text.h"
#include "core/app/models/sensor_options.h"

namespace core::models {
namespace {

// Covers two number writers that leave plain notation at different points. JsonNumber keeps
// 0.000001 and 1e20f in plain digits and takes an exponent for 1e-7f and 1e21; ShortestNumber
// already does so at 1e6 and at 0.00001. The f suffix matters: it picks the float form, whose
// shortest digits are found at float precision.
TEST(NumberText, ShortestFormsAtTheNumbersOwnPrecision) {
  struct Case {
    std::string got, want;
  };
  for (const auto& c : std::vector<Case>{
           {JsonNumber(0.1f), "0.1"},  // not 0.10000000149011612
           {JsonNumber(2.3f), "2.3"},
           {JsonNumber(0.0f), "0"},
           {JsonNumber(-12.5f), "-12.5"},
           {JsonNumber(1e-7f), "1e-07"},
           {JsonNumber(3.4028235e38f), "3.4028235e+38"},
           {JsonNumber(1e20f), "100000002004087734272"},
           {JsonNumber(0.1), "0.1"},
           {JsonNumber(1e21), "1e+21"},
           {JsonNumber(0.000001), "0.000001"},
           {ShortestNumber(14.504), "14.504"},
           {ShortestNumber(0.0001), "0.0001"},
           {ShortestNumber(0.00001), "1e-05"},
           {ShortestNumber(999999), "999999"},
           {ShortestNumber(1e6), "1e+06"},
           {ShortestNumber(-1234567.5), "-1.2345675e+06"},
           {ShortestNumber(0), "0"},
       })
    EXPECT_EQ(c.got, c.want);
}

// The quotes in the name need escaping in JSON, and the serial number is the largest a uint32_t
// holds. The action stays empty and the virtual flag off, so the test can set them itself.
Tool goldenTool() {
  Tool t;
  t.macAddress = "AA:BB:CC:DD:EE:FF";
  t.serialNumber = 4294967295u;
  t.sensorCount = 3;
  t.name = "Presse \"7\"";
  t.battery = 3.05;
  t.rssi = -67;
  t.timestamp = "2026-12-15T07:00:00+01:00";
  t.measure = true;
  t.active = true;
  t.gatewayID = "local";
  return t;
}

// Neither the MAC nor the empty action shows up here, though goldenTool sets the MAC; false flags
// are written all the same.
constexpr const char* kToolJson =
    R"({"SNr":4294967295,"SCnt":3,"name":"Presse \"7\"","batt":3.05,"rssi":-67,)"
    R"("ts":"2026-12-15T07:00:00+01:00","WrnU":false,"MEASURE":true,"ACTIVE":true,"LOCK":false,)"
    R"("gateway":"local","virtual":false})";

TEST(DeviceJson, ToolInGatewayKeysLeavesOutAnEmptyAction) {
  Tool t = goldenTool();
  EXPECT_EQ(ToJson(t), kToolJson);
  t.action = "LogInActive";
  t.isVirtual = true;
  EXPECT_EQ(ToJson(t),
            R"({"SNr":4294967295,"SCnt":3,"name":"Presse \"7\"","batt":3.05,"rssi":-67,"action":"LogInActive",)"
            R"("ts":"2026-12-15T07:00:00+01:00","WrnU":false,"MEASURE":true,"ACTIVE":true,"LOCK":false,)"
            R"("gateway":"local","virtual":true})");
  // Both sides are compared as text, which covers every field that is encoded; the MAC is not, so
  // it needs its own check.
  Tool back;
  ASSERT_TRUE(FromJson(ToJson(t), back).ok());
  EXPECT_EQ(ToJson(back), ToJson(t));
  EXPECT_TRUE(back.macAddress.empty());  // the MAC comes from the topic
}

// Members stand in encoding order and in the form the encoder writes, such as 1e-07 and 3 without
// a fraction, so one text serves as input and as expected output.
constexpr const char* kSensorJson =
    R"({"SNr":12345,"SId":-3,"MEASURE":true,"ACTIVE":false,"LOCK":true,"temp":21.125,"press":1e-07,)"
    R"("batt":3,"rssi":-128,"ts_rtc":"2026-12-15T06:59:58Z","ts":"2026-12-15T07:00:00+01:00",)"
    R"("gateway":"gw-1","AlmP":true,"WrnP":true,"AlmT":false,"WrnT":false,"WrnU":true})";

// Checks decoded fields one by one besides the round trip: with two keys swapped in the table,
// decoding and encoding would cancel out and still give the same text.
TEST(DeviceJson, SensorRoundTripsByteExactly) {
  Sensor s;
  ASSERT_TRUE(FromJson(kSensorJson, s).ok());
  EXPECT_EQ(s.serialNumber, 12345u);
  EXPECT_EQ(s.sensorID, -3);
  EXPECT_EQ(s.rssi, -128);
  EXPECT_DOUBLE_EQ(s.temperature, 21.125);
  EXPECT_DOUBLE_EQ(s.pressure, 1e-7);
  EXPECT_TRUE(s.isPressureAlarm && s.isPressureWarning && s.isBatteryWarning && s.lock);
  EXPECT_EQ(s.gatewayID, "gw-1");
  EXPECT_EQ(ToJson(s), kSensorJson);
}

// Positions and transmitStay sit at the ends of their 16-bit ranges. Channel 38 stays off between
// two that are on, so a mix-up with a neighbour changes the text; the measuring flag and the
// receive time stay unset to show that false and empty values are still written.
ToolConfig goldenToolConfig() {
  ToolConfig c;
  c.toolIdentifier = "AA:BB:CC:DD:EE:FF";
  c.serialNumber = 77;
  c.toolID = -1;
  c.name = "Werkzeug 1";
  c.xPos = -32768;
  c.yPos = 32767;
  c.measurementInterval = 0.1f;
  c.transmissionInterval = 2.3f;
  c.transmitStay = 65535;
  c.advertisementChannel37 = true;
  c.advertisementChannel39 = true;
  c.deviceName = "KYV-T";
  c.operatingHours = 1200;
  c.sensorCount = 4;
  c.locked = true;
  c.updatedAt = "2026-12-15";
  c.updatedBy = "12#a@b.de";
  return c;
}

TEST(DeviceJson, ToolConfigInBothKeySets) {
  ToolConfig c = goldenToolConfig();
  const std::string user =
      R"({"id":"AA:BB:CC:DD:EE:FF","serialNumber":77,"toolID":-1,"name":"Werkzeug 1","xPos":-32768,"yPos":32767,)"
      R"("measurementInterval":0.1,"transmissionInterval":2.3,"transmitStay":65535,"advertisementChannel37":true,)"
      R"("advertisementChannel38":false,"advertisementChannel39":true,"deviceName":"KYV-T","operatingHours":1200,)"
      R"("sensorCount":4,"locked":true,"measuring":false,"updatedAt":"2026-12-15","updatedBy":"12#a@b.de","ts":""})";
  const std::string device =
      R"({"WerkzeugId":"AA:BB:CC:DD:EE:FF","SNr":77,"ToolId":-1,"TeileName":"Werkzeug 1","XPos":-32768,)"
      R"("YPos":32767,"MeasurementCycle":0.1,"TransmitCycle":2.3,"TransmitStay":65535,)"
      R"("AdvertisementChannel37":true,"AdvertisementChannel38":false,"AdvertisementChannel39":true,)"
      R"("DeviceName":"KYV-T","OperatingHours":1200,"SCnt":4,"StatusLock":true,"StatusMeasurement":false,)"
      R"("DateChanged":"2026-12-15","User":"12#a@b.de","ReceivedAt":""})";
  EXPECT_EQ(ToJson(c, Keys::kUser), user);
  EXPECT_EQ(ToJson(c, Keys::kDevice), device);
  // Each text is read back with the key set it was written in; under the other set a name such as
  // id would match no field and be skipped.
  for (auto [text, keys] : {std::pair{user, Keys::kUser}, std::pair{device, Keys::kDevice}}) {
    ToolConfig back;
    ASSERT_TRUE(FromJson(text, back, keys).ok());
    EXPECT_EQ(ToJson(back, keys), text);
    // The f is needed: 0.1f and the double 0.1 are different values, so a comparison with 0.1
    // would fail.
    EXPECT_EQ(back.measurementInterval, 0.1f);
  }
}

// The sensor's own identifier is set but appears in neither text; the receive time appears for
// users only, under ts.
TEST(DeviceJson, SensorConfigKeepsItsIdentifierAndReceiveTimeOffTheDeviceSide) {
  SensorConfig c;
  c.toolIdentifier = "00:00:00:00:00:00";
  c.serialNumber = 9;
  c.sensorID = 2;
  c.name = "S2";
  c.measurementInterval = 1;
  c.transmissionInterval = 10;
  c.pressureWarning = 120.5f;
  c.pressureAlarm = 100.1f;
  c.temperatureWarning = 60;
  c.temperatureAlarm = 80.3f;
  c.operatingHoursOnline = 5;
  c.sensorIdentifier = "11:22:33:44:55:66";
  c.receivedAt = "never sent to devices";
  const std::string device =
      R"({"WerkzeugId":"00:00:00:00:00:00","SerialNumber":9,"SensorId":2,"Name":"S2","XPos":0,"YPos":0,)"
      R"("MeasurementCycle":1,"TransmitCycle":10,"TransmitStay":0,"PressureWarning":120.5,"PressureAlarm":100.1,)"
      R"("TemperatureWarning":60,"TemperatureAlarm":80.3,"AdvertisementChannel37":false,)"
      R"("AdvertisementChannel38":false,"AdvertisementChannel39":false,"OperatingHours":0,)"
      R"("OperatingHoursOnline":5,"StatusLock":false,"StatusMeasurement":false,"DateChanged":"","User":""})";
  EXPECT_EQ(ToJson(c, Keys::kDevice), device);
  // Users see the alarm limits as pressureAlert and temperatureAlert, while the record and the
  // gateways call them alarms, so one name can't be derived from the other.
  EXPECT_EQ(ToJson(c, Keys::kUser),
            R"({"toolID":"00:00:00:00:00:00","serialNumber":9,"sensorID":2,"name":"S2","xPos":0,"yPos":0,)"
            R"("measurementInterval":1,"transmissionInterval":10,"transmitStay":0,"pressureWarning":120.5,)"
            R"("pressureAlert":100.1,"temperatureWarning":60,"temperatureAlert":80.3,"advertisementChannel37":false,)"
            R"("advertisementChannel38":false,"advertisementChannel39":false,"operatingHours":0,)"
            R"("operatingHoursOnline":5,"locked":false,"measuring":false,"updatedAt":"","updatedBy":"",)"
            R"("ts":"never sent to devices"})");
  SensorConfig back;
  ASSERT_TRUE(FromJson(device, back, Keys::kDevice).ok());
  EXPECT_EQ(ToJson(back, Keys::kDevice), device);
  EXPECT_TRUE(back.sensorIdentifier.empty());
}

TEST(DeviceJson, FullToolConfigNestsTheToolAndItsSensors) {
  FullToolConfig full;
  full.config.name = "T";
  // A nested sensor has keys of its own: SNr and SensorName, where SensorConfig sends SerialNumber
  // and Name. Members not named here keep their defaults and are still written, as PressureAlarm 0
  // shows.
  full.sensors.push_back({.serialNumber = 5, .sensorID = 1, .name = "A", .xPos = 10, .yPos = 20,
                          .pressureWarning = 0.3f});
  const std::string device =
      R"({"config":{"WerkzeugId":"","SNr":0,"ToolId":0,"TeileName":"T","XPos":0,"YPos":0,"MeasurementCycle":0,)"
      R"("TransmitCycle":0,"TransmitStay":0,"AdvertisementChannel37":false,"AdvertisementChannel38":false,)"
      R"("AdvertisementChannel39":false,"DeviceName":"","OperatingHours":0,"SCnt":0,"StatusLock":false,)"
      R"("StatusMeasurement":false,"DateChanged":"","User":"","ReceivedAt":""},)"
      R"("sensors":[{"SNr":5,"SensorId":1,"SensorName":"A","XPos":10,"YPos":20,"DateChanged":"","User":"",)"
      R"("PressureWarning":0.3,"PressureAlarm":0,"TemperatureWarning":0}]})";
  EXPECT_EQ(ToJson(full, Keys::kDevice), device);
  FullToolConfig back;
  ASSERT_TRUE(FromJson(device, back, Keys::kDevice).ok());
  EXPECT_EQ(ToJson(back, Keys::kDevice), device);
  EXPECT_EQ(ToJson(FullToolConfig{}, Keys::kUser).substr(0, 10), R"({"config":)");
  EXPECT_NE(ToJson(FullToolConfig{}, Keys::kUser).find(R"("sensors":[]})"), std::string::npos);
}

TEST(DeviceJson, DeviceInfoAndSensorOptions) {
  DeviceInfo info{"A-1", "B-2", "1.0.3"};
  EXPECT_EQ(ToJson(info, Keys::kDevice), R"({"ArtikelNr":"A-1","BestellNr":"B-2","FirmwareRevision":"1.0.3"})");
  EXPECT_EQ(ToJson(info, Keys::kUser), R"({"articleNumber":"A-1","orderNumber":"B-2","firmwareRevision":"1.0.3"})");
  DeviceInfo read;
  // Matching ignores case, so artikelnr fills ArtikelNr, and the unknown array is skipped whole.
  ASSERT_TRUE(FromJson(R"({"artikelnr":"X","Extra":[1,2]})", read, Keys::kDevice).ok());
  EXPECT_EQ(read.articleNumber, "X");

  SensorOptions o;
  EXPECT_EQ(ToJson(o), "{}");
  o.maxPressureWarning = 12.3f;
  EXPECT_EQ(ToJson(o), R"({"maxPressureWarning":12.3})");
  // Starts from a record with a limit, so the check shows that null takes a value away and isn't
  // just ignored.
  SensorOptions cleared = o;
  ASSERT_TRUE(FromJson(R"({"maxPressureWarning":null})", cleared).ok());
  EXPECT_FALSE(cleared.maxPressureWarning.has_value());
}

TEST(DeviceJson, PacketsMustFitTheirFieldsExactly) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The numbers sit right at the edges: 4294967296 is one past the largest uint32_t, -129 one
  // below the smallest int8_t. 3.0 passes because it is whole, 1.5 does not. No type is converted,
  // so text for a number or 1 for a flag is refused, while null is accepted.
  for (const auto& c : std::vector<Case>{
           {R"({"snr":7,"Unknown":{"a":1},"ts":"x"})", true},  // any case; unknown members skipped
           {R"({"SNr":3.0})", true},
           {R"({"press":null})", true},
           {R"({"rssi":127,"SId":-128})", true},
           {R"({"SNr":1.5})", false},
           {R"({"SNr":-1})", false},
           {R"({"SNr":4294967296})", false},
           {R"({"rssi":-129})", false},
           {R"({"SNr":"12"})", false},
           {R"({"MEASURE":1})", false},
           {R"({"ts":5})", false},
           {R"([1])", false},
           {R"(not json)", false},
       }) {
    // A new record for each case keeps values of an earlier text out, as a failed decode can leave
    // fields already filled.
    Sensor s;
    EXPECT_EQ(FromJson(c.json, s).ok(), c.ok) << c.json;
  }
  Sensor s;
  ASSERT_TRUE(FromJson(R"({"snr":7,"Unknown":1})", s).ok());
  EXPECT_EQ(s.serialNumber, 7u);
}

TEST(DeviceJson, ConfigurationsCutNumbersTowardZeroButRefuseWhatDoesNotFit) {
  struct Case {
    const char* json;
    bool ok;
  };
  // 12.9 becomes 12 and -3.7 becomes -3, not -4 as rounding down would give. The range still
  // counts: 40000 is above the 32767 of an int16_t, and 1e39 is beyond the largest float, about
  // 3.4e38.
  for (const auto& c : std::vector<Case>{
           {R"({"SerialNumber":12.9,"XPos":-3.7,"statuslock":true})", true},
           {R"({"SerialNumber":-1})", false},
           {R"({"XPos":40000})", false},
           {R"({"MeasurementCycle":"1"})", false},
           {R"({"PressureWarning":1e39})", false},
       }) {
    SensorConfig cfg;
    EXPECT_EQ(FromJson(c.json, cfg, Keys::kDevice).ok(), c.ok) << c.json;
  }
  SensorConfig cfg;
  ASSERT_TRUE(FromJson(R"({"SerialNumber":12.9,"XPos":-3.7,"statuslock":true})", cfg, Keys::kDevice).ok());
  EXPECT_EQ(cfg.serialNumber, 12u);
  EXPECT_EQ(cfg.xPos, -3);
  EXPECT_TRUE(cfg.locked);
  FullToolConfig full;
  EXPECT_FALSE(FromJson(R"({"config":{},"sensors":{}})", full, Keys::kDevice).ok());
}

}  // namespace
}  // namespace core::models
