#include "core/app/data_store/site_source.h"

#include "core/app/models/site.h"

namespace core::data_store {
namespace {

SiteSource current = DatabaseSiteSource();

}  // namespace

// The registry's own finders: the store and the administration read the
// same rows the same way.
SiteSource DatabaseSiteSource() {
  return {models::GatewayLocationID, models::GatewayLocationIDs, models::FieldbusCouplerRegistered};
}

void SetSiteSource(SiteSource source) { current = std::move(source); }

const SiteSource& Sites() { return current; }

}  // namespace core::data_store
