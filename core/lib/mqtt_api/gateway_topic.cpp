/*
 * Builds gateway topics by appending each part after a "/", without checking or escaping it.
 */
#include "core/lib/mqtt_api/gateway_topic.h"

namespace core::mqtt_api {
namespace {

std::string join(std::string text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    text += '/';
    text += p;
  }
  return text;
}

}  // namespace

std::string GatewayTopic(std::string_view gateway, std::initializer_list<std::string_view> parts) {
  return join("gateways/" + std::string(gateway), parts);
}

std::string CloudActivityTopic(std::string_view gateway, std::initializer_list<std::string_view> parts) {
  // Built on GatewayTopic: gateway "g1" with part "x" gives "gateways/g1/activity/x".
  return join(GatewayTopic(gateway, {"activity"}), parts);
}

}  // namespace core::mqtt_api
