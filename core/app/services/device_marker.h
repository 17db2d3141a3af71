#pragma once
// A busy marker held for one operation on a sensor or tool through its
// relay gateway, released on every way out (see broadcasts/activities.h).
// One operation's value; not shared between threads.

#include <optional>
#include <string>

#include "core/app/models/activity.h"

namespace core::services {

enum class DeviceKind { kSensor, kTool };

class DeviceMarker {
 public:
  DeviceMarker(DeviceKind kind, std::optional<std::string> gateway, std::string device,
               const models::Activity& activity);
  ~DeviceMarker();
  DeviceMarker(const DeviceMarker&) = delete;
  DeviceMarker& operator=(const DeviceMarker&) = delete;
  // False: the device was busy already, nothing is held.
  bool Held() const { return held_; }

 private:
  DeviceKind kind_;
  std::optional<std::string> gateway_;
  std::string device_;
  bool held_;
};

}  // namespace core::services
