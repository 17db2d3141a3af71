// Tool and sensor packets published on the test broker as gateways publish
// them, taken in by the store.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/relays.h"
#include "core/app/data_store/testing/live_store.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/app/models/device_time.h"
#include "core/app/models/virtual_tool.h"

namespace core::data_store {
namespace {

using test::CountFor;
using test::NextMac;

std::string toolTopic(const std::string& gateway, const std::string& tool) {
  return "gateways/" + gateway + "/tools/" + tool;
}

std::string sensorTopic(const std::string& gateway, const std::string& tool, const std::string& sensor) {
  return toolTopic(gateway, tool) + "/sensors/" + sensor;
}

// Copies the relays out of the visitor, so tests can count and index them.
std::vector<models::Relay> relaysOf(const std::string& mac) {
  std::vector<models::Relay> out;
  EachGatewayOfDevice(mac, [&](const models::Relay& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

// Tests take their devices from NextMac() and filter what the listeners recorded by MAC, which
// keeps their counts independent of other tests' packets.
class IntakeTest : public test::LiveStoreTest {};

TEST_F(IntakeTest, ToolPacketTakesMacGatewayAndReceiveTimeFromTheArrival) {
  const auto tool = NextMac();
  // The payload carries a timestamp from 2000 and a gateway "elsewhere"; both must lose against
  // the arrival time and the topic.
  live().Publish(toolTopic("local", tool),
                 R"({"SNr":5,"SCnt":2,"name":"Press 1","rssi":-40,"batt":3.5,)"
                 R"("ts":"2000-01-01T00:00:00Z","gateway":"elsewhere","virtual":false})");
  ASSERT_TRUE(live().WaitForTool(tool));

  auto stored = FindTool(tool);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->macAddress, tool);
  EXPECT_EQ(stored->serialNumber, 5u);
  EXPECT_EQ(stored->name, "Press 1");
  EXPECT_EQ(stored->gatewayID, "local");
  EXPECT_FALSE(stored->isBackup);
  auto age = stored->PacketAge();
  ASSERT_TRUE(age.ok()) << stored->timestamp;
  // With the payload's timestamp the age would be decades. The absolute value allows for small
  // differences in either direction.
  EXPECT_LT(std::chrono::abs(*age), std::chrono::seconds(30));
  // The listener must see the same stamp as the store, since both get the one decoded record.
  EXPECT_EQ(live().tools.Items().back().timestamp, stored->timestamp);

  auto relays = relaysOf(tool);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].gatewayID, "local");
  EXPECT_EQ(relays[0].rssi, -40);
}

TEST_F(IntakeTest, GatewayCheckAcceptsLocalAndRegisteredGatewaysOnly) {
  struct Case {
    std::string gateway;
    bool accepted;
  };
  const Case cases[] = {
      {"local", true},
      {live().knownGateway, true},
      {"", false},  // a fresh unregistered identifier for each packet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    const auto tool = NextMac();
    const auto sensor = NextMac();
    const auto mark = live().LogMark();
    // Tool and sensor packet get different identifiers on purpose: a second packet from the same
    // one would be refused silently, and the two warnings expected below would not both come.
    const auto toolGateway = c.gateway.empty() ? core::test::UniqueName("unregistered") : c.gateway;
    const auto sensorGateway = c.gateway.empty() ? core::test::UniqueName("unregistered") : c.gateway;
    live().Publish(toolTopic(toolGateway, tool), R"({"SNr":1})");
    live().Publish(sensorTopic(sensorGateway, tool, sensor), R"({"SNr":2})");
    if (c.accepted) {
      ASSERT_TRUE(live().WaitForTool(tool));
      ASSERT_TRUE(live().WaitForSensor(sensor));
      EXPECT_EQ(FindSensor(sensor)->gatewayID, c.gateway);
      continue;
    }
    // Left without the closing quote, so that it matches both generated names.
    const std::string warning = "Ignoring data from unknown gateway: 'unregistered";
    ASSERT_TRUE(live().log.WaitUntil([&](const std::vector<std::string>& lines) {
      std::size_t n = 0;
      // The comparison adds 1 for each line that contains the warning and 0 otherwise.
      for (auto i = mark; i < lines.size(); ++i) n += lines[i].find(warning) != std::string::npos;
      return n >= 2;
    }));
    // Both warnings are in, so the packets have been judged; nothing of them may be left in store,
    // relays or index.
    EXPECT_FALSE(FindTool(tool));
    EXPECT_FALSE(FindSensor(sensor));
    EXPECT_TRUE(relaysOf(sensor).empty());
    EXPECT_TRUE(GetSensorIdentifiers(tool).empty());
  }
}

TEST_F(IntakeTest, AnUnknownGatewayIsLoggedOnceWhileRemembered) {
  const auto gateway = core::test::UniqueName("unregistered");
  const auto tool = NextMac();
  const auto sensor = NextMac();
  const auto mark = live().LogMark();
  // The first packet looks the gateway up, warns and has it remembered; the other four are refused
  // from memory without a line.
  for (int i = 0; i < 5; ++i) live().Publish(sensorTopic(gateway, tool, sensor), R"({"SNr":2})");
  // Behind them in the device's lane: once it is in, they were all taken.
  live().Publish(sensorTopic("local", tool, sensor), R"({"SNr":3})");
  ASSERT_TRUE(live().WaitForSensor(sensor, 1));
  std::size_t warnings = 0;
  auto lines = live().log.Items();
  // Counting starts at the mark and looks for this gateway's name, so other warnings do not
  // matter.
  for (auto i = mark; i < lines.size(); ++i) warnings += lines[i].find("unknown gateway: '" + gateway) != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  // Registered now: taken at once.
  StoreGatewayLocation(gateway, test::LiveStore::kKnownLocation);
  live().Publish(sensorTopic(gateway, tool, sensor), R"({"SNr":4})");
  ASSERT_TRUE(live().WaitForSensor(sensor, 2));
  EXPECT_EQ(FindSensor(sensor)->gatewayID, gateway);
  // The location cache belongs to the process, so the entry is taken out again for the tests that
  // follow.
  RemoveGatewayLocation(gateway);
}

// Moves one sensor from a tool to another and then to none, checking after each step that the
// index and the stored record agree.
TEST_F(IntakeTest, SensorFollowsItsToolAcrossPackets) {
  const auto t1 = NextMac();
  const auto t2 = NextMac();
  const auto sensor = NextMac();
  const std::set<std::string> just{sensor};

  live().Publish(sensorTopic("local", t1, sensor), R"({"SNr":9})");
  ASSERT_TRUE(live().WaitForSensor(sensor, 1));
  EXPECT_EQ(GetSensorIdentifiers(t1), just);
  EXPECT_EQ(FindSensor(sensor)->toolIdentifier, t1);

  live().Publish(sensorTopic("local", t2, sensor), R"({"SNr":9})");
  // The second argument is the number of this sensor's packets to wait for, so the checks below do
  // not run against the state after the first one.
  ASSERT_TRUE(live().WaitForSensor(sensor, 2));
  // The old tool must lose the sensor, not merely the new one gain it.
  EXPECT_TRUE(GetSensorIdentifiers(t1).empty());
  EXPECT_EQ(GetSensorIdentifiers(t2), just);
  EXPECT_EQ(FindSensor(sensor)->toolIdentifier, t2);
  ASSERT_EQ(GetSensors(t2).size(), 1u);
  EXPECT_EQ(GetSensors(t2)[0].macAddress, sensor);

  live().Publish(sensorTopic("local", "00:00:00:00:00:00", sensor), R"({"SNr":9})");
  ASSERT_TRUE(live().WaitForSensor(sensor, 3));
  EXPECT_TRUE(GetSensorIdentifiers(t2).empty());
  EXPECT_TRUE(GetSensorIdentifiers("00:00:00:00:00:00").empty());
  // The record is replaced whole, so the earlier tool does not linger in it.
  EXPECT_FALSE(FindSensor(sensor)->toolIdentifier);
  EXPECT_FALSE(ToolStored("00:00:00:00:00:00"));
}

TEST_F(IntakeTest, StubToolUntilTheToolsOwnPacketAndNeverOverIt) {
  const auto tool = NextMac();
  const auto sensor = NextMac();
  // The sensor reports before its tool was ever heard, which is what creates the stub.
  live().Publish(sensorTopic("local", tool, sensor), R"({"SNr":3})");
  ASSERT_TRUE(live().WaitForSensor(sensor, 1));
  auto stub = FindTool(tool);
  ASSERT_TRUE(stub);
  // The epoch is the mark by which IsReceived tells a stub from a received tool.
  EXPECT_EQ(stub->timestamp, "1970-01-01T00:00:00Z");
  EXPECT_EQ(stub->serialNumber, 0u);
  EXPECT_EQ(stub->name, "");
  EXPECT_EQ(stub->gatewayID, "");
  EXPECT_FALSE(stub->Alive());
  // StubTool writes to the store without calling the listeners.
  EXPECT_EQ(CountFor(live().tools.Items(), tool), 0u) << "a stub is no received tool";

  live().Publish(toolTopic("local", tool), R"({"SNr":77,"name":"T"})");
  ASSERT_TRUE(live().WaitForTool(tool));
  // This packet asks for a stub again. The tool is now stored, so the request must have no effect.
  live().Publish(sensorTopic("local", tool, sensor), R"({"SNr":3})");
  ASSERT_TRUE(live().WaitForSensor(sensor, 2));
  // A stub written over the tool would show serial number 0 here.
  EXPECT_EQ(FindTool(tool)->serialNumber, 77u);
  EXPECT_EQ(FindTool(tool)->gatewayID, "local");
}

TEST_F(IntakeTest, ABackupNeverOverwritesAReceivedTool) {
  const auto tool = NextMac();
  models::Tool backup;
  backup.macAddress = tool;
  backup.name = "from the backup";
  backup.isBackup = true;
  StoreBackupTool(backup);  // nothing there yet: taken
  EXPECT_EQ(FindTool(tool)->name, "from the backup");

  // A received packet replaces the record without looking at what was there, so it displaces the
  // backup.
  live().Publish(toolTopic("local", tool), R"({"SNr":9,"name":"received"})");
  ASSERT_TRUE(live().WaitForTool(tool));
  backup.name = "a later backup";
  // The same call as above, but now the entry counts as received and is kept.
  StoreBackupTool(backup);
  EXPECT_EQ(FindTool(tool)->name, "received");
  EXPECT_FALSE(FindTool(tool)->isBackup);
}

TEST_F(IntakeTest, AVirtualToolIsStoredAsARelayedToolOfThisDevice) {
  models::VirtualTool v;
  v.id = 0x2a;
  v.name = "Group";
  v.sensorCount = 3;
  v.active = true;
  StoreVirtualTool(v, "device-7");
  auto stored = FindTool(v.Identifier());
  ASSERT_TRUE(stored);
  // The id 0x2a shows up as the last byte of the identifier, in upper-case hex.
  EXPECT_EQ(stored->macAddress, "11:11:11:00:00:2A");
  EXPECT_EQ(stored->name, "Group");
  EXPECT_TRUE(stored->isVirtual);
  EXPECT_EQ(stored->gatewayID, "device-7");
  EXPECT_EQ(stored->sensorCount, 3);
  EXPECT_TRUE(stored->active);
  // It is stamped with the current time and carries no backup flag, which together make a received
  // record.
  EXPECT_TRUE(IsReceived(*stored));
  v.name = "Renamed";
  // The same identifier is stored again, so the new name replaces the old record.
  StoreVirtualTool(v, "device-7");
  EXPECT_EQ(FindTool(v.Identifier())->name, "Renamed");
}

TEST_F(IntakeTest, PacketsOfOneDeviceAreAppliedInArrivalOrder) {
  const auto tool = NextMac();
  const auto sensor = NextMac();
  constexpr int kPackets = 300;
  for (int i = 1; i <= kPackets; ++i) {
    // Doubled braces are fmt's escape for single ones: i = 7 gives {"SNr":7}.
    live().Publish(sensorTopic("local", tool, sensor), fmt::format(R"({{"SNr":{}}})", i));
  }
  ASSERT_TRUE(live().WaitForSensor(sensor, kPackets));

  std::vector<uint32_t> order;
  // The listeners run inside the device's lane, so the order of their records is the order in
  // which the packets were applied.
  for (const auto& s : live().sensors.Items()) {
    if (s.macAddress == sensor) order.push_back(s.serialNumber);
  }
  // Must hold before the loop below indexes up to 299.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(order[i], static_cast<uint32_t>(i + 1)) << "at " << i;
  // The last packet sent must also be the one left in the store.
  EXPECT_EQ(FindSensor(sensor)->serialNumber, static_cast<uint32_t>(kPackets));
}

TEST_F(IntakeTest, SlowListenerHoldsUpOnlyItsOwnDevice) {
  const auto tool = NextMac();
  const auto slow = NextMac();
  const auto quick = NextMac();
  // Set before publishing, so the very first packet of this sensor is caught in the listener.
  live().sensorHold.Block(slow);
  live().Publish(sensorTopic("local", tool, slow), R"({"SNr":1})");
  // From here on the sensor's lane is known to be occupied.
  ASSERT_TRUE(live().sensorHold.WaitHeld(slow));

  // Both sensors report under the same tool. Lanes go by sensor, so sharing a tool must not make
  // one wait for the other.
  live().Publish(sensorTopic("local", tool, quick), R"({"SNr":2})");
  // Queues behind the held packet in the same lane.
  live().Publish(sensorTopic("local", tool, slow), R"({"SNr":3})");
  EXPECT_TRUE(live().WaitForSensor(quick));
  // The held packet has not been recorded, and the one behind it must not have overtaken it.
  EXPECT_EQ(CountFor(live().sensors.Items(), slow), 0u);

  live().sensorHold.Release(slow);
  ASSERT_TRUE(live().WaitForSensor(slow, 2));
  // 3 is the later packet, so the order survived the wait.
  EXPECT_EQ(FindSensor(slow)->serialNumber, 3u);
}

// Payloads the decoder refuses: the store, the index, the relays and the
// listeners stay as the good packet before left them.
TEST_F(IntakeTest, RejectedPacketsChangeNothing) {
  // Each payload is sent both as a tool and as a sensor packet, so both decoders have to refuse
  // it.
  const std::string payloads[] = {
      "not json", R"({"SNr":"five"})", R"({"SNr":1.5})", R"({"SNr":-1})", R"({"rssi":-200})", R"({"LOCK":1})", "[1]",
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    // Fresh devices in each round keep the counts of exactly one at the end valid.
    const auto tool = NextMac();
    const auto other = NextMac();
    const auto sensor = NextMac();
    live().Publish(toolTopic("local", tool), R"({"SNr":1,"rssi":-50})");
    live().Publish(sensorTopic("local", tool, sensor), R"({"SNr":1,"rssi":-50})");
    ASSERT_TRUE(live().WaitForTool(tool));
    ASSERT_TRUE(live().WaitForSensor(sensor));
    const auto toolBefore = FindTool(tool);
    const auto sensorBefore = FindSensor(sensor);
    const auto relayBefore = relaysOf(sensor);

    const auto mark = live().LogMark();
    live().Publish(toolTopic("local", tool), payload);
    // Names a different tool than the good packet did. If the index or the stub were touched
    // before decoding, `other` would appear in the store or the sensor would leave `tool`.
    live().Publish(sensorTopic("local", other, sensor), payload);
    // Waiting for both errors shows that the packets were processed; without that, the unchanged
    // state below would prove nothing.
    ASSERT_TRUE(live().WaitForLog("Could not add '" + tool + "' to tools store: ", mark));
    ASSERT_TRUE(live().WaitForLog("Could not add '" + sensor + "' to sensors store: ", mark));

    EXPECT_EQ(models::ToJson(*FindTool(tool)), models::ToJson(*toolBefore));
    EXPECT_EQ(FindTool(tool)->timestamp, toolBefore->timestamp);
    EXPECT_EQ(models::ToJson(*FindSensor(sensor)), models::ToJson(*sensorBefore));
    EXPECT_EQ(FindSensor(sensor)->toolIdentifier, tool);
    EXPECT_EQ(GetSensorIdentifiers(tool), std::set<std::string>{sensor});
    EXPECT_FALSE(ToolStored(other));
    ASSERT_EQ(relaysOf(sensor).size(), 1u);
    // An unchanged relay time shows that the refused packet did not refresh the relay either.
    EXPECT_EQ(relaysOf(sensor)[0].timestamp, relayBefore[0].timestamp);
    EXPECT_EQ(CountFor(live().tools.Items(), tool), 1u);
    EXPECT_EQ(CountFor(live().sensors.Items(), sensor), 1u);
  }
}

TEST_F(IntakeTest, EmptyPayloadsAreIgnored) {
  const auto tool = NextMac();
  const auto sensor = NextMac();
  live().Publish(sensorTopic("local", tool, sensor), R"({"SNr":1})");
  live().Publish(toolTopic("local", tool), R"({"SNr":1})");
  ASSERT_TRUE(live().WaitForSensor(sensor));
  ASSERT_TRUE(live().WaitForTool(tool));

  const auto mark = live().LogMark();
  live().Publish(sensorTopic("local", tool, sensor), "");
  live().Publish(toolTopic("local", tool), "");
  // Sent after the empty packets for the same devices, so once these have arrived the empty ones
  // have been dealt with.
  live().Publish(sensorTopic("local", tool, sensor), R"({"SNr":2})");
  live().Publish(toolTopic("local", tool), R"({"SNr":2})");
  ASSERT_TRUE(live().WaitForSensor(sensor, 2));
  ASSERT_TRUE(live().WaitForTool(tool, 2));
  // Two good packets each; a third record would mean that an empty payload reached the listeners.
  EXPECT_EQ(CountFor(live().sensors.Items(), sensor), 2u);
  EXPECT_EQ(CountFor(live().tools.Items(), tool), 2u);
  for (auto i = mark; i < live().log.Items().size(); ++i) {
    // An empty payload is dropped before decoding, so it must not be reported as a decoding error.
    EXPECT_EQ(live().log.Items()[i].find("Could not add"), std::string::npos);
  }
}

}  // namespace
}  // namespace core::data_store
