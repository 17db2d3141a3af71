// A request whose reply comes after the broker went away and came back: the
// request subscribes its reply again at the new connection, as core's
// connect handler points the shared client at it.

#include <gtest/gtest.h>

#include <future>

#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/request.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"

namespace core::mqtt_api {
namespace {

using namespace std::chrono_literals;

TEST(RequestAcrossReconnection, AReplySentAfterTheBrokerCameBackArrives) {
  KYV_REQUIRE_BROKER();
  test::OwnBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto connected = mqtt_client::Client::Connect(
      {.address = broker.Address(), .clientId = test::UniqueName("core_services")},
      [](mqtt_client::Client& c) { SetClient(&c); }, [](mqtt_client::Client&, const std::string&) {});
  ASSERT_TRUE(connected) << connected.message();
  auto& core = **connected;
  ASSERT_TRUE(test::Eventually([] { return Client() != nullptr; }));

  test::Inbox requests;
  {
    auto gateway = test::ConnectClient(broker.Address(), test::UniqueName("gateway"));
    ASSERT_TRUE(gateway);
    ASSERT_TRUE(gateway->Subscribe(core.ClientId() + "/+/req/kyv/#", 0, requests.Handler()));
    auto answer = std::async(std::launch::async, [] {
      return RequestWithTimeout("kyv", "tool/AA:BB:CC:DD:EE:01", "activate", Json::object(), 60);
    });
    ASSERT_TRUE(requests.WaitFor(1));
    const std::string replyTopic = [&] {
      std::string t = requests.Items().at(0).topic;
      return t.replace(t.find("/req/"), 5, "/res/");
    }();

    broker.Stop();
    ASSERT_TRUE(broker.Start()) << broker.Log();
    auto answering = test::ConnectClient(broker.Address(), test::UniqueName("gateway"));
    ASSERT_TRUE(answering);
    // The request learns of the new connection on its own time: the reply
    // goes out until it has arrived (only the first one counts).
    bool done = test::Eventually([&] {
      EXPECT_TRUE(answering->Publish(replyTopic, R"({"status":"ok","body":{"done":true}})", 0, false));
      return answer.wait_for(200ms) == std::future_status::ready;
    }, 40s);
    ASSERT_TRUE(done);
    auto got = answer.get();
    EXPECT_TRUE(got.error) << got.error.message();
    EXPECT_EQ(got.message.Body, (Json{{"done", true}}));
  }
  SetClient(nullptr);
}

}  // namespace
}  // namespace core::mqtt_api
