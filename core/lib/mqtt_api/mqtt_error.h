#pragma once
// The error of an outgoing request whose reply status was not "ok".
// Plain value; any thread.

#include <string>

namespace core::mqtt_api {

struct MqttError {
  std::string Status;

  // "service responded with status '<status>'"
  std::string Error() const;
};

}  // namespace core::mqtt_api
