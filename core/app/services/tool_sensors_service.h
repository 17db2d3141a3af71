#pragma once
// One tool's sensor options, switching the tool and its sensors on or off,
// and starting or ending its press mode: the press-mode request through
// which browser users, `vellit` (cloud) and OPC UA sessions of `varrow`
// start and end press modes. Standalone and cloud record the press mode and
// switch the devices through the press-mode engine (press_mode_engine.h);
// slim offers only the press-mode request, hands it to the cloud on
// evt2/press_mode_request/<tool> and waits up to 3 s for the cloud's
// answer on gateways/local/press_mode/<tool>.
//
// Two requests on the press mode of one tool run one after the other (a
// lock per tool around the check, the recording and, in slim mode, the
// wait), so a second start sees the first and only one switching sequence
// runs.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> ToolSensorsService(mqtt_client::Client& client);

}  // namespace core::services
