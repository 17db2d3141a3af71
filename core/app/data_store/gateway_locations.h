#pragma once
// The location of each registered gateway, cached from the `gateways` rows
// (through site_source.h). An identifier found without a location is
// answered from memory for 30 s, or until the registry changes here (store,
// remove, preload), so packets of an unregistered gateway cost no query
// each. Any thread.

#include <cstdint>
#include <string>

namespace core::data_store {

// The gateway's location record number; 0 when it has none or the read
// fails.
uint64_t GatewayLocation(const std::string& gateway);
// True while the identifier is remembered as having no location.
bool KnownUnknownGateway(const std::string& gateway);
// A gateway with a location (a registered one).
bool GatewayExists(const std::string& gateway);
// Caches every gateway row's location; on a read error the cache stays.
void PreloadGatewayLocations();
// Kept current by the gateway administration when a gateway is created,
// moved or deleted.
void StoreGatewayLocation(const std::string& gateway, uint64_t locationId);
void RemoveGatewayLocation(const std::string& gateway);

}  // namespace core::data_store
