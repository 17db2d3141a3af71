#pragma once
// The versions of core and of the installation's components, for any
// client id without a session: version/show answers core's version text,
// versions/show the configured revisions together with the versions that
// the local gateway's Bluetooth and field-bus services report (outside
// cloud mode; a cloud installation has no local gateway and answers null
// for those). A gateway service that does not answer only shortens its
// entry; the reply is "ok" within the longer of the two time-outs (5 s).

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> VersionService(mqtt_client::Client& client);

}  // namespace core::services
