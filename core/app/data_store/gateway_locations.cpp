/*
 * Resolves a gateway identifier to its location through two memories in front of the database:
 * known locations, and identifiers recently found to have none. A lookup tries them in that order,
 * then queries and files the answer in one or the other. A failed query is filed in neither, so
 * the next lookup asks again. Storing, removing and preloading each clear the whole second memory
 * first.
 */
#include "core/app/data_store/gateway_locations.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/app/data_store/site_source.h"
#include "core/app/helpers/sharded_map.h"
#include "core/lib/log/log.h"

namespace core::data_store {
namespace {

using SteadyClock = std::chrono::steady_clock;
// How long an identifier without a location is answered from memory, and how
// many such identifiers are kept (any topic level can name one).
constexpr auto kUnknownFor = std::chrono::seconds(30);
constexpr std::size_t kMaxUnknown = 10000;

helpers::ShardedMap<uint64_t> locations;
std::mutex unknownMu;
std::unordered_map<std::string, SteadyClock::time_point> unknown;  // identifier -> known to have none until

void forgetUnknown() {
  std::lock_guard lock(unknownMu);
  unknown.clear();
}

void rememberUnknown(const std::string& gateway) {
  std::lock_guard lock(unknownMu);
  // At the limit everything is dropped instead of picking a victim: with 10000 entries held, the
  // next call leaves just one. The dropped identifiers cost one more query each.
  if (unknown.size() >= kMaxUnknown) unknown.clear();
  unknown[gateway] = SteadyClock::now() + kUnknownFor;
}

}  // namespace

bool KnownUnknownGateway(const std::string& gateway) {
  std::lock_guard lock(unknownMu);
  auto it = unknown.find(gateway);
  if (it == unknown.end()) return false;
  // An entry expires exactly at its deadline and is erased when next asked for; no timer sweeps
  // the map.
  if (SteadyClock::now() < it->second) return true;
  unknown.erase(it);
  return false;
}

uint64_t GatewayLocation(const std::string& gateway) {
  if (auto cached = locations.Get(gateway)) return *cached;
  if (KnownUnknownGateway(gateway)) return 0;
  auto row = Sites().gatewayLocation(gateway);
  if (!row) {
    log::Error("Could not read the location of gateway '{}': {}", gateway, row.message());
    return 0;
  }
  // A missing row or empty location and a stored 0 are treated alike, because 0 is this function's
  // answer for "none".
  if (!row->has_value() || **row == 0) {
    rememberUnknown(gateway);
    return 0;
  }
  locations.Set(gateway, **row);
  return **row;
}

bool GatewayExists(const std::string& gateway) { return GatewayLocation(gateway) != 0; }

void PreloadGatewayLocations() {
  forgetUnknown();
  auto rows = Sites().gatewayLocations();
  if (!rows) {
    log::Error("Could not preload gateway locations: {}", rows.message());
    return;
  }
  // Rows are merged into the cache: an entry whose gateway is not among them stays as it was.
  for (const auto& [gateway, location] : *rows) {
    if (location != 0) locations.Set(gateway, location);
  }
}

void StoreGatewayLocation(const std::string& gateway, uint64_t locationId) {
  forgetUnknown();
  locations.Set(gateway, locationId);
}

void RemoveGatewayLocation(const std::string& gateway) {
  forgetUnknown();
  locations.Remove(gateway);
}

}  // namespace core::data_store
