#pragma once
// What the engine and the coupler sessions ask of the core broker client.
// Implemented by cloudClient_t. Threads: any, all operations.

#include <string>

#include "shared/result/result.h"

namespace vellit::mqttCloud {

class CloudLink_i {
 public:
  virtual ~CloudLink_i() = default;
  // true: allowed; false: refused; the error "timeout": no answer in time.
  virtual core::Result<bool> AskCoreIfBusCouplerIdIsAllowed(const std::string& couplerId) = 0;
  // Sent once, not awaited; an error when it could not be sent.
  virtual core::Status RequestPressMode(const std::string& couplerId, const std::string& toolMac, bool activate) = 0;
  virtual core::Status Publish(const std::string& topic, int qos, bool retained, const std::string& payload) = 0;
};

}  // namespace vellit::mqttCloud
