#pragma once
// The press-mode topics read by `vellit`, `varrow` and the user interface:
//   gateways/<gateway or "local">/press_mode/<tool>    the press mode
//   gateways/<gateway or "local">/press_mode_status    the gateway's status
//   evt2/press_mode_request[/<tool>]                   a slim installation's request
// all retained; the first two are cleared with dynamicDeleteTopic ("{}" in
// cloud mode).
//
// Any thread. The status memory is a sharded map; its check and publication
// are not one step, so each gateway's status comes from one caller at a
// time (the press-mode engine's status loop of that gateway).

#include <string>

#include "core/app/data_store/press_mode_trigger.h"
#include "core/app/models/press_mode.h"
#include "shared/mqtt_client/client.h"

namespace core::broadcasts {

void PressModeActivated(const models::PressMode& pressMode);
void PressModeDeactivated(const models::PressMode& pressMode);

// Gateway "" is the local one. A status that is not enabled clears the
// topic and forgets the gateway; an enabled one is published when it is the
// gateway's first, when one of its four flags changed, or when a
// reconnection's sweep has cleared the topic since.
void BroadcastPressModeStatus(const std::string& gateway, models::PressModeStatus status);
// True while a status of the gateway is remembered (its status loop runs).
bool HasStatusBroadcaster(const std::string& gateway);

// evt2/press_mode_request/<tool>, or evt2/press_mode_request without a tool.
void ForwardPressModeRequest(const std::string& tool, const data_store::PressModeTrigger& trigger);

// The sweep at every connection: clears every retained press-mode and
// status topic the broker hands out within 1 s that is not already cleared,
// then publishes again the press modes the live store still holds and has
// the next status of every remembered gateway published. Blocks for about
// 1 s; on the connect handler's thread.
void ForceKillPressModes(mqtt_client::Client& client);

}  // namespace core::broadcasts
