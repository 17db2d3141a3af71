// The shipped broker hands every retained tool picture to each new
// subscriber of them, at QoS 0 as at QoS 1: 21 pictures of 5 MiB (about
// 140 MiB of Base64) are more than any one client's queue took before. No
// core runs: a client on core's account publishes them as core does,
// retained at QoS 1; the subscribers are on the user interface's account.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/shipped_broker.h"
#include "core/tests/support/tool_pictures.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;

TEST(RetainedPictures, EachSubscriberGetsEveryPictureAtQos0AndQos1) {
  ShippedBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string event = ToolPictureEvent();
  ASSERT_TRUE(RetainToolPictures(broker, event)) << broker.Log();
  for (int qos : {0, 1}) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    PictureArrivals arrivals(event, true);
    auto ui = ConnectClient(broker.Address(), UniqueName("pictures"), "ui", broker.Password("ui"));
    ASSERT_TRUE(ui);
    ASSERT_TRUE(ui->SubscribeDirect("evt2/tools/+/images/#", qos, arrivals.Handler()));
    EXPECT_TRUE(Eventually([&] { return arrivals.Count() == kToolPictures; }, 120s))
        << arrivals.Count() << " of " << kToolPictures << "\n"
        << broker.Log();
  }
}

}  // namespace
}  // namespace core::test
