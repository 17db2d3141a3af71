// Busy markers: taken once, refused while held, counted per gateway,
// cleared, and swept at a connection without ending running operations.

#include <gtest/gtest.h>

#include "core/app/broadcasts/activities.h"
#include "core/app/broadcasts/testing/broadcast_env.h"
#include "core/app/data_store/relays.h"
#include "core/config/config.h"

namespace core::broadcasts {
namespace {

using test::BroadcastTest;

const models::Activity kReading{"reading", "2024-03-05T14:07:09.5+01:00", 5, "web"};
// Payloads are compared as text, so the key order and the unchanged startedAt count as well as the
// values.
constexpr const char* kReadingJson =
    R"({"name":"reading","startedAt":"2024-03-05T14:07:09.5+01:00","userID":5,"platform":"web"})";

// Gives -1 when the gateway has no counter, to tell that apart from a counter at 0.
int64_t count(const std::string& gateway) { return data_store::GatewayActivities().Get(gateway).value_or(-1); }

// With a marker held, the second call would be refused; here both succeed because no gateway is
// known.
TEST_F(BroadcastTest, NoGatewayMarksNothing) {
  config::Mode = *config::mode::Parse("standalone");
  const std::string tool = test::NextMac();
  EXPECT_TRUE(SetToolActivity(std::nullopt, tool, kReading));
  EXPECT_TRUE(SetToolActivity(std::nullopt, tool, kReading)) << "nothing was held";
  RemoveToolActivity(std::nullopt, tool);
  // Flushed before the check for absence, which could otherwise pass merely because a message had
  // not arrived yet.
  env().Flush();
  EXPECT_TRUE(env().messages.On("activity/tools/" + tool).empty());
}

TEST_F(BroadcastTest, LocalMarkerIsTakenOnceCountedAndCleared) {
  config::Mode = *config::mode::Parse("standalone");
  const std::string tool = test::NextMac();
  const std::string topic = "activity/tools/" + tool;
  // The local gateway's counter is shared by the whole process, so the test compares against its
  // starting value instead of assuming 0.
  const int64_t before = data_store::GatewayActivities().Get("").value_or(0);

  ASSERT_TRUE(SetToolActivity(std::string(), tool, kReading));
  EXPECT_EQ(count(""), before + 1);
  EXPECT_TRUE(data_store::GatewayBusy(""));
  EXPECT_FALSE(SetToolActivity(std::string(), tool, kReading)) << "busy";
  EXPECT_EQ(count(""), before + 1) << "a refused marker is not counted";
  RemoveToolActivity(std::string(), tool);
  EXPECT_EQ(count(""), before);

  ASSERT_TRUE(env().messages.WaitOn(topic, 2));
  env().Flush();
  // Exactly two payloads, the marker and its clearing: the refused attempt in between published
  // nothing.
  EXPECT_EQ(env().messages.Payloads(topic), (std::vector<std::string>{kReadingJson, ""}));
  EXPECT_TRUE(SetToolActivity(std::string(), tool, kReading)) << "free again";
  RemoveToolActivity(std::string(), tool);
}

// The gateway is a fresh identifier and so has no counter. The first removal finds none and stores
// 0, the second finds that 0, and the two give different warnings.
TEST_F(BroadcastTest, CountsNeverGoBelowZero) {
  config::Mode = *config::mode::Parse("standalone");
  const std::string gw = test::NextMac(), sensor = test::NextMac();
  RemoveSensorActivity(gw, sensor);
  EXPECT_TRUE(env().log.WaitFor("Trying to decrement non-existing gateway counter " + gw));
  EXPECT_EQ(count(gw), 0);
  RemoveSensorActivity(gw, sensor);
  EXPECT_TRUE(env().log.WaitFor("Trying to decrement zero gateway counter " + gw));
  EXPECT_EQ(count(gw), 0);
  // Each of the two removals clears the topic, although no marker was ever held.
  ASSERT_TRUE(env().messages.WaitOn("activity/sensors/" + sensor, 2)) << "cleared all the same";
  EXPECT_FALSE(data_store::GatewayBusy(gw));
}

TEST_F(BroadcastTest, CloudMarkersLiveUnderTheirGateway) {
  config::Mode = *config::mode::Parse("cloud");
  const std::string gw = test::NextMac(), sensor = test::NextMac();
  const std::string topic = "gateways/" + gw + "/activity/sensors/" + sensor;
  ASSERT_TRUE(SetSensorActivity(gw, sensor, kReading));
  EXPECT_TRUE(data_store::GatewayBusy(gw));
  RemoveSensorActivity(gw, sensor);
  ASSERT_TRUE(env().messages.WaitOn(topic, 2));
  EXPECT_EQ(env().messages.Payloads(topic), (std::vector<std::string>{kReadingJson, ""})) << "no \"{}\" here";
  EXPECT_FALSE(data_store::GatewayBusy(gw));
}

// The empty gateway is the local one, so the calls get past the gateway check and reach the device
// check. No mode is set because the refusal comes before a topic is built.
TEST_F(BroadcastTest, AnEmptyDeviceIsRefused) {
  EXPECT_FALSE(SetSensorActivity(std::string(), "", kReading));
  EXPECT_TRUE(env().log.WaitFor("Cannot Broadcast sensor activity without sensor"));
  EXPECT_FALSE(SetToolActivity(std::string(), "", kReading));
  EXPECT_TRUE(env().log.WaitFor("Cannot Broadcast tool activity without tool"));
}

TEST_F(BroadcastTest, SweepClearsLeftMarkersAndRepublishesRunningOnes) {
  config::Mode = *config::mode::Parse("standalone");
  const std::string left = "activity/sensors/" + test::NextMac();
  const std::string runningSensor = test::NextMac();
  const std::string running = "activity/sensors/" + runningSensor;
  // Put on the broker directly, so the maps know nothing of it, as with a marker left by an
  // earlier process.
  env().Put(left, kReadingJson, true);
  ASSERT_TRUE(SetSensorActivity(std::string(), runningSensor, kReading));
  // Both markers must have arrived before the sweep starts, or the payload counts below would not
  // be certain.
  ASSERT_TRUE(env().messages.WaitOn(left));
  ASSERT_TRUE(env().messages.WaitOn(running));

  CleanupActivities(*env().core);
  env().Flush();
  EXPECT_EQ(env().messages.Last(left), "");
  EXPECT_EQ(env().messages.Last(running), kReadingJson) << "cleared by the sweep, then published again";
  // The two are the marker put above and its clearing. A third would mean the sweep had answered
  // its own empty message.
  EXPECT_EQ(env().messages.Payloads(left).size(), 2u) << "the clearing is not answered again";
  // Brings the shared local counter back to where it was before this test.
  RemoveSensorActivity(std::string(), runningSensor);
}

TEST(ActivityToggling, NamesTheSwitch) {
  EXPECT_EQ(ActivityToggling(true), "activating");
  EXPECT_EQ(ActivityToggling(false), "deactivating");
}

}  // namespace
}  // namespace core::broadcasts
