/*
 * Takes a device's busy marker on construction and gives it back on destruction, remembering
 * whether the take succeeded.
 */
#include "core/app/services/device_marker.h"

#include "core/app/broadcasts/activities.h"

namespace core::services {

DeviceMarker::DeviceMarker(DeviceKind kind, std::optional<std::string> gateway, std::string device,
                           const models::Activity& activity)
    : kind_(kind), gateway_(std::move(gateway)), device_(std::move(device)) {
  held_ = kind_ == DeviceKind::kSensor ? broadcasts::SetSensorActivity(gateway_, device_, activity)
                                       : broadcasts::SetToolActivity(gateway_, device_, activity);
}

DeviceMarker::~DeviceMarker() {
  // A marker that was refused belongs to another operation; removing it would free a device still
  // in use.
  if (!held_) return;
  if (kind_ == DeviceKind::kSensor) broadcasts::RemoveSensorActivity(gateway_, device_);
  else broadcasts::RemoveToolActivity(gateway_, device_);
}

}  // namespace core::services
