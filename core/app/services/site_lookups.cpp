// The lookup hooks of factories and locations, by the database id in the topic.

#include "core/app/services/core_service.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/site_device_actions.h"

namespace core::services {

ActionHook coreService::findFactory() {
  return site_devices::FindByID<models::Factory>(*this, meta::kFactory, &models::FindFactory,
                                                 site_devices::kNoFactory);
}

ActionHook coreService::findLocation() {
  return site_devices::FindByID<models::Location>(*this, meta::kLocation, &models::FindLocation,
                                                  site_devices::kNoLocation);
}

}  // namespace core::services
