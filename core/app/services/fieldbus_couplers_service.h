#pragma once
// The field-bus couplers of a cloud installation (registered through the
// locations): list every coupler, show, rename or move and delete one by
// its database id, and hand out the connection file a coupler needs to
// reach the coupler bridge (`cloudAddress`, `deviceID`). Every signed-in
// user may list couplers and fetch connection files; the show of one is
// limited to the user's locations; changes belong to "super_admin". A move
// republishes the coupler's retained location topic, a delete clears it.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> FieldbusCouplersService(mqtt_client::Client& client);

}  // namespace core::services
