// A broker restart under a running core: the stale retained press-mode and
// marker topics the broker kept are swept at the new connection, and the
// press mode and the operation still running are published again, so no
// reader sees them end.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/app/broadcasts/activities.h"
#include "core/app/broadcasts/press_mode_topics.h"
#include "core/app/data_store/press_modes.h"
#include "core/config/config.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::broadcasts {
namespace {

using namespace std::chrono_literals;

// The retained payload a new subscriber gets on `topic`; empty when none.
std::string retained(const std::string& address, const std::string& topic) {
  core::test::Inbox inbox;
  auto reader = core::test::ConnectClient(address, core::test::UniqueName("reader"));
  if (!reader) return "no reader";
  // A marker on another topic tells when the retained messages would have
  // come; one delivery group keeps the broker's order between the two.
  const std::string group = "retained";
  EXPECT_TRUE(reader->Subscribe(topic, 1, inbox.Handler(), group).ok());
  const std::string probe = core::test::UniqueName("probe");
  EXPECT_TRUE(reader->Subscribe(probe, 1, inbox.Handler(), group).ok());
  EXPECT_TRUE(reader->Publish(probe, "x", 1, false).ok());
  EXPECT_TRUE(inbox.WaitFor(1));
  for (const auto& d : inbox.Items())
    if (d.topic == topic) return d.payload;
  return "";
}

TEST(Reconnection, RunningPressModeAndMarkerSurviveABrokerRestart) {
  const auto dir = std::filesystem::temp_directory_path() / core::test::UniqueName("persist");
  std::filesystem::create_directories(dir);
  core::test::OwnBroker broker("allow_anonymous true\npersistence true\npersistence_location " + dir.string() +
                               "/\n");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  config::Mode = *config::mode::Parse("standalone");
  mqtt_api::SetBrokerAddress(broker.Address());

  std::atomic<int> connections{0};
  auto client = mqtt_api::ConnectServices(
      "core_services", "", "",
      [&](mqtt_client::Client& c) {
        mqtt_api::SetClient(&c);
        ForceKillPressModes(c);
        CleanupActivities(c);
        ++connections;
      },
      [](mqtt_client::Client&, const std::string&) {});
  ASSERT_TRUE(client);
  mqtt_api::SetClient(client.get());
  for (int i = 0; i < 1000 && connections < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connections, 1);

  models::PressMode pm;
  pm.toolID = "11:22:33:44:55:01";
  pm.initiatedVia = "web";
  pm.initiatedBy = 4;
  data_store::StorePressMode(pm);
  PressModeActivated(pm);
  const models::Activity configuring{"configuring", "2024-03-05T14:07:09+01:00", 4, "web"};
  ASSERT_TRUE(SetSensorActivity(std::string(), "AA:BB:CC:DD:EE:01", configuring));
  const std::string pressModeTopic = "gateways/local/press_mode/" + pm.toolID;
  const std::string markerTopic = "activity/sensors/AA:BB:CC:DD:EE:01";
  ASSERT_EQ(retained(broker.Address(), pressModeTopic), models::ToJson(pm));

  broker.Stop();  // keeps the retained topics on disk
  ASSERT_TRUE(broker.Start()) << broker.Log();
  for (int i = 0; i < 3000 && connections < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connections, 2) << "no reconnection";

  EXPECT_EQ(retained(broker.Address(), pressModeTopic), models::ToJson(pm));
  EXPECT_EQ(retained(broker.Address(), markerTopic), models::ToJson(configuring));

  // Once the operation and the press mode end, they stay ended.
  RemoveSensorActivity(std::string(), "AA:BB:CC:DD:EE:01");
  data_store::RemovePressMode(pm.toolID);
  PressModeDeactivated(pm);
  EXPECT_EQ(retained(broker.Address(), pressModeTopic), "");
  EXPECT_EQ(retained(broker.Address(), markerTopic), "");
  mqtt_api::SetClient(nullptr);
  client.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::broadcasts
