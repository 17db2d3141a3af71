// The publishing routine's payload forms and the small state topics, as a
// reader on the broker sees them.

#include <gtest/gtest.h>

#include "core/app/broadcasts/config_topics.h"
#include "core/app/broadcasts/publish.h"
#include "core/app/broadcasts/state_topics.h"
#include "core/app/broadcasts/testing/broadcast_env.h"
#include "core/config/config.h"

namespace core::broadcasts {
namespace {

using test::BroadcastTest;

// Neither order nor balance of the braces counts, so "}}{{" is a deleted topic. One other
// character is enough to make a payload real, as the 0 in "{ 0 }" or the brackets of "[]".
TEST(IsSoftDelete, OnlyBracesAndBlanks) {
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"{}", true}, {" { } \n", true}, {"}}{{", true}, {"\t", true},
      {"{\"a\":1}", false}, {"[]", false}, {"x", false}, {"{ 0 }", false},
  };
  for (auto [payload, deleted] : cases) EXPECT_EQ(isSoftDelete(payload), deleted) << "'" << payload << "'";
}

// Only `dynamicDeleteTopic` follows the mode: it gives "{}" in cloud and "" in standalone. The two
// fixed forms are each called in the mode where the dynamic one does the opposite, which shows
// that they ignore it.
TEST_F(BroadcastTest, ClearingFormsFollowTheMode) {
  const std::string topic = "test/clear/" + test::NextMac();
  config::Mode = *config::mode::Parse("cloud");
  dynamicDeleteTopic(topic);
  deleteTopic(topic);
  config::Mode = *config::mode::Parse("standalone");
  dynamicDeleteTopic(topic);
  softDeleteTopic(topic);
  // Messages reach the reader asynchronously, so all four must be in before the lists are
  // compared.
  ASSERT_TRUE(env().messages.WaitOn(topic, 4));
  EXPECT_EQ(env().messages.Payloads(topic), (std::vector<std::string>{"{}", "", "", "{}"}));
  // A broker delivers at the lower of the publication's and the subscription's QoS, so 1 here also
  // proves that the message was not published at 0.
  for (const auto& d : env().messages.On(topic)) EXPECT_EQ(d.qos, 1);
}

TEST_F(BroadcastTest, ModeAndGatewayUpdate) {
  config::Mode = *config::mode::Parse("slim");
  BroadcastGatewayMode();
  NotifyGatewayUpdate();
  NotifyGatewayUpdateStopped();
  // Both updates go to one topic, so the test waits for two messages there and can then check
  // their order.
  ASSERT_TRUE(env().messages.WaitOn("evt2/gateway_update", 2));
  EXPECT_EQ(env().messages.Last("evt2/mode"), R"({"mode":"slim"})");
  EXPECT_EQ(env().messages.Payloads("evt2/gateway_update"),
            (std::vector<std::string>{R"({"running":true})", R"({"running":false})"}));
}

TEST_F(BroadcastTest, LocationsOfGatewaysAndCouplersZeroIncluded) {
  const std::string gw = test::NextMac(), coupler = test::NextMac();
  BroadcastGatewayLocation({.identifier = gw, .locationID = 12});
  // Location 0 is a value like any other: the coupler's topic gets {"id":0} and is not cleared.
  BroadcastFieldbusCouplerLocation({.identifier = coupler, .locationID = 0});
  // Set to cloud on purpose: the gateway's last payload is still "" and not "{}", so clearing a
  // location does not depend on the mode.
  config::Mode = *config::mode::Parse("cloud");
  ClearGatewayLocation(gw);
  ASSERT_TRUE(env().messages.WaitOn("gateways/" + gw + "/location", 2));
  ASSERT_TRUE(env().messages.WaitOn("gateways/" + coupler + "/location"));
  EXPECT_EQ(env().messages.Payloads("gateways/" + gw + "/location"),
            (std::vector<std::string>{R"({"id":12})", ""}));
  EXPECT_EQ(env().messages.Last("gateways/" + coupler + "/location"), R"({"id":0})");
}

TEST_F(BroadcastTest, RetainedStateReachesALateReader) {
  const std::string gw = test::NextMac();
  BroadcastGatewayLocation({.identifier = gw, .locationID = 4});
  // The location must have reached the broker before the late reader subscribes; otherwise the
  // reader could get it as a live message.
  env().Flush();
  core::test::Inbox late;
  auto client = core::test::ConnectClient(env().broker.Address(), "late-" + gw);
  ASSERT_TRUE(client->Subscribe("gateways/" + gw + "/location", 1, late.Handler()).ok());
  ASSERT_TRUE(late.WaitFor(1));
  // The broker sets this flag on messages it hands out because of a new subscription, which tells
  // the stored copy from a live one.
  EXPECT_TRUE(late.Items()[0].retained);
  EXPECT_EQ(late.Items()[0].payload, R"({"id":4})");
}

// No mode is set because none matters: both calls clear with the empty payload in every mode. An
// empty coordinate list is thus not published as "[]", unlike an empty list of configured sensors.
TEST_F(BroadcastTest, CoordinatesAndImagesClearWhenThereAreNone) {
  const std::string tool = test::NextMac();
  NotifyToolCoordinatesChanged({}, tool);
  NotifyToolImageChanged(tool, "top", "");
  const std::string coordinates = "evt2/tools/" + tool + "/coordinates";
  const std::string image = "evt2/tools/" + tool + "/images/top";
  ASSERT_TRUE(env().messages.WaitOn(coordinates));
  ASSERT_TRUE(env().messages.WaitOn(image));
  EXPECT_EQ(env().messages.Last(coordinates), "");
  EXPECT_EQ(env().messages.Last(image), "");
}

