#pragma once
// A location as clients see it (the locations list; `varrow` reads exactly
// these keys): id, name, factoryID, permitted, factoryName. Plain values;
// any thread.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app/models/db.h"
#include "core/app/models/site.h"

namespace core::views {

// The record's operations (validation, deletability, gateways, couplers)
// are those of the embedded Location.
struct LocationPayload : models::Location {
  bool permitted = false;
  std::string factoryName{};

  nlohmann::ordered_json ToJson() const;
};

// One payload per readable row of a query over `locations` with the columns
// `factory_name` and `permitted`, in row order; every one permitted when
// permitAll. A row that cannot be read is logged at ERROR and left out.
std::vector<LocationPayload> LocationsIndex(const models::Rows& rows, bool permitAll);

nlohmann::ordered_json ToJson(const std::vector<LocationPayload>& locations);

}  // namespace core::views
