#include "core/lib/mqtt_api/cloud_topic.h"

namespace core::mqtt_api {

std::string CloudTopic::String() const {
  auto text = Topic.String();
  // After the third level: client id and request id never hold "/".
  auto third = text.find('/', text.find('/', text.find('/') + 1) + 1);
  return text.insert(third + 1, Gateway + "/");
}

}  // namespace core::mqtt_api
