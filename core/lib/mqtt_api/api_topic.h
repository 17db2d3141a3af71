#pragma once
// The topic grammar of the request/reply API:
//   <client id>/<request id>/<req|res>/<service>/<resource...>/<action>[/progress]
// A reply goes to the request's topic with "res" for "req"; progress goes
// to the reply topic plus "/progress". Plain values; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "shared/result/result.h"

namespace core::mqtt_api {

struct ApiTopic {
  std::string ClientId;
  std::string RequestId;
  bool Request = false;  // "req"; anything else reads as a reply
  std::string Service;   // "core", or a gateway service: "kyv", "ble", ...
  std::vector<std::string> Resource;  // may hold "+" in a subscription filter
  std::string Action;
  bool Progress = false;

  // The topic text; parsing it again gives the same topic.
  std::string String() const;
  std::string Stringify() const { return String(); }
  // The same topic as a reply, a progress topic when `progress`.
  ApiTopic ToResponse(bool progress) const;

  bool operator==(const ApiTopic&) const = default;
};

// The levels of a topic (or of a resource), split at every "/".
std::vector<std::string> TopicLevels(std::string_view topic);

// Fails for a topic with fewer than five levels (six when it ends in
// "progress"): not an API topic.
Result<ApiTopic> Parse(std::string_view topic);

// The subscription filter of one action: "+/+/req/<service>/<resource>/<action>";
// `resource` holds one or more levels separated by "/".
ApiTopic RequestTopic(std::string_view service, std::string_view resource, std::string_view action);

}  // namespace core::mqtt_api
