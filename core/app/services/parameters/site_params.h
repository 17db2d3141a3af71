#pragma once
// The bodies of the site registry: factories, locations, gateways and
// field-bus couplers. Each fills its record with Apply.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app/models/site.h"
#include "core/app/services/parameters/parameters.h"

namespace core::parameters {

// factories/create, factories/+/update. An empty city or country is stored as none.
struct FactoryParams {
  std::string Name;
  std::string City;
  std::string Country;
};

// The creation of a coupler in a location.
struct CouplerParams {
  std::string Name;
};
// The update of a coupler: its name and location.
struct EditCouplerParams : CouplerParams {
  uint64_t LocationID = 0;
};

struct GatewayParams {
  std::string Name;
};
// locations/+/gateways/create: the identifier is stored sanitised.
struct CreateGatewayParams : GatewayParams {
  std::string Identifier;
};
// gateways/+/update: name and location; the identifier never changes.
struct EditGatewayParams : GatewayParams {
  uint64_t LocationID = 0;
};

// factories/+/locations/create (read by the action, no Apply).
struct LocationParams {
  std::string Name;
};
// locations/+/update.
struct EditLocationParams : LocationParams {
  uint64_t FactoryID = 0;
};

// Lower case, every ":" replaced by "-": GW:01:AB becomes gw-01-ab.
std::string sanitizeIdentifier(std::string_view identifier);

}  // namespace core::parameters
