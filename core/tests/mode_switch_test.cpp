// `core` as a child process switching its operating mode: it writes the
// operating-mode file, publishes the reply and ends with status 0 without
// its shutdown steps.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/connect.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/session.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/services.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A super_admin signed in under `clientId`, straight in the database core uses.
void signIn(const std::string& clientId) {
  ASSERT_TRUE(models::Connect(models::test::TestDbConfig()).ok());
  auto user = models::NewUser(UniqueName("super") + "@example.com", "password1");
  user.role = "super_admin";
  user.locale = "en";
  user.pressureUnit = "bar";
  user.temperatureUnit = "celsius";
  EXPECT_TRUE(user.Save());
  EXPECT_TRUE(models::GenerateSession(clientId, user, std::string("web")).Save());
  models::Close();
}

TEST(ModeSwitch, WritesTheFileRepliesAndExitsWithStatus0) {
  KYV_REQUIRE_POSTGRES();
  // One broker serves both cases, while each case starts a core process of its own.
  OwnBroker broker;  // core clears retained topics at each connection
  ASSERT_TRUE(broker.Start()) << broker.Log();
  struct Case {
    const char* mode;
    const char* action;
    Json body;
    // Compared as text, so key order and the lack of spaces count, which a parsed Json would hide.
    std::string file;
  };
  // Enabling with "cloud" in the body must store "slim", with the gateway, location and psk
  // carried over; disabling takes an empty body and must leave nothing but the mode.
  const Case cases[] = {
      {"standalone", "enable", {{"mode", "cloud"}, {"gatewayID", "gw-1"}, {"locationID", 3}, {"psk", "beef"}},
       R"({"mode":"slim","gatewayID":"gw-1","locationID":3,"psk":"beef"})"},
      {"slim", "disable", Json::object(), R"({"mode":"standalone"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CoreProcess core({.brokerAddress = broker.Address(), .operationMode = c.mode});
    core.Start();
    ASSERT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output() << core.Errors();
    // The session is stored under this id and the request and reply topics begin with it, which
    // ties the request to the signed-in user.
    const std::string clientId = UniqueName("mode-ui");
    signIn(clientId);

    // Declared before the client, so it outlives the delivery threads that write into it.
    Inbox replies;
    auto asker = ConnectClient(broker.Address(), UniqueName("asker"));
    ASSERT_TRUE(asker);
    // Subscribed before the request goes out, so that a quick reply is not missed. The wildcards
    // also let in a reply on an unexpected topic, which then fails the topic check instead of
    // timing out.
    ASSERT_TRUE(asker->Subscribe(clientId + "/+/res/#", 0, replies.Handler()));
    ASSERT_TRUE(asker->Publish(clientId + "/1/req/core/cloud_mode/" + c.action, Json{{"body", c.body}}.dump(), 0,
                               false));
    ASSERT_TRUE(replies.WaitFor(1, 15s)) << core.Output();
    const auto reply = replies.Items().front();
    EXPECT_EQ(reply.topic, clientId + "/1/res/core/cloud_mode/" + c.action);
    EXPECT_EQ(Json::parse(reply.payload), (Json{{"status", "ok"}, {"body", Json::object()}}));

    EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
    // The process has ended and can print no more, so a wait of 0 s is enough to show the line is
    // absent.
    EXPECT_FALSE(core.WaitForLine("Core services terminating.", 0, 0s)) << core.Output();
    // Read after the exit, when core can no longer be writing it. A missing file gives an empty
    // text and fails the comparison.
    std::ifstream in(core.Dir() / "data/mode.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.file);
  }
}

}  // namespace
}  // namespace core::test
