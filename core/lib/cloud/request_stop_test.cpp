// The process's stop ends a request that waits for a gateway's answer and
// keeps later requests from going out. A program of its own: the stop is
// process-wide and never taken back.

#include <gtest/gtest.h>

#include <thread>

#include "core/app/helpers/process_stop.h"
#include "core/lib/cloud/requester.h"
#include "core/lib/cloud/testing/gateway_services_fixture.h"

namespace core::cloud {
namespace {

using mqtt_api::Json;
using simulator::Script;

class RequestStopTest : public test::GatewayServicesTest {};

TEST_F(RequestStopTest, TheProcessStopCancelsTheWaitForAnAnswerAndSendsNoMore) {
  services().On("kyv", "activate", Script{.silent = true});
  std::thread stopper([&] {
    ASSERT_TRUE(services().WaitForRequests(1));
    helpers::BeginProcessStop();
  });
  // Far beyond the test's time limit: only the stop ends this wait.
  auto waiting = Send(Requester("gw-1"), "kyv", "tool/AA:BB:CC:DD:EE:01", "activate", Json::object(), 3600);
  stopper.join();
  EXPECT_EQ(waiting.error.message(), mqtt_api::kRequestCancelled);

  auto later = Send(Requester(""), "kyv", "tool/AA:BB:CC:DD:EE:01", "deactivate", Json::object(), 5);
  EXPECT_EQ(later.error.message(), mqtt_api::kRequestCancelled);
  EXPECT_FALSE(services().WaitForRequests(2, std::chrono::seconds(1))) << "the later request went out";
}

}  // namespace
}  // namespace core::cloud
