#pragma once
// The gas spring a sensor sits on (table `sensor_gas_springs`, one row per
// sensor): a catalogue article, or a diameter entered by hand. Each call is
// its own statements in the calling thread.

#include <cstdint>
#include <string>

#include "core/app/models/values.h"
#include "shared/result/result.h"

namespace core::models {

struct SensorGasSpring {
  uint64_t id = 0;
  std::string sensorIdentifier{};
  std::string springIdentifier{};  // catalogue article number, or empty
  double diameter = 0;             // 0 when not given
  Time createdAt{};
  Time updatedAt{};
};

// The sensor's row, or an empty row (ID 0) when there is none or the read
// fails.
SensorGasSpring FindSensorGasSpring(const std::string& sensorMac);
// Updates the sensor's row or inserts one.
Status SetSensorGasSpring(const std::string& sensorMac, const std::string& springIdentifier, double diameter);
// Deletes the sensor's rows (none is no error).
Status RemoveSensorGasSpring(const std::string& sensorMac);

}  // namespace core::models
