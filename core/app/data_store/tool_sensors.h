#pragma once
// The tool-to-sensors index behind devices.h (internal to the live store).
// A plain map of sets under toolSensorsMux, lock 1 of the order drawn in
// devices.h. A set, once made for a tool, stays even when it empties.

#include <functional>
#include <string>

namespace core::data_store {

inline constexpr const char* kNoTool = "00:00:00:00:00:00";

// Adds or removes one sensor, under the write lock only when the index
// changes; the no-tool MAC is never indexed.
void AddToolSensor(const std::string& toolMac, const std::string& sensorMac);
void RemoveToolSensor(const std::string& toolMac, const std::string& sensorMac);

// Calls `visit` for each sensor MAC indexed under the tool, holding the read
// lock; `visit` may read the sharded maps (lock 2) but must not write the
// index.
void EachIndexedSensor(const std::string& toolMac, const std::function<void(const std::string&)>& visit);

}  // namespace core::data_store
