#pragma once
// Each user's data viewer: a CSV text of measurement series uploaded by the
// user becomes a personal Grafana dashboard (one per user, replaced at
// every upload) through the installed dashboard generator; show answers
// the stored one. Rights data_viewer show and update; every mode.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> DataViewerService(mqtt_client::Client& client);

}  // namespace core::services
