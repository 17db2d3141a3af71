/*
 * Pins the exact texts and bits that the converters, topic parsers and hello functions produce.
 * Converters are called directly on small JSON bodies, mostly from tables of cases, while the
 * broadcast tests pass in a lambda that records or counts what would be sent. Expected values are
 * written out as literals rather than computed, so a change in rounding, row order or member order
 * shows up as a failure.
 */
#include "vellit/service/msg_parser.h"

#include <gtest/gtest.h>

namespace vellit {
namespace {

using json = nlohmann::json;

// Parses with the library directly, past the size and depth checks, so a body with a syntax error
// throws and fails the test.
std::string convert(Converter_t fn, const std::string& body, const std::string& key) {
  return fn(json::parse(body), key);
}

TEST(MsgParser, NumberConverters) {
  struct Case {
    Converter_t fn;
    std::string body;
    std::string key;
    std::string expected;
  };
  // Halves round away from zero, so -2.5 gives -3, and a negative value that rounds to zero keeps
  // its sign as "-0". Battery values are cut instead: 3.2999 V is 3299.9 mV and gives 3299. For
  // rssi, -102 is 100 / 65 = 1.54 and gives 2, -38 is exactly 100, and -140 falls below the scale
  // and gives 1. A string holding digits is no number and reads as 0.
  const std::vector<Case> cases = {
      {convert_json2roundedInt, R"({"press":149.5})", "press", "150"},
      {convert_json2roundedInt, R"({"press":149.49})", "press", "149"},
      {convert_json2roundedInt, R"({"temp":-0.3})", "temp", "-0"},
      {convert_json2roundedInt, R"({"temp":-0.5})", "temp", "-1"},
      {convert_json2roundedInt, R"({"temp":-2.5})", "temp", "-3"},
      {convert_json2roundedInt, R"({"SNr":999999})", "SNr", "999999"},
      // Never in exponent form.
      {convert_json2roundedInt, R"({"SNr":1000000})", "SNr", "1000000"},
      {convert_json2roundedInt, R"({"SNr":1000001})", "SNr", "1000001"},
      {convert_json2roundedInt, R"({"SNr":4294967295})", "SNr", "4294967295"},
      {convert_json2roundedInt, R"({"SNr":"12"})", "SNr", "0"},
      {convert_json2roundedInt, R"({})", "SNr", "0"},
      {convert_json2battery_mV, R"({"batt":3.0})", "batt", "3000"},
      {convert_json2battery_mV, R"({"batt":3.2999})", "batt", "3299"},
      {convert_json2battery_mV, R"({})", "batt", "0"},
      // Clamped instead of wrapped.
      {convert_json2battery_mV, R"({"batt":70})", "batt", "65535"},
      {convert_json2battery_mV, R"({"batt":-0.001})", "batt", "0"},
      {convert_json2battery_mV, R"({"batt":1e300})", "batt", "65535"},
      {convert_json2rssiPercent, R"({"rssi":0})", "rssi", "0"},
      {convert_json2rssiPercent, R"({})", "rssi", "0"},
      {convert_json2rssiPercent, R"({"rssi":-103})", "rssi", "1"},
      {convert_json2rssiPercent, R"({"rssi":-102})", "rssi", "2"},
      {convert_json2rssiPercent, R"({"rssi":-70})", "rssi", "51"},
      {convert_json2rssiPercent, R"({"rssi":-38})", "rssi", "100"},
      {convert_json2rssiPercent, R"({"rssi":-30})", "rssi", "100"},
      {convert_json2rssiPercent, R"({"rssi":-140})", "rssi", "1"},
      {convert_json2rssiPercent, R"({"rssi":-20})", "rssi", "100"},
      {convert_json2rssiPercent, R"({"rssi":-102.8})", "rssi", "0"},
  };
  // The body is added to the failure text because all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(convert(c.fn, c.body, c.key), c.expected) << c.body;
}

TEST(MsgParser, NameIsCutToTenBytes) {
  EXPECT_EQ(convert(convert_json2name10char, R"({"name":"ABCDEFGHIJKL"})", "name"), "ABCDEFGHIJ");
  EXPECT_EQ(convert(convert_json2name10char, R"({"name":"Tool 7"})", "name"), "Tool 7");
  EXPECT_EQ(convert(convert_json2name10char, R"({"name":""})", "name"), std::string(1, '\0'));
  // A number is not turned into text; it counts as no name, just like the empty string above.
  EXPECT_EQ(convert(convert_json2name10char, R"({"name":12})", "name"), std::string(1, '\0'));
  // Each of these letters takes two bytes in UTF-8, so ten bytes hold five of them.
  EXPECT_EQ(convert(convert_json2name10char, R"({"name":"äöüäöüxy"})", "name"), std::string("äöüäö"));
}

TEST(MsgParser, StateFlags) {
  // 4 + 64 + 128 = 196. The key is empty because the state converters ignore it and take their
  // member names from the table.
  EXPECT_EQ(convert(convert_json2tool_state, R"({"WrnU":true,"ACTIVE":true,"LOCK":true})", ""), "196");
  EXPECT_EQ(convert(convert_json2sensor_state, R"({"AlmP":true,"MEASURE":true})", ""), "40");
  // The number 1 is not a boolean, so AlmP adds nothing and only MEASURE's 32 is left.
  EXPECT_EQ(convert(convert_json2sensor_state, R"({"AlmP":1,"MEASURE":true})", ""), "32");
  // All eight rows together fill the low byte, which also shows that no two sensor flags share a
  // bit.
  EXPECT_EQ(convert(convert_json2sensor_state,
                    R"({"WrnP":true,"WrnT":true,"WrnU":true,"AlmP":true,"AlmT":true,"MEASURE":true,"ACTIVE":true,"LOCK":true})",
                    ""),
            "255");
}

TEST(MsgParser, TopicParsers) {
  EXPECT_EQ(GetLocationAndToolMacFromTopic("evt2/locations/2/tools/AA:BB"), std::make_pair(std::string("2"), std::string("AA:BB")));
  // A missing tool segment must not cost the location that was found.
  EXPECT_EQ(GetLocationAndToolMacFromTopic("evt2/locations/2/tools"), std::make_pair(std::string("2"), std::string()));
  // Only two segments, so the third is missing and both texts come back empty.
  EXPECT_EQ(GetLocationAndToolMacFromTopic("evt2/locations"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(GetGatewayIdAndToolMacFromPressModeToolTopic("gateways/g1/press_mode/AA"),
            std::make_pair(std::string("g1"), std::string("AA")));
  EXPECT_EQ(GetGatewayIdAndToolMacFromPressModeToolTopic("gateways/g1/press_mode"),
            std::make_pair(std::string("g1"), std::string()));
  EXPECT_EQ(GetGatewayIdAndToolMacFromPressModeToolTopic("gateways"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(GetToolTopicFromSensorTopic("evt2/locations/2/tools/AA/sensors/BB"), "evt2/locations/2/tools/AA");
  // This topic is already a tool topic: it has four slashes, and the fifth one that would end the
  // tool part is missing.
  EXPECT_EQ(GetToolTopicFromSensorTopic("evt2/locations/2/tools/AA"), "");
}

TEST(MsgParser, BroadcastsSendEveryRowInOrder) {
  std::vector<std::pair<std::string, std::string>> sent;
  // Records instead of sending and reports success, so that the loop runs through the whole table.
  auto send = [&](const std::string& t, const std::string& p) {
    sent.emplace_back(t, p);
    return core::Status();
  };
  // The flags left out read as false, so the state is ACTIVE's 64 alone. Members stand in a
  // different order here than in the table, and the table's order is the one expected.
  ASSERT_TRUE(ParseAndPublishToolBroadcast(
                  R"({"batt":3.1,"SNr":77,"rssi":-70,"name":"Press 1","SCnt":3,"ACTIVE":true})", send)
                  .ok());
  const std::string p = kCouplerTopicPrefix;
  const std::vector<std::pair<std::string, std::string>> tool = {
      {p + "rx/tool/battery", "3100"}, {p + "rx/tool/snr", "77"},     {p + "rx/tool/rssi", "51"},
      {p + "rx/tool/name", "Press 1"}, {p + "rx/tool/sensors", "3"}, {p + "rx/tool/state", "64"}};
  EXPECT_EQ(sent, tool);

  // The lambda holds this vector by reference, so the tool rows must go before the sensor rows are
  // compared.
  sent.clear();
  // Empty text is no JSON, yet the broadcast succeeds and sends all six sensor rows with "0".
  ASSERT_TRUE(ParseAndPublishSensorBroadcast("", send).ok());
  const std::vector<std::pair<std::string, std::string>> empty = {
      {p + "rx/sensor/state", "0"},  {p + "rx/sensor/pressure", "0"}, {p + "rx/sensor/temperature", "0"},
      {p + "rx/sensor/battery", "0"}, {p + "rx/sensor/snr", "0"},      {p + "rx/sensor/rssi", "0"}};
  EXPECT_EQ(sent, empty);
}

TEST(MsgParser, BroadcastStopsAtFirstSendError) {
  int calls = 0;
  // "{}" is readable, so the failing send is the only error that can come back.
  auto st = ParseAndPublishToolBroadcast("{}", [&](const std::string&, const std::string&) -> core::Status {
    return ++calls == 2 ? core::Status(core::Error{"gone"}) : core::Status();
  });
  EXPECT_EQ(st.message(), "gone");
  // Exactly two calls: the first row went out, the second failed, and the other four were never
  // tried.
  EXPECT_EQ(calls, 2);
}

TEST(MsgParser, PressModeState) {
  struct Case {
    std::string payload;
    bool empty;
    std::uint32_t bits;
  };
  // "{}" and unreadable text both give bits 0; only the flag tells them apart. With
  // currentlyActivating false, 32 is added: 4 + 32 = 36 for a dead sensor, 2 + 32 = 34 for an
  // alarm. With it true, the result is 1 + 16 = 17 and no 32.
  for (const Case& c : std::vector<Case>{
           {"{}", true, 0},
           {" { } ", true, 0},
           {"", false, 0},
           {"[1]", false, 0},
           {R"({"hasWarningSensor":false,"hasAlarmSensor":false,"hasDeadSensor":false,"currentlyActivating":false})", false, 32},
           {R"({"hasDeadSensor":true,"currentlyActivating":false})", false, 36},
           {R"({"hasAlarmSensor":true,"currentlyActivating":false})", false, 34},
           {R"({"hasWarningSensor":true,"currentlyActivating":true})", false, 17},
       }) {
    auto s = ParsePressModeState(c.payload);
    EXPECT_EQ(s.isEmptyObject, c.empty) << c.payload;
    EXPECT_EQ(s.bits, c.bits) << c.payload;
  }
}

TEST(MsgParser, LocationId) {
  EXPECT_EQ(ParseLocationId(R"({"id":2})"), "2");
  EXPECT_EQ(ParseLocationId(R"({"id":1000000})"), "1000000");
  // Parsed as a float, yet the id must match the integer spelling above, without exponent or ".0".
  EXPECT_EQ(ParseLocationId(R"({"id":1e6})"), "1000000");
  EXPECT_EQ(ParseLocationId(R"({"id":"7"})"), "7");
  // Null counts as no id and must not come back as the text "null".
  EXPECT_EQ(ParseLocationId(R"({"id":null})"), "");
  EXPECT_EQ(ParseLocationId(R"({})"), "");
  EXPECT_EQ(ParseLocationId(""), "");
}

TEST(MsgParser, GatewayHello) {
  auto coupler = parseGatewayHello("gateways/c1", R"({"Connected":"x","Hardware":"DuvivavUzaDuvoded"})");
  EXPECT_EQ(coupler.gatewayId, "c1");
  EXPECT_TRUE(coupler.isCoupler);
  EXPECT_TRUE(coupler.connected);

  auto other = parseGatewayHello("gateways/g1", R"({"Connected":"x","Hardware":"rpi"})");
  EXPECT_FALSE(other.isCoupler);
  // An empty payload still yields the gateway id, since that is read from the topic.
  auto cleared = parseGatewayHello("gateways/c1", "");
  EXPECT_EQ(cleared.gatewayId, "c1");
  EXPECT_FALSE(cleared.isCoupler);
  // The hardware matches here, so this isolates the rule that an empty Connected text means not
  // connected.
  auto disconnected = parseGatewayHello("gateways/c1", R"({"Connected":"","Hardware":"DuvivavUzaDuvoded"})");
  EXPECT_FALSE(disconnected.connected);
  // A third segment makes it some other topic below the gateway, so not even the id is filled in.
  EXPECT_EQ(parseGatewayHello("gateways/c1/location", "{}").gatewayId, "");
}

TEST(MsgParser, HelloTexts) {
  // A fixed time makes the whole hello predictable; the default argument would take the current
  // clock.
  const auto t = std::chrono::system_clock::from_time_t(1797263008);  // 2026-12-14T15:43:28Z
  // Comparing the complete text also pins the member order and the one-element feature array.
  EXPECT_EQ(gatewayHelloString("", t),
            R"({"Connected":"2026-12-14T15:43:28Z","Hardware":"DuvivavUzaDuvoded","FeatureList":["PressMode"],"Version":"V0.1.0"})");
  EXPECT_EQ(gatewayHelloString("missingSession", t),
            R"({"LastConnected":"2026-12-14T15:43:28Z","Reason":"missingSession","Hardware":"DuvivavUzaDuvoded","FeatureList":["PressMode"],"Version":"V0.1.0"})");
}

TEST(MsgParser, HostileJsonIsRefused) {
  // Balanced and valid JSON, but 100 levels deep against a limit of 32. It would be refused as an
  // array too, so the result alone does not show which check caught it.
  EXPECT_FALSE(ParseJsonObject(std::string(100, '[') + std::string(100, ']')));
  // 70000 characters exceed the limit of 65536 bytes, although the object itself is well formed.
  EXPECT_FALSE(ParseJsonObject("{\"a\":\"" + std::string(70000, 'x') + "\"}"));
  // Brackets inside a string add no depth; only the outer brace counts.
  EXPECT_TRUE(ParseJsonObject(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
  // The byte 0xff never occurs in valid UTF-8, so the parser throws and the result is nullopt.
  EXPECT_FALSE(ParseJsonObject("{\"a\":\"\xff\"}"));
}

}  // namespace
}  // namespace vellit
