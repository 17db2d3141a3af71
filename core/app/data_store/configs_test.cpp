// Tool and sensor configurations published on the test broker as the
// gateways' Bluetooth service publishes them.

#include <gtest/gtest.h>

#include "core/app/data_store/configs.h"
#include "core/app/data_store/testing/live_store.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::data_store {
namespace {

using test::CountFor;
using test::NextMac;

std::string toolConfigTopic(const std::string& gateway, const std::string& tool) {
  return "gateways/" + gateway + "/tools/" + tool + "/config";
}

std::string sensorConfigTopic(const std::string& gateway, const std::string& sensor) {
  return "gateways/" + gateway + "/sensors/" + sensor + "/config";
}

class ConfigsTest : public test::LiveStoreTest {
 protected:
  // The recorder also holds what other tests caused, so only this tool's entries count. Listeners
  // are called after the store is written, so once this returns true FindToolConfig has the
  // configuration.
  bool waitToolConfigs(const std::string& tool, std::size_t n = 1) {
    return live().toolConfigs.WaitUntil([&](const auto& all) {
      return CountFor(all, tool, &models::ToolConfig::toolIdentifier) >= n;
    });
  }
  bool waitSensorConfigs(const std::string& sensor, std::size_t n = 1) {
    return live().sensorConfigs.WaitUntil([&](const auto& all) {
      return CountFor(all, sensor, &models::SensorConfig::sensorIdentifier) >= n;
    });
  }
};

// The payload names another tool than the topic does. The topic's must win, and the last check
// shows that nothing was stored under the payload's.
TEST_F(ConfigsTest, ToolConfigByDeviceKeysUnderTheTopicsTool) {
  const auto tool = NextMac();
  live().Publish(toolConfigTopic(live().knownGateway, tool),
                 R"({"WerkzeugId":"11:22:33:44:55:66","teilename":"Door left","MeasurementCycle":0.5,)"
                 R"("TransmitStay":12.7,"StatusLock":true,"DateChanged":"2024-03-05","User":"ab12",)"
                 R"("ReceivedAt":"then","NoSuchKey":[1,2]})");
  ASSERT_TRUE(waitToolConfigs(tool));
  auto config = FindToolConfig(tool);
  ASSERT_TRUE(config);
  EXPECT_TRUE(ToolConfigStored(tool));
  EXPECT_EQ(config->toolIdentifier, tool);
  EXPECT_EQ(config->name, "Door left");
  EXPECT_FLOAT_EQ(config->measurementInterval, 0.5f);
  EXPECT_EQ(config->transmitStay, 12) << "whole numbers are cut toward zero";
  EXPECT_TRUE(config->locked);
  EXPECT_EQ(config->updatedAt, "2024-03-05");
  EXPECT_EQ(config->updatedBy, "ab12");
  EXPECT_EQ(config->receivedAt, "then");
  EXPECT_FALSE(FindToolConfig("11:22:33:44:55:66"));
}

TEST_F(ConfigsTest, SensorConfigNamesItsToolAndTakesItsMacFromTheTopic) {
  const auto sensor = NextMac();
  // The gateway "local" passes the check too, like the knownGateway of the test above.
  live().Publish(sensorConfigTopic("local", sensor),
                 R"({"WerkzeugId":"11:22:33:44:55:66","SerialNumber":42,"PressureWarning":120.5,"ts":"now"})");
  ASSERT_TRUE(waitSensorConfigs(sensor));
  auto config = FindSensorConfig(sensor);
  ASSERT_TRUE(config);
  EXPECT_TRUE(SensorConfigStored(sensor));
  EXPECT_EQ(config->sensorIdentifier, sensor);
  // Here the payload's tool is kept, unlike in a tool's configuration, since the topic names only
  // the sensor.
  EXPECT_EQ(config->toolIdentifier, "11:22:33:44:55:66");
  EXPECT_EQ(config->serialNumber, 42u);
  EXPECT_FLOAT_EQ(config->pressureWarning, 120.5f);
  EXPECT_EQ(config->receivedAt, "") << "never filled";
}

// Both kinds pass the gateway check; the first configuration stays when a
// later one is refused.
TEST_F(ConfigsTest, RefusedConfigurationsChangeNothing) {
  struct Case {
    std::string gateway;
    std::string payload;
    std::string log;
  };
  // The first case has a readable payload, so only its gateway can get it refused; the others come
  // from an accepted gateway and fail in decoding. "configs store: " fits the error line of both
  // kinds but not the "Added" line, which ends without the colon.
  const Case cases[] = {
      {"", R"({"SNr":2})", "Ignoring data from unknown gateway: 'unregistered"},  // a fresh one per message
      {"local", R"({"SNr":"five","SerialNumber":"five"})", "configs store: "},
      {"local", R"({"TransmitStay":-1})", "configs store: "},
      {"local", "not json", "configs store: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto tool = NextMac();
    const auto sensor = NextMac();
    live().Publish(toolConfigTopic("local", tool), R"({"TeileName":"first"})");
    live().Publish(sensorConfigTopic("local", sensor), R"({"Name":"first"})");
    // The first configurations must be in place before the refused ones go out, or there would be
    // nothing for a refusal to leave unchanged.
    ASSERT_TRUE(waitToolConfigs(tool));
    ASSERT_TRUE(waitSensorConfigs(sensor));

    // Three cases look for the same text, so the search starts at this mark and passes over the
    // lines of earlier cases.
    const auto mark = live().LogMark();
    auto gateway = [&] { return c.gateway.empty() ? core::test::UniqueName("unregistered") : c.gateway; };
    live().Publish(toolConfigTopic(gateway(), tool), c.payload);
    live().Publish(sensorConfigTopic(gateway(), sensor), c.payload);
    // A refused message calls no listener, so the log is what shows that it was handled. Two lines
    // are awaited, one for the tool and one for the sensor.
    ASSERT_TRUE(live().log.WaitUntil([&](const std::vector<std::string>& lines) {
      std::size_t n = 0;
      for (auto i = mark; i < lines.size(); ++i) n += lines[i].find(c.log) != std::string::npos;
      return n >= 2;
    }));
    EXPECT_EQ(FindToolConfig(tool)->name, "first");
    EXPECT_EQ(FindSensorConfig(sensor)->name, "first");
    // Still one entry, from the first configuration: the refused one was not announced either.
    EXPECT_EQ(CountFor(live().toolConfigs.Items(), tool, &models::ToolConfig::toolIdentifier), 1u);
    EXPECT_EQ(CountFor(live().sensorConfigs.Items(), sensor, &models::SensorConfig::sensorIdentifier), 1u);
  }
}

// Checks the three stages of a lookup: a tool with no indexed sensors, indexed sensors without
// configurations, and one of two configured.
TEST_F(ConfigsTest, SensorConfigsOfAToolFollowTheIndex) {
  const auto tool = NextMac();
  const auto configured = NextMac();
  const auto bare = NextMac();
  EXPECT_TRUE(GetSensorConfigs(tool).empty());
  // An empty object is enough here: the topic alone puts the sensor under the tool.
  live().Publish("gateways/local/tools/" + tool + "/sensors/" + configured, "{}");
  live().Publish("gateways/local/tools/" + tool + "/sensors/" + bare, "{}");
  // Both sensors have to be indexed first; otherwise the empty result below would only repeat the
  // one above.
  ASSERT_TRUE(live().WaitForSensor(configured));
  ASSERT_TRUE(live().WaitForSensor(bare));
  EXPECT_TRUE(GetSensorConfigs(tool).empty()) << "no sensor of the tool has a configuration";

  live().Publish(sensorConfigTopic("local", configured), R"({"Name":"c"})");
  ASSERT_TRUE(waitSensorConfigs(configured));
  auto configs = GetSensorConfigs(tool);
  // `bare` is indexed but has no configuration, so it is left out and does not appear as an empty
  // entry.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].sensorIdentifier, configured);
}

// The empty message is sent between two real ones. Waiting for the second real one means the empty
// one has been delivered by then, so the test needs no pause to prove that nothing came of it.
TEST_F(ConfigsTest, EmptyPayloadKeepsTheConfiguration) {
  const auto tool = NextMac();
  live().Publish(toolConfigTopic("local", tool), R"({"TeileName":"kept"})");
  live().Publish(toolConfigTopic("local", tool), "");
  live().Publish(toolConfigTopic("local", tool), R"({"TeileName":"next"})");
  ASSERT_TRUE(waitToolConfigs(tool, 2));
  // Exactly two announcements, for "kept" and "next"; a third would mean that the empty payload
  // had been taken as a configuration.
  EXPECT_EQ(CountFor(live().toolConfigs.Items(), tool, &models::ToolConfig::toolIdentifier), 2u);
  EXPECT_EQ(FindToolConfig(tool)->name, "next");
}

}  // namespace
}  // namespace core::data_store
