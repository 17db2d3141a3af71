/*
 * Reduces the relays of a device to one entry per location and compares or filters the resulting
 * keys. deviceLocations answers for the local gateway from the record itself and leaves the rest
 * to cloudLocations. keepNewer is the one rule for two relays at the same location, used both when
 * collecting and when merging maps.
 */
#include "core/app/jobs/device_locations.h"

#include <algorithm>

#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/relays.h"
#include "core/lib/log/log.h"

namespace core::jobs {
namespace {

constexpr auto kActiveAge = std::chrono::seconds(300);
constexpr auto kFiveMinutesAge = std::chrono::seconds(600);

// On equal timestamps the entry already present stays.
void keepNewer(LocationMap& into, const std::string& key, const broadcasts::Overrides& relay) {
  auto [it, inserted] = into.try_emplace(key, relay);
  if (!inserted && it->second.timestamp < relay.timestamp) it->second = relay;
}

}  // namespace

LocationMap deviceLocations(const models::LiveDevice& device, TimePoint now) {
  if (device.gatewayID != "local") return cloudLocations(device.macAddress);
  auto received = device.ReceivedAt();
  return {{"local", {received ? *received : now, device.rssi}}};
}

LocationMap cloudLocations(const std::string& deviceMac) {
  LocationMap out;
  data_store::EachGatewayOfDevice(deviceMac, [&](const models::Relay& relay) {
    uint64_t location = data_store::GatewayLocation(relay.gatewayID);
    if (location == 0) {
      log::Error("Could not find location for device {} on gateway {}", deviceMac, relay.gatewayID);
      // Returning true continues with the next relay, so one gateway without a location does not
      // hide the others.
      return true;
    }
    keepNewer(out, std::to_string(location), {relay.timestamp, relay.rssi});
    return true;
  });
  return out;
}

void mergeLocations(LocationMap& into, const LocationMap& more) {
  for (const auto& [key, relay] : more) keepNewer(into, key, relay);
}

std::vector<std::string> currentLocations(const LocationMap& locations, TimePoint now) {
  std::vector<std::string> out;
  for (const auto& [key, relay] : locations) {
    if (!data_store::RelayTooOld(relay.timestamp, now)) out.push_back(key);
  }
  return out;
}

// Needs lists without duplicates, as currentLocations returns them from map keys: {"1","1"} would
// match {"1","2"}.
bool sameLocations(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const std::string& key) {
    return std::find(b.begin(), b.end(), key) != b.end();
  });
}

std::string packetAgeStatus(const models::LiveDevice& device, TimePoint now) {
  auto received = device.ReceivedAt();
  if (!received) {
    log::Error("Error calculating packet age: {}", received.message());
    return "";
  }
  auto age = now - *received;
  // Limits belong to the older group: 299 s is "active", 300 s "5min", 600 s "10min".
  if (age < kActiveAge) return "active";
  if (age < kFiveMinutesAge) return "5min";
  return "10min";
}

}  // namespace core::jobs
