// A live-store subscription that the broker refuses ends the process with
// status 1; one that fails as the connection ends does not.

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/data_store/subscriptions.h"
#include "core/config/config.h"
#include "core/config/testing/scratch.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::data_store {
namespace {

TEST(RefusedSubscriptionTest, EndsTheProcessWithStatusOne) {
  core::test::ScratchDir dir;
  // Anonymous clients may do anything but subscribe to the sensor packets.
  auto refusing = core::test::RefusingSubscriptions(dir.path(), {"gateways/+/tools/+/sensors/+"});
  if (!refusing) GTEST_SKIP() << "no mosquitto dynamic security plugin";
  core::test::OwnBroker broker(*refusing);
  ASSERT_TRUE(broker.Start());

  // The test's thread is the only one here, so the child may simply fork.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        log::SetupLogger("info", [](std::string_view line) { std::cerr << line << std::endl; });
        auto client = mqtt_client::Client::Connect({.address = broker.Address(), .clientId = "store"}, nullptr, nullptr);
        if (!client) std::exit(3);
        InitEventStore(**client);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "CRIT.*Could not subscribe to gateways/\\+/tools/\\+/sensors/\\+");
}

// The second wave follows the first after a pause; a stop (or a broker
// gone) within it fails its subscriptions with "not connected".
TEST(RefusedSubscriptionTest, AConnectionEndedBetweenTheWavesLetsTheProcessGoOn) {
  core::test::OwnBroker broker;
  ASSERT_TRUE(broker.Start());

  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        static std::atomic<bool> secondWaveFailed{false};
        log::SetupLogger("info", [](std::string_view line) {
          std::cerr << line << std::endl;
          if (line.find("Could not subscribe to gateways/+/tools/+/sensors/+") != std::string_view::npos) {
            secondWaveFailed = true;
          }
        });
        auto client = mqtt_client::Client::Connect({.address = broker.Address(), .clientId = "store"}, nullptr, nullptr);
        if (!client) std::exit(3);
        std::thread stop([&client] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          (void)(*client)->Disconnect();
        });
        InitEventStore(**client);
        stop.join();
        for (int i = 0; i < 600 && !secondWaveFailed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::exit(secondWaveFailed ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "WARN.*Could not subscribe to gateways/\\+/tools/\\+/sensors/\\+: not connected");
}

}  // namespace
}  // namespace core::data_store
