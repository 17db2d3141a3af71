#pragma once
// What a service can publish as a reply: anything that encodes itself as
// JSON. Implementations are values; ToJson is safe from any thread as long
// as nobody changes the object meanwhile.

#include <string>

#include "shared/result/result.h"

namespace core::mqtt_api {

class Publishable {
 public:
  virtual ~Publishable() = default;
  // The JSON text, or why it cannot be encoded.
  virtual Result<std::string> ToJson() const = 0;
};

}  // namespace core::mqtt_api
