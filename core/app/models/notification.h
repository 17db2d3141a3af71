#pragma once
// Records of mails sent (table `notifications`): one row per kind, device
// and user, whose updated_at is the time of the last mail, for the mail
// cool-downs. Writes report no errors; each runs in the calling thread.

#include <cstdint>
#include <string>

#include "core/app/models/device.h"
#include "core/app/models/values.h"

namespace core::models {

struct Notification {
  uint64_t id = 0;
  std::string type{};           // "warning", "alarm", "forecast"
  std::string referenceType{};  // "sensor", "tool"
  std::string referenceIdentifier{};
  uint64_t userID = 0;
  Time createdAt{};
  Time updatedAt{};

  bool Persisted() const { return id != 0; }
};

// Records a mail of `kind` about the device to the user.
void NotificationSent(const Device& device, const std::string& kind, uint64_t userId);
void SensorNotificationSent(const std::string& sensorMac, const std::string& kind, uint64_t userId);

}  // namespace core::models