// The text just stored, as the JSON library writes it: Base64 as it is, any
// other text escaped.
TEST_F(BroadcastTest, ImagesCarryTheirTextAsAJsonMember) {
  const std::string tool = test::NextMac();
  const std::string topic = "evt2/tools/" + tool + "/images/bottom";
  const std::string plain = "iVBORw0KGgo+/==", escaped = "a\"b\\c\r\n\x01";
  NotifyToolImageChanged(tool, "bottom", plain);
  NotifyToolImageChanged(tool, "bottom", escaped);
  ASSERT_TRUE(env().messages.WaitOn(topic, 2));
  EXPECT_EQ(env().messages.Payloads(topic),
            (std::vector<std::string>{R"({"image":"iVBORw0KGgo+/=="})", R"({"image":"a\"b\\c\r\n\u0001"})"}));
  for (const auto& d : env().messages.On(topic)) EXPECT_EQ(d.qos, 1);
}

TEST_F(BroadcastTest, ConfiguredSensorsAbsentEmptyAndListed) {
  const std::string tool = test::NextMac();
  const std::string topic = "evt2/tools/" + tool + "/configured_sensors";
  // An absent list clears the topic with the empty payload, while a present but empty one is
  // published as "[]"; a reader can tell the two apart.
  BroadcastConfiguredSensors(tool, std::nullopt);
  BroadcastConfiguredSensors(tool, std::vector<models::ToolSensorConfig>{});
  // The values probe how numbers are written: 0.1f appears as 0.1 without the digits a conversion
  // to double would add, 150 appears without a fraction, and -3 keeps its sign. `pressureAlarm`
  // goes out under the key "pressureAlert".
  models::ToolSensorConfig s{.serialNumber = 7, .sensorID = 2, .name = "links", .xPos = -3, .yPos = 4,
                             .updatedAt = "2024-03-05", .updatedBy = "ab", .pressureWarning = 120.5f,
                             .pressureAlarm = 150, .temperatureWarning = 0.1f};
  BroadcastConfiguredSensors(tool, std::vector{s});
  ASSERT_TRUE(env().messages.WaitOn(topic, 3));
  EXPECT_EQ(env().messages.Payloads(topic),
            (std::vector<std::string>{
                "", "[]",
                R"([{"serialNumber":7,"sensorID":2,"name":"links","xPos":-3,"yPos":4,"updatedAt":"2024-03-05",)"
                R"("updatedBy":"ab","pressureWarning":120.5,"pressureAlert":150,"temperatureWarning":0.1}])"}));
}

TEST_F(BroadcastTest, ConfigurationsInTheUsersKeys) {
  // The braces set the fields not assigned below to zero or empty, and the expected JSON lists
  // them all the same: "locked" is false and "updatedBy" is "".
  models::SensorConfig s{};
  // The sensor's identifier appears only in the topic, while the tool's identifier goes into the
  // payload as "toolID".
  s.sensorIdentifier = test::NextMac();
  s.toolIdentifier = "11:22:33:44:55:66";
  s.serialNumber = 9;
  s.name = "S1";
  s.measurementInterval = 0.5f;
  s.pressureWarning = 100;
  BroadcastSensorConfig(s);
  models::ToolConfig t{};
  // Here the identifier is in both topic and payload, under "id". The key "toolID" is a separate
  // number in this message, 0 in this case, although in the sensor's message it holds the
  // identifier text.
  t.toolIdentifier = test::NextMac();
  t.name = "Werkzeug";
  t.sensorCount = 3;
  BroadcastToolConfig(t);
  const std::string sensorTopic = "evt2/sensors/" + s.sensorIdentifier + "/config";
  const std::string toolTopic = "evt2/tools/" + t.toolIdentifier + "/config";
  // The two configurations go to different topics, so each is waited for by itself before its
  // payload is read.
  ASSERT_TRUE(env().messages.WaitOn(sensorTopic));
  ASSERT_TRUE(env().messages.WaitOn(toolTopic));
  EXPECT_EQ(env().messages.Last(sensorTopic),
            R"({"toolID":"11:22:33:44:55:66","serialNumber":9,"sensorID":0,"name":"S1","xPos":0,"yPos":0,)"
            R"("measurementInterval":0.5,"transmissionInterval":0,"transmitStay":0,"pressureWarning":100,)"
            R"("pressureAlert":0,"temperatureWarning":0,"temperatureAlert":0,"advertisementChannel37":false,)"
            R"("advertisementChannel38":false,"advertisementChannel39":false,"operatingHours":0,)"
            R"("operatingHoursOnline":0,"locked":false,"measuring":false,"updatedAt":"","updatedBy":"","ts":""})");
  EXPECT_EQ(env().messages.Last(toolTopic),
            R"({"id":")" + t.toolIdentifier + R"(","serialNumber":0,"toolID":0,"name":"Werkzeug","xPos":0,"yPos":0,"measurementInterval":0,)"
            R"("transmissionInterval":0,"transmitStay":0,"advertisementChannel37":false,)"
            R"("advertisementChannel38":false,"advertisementChannel39":false,"deviceName":"","operatingHours":0,)"
            R"("sensorCount":3,"locked":false,"measuring":false,"updatedAt":"","updatedBy":"","ts":""})");
}

}  // namespace
}  // namespace core::broadcasts
