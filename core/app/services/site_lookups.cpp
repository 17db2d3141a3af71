// The lookup hooks of factories and locations, by the database id in the topic.

#include "core/app/services/core_service.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/site_device_actions.h"

namespace core::services {

ActionHook coreService::findFactory() {
  return site_devices::FindByID<models::Factory>(*this, meta::kFactory, &models::FindFactory,
                                                 "Could not find factory {}");
}

ActionHook coreService::findLocation() {
  return site_devices::FindByID<models::Location>(*this, meta::kLocation, &models::FindLocation,
                                                  "Could not find location {}");
}

}  // namespace core::services
