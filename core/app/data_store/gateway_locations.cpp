#include "core/app/data_store/gateway_locations.h"

#include "core/app/data_store/site_source.h"
#include "core/app/helpers/sharded_map.h"
#include "core/lib/log/log.h"

namespace core::data_store {
namespace {

helpers::ShardedMap<uint64_t> locations;

}  // namespace

uint64_t GatewayLocation(const std::string& gateway) {
  if (auto cached = locations.Get(gateway)) return *cached;
  auto row = Sites().gatewayLocation(gateway);
  if (!row) {
    log::Error("Could not read the location of gateway '{}': {}", gateway, row.message());
    return 0;
  }
  if (!row->has_value() || **row == 0) return 0;
  locations.Set(gateway, **row);
  return **row;
}

bool GatewayExists(const std::string& gateway) { return GatewayLocation(gateway) != 0; }

void PreloadGatewayLocations() {
  auto rows = Sites().gatewayLocations();
  if (!rows) {
    log::Error("Could not preload gateway locations: {}", rows.message());
    return;
  }
  for (const auto& [gateway, location] : *rows) {
    if (location != 0) locations.Set(gateway, location);
  }
}

void StoreGatewayLocation(const std::string& gateway, uint64_t locationId) { locations.Set(gateway, locationId); }

void RemoveGatewayLocation(const std::string& gateway) { locations.Remove(gateway); }

}  // namespace core::data_store
