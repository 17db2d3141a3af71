#pragma once
// The pictures of a tool's top and bottom sides (standalone and cloud,
// right toolImages update): stored as received in data/tool_images and
// announced on evt2/tools/<tool>/images/<side> (an empty picture clears it),
// the event made from the request's own text. Two updates of one side at
// once each store and announce their picture whole; which one the file and
// the retained event keep is up to their order, which may differ.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> ToolImagesService(mqtt_client::Client& client);

}  // namespace core::services
