// A live-store subscription that the broker refuses ends the process with
// status 1. mosquitto's plain ACL file never refuses a subscription (it only
// withholds messages), so the broker here takes its ACLs from the dynamic
// security plugin's file.

#include <filesystem>
#include <fstream>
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

const char* kPlugin = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";

// Anonymous clients may do anything but subscribe to the sensor packets.
const char* kAcls = R"({
  "defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true, "subscribe": true, "unsubscribe": true},
  "clients": [],
  "groups": [{"groupname": "anonymous", "roles": [{"rolename": "no-sensors"}]}],
  "anonymousGroup": "anonymous",
  "roles": [{"rolename": "no-sensors",
             "acls": [{"acltype": "subscribePattern", "topic": "gateways/+/tools/+/sensors/+", "allow": false}]}]
})";

TEST(RefusedSubscriptionTest, EndsTheProcessWithStatusOne) {
  if (!std::filesystem::exists(kPlugin)) GTEST_SKIP() << "no mosquitto dynamic security plugin at " << kPlugin;
  core::test::ScratchDir dir;
  const auto acls = dir.write("dynsec.json", kAcls);
  // A broker started as root reads the plugin's file as user mosquitto.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  std::filesystem::permissions(acls, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  core::test::OwnBroker broker(std::string("allow_anonymous true\nplugin ") + kPlugin + "\nplugin_opt_config_file " + acls.string() + "\n");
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
