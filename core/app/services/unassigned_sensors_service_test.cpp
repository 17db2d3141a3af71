/*
 * Drives the "remove" action of sensors end to end: each test puts topics on the broker, sends the
 * request as one of several signed-in clients and reads the broker again to see what is left.
 * SetUp() creates the sessions and start() picks the mode. shownSensor() publishes through the
 * broadcasts code, which then remembers the sensor, while a direct client().Publish() leaves no
 * such memory. The difference decides what a test proves about where the removal finds its topics.
 */
#include "core/app/services/unassigned_sensors_service.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app/broadcasts/device_state.h"
#include "core/app/data_store/devices.h"
#include "core/app/models/site.h"
#include "core/app/models/site_test_support.h"
#include "core/app/services/device_services_test_support.h"

namespace core::services {
namespace {

using test::Json;

// Retained topics outlive the test program: MACs of this process only.
std::string processMac(int n) {
  // The low 24 bits of the process id fill three bytes of the address. Process 70000 is 0x011170,
  // so number 4 gives "5e:01:11:70:00:04". Each test takes numbers of its own, so what one leaves
  // on the broker does not change the counts of another.
  const unsigned pid = static_cast<unsigned>(getpid());
  return fmt::format("5e:{:02x}:{:02x}:{:02x}:00:{:02x}", (pid >> 16) & 0xff, (pid >> 8) & 0xff, pid & 0xff, n);
}

class UnassignedSensorsServiceTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function alone, so it has to
    // be asked for here before sessions are made.
    if (IsSkipped() || HasFatalFailure()) return;
    makeSession(makeUser("admin@example.com", "password1", "admin"), "admin-ui", "web");
    makeSession(makeUser("user@example.com", "password1", "default"), "user-ui", "web");
    makeSession(makeUser("root@example.com", "password1", "super_admin"), "root-ui", "web");
  }
  void start(const std::string& mode = "standalone") { startService(mode, UnassignedSensorsService); }

  // A sensor shown under `locations`, with its configuration topic first.
  std::vector<std::string> shownSensor(const std::string& mac,
                                       const std::vector<std::string>& locations = {"7", "local"}) {
    // The configuration topic is sent directly because the broadcast below is given the state
    // topics and nothing else. With the default locations the result holds three topics: the
    // configuration, "7" and "local".
    std::vector<std::string> topics = {"evt2/sensors/" + mac + "/config"};
    EXPECT_TRUE(client().Publish(topics[0], R"({"SNr":1})", 1, true));
    broadcasts::SensorBroadcast b;
    b.sensor.macAddress = mac;
    for (const auto& location : locations) {
      topics.push_back("evt2/locations/" + location + "/sensors/" + mac);
      b.topics.emplace(topics.back(), broadcasts::Overrides{});
    }
    // Going through the broadcast, not a plain publish, is what makes PreviousSensorBroadcast()
    // know the sensor afterwards.
    broadcasts::BroadcastSensor(b, b.topics);
    return topics;
  }
};

TEST_F(UnassignedSensorsServiceTest, RemovalClearsTheConfigurationAndEveryLastStateTopic) {
  start();
  const std::string mac = processMac(1);
  const auto topics = shownSensor(mac);
  const auto other = shownSensor(processMac(2));
  auto before = retainedOn(topics);
  // Checked before the removal, as an empty result afterwards would prove nothing if the topics
  // had never arrived.
  ASSERT_EQ(before.size(), 3u);

  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/remove"), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_TRUE(retainedOn(topics).empty());
  // The second sensor shares both locations with the first, so this shows that a removal picks
  // topics by sensor and not by location.
  EXPECT_EQ(retainedOn(other).size(), 3u);
  // The live store and the memory keep it: it shows again when it reports.
  EXPECT_TRUE(broadcasts::PreviousSensorBroadcast(mac));
  EXPECT_EQ(ask("admin-ui", "sensors/" + processMac(2) + "/remove")["status"], "ok");
  EXPECT_TRUE(retainedOn(other).empty());
}

// The configuration is published directly, so the process has no broadcast of this sensor to go
// by. In standalone mode the topic is cleared all the same; a location-bound admin in cloud mode
// leaves such a topic in place, as a later test shows.
TEST_F(UnassignedSensorsServiceTest, ANeverSeenSensorOnlyLosesItsConfigurationTopic) {
  start();
  const std::string mac = processMac(3);
  const std::string config = "evt2/sensors/" + mac + "/config";
  ASSERT_TRUE(client().Publish(config, R"({"SNr":3})", 1, true));
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/remove")["status"], "ok");
  EXPECT_TRUE(retainedOn({config}).empty());
  EXPECT_FALSE(broadcasts::PreviousSensorBroadcast(mac));
}

TEST_F(UnassignedSensorsServiceTest, RefusedRemovalsClearNothing) {
  start("cloud");
  const std::string mac = processMac(4);
  models::Sensor live;
  live.macAddress = mac;
  // The sensor is put in the live store too, so the refusals below cannot come from its being
  // unknown there.
  data_store::StoreSensor(live);
  const auto topics = shownSensor(mac);
  struct Case {
    std::string client;
    Json expected;
  };
  const Case cases[] = {
      {"nobody", {{"status", "unauthorized"}, {"body", {{"errors", "No active session found"}}}}},
      {"user-ui", {{"status", "forbidden"}, {"body", {{"errors", "user cannot remove sensors"}}}}},
      {"admin-ui", {{"status", "forbidden"}, {"body", {{"errors", "user not authorized for device " + mac}}}}},
  };
  // The refusals run first, against one set of topics, and the count of three afterwards covers
  // them all together.
  for (const auto& c : cases) EXPECT_EQ(ask(c.client, "sensors/" + mac + "/remove"), c.expected) << c.client;
  EXPECT_EQ(retainedOn(topics).size(), 3u);
  // The same request succeeds for the super admin, so the refusals depended on who asked and not
  // on the sensor or its topics.
  EXPECT_EQ(ask("root-ui", "sensors/" + mac + "/remove")["status"], "ok");
  EXPECT_TRUE(retainedOn(topics).empty());
}

