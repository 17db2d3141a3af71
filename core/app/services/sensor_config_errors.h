#pragma once
// The body.errors of a refused sensor configuration or assignment: the
// translated field errors of each part, or null for a part without errors.
// All three keys are always written. A plain value.

#include "core/lib/mqtt_api/message.h"

namespace core::services {

struct SensorConfigErrors {
  mqtt_api::Json config = nullptr;
  mqtt_api::Json options = nullptr;
  mqtt_api::Json virtualTool = nullptr;

  bool Empty() const { return config.is_null() && options.is_null() && virtualTool.is_null(); }
  mqtt_api::Json ToJson() const { return {{"config", config}, {"options", options}, {"virtualTool", virtualTool}}; }
};

}  // namespace core::services
