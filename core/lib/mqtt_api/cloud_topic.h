#pragma once
// An API topic relayed through a gateway: the gateway identifier is the
// fourth level, before the service. Plain value; any thread.

#include <string>

#include "core/lib/mqtt_api/api_topic.h"

namespace core::mqtt_api {

struct CloudTopic {
  ApiTopic Topic;
  std::string Gateway;

  // "<client>/<request>/<req|res>/<gateway>/<service>/<resource...>/<action>[/progress]"
  std::string String() const;
};

}  // namespace core::mqtt_api
