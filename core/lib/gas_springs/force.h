#pragma once
// The current force of the gas spring under a sensor, from the spring
// assigned to it (a catalogue article or a diameter entered by hand) and the
// sensor's pressure, with a per-sensor cache of the force factor (force per
// bar). The cache also remembers that a sensor has no factor, so the
// per-second broadcast reads no database row; it is kept current by the two
// writes below, the only way assignments change while the process runs.
//
// Any thread. A write drops the sensor's entry after the database write,
// and a factor computed from a row read before that drop is never cached
// (each entry carries a generation), so no stale factor survives a write.

#include <optional>
#include <string>

#include "shared/result/result.h"

namespace core::gas_springs {

// The largest diameter (mm) a spring may be given by hand: far above any
// real spring, and small enough that its force stays a finite number at any
// pressure a sensor can report.
inline constexpr double kMaxDiameter = 1e6;
// Above 0 and at most kMaxDiameter; a stored diameter outside gives no force.
bool UsableDiameter(double diameter);

// factor x pressure; none when the sensor has no spring, an unknown article
// or one without a usable piston value.
std::optional<double> CurrentForce(const std::string& sensorMac, double pressure);

// Stores the assignment (models' SetSensorGasSpring), then drops the cached
// factor; returns the write's error.
Status SetSensorGasSpring(const std::string& sensorMac, const std::string& articleNumber, double diameter);
// Removes the assignment, then drops the cached factor; returns the
// deletion's error.
Status UnsetSensorGasSpring(const std::string& sensorMac);

}  // namespace core::gas_springs
