/*
 * Builds one large picture event, retains it on a row of tool topics and counts the topics on
 * which it arrives unchanged. Arrivals are compared with the whole event, so a cut or altered
 * message is not counted.
 */
#include "core/tests/support/tool_pictures.h"

#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::test {

std::string ToolPictureTopic(int i) { return "evt2/tools/0a:00:00:00:01:" + std::to_string(10 + i) + "/images/top"; }

std::string ToolPictureEvent() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for every three bytes begun: 5242880 bytes make 1747627 groups, 6990508
  // characters.
  std::string text(((5 << 20) + 2) / 3 * 4, 'A');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = kAlphabet[(i * 7919) % 64];
  return R"({"image":")" + text + R"("})";
}

bool RetainToolPictures(const ShippedBroker& broker, const std::string& event) {
  auto core = ConnectClient(broker.Address(), "core_services", "core", broker.Password("core"));
  if (!core) return false;
  for (int i = 0; i < kToolPictures; ++i) {
    if (!core->Publish(ToolPictureTopic(i), event, 1, true)) return false;
  }
  return true;
}

mqtt_client::DirectHandler PictureArrivals::Handler() {
  return [this](mqtt_client::Client&, mqtt_client::Delivery&& d) {
    if (d.retained != retained_ || d.payload != event_) return;
    std::lock_guard lock(mu_);
    // A set, so a topic delivered twice counts once.
    topics_.insert(d.topic);
  };
}

std::size_t PictureArrivals::Count() {
  std::lock_guard lock(mu_);
  return topics_.size();
}

}  // namespace core::test
