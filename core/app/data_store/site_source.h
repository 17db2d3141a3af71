#pragma once
// Where the live store reads the registered gateways and couplers: three
// narrow functions over the site records, so that the store needs nothing
// of the site records' own code. The start-up keeps the database-backed
// source (the default); tests may set their own before any packet arrives.
//
// Threads: the functions are called from the store's tasks, many at once;
// SetSiteSource runs before any of them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/result/result.h"

namespace core::data_store {

struct SiteSource {
  // The location record number of the gateway's row; none without a row.
  std::function<Result<std::optional<uint64_t>>(const std::string& gateway)> gatewayLocation;
  // (identifier, location record number) of every gateway row.
  std::function<Result<std::vector<std::pair<std::string, uint64_t>>>()> gatewayLocations;
  // Whether a field-bus coupler row has this identifier.
  std::function<Result<bool>(const std::string& coupler)> couplerRegistered;
};

// The site registry's finders (models/site.h).
SiteSource DatabaseSiteSource();

void SetSiteSource(SiteSource source);
const SiteSource& Sites();

}  // namespace core::data_store
