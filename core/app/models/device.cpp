/*
 * Derives a device's age, liveness and battery state from its stored fields; the age is the system
 * clock minus the parsed timestamp, so unparsable text gives an error instead.
 */
#include "device.h"

namespace core::models {

Result<TimePoint> LiveDevice::ReceivedAt() const { return ParseTimestamp(timestamp); }

Result<Duration> LiveDevice::PacketAge() const {
  auto at = ReceivedAt();
  if (!at) return Error{at.message()};
  return std::chrono::system_clock::now() - *at;
}

bool LiveDevice::Alive() const { return AliveAt(std::chrono::system_clock::now()); }
bool LiveDevice::AliveAt(TimePoint now) const { return models::AliveAt(timestamp, now); }

bool LiveDevice::HasBatteryWarning() const { return battery <= kBatteryWarningVolts; }

}  // namespace core::models
