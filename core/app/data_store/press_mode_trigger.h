#pragma once
// A forwarded request to start or end press mode, as slim installations
// publish it on gateways/<gateway>/press_mode_request[/<tool>]. A plain
// value type; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::data_store {

struct PressModeTrigger {
  std::string gateway{};       // from the topic; "local" becomes the empty identifier
  std::string initiatedVia{};  // platform word, or "keyswitch"
  uint64_t initiatedBy = 0;    // user record number; 0 for the key switch
  bool activate = false;
};

// JSON keys "InitiatedVia", "InitiatedBy", "Activate" (any case); the gateway
// never travels in JSON.
Status FromJson(std::string_view json, PressModeTrigger& trigger);

}  // namespace core::data_store
