/*
 * Tests the address scheme rule and both outcomes of ConnectServices: a failed attempt, which
 * needs no broker, and a connection to a real one. The tests set the process-wide broker address,
 * so each sets its own before using it.
 */
#include "core/lib/mqtt_api/connect_services.h"

#include <mutex>

#include <gtest/gtest.h>

#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::mqtt_api {
namespace {

TEST(BrokerAddress, TakesAnAddressWithoutSchemeAsTcp) {
  SetBrokerAddress("127.0.0.1:1883");
  EXPECT_EQ(BrokerAddress(), "tcp://127.0.0.1:1883");
  SetBrokerAddress("ssl://broker:8883");
  EXPECT_EQ(BrokerAddress(), "ssl://broker:8883");
}

TEST(ConnectServices, LogsCriticalAndGivesNoClientWhenTheBrokerIsDown) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetupLogger("info", [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  SetBrokerAddress("127.0.0.1:" + std::to_string(test::FreePort()));
  // No giveUp is passed, so the failure takes the path that logs.
  EXPECT_EQ(ConnectServices(test::UniqueName("cs"), "", "", nullptr, nullptr), nullptr);
  // ASSERT stops the test here when nothing was logged, before lines[0] is read.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[CRIT]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Could not connect to MQTT: "), std::string::npos) << lines[0];
}

TEST(ConnectServices, RunsTheConnectHandlerOnTheConnectedClient) {
  KYV_REQUIRE_BROKER();
  SetBrokerAddress(*test::BrokerAddress());
  test::Inbox connected;
  auto id = test::UniqueName("cs");
  // The handler leaves the client's id in the inbox as a topic, so the last check can tell which
  // client it was given.
  auto client = ConnectServices(id, "", "", [&](mqtt_client::Client& c) { connected.Add({.topic = c.ClientId()}); },
                                nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->IsConnected());
  // Waits because the handler runs on the client's event thread and may finish after
  // ConnectServices returns.
  ASSERT_TRUE(connected.WaitFor(1));
  EXPECT_EQ(connected.Items()[0].topic, id);
}

}  // namespace
}  // namespace core::mqtt_api
