#pragma once
// The documents of a sensor's and a tool's pressure and temperature
// history: one graph panel over the time-series store, in both units.
// Pure functions; any thread.

#include <cstdint>
#include <map>
#include <string>

#include "core/lib/grafana/dashboard_json.h"

namespace core::grafana {

// Titled "Sensor-Dashboard <device topic>"; the panel titled by the sensor.
json SensorGraphJSON(uint64_t id, const std::string& tool, const std::string& sensor);
// Sensors as MAC to serial number; the legends "[<serial>] Pressure [bar]"
// and so on, sorted by "[<serial>] <quantity>" as text.
json ToolGraphJSON(uint64_t id, const std::string& tool, const std::map<std::string, uint32_t>& sensors);

}  // namespace core::grafana