// A stale sensor is no longer in the live store and its relays are long
// past: the right is judged by where it was last published. An admin of
// that location removes it, another factory's admin is refused, and an
// identifier published nowhere is "ok" with nothing cleared.
TEST_F(UnassignedSensorsServiceTest, AStaleSensorIsRemovedByAnAdminOfWhereItWasLastSeen) {
  start("cloud");
  const auto sites = locationBoundUser("own-admin", "admin");
  // The gateway is looked up for its location id, which becomes the location part of the sensor's
  // state topic below.
  const auto own = models::FindGateway(sites.own);
  ASSERT_TRUE(own);
  const auto otherHall = models::test::MakeLocation("Other hall", models::test::MakeFactory("Other plant").id);
  const auto otherAdmin = makeUser("other@example.com", "password1", "admin");
  makeSession(otherAdmin, "other-admin", "web");
  // Links the second admin to a hall of another factory, so that this user is bound to a location
  // too, but to a different one.
  exec(R"(INSERT INTO "user_locations" ("user_id", "location_id", "created_at", "updated_at") VALUES ($1, $2, now(), now()))",
       {std::to_string(otherAdmin.id), std::to_string(otherHall.id)});

  const std::string stale = processMac(5);
  const auto topics = shownSensor(stale, {std::to_string(own->locationID)});
  const std::string neverSeen = processMac(6);
  const std::string neverSeenConfig = "evt2/sensors/" + neverSeen + "/config";
  ASSERT_TRUE(client().Publish(neverSeenConfig, R"({"SNr":6})", 1, true));
  ASSERT_EQ(retainedOn(topics).size(), 2u);

  // The refusal must be asked for before the successful removal. Once the state topics are gone
  // the sensor is shown under no location, and this admin would get "ok" instead of "forbidden".
  EXPECT_EQ(ask("other-admin", "sensors/" + stale + "/remove"),
            (Json{{"status", "forbidden"}, {"body", {{"errors", "user not authorized for device " + stale}}}}));
  EXPECT_EQ(retainedOn(topics).size(), 2u);
  EXPECT_EQ(ask("own-admin", "sensors/" + stale + "/remove"), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_TRUE(retainedOn(topics).empty());
  for (const char* admin : {"own-admin", "other-admin"}) {
    EXPECT_EQ(ask(admin, "sensors/" + neverSeen + "/remove"), (Json{{"status", "ok"}, {"body", Json::object()}}))
        << admin;
  }
  // Its configuration topic is no location's: a bound admin leaves it.
  EXPECT_EQ(retainedOn({neverSeenConfig}).size(), 1u);
}

// Topics this process never published: a sensor shown since before it
// started, under tools and without one. The removal finds them on the
// broker and judges by their locations.
TEST_F(UnassignedSensorsServiceTest, ASensorShownBeforeThisProcessStartedIsFoundOnTheBroker) {
  start("cloud");
  const auto sites = locationBoundUser("own-admin", "admin");
  const auto own = models::FindGateway(sites.own);
  const auto foreign = models::FindGateway(sites.foreign);
  ASSERT_TRUE(own && foreign);
  const std::string ownHall = std::to_string(own->locationID), otherHall = std::to_string(foreign->locationID);
  // Publishes one configuration topic, one state topic under the first hall and one tool topic for
  // each entry of `halls`. Two entries give 1 + 1 + 2 = 4 topics, even when both name the same
  // hall, because NextMac() supplies another tool each time.
  auto shownEarlier = [&](const std::string& mac, const std::vector<std::string>& halls) {
    std::vector<std::string> topics = {"evt2/sensors/" + mac + "/config", "evt2/locations/" + halls[0] + "/sensors/" + mac};
    for (const auto& hall : halls) topics.push_back("evt2/locations/" + hall + "/tools/" + NextMac() + "/sensors/" + mac);
    for (const auto& t : topics) EXPECT_TRUE(client().Publish(t, R"({"SNr":9})", 1, true)) << t;
    return topics;
  };
  const std::string here = processMac(7), spread = processMac(8);
  const auto hereTopics = shownEarlier(here, {ownHall, ownHall});
  const auto spreadTopics = shownEarlier(spread, {ownHall, otherHall});
  ASSERT_EQ(retainedOn(hereTopics).size(), 4u);
  ASSERT_EQ(retainedOn(spreadTopics).size(), 4u);
  // Confirms that the broadcasts code holds nothing on this sensor, so the removal further down
  // cannot succeed from the process's own memory.
  ASSERT_FALSE(broadcasts::PreviousSensorBroadcast(here));

  // Two of the three state topics lie in the admin's own hall and one in the other. That single
  // foreign topic refuses the whole removal, and the own hall's topics stay as well.
  EXPECT_EQ(ask("own-admin", "sensors/" + spread + "/remove"),
            (Json{{"status", "forbidden"}, {"body", {{"errors", "user not authorized for device " + spread}}}}));
  EXPECT_EQ(retainedOn(spreadTopics).size(), 4u);
  EXPECT_EQ(ask("own-admin", "sensors/" + here + "/remove"), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_TRUE(retainedOn(hereTopics).empty());
  EXPECT_EQ(ask("root-ui", "sensors/" + spread + "/remove"), (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_TRUE(retainedOn(spreadTopics).empty());
}

}  // namespace
}  // namespace core::services
