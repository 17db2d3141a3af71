// A live-store subscription that the broker refuses ends the process with
// status 1.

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

}  // namespace
}  // namespace core::data_store
