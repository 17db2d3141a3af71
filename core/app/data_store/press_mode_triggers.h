#pragma once
// Press-mode requests that slim installations forward to the cloud, on
// gateways/<gateway>/press_mode_request/<tool> (one tool) and
// gateways/<gateway>/press_mode_request (every press mode of the gateway).
//
// Each request is consumed once: its retained message is cleared before it
// is decoded. In cloud mode only requests through a registered gateway or
// coupler reach the trigger listeners; ending the press mode of a tool the
// store does not hold is ignored (WARNING), so that it cannot end the
// gateway's other press modes.
//
// Threads: the handler runs on the client's delivery thread and hands the
// request to its topic's lane on the client's task pool, where the retained
// message is cleared and the listeners are called.

#include "shared/mqtt_client/client.h"

namespace core::data_store {

void PressModeRequestReceived(mqtt_client::Client& client, const mqtt_client::Delivery& message);

}  // namespace core::data_store
