// The shipped broker hands every retained tool picture to each new
// subscriber of them, at QoS 0 as at QoS 1: 21 pictures of 5 MiB (about
// 140 MiB of Base64) are more than any one client's queue took before. No
// core runs: a client on core's account publishes them as core does,
// retained at QoS 1; the subscribers are on the user interface's account.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/shipped_broker.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;

constexpr int kPictures = 21;

std::string pictureTopic(int i) { return "evt2/tools/0a:00:00:00:01:" + std::to_string(10 + i) + "/images/top"; }

// The event of a photo of 5 MiB: its Base64 text as core publishes it.
std::string pictureEvent() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(((5 << 20) + 2) / 3 * 4, 'A');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = kAlphabet[(i * 7919) % 64];
  return R"({"image":")" + text + R"("})";
}

// The picture topics that came whole and retained, counted on the network
// thread (no queue of the client's own in between).
class Arrivals {
 public:
  explicit Arrivals(const std::string& expected) : expected_(expected) {}
  mqtt_client::DirectHandler Handler() {
    return [this](mqtt_client::Client&, mqtt_client::Delivery&& d) {
      if (!d.retained || d.payload != expected_) return;
      std::lock_guard lock(mu_);
      topics_.insert(d.topic);
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return topics_.size();
  }

 private:
  const std::string& expected_;
  std::mutex mu_;
  std::set<std::string> topics_;
};

TEST(RetainedPictures, EachSubscriberGetsEveryPictureAtQos0AndQos1) {
  ShippedBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string event = pictureEvent();
  {
    auto core = ConnectClient(broker.Address(), "core_services", "core", broker.Password("core"));
    ASSERT_TRUE(core);
    for (int i = 0; i < kPictures; ++i) ASSERT_TRUE(core->Publish(pictureTopic(i), event, 1, true)) << i;
  }
  for (int qos : {0, 1}) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    Arrivals arrivals(event);
    auto ui = ConnectClient(broker.Address(), UniqueName("pictures"), "ui", broker.Password("ui"));
    ASSERT_TRUE(ui);
    ASSERT_TRUE(ui->SubscribeDirect("evt2/tools/+/images/#", qos, arrivals.Handler()));
    EXPECT_TRUE(Eventually([&] { return arrivals.Count() == kPictures; }, 120s))
        << arrivals.Count() << " of " << kPictures << "\n"
        << broker.Log();
  }
}

}  // namespace
}  // namespace core::test
