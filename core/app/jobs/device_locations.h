#pragma once
// Where a device was heard, for the per-location state topics: per location
// key (the location's record number in decimal, or "local" for a device
// whose record names the local gateway) the newest relay there. Also the
// packet age status of a device. Stateless over the live store; any thread.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/app/broadcasts/device_state.h"
#include "core/app/models/device.h"

namespace core::jobs {

using TimePoint = std::chrono::system_clock::time_point;
// Location key -> the newest relay there.
using LocationMap = std::map<std::string, broadcasts::Overrides>;

// "local" with the record's receive time (`now` when it does not parse) and
// signal, for a record of the local gateway; else cloudLocations.
LocationMap deviceLocations(const models::LiveDevice& device, TimePoint now);
// Every relay the live store holds for the device, however old, by its
// gateway's location; a gateway without location is logged at ERROR and
// skipped.
LocationMap cloudLocations(const std::string& deviceMac);
// Per location the newer of the two relays.
void mergeLocations(LocationMap& into, const LocationMap& more);
// The keys whose relay is at most 600 s old.
std::vector<std::string> currentLocations(const LocationMap& locations, TimePoint now);
// The same locations as sets.
bool sameLocations(const std::vector<std::string>& a, const std::vector<std::string>& b);

// "active" below 300 s (a time in the future too), "5min" below 600 s, else
// "10min"; empty after logging ERROR when the record's `ts` does not parse.
std::string packetAgeStatus(const models::LiveDevice& device, TimePoint now);

}  // namespace core::jobs
